// The lane commands' requests, spoiled one member at a time: what their readers say is
// the rejection the front end gets.
#include <gtest/gtest.h>

#include "support/record_mutations.hpp"
#include "zorva/tirzo_lanes/requests.hpp"

namespace {

using namespace tirzo_lanes;
using zorva::test::decode_only;
using zorva::test::round_trip_report;

TEST(LaneRequestMutations, OneMemberRequests) {
    EXPECT_EQ(round_trip_report(R"({"repositoryHandleId":"repo-1"})", decode_only<RepositoryRequest>), R"(round trip: ok
-repositoryHandleId: missing field `repositoryHandleId`
+repositoryHandleId: duplicate field `repositoryHandleId`
~repositoryHandleId: unknown field `repositoryHandleIdX`, expected `repositoryHandleId`
!repositoryHandleId: invalid type: boolean `true`, expected a string
)");
    EXPECT_EQ(round_trip_report(R"({"sessionId":"s-1"})", decode_only<SessionRequest>), R"(round trip: ok
-sessionId: missing field `sessionId`
+sessionId: duplicate field `sessionId`
~sessionId: unknown field `sessionIdX`, expected `sessionId`
!sessionId: invalid type: boolean `true`, expected a string
)");
    EXPECT_EQ(round_trip_report(R"({"receiptId":"r-1"})", decode_only<ReceiptRequest>), R"(round trip: ok
-receiptId: missing field `receiptId`
+receiptId: duplicate field `receiptId`
~receiptId: unknown field `receiptIdX`, expected `receiptId`
!receiptId: invalid type: boolean `true`, expected a string
)");
}

TEST(LaneRequestMutations, RecordSettleAndResolve) {
    EXPECT_EQ(round_trip_report(
                  R"({"sessionId":"s-1","repositoryHandleId":"repo-1","purpose":"defect_resolution","resolutionId":"prs_1"})",
                  decode_only<LaneRecordRequest>),
              R"(round trip: ok
-sessionId: missing field `sessionId`
+sessionId: duplicate field `sessionId`
~sessionId: unknown field `sessionIdX`, expected one of `sessionId`, `repositoryHandleId`, `purpose`, `resolutionId`
!sessionId: invalid type: boolean `true`, expected a string
-repositoryHandleId: missing field `repositoryHandleId`
+repositoryHandleId: duplicate field `repositoryHandleId`
~repositoryHandleId: unknown field `repositoryHandleIdX`, expected one of `sessionId`, `repositoryHandleId`, `purpose`, `resolutionId`
!repositoryHandleId: invalid type: boolean `true`, expected a string
-purpose: missing field `purpose`
+purpose: duplicate field `purpose`
~purpose: unknown field `purposeX`, expected one of `sessionId`, `repositoryHandleId`, `purpose`, `resolutionId`
!purpose: invalid type: boolean `true`, expected string or map
-resolutionId: missing field `resolutionId`
+resolutionId: duplicate field `resolutionId`
~resolutionId: unknown field `resolutionIdX`, expected one of `sessionId`, `repositoryHandleId`, `purpose`, `resolutionId`
!resolutionId: invalid type: boolean `true`, expected a string
)");
    EXPECT_EQ(round_trip_report(R"({"sessionId":"s-1","cleanupComplete":true})", decode_only<LaneSettleRequest>), R"(round trip: ok
-sessionId: missing field `sessionId`
+sessionId: duplicate field `sessionId`
~sessionId: unknown field `sessionIdX`, expected `sessionId` or `cleanupComplete`
!sessionId: invalid type: boolean `true`, expected a string
-cleanupComplete: ok
+cleanupComplete: duplicate field `cleanupComplete`
~cleanupComplete: unknown field `cleanupCompleteX`, expected `sessionId` or `cleanupComplete`
!cleanupComplete: invalid type: string "x", expected a boolean
)");
    EXPECT_EQ(round_trip_report(
                  R"({"repositoryHandleId":"repo-1","purpose":"product_planning","harnessId":"claude",)"
                  R"("nativeModelId":"m","nativeControls":[{"kind":"mode","value":"plan"}],"projectRef":"p",)"
                  R"("defectResolutionRef":"d","defectResolutionMode":"apply"})",
                  decode_only<CreateResolveRequest>),
              R"(round trip: ok
-repositoryHandleId: missing field `repositoryHandleId`
+repositoryHandleId: duplicate field `repositoryHandleId`
~repositoryHandleId: unknown field `repositoryHandleIdX`, expected one of `repositoryHandleId`, `purpose`, `harnessId`, `nativeModelId`, `nativeControls`, `projectRef`, `defectResolutionRef`, `defectResolutionMode`
!repositoryHandleId: invalid type: boolean `true`, expected a string
-purpose: missing field `purpose`
+purpose: duplicate field `purpose`
~purpose: unknown field `purposeX`, expected one of `repositoryHandleId`, `purpose`, `harnessId`, `nativeModelId`, `nativeControls`, `projectRef`, `defectResolutionRef`, `defectResolutionMode`
!purpose: invalid type: boolean `true`, expected string or map
-harnessId: ok
+harnessId: duplicate field `harnessId`
~harnessId: unknown field `harnessIdX`, expected one of `repositoryHandleId`, `purpose`, `harnessId`, `nativeModelId`, `nativeControls`, `projectRef`, `defectResolutionRef`, `defectResolutionMode`
!harnessId: invalid type: boolean `true`, expected a string
-nativeModelId: ok
+nativeModelId: duplicate field `nativeModelId`
~nativeModelId: unknown field `nativeModelIdX`, expected one of `repositoryHandleId`, `purpose`, `harnessId`, `nativeModelId`, `nativeControls`, `projectRef`, `defectResolutionRef`, `defectResolutionMode`
!nativeModelId: invalid type: boolean `true`, expected a string
-nativeControls: ok
+nativeControls: duplicate field `nativeControls`
~nativeControls: unknown field `nativeControlsX`, expected one of `repositoryHandleId`, `purpose`, `harnessId`, `nativeModelId`, `nativeControls`, `projectRef`, `defectResolutionRef`, `defectResolutionMode`
!nativeControls: invalid type: boolean `true`, expected a sequence
-projectRef: ok
+projectRef: duplicate field `projectRef`
~projectRef: unknown field `projectRefX`, expected one of `repositoryHandleId`, `purpose`, `harnessId`, `nativeModelId`, `nativeControls`, `projectRef`, `defectResolutionRef`, `defectResolutionMode`
!projectRef: invalid type: boolean `true`, expected a string
-defectResolutionRef: ok
+defectResolutionRef: duplicate field `defectResolutionRef`
~defectResolutionRef: unknown field `defectResolutionRefX`, expected one of `repositoryHandleId`, `purpose`, `harnessId`, `nativeModelId`, `nativeControls`, `projectRef`, `defectResolutionRef`, `defectResolutionMode`
!defectResolutionRef: invalid type: boolean `true`, expected a string
-defectResolutionMode: ok
+defectResolutionMode: duplicate field `defectResolutionMode`
~defectResolutionMode: unknown field `defectResolutionModeX`, expected one of `repositoryHandleId`, `purpose`, `harnessId`, `nativeModelId`, `nativeControls`, `projectRef`, `defectResolutionRef`, `defectResolutionMode`
!defectResolutionMode: invalid type: boolean `true`, expected string or map
)");
}

}  // namespace
