// The defect resolution record read back, and spoiled one member at a time: the texts its
// reader gives are what the store's corruption check reports.
#include <gtest/gtest.h>

#include "defect_resolution/defect_test_util.hpp"
#include "support/record_mutations.hpp"
#include "zorva/defect_resolution/agent.hpp"
#include "zorva/defect_resolution/replies.hpp"

namespace {

using namespace defect_test;
using zorva::test::decode_only;
using zorva::test::round_trip_report;

// The function handed to round_trip_report for the record. It answers with the reader's error text
// when the JSON is refused and with freshly written JSON when it is accepted, so one function
// serves both the untouched text and the spoiled ones.
base::Result<std::string, std::string> read_and_write(std::string_view text) {
    // A failed read leaves the function here with the reader's own text, which is how messages
    // such as "missing field `groupId`" reach the report unchanged.
    auto record = TRY(dr::read_defect_resolution_record(text));
    // Written from the decoded record and not from the incoming text, so a member that the reader
    // dropped or altered would differ in the answer.
    return dr::defect_resolution_record_json(record);
}

// How to read the expected report: after the round trip line, each member has four lines. A minus
// stands for the member taken out, a plus for it given twice, a tilde for its name with an X
// added, and an exclamation mark for its value replaced by true. After the colon comes the
// reader's answer, or ok when the spoiled text was still accepted. The 20 members of this record
// therefore give 80 lines, in the order of the expected list.
TEST(DefectResolutionRecordMutations, Record) {
    auto r = sample_record();
    // sample_record does not set redTests, correctedTestsApproved or leftOut, so they are filled
    // here to let the round trip carry real content for them. This one is keyed by test path,
    // which is why its wrong type message asks for a map where the two lists ask for a sequence.
    r.redTests = {{"tests/a.c", "missing"}};
    // Uses "d-1" because it is one of the defectIds that sample_record gives, so the record stays
    // consistent with itself.
    r.correctedTestsApproved = {"d-1"};
    r.leftOut = {dr::LeftOutKind::link_out};
    // Four members may be absent: reviewId, redTests, correctedTestsApproved and leftOut answer ok
    // on their minus line, and the other 16 are required. Being optional does not loosen the other
    // checks: a second reviewId, a misspelt one or a boolean in its place is still refused. A
    // renamed required member is reported as unknown and not as missing, so the unknown name is
    // what the reader reports first. The tilde lines repeat the whole list of names, so adding,
    // removing or reordering a member changes all 20 of them.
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

// The stored run wraps a run's text together with the identity it belongs to. It has a contract
// version and identity fields named like the record's, but no groupId or resolutionId, and it is
// read by its own reader with its own list of names.
TEST(DefectResolutionRecordMutations, StoredRun) {
    // The values are given by position, so their order has to follow the declaration of
    // StoredRunV1. As they are texts, a reordered declaration could still compile and put them in
    // the wrong fields. The short, distinct letters make such a swap visible in the JSON. The last
    // value is JSON held as text: the run member is a string that contains a document and not a
    // nested object.
    dr::StoredRunV1 run{std::string(dr::kStoredRunContract), "a", "d", "h", "p", "{}"};
    // The return type is spelled out because the lambda can leave in two ways, with the reader's
    // error or with the written text, and both have to become the same result type.
    auto read_back = [](std::string_view text) -> base::Result<std::string, std::string> {
        // The read is the inner call, so a refused text returns its error from here and
        // write_stored_run does not run at all.
        return dr::write_stored_run(TRY(dr::read_stored_run(text)));
    };
    // Nothing is optional here: each of the six members answers "missing field" when taken out, in
    // contrast to the record above with its four optional ones. The run line asks for a string,
    // which confirms that the run is stored as text; a run written as a bare JSON object would not
    // have the type the reader wants.
    EXPECT_EQ(round_trip_report(dr::write_stored_run(run), read_back), R"(round trip: ok
-contractVersion: missing field `contractVersion`
+contractVersion: duplicate field `contractVersion`
~contractVersion: unknown field `contractVersionX`, expected one of `contractVersion`, `accountRef`, `deviceRef`, `repositoryHandleId`, `projectRef`, `run`
!contractVersion: invalid type: boolean `true`, expected a string
-accountRef: missing field `accountRef`
+accountRef: duplicate field `accountRef`
~accountRef: unknown field `accountRefX`, expected one of `contractVersion`, `accountRef`, `deviceRef`, `repositoryHandleId`, `projectRef`, `run`
!accountRef: invalid type: boolean `true`, expected a string
-deviceRef: missing field `deviceRef`
+deviceRef: duplicate field `deviceRef`
~deviceRef: unknown field `deviceRefX`, expected one of `contractVersion`, `accountRef`, `deviceRef`, `repositoryHandleId`, `projectRef`, `run`
!deviceRef: invalid type: boolean `true`, expected a string
-repositoryHandleId: missing field `repositoryHandleId`
+repositoryHandleId: duplicate field `repositoryHandleId`
~repositoryHandleId: unknown field `repositoryHandleIdX`, expected one of `contractVersion`, `accountRef`, `deviceRef`, `repositoryHandleId`, `projectRef`, `run`
!repositoryHandleId: invalid type: boolean `true`, expected a string
-projectRef: missing field `projectRef`
+projectRef: duplicate field `projectRef`
~projectRef: unknown field `projectRefX`, expected one of `contractVersion`, `accountRef`, `deviceRef`, `repositoryHandleId`, `projectRef`, `run`
!projectRef: invalid type: boolean `true`, expected a string
-run: missing field `run`
+run: duplicate field `run`
~run: unknown field `runX`, expected one of `contractVersion`, `accountRef`, `deviceRef`, `repositoryHandleId`, `projectRef`, `run`
!run: invalid type: boolean `true`, expected a string
)");
}

// These requests are checked from hand-written JSON with decode_only in place of a read and write
// pair, so the test pins what the readers accept and says nothing about how such a request is
// written. The order of members in each literal sets the order of the blocks in its report, so
// reordering a literal means reordering the expected text too.
TEST(DefectResolutionRecordMutations, AgentRequests) {
    // The file member may be left out, but when it is present it has to be a string: true is
    // refused and not treated as absent. The content member is required and is a string as well,
    // so the data to be written arrives as text inside the request.
    EXPECT_EQ(round_trip_report(R"({"resolutionId":"r","content":"c","file":"defects"})",
                                decode_only<dr::ExchangeWriteRequest>),
              R"(round trip: ok
-resolutionId: missing field `resolutionId`
+resolutionId: duplicate field `resolutionId`
~resolutionId: unknown field `resolutionIdX`, expected one of `resolutionId`, `content`, `file`
!resolutionId: invalid type: boolean `true`, expected a string
-content: missing field `content`
+content: duplicate field `content`
~content: unknown field `contentX`, expected one of `resolutionId`, `content`, `file`
!content: invalid type: boolean `true`, expected a string
-file: ok
+file: duplicate field `file`
~file: unknown field `fileX`, expected one of `resolutionId`, `content`, `file`
!file: invalid type: boolean `true`, expected a string
)");
    // The operation line with the exclamation mark says ok: the decode takes even a boolean there.
    // The member has to be present and may appear only once, but the shape of its value is not
    // judged at this step, so code that uses a decoded request cannot assume that it holds an
    // object. With two known names the message reads "expected A or B"; from three names on it
    // becomes "expected one of".
    EXPECT_EQ(round_trip_report(R"({"resolutionId":"r","operation":{"operation":"list_defects"}})",
                                decode_only<dr::DefectOpRequest>),
              R"(round trip: ok
-resolutionId: missing field `resolutionId`
+resolutionId: duplicate field `resolutionId`
~resolutionId: unknown field `resolutionIdX`, expected `resolutionId` or `operation`
!resolutionId: invalid type: boolean `true`, expected a string
-operation: missing field `operation`
+operation: duplicate field `operation`
~operation: unknown field `operationX`, expected `resolutionId` or `operation`
!operation: ok
)");
    // The commit may be absent even though the outcome in this text is "applied", so the decode
    // does not tie the two members together; a caller that needs a commit for that outcome has to
    // check for it separately. The detail is required whatever the outcome is. A boolean outcome
    // gets the same plain "expected a string" message as the other members.
    EXPECT_EQ(round_trip_report(R"({"resolutionId":"r","outcome":"applied","commit":"abcdef1","detail":"d"})",
                                decode_only<dr::AppliedRequest>),
              R"(round trip: ok
-resolutionId: missing field `resolutionId`
+resolutionId: duplicate field `resolutionId`
~resolutionId: unknown field `resolutionIdX`, expected one of `resolutionId`, `outcome`, `commit`, `detail`
!resolutionId: invalid type: boolean `true`, expected a string
-outcome: missing field `outcome`
+outcome: duplicate field `outcome`
~outcome: unknown field `outcomeX`, expected one of `resolutionId`, `outcome`, `commit`, `detail`
!outcome: invalid type: boolean `true`, expected a string
-commit: ok
+commit: duplicate field `commit`
~commit: unknown field `commitX`, expected one of `resolutionId`, `outcome`, `commit`, `detail`
!commit: invalid type: boolean `true`, expected a string
-detail: missing field `detail`
+detail: duplicate field `detail`
~detail: unknown field `detailX`, expected one of `resolutionId`, `outcome`, `commit`, `detail`
!detail: invalid type: boolean `true`, expected a string
)");
    // Both members are required here, so an approval always names the resolution and one defect. A
    // request without defectId is refused and not read as approving everything.
    EXPECT_EQ(round_trip_report(R"({"resolutionId":"r","defectId":"d-1"})", decode_only<dr::ApproveCorrectedTestRequest>),
              R"(round trip: ok
-resolutionId: missing field `resolutionId`
+resolutionId: duplicate field `resolutionId`
~resolutionId: unknown field `resolutionIdX`, expected `resolutionId` or `defectId`
!resolutionId: invalid type: boolean `true`, expected a string
-defectId: missing field `defectId`
+defectId: duplicate field `defectId`
~defectId: unknown field `defectIdX`, expected `resolutionId` or `defectId`
!defectId: invalid type: boolean `true`, expected a string
)");
    // The smallest request, with a single known name, pins the third form of the unknown field
    // message: the name stands alone, without "one of" or "or". A member that belongs to another
    // request, such as defectId, would be unknown here, since only resolutionId is accepted.
    EXPECT_EQ(round_trip_report(R"({"resolutionId":"r"})", decode_only<dr::ResolutionRequest>), R"(round trip: ok
-resolutionId: missing field `resolutionId`
+resolutionId: duplicate field `resolutionId`
~resolutionId: unknown field `resolutionIdX`, expected `resolutionId`
!resolutionId: invalid type: boolean `true`, expected a string
)");
}

}  // namespace
