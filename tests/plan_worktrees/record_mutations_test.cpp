// The plan-worktree record, intent and legacy classification read back, and spoiled one
// member at a time: the texts their readers give are what the store's checks report.
#include <gtest/gtest.h>

#include "plan_test_util.hpp"
#include "support/record_mutations.hpp"
#include "zorva/plan_worktrees/records.hpp"

namespace zorva::plan_worktrees {
namespace {

using zorva::test::round_trip_report;

// Ties one reader and one writer into a single text-to-text step that round_trip_report can call
// again and again with spoiled texts. Write and Read are template arguments, not parameters, so
// each instance is a plain function taking only the text, and no capture is needed to hand it
// over. T has to be the record type that Read yields and Write accepts. The result is either the
// text written again or a message, and those messages are what the long expected reports below are
// made of.
template <class T, auto Write, auto Read>
base::Result<std::string, std::string> read_and_write(std::string_view text) {
    // A refused text ends here: the reader's own message goes out unchanged, which is why the
    // reports can pin wording such as "missing field `label`". Wrapping or rewording the error at
    // this point would break nearly all the expected lines at once.
    T record = TRY(Read(text));
    auto out = Write(record);
    // The writer's error is dropped for a fixed text, since the result carries strings while the
    // record writer fails with a PlanWorktreeError. No expected report contains "not written", so
    // a text that the reader accepted but the writer refused would show up as a difference.
    if (!out) return base::fail(std::string("not written"));
    return *out;
}

// Covers the top-level members of the record. Each of its 14 members gives four lines, so the
// report has 56 lines after the round-trip line. The leading sign tells the change: "-" the member
// is taken out, "+" it appears twice, "~" its key gets an X at the end, "!" its value becomes
// true. Nested members, such as those of physical, are not spoiled here; the reading table in
// records_test.cpp has cases for them.
TEST(PlanWorktreeRecordMutations, Record) {
    // A ready record is used because that state needs both a publication and the physical paths to
    // be valid, so those members are present as objects and not as null or empty.
    PlanWorktreeRecordV1 record = testing::sample_record(PlanWorktreeLifecycleState::ready);
    // One retained source makes the list non-empty, so the round trip also passes through an
    // element of it. With an empty list, only the brackets would be read back.
    record.retainedAcceptedSources = {testing::sample_source("rev-0")};
    auto text = plan_worktree_record_json(record);
    // Stops the test before the text is dereferenced below; a refused sample has no text to spoil.
    ASSERT_TRUE(text);
    // The report is compared as one string, so order and wording both count. Three things are easy
    // to miss. Only retainedAcceptedSources and sourcePublication read "ok" when taken out; the
    // other twelve members are required. A renamed key is reported as unknown and not as missing,
    // even where the member is required, so the unknown key is the error that wins. The
    // unknown-key message lists the accepted keys in order, so adding, renaming or moving a member
    // changes all 14 of the "~" lines and not just its own.
    EXPECT_EQ(round_trip_report(
                  *text, read_and_write<PlanWorktreeRecordV1, plan_worktree_record_json, read_plan_worktree_record>),
              R"(round trip: ok
-contractVersion: missing field `contractVersion`
+contractVersion: duplicate field `contractVersion`
~contractVersion: unknown field `contractVersionX`, expected one of `contractVersion`, `planWorktreeId`, `accountRef`, `deviceRef`, `repositoryHandleId`, `planId`, `label`, `lifecycle`, `acceptedSource`, `retainedAcceptedSources`, `physical`, `sourcePublication`, `createdAt`, `updatedAt`
!contractVersion: invalid type: boolean `true`, expected a string
-planWorktreeId: missing field `planWorktreeId`
+planWorktreeId: duplicate field `planWorktreeId`
~planWorktreeId: unknown field `planWorktreeIdX`, expected one of `contractVersion`, `planWorktreeId`, `accountRef`, `deviceRef`, `repositoryHandleId`, `planId`, `label`, `lifecycle`, `acceptedSource`, `retainedAcceptedSources`, `physical`, `sourcePublication`, `createdAt`, `updatedAt`
!planWorktreeId: invalid type: boolean `true`, expected a string
-accountRef: missing field `accountRef`
+accountRef: duplicate field `accountRef`
~accountRef: unknown field `accountRefX`, expected one of `contractVersion`, `planWorktreeId`, `accountRef`, `deviceRef`, `repositoryHandleId`, `planId`, `label`, `lifecycle`, `acceptedSource`, `retainedAcceptedSources`, `physical`, `sourcePublication`, `createdAt`, `updatedAt`
!accountRef: invalid type: boolean `true`, expected a string
-deviceRef: missing field `deviceRef`
+deviceRef: duplicate field `deviceRef`
~deviceRef: unknown field `deviceRefX`, expected one of `contractVersion`, `planWorktreeId`, `accountRef`, `deviceRef`, `repositoryHandleId`, `planId`, `label`, `lifecycle`, `acceptedSource`, `retainedAcceptedSources`, `physical`, `sourcePublication`, `createdAt`, `updatedAt`
!deviceRef: invalid type: boolean `true`, expected a string
-repositoryHandleId: missing field `repositoryHandleId`
+repositoryHandleId: duplicate field `repositoryHandleId`
~repositoryHandleId: unknown field `repositoryHandleIdX`, expected one of `contractVersion`, `planWorktreeId`, `accountRef`, `deviceRef`, `repositoryHandleId`, `planId`, `label`, `lifecycle`, `acceptedSource`, `retainedAcceptedSources`, `physical`, `sourcePublication`, `createdAt`, `updatedAt`
!repositoryHandleId: invalid type: boolean `true`, expected a string
-planId: missing field `planId`
+planId: duplicate field `planId`
~planId: unknown field `planIdX`, expected one of `contractVersion`, `planWorktreeId`, `accountRef`, `deviceRef`, `repositoryHandleId`, `planId`, `label`, `lifecycle`, `acceptedSource`, `retainedAcceptedSources`, `physical`, `sourcePublication`, `createdAt`, `updatedAt`
!planId: invalid type: boolean `true`, expected a string
-label: missing field `label`
+label: duplicate field `label`
~label: unknown field `labelX`, expected one of `contractVersion`, `planWorktreeId`, `accountRef`, `deviceRef`, `repositoryHandleId`, `planId`, `label`, `lifecycle`, `acceptedSource`, `retainedAcceptedSources`, `physical`, `sourcePublication`, `createdAt`, `updatedAt`
!label: invalid type: boolean `true`, expected a string
-lifecycle: missing field `lifecycle`
+lifecycle: duplicate field `lifecycle`
~lifecycle: unknown field `lifecycleX`, expected one of `contractVersion`, `planWorktreeId`, `accountRef`, `deviceRef`, `repositoryHandleId`, `planId`, `label`, `lifecycle`, `acceptedSource`, `retainedAcceptedSources`, `physical`, `sourcePublication`, `createdAt`, `updatedAt`
!lifecycle: invalid type: boolean `true`, expected a string
-acceptedSource: missing field `acceptedSource`
+acceptedSource: duplicate field `acceptedSource`
~acceptedSource: unknown field `acceptedSourceX`, expected one of `contractVersion`, `planWorktreeId`, `accountRef`, `deviceRef`, `repositoryHandleId`, `planId`, `label`, `lifecycle`, `acceptedSource`, `retainedAcceptedSources`, `physical`, `sourcePublication`, `createdAt`, `updatedAt`
!acceptedSource: invalid type: boolean `true`, expected struct AcceptedSourceRefV1
-retainedAcceptedSources: ok
+retainedAcceptedSources: duplicate field `retainedAcceptedSources`
~retainedAcceptedSources: unknown field `retainedAcceptedSourcesX`, expected one of `contractVersion`, `planWorktreeId`, `accountRef`, `deviceRef`, `repositoryHandleId`, `planId`, `label`, `lifecycle`, `acceptedSource`, `retainedAcceptedSources`, `physical`, `sourcePublication`, `createdAt`, `updatedAt`
!retainedAcceptedSources: invalid type: boolean `true`, expected a sequence
-physical: missing field `physical`
+physical: duplicate field `physical`
~physical: unknown field `physicalX`, expected one of `contractVersion`, `planWorktreeId`, `accountRef`, `deviceRef`, `repositoryHandleId`, `planId`, `label`, `lifecycle`, `acceptedSource`, `retainedAcceptedSources`, `physical`, `sourcePublication`, `createdAt`, `updatedAt`
!physical: invalid type: boolean `true`, expected struct PlanWorktreePhysicalV1
-sourcePublication: ok
+sourcePublication: duplicate field `sourcePublication`
~sourcePublication: unknown field `sourcePublicationX`, expected one of `contractVersion`, `planWorktreeId`, `accountRef`, `deviceRef`, `repositoryHandleId`, `planId`, `label`, `lifecycle`, `acceptedSource`, `retainedAcceptedSources`, `physical`, `sourcePublication`, `createdAt`, `updatedAt`
!sourcePublication: invalid type: boolean `true`, expected struct SourcePublicationV1
-createdAt: missing field `createdAt`
+createdAt: duplicate field `createdAt`
~createdAt: unknown field `createdAtX`, expected one of `contractVersion`, `planWorktreeId`, `accountRef`, `deviceRef`, `repositoryHandleId`, `planId`, `label`, `lifecycle`, `acceptedSource`, `retainedAcceptedSources`, `physical`, `sourcePublication`, `createdAt`, `updatedAt`
!createdAt: invalid type: boolean `true`, expected a string
-updatedAt: missing field `updatedAt`
+updatedAt: duplicate field `updatedAt`
~updatedAt: unknown field `updatedAtX`, expected one of `contractVersion`, `planWorktreeId`, `accountRef`, `deviceRef`, `repositoryHandleId`, `planId`, `label`, `lifecycle`, `acceptedSource`, `retainedAcceptedSources`, `physical`, `sourcePublication`, `createdAt`, `updatedAt`
!updatedAt: invalid type: boolean `true`, expected a string
)");
}

// Applies the same four changes to two smaller texts: the intent with 7 members gives 28 lines,
// the classification with 8 gives 32. Both are built by hand here instead of from a shared sample,
// so a new required member has to be filled in here as well unless its default is good enough to
// be read back.
TEST(PlanWorktreeRecordMutations, IntentAndClassification) {
    // contractVersion and state are not assigned below. Their defaults are what gets written, and
    // "round trip: ok" shows that the reader takes those defaults back.
    PlanWorktreeIntentV1 intent;
    intent.planWorktreeId = "pwt_0123456789abcdef0123456789abcdef";
    intent.kind = PlanWorktreeIntentKind::integrate;
    // A set reason puts a string in the text where an unset one would be written as null, so the
    // round trip carries a real value for the one optional member.
    intent.reason = "r";
    intent.createdAt = "2025-01-02T03:04:05.000Z";
    intent.updatedAt = "2025-01-02T03:04:06.000Z";
    // Only reason may be left out. The "~reason" line still fails, because optional means that the
    // key may be absent, not that a misspelt key is ignored. The lines for kind and state with the
    // value true say "expected a string" and do not list the allowed names: the type of the value
    // is refused before its spelling matters.
    EXPECT_EQ(round_trip_report(
                  plan_worktree_intent_json(intent).value(),
                  read_and_write<PlanWorktreeIntentV1, plan_worktree_intent_json, read_plan_worktree_intent>),
              R"(round trip: ok
-contractVersion: missing field `contractVersion`
+contractVersion: duplicate field `contractVersion`
~contractVersion: unknown field `contractVersionX`, expected one of `contractVersion`, `planWorktreeId`, `kind`, `state`, `reason`, `createdAt`, `updatedAt`
!contractVersion: invalid type: boolean `true`, expected a string
-planWorktreeId: missing field `planWorktreeId`
+planWorktreeId: duplicate field `planWorktreeId`
~planWorktreeId: unknown field `planWorktreeIdX`, expected one of `contractVersion`, `planWorktreeId`, `kind`, `state`, `reason`, `createdAt`, `updatedAt`
!planWorktreeId: invalid type: boolean `true`, expected a string
-kind: missing field `kind`
+kind: duplicate field `kind`
~kind: unknown field `kindX`, expected one of `contractVersion`, `planWorktreeId`, `kind`, `state`, `reason`, `createdAt`, `updatedAt`
!kind: invalid type: boolean `true`, expected a string
-state: missing field `state`
+state: duplicate field `state`
~state: unknown field `stateX`, expected one of `contractVersion`, `planWorktreeId`, `kind`, `state`, `reason`, `createdAt`, `updatedAt`
!state: invalid type: boolean `true`, expected a string
-reason: ok
+reason: duplicate field `reason`
~reason: unknown field `reasonX`, expected one of `contractVersion`, `planWorktreeId`, `kind`, `state`, `reason`, `createdAt`, `updatedAt`
!reason: invalid type: boolean `true`, expected a string
-createdAt: missing field `createdAt`
+createdAt: duplicate field `createdAt`
~createdAt: unknown field `createdAtX`, expected one of `contractVersion`, `planWorktreeId`, `kind`, `state`, `reason`, `createdAt`, `updatedAt`
!createdAt: invalid type: boolean `true`, expected a string
-updatedAt: missing field `updatedAt`
+updatedAt: duplicate field `updatedAt`
~updatedAt: unknown field `updatedAtX`, expected one of `contractVersion`, `planWorktreeId`, `kind`, `state`, `reason`, `createdAt`, `updatedAt`
!updatedAt: invalid type: boolean `true`, expected a string
)");
    // contractVersion is again left at its default, while the members set below would otherwise be
    // empty or hold a default kind.
    LegacyPlanWorktreeClassificationV1 c;
    c.accountRef = "acct-1";
    c.deviceRef = "device-1";
    c.repositoryHandleId = "repo-1";
    c.planWorkspaceId = "pws-1";
    c.acceptedRevisionId = "rev-1";
    // Picks the value that is not the default, since the sample in records_test.cpp leaves kind
    // unset and is written as legacy_selected_checkout. The two tests together thus take both
    // names through the writer and the reader.
    c.kind = LegacyPlanWorktreeKind::superseded_by_plan_worktree;
    c.classifiedAt = "2025-01-02T03:04:05.000Z";
    // None of the "-" lines here is "ok": the classification has no optional member, so adding one
    // to the stored form makes older texts unreadable unless the reader is told to accept its
    // absence. The key list in the "~" lines differs from the intent's, although contractVersion
    // and kind occur in both, because each reader names only its own members.
    EXPECT_EQ(round_trip_report(legacy_classification_json(c).value(),
                                read_and_write<LegacyPlanWorktreeClassificationV1, legacy_classification_json,
                                               read_legacy_classification>),
              R"(round trip: ok
-contractVersion: missing field `contractVersion`
+contractVersion: duplicate field `contractVersion`
~contractVersion: unknown field `contractVersionX`, expected one of `contractVersion`, `accountRef`, `deviceRef`, `repositoryHandleId`, `planWorkspaceId`, `acceptedRevisionId`, `kind`, `classifiedAt`
!contractVersion: invalid type: boolean `true`, expected a string
-accountRef: missing field `accountRef`
+accountRef: duplicate field `accountRef`
~accountRef: unknown field `accountRefX`, expected one of `contractVersion`, `accountRef`, `deviceRef`, `repositoryHandleId`, `planWorkspaceId`, `acceptedRevisionId`, `kind`, `classifiedAt`
!accountRef: invalid type: boolean `true`, expected a string
-deviceRef: missing field `deviceRef`
+deviceRef: duplicate field `deviceRef`
~deviceRef: unknown field `deviceRefX`, expected one of `contractVersion`, `accountRef`, `deviceRef`, `repositoryHandleId`, `planWorkspaceId`, `acceptedRevisionId`, `kind`, `classifiedAt`
!deviceRef: invalid type: boolean `true`, expected a string
-repositoryHandleId: missing field `repositoryHandleId`
+repositoryHandleId: duplicate field `repositoryHandleId`
~repositoryHandleId: unknown field `repositoryHandleIdX`, expected one of `contractVersion`, `accountRef`, `deviceRef`, `repositoryHandleId`, `planWorkspaceId`, `acceptedRevisionId`, `kind`, `classifiedAt`
!repositoryHandleId: invalid type: boolean `true`, expected a string
-planWorkspaceId: missing field `planWorkspaceId`
+planWorkspaceId: duplicate field `planWorkspaceId`
~planWorkspaceId: unknown field `planWorkspaceIdX`, expected one of `contractVersion`, `accountRef`, `deviceRef`, `repositoryHandleId`, `planWorkspaceId`, `acceptedRevisionId`, `kind`, `classifiedAt`
!planWorkspaceId: invalid type: boolean `true`, expected a string
-acceptedRevisionId: missing field `acceptedRevisionId`
+acceptedRevisionId: duplicate field `acceptedRevisionId`
~acceptedRevisionId: unknown field `acceptedRevisionIdX`, expected one of `contractVersion`, `accountRef`, `deviceRef`, `repositoryHandleId`, `planWorkspaceId`, `acceptedRevisionId`, `kind`, `classifiedAt`
!acceptedRevisionId: invalid type: boolean `true`, expected a string
-kind: missing field `kind`
+kind: duplicate field `kind`
~kind: unknown field `kindX`, expected one of `contractVersion`, `accountRef`, `deviceRef`, `repositoryHandleId`, `planWorkspaceId`, `acceptedRevisionId`, `kind`, `classifiedAt`
!kind: invalid type: boolean `true`, expected a string
-classifiedAt: missing field `classifiedAt`
+classifiedAt: duplicate field `classifiedAt`
~classifiedAt: unknown field `classifiedAtX`, expected one of `contractVersion`, `accountRef`, `deviceRef`, `repositoryHandleId`, `planWorkspaceId`, `acceptedRevisionId`, `kind`, `classifiedAt`
!classifiedAt: invalid type: boolean `true`, expected a string
)");
}

}  // namespace
}  // namespace zorva::plan_worktrees
