#pragma once
// The replies of the user-facing defect-resolution commands and the records they nest,
// each compact JSON with every member always written, in a fixed order.
//
//   std::string text = write_prepare_reply(prepared_resolution(record));
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zorva/defect_resolution/record.hpp"

namespace zorva::defect_resolution {

struct ResolutionWorktree {
    std::string worktreeId;
    std::string branch;
    std::string baseCommit;
    bool operator==(const ResolutionWorktree&) const = default;
};

struct PreparedResolution {
    std::string resolutionId;
    ResolutionWorktree worktree;
    bool operator==(const PreparedResolution&) const = default;
};

struct DiffFileStat {
    std::string path;
    std::uint32_t additions = 0;
    std::uint32_t deletions = 0;
    bool operator==(const DiffFileStat&) const = default;
};

struct NewFileContent {
    std::string path;
    std::optional<std::string> content;  // null, never left out
    bool operator==(const NewFileContent&) const = default;
};

struct CheckoutChangesReply {
    std::string head;
    std::vector<std::string> files;
    std::string patch;
    std::vector<NewFileContent> newFiles;
    bool truncated = false;
    bool operator==(const CheckoutChangesReply&) const = default;
};

struct ResolutionFixStatus {
    std::string groupId;
    std::string resolutionId;
    std::string branch;
    std::string baseCommit;
    bool uncommitted = false;
    std::uint32_t ahead = 0;
    bool broughtIn = false;
    std::set<LeftOutKind> leftOut;  // written also when empty
    bool operator==(const ResolutionFixStatus&) const = default;
};

// The record's id, and again as the worktree's id, with its branch and base commit.
[[nodiscard]] PreparedResolution prepared_resolution(const DefectResolutionRecordV1& record);

[[nodiscard]] std::string write_prepare_reply(const PreparedResolution& prepared);
// The find command's reply: the resolution or null.
[[nodiscard]] std::string write_find_reply(const std::optional<PreparedResolution>& found);
[[nodiscard]] std::string write_diff_reply(const std::vector<DiffFileStat>& files, std::string_view patch,
                                           bool truncated);
[[nodiscard]] std::string write_keep_reply(bool kept);
[[nodiscard]] std::string write_status_reply(const std::vector<ResolutionFixStatus>& fixes);
// {"status":"removed"}, or {"status":"refused","reason":...} with a refusal reason.
[[nodiscard]] std::string write_remove_reply(const std::optional<std::string>& refusal_reason);
// The checkout changes or null.
[[nodiscard]] std::string write_checkout_changes_reply(const std::optional<CheckoutChangesReply>& changes);

// The stored document of a defect-resolution run, read strictly (object or array form of
// six strings, nothing after it but white space); values are the caller's to compare.
inline constexpr std::string_view kStoredRunContract = "zorva-local.defect-resolution-run.v1";
struct StoredRunV1 {
    std::string contractVersion;
    std::string accountRef;
    std::string deviceRef;
    std::string repositoryHandleId;
    std::string projectRef;
    std::string run;
    bool operator==(const StoredRunV1&) const = default;
};
[[nodiscard]] base::Result<StoredRunV1, std::string> read_stored_run(std::string_view bytes);
[[nodiscard]] std::string write_stored_run(const StoredRunV1& run);

}  // namespace zorva::defect_resolution
