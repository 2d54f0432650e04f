#pragma once
// The engine's own git runner: every engine git operation is one WorktreeGitCommand run
// as a child process, asynchronously, with fixed options and environment. Abandoning a
// run (cancelling or destroying the awaiting coroutine) kills the child and reaps it.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quenox/git/error.hpp"
#include "zorva/base/checkout_deadline.hpp"

namespace quenox {

// The deadline of an engine git run whose work does not grow with the checkout.
inline constexpr std::chrono::milliseconds kDefaultGitTimeout{10'000};

struct WorktreeGitCommand {
    explicit WorktreeGitCommand(std::filesystem::path dir) : dir(std::move(dir)) {}

    WorktreeGitCommand& arg(std::string_view a) {
        args.emplace_back(a);
        return *this;
    }
    WorktreeGitCommand& arg_list(std::initializer_list<std::string_view> list) {
        for (auto a : list) args.emplace_back(a);
        return *this;
    }
    WorktreeGitCommand& with_timeout(std::chrono::nanoseconds t) {
        timeout = t;
        return *this;
    }
    // For a run whose work grows with the checkout (checking files out, comparing or
    // removing them): the default deadline grown by the entries of the index at INDEX_FILE.
    WorktreeGitCommand& with_checkout_timeout(const std::filesystem::path& index_file) {
        timeout = base::checkout_git_deadline(kDefaultGitTimeout, index_file);
        return *this;
    }

    // The command may check files out, compare them or reach a remote, so the programs a
    // repository's own configuration names (filters, diff and merge drivers, an ssh
    // command) could run: the runner reads the configuration first and sets each of those
    // back to what the user's own configuration says, or to nothing.
    WorktreeGitCommand& guard_repository_programs() {
        guard_programs = true;
        return *this;
    }

    std::filesystem::path dir;
    std::vector<std::string> args;
    bool guard_programs = false;
    // Deadline of the output phase; the default-branch fetches and the runs over a whole
    // checkout use another.
    std::chrono::nanoseconds timeout = kDefaultGitTimeout;
};

struct WorktreeGitOutput {
    std::string stdout_bytes;
    std::string stderr_bytes;
    uint32_t status = 0;
};

// Runs git and reports how it ended; a non-zero exit is not an error here. Errors: Spawn,
// Timeout.
[[nodiscard]] boost::asio::awaitable<GitResult<WorktreeGitOutput>> run_git_cli(WorktreeGitCommand command);

// run_git_cli, then the standard output for exit status 0 and NonZero (with the stderr
// summary) for any other.
[[nodiscard]] boost::asio::awaitable<GitResult<std::string>> run_git_checked(WorktreeGitCommand command);

// The bytes as UTF-8 (invalid sequences replaced by U+FFFD), trimmed of white space,
// cut to 512 characters plus "…".
[[nodiscard]] std::string summarize_stderr(std::string_view bytes);

// The bytes as UTF-8 (invalid sequences replaced by U+FFFD), trimmed of white space.
[[nodiscard]] std::string trimmed_output_text(std::string_view bytes);

// The git executable, resolved on the search path once (at start-up, or at the first run
// if start-up did not) and kept; nothing when git is not installed.
[[nodiscard]] std::optional<std::filesystem::path> git_executable();
// Resolves "git" on PATH_VAR and keeps the answer for every later run.
std::optional<std::filesystem::path> resolve_git_executable(std::string_view path_var);

// Removes the variables that would point our git children at another repository than the
// folder they run in (GIT_DIR, GIT_WORK_TREE, GIT_INDEX_FILE, ...). Call once at start-up,
// before any thread exists. The runner removes them from every child as well.
void scrub_inherited_git_environment();

// The settings every engine git run carries ahead of its arguments, each as the value of
// one "-c": no hooks, no fsmonitor, pager, editor, askpass or credential helper from any
// configuration, no "ext::" transport, no alternate-refs command and no automatic gc.
[[nodiscard]] const std::vector<std::string>& engine_git_settings();

// The "-c" values that undo what a repository's own configuration (its "local" and
// "worktree" scopes) sets for a program git may run: each such key gets the value the
// user's global configuration gives it, else an empty one. LISTING is the output of
// "git config --list --show-scope -z".
[[nodiscard]] std::vector<std::string> repository_program_overrides(std::string_view listing);

}  // namespace quenox
