// The broker's records read back, and spoiled one member at a time: what their readers say
// is what the front end and the stored roster get.
#include <gtest/gtest.h>

#include "support/record_mutations.hpp"
#include "zorva/broker/custodian.hpp"
#include "zorva/broker/executable_pin.hpp"
#include "zorva/broker/grants.hpp"
#include "zorva/broker/project_policy.hpp"

namespace {

using zorva::test::round_trip_report;

// Reads with the record's reader and writes with its writer.
template <class T>
base::Result<std::string, std::string> decode_and_write(std::string_view text) {
    // TRY returns the parser's error from this function at once, and that message is what appears
    // after the colon in a report line.
    auto record = TRY(base::json::parse_as<T>(text));
    base::json::Writer w;
    // The unqualified call is resolved by the type of the record, so a type can be used here when
    // its own namespace offers a write_json for it.
    write_json(w, record);
    return std::move(w).take();
}

// Each report line names a member and how it was spoiled: "-" removes it, "+" repeats it, "~" adds
// an X to its name and "!" puts true in place of its value. The first line says that the untouched
// record came back the same. Reports are compared as whole text, so the order of the members and
// the final newline count as well.
TEST(BrokerRecordMutations, ResourceScopeAndSigningPin) {
    EXPECT_EQ(round_trip_report(broker::to_json(broker::ResourceScope{"repository", "r"}),
                                decode_and_write<broker::ResourceScope>),
              R"(round trip: ok
-kind: missing field `kind`
+kind: duplicate field `kind`
~kind: unknown field `kindX`, expected `kind` or `value`
!kind: invalid type: boolean `true`, expected a string
-value: missing field `value`
+value: duplicate field `value`
~value: unknown field `valueX`, expected `kind` or `value`
!value: invalid type: boolean `true`, expected a string
)");
    // With two fields the unknown-field message joins the names with "or". The eight-field policy
    // record below gets "expected one of" and a list instead, so adding a field to either type
    // changes the messages for its other members too.
    EXPECT_EQ(round_trip_report(broker::to_json(broker::SigningPin{"TEAM", "sign"}),
                                decode_and_write<broker::SigningPin>),
              R"(round trip: ok
-teamIdentifier: missing field `teamIdentifier`
+teamIdentifier: duplicate field `teamIdentifier`
~teamIdentifier: unknown field `teamIdentifierX`, expected `teamIdentifier` or `signingIdentifier`
!teamIdentifier: invalid type: boolean `true`, expected a string
-signingIdentifier: missing field `signingIdentifier`
+signingIdentifier: duplicate field `signingIdentifier`
~signingIdentifier: unknown field `signingIdentifierX`, expected `teamIdentifier` or `signingIdentifier`
!signingIdentifier: invalid type: boolean `true`, expected a string
)");
}

TEST(BrokerRecordMutations, ToolPermissionPolicy) {
    // The handle lacks the "repo_" form and "rev" is not computed from the other fields, yet the
    // round trip succeeds. Parsing thus checks names and types alone, and whether the revision
    // matches has to be checked by whoever uses the parsed record.
    const broker::ProjectToolPermissionPolicy policy{"zorva-local.tool-permission.v1", "acct", "dev", "proj",
                                                     "handle", broker::ToolPermissionMode::FullAccess, "rev",
                                                     "2026-01-01T00:00:00.000Z"};
    // The policy record goes through its own writer, which returns finished text, so the shared
    // template that fills a JSON writer is not used here.
    auto read_back = [](std::string_view text) -> base::Result<std::string, std::string> {
        auto p = TRY(base::json::parse_as<broker::ProjectToolPermissionPolicy>(text));
        return broker::write_tool_permission_policy(p);
    };
    // Eight members with four changes each give 32 lines after the first. The mode member differs
    // from its neighbours: as an enumeration it reports "expected string or map" for a boolean,
    // where the plain text members report "expected a string". Renaming a field, or moving it
    // within the record, alters the list in all eight unknown-field lines.
    EXPECT_EQ(round_trip_report(broker::write_tool_permission_policy(policy), read_back), R"(round trip: ok
-contractVersion: missing field `contractVersion`
+contractVersion: duplicate field `contractVersion`
~contractVersion: unknown field `contractVersionX`, expected one of `contractVersion`, `accountRef`, `deviceRef`, `projectRef`, `repositoryHandleId`, `mode`, `policyRevision`, `updatedAt`
!contractVersion: invalid type: boolean `true`, expected a string
-accountRef: missing field `accountRef`
+accountRef: duplicate field `accountRef`
~accountRef: unknown field `accountRefX`, expected one of `contractVersion`, `accountRef`, `deviceRef`, `projectRef`, `repositoryHandleId`, `mode`, `policyRevision`, `updatedAt`
!accountRef: invalid type: boolean `true`, expected a string
-deviceRef: missing field `deviceRef`
+deviceRef: duplicate field `deviceRef`
~deviceRef: unknown field `deviceRefX`, expected one of `contractVersion`, `accountRef`, `deviceRef`, `projectRef`, `repositoryHandleId`, `mode`, `policyRevision`, `updatedAt`
!deviceRef: invalid type: boolean `true`, expected a string
-projectRef: missing field `projectRef`
+projectRef: duplicate field `projectRef`
~projectRef: unknown field `projectRefX`, expected one of `contractVersion`, `accountRef`, `deviceRef`, `projectRef`, `repositoryHandleId`, `mode`, `policyRevision`, `updatedAt`
!projectRef: invalid type: boolean `true`, expected a string
-repositoryHandleId: missing field `repositoryHandleId`
+repositoryHandleId: duplicate field `repositoryHandleId`
~repositoryHandleId: unknown field `repositoryHandleIdX`, expected one of `contractVersion`, `accountRef`, `deviceRef`, `projectRef`, `repositoryHandleId`, `mode`, `policyRevision`, `updatedAt`
!repositoryHandleId: invalid type: boolean `true`, expected a string
-mode: missing field `mode`
+mode: duplicate field `mode`
~mode: unknown field `modeX`, expected one of `contractVersion`, `accountRef`, `deviceRef`, `projectRef`, `repositoryHandleId`, `mode`, `policyRevision`, `updatedAt`
!mode: invalid type: boolean `true`, expected string or map
-policyRevision: missing field `policyRevision`
+policyRevision: duplicate field `policyRevision`
~policyRevision: unknown field `policyRevisionX`, expected one of `contractVersion`, `accountRef`, `deviceRef`, `projectRef`, `repositoryHandleId`, `mode`, `policyRevision`, `updatedAt`
!policyRevision: invalid type: boolean `true`, expected a string
-updatedAt: missing field `updatedAt`
+updatedAt: duplicate field `updatedAt`
~updatedAt: unknown field `updatedAtX`, expected one of `contractVersion`, `accountRef`, `deviceRef`, `projectRef`, `repositoryHandleId`, `mode`, `policyRevision`, `updatedAt`
!updatedAt: invalid type: boolean `true`, expected a string
)");
}

TEST(BrokerRecordMutations, AgentProcessRoster) {
    // The roster is read and written by a pair of functions of its own, so the lambda adapts them
    // to the text-in, text-out form that the report expects.
    auto read_back = [](std::string_view text) -> base::Result<std::string, std::string> {
        auto roster = broker::parse_agent_process_roster(text);
        // The parser's result is tested for success alone and any failure becomes the fixed word
        // "refused". The report therefore shows that a spoiled roster is turned down, but not for
        // what reason.
        if (!roster) return base::fail(std::string("refused"));
        return broker::write_agent_process_roster(*roster);
    };
    // A roster with one entry, 12 and 34, is enough, because the changes apply to the members of
    // the outer object and "pids" is the one it has. A missing, repeated, renamed or mistyped list
    // must be refused outright, not read as an empty roster.
    EXPECT_EQ(round_trip_report(broker::write_agent_process_roster({{12, 34}}), read_back), R"(round trip: ok
-pids: refused
+pids: refused
~pids: refused
!pids: refused
)");
}

}  // namespace
