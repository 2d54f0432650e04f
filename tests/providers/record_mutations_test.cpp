// The configured-agents document's records and the two requests, spoiled one member at a time.
#include <gtest/gtest.h>

#include "support/record_mutations.hpp"
#include "zorva/providers/commands.hpp"
#include "zorva/providers/configured_agents.hpp"

namespace {

using namespace providers;
using zorva::test::decode_only;
using zorva::test::round_trip_report;

// The decoder handed to round_trip_report for stored records: it reads the text as T and writes
// the value out again, so the report can compare both forms. TRY returns early on a parse error,
// which is how the parser's own message gets into the report.
template <class T>
base::Result<std::string, std::string> read_back(std::string_view text) {
    return base::json::to_json(TRY(base::json::parse_as<T>(text)));
}

// Fills every member, the optional signingPin included. A member missing from the JSON could not
// be removed, repeated, renamed or retyped, and its lines would drop out of the report.
RegisteredEntry entry() {
    return {"agent-1", ExecutableSource::ByoApproved, "Agent", "/usr/bin/agent", "sha256:" + std::string(64, 'a'),
            {"--acp"}, broker::SigningPin{"ABCDE12345", "com.example.agent"}};
}

// In the report, "-" drops a member, "+" repeats it, "~" adds an X to its name and "!" sets its
// value to true. A renamed member is reported as unknown and not as missing, so unknown names are
// refused before absent ones are looked for.
TEST(ProvidersRecordMutations, RegisteredExecutable) {
    // The whole report is compared as one text, so the order of members, the exact wording and the
    // final line break all count. Adding a member to the record changes each "expected one of"
    // list as well as adding four lines. Only signingPin may be left out.
    EXPECT_EQ(round_trip_report(base::json::to_json(entry()), read_back<RegisteredEntry>), R"(round trip: ok
-entryId: missing field `entryId`
+entryId: duplicate field `entryId`
~entryId: unknown field `entryIdX`, expected one of `entryId`, `source`, `displayName`, `program`, `sha256Pin`, `allowedArguments`, `signingPin`
!entryId: invalid type: boolean `true`, expected a string
-source: missing field `source`
+source: duplicate field `source`
~source: unknown field `sourceX`, expected one of `entryId`, `source`, `displayName`, `program`, `sha256Pin`, `allowedArguments`, `signingPin`
!source: invalid type: boolean `true`, expected string or map
-displayName: missing field `displayName`
+displayName: duplicate field `displayName`
~displayName: unknown field `displayNameX`, expected one of `entryId`, `source`, `displayName`, `program`, `sha256Pin`, `allowedArguments`, `signingPin`
!displayName: invalid type: boolean `true`, expected a string
-program: missing field `program`
+program: duplicate field `program`
~program: unknown field `programX`, expected one of `entryId`, `source`, `displayName`, `program`, `sha256Pin`, `allowedArguments`, `signingPin`
!program: invalid type: boolean `true`, expected a string
-sha256Pin: missing field `sha256Pin`
+sha256Pin: duplicate field `sha256Pin`
~sha256Pin: unknown field `sha256PinX`, expected one of `entryId`, `source`, `displayName`, `program`, `sha256Pin`, `allowedArguments`, `signingPin`
!sha256Pin: invalid type: boolean `true`, expected a string
-allowedArguments: missing field `allowedArguments`
+allowedArguments: duplicate field `allowedArguments`
~allowedArguments: unknown field `allowedArgumentsX`, expected one of `entryId`, `source`, `displayName`, `program`, `sha256Pin`, `allowedArguments`, `signingPin`
!allowedArguments: invalid type: boolean `true`, expected a sequence
-signingPin: ok
+signingPin: duplicate field `signingPin`
~signingPin: unknown field `signingPinX`, expected one of `entryId`, `source`, `displayName`, `program`, `sha256Pin`, `allowedArguments`, `signingPin`
!signingPin: invalid type: boolean `true`, expected struct SigningPin
)");
}

// The entry is spoiled as a whole, since its own members are covered by the test above. The error
// names it RegisteredExecutable although the C++ type is RegisteredEntry, so the name in the
// messages is separate from the type name. An agent without a kind is accepted.
TEST(ProvidersRecordMutations, SavedAgent) {
    EXPECT_EQ(round_trip_report(base::json::to_json(SavedAgent{entry(), ExternalHarnessKind::Pi}), read_back<SavedAgent>), R"(round trip: ok
-entry: missing field `entry`
+entry: duplicate field `entry`
~entry: unknown field `entryX`, expected `entry` or `kind`
!entry: invalid type: boolean `true`, expected struct RegisteredExecutable
-kind: ok
+kind: duplicate field `kind`
~kind: unknown field `kindX`, expected `entry` or `kind`
!kind: invalid type: boolean `true`, expected string or map
)");
}

TEST(ProvidersRecordMutations, ConfiguredAgentsDocument) {
    // An empty list of agents is enough, because only the two outer members are spoiled. Both are
    // required: a document without agents must still carry an empty list. With just two members
    // the message reads "`schemaVersion` or `agents`" and not "one of".
    EXPECT_EQ(round_trip_report(base::json::to_json(ConfiguredAgentsDocument{1, {}}), read_back<ConfiguredAgentsDocument>), R"(round trip: ok
-schemaVersion: missing field `schemaVersion`
+schemaVersion: duplicate field `schemaVersion`
~schemaVersion: unknown field `schemaVersionX`, expected `schemaVersion` or `agents`
!schemaVersion: invalid type: boolean `true`, expected u32
-agents: missing field `agents`
+agents: duplicate field `agents`
~agents: unknown field `agentsX`, expected `schemaVersion` or `agents`
!agents: invalid type: boolean `true`, expected a sequence
)");
}

// Requests are checked with decode_only, so they need to be readable but are not written back, and
// the JSON is given as literal text. A null displayName is accepted, just like a missing one, and
// allowedArguments may be left out.
TEST(ProvidersRecordMutations, RegisterExecutableRequest) {
    // For source the message here expects a string, where the stored record expects "string or
    // map". The request carries it as plain text, so an unknown source name is not refused by this
    // decoding step.
    EXPECT_EQ(round_trip_report(
        R"({"entryId":"a","source":"byo_approved","displayName":null,"executablePath":"/x","allowedArguments":[]})",
        decode_only<RegisterExecutableRequest>), R"(round trip: ok
-entryId: missing field `entryId`
+entryId: duplicate field `entryId`
~entryId: unknown field `entryIdX`, expected one of `entryId`, `source`, `displayName`, `executablePath`, `allowedArguments`
!entryId: invalid type: boolean `true`, expected a string
-source: missing field `source`
+source: duplicate field `source`
~source: unknown field `sourceX`, expected one of `entryId`, `source`, `displayName`, `executablePath`, `allowedArguments`
!source: invalid type: boolean `true`, expected a string
-displayName: ok
+displayName: duplicate field `displayName`
~displayName: unknown field `displayNameX`, expected one of `entryId`, `source`, `displayName`, `executablePath`, `allowedArguments`
!displayName: invalid type: boolean `true`, expected a string
-executablePath: missing field `executablePath`
+executablePath: duplicate field `executablePath`
~executablePath: unknown field `executablePathX`, expected one of `entryId`, `source`, `displayName`, `executablePath`, `allowedArguments`
!executablePath: invalid type: boolean `true`, expected a string
-allowedArguments: ok
+allowedArguments: duplicate field `allowedArguments`
~allowedArguments: unknown field `allowedArgumentsX`, expected one of `entryId`, `source`, `displayName`, `executablePath`, `allowedArguments`
!allowedArguments: invalid type: boolean `true`, expected a sequence
)");
}

// Here kind is required, while SavedAgent accepts a record without it: a request has to say which
// kind it sets, but a stored agent may have none.
TEST(ProvidersRecordMutations, HarnessAssociationRequest) {
    EXPECT_EQ(round_trip_report(R"({"entryId":"a","kind":"pi"})", decode_only<HarnessAssociationRequest>), R"(round trip: ok
-entryId: missing field `entryId`
+entryId: duplicate field `entryId`
~entryId: unknown field `entryIdX`, expected `entryId` or `kind`
!entryId: invalid type: boolean `true`, expected a string
-kind: missing field `kind`
+kind: duplicate field `kind`
~kind: unknown field `kindX`, expected `entryId` or `kind`
!kind: invalid type: boolean `true`, expected string or map
)");
}

}  // namespace
