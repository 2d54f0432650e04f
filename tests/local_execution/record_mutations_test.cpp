// The binding, the receipt, its lane report, the refused receipt and the retained lifecycle
// read back, and spoiled one member at a time: the texts their readers give are what the
// receipt chain and the submission pass report.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "support/record_mutations.hpp"
#include "zorva/local_execution/lifecycle.hpp"
#include "zorva/local_execution/records.hpp"
#include "zorva/local_execution/sidecar_host.hpp"
#include "zorva/local_execution/supervised_launch.hpp"

namespace {

using namespace local_execution;
using zorva::test::decode_only;
using zorva::test::round_trip_report;

// Turns JSON text into a T and back into text, so one call exercises both the reader and the
// matching writer. Both sides of the Result are strings: the rewritten JSON when the text is
// accepted, the reader's error text when it is not. Write is a template argument, not a call
// argument, so that `decode_and_write<T, writer>` is a function taking just the text, the same
// call shape as the binding lambda and `decode_only`, and can be handed to `round_trip_report` as
// it stands.
template <class T, void (*Write)(const T&, std::string&)>
base::Result<std::string, std::string> decode_and_write(std::string_view text) {
    // A rejected text leaves the function here, carrying the parser's message unchanged. That
    // message is what ends up after the colon in the expected blocks, so wrapping or rewording it
    // here would change those lines for the records read through this helper.
    auto record = TRY(base::json::parse_as<T>(text));
    std::string out;
    // The writer returns nothing and delivers its text through the reference, so it is given a
    // fresh empty string. Leftover content in `out` would become part of the text compared with
    // the input.
    Write(record, out);
    return out;
}

// Produces the starting text for a report by running the real writer over a filled record. The
// member names and their order in the expected blocks therefore follow the writer, and a member
// added to a writer calls for new lines in its block. Write must have exactly the signature
// `void(const T&, std::string&)` to be usable as the template argument.
template <class T, void (*Write)(const T&, std::string&)>
std::string written(const T& record) {
    std::string out;
    Write(record, out);
    return out;
}

// Each expected block opens with the result for the unspoiled text and then gives four lines per
// top-level member, in the order written. `-` is the text without the member, `+` with it twice,
// `~` with X added to its name, `!` with a value of the wrong type. For `dtoVersion` these give a
// missing field, a duplicate field, the unknown `dtoVersionX`, and a boolean where a number
// belongs. The wrong value is `true`, except for boolean members, where `true` would be valid and
// the string "x" is used instead.
TEST(LocalExecutionRecordMutations, BindingAndReceipt) {
    // The binding is read through its own function, `parse_execution_binding`, and not through
    // `parse_as`, so `decode_and_write` does not fit and this lambda does the same job. The return
    // type has to be spelled out: deduced from `return out` it would be a plain string, with no
    // room for the error that TRY passes on.
    auto binding_back = [](std::string_view text) -> base::Result<std::string, std::string> {
        auto b = TRY(parse_execution_binding(text));
        std::string out;
        write_execution_binding(b, out);
        return out;
    };
    // Eleven members, none of which may be left out. A renamed member is both unknown and missing,
    // and the unknown name is what gets reported, together with the full list of accepted names.
    // Adding a member to the binding therefore changes the `~` line of every member here, besides
    // adding four lines of its own. The comparison is exact, line breaks included, and the raw
    // string keeps its lines at the left margin because indentation would become part of the
    // expected text.
    EXPECT_EQ(round_trip_report(written<ExecutionBinding, write_execution_binding>(le_test::binding()), binding_back),
              R"(round trip: ok
-dtoVersion: missing field `dtoVersion`
+dtoVersion: duplicate field `dtoVersion`
~dtoVersion: unknown field `dtoVersionX`, expected one of `dtoVersion`, `accountId`, `deviceId`, `planId`, `acceptedRevisionId`, `planWorkspaceId`, `repositoryConnectionId`, `repositoryHandleId`, `directConversationId`, `localRuntimeReleaseId`, `draftFingerprint`
!dtoVersion: invalid type: boolean `true`, expected a number
-accountId: missing field `accountId`
+accountId: duplicate field `accountId`
~accountId: unknown field `accountIdX`, expected one of `dtoVersion`, `accountId`, `deviceId`, `planId`, `acceptedRevisionId`, `planWorkspaceId`, `repositoryConnectionId`, `repositoryHandleId`, `directConversationId`, `localRuntimeReleaseId`, `draftFingerprint`
!accountId: invalid type: boolean `true`, expected a string
-deviceId: missing field `deviceId`
+deviceId: duplicate field `deviceId`
~deviceId: unknown field `deviceIdX`, expected one of `dtoVersion`, `accountId`, `deviceId`, `planId`, `acceptedRevisionId`, `planWorkspaceId`, `repositoryConnectionId`, `repositoryHandleId`, `directConversationId`, `localRuntimeReleaseId`, `draftFingerprint`
!deviceId: invalid type: boolean `true`, expected a string
-planId: missing field `planId`
+planId: duplicate field `planId`
~planId: unknown field `planIdX`, expected one of `dtoVersion`, `accountId`, `deviceId`, `planId`, `acceptedRevisionId`, `planWorkspaceId`, `repositoryConnectionId`, `repositoryHandleId`, `directConversationId`, `localRuntimeReleaseId`, `draftFingerprint`
!planId: invalid type: boolean `true`, expected a string
-acceptedRevisionId: missing field `acceptedRevisionId`
+acceptedRevisionId: duplicate field `acceptedRevisionId`
~acceptedRevisionId: unknown field `acceptedRevisionIdX`, expected one of `dtoVersion`, `accountId`, `deviceId`, `planId`, `acceptedRevisionId`, `planWorkspaceId`, `repositoryConnectionId`, `repositoryHandleId`, `directConversationId`, `localRuntimeReleaseId`, `draftFingerprint`
!acceptedRevisionId: invalid type: boolean `true`, expected a string
-planWorkspaceId: missing field `planWorkspaceId`
+planWorkspaceId: duplicate field `planWorkspaceId`
~planWorkspaceId: unknown field `planWorkspaceIdX`, expected one of `dtoVersion`, `accountId`, `deviceId`, `planId`, `acceptedRevisionId`, `planWorkspaceId`, `repositoryConnectionId`, `repositoryHandleId`, `directConversationId`, `localRuntimeReleaseId`, `draftFingerprint`
!planWorkspaceId: invalid type: boolean `true`, expected a string
-repositoryConnectionId: missing field `repositoryConnectionId`
+repositoryConnectionId: duplicate field `repositoryConnectionId`
~repositoryConnectionId: unknown field `repositoryConnectionIdX`, expected one of `dtoVersion`, `accountId`, `deviceId`, `planId`, `acceptedRevisionId`, `planWorkspaceId`, `repositoryConnectionId`, `repositoryHandleId`, `directConversationId`, `localRuntimeReleaseId`, `draftFingerprint`
!repositoryConnectionId: invalid type: boolean `true`, expected a string
-repositoryHandleId: missing field `repositoryHandleId`
+repositoryHandleId: duplicate field `repositoryHandleId`
~repositoryHandleId: unknown field `repositoryHandleIdX`, expected one of `dtoVersion`, `accountId`, `deviceId`, `planId`, `acceptedRevisionId`, `planWorkspaceId`, `repositoryConnectionId`, `repositoryHandleId`, `directConversationId`, `localRuntimeReleaseId`, `draftFingerprint`
!repositoryHandleId: invalid type: boolean `true`, expected a string
-directConversationId: missing field `directConversationId`
+directConversationId: duplicate field `directConversationId`
~directConversationId: unknown field `directConversationIdX`, expected one of `dtoVersion`, `accountId`, `deviceId`, `planId`, `acceptedRevisionId`, `planWorkspaceId`, `repositoryConnectionId`, `repositoryHandleId`, `directConversationId`, `localRuntimeReleaseId`, `draftFingerprint`
!directConversationId: invalid type: boolean `true`, expected a string
-localRuntimeReleaseId: missing field `localRuntimeReleaseId`
+localRuntimeReleaseId: duplicate field `localRuntimeReleaseId`
~localRuntimeReleaseId: unknown field `localRuntimeReleaseIdX`, expected one of `dtoVersion`, `accountId`, `deviceId`, `planId`, `acceptedRevisionId`, `planWorkspaceId`, `repositoryConnectionId`, `repositoryHandleId`, `directConversationId`, `localRuntimeReleaseId`, `draftFingerprint`
!localRuntimeReleaseId: invalid type: boolean `true`, expected a string
-draftFingerprint: missing field `draftFingerprint`
+draftFingerprint: duplicate field `draftFingerprint`
~draftFingerprint: unknown field `draftFingerprintX`, expected one of `dtoVersion`, `accountId`, `deviceId`, `planId`, `acceptedRevisionId`, `planWorkspaceId`, `repositoryConnectionId`, `repositoryHandleId`, `directConversationId`, `localRuntimeReleaseId`, `draftFingerprint`
!draftFingerprint: invalid type: boolean `true`, expected a string
)");
    // A modifiable copy, since the next line fills in one more member before the receipt is
    // written. EXPECT_EQ lets the test carry on after a mismatch, so the receipt is checked even
    // when the binding block above differs.
    ExecutionReceipt receipt = le_test::started(1, 1);
    // Gives the optional link to an earlier receipt a value, so that the written text holds a
    // string there to drop, double, rename and replace. The expected block has four lines for this
    // member and relies on it being present in the text.
    receipt.predecessorReceiptId = "rcpt-0";
    // Of the ten members, `predecessorReceiptId` alone may be absent: its `-` line is ok. Its `~`
    // line still fails, because the reader refuses names it does not know; without that, a
    // misspelled optional member would pass as an absent one. Just the top level is spoiled, so
    // `binding` gets four lines and the members inside it get none here. The numeric texts name
    // the exact width, u32 for `sequence` and i64 for `occurredAt`, where the binding's own reader
    // says "a number", so changing a field's integer type changes its line.
    EXPECT_EQ(round_trip_report(written<ExecutionReceipt, write_execution_receipt>(receipt),
                                decode_and_write<ExecutionReceipt, write_execution_receipt>),
              R"(round trip: ok
-dtoVersion: missing field `dtoVersion`
+dtoVersion: duplicate field `dtoVersion`
~dtoVersion: unknown field `dtoVersionX`, expected one of `dtoVersion`, `receiptId`, `laneId`, `binding`, `kind`, `sequence`, `occurredAt`, `predecessorReceiptId`, `evidenceDigest`, `cleanupComplete`
!dtoVersion: invalid type: boolean `true`, expected u32
-receiptId: missing field `receiptId`
+receiptId: duplicate field `receiptId`
~receiptId: unknown field `receiptIdX`, expected one of `dtoVersion`, `receiptId`, `laneId`, `binding`, `kind`, `sequence`, `occurredAt`, `predecessorReceiptId`, `evidenceDigest`, `cleanupComplete`
!receiptId: invalid type: boolean `true`, expected a string
-laneId: missing field `laneId`
+laneId: duplicate field `laneId`
~laneId: unknown field `laneIdX`, expected one of `dtoVersion`, `receiptId`, `laneId`, `binding`, `kind`, `sequence`, `occurredAt`, `predecessorReceiptId`, `evidenceDigest`, `cleanupComplete`
!laneId: invalid type: boolean `true`, expected a string
-binding: missing field `binding`
+binding: duplicate field `binding`
~binding: unknown field `bindingX`, expected one of `dtoVersion`, `receiptId`, `laneId`, `binding`, `kind`, `sequence`, `occurredAt`, `predecessorReceiptId`, `evidenceDigest`, `cleanupComplete`
!binding: invalid type: boolean `true`, expected struct ZorvaLocalExecutionBindingV1
-kind: missing field `kind`
+kind: duplicate field `kind`
~kind: unknown field `kindX`, expected one of `dtoVersion`, `receiptId`, `laneId`, `binding`, `kind`, `sequence`, `occurredAt`, `predecessorReceiptId`, `evidenceDigest`, `cleanupComplete`
!kind: invalid type: boolean `true`, expected string or map
-sequence: missing field `sequence`
+sequence: duplicate field `sequence`
~sequence: unknown field `sequenceX`, expected one of `dtoVersion`, `receiptId`, `laneId`, `binding`, `kind`, `sequence`, `occurredAt`, `predecessorReceiptId`, `evidenceDigest`, `cleanupComplete`
!sequence: invalid type: boolean `true`, expected u32
-occurredAt: missing field `occurredAt`
+occurredAt: duplicate field `occurredAt`
~occurredAt: unknown field `occurredAtX`, expected one of `dtoVersion`, `receiptId`, `laneId`, `binding`, `kind`, `sequence`, `occurredAt`, `predecessorReceiptId`, `evidenceDigest`, `cleanupComplete`
!occurredAt: invalid type: boolean `true`, expected i64
-predecessorReceiptId: ok
+predecessorReceiptId: duplicate field `predecessorReceiptId`
~predecessorReceiptId: unknown field `predecessorReceiptIdX`, expected one of `dtoVersion`, `receiptId`, `laneId`, `binding`, `kind`, `sequence`, `occurredAt`, `predecessorReceiptId`, `evidenceDigest`, `cleanupComplete`
!predecessorReceiptId: invalid type: boolean `true`, expected a string
-evidenceDigest: missing field `evidenceDigest`
+evidenceDigest: duplicate field `evidenceDigest`
~evidenceDigest: unknown field `evidenceDigestX`, expected one of `dtoVersion`, `receiptId`, `laneId`, `binding`, `kind`, `sequence`, `occurredAt`, `predecessorReceiptId`, `evidenceDigest`, `cleanupComplete`
!evidenceDigest: invalid type: boolean `true`, expected a string
-cleanupComplete: missing field `cleanupComplete`
+cleanupComplete: duplicate field `cleanupComplete`
~cleanupComplete: unknown field `cleanupCompleteX`, expected one of `dtoVersion`, `receiptId`, `laneId`, `binding`, `kind`, `sequence`, `occurredAt`, `predecessorReceiptId`, `evidenceDigest`, `cleanupComplete`
!cleanupComplete: invalid type: string "x", expected a boolean
)");
}

TEST(LocalExecutionRecordMutations, ReportsAndLifecycle) {
    // Shared by the whole test: checked by itself first, then nested as the envelope of the
    // refused receipt and as both reports of the lifecycle. A change to this value reaches all
    // three checks.
    const LaneReport report{le_test::started(1, 1)};
    // The lane report's reader skips names it does not know, unlike the receipt's reader. Renaming
    // `receipt` to `receiptX` therefore gives the same text as removing it, a missing field, with
    // no list of accepted names. A repeated known member is still refused. The struct name in the
    // `!` line, `ZorvaLocalExecutionReceiptV1`, is the name the reader reports and differs from
    // the C++ type `ExecutionReceipt`, so renaming the C++ type is a separate matter from changing
    // this text.
    EXPECT_EQ(round_trip_report(written<LaneReport, write_lane_report>(report),
                                decode_and_write<LaneReport, write_lane_report>),
              R"(round trip: ok
-receipt: missing field `receipt`
+receipt: duplicate field `receipt`
~receipt: missing field `receipt`
!receipt: invalid type: boolean `true`, expected struct ZorvaLocalExecutionReceiptV1
)");
    // Values are given by position: the report that was turned down, a reason code, a message and
    // the time as text. The last three are all strings, so reordering those fields in the struct
    // would still compile and put the values under other names.
    const RefusedReceipt refused{report, "receipt_rejected", "No.", "2026-01-01T00:00:00.000Z"};
    // Four required members, read with the same tolerance for unknown names as the lane report:
    // `~safeMessage` says that `safeMessage` is missing and does not mention `safeMessageX`.
    // Making this reader strict would turn the four `~` lines into unknown-field texts. The nested
    // report appears under the name `LaneReportV1` when something other than an object stands in
    // its place.
    EXPECT_EQ(round_trip_report(written<RefusedReceipt, write_refused_receipt>(refused),
                                decode_and_write<RefusedReceipt, write_refused_receipt>),
              R"(round trip: ok
-envelope: missing field `envelope`
+envelope: duplicate field `envelope`
~envelope: missing field `envelope`
!envelope: invalid type: boolean `true`, expected struct LaneReportV1
-reasonCode: missing field `reasonCode`
+reasonCode: duplicate field `reasonCode`
~reasonCode: missing field `reasonCode`
!reasonCode: invalid type: boolean `true`, expected a string
-safeMessage: missing field `safeMessage`
+safeMessage: duplicate field `safeMessage`
~safeMessage: missing field `safeMessage`
!safeMessage: invalid type: boolean `true`, expected a string
-refusedAt: missing field `refusedAt`
+refusedAt: duplicate field `refusedAt`
~refusedAt: missing field `refusedAt`
!refusedAt: invalid type: boolean `true`, expected a string
)");
    // Thirteen values by position, matching the thirteen members in the block below: eight
    // strings, two booleans, two reports and a closing time string. Swapping two neighbouring
    // strings compiles, and the block would hardly show it, since it prints member names and not
    // their values. The same report serves as both `started` and `latest`, and `isTerminal` is
    // true while `cleanupComplete` is false; the reader takes both combinations, so decoding alone
    // does not demand that the reports differ or that a terminal lane has been cleaned up.
    const WorkspaceLifecycle lifecycle{"zorva-local.retained-workspace.v1", "acct-1", "dev-1", "repo-1", "pws-1",
                                       "rev-1", "lane-1", "rcpt-1", true, false, report, report,
                                       "2026-01-01T00:00:00.000Z"};
    // The lifecycle's reader is strict about names at its own level, although the lane reports
    // nested in it are read by a tolerant one. An extra member beside `started` is thus refused
    // here, while one beside `receipt` inside it is a matter for the lane report's rules. All
    // thirteen members are required, `latest` included, so a lifecycle holding just the starting
    // report does not decode. The two booleans get the string "x" as their wrong value, as
    // explained for the first test.
    EXPECT_EQ(round_trip_report(written<WorkspaceLifecycle, write_workspace_lifecycle>(lifecycle),
                                decode_and_write<WorkspaceLifecycle, write_workspace_lifecycle>),
              R"(round trip: ok
-contractVersion: missing field `contractVersion`
+contractVersion: duplicate field `contractVersion`
~contractVersion: unknown field `contractVersionX`, expected one of `contractVersion`, `accountRef`, `deviceRef`, `repositoryHandleId`, `planWorkspaceId`, `acceptedRevisionId`, `laneId`, `startReceiptId`, `isTerminal`, `cleanupComplete`, `started`, `latest`, `retainedAt`
!contractVersion: invalid type: boolean `true`, expected a string
-accountRef: missing field `accountRef`
+accountRef: duplicate field `accountRef`
~accountRef: unknown field `accountRefX`, expected one of `contractVersion`, `accountRef`, `deviceRef`, `repositoryHandleId`, `planWorkspaceId`, `acceptedRevisionId`, `laneId`, `startReceiptId`, `isTerminal`, `cleanupComplete`, `started`, `latest`, `retainedAt`
!accountRef: invalid type: boolean `true`, expected a string
-deviceRef: missing field `deviceRef`
+deviceRef: duplicate field `deviceRef`
~deviceRef: unknown field `deviceRefX`, expected one of `contractVersion`, `accountRef`, `deviceRef`, `repositoryHandleId`, `planWorkspaceId`, `acceptedRevisionId`, `laneId`, `startReceiptId`, `isTerminal`, `cleanupComplete`, `started`, `latest`, `retainedAt`
!deviceRef: invalid type: boolean `true`, expected a string
-repositoryHandleId: missing field `repositoryHandleId`
+repositoryHandleId: duplicate field `repositoryHandleId`
~repositoryHandleId: unknown field `repositoryHandleIdX`, expected one of `contractVersion`, `accountRef`, `deviceRef`, `repositoryHandleId`, `planWorkspaceId`, `acceptedRevisionId`, `laneId`, `startReceiptId`, `isTerminal`, `cleanupComplete`, `started`, `latest`, `retainedAt`
!repositoryHandleId: invalid type: boolean `true`, expected a string
-planWorkspaceId: missing field `planWorkspaceId`
+planWorkspaceId: duplicate field `planWorkspaceId`
~planWorkspaceId: unknown field `planWorkspaceIdX`, expected one of `contractVersion`, `accountRef`, `deviceRef`, `repositoryHandleId`, `planWorkspaceId`, `acceptedRevisionId`, `laneId`, `startReceiptId`, `isTerminal`, `cleanupComplete`, `started`, `latest`, `retainedAt`
!planWorkspaceId: invalid type: boolean `true`, expected a string
-acceptedRevisionId: missing field `acceptedRevisionId`
+acceptedRevisionId: duplicate field `acceptedRevisionId`
~acceptedRevisionId: unknown field `acceptedRevisionIdX`, expected one of `contractVersion`, `accountRef`, `deviceRef`, `repositoryHandleId`, `planWorkspaceId`, `acceptedRevisionId`, `laneId`, `startReceiptId`, `isTerminal`, `cleanupComplete`, `started`, `latest`, `retainedAt`
!acceptedRevisionId: invalid type: boolean `true`, expected a string
-laneId: missing field `laneId`
+laneId: duplicate field `laneId`
~laneId: unknown field `laneIdX`, expected one of `contractVersion`, `accountRef`, `deviceRef`, `repositoryHandleId`, `planWorkspaceId`, `acceptedRevisionId`, `laneId`, `startReceiptId`, `isTerminal`, `cleanupComplete`, `started`, `latest`, `retainedAt`
!laneId: invalid type: boolean `true`, expected a string
-startReceiptId: missing field `startReceiptId`
+startReceiptId: duplicate field `startReceiptId`
~startReceiptId: unknown field `startReceiptIdX`, expected one of `contractVersion`, `accountRef`, `deviceRef`, `repositoryHandleId`, `planWorkspaceId`, `acceptedRevisionId`, `laneId`, `startReceiptId`, `isTerminal`, `cleanupComplete`, `started`, `latest`, `retainedAt`
!startReceiptId: invalid type: boolean `true`, expected a string
-isTerminal: missing field `isTerminal`
+isTerminal: duplicate field `isTerminal`
~isTerminal: unknown field `isTerminalX`, expected one of `contractVersion`, `accountRef`, `deviceRef`, `repositoryHandleId`, `planWorkspaceId`, `acceptedRevisionId`, `laneId`, `startReceiptId`, `isTerminal`, `cleanupComplete`, `started`, `latest`, `retainedAt`
!isTerminal: invalid type: string "x", expected a boolean
-cleanupComplete: missing field `cleanupComplete`
+cleanupComplete: duplicate field `cleanupComplete`
~cleanupComplete: unknown field `cleanupCompleteX`, expected one of `contractVersion`, `accountRef`, `deviceRef`, `repositoryHandleId`, `planWorkspaceId`, `acceptedRevisionId`, `laneId`, `startReceiptId`, `isTerminal`, `cleanupComplete`, `started`, `latest`, `retainedAt`
!cleanupComplete: invalid type: string "x", expected a boolean
-started: missing field `started`
+started: duplicate field `started`
~started: unknown field `startedX`, expected one of `contractVersion`, `accountRef`, `deviceRef`, `repositoryHandleId`, `planWorkspaceId`, `acceptedRevisionId`, `laneId`, `startReceiptId`, `isTerminal`, `cleanupComplete`, `started`, `latest`, `retainedAt`
!started: invalid type: boolean `true`, expected struct LaneReportV1
-latest: missing field `latest`
+latest: duplicate field `latest`
~latest: unknown field `latestX`, expected one of `contractVersion`, `accountRef`, `deviceRef`, `repositoryHandleId`, `planWorkspaceId`, `acceptedRevisionId`, `laneId`, `startReceiptId`, `isTerminal`, `cleanupComplete`, `started`, `latest`, `retainedAt`
!latest: invalid type: boolean `true`, expected struct LaneReportV1
-retainedAt: missing field `retainedAt`
+retainedAt: duplicate field `retainedAt`
~retainedAt: unknown field `retainedAtX`, expected one of `contractVersion`, `accountRef`, `deviceRef`, `repositoryHandleId`, `planWorkspaceId`, `acceptedRevisionId`, `laneId`, `startReceiptId`, `isTerminal`, `cleanupComplete`, `started`, `latest`, `retainedAt`
!retainedAt: invalid type: boolean `true`, expected a string
)");
}

// The plan-source host's reply records and the sidecar launch's arguments.
TEST(LocalExecutionRecordMutations, HostRepliesAndLaunchArguments) {
    // The text is written out by hand, as no writer is named for this record, so the names and
    // their order come from this literal and not from code. A new required member has to be added
    // to the literal as well as to the expected block, or even the unspoiled text stops decoding.
    // Of the eight members, `worktreeDeltaHash` and `submoduleStateHash` may be absent, shown by
    // their `-` lines being ok; doubling, renaming or mistyping either of them is still an error.
    EXPECT_EQ(round_trip_report(R"({"schemaVersion":1,"repositorySnapshotId":"repo_sha256_1","repositoryIdentityHash":"sha256_2","baselineCommitHash":"c","baselineTreeHash":"t","worktreeDeltaHash":"","submoduleStateHash":"","captureReleaseId":"worldrel_sha256_3"})",
                                decode_only<PlanSourceSnapshotV1>),
              R"(round trip: ok
-schemaVersion: missing field `schemaVersion`
+schemaVersion: duplicate field `schemaVersion`
~schemaVersion: unknown field `schemaVersionX`, expected one of `schemaVersion`, `repositorySnapshotId`, `repositoryIdentityHash`, `baselineCommitHash`, `baselineTreeHash`, `worktreeDeltaHash`, `submoduleStateHash`, `captureReleaseId`
!schemaVersion: invalid type: boolean `true`, expected u32
-repositorySnapshotId: missing field `repositorySnapshotId`
+repositorySnapshotId: duplicate field `repositorySnapshotId`
~repositorySnapshotId: unknown field `repositorySnapshotIdX`, expected one of `schemaVersion`, `repositorySnapshotId`, `repositoryIdentityHash`, `baselineCommitHash`, `baselineTreeHash`, `worktreeDeltaHash`, `submoduleStateHash`, `captureReleaseId`
!repositorySnapshotId: invalid type: boolean `true`, expected a string
-repositoryIdentityHash: missing field `repositoryIdentityHash`
+repositoryIdentityHash: duplicate field `repositoryIdentityHash`
~repositoryIdentityHash: unknown field `repositoryIdentityHashX`, expected one of `schemaVersion`, `repositorySnapshotId`, `repositoryIdentityHash`, `baselineCommitHash`, `baselineTreeHash`, `worktreeDeltaHash`, `submoduleStateHash`, `captureReleaseId`
!repositoryIdentityHash: invalid type: boolean `true`, expected a string
-baselineCommitHash: missing field `baselineCommitHash`
+baselineCommitHash: duplicate field `baselineCommitHash`
~baselineCommitHash: unknown field `baselineCommitHashX`, expected one of `schemaVersion`, `repositorySnapshotId`, `repositoryIdentityHash`, `baselineCommitHash`, `baselineTreeHash`, `worktreeDeltaHash`, `submoduleStateHash`, `captureReleaseId`
!baselineCommitHash: invalid type: boolean `true`, expected a string
-baselineTreeHash: missing field `baselineTreeHash`
+baselineTreeHash: duplicate field `baselineTreeHash`
~baselineTreeHash: unknown field `baselineTreeHashX`, expected one of `schemaVersion`, `repositorySnapshotId`, `repositoryIdentityHash`, `baselineCommitHash`, `baselineTreeHash`, `worktreeDeltaHash`, `submoduleStateHash`, `captureReleaseId`
!baselineTreeHash: invalid type: boolean `true`, expected a string
-worktreeDeltaHash: ok
+worktreeDeltaHash: duplicate field `worktreeDeltaHash`
~worktreeDeltaHash: unknown field `worktreeDeltaHashX`, expected one of `schemaVersion`, `repositorySnapshotId`, `repositoryIdentityHash`, `baselineCommitHash`, `baselineTreeHash`, `worktreeDeltaHash`, `submoduleStateHash`, `captureReleaseId`
!worktreeDeltaHash: invalid type: boolean `true`, expected a string
-submoduleStateHash: ok
+submoduleStateHash: duplicate field `submoduleStateHash`
~submoduleStateHash: unknown field `submoduleStateHashX`, expected one of `schemaVersion`, `repositorySnapshotId`, `repositoryIdentityHash`, `baselineCommitHash`, `baselineTreeHash`, `worktreeDeltaHash`, `submoduleStateHash`, `captureReleaseId`
!submoduleStateHash: invalid type: boolean `true`, expected a string
-captureReleaseId: missing field `captureReleaseId`
+captureReleaseId: duplicate field `captureReleaseId`
~captureReleaseId: unknown field `captureReleaseIdX`, expected one of `schemaVersion`, `repositorySnapshotId`, `repositoryIdentityHash`, `baselineCommitHash`, `baselineTreeHash`, `worktreeDeltaHash`, `submoduleStateHash`, `captureReleaseId`
!captureReleaseId: invalid type: boolean `true`, expected a string
)");
    // Three required members and a strict reader. The `!` lines fix the two counters at different
    // widths, u32 for `fileCount` and u64 for `byteCount`. For instance, `"fileCount":true` in
    // place of `"fileCount":1` gives "expected u32", so widening that field would show up here
    // even though the sample value 1 fits both.
    EXPECT_EQ(round_trip_report(R"({"digest":"sha256:1","fileCount":1,"byteCount":2})", decode_only<CapturedPlanInputsV1>),
              R"(round trip: ok
-digest: missing field `digest`
+digest: duplicate field `digest`
~digest: unknown field `digestX`, expected one of `digest`, `fileCount`, `byteCount`
!digest: invalid type: boolean `true`, expected a string
-fileCount: missing field `fileCount`
+fileCount: duplicate field `fileCount`
~fileCount: unknown field `fileCountX`, expected one of `digest`, `fileCount`, `byteCount`
!fileCount: invalid type: boolean `true`, expected u32
-byteCount: missing field `byteCount`
+byteCount: duplicate field `byteCount`
~byteCount: unknown field `byteCountX`, expected one of `digest`, `fileCount`, `byteCount`
!byteCount: invalid type: boolean `true`, expected u64
)");
    // `arguments` may be left out, while `entryId` is required. With just two accepted names the
    // unknown-field text reads "expected `entryId` or `arguments`", not "expected one of" as for
    // the longer records, so a third member would change the wording of both `~` lines and not
    // merely lengthen a list. The arguments must come as a JSON array: a single bare value is not
    // taken as a list of one, as the `!` line shows for `true`.
    EXPECT_EQ(round_trip_report(R"({"entryId":"e-1","arguments":["--stdio"]})", decode_only<SidecarLaunchRequest>),
              R"(round trip: ok
-entryId: missing field `entryId`
+entryId: duplicate field `entryId`
~entryId: unknown field `entryIdX`, expected `entryId` or `arguments`
!entryId: invalid type: boolean `true`, expected a string
-arguments: ok
+arguments: duplicate field `arguments`
~arguments: unknown field `argumentsX`, expected `entryId` or `arguments`
!arguments: invalid type: boolean `true`, expected a sequence
)");
}

}  // namespace
