#pragma once
// What a defect-resolution agent sends and gets back: the `request` of each of its
// commands, the replies that carry answers and refusals to it, and the small rules by
// which identifiers, tokens and free texts of its operations are accepted. The agent is
// untrusted: its texts are bounded here, its reports judged elsewhere.
//
//   auto request = TRY(base::json::parse_as<AppliedRequest>(text));   // object or array form
//   std::string reply = write_defect_op_reply(DefectOpReply{.answer = value});

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zorva/base/json.hpp"
#include "zorva/base/json_decode.hpp"
#include "zorva/defect_resolution/record.hpp"

namespace zorva::defect_resolution {

inline constexpr std::size_t kMaxBoundedTextUnits = 2'000;

// ---- Requests (values unchecked while reading) ------------------------------------------

struct ResolutionRequest {
    std::string resolutionId;
};
struct ExchangeWriteRequest {
    std::string resolutionId;
    std::string content;
    std::optional<std::string> file;  // "defects" (or absent) or "verdicts"
};
struct DefectOpRequest {
    std::string resolutionId;
    base::json::Value operation;
};
struct AppliedRequest {
    std::string resolutionId;
    std::string outcome;
    std::optional<std::string> commit;
    std::string detail;
};
struct ApproveCorrectedTestRequest {
    std::string resolutionId;
    std::string defectId;
};

[[nodiscard]] base::json::Status decode_json(const base::json::Value& v, ResolutionRequest& out);
[[nodiscard]] base::json::Status decode_json(const base::json::Value& v, ExchangeWriteRequest& out);
[[nodiscard]] base::json::Status decode_json(const base::json::Value& v, DefectOpRequest& out);
[[nodiscard]] base::json::Status decode_json(const base::json::Value& v, AppliedRequest& out);
[[nodiscard]] base::json::Status decode_json(const base::json::Value& v, ApproveCorrectedTestRequest& out);

// ---- Replies ----------------------------------------------------------------------------

struct AgentRefusal {
    std::string code;
    std::string message;
    bool operator==(const AgentRefusal&) const = default;
};

struct DefectFix {
    std::string commitSha;
    bool uncommitted = false;
    bool operator==(const DefectFix&) const = default;
};

struct RecordedDefectResult {
    std::string defectId;
    std::string status;
    std::optional<DefectFix> fix;
    bool operator==(const RecordedDefectResult&) const = default;
};

enum class AppliedOutcome : std::uint8_t { applied, already_present, blocked };
[[nodiscard]] std::string_view applied_outcome_word(AppliedOutcome outcome);
[[nodiscard]] std::optional<AppliedOutcome> parse_applied_outcome(std::string_view text);

// Either an answer or a refusal, then what was recorded (null when nothing).
struct DefectOpReply {
    std::variant<base::json::Value, AgentRefusal> answer;
    std::optional<RecordedDefectResult> recorded;
};

struct AppliedReply {
    std::string groupId;
    AppliedOutcome outcome = AppliedOutcome::applied;
    std::optional<std::string> commit;
    std::optional<std::string> shortCommit;
    std::optional<std::string> branch;
    std::string detail;
    bool worktreeRemoved = false;
    std::optional<std::string> removeRefusal;
    std::vector<RecordedDefectResult> results;
    std::set<LeftOutKind> leftOut;
};

// {"code": code, "message": message}.
[[nodiscard]] base::json::Value refusal_value(std::string_view code, std::string_view message);
[[nodiscard]] std::string write_defect_op_reply(const DefectOpReply& reply);
// Either the refusal alone ({"refusal":{...}}), or every member, absent ones left out and
// leftOut only when not empty.
[[nodiscard]] std::string write_applied_reply(const std::variant<AppliedReply, AgentRefusal>& reply);

// ---- Vocabularies -----------------------------------------------------------------------

enum class ResultToken : std::uint8_t { green_after_fix, red_fails_on_base };
enum class DismissalReason : std::uint8_t { duplicate, not_applicable, intended_behaviour };

[[nodiscard]] std::optional<std::string> valid_defect_id(const std::optional<std::string>& text);
// Not blank after trimming Unicode White_Space, at most 2,000 UTF-16 units untrimmed.
[[nodiscard]] bool is_bounded_text(std::string_view text);
[[nodiscard]] std::optional<std::string> bounded_optional_text(const std::optional<std::string>& text);
[[nodiscard]] std::optional<ResultToken> parse_result_token(const std::optional<std::string>& text);
[[nodiscard]] std::optional<DismissalReason> parse_dismissal_reason(const std::optional<std::string>& text);

// One member of an object: absent when missing, the text when it is a bounded text,
// invalid otherwise (null, another type, blank, too long).
struct InvalidText {};
using BoundedMember = std::variant<std::monostate, std::string, InvalidText>;
[[nodiscard]] BoundedMember bounded_json_string(const base::json::Value& object, std::string_view member);

// Sets KEY of OBJECT, adding it in name order when it is missing: the reshaped objects of
// the agent's answers keep their members ordered by name.
void set_member_in_name_order(base::json::Value& object, std::string_view key, base::json::Value value);

// For an object `tests`: `files` emptied and `filesOmitted` "size_budget"; anything else as it is.
void note_omitted_files(base::json::Value& tests);

}  // namespace zorva::defect_resolution
