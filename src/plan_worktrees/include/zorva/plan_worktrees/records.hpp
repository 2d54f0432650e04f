#pragma once
// The stored records of plan worktrees: the record of one plan worktree with its accepted
// sources, publication and physical part; the intents of multi-step changes; the legacy
// classifications and their migration marker. Each is compact JSON with its keys in one
// fixed order (an absent value written as null) and is read strictly: unknown, repeated
// and missing keys are refused. Reading never applies the validation rules; the
// validators do.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zorva/plan_worktrees/errors.hpp"
#include "zorva/storage/local_store.hpp"

namespace zorva::plan_worktrees {

inline constexpr std::string_view kRecordContract = "zorva-plan-worktree.v1";
inline constexpr std::string_view kAcceptedSourceContract = "zorva-plan-worktree-accepted-source.v1";
inline constexpr std::string_view kPublicationContract = "zorva-plan-worktree-publication.v1";
inline constexpr std::string_view kIntentContract = "zorva-plan-worktree-intent.v1";
inline constexpr std::string_view kLegacyContract = "zorva-plan-worktree-legacy.v1";
inline constexpr std::string_view kLegacyMigrationContract = "zorva-plan-worktree-legacy-migration.v1";
inline constexpr std::string_view kStoreNamespace = "workspace";

// ---- Text checks ------------------------------------------------------------------------

// 1 to 128 bytes, each an ASCII letter, digit, ".", "_", ":" or "-".
[[nodiscard]] bool is_plan_ref(std::string_view text);
// Exactly 40 bytes of 0-9 / a-f.
[[nodiscard]] bool is_sha1_hex(std::string_view text);
// "sha256:" and 64 bytes of 0-9 / a-f.
[[nodiscard]] bool is_sha256_digest_text(std::string_view text);
// "pwt_" and 32 bytes of 0-9 / a-f.
[[nodiscard]] bool is_plan_worktree_id(std::string_view text);
// The records' own bound on a time text: 1 to 40 bytes, the last one "Z".
[[nodiscard]] bool is_record_time_text(std::string_view text);
// "sha256:" and the lowercase hex SHA-256 of the bytes.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

// ---- Accepted source and publication ------------------------------------------------------

struct AcceptedSourceRefV1 {
    std::string contractVersion{kAcceptedSourceContract};
    std::string acceptedRevisionId;
    std::string planWorkspaceId;
    std::string snapshotReference;
    std::string baselineCommit;
    std::string baselineTree;
    std::optional<std::string> capturedInputDigest;
    uint32_t capturedInputFileCount = 0;
    uint64_t capturedInputByteCount = 0;
    std::optional<std::string> predecessorAcceptedRevisionId;
    std::string acceptedAt;
    bool operator==(const AcceptedSourceRefV1&) const = default;
};

struct SourcePublicationV1 {
    std::string contractVersion{kPublicationContract};
    std::string repositorySnapshotId;
    std::string repositoryWorldModelId;
    std::string publishedAt;
    bool operator==(const SourcePublicationV1&) const = default;
};

[[nodiscard]] bool validate_accepted_source(const AcceptedSourceRefV1& source);
[[nodiscard]] bool validate_source_publication(const SourcePublicationV1& publication);

// What the accepted-source lookup reads of the two bindings it compares.
struct ProductConversationAcceptanceBinding {
    std::string acceptedRevisionId;
    std::string planWorkspaceId;
    std::string repositoryHandleId;
    std::string acceptedAt;
    bool operator==(const ProductConversationAcceptanceBinding&) const = default;
};
struct ZorvaLocalExecutionBindingV1 {
    std::string acceptedRevisionId;
    std::string planWorkspaceId;
    std::string repositoryHandleId;
};

// The next binding of SEQUENCE whose three identifiers equal the local binding's, byte for
// byte; SEQUENCE is consumed up to and including it (all of it when none matches).
[[nodiscard]] const ProductConversationAcceptanceBinding* find_acceptance_binding(
    std::span<const ProductConversationAcceptanceBinding>& sequence, const ZorvaLocalExecutionBindingV1& local);

// ---- Plan worktree record -------------------------------------------------------------------

enum class PlanWorktreeLifecycleState : uint8_t { bound, creating, ready, integrating, archived, failed };

[[nodiscard]] std::string_view lifecycle_text(PlanWorktreeLifecycleState state);
[[nodiscard]] std::optional<PlanWorktreeLifecycleState> lifecycle_from_text(std::string_view text);

struct PlanWorktreePhysicalV1 {
    std::optional<std::string> worktreePath;
    std::optional<std::string> branch;
    std::optional<std::string> baseRef;
    std::optional<std::string> catalogWorkspaceId;
    std::optional<std::string> repositoryRoot;
    bool operator==(const PlanWorktreePhysicalV1&) const = default;
};

struct PlanWorktreeRecordV1 {
    std::string contractVersion{kRecordContract};
    std::string planWorktreeId;
    std::string accountRef;
    std::string deviceRef;
    std::string repositoryHandleId;
    std::string planId;
    std::string label;
    PlanWorktreeLifecycleState lifecycle = PlanWorktreeLifecycleState::creating;
    AcceptedSourceRefV1 acceptedSource;
    std::vector<AcceptedSourceRefV1> retainedAcceptedSources;
    PlanWorktreePhysicalV1 physical;
    std::optional<SourcePublicationV1> sourcePublication;
    std::string createdAt;
    std::string updatedAt;
    bool operator==(const PlanWorktreeRecordV1&) const = default;
};

// The JSON bytes; fails (plan_worktree_invalid) only on a text that is not UTF-8, which
// could never be read back.
[[nodiscard]] PlanResult<std::string> plan_worktree_record_json(const PlanWorktreeRecordV1& record);
// The reader's message on failure; it names the record types as "struct ...".
[[nodiscard]] base::Result<PlanWorktreeRecordV1, std::string> read_plan_worktree_record(std::string_view json);
[[nodiscard]] PlanResult<void> validate_plan_worktree_record(const PlanWorktreeRecordV1& record);
// The store entry of a record (not validated here).
[[nodiscard]] PlanResult<storage::EncryptedStoreRecord> encode_plan_worktree_record(
    const PlanWorktreeRecordV1& record, std::string_view key, uint64_t revision);

// ---- Intents --------------------------------------------------------------------------------

enum class PlanWorktreeIntentKind : uint8_t {
    create_physical = 0,
    materialize_accepted_source = 1,
    refresh_accepted_source = 2,
    integrate = 3,
    archive = 4,
    remove_physical = 5,
};
inline constexpr PlanWorktreeIntentKind kIntentKinds[] = {
    PlanWorktreeIntentKind::create_physical,         PlanWorktreeIntentKind::materialize_accepted_source,
    PlanWorktreeIntentKind::refresh_accepted_source, PlanWorktreeIntentKind::integrate,
    PlanWorktreeIntentKind::archive,                 PlanWorktreeIntentKind::remove_physical};
enum class PlanWorktreeIntentState : uint8_t { pending = 0, applied = 1, failed = 2 };

[[nodiscard]] std::string_view intent_kind_name(PlanWorktreeIntentKind kind);
[[nodiscard]] std::string_view intent_state_name(PlanWorktreeIntentState state);

struct PlanWorktreeIntentV1 {
    std::string contractVersion{kIntentContract};
    std::string planWorktreeId;
    PlanWorktreeIntentKind kind = PlanWorktreeIntentKind::create_physical;
    PlanWorktreeIntentState state = PlanWorktreeIntentState::pending;
    std::optional<std::string> reason;
    std::string createdAt;
    std::string updatedAt;
    bool operator==(const PlanWorktreeIntentV1&) const = default;
};

[[nodiscard]] PlanResult<std::string> plan_worktree_intent_json(const PlanWorktreeIntentV1& intent);
[[nodiscard]] base::Result<PlanWorktreeIntentV1, std::string> read_plan_worktree_intent(std::string_view json);
[[nodiscard]] bool validate_plan_worktree_intent(const PlanWorktreeIntentV1& intent);
[[nodiscard]] PlanResult<storage::EncryptedStoreRecord> encode_plan_worktree_intent(const PlanWorktreeIntentV1& intent,
                                                                                 std::string_view key,
                                                                                 uint64_t revision,
                                                                                 std::string_view updated_at);

// ---- Legacy classification ----------------------------------------------------------------

enum class LegacyPlanWorktreeKind : uint8_t { legacy_selected_checkout = 0, superseded_by_plan_worktree = 1 };
[[nodiscard]] std::string_view legacy_kind_name(LegacyPlanWorktreeKind kind);

struct LegacyPlanWorktreeClassificationV1 {
    std::string contractVersion{kLegacyContract};
    std::string accountRef;
    std::string deviceRef;
    std::string repositoryHandleId;
    std::string planWorkspaceId;
    std::string acceptedRevisionId;
    LegacyPlanWorktreeKind kind = LegacyPlanWorktreeKind::legacy_selected_checkout;
    std::string classifiedAt;
    bool operator==(const LegacyPlanWorktreeClassificationV1&) const = default;
};

struct LegacyPlanWorktreeMigrationV1 {
    std::string contractVersion{kLegacyMigrationContract};
    std::string accountRef;
    std::string deviceRef;
    uint32_t classifiedCount = 0;
    std::string completedAt;
    bool operator==(const LegacyPlanWorktreeMigrationV1&) const = default;
};

[[nodiscard]] PlanResult<std::string> legacy_classification_json(const LegacyPlanWorktreeClassificationV1& record);
[[nodiscard]] base::Result<LegacyPlanWorktreeClassificationV1, std::string> read_legacy_classification(
    std::string_view json);
[[nodiscard]] bool validate_legacy_plan_worktree_classification(const LegacyPlanWorktreeClassificationV1& record);
[[nodiscard]] PlanResult<std::string> legacy_migration_json(const LegacyPlanWorktreeMigrationV1& marker);

// The entry of any of these records: namespace "workspace", the JSON in base64, its hash.
[[nodiscard]] storage::EncryptedStoreRecord make_workspace_entry(std::string_view key, std::string_view json,
                                                                 std::string_view updated_at, uint64_t revision);

}  // namespace zorva::plan_worktrees
