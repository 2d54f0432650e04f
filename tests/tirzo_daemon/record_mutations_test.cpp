// The daemon commands' arguments, the runtime tool's replies and the sign-in records, read
// back and spoiled one member at a time: the texts their readers give are the rejections
// the page gets (arguments) and what the replies' strict reading refuses.
#include <gtest/gtest.h>

#include "support/record_mutations.hpp"
#include "zorva/tirzo_daemon/agent_login.hpp"
#include "zorva/tirzo_daemon/replies.hpp"
#include "zorva/tirzo_daemon/requests.hpp"

namespace {

using namespace tirzo_daemon;
using zorva::test::decode_only;
using zorva::test::ReadBack;
using zorva::test::round_trip_report;

// Each case hands a sample JSON text and a reader to the shared mutation helper, which spoils the
// top-level members in turn and reports what the reader says; the whole report is then compared
// with the expected text. In a report, "-" is the member left out, "+" the member given twice, "~"
// the member renamed with an X at its end, and "!" its value swapped for one of another type.
// Command arguments are only decoded, while most replies are also written out again, so those
// cases cover the writers as well.
struct Case {
    // Only members present in this text show up in the report, so optional ones have to be spelled
    // out here too: the send request carries both text and base64, though either may be left out.
    // A new field needs adding here and in the report.
    const char* written;
    ReadBack read_back;
    // Compared as one string, so the order of the lines and the final newline count. Four lines
    // follow the round trip line for each member, in the order the members have in the sample.
    // "ok" after a mutation means the reader accepted the spoiled text, as in "-reason: ok" for an
    // optional member.
    const char* report;
};

// A reply the page is given a copy of: read, and written again by its writer.
template <class T>
base::Result<std::string, std::string> read_and_write(std::string_view text) {
    // A parse failure leaves here with the reader's own message, and that message is what appears
    // after the colon in the report; the writer is not reached.
    auto reply = TRY(base::json::parse_as<T>(text));
    base::json::Writer w;
    // The overload is picked by T, so a reply type can use this helper only if it has a write_json
    // taking a writer and the reply. Types without one need decode_only or a lambda of their own.
    write_json(w, reply);
    return std::move(w).take();
}

// EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the sample text is
// printed because the cases have no names.
void check(const Case& c) { EXPECT_EQ(round_trip_report(c.written, c.read_back), c.report) << c.written; }

TEST(DaemonRecordMutations, CommandArguments) {
    // Most argument readers refuse unknown members, so a renamed member is reported under its new
    // name with the accepted names listed: one alone, two joined by "or", three after "one of".
    // StatusRequest differs: leaving out, renaming or mistyping projectKey all give the same "did
    // not match any variant" text, and only the duplicate is named. A provider expects "string or
    // map" where a plain string member expects "a string", and code must fit u16, as 4000 does.
    const Case cases[] = {
        {R"({"projectKey":"pd_1"})", decode_only<ProjectRequest>,
         R"(round trip: ok
-projectKey: missing field `projectKey`
+projectKey: duplicate field `projectKey`
~projectKey: unknown field `projectKeyX`, expected `projectKey`
!projectKey: invalid type: boolean `true`, expected a string
)"},
        {R"({"repositoryHandleId":"h-1"})", decode_only<EnsureRequest>,
         R"(round trip: ok
-repositoryHandleId: missing field `repositoryHandleId`
+repositoryHandleId: duplicate field `repositoryHandleId`
~repositoryHandleId: unknown field `repositoryHandleIdX`, expected `repositoryHandleId`
!repositoryHandleId: invalid type: boolean `true`, expected a string
)"},
        {R"({"projectKey":"pd_1"})", decode_only<StatusRequest>,
         R"(round trip: ok
-projectKey: data did not match any variant of untagged enum StatusRequest
+projectKey: duplicate field `projectKey`
~projectKey: data did not match any variant of untagged enum StatusRequest
!projectKey: data did not match any variant of untagged enum StatusRequest
)"},
        {R"({"repositoryHandleId":"h-1","mode":"none"})", decode_only<ModeRequest>,
         R"(round trip: ok
-repositoryHandleId: missing field `repositoryHandleId`
+repositoryHandleId: duplicate field `repositoryHandleId`
~repositoryHandleId: unknown field `repositoryHandleIdX`, expected `repositoryHandleId` or `mode`
!repositoryHandleId: invalid type: boolean `true`, expected a string
-mode: missing field `mode`
+mode: duplicate field `mode`
~mode: unknown field `modeX`, expected `repositoryHandleId` or `mode`
!mode: invalid type: boolean `true`, expected a string
)"},
        {R"({"connectionId":"pc_1","text":"hi","base64":"aGk="})", decode_only<SendRequest>,
         R"(round trip: ok
-connectionId: missing field `connectionId`
+connectionId: duplicate field `connectionId`
~connectionId: unknown field `connectionIdX`, expected one of `connectionId`, `text`, `base64`
!connectionId: invalid type: boolean `true`, expected a string
-text: ok
+text: duplicate field `text`
~text: unknown field `textX`, expected one of `connectionId`, `text`, `base64`
!text: invalid type: boolean `true`, expected a string
-base64: ok
+base64: duplicate field `base64`
~base64: unknown field `base64X`, expected one of `connectionId`, `text`, `base64`
!base64: invalid type: boolean `true`, expected a string
)"},
        {R"({"connectionId":"pc_1","code":4000,"reason":"bye"})", decode_only<DisconnectRequest>,
         R"(round trip: ok
-connectionId: missing field `connectionId`
+connectionId: duplicate field `connectionId`
~connectionId: unknown field `connectionIdX`, expected one of `connectionId`, `code`, `reason`
!connectionId: invalid type: boolean `true`, expected a string
-code: ok
+code: duplicate field `code`
~code: unknown field `codeX`, expected one of `connectionId`, `code`, `reason`
!code: invalid type: boolean `true`, expected u16
-reason: ok
+reason: duplicate field `reason`
~reason: unknown field `reasonX`, expected one of `connectionId`, `code`, `reason`
!reason: invalid type: boolean `true`, expected a string
)"},
        {R"({"provider":"claude"})", decode_only<SignInRequest>,
         R"(round trip: ok
-provider: missing field `provider`
+provider: duplicate field `provider`
~provider: unknown field `providerX`, expected `provider`
!provider: invalid type: boolean `true`, expected string or map
)"},
        {R"({"signInId":"si_1","code":"abc"})", decode_only<SignInCodeRequest>,
         R"(round trip: ok
-signInId: missing field `signInId`
+signInId: duplicate field `signInId`
~signInId: unknown field `signInIdX`, expected `signInId` or `code`
!signInId: invalid type: boolean `true`, expected a string
-code: missing field `code`
+code: duplicate field `code`
~code: unknown field `codeX`, expected `signInId` or `code`
!code: invalid type: boolean `true`, expected a string
)"},
        {R"({"signInId":"si_1"})", decode_only<SignInCancelRequest>,
         R"(round trip: ok
-signInId: missing field `signInId`
+signInId: duplicate field `signInId`
~signInId: unknown field `signInIdX`, expected `signInId`
!signInId: invalid type: boolean `true`, expected a string
)"},
        {R"({"provider":"all"})", decode_only<SignOutRequest>,
         R"(round trip: ok
-provider: missing field `provider`
+provider: duplicate field `provider`
~provider: unknown field `providerX`, expected `provider`
!provider: invalid type: boolean `true`, expected string or map
)"},
    };
    for (const Case& c : cases) check(c);
}

TEST(DaemonRecordMutations, ToolReplies) {
    // Unlike the arguments, these readers ignore unknown members. Renaming a required member
    // therefore reads as a missing one, and renaming an optional member such as notice or warning
    // gives "ok", its value silently dropped. Boolean members are spoiled with the string "x",
    // since `true` would be a valid value for them; the others get `true`. executionMode is read
    // as "string or map" in EnsuredWire but as a plain string in Status and ModeReply.
    const Case cases[] = {
        {R"({"listen":"127.0.0.1:4100","password":"pw","startedAt":"t0","started":true,"executionMode":"none","clients":"/run/c","notice":"n","warning":"w"})",
         decode_only<EnsuredWire>,
         R"(round trip: ok
-listen: missing field `listen`
+listen: duplicate field `listen`
~listen: missing field `listen`
!listen: invalid type: boolean `true`, expected a string
-password: missing field `password`
+password: duplicate field `password`
~password: missing field `password`
!password: invalid type: boolean `true`, expected a string
-startedAt: missing field `startedAt`
+startedAt: duplicate field `startedAt`
~startedAt: missing field `startedAt`
!startedAt: invalid type: boolean `true`, expected a string
-started: missing field `started`
+started: duplicate field `started`
~started: missing field `started`
!started: invalid type: string "x", expected a boolean
-executionMode: missing field `executionMode`
+executionMode: duplicate field `executionMode`
~executionMode: missing field `executionMode`
!executionMode: invalid type: boolean `true`, expected string or map
-clients: missing field `clients`
+clients: duplicate field `clients`
~clients: missing field `clients`
!clients: invalid type: boolean `true`, expected a string
-notice: ok
+notice: duplicate field `notice`
~notice: ok
!notice: invalid type: boolean `true`, expected a string
-warning: ok
+warning: duplicate field `warning`
~warning: ok
!warning: invalid type: boolean `true`, expected a string
)"},
        {R"({"running":true,"executionMode":"os_sandbox","startedAt":"t0"})", read_and_write<Status>,
         R"(round trip: ok
-running: missing field `running`
+running: duplicate field `running`
~running: missing field `running`
!running: invalid type: string "x", expected a boolean
-executionMode: ok
+executionMode: duplicate field `executionMode`
~executionMode: ok
!executionMode: invalid type: boolean `true`, expected a string
-startedAt: ok
+startedAt: duplicate field `startedAt`
~startedAt: ok
!startedAt: invalid type: boolean `true`, expected a string
)"},
        {R"({"stopped":true})", read_and_write<Stopped>,
         R"(round trip: ok
-stopped: missing field `stopped`
+stopped: duplicate field `stopped`
~stopped: missing field `stopped`
!stopped: invalid type: string "x", expected a boolean
)"},
        {R"({"executionMode":"none","chosen":true})", read_and_write<ModeReply>,
         R"(round trip: ok
-executionMode: missing field `executionMode`
+executionMode: duplicate field `executionMode`
~executionMode: missing field `executionMode`
!executionMode: invalid type: boolean `true`, expected a string
-chosen: missing field `chosen`
+chosen: duplicate field `chosen`
~chosen: missing field `chosen`
!chosen: invalid type: string "x", expected a boolean
)"},
        {R"({"forgotten":2})", read_and_write<ForgottenReply>,
         R"(round trip: ok
-forgotten: missing field `forgotten`
+forgotten: duplicate field `forgotten`
~forgotten: missing field `forgotten`
!forgotten: invalid type: boolean `true`, expected u32
)"},
        {R"({"claude":{"signedIn":true},"codex":{"signedIn":false}})",
         [](std::string_view text) -> base::Result<std::string, std::string> {
             // This reply is written by a function that returns the finished text itself, so
             // read_and_write doesn't fit. The return type is spelled out because the lambda can
             // leave with either the text or the parse error. Only claude and codex are spoiled,
             // not the signedIn inside them, so the report says nothing about how a bad signedIn
             // is refused.
             return write_own_sign_in_status(TRY(base::json::parse_as<OwnSignInStatusReply>(text)));
         },
         
         R"(round trip: ok
-claude: missing field `claude`
+claude: duplicate field `claude`
~claude: missing field `claude`
!claude: invalid type: boolean `true`, expected struct OwnSignIn
-codex: missing field `codex`
+codex: duplicate field `codex`
~codex: missing field `codex`
!codex: invalid type: boolean `true`, expected struct OwnSignIn
)"},
    };
    for (const Case& c : cases) check(c);
}

}  // namespace
