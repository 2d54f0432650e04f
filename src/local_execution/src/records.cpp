#include "zorva/local_execution/records.hpp"

#include <utility>

namespace local_execution {
namespace json = base::json;

namespace {

bool is_identifier_byte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '_';
}

bool is_lower_hex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

json::Status read_kind_field(const json::Value& v, LocalExecutionKind& out) { return read_local_execution_kind(v, out); }

}  // namespace

// ---- the binding ---------------------------------------------------------------------------

json::Status read_dto_version(const json::Value& v, uint32_t& out) {
    if (!v.is_number()) return base::fail(json::invalid_type(v, "a number"));
    auto d = v.as_double();
    if (!d || *d != 1.0) return base::fail(std::string(kInvalidDtoVersion));
    out = 1;
    return {};
}

json::Status decode_json(const json::Value& v, ExecutionBinding& out) {
    return json::Record("struct ZorvaLocalExecutionBindingV1")
        .field("dtoVersion", out.dtoVersion, read_dto_version)
        .field("accountId", out.accountId)
        .field("deviceId", out.deviceId)
        .field("planId", out.planId)
        .field("acceptedRevisionId", out.acceptedRevisionId)
        .field("planWorkspaceId", out.planWorkspaceId)
        .field("repositoryConnectionId", out.repositoryConnectionId)
        .field("repositoryHandleId", out.repositoryHandleId)
        .field("directConversationId", out.directConversationId)
        .field("localRuntimeReleaseId", out.localRuntimeReleaseId)
        .field("draftFingerprint", out.draftFingerprint)
        .decode(v);
}

// The binding is a broker record, out of reach of argument-dependent lookup.
json::Status read_binding_field(const json::Value& v, ExecutionBinding& out) { return decode_json(v, out); }

base::Result<ExecutionBinding, std::string> parse_execution_binding(std::string_view text) {
    ExecutionBinding out;
    json::Value v = TRY(json::parse(text));
    TRY(decode_json(v, out));
    return out;
}

namespace {
void write_binding(json::Writer& w, const ExecutionBinding& b) {
    w.begin_object()
        .member("dtoVersion", b.dtoVersion)
        .member("accountId", b.accountId)
        .member("deviceId", b.deviceId)
        .member("planId", b.planId)
        .member("acceptedRevisionId", b.acceptedRevisionId)
        .member("planWorkspaceId", b.planWorkspaceId)
        .member("repositoryConnectionId", b.repositoryConnectionId)
        .member("repositoryHandleId", b.repositoryHandleId)
        .member("directConversationId", b.directConversationId)
        .member("localRuntimeReleaseId", b.localRuntimeReleaseId)
        .member("draftFingerprint", b.draftFingerprint)
        .end_object();
}
}  // namespace

void write_execution_binding(const ExecutionBinding& binding, std::string& out) {
    json::Writer w(out);
    write_binding(w, binding);
}

bool write_execution_binding(const std::optional<ExecutionBinding>& binding, std::ostream& out) {
    std::string text = "null";
    if (binding) {
        text.clear();
        write_execution_binding(*binding, text);
    }
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    return static_cast<bool>(out);
}

json::Value execution_binding_to_value(const ExecutionBinding& b) {
    // Members in ascending byte order of their keys, as every value built here holds them.
    return json::object({
        {"acceptedRevisionId", b.acceptedRevisionId},
        {"accountId", b.accountId},
        {"deviceId", b.deviceId},
        {"directConversationId", b.directConversationId},
        {"draftFingerprint", b.draftFingerprint},
        {"dtoVersion", b.dtoVersion},
        {"localRuntimeReleaseId", b.localRuntimeReleaseId},
        {"planId", b.planId},
        {"planWorkspaceId", b.planWorkspaceId},
        {"repositoryConnectionId", b.repositoryConnectionId},
        {"repositoryHandleId", b.repositoryHandleId},
    });
}

bool is_identifier_text(std::string_view text) {
    if (text.empty() || text.size() > 128) return false;
    for (char c : text)
        if (!is_identifier_byte(static_cast<unsigned char>(c))) return false;
    return true;
}

bool is_digest_text(std::string_view text) {
    if (text.size() != 71 || !text.starts_with("sha256:")) return false;
    for (char c : text.substr(7))
        if (!is_lower_hex(static_cast<unsigned char>(c))) return false;
    return true;
}

bool is_valid_execution_binding(const ExecutionBinding& b) {
    if (b.dtoVersion != 1) return false;
    for (const std::string* text : {&b.accountId, &b.deviceId, &b.planId, &b.acceptedRevisionId, &b.planWorkspaceId,
                                    &b.repositoryConnectionId, &b.repositoryHandleId, &b.directConversationId,
                                    &b.localRuntimeReleaseId})
        if (!is_identifier_text(*text)) return false;
    return is_digest_text(b.draftFingerprint);
}

// ---- receipts --------------------------------------------------------------------------------

std::string_view kind_word(LocalExecutionKind kind) { return json::word(kind); }

json::Status read_local_execution_kind(const json::Value& v, LocalExecutionKind& out) {
    return json::read_enum(v, out, json_words(LocalExecutionKind{}));
}

json::Status decode_json(const json::Value& v, ExecutionReceipt& out) {
    // The receipt's own version and sequence are integers only: 1.0 is refused here,
    // unlike the binding's version.
    return json::Record("struct ZorvaLocalExecutionReceiptV1")
        .field("dtoVersion", out.dtoVersion)
        .field("receiptId", out.receiptId)
        .field("laneId", out.laneId)
        .field("binding", out.binding, read_binding_field)
        .field("kind", out.kind, read_kind_field)
        .field("sequence", out.sequence)
        .field("occurredAt", out.occurredAt)
        .field("predecessorReceiptId", out.predecessorReceiptId)
        .field("evidenceDigest", out.evidenceDigest)
        .field("cleanupComplete", out.cleanupComplete)
        .decode(v);
}

json::Status decode_json(const json::Value& v, LaneReport& out) {
    return json::Record("struct LaneReportV1", {json::UnknownFields::Ignore, true})
        .field("receipt", out.receipt)
        .decode(v);
}

json::Status decode_json(const json::Value& v, RefusedReceipt& out) {
    return json::Record("struct RefusedReceiptV1", {json::UnknownFields::Ignore, true})
        .field("envelope", out.envelope)
        .field("reasonCode", out.reasonCode)
        .field("safeMessage", out.safeMessage)
        .field("refusedAt", out.refusedAt)
        .decode(v);
}

base::Result<ExecutionReceipt, std::string> parse_receipt_text(std::string_view text) {
    // The strict parse allows only white space (space, tab, line feed, carriage return)
    // around the value.
    return json::parse_as<ExecutionReceipt>(text);
}

namespace {
void write_receipt(json::Writer& w, const ExecutionReceipt& r) {
    w.begin_object().member("dtoVersion", r.dtoVersion).member("receiptId", r.receiptId).member("laneId", r.laneId);
    w.key("binding");
    write_binding(w, r.binding);  // the same writer: nested values keep its separators
    write_execution_status_field(w, "kind", r.kind);
    w.member("sequence", r.sequence)
        .member("occurredAt", r.occurredAt)
        .member("predecessorReceiptId", r.predecessorReceiptId)
        .member("evidenceDigest", r.evidenceDigest)
        .member("cleanupComplete", r.cleanupComplete)
        .end_object();
}
void write_report(json::Writer& w, const LaneReport& report) {
    w.begin_object().key("receipt");
    write_receipt(w, report.receipt);
    w.end_object();
}
}  // namespace

void write_execution_status_field(json::Writer& w, std::string_view key, LocalExecutionKind kind) {
    w.member(key, kind_word(kind));
}

void write_execution_receipt(const ExecutionReceipt& receipt, std::string& out) {
    json::Writer w(out);
    write_receipt(w, receipt);
}

void write_lane_report(const LaneReport& report, std::string& out) {
    json::Writer w(out);
    write_report(w, report);
}

void write_refused_receipt(const RefusedReceipt& refused, std::string& out) {
    json::Writer w(out);
    w.begin_object().key("envelope");
    write_report(w, refused.envelope);
    w.member("reasonCode", refused.reasonCode)
        .member("safeMessage", refused.safeMessage)
        .member("refusedAt", refused.refusedAt)
        .end_object();
}

json::Value execution_receipt_to_value(const ExecutionReceipt& r) {
    json::Value predecessor = r.predecessorReceiptId ? json::Value(*r.predecessorReceiptId) : json::Value(nullptr);
    return json::object({
        {"binding", execution_binding_to_value(r.binding)},
        {"cleanupComplete", r.cleanupComplete},
        {"dtoVersion", r.dtoVersion},
        {"evidenceDigest", r.evidenceDigest},
        {"kind", kind_word(r.kind)},
        {"laneId", r.laneId},
        {"occurredAt", r.occurredAt},
        {"predecessorReceiptId", std::move(predecessor)},
        {"receiptId", r.receiptId},
        {"sequence", r.sequence},
    });
}

std::vector<RefusedReceiptListEntry> select_refused_receipts(std::vector<RefusedReceipt> refused,
                                                             std::string_view repository_handle_id) {
    std::vector<RefusedReceiptListEntry> out;
    for (RefusedReceipt& entry : refused) {
        ExecutionReceipt& r = entry.envelope.receipt;
        if (r.binding.repositoryHandleId != repository_handle_id) continue;
        out.push_back({std::move(r.receiptId), std::move(r.laneId), std::move(r.binding.planId), r.kind,
                       std::move(entry.reasonCode), std::move(entry.safeMessage), std::move(entry.refusedAt)});
    }
    return out;
}

void write_json(json::Writer& w, const RefusedReceiptListEntry& e) {
    w.begin_object().member("receiptId", e.receiptId).member("laneId", e.laneId).member("planId", e.planId);
    write_execution_status_field(w, "kind", e.kind);
    w.member("reasonCode", e.reasonCode)
        .member("safeMessage", e.safeMessage)
        .member("refusedAt", e.refusedAt)
        .end_object();
}

}  // namespace local_execution
