/*
 * Decides in which folder, and with which provider, model and options, a new lane may start, and
 * holds that decision until it is claimed by its id. create_lane_resolution checks the request's
 * form first, then reads identity and repository mapping, and picks the folder by purpose. Its
 * result is not stored by the function itself: PendingResolutions::store keeps it and take hands
 * it out once. The pending map is shared behind one lock and is bounded by both age and count.
 */
#include "zorva/tirzo_lanes/resolve.hpp"

#include <limits>
#include <set>

#include "zorva/base/text.hpp"
#include "zorva/plan_worktrees/catalog.hpp"
#include "zorva/plan_worktrees/store.hpp"
#include "zorva/broker/record_store.hpp"
#include "zorva/repositories/repository.hpp"
#include "zorva/tirzo_lanes/checks.hpp"
#include "zorva/tirzo_lanes/folders.hpp"

namespace tirzo_lanes {

namespace pw = zorva::plan_worktrees;

namespace {

auto failure(std::string_view text) { return base::fail(std::string(text)); }

// The limit of 512 counts bytes, not characters. Text must also be valid UTF-8 and free of control
// characters.
bool is_option_text(std::string_view text) {
    if (text.empty() || text.size() > 512) return false;
    for (char32_t c : base::Scalars(text))
        if (base::is_control(c)) return false;
    return base::is_valid_utf8(text);
}

bool is_harness_id(std::string_view text) {
    // The built-in harness id is refused by name, even where its characters would pass the test
    // below. Upper-case letters are refused too.
    if (text.empty() || text.size() > 64 || text == kBuiltInHarnessId) return false;
    for (unsigned char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-')) return false;
    return true;
}

bool is_model_id(std::string_view text) {
    // Trimming serves only to refuse an empty or blank id; spaces around other text are accepted
    // and stay in the id.
    if (text.size() > 512 || !base::is_valid_utf8(text) || base::trim_white_space(text).empty()) return false;
    for (char32_t c : base::Scalars(text))
        if (base::is_control(c)) return false;
    return true;
}

bool is_defect_ref(std::string_view text) {
    // The length is the 5 characters of "dres_" plus 32 lower-case hex digits, 37 in total.
    // Checking it first fixes how much the loop below has to look at.
    if (text.size() != 37 || !text.starts_with("dres_")) return false;
    for (unsigned char c : text.substr(5))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The plan's folder for a workspace execution: its ready plan worktree, or the checkout of
// a legacy plan that runs there.
base::Result<std::string, std::string> execution_folder(broker::BrokerRuntimeState& state,
                                                        const broker::ExecutionBindingV1& binding,
                                                        std::string_view account, std::string_view device,
                                                        std::string_view handle, const std::filesystem::path& checkout) {
    storage::LocalStore* store = broker::record_store(state);
    if (!store) return failure(kWorktreeUnavailable);
    pw::LocalStoreRecords records(*store);
    auto record = pw::load_plan_worktree_record(
        records, pw::PlanKeyParts{std::string(account), std::string(device), std::string(handle), binding.planId});
    // A failed load stops here, whereas a load that succeeds but finds no record goes on to the
    // legacy lookup.
    if (!record) return failure(kWorktreeUnavailable);
    if (*record) {
        const pw::PlanWorktreeRecordV1& r = **record;
        // A record for another accepted revision or plan workspace is an error. It does not fall
        // back to the legacy checkout, which would run the lane in a folder that does not belong
        // to the binding.
        if (r.acceptedSource.acceptedRevisionId != binding.acceptedRevisionId ||
            r.acceptedSource.planWorkspaceId != binding.planWorkspaceId)
            return failure(kWorktreeUnavailable);
        auto folder = pw::ready_worktree_directory(r);
        if (!folder) return failure(kWorktreeUnavailable);
        return std::move(*folder);
    }
    auto legacy = pw::load_legacy_plan_worktree_classification(records, account, device, handle,
                                                               binding.planWorkspaceId, binding.acceptedRevisionId);
    // Load error, no entry, another kind and another workspace all end in the same refusal. Only a
    // legacy plan classified as running in the selected checkout gets past this point.
    if (!legacy || !*legacy || (*legacy)->kind != pw::LegacyPlanWorktreeKind::legacy_selected_checkout ||
        (*legacy)->planWorkspaceId != binding.planWorkspaceId)
        return failure(kWorktreeUnavailable);
    return lane_cwd_text(checkout);
}

base::Result<std::string, std::string> defect_folder(broker::BrokerRuntimeState& state,
                                                     const CreateResolveRequest& request, std::string_view account,
                                                     std::string_view device, const std::filesystem::path& checkout,
                                                     const DefectResolutionLookup& defects) {
    // The order decides which error is seen: a missing or malformed reference comes first, then a
    // missing project, then the absence of a lookup function.
    if (!request.defectResolutionRef || !is_defect_ref(*request.defectResolutionRef)) return failure(kRequestInvalid);
    if (!request.projectRef) return failure(kNotNow);
    if (!defects) return failure(kDefectResolutionNotFound);
    DefectResolutionFacts facts = TRY(defects(state, *request.defectResolutionRef, account, device));
    // The facts must name the same repository and project as the request. A mismatch gives the
    // same answer as an unknown reference, so the caller does not learn that the reference exists
    // elsewhere.
    if (facts.repositoryHandleId != request.repositoryHandleId || facts.projectRef != *request.projectRef)
        return failure(kDefectResolutionNotFound);
    if (!facts.worktreeOnBranch) return failure(kWorktreeUnavailable);
    std::string worktree = TRY(lane_cwd_text(*facts.worktreeOnBranch));
    // Without a mode the lane runs in the resolution's worktree. With a mode it runs in the main
    // checkout, and the folder checks below apply.
    if (!request.defectResolutionMode) return worktree;
    std::string checkout_text = TRY(lane_cwd_text(checkout));
    // The checkout must be the repository root that the facts name, and the worktree must be a
    // different folder from it.
    if (!same_canonical_folder(facts.repositoryRoot, checkout_text) || same_canonical_folder(worktree, checkout_text))
        return failure(kWorktreeUnavailable);
    return checkout_text;
}

}  // namespace

int64_t age_millis(int64_t now, int64_t created) {
    int64_t age = 0;
    // An overflowing difference is pinned to the nearest limit. With now 0 and created at the
    // lowest int64 value, the true age is one more than the type can hold, so the highest value is
    // returned and the entry still counts as old. A positive created that overflows gives the
    // lowest value, which counts as young.
    if (__builtin_sub_overflow(now, created, &age))
        return created < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return age;
}

// Looser than is_lane_identifier: inner spaces and bytes from 0x80 up are accepted. Space at
// either end and ASCII control characters are not.
bool project_ref_form_ok(std::string_view project_ref) {
    if (project_ref.empty() || project_ref.size() > 128) return false;
    if (base::trim_white_space(project_ref) != project_ref) return false;
    for (unsigned char c : project_ref)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

CreateResolveReply resolution_reply(const PendingLaneResolution& r) {
    // The values are matched by position, so their order must follow the members of
    // CreateResolveReply. Account, device and execution binding stay out of the reply.
    return {r.resolutionId, r.cwd, r.provider, r.model, r.selection.modeId, r.selection.thinkingOptionId,
            r.selection.featureValues};
}

// Folds the list of controls into one selection, or refuses the whole list. A second mode, a
// second effort or a repeated feature id is an error and does not replace the earlier value, so
// the order of the controls cannot change the result.
base::Result<NativeSelection, std::string> check_native_controls(const std::vector<HostNativeCreateControl>& controls) {
    if (controls.size() > 16) return failure(kControlsInvalid);
    NativeSelection selection;
    for (const HostNativeCreateControl& control : controls) {
        if (const auto* mode = std::get_if<ModeControl>(&control)) {
            if (!is_option_text(mode->value) || selection.modeId) return failure(kControlsInvalid);
            selection.modeId = mode->value;
        } else if (const auto* effort = std::get_if<EffortControl>(&control)) {
            if (!is_option_text(effort->value) || selection.thinkingOptionId) return failure(kControlsInvalid);
            selection.thinkingOptionId = effort->value;
        } else {
            const auto& feature = std::get<FeatureControl>(control);
            if (!is_option_text(feature.id)) return failure(kControlsInvalid);
            // The map is created at the first feature control. Without one it stays absent, and
            // the reply then has no featureValues member at all.
            if (!selection.featureValues) selection.featureValues.emplace();
            if (selection.featureValues->contains(feature.id)) return failure(kControlsInvalid);
            if (const auto* b = std::get_if<FeatureBool>(&feature.value)) {
                selection.featureValues->emplace(feature.id, FeatureValue(b->value));
            } else {
                const auto& choice = std::get<FeatureChoice>(feature.value);
                if (!is_option_text(choice.value)) return failure(kControlsInvalid);
                selection.featureValues->emplace(feature.id, FeatureValue(choice.value));
            }
        }
    }
    return selection;
}

// ---- the pending map -------------------------------------------------------------------------

base::Guarded<PendingResolutions::Map>::Guard PendingResolutions::lock() {
    // An error from the lock still carries the guard, which is taken out here so that the map
    // stays usable.
    auto locked = map_.lock();
    if (locked) return std::move(*locked);
    return std::move(locked.error()).into_inner();
}

PendingResolutions::Map::iterator PendingResolutions::oldest(Map& map) {
    // The map must not be empty: begin() would then equal end(), and the caller could not erase
    // the result.
    auto best = map.begin();
    for (auto it = map.begin(); it != map.end(); ++it) {
        const Entry& e = it->second;
        const Entry& b = best->second;
        // Equal times are settled by insertion order. Of two entries created at 1000 with orders 4
        // and 7, the one with 4 is the older.
        if (e.resolution.createdAtMs < b.resolution.createdAtMs ||
            (e.resolution.createdAtMs == b.resolution.createdAtMs && e.order < b.order))
            best = it;
    }
    return best;
}

void PendingResolutions::store(PendingLaneResolution resolution, int64_t now_ms) {
    auto map = lock();
    // Expired entries go before the size limit is applied, so that they do not cost a live one its
    // place. An entry whose age is exactly kResolutionLifetimeMs is kept.
    std::erase_if(*map, [now_ms](const auto& item) {
        return age_millis(now_ms, item.second.resolution.createdAtMs) > kResolutionLifetimeMs;
    });
    while (map->size() >= kMaxPendingResolutions) map->erase(oldest(*map));
    // The id is copied out first because the assignment below evaluates its right side, which
    // moves the resolution away, before it forms the key. Storing an id that is already present
    // replaces that entry.
    std::string id = resolution.resolutionId;
    (*map)[std::move(id)] = Entry{std::move(resolution), next_order_++};
}

// Finding and removing happen under one lock, so when two callers ask for the same id only one
// gets the resolution. Age is not tested here; the sweep is in store.
std::optional<PendingLaneResolution> PendingResolutions::take(std::string_view resolution_id) {
    auto map = lock();
    auto at = map->find(resolution_id);
    if (at == map->end()) return std::nullopt;
    PendingLaneResolution out = std::move(at->second.resolution);
    map->erase(at);
    return out;
}

// The temporary guard lasts to the end of the expression, so the map is read under the lock. The
// answer may be out of date as soon as it is returned.
std::size_t PendingResolutions::size() { return lock()->size(); }
bool PendingResolutions::holds(std::string_view resolution_id) { return lock()->contains(resolution_id); }

// ---- the broker body -------------------------------------------------------------------------

base::Result<PendingLaneResolution, std::string> create_lane_resolution(broker::BrokerRuntimeState& state,
                                                                        const CreateResolveRequest& request,
                                                                        std::string resolution_id,
                                                                        const base::Clock& clock,
                                                                        const DefectResolutionLookup& defects) {
    // Everything that can be judged from the request alone is checked before any broker state is
    // read.
    if (!is_lane_identifier(request.repositoryHandleId)) return failure(kRequestInvalid);
    if (request.projectRef && !is_lane_identifier(*request.projectRef)) return failure(kRequestInvalid);
    // The defect fields belong to one purpose only. Sending them with another is refused, not
    // ignored.
    if (request.purpose != HostSessionPurpose::DefectResolution &&
        (request.defectResolutionRef || request.defectResolutionMode))
        return failure(kRequestInvalid);
    // The harness id is optional in the request type but required here, which is what makes the
    // later dereference for out.provider valid.
    if (!request.harnessId || !is_harness_id(*request.harnessId)) return failure(kProviderInvalid);
    if (request.nativeModelId && !is_model_id(*request.nativeModelId)) return failure(kRequestInvalid);
    NativeSelection selection = TRY(check_native_controls(request.nativeControls));

    const bool execution = request.purpose == HostSessionPurpose::WorkspaceExecution;
    auto identity = broker::broker_identity(state, execution);
    if (!identity) return failure(kIdentityUnavailable);
    auto checkout = repositories::load_repository_mapping_locked(state, request.repositoryHandleId);
    if (!checkout) return failure("local_session_tirzo_repository_unavailable");

    std::optional<broker::ExecutionBindingV1> binding;
    std::string cwd;
    switch (request.purpose) {
        case HostSessionPurpose::ProductPlanning: cwd = TRY(lane_cwd_text(*checkout)); break;
        case HostSessionPurpose::WorkspaceExecution: {
            // One execution lane at a time: an active one refuses the request before the binding
            // is looked up.
            if (state.activeExecutionLane) return failure(kLaneExists);
            auto found = find_execution_binding(state.executionBindings, identity->accountRef, identity->deviceRef,
                                                request.repositoryHandleId);
            // A failed search and a search that finds nothing are told apart: the first is a
            // mismatch, the second means there is no admission.
            if (!found) return failure(kAdmissionMismatch);
            if (!*found) return failure(kAdmissionUnavailable);
            // The binding is kept beyond this case because it goes into the resolution. For the
            // other purposes it stays empty.
            binding = std::move(**found);
            cwd = TRY(execution_folder(state, *binding, identity->accountRef, identity->deviceRef,
                                       request.repositoryHandleId, *checkout));
            break;
        }
        case HostSessionPurpose::DefectResolution:
            cwd = TRY(defect_folder(state, request, identity->accountRef, identity->deviceRef, *checkout, defects));
            break;
    }

    PendingLaneResolution out;
    out.resolutionId = std::move(resolution_id);
    out.purpose = request.purpose;
    out.repositoryHandleId = request.repositoryHandleId;
    out.accountRef = identity->accountRef;
    out.deviceRef = identity->deviceRef;
    out.cwd = std::move(cwd);
    out.provider = *request.harnessId;
    out.model = request.nativeModelId;
    out.selection = std::move(selection);
    out.executionBinding = std::move(binding);
    // A clock reading below zero is stored as 0, so -5 becomes 0. With createdAtMs never negative,
    // age_millis cannot overflow for a current time of zero or more.
    out.createdAtMs = std::max<int64_t>(clock.now_millis(), 0);
    return out;
}

}  // namespace tirzo_lanes
