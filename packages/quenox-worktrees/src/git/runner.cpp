#include "quenox/git/runner.hpp"

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "text/utf8.hpp"
#include "zorva/base/async_process.hpp"

namespace quenox {
namespace {

std::mutex g_git_mutex;
bool g_git_resolved = false;
std::optional<std::filesystem::path> g_git;

std::optional<std::filesystem::path> resolve_locked(std::string_view path_var) {
    g_git = base::find_executable("git", path_var);
    g_git_resolved = true;
    return g_git;
}

base::ProcessSpec git_spec(const std::filesystem::path& git, WorktreeGitCommand& command) {
    base::ProcessSpec spec;
    spec.program = git.string();
    spec.argv0 = "git";
    spec.cwd = command.dir;
    spec.args = {"-c", "core.quotePath=false"};
    for (auto& a : command.args) spec.args.push_back(std::move(a));
    spec.env_set = {{"LANG", "C"},           {"LC_ALL", "C"},        {"GIT_TERMINAL_PROMPT", "0"},
                    {"GIT_PAGER", "cat"},    {"GIT_OPTIONAL_LOCKS", "0"}, {"GIT_CONFIG_NOSYSTEM", "1"}};
    // Rounded up, so that a deadline never fires before the time the caller gave.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(command.timeout);
    spec.timeout = std::max(ms, std::chrono::milliseconds(0));
    return spec;
}

// A child killed by a signal we did not send has no exit status; it is reported the way
// a shell shows it, 128 plus the signal number, so callers still see a failure.
uint32_t exit_status_of(const base::ProcessResult& r) {
    if (r.exit_code) return static_cast<uint32_t>(*r.exit_code);
    if (r.signal) return 128u + static_cast<uint32_t>(*r.signal);
    return 1;
}

}  // namespace

std::optional<std::filesystem::path> git_executable() {
    std::lock_guard lock(g_git_mutex);
    if (g_git_resolved) return g_git;
    const char* path = std::getenv("PATH");
    return resolve_locked(path ? path : "");
}

std::optional<std::filesystem::path> resolve_git_executable(std::string_view path_var) {
    std::lock_guard lock(g_git_mutex);
    return resolve_locked(path_var);
}

void scrub_inherited_git_environment() {
    for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY",
                             "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_NAMESPACE"})
        ::unsetenv(name);
}

boost::asio::awaitable<GitResult<WorktreeGitOutput>> run_git_cli(WorktreeGitCommand command) {
    auto git = git_executable();
    if (!git) co_return base::fail(git_spawn_error(IoFailure::from_errno(ENOENT)));
    const uint64_t secs = static_cast<uint64_t>(std::chrono::floor<std::chrono::seconds>(command.timeout).count());
    auto result = co_await base::async_run_process(git_spec(*git, command));
    if (!result) co_return base::fail(git_spawn_error(IoFailure::from_errno(result.error().errno_value)));
    if (result->timed_out) co_return base::fail(WorktreeGitError::timeout(secs));
    co_return WorktreeGitOutput{std::move(result->out), std::move(result->err), exit_status_of(*result)};
}

boost::asio::awaitable<GitResult<std::string>> run_git_checked(WorktreeGitCommand command) {
    auto output = co_await run_git_cli(std::move(command));
    if (!output) co_return base::fail(std::move(output).error());
    if (output->status != 0)
        co_return base::fail(
            WorktreeGitError::non_zero(static_cast<int32_t>(output->status), summarize_stderr(output->stderr_bytes)));
    co_return std::move(output->stdout_bytes);
}

std::string trimmed_output_text(std::string_view bytes) { return std::string(utf8::trim(utf8::lossy(bytes))); }

std::string summarize_stderr(std::string_view bytes) {
    std::string text = trimmed_output_text(bytes);
    size_t pos = 0;
    for (size_t count = 0; pos < text.size(); ++count) {
        if (count == 512) return text.substr(0, pos) + "\u2026";
        utf8::decode_at(text, pos);
    }
    return text;
}

}  // namespace quenox
