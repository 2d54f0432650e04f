#pragma once
// An agent's report that it applied a fix in the user's checkout, read strictly, and an
// "applied" commit proven against the checkout before anything is recorded: on the current
// branch, made after the fix, one ordinary commit, touching the fix's files or their
// folders, changing something, and bringing no link that leads out.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zorva/base/json.hpp"
#include "zorva/defect_resolution/agent.hpp"
#include "zorva/defect_resolution/record.hpp"
#include "zorva/git/error.hpp"

namespace zorva::defect_resolution {

inline constexpr std::string_view kAppliedRefused = "defect_applied_refused";

struct AppliedOperation {
    AppliedOutcome outcome = AppliedOutcome::blocked;
    std::optional<std::string> commit;
    std::string detail;  // untrimmed
    bool operator==(const AppliedOperation&) const = default;
};
[[nodiscard]] std::optional<AppliedOperation> parse_report_applied_op(const base::json::Value& operation);

struct AppliedCommit {
    std::string commit;  // the full id as the checkout resolves it
    std::string shortCommit;
    std::string branch;
    bool operator==(const AppliedCommit&) const = default;
};
using AppliedCheck = std::variant<AppliedCommit, AgentRefusal>;
[[nodiscard]] git::GitResult<AppliedCheck> check_applied_commit(const DefectResolutionRecordV1& record,
                                                                std::string_view commit);

struct FixCommit {
    std::string commit;
    bool uncommitted = false;
    bool operator==(const FixCommit&) const = default;
};
[[nodiscard]] std::optional<FixCommit> applied_fix_commit(const DefectResolutionRecordV1& record,
                                                          AppliedOutcome outcome,
                                                          const std::optional<std::string>& commit);

// One result object a defect, in the record's order; none unless the commit is 40 lowercase hex.
[[nodiscard]] std::optional<std::vector<base::json::Value>> fixed_defect_results(const DefectResolutionRecordV1& record,
                                                                                 const FixCommit& fix);

}  // namespace zorva::defect_resolution
