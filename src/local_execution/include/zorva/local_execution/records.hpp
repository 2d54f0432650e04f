#pragma once
// The execution binding, receipts, lane reports and refused receipts: strict readers, the
// compact writers in declared member order (everything stored), and the value forms whose
// text lists members sorted (the submission body).
//
//   auto receipt = TRY(local_execution::parse_receipt_text(text));   // the active-lane record
//   std::string out;
//   local_execution::write_execution_receipt(receipt, out);          // declared order
//   base::json::Value v = local_execution::execution_receipt_to_value(receipt);
//
// Readers accept an object or the array of the members' values in declared order. The
// binding and the receipt refuse any member they do not list; a lane report and a refused
// receipt skip them.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "zorva/base/json.hpp"
#include "zorva/base/json_decode.hpp"
#include "zorva/base/result.hpp"
#include "zorva/broker/execution_records.hpp"

namespace local_execution {

using ExecutionBinding = broker::ExecutionBindingV1;

// ---- the binding ---------------------------------------------------------------------------

inline constexpr std::string_view kInvalidDtoVersion = "invalid local execution DTO version";

// Any JSON number whose double value is 1.0; else kInvalidDtoVersion (a number) or a type error.
[[nodiscard]] base::json::Status read_dto_version(const base::json::Value& v, uint32_t& out);
[[nodiscard]] base::json::Status decode_json(const base::json::Value& v, ExecutionBinding& out);
[[nodiscard]] base::Result<ExecutionBinding, std::string> parse_execution_binding(std::string_view text);
// The same for a member holding a binding (the admission reply's).
[[nodiscard]] base::json::Status read_binding_field(const base::json::Value& v, ExecutionBinding& out);
void write_execution_binding(const ExecutionBinding& binding, std::string& out);
// Writes "null" without a binding; the stream's own failure is reported.
[[nodiscard]] bool write_execution_binding(const std::optional<ExecutionBinding>& binding, std::ostream& out);
[[nodiscard]] base::json::Value execution_binding_to_value(const ExecutionBinding& binding);

// 1 to 128 bytes of A-Z a-z 0-9 '-' '.' ':' '_'.
[[nodiscard]] bool is_identifier_text(std::string_view text);
// "sha256:" and 64 lowercase hexadecimal digits.
[[nodiscard]] bool is_digest_text(std::string_view text);
[[nodiscard]] bool is_valid_execution_binding(const ExecutionBinding& binding);

// ---- receipts --------------------------------------------------------------------------------

enum class LocalExecutionKind : uint8_t { Started = 0, Completed = 1, Failed = 2, Cancelled = 3 };
constexpr auto json_words(LocalExecutionKind) {
    return base::json::words<LocalExecutionKind>({{"started", LocalExecutionKind::Started},
                                                  {"completed", LocalExecutionKind::Completed},
                                                  {"failed", LocalExecutionKind::Failed},
                                                  {"cancelled", LocalExecutionKind::Cancelled}});
}
[[nodiscard]] std::string_view kind_word(LocalExecutionKind kind);
// The word as a string, or {"word": null}.
[[nodiscard]] base::json::Status read_local_execution_kind(const base::json::Value& v, LocalExecutionKind& out);

struct ExecutionReceipt {
    uint32_t dtoVersion = 1;
    std::string receiptId;
    std::string laneId;
    ExecutionBinding binding;
    LocalExecutionKind kind = LocalExecutionKind::Started;
    uint32_t sequence = 0;
    int64_t occurredAt = 0;
    std::optional<std::string> predecessorReceiptId;
    std::string evidenceDigest;
    bool cleanupComplete = false;
    friend bool operator==(const ExecutionReceipt&, const ExecutionReceipt&) = default;
};

struct LaneReport {
    ExecutionReceipt receipt;
    friend bool operator==(const LaneReport&, const LaneReport&) = default;
};

struct RefusedReceipt {
    LaneReport envelope;
    std::string reasonCode;
    std::string safeMessage;
    std::string refusedAt;
    friend bool operator==(const RefusedReceipt&, const RefusedReceipt&) = default;
};

struct RefusedReceiptListEntry {
    std::string receiptId, laneId, planId;
    LocalExecutionKind kind = LocalExecutionKind::Started;
    std::string reasonCode, safeMessage, refusedAt;
    friend bool operator==(const RefusedReceiptListEntry&, const RefusedReceiptListEntry&) = default;
};

[[nodiscard]] base::json::Status decode_json(const base::json::Value& v, ExecutionReceipt& out);
[[nodiscard]] base::json::Status decode_json(const base::json::Value& v, LaneReport& out);
[[nodiscard]] base::json::Status decode_json(const base::json::Value& v, RefusedReceipt& out);

// One receipt as a whole text: only white space may follow it.
[[nodiscard]] base::Result<ExecutionReceipt, std::string> parse_receipt_text(std::string_view text);

void write_execution_receipt(const ExecutionReceipt& receipt, std::string& out);
void write_lane_report(const LaneReport& report, std::string& out);
void write_json(base::json::Writer& w, const LaneReport& report);  // the same, nested in another record
void write_refused_receipt(const RefusedReceipt& refused, std::string& out);
void write_execution_status_field(base::json::Writer& w, std::string_view key, LocalExecutionKind kind);
[[nodiscard]] base::json::Value execution_receipt_to_value(const ExecutionReceipt& receipt);

// The entries whose binding names exactly `repository_handle_id`, in stored order.
[[nodiscard]] std::vector<RefusedReceiptListEntry> select_refused_receipts(std::vector<RefusedReceipt> refused,
                                                                           std::string_view repository_handle_id);
void write_json(base::json::Writer& w, const RefusedReceiptListEntry& entry);

}  // namespace local_execution
