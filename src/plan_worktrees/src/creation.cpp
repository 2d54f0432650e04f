/*
 * Creates a branch and worktree for a plan at a place derived from its project and slug, and
 * returns the reservation. A creation first claims the place, settles what an earlier noted
 * attempt left, and writes its own note before git changes anything, so an interrupted run can be
 * recognised later. If provisioning fails in a general way, an existing worktree may be adopted
 * instead; otherwise the new branch is deleted when nothing uses it. Validation comes before the
 * catalog is opened.
 */
#include "zorva/plan_worktrees/creation.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "quenox/git/ref_names.hpp"
#include "quenox/storage/projects.hpp"
#include "quenox/worktree-ops/locations.hpp"
#include "quenox/worktree-ops/provision.hpp"
#include "zorva/base/digest.hpp"
#include "zorva/base/files.hpp"
#include "zorva/base/runtime.hpp"
#include "zorva/base/text.hpp"
#include "zorva/git/command.hpp"
#include "zorva/git/queries.hpp"
#include "zorva/git/scratch.hpp"
#include "zorva/plan_worktrees/leftovers.hpp"

namespace zorva::plan_worktrees {
namespace {

namespace fs = std::filesystem;
using git::UntrustedGitError;

// Writes one byte as four characters: 0x0a becomes \x0a.
void append_hex_escape(std::string& out, unsigned char byte) { out += fmt::format("\\x{:02x}", byte); }

// The options every plan worktree is provisioned with.
quenox::ProvisionOptions plan_worktree_options() {
    quenox::ProvisionOptions options;
    options.setup = quenox::SetupPolicy::Never;
    options.freshen = false;
    options.skip_include_copy = true;
    options.owner_reconciliation = true;
    return options;
}

bool branch_exists(const fs::path& checkout, std::string_view branch) {
    // The full refs/heads/ name keeps a tag or remote branch of the same short name from counting
    // as a match.
    return git::run_untrusted_git(checkout, {"rev-parse", "--verify", "--quiet", "refs/heads/" + std::string(branch)})
        .has_value();
}

void log_engine_failure(std::string_view text) {
    // The text is escaped before the newline is added, so a message with line breaks still fills
    // one log line. The line goes out in a single write and is flushed at once.
    std::string line = std::string(kCreateLogPrefix) + escape_log_text(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

// Walks the text one UTF-8 step at a time. Backslashes are doubled so that a literal \x0a in the
// input reads differently from an escaped newline: the first gives \\x0a, the second \x0a. Other
// valid, non-control characters pass unchanged.
std::string escape_log_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t at = 0;
    while (at < text.size()) {
        base::Utf8Step step = base::decode_scalar(text.substr(at));
        if (!step.valid) {
            // Malformed bytes are kept visible one by one, so a lone 0xff becomes \xff. The loop
            // relies on a step covering at least one byte, invalid ones included.
            for (size_t i = 0; i < step.length; ++i) append_hex_escape(out, static_cast<unsigned char>(text[at + i]));
        } else if (step.scalar == U'\\') {
            out += "\\\\";
        } else if (base::is_control(step.scalar)) {
            // Escapes the encoded bytes, not the scalar, so a control character that takes two
            // bytes gives two escapes.
            for (size_t i = 0; i < step.length; ++i) append_hex_escape(out, static_cast<unsigned char>(text[at + i]));
        } else {
            out.append(text.substr(at, step.length));
        }
        at += step.length;
    }
    return out;
}

// Root and request are taken by value because the coroutine suspends and must not depend on the
// caller's objects. The runtime may be null; the wait for the claim then blocks the calling
// thread.
boost::asio::awaitable<CatalogResult<PlanWorktreeReservation>> create_plan_worktree(PlanWorktreeRoot root,
                                                                                    PlanWorktreeCreateRequest request,
                                                                                    base::Runtime* runtime) {
    using Out = CatalogResult<PlanWorktreeReservation>;
    // Normalised first, since the project lookup, the note's path and the returned reservation all
    // use this text.
    request.repositoryRoot = normalize_root_text(request.repositoryRoot.string());
    if (!quenox::validate_branch_slug(request.slug)) co_return Out(base::fail(UntrustedGitError::invalid));
    // Lower-case digits only: an upper-case id is refused before any git runs.
    if (!git::is_git_object_id(request.baseCommit)) co_return Out(base::fail(UntrustedGitError::invalid));
    if (auto layout = git::locate_repository_layout(request.repositoryRoot); !layout)
        co_return Out(base::fail(layout.error()));
    auto opened = open_plan_worktree_catalog(root);
    if (!opened) co_return Out(base::fail(opened.error()));
    const quenox::Db catalog = std::move(*opened);
    const std::string root_text = request.repositoryRoot.string();
    if (!base::is_valid_utf8(root_text)) co_return Out(base::fail(UntrustedGitError::invalid));
    auto project = quenox::open_or_create_project(catalog, request.projectName, root_text, request.defaultBranch);
    if (!project) co_return Out(base::fail(UntrustedGitError::storage_failed));

    // The project must exist by now because its id is part of the path. Two requests with the same
    // slug in one project therefore meet at the same target and compete for one claim.
    const fs::path target = quenox::workspace_worktree_path(root.worktrees_base, project->id, request.slug);
    const quenox::HostDerivedLocator locator(root.worktrees_base);
    // One creation of a place at a time in this process; what an earlier attempt of ours
    // left there (a kill inside git's add, a run that failed half-way) goes first.
    std::optional<TargetClaim> claim;
    if (runtime) {
        // Waiting on the pool keeps the coroutine's own thread free. If the pool gives no value,
        // the claim stays empty and is treated like a wait that ran out.
        auto waiting = runtime->run_waiting(base::Waits::children, [&target] { return TargetClaim::wait_for(target, git::git_run_deadline()); });
        auto waited = co_await std::move(waiting);
        if (waited) claim = std::move(*waited);
    } else {
        claim = TargetClaim::wait_for(target, git::git_run_deadline());
    }
    if (!claim) co_return Out(base::fail(UntrustedGitError::preserved_partial));
    // The note is filed by repository and branch, not by target, so an earlier note found here can
    // name a different place. That is why its target is compared with the claimed one below.
    const fs::path note_path = creation_note_path(root, request.repositoryRoot, request.branchName);
    const CreationNote note{request.branchName, request.baseCommit, request.repositoryRoot, target};
    const std::optional<CreationNote> earlier = read_creation_note(root, note_path);
    // Kept while what it names is still there: the next start or attempt settles it again.
    const bool earlier_stays = earlier && !settle_creation_leftovers(catalog, *earlier, earlier->target == target) &&
                               !creation_left_nothing(*earlier);
    // Asked only after settling, so it sees the branches as the leftovers' cleanup left them.
    bool existed_before = branch_exists(request.repositoryRoot, request.branchName);
    // A branch an earlier attempt of ours made and left: still at its base and held by no
    // worktree, it goes, and this attempt makes it afresh. Any other is never touched.
    if (existed_before && earlier && earlier->branch == request.branchName &&
        delete_branch_if_unused(request.repositoryRoot, request.branchName, earlier->baseCommit, false))
        existed_before = false;
    // A branch that was there before is not this attempt's to clean up, so it gets no note. An
    // earlier note that stays is not overwritten either, because both would use the same path.
    const bool noting = !existed_before && !earlier_stays;
    if (noting && !write_creation_note(note_path, note))
        co_return Out(base::fail(UntrustedGitError::catalog_unavailable));
    quenox::ProvisionRequest provision{request.workspaceName, request.slug, target, locator, std::nullopt};
    auto provisioning = quenox::provision_worktree(catalog, *project, provision,
                                                   quenox::BranchSpec::new_branch(request.branchName, request.baseCommit),
                                                   plan_worktree_options(), runtime);
    auto made = co_await std::move(provisioning);
    // The note goes once the creation has ended with its worktree standing, or with nothing
    // of it left (the branch included): whatever else it left is settled by the next start
    // or the next creation of this place.
    struct NoteEnd {
        fs::path path;
        const CreationNote& note;
        // False when this attempt wrote no note, which keeps the destructor from dropping one that
        // belongs to an earlier attempt.
        bool ours;
        bool made = false;
        bool made_nothing = false;  // refused before anything was made
        // Runs on each exit below, after the branch deletion on the last path, so a branch deleted
        // there already counts as gone. Being declared after the claim, it is destroyed first, and
        // the note is dropped while the place is still claimed.
        ~NoteEnd() {
            if (ours && (made || made_nothing || creation_left_nothing(note))) forget_creation_note(path);
        }
    } note_end{note_path, note, noting};
    note_end.made = made.has_value();
    // An occupied place shares the Failed kind with other failures, so it is told apart by its
    // message text.
    note_end.made_nothing = !made && made.error().kind == quenox::ProvisionError::Kind::Failed &&
                            made.error().message.find(quenox::kOccupiedNeedsOwner) != std::string::npos;
    if (made) {
        // The engine's reported path must be the claimed one; a worktree elsewhere is refused
        // instead of being returned as this reservation.
        if (!git::paths_equal(fs::path(made->worktree_path), target))
            co_return Out(base::fail(UntrustedGitError::catalog_mismatch));
        co_return PlanWorktreeReservation{made->worktree_path, made->branch, request.baseCommit, made->id, root_text};
    }

    const quenox::ProvisionError& failure = made.error();
    switch (failure.kind) {
        case quenox::ProvisionError::Kind::Catalog: co_return Out(base::fail(UntrustedGitError::storage_failed));
        // These kinds return before adoption and branch deletion are tried, so whatever was kept
        // stays in place.
        case quenox::ProvisionError::Kind::CatalogKeptWorktree:
        case quenox::ProvisionError::Kind::SetupFailed:
            co_return Out(base::fail(UntrustedGitError::preserved_partial));
        case quenox::ProvisionError::Kind::Failed: break;
    }
    if (failure.message.find(quenox::kOccupiedNeedsOwner) != std::string::npos)
        co_return Out(base::fail(UntrustedGitError::preserved_partial));
    // The caller gets only an error code, so the engine's own words are logged here.
    log_engine_failure(failure.message);
    // Adoption is tried before the branch is deleted, because an adopted worktree needs that
    // branch. Success here turns the failed provisioning into a normal reservation.
    auto reserved = reserve_plan_worktree(root, request, false);
    if (!reserved) co_return Out(base::fail(reserved.error()));
    if (auto* adopted = std::get_if<PlanWorktreeReservation>(&*reserved)) co_return std::move(*adopted);
    (void)delete_branch_if_unused(request.repositoryRoot, request.branchName, request.baseCommit, existed_before);
    co_return Out(base::fail(UntrustedGitError::git_failed));
}

// Returns true only when git reports the deletion done. A branch that existed before, an unusable
// commit id, a failed listing or a worktree on the branch each leave it alone.
bool delete_branch_if_unused(const fs::path& checkout, std::string_view branch, std::string_view expected_commit,
                             bool existed_before) {
    if (existed_before) return false;
    // Without a proper id there is no old value to hold the deletion to.
    if (!git::is_git_object_id(expected_commit)) return false;
    const std::string ref = "refs/heads/" + std::string(branch);
    auto listed = git::run_untrusted_git(checkout, {"worktree", "list", "--porcelain"});
    if (!listed) return false;
    // Whole lines are compared, so looking for branch refs/heads/plan does not match a worktree on
    // refs/heads/plan-2.
    const std::string held = "branch " + ref;
    size_t start = 0;
    while (start <= listed->size()) {
        size_t end = listed->find('\n', start);
        // A last line with no newline is still compared; start then moves past the end and the
        // loop stops.
        if (end == std::string::npos) end = listed->size();
        if (std::string_view(*listed).substr(start, end - start) == held) return false;
        start = end + 1;
    }
    // The old value makes git delete the branch only while it still points at the base.
    auto deleted = git::run_shared_state_write(
        git::hardened_git_command(checkout).append({"update-ref", "-d", ref, std::string(expected_commit)}));
    // The value inside is the exit code, so git must both have run and have returned 0.
    return deleted && *deleted == 0;
}

}  // namespace zorva::plan_worktrees
