/*
 * Works out how far a resolution's fix has come: whether its worktree holds uncommitted work, how
 * many commits its branch has beyond the user's checkout, and whether those changes are already in
 * that checkout. The worktree is examined through a scratch repository, after a check that git
 * would read only plain files there, while the commit comparisons run in the recorded repository
 * root. A resolution without a worktree on its branch has no status, which is not an error.
 */
#include "zorva/defect_resolution/status.hpp"

#include <charconv>

#include "zorva/base/text.hpp"
#include "zorva/defect_resolution/probes.hpp"
#include "zorva/defect_resolution/worktree.hpp"
#include "zorva/git/queries.hpp"
#include "zorva/git/scratch.hpp"

namespace zorva::defect_resolution {

namespace {

// Accepts one leading plus sign, which from_chars would refuse, and requires the whole text to be
// used: "12" with a newline gives 12, while empty text, "-1", "3x" and 4294967296 give nothing.
std::optional<std::uint32_t> read_count(std::string_view text) {
    text = base::trim_white_space(text);
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

// Adds link_out to the kinds stored in the record when links leading out are present now; kinds
// already recorded are never taken away.
git::GitResult<std::set<LeftOutKind>> left_out_in(const DefectResolutionRecordV1& record,
                                                  const std::set<std::string>& escaping) {
    std::set<LeftOutKind> kinds = record.leftOut;
    if (!escaping.empty()) kinds.insert(LeftOutKind::link_out);
    return kinds;
}

}  // namespace

git::GitResult<std::set<LeftOutKind>> current_left_out(const DefectResolutionRecordV1& record) {
    auto worktree = resolution_worktree_on_branch(record);
    // With no worktree to look at, the recorded kinds are all that is known.
    if (!worktree) return record.leftOut;
    if (!git_reads_only_plain_files(*worktree, record.repositoryRoot)) return base::fail(git::UntrustedGitError::git_failed);
    auto scratch = TRY(git::create_scratch_repository(*worktree));
    return left_out_in(record, TRY(git::list_escaping_untracked_links(scratch)));
}

git::GitResult<std::optional<ResolutionFixStatus>> apply_status(const DefectResolutionRecordV1& record) {
    auto worktree = resolution_worktree_on_branch(record);
    if (!worktree) return std::optional<ResolutionFixStatus>();
    // The branch name becomes part of git arguments below, so its form is checked before any git
    // command runs.
    if (!git::is_safe_revision(record.branch)) return base::fail(git::UntrustedGitError::invalid);
    // What a stalled git run would come to after its whole deadline, at once.
    if (!git_reads_only_plain_files(*worktree, record.repositoryRoot)) return base::fail(git::UntrustedGitError::git_failed);
    auto scratch = TRY(git::create_scratch_repository(*worktree));
    const std::set<std::string> escaping = TRY(git::list_escaping_untracked_links(scratch));
    // With -z the entries end in a zero byte and paths are not quoted, and --untracked-files=all
    // names each new file instead of its directory. Both are needed for paths to match the names
    // in escaping.
    const std::string status = TRY(git::run_git_in_scratch(
        scratch, {"-c", "core.quotepath=off", "status", "--porcelain", "-z", "--untracked-files=all"}));
    bool uncommitted = false;
    std::string_view rest = status;
    // One piece of remaining work settles the question, so the loop stops at the first.
    while (!rest.empty() && !uncommitted) {
        std::size_t nul = rest.find('\0');
        std::string_view entry = rest.substr(0, nul);
        rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
        if (entry.empty()) continue;
        // A link leading out is set aside (leftOut says so); anything else, an ordinary
        // new file included, is work the worktree still holds.
        uncommitted = !(entry.starts_with("?? ") && escaping.contains(std::string(entry.substr(3))));
    }

    const std::filesystem::path checkout(record.repositoryRoot);
    const std::string ref = "refs/heads/" + record.branch;
    // Counts the commits reachable from the branch but not from the checkout's HEAD.
    auto ahead = read_count(TRY(git::run_untrusted_git(checkout, {"rev-list", "--count", "HEAD.." + ref})));
    if (!ahead) return base::fail(git::UntrustedGitError::git_failed);
    bool brought_in = false;
    // When the branch tip is an ancestor of HEAD, its commits are all in the checkout, and only
    // uncommitted work can stand in the way.
    if (TRY(git::check_ancestry(checkout, ref, "HEAD"))) {
        brought_in = !uncommitted;
    } else {
        // Otherwise compare by content: git cherry marks a commit with "-" when HEAD's side has an
        // equal patch and with "+" when it has not, so picked or rebased commits count. One "-"
        // line and one "+" line give false.
        const std::string cherry = TRY(git::run_untrusted_git(checkout, {"cherry", "HEAD", ref}));
        // Tracks that at least one line was seen, so that empty output does not pass as everything
        // present.
        bool any = false, all_present = true;
        std::string_view lines = cherry;
        while (!lines.empty()) {
            std::size_t lf = lines.find('\n');
            std::string_view line = lines.substr(0, lf);
            lines = lf == std::string_view::npos ? std::string_view() : lines.substr(lf + 1);
            if (line.empty()) continue;
            any = true;
            if (!line.starts_with('-')) all_present = false;
        }
        brought_in = any && all_present && !uncommitted;
    }

    ResolutionFixStatus out{record.groupId, record.resolutionId, record.branch, record.baseCommit,
                            uncommitted,    *ahead,              brought_in,    {}};
    out.leftOut = TRY(left_out_in(record, escaping));
    return std::optional<ResolutionFixStatus>(std::move(out));
}

}  // namespace zorva::defect_resolution
