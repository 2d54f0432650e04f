#include "zorva/git/scratch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "zorva/base/checkout_deadline.hpp"
#include "zorva/base/digest.hpp"
#include "zorva/base/files.hpp"
#include "zorva/base/random.hpp"
#include "zorva/base/unique_fd.hpp"
#include "zorva/base/text.hpp"

namespace zorva::git {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSha1Config = "[core]\n\trepositoryformatversion = 0\n\tbare = false\n";
constexpr std::string_view kSha256Config =
    "[core]\n\trepositoryformatversion = 1\n\tbare = false\n[extensions]\n\tobjectformat = sha256\n";

fs::path temp_folder() {
    std::error_code ec;
    fs::path folder = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : folder;
}

GitResult<void> write_file_in(const fs::path& folder, std::string_view name, std::string_view bytes, int flags = O_TRUNC) {
    base::UniqueFd fd(::open((folder / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | flags, 0600));
    if (!fd) return base::fail(UntrustedGitError::git_failed);
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return base::fail(UntrustedGitError::git_failed);
        written += static_cast<size_t>(n);
    }
    return {};
}

GitResult<void> make_dirs(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return base::fail(UntrustedGitError::git_failed);
    return {};
}

// What a file's status says of it: enough to tell it from another file at the same path,
// and from its own earlier content, since every write moves the change time.
struct FileMark {
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t mode = 0;
    off_t size = 0;
    timespec mtime{}, ctime{};
    bool operator==(const FileMark& other) const {
        auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
        return dev == other.dev && ino == other.ino && mode == other.mode && size == other.size &&
               same(mtime, other.mtime) && same(ctime, other.ctime);
    }
};

FileMark mark_of(const struct stat& st) {
    return FileMark{st.st_dev, st.st_ino, st.st_mode, st.st_size, st.st_mtim, st.st_ctim};
}

// How coarse a file's times may be: a change may carry a time up to this much before the
// moment it happened (two seconds on FAT; local Linux filesystems are far finer).
constexpr int64_t kTimestampGranularityNs = 2'000'000'000;

int64_t nanoseconds_of(const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

timespec clock_now() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

// A file's mark as it was at one moment (the clock read before its status was). A later
// status giving the same mark proves the file unchanged only when the mark is settled:
// both its times lie more than the granularity before that moment, so any change made
// since would carry a later time. A file changed within the granularity of the look (a
// same-size rewrite in the same clock tick keeps every field) is never settled, and is
// read again until it is.
struct SeenMark {
    FileMark mark;
    timespec seen{};
    bool settled() const {
        const int64_t latest = std::max(nanoseconds_of(mark.mtime), nanoseconds_of(mark.ctime));
        return latest < nanoseconds_of(seen) - kTimestampGranularityNs;
    }
};

enum class ReadOutcome { whole, absent, refused };

// A regular file read whole through one open, not following a link as its last component
// unless FOLLOW: its bytes and its status as the open file. Absent when it is not there;
// refused when it is not a regular file, is larger than LIMIT or cannot be read.
struct WholeFile {
    ReadOutcome outcome = ReadOutcome::refused;
    std::string bytes;
    struct stat st {};
};

WholeFile read_whole_file(const fs::path& path, size_t limit, bool follow = false) {
    WholeFile file;
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW)));
    if (!fd) {
        if (errno == ENOENT || errno == ENOTDIR) file.outcome = ReadOutcome::absent;
        return file;
    }
    if (::fstat(fd.get(), &file.st) != 0 || !S_ISREG(file.st.st_mode) || file.st.st_size < 0 ||
        static_cast<uint64_t>(file.st.st_size) > limit)
        return file;
    // Room for what the status says and one byte more, which tells a file grown since.
    size_t got = 0;
    file.bytes.resize(static_cast<size_t>(file.st.st_size) + 1);
    for (;;) {
        if (got == file.bytes.size()) {
            if (got > limit) return file;
            file.bytes.resize(std::min(got * 2, limit + 1));
        }
        ssize_t n = ::read(fd.get(), file.bytes.data() + got, file.bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return file;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    if (got > limit) return file;
    file.bytes.resize(got);
    file.outcome = ReadOutcome::whole;
    return file;
}

fs::path resolve_git_path(const fs::path& checkout, std::string_view printed) {
    fs::path path(into_trimmed_string(printed));
    return path.is_absolute() ? path : checkout / path;
}

std::string gather_exclude_rules(const fs::path& common_dir) {
    std::string rules;
    auto append = [&rules](const std::optional<fs::path>& source) {
        if (!source) return;
        WholeFile file = read_whole_file(*source, kExcludeFileLimit, true);
        if (file.outcome == ReadOutcome::whole) {
            rules += file.bytes;
            rules += '\n';
        }
    };
    append(common_dir / "info" / "exclude");
    append(global_excludes_file());
    return rules;
}

bool check_scratch_index(const ScratchRepository& scratch) {
    auto status = run_git_status(git_command_in_scratch(scratch).append({"ls-files", "--cached", "-z"}));
    return status && *status == 0;
}

// A split index (core.splitIndex) holds only what changed since its shared part was
// written; git reads that part from the "sharedindex.<id>" its link names, in the folder of
// the repository it runs in. A copy of a split index goes with a copy of its shared part,
// and without it the copy fails its check. The name is empty when the index is not split;
// a shared part that cannot be read has its name and no file.
constexpr std::string_view kSharedIndexPrefix = "sharedindex.";

struct SharedPart {
    std::string name;
    std::optional<WholeFile> file;
};

SharedPart shared_part_of(const fs::path& index_path, std::string_view index_bytes) {
    SharedPart part;
    if (auto name = base::shared_index_name(index_bytes)) {
        part.name = std::move(*name);
        WholeFile file = read_whole_file(index_path.parent_path() / part.name, kIndexFileLimit);
        if (file.outcome == ReadOutcome::whole) part.file = std::move(file);
    }
    return part;
}

// What a copy of the index rests on: its bytes, and those of its shared part when split.
base::Sha256Digest index_digest(std::string_view index_bytes, const SharedPart& shared) {
    if (shared.name.empty()) return base::sha256(index_bytes);
    base::FramedSha256 hash("vorlan-git-split-index");
    hash.add(index_bytes).add(shared.name);
    if (shared.file)
        hash.add("present").add(shared.file->bytes);
    else
        hash.add("absent");
    return hash.finish();
}

// Every shared part in FOLDER: what an earlier copy, or a git run that wrote its index
// anew, left there.
void remove_shared_parts(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().native().starts_with(kSharedIndexPrefix)) found.push_back(it->path());
    for (const fs::path& path : found) ::unlink(path.c_str());
}

// The shared part into FOLDER with the times git gave it; true when the index is not split.
bool copy_shared_part(const fs::path& folder, const SharedPart& shared) {
    if (shared.name.empty()) return true;
    return shared.file && write_new_file_with_mtime(folder / shared.name, shared.file->bytes, shared.file->st.st_mtim);
}

// What the ls-files check said of one index's bytes under one object format. Nothing
// else goes into the answer: the check reads the copy alone, in a folder of ours.
struct IndexVerdict {
    std::string format;
    base::Sha256Digest bytes{};
    bool readable = false;
};

// What creation needs to know about the checkout, each answer exactly as its own
// rev-parse query gives it.
struct CheckoutFacts {
    std::string head;                     // trimmed, not yet checked
    fs::path common_dir;                  // joined to the checkout when relative
    std::optional<std::string> format;    // trimmed; nothing when the query failed
    std::optional<fs::path> index_path;   // nothing when the query failed
    std::optional<fs::path> git_dir;      // only from the run that asks everything at once
};

// All five questions in one rev-parse run: each option prints one line, in order, and the
// verified commit comes last. Nothing unless git exits 0 with exactly five lines (a path
// holding a line feed gives more), so every unusual answer is left to the separate runs.
std::optional<CheckoutFacts> ask_checkout_at_once(const fs::path& checkout) {
    auto printed = run_untrusted_git(checkout, {"rev-parse", "--absolute-git-dir", "--git-common-dir",
                                                "--show-object-format", "--git-path", "index", "--verify",
                                                "HEAD^{commit}"});
    if (!printed || !printed->ends_with('\n')) return std::nullopt;
    std::vector<std::string_view> lines;
    std::string_view rest(*printed);
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        lines.push_back(rest.substr(0, end));
        rest.remove_prefix(end + 1);
    }
    if (lines.size() != 5) return std::nullopt;
    return CheckoutFacts{into_trimmed_string(lines[4]), resolve_git_path(checkout, lines[1]),
                         into_trimmed_string(lines[2]), resolve_git_path(checkout, lines[3]),
                         fs::path(std::string(lines[0]))};
}

// One query at a time, each failure judged on its own: a failed HEAD or common-dir query
// ends the creation, a failed format query means SHA-1, a failed index query a rebuilt index.
GitResult<CheckoutFacts> ask_checkout_one_by_one(const fs::path& checkout) {
    CheckoutFacts facts;
    facts.head = into_trimmed_string(TRY(run_untrusted_git(checkout, {"rev-parse", "--verify", "HEAD^{commit}"})));
    if (!is_git_object_id(facts.head)) return base::fail(UntrustedGitError::git_failed);
    facts.common_dir = resolve_git_path(checkout, TRY(run_untrusted_git(checkout, {"rev-parse", "--git-common-dir"})));
    if (auto format = run_untrusted_git(checkout, {"rev-parse", "--show-object-format"}))
        facts.format = into_trimmed_string(*format);
    if (auto index = run_untrusted_git(checkout, {"rev-parse", "--git-path", "index"}))
        facts.index_path = resolve_git_path(checkout, *index);
    return facts;
}

// ---------------------------------------------------------------------------------------
// Facts kept between questions. Git processes dominate the cost of a scratch repository,
// so what the checkout said is kept, together with a digest of everything its answer
// rests on, read from the files themselves before git was asked: the checkout folder and
// its ".git", the git folder and its "commondir", the repository configuration (which
// holds the object format), the objects folder, HEAD, the loose ref HEAD names and, when
// that ref is not loose, the packed refs. Identities (device, inode, type, owner) tell a
// folder replaced at the same path; the small files are compared by content, so a rewrite
// within the same clock tick at the same size is seen too. The packed refs, which may be
// large, are hashed again whenever their mark is not the settled one they had when last
// hashed (see SeenMark). Every file is opened without following a link as its last
// component. A scratch folder itself is reused only as a kept folder (below), which is
// checked against the checkout's current facts for every question.

constexpr size_t kBasisFileLimit = 1 << 20;
constexpr size_t kPackedRefsLimit = size_t{16} << 20;
constexpr size_t kKeptCheckouts = 64;

struct CheckoutBasis {
    base::Sha256Digest digest{};
    fs::path git_dir, common_dir;  // as derived from the files, before git was asked
    std::string named_head;        // the object id HEAD or its loose ref holds; empty when packed
    std::string head_ref;          // the branch HEAD names; empty when detached
};

class BasisDigest {
public:
    BasisDigest() : hash_("vorlan-git-checkout-basis") {}
    void text(std::string_view piece) { hash_.add(piece); }
    // The identity of what PATH names (not following a last link), or false when it is not
    // there or is not of the wanted kind.
    bool identity(const fs::path& path, bool folder, bool follow = false) {
        struct stat st {};
        if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return false;
        if (folder != S_ISDIR(st.st_mode) || (!folder && !S_ISREG(st.st_mode))) return false;
        hash_.add(fmt::format("{}:{}:{}:{}", st.st_dev, st.st_ino, st.st_mode, st.st_uid));
        return true;
    }
    // The file's content, or a mark that it is absent; false for anything else (a link, a
    // folder, a file past LIMIT, a read error).
    bool content(const fs::path& path, size_t limit, std::optional<std::string>* kept = nullptr) {
        WholeFile file = read_whole_file(path, limit);
        if (file.outcome == ReadOutcome::refused) return false;
        if (file.outcome == ReadOutcome::absent) {
            hash_.add("absent");
            if (kept) kept->reset();
            return true;
        }
        hash_.add("present").add(file.bytes);
        if (kept) *kept = std::move(file.bytes);
        return true;
    }
    // The same for a file that may be large, by the digest of its content: read and hashed
    // again only when its mark is not the settled one it had when last read.
    bool large_content(const fs::path& path, size_t limit);
    base::Sha256Digest finish() { return hash_.finish(); }

private:
    base::FramedSha256 hash_;
};

// The digests of large files the basis rests on (the packed refs), each with the mark
// the file had when it was read. Reached through a function, as the kept facts are.
struct LargeFileDigests {
    std::mutex mutex;
    std::map<std::string, std::pair<SeenMark, base::Sha256Digest>> entries;
};

constexpr size_t kKeptLargeFiles = 64;

LargeFileDigests& large_file_digests() {
    static LargeFileDigests instance;
    return instance;
}

bool BasisDigest::large_content(const fs::path& path, size_t limit) {
    LargeFileDigests& all = large_file_digests();
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        std::lock_guard lock(all.mutex);
        auto found = all.entries.find(path.native());
        if (found != all.entries.end() && found->second.first.settled() && found->second.first.mark == mark_of(st)) {
            hash_.add("present").add(found->second.second);
            return true;
        }
    }
    const timespec seen = clock_now();
    WholeFile file = read_whole_file(path, limit);
    if (file.outcome == ReadOutcome::refused) return false;
    if (file.outcome == ReadOutcome::absent) {
        hash_.add("absent");
        return true;
    }
    const base::Sha256Digest digest = base::sha256(file.bytes);
    hash_.add("present").add(digest);
    std::lock_guard lock(all.mutex);
    if (all.entries.size() >= kKeptLargeFiles && !all.entries.contains(path.native())) all.entries.clear();
    all.entries.insert_or_assign(path.native(), std::pair{SeenMark{mark_of(file.st), seen}, digest});
    return true;
}

std::string without_line_end(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// A branch HEAD may name whose loose file we read: under refs/heads, nothing that climbs.
bool is_plain_branch_ref(std::string_view ref) {
    if (!ref.starts_with("refs/heads/") || ref.size() == 11 || ref.size() > 1024) return false;
    if (ref.find("..") != std::string_view::npos || ref.find("//") != std::string_view::npos ||
        ref.ends_with('/'))
        return false;
    for (unsigned char c : ref)
        if (c < 0x20 || c == 0x7f || c == '\\') return false;
    return true;
}

// Nothing when the checkout is laid out in a way the digest does not cover (HEAD naming a
// symbolic ref chain or a ref outside refs/heads, a ".git" that is a link, an unreadable
// file): git is asked every time then.
std::optional<CheckoutBasis> read_checkout_basis(const fs::path& checkout) {
    BasisDigest digest;
    const std::optional<std::string> global = global_configuration_basis();
    if (!global) return std::nullopt;
    digest.text(*global);
    const auto program = git_executable();
    digest.text(program ? program->native() : std::string());
    digest.text(checkout.native());
    if (!digest.identity(checkout, true, true) || !digest.identity(checkout, true)) return std::nullopt;

    CheckoutBasis basis;
    const fs::path dot_git = checkout / ".git";
    if (digest.identity(dot_git, true)) {
        basis.git_dir = dot_git;
    } else {
        std::optional<std::string> link;
        if (!digest.identity(dot_git, false) || !digest.content(dot_git, kGitLinkFileLimit, &link) || !link)
            return std::nullopt;
        std::string text = without_line_end(std::move(*link));
        if (!text.starts_with("gitdir: ") || text.size() == 8) return std::nullopt;
        fs::path named(text.substr(8));
        basis.git_dir = named.is_absolute() ? named : checkout / named;
    }
    if (!digest.identity(basis.git_dir, true, true)) return std::nullopt;
    std::optional<std::string> commondir;
    if (!digest.content(basis.git_dir / "commondir", kGitLinkFileLimit, &commondir)) return std::nullopt;
    if (commondir) {
        fs::path named(without_line_end(std::move(*commondir)));
        if (named.empty()) return std::nullopt;
        basis.common_dir = named.is_absolute() ? named : basis.git_dir / named;
    } else {
        basis.common_dir = basis.git_dir;
    }
    if (!digest.identity(basis.common_dir, true, true) || !digest.identity(basis.common_dir / "objects", true, true) ||
        !digest.content(basis.common_dir / "config", kBasisFileLimit))
        return std::nullopt;

    std::optional<std::string> head;
    if (!digest.content(basis.git_dir / "HEAD", kGitLinkFileLimit, &head) || !head) return std::nullopt;
    std::string named = without_line_end(std::move(*head));
    if (is_git_object_id(named)) {
        basis.named_head = std::move(named);
        basis.digest = digest.finish();
        return basis;
    }
    if (!named.starts_with("ref: ")) return std::nullopt;
    const std::string ref = named.substr(5);
    if (!is_plain_branch_ref(ref)) return std::nullopt;
    basis.head_ref = ref;
    std::optional<std::string> loose;
    if (!digest.content(basis.common_dir / ref, kGitLinkFileLimit, &loose)) return std::nullopt;
    if (loose) {
        basis.named_head = without_line_end(std::move(*loose));
        if (!is_git_object_id(basis.named_head)) return std::nullopt;
    }
    if (!loose && !digest.large_content(basis.common_dir / "packed-refs", kPackedRefsLimit)) return std::nullopt;
    basis.digest = digest.finish();
    return basis;
}

struct KeptCheckout {
    base::Sha256Digest basis{};
    CheckoutFacts facts;
    std::optional<IndexVerdict> index;
    uint64_t used = 0;
};

// Reached through a function: questions may be asked while static objects are still
// being constructed.
struct KeptCheckouts {
    std::mutex mutex;
    std::map<std::string, KeptCheckout> entries;
    uint64_t clock = 0;
};

KeptCheckouts& kept() {
    static KeptCheckouts instance;
    return instance;
}

std::optional<CheckoutFacts> kept_facts(const fs::path& checkout, const base::Sha256Digest& basis) {
    KeptCheckouts& all = kept();
    std::lock_guard lock(all.mutex);
    auto found = all.entries.find(checkout.native());
    if (found == all.entries.end() || found->second.basis != basis) return std::nullopt;
    found->second.used = ++all.clock;
    return found->second.facts;
}

void keep_facts(const fs::path& checkout, const base::Sha256Digest& basis, const CheckoutFacts& facts) {
    KeptCheckouts& all = kept();
    std::lock_guard lock(all.mutex);
    auto found = all.entries.find(checkout.native());
    if (found == all.entries.end() && all.entries.size() >= kKeptCheckouts) {
        auto oldest = all.entries.begin();
        for (auto it = all.entries.begin(); it != all.entries.end(); ++it)
            if (it->second.used < oldest->second.used) oldest = it;
        all.entries.erase(oldest);
    }
    KeptCheckout& entry = all.entries[checkout.native()];
    entry.basis = basis;
    entry.facts = facts;
    entry.used = ++all.clock;
}

std::optional<bool> kept_index_verdict(const fs::path& checkout, const std::string& format,
                                       const base::Sha256Digest& bytes) {
    KeptCheckouts& all = kept();
    std::lock_guard lock(all.mutex);
    auto found = all.entries.find(checkout.native());
    if (found == all.entries.end() || !found->second.index) return std::nullopt;
    const IndexVerdict& verdict = *found->second.index;
    if (verdict.format != format || verdict.bytes != bytes) return std::nullopt;
    return verdict.readable;
}

void keep_index_verdict(const fs::path& checkout, IndexVerdict verdict) {
    KeptCheckouts& all = kept();
    std::lock_guard lock(all.mutex);
    auto found = all.entries.find(checkout.native());
    if (found != all.entries.end()) found->second.index = std::move(verdict);
}

// The checkout is asked once, and not at all while nothing its answer rests on changed;
// the separate queries remain for whatever the combined run cannot answer cleanly. The
// basis is read before git is asked, so a change racing the question makes the kept
// answer's basis older than the answer, never newer: the next question asks again.
GitResult<CheckoutFacts> ask_checkout(const fs::path& checkout) {
    const std::optional<CheckoutBasis> basis = read_checkout_basis(checkout);
    if (basis)
        if (auto kept = kept_facts(checkout, basis->digest)) return std::move(*kept);
    if (auto facts = ask_checkout_at_once(checkout)) {
        // Kept only when git found the very folders the basis was read from.
        auto same = [](const fs::path& a, const fs::path& b) {
            auto ca = canonicalize_plain_path(a), cb = canonicalize_plain_path(b);
            return ca && cb && paths_equal(*ca, *cb);
        };
        if (basis && facts->git_dir && same(*facts->git_dir, basis->git_dir) &&
            same(facts->common_dir, basis->common_dir) && is_git_object_id(facts->head))
            keep_facts(checkout, basis->digest, *facts);
        return std::move(*facts);
    }
    return ask_checkout_one_by_one(checkout);
}

// The index copy is checked once per distinct content: a copy whose bytes passed (or
// failed) the check before is judged as it was then.
GitResult<void> fill_scratch_index(const ScratchRepository& scratch, const std::optional<fs::path>& index_path,
                                   const std::string& format) {
    if (index_path) {
        if (auto index = read_bounded_file(*index_path, kIndexFileLimit)) {
            const SharedPart shared = shared_part_of(*index_path, index->bytes);
            const base::Sha256Digest bytes = index_digest(index->bytes, shared);
            const std::optional<bool> verdict = kept_index_verdict(scratch.work_tree(), format, bytes);
            const bool known_unreadable = verdict.has_value() && !*verdict;
            remove_shared_parts(scratch.git_dir());
            if (!known_unreadable && copy_shared_part(scratch.git_dir(), shared) &&
                write_new_file_with_mtime(scratch.git_dir() / "index", index->bytes, index->modified)) {
                if (verdict.has_value()) return {};
                const bool readable = check_scratch_index(scratch);
                keep_index_verdict(scratch.work_tree(), IndexVerdict{format, bytes, readable});
                if (readable) return {};
            }
        }
    }
    ::unlink((scratch.git_dir() / "index").c_str());
    auto status = TRY(run_git_status(git_command_in_scratch(scratch).append({"read-tree", "HEAD"})));
    if (status != 0) return base::fail(UntrustedGitError::git_failed);
    return {};
}


// What creation needs, asked of the checkout and checked: its facts, its objects folder
// (canonical, UTF-8) and its object format.
struct PreparedCheckout {
    CheckoutFacts facts;
    fs::path objects;
    std::string format;
};

GitResult<PreparedCheckout> prepare_checkout(const fs::path& checkout) {
    PreparedCheckout prepared{TRY(ask_checkout(checkout)), {}, {}};
    if (!is_git_object_id(prepared.facts.head)) return base::fail(UntrustedGitError::git_failed);
    auto objects = canonicalize_plain_path(prepared.facts.common_dir / "objects");
    std::error_code ec;
    if (!objects || !fs::is_directory(*objects, ec)) return base::fail(UntrustedGitError::git_failed);
    prepared.objects = std::move(*objects);
    prepared.format = prepared.facts.format.value_or("sha1");
    return prepared;
}

// FOLDER/NAME holding exactly BYTES: left as it is when it already is a regular file of
// ours, with one link, holding them (read through a no-follow open, so nothing we did not
// write stands); else removed, whatever it is, and written anew.
GitResult<void> keep_file_in(const fs::path& folder, std::string_view name, std::string_view bytes) {
    const fs::path path = folder / name;
    const WholeFile file = read_whole_file(path, bytes.size());
    if (file.outcome == ReadOutcome::whole && file.st.st_uid == ::geteuid() && file.st.st_nlink == 1 &&
        file.bytes == bytes)
        return {};
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::fail(UntrustedGitError::git_failed);
    return write_file_in(folder, name, bytes, O_EXCL);
}

enum class LayOut { write_all, keep_same };

// Everything but the index, into a folder that holds at most what an earlier lay-out put
// there: each file written whole again, or, for a kept folder, only where its content is
// not already the one wanted.
GitResult<void> lay_out_scratch(const fs::path& dir, const PreparedCheckout& prepared, LayOut how = LayOut::write_all) {
    auto put = [how](const fs::path& folder, std::string_view name, std::string_view bytes) {
        return how == LayOut::keep_same ? keep_file_in(folder, name, bytes) : write_file_in(folder, name, bytes);
    };
    TRY(make_dirs(dir / "objects" / "info"));
    TRY(make_dirs(dir / "refs" / "heads"));
    TRY(make_dirs(dir / "refs" / "tags"));
    if (prepared.format == "sha256")
        TRY(put(dir, "config", kSha256Config));
    else if (prepared.format == "sha1")
        TRY(put(dir, "config", kSha1Config));
    else
        return base::fail(UntrustedGitError::git_failed);
    TRY(put(dir, "HEAD", prepared.facts.head + "\n"));
    if (!base::is_valid_utf8(prepared.objects.native())) return base::fail(UntrustedGitError::git_failed);
    TRY(put(dir / "objects" / "info", "alternates", prepared.objects.native() + "\n"));
    TRY(make_dirs(dir / "info"));
    TRY(put(dir / "info", "exclude", gather_exclude_rules(prepared.facts.common_dir)));
    return {};
}

// ---------------------------------------------------------------------------------------
// Kept scratch repositories. A question about a checkout may reuse the scratch folder an
// earlier question about it used, instead of making and removing one each time: one
// folder per checkout, inside a private folder of this process ("vorlan-scratch-" with
// the process id and its start time, 0700) in the temporary folder. The folder is ours
// alone, and nothing in it is trusted from one question to the next: each taking checks
// that it holds exactly the entries a lay-out makes (anything a caller left, such as new
// objects, refs or logs, sends the folder away), reads HEAD, the configuration, the
// alternates and the excludes back and writes each one that does not hold exactly what
// the checkout's current facts give, and copies the index again unless the checkout's
// index is the very file the copy was made from and the copy is the file we wrote
// (identity, size, times; read and compared whenever a mark is not settled).
// One question at a time holds a kept folder; a second one meanwhile gets a one-off
// folder of its own. Folders are kept once the program has asked for it at start-up
// (which first removes the folders of processes that are gone); the process folder goes
// at exit.

constexpr std::string_view kRunFolderPrefix = "vorlan-scratch-";
constexpr size_t kKeptFolders = 16;

struct KeptSlot {
    fs::path folder;  // empty until laid out
    bool busy = false;
    uint64_t used = 0;
    // The index copy in the folder: the checkout's index it was copied from (its mark and
    // the digest of its bytes) and the copy as we wrote it.
    bool copied = false;
    SeenMark source, copy;
    base::Sha256Digest source_bytes{};
    std::string format;
    // The shared part copied beside a split index; no name when the index is not split.
    std::string shared_name;
};

struct KeptScratches {
    std::mutex mutex;
    fs::path run_folder;  // empty until the first kept folder
    pid_t owner = 0;
    bool enabled = false;  // from the start-up call on
    bool closed = false;   // from exit on
    std::map<std::string, std::shared_ptr<KeptSlot>> slots;
    uint64_t clock = 0;
};

KeptScratches& kept_scratches() {
    static KeptScratches instance;
    return instance;
}

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

// A real folder (not a link) of this user, open to nobody else.
bool is_private_folder(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 0777) == 0700;
}

struct RunFolderOwner {
    pid_t pid = 0;
    uint64_t started = 0;
};

std::optional<uint64_t> parse_decimal(std::string_view digits) {
    if (digits.empty() || digits.size() > 19) return std::nullopt;
    uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
}

// The process a run folder's name names: "vorlan-scratch-PID-START".
std::optional<RunFolderOwner> run_folder_owner(std::string_view name) {
    if (!name.starts_with(kRunFolderPrefix)) return std::nullopt;
    name.remove_prefix(kRunFolderPrefix.size());
    const size_t dash = name.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto pid = parse_decimal(name.substr(0, dash));
    auto started = parse_decimal(name.substr(dash + 1));
    if (!pid || !started || *pid == 0 || *pid > 0x7fffffff) return std::nullopt;
    return RunFolderOwner{static_cast<pid_t>(*pid), *started};
}

enum class StartTime { known, gone, unknown };

// When the process started, in clock ticks since boot (field 22 of its stat line).
StartTime process_start_time(pid_t pid, uint64_t& started) {
    base::UniqueFd fd(::open(fmt::format("/proc/{}/stat", pid).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return errno == ENOENT || errno == ESRCH ? StartTime::gone : StartTime::unknown;
    char buffer[1024];
    ssize_t n = 0;
    do n = ::read(fd.get(), buffer, sizeof buffer - 1);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return n == 0 ? StartTime::gone : StartTime::unknown;
    std::string_view line(buffer, static_cast<size_t>(n));
    const size_t name_end = line.rfind(')');
    if (name_end == std::string_view::npos) return StartTime::unknown;
    line.remove_prefix(name_end + 1);
    // Fields from the third (the state) on, separated by single spaces.
    int field = 2;
    while (!line.empty()) {
        while (line.starts_with(' ')) line.remove_prefix(1);
        const size_t end = std::min(line.find(' '), line.size());
        if (++field == 22) {
            auto value = parse_decimal(line.substr(0, end));
            if (!value) return StartTime::unknown;
            started = *value;
            return StartTime::known;
        }
        line.remove_prefix(end);
    }
    return StartTime::unknown;
}

// Live unless the process is known to be gone or to be another one that took its id.
bool process_is_live(const RunFolderOwner& owner) {
    uint64_t started = 0;
    switch (process_start_time(owner.pid, started)) {
        case StartTime::gone: return false;
        case StartTime::known: return started == owner.started;
        case StartTime::unknown: return true;
    }
    return true;
}

std::optional<std::string> own_run_folder_name() {
    uint64_t started = 0;
    if (process_start_time(::getpid(), started) != StartTime::known) return std::nullopt;
    return fmt::format("{}{}-{}", kRunFolderPrefix, ::getpid(), started);
}

void drop_run_folder(KeptScratches& all) {
    if (!all.run_folder.empty() && all.owner == ::getpid() && is_private_folder(all.run_folder))
        remove_quietly(all.run_folder);
    all.run_folder.clear();
    all.slots.clear();
}

// The process folder in the current temporary folder, made when missing; false when it
// cannot be had. A folder of our name that we did not make is left by an earlier boot's
// process of the same id and start time, and goes.
bool ensure_run_folder(KeptScratches& all) {
    const fs::path parent = temp_folder();
    if (!all.run_folder.empty() && all.owner == ::getpid() && all.run_folder.parent_path() == parent &&
        is_private_folder(all.run_folder))
        return true;
    drop_run_folder(all);
    const std::optional<std::string> name = own_run_folder_name();
    if (!name) return false;
    const fs::path folder = parent / *name;
    if (::mkdir(folder.c_str(), 0700) != 0) {
        if (errno != EEXIST || !is_private_folder(folder)) return false;
        remove_quietly(folder);
        if (::mkdir(folder.c_str(), 0700) != 0) return false;
    }
    if (::chmod(folder.c_str(), 0700) != 0 || !is_private_folder(folder)) {
        remove_quietly(folder);
        return false;
    }
    all.run_folder = folder;
    all.owner = ::getpid();
    return true;
}

// Removes the process folders, in the temporary folder, of processes that are gone (or
// whose id another process has taken since); never ours, never a live one's.
void remove_stale_run_folders() {
    const std::optional<std::string> mine = own_run_folder_name();
    std::error_code ec;
    const fs::path parent = temp_folder();
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().native();
        const std::optional<RunFolderOwner> owner = run_folder_owner(name);
        if (!owner || (mine && name == *mine) || process_is_live(*owner)) continue;
        if (is_private_folder(it->path())) remove_quietly(it->path());
    }
}

// The checkout's kept slot, taken for one question; nothing when another question holds
// it, after exit has begun, or when no private folder can be had.
std::shared_ptr<KeptSlot> take_kept_slot(const fs::path& checkout) {
    KeptScratches& all = kept_scratches();
    std::lock_guard lock(all.mutex);
    if (!all.enabled || all.closed || !ensure_run_folder(all)) return nullptr;
    auto found = all.slots.find(checkout.native());
    if (found == all.slots.end()) {
        if (all.slots.size() >= kKeptFolders) {
            auto oldest = all.slots.end();
            for (auto it = all.slots.begin(); it != all.slots.end(); ++it)
                if (!it->second->busy && (oldest == all.slots.end() || it->second->used < oldest->second->used))
                    oldest = it;
            if (oldest == all.slots.end()) return nullptr;
            if (!oldest->second->folder.empty()) remove_quietly(oldest->second->folder);
            all.slots.erase(oldest);
        }
        found = all.slots.emplace(checkout.native(), std::make_shared<KeptSlot>()).first;
    }
    std::shared_ptr<KeptSlot> slot = found->second;
    if (slot->busy) return nullptr;
    slot->busy = true;
    slot->used = ++all.clock;
    if (!slot->folder.empty() && slot->folder.parent_path() != all.run_folder) *slot = KeptSlot{{}, true, slot->used};
    if (slot->folder.empty()) {
        auto name = base::random_hex_id("vorlan-git-");
        if (!name) {
            slot->busy = false;
            return nullptr;
        }
        slot->folder = all.run_folder / *name;
    }
    return slot;
}

void hand_back(KeptSlot& slot) {
    KeptScratches& all = kept_scratches();
    std::lock_guard lock(all.mutex);
    slot.busy = false;
}

void discard_folder(KeptSlot& slot) {
    remove_quietly(slot.folder);
    slot.copied = false;
}

// The names a folder may hold, each of one kind, and nothing else.
bool holds_only(const fs::path& folder, std::initializer_list<std::pair<std::string_view, bool>> allowed,
                std::string_view file_prefix = {}) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().native();
        // The kind the listing gave (a status only where it gave none); a link is never
        // taken for what it names.
        std::error_code kind_ec;
        if (it->is_symlink(kind_ec) || kind_ec) return false;
        const bool is_dir = it->is_directory(kind_ec);
        const bool is_file = !kind_ec && it->is_regular_file(kind_ec);
        if (kind_ec) return false;
        bool known = false;
        for (const auto& [allowed_name, is_folder] : allowed)
            if (name == allowed_name && (is_folder ? is_dir : is_file)) known = true;
        if (!file_prefix.empty() && name.starts_with(file_prefix) && is_file) known = true;
        if (!known) return false;
    }
    return !ec;
}

// Exactly what a lay-out and an index (with the shared parts of split ones) leave: nothing
// a caller's git run added, but the empty blob that marking a new file for addition writes
// (git knows that object by itself in any repository, so its presence changes no answer).
// Its folder is there only once that happened; the listing of "objects" has already
// refused it as anything but a folder.
bool holds_only_a_layout(const fs::path& dir, std::string_view format) {
    const bool sha256 = format == "sha256";
    const std::string_view fan = sha256 ? "47" : "e6";
    const std::string_view rest =
        sha256 ? "3a0f4c3be8a93681a267e3b1e9a7dcda1185436fe141f7749120a303721813" : "9de29bb2d1d6434b8b29ae775ad8c2e48c5391";
    std::error_code ec;
    const bool blob_folder = fs::is_directory(fs::symlink_status(dir / "objects" / fan, ec));
    return is_private_folder(dir) &&
           holds_only(dir, {{"config", false}, {"HEAD", false}, {"index", false}, {"info", true},
                            {"objects", true}, {"refs", true}}, kSharedIndexPrefix) &&
           holds_only(dir / "info", {{"exclude", false}}) && holds_only(dir / "objects", {{"info", true}, {fan, true}}) &&
           (!blob_folder || holds_only(dir / "objects" / fan, {{rest, false}})) &&
           holds_only(dir / "objects" / "info", {{"alternates", false}}) &&
           holds_only(dir / "refs", {{"heads", true}, {"tags", true}}) && holds_only(dir / "refs" / "heads", {}) &&
           holds_only(dir / "refs" / "tags", {});
}

// The kept folder's index: left as it is while it is still the copy of the very index the
// checkout has now; else copied again and checked as a fresh copy is (once per content).
// A warm question reads neither file: both give the settled marks they had when last read
// or written. A mark not yet settled (a file changed within the timestamp granularity of
// that look) is not taken for its content: the checkout's index is read and its digest
// compared, the copy read back and compared too, and their marks seen again. A split index
// is copied again with its shared part for every question: git moves the times of the
// shared part it reads, so no mark of the copy stays settled.
GitResult<void> refresh_kept_index(KeptSlot& slot, const ScratchRepository& scratch,
                                   const std::optional<fs::path>& index_path, const std::string& format) {
    const fs::path copy = slot.folder / "index";
    const bool same_format = slot.copied && slot.format == format;
    if (same_format && slot.shared_name.empty() && index_path && slot.source.settled() && slot.copy.settled()) {
        struct stat source {}, kept {};
        if (::lstat(index_path->c_str(), &source) == 0 && mark_of(source) == slot.source.mark &&
            ::lstat(copy.c_str(), &kept) == 0 && mark_of(kept) == slot.copy.mark)
            return {};
    }
    const timespec seen = clock_now();
    WholeFile index = index_path ? read_whole_file(*index_path, kIndexFileLimit) : WholeFile{};
    if (index.outcome != ReadOutcome::whole) {
        // Whatever the one-off path makes of it (a followed link, a rebuilt index).
        slot.copied = false;
        ::unlink(copy.c_str());
        return fill_scratch_index(scratch, index_path, format);
    }
    const FileMark source = mark_of(index.st);
    const SharedPart shared = shared_part_of(*index_path, index.bytes);
    const base::Sha256Digest bytes = index_digest(index.bytes, shared);
    if (same_format && slot.shared_name.empty() && shared.name.empty() && slot.source.mark == source &&
        slot.source_bytes == bytes) {
        const timespec copy_seen = clock_now();
        const WholeFile kept = read_whole_file(copy, kIndexFileLimit);
        if (kept.outcome == ReadOutcome::whole && mark_of(kept.st) == slot.copy.mark && base::sha256(kept.bytes) == bytes) {
            slot.source = SeenMark{source, seen};
            slot.copy = SeenMark{slot.copy.mark, copy_seen};
            return {};
        }
    }
    slot.copied = false;
    ::unlink(copy.c_str());
    remove_shared_parts(slot.folder);
    const std::optional<bool> verdict = kept_index_verdict(scratch.work_tree(), format, bytes);
    if (!(verdict.has_value() && !*verdict) && copy_shared_part(slot.folder, shared) &&
        write_new_file_with_mtime(copy, index.bytes, index.st.st_mtim)) {
        bool readable = verdict.value_or(false);
        if (!verdict.has_value()) {
            readable = check_scratch_index(scratch);
            keep_index_verdict(scratch.work_tree(), IndexVerdict{format, bytes, readable});
        }
        const timespec copy_seen = clock_now();
        struct stat st {};
        if (readable && ::lstat(copy.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            slot.copied = true;
            slot.source = SeenMark{source, seen};
            slot.copy = SeenMark{mark_of(st), copy_seen};
            slot.source_bytes = bytes;
            slot.format = format;
            slot.shared_name = shared.name;
            return {};
        }
    }
    ::unlink(copy.c_str());
    remove_shared_parts(slot.folder);
    auto status = TRY(run_git_status(git_command_in_scratch(scratch).append({"read-tree", "HEAD"})));
    if (status != 0) return base::fail(UntrustedGitError::git_failed);
    return {};
}

// Brings the slot's folder to the checkout's current state; false when it cannot.
bool refresh_kept_folder(KeptSlot& slot, const fs::path& checkout, const PreparedCheckout& prepared) {
    if (!holds_only_a_layout(slot.folder, prepared.format)) {
        remove_quietly(slot.folder);
        slot.copied = false;
        if (::mkdir(slot.folder.c_str(), 0700) != 0 || !is_private_folder(slot.folder)) return false;
    }
    if (!lay_out_scratch(slot.folder, prepared, LayOut::keep_same)) return false;
    // A value that does not own the folder, only to run the index check in it.
    ScratchRepository borrowed(slot.folder, checkout, prepared.facts.head, std::shared_ptr<void>(&slot, [](void*) {}));
    return refresh_kept_index(slot, borrowed, prepared.facts.index_path, prepared.format).has_value();
}
}  // namespace

ScratchFolder::~ScratchFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
}

ScratchRepository::~ScratchRepository() { release(); }

ScratchRepository::ScratchRepository(ScratchRepository&& other) noexcept
    : git_dir_(std::move(other.git_dir_)),
      work_tree_(std::move(other.work_tree_)),
      head_commit_(std::move(other.head_commit_)),
      lease_(std::move(other.lease_)) {
    other.git_dir_.clear();
}

ScratchRepository& ScratchRepository::operator=(ScratchRepository&& other) noexcept {
    if (this != &other) {
        release();
        git_dir_ = std::move(other.git_dir_);
        work_tree_ = std::move(other.work_tree_);
        head_commit_ = std::move(other.head_commit_);
        lease_ = std::move(other.lease_);
        other.git_dir_.clear();
    }
    return *this;
}

void ScratchRepository::release() {
    if (lease_) {
        lease_.reset();
        git_dir_.clear();
        return;
    }
    if (git_dir_.empty()) return;
    std::error_code ec;
    fs::remove_all(git_dir_, ec);
    git_dir_.clear();
}

GitResult<ScratchFolder> new_scratch_dir_name() {
    auto name = base::random_hex_id("vorlan-git-");
    if (!name) return base::fail(UntrustedGitError::git_failed);
    fs::path path = temp_folder() / *name;
    if (::mkdir(path.c_str(), 0700) != 0) return base::fail(UntrustedGitError::git_failed);
    return ScratchFolder(std::move(path));
}

GitResult<ScratchRepository> create_scratch_repository(const fs::path& checkout) {
    PreparedCheckout prepared = TRY(prepare_checkout(checkout));
    ScratchFolder folder = TRY(new_scratch_dir_name());
    TRY(lay_out_scratch(folder.path(), prepared));
    // From here the repository value owns the folder and removes it on every outcome.
    ScratchRepository scratch(folder.release(), checkout, std::move(prepared.facts.head));
    TRY(fill_scratch_index(scratch, prepared.facts.index_path, prepared.format));
    return scratch;
}

GitResult<ScratchRepository> kept_scratch_repository(const fs::path& checkout) {
    PreparedCheckout prepared = TRY(prepare_checkout(checkout));
    std::shared_ptr<KeptSlot> slot = take_kept_slot(checkout);
    if (!slot) return create_scratch_repository(checkout);
    // The lease hands the slot back when the repository value goes.
    std::shared_ptr<void> lease(slot.get(), [slot](void*) { hand_back(*slot); });
    if (!refresh_kept_folder(*slot, checkout, prepared)) {
        discard_folder(*slot);
        lease.reset();
        return create_scratch_repository(checkout);
    }
    return ScratchRepository(slot->folder, checkout, std::move(prepared.facts.head), std::move(lease));
}

void remove_kept_scratch_folders() {
    KeptScratches& all = kept_scratches();
    std::lock_guard lock(all.mutex);
    all.closed = true;
    drop_run_folder(all);
}

void keep_scratch_folders() {
    remove_stale_run_folders();
    KeptScratches& all = kept_scratches();
    std::lock_guard lock(all.mutex);
    all.enabled = true;
}

GitResult<ScratchOutput> run_scratch_git(const ScratchRepository& scratch, const GitArgs& args) {
    RunLimits limits;
    limits.keep_stderr = true;
    GitOutput output = TRY(run_git_command(git_command_in_scratch(scratch).append(args), limits));
    return ScratchOutput{output.exit_code, std::move(output.out), std::move(output.err)};
}

GitResult<std::string> git_status_porcelain(ScratchRepository scratch) {
    return run_git_in_scratch(scratch, {"status", "--porcelain"});
}

GitResult<RepositoryLayout> locate_repository_layout(const fs::path& root) {
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0) return base::fail(UntrustedGitError::catalog_unavailable);
    if (!S_ISDIR(st.st_mode)) return base::fail(UntrustedGitError::git_untrusted);
    if (::lstat((root / ".git").c_str(), &st) != 0) return base::fail(UntrustedGitError::catalog_unavailable);
    if (!S_ISDIR(st.st_mode)) return base::fail(UntrustedGitError::git_untrusted);
    auto git_dir = canonicalize_plain_path(root / ".git");
    if (!git_dir) return base::fail(UntrustedGitError::catalog_unavailable);
    if (::lstat((*git_dir / "commondir").c_str(), &st) == 0) return base::fail(UntrustedGitError::git_untrusted);
    return RepositoryLayout{root, std::move(*git_dir)};
}

GitResult<std::string> read_head_commit(const fs::path& checkout) {
    // A kept answer serves when HEAD names its commit directly (no tag to peel).
    if (const std::optional<CheckoutBasis> basis = read_checkout_basis(checkout); basis && !basis->named_head.empty())
        if (auto kept = kept_facts(checkout, basis->digest); kept && kept->head == basis->named_head)
            return std::move(kept->head);
    return into_trimmed_string(TRY(run_untrusted_git(checkout, {"rev-parse", "HEAD"})));
}

std::optional<std::string> kept_head_ref(const fs::path& checkout) {
    const std::optional<CheckoutBasis> basis = read_checkout_basis(checkout);
    if (!basis || !kept_facts(checkout, basis->digest)) return std::nullopt;
    return basis->head_ref;
}

GitResult<std::string> branch_tip_commit(const fs::path& checkout, std::string_view branch) {
    if (!is_safe_revision(branch)) return base::fail(UntrustedGitError::invalid);
    return into_trimmed_string(TRY(
        run_untrusted_git(checkout, {"rev-parse", "--verify", "refs/heads/" + std::string(branch) + "^{commit}"})));
}

}  // namespace zorva::git
