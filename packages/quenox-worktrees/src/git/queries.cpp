/*
 * Answers questions about a repository by running git and reading its output, and adds linked
 * worktrees. discover_repository yields the root and git folder that the other queries take. Those
 * use run_git_cli where an exit status is itself an answer, and run_git_checked where any non-zero
 * status is a failure. Branch names read from git pass validate_ref_name before they are returned
 * as the current, default or newly listed branch, because callers may put them on later command
 * lines. operation_in_progress runs no git and only looks for marker files.
 */
#include "quenox/git/queries.hpp"

#include <sys/stat.h>

#include "quenox/git/ref_names.hpp"
#include "quenox/git/runner.hpp"
#include "text/utf8.hpp"

namespace quenox {
namespace {

namespace fs = std::filesystem;

// Lines split at "\n", with a "\r" before it dropped; a last line without an end counts.
std::vector<std::string_view> split_lines(std::string_view text) {
    // The lines are views into TEXT, so its bytes must outlive them. "a\r\nb" gives "a" and "b";
    // "a\n" gives one line, not a second empty one.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Only a "\r" that belongs to a line end is dropped; a last line without "\n" keeps its
        // own.
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Output git prints as UTF-8 (paths, branch names) is refused when it is not.
GitResult<std::string_view> require_utf8(std::string_view bytes, std::string_view what) {
    if (auto bad = utf8::first_invalid(bytes))
        return base::fail(WorktreeGitError::parse(std::string(what) + utf8::describe(*bad)));
    return bytes;
}

// False on any stat failure, so a folder behind an unsearchable parent counts like a missing one.
bool metadata_readable(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

// stat follows symbolic links, so a link to a directory matches S_IFDIR.
bool is_kind(const fs::path& p, mode_t kind) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

// Built outside the coroutines: g++ 12 miscompiles braced lists inside them.
template <class... Args>
WorktreeGitCommand git_in(const fs::path& dir, const Args&... args) {
    WorktreeGitCommand command(dir);
    (command.arg(std::string_view(args)), ...);
    return command;
}

// Tried in this order, so "main" wins when both branches exist.
constexpr std::string_view kDefaultCandidates[] = {"main", "master"};

// Compares part by part, so doubled slashes do not matter, but a trailing slash adds an empty last
// part. find_listed_worktree therefore passes canonical paths.
bool same_components(const fs::path& a, const fs::path& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

GitTask<WorktreeRepository> discover_repository(fs::path folder) {
    auto run = co_await run_git_cli(git_in(folder, "rev-parse", "--show-toplevel", "--git-dir"));
    if (!run) {
        // git missing shows as the program not found; a missing folder fails the same way,
        // so tell them apart by the folder.
        bool git_missing = run.error().kind == WorktreeGitError::Kind::Spawn &&
                           run.error().io_kind == IoErrorKind::NotFound && metadata_readable(folder);
        co_return base::fail(git_missing ? WorktreeGitError::not_installed() : WorktreeGitError::not_a_repo(folder));
    }
    if (run->status != 0) co_return base::fail(WorktreeGitError::not_a_repo(folder));
    auto text = require_utf8(run->stdout_bytes, "rev-parse output not utf-8: ");
    if (!text) co_return base::fail(std::move(text).error());
    auto lines = split_lines(*text);
    std::string_view top = lines.size() > 0 ? utf8::trim(lines[0]) : std::string_view();
    std::string_view git_dir = lines.size() > 1 ? utf8::trim(lines[1]) : std::string_view();
    if (top.empty() || git_dir.empty()) co_return base::fail(WorktreeGitError::not_a_repo(folder));
    WorktreeRepository repo{fs::path(top), fs::path(git_dir)};
    // git may answer with a plain ".git" when run at the top folder: root "/w/app" then gives
    // "/w/app/.git". Left relative, it would be looked up from this process's own working
    // directory.
    if (!repo.git_dir.is_absolute()) repo.git_dir = repo.root / repo.git_dir;
    co_return repo;
}

// Exit status 0 means yes and 1 means no; anything else, such as 128 for an unknown revision, is
// an error and must not be read as "no". A commit counts as its own ancestor. The "--" keeps a
// revision that starts with "-" from being taken as an option.
GitTask<bool> is_ancestor(const WorktreeRepository& repo, std::string ancestor, std::string descendant) {
    if (ancestor.empty() || descendant.empty())
        co_return base::fail(WorktreeGitError::invalid_input("revision is empty"));
    auto run = co_await run_git_cli(git_in(repo.root, "merge-base", "--is-ancestor", "--", ancestor, descendant));
    if (!run) co_return base::fail(std::move(run).error());
    if (run->status == 0) co_return true;
    if (run->status == 1) co_return false;
    co_return base::fail(
        WorktreeGitError::non_zero(static_cast<int32_t>(run->status), trimmed_output_text(run->stderr_bytes)));
}

GitTask<std::optional<std::string>> current_branch(const WorktreeRepository& repo) {
    // The ref HEAD names, not a short name: "rev-parse --abbrev-ref" prints "heads/main"
    // when a tag "main" exists too. A detached HEAD (exit 1) is on no branch.
    auto run = co_await run_git_cli(git_in(repo.root, "symbolic-ref", "--quiet", "HEAD"));
    if (!run) co_return base::fail(std::move(run).error());
    if (run->status == 1) co_return std::nullopt;
    if (run->status != 0)
        co_return base::fail(
            WorktreeGitError::non_zero(static_cast<int32_t>(run->status), summarize_stderr(run->stderr_bytes)));
    auto text = require_utf8(run->stdout_bytes, "non-utf8 in `git symbolic-ref HEAD`: ");
    if (!text) co_return base::fail(std::move(text).error());
    auto full = utf8::trim(*text);
    constexpr std::string_view kHeads = "refs/heads/";
    // HEAD can name a ref outside refs/heads/, which is no branch. "refs/heads/feat/x" yields
    // "feat/x". An unborn branch is still reported, since symbolic-ref does not resolve the ref to
    // a commit.
    if (!full.starts_with(kHeads)) co_return std::nullopt;
    auto name = full.substr(kHeads.size());
    if (name.empty()) co_return std::nullopt;
    if (auto valid = validate_ref_name(name); !valid)
        co_return base::fail(
            WorktreeGitError::invalid_input("the current branch is refused: " + valid.error().reason));
    co_return std::string(name);
}

GitTask<std::optional<std::string>> default_branch(const WorktreeRepository& repo) {
    // Any failure here, most simply a repository without origin/HEAD, leads on to the local
    // candidates; below, a git that cannot be run ends the search with an error.
    auto remote = co_await run_git_checked(git_in(repo.root, "symbolic-ref", "--short", "refs/remotes/origin/HEAD"));
    if (remote) {
        std::string text = trimmed_output_text(*remote);
        // "origin/" is 7 characters, so "origin/main" gives "main", while a bare "origin/" falls
        // through to the candidates.
        if (text.starts_with("origin/") && text.size() > 7) {
            // The remote chose this name; it reaches fetch and rev-parse command lines, so
            // one git would read as an option (or a revision range) is refused outright,
            // never replaced by a guess.
            std::string name = text.substr(7);
            if (auto valid = validate_ref_name(name); !valid)
                co_return base::fail(WorktreeGitError::invalid_input(
                    "the remote's default branch is refused: " + valid.error().reason));
            co_return name;
        }
    }
    for (std::string_view candidate : kDefaultCandidates) {
        // The full ref name is asked for, so a tag called "main" cannot pass for the branch.
        auto run = co_await run_git_cli(
            git_in(repo.root, "rev-parse", "--verify", "--quiet", "--end-of-options",
                   std::string("refs/heads/").append(candidate)));
        if (!run) co_return base::fail(std::move(run).error());
        if (run->status == 0) co_return std::string(candidate);
    }
    co_return std::nullopt;
}

// Returns the object id REVISION resolves to, not just whether it exists; add_worktree uses that
// id as its start point. Any non-zero exit counts as "does not exist", and only a failure to run
// git is an error. --end-of-options keeps a leading "-" from being read as an option.
GitTask<std::optional<std::string>> ref_exists(const WorktreeRepository& repo, std::string revision) {
    auto run = co_await run_git_cli(git_in(repo.root, "rev-parse", "--verify", "--quiet", "--end-of-options", revision));
    if (!run) co_return base::fail(std::move(run).error());
    if (run->status != 0) co_return std::nullopt;
    std::string id = trimmed_output_text(run->stdout_bytes);
    if (id.empty()) co_return std::nullopt;
    co_return id;
}

// In a repository without commits git exits non-zero here, so the caller gets an error, not an
// empty id.
GitTask<std::string> head_commit(const WorktreeRepository& repo) {
    auto out = co_await run_git_checked(git_in(repo.root, "rev-parse", "HEAD"));
    if (!out) co_return base::fail(std::move(out).error());
    auto text = require_utf8(*out, "non-utf8 from `git rev-parse HEAD`: ");
    if (!text) co_return base::fail(std::move(text).error());
    auto id = utf8::trim(*text);
    if (id.empty()) co_return base::fail(WorktreeGitError::parse("empty HEAD sha from `git rev-parse HEAD`"));
    co_return std::string(id);
}

std::optional<GitOperation> operation_in_progress(const WorktreeRepository& repo) {
    struct Marker {
        const char* name;
        mode_t kind;
        GitOperation op;
    };
    // The first match wins, so the order is a ranking: a git folder holding both rebase-merge and
    // CHERRY_PICK_HEAD reports Rebase. The file type must match too; a plain file named
    // rebase-merge does not count.
    static constexpr Marker kMarkers[] = {
        {"rebase-merge", S_IFDIR, GitOperation::Rebase},      {"rebase-apply", S_IFDIR, GitOperation::Rebase},
        {"MERGE_HEAD", S_IFREG, GitOperation::Merge},         {"CHERRY_PICK_HEAD", S_IFREG, GitOperation::CherryPick},
        {"REVERT_HEAD", S_IFREG, GitOperation::Revert},       {"BISECT_LOG", S_IFREG, GitOperation::Bisect},
    };
    for (const auto& m : kMarkers)
        if (is_kind(repo.git_dir / m.name, m.kind)) return m.op;
    return std::nullopt;
}

// Reads the blocks of "git worktree list --porcelain": a "worktree" line opens an entry and a
// blank line, the next "worktree" line or the end of the text closes it. git lists the main
// worktree first, so the first entry closed gets is_main. Keys not handled here are skipped; a
// detached worktree thus ends up with no branch.
std::vector<WorktreeListEntry> parse_worktree_list(std::string_view text) {
    std::vector<WorktreeListEntry> entries;
    std::optional<WorktreeListEntry> current;
    bool first = true;
    auto finish = [&] {
        // With no open entry this does nothing, so repeated blank lines neither add entries nor
        // use up the is_main mark.
        if (!current) return;
        current->is_main = first;
        first = false;
        entries.push_back(std::move(*current));
        // Moving the value out leaves the optional engaged; without the reset the next finish()
        // would add a hollow entry.
        current.reset();
    };
    for (auto line : split_lines(text)) {
        if (line.empty()) {
            finish();
            continue;
        }
        // Only the first blank splits the line, so a path with spaces stays whole. A bare "locked"
        // has no blank and gets an empty value.
        size_t blank = line.find(' ');
        std::string_view key = line.substr(0, blank);
        std::string_view value = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
        if (key == "worktree") {
            finish();
            current = WorktreeListEntry{fs::path(value), "", std::nullopt, false, false};
        } else if (!current) {
            continue;
        } else if (key == "HEAD") {
            current->head = value;
        } else if (key == "branch") {
            // "refs/heads/" is 11 characters; a ref outside it is kept in full.
            if (value.starts_with("refs/heads/")) value.remove_prefix(11);
            current->branch = std::string(value);
        } else if (key == "locked") {
            current->locked = true;
        }
    }
    finish();
    return entries;
}

GitTask<WorktreeListEntry> find_listed_worktree(const WorktreeRepository& repo, fs::path path) {
    std::error_code ec;
    // PATH must exist by now. Resolving links on both sides lets a path given through a symbolic
    // link match the one git lists.
    fs::path wanted = fs::canonical(path, ec);
    if (ec) co_return base::fail(WorktreeGitError::parse("canonicalize worktree path: " + ec.message()));
    auto out = co_await run_git_checked(git_in(repo.root, "worktree", "list", "--porcelain"));
    if (!out) co_return base::fail(std::move(out).error());
    auto text = require_utf8(*out, "non-utf8 in `git worktree list`: ");
    if (!text) co_return base::fail(std::move(text).error());
    for (auto& entry : parse_worktree_list(*text)) {
        fs::path listed = fs::canonical(entry.path, ec);
        // An entry whose folder is gone cannot be resolved; it is passed over so that a stale
        // worktree does not fail the search.
        if (ec || !same_components(listed, wanted)) continue;
        if (entry.branch)
            if (auto valid = validate_ref_name(*entry.branch); !valid)
                co_return base::fail(WorktreeGitError::invalid_input("the worktree's branch is refused: " +
                                                                     valid.error().reason));
        co_return std::move(entry);
    }
    co_return base::fail(
        WorktreeGitError::parse("new worktree at " + wanted.string() + " not present in `git worktree list`"));
}

// Creates BRANCH at BASE in a new worktree at PATH and returns the entry git then lists for it.
// The two names follow different rules: BASE may be "refs/remotes/origin/main", while BRANCH may
// hold one slash at most.
GitTask<WorktreeListEntry> add_worktree(const WorktreeRepository& repo, std::string branch, fs::path path,
                                        std::string base, std::optional<std::string> lock_reason) {
    if (auto valid = validate_branch_name(branch); !valid) co_return base::fail(std::move(valid).error());
    if (auto valid = validate_ref_name(base); !valid) co_return base::fail(std::move(valid).error());
    auto start = co_await ref_exists(repo, base);
    if (!start) co_return base::fail(std::move(start).error());
    if (!*start)
        co_return base::fail(WorktreeGitError::invalid_input("start point " + utf8::quoted(base) + " does not resolve"));
    WorktreeGitCommand add(repo.root);
    add.arg("worktree").arg("add");
    // Locking within the same command leaves no moment in which the worktree exists unlocked.
    if (lock_reason) add.arg("--lock").arg("--reason").arg(*lock_reason);
    // The resolved id is passed, not BASE: a ref that moves after the check changes nothing, and a
    // remote-tracking BASE does not become the new branch's upstream. The checkout can run filter
    // programs named in the repository's configuration, hence the guard.
    add.arg("-b").arg(branch).arg("--").arg(path.native()).arg(**start).guard_repository_programs();
    // The new checkout is about as large as the repository's own.
    add.with_checkout_timeout(repo.git_dir / "index");
    auto added = co_await run_git_checked(std::move(add));
    if (!added) co_return base::fail(std::move(added).error());
    // An error from this step comes after git has made the worktree and branch, so it does not
    // mean that nothing was created.
    co_return co_await find_listed_worktree(repo, std::move(path));
}

}  // namespace quenox
