#pragma once
// The receipt chain in the record store (namespace "account"), per account and device: the
// active-lane receipt, the pending receipts (at most 16, oldest first) and the refused
// receipts (at most 64, oldest first); their keys, the receipt rules, and the removal of
// two kinds of legacy records.
//
//   local_execution::LocalStoreRecords records(*store);
//   TRY(local_execution::add_receipt_to_chain(records, account, device, receipt));
//
// Every operation checks its key parts before it touches the store, writes at most one
// record (a refusal: the refused list, then the pending list) and leaves every record as
// it was when a write fails. Callers hold the broker lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorva/base/clock.hpp"
#include "zorva/local_execution/errors.hpp"
#include "zorva/local_execution/records.hpp"
#include "zorva/storage/local_store.hpp"

namespace local_execution {

inline constexpr std::string_view kAccountNamespace = "account";
inline constexpr std::size_t kMaxPendingReceipts = 16;
inline constexpr std::size_t kMaxRefusedReceipts = 64;
inline constexpr std::size_t kReasonCodeScalars = 96;
inline constexpr std::size_t kSafeMessageScalars = 400;
inline constexpr std::string_view kEmptyEvidenceDigest =
    "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// What the receipt chain needs of the record store: the seam through which tests count
// store calls and fail a chosen write.
class ReceiptRecords {
public:
    virtual ~ReceiptRecords() = default;
    [[nodiscard]] virtual base::Result<storage::EncryptedStoreRecord, storage::LocalStoreError> read(
        std::string_view ns, std::string_view key) = 0;
    [[nodiscard]] virtual base::Result<void, storage::LocalStoreError> write(
        const storage::EncryptedStoreRecord& record) = 0;
    [[nodiscard]] virtual base::Result<void, storage::LocalStoreError> remove(std::string_view ns,
                                                                              std::string_view key) = 0;
    [[nodiscard]] virtual base::Result<storage::NamespaceKeyList, storage::LocalStoreError> list_keys(
        std::string_view ns, uint64_t limit) = 0;
    // The clock of updatedAt, occurredAt and refusedAt.
    [[nodiscard]] virtual const base::Clock& clock() const { return base::SystemClock::instance(); }
};

// The record store itself.
class LocalStoreRecords final : public ReceiptRecords {
public:
    explicit LocalStoreRecords(storage::LocalStore& store) : store_(store) {}
    base::Result<storage::EncryptedStoreRecord, storage::LocalStoreError> read(std::string_view ns,
                                                                              std::string_view key) override;
    base::Result<void, storage::LocalStoreError> write(const storage::EncryptedStoreRecord& record) override;
    base::Result<void, storage::LocalStoreError> remove(std::string_view ns, std::string_view key) override;
    base::Result<storage::NamespaceKeyList, storage::LocalStoreError> list_keys(std::string_view ns,
                                                                               uint64_t limit) override;

private:
    storage::LocalStore& store_;
};

// ---- keys ----------------------------------------------------------------------------------------

// A key part: 1 to 128 bytes of A-Z a-z 0-9 '.' '_' ':' '-'. Else no key.
[[nodiscard]] std::optional<std::string> pending_receipts_key(std::string_view account, std::string_view device);
[[nodiscard]] std::optional<std::string> refused_receipts_key(std::string_view account, std::string_view device);
[[nodiscard]] std::optional<std::string> active_lane_key(std::string_view account, std::string_view device);
[[nodiscard]] std::optional<std::string> workspace_lifecycle_key(std::string_view account, std::string_view device,
                                                                 std::string_view repository_handle_id,
                                                                 std::string_view plan_workspace_id);

// ---- identifiers, time, validity -------------------------------------------------------------

// `prefix` and 32 lowercase hexadecimal digits of 16 random bytes.
[[nodiscard]] Outcome<std::string> random_hex_suffix(std::string_view prefix);
// Milliseconds since 1970; 0 before it, saturating at the int64 maximum.
[[nodiscard]] int64_t unix_time_millis(const base::Clock& clock = base::SystemClock::instance());
[[nodiscard]] bool is_receipt_id(std::string_view text);
[[nodiscard]] bool is_lane_id(std::string_view text);
[[nodiscard]] Status validate_receipt_record(const ExecutionReceipt& receipt);
// `terminal` follows `started`: both valid, same lane, equal bindings, predecessor the
// started receipt's id.
[[nodiscard]] Status receipt_follows(const ExecutionReceipt& started, const ExecutionReceipt& terminal);

// ---- records -------------------------------------------------------------------------------------

// 1 when nothing is stored under the key, else the stored revision + 1.
[[nodiscard]] Outcome<uint64_t> next_record_revision(ReceiptRecords& store, std::string_view key);
// Writes `content` under `key` with the next revision, stamped `updated_at` (now when empty).
[[nodiscard]] Status write_content(ReceiptRecords& store, std::string_view key, std::string_view content,
                                   std::string updated_at = {});
// The same with the revision the store holds (0 when nothing is stored), for a write that
// follows the read under the same lock.
[[nodiscard]] Status write_content_at(ReceiptRecords& store, std::string_view key, std::string_view content,
                                      uint64_t stored_revision, std::string updated_at = {});
// The decoded content under `key`, or none when nothing is stored; `revision`, when given,
// receives the stored revision (0 when nothing is stored).
[[nodiscard]] Outcome<std::optional<std::string>> read_content(ReceiptRecords& store, std::string_view key,
                                                               uint64_t* revision = nullptr);

// ---- the operations ------------------------------------------------------------------------------

[[nodiscard]] Outcome<std::vector<ExecutionReceipt>> load_pending_receipts(ReceiptRecords& store,
                                                                           std::string_view account,
                                                                           std::string_view device);
[[nodiscard]] Status add_receipt_to_chain(ReceiptRecords& store, std::string_view account, std::string_view device,
                                          const ExecutionReceipt& receipt);
[[nodiscard]] Status remove_pending_receipt(ReceiptRecords& store, std::string_view account, std::string_view device,
                                            std::string_view receipt_id);
// (reasonCode, safeMessage) as the control plane sent them.
using Refusal = std::pair<std::string, std::string>;
[[nodiscard]] Status settle_submitted_receipt(ReceiptRecords& store, std::string_view account, std::string_view device,
                                              std::string_view receipt_id, const std::optional<Refusal>& refusal);
// Takes out of the pending list every receipt that already stands in the refused list (a
// refusal interrupted between its two writes), so no receipt gets a second verdict.
[[nodiscard]] Status finish_interrupted_refusals(ReceiptRecords& store, std::string_view account,
                                                 std::string_view device);
[[nodiscard]] Outcome<std::vector<RefusedReceipt>> load_refused_receipts(ReceiptRecords& store,
                                                                         std::string_view account,
                                                                         std::string_view device);
[[nodiscard]] Status save_refused_receipts(ReceiptRecords& store, std::string_view account, std::string_view device,
                                           const std::vector<RefusedReceipt>& refused);
[[nodiscard]] Status remove_refused_receipt(ReceiptRecords& store, std::string_view account, std::string_view device,
                                            std::string_view receipt_id);
[[nodiscard]] Outcome<std::optional<ExecutionReceipt>> load_active_lane_receipt(ReceiptRecords& store,
                                                                                std::string_view account,
                                                                                std::string_view device);
[[nodiscard]] Status store_execution_receipt(ReceiptRecords& store, std::string_view account, std::string_view device,
                                             const ExecutionReceipt& receipt);
[[nodiscard]] Status remove_execution_record(ReceiptRecords& store, std::string_view account,
                                             std::string_view device);
// The record of a pending list, built but not written (no revision lookup: revision 0).
[[nodiscard]] storage::EncryptedStoreRecord build_pending_receipts_record(std::string_view key,
                                                                          const std::vector<ExecutionReceipt>& list,
                                                                          const base::Clock& clock);
// Removes the records under "receipt-signing-seed:v1:" and "receipt-goal-native:v1:";
// the number removed (one already gone is not counted).
[[nodiscard]] Outcome<std::size_t> purge_legacy_receipt_records(ReceiptRecords& store);

}  // namespace local_execution
