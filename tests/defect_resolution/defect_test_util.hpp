/*
 * Gives the tests a record that can be changed through its arguments or afterwards, plus a way to
 * move it to another account and device. Both helpers derive the resolution id from the same five
 * identity parts, so the id agrees with those parts whichever helper ran last.
 */
#pragma once
// A valid defect resolution record to start each case from.
#include <string>

#include "zorva/defect_resolution/record.hpp"

namespace defect_test {

namespace dr = zorva::defect_resolution;

inline const std::string kGroup = "grp_" + std::string(32, '0');
// The default baseCommit: one digit repeated 40 times, so it is easy to spot in a failure message.
inline const std::string kBase = std::string(40, 'c');

inline dr::DefectResolutionRecordV1 sample_record(const std::string& worktree = "/work/fix",
                                                  const std::string& root = "/work/checkout",
                                                  const std::string& base = kBase) {
    dr::DefectResolutionRecordV1 r;
    r.accountRef = "acct-1";
    r.deviceRef = "dev-1";
    r.repositoryHandleId = "repo-1";
    r.projectRef = "proj-1";
    r.groupId = kGroup;
    // Must come after the five assignments above, since the id is computed from their values at
    // this moment; a part changed later leaves the id behind.
    r.resolutionId = dr::defect_resolution_id(r.accountRef, r.deviceRef, r.repositoryHandleId, r.projectRef, r.groupId);
    r.repositoryFullName = "vorlan/widget";
    r.reviewId = "job_" + std::string(32, 'f');
    r.defectIds = {"d-1", "d_2"};
    r.worktreePath = worktree;
    // Skips the first five characters of the id and takes up to twelve after them, so the branch
    // differs between ids; substr throws if the id is shorter than five characters.
    r.branch = "vorlan/fix-" + r.resolutionId.substr(5, 12);
    r.baseCommit = base;
    r.catalogWorkspaceId = "ws-1";
    r.repositoryRoot = root;
    r.createdAt = "2026-12-01T10:00:00.000Z";
    r.updatedAt = "2026-12-01T10:00:00.000Z";
    return r;
}

// The record with its identity parts changed and its id derived again.
inline dr::DefectResolutionRecordV1 with_identity(dr::DefectResolutionRecordV1 r, const std::string& account,
                                                  const std::string& device) {
    // The record came in by value, so the caller's own copy keeps its old identity.
    r.accountRef = account;
    r.deviceRef = device;
    // Only the id is derived again; the branch is carried over and still holds characters of the
    // earlier id.
    r.resolutionId = dr::defect_resolution_id(r.accountRef, r.deviceRef, r.repositoryHandleId, r.projectRef, r.groupId);
    return r;
}

}  // namespace defect_test
