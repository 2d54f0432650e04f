/*
 * Answers the user's requests about defect resolutions, each a branch and worktree for fixing one
 * group of defects: preparing one, reporting on it, committing its work and removing it. Arguments
 * are checked for form before any step runs. Broker steps then read or write the records, and
 * plain git steps do most of the longer work on copies of what the broker steps returned, without
 * the broker's state. Steps of one command share one git deadline, which each puts in force with a
 * GitDeadlineScope. Failures leave as fixed identifiers, not as messages from git or the store.
 */
#include "zorva/defect_resolution/user_commands.hpp"

#include <set>
#include <variant>

#include "zorva/base/text.hpp"
#include "zorva/base/validators.hpp"
#include "zorva/git/command.hpp"
#include "zorva/git/worktree.hpp"
#include "zorva/defect_resolution/checkout.hpp"
#include "zorva/defect_resolution/probes.hpp"
#include "zorva/defect_resolution/replies.hpp"
#include "zorva/defect_resolution/status.hpp"
#include "zorva/defect_resolution/worktree.hpp"
#include "zorva/local_execution/prepare.hpp"
#include "zorva/plan_worktrees/catalog.hpp"
#include "zorva/plan_worktrees/creation.hpp"
#include "zorva/repositories/repository.hpp"

namespace zorva::defect_resolution {
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace pw = plan_worktrees;

namespace {

// Bounds the work of one status request, since apply_status may run several git commands for each
// group.
constexpr std::size_t kMaxStatusGroups = 200;
// Stands in for "owner/name" when the checkout's origin cannot be read, so a missing remote does
// not stop a preparation.
constexpr std::string_view kRepositoryLabelFallback = "repository";

Reply fail_with(std::string_view identifier) { return base::fail(std::string(identifier)); }

// Accepts 1 to max ASCII letters, digits, "-" and "_". The ranges are spelled out so that the
// locale plays no part; "a_b-1" passes, while "a/b", "a.b" and empty text do not.
bool is_id_text(std::string_view text, std::size_t max) {
    if (text.empty() || text.size() > max) return false;
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

bool is_group_id(std::string_view text) { return base::is_prefixed_hex_id(text, kGroupIdPrefix); }
bool is_resolution_id(std::string_view text) { return base::is_prefixed_hex_id(text, kResolutionIdPrefix); }

template <class T>
bool all_distinct(const std::vector<T>& items) {
    // A set keeps one of each value, so it comes out smaller than the list exactly when something
    // repeats.
    return std::set<T>(items.begin(), items.end()).size() == items.size();
}

// The checkout's references, required to be those of the signed-in device.
StepResult<ResolutionScope> scope_for_device(broker::BrokerRuntimeState& state, std::string_view handle,
                                             std::string_view session_device) {
    ResolutionScope scope = TRY(defect_resolution_scope(state, handle));
    // A setup context that belongs to another device gets the same identifier as a missing one in
    // defect_resolution_scope, and the work stops before any record is read.
    if (scope.deviceRef != session_device) return base::fail(std::string(kContextUnavailable));
    return scope;
}

// The signed-in device, or "defect_resolution_sign_in_required".
asio::awaitable<StepResult<local_execution::SessionView>> signed_in(CommandContext& context) {
    // A plane that has no way to ask for a session is answered just like a session request that
    // fails.
    if (!context.plane.session) co_return base::fail(std::string(kSignInRequired));
    auto asking = context.plane.session();
    auto session = co_await std::move(asking);
    if (!session) co_return base::fail(std::string(kSignInRequired));
    co_return std::move(*session);
}

// ---- preparation ---------------------------------------------------------------------------

struct NewResolution {
    // Lacks worktreePath and catalogWorkspaceId until the worktree has been reserved or created.
    DefectResolutionRecordV1 record;
    fs::path checkout;
    std::string label;
    // Copied out of the broker's state, because the worktree catalog's root is derived from it
    // after the broker step has ended.
    fs::path stateRoot;
};
using Looked = std::variant<DefectResolutionRecordV1, NewResolution>;  // reuse, or a new one

std::string repository_label_of(const fs::path& checkout) {
    auto origin = repositories::read_repository_origin(checkout);
    if (!origin) return std::string(kRepositoryLabelFallback);
    return origin->owner + "/" + origin->name;
}

// Runs inside the broker step. The id follows from owner, handle, project and group, so asking
// again for the same group meets the same record. A usable record is refreshed and saved here; a
// new one is only built, and prepare_defect_resolution saves it once its worktree exists, so a
// preparation that fails halfway leaves no new record.
StepResult<Looked> lookup_or_build_defect_resolution(broker::BrokerRuntimeState& state, const PrepareRequest& request,
                                                     std::string_view session_device) {
    ResolutionScope scope = TRY(scope_for_device(state, request.repositoryHandleId, session_device));
    const std::string id = defect_resolution_id(scope.accountRef, scope.deviceRef, request.repositoryHandleId,
                                                request.projectId, request.groupId);
    auto records = TRY(step_records(state));
    auto loaded = load_defect_resolution(records, id);
    if (!loaded) return base::fail(std::string(kResolutionUnavailable));
    // A record whose worktree is gone or has left its branch falls through and is built anew. It
    // gets the same id and branch name, so saving it replaces the old one.
    if (*loaded && resolution_worktree_on_branch(**loaded)) {
        DefectResolutionRecordV1 record = std::move(**loaded);
        // Only what the request may change is refreshed. The branch, the base commit and the
        // creation time stay, so a later diff is still measured from where the work began.
        record.defectIds = request.defectIds;
        record.repositoryFullName = request.repositoryFullName;
        record.reviewId = request.reviewId;
        record.updatedAt = now_rfc3339_millis();
        if (!save_defect_resolution(records, record)) return base::fail(std::string(kResolutionUnavailable));
        return Looked(std::move(record));
    }
    // The checkout's present HEAD becomes the base commit: the new branch starts there and
    // diff_defect_resolution compares against it. A checkout where this fails cannot carry a
    // resolution.
    auto head = git::run_untrusted_git(scope.checkout, {"rev-parse", "HEAD"});
    if (!head) return base::fail(std::string(kCheckoutUnavailable));
    DefectResolutionRecordV1 record;
    record.resolutionId = id;
    record.accountRef = scope.accountRef;
    record.deviceRef = scope.deviceRef;
    record.repositoryHandleId = request.repositoryHandleId;
    record.projectRef = request.projectId;
    record.groupId = request.groupId;
    record.repositoryFullName = request.repositoryFullName;
    record.reviewId = request.reviewId;
    record.defectIds = request.defectIds;
    record.branch = resolution_branch(id);
    // The output of rev-parse ends in a newline, which must not get into the stored commit.
    record.baseCommit = std::string(base::trim_white_space(*head));
    record.repositoryRoot = display_path_text(scope.checkout);
    // The record is stored as JSON text, which has to be valid UTF-8, so a path that is not is
    // refused now and not after a worktree has been made.
    if (!base::is_valid_utf8(record.repositoryRoot)) return base::fail(std::string(kCheckoutUnavailable));
    record.createdAt = now_rfc3339_millis();
    record.updatedAt = record.createdAt;
    std::string label = repository_label_of(scope.checkout);
    return Looked(NewResolution{std::move(record), scope.checkout, std::move(label), state.stateRoot});
}

// Puts the catalog's identifier in this feature's own range: an identifier "busy" would leave as
// "defect_resolution_busy".
std::string catalog_failure(pw::PlanWorktreeCatalogError error) {
    return "defect_resolution_" + std::string(pw::error_identifier(error));
}

// ---- lookups by resolution id ----------------------------------------------------------------

asio::awaitable<StepResult<DefectResolutionRecordV1>> load_in_context(CommandContext& context,
                                                                     std::string resolution_id) {
    auto step = run_broker_step<DefectResolutionRecordV1>(
        context.runtime, context.source, [id = std::move(resolution_id)](broker::BrokerStateGuard& state) {
            return load_defect_resolution_in_context(*state, id);
        });
    co_return co_await std::move(step);
}

// Taken together in one broker step, so the path is the one found for exactly this record.
struct ResolutionWorktreeFound {
    DefectResolutionRecordV1 record;
    fs::path worktree;
};

// The record and its worktree on its branch, for keep and diff.
asio::awaitable<StepResult<ResolutionWorktreeFound>> load_resolution_worktree(CommandContext& context,
                                                                             std::string resolution_id,
                                                                             git::SharedGitDeadline deadline) {
    // The id's form is checked here on behalf of the callers, which pass on what the user sent.
    if (!is_resolution_id(resolution_id)) co_return base::fail(std::string(kInvalidRequest));
    auto step = run_broker_step<ResolutionWorktreeFound>(
        context.runtime, context.source,
        [id = std::move(resolution_id), deadline](broker::BrokerStateGuard& state) -> StepResult<ResolutionWorktreeFound> {
            // The caller hands the same deadline to its next step, so finding the worktree and
            // working in it draw on one allowance of time.
            git::GitDeadlineScope scope(deadline);
            DefectResolutionRecordV1 record = TRY(load_defect_resolution_in_context(*state, id));
            auto worktree = resolution_worktree_on_branch(record);
            // The record exists but has no worktree on its branch; this differs from a record that
            // is missing, whose error comes through the TRY above.
            if (!worktree) return base::fail(std::string(kWorktreeUnavailable));
            return ResolutionWorktreeFound{std::move(record), std::move(*worktree)};
        });
    co_return co_await std::move(step);
}

}  // namespace

bool is_project_id(std::string_view text) { return is_id_text(text, 128); }
bool is_repository_handle_id(std::string_view text) { return is_id_text(text, 256); }

// Checks form only: whether the project, handle or group exists is found out later. Since all of
// it passes before sign-in is asked for, the code below may put these values into ids, names and
// keys without checking them again.
bool is_valid_prepare_request(const PrepareRequest& r) {
    if (!is_project_id(r.projectId) || !is_repository_handle_id(r.repositoryHandleId) || !is_group_id(r.groupId))
        return false;
    // Repeated defect ids are refused, not merged, and at least one is needed.
    if (r.defectIds.empty() || r.defectIds.size() > kMaxDefectIds || !all_distinct(r.defectIds)) return false;
    for (const std::string& id : r.defectIds)
        if (!is_defect_id(id)) return false;
    if (!is_repository_full_name(r.repositoryFullName)) return false;
    // The review id may be left out, but one that is given must have the right form.
    return !r.reviewId || base::is_prefixed_hex_id(*r.reviewId, kReviewIdPrefix);
}

// Skips the id's prefix and takes the first 12 hex digits, so hex part 0123456789abcdef gives a
// name ending in 0123456789ab. The id must already have passed its form check: substr throws if
// the text is shorter than the prefix.
std::string resolution_branch(std::string_view resolution_id) {
    return "vorlan/fix-" + std::string(resolution_id.substr(kResolutionIdPrefix.size(), 12));
}
// Uses the whole hex part, where the branch name takes only 12 digits of it. The same precondition
// on the id holds.
std::string resolution_slug(std::string_view resolution_id) {
    return "fix-" + std::string(resolution_id.substr(kResolutionIdPrefix.size()));
}
// A short name for people to read, built from the first 8 digits of the group id, not of the
// resolution id.
std::string resolution_worktree_label(std::string_view group_id) {
    return "Fix " + std::string(group_id.substr(kGroupIdPrefix.size(), 8));
}

// Goes from the cheapest check to the lasting change: form, sign-in, the project's binding to the
// repository, then the record lookup. An existing resolution is returned at once. Otherwise a
// worktree is reserved or created and the record is saved last, with the worktree's path in it.
// Because the id, slug and branch all follow from the request and its owner, a repeated call aims
// at the same worktree.
asio::awaitable<Reply> prepare_defect_resolution(CommandContext context, PrepareRequest request) {
    if (!is_valid_prepare_request(request)) co_return fail_with(kInvalidRequest);
    auto signing = signed_in(context);
    auto session = co_await std::move(signing);
    if (!session) co_return fail_with(session.error());
    const std::string device = session->device_id;
    // Confirms that this project is bound to this repository on this device before anything local
    // is read or changed. Any failure of the request, whatever the reason, is reported as unbound.
    auto binding_task = local_execution::fetch_project_repository_binding(
        context.runtime, context.plane.http, *session, request.projectId, device, request.repositoryHandleId);
    auto binding = co_await std::move(binding_task);
    if (!binding) co_return fail_with(kProjectUnbound);

    // Made only after the sign-in and binding requests, so waiting for those does not use up the
    // time meant for git.
    const git::SharedGitDeadline deadline = git::new_command_git_deadline();
    // The lambda copies the request, because its project and other fields must stay valid for as
    // long as the step runs.
    auto lookup = run_broker_step<Looked>(
        context.runtime, context.source, [request, device, deadline](broker::BrokerStateGuard& state) {
            git::GitDeadlineScope scope(deadline);
            return lookup_or_build_defect_resolution(*state, request, device);
        });
    auto looked = co_await std::move(lookup);
    if (!looked) co_return fail_with(looked.error());
    // The lookup has already saved the refreshed record, so nothing is left to do but reply.
    if (auto* reused = std::get_if<DefectResolutionRecordV1>(&*looked))
        co_return write_prepare_reply(prepared_resolution(*reused));

    NewResolution fresh = std::move(std::get<NewResolution>(*looked));
    // A reference into fresh, so the worktree fields set further down complete the same record
    // that is saved and returned.
    DefectResolutionRecordV1& record = fresh.record;
    auto locating = local_execution::locate_repository_and_default_branch(fresh.checkout);
    std::string default_branch = co_await std::move(locating);
    pw::PlanWorktreeCreateRequest worktree_request{fresh.checkout,
                                                   fresh.label,
                                                   std::move(default_branch),
                                                   resolution_worktree_label(record.groupId),
                                                   resolution_slug(record.resolutionId),
                                                   record.branch,
                                                   record.baseCommit};
    // Built from the state root copied during the lookup; remove_resolution builds its root from
    // the state root too, so both reach the same catalog.
    const pw::PlanWorktreeRoot root = pw::make_repository_root(fresh.stateRoot.string());
    // Asks the catalog what already stands at the place this request would use. The request is
    // captured by copy, since it is needed again if the worktree has to be created.
    auto reserving = run_plain_step<pw::ReservationOutcome>(
        context.runtime, StepKind::git, [root, worktree_request, deadline]() -> StepResult<pw::ReservationOutcome> {
            git::GitDeadlineScope scope(deadline);
            auto outcome = pw::reserve_plan_worktree(root, worktree_request);
            if (!outcome) return base::fail(catalog_failure(outcome.error()));
            return std::move(*outcome);
        });
    auto reserved = co_await std::move(reserving);
    if (!reserved) co_return fail_with(reserved.error());
    pw::PlanWorktreeReservation worktree;
    // Something else holds the place. It is left untouched and the user is told that a repair is
    // needed.
    if (std::holds_alternative<pw::ReservationOccupied>(*reserved)) co_return fail_with(kWorktreeRepairRequired);
    // A reservation is used as it stands; for any outcome other than this and the occupied one,
    // the worktree is created now.
    if (auto* present = std::get_if<pw::PlanWorktreeReservation>(&*reserved)) {
        worktree = std::move(*present);
    } else {
        auto creating = pw::create_plan_worktree(root, worktree_request, &context.runtime);
        auto created = co_await std::move(creating);
        if (!created) co_return fail_with(catalog_failure(created.error()));
        worktree = std::move(*created);
    }
    // Checked for the same reason as the repository root: the path goes into JSON, in the record
    // and in the reply.
    if (!base::is_valid_utf8(worktree.worktreePath)) co_return fail_with(kWorktreeUnavailable);
    record.worktreePath = worktree.worktreePath;
    record.catalogWorkspaceId = worktree.catalogWorkspaceId;
    record.updatedAt = now_rfc3339_millis();

    // The record is captured by copy because the reply below still needs it. If saving fails the
    // worktree stays in place, and the next preparation, with the same slug and branch, meets it
    // again at the reservation.
    auto saving = run_broker_step<std::monostate>(
        context.runtime, context.source, [record](broker::BrokerStateGuard& state) -> StepResult<std::monostate> {
            auto records = TRY(step_records(*state));
            if (!save_defect_resolution(records, record)) return base::fail(std::string(kResolutionUnavailable));
            return std::monostate{};
        });
    auto saved = co_await std::move(saving);
    if (!saved) co_return fail_with(saved.error());
    co_return write_prepare_reply(prepared_resolution(record));
}

// Reads all the records in one broker step and then runs git over the copies in a plain step, so
// that the status of many groups is not worked out while the broker's state is held.
asio::awaitable<Reply> defect_resolution_status(CommandContext context, std::string project_id,
                                                std::string repository_handle_id, std::vector<std::string> group_ids) {
    // An empty list of groups is allowed and leads to a reply without fixes; repeated groups are
    // refused.
    if (group_ids.size() > kMaxStatusGroups || !all_distinct(group_ids) || !is_project_id(project_id) ||
        !is_repository_handle_id(repository_handle_id))
        co_return fail_with(kInvalidRequest);
    for (const std::string& group : group_ids)
        if (!is_group_id(group)) co_return fail_with(kInvalidRequest);
    auto signing = signed_in(context);
    auto session = co_await std::move(signing);
    if (!session) co_return fail_with(session.error());
    auto reading = run_broker_step<std::vector<DefectResolutionRecordV1>>(
        context.runtime, context.source,
        [project_id, repository_handle_id, group_ids, device = session->device_id](broker::BrokerStateGuard& state)
            -> StepResult<std::vector<DefectResolutionRecordV1>> {
            ResolutionScope scope = TRY(scope_for_device(*state, repository_handle_id, device));
            auto records = TRY(step_records(*state));
            return list_defect_resolutions(records, scope.accountRef, scope.deviceRef, repository_handle_id,
                                           project_id, group_ids);
        });
    auto records = co_await std::move(reading);
    if (!records) co_return fail_with(records.error());
    // One deadline covers all the records together, not each one, so the length of the command
    // does not grow with the number of groups.
    const git::SharedGitDeadline deadline = git::new_command_git_deadline();
    auto computing = run_plain_step<std::string>(
        context.runtime, StepKind::git, [records = std::move(*records), deadline]() -> Reply {
            git::GitDeadlineScope scope(deadline);
            std::vector<ResolutionFixStatus> fixes;
            for (const DefectResolutionRecordV1& record : records) {
                auto status = apply_status(record);
                // One status that cannot be worked out fails the whole reply, so the user never
                // gets a list that is short because of an error.
                if (!status) return base::fail(std::string(kStatusUnavailable));
                // No status means that the worktree is gone or off its branch; such a group is
                // left out of the reply.
                if (*status) fixes.push_back(std::move(**status));
            }
            return write_status_reply(fixes);
        });
    co_return co_await std::move(computing);
}

// Does its work in a single broker step, the look at the worktree included, since
// find_defect_resolution reads the record and checks its worktree together.
asio::awaitable<Reply> find_defect_resolution_command(CommandContext context, std::string project_id,
                                                      std::string repository_handle_id, std::string group_id) {
    if (!is_project_id(project_id) || !is_repository_handle_id(repository_handle_id) || !is_group_id(group_id))
        co_return fail_with(kInvalidRequest);
    auto signing = signed_in(context);
    auto session = co_await std::move(signing);
    if (!session) co_return fail_with(session.error());
    const git::SharedGitDeadline deadline = git::new_command_git_deadline();
    auto finding = run_broker_step<std::string>(
        context.runtime, context.source,
        [project_id, repository_handle_id, group_id, device = session->device_id,
         deadline](broker::BrokerStateGuard& state) -> Reply {
            git::GitDeadlineScope scope_deadline(deadline);
            ResolutionScope scope = TRY(scope_for_device(*state, repository_handle_id, device));
            auto records = TRY(step_records(*state));
            // An empty result is not an error: it goes on to write_find_reply, and only a failed
            // read leaves here.
            auto found = TRY(find_defect_resolution(records, scope.accountRef, scope.deviceRef, repository_handle_id,
                                                    project_id, group_id));
            return write_find_reply(found);
        });
    co_return co_await std::move(finding);
}

// Reports on the user's own checkout, not on the resolution's worktree: the record serves to find
// the repository root, and the given files limit what is looked at.
asio::awaitable<Reply> defect_resolution_checkout_changes(CommandContext context, std::string resolution_id,
                                                          std::vector<std::string> files) {
    if (!is_resolution_id(resolution_id) || files.empty() || files.size() > kMaxCheckoutPaths)
        co_return fail_with(kInvalidRequest);
    // A single path that is not a safe relative one refuses the whole request, before the record
    // is even loaded.
    for (const std::string& path : files)
        if (!is_safe_relative_path(path)) co_return fail_with(kInvalidRequest);
    auto loading = load_in_context(context, std::move(resolution_id));
    auto record = co_await std::move(loading);
    if (!record) co_return fail_with(record.error());
    const git::SharedGitDeadline deadline = git::new_command_git_deadline();
    // The root is copied out of the record and the file list moved in, so the step depends on
    // nothing in this coroutine's frame.
    auto collecting = run_plain_step<std::string>(
        context.runtime, StepKind::git,
        [root = fs::path(record->repositoryRoot), files = std::move(files), deadline]() -> Reply {
            git::GitDeadlineScope scope(deadline);
            auto changes = collect_checkout_changes(root, files);
            if (!changes) return base::fail(std::string(kCheckoutUnavailable));
            return write_checkout_changes_reply(*changes);
        });
    co_return co_await std::move(collecting);
}

// Removes the worktree first and the record last, so a refused or failed removal keeps the record
// and can be tried again. The result has two layers: an error means that the removal could not be
// carried out, a string inside is the reason it was refused, and an empty optional means that it
// is done.
asio::awaitable<StepResult<std::optional<std::string>>> remove_resolution(CommandContext& context,
                                                                      std::string resolution_id, bool discard) {
    using Out = StepResult<std::optional<std::string>>;
    if (!is_resolution_id(resolution_id)) co_return Out(base::fail(std::string(kInvalidRequest)));
    // What the git step needs from the broker's state, copied so that the step can run without it.
    struct ForRemoval {
        DefectResolutionRecordV1 record;
        fs::path stateRoot;
    };
    auto loading = run_broker_step<ForRemoval>(
        context.runtime, context.source, [id = resolution_id](broker::BrokerStateGuard& state) -> StepResult<ForRemoval> {
            DefectResolutionRecordV1 record = TRY(load_defect_resolution_in_context(*state, id));
            return ForRemoval{std::move(record), state->stateRoot};
        });
    auto found = co_await std::move(loading);
    if (!found) co_return Out(base::fail(std::move(found.error())));

    const git::SharedGitDeadline deadline = git::new_command_git_deadline();
    auto removing = run_plain_step<git::RemovalVerdict>(
        context.runtime, StepKind::git,
        [found = std::move(*found), discard, deadline]() -> StepResult<git::RemovalVerdict> {
            git::GitDeadlineScope scope(deadline);
            const DefectResolutionRecordV1& r = found.record;
            // Only a removal that keeps work looks at the worktree's status; a discard must
            // stay possible for a worktree that would stall git.
            if (!discard && !git_reads_only_plain_files(r.worktreePath, r.repositoryRoot))
                return base::fail(std::string(kRemoveFailed));
            // The worktree is named by the paths, branch and catalog id in the record; nothing
            // here asks first whether it is still on its branch, so a moved worktree comes back as
            // a verdict.
            git::ResolutionWorktree target{r.worktreePath, r.repositoryRoot, r.branch, r.catalogWorkspaceId};
            // Lets the git code remove through the worktree catalog. Its force flag chooses the
            // mode: true discards whatever is there, false requires a clean worktree.
            auto remove_catalogued = [](const fs::path& catalog, const fs::path& worktree, const fs::path& checkout,
                                        std::string_view workspace, bool force) {
                return pw::remove_catalogued_worktree(pw::make_repository_root(catalog.string()), worktree, checkout,
                                                      workspace,
                                                      force ? pw::RemovalMode::discard : pw::RemovalMode::require_clean);
            };
            // Takes the worktree first, while is_unfinished_removal wants the checkout first. Both
            // are paths, so a mix-up would still compile.
            auto unfinished = [](const fs::path& worktree, const fs::path& checkout, std::string_view branch) {
                return pw::is_unfinished_removal(checkout, worktree, branch);
            };
            // Does more than check: it is handed the means to remove, and the verdict removed says
            // that the worktree is gone. An error here is a failure, while the other verdicts are
            // refusals.
            auto verdict = git::check_removal_safe(found.stateRoot, target, discard, remove_catalogued, unfinished);
            if (!verdict) return base::fail(std::string(kRemoveFailed));
            return *verdict;
        });
    auto verdict = co_await std::move(removing);
    if (!verdict) co_return Out(base::fail(std::move(verdict.error())));
    // Refusals return as values, so the reply can tell the user what to settle first. They leave
    // the function here, before the record is touched.
    switch (*verdict) {
        case git::RemovalVerdict::unkept_changes: co_return Out(std::string(kUnkeptChanges));
        case git::RemovalVerdict::not_brought_in: co_return Out(std::string(kNotBroughtIn));
        case git::RemovalVerdict::worktree_moved: co_return Out(std::string(kWorktreeMoved));
        case git::RemovalVerdict::worktree_busy: co_return Out(std::string(kWorktreeBusy));
        case git::RemovalVerdict::removed: break;
    }
    // Reached only after the verdict removed. It asks the store directly because
    // remove_defect_resolution would report a missing record as success.
    auto deleting = run_broker_step<std::monostate>(
        context.runtime, context.source,
        [id = std::move(resolution_id)](broker::BrokerStateGuard& state) -> StepResult<std::monostate> {
            auto records = TRY(step_records(*state));
            // The record must still be there: a removal racing another finds it gone and says so.
            auto removed = records.remove(kStoreNamespace, defect_resolution_key(id));
            if (!removed) return base::fail(std::string(kResolutionUnavailable));
            return std::monostate{};
        });
    auto deleted = co_await std::move(deleting);
    if (!deleted) co_return Out(base::fail(std::move(deleted.error())));
    co_return Out(std::optional<std::string>());
}

// Only real failures become an error reply. A refusal passes through write_remove_reply like a
// success, as the identifier of its reason.
asio::awaitable<Reply> remove_defect_resolution_command(CommandContext context, std::string resolution_id,
                                                        bool discard) {
    auto removing = remove_resolution(context, std::move(resolution_id), discard);
    auto removed = co_await std::move(removing);
    if (!removed) co_return fail_with(removed.error());
    co_return write_remove_reply(*removed);
}

// Commits the worktree's changes on the resolution's branch. The message is passed on unchecked
// here; keep_worktree_commit can answer that its input is invalid.
asio::awaitable<Reply> keep_defect_resolution(CommandContext context, std::string resolution_id, std::string message) {
    // Starts before the record is loaded, so the lookup and the commit share one allowance of
    // time.
    const git::SharedGitDeadline deadline = git::new_command_git_deadline();
    auto loading = load_resolution_worktree(context, std::move(resolution_id), deadline);
    auto found = co_await std::move(loading);
    if (!found) co_return fail_with(found.error());
    auto keeping = run_plain_step<std::string>(
        context.runtime, StepKind::git, [found = std::move(*found), message = std::move(message), deadline]() -> Reply {
            git::GitDeadlineScope scope(deadline);
            // Must come before the commit: in a worktree with something other than plain files to
            // read, git could stall until the deadline runs out.
            if (!git_reads_only_plain_files(found.worktree, found.record.repositoryRoot))
                return base::fail(std::string(kKeepFailed));
            auto kept = git::keep_worktree_commit(found.worktree, found.record.repositoryRoot, found.record.branch,
                                                  message);
            if (kept) return write_keep_reply(*kept);
            // Two causes get identifiers of their own, since the user can act on them: input that
            // was refused, and a worktree that git work is not trusted to run in. Everything else
            // is a plain failure to keep.
            if (kept.error() == git::UntrustedGitError::invalid) return base::fail(std::string(kInvalidRequest));
            if (kept.error() == git::UntrustedGitError::git_untrusted) return base::fail(std::string(kWorktreeUntrusted));
            return base::fail(std::string(kKeepFailed));
        });
    co_return co_await std::move(keeping);
}

// Shows what the resolution has changed, and itself writes neither a record nor a commit.
asio::awaitable<Reply> diff_defect_resolution(CommandContext context, std::string resolution_id) {
    const git::SharedGitDeadline deadline = git::new_command_git_deadline();
    auto loading = load_resolution_worktree(context, std::move(resolution_id), deadline);
    auto found = co_await std::move(loading);
    if (!found) co_return fail_with(found.error());
    auto diffing = run_plain_step<std::string>(
        context.runtime, StepKind::git, [found = std::move(*found), deadline]() -> Reply {
            git::GitDeadlineScope scope(deadline);
            if (!git_reads_only_plain_files(found.worktree, found.record.repositoryRoot))
                return base::fail(std::string(kDiffUnavailable));
            // Compares with the recorded base commit, the HEAD the checkout had when the
            // resolution was prepared, so later commits in the user's checkout do not shift the
            // starting point.
            auto changes = git::collect_worktree_changes(found.worktree, found.record.baseCommit);
            if (!changes) return base::fail(std::string(kDiffUnavailable));
            std::vector<DiffFileStat> files;
            files.reserve(changes->files.size());
            // Carries over only the path and the line counts; the text of the changes travels
            // once, in the patch.
            for (const auto& file : changes->files) files.push_back({file.path, file.additions, file.deletions});
            // The truncated flag goes out with the patch, so the reader can tell a shortened patch
            // from a complete one.
            return write_diff_reply(files, changes->patch, changes->truncated);
        });
    co_return co_await std::move(diffing);
}

}  // namespace zorva::defect_resolution
