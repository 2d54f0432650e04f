/*
 * Git runs are described as values, completed with arguments by the caller, and then carried out
 * as child processes under a time limit. The builders work in layers: a base command clears and
 * pins the environment, hardening adds settings, and the variants for a named repository, a
 * scratch repository or a commit identity put their overrides last, where they win. Every run then
 * passes through one function that applies the thread's shared deadline, and the result helpers
 * above it each demand more: a finished run, exit 0, valid UTF-8. The chosen executable and the
 * default limit are shared by the whole process, while the shared deadline is installed per
 * thread.
 */
#include "zorva/git/command.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>


#include "zorva/base/git_environment.hpp"
#include "zorva/base/process.hpp"
#include "zorva/base/text.hpp"
#include "program_variables.hpp"

namespace zorva::git {
namespace {

std::mutex executable_mutex;
// Kept apart from the path because an empty path is also an answer: a search that found no git is
// remembered and not repeated.
bool executable_resolved = false;
std::optional<std::filesystem::path> executable_path;

std::atomic<int64_t> run_deadline_ms{kDefaultGitRunDeadline.count()};

std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

}  // namespace

// The one list every git run of ours removes (what would move git onto another
// repository, bring in configuration or programs, or have it write trace files).
void remove_inherited_git_variables(GitCommand& command) {
    for (std::string& name : base::removed_git_variables()) command.remove_env(std::move(name));
}

namespace {

// Each entry becomes its own "-c" argument, which outranks the repository's and the user's
// configuration files. The editor ":" is the shell's no-op, so git never waits for someone to
// type.
constexpr std::string_view kHardeningSettings[] = {
    "core.fsmonitor=false",   "core.hooksPath=/dev/null", "protocol.allow=never",   "submodule.recurse=false",
    "diff.ignoreSubmodules=all", "credential.helper=",    "core.pager=cat",         "core.editor=:",
    "sequence.editor=:",      "gc.auto=0",                "maintenance.auto=false", "core.untrackedCache=false",
};

// A thread started inside a scope begins without a deadline; it has to install the shared one
// itself.
thread_local SharedGitDeadline installed_deadline;

// Needs command.program to be set, which run_under_deadline checks first. The result refers to
// limits when there is a visitor, so limits must outlive the run.
base::ProcessSpec to_spec(const GitCommand& command, const RunLimits& limits, const GitDeadline* deadline) {
    base::ProcessSpec spec;
    spec.program = command.program->string();
    spec.argv0 = "git";
    spec.args = command.args;
    spec.cwd = command.directory;
    spec.stdin_data = command.stdin_data;
    // A grown limit replaces the default, while the other two can only shorten it: grown 90 s,
    // command limit 60 s and 20 s left on the shared deadline give 20 s.
    std::chrono::milliseconds timeout = command.grown_deadline.value_or(git_run_deadline());
    if (command.deadline) timeout = std::min(timeout, *command.deadline);
    if (deadline) timeout = std::min(timeout, deadline->remaining());
    spec.timeout = timeout;
    spec.outlives_us = command.outlives_us;
    // Resolve the overrides first: the last word on each name is the one that counts.
    std::vector<std::string> seen;
    // Walking from the end keeps each name out of the set and remove lists at once. A name removed
    // first and later set to "C" is met as "C", goes into env_set, and its older removal is
    // skipped.
    for (auto it = command.env.rbegin(); it != command.env.rend(); ++it) {
        bool already = false;
        for (const auto& name : seen) already = already || name == it->name;
        if (already) continue;
        seen.push_back(it->name);
        if (it->value)
            spec.env_set.emplace_back(it->name, *it->value);
        else
            spec.env_remove.push_back(it->name);
    }
    if (limits.stdout_cap) {
        spec.stdout_cap = *limits.stdout_cap;
        // A run to be killed at its cap may also write up to 1 MiB of standard error; one that is
        // merely truncated keeps none of it.
        spec.stderr_cap = limits.kill_at_cap ? size_t{1} << 20 : 0;
        spec.on_cap = limits.kill_at_cap ? base::OnCap::Kill : base::OnCap::Truncate;
    } else {
        spec.stderr_cap = limits.keep_stderr ? SIZE_MAX : 0;  // otherwise read and dropped
        spec.on_cap = base::OnCap::Truncate;
    }
    if (limits.visit) {
        spec.on_output = [&limits](int stream, std::string_view chunk) {
            // Stream 1 is standard output; chunks of standard error never reach the visitor.
            if (stream == 1) limits.visit(chunk);
        };
    }
    return spec;
}

}  // namespace

std::string_view error_identifier(UntrustedGitError kind) {
    switch (kind) {
        case UntrustedGitError::invalid: return "plan_worktree_invalid";
        case UntrustedGitError::catalog_unavailable: return "plan_worktree_catalog_unavailable";
        case UntrustedGitError::git_failed: return "plan_worktree_git_failed";
        case UntrustedGitError::storage_failed: return "plan_worktree_storage_failed";
        case UntrustedGitError::preserved_partial: return "plan_worktree_preserved_partial";
        case UntrustedGitError::catalog_mismatch: return "plan_worktree_catalog_mismatch";
        case UntrustedGitError::git_untrusted: return "plan_worktree_git_untrusted";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "plan_worktree_git_failed";
}

std::optional<std::filesystem::path> git_executable() {
    std::lock_guard lock(executable_mutex);
    // The search happens under the lock, so threads arriving together share one search. Later
    // changes to PATH have no effect.
    if (!executable_resolved) {
        executable_path = base::find_executable("git", env_or_empty("PATH"));
        executable_resolved = true;
    }
    return executable_path;
}

std::chrono::milliseconds git_run_deadline() { return std::chrono::milliseconds(run_deadline_ms.load()); }

// Counts for runs started afterwards; a deadline object made earlier keeps its end.
void use_git_run_deadline(std::chrono::milliseconds deadline) { run_deadline_ms.store(deadline.count()); }

// Passing nullopt disables git for commands built from then on: the answer counts as resolved, so
// PATH is not searched and their runs give git_failed. Commands already built keep the program
// they copied.
void use_git_executable(std::optional<std::filesystem::path> program) {
    std::lock_guard lock(executable_mutex);
    executable_path = std::move(program);
    executable_resolved = true;
}

GitCommand& GitCommand::set_env(std::string name, std::string value) {
    // Appended, not replaced: an older entry for the same name stays in the list, and readers go
    // from the end so that the newest wins.
    env.push_back({std::move(name), std::move(value)});
    return *this;
}

GitCommand& GitCommand::remove_env(std::string name) {
    env.push_back({std::move(name), std::nullopt});
    return *this;
}

GitCommand& GitCommand::arg(std::string item) {
    args.push_back(std::move(item));
    return *this;
}

GitCommand& GitCommand::append(const GitArgs& items) {
    args.insert(args.end(), items.begin(), items.end());
    return *this;
}

// The outer nullopt means the command says nothing about the name, so the child inherits it; an
// inner nullopt means the name is removed.
std::optional<std::optional<std::string>> GitCommand::env_override(std::string_view name) const {
    for (auto it = env.rbegin(); it != env.rend(); ++it)
        if (it->name == name) return it->value;
    return std::nullopt;
}

GitCommand git_command(const std::filesystem::path& directory) {
    GitCommand command;
    // May be empty; building still succeeds and the failure appears when the command is run.
    command.program = git_executable();
    command.directory = directory;
    // Removed first: the environment configuration set below replaces the parent's.
    remove_inherited_git_variables(command);
    command.set_env("GIT_CONFIG_NOSYSTEM", "1")
        .set_env("GIT_TERMINAL_PROMPT", "0")
        .set_env("GIT_OPTIONAL_LOCKS", "0")
        .set_env("GIT_PAGER", "cat")
        .set_env("LANG", "C")
        .set_env("LC_ALL", "C")
        // Replaces whatever entries our own environment hands down: exactly one remains.
        .set_env("GIT_CONFIG_COUNT", "1")
        .set_env("GIT_CONFIG_KEY_0", "core.longpaths")
        .set_env("GIT_CONFIG_VALUE_0", "true");
    // Git accepts these "-c" pairs as global options only before the subcommand, so callers append
    // the subcommand after every builder has added its settings.
    command.append({"-c", "core.fsmonitor=false", "-c", "commit.gpgsign=false"});
    return command;
}

GitCommand harden_git_command(GitCommand command) {
    command.set_env("GIT_EDITOR", ":").set_env("GIT_SEQUENCE_EDITOR", ":");
    // Must run before a subcommand is appended, or these settings would land among the
    // subcommand's own arguments.
    for (auto setting : kHardeningSettings) command.arg("-c").arg(std::string(setting));
    return command;
}

GitCommand hardened_git_command(const std::filesystem::path& directory) {
    return harden_git_command(git_command(directory));
}

GitCommandBuilder plain_git_command_builder(std::filesystem::path directory) {
    // The builder owns its directory and makes a fresh command on each call, so arguments added
    // for one run do not carry over to the next.
    return [directory = std::move(directory)] { return hardened_git_command(directory); };
}

GitCommand git_command_with_dirs(const RepositoryLayout& layout) {
    GitCommand command = hardened_git_command(layout.root);
    // Both variables name the same folder because a main checkout holds its own shared data.
    // Naming them keeps git from searching upwards for a repository.
    command.set_env("GIT_DIR", layout.git_dir.string())
        .set_env("GIT_COMMON_DIR", layout.git_dir.string())
        .set_env("GIT_WORK_TREE", layout.root.string());
    return command;
}

GitCommand git_command_in_scratch(const ScratchRepository& scratch) {
    GitCommand command = hardened_git_command(scratch.work_tree());
    // Without GIT_INDEX_FILE git uses the index inside the scratch folder. The null global file
    // keeps the user's configuration out of the answer.
    command.set_env("GIT_DIR", scratch.git_dir().string())
        .set_env("GIT_WORK_TREE", scratch.work_tree().string())
        .remove_env("GIT_INDEX_FILE")
        .set_env("GIT_CONFIG_NOSYSTEM", "1")
        .set_env("GIT_CONFIG_GLOBAL", std::string(kNullDevice))
        .set_env("GIT_ATTR_NOSYSTEM", "1");
    // Git falls back to default per-user attribute and ignore files even when no configuration
    // names them, so an empty global configuration alone would not shut them out.
    command.append({"-c", "core.attributesFile=/dev/null", "-c", "core.excludesFile=/dev/null"});
    return command;
}

GitCommand git_command_with_identity(const std::filesystem::path& worktree,
                                     const std::filesystem::path& worktree_git_dir,
                                     const RepositoryLayout& layout, const CommitIdentity& identity) {
    GitCommand command = hardened_git_command(worktree);
    // A linked worktree has its HEAD and index in its own admin folder but shares objects and
    // branches with the main repository, hence two different folders here. The identity variables
    // take precedence over configured user names.
    command.set_env("GIT_DIR", worktree_git_dir.string())
        .set_env("GIT_COMMON_DIR", layout.git_dir.string())
        .set_env("GIT_WORK_TREE", worktree.string())
        .set_env("GIT_AUTHOR_NAME", identity.author_name)
        .set_env("GIT_AUTHOR_EMAIL", identity.author_email)
        .set_env("GIT_COMMITTER_NAME", identity.committer_name)
        .set_env("GIT_COMMITTER_EMAIL", identity.committer_email);
    return command;
}

GitDeadline::GitDeadline(std::chrono::milliseconds total)
    : end_((std::chrono::steady_clock::now() + total).time_since_epoch().count()) {}

std::chrono::milliseconds GitDeadline::remaining() const {
    const std::chrono::steady_clock::time_point end{std::chrono::steady_clock::duration(end_.load())};
    // Rounded up, so 0.4 ms left counts as 1 ms and zero means the end has really been reached;
    // expired() relies on that.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

void GitDeadline::extend(std::chrono::milliseconds extra) {
    // Zero and negative amounts are ignored, so a grown limit below the default never shortens the
    // deadline. Extensions from several threads add up.
    if (extra.count() > 0) end_.fetch_add(std::chrono::duration_cast<std::chrono::steady_clock::duration>(extra).count());
}

// The flag outweighs the clock: extending moves only the end, so it cannot revive a deadline
// already marked expired.
bool GitDeadline::expired() const { return expired_.load() || remaining().count() == 0; }

// One run's default limit is the budget for all the runs that share this deadline.
SharedGitDeadline new_command_git_deadline() { return std::make_shared<GitDeadline>(git_run_deadline()); }

SharedGitDeadline current_git_deadline() { return installed_deadline; }

// Scopes nest: the outer deadline is parked here and put back on destruction, which must happen on
// the same thread. A null deadline lifts the shared limit for the inner scope.
GitDeadlineScope::GitDeadlineScope(SharedGitDeadline deadline) : previous_(std::move(installed_deadline)) {
    installed_deadline = std::move(deadline);
}

GitDeadlineScope::~GitDeadlineScope() { installed_deadline = std::move(previous_); }

namespace {

// The run under the command's deadline; a run that timed out ends the command's git work:
// nothing after it starts.
GitResult<base::ProcessResult> run_under_deadline(const GitCommand& command, const RunLimits& limits) {
    if (!command.program) return base::fail(UntrustedGitError::git_failed);
    const SharedGitDeadline deadline = installed_deadline;
    if (deadline && deadline->expired()) return base::fail(UntrustedGitError::git_failed);
    // Must come before to_spec reads the remaining time. With a default of 30 s and a grown limit
    // of 50 s the shared end moves by 20 s, so a large run does not use up the time of those after
    // it.
    if (deadline && command.grown_deadline) deadline->extend(*command.grown_deadline - git_run_deadline());
    auto result = base::run_process(to_spec(command, limits, deadline.get()));
    if (!result) return base::fail(UntrustedGitError::git_failed);
    // Applies even when the command's own shorter limit caused the timeout, not the shared one.
    if (result->timed_out && deadline) deadline->expire();
    return std::move(*result);
}

}  // namespace

// A nonzero exit is not an error at this level; callers read the code from the output.
GitResult<GitOutput> run_git_command(const GitCommand& command, const RunLimits& limits) {
    auto result = TRY(run_under_deadline(command, limits));
    if (result.timed_out) return base::fail(UntrustedGitError::git_failed);
    GitOutput output;
    output.exit_code = result.exit_code;
    output.out_truncated = result.out_truncated;
    // The kill came from the cap on standard error, which out_truncated does not show, so the
    // missing exit code is what tells the caller that git did not finish.
    if (result.killed_at_cap && !output.out_truncated) output.exit_code.reset();  // stopped for its stderr
    output.out = std::move(result.out);
    if (limits.keep_stderr) output.err = std::move(result.err);
    return output;
}

GitResult<GitRunEnd> run_git_to_its_end(const GitCommand& command) {
    auto result = TRY(run_under_deadline(command, {}));
    GitRunEnd end;
    // A timeout is a value here, so the caller can tell a run that was cut off from one that
    // failed to start. In the former case the exit code stays empty.
    end.timed_out = result.timed_out;
    if (!result.timed_out && !result.killed_at_cap) end.exit_code = result.exit_code;
    return end;
}

GitResult<std::string> run_git_command_bytes(const GitCommand& command) {
    GitOutput output = TRY(run_git_command(command));
    if (!output.exited_zero()) return base::fail(UntrustedGitError::git_failed);
    return std::move(output.out);
}

GitResult<std::string> run_git_command_text(const GitCommand& command) {
    std::string out = TRY(run_git_command_bytes(command));
    // Output that is not UTF-8 is refused whole, not repaired; callers expecting arbitrary path
    // bytes use the bytes variant.
    if (!base::is_valid_utf8(out)) return base::fail(UntrustedGitError::git_failed);
    return out;
}

GitResult<std::optional<int>> run_git_status(const GitCommand& command) {
    GitOutput output = TRY(run_git_command(command));
    return output.exit_code;
}

GitResult<std::optional<int>> run_shared_state_write(GitCommand command) {
    command.outlives_us = true;
    // Input is dropped from this copy of the command, so a subcommand that reads its instructions
    // from standard input cannot be run this way.
    command.stdin_data.clear();
    return run_git_status(command);
}

GitResult<std::string> run_untrusted_git(const std::filesystem::path& directory, const GitArgs& args) {
    // No git folder is named, so git finds the repository from the directory, unlike in the two
    // functions below.
    return run_git_command_text(hardened_git_command(directory).append(args));
}

GitResult<std::string> run_git_in_scratch(const ScratchRepository& scratch, const GitArgs& args) {
    return run_git_command_text(git_command_in_scratch(scratch).append(args));
}

GitResult<std::string> run_git_in_dirs(const RepositoryLayout& layout, const GitArgs& args) {
    return run_git_command_text(git_command_with_dirs(layout).append(args));
}

GitResult<std::string> run_git_bytes(const GitCommandBuilder& builder, const GitArgs& args) {
    return run_git_command_bytes(builder().append(args));
}

// Accepts plain names and ids, not revision expressions: "feature/login" passes, "main..dev" fails
// on "..", and "HEAD~2" on "~". A leading "-" is refused because git would read it as an option.
// The limit of 256 counts bytes, not characters.
bool is_safe_revision(std::string_view text) {
    if (text.empty() || text.size() > 256) return false;
    if (!base::is_valid_utf8(text)) return false;
    if (base::trim_white_space(text).size() != text.size()) return false;
    if (text.front() == '-') return false;
    if (text.find("..") != std::string_view::npos) return false;
    for (char32_t c : base::Scalars(text)) {
        if (base::is_white_space(c)) return false;
        switch (c) {
            case U'*': case U':': case U'?': case U'[': case U'\\': case U'^': case U'~': return false;
            default: break;
        }
    }
    return true;
}

bool is_git_object_id(std::string_view text) {
    // The full hexadecimal lengths of SHA-1 and SHA-256; abbreviated and uppercase ids are
    // refused.
    if (text.size() != 40 && text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::optional<NameEmail> parse_name_email(std::string_view text) {
    text = base::trim_white_space(text);
    // "Ann <ann> 17 +0000" gives "Ann" and "ann", and whatever follows ">" is ignored. "Ann <>"
    // gives an empty email, but a text starting with "<" gives nothing, since trimming has removed
    // the space the search needs.
    size_t open = text.find(" <");
    if (open == std::string_view::npos) return std::nullopt;
    size_t close = text.find('>', open + 2);
    if (close == std::string_view::npos) return std::nullopt;
    return NameEmail{std::string(text.substr(0, open)), std::string(text.substr(open + 2, close - open - 2))};
}

std::string into_trimmed_string(std::string_view text) { return std::string(base::trim_white_space(text)); }

}  // namespace zorva::git
