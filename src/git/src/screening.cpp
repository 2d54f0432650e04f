/*
 * Takes changes to git-ignored paths and links leading outside the project out of commits, using
 * git plumbing rather than touching files in a checkout. commit_without_left_outs puts one
 * corrective commit on top of a tip, while screen_branch copies the affected commits of a range
 * and then moves the branch to the copies. Both list the ignored paths, diff trees to find what to
 * leave out, and build the replacement tree through rebuild_tree_without in an index file inside a
 * scratch folder. After the branch has moved, replace_worktree_index brings the index of a
 * worktree on that branch into line.
 */
#include "zorva/git/screening.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "zorva/base/text.hpp"
#include "zorva/git/scratch.hpp"

namespace zorva::git {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kScreenReflogMessage = "Vorlan: leave out what must not reach the checkout";

// The lambda holds its own copy of the layout, so a builder stays usable after the caller's
// reference is gone.
GitCommandBuilder dirs_builder(const RepositoryLayout& layout) {
    return [layout] { return git_command_with_dirs(layout); };
}

// A set without links gets the wording for ignored files, so callers should pass a set that is not
// empty.
std::string left_out_message(const LeftOutKinds& kinds) {
    bool links = kinds.contains(LeftOutKind::link);
    bool ignored = kinds.contains(LeftOutKind::ignored);
    if (links && ignored) return "Leave out links to folders outside the project and changes to files git ignores here";
    if (links) return "Leave out links to folders outside the project";
    return "Leave out changes to files git ignores here";
}

std::vector<std::string> paths_of(const LeftOutChanges& changes) {
    std::vector<std::string> paths;
    for (const auto& [path, kind] : changes) paths.push_back(path);
    return paths;
}

// Runs of spaces give no empty pieces: "a  b" becomes "a" and "b". An empty line gives an empty
// vector.
std::vector<std::string> split_spaces(std::string_view line) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start <= line.size()) {
        size_t space = line.find(' ', start);
        size_t end = space == std::string_view::npos ? line.size() : space;
        if (end > start) pieces.emplace_back(line.substr(start, end - start));
        // Stepping past the end also ends the loop: after the last piece, start is line.size() +
        // 1.
        start = end + 1;
    }
    return pieces;
}

struct RawCommit {
    std::string header;   // lossy text before the first blank line
    std::string message;  // exact bytes after it
};

GitResult<RawCommit> read_raw_commit(const RepositoryLayout& layout, const std::string& commit) {
    std::string raw = TRY(run_git_command_bytes(git_command_with_dirs(layout).append({"cat-file", "commit", commit})));
    // The first blank line ends the headers, and later ones belong to the message. "author
    // A\n\nfix\n\nmore" splits into "author A" and "fix\n\nmore".
    size_t blank = raw.find("\n\n");
    if (blank == std::string::npos) return base::fail(UntrustedGitError::git_failed);
    return RawCommit{base::utf8_lossy(std::string_view(raw).substr(0, blank)), raw.substr(blank + 2)};
}

// Writes a copy of COMMIT with NEW_TREE and NEW_PARENTS, keeping both identities, their
// dates and the message bytes.
GitResult<std::string> copy_commit(const RepositoryLayout& layout, const std::string& commit,
                                   const std::string& new_tree, const std::vector<std::string>& new_parents) {
    RawCommit raw = TRY(read_raw_commit(layout, commit));
    auto author = parse_identity_line(raw.header, "author");
    auto committer = parse_identity_line(raw.header, "committer");
    if (!author || !committer) return base::fail(UntrustedGitError::git_failed);
    // Only the tree, parents, identities and message go into the copy. A signature on the old
    // commit is not carried over, and it would not match the new content.
    GitCommand command = git_command_with_dirs(layout);
    command.arg("commit-tree").arg(new_tree);
    for (const auto& parent : new_parents) command.arg("-p").arg(parent);
    // These variables take precedence over the configured identity and the current time, which
    // commit-tree would otherwise record.
    command.set_env("GIT_AUTHOR_NAME", author->name)
        .set_env("GIT_AUTHOR_EMAIL", author->email)
        .set_env("GIT_AUTHOR_DATE", author->date)
        .set_env("GIT_COMMITTER_NAME", committer->name)
        .set_env("GIT_COMMITTER_EMAIL", committer->email)
        .set_env("GIT_COMMITTER_DATE", committer->date);
    // With no -m or -F argument, commit-tree reads the message from standard input.
    command.stdin_data = std::move(raw.message);
    std::string id = into_trimmed_string(TRY(run_git_command_text(command)));
    if (!is_git_object_id(id)) return base::fail(UntrustedGitError::git_failed);
    return id;
}

}  // namespace

// Each call asks the wrapped builder for a fresh command and points git at the given index file,
// so staging done through it stays out of the repository's own index.
GitCommandBuilder private_index_runner(GitCommandBuilder builder, fs::path index) {
    return [builder = std::move(builder), index = std::move(index)] {
        GitCommand command = builder();
        command.set_env("GIT_INDEX_FILE", index.string());
        return command;
    };
}

GitCommandBuilder dirs_private_index_runner(RepositoryLayout layout, fs::path index) {
    return private_index_runner(dirs_builder(layout), std::move(index));
}

GitResult<std::string> run_git_trimmed(const GitCommandBuilder& builder, const GitArgs& args) {
    std::string out = TRY(run_git_bytes(builder, args));
    if (!base::is_valid_utf8(out)) return base::fail(UntrustedGitError::git_failed);
    return into_trimmed_string(out);
}

// Reads the first line that starts with the key and a space. From "author A B <x> 5 +0000" it
// takes the name "A B", the email "x" and the date "5 +0000". A matching line without " <" or a
// later '>' gives nullopt at once; later lines are not tried.
std::optional<IdentityLine> parse_identity_line(std::string_view header, std::string_view key) {
    while (!header.empty()) {
        size_t end = header.find('\n');
        std::string_view line = header.substr(0, end);
        header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
        // The length test comes first because line[key.size()] must exist. The space test keeps
        // "author" from matching a longer word that begins with it.
        if (line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != ' ') continue;
        std::string_view rest = line.substr(key.size() + 1);
        size_t open = rest.find(" <");
        if (open == std::string_view::npos) return std::nullopt;
        size_t close = rest.find('>', open + 2);
        // The email ends at the first '>' but the date starts after the last one, so a stray '>'
        // between them does not end up in the date.
        size_t last = rest.rfind('>');
        if (close == std::string_view::npos) return std::nullopt;
        return IdentityLine{std::string(base::trim_white_space(rest.substr(0, open))),
                            std::string(rest.substr(open + 2, close - open - 2)),
                            std::string(base::trim_white_space(rest.substr(last + 1)))};
    }
    return std::nullopt;
}

LeftOutKinds left_out_kinds(const LeftOutChanges& changes) {
    LeftOutKinds kinds;
    for (const auto& [path, kind] : changes) kinds.insert(kind);
    return kinds;
}

// Order and count are kept, and an id with no entry maps to itself, as the range's base or an
// untouched commit does.
std::vector<std::string> map_through_table(const std::vector<std::string>& parents,
                                           const std::map<std::string, std::string>& table) {
    std::vector<std::string> mapped;
    for (const auto& parent : parents) {
        auto found = table.find(parent);
        mapped.push_back(found == table.end() ? parent : found->second);
    }
    return mapped;
}

GitResult<std::vector<std::string>> list_ignored_checkout_paths(const fs::path& checkout) {
    ScratchRepository scratch = TRY(create_scratch_repository(checkout));
    // -z separates names with NUL, so a name containing a newline stays whole. --directory reports
    // a fully ignored folder as one entry such as "build/", which the loop below turns into
    // "build".
    std::string listing = TRY(run_git_in_scratch(scratch, {"-c", "core.quotepath=off", "ls-files", "--others", "--ignored",
                                                           "--exclude-standard", "--directory", "-z"}));
    std::vector<std::string> paths;
    for (auto piece : split_nul_pieces(listing)) {
        while (!piece.empty() && piece.back() == '/') piece.remove_suffix(1);
        if (!piece.empty()) paths.emplace_back(piece);
    }
    return paths;
}

// The builder must already direct git to private_index. Any index left there by an earlier call is
// deleted first, since screen_branch reuses one path for many commits. Then the tree is loaded,
// the listed paths are reset against base, and the result is written as a new tree whose id is
// returned.
GitResult<std::string> rebuild_tree_without(const GitCommandBuilder& builder, const fs::path& private_index,
                                            std::string_view tree, std::string_view base,
                                            const std::vector<std::string>& paths) {
    ::unlink(private_index.c_str());
    TRY(run_git_trimmed(builder, {"read-tree", std::string(tree)}));
    TRY(reset_index_paths(builder, base, paths));
    return run_git_trimmed(builder, {"write-tree"});
}

// Adds a child commit to tip and moves no ref, so the unwanted changes remain in the history below
// it. With nothing to leave out, tip itself is returned with empty kinds and changes.
GitResult<CommitWithoutLeftOuts> commit_without_left_outs(const RepositoryLayout& layout, std::string_view base,
                                                          std::string_view tip) {
    if (!is_safe_revision(base) || !is_safe_revision(tip)) return base::fail(UntrustedGitError::invalid);
    std::vector<std::string> ignored = TRY(list_ignored_checkout_paths(layout.root));
    LeftOutChanges changes = TRY(diff_tree_entries(dirs_builder(layout), base, tip, ignored));
    if (changes.empty()) return CommitWithoutLeftOuts{std::string(tip), {}, {}};
    ScratchFolder folder = TRY(new_scratch_dir_name());
    const fs::path index = folder.path() / "index";
    // "^{tree}" resolves the commit to its tree, and --end-of-options keeps the revision from
    // being read as an option.
    std::string tip_tree = TRY(
        run_git_trimmed(dirs_builder(layout), {"rev-parse", "--verify", "--end-of-options", std::string(tip) + "^{tree}"}));
    std::string tree = TRY(
        rebuild_tree_without(dirs_private_index_runner(layout, index), index, tip_tree, base, paths_of(changes)));
    LeftOutKinds kinds = left_out_kinds(changes);
    std::string commit = TRY(run_git_trimmed(
        dirs_builder(layout), {"commit-tree", tree, "-p", std::string(tip), "-m", left_out_message(kinds)}));
    if (!is_git_object_id(commit)) return base::fail(UntrustedGitError::git_failed);
    return CommitWithoutLeftOuts{std::move(commit), std::move(kinds), std::move(changes)};
}

GitResult<ScreeningResult> screen_branch(const RepositoryLayout& layout, std::string_view branch, std::string_view base,
                                         const std::optional<fs::path>& worktree) {
    if (!is_safe_revision(branch)) return base::fail(UntrustedGitError::invalid);
    const std::string ref = "refs/heads/" + std::string(branch);
    std::string tip = into_trimmed_string(TRY(run_git_in_dirs(layout, {"rev-parse", "--verify", ref + "^{commit}"})));
    // Full ids are needed here: tip is later looked up among the ids that rev-list prints.
    if (!is_git_object_id(tip) || !is_git_object_id(base)) return base::fail(UntrustedGitError::git_failed);

    std::vector<std::string> ignored = TRY(list_ignored_checkout_paths(layout.root));
    ScratchFolder folder = TRY(new_scratch_dir_name());
    const fs::path index = folder.path() / "index";
    const GitCommandBuilder plain = dirs_builder(layout);
    const GitCommandBuilder private_index = dirs_private_index_runner(layout, index);
    // Maps an old commit id to its copy, and holds only commits that had to change.
    std::map<std::string, std::string> rewritten;
    ScreeningResult result;

    // Parents are listed before their children, so a parent's copy is already in the table when a
    // child needs it. Each line holds a commit id followed by its parent ids.
    std::string listing =
        TRY(run_git_trimmed(plain, {"rev-list", "--reverse", "--topo-order", "--parents", std::string(base) + ".." + tip}));
    for (std::string_view rest = listing; !rest.empty();) {
        size_t end = rest.find('\n');
        auto pieces = split_spaces(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (pieces.empty()) continue;
        const std::string commit = pieces.front();
        std::vector<std::string> parents(pieces.begin() + 1, pieces.end());
        // A commit without parents offers nothing to diff against, so the whole screening stops
        // before the ref is touched.
        if (parents.empty()) return base::fail(UntrustedGitError::git_untrusted);

        // The diff uses the original first parent, not its copy, so it shows what the commit
        // itself changed; a merge is compared with its first parent alone.
        LeftOutChanges changes = TRY(diff_tree_entries(plain, parents.front(), commit, ignored));
        // Paths add up over the walk without duplicates, because a later commit's tree still
        // contains what an earlier one brought in.
        for (const auto& [path, kind] : changes) {
            result.kinds.insert(kind);
            if (std::find(result.left_out.begin(), result.left_out.end(), path) == result.left_out.end())
                result.left_out.push_back(path);
        }
        std::vector<std::string> new_parents = map_through_table(parents, rewritten);
        std::string tree = TRY(run_git_trimmed(plain, {"rev-parse", "--verify", commit + "^{tree}"}));
        // Paths are reset against the first parent's copy, which is already screened. If the first
        // commit after base B adds x, its copy takes B's state of x, and the next copy inherits
        // that state through its parent.
        std::string new_tree =
            result.left_out.empty()
                ? tree
                : TRY(rebuild_tree_without(private_index, index, tree, new_parents.front(), result.left_out));
        // A commit keeps its id if neither tree nor parents changed. Once one commit is copied,
        // its descendants in the range are copied too, since their parent ids differ.
        if (new_tree == tree && new_parents == parents) continue;
        rewritten[commit] = TRY(copy_commit(layout, commit, new_tree, new_parents));
    }

    auto new_tip = rewritten.find(tip);
    // If the tip was not copied, including when the range is empty, the ref stays put and the
    // result is empty.
    if (new_tip == rewritten.end()) return ScreeningResult{};
    // Passing the old tip makes git refuse the update if the branch has moved since it was read.
    auto updated = TRY(run_shared_state_write(git_command_with_dirs(layout).append(
        {"update-ref", "-m", std::string(kScreenReflogMessage), ref, new_tip->second, tip})));
    if (updated != 0) return base::fail(UntrustedGitError::git_failed);
    // The branch has already moved by now, so a failure here is only logged and the result is
    // still returned.
    if (worktree && !replace_worktree_index(layout, *worktree, ref, new_tip->second, result.left_out))
        std::fputs("zorva_screen_branch worktree_index_not_replaced\n", stderr);
    return result;
}

// Resets only the left-out paths in the worktree's index to new_tip, so other staged entries
// survive and no working file is written. The work is done on a copy, and a failure before the
// final replacement leaves the live index as it was.
GitResult<void> replace_worktree_index(const RepositoryLayout& layout, const fs::path& worktree,
                                       std::string_view branch_ref, std::string_view new_tip,
                                       const std::vector<std::string>& left_out) {
    fs::path admin = TRY(parse_gitdir_file(layout.git_dir, worktree));
    std::string head = TRY(read_git_link_file(admin / "HEAD"));
    // HEAD must name this very branch. A detached HEAD or another branch is refused before the
    // index is read.
    if (head != "ref: " + std::string(branch_ref)) return base::fail(UntrustedGitError::catalog_mismatch);
    ScratchFolder folder = TRY(new_scratch_dir_name());
    const fs::path copy = folder.path() / "index";
    auto current = read_bounded_file(admin / "index", kIndexFileLimit);
    // The copy keeps the original modification time because git compares it with file times to
    // decide which entries need their content checked again.
    if (!current || !write_new_file_with_mtime(copy, current->bytes, current->modified))
        return base::fail(UntrustedGitError::git_failed);
    if (!reset_index_paths(dirs_private_index_runner(layout, copy), new_tip, left_out))
        return base::fail(UntrustedGitError::git_failed);
    auto updated = read_bounded_file(copy, kIndexFileLimit);
    if (!updated || !replace_git_index(admin, updated->bytes, updated->modified))
        return base::fail(UntrustedGitError::git_failed);
    return {};
}

}  // namespace zorva::git
