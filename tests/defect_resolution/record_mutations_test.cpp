// The defect resolution record read back, and spoiled one member at a time: the texts its
// reader gives are what the store's corruption check reports.
#include <gtest/gtest.h>

#include "defect_resolution/defect_test_util.hpp"
#include "support/record_mutations.hpp"

namespace {

using namespace defect_test;
using zorva::test::round_trip_report;

base::Result<std::string, std::string> read_and_write(std::string_view text) {
    auto record = TRY(dr::read_defect_resolution_record(text));
    return dr::defect_resolution_record_json(record);
}

TEST(DefectResolutionRecordMutations, Record) {
    auto r = sample_record();
    r.redTests = {{"tests/a.c", "missing"}};
    r.correctedTestsApproved = {"d-1"};
    r.leftOut = {dr::LeftOutKind::link_out};
    EXPECT_EQ(round_trip_report(dr::defect_resolution_record_json(r), read_and_write),
              R"(round trip: ok
-contractVersion: missing field `contractVersion`
+contractVersion: duplicate field `contractVersion`
~contractVersion: unknown field `contractVersionX`, expected one of `contractVersion`, `resolutionId`, `accountRef`, `deviceRef`, `repositoryHandleId`, `projectRef`, `groupId`, `repositoryFullName`, `reviewId`, `defectIds`, `worktreePath`, `branch`, `baseCommit`, `catalogWorkspaceId`, `repositoryRoot`, `createdAt`, `updatedAt`, `redTests`, `correctedTestsApproved`, `leftOut`
!contractVersion: invalid type: boolean `true`, expected a string
-resolutionId: missing field `resolutionId`
+resolutionId: duplicate field `resolutionId`
~resolutionId: unknown field `resolutionIdX`, expected one of `contractVersion`, `resolutionId`, `accountRef`, `deviceRef`, `repositoryHandleId`, `projectRef`, `groupId`, `repositoryFullName`, `reviewId`, `defectIds`, `worktreePath`, `branch`, `baseCommit`, `catalogWorkspaceId`, `repositoryRoot`, `createdAt`, `updatedAt`, `redTests`, `correctedTestsApproved`, `leftOut`
!resolutionId: invalid type: boolean `true`, expected a string
-accountRef: missing field `accountRef`
+accountRef: duplicate field `accountRef`
~accountRef: unknown field `accountRefX`, expected one of `contractVersion`, `resolutionId`, `accountRef`, `deviceRef`, `repositoryHandleId`, `projectRef`, `groupId`, `repositoryFullName`, `reviewId`, `defectIds`, `worktreePath`, `branch`, `baseCommit`, `catalogWorkspaceId`, `repositoryRoot`, `createdAt`, `updatedAt`, `redTests`, `correctedTestsApproved`, `leftOut`
!accountRef: invalid type: boolean `true`, expected a string
-deviceRef: missing field `deviceRef`
+deviceRef: duplicate field `deviceRef`
~deviceRef: unknown field `deviceRefX`, expected one of `contractVersion`, `resolutionId`, `accountRef`, `deviceRef`, `repositoryHandleId`, `projectRef`, `groupId`, `repositoryFullName`, `reviewId`, `defectIds`, `worktreePath`, `branch`, `baseCommit`, `catalogWorkspaceId`, `repositoryRoot`, `createdAt`, `updatedAt`, `redTests`, `correctedTestsApproved`, `leftOut`
!deviceRef: invalid type: boolean `true`, expected a string
-repositoryHandleId: missing field `repositoryHandleId`
+repositoryHandleId: duplicate field `repositoryHandleId`
~repositoryHandleId: unknown field `repositoryHandleIdX`, expected one of `contractVersion`, `resolutionId`, `accountRef`, `deviceRef`, `repositoryHandleId`, `projectRef`, `groupId`, `repositoryFullName`, `reviewId`, `defectIds`, `worktreePath`, `branch`, `baseCommit`, `catalogWorkspaceId`, `repositoryRoot`, `createdAt`, `updatedAt`, `redTests`, `correctedTestsApproved`, `leftOut`
!repositoryHandleId: invalid type: boolean `true`, expected a string
-projectRef: missing field `projectRef`
+projectRef: duplicate field `projectRef`
~projectRef: unknown field `projectRefX`, expected one of `contractVersion`, `resolutionId`, `accountRef`, `deviceRef`, `repositoryHandleId`, `projectRef`, `groupId`, `repositoryFullName`, `reviewId`, `defectIds`, `worktreePath`, `branch`, `baseCommit`, `catalogWorkspaceId`, `repositoryRoot`, `createdAt`, `updatedAt`, `redTests`, `correctedTestsApproved`, `leftOut`
!projectRef: invalid type: boolean `true`, expected a string
-groupId: missing field `groupId`
+groupId: duplicate field `groupId`
~groupId: unknown field `groupIdX`, expected one of `contractVersion`, `resolutionId`, `accountRef`, `deviceRef`, `repositoryHandleId`, `projectRef`, `groupId`, `repositoryFullName`, `reviewId`, `defectIds`, `worktreePath`, `branch`, `baseCommit`, `catalogWorkspaceId`, `repositoryRoot`, `createdAt`, `updatedAt`, `redTests`, `correctedTestsApproved`, `leftOut`
!groupId: invalid type: boolean `true`, expected a string
-repositoryFullName: missing field `repositoryFullName`
+repositoryFullName: duplicate field `repositoryFullName`
~repositoryFullName: unknown field `repositoryFullNameX`, expected one of `contractVersion`, `resolutionId`, `accountRef`, `deviceRef`, `repositoryHandleId`, `projectRef`, `groupId`, `repositoryFullName`, `reviewId`, `defectIds`, `worktreePath`, `branch`, `baseCommit`, `catalogWorkspaceId`, `repositoryRoot`, `createdAt`, `updatedAt`, `redTests`, `correctedTestsApproved`, `leftOut`
!repositoryFullName: invalid type: boolean `true`, expected a string
-reviewId: ok
+reviewId: duplicate field `reviewId`
~reviewId: unknown field `reviewIdX`, expected one of `contractVersion`, `resolutionId`, `accountRef`, `deviceRef`, `repositoryHandleId`, `projectRef`, `groupId`, `repositoryFullName`, `reviewId`, `defectIds`, `worktreePath`, `branch`, `baseCommit`, `catalogWorkspaceId`, `repositoryRoot`, `createdAt`, `updatedAt`, `redTests`, `correctedTestsApproved`, `leftOut`
!reviewId: invalid type: boolean `true`, expected a string
-defectIds: missing field `defectIds`
+defectIds: duplicate field `defectIds`
~defectIds: unknown field `defectIdsX`, expected one of `contractVersion`, `resolutionId`, `accountRef`, `deviceRef`, `repositoryHandleId`, `projectRef`, `groupId`, `repositoryFullName`, `reviewId`, `defectIds`, `worktreePath`, `branch`, `baseCommit`, `catalogWorkspaceId`, `repositoryRoot`, `createdAt`, `updatedAt`, `redTests`, `correctedTestsApproved`, `leftOut`
!defectIds: invalid type: boolean `true`, expected a sequence
-worktreePath: missing field `worktreePath`
+worktreePath: duplicate field `worktreePath`
~worktreePath: unknown field `worktreePathX`, expected one of `contractVersion`, `resolutionId`, `accountRef`, `deviceRef`, `repositoryHandleId`, `projectRef`, `groupId`, `repositoryFullName`, `reviewId`, `defectIds`, `worktreePath`, `branch`, `baseCommit`, `catalogWorkspaceId`, `repositoryRoot`, `createdAt`, `updatedAt`, `redTests`, `correctedTestsApproved`, `leftOut`
!worktreePath: invalid type: boolean `true`, expected a string
-branch: missing field `branch`
+branch: duplicate field `branch`
~branch: unknown field `branchX`, expected one of `contractVersion`, `resolutionId`, `accountRef`, `deviceRef`, `repositoryHandleId`, `projectRef`, `groupId`, `repositoryFullName`, `reviewId`, `defectIds`, `worktreePath`, `branch`, `baseCommit`, `catalogWorkspaceId`, `repositoryRoot`, `createdAt`, `updatedAt`, `redTests`, `correctedTestsApproved`, `leftOut`
!branch: invalid type: boolean `true`, expected a string
-baseCommit: missing field `baseCommit`
+baseCommit: duplicate field `baseCommit`
~baseCommit: unknown field `baseCommitX`, expected one of `contractVersion`, `resolutionId`, `accountRef`, `deviceRef`, `repositoryHandleId`, `projectRef`, `groupId`, `repositoryFullName`, `reviewId`, `defectIds`, `worktreePath`, `branch`, `baseCommit`, `catalogWorkspaceId`, `repositoryRoot`, `createdAt`, `updatedAt`, `redTests`, `correctedTestsApproved`, `leftOut`
!baseCommit: invalid type: boolean `true`, expected a string
-catalogWorkspaceId: missing field `catalogWorkspaceId`
+catalogWorkspaceId: duplicate field `catalogWorkspaceId`
~catalogWorkspaceId: unknown field `catalogWorkspaceIdX`, expected one of `contractVersion`, `resolutionId`, `accountRef`, `deviceRef`, `repositoryHandleId`, `projectRef`, `groupId`, `repositoryFullName`, `reviewId`, `defectIds`, `worktreePath`, `branch`, `baseCommit`, `catalogWorkspaceId`, `repositoryRoot`, `createdAt`, `updatedAt`, `redTests`, `correctedTestsApproved`, `leftOut`
!catalogWorkspaceId: invalid type: boolean `true`, expected a string
-repositoryRoot: missing field `repositoryRoot`
+repositoryRoot: duplicate field `repositoryRoot`
~repositoryRoot: unknown field `repositoryRootX`, expected one of `contractVersion`, `resolutionId`, `accountRef`, `deviceRef`, `repositoryHandleId`, `projectRef`, `groupId`, `repositoryFullName`, `reviewId`, `defectIds`, `worktreePath`, `branch`, `baseCommit`, `catalogWorkspaceId`, `repositoryRoot`, `createdAt`, `updatedAt`, `redTests`, `correctedTestsApproved`, `leftOut`
!repositoryRoot: invalid type: boolean `true`, expected a string
-createdAt: missing field `createdAt`
+createdAt: duplicate field `createdAt`
~createdAt: unknown field `createdAtX`, expected one of `contractVersion`, `resolutionId`, `accountRef`, `deviceRef`, `repositoryHandleId`, `projectRef`, `groupId`, `repositoryFullName`, `reviewId`, `defectIds`, `worktreePath`, `branch`, `baseCommit`, `catalogWorkspaceId`, `repositoryRoot`, `createdAt`, `updatedAt`, `redTests`, `correctedTestsApproved`, `leftOut`
!createdAt: invalid type: boolean `true`, expected a string
-updatedAt: missing field `updatedAt`
+updatedAt: duplicate field `updatedAt`
~updatedAt: unknown field `updatedAtX`, expected one of `contractVersion`, `resolutionId`, `accountRef`, `deviceRef`, `repositoryHandleId`, `projectRef`, `groupId`, `repositoryFullName`, `reviewId`, `defectIds`, `worktreePath`, `branch`, `baseCommit`, `catalogWorkspaceId`, `repositoryRoot`, `createdAt`, `updatedAt`, `redTests`, `correctedTestsApproved`, `leftOut`
!updatedAt: invalid type: boolean `true`, expected a string
-redTests: ok
+redTests: duplicate field `redTests`
~redTests: unknown field `redTestsX`, expected one of `contractVersion`, `resolutionId`, `accountRef`, `deviceRef`, `repositoryHandleId`, `projectRef`, `groupId`, `repositoryFullName`, `reviewId`, `defectIds`, `worktreePath`, `branch`, `baseCommit`, `catalogWorkspaceId`, `repositoryRoot`, `createdAt`, `updatedAt`, `redTests`, `correctedTestsApproved`, `leftOut`
!redTests: invalid type: boolean `true`, expected a map
-correctedTestsApproved: ok
+correctedTestsApproved: duplicate field `correctedTestsApproved`
~correctedTestsApproved: unknown field `correctedTestsApprovedX`, expected one of `contractVersion`, `resolutionId`, `accountRef`, `deviceRef`, `repositoryHandleId`, `projectRef`, `groupId`, `repositoryFullName`, `reviewId`, `defectIds`, `worktreePath`, `branch`, `baseCommit`, `catalogWorkspaceId`, `repositoryRoot`, `createdAt`, `updatedAt`, `redTests`, `correctedTestsApproved`, `leftOut`
!correctedTestsApproved: invalid type: boolean `true`, expected a sequence
-leftOut: ok
+leftOut: duplicate field `leftOut`
~leftOut: unknown field `leftOutX`, expected one of `contractVersion`, `resolutionId`, `accountRef`, `deviceRef`, `repositoryHandleId`, `projectRef`, `groupId`, `repositoryFullName`, `reviewId`, `defectIds`, `worktreePath`, `branch`, `baseCommit`, `catalogWorkspaceId`, `repositoryRoot`, `createdAt`, `updatedAt`, `redTests`, `correctedTestsApproved`, `leftOut`
!leftOut: invalid type: boolean `true`, expected a sequence
)");
}

}  // namespace
