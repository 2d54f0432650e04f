/*
 * Asks git about a checkout and reads what it prints: refs, ancestry, changed paths, line counts,
 * untracked links, and the files that tie a linked worktree to its repository. NUL-separated
 * listings go through split_nul_pieces, whose views point into the caller's buffer, so that buffer
 * must outlive them. Some queries fold every failure into a plain no, while those returning
 * GitResult keep failure apart from the answer. The index is changed either by one batch fed to
 * git or by renaming a finished file over it.
 */
#include "zorva/git/queries.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "zorva/base/files.hpp"
#include "zorva/base/text.hpp"

namespace zorva::git {
namespace {

namespace fs = std::filesystem;

const GitArgs kQuotePathOff = {"-c", "core.quotepath=off"};

// Takes HEAD by value, so a shared constant passed in is left unchanged.
GitArgs with(GitArgs head, const GitArgs& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Does not follow a link at the end of the path, so a link to a folder is reported as a link and
// is_real_directory refuses it.
std::optional<struct stat> lstat_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return st;
}

bool is_real_directory(const fs::path& path) {
    auto st = lstat_of(path);
    return st && S_ISDIR(st->st_mode);
}

// PATH matches LISTED when it is LISTED, lies inside it, or is a folder above it.
bool matches_listed(std::string_view path, std::string_view listed) {
    // The slash test keeps neighbours apart: "a/b" is under "a", but "ab" is not.
    auto under = [](std::string_view inner, std::string_view outer) {
        return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/';
    };
    return path == listed || under(path, listed) || under(listed, path);
}

// Each single space separates, so "a  b" gives "a", "" and "b", and empty text gives one empty
// field. Callers check the field count before indexing.
std::vector<std::string_view> split_at_spaces(std::string_view text) {
    std::vector<std::string_view> fields;
    size_t start = 0;
    while (true) {
        size_t space = text.find(' ', start);
        fields.push_back(text.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start));
        if (space == std::string_view::npos) break;
        start = space + 1;
    }
    return fields;
}

// Pieces of TEXT between runs of Unicode white space.
std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> pieces;
    base::Scalars scalars(text);
    size_t start = 0;
    for (auto it = scalars.begin(); it != scalars.end(); ++it) {
        if (!base::is_white_space(*it)) continue;
        if (it.offset() > start) pieces.push_back(text.substr(start, it.offset() - start));
        // White space can take more than one byte in UTF-8, so the next piece starts after the
        // whole scalar, not one byte on.
        start = it.offset() + base::decode_scalar(text.substr(it.offset())).length;
    }
    if (start < text.size()) pieces.push_back(text.substr(start));
    return pieces;
}

}  // namespace

bool local_branch_exists(const fs::path& directory, std::string_view branch) {
    if (!is_safe_revision(branch)) return false;
    // The full refs/heads/ name keeps a tag or remote branch of the same name from answering. A
    // failed run also reads as no such branch.
    return run_untrusted_git(directory, {"rev-parse", "--verify", "--quiet", "refs/heads/" + std::string(branch)})
        .has_value();
}

// Both "not an ancestor" and a failed git run give false; check_ancestry tells the two apart.
bool commit_is_ancestor_of_head(const fs::path& directory, std::string_view commit_id) {
    if (!is_git_object_id(commit_id)) return false;
    auto status = run_git_status(
        hardened_git_command(directory).append({"merge-base", "--is-ancestor", std::string(commit_id), "HEAD"}));
    return status && *status == 0;
}

GitResult<bool> check_ancestry(const fs::path& directory, std::string_view ancestor, std::string_view descendant) {
    auto status = TRY(run_git_status(hardened_git_command(directory).append(
        {"merge-base", "--is-ancestor", "--end-of-options", std::string(ancestor), std::string(descendant)})));
    // Git answers this question by exit status: 0 for yes, 1 for no, anything else for an error
    // such as an unknown commit.
    if (status == 0) return true;
    if (status == 1) return false;
    return base::fail(UntrustedGitError::git_failed);
}

GitResult<fs::path> resolve_common_git_dir(const fs::path& directory) {
    std::string out = TRY(run_untrusted_git(directory, {"rev-parse", "--git-common-dir"}));
    fs::path common(into_trimmed_string(out));
    // Git may print a path relative to the folder it ran in, such as ".git", so it is joined to
    // DIRECTORY before being resolved.
    if (!common.is_absolute()) common = directory / common;
    auto canonical = canonicalize_plain_path(common);
    if (!canonical) return base::fail(UntrustedGitError::git_failed);
    return *canonical;
}

GitResult<bool> has_custom_merge_driver(const RepositoryLayout& layout) {
    GitOutput output = TRY(run_git_command(git_command_with_dirs(layout).append(
        {"config", "--get-regexp", "^merge\\..*\\.driver$"})));
    // git config exits with 1 when no key matches, which here means no driver is configured rather
    // than a failure.
    if (output.exit_code == 1) return false;
    if (output.exit_code == 0) return !output.out.empty();
    return base::fail(UntrustedGitError::git_failed);
}

GitResult<std::set<std::string>> list_escaping_untracked_links(const ScratchRepository& scratch) {
    std::string listing = TRY(run_git_in_scratch(
        scratch, with(kQuotePathOff, {"ls-files", "--others", "--exclude-standard", "-z"})));
    return escaping_untracked_links(scratch, listing);
}

std::set<std::string> escaping_untracked_links(const ScratchRepository& scratch, std::string_view listing) {
    std::set<std::string> escaping;
    for (auto entry : split_nul_pieces(listing)) {
        std::error_code ec;
        fs::path target = fs::read_symlink(scratch.work_tree() / fs::path(std::string(entry)), ec);
        // read_symlink fails on anything that is not a link, so ordinary files in the listing drop
        // out here, as do entries already gone.
        if (ec) continue;
        if (link_target_escapes(entry, base::utf8_lossy(target.native()))) escaping.emplace(entry);
    }
    return escaping;
}

// Decides from the text alone, without touching the disk. For the link "a/b/link" the starting
// depth is 2, so "../../x" stays inside, while "../../../x" meets a ".." at depth 0 and escapes.
// Backslashes count as slashes, and absolute targets or ones with a colon as second character
// escape at once.
bool link_target_escapes(std::string_view link_path, std::string_view target_text) {
    std::string target(target_text);
    for (char& c : target)
        if (c == '\\') c = '/';
    if (!target.empty() && target.front() == '/') return true;
    if (target.size() >= 2 && target[1] == ':') return true;
    long depth = 0;
    for (size_t start = 0; start <= link_path.size();) {
        size_t slash = link_path.find('/', start);
        size_t end = slash == std::string_view::npos ? link_path.size() : slash;
        if (end > start) ++depth;
        start = end + 1;
    }
    // The last component is the link itself; a relative target starts from the folder holding it,
    // so that one is not counted.
    depth = depth > 0 ? depth - 1 : 0;
    std::string_view rest(target);
    for (size_t start = 0; start <= rest.size();) {
        size_t slash = rest.find('/', start);
        size_t end = slash == std::string_view::npos ? rest.size() : slash;
        std::string_view part = rest.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        // Escape is tested at every step, not on the final depth: from the top folder, "../x/y"
        // would end above zero yet has left the tree.
        if (part == "..") {
            if (depth == 0) return true;
            --depth;
        } else {
            ++depth;
        }
    }
    return false;
}

// Maps changed paths that must be left out to the reason. A path that is both an escaping link and
// listed is recorded as a link, because that test comes first and skips the other.
GitResult<LeftOutChanges> diff_tree_entries(const GitCommandBuilder& builder, std::string_view old_tree,
                                            std::string_view new_tree, const std::vector<std::string>& listed) {
    std::string raw = TRY(run_git_bytes(builder, {"diff-tree", "-r", "--no-renames", "--raw", "-z", "--end-of-options",
                                                  std::string(old_tree), std::string(new_tree)}));
    if (!base::is_valid_utf8(raw)) return base::fail(UntrustedGitError::git_failed);
    auto pieces = split_nul_pieces(raw);
    // Each record is a header piece followed by one path piece. --no-renames keeps it so, as a
    // rename record would carry two paths and shift all later pairs.
    if (pieces.size() % 2 != 0) return base::fail(UntrustedGitError::git_failed);
    LeftOutChanges changes;
    for (size_t i = 0; i < pieces.size(); i += 2) {
        std::string_view header = pieces[i];
        std::string path(pieces[i + 1]);
        while (!header.empty() && header.front() == ':') header.remove_prefix(1);
        auto fields = split_at_spaces(header);
        // After the colon the header reads old mode, new mode, old id, new id, status. Field 1 is
        // thus the new mode and field 3 the blob whose content is the link's target.
        if (fields.size() >= 4 && fields[1] == "120000") {
            std::string blob = TRY(run_git_bytes(builder, {"cat-file", "blob", std::string(fields[3])}));
            if (link_target_escapes(path, base::utf8_lossy(blob))) {
                changes[path] = LeftOutKind::link;
                continue;
            }
        }
        for (const auto& candidate : listed) {
            if (matches_listed(path, candidate)) {
                changes[path] = LeftOutKind::ignored;
                break;
            }
        }
    }
    return changes;
}

// Makes the index entries under PATHS match the tree. All input is gathered first and applied by
// one update-index run, so a failed listing returns before the index is touched.
GitResult<void> reset_index_paths(const GitCommandBuilder& builder, std::string_view tree_id,
                                  const std::vector<std::string>& paths) {
    // Removal lines need an all-zero id of the repository's own id length, taken here from the
    // tree id: 40 digits for SHA-1, 64 for SHA-256.
    const std::string zero(tree_id.size(), '0');
    const GitArgs literal = {"--literal-pathspecs", "-c", "core.quotepath=off"};
    std::string input;
    for (const auto& path : paths) {
        std::string indexed = base::utf8_lossy(TRY(run_git_bytes(builder, with(literal, {"ls-files", "-z", "--", path}))));
        for (auto entry : split_nul_pieces(indexed)) {
            // Mode 0 removes an entry. Removals go in before the tree's records for the same path,
            // so entries the tree lacks vanish and the others are added back.
            input += "0 " + zero + "\t";
            input.append(entry);
            input += '\0';
        }
        std::string listed = base::utf8_lossy(
            TRY(run_git_bytes(builder, with(literal, {"ls-tree", "-r", "-z", std::string(tree_id), "--", path}))));
        for (auto record : split_nul_pieces(listed)) {
            size_t tab = record.find('\t');
            if (tab == std::string_view::npos) return base::fail(UntrustedGitError::git_failed);
            auto fields = split_at_spaces(record.substr(0, tab));
            if (fields.size() < 3) return base::fail(UntrustedGitError::git_failed);
            // Turns ls-tree's "mode type id TAB path" into the "mode id TAB path" that
            // --index-info takes, dropping the type in field 1.
            input.append(fields[0]).append(" ").append(fields[2]).append("\t");
            input.append(record.substr(tab + 1));
            input += '\0';
        }
    }
    GitCommand update = builder().append({"update-index", "-z", "--index-info"});
    update.stdin_data = std::move(input);
    auto status = TRY(run_git_status(update));
    if (status != 0) return base::fail(UntrustedGitError::git_failed);
    return {};
}

std::optional<BoundedFile> read_bounded_file(const fs::path& path, size_t limit) {
    auto fd = base::open_regular_file(path, base::FollowLinks::Yes);
    if (!fd) return std::nullopt;
    struct stat st {};
    // Size, type and time are read from the open descriptor, so they describe the very file whose
    // bytes are read next, even if the path is replaced meanwhile.
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (static_cast<uint64_t>(st.st_size) > limit) return std::nullopt;
    // The limit is passed again because the file can grow after its size was taken.
    auto bytes = base::read_fd_bounded(fd->get(), limit, path);
    if (!bytes) return std::nullopt;
    return BoundedFile{std::move(*bytes), st.st_mtim};
}

GitResult<std::string> read_git_link_file(const fs::path& path) {
    auto file = read_bounded_file(path, kGitLinkFileLimit);
    if (!file || !base::is_valid_utf8(file->bytes)) return base::fail(UntrustedGitError::git_untrusted);
    std::string text = std::move(file->bytes);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    return text;
}

bool write_new_file_with_mtime(const fs::path& path, std::string_view bytes, const timespec& modified) {
    // O_EXCL makes the call fail if anything already stands at the path, a link included, so an
    // existing file is never written over.
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd) return false;
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // write may take fewer bytes than asked, so the loop goes on from where it stopped.
        written += static_cast<size_t>(n);
    }
    // The time is set after the last write, which would otherwise move it to now. UTIME_OMIT
    // leaves the access time alone.
    const timespec times[2] = {{0, UTIME_OMIT}, modified};
    return ::futimens(fd.get(), times) == 0;
}

bool replace_git_index(const fs::path& git_dir, std::string_view bytes, const timespec& modified) {
    // Kept in the same folder as the index because rename cannot cross file systems. A leftover
    // from an earlier failed attempt is removed first, or the exclusive create would fail.
    const fs::path temporary = git_dir / "index.vorlan";
    ::unlink(temporary.c_str());
    if (!write_new_file_with_mtime(temporary, bytes, modified)) return false;
    // The rename swaps the file in one step, so a reader sees either the old index or the complete
    // new one.
    return ::rename(temporary.c_str(), (git_dir / "index").c_str()) == 0;
}

// Resolves links and dots against the disk, so it fails when the path does not exist.
base::Result<fs::path, std::error_code> canonicalize_plain_path(const fs::path& path) {
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (ec) return base::fail(ec);
    return canonical;
}

// Accepts ROOT as a linked worktree only if both directions agree: its .git file names a folder
// under COMMON's worktrees, and that folder's gitdir file names the same .git file back. Returns
// that folder.
GitResult<fs::path> parse_gitdir_file(const fs::path& common, const fs::path& root) {
    auto root_stat = lstat_of(root);
    if (!root_stat) return base::fail(UntrustedGitError::catalog_unavailable);
    if (!S_ISDIR(root_stat->st_mode)) return base::fail(UntrustedGitError::git_untrusted);
    std::string text = TRY(read_git_link_file(root / ".git"));
    constexpr std::string_view kPrefix = "gitdir: ";
    if (text.size() < kPrefix.size() || !text.starts_with(kPrefix)) return base::fail(UntrustedGitError::git_untrusted);
    std::string named = text.substr(kPrefix.size());
    while (named.size() > 1 && named.back() == '/') named.pop_back();
    fs::path git_dir(named);
    if (!git_dir.is_absolute()) git_dir = root / git_dir;
    fs::path name = git_dir.filename();
    // Only the last component is used to build the path under COMMON, so an empty or dot name
    // would point at a different folder.
    if (name.empty() || name == "." || name == "..") return base::fail(UntrustedGitError::git_untrusted);
    const fs::path admin = common / "worktrees" / name;
    if (!is_real_directory(common / "worktrees") || !is_real_directory(admin))
        return base::fail(UntrustedGitError::git_untrusted);
    auto canonical_git_dir = canonicalize_plain_path(git_dir);
    // The admin path is compared as built, not resolved, so COMMON must already be canonical; one
    // reached through a link would not match.
    if (!canonical_git_dir || !paths_equal(*canonical_git_dir, admin))
        return base::fail(UntrustedGitError::git_untrusted);
    std::string back = TRY(read_git_link_file(admin / "gitdir"));
    auto canonical_back = canonicalize_plain_path(fs::path(back));
    auto canonical_link = canonicalize_plain_path(root / ".git");
    // Without this check, a copied or hand-written .git file could claim the entry of another
    // worktree.
    if (!canonical_back || !canonical_link || !paths_equal(*canonical_back, *canonical_link))
        return base::fail(UntrustedGitError::git_untrusted);
    return admin;
}

// Accepts one leading plus sign and otherwise digits only.
std::optional<uint32_t> parse_u32(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        // Tested after every digit, so the 64-bit value cannot overflow however long the text:
        // 4294967295 passes and 4294967296 is refused.
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

// Expects exactly two counts, so "3 TAB 5" gives the pair 3 and 5, while one or three pieces fail.
GitResult<std::pair<uint32_t, uint32_t>> parse_left_right_counts(std::string_view text) {
    auto pieces = split_white_space(text);
    if (pieces.size() != 2) return base::fail(UntrustedGitError::git_failed);
    auto left = parse_u32(pieces[0]);
    auto right = parse_u32(pieces[1]);
    if (!left || !right) return base::fail(UntrustedGitError::git_failed);
    return std::pair{*left, *right};
}

namespace {

// "additions TAB deletions TAB path"; records without two tabs are skipped.
void add_numstat_record(std::string_view record, std::vector<WorktreeFileChange>& changes) {
    size_t first = record.find('\t');
    if (first == std::string_view::npos) return;
    size_t second = record.find('\t', first + 1);
    if (second == std::string_view::npos) return;
    // Git prints "-" for both counts of a binary file; parse_u32 refuses it and the counts become
    // 0. The path is all that follows the second tab, further tabs included.
    changes.push_back({std::string(record.substr(second + 1)), parse_u32(record.substr(0, first)).value_or(0),
                       parse_u32(record.substr(first + 1, second - first - 1)).value_or(0)});
}

}  // namespace

std::vector<WorktreeFileChange> parse_numstat_lines(std::string_view text) {
    std::vector<WorktreeFileChange> changes;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a newline is still read, and leaves the text empty so that the loop
        // ends.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        add_numstat_record(line, changes);
    }
    return changes;
}

std::vector<WorktreeFileChange> parse_numstat_records(std::string_view records) {
    std::vector<WorktreeFileChange> changes;
    for (auto record : split_nul_pieces(records)) add_numstat_record(record, changes);
    return changes;
}

std::vector<std::string> filter_regular_untracked_files(const fs::path& folder, std::string_view listing,
                                                        size_t maximum) {
    std::vector<std::string> files;
    for (auto entry : split_nul_pieces(listing)) {
        // The maximum counts files kept, not entries looked at, so skipped entries do not use it
        // up.
        if (files.size() >= maximum) break;
        // front() needs a non-empty entry, which split_nul_pieces ensures by dropping empty
        // pieces.
        if (entry.front() == '/') continue;
        bool climbs = false;
        // Compared component by component, so "a/../b" is skipped while a name like "a..b" is
        // kept.
        for (const auto& part : fs::path(std::string(entry))) climbs = climbs || part == "..";
        if (climbs) continue;
        auto st = lstat_of(folder / fs::path(std::string(entry)));
        if (!st || S_ISDIR(st->st_mode) || S_ISLNK(st->st_mode)) continue;
        files.emplace_back(entry);
    }
    return files;
}

// Empty pieces are dropped, and a last piece without a closing NUL is kept.
std::vector<std::string_view> split_nul_pieces(std::string_view bytes) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (start < bytes.size()) {
        size_t nul = bytes.find('\0', start);
        size_t end = nul == std::string_view::npos ? bytes.size() : nul;
        if (end > start) pieces.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

// Returns copies, so the result may outlive BYTES and holds no more entries than MEMBERS.
std::set<std::string> collect_member_pieces(std::string_view bytes, const std::set<std::string>& members) {
    std::set<std::string> found;
    for (auto piece : split_nul_pieces(bytes)) {
        std::string owned(piece);
        if (members.contains(owned)) found.insert(std::move(owned));
    }
    return found;
}

std::vector<std::string> collect_map_entries(const std::set<std::string>& entries, size_t n) {
    std::vector<std::string> first;
    for (const auto& entry : entries) {
        if (first.size() >= n) break;
        first.push_back(entry);
    }
    return first;
}

// Compares the text by components, without the disk: "/a//b/." equals "/a/b", but ".." is not
// resolved and a leading "." counts, so "./a" differs from "a".
bool paths_equal(const fs::path& a, const fs::path& b) {
    auto components = [](std::string_view text) {
        std::vector<std::string_view> parts;
        if (!text.empty() && text.front() == '/') parts.push_back("/");
        size_t start = 0;
        while (start <= text.size()) {
            size_t slash = text.find('/', start);
            size_t end = slash == std::string_view::npos ? text.size() : slash;
            std::string_view part = text.substr(start, end - start);
            start = end + 1;
            if (part.empty() || (part == "." && !parts.empty())) continue;
            parts.push_back(part);
        }
        return parts;
    };
    return components(a.native()) == components(b.native());
}

}  // namespace zorva::git
