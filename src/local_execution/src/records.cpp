/*
 * Converts execution bindings, receipts, lane reports and refused receipts between C++ structs and
 * JSON. A field description (kBindingRecord, or a json_record overload for the type) drives
 * reading and writing, so the decode, parse and write functions are thin calls into the json
 * library. The functions ending in _to_value build a json::Value by hand instead and have to be
 * kept in step with those descriptions. Reading a binding settles its JSON shape and version; the
 * form of its ids and digest is a separate question, answered by is_valid_execution_binding.
 * select_refused_receipts reduces full refused receipts to list entries for one repository handle.
 */
#include "zorva/local_execution/records.hpp"

#include <utility>

#include "zorva/base/json_record.hpp"

namespace local_execution {
namespace json = base::json;

namespace {

bool is_identifier_byte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '_';
}

bool is_lower_hex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

// ---- the binding ---------------------------------------------------------------------------

json::Status read_dto_version(const json::Value& v, uint32_t& out) {
    // Judges the numeric value and not its spelling, so 1 and 1.0 are both accepted and stored as
    // 1. A number such as 2 or 1.5 gets the version message, while a string or null gets the type
    // message.
    if (!v.is_number()) return base::fail(json::invalid_type(v, "a number"));
    auto d = v.as_double();
    if (!d || *d != 1.0) return base::fail(std::string(kInvalidDtoVersion));
    out = 1;
    return {};
}

// The binding is a broker record, out of reach of argument-dependent lookup: its
// description is named where it is used.
constexpr auto kBindingRecord = [] {
    using B = ExecutionBinding;
    // Serves both decode_json and write_execution_binding, so a field added here changes what is
    // read and what is written. execution_binding_to_value and is_valid_execution_binding name the
    // fields themselves and need the same addition by hand.
    return json::record<B>(
        "struct ZorvaLocalExecutionBindingV1", json::field("dtoVersion", &B::dtoVersion, json::read_by(read_dto_version)),
        json::field("accountId", &B::accountId), json::field("deviceId", &B::deviceId),
        json::field("planId", &B::planId), json::field("acceptedRevisionId", &B::acceptedRevisionId),
        json::field("planWorkspaceId", &B::planWorkspaceId),
        json::field("repositoryConnectionId", &B::repositoryConnectionId),
        json::field("repositoryHandleId", &B::repositoryHandleId),
        json::field("directConversationId", &B::directConversationId),
        json::field("localRuntimeReleaseId", &B::localRuntimeReleaseId),
        json::field("draftFingerprint", &B::draftFingerprint));
}();

json::Status decode_json(const json::Value& v, ExecutionBinding& out) { return json::read_as<kBindingRecord>(v, out); }

json::Status read_binding_field(const json::Value& v, ExecutionBinding& out) { return decode_json(v, out); }

// A parse or decode error goes straight back to the caller, who gets either a decoded binding or a
// message. The identifier and digest rules are not applied on this path.
base::Result<ExecutionBinding, std::string> parse_execution_binding(std::string_view text) {
    ExecutionBinding out;
    json::Value v = TRY(json::parse(text));
    TRY(decode_json(v, out));
    return out;
}

void write_execution_binding(const ExecutionBinding& binding, std::string& out) {
    json::Writer w(out);
    json::write_as<kBindingRecord>(w, binding);
}

// An absent binding becomes the JSON literal null, so something is written in either case. The
// result is the stream's state after the write, which is also false when the stream had already
// failed before the call.
bool write_execution_binding(const std::optional<ExecutionBinding>& binding, std::ostream& out) {
    std::string text = "null";
    if (binding) {
        text.clear();
        write_execution_binding(*binding, text);
    }
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    return static_cast<bool>(out);
}

// For example, deviceId precedes directConversationId because 'e' sorts below 'i', and planId
// precedes planWorkspaceId because 'I' sorts below 'W'. A new field goes in at its sorted place,
// not at the end.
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

// Accepts 1 to 128 bytes. The bytes of a non-ASCII UTF-8 character are all above 127, so text
// containing one is refused.
bool is_identifier_text(std::string_view text) {
    if (text.empty() || text.size() > 128) return false;
    for (char c : text)
        if (!is_identifier_byte(static_cast<unsigned char>(c))) return false;
    return true;
}

// 71 is the 7 bytes of "sha256:" plus 64 hex digits. With the size settled first, exactly 64
// characters remain after the prefix; upper-case digits are refused.
bool is_digest_text(std::string_view text) {
    if (text.size() != 71 || !text.starts_with("sha256:")) return false;
    for (char c : text.substr(7))
        if (!is_lower_hex(static_cast<unsigned char>(c))) return false;
    return true;
}

// The nine ids share one rule and the fingerprint has its own, so a single empty id makes the
// binding invalid. The list holds pointers, which avoids copying the strings.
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

// The receipt's own version and sequence are integers only: 1.0 is refused here, unlike
// the binding's version.
constexpr auto json_record(const ExecutionReceipt*) {
    using R = ExecutionReceipt;
    // The nested binding goes through the same description as a standalone one, so a receipt whose
    // own version is 1 may hold a binding whose version is written 1.0.
    return json::record<R>(
        "struct ZorvaLocalExecutionReceiptV1", json::field("dtoVersion", &R::dtoVersion),
        json::field("receiptId", &R::receiptId), json::field("laneId", &R::laneId),
        json::field("binding", &R::binding, json::nested<kBindingRecord>()), json::field("kind", &R::kind),
        json::field("sequence", &R::sequence), json::field("occurredAt", &R::occurredAt),
        json::field("predecessorReceiptId", &R::predecessorReceiptId),
        json::field("evidenceDigest", &R::evidenceDigest), json::field("cleanupComplete", &R::cleanupComplete));
}

// The pointer parameter selects the overload by type and is never dereferenced. The return types
// are deduced, so these descriptions have to be defined before the functions below use them.
// Unknown members are ignored in the report itself; the receipt's own description does not ask for
// that.
constexpr auto json_record(const LaneReport*) {
    return json::record<LaneReport>("struct LaneReportV1", json::field("receipt", &LaneReport::receipt))
        .with({json::UnknownFields::Ignore, true});
}

constexpr auto json_record(const RefusedReceipt*) {
    using R = RefusedReceipt;
    return json::record<R>("struct RefusedReceiptV1", json::field("envelope", &R::envelope),
                           json::field("reasonCode", &R::reasonCode), json::field("safeMessage", &R::safeMessage),
                           json::field("refusedAt", &R::refusedAt))
        .with({json::UnknownFields::Ignore, true});
}

constexpr auto json_record(const RefusedReceiptListEntry*) {
    using R = RefusedReceiptListEntry;
    return json::record<R>("struct RefusedReceiptListEntry", json::field("receiptId", &R::receiptId),
                           json::field("laneId", &R::laneId), json::field("planId", &R::planId),
                           json::field("kind", &R::kind), json::field("reasonCode", &R::reasonCode),
                           json::field("safeMessage", &R::safeMessage), json::field("refusedAt", &R::refusedAt));
}

json::Status decode_json(const json::Value& v, ExecutionReceipt& out) { return json::read_record(v, out); }
json::Status decode_json(const json::Value& v, LaneReport& out) { return json::read_record(v, out); }
json::Status decode_json(const json::Value& v, RefusedReceipt& out) { return json::read_record(v, out); }

base::Result<ExecutionReceipt, std::string> parse_receipt_text(std::string_view text) {
    // The strict parse allows only white space (space, tab, line feed, carriage return)
    // around the value.
    return json::parse_as<ExecutionReceipt>(text);
}

void write_execution_status_field(json::Writer& w, std::string_view key, LocalExecutionKind kind) {
    w.member(key, kind_word(kind));
}

void write_execution_receipt(const ExecutionReceipt& receipt, std::string& out) {
    json::Writer w(out);
    json::write_record(w, receipt);
}

void write_lane_report(const LaneReport& report, std::string& out) {
    json::Writer w(out);
    json::write_record(w, report);
}

void write_json(json::Writer& w, const LaneReport& report) { json::write_record(w, report); }

void write_refused_receipt(const RefusedReceipt& refused, std::string& out) {
    json::Writer w(out);
    json::write_record(w, refused);
}

// A receipt without a predecessor still gets the member, holding null, so the object has the same
// ten keys either way.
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

// Takes the list by value because it empties it: the strings of matching entries are moved out,
// not copied. Input order is kept, and no match gives an empty vector.
std::vector<RefusedReceiptListEntry> select_refused_receipts(std::vector<RefusedReceipt> refused,
                                                             std::string_view repository_handle_id) {
    std::vector<RefusedReceiptListEntry> out;
    for (RefusedReceipt& entry : refused) {
        ExecutionReceipt& r = entry.envelope.receipt;
        // The handle is compared before anything is moved out of the entry; entries for other
        // handles are skipped untouched.
        if (r.binding.repositoryHandleId != repository_handle_id) continue;
        out.push_back({std::move(r.receiptId), std::move(r.laneId), std::move(r.binding.planId), r.kind,
                       std::move(entry.reasonCode), std::move(entry.safeMessage), std::move(entry.refusedAt)});
    }
    return out;
}

void write_json(json::Writer& w, const RefusedReceiptListEntry& entry) { json::write_record(w, entry); }

}  // namespace local_execution
