/*
 * Builds the replies about plan worktrees, writes them as JSON, and computes the digest that ties
 * a preflight to the action confirmed later. The status view is put together from a record, an
 * intent, a settlement hold and change counts, which together decide what each action reports. The
 * digest comes from a preimage of fields laid out in a fixed order and hashed with SHA-256, so two
 * callers agree only if they fill in the same inputs. Results depend on the arguments alone;
 * nothing is read from disk or kept between calls.
 */
#include "zorva/plan_worktrees/replies.hpp"

#include "zorva/base/digest.hpp"
#include "zorva/base/json_record.hpp"

namespace zorva::plan_worktrees {

namespace json = base::json;

// The replies are only written: compact, members in declared order, absent values null.
constexpr auto json_record(const PlanWorktreeChangeCounts*) {
    using R = PlanWorktreeChangeCounts;
    return json::record<R>("struct PlanWorktreeChangeCounts", json::field("modified", &R::modified),
                           json::field("added", &R::added), json::field("deleted", &R::deleted),
                           json::field("untracked", &R::untracked));
}

constexpr auto json_record(const PlanWorktreeActionAvailability*) {
    using R = PlanWorktreeActionAvailability;
    return json::record<R>("struct PlanWorktreeActionAvailability", json::field("available", &R::available),
                           json::field("reason", &R::reason));
}

constexpr auto json_record(const PlanWorktreeActions*) {
    using R = PlanWorktreeActions;
    return json::record<R>("struct PlanWorktreeActions", json::field("openFolder", &R::openFolder),
                           json::field("integrate", &R::integrate), json::field("archive", &R::archive),
                           json::field("remove", &R::remove));
}

constexpr auto json_record(const PlanWorktreeStatusView*) {
    using R = PlanWorktreeStatusView;
    return json::record<R>("struct PlanWorktreeStatusView", json::field("schemaVersion", &R::schemaVersion),
                           json::field("planId", &R::planId), json::field("planWorktreeId", &R::planWorktreeId),
                           json::field("label", &R::label), json::field("branch", &R::branch),
                           json::field("baseRef", &R::baseRef),
                           json::field("state", &R::state, json::word_by(lifecycle_text)),
                           json::field("changeCounts", &R::changeCounts), json::field("actions", &R::actions),
                           json::field("safeMessage", &R::safeMessage));
}

constexpr auto json_record(const PlanWorktreePreflight*) {
    using R = PlanWorktreePreflight;
    // The action is written with preflight_action_text, whose words also go into the digest
    // preimage, so changing one of them changes both.
    return json::record<R>("struct PlanWorktreePreflight", json::field("schemaVersion", &R::schemaVersion),
                           json::field("planWorktreeId", &R::planWorktreeId),
                           json::field("action", &R::action, json::word_by(preflight_action_text)),
                           json::field("available", &R::available), json::field("reason", &R::reason),
                           json::field("branch", &R::branch), json::field("baseRef", &R::baseRef),
                           json::field("targetBranch", &R::targetBranch), json::field("sourceCommit", &R::sourceCommit),
                           json::field("targetHead", &R::targetHead), json::field("ahead", &R::ahead),
                           json::field("behind", &R::behind), json::field("changeCounts", &R::changeCounts),
                           json::field("preflightDigest", &R::preflightDigest));
}

constexpr auto json_record(const PlanWorktreeActionResult*) {
    using R = PlanWorktreeActionResult;
    return json::record<R>("struct PlanWorktreeActionResult", json::field("schemaVersion", &R::schemaVersion),
                           json::field("status", &R::status, json::word_by(action_status_text)),
                           json::field("reason", &R::reason), json::field("worktree", &R::worktree));
}

namespace {

// Writes the most significant byte first by shifting, so the bytes are the same on any machine
// whatever its own byte order. 36 becomes seven zero bytes and then 0x24.
void put_u64(std::string& out, uint64_t n) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
}
// The four-byte form, used for counts: 300 becomes 00 00 01 2c.
void put_u32(std::string& out, uint32_t n) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
}
// The length in front keeps neighbouring fields apart. Without it "ab" followed by "c" would give
// the same bytes as "a" followed by "bc", and different inputs could share a digest.
void put_framed(std::string& out, std::string_view bytes) {
    put_u64(out, bytes.size());
    out.append(bytes);
}

PlanWorktreeActionAvailability available() { return {true, std::nullopt}; }
// The reason is copied into a string, so the view passed in need not outlive the call.
PlanWorktreeActionAvailability refused(std::string_view reason) { return {false, std::string(reason)}; }

}  // namespace

std::string_view preflight_action_text(PlanWorktreePreflightAction action) {
    return action == PlanWorktreePreflightAction::integrate ? "integrate" : "remove";
}

// Exact words only; any other text gives nullopt and leaves the refusal to the caller.
std::optional<PlanWorktreePreflightAction> read_preflight_action(std::string_view text) {
    if (text == "integrate") return PlanWorktreePreflightAction::integrate;
    if (text == "remove") return PlanWorktreePreflightAction::remove;
    return std::nullopt;
}

std::string_view action_status_text(PlanWorktreeActionStatus status) {
    // There is no default case, so a compiler can warn when an enumerator is added without a word.
    // The return behind the switch covers a value outside the enumeration.
    switch (status) {
        case PlanWorktreeActionStatus::applied: return "applied";
        case PlanWorktreeActionStatus::refused: return "refused";
        case PlanWorktreeActionStatus::unavailable: return "unavailable";
    }
    return "unavailable";
}

std::string status_view_to_json(PlanWorktreeStatusView view) { return json::to_json(view); }

std::string preflight_to_json(PlanWorktreePreflight preflight) { return json::to_json(preflight); }

std::string action_result_to_json(PlanWorktreeActionResult result) { return json::to_json(result); }

std::optional<std::string_view> integration_left_out_code(const std::set<IntegrationLeftOut>& left_out) {
    bool link = left_out.contains(IntegrationLeftOut::link);
    bool ignored = left_out.contains(IntegrationLeftOut::ignored);
    // The pair has to be tested first: after either single test, a set holding both would be
    // reported as only one. An empty set falls through to nullopt.
    if (link && ignored) return "plan_worktree_integration_left_out_link_and_ignored";
    if (ignored) return "plan_worktree_integration_left_out_ignored";
    if (link) return "plan_worktree_integration_left_out_link";
    return std::nullopt;
}

PlanResult<std::string> preflight_digest_preimage(const PreflightDigestInputs& in) {
    // Malformed ids are refused before anything is written, so a digest exists only for a
    // well-formed worktree id and full commit ids. An absent target head is allowed.
    if (!is_plan_worktree_id(in.planWorktreeId) || !is_sha1_hex(in.sourceCommit) ||
        (in.targetHead && !is_sha1_hex(*in.targetHead)))
        return base::fail(PlanWorktreeError::invalid);
    // This text opens every preimage and is not framed. It keeps these digests apart from hashes
    // of other data, and changing it makes all earlier preflight digests stale.
    std::string out = "zorva-plan-worktree.preflight.v1";
    // The order of the fields is part of the digest. The id takes 44 bytes here, 8 for its length
    // and 36 for itself, and the commit below takes 48.
    put_framed(out, in.planWorktreeId);
    put_framed(out, preflight_action_text(in.action));
    put_framed(out, in.sourceCommit);
    // An absent target is written as a frame of length zero rather than left out, so the fields
    // behind it keep their meaning.
    put_framed(out, in.targetBranch.value_or(std::string_view()));
    put_framed(out, in.targetHead.value_or(std::string_view()));
    put_u32(out, in.ahead);
    put_u32(out, in.behind);
    out.push_back(in.conflict ? '\x01' : '\x00');
    // The flag separates missing counts from counts of zero: missing gives a single 00, four zeros
    // give 01 and sixteen zero bytes. A removal without target or counts comes to 164 bytes, and
    // to 180 with counts.
    out.push_back(in.changeCounts ? '\x01' : '\x00');
    if (in.changeCounts) {
        put_u32(out, in.changeCounts->modified);
        put_u32(out, in.changeCounts->added);
        put_u32(out, in.changeCounts->deleted);
        put_u32(out, in.changeCounts->untracked);
    }
    return out;
}

PlanResult<std::string> preflight_digest(const PreflightDigestInputs& inputs) {
    // An invalid input ends the function here with the preimage's error, so nothing is hashed.
    std::string preimage = TRY(preflight_digest_preimage(inputs));
    return base::digest_text(base::sha256(preimage));
}

// Takes the vector by value so that the match can be moved out instead of copied; a caller done
// with its list can move it in. If several records share the plan, the first one wins.
std::optional<PlanWorktreeRecordV1> find_plan_worktree_record_for_plan(std::vector<PlanWorktreeRecordV1> records,
                                                                      std::string_view plan_id) {
    for (PlanWorktreeRecordV1& record : records)
        if (record.planId == plan_id) return std::move(record);
    return std::nullopt;
}

PlanWorktreeStatusView build_plan_worktree_status_view(const PlanWorktreeRecordV1& record,
                                                       const std::optional<PlanWorktreeIntentV1>& pending_intent,
                                                       SettlementHold hold,
                                                       const std::optional<PlanWorktreeChangeCounts>& change_counts) {
    PlanWorktreeStatusView view;
    view.planId = record.planId;
    view.planWorktreeId = record.planWorktreeId;
    view.label = record.label;
    view.branch = record.physical.branch;
    view.baseRef = record.physical.baseRef;
    view.state = record.lifecycle;
    view.changeCounts = change_counts;

    // Judged from the record alone: ready with a recorded path. Whether the folder exists on disk
    // is not looked at here.
    const bool usable =
        record.lifecycle == PlanWorktreeLifecycleState::ready && record.physical.worktreePath.has_value();
    // The state is tested although the parameter's name suggests it: an applied or failed intent
    // passed in blocks nothing.
    const bool pending = pending_intent && pending_intent->state == PlanWorktreeIntentState::pending;
    // Stays empty for any other hold value, which the choices below read as no hold.
    std::optional<std::string_view> hold_reason;
    if (hold == SettlementHold::live_settlement_required) hold_reason = "plan_worktree_live_settlement_required";
    if (hold == SettlementHold::settlement_unknown) hold_reason = "plan_worktree_settlement_unknown";

    view.actions.openFolder = usable ? available() : refused("plan_worktree_not_ready");
    // The first obstacle that applies is the one reported: a ready worktree with both a pending
    // intent and a hold says plan_worktree_intent_pending. Integration is never offered as
    // available from here; at best the reply asks for a preflight.
    if (!usable)
        view.actions.integrate = refused("plan_worktree_not_ready");
    else if (pending)
        view.actions.integrate = refused("plan_worktree_intent_pending");
    else if (hold_reason)
        view.actions.integrate = refused(*hold_reason);
    else
        view.actions.integrate = refused("plan_worktree_preflight_required");
    // Does not ask for `usable`, so a worktree that is not ready can still be offered for
    // archiving when no intent is pending and there is no hold.
    if (pending)
        view.actions.archive = refused("plan_worktree_intent_pending");
    else if (hold_reason)
        view.actions.archive = refused(*hold_reason);
    else
        view.actions.archive = available();
    // Removal is likewise always refused in this view. A hold is named first; otherwise the reason
    // tells the caller that removal has to be requested explicitly.
    view.actions.remove = refused(hold_reason.value_or("plan_worktree_removal_requires_explicit_intent"));
    return view;
}

PlanWorktreeActionResult make_plan_worktree_action_result(PlanWorktreeActionStatus status,
                                                          std::optional<std::string> reason,
                                                          std::optional<PlanWorktreeStatusView> view) {
    // Brace initialisation goes by position, so reordering the members of PlanWorktreeActionResult
    // means changing this line as well. Without a view, the worktree member is written as null.
    return PlanWorktreeActionResult{1, status, std::move(reason), std::move(view)};
}

}  // namespace zorva::plan_worktrees
