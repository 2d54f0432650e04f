/*
 * Carries what a plan-worktree command found or did back to its caller, as plain values that can
 * be compared and written as JSON. A view is built under the broker lock without change counts,
 * gets the folder's counts and branch once the lock is free, and is sent by itself or inside an
 * action result. A preflight hands out a digest, which the removal takes back, recomputes from the
 * folder and compares before git deletes anything. Optional members keep "not known" apart from
 * zero or empty.
 */
#pragma once
// The replies of the plan-worktree commands (status view, preflight, action result), the
// preflight digest that ties a confirmation to the state its preflight showed, and the
// status view's action rules.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zorva/git/queries.hpp"
#include "zorva/plan_worktrees/records.hpp"

namespace zorva::plan_worktrees {

// Held as an optional by its users: no value means the folder was not read, while four zeros mean
// it was read and no change was counted. The two must not be merged, since a reservation takes
// over a folder only on the second.
struct PlanWorktreeChangeCounts {
    uint32_t modified = 0;
    uint32_t added = 0;
    uint32_t deleted = 0;
    uint32_t untracked = 0;
    bool operator==(const PlanWorktreeChangeCounts&) const = default;
    bool all_zero() const { return modified == 0 && added == 0 && deleted == 0 && untracked == 0; }
};

// Starts unavailable, so an action that no rule has opened stays closed.
struct PlanWorktreeActionAvailability {
    bool available = false;
    std::optional<std::string> reason;
    bool operator==(const PlanWorktreeActionAvailability&) const = default;
};

struct PlanWorktreeActions {
    PlanWorktreeActionAvailability openFolder, integrate, archive, remove;
    bool operator==(const PlanWorktreeActions&) const = default;
};

// The state starts as creating and the counts start unset, so a view that is only partly filled
// does not pass for a ready worktree without changes.
struct PlanWorktreeStatusView {
    uint32_t schemaVersion = 1;
    std::string planId;
    std::string planWorktreeId;
    std::string label;
    std::optional<std::string> branch;
    std::optional<std::string> baseRef;
    PlanWorktreeLifecycleState state = PlanWorktreeLifecycleState::creating;
    std::optional<PlanWorktreeChangeCounts> changeCounts;
    PlanWorktreeActions actions;
    std::optional<std::string> safeMessage;
    bool operator==(const PlanWorktreeStatusView&) const = default;
};

enum class PlanWorktreePreflightAction : uint8_t { integrate = 0, remove = 1 };
[[nodiscard]] std::string_view preflight_action_text(PlanWorktreePreflightAction action);
// Exactly "integrate" or "remove".
[[nodiscard]] std::optional<PlanWorktreePreflightAction> read_preflight_action(std::string_view text);

// The default action is integrate, so a removal preflight has to set its action itself. The zeros
// in ahead and behind are plain defaults and, unlike the optional members, cannot show that
// nothing was measured.
struct PlanWorktreePreflight {
    uint32_t schemaVersion = 1;
    std::string planWorktreeId;
    PlanWorktreePreflightAction action = PlanWorktreePreflightAction::integrate;
    bool available = false;
    std::optional<std::string> reason;
    std::optional<std::string> branch;
    std::optional<std::string> baseRef;
    std::optional<std::string> targetBranch;
    std::optional<std::string> sourceCommit;
    std::optional<std::string> targetHead;
    uint32_t ahead = 0;
    uint32_t behind = 0;
    std::optional<PlanWorktreeChangeCounts> changeCounts;
    std::optional<std::string> preflightDigest;
    bool operator==(const PlanWorktreePreflight&) const = default;
};

enum class PlanWorktreeActionStatus : uint8_t { applied = 0, refused = 1, unavailable = 2 };
[[nodiscard]] std::string_view action_status_text(PlanWorktreeActionStatus status);

// The status defaults to applied: code that answers with a refusal must set it, or the reply reads
// as a success.
struct PlanWorktreeActionResult {
    uint32_t schemaVersion = 1;
    PlanWorktreeActionStatus status = PlanWorktreeActionStatus::applied;
    std::optional<std::string> reason;
    std::optional<PlanWorktreeStatusView> worktree;
    bool operator==(const PlanWorktreeActionResult&) const = default;
};

// The three writers take their argument by value, so nothing they do to it reaches the caller's
// object.
[[nodiscard]] std::string status_view_to_json(PlanWorktreeStatusView view);
[[nodiscard]] std::string preflight_to_json(PlanWorktreePreflight preflight);
[[nodiscard]] std::string action_result_to_json(PlanWorktreeActionResult result);

// What an integration left out, as one identifier; nothing when it left nothing out.
using IntegrationLeftOut = git::LeftOutKind;
[[nodiscard]] std::optional<std::string_view> integration_left_out_code(const std::set<IntegrationLeftOut>& left_out);

// Borrows its texts: the strings behind the views must outlive the digest call. The preflight and
// the confirmed action have to fill it from the same sources, or the two digests differ although
// nothing changed.
struct PreflightDigestInputs {
    std::string_view planWorktreeId;
    PlanWorktreePreflightAction action = PlanWorktreePreflightAction::integrate;
    std::string_view sourceCommit;
    std::optional<std::string_view> targetBranch;
    std::optional<std::string_view> targetHead;
    std::optional<PlanWorktreeChangeCounts> changeCounts;
    uint32_t ahead = 0;
    uint32_t behind = 0;
    bool conflict = false;
};
// The bytes the digest is computed over; plan_worktree_invalid for malformed inputs.
[[nodiscard]] PlanResult<std::string> preflight_digest_preimage(const PreflightDigestInputs& inputs);
// "sha256:" and the hex SHA-256 of the preimage.
[[nodiscard]] PlanResult<std::string> preflight_digest(const PreflightDigestInputs& inputs);

// The first record, in list order, whose planId equals PLAN_ID byte for byte.
[[nodiscard]] std::optional<PlanWorktreeRecordV1> find_plan_worktree_record_for_plan(
    std::vector<PlanWorktreeRecordV1> records, std::string_view plan_id);

// ---- Status view ------------------------------------------------------------------------------

enum class SettlementHold : uint8_t { none, live_settlement_required, settlement_unknown };

// Takes no store and no lock: the caller fetches the record, the pending intent and the hold
// first, and passes no counts while the folder is still unread.
[[nodiscard]] PlanWorktreeStatusView build_plan_worktree_status_view(
    const PlanWorktreeRecordV1& record, const std::optional<PlanWorktreeIntentV1>& pending_intent,
    SettlementHold hold, const std::optional<PlanWorktreeChangeCounts>& change_counts);
[[nodiscard]] PlanWorktreeActionResult make_plan_worktree_action_result(PlanWorktreeActionStatus status,
                                                                        std::optional<std::string> reason,
                                                                        std::optional<PlanWorktreeStatusView> view);

}  // namespace zorva::plan_worktrees
