#include "zorva/git/scratch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

bool copy_checkout_index(const ScratchRepository& scratch, const fs::path& index_path) {
    auto index = read_bounded_file(index_path, kIndexFileLimit);
    if (!index) return false;
    return write_new_file_with_mtime(scratch.git_dir() / "index", index->bytes, index->modified);
}

bool check_scratch_index(const ScratchRepository& scratch) {
    auto status = run_git_status(git_command_in_scratch(scratch).append({"ls-files", "--cached", "-z"}));
    return status && *status == 0;
}

GitResult<void> fill_scratch_index(const ScratchRepository& scratch, const std::optional<fs::path>& index_path) {
    if (index_path && copy_checkout_index(scratch, *index_path) && check_scratch_index(scratch)) return {};
    ::unlink((scratch.git_dir() / "index").c_str());
    auto status = TRY(run_git_status(git_command_in_scratch(scratch).append({"read-tree", "HEAD"})));
    if (status != 0) return base::fail(UntrustedGitError::git_failed);
    return {};
}

// What creation needs to know about the checkout, each answer exactly as its own
// rev-parse query gives it.
struct CheckoutFacts {
    std::string head;                     // trimmed, not yet checked
    fs::path common_dir;                  // joined to the checkout when relative
    std::optional<std::string> format;    // trimmed; nothing when the query failed
    std::optional<fs::path> index_path;   // nothing when the query failed
};

// All four questions in one rev-parse run: each option prints one line, in order, and the
// verified commit comes last. Nothing unless git exits 0 with exactly four lines (a path
// holding a line feed gives more), so every unusual answer is left to the separate runs.
std::optional<CheckoutFacts> ask_checkout_at_once(const fs::path& checkout) {
    auto printed = run_untrusted_git(checkout, {"rev-parse", "--git-common-dir", "--show-object-format", "--git-path",
                                                "index", "--verify", "HEAD^{commit}"});
    if (!printed || !printed->ends_with('\n')) return std::nullopt;
    std::vector<std::string_view> lines;
    std::string_view rest(*printed);
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        lines.push_back(rest.substr(0, end));
        rest.remove_prefix(end + 1);
    }
    if (lines.size() != 4) return std::nullopt;
    return CheckoutFacts{into_trimmed_string(lines[3]), resolve_git_path(checkout, lines[0]),
                         into_trimmed_string(lines[1]), resolve_git_path(checkout, lines[2])};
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

// Git processes dominate the cost of a scratch repository, so the checkout is asked once;
// the separate queries remain for whatever the combined run cannot answer cleanly.
GitResult<CheckoutFacts> ask_checkout(const fs::path& checkout) {
    if (auto facts = ask_checkout_at_once(checkout)) return std::move(*facts);
    return ask_checkout_one_by_one(checkout);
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
    TRY(fill_scratch_index(scratch, facts.index_path));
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
    return into_trimmed_string(TRY(run_untrusted_git(checkout, {"rev-parse", "HEAD"})));
}

GitResult<std::string> branch_tip_commit(const fs::path& checkout, std::string_view branch) {
    if (!is_safe_revision(branch)) return base::fail(UntrustedGitError::invalid);
    return into_trimmed_string(TRY(
        run_untrusted_git(checkout, {"rev-parse", "--verify", "refs/heads/" + std::string(branch) + "^{commit}"})));
}

}  // namespace zorva::git
