/*
 * Runs a setup script through `sh` and returns its outcome together with a bounded transcript. The
 * process runner passes raw chunks to a collector, which cuts them into lines and sends each to
 * the progress channel and the transcript. Once the runner returns, unfinished lines are flushed
 * and the process result becomes an outcome. A missing shell or a failed start is also reported as
 * an outcome, so callers read one result type.
 */
#include "quenox/worktree-ops/setup_run.hpp"

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "quenox/git/error.hpp"
#include "zorva/base/async_process.hpp"
#include "zorva/base/text.hpp"

namespace quenox {
namespace {

// Splits both streams into lines as their bytes arrive and hands each line to the live
// channel and the transcript. Runs on the process runner's strand only, so it needs no lock.
struct LineCollector {
    // Refers to the caller's optional, which must outlive the collector; when it is empty, lines
    // go to the transcript alone.
    const std::optional<ProgressSender>& progress;
    std::string transcript;
    bool truncated = false;
    // One unfinished line per stream, so that error output arriving midway cannot be spliced into
    // a standard output line.
    std::string pending[2];

    void chunk(int stream, std::string_view data) {
        std::string& p = pending[stream == 2 ? 1 : 0];
        while (!data.empty()) {
            // A line that never ends must not grow without bound while it waits: a pending
            // line is cut as soon as it holds kSetupLongLine bytes, however the bytes arrive.
            const std::string_view window = data.substr(0, kSetupLongLine - p.size());
            const size_t nl = window.find('\n');
            const size_t take = nl == std::string_view::npos ? window.size() : nl + 1;
            p.append(data.substr(0, take));
            data.remove_prefix(take);
            if (nl != std::string_view::npos || p.size() >= kSetupLongLine) line(take_output_line(p));
        }
    }

    // What is left when both streams have ended: a last line without its line feed.
    void finish() {
        for (auto& p : pending) {
            if (p.empty()) continue;
            std::string last = take_output_line(p);
            // Only a leftover that is empty after trimming, such as a lone carriage return, is
            // dropped here; blank lines ended by a line feed are kept by chunk().
            if (!last.empty()) line(std::move(last));
        }
    }

    void line(std::string text) {
        if (progress) progress->send(ProvisionEvent{ProvisionEvent::SetupOutput{text}});
        // The limit governs the transcript alone, as the live channel has already been sent the
        // line. The added line feed is not counted, so the text can pass the limit by one byte
        // even before the note.
        if (transcript.size() + text.size() <= kSetupTranscriptLimit) {
            transcript.append(text).push_back('\n');
        } else if (!truncated) {
            truncated = true;
            transcript.append(kSetupTruncationNote);
        }
    }
};

SetupOutcome outcome_of(const base::ProcessResult& result) {
    // Tested before the exit code, so a run that hit its deadline is reported as timed out
    // whatever status came with it.
    if (result.timed_out) return SetupOutcome::timed_out();
    if (result.exit_code && *result.exit_code == 0) return SetupOutcome::succeeded();
    if (result.exit_code) return SetupOutcome::exited(static_cast<int32_t>(*result.exit_code));
    // Without an exit code the status stays empty, which setup_exit_message() words as termination
    // by a signal.
    return SetupOutcome::exited(std::nullopt);
}

}  // namespace

std::string setup_exit_message(const SetupOutcome& outcome) {
    switch (outcome.kind) {
        case SetupOutcome::Kind::Succeeded: return "setup succeeded";
        case SetupOutcome::Kind::Exited:
            return outcome.status ? fmt::format("setup exited {}", *outcome.status)
                                  : std::string("setup was terminated by a signal");
        case SetupOutcome::Kind::TimedOut: return fmt::format("setup did not finish within {} minutes and was killed", 15);
        case SetupOutcome::Kind::Failed: return "setup could not start: " + outcome.error;
    }
    return "setup could not start: " + outcome.error;
}

std::string take_output_line(std::string& pending) {
    size_t end = pending.size();
    while (end > 0 && (pending[end - 1] == '\r' || pending[end - 1] == '\n')) --end;
    // Must be built before the clear below, because the view points into `pending`. Only trailing
    // line ends go: `10%\r20%\r\n` keeps its inner carriage return.
    std::string line = base::utf8_lossy(std::string_view(pending).substr(0, end));
    pending.clear();
    return line;
}

boost::asio::awaitable<SetupRun> run_setup_script(std::filesystem::path worktree_root, std::string script,
                                                  std::optional<ProgressSender> progress) {
    co_return co_await detail::run_setup_script(std::move(worktree_root), std::move(script), std::move(progress), {});
}

boost::asio::awaitable<SetupRun> detail::run_setup_script(std::filesystem::path worktree_root, std::string script,
                                                          std::optional<ProgressSender> progress,
                                                          SetupRunLimits limits) {
    SetupRun run;
    run.script = script;
    std::string search_path;
    // This path serves only to find the shell; it is not handed to the child process.
    if (limits.search_path) {
        search_path = *limits.search_path;
    } else if (const char* env = std::getenv("PATH")) {
        search_path = env;
    }
    const auto shell = base::find_executable("sh", search_path);
    if (!shell) {
        run.outcome = SetupOutcome::failed(IoFailure::from_errno(ENOENT).message);
        co_return run;
    }

    LineCollector collector{progress};
    base::ProcessSpec spec;
    spec.program = shell->string();
    spec.argv0 = "sh";
    // As a login shell, `sh` reads the user's profile first, so the script can see a different
    // PATH from the one searched above.
    spec.args = {"-lc", script};
    spec.cwd = worktree_root;
    // The transcript is ours: the runner keeps none of the bytes itself.
    spec.stdout_cap = 0;
    spec.stderr_cap = 0;
    spec.on_cap = base::OnCap::Truncate;
    spec.timeout = limits.deadline;
    // The callback holds a reference, so the collector has to stay in this coroutine's frame until
    // the runner has finished.
    spec.on_output = [&collector](int stream, std::string_view chunk) { collector.chunk(stream, chunk); };

    auto result = co_await base::async_run_process(std::move(spec));
    if (!result) {
        run.outcome = SetupOutcome::failed(IoFailure::from_errno(result.error().errno_value).message);
        run.output = std::move(collector.transcript);
        co_return run;
    }
    // After a timeout the unfinished lines are left out; the complete ones are still returned.
    if (!result->timed_out) collector.finish();
    run.outcome = outcome_of(*result);
    run.output = std::move(collector.transcript);
    co_return run;
}

}  // namespace quenox
