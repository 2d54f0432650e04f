/*
 * Copies the files that the patterns in ".quenoxinclude" select from a project folder into a
 * worktree. The pattern lines first go into one matcher, then each usable line is walked from its
 * own start folder and its hits are gathered in a sorted set, and at the end the set is copied
 * through descriptors opened one folder at a time. The walk and the copier add to the same report,
 * and a skipped path does not stop the others. A file found through one line is judged against all
 * patterns, so a "!" line can drop what another line found.
 */
#include "quenox/worktree-ops/include_copy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "quenox/git/error.hpp"
#include "quenox/worktree-ops/include_matcher.hpp"
#include "zorva/base/files.hpp"
#include "zorva/base/text.hpp"
#include "zorva/base/unique_fd.hpp"

namespace quenox {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxIncludeFileBytes = 1 << 20;

std::string os_error(int err) { return IoFailure::from_errno(err).message; }

std::string display_path(const fs::path& p) { return base::utf8_lossy(p.native()); }

// A backslash needs no place in this set, because line_start has already split the line at
// backslashes.
bool has_glob(std::string_view component) {
    return component.find_first_of("*?[") != std::string_view::npos;
}

std::string join(std::string_view parent, std::string_view name) {
    // Without this case a name in the root would become "/name", and joining an absolute path to
    // root with "/" discards root.
    if (parent.empty()) return std::string(name);
    std::string out;
    out.reserve(parent.size() + 1 + name.size());
    out.append(parent).push_back('/');
    out.append(name);
    return out;
}

// Empty components are dropped, so "a//b/" gives a and b, and an empty path gives nothing. The
// parts are views into rel, which must outlive them.
std::vector<std::string_view> split_components(std::string_view rel) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (start <= rel.size()) {
        const size_t end = rel.find('/', start);
        const size_t stop = end == std::string_view::npos ? rel.size() : end;
        if (stop > start) parts.push_back(rel.substr(start, stop - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return parts;
}

// The pattern lines of ".quenoxinclude": trimmed, without blanks and comments.
std::vector<std::string> read_pattern_lines(const fs::path& source_root) {
    auto text = base::read_file_bounded(source_root / ".quenoxinclude", kMaxIncludeFileBytes, base::FollowLinks::No);
    // A file that cannot be read or is not valid UTF-8 counts as having no patterns, and the
    // caller then returns an empty report.
    if (!text || !base::is_valid_utf8(*text)) return {};
    std::vector<std::string> lines;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        // With no newline left, nl is npos and substr takes the rest, so a last line without a
        // line end is kept.
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        line = base::trim_white_space(line);
        // No empty line gets past this test, which is what lets the caller read line.front()
        // without looking first.
        if (line.empty() || line.front() == '#') continue;
        lines.emplace_back(line);
    }
    return lines;
}

// The walk for one pattern line. root, matcher, candidates and skipped are references shared with
// the walks of the other lines, while budget and matches belong to this line alone. Paths are
// passed around relative to root, with an empty one standing for root itself.
struct LineWalk {
    const fs::path& root;
    const IncludeMatcher& matcher;
    bool literal = false;
    std::set<fs::path>& candidates;
    std::vector<IncludeSkip>& skipped;
    size_t budget = 0;
    size_t matches = 0;

    // False when the line's budget ran out.
    bool walk(const std::string& rel) {
        // A ".git" component at any depth ends this branch of the walk without an entry in the
        // report. The result is true because false is kept for a spent budget.
        for (std::string_view part : split_components(rel))
            if (part == ".git") return true;
        const fs::path full = rel.empty() ? root : root / rel;
        struct stat st{};
        // A path that is missing or has vanished is passed over here. If it was the start of the
        // line, matches stays at 0 and the caller reports that the line matched nothing.
        if (::lstat(full.c_str(), &st) != 0) return true;
        // lstat looks at the link itself, so links to files and to folders both stop here. They
        // are reported before the matcher is asked, whether or not a pattern would have selected
        // them.
        if (S_ISLNK(st.st_mode)) {
            skipped.push_back({IncludeSkip::Kind::SourceIsSymlink, rel, {}});
            return true;
        }
        if (S_ISDIR(st.st_mode)) return walk_folder(rel, full);
        take_file(rel);
        return true;
    }

    bool walk_folder(const std::string& rel, const fs::path& full) {
        // O_NOFOLLOW covers the time since lstat: if the folder has been replaced by a link, the
        // open fails instead of listing the link's target.
        const int fd = ::open(full.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
        if (dir == nullptr) {
            // errno is saved first because close may change it. The descriptor is closed by hand
            // only when fdopendir failed; otherwise the DIR owns it and closedir releases it.
            const int err = errno;
            if (fd >= 0) ::close(fd);
            skipped.push_back({IncludeSkip::Kind::Failed, rel, os_error(err)});
            return true;
        }
        // Names are copied out before recursing, so the listing holds one descriptor at a time.
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            names.emplace_back(name);
        }
        ::closedir(dir);
        for (const auto& name : names) {
            // The budget counts entries across all nested folders of the line, and the start
            // itself is free. With a budget of 3, a folder of three files is finished and gives
            // true, while a fourth entry gives false. Names come in readdir order, so that order
            // decides what is reached before the stop.
            if (budget == 0) return false;
            --budget;
            if (!walk(join(rel, name))) return false;
        }
        return true;
    }

    void take_file(const std::string& rel) {
        // Everything that is neither a link nor a folder arrives here, pipes and sockets included;
        // open_source turns those away later.
        const IncludeMatch answer = matcher.match(rel, false);
        const bool take = literal ? answer != IncludeMatch::Negated : answer == IncludeMatch::Selected;
        if (!take) return;
        // Counted even when another line has already found the file. The set keeps one copy, and
        // neither line is reported as matching nothing.
        ++matches;
        candidates.insert(fs::path(rel));
    }
};

// Where the walk of one line starts, or a refusal when the line climbs out of the root.
struct LineStart {
    // The flags are read before start: skip is for a line with nothing but slashes, leaves_root
    // for one that is refused. literal stays true until a component with a glob is met.
    bool leaves_root = false;
    bool skip = false;
    std::string start;
    bool literal = true;
};

LineStart line_start(std::string_view line) {
    LineStart out;
    while (!line.empty() && line.front() == '/') line.remove_prefix(1);
    while (!line.empty() && line.back() == '/') line.remove_suffix(1);
    if (line.empty()) {
        out.skip = true;
        return out;
    }
    // A backslash separates too (the pattern's escape is meaningless for a start path):
    // one at the front makes the line rooted, which is outside the project.
    if (line.front() == '\\') {
        out.leaves_root = true;
        return out;
    }
    std::vector<std::string_view> parts;
    size_t start = 0;
    // The loop runs one step past the last character, and that extra step acts as a separator
    // which stores the last part.
    for (size_t i = 0; i <= line.size(); ++i) {
        if (i == line.size() || line[i] == '/' || line[i] == '\\') {
            if (i > start) parts.push_back(line.substr(start, i - start));
            start = i + 1;
        }
    }
    for (std::string_view part : parts)
        if (part == "..") {
            out.leaves_root = true;
            return out;
        }
    for (std::string_view part : parts) {
        if (has_glob(part)) {
            out.literal = false;
            break;
        }
        if (part == ".") continue;
        out.start = join(out.start, part);
    }
    return out;
}

// --- copying -------------------------------------------------------------------------

std::optional<int> lstat_errno(const fs::path& p, struct stat& st) {
    // No value means that something exists at the path, a dangling link included, and that st has
    // been filled.
    if (::lstat(p.c_str(), &st) == 0) return std::nullopt;
    return errno;
}

// O_NOFOLLOW guards just the last component of a path, so these flags are used on one folder name
// at a time, relative to the folder opened before it.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Copies until read reports the end, and gives the errno of the first real failure. What was
// written up to then stays, and removing it is the caller's task.
base::Result<void, int> copy_bytes(int from, int to) {
    char buffer[64 * 1024];
    while (true) {
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n == 0) return {};
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::fail(errno);
        }
        // write may take less than it was given, so the rest is offered again: of 65536 bytes with
        // 40000 written, the next call gets 25536. A call interrupted by a signal is repeated
        // without moving done.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(to, buffer + done, static_cast<size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return base::fail(errno);
            }
            done += w;
        }
    }
}

// One candidate, with every check made on what is actually opened: the source folders and
// the file itself are opened without following links (a link found there, also one swapped
// in after the walk, is the source being a link), the destination folders likewise (a link
// there is the destination crossing one), the source must be a regular file on its open
// descriptor, and the destination is created exclusively.
struct CandidateCopy {
    // Both descriptors are borrowed. The caller owns them and must keep them open for as long as
    // the copier is in use.
    int src_root;
    int dst_root;
    const fs::path& worktree_root;
    IncludeCopyReport& report;

    void skip(IncludeSkip::Kind kind, const fs::path& path, std::string message = {}) {
        report.skipped.push_back({kind, path, std::move(message)});
    }

    // The source file, open; nothing when a skip was reported.
    std::optional<base::UniqueFd> open_source(const fs::path& rel, const std::vector<std::string_view>& parts,
                                              struct stat& st) {
        // Works on a duplicate, because parent closes the folder it holds whenever it moves on,
        // and src_root is needed again for the next candidate.
        base::UniqueFd parent(::fcntl(src_root, F_DUPFD_CLOEXEC, 0));
        for (size_t i = 0; parent && i + 1 < parts.size(); ++i)
            parent.reset(::openat(parent.get(), std::string(parts[i]).c_str(), kFolderFlags));
        base::UniqueFd src;
        // Without O_NONBLOCK, opening a pipe that has no writer would hang here, and O_NOCTTY
        // keeps a terminal from becoming the controlling one. Blocking mode is restored once the
        // file is known to be a regular one.
        if (parent)
            src.reset(::openat(parent.get(), std::string(parts.back()).c_str(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!src) {
            if (errno == ELOOP)
                skip(IncludeSkip::Kind::SourceIsSymlink, rel);
            else
                skip(IncludeSkip::Kind::Failed, rel, os_error(errno));
            return std::nullopt;
        }
        // fstat asks the open descriptor, so type and mode belong to the very file that will be
        // read, even if the name now leads elsewhere. copy uses the mode from st for the new file.
        if (::fstat(src.get(), &st) != 0) {
            skip(IncludeSkip::Kind::Failed, rel, os_error(errno));
            return std::nullopt;
        }
        if (!S_ISREG(st.st_mode)) {
            skip(IncludeSkip::Kind::Failed, rel, "not a regular file");
            return std::nullopt;
        }
        ::fcntl(src.get(), F_SETFL, ::fcntl(src.get(), F_GETFL) & ~O_NONBLOCK);
        return src;
    }

    // The destination's parent folder, open, made where missing; nothing when a skip was
    // reported.
    std::optional<base::UniqueFd> open_destination_parent(const fs::path& rel,
                                                          const std::vector<std::string_view>& parts) {
        // A duplicate again, so that dst_root stays open. prefix follows the same steps as a path
        // and is used just for the report.
        base::UniqueFd current(::fcntl(dst_root, F_DUPFD_CLOEXEC, 0));
        fs::path prefix = worktree_root;
        for (size_t i = 0; current && i + 1 < parts.size(); ++i) {
            const std::string name(parts[i]);
            prefix /= name;
            int fd = ::openat(current.get(), name.c_str(), kFolderFlags);
            // A missing folder is made, with its mode cut down by the umask, and then opened with
            // the same flags, so a link put there in between is not followed. EEXIST means another
            // process was faster, and the second open shows what it made.
            if (fd < 0 && errno == ENOENT) {
                if (::mkdirat(current.get(), name.c_str(), 0777) != 0 && errno != EEXIST) break;
                fd = ::openat(current.get(), name.c_str(), kFolderFlags);
            }
            if (fd < 0 && (errno == ELOOP || errno == ENOTDIR)) {
                // A link opened as a folder without following it fails with either.
                const int err = errno;
                struct stat st{};
                if (::fstatat(current.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
                    // prefix begins with worktree_root, so this entry carries the path inside the
                    // worktree and not one relative to the source.
                    skip(IncludeSkip::Kind::DestinationCrossesSymlink, prefix);
                    return std::nullopt;
                }
                // fstatat may have changed errno, and the message after the loop needs the one
                // from the failed open.
                errno = err;
            }
            current.reset(fd);
        }
        if (!current) {
            skip(IncludeSkip::Kind::Failed, rel, os_error(errno));
            return std::nullopt;
        }
        return current;
    }

    // The order matters: the source is opened and checked before any destination folder is made,
    // so a candidate that turns out to be unusable leaves no empty folders in the worktree.
    void copy(const fs::path& rel) {
        struct stat st{};
        // lstat sees a dangling link too, so it counts as present and is not replaced. st is
        // scratch space here and is filled again by open_source.
        if (!lstat_errno(worktree_root / rel, st)) {
            skip(IncludeSkip::Kind::AlreadyInWorktree, rel);
            return;
        }
        // parts holds views into this string, so it has to live until the end of the function.
        const std::string rel_text = rel.native();
        const auto parts = split_components(rel_text);
        if (parts.empty()) return;
        auto src = open_source(rel, parts, st);
        if (!src) return;
        auto dst_parent = open_destination_parent(rel, parts);
        if (!dst_parent) return;
        const std::string leaf(parts.back());
        // O_EXCL settles the race with the check above: a file that has appeared since then makes
        // the open fail and is not overwritten. The mask drops the setuid, setgid and sticky bits,
        // and the umask applies on top, so 0664 under umask 022 becomes 0644.
        base::UniqueFd dst(::openat(dst_parent->get(), leaf.c_str(),
                                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777));
        if (!dst) {
            skip(IncludeSkip::Kind::Failed, rel, os_error(errno));
            return;
        }
        if (auto copied = copy_bytes(src->get(), dst.get()); !copied) {
            ::unlinkat(dst_parent->get(), leaf.c_str(), 0);  // no half-written file stays behind
            skip(IncludeSkip::Kind::Failed, rel, os_error(copied.error()));
            return;
        }
        report.copied.push_back(rel);
    }
};

// The first folder on the way to REL (REL itself excluded) that is a symbolic link.
std::optional<fs::path> linked_prefix(const fs::path& root, const std::string& rel) {
    // For "a/b/c" this tests a and then a/b; c itself is left to the walk, which reports it if it
    // is a link. A missing folder ends the search without a result, and the walk then finds
    // nothing either.
    const auto parts = split_components(rel);
    fs::path prefix;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        prefix /= std::string(parts[i]);
        struct stat st{};
        if (::lstat((root / prefix).c_str(), &st) != 0) return std::nullopt;
        if (S_ISLNK(st.st_mode)) return prefix;
    }
    return std::nullopt;
}

}  // namespace

std::string IncludeSkip::display() const {
    const std::string shown = display_path(path);
    switch (kind) {
        case Kind::AlreadyInWorktree: return shown + ": already in the worktree (tracked file wins)";
        case Kind::SourceIsSymlink: return shown + ": source is a symlink; skipped";
        case Kind::DestinationCrossesSymlink: return shown + ": destination path crosses a symlink; refused";
        case Kind::MatchedNothing: return shown + ": matched nothing";
        case Kind::LeavesProjectRoot: return shown + ": leaves the project root; refused";
        case Kind::Failed: return shown + ": " + message;
        case Kind::ScanLimitReached:
            return fmt::format("{}: scan hit {} entries and stopped; anchor the pattern to a directory (e.g. "
                               "`certs/*.pem`) instead of the repo root",
                               shown, kIncludeScanBudget);
    }
    return shown;
}

IncludeCopyReport copy_included_files(const fs::path& source_root, const fs::path& worktree_root) {
    return detail::copy_included_files(source_root, worktree_root, {});
}

IncludeCopyReport detail::copy_included_files(const fs::path& given_source_root, const fs::path& worktree_root,
                                              const IncludeCopyHooks& hooks) {
    IncludeCopyReport report;
    // The root is the project's folder, which may itself be reached through a link: it is
    // resolved once, and everything beneath it is walked and opened without following any.
    std::error_code ec;
    const fs::path source_root = fs::canonical(given_source_root, ec);
    // A root that cannot be resolved gives the same empty report as a project without a pattern
    // file.
    if (ec) return report;
    const std::vector<std::string> lines = read_pattern_lines(source_root);
    if (lines.empty()) return report;

    // All lines, negations included, must be in the matcher before the first walk starts, because
    // the last pattern that hits decides and it may come from a later line.
    IncludeMatcher matcher;
    std::vector<bool> refused(lines.size(), false);
    for (size_t i = 0; i < lines.size(); ++i)
        if (auto added = matcher.add(lines[i]); !added) {
            refused[i] = true;
            report.skipped.push_back({IncludeSkip::Kind::Failed, fs::path(lines[i]), "bad pattern: " + added.error()});
        }

    // The set removes duplicates and sorts, so the copying order does not depend on the order in
    // which folders were listed.
    std::set<fs::path> candidates;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (refused[i]) continue;  // a line reported bad selects nothing
        if (line.front() == '!') continue;  // negations only take part in matching
        const LineStart start = line_start(line);
        if (start.skip) continue;
        if (start.leaves_root) {
            report.skipped.push_back({IncludeSkip::Kind::LeavesProjectRoot, fs::path(line), {}});
            continue;
        }
        // The walk refuses links at every level it descends; the folders the line names
        // on the way to its start are checked here, so no line lists a linked folder.
        if (auto linked = linked_prefix(source_root, start.start)) {
            // Two entries are made: one names the link, the other tells the user that the line
            // therefore selected nothing.
            report.skipped.push_back({IncludeSkip::Kind::SourceIsSymlink, *linked, {}});
            report.skipped.push_back({IncludeSkip::Kind::MatchedNothing, fs::path(line), {}});
            continue;
        }
        // Each line gets the full scan budget afresh, so one costly pattern does not use up what
        // the next one needs.
        LineWalk walk{source_root, matcher, start.literal, candidates, report.skipped, hooks.scan_budget, 0};
        // A spent budget is reported in place of "matched nothing", because the walk was not
        // complete. Files found before the stop remain candidates and are copied.
        if (!walk.walk(start.start))
            report.skipped.push_back({IncludeSkip::Kind::ScanLimitReached, fs::path(line), {}});
        else if (walk.matches == 0)
            report.skipped.push_back({IncludeSkip::Kind::MatchedNothing, fs::path(line), {}});
    }

    const std::vector<fs::path> ordered(candidates.begin(), candidates.end());
    // Runs between the walk and the first open, also with an empty list, so a caller can change
    // the files at exactly this point.
    if (hooks.after_walk) hooks.after_walk(ordered);
    if (ordered.empty()) return report;
    // O_NOFOLLOW is absent for the two roots: the source root is already resolved, and the
    // worktree folder itself may be reached through a link. The rule against links applies beneath
    // them.
    base::UniqueFd src_root(::open(source_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    base::UniqueFd dst_root(::open(worktree_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!src_root || !dst_root) {
        const std::string err = os_error(errno);
        // Without both roots nothing can be copied, so each candidate gets its own entry and none
        // drops out of the report unnoticed.
        for (const auto& rel : ordered) report.skipped.push_back({IncludeSkip::Kind::Failed, rel, err});
        return report;
    }
    CandidateCopy copier{src_root.get(), dst_root.get(), worktree_root, report};
    for (const auto& rel : ordered) copier.copy(rel);
    return report;
}

}  // namespace quenox
