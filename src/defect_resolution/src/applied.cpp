/*
 * Checks the agent's report that a fix was applied to the user's checkout and turns it into
 * results to record. The report is first parsed strictly; a reported commit is then tested with
 * git against the checkout's current branch, the record's base commit and the files the fix
 * changed in its worktree. What the agent can correct comes back as a refusal with a message,
 * while a git failure is an error of its own. From the outcome a fix commit is chosen, and that
 * commit is written out once for every defect of the record.
 */
#include "zorva/defect_resolution/applied.hpp"

#include "zorva/base/text.hpp"
#include "zorva/defect_resolution/checkout.hpp"
#include "zorva/defect_resolution/probes.hpp"
#include "zorva/defect_resolution/reports.hpp"
#include "zorva/defect_resolution/worktree.hpp"
#include "zorva/git/queries.hpp"
#include "zorva/git/worktree.hpp"

namespace zorva::defect_resolution {

namespace json = base::json;
namespace fs = std::filesystem;

namespace {

// Takes lower-case digits only, between 7 and 40 of them. Names such as "HEAD", options and ranges
// cannot pass, which is what lets the text go into a git argument.
bool is_short_hex(std::string_view text) {
    if (text.size() < 7 || text.size() > 40) return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

AgentRefusal refused(std::string message) { return {std::string(kAppliedRefused), std::move(message)}; }

// The fix's changed paths in its worktree; none when the worktree is no longer on its
// branch. A worktree that is there but cannot be listed is a failure, never "no files": the
// check of the reported commit against them must not be skipped for it.
git::GitResult<std::optional<std::vector<std::string>>> fix_files(const DefectResolutionRecordV1& record) {
    // An empty optional means the worktree is no longer the resolution's own; callers then go on
    // without a file list.
    auto worktree = resolution_worktree_on_branch(record);
    if (!worktree) return std::optional<std::vector<std::string>>();
    // This comes before the listing, so git isn't run to list a worktree that fails the check; the
    // caller gets a git failure instead.
    if (!git_reads_only_plain_files(*worktree, record.repositoryRoot)) return base::fail(git::UntrustedGitError::git_failed);
    const git::WorktreeChanges changes = TRY(git::collect_worktree_changes(*worktree, record.baseCommit));
    std::vector<std::string> paths;
    for (const auto& file : changes.files) paths.push_back(file.path);
    return std::optional(std::move(paths));
}

}  // namespace

std::optional<AppliedOperation> parse_report_applied_op(const json::Value& op) {
    if (string_member(op, "operation") != "report_applied") return std::nullopt;
    // One unknown member rejects the whole operation, so a misspelt "commit" is turned down
    // instead of being ignored.
    for (const json::Member& m : op.as_object())
        if (m.key != "operation" && m.key != "outcome" && m.key != "commit" && m.key != "detail") return std::nullopt;
    auto outcome_text = string_member(op, "outcome");
    auto outcome = outcome_text ? parse_applied_outcome(*outcome_text) : std::nullopt;
    if (!outcome) return std::nullopt;
    AppliedOperation out{*outcome, std::nullopt, {}};
    // A missing commit is allowed here and judged against the outcome further down; one that is
    // present must be a well-formed hash.
    if (const json::Value* commit = op.find("commit")) {
        if (!commit->is_string() || !is_short_hex(commit->as_string())) return std::nullopt;
        out.commit = commit->as_string();
    }
    BoundedMember detail = bounded_json_string(op, "detail");
    // The detail is required: a missing one and an invalid one are both rejected.
    if (!std::holds_alternative<std::string>(detail)) return std::nullopt;
    out.detail = std::get<std::string>(detail);
    // A commit must come with "applied" and with no other outcome: "applied" without one is
    // rejected, and so is "blocked" or "already_present" with one.
    if (out.commit.has_value() != (out.outcome == AppliedOutcome::applied)) return std::nullopt;
    return out;
}

// The order of the checks matters: the hash is resolved before its ancestry is asked, and a single
// parent is established before the diff against that parent. The messages quote the hash as it was
// reported, while git is given the full one.
git::GitResult<AppliedCheck> check_applied_commit(const DefectResolutionRecordV1& record, std::string_view commit) {
    const fs::path checkout(record.repositoryRoot);
    const std::string reported(commit);
    // With a detached HEAD there is no symbolic ref and this command fails, which becomes a
    // refusal the agent can act on.
    auto head_branch = git::run_untrusted_git(checkout, {"symbolic-ref", "--quiet", "--short", "HEAD"});
    if (!head_branch)
        return AppliedCheck(refused(
            "The checkout isn't on a branch, so the commit can't be on its current branch. Report blocked and say so."));
    const std::string branch(base::trim_white_space(*head_branch));
    // The reported text is hex of 7 to 40 digits (the reader saw to it): no option, no range.
    auto resolved = is_short_hex(reported)
                        ? git::run_untrusted_git(checkout, {"rev-parse", "--verify", "--quiet", reported + "^{commit}"})
                        : git::GitResult<std::string>(base::fail(git::UntrustedGitError::invalid));
    // This covers an unknown hash, a prefix that fits several objects and a hash naming something
    // other than a commit, since "^{commit}" demands one.
    if (!resolved)
        return AppliedCheck(refused("There is no commit " + reported + " in the checkout. Report the hash of the commit you made on " +
                                    branch + "."));
    const std::string full(base::trim_white_space(*resolved));
    if (!TRY(git::check_ancestry(checkout, full, "HEAD")))
        return AppliedCheck(refused("Commit " + reported + " isn't on " + branch + ", the checkout's current branch. Report the commit you made on " +
                                    branch + "."));
    // A commit already reachable from the base was there when the resolution started, so it cannot
    // hold the fix even though it is on the branch.
    if (TRY(git::check_ancestry(checkout, full, record.baseCommit)))
        return AppliedCheck(refused("Commit " + reported + " was on " + branch +
                                    " before the fix was made, so it isn't the fix. Report the commit you made."));
    // The line holds the commit followed by its parents, so an ordinary commit gives 2 words and a
    // merge 3 or more. A commit without a parent gives 1 and is refused too.
    const std::string parents = TRY(git::run_untrusted_git(checkout, {"rev-list", "--parents", "-n", "1", full}));
    std::size_t words = 0;
    for (std::string_view rest = parents; !base::trim_white_space(rest).empty();) {
        rest = base::trim_white_space(rest);
        ++words;
        std::size_t space = rest.find_first_of(" \t\n");
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space);
    }
    if (words != 2)
        return AppliedCheck(refused("Commit " + reported + " is a merge. Apply the fix as one ordinary commit of your own changes."));
    // NUL-separated, so a name holding a quote, a backslash, a tab or a line feed comes as
    // it is, not quoted, and compares with the fix's files.
    const std::string listed = TRY(git::run_untrusted_git(
        checkout, {"diff-tree", "--no-commit-id", "--name-only", "-r", "--no-renames", "-z", full}));
    std::vector<std::string> paths;
    for (std::string_view name : git::split_nul_pieces(listed)) paths.emplace_back(name);
    // Skipped when the worktree has left its branch or the fix lists no files, as there is nothing
    // to compare with then. A failed listing returns an error instead.
    if (auto files = TRY(fix_files(record)); files && !files->empty() && !touches_listed_folder(paths, *files))
        return AppliedCheck(refused("Commit " + reported + " changes none of the fix's files (" + joined_by_comma(*files) +
                                    ") or anything beside them. Report the commit that applies this fix."));
    // Still needed after the file check, which may have been skipped: an empty commit would
    // otherwise get through.
    if (paths.empty())
        return AppliedCheck(refused("Commit " + reported + " changes nothing. Report the commit that applies this fix."));
    // "^" names the first parent, which is known to exist because exactly two words were counted
    // above.
    const git::LeftOutChanges left_out =
        TRY(git::diff_tree_entries(git::plain_git_command_builder(checkout), full + "^", full, {}));
    // Only the link kind leads to a refusal; entries left out for another kind don't stop the
    // commit.
    for (const auto& [path, kind] : left_out)
        if (kind == git::LeftOutKind::link)
            return AppliedCheck(refused("Commit " + reported + " adds " + path +
                                        ", a link to a folder outside the checkout, and Vorlan never applies one. Don't undo the commit; report blocked and say so."));
    const std::string short_commit(
        base::trim_white_space(TRY(git::run_untrusted_git(checkout, {"rev-parse", "--short", full}))));
    return AppliedCheck(AppliedCommit{full, short_commit, branch});
}

std::optional<FixCommit> applied_fix_commit(const DefectResolutionRecordV1& record, AppliedOutcome outcome,
                                            const std::optional<std::string>& commit) {
    // A blocked fix has no commit to record. An applied one uses the reported commit, and
    // already_present falls through to the checkout's HEAD, where the change is taken to be.
    if (outcome == AppliedOutcome::blocked) return std::nullopt;
    if (outcome == AppliedOutcome::applied) {
        if (!commit) return std::nullopt;
        return FixCommit{*commit, false};
    }
    const fs::path checkout(record.repositoryRoot);
    auto head = git::run_untrusted_git(checkout, {"rev-parse", "--verify", "HEAD^{commit}"});
    if (!head) return std::nullopt;
    FixCommit fix{std::string(base::trim_white_space(*head)), false};
    // When the fix's files can't be had, HEAD is still returned and `uncommitted` stays false.
    if (auto files = fix_files(record); files && *files) {
        // One odd name among the fix's paths must not fail the whole probe: keep the safe ones.
        std::vector<std::string> paths;
        for (const std::string& path : **files) {
            // The probe rejects a list that is too long, empty or holds an unacceptable path, so
            // the list is capped, filtered and checked for emptiness before the call.
            if (paths.size() == kMaxCheckoutPaths) break;
            if (is_safe_relative_path(path)) paths.push_back(path);
        }
        if (!paths.empty()) {
            auto changes = collect_checkout_changes(checkout, paths);
            // True only when the probe succeeded and found changes. New files beside the fix's own
            // count as well, since the probe reports those too.
            fix.uncommitted = changes && changes->has_value();
        }
    }
    return fix;
}

std::optional<std::vector<json::Value>> fixed_defect_results(const DefectResolutionRecordV1& record,
                                                             const FixCommit& fix) {
    // Needs the full 40-digit hash: an abbreviation or a 64-digit SHA-256 id gives none. A record
    // without defects gives an empty list instead.
    if (fix.commit.size() != 40 || !is_commit_id(fix.commit)) return std::nullopt;
    std::vector<json::Value> out;
    for (const std::string& id : record.defectIds) {
        json::Value::Object members{{"commitSha", json::Value(fix.commit)},
                                    {"defectId", json::Value(id)},
                                    {"result", json::Value(std::string("green_after_fix"))}};
        // Written only when true, and last, which keeps the members in name order.
        if (fix.uncommitted) members.push_back({"uncommitted", json::Value(true)});
        out.emplace_back(std::move(members));
    }
    return out;
}

}  // namespace zorva::defect_resolution
