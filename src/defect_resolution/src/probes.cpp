#include "zorva/defect_resolution/probes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "beneath.hpp"
#include "zorva/base/text.hpp"
#include "zorva/base/unique_fd.hpp"
#include "zorva/defect_resolution/record.hpp"
#include "zorva/git/scratch.hpp"

namespace zorva::defect_resolution {

namespace fs = std::filesystem;

NormalizedSha256& NormalizedSha256::update(std::string_view piece) {
    std::size_t start = 0;
    if (pending_cr_ && !piece.empty()) {
        if (piece.front() != '\n') hash_.update("\r");
        pending_cr_ = false;
    }
    for (std::size_t i = 0; i < piece.size(); ++i) {
        if (piece[i] != '\r') continue;
        if (i + 1 == piece.size()) {
            hash_.update(piece.substr(start, i - start));
            pending_cr_ = true;
            return *this;
        }
        if (piece[i + 1] == '\n') {
            hash_.update(piece.substr(start, i - start));
            start = i + 1;
        }
    }
    hash_.update(piece.substr(start));
    return *this;
}

std::string NormalizedSha256::finish() {
    if (pending_cr_) hash_.update("\r");
    pending_cr_ = false;
    return base::digest_hex(hash_.finish());
}

std::string normalized_text_sha256(std::string_view text) { return NormalizedSha256().update(text).finish(); }

namespace {

// Status, diffs and listings of a folder the agent works in run in a private scratch
// repository over it: the folder's own configuration could name a clean filter or a
// process filter that git would start to compare a changed file, and its index lock is
// not ours to take.
git::GitResult<std::string> scratch_git(const fs::path& folder, const git::GitArgs& args) {
    auto scratch = TRY(git::create_scratch_repository(folder));
    return git::run_git_in_scratch(scratch, args);
}

}  // namespace

bool has_tracked_changes(const fs::path& folder) {
    auto out = scratch_git(folder, {"status", "--porcelain", "--untracked-files=no"});
    return out && !base::trim_white_space(*out).empty();
}

git::GitResult<std::string> worktree_head_commit(const fs::path& folder) {
    return git::run_untrusted_git(folder, {"rev-parse", "HEAD"});
}

namespace {

std::string digest_below(int root_fd, const std::string& relative) {
    if (root_fd < 0) return std::string(kMissingDigest);
    auto file = detail::open_regular_beneath(root_fd, relative, true);
    if (!file) return std::string(kMissingDigest);
    NormalizedSha256 hash;
    char buffer[65536];
    while (true) {
        ssize_t n = ::read(file->get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::string(kMissingDigest);
        if (n == 0) break;
        hash.update(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    return hash.finish();
}

std::string_view folder_of(std::string_view path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return {};
    return path.substr(0, slash);
}

}  // namespace

std::map<std::string, std::string> test_file_digests(const fs::path& worktree, const std::set<std::string>& first,
                                                     const std::set<std::string>& second,
                                                     const std::vector<std::string>& list) {
    base::UniqueFd root(::open(worktree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::map<std::string, std::string> out;
    auto add = [&](const std::string& path) { out[path] = digest_below(root.get(), path); };
    for (const std::string& path : first) add(path);
    for (const std::string& path : second) add(path);
    for (const std::string& path : list) add(path);
    return out;
}

bool touches_listed_folder(const std::vector<std::string>& changed, const std::vector<std::string>& listed) {
    for (const std::string& c : changed)
        for (const std::string& l : listed)
            if (c == l || folder_of(c) == folder_of(l)) return true;
    return false;
}

std::string strip_verbatim_prefix(std::string_view path) {
    if (path.size() >= 6 && path.starts_with("\\\\?\\") && path[5] == ':' && base::is_valid_utf8(path))
        return std::string(path.substr(4));
    return std::string(path);
}

std::string display_path_text(const fs::path& path) { return strip_verbatim_prefix(path.native()); }

namespace {

std::vector<std::string> untracked_in(const git::GitResult<git::ScratchRepository>& scratch) {
    std::vector<std::string> out;
    if (!scratch) return out;
    auto listed = git::run_git_in_scratch(*scratch, {"ls-files", "--others", "--exclude-standard", "-z"});
    if (!listed) return out;
    std::string_view rest = *listed;
    while (!rest.empty() && out.size() < kMaxUntrackedFiles) {
        std::size_t nul = rest.find('\0');
        std::string_view piece = rest.substr(0, nul);
        if (!piece.empty()) out.emplace_back(piece);
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
    }
    return out;
}

bool only_tests_changed_in(const git::GitResult<git::ScratchRepository>& scratch, std::string_view base,
                           const std::set<std::string>& test_paths) {
    if (!scratch || !is_commit_id(base)) return false;
    auto diff = git::run_git_in_scratch(
        *scratch, {"-c", "core.quotepath=off", "diff", "--name-only", "--no-renames", std::string(base), "--"});
    if (!diff) return false;
    std::string_view rest = *diff;
    while (!rest.empty()) {
        std::size_t lf = rest.find('\n');
        std::string_view line = base::trim_white_space(rest.substr(0, lf));
        if (!line.empty() && !test_paths.contains(std::string(line))) return false;
        if (lf == std::string_view::npos) break;
        rest.remove_prefix(lf + 1);
    }
    return true;
}

}  // namespace

std::vector<std::string> untracked_files(const fs::path& worktree) {
    return untracked_in(git::create_scratch_repository(worktree));
}

bool only_tests_changed(const fs::path& worktree, std::string_view base, const std::set<std::string>& test_paths) {
    if (!is_commit_id(base)) return false;
    return only_tests_changed_in(git::create_scratch_repository(worktree), base, test_paths);
}

RedReportProbe probe_red_report(const fs::path& worktree, std::string_view base,
                                const std::set<std::string>& test_paths) {
    auto scratch = git::create_scratch_repository(worktree);
    return {untracked_in(scratch), only_tests_changed_in(scratch, base, test_paths)};
}

}  // namespace zorva::defect_resolution
