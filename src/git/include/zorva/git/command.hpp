#pragma once
// Hardened git runs. Every repository we look at may have been prepared by someone else:
// a run starts no hook, pager, editor, credential helper, password prompt, SSH transport,
// file-system monitor or external diff of theirs, uses no transport at all, reads neither
// the system configuration nor configuration handed down in environment variables, and
// never prompts. Arguments go to git as separate items; no shell is involved.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorva/git/error.hpp"
#include "zorva/git/layout.hpp"

namespace zorva::git {

// Stands for the null device wherever git must see an empty configuration, attributes or
// excludes file, or a hooks folder that holds nothing.
inline constexpr std::string_view kNullDevice = "/dev/null";

using GitArgs = std::vector<std::string>;

// The git executable, resolved once from PATH to an absolute path the first time it is
// asked for (or set explicitly); nullopt when there is none. Every run uses it.
[[nodiscard]] std::optional<std::filesystem::path> git_executable();
// Replaces the resolved executable for the whole process (start-up, tests). nullopt
// makes every run fail to start, as a missing git would.
void use_git_executable(std::optional<std::filesystem::path> program);

// How long one git run may take before its process group is killed and reaped and the
// run fails (git_failed). A repository can make git wait for ever (a FIFO where git reads
// a file), and our callers hold locks while they run git. Process-wide; tests shorten it.
inline constexpr std::chrono::milliseconds kDefaultGitRunDeadline{120'000};
[[nodiscard]] std::chrono::milliseconds git_run_deadline();
void use_git_run_deadline(std::chrono::milliseconds deadline);

// One deadline for every git run of a command, so that a command of many runs over a
// repository that stalls them (a FIFO where git reads a file) still answers in time.
// While a scope holds one on a thread, each run started there gets at most what is left
// of it, and once a run has timed out (or nothing is left) no later run starts: each
// fails at once. A scope is installed per thread; a command that hops threads installs
// the same deadline on each. Without a scope a run has git_run_deadline() to itself.
class GitDeadline {
public:
    explicit GitDeadline(std::chrono::milliseconds total);
    [[nodiscard]] std::chrono::milliseconds remaining() const;
    [[nodiscard]] bool expired() const;
    void expire() { expired_.store(true); }
    // Moves the end later by EXTRA: a run whose work grows with the checkout takes its share
    // on top of what the command had.
    void extend(std::chrono::milliseconds extra);

private:
    std::atomic<std::chrono::steady_clock::rep> end_;
    std::atomic<bool> expired_{false};
};
using SharedGitDeadline = std::shared_ptr<GitDeadline>;
// A deadline of git_run_deadline() from now.
[[nodiscard]] SharedGitDeadline new_command_git_deadline();
// The deadline installed on this thread, if any.
[[nodiscard]] SharedGitDeadline current_git_deadline();

class GitDeadlineScope {
public:
    explicit GitDeadlineScope(SharedGitDeadline deadline);
    ~GitDeadlineScope();
    GitDeadlineScope(const GitDeadlineScope&) = delete;
    GitDeadlineScope& operator=(const GitDeadlineScope&) = delete;

private:
    SharedGitDeadline previous_;
};

// One override of the child's environment: a value sets the variable, nullopt removes it.
struct EnvOverride {
    std::string name;
    std::optional<std::string> value;
    bool operator==(const EnvOverride&) const = default;
};

// A prepared, not yet started git run. Overrides apply over our own environment in order;
// the last override of a name wins.
struct GitCommand {
    std::optional<std::filesystem::path> program;
    std::filesystem::path directory;
    std::vector<EnvOverride> env;
    GitArgs args;
    std::string stdin_data;  // written to git's standard input, which is then closed
    // A deadline of this run's own, below the command's (and the process-wide) one.
    std::optional<std::chrono::milliseconds> deadline;
    // A run whose work grows with the checkout (git deleting every file of a worktree): its
    // deadline in place of the flat figure, and the command's deadline grows by as much as
    // this exceeds the flat figure, so the runs after it keep what they had left.
    std::optional<std::chrono::milliseconds> grown_deadline;
    // The run writes the user's checkout and is let finish whatever becomes of us: its
    // output goes to /dev/null (nothing of it is read) and it is not ended at our exit.
    bool outlives_us = false;

    GitCommand& set_env(std::string name, std::string value);
    GitCommand& remove_env(std::string name);
    GitCommand& arg(std::string item);
    GitCommand& append(const GitArgs& items);
    // The final word of the overrides on NAME: a value, removed (nullopt inside), or
    // untouched (outer nullopt).
    [[nodiscard]] std::optional<std::optional<std::string>> env_override(std::string_view name) const;
};

// Returns a fresh hardened command for one repository context, so a query can start
// several runs against it and append its own arguments to each.
using GitCommandBuilder = std::function<GitCommand()>;

struct CommitIdentity {
    std::string author_name, author_email, committer_name, committer_email;
};

// The base command in DIRECTORY: fixed locale, no prompts, no optional locks, the one
// environment configuration entry core.longpaths=true, two leading "-c" settings.
[[nodiscard]] GitCommand git_command(const std::filesystem::path& directory);
// Adds the hardening environment and the twelve "-c" settings. Always used right after
// git_command; the two are never used apart.
[[nodiscard]] GitCommand harden_git_command(GitCommand command);

[[nodiscard]] GitCommand hardened_git_command(const std::filesystem::path& directory);
[[nodiscard]] GitCommandBuilder plain_git_command_builder(std::filesystem::path directory);
[[nodiscard]] GitCommand git_command_with_dirs(const RepositoryLayout& layout);
[[nodiscard]] GitCommand git_command_in_scratch(const ScratchRepository& scratch);
[[nodiscard]] GitCommand git_command_with_identity(const std::filesystem::path& worktree,
                                                   const std::filesystem::path& worktree_git_dir,
                                                   const RepositoryLayout& layout,
                                                   const CommitIdentity& identity);

// What a finished run left: its status and output. A run that could not start is the
// error git_failed instead.
struct GitOutput {
    std::optional<int> exit_code;  // nullopt when git died of a signal (or we killed it)
    std::string out;
    std::string err;             // kept only when asked for (RunLimits::keep_stderr)
    bool out_truncated = false;  // the output cap was reached (and git stopped, when asked)
    bool exited_zero() const { return exit_code == 0 && !out_truncated; }
};

// Limits of one run. With STDOUT_CAP set, at most that many bytes of standard output
// are kept and git is killed (and reaped) once it writes more, so a huge file cannot
// fill our memory; without KILL_AT_CAP the rest is drained and dropped instead. VISIT
// sees every chunk of standard output, kept or not.
struct RunLimits {
    std::optional<size_t> stdout_cap;
    bool kill_at_cap = true;
    std::function<void(std::string_view chunk)> visit;
    bool keep_stderr = false;
};

// Starts the command, drains both outputs together, waits for the exit. Standard error
// is read and dropped. A failed start, and a run still going at its deadline, are errors.
[[nodiscard]] GitResult<GitOutput> run_git_command(const GitCommand& command, const RunLimits& limits = {});
// Exit status 0 required; the raw standard output.
[[nodiscard]] GitResult<std::string> run_git_command_bytes(const GitCommand& command);
// Exit status 0 and UTF-8 standard output required.
[[nodiscard]] GitResult<std::string> run_git_command_text(const GitCommand& command);
// The exit status alone (nullopt: killed by a signal); failure only when git cannot start.
[[nodiscard]] GitResult<std::optional<int>> run_git_status(const GitCommand& command);
// How a run ended: its exit status (nullopt: killed by a signal), and whether its deadline
// ended it. A run cut so is no failure here, so that its caller can settle what the cut
// left (the command's deadline is over all the same: no git run of the command starts after
// it). Failure only when git cannot start.
struct GitRunEnd {
    std::optional<int> exit_code;
    bool timed_out = false;
};
[[nodiscard]] GitResult<GitRunEnd> run_git_to_its_end(const GitCommand& command);
// A short run that writes the repository's shared state (a branch or other ref, a
// worktree's lock, git's worktree entries): let finish whatever becomes of us, as the merge
// is, within the deadline every git run has, so that a kill of ours never leaves git's own
// lock file (packed-refs.lock, a ref's ".lock") or a half-done entry behind in the user's
// repository. Its output goes to /dev/null; only its exit status is read.
[[nodiscard]] GitResult<std::optional<int>> run_shared_state_write(GitCommand command);

// Text runs: the whole standard output, final newline included, or git_failed.
[[nodiscard]] GitResult<std::string> run_untrusted_git(const std::filesystem::path& directory, const GitArgs& args);
[[nodiscard]] GitResult<std::string> run_git_in_scratch(const ScratchRepository& scratch, const GitArgs& args);
[[nodiscard]] GitResult<std::string> run_git_in_dirs(const RepositoryLayout& layout, const GitArgs& args);
// A byte run: the standard output without any UTF-8 check.
[[nodiscard]] GitResult<std::string> run_git_bytes(const GitCommandBuilder& builder, const GitArgs& args);

// The user's global excludes file as git would find it; never fails.
[[nodiscard]] std::optional<std::filesystem::path> global_excludes_file();
// What git's reading of the user's global configuration rests on, as
// base::global_git_configuration_basis gives it for the driver's git.
[[nodiscard]] std::optional<std::string> global_configuration_basis();

// The guard for branch names, revisions and ref arguments placed on a git command line.
[[nodiscard]] bool is_safe_revision(std::string_view text);
// Exactly 40 or 64 characters of 0-9 and a-f.
[[nodiscard]] bool is_git_object_id(std::string_view text);

struct NameEmail {
    std::string name, email;
    bool operator==(const NameEmail&) const = default;
};
// "Name <email> 1700000000 +0000" -> {"Name", "email"}; nullopt without " <" or ">".
[[nodiscard]] std::optional<NameEmail> parse_name_email(std::string_view text);

// The text trimmed of Unicode white space.
[[nodiscard]] std::string into_trimmed_string(std::string_view text);

}  // namespace zorva::git
