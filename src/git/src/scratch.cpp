#include "zorva/git/scratch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>

#include <fmt/format.h>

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

GitResult<void> write_file_in(const fs::path& folder, std::string_view name, std::string_view bytes) {
    base::UniqueFd fd(::open((folder / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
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

fs::path resolve_git_path(const fs::path& checkout, std::string_view printed) {
    fs::path path(into_trimmed_string(printed));
    return path.is_absolute() ? path : checkout / path;
}

std::string gather_exclude_rules(const fs::path& common_dir) {
    std::string rules;
    auto append = [&rules](const std::optional<fs::path>& source) {
        if (!source) return;
        if (auto file = read_bounded_file(*source, kExcludeFileLimit)) {
            rules += file->bytes;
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
// folder replaced at the same path; files are compared by content, so a rewrite within
// the same clock tick at the same size is seen too. Every file is opened without
// following a link as its last component. The scratch folder itself is never reused:
// each question gets a fresh one, so nothing a caller did in one can reach another.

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
        auto bytes = base::read_file_bounded(path, limit, base::FollowLinks::No);
        if (!bytes) {
            if (bytes.error().kind != base::FileErrorKind::NotFound) return false;
            hash_.add("absent");
            if (kept) kept->reset();
            return true;
        }
        hash_.add("present").add(*bytes);
        if (kept) *kept = std::move(*bytes);
        return true;
    }
    base::Sha256Digest finish() { return hash_.finish(); }

private:
    base::FramedSha256 hash_;
};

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
    if (!loose && !digest.content(basis.common_dir / "packed-refs", kPackedRefsLimit)) return std::nullopt;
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
            const base::Sha256Digest bytes = base::sha256(index->bytes);
            const std::optional<bool> verdict = kept_index_verdict(scratch.work_tree(), format, bytes);
            const bool known_unreadable = verdict.has_value() && !*verdict;
            if (!known_unreadable &&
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
      head_commit_(std::move(other.head_commit_)) {
    other.git_dir_.clear();
}

ScratchRepository& ScratchRepository::operator=(ScratchRepository&& other) noexcept {
    if (this != &other) {
        release();
        git_dir_ = std::move(other.git_dir_);
        work_tree_ = std::move(other.work_tree_);
        head_commit_ = std::move(other.head_commit_);
        other.git_dir_.clear();
    }
    return *this;
}

void ScratchRepository::release() {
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
    CheckoutFacts facts = TRY(ask_checkout(checkout));
    if (!is_git_object_id(facts.head)) return base::fail(UntrustedGitError::git_failed);
    auto objects = canonicalize_plain_path(facts.common_dir / "objects");
    std::error_code ec;
    if (!objects || !fs::is_directory(*objects, ec)) return base::fail(UntrustedGitError::git_failed);
    const std::string format = facts.format.value_or("sha1");

    ScratchFolder folder = TRY(new_scratch_dir_name());
    const fs::path& dir = folder.path();
    TRY(make_dirs(dir / "objects" / "info"));
    TRY(make_dirs(dir / "refs" / "heads"));
    TRY(make_dirs(dir / "refs" / "tags"));
    if (format == "sha256")
        TRY(write_file_in(dir, "config", kSha256Config));
    else if (format == "sha1")
        TRY(write_file_in(dir, "config", kSha1Config));
    else
        return base::fail(UntrustedGitError::git_failed);
    TRY(write_file_in(dir, "HEAD", facts.head + "\n"));
    if (!base::is_valid_utf8(objects->native())) return base::fail(UntrustedGitError::git_failed);
    TRY(write_file_in(dir / "objects" / "info", "alternates", objects->native() + "\n"));
    TRY(make_dirs(dir / "info"));
    TRY(write_file_in(dir / "info", "exclude", gather_exclude_rules(facts.common_dir)));

    // From here the repository value owns the folder and removes it on every outcome.
    ScratchRepository scratch(folder.release(), checkout, std::move(facts.head));
    TRY(fill_scratch_index(scratch, facts.index_path, format));
    return scratch;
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
