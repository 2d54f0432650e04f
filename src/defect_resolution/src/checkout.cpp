/*
 * Reports what has changed in the user's checkout at and beside a given list of paths. The paths
 * are checked first, then git status, run through a scratch repository, sorts entries into changed
 * and new. Changed files are answered with one patch against HEAD, new ones with their text, and
 * both draw on one byte budget. Whatever is cut or left out sets `truncated`, and no changes at
 * all gives an empty optional.
 */
#include "zorva/defect_resolution/checkout.hpp"

#include <fcntl.h>

#include <algorithm>
#include <set>

#include "beneath.hpp"
#include "zorva/base/text.hpp"
#include "zorva/base/unique_fd.hpp"
#include "zorva/defect_resolution/probes.hpp"
#include "zorva/git/scratch.hpp"

namespace zorva::defect_resolution {

namespace fs = std::filesystem;

namespace {

// "src/a.cpp" gives "src"; a file at the top gives the empty string, which stands for the
// checkout's root.
std::string folder_of(std::string_view path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

// The literal prefix makes git take "*", "?" and "[" in a file name as themselves and not as a
// pattern.
std::string literal(std::string_view path) { return ":(literal)" + std::string(path); }
std::string literal_folder(const std::string& folder) { return folder.empty() ? ":(literal)." : literal(folder + "/"); }

// The longest prefix of at most MAX bytes that ends on a character boundary.
std::string_view cut_at_boundary(std::string_view text, std::size_t max) {
    if (text.size() <= max) return text;
    // text[cut] is the first byte dropped; while it continues a character, the cut moves back.
    // "aé" is 3 bytes, so a limit of 2 lands inside the é and leaves "a".
    std::size_t cut = max;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

}  // namespace

bool is_safe_relative_path(std::string_view path) {
    if (path.empty() || path.size() > 4096 || path.front() == '/') return false;
    if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return false;
    std::size_t at = 0;
    while (true) {
        std::size_t slash = path.find('/', at);
        std::string_view part = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
        // Parts are compared whole, so ".gitignore" passes while ".git" is refused at any depth.
        // The empty part also rules out "a//b" and a trailing slash.
        if (part.empty() || part == "." || part == ".." || part == ".git") return false;
        if (slash == std::string_view::npos) return true;
        at = slash + 1;
    }
}

git::GitResult<std::optional<CheckoutChangesReply>> collect_checkout_changes(const fs::path& checkout,
                                                                             const std::vector<std::string>& paths) {
    if (paths.empty() || paths.size() > kMaxCheckoutPaths) return base::fail(git::UntrustedGitError::invalid);
    for (const std::string& path : paths)
        if (!is_safe_relative_path(path)) return base::fail(git::UntrustedGitError::invalid);
    const std::set<std::string> requested(paths.begin(), paths.end());
    std::set<std::string> folders;
    for (const std::string& path : paths) folders.insert(folder_of(path));
    // What a stalled git run would come to after its whole deadline, at once.
    if (!git_reads_only_plain_files_in(checkout, std::vector<std::string>(folders.begin(), folders.end())))
        return base::fail(git::UntrustedGitError::git_failed);
    auto scratch = TRY(git::create_scratch_repository(checkout));

    // NUL separators keep odd names unquoted, --no-renames keeps each entry to a single path, and
    // listing all untracked files names those inside a new folder instead of the folder alone.
    git::GitArgs status = {"-c", "core.quotepath=off", "status", "--porcelain=v1", "-z",
                           "--untracked-files=all", "--no-renames", "--"};
    for (const std::string& path : paths) status.push_back(literal(path));
    for (const std::string& folder : folders) status.push_back(literal_folder(folder));
    const std::string listing = TRY(git::run_git_in_scratch(scratch, status));

    std::set<std::string> changed, fresh;
    std::string_view rest = listing;
    while (!rest.empty()) {
        std::size_t nul = rest.find('\0');
        std::string_view entry = rest.substr(0, nul);
        rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
        // An entry is two status letters, a space and the path, so three bytes or fewer hold no
        // name.
        if (entry.size() <= 3) continue;
        const char x = entry[0], y = entry[1];
        const std::string path(entry.substr(3));
        const bool listed = requested.contains(path);
        // The folder patterns also match deeper levels, so the parent is compared here: for
        // "src/a.cpp", "src/b.cpp" is beside it and "src/x/c.cpp" isn't.
        const bool beside = folders.contains(folder_of(path));
        // Untracked and added files count when listed or beside a listed one, since a fix may
        // bring files nobody named. Other changes count only for listed paths, which leaves out
        // the user's edits to neighbouring files.
        if (x == '?' && y == '?') {
            if (listed || beside) fresh.insert(path);
        } else if (x == 'A' || y == 'A') {
            if (listed || beside) changed.insert(path);
        } else if (x != '!' && x != '?' && listed) {
            changed.insert(path);
        }
    }
    if (changed.empty() && fresh.empty()) return std::optional<CheckoutChangesReply>();

    CheckoutChangesReply out;
    out.head = scratch.head_commit();
    // Without this test an empty path list would make git diff the whole checkout.
    if (!changed.empty()) {
        git::GitArgs diff = {"-c", "core.quotepath=off", "diff", "--no-color", "--no-renames", "--no-ext-diff",
                             "--no-textconv", "HEAD", "--"};
        for (const std::string& path : changed) diff.push_back(literal(path));
        const std::string patch = TRY(git::run_git_in_scratch(scratch, diff));
        std::string_view kept = cut_at_boundary(patch, kCheckoutBudget);
        out.truncated = kept.size() < patch.size();
        out.patch = std::string(kept);
    }

    // Can't go below zero, because the patch was cut to the same budget.
    std::size_t budget = kCheckoutBudget - out.patch.size();
    base::UniqueFd root(::open(checkout.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const std::string& path : fresh) {
        if (out.newFiles.size() == kMaxNewFiles) {
            out.truncated = true;
            break;
        }
        NewFileContent file{path, std::nullopt};
        auto fd = root.get() >= 0 ? detail::open_regular_beneath(root.get(), path, false) : std::nullopt;
        auto text = fd ? detail::read_up_to(fd->get(), budget) : std::nullopt;
        // A file that is missing, too big, not UTF-8 or holds a NUL is still listed, without
        // content. It uses none of the budget: with 100 bytes left, a 150-byte file is skipped and
        // a later 40-byte one still fits.
        if (text && text->size() <= budget && base::is_valid_utf8(*text) &&
            text->find('\0') == std::string::npos) {
            budget -= text->size();
            file.content = std::move(*text);
        } else {
            out.truncated = true;
        }
        out.newFiles.push_back(std::move(file));
    }

    // Changed paths come first, so when the list is over its limit the new files at the end are
    // dropped first.
    out.files.assign(changed.begin(), changed.end());
    out.files.insert(out.files.end(), fresh.begin(), fresh.end());
    if (out.files.size() > kMaxCheckoutFiles) {
        out.files.resize(kMaxCheckoutFiles);
        out.truncated = true;
    }
    return std::optional<CheckoutChangesReply>(std::move(out));
}

}  // namespace zorva::defect_resolution
