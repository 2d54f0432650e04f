#pragma once
// The agent's defect operations read and judged: what each may say, and whether a red or
// green result report is believed. Red before green: a red report is taken only while the
// worktree holds nothing but test changes, and a green one only when every test file it is
// judged by was shown failing and is still exactly that text.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zorva/base/json.hpp"
#include "zorva/defect_resolution/agent.hpp"
#include "zorva/defect_resolution/record.hpp"

namespace zorva::defect_resolution {

// The control-plane endpoint of an operation, in this order.
enum class DefectRoute : std::uint8_t { list, get, result, dismiss };
[[nodiscard]] std::string_view defect_route_path(DefectRoute route);

struct DefectOperation {
    DefectRoute route;
    base::json::Value body;  // members ordered by name
};
struct InvalidOperation {};
using ParsedDefectOperation = std::variant<DefectOperation, AgentRefusal, InvalidOperation>;

// True exactly when the member `uncommitted` is the JSON value true.
[[nodiscard]] bool read_uncommitted_flag(const base::json::Value& operation);
[[nodiscard]] AgentRefusal defect_out_of_scope_text(const DefectResolutionRecordV1& record);
// Reads one operation against the record; no git, no files.
[[nodiscard]] ParsedDefectOperation parse_defect_result_op(const DefectResolutionRecordV1& record,
                                                           const base::json::Value& operation, std::string_view head,
                                                           bool checkout_has_changes);

using DigestMap = std::map<std::string, std::string>;
struct RedCheckPass {
    std::optional<DigestMap> record;  // a red report's digests to record; none for a green one
};
using RedCheckOutcome = std::variant<RedCheckPass, AgentRefusal>;

[[nodiscard]] RedCheckOutcome check_red_report(ResultToken result, const DigestMap& shown, const DigestMap& current,
                                               bool approved, bool only_tests_changed);

// The items joined by ", ", as the refusals list paths.
[[nodiscard]] std::string joined_by_comma(const std::vector<std::string>& items);

// The text of a string member; none when absent, null or another type.
[[nodiscard]] std::optional<std::string> string_member(const base::json::Value& object, std::string_view name);

struct ResultTexts {
    std::string defectId;
    std::string status;
    bool operator==(const ResultTexts&) const = default;
};
// The control plane's answer to a result (or dismissal) with `recorded` true; the second for
// a result it did not record.
[[nodiscard]] std::optional<ResultTexts> parse_recorded_result(DefectRoute route, const base::json::Value& reply);
[[nodiscard]] std::optional<ResultTexts> parse_unrecorded_result(DefectRoute route, const base::json::Value& reply);
[[nodiscard]] std::optional<DefectFix> is_green_fixed_result(DefectRoute route, const base::json::Value& sent,
                                                             const base::json::Value& reply);

}  // namespace zorva::defect_resolution

#include <filesystem>

#include "zorva/defect_resolution/manifest.hpp"

namespace zorva::defect_resolution {

// The whole judgement of a result report for a defect with usable tests, as the defect
// operation runs it on the blocking pool: shown is the record's redTests plus the review's
// supplied texts; current the worktree's digests of the test paths, the recorded paths and,
// for a red report, its untracked files; approval from the record.
[[nodiscard]] RedCheckOutcome judge_result_report(const DefectResolutionRecordV1& record,
                                                  const std::filesystem::path& worktree, const DefectTests& tests,
                                                  std::string_view defect_id, ResultToken result);

// An accepted red report kept in the record: its digests put into redTests (replacing a
// path's earlier one) and the defect's approval of a corrected test used up.
void record_red_report(DefectResolutionRecordV1& record, std::string_view defect_id, const DigestMap& digests);

}  // namespace zorva::defect_resolution
