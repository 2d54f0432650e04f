#include "zorva/git/worktree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "zorva/base/text.hpp"
#include "zorva/base/unique_fd.hpp"
#include "zorva/git/scratch.hpp"
#include "zorva/git/screening.hpp"

namespace zorva::git {
namespace {

namespace fs = std::filesystem;

GitArgs with_quotepath_off(const GitArgs& tail) {
    GitArgs args = {"-c", "core.quotepath=off"};
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
}

bool exists_no_follow(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool message_is_acceptable(std::string_view message) {
    if (message.empty() || message.size() > 500) return false;
    for (unsigned char c : message)
        if (c < 32 || c == 127) return false;
    return true;
}

// Checks UTF-8 across chunks without keeping them: a sequence split between two chunks
// is carried over to the next. Only those few carried bytes are ever copied.
class StreamingUtf8Check {
public:
    void feed(std::string_view chunk) {
        while (valid_ && !carry_.empty() && !chunk.empty()) {
            carry_ += chunk.front();
            chunk.remove_prefix(1);
            if (complete_prefix(carry_) == carry_.size()) {
                valid_ = base::is_valid_utf8(carry_);
                carry_.clear();
            }
        }
        if (!valid_ || chunk.empty()) return;
        size_t cut = complete_prefix(chunk);
        valid_ = base::is_valid_utf8(chunk.substr(0, cut));
        carry_.assign(chunk.substr(cut));
    }
    bool valid() const { return valid_ && carry_.empty(); }

private:
    // Length of DATA without a trailing sequence that more bytes could still complete.
    static size_t complete_prefix(std::string_view data) {
        for (size_t back = 1; back <= 3 && back <= data.size(); ++back) {
            auto byte = static_cast<unsigned char>(data[data.size() - back]);
            if (byte < 0x80) return data.size();
            if (byte >= 0xC0) {
                size_t needed = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
                return needed > back ? data.size() - back : data.size();
            }
        }
        return data.size();
    }
    std::string carry_;
    bool valid_ = true;
};

void cut_patch(WorktreeChanges& changes) {
    if (changes.patch.size() <= kMaxPatchBytes) return;
    changes.patch.resize(base::cut_utf8_bytes(changes.patch, kMaxPatchBytes).size());
    changes.truncated = true;
}

// A diff run with --numstat, --patch and -z prints the count records, each ended by a NUL,
// one more NUL, then the patch. A record is never empty, so the first pair of NULs is the
// separator. The counts are kept whole; of the patch only what the cap can still use (CAP
// bytes), plus one byte to show that it went further.
class NumstatPatchSplitter {
public:
    explicit NumstatPatchSplitter(size_t cap) : cap_(cap) {}
    void feed(std::string_view chunk) {
        if (in_patch_) {
            keep_patch(chunk);
            return;
        }
        size_t from = numstat_.empty() ? 0 : numstat_.size() - 1;
        numstat_.append(chunk);
        size_t at = numstat_.find(std::string_view("\0\0", 2), from);
        if (at == std::string::npos) return;
        keep_patch(std::string_view(numstat_).substr(at + 2));
        numstat_.resize(at + 1);
        in_patch_ = true;
    }
    std::string& numstat() { return numstat_; }
    std::string& patch() { return patch_; }

private:
    void keep_patch(std::string_view bytes) {
        size_t room = cap_ + 1 > patch_.size() ? cap_ + 1 - patch_.size() : 0;
        patch_.append(bytes.substr(0, std::min(room, bytes.size())));
    }
    size_t cap_;
    std::string numstat_, patch_;
    bool in_patch_ = false;
};

// One diff run in the scratch repository giving counts and patch together (a second full
// diff would cost as much again). The counts, and the patch when PATCH_MUST_BE_UTF8, must
// be UTF-8 in full: the part of the patch beyond the cap streams through the check and is
// dropped.
struct CountsAndPatch {
    std::string numstat, patch;
};

GitResult<CountsAndPatch> run_numstat_patch(const ScratchRepository& scratch, GitArgs args, size_t patch_cap,
                                            bool patch_must_be_utf8) {
    StreamingUtf8Check check;
    NumstatPatchSplitter split(patch_cap);
    RunLimits limits;
    limits.stdout_cap = 0;  // the splitter keeps what is needed
    limits.kill_at_cap = false;
    limits.visit = [&check, &split, patch_must_be_utf8](std::string_view chunk) {
        split.feed(chunk);
        if (patch_must_be_utf8) check.feed(chunk);
    };
    GitOutput output = TRY(run_git_command(git_command_in_scratch(scratch).append(args), limits));
    if (output.exit_code != 0 || !check.valid() || !base::is_valid_utf8(split.numstat()))
        return base::fail(UntrustedGitError::git_failed);
    return CountsAndPatch{std::move(split.numstat()), std::move(split.patch())};
}

GitArgs changes_against(std::string_view base);

GitResult<void> collect_tracked_changes(const ScratchRepository& scratch, std::string_view base,
                                        WorktreeChanges& changes) {
    CountsAndPatch run = TRY(run_numstat_patch(scratch, changes_against(base), kMaxPatchBytes, true));
    changes.files = parse_numstat_records(run.numstat);
    changes.patch = std::move(run.patch);
    return {};
}

// Whether git may read the new file at PATH within what is left of BUDGET (taken from it
// when so). Measured on a descriptor opened without following links, so what is measured
// is the file itself: a link is git's to read as a link (its target text), anything that
// is not a regular file, or a regular file past the budget, is not git's to read at all.
bool git_may_read_new_file(const fs::path& path, uint64_t& budget) {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return errno == ELOOP;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    auto size = static_cast<uint64_t>(st.st_size);
    if (size > budget) return false;
    budget -= size;
    return true;
}

// Arguments for the paths, split so that no run's command line grows past a size every
// system accepts.
std::vector<GitArgs> in_argument_batches(const std::vector<std::string>& paths) {
    constexpr size_t kArgumentBytes = 256 * 1024;
    std::vector<GitArgs> batches;
    size_t bytes = kArgumentBytes;
    for (const auto& path : paths) {
        if (bytes + path.size() + 1 > kArgumentBytes) {
            batches.emplace_back();
            bytes = 0;
        }
        batches.back().push_back(path);
        bytes += path.size() + 1;
    }
    return batches;
}

// The marking of the new files as intended for addition in the scratch index (which then
// records no content for them): a diff of the work tree then shows each of them exactly
// as a diff of the null device against the file would.
GitResult<void> mark_new_files(const ScratchRepository& scratch, const std::vector<std::string>& paths) {
    std::string listed;
    for (const auto& path : paths) listed.append(path).push_back('\0');
    GitCommand add = git_command_in_scratch(scratch).append(
        {"--literal-pathspecs", "add", "--intent-to-add", "--pathspec-from-file=-", "--pathspec-file-nul"});
    add.stdin_data = std::move(listed);
    TRY(run_git_command_bytes(add));
    return {};
}

// The new files' counts, and their patch appended to CHANGES while it is within its cap,
// from a diff of the marked files alone.
GitResult<std::map<std::string, uint32_t>> collect_new_files(const ScratchRepository& scratch,
                                                             const std::vector<std::string>& paths,
                                                             WorktreeChanges& changes) {
    std::map<std::string, uint32_t> additions;
    if (paths.empty()) return additions;
    TRY(mark_new_files(scratch, paths));
    for (const auto& batch : in_argument_batches(paths)) {
        GitArgs args = {"--literal-pathspecs", "-c", "core.quotepath=off", "diff", "--numstat", "--patch", "-z",
                        "--no-color", "--no-renames", "--no-ext-diff", "--no-textconv", "--"};
        args.insert(args.end(), batch.begin(), batch.end());
        size_t room = changes.patch.size() <= kMaxPatchBytes ? kMaxPatchBytes - changes.patch.size() : 0;
        CountsAndPatch run = TRY(run_numstat_patch(scratch, std::move(args), room, false));
        for (auto& change : parse_numstat_records(run.numstat)) additions[change.path] = change.additions;
        if (changes.patch.size() <= kMaxPatchBytes) changes.patch += base::utf8_lossy(run.patch);
    }
    return additions;
}

// One diff of the work tree against the base once the new files are marked, split back
// into what the diff of the tracked files and the diff of the new files give apart: the
// counts of each, the tracked files' patch (which must be UTF-8 in full) and the new
// files' patch, each kept up to CAP bytes and one more. The diff prints raw records (one
// per changed path, NUL-separated, no content compared) and the patch; the patch's
// segments follow the records one for one, each beginning with its own "diff --git a/P
// b/P" line (no line of a patch body begins with "diff "), so each segment is told by its
// record. A segment's counts are its hunks' lines beginning with "+" and "-", the lines
// numstat counts, so the contents are compared once and not twice. Any output that does
// not follow that shape exactly, and any new file that does not show as a new file of its
// own (a path the base holds too), leaves the split `consistent` false: the caller then
// asks the two diffs apart.
class CombinedDiffSplitter {
public:
    CombinedDiffSplitter(const std::set<std::string>& new_paths, size_t cap) : new_paths_(new_paths), cap_(cap) {}

    void feed(std::string_view chunk) {
        if (!consistent_) return;
        if (!in_patch_) {
            const size_t from = numstat_.empty() ? 0 : numstat_.size() - 1;
            numstat_.append(chunk);
            const size_t at = numstat_.find(std::string_view("\0\0", 2), from);
            if (at == std::string::npos) return;
            std::string rest = numstat_.substr(at + 2);
            numstat_.resize(at + 1);
            in_patch_ = true;
            const std::vector<std::string_view> pieces = split_nul_pieces(numstat_);
            if (pieces.size() % 2 != 0) consistent_ = false;
            for (size_t at = 0; consistent_ && at + 1 < pieces.size(); at += 2) {
                const std::string_view header = pieces[at];
                std::string path(pieces[at + 1]);
                const bool is_new = new_paths_.contains(path);
                if (!header.starts_with(':') || (is_new && !header.ends_with(" A"))) consistent_ = false;
                auto& files = is_new ? new_files : tracked_files;
                segments_.emplace_back(is_new, files.size());
                files.push_back(WorktreeFileChange{std::move(path), 0, 0});
            }
            if (new_files.size() != new_paths_.size()) consistent_ = false;
            feed_patch(rest);
            return;
        }
        feed_patch(chunk);
    }

    // After the run: whether the output had the shape described above.
    bool consistent() const {
        for (const auto& file : new_files)
            if (file.deletions != 0) return false;
        return consistent_ && !expecting_ && line_start_.empty() &&
               (in_patch_ ? in_segment_ && segment_ + 1 == segments_.size() : numstat_.empty() && new_paths_.empty());
    }
    bool tracked_utf8() const { return tracked_check_.valid(); }
    const std::string& numstat() const { return numstat_; }

    std::vector<WorktreeFileChange> tracked_files, new_files;
    std::string tracked_patch, new_patch;

private:
    void feed_patch(std::string_view bytes) {
        while (consistent_ && !bytes.empty()) {
            if (!at_line_start_) {
                const size_t end = bytes.find('\n');
                const size_t take = end == std::string_view::npos ? bytes.size() : end + 1;
                emit(bytes.substr(0, take));
                at_line_start_ = end != std::string_view::npos;
                bytes.remove_prefix(take);
                continue;
            }
            // A line that cannot begin a segment goes on whole (most lines of a patch).
            if (!expecting_ && line_start_.empty() && bytes.front() != 'd') {
                at_line_start_ = false;
                continue;
            }
            // A line's beginning is held until it tells a segment's first line from any other.
            line_start_ += bytes.front();
            bytes.remove_prefix(1);
            const std::string_view held(line_start_);
            if (expecting_) {
                // The line a segment must begin with, or its second line's beginning.
                const std::string& wanted = *expecting_;
                if (!wanted.starts_with(held)) {
                    consistent_ = false;
                    return;
                }
                if (held.size() < wanted.size()) continue;
                const bool header = wanted.starts_with("diff ");
                expecting_.reset();
                if (header && segments_[segment_].first) expecting_ = std::string("new file mode ");
                release_line_start(!header || held.back() != '\n');
                continue;
            }
            constexpr std::string_view kSegment = "diff ";
            if (kSegment.starts_with(held) && held.size() < kSegment.size() && held.back() != '\n') continue;
            if (held == kSegment) {
                if (in_segment_) ++segment_;
                in_segment_ = true;
                in_hunks_ = false;
                if (segment_ >= segments_.size()) {
                    consistent_ = false;
                    return;
                }
                const auto [is_new, index] = segments_[segment_];
                const std::string& path = (is_new ? new_files : tracked_files)[index].path;
                expecting_ = "diff --git a/" + path + " b/" + path + "\n";
                continue;
            }
            release_line_start(held.back() != '\n');
        }
    }

    // The held beginning goes to the segment it belongs to; the line goes on unless it ended.
    void release_line_start(bool line_goes_on) {
        std::string held = std::move(line_start_);
        line_start_.clear();
        emit(held);
        at_line_start_ = !line_goes_on;
    }

    void emit(std::string_view bytes) {
        if (!in_segment_) {
            consistent_ = false;
            return;
        }
        const auto [is_new, index] = segments_[segment_];
        count((is_new ? new_files : tracked_files)[index], bytes);
        std::string& sink = is_new ? new_patch : tracked_patch;
        if (!is_new) tracked_check_.feed(bytes);
        const size_t room = cap_ + 1 > sink.size() ? cap_ + 1 - sink.size() : 0;
        sink.append(bytes.substr(0, std::min(room, bytes.size())));
    }

    // Lines of the segment's hunks (after its first "@@" line) beginning with "+" or "-".
    void count(WorktreeFileChange& change, std::string_view bytes) {
        while (!bytes.empty()) {
            const size_t newline = bytes.find('\n');
            const size_t end = newline == std::string_view::npos ? bytes.size() : newline;
            if (column_ == 0) {
                first_ = bytes.front();
                if (in_hunks_ && first_ == '+') ++change.additions;
                if (in_hunks_ && first_ == '-') ++change.deletions;
            }
            const size_t second = column_ == 0 ? 1 : column_ == 1 ? 0 : std::string_view::npos;
            if (second < end && first_ == '@' && bytes[second] == '@') in_hunks_ = true;
            if (newline == std::string_view::npos) {
                column_ += bytes.size();
                return;
            }
            bytes.remove_prefix(newline + 1);
            column_ = 0;
        }
    }

    const std::set<std::string>& new_paths_;
    size_t cap_;
    std::string numstat_;  // the raw records
    size_t column_ = 0;    // of the patch line being emitted
    char first_ = 0;       // its first byte
    bool in_hunks_ = false;
    std::vector<std::pair<bool, size_t>> segments_;  // per segment: new or tracked, and which
    size_t segment_ = 0;
    bool in_patch_ = false, in_segment_ = false, at_line_start_ = true, consistent_ = true;
    std::string line_start_;
    std::optional<std::string> expecting_;
    StreamingUtf8Check tracked_check_;
};

// Built on each use: collections may run while static objects are still being constructed.
GitArgs changes_against(std::string_view base) {
    return with_quotepath_off({"diff", "--numstat", "--patch", "-z", "--no-color", "--no-renames", "--no-ext-diff",
                               "--no-textconv", "--end-of-options", std::string(base), "--"});
}
GitArgs raw_changes_against(std::string_view base) {
    return with_quotepath_off({"diff", "--raw", "--patch", "-z", "--no-color", "--no-renames", "--no-ext-diff",
                               "--no-textconv", "--end-of-options", std::string(base), "--"});
}

// The tracked and the new files' changes from one diff, the new files marked first; false
// when the diff's output cannot be split for certain (nothing is kept in CHANGES then).
GitResult<bool> collect_all_at_once(const ScratchRepository& scratch, std::string_view base,
                                    const std::vector<std::string>& new_paths, WorktreeChanges& changes,
                                    std::map<std::string, uint32_t>& additions) {
    if (!new_paths.empty()) TRY(mark_new_files(scratch, new_paths));
    const std::set<std::string> marked(new_paths.begin(), new_paths.end());
    CombinedDiffSplitter split(marked, kMaxPatchBytes);
    RunLimits limits;
    limits.stdout_cap = 0;  // the splitter keeps what is needed
    limits.kill_at_cap = false;
    limits.visit = [&split](std::string_view chunk) { split.feed(chunk); };
    GitOutput output = TRY(run_git_command(git_command_in_scratch(scratch).append(raw_changes_against(base)), limits));
    if (output.exit_code != 0) return base::fail(UntrustedGitError::git_failed);
    if (!split.consistent()) return false;
    if (!split.tracked_utf8() || !base::is_valid_utf8(split.numstat())) return base::fail(UntrustedGitError::git_failed);
    changes.files = std::move(split.tracked_files);
    changes.patch = std::move(split.tracked_patch);
    for (auto& change : split.new_files) additions[change.path] = change.additions;
    if (changes.patch.size() <= kMaxPatchBytes) changes.patch += base::utf8_lossy(split.new_patch);
    return true;
}

GitResult<CommitIdentity> repository_identity(const RepositoryLayout& layout) {
    auto author = parse_name_email(TRY(run_git_in_dirs(layout, {"var", "GIT_AUTHOR_IDENT"})));
    auto committer = parse_name_email(TRY(run_git_in_dirs(layout, {"var", "GIT_COMMITTER_IDENT"})));
    if (!author || !committer) return base::fail(UntrustedGitError::git_failed);
    return CommitIdentity{author->name, author->email, committer->name, committer->email};
}

GitResult<void> write_private_file(const fs::path& path, std::string_view bytes) {
    std::error_code ec;
    fs::remove(path, ec);
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (!write_new_file_with_mtime(path, bytes, now)) return base::fail(UntrustedGitError::git_failed);
    return {};
}

}  // namespace

fs::path strip_verbatim_drive_prefix(const fs::path& path) {
    const std::string& text = path.native();
    if (text.size() >= 6 && text.starts_with("\\\\?\\") && text[5] == ':') return fs::path(text.substr(4));
    return path;
}

GitResult<std::string> run_git_with_identity(const GitCommandBuilder& identity_runner, const GitArgs& args) {
    std::string out = TRY(run_git_command_text(identity_runner().append(args)));
    return into_trimmed_string(out);
}

GitResult<std::string> build_worktree_tree(const KeepContext& context, bool reuse) {
    ::unlink(context.private_index.c_str());
    bool reused = false;
    if (reuse) {
        auto index = read_bounded_file(context.admin_dir / "index", kIndexFileLimit);
        reused = index && write_new_file_with_mtime(context.private_index, index->bytes, index->modified) &&
                 run_git_with_identity(context.identity_runner, {"ls-files", "--cached", "-z"}).has_value();
    }
    if (!reused) {
        ::unlink(context.private_index.c_str());
        TRY(run_git_with_identity(context.identity_runner, {"read-tree", context.parent}));
    }
    TRY(run_git_with_identity(context.identity_runner, {"add", "--all", "--", "."}));
    std::string tree = TRY(run_git_with_identity(context.identity_runner, {"write-tree"}));
    LeftOutChanges links = TRY(diff_tree_entries(context.identity_runner, context.parent, tree, {}));
    if (links.empty()) return tree;
    std::vector<std::string> paths;
    for (const auto& [path, kind] : links) paths.push_back(path);
    TRY(reset_index_paths(context.identity_runner, context.parent, paths));
    return run_git_with_identity(context.identity_runner, {"write-tree"});
}

namespace {

// The files a process holds open, as device and inode, in every process we may look into.
std::set<std::pair<dev_t, ino_t>> files_held_open() {
    std::set<std::pair<dev_t, ino_t>> held;
    std::unique_ptr<DIR, int (*)(DIR*)> processes(::opendir("/proc"), ::closedir);
    if (!processes) return held;
    while (const dirent* process = ::readdir(processes.get())) {
        if (process->d_name[0] < '1' || process->d_name[0] > '9') continue;
        const std::string fds = std::string("/proc/") + process->d_name + "/fd";
        std::unique_ptr<DIR, int (*)(DIR*)> open_files(::opendir(fds.c_str()), ::closedir);
        if (!open_files) continue;
        while (const dirent* fd = ::readdir(open_files.get())) {
            struct stat st {};
            if (fd->d_name[0] != '.' && ::fstatat(::dirfd(open_files.get()), fd->d_name, &st, 0) == 0 && S_ISREG(st.st_mode))
                held.emplace(st.st_dev, st.st_ino);
        }
    }
    return held;
}

// What the git runs of a keep cut short (their deadline, a kill) leave in the object store:
// temporary packs, pack indexes and loose objects made since STARTED. One that a process
// still holds open belongs to a git run of someone else's, writing now, and stays; so do
// finished objects, as after any failed "git add".
void remove_cut_temporaries(const fs::path& objects, const timespec& started) {
    // File times may lag the clock by a tick of the coarse kernel clock.
    const std::int64_t since = std::int64_t{started.tv_sec} * 1'000'000'000 + started.tv_nsec - 1'000'000'000;
    std::vector<std::pair<fs::path, std::pair<dev_t, ino_t>>> made;
    auto look_in = [&](const fs::path& folder, std::initializer_list<std::string_view> prefixes) {
        std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
        if (!dir) return;
        while (const dirent* entry = ::readdir(dir.get())) {
            const std::string_view name(entry->d_name);
            if (std::none_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return name.starts_with(p); }))
                continue;
            struct stat st {};
            if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
                st.st_uid != ::geteuid() ||
                std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec < since)
                continue;
            made.push_back({folder / name, {st.st_dev, st.st_ino}});
        }
    };
    look_in(objects / "pack", {"tmp_pack_", "tmp_idx_"});
    for (int i = 0; i < 256; ++i) look_in(objects / fmt::format("{:02x}", i), {"tmp_obj_"});
    if (made.empty()) return;
    const auto held = files_held_open();
    for (const auto& [path, identity] : made)
        if (!held.contains(identity)) ::unlink(path.c_str());
}

GitResult<bool> commit_worktree(const fs::path& worktree, const RepositoryLayout& layout, const fs::path& admin,
                                const std::string& ref, const std::string& parent, const CommitIdentity& identity,
                                const std::string& message) {
    ScratchFolder folder = TRY(new_scratch_dir_name());
    TRY(write_private_file(folder.path() / "HEAD", "ref: " + ref + "\n"));
    if (!base::is_valid_utf8(layout.git_dir.native())) return base::fail(UntrustedGitError::invalid);
    TRY(write_private_file(folder.path() / "commondir", layout.git_dir.native() + "\n"));

    KeepContext context{folder.path() / "index", admin, {}, parent};
    context.identity_runner = [worktree, private_dir = folder.path(), layout, identity] {
        return git_command_with_identity(worktree, private_dir, layout, identity);
    };
    auto built = build_worktree_tree(context, true);
    if (!built) built = build_worktree_tree(context, false);
    std::string tree = TRY(std::move(built));
    std::string parent_tree =
        TRY(run_git_with_identity(context.identity_runner, {"rev-parse", "--verify", parent + "^{tree}"}));
    if (tree == parent_tree) return false;
    std::string commit =
        TRY(run_git_with_identity(context.identity_runner, {"commit-tree", tree, "-p", parent, "-m", message}));
    if (!is_git_object_id(commit)) return base::fail(UntrustedGitError::git_failed);
    auto updated = TRY(run_shared_state_write(
        context.identity_runner().append({"update-ref", "-m", "commit: " + message, ref, commit, parent})));
    if (updated != 0) return base::fail(UntrustedGitError::git_failed);
    auto index = read_bounded_file(context.private_index, kIndexFileLimit);
    if (!index || !replace_git_index(admin, index->bytes, index->modified))
        std::fputs("zorva_keep_worktree index_not_replaced\n", stderr);
    return true;
}

}  // namespace

GitResult<bool> keep_worktree_commit(const fs::path& worktree, const fs::path& repository_root,
                                     std::string_view branch, std::string_view message_text) {
    std::string message = into_trimmed_string(message_text);
    if (!message_is_acceptable(message) || !is_safe_revision(branch)) return base::fail(UntrustedGitError::invalid);
    RepositoryLayout layout = TRY(locate_repository_layout(repository_root));
    fs::path admin = TRY(parse_gitdir_file(layout.git_dir, worktree));
    const std::string ref = "refs/heads/" + std::string(branch);
    std::string head = TRY(read_git_link_file(admin / "HEAD"));
    if (head != "ref: " + ref) return base::fail(UntrustedGitError::catalog_mismatch);
    std::string parent = into_trimmed_string(TRY(run_git_in_dirs(layout, {"rev-parse", "--verify", ref + "^{commit}"})));
    if (!is_git_object_id(parent)) return base::fail(UntrustedGitError::git_failed);
    CommitIdentity identity = TRY(repository_identity(layout));

    timespec started{};
    ::clock_gettime(CLOCK_REALTIME, &started);
    auto kept = commit_worktree(worktree, layout, admin, ref, parent, identity, message);
    if (!kept) remove_cut_temporaries(layout.git_dir / "objects", started);
    return kept;
}

GitResult<WorktreeChanges> collect_worktree_changes(const fs::path& worktree, std::string_view base) {
    ScratchRepository scratch = TRY(kept_scratch_repository(worktree));

    // One listing serves both the new files and the search for links leading outside.
    std::string listing =
        TRY(run_git_in_scratch(scratch, with_quotepath_off({"ls-files", "--others", "--exclude-standard", "-z"})));
    std::set<std::string> escaping = escaping_untracked_links(scratch, listing);
    std::vector<std::string> new_files, readable;
    uint64_t budget = kMaxNewFileBytes;
    for (auto piece : split_nul_pieces(listing)) {
        if (new_files.size() >= kMaxChangedFiles) break;
        std::string path(piece);
        if (escaping.contains(path)) continue;
        if (git_may_read_new_file(scratch.work_tree() / path, budget)) readable.push_back(path);
        new_files.push_back(std::move(path));
    }
    // The tracked and the new files in one diff where its output splits for certain; else
    // apart (the counts then from numstat), in a fresh scratch repository whose index has
    // no new file marked.
    WorktreeChanges changes;
    std::map<std::string, uint32_t> additions;
    if (!TRY(collect_all_at_once(scratch, base, readable, changes, additions))) {
        if (!readable.empty()) scratch = TRY(create_scratch_repository(worktree));
        changes = WorktreeChanges{};
        additions.clear();
        TRY(collect_tracked_changes(scratch, base, changes));
        additions = TRY(collect_new_files(scratch, readable, changes));
    }
    for (auto& path : new_files) {
        auto counted = additions.find(path);
        changes.files.push_back({std::move(path), counted == additions.end() ? 0 : counted->second, 0});
    }
    if (changes.files.size() > kMaxChangedFiles) changes.files.resize(kMaxChangedFiles);
    cut_patch(changes);
    return changes;
}

std::optional<fs::path> resolution_worktree_on_branch(const ResolutionWorktree& resolution) {
    std::error_code ec;
    if (!fs::is_directory(resolution.worktree_path, ec)) return std::nullopt;
    auto head = run_untrusted_git(resolution.worktree_path, {"symbolic-ref", "--short", "HEAD"});
    if (!head || into_trimmed_string(*head) != resolution.branch) return std::nullopt;
    return resolution.worktree_path;
}

GitResult<RemovalVerdict> check_removal_safe(const fs::path& catalog_location, const ResolutionWorktree& resolution,
                                             bool discard, const RemoveCataloguedWorktree& remove_catalogued,
                                             const IsUnfinishedRemoval& unfinished_removal) {
    if (!is_safe_revision(resolution.branch)) return base::fail(UntrustedGitError::invalid);
    ResolutionWorktree target = resolution;
    target.worktree_path = strip_verbatim_drive_prefix(resolution.worktree_path);
    target.repository_root = strip_verbatim_drive_prefix(resolution.repository_root);
    const bool worktree_exists = exists_no_follow(target.worktree_path);
    // What a removal cut short left (our own let-finish git may still be deleting it) has
    // no worktree left to check: the removal below finishes it.
    bool unfinished = false;
    if (worktree_exists && !resolution_worktree_on_branch(target)) {
        if (!unfinished_removal) return RemovalVerdict::worktree_moved;
        unfinished = TRY(unfinished_removal(target.worktree_path, target.repository_root, target.branch));
        if (!unfinished) return RemovalVerdict::worktree_moved;
    }

    const std::string ref = "refs/heads/" + target.branch;
    auto shown = TRY(run_git_status(hardened_git_command(target.repository_root).append({"show-ref", "--verify", "--quiet", ref})));
    if (shown != 0 && shown != 1) return base::fail(UntrustedGitError::git_failed);
    const bool branch_exists = shown == 0;

    if (!discard) {
        if (worktree_exists && !unfinished) {
            ScratchRepository scratch = TRY(kept_scratch_repository(target.worktree_path));
            std::string status = TRY(run_git_in_scratch(scratch, {"status", "--porcelain", "--untracked-files=all"}));
            if (!base::trim_white_space(status).empty()) return RemovalVerdict::unkept_changes;
        }
        if (branch_exists && !TRY(check_ancestry(target.repository_root, ref, "HEAD")))
            return RemovalVerdict::not_brought_in;
    }

    auto removed = remove_catalogued(catalog_location, target.worktree_path, target.repository_root,
                                     target.catalog_workspace_id, discard);
    if (!removed) {
        if (removed.error() == UntrustedGitError::preserved_partial) return RemovalVerdict::worktree_busy;
        if (removed.error() == UntrustedGitError::catalog_mismatch) return RemovalVerdict::worktree_moved;
        return base::fail(removed.error());
    }
    if (branch_exists) {
        auto deleted = TRY(run_shared_state_write(hardened_git_command(target.repository_root)
                                                      .append({"branch", discard ? "-D" : "-d", "--", target.branch})));
        // Without discard git's refusal is its unmerged check, unless the branch is still
        // in HEAD. With discard nothing is checked. Either way a refusal git's check cannot
        // have made is the repository's own trouble (a lock file another program holds, a
        // ref it cannot write): a failure, not a fix that was never brought in.
        if (deleted != 0) {
            if (discard || TRY(check_ancestry(target.repository_root, ref, "HEAD")))
                return base::fail(UntrustedGitError::git_failed);
            return RemovalVerdict::not_brought_in;
        }
    }
    return RemovalVerdict::removed;
}

}  // namespace zorva::git
