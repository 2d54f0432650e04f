// The notification metadata document and the save request, spoiled one member at a time.
#include <gtest/gtest.h>

#include "metadata_fixture.hpp"
#include "support/record_mutations.hpp"

namespace {

using namespace notifications_test;
using zorva::test::decode_only;
using zorva::test::round_trip_report;

// Gives round_trip_report one valid JSON text per test and compares its whole report with a
// literal, so a change in any decoder message shows up as a diff. After the round trip's own line
// the report has four lines per top-level member: left out, given twice, renamed with an X at the
// end, and given a value of the wrong type. The metadata test decodes through read_back_stored,
// which parses and writes the text again; the request test only decodes into SaveRequest.
base::Result<std::string, std::string> read_back_stored(std::string_view text) {
    auto m = TRY(parse_notification_metadata(text));
    return serialize_notification_metadata(m);
}

TEST(NotificationRecordMutations, Metadata) {
    Metadata m = empty_document(2);
    // One record keeps the records array from being empty in the round trip. The report spoils
    // top-level members only, so the record's own members have no lines in it.
    m.records = {turn_record("s", "t")};
    // The wrong value is `true`, except for dedupeExhausted, where `true` would be valid and the
    // string "x" stands in. Each unknown-field line lists all seven names in order, so a new
    // member changes all of those lines as well as adding its own four.
    EXPECT_EQ(round_trip_report(serialize_notification_metadata(m), read_back_stored), R"(round trip: ok
-contractVersion: missing field `contractVersion`
+contractVersion: duplicate field `contractVersion`
~contractVersion: unknown field `contractVersionX`, expected one of `contractVersion`, `revision`, `preferences`, `records`, `seen`, `dedupeExhausted`, `overflow`
!contractVersion: invalid type: boolean `true`, expected a string
-revision: missing field `revision`
+revision: duplicate field `revision`
~revision: unknown field `revisionX`, expected one of `contractVersion`, `revision`, `preferences`, `records`, `seen`, `dedupeExhausted`, `overflow`
!revision: invalid type: boolean `true`, expected u64
-preferences: missing field `preferences`
+preferences: duplicate field `preferences`
~preferences: unknown field `preferencesX`, expected one of `contractVersion`, `revision`, `preferences`, `records`, `seen`, `dedupeExhausted`, `overflow`
!preferences: invalid type: boolean `true`, expected struct Preferences
-records: missing field `records`
+records: duplicate field `records`
~records: unknown field `recordsX`, expected one of `contractVersion`, `revision`, `preferences`, `records`, `seen`, `dedupeExhausted`, `overflow`
!records: invalid type: boolean `true`, expected a sequence
-seen: missing field `seen`
+seen: duplicate field `seen`
~seen: unknown field `seenX`, expected one of `contractVersion`, `revision`, `preferences`, `records`, `seen`, `dedupeExhausted`, `overflow`
!seen: invalid type: boolean `true`, expected a sequence
-dedupeExhausted: missing field `dedupeExhausted`
+dedupeExhausted: duplicate field `dedupeExhausted`
~dedupeExhausted: unknown field `dedupeExhaustedX`, expected one of `contractVersion`, `revision`, `preferences`, `records`, `seen`, `dedupeExhausted`, `overflow`
!dedupeExhausted: invalid type: string "x", expected a boolean
-overflow: missing field `overflow`
+overflow: duplicate field `overflow`
~overflow: unknown field `overflowX`, expected one of `contractVersion`, `revision`, `preferences`, `records`, `seen`, `dedupeExhausted`, `overflow`
!overflow: invalid type: boolean `true`, expected u32
)");
}

TEST(NotificationRecordMutations, SaveRequest) {
    // The metadata text is pasted in unquoted, so it is a nested object and not a string holding
    // JSON.
    const std::string request = R"({"metadata":)" + serialize_notification_metadata(empty_document(1)) +
                                R"(,"expectedRevision":0})";
    // With just two members the message reads "expected `metadata` or `expectedRevision`", without
    // the "one of" list.
    EXPECT_EQ(round_trip_report(request, decode_only<SaveRequest>), R"(round trip: ok
-metadata: missing field `metadata`
+metadata: duplicate field `metadata`
~metadata: unknown field `metadataX`, expected `metadata` or `expectedRevision`
!metadata: invalid type: boolean `true`, expected struct Metadata
-expectedRevision: missing field `expectedRevision`
+expectedRevision: duplicate field `expectedRevision`
~expectedRevision: unknown field `expectedRevisionX`, expected `metadata` or `expectedRevision`
!expectedRevision: invalid type: boolean `true`, expected u64
)");
}

}  // namespace
