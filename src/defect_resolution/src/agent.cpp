/*
 * Turns the agent's JSON requests into typed records and writes the replies back as JSON text.
 * Each record type has one description naming its members, and the decoders pass a value and its
 * target to the shared record reader. Outcomes, results and reasons go through word tables in
 * which a word's position is the enum's numeric value. The small parsers further down judge single
 * members of an operation and report bad input as none or as a variant alternative. No state is
 * kept between calls, so they need no order.
 */
#include "zorva/defect_resolution/agent.hpp"

#include <array>

#include "zorva/base/json_record.hpp"
#include "zorva/base/text.hpp"

namespace zorva::defect_resolution {

namespace json = base::json;

namespace {

// A word's position is the numeric value of its AppliedOutcome, cast in both directions below.
// Adding or moving a word needs the same change in the enum.
constexpr std::array<std::string_view, 3> kOutcomeNames = {"applied", "already_present", "blocked"};
// This table and the next are bound in the same way to ResultToken and DismissalReason: the index
// found is cast straight to the enum.
constexpr std::array<std::string_view, 2> kResultNames = {"green_after_fix", "red_fails_on_base"};
constexpr std::array<std::string_view, 3> kReasonNames = {"duplicate", "not_applicable", "intended_behaviour"};

// Takes the value whole and reports no error, so the shape of an operation is left for its own
// parser to judge.
json::Status read_any(const json::Value& v, json::Value& out) {
    out = v;
    return {};
}
void write_any(json::Writer& w, const json::Value& v) { w.value(v); }


constexpr auto kOutcomeWords = json::words(kOutcomeNames);

// Compares whole words exactly, case included: among the outcomes "blocked" gives 2 and "Blocked"
// gives none.
template <std::size_t N>
std::optional<std::size_t> word_index(const std::array<std::string_view, N>& names, std::string_view text) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == text) return i;
    return std::nullopt;
}

}  // namespace

// The unnamed pointer parameter carries no data; its type alone picks the overload for a record.
constexpr auto json_record(const ResolutionRequest*) {
    using R = ResolutionRequest;
    return json::record<R>("struct ResolutionRequest", json::field("resolutionId", &R::resolutionId));
}
// `file` has to stay the last field, because the decoder completes a short array form by appending
// at its end.
constexpr auto json_record(const ExchangeWriteRequest*) {
    using R = ExchangeWriteRequest;
    return json::record<R>("struct ExchangeWriteRequest", json::field("resolutionId", &R::resolutionId),
                           json::field("content", &R::content), json::field("file", &R::file));
}
constexpr auto json_record(const DefectOpRequest*) {
    using R = DefectOpRequest;
    return json::record<R>("struct DefectOpRequest", json::field("resolutionId", &R::resolutionId),
                           json::field("operation", &R::operation, json::custom(&read_any, &write_any)));
}
constexpr auto json_record(const AppliedRequest*) {
    using R = AppliedRequest;
    return json::record<R>("struct AppliedRequest", json::field("resolutionId", &R::resolutionId),
                           json::field("outcome", &R::outcome), json::field("commit", &R::commit),
                           json::field("detail", &R::detail));
}
constexpr auto json_record(const ApproveCorrectedTestRequest*) {
    using R = ApproveCorrectedTestRequest;
    return json::record<R>("struct ApproveCorrectedTestRequest", json::field("resolutionId", &R::resolutionId),
                           json::field("defectId", &R::defectId));
}
constexpr auto json_record(const AgentRefusal*) {
    using R = AgentRefusal;
    return json::record<R>("struct AgentRefusal", json::field("code", &R::code), json::field("message", &R::message));
}
constexpr auto json_record(const DefectFix*) {
    using R = DefectFix;
    return json::record<R>("struct DefectFix", json::field("commitSha", &R::commitSha),
                           json::field("uncommitted", &R::uncommitted));
}
constexpr auto json_record(const RecordedDefectResult*) {
    using R = RecordedDefectResult;
    return json::record<R>("struct RecordedDefectResult", json::field("defectId", &R::defectId),
                           json::field("status", &R::status), json::field("fix", &R::fix).omit_empty());
}
constexpr auto json_record(const AppliedReply*) {
    using R = AppliedReply;
    return json::record<R>(
        "struct AppliedReply", json::field("groupId", &R::groupId), json::field("outcome", &R::outcome, kOutcomeWords),
        json::field("commit", &R::commit).omit_empty(), json::field("shortCommit", &R::shortCommit).omit_empty(),
        json::field("branch", &R::branch).omit_empty(), json::field("detail", &R::detail),
        json::field("worktreeRemoved", &R::worktreeRemoved),
        json::field("removeRefusal", &R::removeRefusal).omit_empty(), json::field("results", &R::results),
        json::defaulted("leftOut", &R::leftOut, json::custom(&read_left_out_kinds, &write_left_out_kinds)).omit_empty());
}

json::Status decode_json(const json::Value& v, ResolutionRequest& out) { return json::read_record(v, out); }
json::Status decode_json(const json::Value& v, ExchangeWriteRequest& out) {
    // The array form may end before the trailing optional `file`.
    if (v.is_array() && v.as_array().size() == 2) {
        // The input is const, so a copy is extended: ["r", "text"] gets a default third element in
        // the place of `file`. Arrays of other lengths and objects go to the reader as they came.
        json::Value padded = v;
        padded.as_array().emplace_back();
        return json::read_record(padded, out);
    }
    return json::read_record(v, out);
}
json::Status decode_json(const json::Value& v, DefectOpRequest& out) { return json::read_record(v, out); }
json::Status decode_json(const json::Value& v, AppliedRequest& out) { return json::read_record(v, out); }
json::Status decode_json(const json::Value& v, ApproveCorrectedTestRequest& out) { return json::read_record(v, out); }

std::string_view applied_outcome_word(AppliedOutcome outcome) { return kOutcomeNames[static_cast<std::size_t>(outcome)]; }

// The inverse of applied_outcome_word: "already_present" is found at 1 and becomes the enum value
// 1. An unknown word gives none.
std::optional<AppliedOutcome> parse_applied_outcome(std::string_view text) {
    auto i = word_index(kOutcomeNames, text);
    if (!i) return std::nullopt;
    return static_cast<AppliedOutcome>(*i);
}

json::Value refusal_value(std::string_view code, std::string_view message) {
    return json::object({{"code", json::Value(std::string(code))}, {"message", json::Value(std::string(message))}});
}

std::string write_defect_op_reply(const DefectOpReply& reply) {
    json::Writer w;
    w.begin_object();
    // The reply carries either "answer" or "refusal", followed in both cases by "recorded", so a
    // refused operation still tells the reader what is recorded.
    if (const auto* answer = std::get_if<json::Value>(&reply.answer)) {
        w.key("answer").value(*answer);
    } else {
        w.key("refusal");
        json::write_record(w, std::get<AgentRefusal>(reply.answer));
    }
    w.key("recorded");
    json::write_value(w, reply.recorded);
    w.end_object();
    return std::move(w).take();
}

std::string write_applied_reply(const std::variant<AppliedReply, AgentRefusal>& reply) {
    json::Writer w;
    // A refusal is wrapped under "refusal" while a success is written as the bare record, which
    // has no member of that name. That key is how a reader tells the two apart.
    if (const auto* refusal = std::get_if<AgentRefusal>(&reply)) {
        w.begin_object().key("refusal");
        json::write_record(w, *refusal);
        w.end_object();
    } else {
        json::write_record(w, std::get<AppliedReply>(reply));
    }
    return std::move(w).take();
}

// A missing id and a malformed one both give none, so a caller that must tell them apart has to
// look at the input itself.
std::optional<std::string> valid_defect_id(const std::optional<std::string>& text) {
    if (!text || !is_defect_id(*text)) return std::nullopt;
    return text;
}

// Blank text fails, but the length is taken of the untrimmed text, so surrounding white space uses
// up the limit. It counts UTF-16 units: a character outside the basic plane, such as an emoji,
// counts as two. A text of exactly the limit passes.
bool is_bounded_text(std::string_view text) {
    return !base::trim_white_space(text).empty() && base::utf16_length(text) <= kMaxBoundedTextUnits;
}

// The text comes back as given, untrimmed; trimming serves the blank check alone.
std::optional<std::string> bounded_optional_text(const std::optional<std::string>& text) {
    if (!text || !is_bounded_text(*text)) return std::nullopt;
    return text;
}

std::optional<ResultToken> parse_result_token(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto i = word_index(kResultNames, *text);
    if (!i) return std::nullopt;
    return static_cast<ResultToken>(*i);
}

std::optional<DismissalReason> parse_dismissal_reason(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto i = word_index(kReasonNames, *text);
    if (!i) return std::nullopt;
    return static_cast<DismissalReason>(*i);
}

// Keeps three cases apart: monostate for a member that isn't there, InvalidText for one that is
// there but is no string, blank or too long, and the string itself otherwise. Callers can thus
// accept a missing member and still reject a bad one.
BoundedMember bounded_json_string(const json::Value& object, std::string_view member) {
    const json::Value* value = object.find(member);
    if (!value) return std::monostate{};
    if (!value->is_string() || !is_bounded_text(value->as_string())) return InvalidText{};
    return value->as_string();
}

// Relies on the members being in name order already. An existing key keeps its place and only its
// value changes, so no key is doubled.
void set_member_in_name_order(json::Value& object, std::string_view key, json::Value value) {
    if (json::Value* existing = object.find(key)) {
        *existing = std::move(value);
        return;
    }
    auto& members = object.as_object();
    // The new member goes before the first greater key: "b" put into "a", "c" lands before "c".
    // With no greater key the search ends at the end and the member is appended.
    auto at = std::find_if(members.begin(), members.end(), [&](const json::Member& m) { return m.key > key; });
    members.insert(at, json::Member{std::string(key), std::move(value)});
}

void note_omitted_files(json::Value& tests) {
    if (!tests.is_object()) return;
    // Any file list already there is replaced by an empty one, and the marker tells the reader
    // that files were dropped for size rather than that there were none.
    set_member_in_name_order(tests, "files", json::Value(json::Value::Array{}));
    set_member_in_name_order(tests, "filesOmitted", json::Value(std::string("size_budget")));
}

}  // namespace zorva::defect_resolution
