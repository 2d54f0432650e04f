/*
 * Keeps plan worktree records, their intents, predecessor copies and legacy classifications as
 * entries in one store namespace. A save derives the key, picks a revision, encodes and writes;
 * records, intents and classifications are validated before they are written and again when they
 * are loaded. An intent is stored as pending before the work and rewritten when it ends, so an
 * interrupted step can be found later. The functions that change a record work on a copy, replace
 * the caller's record only if the copy is valid, and leave saving to the caller. Nothing here
 * locks between reading a revision and writing the next one.
 */
#include "zorva/plan_worktrees/store.hpp"

#include <limits>
#include <stdexcept>

#include "zorva/base/codec.hpp"
#include "zorva/base/digest.hpp"
#include "zorva/base/random.hpp"
#include "zorva/base/rfc3339.hpp"

namespace zorva::plan_worktrees {
namespace {

using storage::LocalStoreError;

// Store failures other than a missing entry are folded into this one error, as is a revision that
// cannot grow.
PlanWorktreeError custody() { return PlanWorktreeError::custody_unavailable; }

// A single-key read where an absent entry is allowed.
PlanResult<std::optional<storage::EncryptedStoreRecord>> read_optional(RecordStore& store, std::string_view key) {
    auto entry = store.read(kStoreNamespace, key);
    if (entry) return std::optional<storage::EncryptedStoreRecord>(std::move(*entry));
    // Only this error means absent. Treating other failures that way would let next_revision
    // restart at 0 over an entry that exists.
    if (entry.error() == LocalStoreError::RecordNotFound) return std::optional<storage::EncryptedStoreRecord>();
    return base::fail(custody());
}

// A first write gets revision 0, and a stored 7 gives 8. At the largest uint64_t, adding 1 would
// wrap round to 0, so the write is refused instead.
PlanResult<uint64_t> revision_after(const std::optional<storage::EncryptedStoreRecord>& entry) {
    if (!entry) return uint64_t{0};
    if (entry->revision == std::numeric_limits<uint64_t>::max()) return base::fail(custody());
    return entry->revision + 1;
}

// The write must follow with no other writer in between, or both would pick the same revision.
PlanResult<uint64_t> next_revision(RecordStore& store, std::string_view key) {
    auto entry = TRY(read_optional(store, key));
    return revision_after(entry);
}

PlanResult<void> write_entry(RecordStore& store, const storage::EncryptedStoreRecord& entry) {
    auto written = store.write(entry);
    if (written) return {};
    return base::fail(written.error() == LocalStoreError::RecordNotFound ? PlanWorktreeError::not_bound : custody());
}

// Undoes the base64 only and does not parse the text. An empty result means malformed base64,
// which callers report as record_corrupt.
std::optional<std::string> decode_content(std::string_view ciphertext_base64) {
    auto bytes = base::base64_decode_padded(ciphertext_base64);
    if (!bytes) return std::nullopt;
    return std::string(base::as_text(*bytes));
}

// Content that cannot be decoded fails as record_corrupt; content that decodes but breaks a rule
// fails with the validator's error.
PlanResult<PlanWorktreeRecordV1> decode_and_validate(const storage::EncryptedStoreRecord& entry) {
    PlanWorktreeRecordV1 record = TRY(decode_plan_worktree_record(entry.ciphertextBase64));
    TRY(validate_plan_worktree_record(record));
    return record;
}

PlanResult<std::vector<PlanWorktreeRecordV1>> list_records(RecordStore& store, std::string_view account_ref,
                                                           std::string_view device_ref, uint64_t cap) {
    // Intents, predecessors and legacy entries share the namespace, so the key listing uses the
    // full namespace limit; `cap` counts only matching records.
    auto keys = store.list_keys(kStoreNamespace, storage::kMaxNamespaceKeys);
    if (!keys)
        return base::fail(keys.error() == LocalStoreError::RecordNotFound ? PlanWorktreeError::not_bound : custody());
    std::vector<PlanWorktreeRecordV1> records;
    for (const std::string& key : keys->keys) {
        if (!key.starts_with(kRecordKeyPrefix)) continue;
        auto entry = store.read(kStoreNamespace, key);
        // A key that was listed but is gone by now fails the whole list and is not skipped.
        if (!entry)
            return base::fail(entry.error() == LocalStoreError::RecordNotFound ? PlanWorktreeError::not_bound
                                                                                : custody());
        // Decoding and the key check come before the account filter, so one bad record fails the
        // list even when it belongs to another account or device.
        PlanWorktreeRecordV1 record = TRY(decode_and_validate(*entry));
        // The key is a digest of four ids in the record, so working it out again shows an entry
        // stored under a key that is not its own.
        if (plan_record_key(plan_key_parts(record)) != key) return base::fail(PlanWorktreeError::record_corrupt);
        if (record.accountRef != account_ref || record.deviceRef != device_ref) continue;
        // Too many matches are an error, not a shortened list: with a cap of 2, the third matching
        // record fails the call.
        if (records.size() >= cap) return base::fail(PlanWorktreeError::invalid);
        records.push_back(std::move(record));
    }
    return records;
}

}  // namespace

// ---- The program's store --------------------------------------------------------------------

base::Result<storage::EncryptedStoreRecord, LocalStoreError> LocalStoreRecords::read(std::string_view namespace_name,
                                                                                   std::string_view key) {
    return storage::local_store_read(store_, namespace_name, key);
}
base::Result<void, LocalStoreError> LocalStoreRecords::write(const storage::EncryptedStoreRecord& record) {
    return storage::local_store_write(store_, record);
}
base::Result<storage::StoredContent, LocalStoreError> LocalStoreRecords::read_content(std::string_view namespace_name,
                                                                                    std::string_view key) {
    return storage::local_store_read_content(store_, namespace_name, key);
}

// Builds a content read out of read() and a decode step; LocalStoreRecords goes to the store's own
// content read instead.
base::Result<storage::StoredContent, LocalStoreError> RecordStore::read_content(std::string_view namespace_name,
                                                                              std::string_view key) {
    storage::EncryptedStoreRecord record = TRY(read(namespace_name, key));
    auto content = storage::decode_store_ciphertext(record.ciphertextBase64);
    if (!content) return base::fail(LocalStoreError::RecordCorrupt);
    // The content is returned decoded, so the encoded text is dropped and the result does not
    // carry it twice.
    record.ciphertextBase64.clear();
    return storage::StoredContent{std::move(record), std::move(*content)};
}

base::Result<storage::NamespaceKeyList, LocalStoreError> LocalStoreRecords::list_keys(std::string_view namespace_name,
                                                                                    uint64_t limit) {
    return storage::local_store_list_keys(store_, namespace_name, limit);
}

// ---- Keys -----------------------------------------------------------------------------------

PlanKeyParts plan_key_parts(const PlanWorktreeRecordV1& r) {
    // Filled by position, so this order must match the fields of PlanKeyParts. Two swapped ids
    // could still compile but would lead to other keys.
    return {r.accountRef, r.deviceRef, r.repositoryHandleId, r.planId};
}

// The order of the arguments is part of the key: changing it gives other digests, and entries
// already stored would no longer be found.
std::string keyed_digest_hex(std::string_view a, std::string_view b, std::string_view c, std::string_view d) {
    return base::digest_hex(base::framed_sha256({a, b, c, d}));
}

namespace {
std::string plan_digest(const PlanKeyParts& p) {
    return keyed_digest_hex(p.accountRef, p.deviceRef, p.repositoryHandleId, p.planId);
}
}  // namespace

// The worktree id is not part of this key, so a plan has one current record per account, device
// and repository. Saving a new worktree for the plan overwrites the old record;
// save_plan_worktree_predecessor can keep a copy.
std::string plan_record_key(const PlanKeyParts& parts) { return std::string(kRecordKeyPrefix) + plan_digest(parts); }

// One slot for each plan and kind, so a new intent takes the place of the last finished one of its
// kind.
std::string plan_intent_key(const PlanKeyParts& parts, PlanWorktreeIntentKind kind) {
    return std::string(kIntentKeyPrefix) + plan_digest(parts) + ":" + std::string(intent_kind_name(kind));
}

// Adding the worktree id gives each earlier worktree of a plan an entry of its own.
std::string plan_predecessor_key(const PlanKeyParts& parts, std::string_view plan_worktree_id) {
    return std::string(kPredecessorKeyPrefix) + plan_digest(parts) + ":" + std::string(plan_worktree_id);
}

// The plan workspace id takes the place that the plan id has in the other digests. The revision
// follows the digest as plain text, so each accepted revision of a workspace is classified
// separately.
std::string legacy_classification_key(std::string_view account_ref, std::string_view device_ref,
                                      std::string_view repository_handle_id, std::string_view plan_workspace_id,
                                      std::string_view accepted_revision_id) {
    return std::string(kLegacyKeyPrefix) +
           keyed_digest_hex(account_ref, device_ref, repository_handle_id, plan_workspace_id) + ":" +
           std::string(accepted_revision_id);
}

// Uses the account and device as plain text, with no digest, so there is one marker for each pair.
std::string legacy_migration_key(std::string_view account_ref, std::string_view device_ref) {
    return std::string(kLegacyMigrationKeyPrefix) + std::string(account_ref) + ":" + std::string(device_ref);
}

// ---- Clock and ids ----------------------------------------------------------------------------

uint64_t unix_millis_now(const base::Clock& clock) {
    int64_t millis = clock.now_millis();
    // A clock set before 1970 gives 0. Casting -1 straight to unsigned would give
    // 18446744073709551615, a time far in the future.
    return millis < 0 ? 0 : static_cast<uint64_t>(millis);
}

std::string plan_time_text_now(const base::Clock& clock) {
    // Takes the clamped time, so a negative clock is written as the epoch. The cast back cannot
    // overflow, as the value came from a non-negative int64_t.
    return base::format_rfc3339_millis(static_cast<int64_t>(unix_millis_now(clock)));
}

// Throws when no random id can be made, unlike the functions around it that return a PlanResult.
std::string new_plan_worktree_id() {
    auto id = base::random_hex_id("pwt_");
    // getrandom on a seeded kernel does not fail; a system where it does cannot mint
    // identities at all, and a made-up one would not be random.
    if (!id) throw std::runtime_error("system random generator unavailable");
    return std::move(*id);
}

// ---- Records --------------------------------------------------------------------------------

PlanResult<PlanWorktreeRecordV1> decode_plan_worktree_record(std::string_view ciphertext_base64) {
    // Bad base64 and unreadable text give the same error. The record is not validated here; a
    // caller that needs a valid one must do that itself, as decode_and_validate does.
    auto text = decode_content(ciphertext_base64);
    if (!text) return base::fail(PlanWorktreeError::record_corrupt);
    auto record = read_plan_worktree_record(*text);
    if (!record) return base::fail(PlanWorktreeError::record_corrupt);
    return std::move(*record);
}

PlanResult<std::optional<PlanWorktreeRecordV1>> load_plan_worktree_record(RecordStore& store,
                                                                         const PlanKeyParts& parts) {
    auto entry = TRY(read_optional(store, plan_record_key(parts)));
    // No record is a normal answer and comes back empty; a damaged or invalid one fails, so the
    // two cannot be confused.
    if (!entry) return std::optional<PlanWorktreeRecordV1>();
    return std::optional<PlanWorktreeRecordV1>(TRY(decode_and_validate(*entry)));
}

PlanResult<std::vector<PlanWorktreeRecordV1>> list_plan_worktree_records(RecordStore& store,
                                                                         std::string_view account_ref,
                                                                         std::string_view device_ref,
                                                                         uint64_t limit) {
    // A limit of 0 is an error, not a request for an empty list. Larger limits are cut to
    // kPlanRecordListCap, and more matches than the resulting limit fail the call: 11 matches for
    // a limit of 10 give invalid.
    if (limit == 0) return base::fail(PlanWorktreeError::invalid);
    return list_records(store, account_ref, device_ref, std::min(limit, kPlanRecordListCap));
}

PlanResult<std::vector<PlanWorktreeRecordV1>> list_plan_worktree_records_for_lookup(RecordStore& store,
                                                                                    std::string_view account_ref,
                                                                                    std::string_view device_ref) {
    // Passes the same limit that bounds the key listing, so finding a plan does not depend on the
    // smaller cap a caller of the plain list may set.
    return list_records(store, account_ref, device_ref, storage::kMaxNamespaceKeys);
}

PlanResult<void> save_plan_worktree_record(RecordStore& store, const PlanWorktreeRecordV1& record) {
    // Checked before the store is touched, so an invalid record cannot replace a good one.
    TRY(validate_plan_worktree_record(record));
    std::string key = plan_record_key(plan_key_parts(record));
    uint64_t revision = TRY(next_revision(store, key));
    return write_entry(store, TRY(encode_plan_worktree_record(record, key, revision)));
}

// Each copy is written once. Saving an equal record again succeeds without a write, so a repeated
// step passes, while a different record for the same worktree id is a conflict and leaves the
// stored copy as it is.
PlanResult<void> save_plan_worktree_predecessor(RecordStore& store, const PlanWorktreeRecordV1& record) {
    TRY(validate_plan_worktree_record(record));
    std::string key = plan_predecessor_key(plan_key_parts(record), record.planWorktreeId);
    auto entry = TRY(read_optional(store, key));
    if (entry) {
        PlanWorktreeRecordV1 stored = TRY(decode_plan_worktree_record(entry->ciphertextBase64));
        if (stored == record) return {};
        return base::fail(PlanWorktreeError::conflict);
    }
    // Revision 0 fits because the entry was just found to be absent, and this function does not
    // rewrite an existing one.
    return write_entry(store, TRY(encode_plan_worktree_record(record, key, 0)));
}

// ---- Intents --------------------------------------------------------------------------------

PlanResult<std::optional<PlanWorktreeIntentV1>> load_plan_worktree_intent(RecordStore& store,
                                                                         const PlanKeyParts& parts,
                                                                         PlanWorktreeIntentKind kind) {
    auto entry = TRY(read_optional(store, plan_intent_key(parts, kind)));
    if (!entry) return std::optional<PlanWorktreeIntentV1>();
    auto text = decode_content(entry->ciphertextBase64);
    if (!text) return base::fail(PlanWorktreeError::record_corrupt);
    auto intent = read_plan_worktree_intent(*text);
    if (!intent) return base::fail(PlanWorktreeError::record_corrupt);
    // Text that can be read but breaks a rule gives invalid, while text that cannot be read gives
    // record_corrupt.
    if (!validate_plan_worktree_intent(*intent)) return base::fail(PlanWorktreeError::invalid);
    // The kind is also part of the key, so a mismatch means the entry sits in the wrong slot.
    if (intent->kind != kind) return base::fail(PlanWorktreeError::record_corrupt);
    return std::optional<PlanWorktreeIntentV1>(std::move(*intent));
}

namespace {
// The key comes from the intent's own kind, so the two agree. The entry is stamped with updatedAt,
// which callers must set first.
PlanResult<void> write_intent(RecordStore& store, const PlanKeyParts& parts, const PlanWorktreeIntentV1& intent) {
    if (!validate_plan_worktree_intent(intent)) return base::fail(PlanWorktreeError::invalid);
    std::string key = plan_intent_key(parts, intent.kind);
    uint64_t revision = TRY(next_revision(store, key));
    return write_entry(store, TRY(encode_plan_worktree_intent(intent, key, revision, intent.updatedAt)));
}
}  // namespace

// Fails only while an intent of the same kind is pending; a finished one is overwritten along with
// its reason and creation time. Other kinds are not looked at, so a caller that allows one open
// intent per plan must call find_pending_plan_worktree_intent first, as the archive does.
PlanResult<PlanWorktreeIntentV1> begin_plan_worktree_intent(RecordStore& store, const PlanKeyParts& parts,
                                                            std::string_view plan_worktree_id,
                                                            PlanWorktreeIntentKind kind, std::string_view now) {
    if (!is_plan_worktree_id(plan_worktree_id)) return base::fail(PlanWorktreeError::invalid);
    auto stored = TRY(load_plan_worktree_intent(store, parts, kind));
    if (stored && stored->state == PlanWorktreeIntentState::pending)
        return base::fail(PlanWorktreeError::intent_pending);
    PlanWorktreeIntentV1 intent;
    intent.planWorktreeId = std::string(plan_worktree_id);
    intent.kind = kind;
    intent.state = PlanWorktreeIntentState::pending;
    intent.createdAt = std::string(now);
    intent.updatedAt = std::string(now);
    TRY(write_intent(store, parts, intent));
    return intent;
}

// Changes an existing intent and gives invalid when there is none. The worktree id, kind and
// creation time are kept, but the reason is replaced each time, so passing nullopt clears it. The
// old state is not checked.
PlanResult<PlanWorktreeIntentV1> save_plan_worktree_intent(RecordStore& store, const PlanKeyParts& parts,
                                                           PlanWorktreeIntentKind kind, PlanWorktreeIntentState state,
                                                           std::optional<std::string> reason, std::string_view now) {
    auto stored = TRY(load_plan_worktree_intent(store, parts, kind));
    if (!stored) return base::fail(PlanWorktreeError::invalid);
    PlanWorktreeIntentV1 intent = std::move(*stored);
    intent.state = state;
    intent.reason = std::move(reason);
    intent.updatedAt = std::string(now);
    TRY(write_intent(store, parts, intent));
    return intent;
}

// A plan may have one pending intent across the kinds looked at. The worktree id is not compared,
// so an intent left by another worktree of the plan is returned too and the caller must check
// whose it is.
PlanResult<std::optional<PlanWorktreeIntentV1>> find_pending_plan_worktree_intent(
    RecordStore& store, const PlanWorktreeRecordV1& record, std::optional<PlanWorktreeIntentKind> skipped) {
    PlanKeyParts parts = plan_key_parts(record);
    std::optional<PlanWorktreeIntentV1> pending;
    for (PlanWorktreeIntentKind kind : kIntentKinds) {
        // An empty `skipped` equals no kind, so then every kind is read.
        if (skipped == kind) continue;
        auto intent = TRY(load_plan_worktree_intent(store, parts, kind));
        if (!intent || intent->state != PlanWorktreeIntentState::pending) continue;
        // The loop goes on after the first hit to notice a second one; with two open intents it is
        // unclear which to finish, so neither is returned.
        if (pending) return base::fail(PlanWorktreeError::conflict);
        pending = std::move(intent);
    }
    return pending;
}

// Can be called again after an interruption: a pending removal of this worktree is returned with
// its first times, and one of another worktree is a conflict. With no removal pending, a new
// intent is begun, even over a finished one.
PlanResult<PlanWorktreeIntentV1> ensure_removal_intent(RecordStore& store, const PlanWorktreeRecordV1& record,
                                                       std::string_view now) {
    TRY(validate_plan_worktree_record(record));
    PlanKeyParts parts = plan_key_parts(record);
    auto stored = TRY(load_plan_worktree_intent(store, parts, PlanWorktreeIntentKind::remove_physical));
    if (stored && stored->state == PlanWorktreeIntentState::pending) {
        if (stored->planWorktreeId != record.planWorktreeId) return base::fail(PlanWorktreeError::conflict);
        return std::move(*stored);
    }
    return begin_plan_worktree_intent(store, parts, record.planWorktreeId, PlanWorktreeIntentKind::remove_physical,
                                      now);
}

// ---- Record changes without store access ------------------------------------------------------

PlanResult<void> archive_plan_worktree_record(PlanWorktreeRecordV1& record, std::string_view now) {
    // Nothing changes on a repeat, not even updatedAt, so the time of the first archive is kept.
    if (record.lifecycle == PlanWorktreeLifecycleState::archived) return {};
    PlanWorktreeRecordV1 changed = record;
    changed.lifecycle = PlanWorktreeLifecycleState::archived;
    changed.updatedAt = std::string(now);
    TRY(validate_plan_worktree_record(changed));
    record = std::move(changed);
    return {};
}

PlanResult<void> replace_accepted_source(PlanWorktreeRecordV1& record, const AcceptedSourceRefV1& source,
                                         std::string_view now) {
    TRY(validate_plan_worktree_record(record));
    if (!validate_accepted_source(source)) return base::fail(PlanWorktreeError::invalid);
    const AcceptedSourceRefV1& current = record.acceptedSource;
    // The same workspace and revision must mean the same source: an equal one is a repeat and
    // changes nothing, and one that differs elsewhere is a conflict. A new pair goes on: with A
    // accepted and nothing retained, B leaves A retained and B accepted.
    if (current.planWorkspaceId == source.planWorkspaceId && current.acceptedRevisionId == source.acceptedRevisionId) {
        if (current == source) return {};
        return base::fail(PlanWorktreeError::conflict);
    }
    PlanWorktreeRecordV1 changed = record;
    // `current` refers into `record`, not into the copy, so it still holds the old source while
    // the copy changes. It must not be used once `record` is assigned below.
    changed.retainedAcceptedSources.push_back(current);
    changed.acceptedSource = source;
    // The publication belonged to the old source's snapshot, so it is dropped, and the lifecycle
    // goes back to creating until attach_source_publication supplies a matching one.
    changed.sourcePublication.reset();
    changed.lifecycle = PlanWorktreeLifecycleState::creating;
    changed.updatedAt = std::string(now);
    TRY(validate_plan_worktree_record(changed));
    record = std::move(changed);
    return {};
}

PlanResult<void> attach_source_publication(PlanWorktreeRecordV1& record, const SourcePublicationV1& publication,
                                           std::string_view now) {
    // A publication of another snapshot than the accepted source's is refused; otherwise the
    // record would be marked ready with the wrong content.
    if (!validate_source_publication(publication) ||
        publication.repositorySnapshotId != record.acceptedSource.snapshotReference)
        return base::fail(PlanWorktreeError::invalid);
    // An equal publication may be attached again, which sets ready and a new updatedAt. A
    // different one needs replace_accepted_source first, as that clears the old one.
    if (record.sourcePublication && *record.sourcePublication != publication)
        return base::fail(PlanWorktreeError::conflict);
    PlanWorktreeRecordV1 changed = record;
    changed.sourcePublication = publication;
    changed.lifecycle = PlanWorktreeLifecycleState::ready;
    changed.updatedAt = std::string(now);
    // The record is left as it was when the changed one would not be valid.
    TRY(validate_plan_worktree_record(changed));
    record = std::move(changed);
    return {};
}

// ---- Legacy classification ----------------------------------------------------------------

PlanResult<std::optional<LegacyPlanWorktreeClassificationV1>> load_legacy_plan_worktree_classification(
    RecordStore& store, std::string_view account_ref, std::string_view device_ref,
    std::string_view repository_handle_id, std::string_view plan_workspace_id, std::string_view accepted_revision_id) {
    auto entry = TRY(read_optional(store, legacy_classification_key(account_ref, device_ref, repository_handle_id,
                                                                    plan_workspace_id, accepted_revision_id)));
    // Empty means that this revision has no classification stored; damaged or invalid content
    // fails instead.
    if (!entry) return std::optional<LegacyPlanWorktreeClassificationV1>();
    auto text = decode_content(entry->ciphertextBase64);
    if (!text) return base::fail(PlanWorktreeError::record_corrupt);
    auto classification = read_legacy_classification(*text);
    if (!classification) return base::fail(PlanWorktreeError::record_corrupt);
    if (!validate_legacy_plan_worktree_classification(*classification)) return base::fail(PlanWorktreeError::invalid);
    return std::optional<LegacyPlanWorktreeClassificationV1>(std::move(*classification));
}

PlanResult<void> save_legacy_plan_worktree_classification(RecordStore& store,
                                                          const LegacyPlanWorktreeClassificationV1& c) {
    if (!validate_legacy_plan_worktree_classification(c)) return base::fail(PlanWorktreeError::invalid);
    std::string key = legacy_classification_key(c.accountRef, c.deviceRef, c.repositoryHandleId, c.planWorkspaceId,
                                                c.acceptedRevisionId);
    // Saving the same revision again overwrites its classification under the next store revision.
    uint64_t revision = TRY(next_revision(store, key));
    std::string text = TRY(legacy_classification_json(c));
    return write_entry(store, make_workspace_entry(key, text, c.classifiedAt, revision));
}

PlanResult<bool> legacy_migration_done(RecordStore& store, std::string_view account_ref, std::string_view device_ref) {
    auto entry = TRY(read_optional(store, legacy_migration_key(account_ref, device_ref)));
    // Only the presence of the marker counts. Its content is not decoded, so a marker with a count
    // of 0 also means done.
    return entry.has_value();
}

// Save this only after the classifications are stored: legacy_migration_done looks for nothing but
// the marker, so after an early one an interrupted migration would pass as finished. The count is
// recorded as given and not compared with the stored entries.
PlanResult<void> save_legacy_migration_marker(RecordStore& store, std::string_view account_ref,
                                              std::string_view device_ref, uint32_t count,
                                              std::string_view completed_at) {
    LegacyPlanWorktreeMigrationV1 marker;
    marker.accountRef = std::string(account_ref);
    marker.deviceRef = std::string(device_ref);
    marker.classifiedCount = count;
    marker.completedAt = std::string(completed_at);
    std::string key = legacy_migration_key(account_ref, device_ref);
    uint64_t revision = TRY(next_revision(store, key));
    std::string text = TRY(legacy_migration_json(marker));
    return write_entry(store, make_workspace_entry(key, text, completed_at, revision));
}

}  // namespace zorva::plan_worktrees
