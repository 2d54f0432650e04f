// The lane commands' requests, spoiled one member at a time: what their readers say is
// the rejection the front end gets.
#include <gtest/gtest.h>

#include "support/record_mutations.hpp"
#include "zorva/tirzo_lanes/lane_record.hpp"
#include "zorva/tirzo_lanes/requests.hpp"

namespace {

using namespace tirzo_lanes;
using zorva::test::decode_only;
using zorva::test::round_trip_report;

// How to read the reports: the first line is the unchanged request, then four lines follow for
// each member. A minus drops the member, a plus repeats it, a tilde adds an X to its name and an
// exclamation mark gives it a value of the wrong type. The whole text is compared, so a changed
// word, a changed order or an added member shows up as a difference.
TEST(LaneRequestMutations, OneMemberRequests) {
    // The renamed member is reported as unknown and not as missing, so unknown names are rejected
    // while members are read, before the check for absent ones. With one known member the message
    // names it alone, without "one of".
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
    // The three single-member requests differ only in the member's name, so a request sent with
    // another's id is refused by name and is not taken for the wrong kind of id.
    EXPECT_EQ(round_trip_report(R"({"receiptId":"r-1"})", decode_only<ReceiptRequest>), R"(round trip: ok
-receiptId: missing field `receiptId`
+receiptId: duplicate field `receiptId`
~receiptId: unknown field `receiptIdX`, expected `receiptId`
!receiptId: invalid type: boolean `true`, expected a string
)");
}

// Covers required and optional members side by side. A minus line that says ok marks an optional
// member; a missing field error marks a required one. Making a member optional, or required,
// therefore changes its minus line here.
TEST(LaneRequestMutations, RecordSettleAndResolve) {
    // All four members are required, resolutionId included. The purpose is a named choice and not
    // free text, which is why its type error asks for a string or map where the ids ask for a
    // string.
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
    // A settle request may leave out cleanupComplete, but may not repeat or misspell it. Since
    // true is a valid value for this member, the wrong-type line uses the string "x" instead. With
    // two known members the message joins them with "or"; from three on it lists them after "one
    // of".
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
    // Only repositoryHandleId and purpose are required; the other six may be left out. A
    // misspelled optional member is still an error, so projectRefX cannot pass as a request that
    // simply has no projectRef. The adjacent literals join into one JSON text, and its member
    // order sets the order of the report. The contents of nativeControls are not spoiled here,
    // only the member as a whole; the controls have their own test below.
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

// Applies the same mutations to the stored form, where the starting text comes from the writer and
// not from a literal. Writer and reader are thus tested against each other, and a member added to
// one of them alone would show up in the report.
TEST(LaneRecordMutations, StoredLaneRecord) {
    // The twelve values follow the order of the stored members. The receipt lane id is left empty,
    // yet it has its own lines in the report, so the writer puts the member into the text even
    // without a value. Nine members are required; ownWorktree, receiptLaneId and settleIncomplete
    // may be absent, so a record without them can still be read.
    const TirzoLaneRecordV1 record{std::string(kLaneRecordContract), "acct", "dev", "s-1", "repo-1",
                                   HostSessionPurpose::WorkspaceExecution, "/w", "claude", "/w/own", std::nullopt,
                                   "2026-01-02T03:04:05Z", true};
    // Reads the text and writes it out again, which gives the report a text to hold against the
    // input. A read error leaves the lambda early through TRY and becomes the words after the
    // mutated member's name.
    auto read_back = [](std::string_view text) -> base::Result<std::string, std::string> {
        auto read = TRY(deserialize_lane_record(text));
        std::string out;
        write_lane_record(read, out);
        return out;
    };
    std::string written;
    write_lane_record(record, written);
    // This pins the stored format. Renaming a member, or making an optional one required, would
    // leave records already written unreadable, and here it would change that member's lines and
    // the list of expected names in the others. The flag settleIncomplete is spoiled with "x"
    // because true would be a valid value.
    EXPECT_EQ(round_trip_report(written, read_back), R"(round trip: ok
-contract: missing field `contract`
+contract: duplicate field `contract`
~contract: unknown field `contractX`, expected one of `contract`, `accountRef`, `deviceRef`, `sessionId`, `repositoryHandleId`, `purpose`, `cwd`, `provider`, `ownWorktree`, `receiptLaneId`, `recordedAt`, `settleIncomplete`
!contract: invalid type: boolean `true`, expected a string
-accountRef: missing field `accountRef`
+accountRef: duplicate field `accountRef`
~accountRef: unknown field `accountRefX`, expected one of `contract`, `accountRef`, `deviceRef`, `sessionId`, `repositoryHandleId`, `purpose`, `cwd`, `provider`, `ownWorktree`, `receiptLaneId`, `recordedAt`, `settleIncomplete`
!accountRef: invalid type: boolean `true`, expected a string
-deviceRef: missing field `deviceRef`
+deviceRef: duplicate field `deviceRef`
~deviceRef: unknown field `deviceRefX`, expected one of `contract`, `accountRef`, `deviceRef`, `sessionId`, `repositoryHandleId`, `purpose`, `cwd`, `provider`, `ownWorktree`, `receiptLaneId`, `recordedAt`, `settleIncomplete`
!deviceRef: invalid type: boolean `true`, expected a string
-sessionId: missing field `sessionId`
+sessionId: duplicate field `sessionId`
~sessionId: unknown field `sessionIdX`, expected one of `contract`, `accountRef`, `deviceRef`, `sessionId`, `repositoryHandleId`, `purpose`, `cwd`, `provider`, `ownWorktree`, `receiptLaneId`, `recordedAt`, `settleIncomplete`
!sessionId: invalid type: boolean `true`, expected a string
-repositoryHandleId: missing field `repositoryHandleId`
+repositoryHandleId: duplicate field `repositoryHandleId`
~repositoryHandleId: unknown field `repositoryHandleIdX`, expected one of `contract`, `accountRef`, `deviceRef`, `sessionId`, `repositoryHandleId`, `purpose`, `cwd`, `provider`, `ownWorktree`, `receiptLaneId`, `recordedAt`, `settleIncomplete`
!repositoryHandleId: invalid type: boolean `true`, expected a string
-purpose: missing field `purpose`
+purpose: duplicate field `purpose`
~purpose: unknown field `purposeX`, expected one of `contract`, `accountRef`, `deviceRef`, `sessionId`, `repositoryHandleId`, `purpose`, `cwd`, `provider`, `ownWorktree`, `receiptLaneId`, `recordedAt`, `settleIncomplete`
!purpose: invalid type: boolean `true`, expected string or map
-cwd: missing field `cwd`
+cwd: duplicate field `cwd`
~cwd: unknown field `cwdX`, expected one of `contract`, `accountRef`, `deviceRef`, `sessionId`, `repositoryHandleId`, `purpose`, `cwd`, `provider`, `ownWorktree`, `receiptLaneId`, `recordedAt`, `settleIncomplete`
!cwd: invalid type: boolean `true`, expected a string
-provider: missing field `provider`
+provider: duplicate field `provider`
~provider: unknown field `providerX`, expected one of `contract`, `accountRef`, `deviceRef`, `sessionId`, `repositoryHandleId`, `purpose`, `cwd`, `provider`, `ownWorktree`, `receiptLaneId`, `recordedAt`, `settleIncomplete`
!provider: invalid type: boolean `true`, expected a string
-ownWorktree: ok
+ownWorktree: duplicate field `ownWorktree`
~ownWorktree: unknown field `ownWorktreeX`, expected one of `contract`, `accountRef`, `deviceRef`, `sessionId`, `repositoryHandleId`, `purpose`, `cwd`, `provider`, `ownWorktree`, `receiptLaneId`, `recordedAt`, `settleIncomplete`
!ownWorktree: invalid type: boolean `true`, expected a string
-receiptLaneId: ok
+receiptLaneId: duplicate field `receiptLaneId`
~receiptLaneId: unknown field `receiptLaneIdX`, expected one of `contract`, `accountRef`, `deviceRef`, `sessionId`, `repositoryHandleId`, `purpose`, `cwd`, `provider`, `ownWorktree`, `receiptLaneId`, `recordedAt`, `settleIncomplete`
!receiptLaneId: invalid type: boolean `true`, expected a string
-recordedAt: missing field `recordedAt`
+recordedAt: duplicate field `recordedAt`
~recordedAt: unknown field `recordedAtX`, expected one of `contract`, `accountRef`, `deviceRef`, `sessionId`, `repositoryHandleId`, `purpose`, `cwd`, `provider`, `ownWorktree`, `receiptLaneId`, `recordedAt`, `settleIncomplete`
!recordedAt: invalid type: boolean `true`, expected a string
-settleIncomplete: ok
+settleIncomplete: duplicate field `settleIncomplete`
~settleIncomplete: unknown field `settleIncompleteX`, expected one of `contract`, `accountRef`, `deviceRef`, `sessionId`, `repositoryHandleId`, `purpose`, `cwd`, `provider`, `ownWorktree`, `receiptLaneId`, `recordedAt`, `settleIncomplete`
!settleIncomplete: invalid type: string "x", expected a boolean
)");
}

// A create control is a tagged choice: kind decides which other members are allowed. One sample
// per kind shows that the tag is handled the same way in each, while the remaining members differ.
TEST(LaneRecordMutations, CreateControls) {
    // The control is read from a parsed JSON value, so the text is parsed first, and a failure of
    // either step ends up in the report. The decoded control is dropped and the input handed back,
    // so the first line of these reports shows only that the sample decodes, not that it could be
    // written again unchanged.
    auto control_back = [](std::string_view text) -> base::Result<std::string, std::string> {
        auto v = TRY(base::json::parse(text));
        TRY(deserialize_host_native_create_control(v));
        return std::string(text);
    };
    // Renaming kind gives a missing field and not an unknown one, unlike the requests above: the
    // tag is looked for first, and without it there is no set of members to check kindX against.
    // Once the tag is known it is no longer listed, so valueX is answered with value as the only
    // expected name.
    EXPECT_EQ(round_trip_report(R"({"kind":"mode","value":"plan"})", control_back), R"(round trip: ok
-kind: missing field `kind`
+kind: duplicate field `kind`
~kind: missing field `kind`
!kind: invalid type: boolean `true`, expected a string
-value: missing field `value`
+value: duplicate field `value`
~value: unknown field `valueX`, expected `value`
!value: invalid type: boolean `true`, expected a string
)");
    // An effort has the same shape as a mode, so the report is the same line for line. Only the
    // tag tells the two apart.
    EXPECT_EQ(round_trip_report(R"({"kind":"effort","value":"high"})", control_back), R"(round trip: ok
-kind: missing field `kind`
+kind: duplicate field `kind`
~kind: missing field `kind`
!kind: invalid type: boolean `true`, expected a string
-value: missing field `value`
+value: duplicate field `value`
~value: unknown field `valueX`, expected `value`
!value: invalid type: boolean `true`, expected a string
)");
    // A feature also needs an id, so the expected names become id or value. Its value is itself a
    // choice, written as a map with the chosen form as its key, here Bool holding true. That is
    // why a bare true is refused with "expected string or map". The inner map is not spoiled,
    // since the report covers only the outer members.
    EXPECT_EQ(round_trip_report(R"({"kind":"feature","id":"f","value":{"Bool":true}})", control_back), R"(round trip: ok
-kind: missing field `kind`
+kind: duplicate field `kind`
~kind: missing field `kind`
!kind: invalid type: boolean `true`, expected a string
-id: missing field `id`
+id: duplicate field `id`
~id: unknown field `idX`, expected `id` or `value`
!id: invalid type: boolean `true`, expected a string
-value: missing field `value`
+value: duplicate field `value`
~value: unknown field `valueX`, expected `id` or `value`
!value: invalid type: boolean `true`, expected string or map
)");
}

}  // namespace
