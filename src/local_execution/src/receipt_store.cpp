/*
 * Keeps execution receipts as records in one namespace of an encrypted local store, under keys
 * hashed from account and device. Each pair has a list of pending receipts, a list of refused ones
 * and one slot for the receipt of the active lane. Changing a list means loading it with its
 * revision, validating each entry, editing it in memory and writing the whole list back one
 * revision higher. A refusal moves a receipt between the lists in two writes, refused list first,
 * and finish_interrupted_refusals completes a move that stopped halfway.
 */
#include "zorva/local_execution/receipt_store.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "zorva/base/digest.hpp"
#include "zorva/base/random.hpp"
#include "zorva/base/rfc3339.hpp"
#include "zorva/base/validators.hpp"

namespace local_execution {
namespace json = base::json;
using E = LocalExecutionError;

// ---- the record store --------------------------------------------------------------------------

base::Result<storage::EncryptedStoreRecord, storage::LocalStoreError> LocalStoreRecords::read(std::string_view ns,
                                                                                             std::string_view key) {
    return storage::local_store_read(store_, ns, key);
}
base::Result<void, storage::LocalStoreError> LocalStoreRecords::write(const storage::EncryptedStoreRecord& record) {
    return storage::local_store_write(store_, record);
}
base::Result<void, storage::LocalStoreError> LocalStoreRecords::remove(std::string_view ns, std::string_view key) {
    return storage::local_store_remove(store_, ns, key);
}
base::Result<storage::NamespaceKeyList, storage::LocalStoreError> LocalStoreRecords::list_keys(std::string_view ns,
                                                                                              uint64_t limit) {
    return storage::local_store_list_keys(store_, ns, limit);
}

// ---- keys ----------------------------------------------------------------------------------------

namespace {

// Builds the readable prefix followed by the hex digest of domain, account, a zero byte and
// device. An identifier that fails the check gives no key, which the operations below report as
// BindingInvalid.
std::optional<std::string> pair_key(std::string_view prefix, std::string_view domain, std::string_view account,
                                    std::string_view device) {
    if (!is_identifier_text(account) || !is_identifier_text(device)) return std::nullopt;
    base::Sha256 hash;
    // The zero byte keeps pairs apart that would otherwise run together: "ab" with "c" and "a"
    // with "bc" hash differently. The length is given explicitly because a plain "\0" would make
    // an empty view.
    hash.update(domain).update(account).update(std::string_view("\0", 1)).update(device);
    return std::string(prefix) + base::digest_hex(hash.finish());
}

// Feeds the length as eight big-endian bytes and then the text, so the borders between parts are
// fixed without a separator.
void add_length_framed(base::Sha256& hash, std::string_view part) {
    std::array<uint8_t, 8> length{};
    uint64_t n = part.size();
    // Fills from the last byte backwards. A length of 300 puts 44 in the last byte, 1 in the one
    // before it and 0 in the rest, since 300 is 1 * 256 + 44.
    for (int i = 7; i >= 0; --i, n >>= 8) length[static_cast<size_t>(i)] = static_cast<uint8_t>(n & 0xff);
    hash.update(length).update(part);
}

}  // namespace

// The prefix and the hashed domain both differ from those of the refused list, so one account and
// device get unrelated keys for the two. Changing either string makes records already stored
// unreachable.
std::optional<std::string> pending_receipts_key(std::string_view account, std::string_view device) {
    return pair_key("receipt-pending:v1:", "pending:", account, device);
}
std::optional<std::string> refused_receipts_key(std::string_view account, std::string_view device) {
    return pair_key("receipt-refused:v1:", "refused:", account, device);
}
std::optional<std::string> active_lane_key(std::string_view account, std::string_view device) {
    return pair_key("receipt-active-lane:v1:", "active-lane:", account, device);
}
// All four parts are checked before any is hashed. Their order belongs to the key: swapping two
// different parts gives another digest.
std::optional<std::string> workspace_lifecycle_key(std::string_view account, std::string_view device,
                                                   std::string_view repository_handle_id,
                                                   std::string_view plan_workspace_id) {
    for (std::string_view part : {account, device, repository_handle_id, plan_workspace_id})
        if (!is_identifier_text(part)) return std::nullopt;
    base::Sha256 hash;
    for (std::string_view part : {account, device, repository_handle_id, plan_workspace_id})
        add_length_framed(hash, part);
    return "receipt-workspace-lifecycle:v1:" + base::digest_hex(hash.finish());
}

// ---- identifiers, time, validity -------------------------------------------------------------

Outcome<std::string> random_hex_suffix(std::string_view prefix) {
    // A failing random source is reported to the caller; no substitute id is made up.
    auto id = base::random_hex_id(prefix);
    if (!id) return fail(E::RandomnessUnavailable);
    return std::move(*id);
}

// A clock before the epoch counts as 0, so -5 becomes 0. That fits validate_receipt_record, which
// refuses a negative occurredAt.
int64_t unix_time_millis(const base::Clock& clock) { return std::max<int64_t>(clock.now_millis(), 0); }

namespace {
// 36 characters are a prefix of four and 32 lower-case hex digits. The offset of 4 is fixed, so a
// prefix must have exactly that length, as both callers' do; the size test comes first and keeps
// the offset in range.
bool is_prefixed_hex(std::string_view text, std::string_view prefix) {
    if (text.size() != 36 || !text.starts_with(prefix)) return false;
    return std::all_of(text.begin() + 4, text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}
}  // namespace

bool is_receipt_id(std::string_view text) { return is_prefixed_hex(text, "lrx_"); }
bool is_lane_id(std::string_view text) { return is_prefixed_hex(text, "lln_"); }

// A chain has two places. A Started receipt has sequence 0 and no predecessor; a receipt of
// another kind has sequence 1 and names a predecessor other than itself. The checks common to both
// run first, and one error covers all of them.
Status validate_receipt_record(const ExecutionReceipt& r) {
    bool ok = r.dtoVersion == 1 && is_receipt_id(r.receiptId) && is_lane_id(r.laneId) &&
              is_valid_execution_binding(r.binding) && r.occurredAt >= 0 && is_digest_text(r.evidenceDigest);
    // cleanupComplete must be unset on a Started receipt; for the other kinds it is left open.
    if (ok && r.kind == LocalExecutionKind::Started)
        ok = r.sequence == 0 && !r.predecessorReceiptId && !r.cleanupComplete;
    else if (ok)
        ok = r.sequence == 1 && r.predecessorReceiptId && is_receipt_id(*r.predecessorReceiptId) &&
             *r.predecessorReceiptId != r.receiptId;
    if (!ok) return fail(E::ReceiptInvalid);
    return {};
}

Status receipt_follows(const ExecutionReceipt& started, const ExecutionReceipt& terminal) {
    TRY(validate_receipt_record(started));
    TRY(validate_receipt_record(terminal));
    // The predecessor is optional, and an empty one is unequal to any id. A Started receipt passed
    // as the terminal one therefore fails here even though it is valid by itself.
    if (started.laneId != terminal.laneId || !(started.binding == terminal.binding) ||
        terminal.predecessorReceiptId != started.receiptId)
        return fail(E::ReceiptInvalid);
    return {};
}

// ---- records -------------------------------------------------------------------------------------

Outcome<std::optional<std::string>> read_content(ReceiptRecords& store, std::string_view key, uint64_t* revision) {
    // Zeroed first, so an absent record leaves 0 behind. Handing that 0 to write_content_at makes
    // the first stored revision 1.
    if (revision) *revision = 0;
    auto record = store.read(kAccountNamespace, key);
    if (!record) {
        // An absent record is a success without content, which callers can tell from a record
        // whose content is empty.
        if (record.error() == storage::LocalStoreError::RecordNotFound) return std::optional<std::string>();
        return fail(from_store_error(record.error()));
    }
    if (revision) *revision = record->revision;
    auto bytes = storage::decode_store_ciphertext(record->ciphertextBase64);
    // Content that cannot be decoded is an error and not an empty result; otherwise a caller would
    // go on to write a fresh list over it.
    if (!bytes) return fail(E::CustodyUnavailable);
    return std::optional<std::string>(std::string(bytes->begin(), bytes->end()));
}

// Gives 1 for an absent record and the stored revision plus one otherwise. The largest value is
// refused because adding one would wrap round to 0.
Outcome<uint64_t> next_record_revision(ReceiptRecords& store, std::string_view key) {
    auto record = store.read(kAccountNamespace, key);
    if (!record) {
        if (record.error() == storage::LocalStoreError::RecordNotFound) return uint64_t{1};
        return fail(from_store_error(record.error()));
    }
    if (record->revision == std::numeric_limits<uint64_t>::max()) return fail(E::CustodyUnavailable);
    return record->revision + 1;
}

namespace {
// The content hash is taken over the bytes as passed in, not over their encoded form. The fields
// are filled by position, so their order here must follow the struct.
storage::EncryptedStoreRecord make_record(std::string_view key, std::string_view content, uint64_t revision,
                                          std::string updated_at) {
    auto bytes = std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size());
    return {std::string(storage::kStoreContractVersion), std::string(kAccountNamespace), std::string(key),
            storage::encode_store_ciphertext(bytes), storage::store_content_hash(bytes), std::move(updated_at),
            revision};
}
}  // namespace

// For callers that hold no revision from an earlier load. The 1 is taken off because
// write_content_at adds it again: a stored 7 comes back as 8, is passed as 7 and written as 8. The
// result is at least 1, so the subtraction cannot wrap.
Status write_content(ReceiptRecords& store, std::string_view key, std::string_view content, std::string updated_at) {
    uint64_t revision = TRY(next_record_revision(store, key));
    return write_content_at(store, key, content, revision - 1, std::move(updated_at));
}

// Takes the revision the caller loaded, not the one to write. The new record is numbered one above
// it, which ties it to the content it was built from.
Status write_content_at(ReceiptRecords& store, std::string_view key, std::string_view content,
                        uint64_t stored_revision, std::string updated_at) {
    if (stored_revision == std::numeric_limits<uint64_t>::max()) return fail(E::CustodyUnavailable);
    uint64_t revision = stored_revision + 1;
    // An empty time stands for now, read from the store's own clock.
    if (updated_at.empty()) updated_at = base::format_rfc3339_millis(unix_time_millis(store.clock()));
    auto written = store.write(make_record(key, content, revision, std::move(updated_at)));
    if (!written) return fail(from_store_error(written.error()));
    return {};
}

namespace {

// Each store error is passed on, with no exception for an absent record such as read_content
// makes.
Status remove_key(ReceiptRecords& store, std::string_view key) {
    auto removed = store.remove(kAccountNamespace, key);
    if (!removed) return fail(from_store_error(removed.error()));
    return {};
}

// Each receipt is wrapped in a LaneReport because load_pending decodes that type. An empty list
// gives "[]", two entries give "[a,b]".
std::string pending_list_text(const std::vector<ExecutionReceipt>& list) {
    std::string out = "[";
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) out += ',';
        write_lane_report(LaneReport{list[i]}, out);
    }
    out += ']';
    return out;
}

std::string refused_list_text(const std::vector<RefusedReceipt>& list) {
    std::string out = "[";
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) out += ',';
        write_refused_receipt(list[i], out);
    }
    out += ']';
    return out;
}

// An empty list deletes the record instead of storing "[]". Loading reads an absent record as an
// empty list, so the result is the same. The revision plays no part in a removal.
Status save_pending_list(ReceiptRecords& store, std::string_view key, const std::vector<ExecutionReceipt>& list,
                         uint64_t stored_revision) {
    if (list.empty()) return remove_key(store, key);
    return write_content_at(store, key, pending_list_text(list), stored_revision);
}

// All or nothing: text that is no array, too many elements or one element that does not decode
// fails the whole list, so a caller cannot save back a shortened one.
template <class T>
Outcome<std::vector<T>> parse_list(const std::string& text, std::size_t limit) {
    auto value = json::parse(text);
    if (!value || !value->is_array()) return fail(E::CustodyUnavailable);
    // Compared before anything is decoded or reserved. A list of exactly the limit passes.
    if (value->as_array().size() > limit) return fail(E::CustodyUnavailable);
    std::vector<T> out;
    out.reserve(value->as_array().size());
    for (const json::Value& element : value->as_array()) {
        auto item = json::decode<T>(element);
        if (!item) return fail(E::CustodyUnavailable);
        out.push_back(std::move(*item));
    }
    return out;
}

}  // namespace

// Builds the record without storing it. It carries revision 0, below the 1 that a first write
// gets, and an empty list becomes "[]" here instead of a removal.
storage::EncryptedStoreRecord build_pending_receipts_record(std::string_view key,
                                                            const std::vector<ExecutionReceipt>& list,
                                                            const base::Clock& clock) {
    return make_record(key, pending_list_text(list), 0, base::format_rfc3339_millis(unix_time_millis(clock)));
}

// ---- the operations ------------------------------------------------------------------------------

namespace {
// Declared ahead for the public loaders below. revision receives the number a later save must be
// given; it may be null when nothing will be written back.
Outcome<std::vector<ExecutionReceipt>> load_pending(ReceiptRecords& store, std::string_view account,
                                                    std::string_view device, uint64_t* revision);
Outcome<std::vector<RefusedReceipt>> load_refused(ReceiptRecords& store, std::string_view account,
                                                  std::string_view device, uint64_t* revision);
}  // namespace

Outcome<std::vector<ExecutionReceipt>> load_pending_receipts(ReceiptRecords& store, std::string_view account,
                                                             std::string_view device) {
    return load_pending(store, account, device, nullptr);
}

Outcome<std::vector<RefusedReceipt>> load_refused_receipts(ReceiptRecords& store, std::string_view account,
                                                           std::string_view device) {
    return load_refused(store, account, device, nullptr);
}

namespace {
// Unwraps the stored reports into receipts and keeps their order. One receipt that breaks the
// rules fails the whole load with the validator's error, whereas text that cannot be parsed gives
// CustodyUnavailable.
Outcome<std::vector<ExecutionReceipt>> load_pending(ReceiptRecords& store, std::string_view account,
                                                    std::string_view device, uint64_t* revision) {
    auto key = pending_receipts_key(account, device);
    if (!key) return fail(E::BindingInvalid);
    auto content = TRY(read_content(store, *key, revision));
    if (!content) return std::vector<ExecutionReceipt>{};
    auto reports = TRY(parse_list<LaneReport>(*content, kMaxPendingReceipts));
    std::vector<ExecutionReceipt> out;
    out.reserve(reports.size());
    for (LaneReport& report : reports) {
        TRY(validate_receipt_record(report.receipt));
        out.push_back(std::move(report.receipt));
    }
    return out;
}

Outcome<std::vector<RefusedReceipt>> load_refused(ReceiptRecords& store, std::string_view account,
                                                  std::string_view device, uint64_t* revision) {
    auto key = refused_receipts_key(account, device);
    if (!key) return fail(E::BindingInvalid);
    auto content = TRY(read_content(store, *key, revision));
    if (!content) return std::vector<RefusedReceipt>{};
    auto list = TRY(parse_list<RefusedReceipt>(*content, kMaxRefusedReceipts));
    // The receipt inside the envelope is held to the same rules as a pending one; the reason and
    // message texts are not checked here.
    for (const RefusedReceipt& entry : list) TRY(validate_receipt_record(entry.envelope.receipt));
    return list;
}

Status save_refused_at(ReceiptRecords& store, std::string_view key, const std::vector<RefusedReceipt>& refused,
                       uint64_t stored_revision) {
    if (refused.empty()) return remove_key(store, key);
    // A longer list would be written without trouble but then rejected by load_refused, which
    // applies the same limit, so it is stopped before the write.
    if (refused.size() > kMaxRefusedReceipts) return fail(E::CustodyUnavailable);
    return write_content_at(store, key, refused_list_text(refused), stored_revision);
}
}  // namespace

// Appends to the end of the pending list, so the list keeps the order of arrival. The receipt is
// judged by itself; whether its predecessor is in the list is not looked at.
Status add_receipt_to_chain(ReceiptRecords& store, std::string_view account, std::string_view device,
                            const ExecutionReceipt& receipt) {
    auto key = pending_receipts_key(account, device);
    if (!key) return fail(E::BindingInvalid);
    TRY(validate_receipt_record(receipt));
    uint64_t revision = 0;
    auto list = TRY(load_pending(store, account, device, &revision));
    // Two receipts count as the same when their ids match, whatever else they hold. This runs
    // before the size check, so a duplicate is reported as a replay even when the list is full.
    for (const ExecutionReceipt& entry : list)
        if (entry.receiptId == receipt.receiptId) return fail(E::ReplayRejected);
    // A full pending list turns the new receipt away, since dropping an older one would lose a
    // receipt not yet submitted.
    if (list.size() >= kMaxPendingReceipts) return fail(E::CustodyUnavailable);
    list.push_back(receipt);
    return save_pending_list(store, *key, list, revision);
}

// Can be repeated: an id that is not in the list is a success and writes nothing. A malformed id
// is an error.
Status remove_pending_receipt(ReceiptRecords& store, std::string_view account, std::string_view device,
                              std::string_view receipt_id) {
    auto key = pending_receipts_key(account, device);
    if (!key) return fail(E::BindingInvalid);
    if (!is_receipt_id(receipt_id)) return fail(E::ReceiptInvalid);
    uint64_t revision = 0;
    auto list = TRY(load_pending(store, account, device, &revision));
    auto removed = std::erase_if(list, [&](const ExecutionReceipt& r) { return r.receiptId == receipt_id; });
    if (removed == 0) return {};
    return save_pending_list(store, *key, list, revision);
}


// Replaces the whole list without reading the old content; an empty one deletes the record.
Status save_refused_receipts(ReceiptRecords& store, std::string_view account, std::string_view device,
                             const std::vector<RefusedReceipt>& refused) {
    auto key = refused_receipts_key(account, device);
    if (!key) return fail(E::BindingInvalid);
    // The result is at least 1, so this is 0 for an absent record and the stored revision
    // otherwise, which is what save_refused_at expects.
    uint64_t revision = TRY(next_record_revision(store, *key)) - 1;
    return save_refused_at(store, *key, refused, revision);
}

// Works like remove_pending_receipt on the other list. Taking out the last entry deletes the
// record, by way of save_refused_at.
Status remove_refused_receipt(ReceiptRecords& store, std::string_view account, std::string_view device,
                              std::string_view receipt_id) {
    auto key = refused_receipts_key(account, device);
    if (!key) return fail(E::BindingInvalid);
    if (!is_receipt_id(receipt_id)) return fail(E::ReceiptInvalid);
    uint64_t revision = 0;
    auto list = TRY(load_refused(store, account, device, &revision));
    auto removed =
        std::erase_if(list, [&](const RefusedReceipt& r) { return r.envelope.receipt.receiptId == receipt_id; });
    if (removed == 0) return {};
    return save_refused_at(store, *key, list, revision);
}

// Without a refusal the receipt simply leaves the pending list. With one it is first added to the
// refused list and then taken from the pending list. A stop between the two writes leaves it in
// both, which can be mended; the other order could leave it in neither.
Status settle_submitted_receipt(ReceiptRecords& store, std::string_view account, std::string_view device,
                                std::string_view receipt_id, const std::optional<Refusal>& refusal) {
    auto pending_key = pending_receipts_key(account, device);
    auto refused_key = refused_receipts_key(account, device);
    if (!pending_key || !refused_key) return fail(E::BindingInvalid);
    if (!refusal) return remove_pending_receipt(store, account, device, receipt_id);
    if (!is_receipt_id(receipt_id)) return fail(E::ReceiptInvalid);
    uint64_t pending_revision = 0, refused_revision = 0;
    auto pending = TRY(load_pending(store, account, device, &pending_revision));
    auto it = std::find_if(pending.begin(), pending.end(),
                           [&](const ExecutionReceipt& r) { return r.receiptId == receipt_id; });
    // Nothing is pending under this id, so there is no receipt to file as refused and the call
    // succeeds unchanged.
    if (it == pending.end()) return {};
    auto refused = TRY(load_refused(store, account, device, &refused_revision));
    // True when an earlier attempt got as far as the first write. The entry then keeps its first
    // reason and time, and just the removal remains to be done.
    bool already = std::any_of(refused.begin(), refused.end(), [&](const RefusedReceipt& r) {
        return r.envelope.receipt.receiptId == receipt_id;
    });
    if (!already) {
        // New entries go to the back, so the front one is the oldest. In a full list it gives way
        // to the new one and the size stays at the limit.
        if (refused.size() >= kMaxRefusedReceipts) refused.erase(refused.begin());
        // Reason code and message come with the refusal, so both are sanitised with their own
        // limits before being stored.
        refused.push_back(RefusedReceipt{LaneReport{*it}, base::sanitize_display_text(refusal->first, kReasonCodeScalars),
                                         base::sanitize_display_text(refusal->second, kSafeMessageScalars),
                                         base::format_rfc3339_millis(unix_time_millis(store.clock()))});
        TRY(save_refused_at(store, *refused_key, refused, refused_revision));
    }
    // Must come after the entry above is built, which copies the receipt through this iterator.
    pending.erase(it);
    // Takes out further entries with the same id, should the stored list hold any.
    std::erase_if(pending, [&](const ExecutionReceipt& r) { return r.receiptId == receipt_id; });
    return save_pending_list(store, *pending_key, pending, pending_revision);
}

// Drops from the pending list each receipt that the refused list already holds: with A and B
// pending and A refused, B alone stays. This completes a settlement that stopped after its first
// write, and running it again changes nothing.
Status finish_interrupted_refusals(ReceiptRecords& store, std::string_view account, std::string_view device) {
    auto key = pending_receipts_key(account, device);
    if (!key) return fail(E::BindingInvalid);
    uint64_t revision = 0;
    auto pending = TRY(load_pending(store, account, device, &revision));
    if (pending.empty()) return {};
    // The refused list is read but not changed, so its revision is not needed.
    auto refused = TRY(load_refused_receipts(store, account, device));
    auto removed = std::erase_if(pending, [&](const ExecutionReceipt& p) {
        return std::any_of(refused.begin(), refused.end(),
                           [&](const RefusedReceipt& r) { return r.envelope.receipt.receiptId == p.receiptId; });
    });
    if (removed == 0) return {};
    return save_pending_list(store, *key, pending, revision);
}

// The slot holds a single receipt, not an array. Empty means no lane is active; anything stored
// there must be a valid Started receipt.
Outcome<std::optional<ExecutionReceipt>> load_active_lane_receipt(ReceiptRecords& store, std::string_view account,
                                                                  std::string_view device) {
    auto key = active_lane_key(account, device);
    if (!key) return fail(E::BindingInvalid);
    auto content = TRY(read_content(store, *key));
    if (!content) return std::optional<ExecutionReceipt>();
    auto receipt = parse_receipt_text(*content);
    // Unreadable content must not pass for a free slot, or store_execution_receipt would write a
    // new lane over it.
    if (!receipt) return fail(E::CustodyUnavailable);
    TRY(validate_receipt_record(*receipt));
    if (receipt->kind != LocalExecutionKind::Started) return fail(E::CustodyUnavailable);
    return std::optional<ExecutionReceipt>(std::move(*receipt));
}

// Claims the slot for a lane. It does not replace a different receipt, so the old one has to go
// through remove_execution_record first.
Status store_execution_receipt(ReceiptRecords& store, std::string_view account, std::string_view device,
                               const ExecutionReceipt& receipt) {
    auto key = active_lane_key(account, device);
    if (!key) return fail(E::BindingInvalid);
    auto stored = TRY(load_active_lane_receipt(store, account, device));
    if (stored) {
        // Storing the same receipt again counts as done, which lets a caller repeat the call after
        // an unclear outcome.
        if (stored->receiptId == receipt.receiptId && stored->laneId == receipt.laneId) return {};
        return fail(E::LaneExists);
    }
    if (receipt.kind != LocalExecutionKind::Started) return fail(E::ReceiptInvalid);
    TRY(validate_receipt_record(receipt));
    std::string content;
    write_execution_receipt(receipt, content);
    return write_content(store, *key, content);
}

// Frees the slot without loading it first, so a receipt that can no longer be read can be cleared
// as well.
Status remove_execution_record(ReceiptRecords& store, std::string_view account, std::string_view device) {
    auto key = active_lane_key(account, device);
    if (!key) return fail(E::BindingInvalid);
    return remove_key(store, *key);
}

// Deletes the records under the two old prefixes and returns how many went. One call looks at no
// more keys than the listing limit allows.
Outcome<std::size_t> purge_legacy_receipt_records(ReceiptRecords& store) {
    auto listed = store.list_keys(kAccountNamespace, storage::kMaxNamespaceKeys);
    if (!listed) return fail(from_store_error(listed.error()));
    std::size_t removed = 0;
    for (const std::string& key : listed->keys) {
        if (!key.starts_with("receipt-signing-seed:v1:") && !key.starts_with("receipt-goal-native:v1:")) continue;
        // A key that has gone since the listing is passed over and not counted. Other read errors
        // do not stop the removal, so a record that cannot be read is still purged.
        auto present = store.read(kAccountNamespace, key);
        if (!present && present.error() == storage::LocalStoreError::RecordNotFound) continue;
        // The first failed removal ends the run and the count is not returned. Records removed
        // before it stay removed, and a later call takes up the rest.
        TRY(remove_key(store, key));
        ++removed;
    }
    return removed;
}

}  // namespace local_execution
