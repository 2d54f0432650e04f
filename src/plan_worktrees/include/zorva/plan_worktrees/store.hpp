#pragma once
// Plan-worktree records in the record store (namespace "workspace"): keys, revisions, the
// record, predecessor and intent operations, the legacy classifications, and the few
// record-level changes the plan-worktree operations make around the store. Every store
// failure becomes "plan_worktree_not_bound" or "plan_worktree_custody_unavailable"; the
// store's own identifiers never leave this file.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorva/base/clock.hpp"
#include "zorva/plan_worktrees/records.hpp"
#include "zorva/storage/local_store.hpp"

namespace zorva::plan_worktrees {

// The three store operations the plan-worktree records use, behind an interface so a
// test can make any of them fail.
class RecordStore {
public:
    virtual ~RecordStore() = default;
    [[nodiscard]] virtual base::Result<storage::EncryptedStoreRecord, storage::LocalStoreError> read(
        std::string_view namespace_name, std::string_view key) = 0;
    [[nodiscard]] virtual base::Result<void, storage::LocalStoreError> write(
        const storage::EncryptedStoreRecord& record) = 0;
    [[nodiscard]] virtual base::Result<storage::NamespaceKeyList, storage::LocalStoreError> list_keys(
        std::string_view namespace_name, uint64_t limit) = 0;
    // The record with its content decoded once (storage::local_store_read_content). By
    // default a read and a decode; content that does not decode is RecordCorrupt.
    [[nodiscard]] virtual base::Result<storage::StoredContent, storage::LocalStoreError> read_content(
        std::string_view namespace_name, std::string_view key);
};

// The program's record store (the state's, through broker::record_store).
class LocalStoreRecords final : public RecordStore {
public:
    explicit LocalStoreRecords(storage::LocalStore& store) : store_(store) {}
    base::Result<storage::EncryptedStoreRecord, storage::LocalStoreError> read(std::string_view namespace_name,
                                                                              std::string_view key) override;
    base::Result<void, storage::LocalStoreError> write(const storage::EncryptedStoreRecord& record) override;
    base::Result<storage::NamespaceKeyList, storage::LocalStoreError> list_keys(std::string_view namespace_name,
                                                                                uint64_t limit) override;
    base::Result<storage::StoredContent, storage::LocalStoreError> read_content(std::string_view namespace_name,
                                                                                std::string_view key) override;

private:
    storage::LocalStore& store_;
};

// ---- Keys -----------------------------------------------------------------------------------

inline constexpr std::string_view kRecordKeyPrefix = "plan-worktree:v1:";
inline constexpr std::string_view kIntentKeyPrefix = "plan-worktree-intent:v1:";
inline constexpr std::string_view kPredecessorKeyPrefix = "plan-worktree-predecessor:v1:";
inline constexpr std::string_view kLegacyKeyPrefix = "plan-worktree-legacy:v1:";
inline constexpr std::string_view kLegacyMigrationKeyPrefix = "plan-worktree-legacy-migration:v1:";

// The four texts that name one plan worktree record.
struct PlanKeyParts {
    std::string accountRef;
    std::string deviceRef;
    std::string repositoryHandleId;
    std::string planId;
};
[[nodiscard]] PlanKeyParts plan_key_parts(const PlanWorktreeRecordV1& record);

// SHA-256 over each part framed by its length (unsigned 64-bit big-endian), 64 hex digits.
[[nodiscard]] std::string keyed_digest_hex(std::string_view a, std::string_view b, std::string_view c,
                                           std::string_view d);
[[nodiscard]] std::string plan_record_key(const PlanKeyParts& parts);
[[nodiscard]] std::string plan_intent_key(const PlanKeyParts& parts, PlanWorktreeIntentKind kind);
[[nodiscard]] std::string plan_predecessor_key(const PlanKeyParts& parts, std::string_view plan_worktree_id);
[[nodiscard]] std::string legacy_classification_key(std::string_view account_ref, std::string_view device_ref,
                                                    std::string_view repository_handle_id,
                                                    std::string_view plan_workspace_id,
                                                    std::string_view accepted_revision_id);
[[nodiscard]] std::string legacy_migration_key(std::string_view account_ref, std::string_view device_ref);

// ---- Clock and ids ----------------------------------------------------------------------------

[[nodiscard]] uint64_t unix_millis_now(const base::Clock& clock = base::SystemClock::instance());
// The record time text of the clock's current millisecond.
[[nodiscard]] std::string plan_time_text_now(const base::Clock& clock = base::SystemClock::instance());
// "pwt_" and 32 hex digits of 16 bytes from the system random generator.
[[nodiscard]] std::string new_plan_worktree_id();

// ---- Records --------------------------------------------------------------------------------

// The cap every plan-worktree record list keeps.
inline constexpr uint64_t kPlanRecordListCap = 64;

[[nodiscard]] PlanResult<PlanWorktreeRecordV1> decode_plan_worktree_record(std::string_view ciphertext_base64);
[[nodiscard]] PlanResult<std::optional<PlanWorktreeRecordV1>> load_plan_worktree_record(RecordStore& store,
                                                                                       const PlanKeyParts& parts);
// At most min(limit, 64) records of the account and device, in ascending key order.
[[nodiscard]] PlanResult<std::vector<PlanWorktreeRecordV1>> list_plan_worktree_records(RecordStore& store,
                                                                                       std::string_view account_ref,
                                                                                       std::string_view device_ref,
                                                                                       uint64_t limit);
// The same scan over the namespace's whole bound (1,024 keys): the lookup the commands use.
// Records are never deleted, so a device may well hold more than 64 of them.
[[nodiscard]] PlanResult<std::vector<PlanWorktreeRecordV1>> list_plan_worktree_records_for_lookup(
    RecordStore& store, std::string_view account_ref, std::string_view device_ref);
[[nodiscard]] PlanResult<void> save_plan_worktree_record(RecordStore& store, const PlanWorktreeRecordV1& record);
[[nodiscard]] PlanResult<void> save_plan_worktree_predecessor(RecordStore& store, const PlanWorktreeRecordV1& record);

// ---- Intents --------------------------------------------------------------------------------

[[nodiscard]] PlanResult<std::optional<PlanWorktreeIntentV1>> load_plan_worktree_intent(RecordStore& store,
                                                                                       const PlanKeyParts& parts,
                                                                                       PlanWorktreeIntentKind kind);
[[nodiscard]] PlanResult<PlanWorktreeIntentV1> begin_plan_worktree_intent(RecordStore& store,
                                                                          const PlanKeyParts& parts,
                                                                          std::string_view plan_worktree_id,
                                                                          PlanWorktreeIntentKind kind,
                                                                          std::string_view now);
[[nodiscard]] PlanResult<PlanWorktreeIntentV1> save_plan_worktree_intent(RecordStore& store,
                                                                         const PlanKeyParts& parts,
                                                                         PlanWorktreeIntentKind kind,
                                                                         PlanWorktreeIntentState state,
                                                                         std::optional<std::string> reason,
                                                                         std::string_view now);
[[nodiscard]] PlanResult<std::optional<PlanWorktreeIntentV1>> find_pending_plan_worktree_intent(
    RecordStore& store, const PlanWorktreeRecordV1& record, std::optional<PlanWorktreeIntentKind> skipped);
// The plan's pending remove_physical intent of this plan worktree, begun when there is
// none. A pending one of another plan worktree conflicts; a finished one, whichever plan
// worktree it named, is replaced by the new begin.
[[nodiscard]] PlanResult<PlanWorktreeIntentV1> ensure_removal_intent(RecordStore& store,
                                                                     const PlanWorktreeRecordV1& record,
                                                                     std::string_view now);

// ---- Record changes without store access ------------------------------------------------------

[[nodiscard]] PlanResult<void> archive_plan_worktree_record(PlanWorktreeRecordV1& record, std::string_view now);
[[nodiscard]] PlanResult<void> replace_accepted_source(PlanWorktreeRecordV1& record, const AcceptedSourceRefV1& source,
                                                       std::string_view now);
[[nodiscard]] PlanResult<void> attach_source_publication(PlanWorktreeRecordV1& record,
                                                         const SourcePublicationV1& publication,
                                                         std::string_view now);

// ---- Legacy classification ----------------------------------------------------------------

[[nodiscard]] PlanResult<std::optional<LegacyPlanWorktreeClassificationV1>> load_legacy_plan_worktree_classification(
    RecordStore& store, std::string_view account_ref, std::string_view device_ref,
    std::string_view repository_handle_id, std::string_view plan_workspace_id, std::string_view accepted_revision_id);
[[nodiscard]] PlanResult<void> save_legacy_plan_worktree_classification(
    RecordStore& store, const LegacyPlanWorktreeClassificationV1& classification);
[[nodiscard]] PlanResult<bool> legacy_migration_done(RecordStore& store, std::string_view account_ref,
                                                     std::string_view device_ref);
[[nodiscard]] PlanResult<void> save_legacy_migration_marker(RecordStore& store, std::string_view account_ref,
                                                            std::string_view device_ref, uint32_t count,
                                                            std::string_view completed_at);

}  // namespace zorva::plan_worktrees
