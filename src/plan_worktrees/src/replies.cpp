#include "zorva/plan_worktrees/replies.hpp"

#include "zorva/base/digest.hpp"
#include "zorva/base/json.hpp"

namespace zorva::plan_worktrees {
namespace {

namespace json = base::json;

void put_u64(std::string& out, uint64_t n) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
}
void put_u32(std::string& out, uint32_t n) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
}
void put_framed(std::string& out, std::string_view bytes) {
    put_u64(out, bytes.size());
    out.append(bytes);
}

void write_counts(json::Writer& w, const std::optional<PlanWorktreeChangeCounts>& counts) {
    if (!counts) {
        w.null();
        return;
    }
    w.begin_object()
        .member("modified", counts->modified)
        .member("added", counts->added)
        .member("deleted", counts->deleted)
        .member("untracked", counts->untracked)
        .end_object();
}

void write_availability(json::Writer& w, std::string_view key, const PlanWorktreeActionAvailability& a) {
    w.key(key).begin_object().member("available", a.available).member("reason", a.reason).end_object();
}

void write_view(json::Writer& w, const PlanWorktreeStatusView& v) {
    w.begin_object()
        .member("schemaVersion", v.schemaVersion)
        .member("planId", v.planId)
        .member("planWorktreeId", v.planWorktreeId)
        .member("label", v.label)
        .member("branch", v.branch)
        .member("baseRef", v.baseRef)
        .member("state", lifecycle_text(v.state))
        .key("changeCounts");
    write_counts(w, v.changeCounts);
    w.key("actions").begin_object();
    write_availability(w, "openFolder", v.actions.openFolder);
    write_availability(w, "integrate", v.actions.integrate);
    write_availability(w, "archive", v.actions.archive);
    write_availability(w, "remove", v.actions.remove);
    w.end_object().member("safeMessage", v.safeMessage).end_object();
}

PlanWorktreeActionAvailability available() { return {true, std::nullopt}; }
PlanWorktreeActionAvailability refused(std::string_view reason) { return {false, std::string(reason)}; }

}  // namespace

std::string_view preflight_action_text(PlanWorktreePreflightAction action) {
    return action == PlanWorktreePreflightAction::integrate ? "integrate" : "remove";
}

std::optional<PlanWorktreePreflightAction> read_preflight_action(std::string_view text) {
    if (text == "integrate") return PlanWorktreePreflightAction::integrate;
    if (text == "remove") return PlanWorktreePreflightAction::remove;
    return std::nullopt;
}

std::string_view action_status_text(PlanWorktreeActionStatus status) {
    switch (status) {
        case PlanWorktreeActionStatus::applied: return "applied";
        case PlanWorktreeActionStatus::refused: return "refused";
        case PlanWorktreeActionStatus::unavailable: return "unavailable";
    }
    return "unavailable";
}

std::string status_view_to_json(PlanWorktreeStatusView view) {
    json::Writer w;
    write_view(w, view);
    return std::move(w).take();
}

std::string preflight_to_json(PlanWorktreePreflight p) {
    json::Writer w;
    w.begin_object()
        .member("schemaVersion", p.schemaVersion)
        .member("planWorktreeId", p.planWorktreeId)
        .member("action", preflight_action_text(p.action))
        .member("available", p.available)
        .member("reason", p.reason)
        .member("branch", p.branch)
        .member("baseRef", p.baseRef)
        .member("targetBranch", p.targetBranch)
        .member("sourceCommit", p.sourceCommit)
        .member("targetHead", p.targetHead)
        .member("ahead", p.ahead)
        .member("behind", p.behind)
        .key("changeCounts");
    write_counts(w, p.changeCounts);
    w.member("preflightDigest", p.preflightDigest).end_object();
    return std::move(w).take();
}

std::string action_result_to_json(PlanWorktreeActionResult r) {
    json::Writer w;
    w.begin_object()
        .member("schemaVersion", r.schemaVersion)
        .member("status", action_status_text(r.status))
        .member("reason", r.reason)
        .key("worktree");
    if (r.worktree)
        write_view(w, *r.worktree);
    else
        w.null();
    w.end_object();
    return std::move(w).take();
}

std::optional<std::string_view> integration_left_out_code(const std::set<IntegrationLeftOut>& left_out) {
    bool link = left_out.contains(IntegrationLeftOut::link);
    bool ignored = left_out.contains(IntegrationLeftOut::ignored);
    if (link && ignored) return "plan_worktree_integration_left_out_link_and_ignored";
    if (ignored) return "plan_worktree_integration_left_out_ignored";
    if (link) return "plan_worktree_integration_left_out_link";
    return std::nullopt;
}

PlanResult<std::string> preflight_digest_preimage(const PreflightDigestInputs& in) {
    if (!is_plan_worktree_id(in.planWorktreeId) || !is_sha1_hex(in.sourceCommit) ||
        (in.targetHead && !is_sha1_hex(*in.targetHead)))
        return base::fail(PlanWorktreeError::invalid);
    std::string out = "zorva-plan-worktree.preflight.v1";
    put_framed(out, in.planWorktreeId);
    put_framed(out, preflight_action_text(in.action));
    put_framed(out, in.sourceCommit);
    put_framed(out, in.targetBranch.value_or(std::string_view()));
    put_framed(out, in.targetHead.value_or(std::string_view()));
    put_u32(out, in.ahead);
    put_u32(out, in.behind);
    out.push_back(in.conflict ? '\x01' : '\x00');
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
    std::string preimage = TRY(preflight_digest_preimage(inputs));
    return base::digest_text(base::sha256(preimage));
}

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

    const bool usable =
        record.lifecycle == PlanWorktreeLifecycleState::ready && record.physical.worktreePath.has_value();
    const bool pending = pending_intent && pending_intent->state == PlanWorktreeIntentState::pending;
    std::optional<std::string_view> hold_reason;
    if (hold == SettlementHold::live_settlement_required) hold_reason = "plan_worktree_live_settlement_required";
    if (hold == SettlementHold::settlement_unknown) hold_reason = "plan_worktree_settlement_unknown";

    view.actions.openFolder = usable ? available() : refused("plan_worktree_not_ready");
    if (!usable)
        view.actions.integrate = refused("plan_worktree_not_ready");
    else if (pending)
        view.actions.integrate = refused("plan_worktree_intent_pending");
    else if (hold_reason)
        view.actions.integrate = refused(*hold_reason);
    else
        view.actions.integrate = refused("plan_worktree_preflight_required");
    if (pending)
        view.actions.archive = refused("plan_worktree_intent_pending");
    else if (hold_reason)
        view.actions.archive = refused(*hold_reason);
    else
        view.actions.archive = available();
    view.actions.remove = refused(hold_reason.value_or("plan_worktree_removal_requires_explicit_intent"));
    return view;
}

PlanWorktreeActionResult make_plan_worktree_action_result(PlanWorktreeActionStatus status,
                                                          std::optional<std::string> reason,
                                                          std::optional<PlanWorktreeStatusView> view) {
    return PlanWorktreeActionResult{1, status, std::move(reason), std::move(view)};
}

}  // namespace zorva::plan_worktrees
