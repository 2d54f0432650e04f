// The shell's own commands' requests, spoiled one member at a time: what their readers say
// is the rejection the front end gets.
#include <gtest/gtest.h>

#include "support/record_mutations.hpp"
#include "zorva/app/shell_commands.hpp"

namespace {

using zorva::test::decode_only;
using zorva::test::round_trip_report;

// Each report is compared as one whole text, so a reworded message, a new member or a changed
// member order fails the test.
TEST(ShellRecordMutations, Requests) {
    // Renaming `awake` to `awakeX` also leaves `awake` absent, yet the expected rejection is the
    // unknown field, not the missing one.
    EXPECT_EQ(round_trip_report(R"({"awake":true})", decode_only<app::KeepAwakeRequest>), R"(round trip: ok
-awake: missing field `awake`
+awake: duplicate field `awake`
~awake: unknown field `awakeX`, expected `awake`
!awake: invalid type: string "x", expected a boolean
)");
    // Three members give thirteen lines: the round trip, then four spoilings for each. The
    // wrong-type value here is `true`, since a string like the "x" used above would be accepted.
    EXPECT_EQ(round_trip_report(R"({"name":"TypeError","message":"m","componentStack":"at App"})",
                                decode_only<app::RenderFailureReport>),
              R"(round trip: ok
-name: missing field `name`
+name: duplicate field `name`
~name: unknown field `nameX`, expected one of `name`, `message`, `componentStack`
!name: invalid type: boolean `true`, expected a string
-message: missing field `message`
+message: duplicate field `message`
~message: unknown field `messageX`, expected one of `name`, `message`, `componentStack`
!message: invalid type: boolean `true`, expected a string
-componentStack: missing field `componentStack`
+componentStack: duplicate field `componentStack`
~componentStack: unknown field `componentStackX`, expected one of `name`, `message`, `componentStack`
!componentStack: invalid type: boolean `true`, expected a string
)");
}

}  // namespace
