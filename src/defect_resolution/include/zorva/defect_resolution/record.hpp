#pragma once
// The record of one defect resolution: who owns it, which repository, project, defect
// group and defects it serves, its worktree, branch and base commit, and the three
// collections the agent's work fills in. Its id is derived from the owner and the group,
// never drawn, so one group has at most one resolution per owner, repository and project.
//
//   DefectResolutionRecordV1 r = ...;
//   r.resolutionId = defect_resolution_id(r.accountRef, r.deviceRef, r.repositoryHandleId,
//                                         r.projectRef, r.groupId);
//   TRY(validate_defect_resolution_record(r));
//   std::string text = defect_resolution_record_json(r);
//   auto back = read_defect_resolution_record(text);   // the strict reader
//
// Reading applies no field rule; the validator does, after every read and before every write.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zorva/base/json.hpp"
#include "zorva/base/json_decode.hpp"
#include "zorva/base/result.hpp"
#include "zorva/storage/local_store.hpp"

namespace zorva::defect_resolution {

inline constexpr std::string_view kRecordContract = "zorva-local.defect-resolution.v1";
inline constexpr std::string_view kIdDomain = "zorva-local:defect-resolution";
inline constexpr std::string_view kResolutionIdPrefix = "dres_";
inline constexpr std::string_view kGroupIdPrefix = "grp_";
inline constexpr std::string_view kReviewIdPrefix = "job_";
inline constexpr std::size_t kMaxDefectIds = 200;
inline constexpr std::size_t kMaxDefectIdBytes = 64;
// What a red test's digest text is when its file could not be read.
inline constexpr std::string_view kMissingDigest = "missing";

// What a resolution had to leave out of a fix brought to the checkout; ordered by value.
enum class LeftOutKind : std::uint8_t { link_out = 0, ignored_on_disk = 1 };
[[nodiscard]] std::string_view left_out_word(LeftOutKind kind);
// A set of kinds as JSON: an array of their words in the kinds' order; read back with
// repeats collapsing and any other word refused.
[[nodiscard]] base::json::Status read_left_out_kinds(const base::json::Value& v, std::set<LeftOutKind>& out);
void write_left_out_kinds(base::json::Writer& w, const std::set<LeftOutKind>& kinds);

struct DefectResolutionRecordV1 {
    std::string contractVersion{kRecordContract};
    std::string resolutionId;
    std::string accountRef;
    std::string deviceRef;
    std::string repositoryHandleId;
    std::string projectRef;
    std::string groupId;
    std::string repositoryFullName;
    std::optional<std::string> reviewId;
    std::vector<std::string> defectIds;
    std::string worktreePath;
    std::string branch;
    std::string baseCommit;
    std::string catalogWorkspaceId;
    std::string repositoryRoot;
    std::string createdAt;
    std::string updatedAt;
    // Test path relative to the worktree -> 64 hex digits of its normalised text, or "missing".
    std::map<std::string, std::string> redTests;
    std::set<std::string> correctedTestsApproved;
    std::set<LeftOutKind> leftOut;

    friend bool operator==(const DefectResolutionRecordV1&, const DefectResolutionRecordV1&) = default;
};

// "dres_" and the first 32 hex digits of SHA-256 over six length-prefixed parts (a
// big-endian 64-bit length, then the bytes): the domain text and the five arguments in
// this order. The texts are taken as they are.
[[nodiscard]] std::string defect_resolution_id(std::string_view account_ref, std::string_view device_ref,
                                               std::string_view repository_handle_id, std::string_view project_ref,
                                               std::string_view group_id);

// Every field rule; any failure is custody_invalid_record, whichever rule it was.
[[nodiscard]] base::Result<void, storage::LocalStoreError> validate_defect_resolution_record(
    const DefectResolutionRecordV1& record);

// True when `defect_id` is one of the record's defects (byte comparison).
[[nodiscard]] bool resolution_names_defect(const DefectResolutionRecordV1& record, std::string_view defect_id);

// 1 to 64 bytes of ASCII letters, digits, "-" and "_".
[[nodiscard]] bool is_defect_id(std::string_view text);
// An owner of 1 to 39 of A-Z a-z 0-9 "-", one "/", a name of 1 to 100 of A-Z a-z 0-9 "-" "."
// "_" that is neither "." nor "..".
[[nodiscard]] bool is_repository_full_name(std::string_view text);
// Exactly 40 or 64 of 0-9 and a-f.
[[nodiscard]] bool is_commit_id(std::string_view text);

// Compact JSON in member order; reviewId always (null when absent); the three collections
// only when not empty. Cannot fail.
[[nodiscard]] std::string defect_resolution_record_json(const DefectResolutionRecordV1& record);
// The strict reader: unknown, repeated and missing members refused; the 20 values as an
// array accepted too. The error text is the reader's.
[[nodiscard]] base::Result<DefectResolutionRecordV1, std::string> read_defect_resolution_record(std::string_view text);

}  // namespace zorva::defect_resolution
