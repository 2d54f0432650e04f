// The tool's reply read strictly: the envelope, the refusal codes each run passes through,
// the records, and the ensure reply's reachability check.
#include <gtest/gtest.h>

#include "zorva/tirzo_daemon/agent_login.hpp"
#include "zorva/tirzo_daemon/replies.hpp"

namespace {

using base::command_error;
using tirzo_daemon::parse_daemon_reply;

// Both expected errors come from the library's own factories, so the tests compare whole errors
// without keeping a second copy of the wording.
const base::CommandError kUnreadableReply = tirzo_daemon::unreadable_reply_error();
const base::CommandError kUnreachable = tirzo_daemon::unreachable_daemon_error();
// Expected whenever a refusal has no usable message. The rows below reach it with the member
// missing, with "   " that is blank after trimming, and with the number 7.
constexpr const char* kNoReason = "Vorlan's agent runtime couldn't start, and didn't say why.";
// Refusal codes a set-mode run hands on unchanged. A code outside the list becomes the fallback:
// "bad_usage" stays itself, while "busy" comes out as "start_failed".
constexpr std::string_view kModeCodes[] = {"bad_usage", "mode_unwritable", "runtime_missing"};
constexpr std::string_view kForgetCodes[] = {"runtime_missing"};

// Takes neither a code list nor a fallback from the caller, unlike the two helpers below, so the
// codes that survive here are the parser's own choice for lifecycle replies.
auto status_of(std::string_view out) { return parse_daemon_reply<tirzo_daemon::Status>(out); }
auto reply_mode_of(std::string_view out) {
    return tirzo_daemon::parse_agent_reply<tirzo_daemon::ModeReply>(out, kModeCodes, "start_failed");
}
auto forgotten_of(std::string_view out) {
    return tirzo_daemon::parse_agent_reply<tirzo_daemon::ForgottenReply>(out, kForgetCodes, "start_failed");
}

TEST(Envelope, UnreadableOutputs) {
    // "ok" must be a real boolean, so "true" and 1 fail. Nothing but white space may stand around
    // the single object, so a log line before it or an x after it fails. A repeated member fails
    // even when both values agree, and a byte that isn't UTF-8 fails even inside the extra member
    // "x". The last row is well formed but lacks "running", which a status reply must have.
    for (std::string_view out : {"", " \n\t ", "log line\n{\"ok\":true,\"running\":true}",
                                 R"({"ok":"true","running":true})", R"({"ok":1,"running":true})",
                                 R"({"ok":null})", R"({"running":true})", R"([true])", "true",
                                 R"({"ok":true,"running":true}{"ok":true})", R"({"ok":true,"running":true}x)",
                                 "{\"ok\":true,\"running\":true,\"x\":\"\xff\"}", R"({"ok":true,"ok":true,"running":true})",
                                 R"({"ok":true,"running":true,"running":false})", R"({"ok":true,"running":null})",
                                 R"({"ok":true,"running":"yes"})", R"({"ok":true})"}) {
        auto reply = status_of(out);
        // Stops the test here if the parse succeeded, because the next line asks for an error that
        // a good reply doesn't hold.
        ASSERT_FALSE(reply) << out;
        EXPECT_EQ(reply.error(), kUnreadableReply) << out;
    }
}

TEST(Envelope, WhiteSpaceAroundAndExtraMembersAreFine) {
    // The no-break space U+00A0 isn't white space in JSON, so the parser has to trim more than
    // JSON itself allows. A "code" and "message" beside "ok":true don't turn the reply into a
    // refusal.
    auto reply = status_of("\n\u00a0 {\"ok\":true,\"running\":true,\"code\":\"busy\",\"message\":\"m\",\"executionMode\":"
                           "\"Anything\",\"startedAt\":null} \r\n");
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->running);
    EXPECT_EQ(reply->executionMode, "Anything");
    // A null "startedAt" reads as absent, whereas a null "running" makes the reply unreadable in
    // the test above. Only the optional member may be null.
    EXPECT_FALSE(reply->startedAt);
}

TEST(Refusals, CodesMessagesAndTheModeUnchosenRewrite) {
    // One refusal can end in two different codes, depending on which run received it, so each
    // output carries both expected errors.
    struct Case {
        const char* out;
        base::CommandError lifecycle;  // ensure, status, stop
        base::CommandError set_mode;
    };
    // Codes match by exact case, so "BUSY" falls back to "start_failed", as does the number 5.
    // Messages are trimmed: "  Busy now.  " becomes "Busy now.". For lifecycle runs "mode_refused"
    // turns into "mode_unchosen" only when "executionMode" is present and null; with "none", or
    // with the member missing, the code stays. Set-mode has neither code in its list and gives
    // "start_failed" in all three cases.
    const Case cases[] = {
        {R"({"ok":false})", command_error("start_failed", kNoReason), command_error("start_failed", kNoReason)},
        {R"({"ok":false,"code":"busy","message":"  Busy now.  "})", command_error("busy", "Busy now."),
         command_error("start_failed", "Busy now.")},
        {R"({"ok":false,"code":"BUSY","message":"x"})", command_error("start_failed", "x"),
         command_error("start_failed", "x")},
        {R"({"ok":false,"code":"bad_usage","message":"No."})", command_error("start_failed", "No."),
         command_error("bad_usage", "No.")},
        {R"({"ok":false,"code":5,"message":"   "})", command_error("start_failed", kNoReason),
         command_error("start_failed", kNoReason)},
        {R"({"ok":false,"code":"mode_refused","message":"m","executionMode":null})",
         command_error("mode_unchosen", "m"), command_error("start_failed", "m")},
        {R"({"ok":false,"code":"mode_refused","message":"m","executionMode":"none"})",
         command_error("mode_refused", "m"), command_error("start_failed", "m")},
        {R"({"ok":false,"code":"mode_refused","message":"m"})", command_error("mode_refused", "m"),
         command_error("start_failed", "m")},
        {R"({"ok":false,"code":"runtime_missing","message":7})", command_error("runtime_missing", kNoReason),
         command_error("runtime_missing", kNoReason)},
        {R"({"ok":false,"code":"sandbox_unavailable","message":"s"})", command_error("sandbox_unavailable", "s"),
         command_error("start_failed", "s")},
    };
    for (const Case& c : cases) {
        auto lifecycle = status_of(c.out);
        ASSERT_FALSE(lifecycle) << c.out;
        EXPECT_EQ(lifecycle.error(), c.lifecycle) << c.out;
        // The same text goes through the set-mode parser, where only the codes in kModeCodes
        // survive.
        auto set_mode = reply_mode_of(c.out);
        ASSERT_FALSE(set_mode) << c.out;
        EXPECT_EQ(set_mode.error(), c.set_mode) << c.out;
    }
    // "busy" is kept by ensure's parser too.
    EXPECT_EQ(parse_daemon_reply<tirzo_daemon::EnsuredWire>(R"({"ok":false,"code":"busy","message":"b"})").error(),
              command_error("busy", "b"));
}

// Builds a complete ensure reply around one address. Both arguments are pasted in without
// escaping, so listen must hold no quote or backslash, and extra must start with a comma because
// it lands just before the closing brace.
std::string ensured(std::string_view listen, std::string_view extra = "") {
    return std::string(R"({"ok":true,"listen":")") + std::string(listen) +
           R"(","password":"pw","startedAt":"t","started":true,"executionMode":"none","clients":"/d/clients")" +
           std::string(extra) + "}";
}

TEST(Ensured, ReachabilityTable) {
    struct Case {
        // Owns its text: ensured() returns a temporary string, and a view of it would dangle once
        // the table is built.
        std::string out;
        bool reachable;
    };
    const Case cases[] = {
        {ensured("127.0.0.1:4000"), true},
        {ensured("127.0.0.2:4000"), true},
        {ensured("127.255.255.254:1"), true},
        {ensured("[::1]:4000"), true},
        {ensured("0.0.0.0:4000"), false},
        {ensured("localhost:4000"), false},
        {ensured("10.0.0.1:4000"), false},
        {ensured("127.0.0.1:0"), false},
        {ensured("[::1]:0"), false},
        {ensured("[::]:4000"), false},
        {ensured("[::ffff:127.0.0.1]:4000"), false},
        {ensured("::1:4000"), false},
        {ensured(" 127.0.0.1:4000"), false},
        {ensured("127.0.0.1:4000 "), false},
        {ensured("127.0.0.1"), false},
        {ensured("127.0.0.1:65536"), false},
        {ensured("127.1:4000"), false},
        {ensured("127.0.0.01:4000"), false},
        {ensured("[fe80::1%lo]:4000"), false},
        {R"({"ok":true,"listen":"127.0.0.1:1","password":"","startedAt":"t","started":true,"executionMode":"none","clients":"/c"})",
         false},
        {R"({"ok":true,"listen":"127.0.0.1:1","password":" ","startedAt":"t","started":true,"executionMode":"none","clients":"/c"})",
         true},
        {R"({"ok":true,"listen":"127.0.0.1:1","password":"p","startedAt":"t","started":true,"executionMode":"none","clients":"c"})",
         false},
    };
    for (const Case& c : cases) {
        auto reply = parse_daemon_reply<tirzo_daemon::EnsuredWire>(c.out);
        EXPECT_EQ(bool(reply), c.reachable) << c.out;
        if (!reply) {
            // These replies are well formed, so failing the check must give the unreachable error
            // and not the unreadable one, even for an address with no port.
            EXPECT_EQ(reply.error(), kUnreachable) << c.out;
        }
    }
}

TEST(Ensured, ModesNoticesAndWarnings) {
    auto reply = parse_daemon_reply<tirzo_daemon::EnsuredWire>(
        ensured("127.0.0.1:1", R"(,"executionMode":"os_sandbox","notice":"  ","warning":" keep me ")"));
    // executionMode is given twice there: the whole reply is unreadable.
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), kUnreadableReply);

    // Leaves out both "executionMode" and the closing brace, so with() can add the mode exactly
    // once and then close the object.
    std::string base_text = R"({"ok":true,"listen":"127.0.0.1:1","password":"p","startedAt":"t","started":false,"clients":"/c")";
    auto with = [&](std::string_view tail) { return base_text + std::string(tail) + "}"; };
    // The mode may also be an object whose one key is the mode's name and whose value is null. It
    // reads the same as the plain string.
    auto good = parse_daemon_reply<tirzo_daemon::EnsuredWire>(
        with(R"(,"executionMode":{"os_sandbox":null},"notice":"  ","warning":" keep me ")"));
    ASSERT_TRUE(good);
    EXPECT_EQ(good->executionMode, tirzo_daemon::ExecutionMode::os_sandbox);
    // A notice of blanks only counts as none, while the warning on the next line keeps its outer
    // spaces.
    EXPECT_FALSE(good->notice);
    EXPECT_EQ(good->warning, " keep me ");
    // Ensure accepts only mode names it knows, in exact case. A null mode isn't taken as "not
    // chosen" here; it makes the whole reply unreadable.
    for (std::string_view mode : {R"("NONE")", R"("sandbox")", "null", "1"})
        EXPECT_EQ(parse_daemon_reply<tirzo_daemon::EnsuredWire>(with(",\"executionMode\":" + std::string(mode))).error(),
                  kUnreadableReply)
            << mode;
    // Status and set-mode take any mode text.
    auto mode = reply_mode_of(R"({"ok":true,"executionMode":"NONE","chosen":true})");
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->executionMode, "NONE");
}

TEST(Forgotten, OnlyAnUnsigned32BitInteger) {
    EXPECT_EQ(forgotten_of(R"({"ok":true,"forgotten":4294967295})")->forgotten, 4294967295u);
    EXPECT_EQ(forgotten_of(R"({"ok":true,"forgotten":0})")->forgotten, 0u);
    // 4294967296 is one more than 32 bits can hold. 2.0 and 1e3 are whole numbers in value but are
    // written as floating point, and that alone rules them out.
    for (std::string_view bad : {"2.5", "-1", "4294967296", "2.0", "1e3", "\"3\"", "null"})
        EXPECT_EQ(forgotten_of(R"({"ok":true,"forgotten":)" + std::string(bad) + "}").error(), kUnreadableReply) << bad;
}

TEST(OwnSignInStatus, MissingSignedInIsUnknownAndAMissingProviderIsUnreadable) {
    std::string_view codes[] = {"runtime_missing", "bad_usage"};
    auto read = [&](std::string_view out) {
        return tirzo_daemon::parse_agent_reply<tirzo_daemon::OwnSignInStatusReply>(out, codes, "start_failed");
    };
    // Here "codex" is an object without "signedIn", which is a valid answer meaning unknown.
    auto reply = read(R"({"ok":true,"claude":{"signedIn":true},"codex":{}})");
    ASSERT_TRUE(reply);
    // Unknown is written out as an explicit null, so whoever reads the result still finds both
    // providers with a "signedIn" member.
    EXPECT_EQ(tirzo_daemon::write_own_sign_in_status(*reply),
              R"({"claude":{"signedIn":true},"codex":{"signedIn":null}})");
    // Unknown is allowed only inside a provider's object. A missing provider, a null one, or a
    // "signedIn" that isn't a boolean makes the whole reply unreadable.
    EXPECT_EQ(read(R"({"ok":true,"claude":{"signedIn":true}})").error(), kUnreadableReply);
    EXPECT_EQ(read(R"({"ok":true,"claude":{"signedIn":"yes"},"codex":{}})").error(), kUnreadableReply);
    EXPECT_EQ(read(R"({"ok":true,"claude":null,"codex":{}})").error(), kUnreadableReply);
    EXPECT_EQ(read(R"({"ok":false,"code":"bad_usage","message":"Use it right."})").error(),
              command_error("bad_usage", "Use it right."));
    // "busy" isn't in this run's list, so the code falls back while the message is kept.
    EXPECT_EQ(read(R"({"ok":false,"code":"busy","message":"b"})").error(), command_error("start_failed", "b"));
}

}  // namespace
