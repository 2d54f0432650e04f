// The grant ledger: records, digests, issuing, decisions, matching and revocation.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "broker_fixture.hpp"
#include "support/temp_dir.hpp"
#include "zorva/base/json.hpp"

// POSIX leaves this declaration to the program. It stands outside the unnamed namespace because it
// must refer to the C library's global variable.
extern char** environ;

namespace {

using namespace broker;
using broker_test::at;
using broker_test::issue_input;
using broker_test::kT0;
using broker_test::scope_input;

// The clock is declared before the ledger because the ledger's initializer uses it. Both share the
// one object, so moving the clock changes the time the ledger sees.
struct Ledger {
    std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>(kT0);
    GrantLedger ledger = new_grant_ledger(std::string(kBrokerIssuerName), clock);

    GrantRecord issue(IssueGrantScopeInput in, std::string plan = "plan-1") {
        auto grant = issue_grant(ledger, issue_input(std::move(in), std::move(plan)));
        // EXPECT instead of ASSERT, as the function returns a value. After a failure the caller
        // gets an empty record and carries on.
        EXPECT_TRUE(grant.has_value());
        return grant.value_or(GrantRecord{});
    }
};

// Captures the denial lines instead of stderr.
std::vector<std::string>& denials() {
    // Reached through a function so that the sink lambda needs no captures.
    static std::vector<std::string> lines;
    return lines;
}
// Keep one alive for the length of a test that checks denial lines. The constructor empties the
// list, so lines from earlier tests do not count, and the destructor takes the lambda out again.
struct CaptureDenials {
    CaptureDenials() {
        denials().clear();
        set_denial_sink_for_testing([](std::string_view line) { denials().emplace_back(line); });
    }
    ~CaptureDenials() { set_denial_sink_for_testing(nullptr); }
};

// ---- records ----------------------------------------------------------------------------------

TEST(GrantRecords, GoldenJsonOfEachRecord) {
    // Filled in by hand, so no id or time is generated and the text is fixed. contractVersion is
    // never assigned here; its default supplies the value in the JSON.
    GrantRecord g;
    g.grantId = "lgr_00112233445566778899aabbccddeeff";
    g.accountRef = "a";
    g.deviceRef = "d";
    g.planWorkspaceRef = "p";
    g.action = "browser_control";
    g.resourceScope = {"browser_origin", "https://x.test"};
    g.issuedBy = "me";
    g.persistence = "once";
    g.issuedAt = "2025-01-01T00:00:00.000Z";
    g.expiresAt = "2025-01-01T00:01:00.000Z";
    g.receiptHash = "sha256:ab";
    // Twelve keys without the optional ones.
    EXPECT_EQ(to_json(g),
              R"({"contractVersion":"zorva-local.grant.v1","grantId":"lgr_00112233445566778899aabbccddeeff",)"
              R"("accountRef":"a","deviceRef":"d","planWorkspaceRef":"p","action":"browser_control",)"
              R"("resourceScope":{"kind":"browser_origin","value":"https://x.test"},"issuedBy":"me",)"
              R"("persistence":"once","issuedAt":"2025-01-01T00:00:00.000Z",)"
              R"("expiresAt":"2025-01-01T00:01:00.000Z","receiptHash":"sha256:ab"})");
    // Counts top-level keys, so resourceScope is one key despite its two members.
    auto twelve = base::json::parse(to_json(g));
    EXPECT_EQ(twelve->as_object().size(), 12u);

    // The seven optional keys are written at their own places among the required ones, not added
    // at the end, which the golden text below pins.
    g.pathSubscope = "src";
    g.networkDestination = "n";
    g.parentGrantId = "lgr_p";
    g.boundSessionId = "s";
    g.requestFingerprintHash = "sha256:f";
    g.revokedAt = "2025-01-01T00:00:30.000Z";
    g.revocationReason = "why";
    EXPECT_EQ(to_json(g),
              R"({"contractVersion":"zorva-local.grant.v1","grantId":"lgr_00112233445566778899aabbccddeeff",)"
              R"("accountRef":"a","deviceRef":"d","planWorkspaceRef":"p","action":"browser_control",)"
              R"("resourceScope":{"kind":"browser_origin","value":"https://x.test"},"pathSubscope":"src",)"
              R"("networkDestination":"n","parentGrantId":"lgr_p","issuedBy":"me","persistence":"once",)"
              R"("boundSessionId":"s","requestFingerprintHash":"sha256:f","issuedAt":"2025-01-01T00:00:00.000Z",)"
              R"("expiresAt":"2025-01-01T00:01:00.000Z","revokedAt":"2025-01-01T00:00:30.000Z",)"
              R"("revocationReason":"why","receiptHash":"sha256:ab"})");

    GrantDecisionRecord r;
    r.requestId = "vorlan:broker-decision:opaque";
    r.sessionId = "s";
    r.turnId = "t";
    r.toolCallId = "c";
    r.action = "nope";
    r.outcome = "denied";
    r.decidedBy = "me";
    r.decidedAt = "2025-01-01T00:00:00.000Z";
    r.reason = "grant_decision_invalid_input";
    // A missing grantId is written as null and an empty fingerprint as "", but a missing reason
    // drops its key, as the last check of this test shows.
    const std::string receipt =
        R"({"contractVersion":"zorva-local.grant.v1","requestId":"vorlan:broker-decision:opaque","sessionId":"s",)"
        R"("turnId":"t","toolCallId":"c","action":"nope","outcome":"denied","grantId":null,)"
        R"("requestFingerprintHash":"","decidedBy":"me","decidedAt":"2025-01-01T00:00:00.000Z",)"
        R"("reason":"grant_decision_invalid_input"})";
    EXPECT_EQ(to_json(r), receipt);
    // Without a grant the reply has no "granted" key at all, not a null one.
    EXPECT_EQ(to_json(GrantDecisionReply{r, std::nullopt}), R"({"receipt":)" + receipt + "}");

    r.outcome = "allowed";
    r.grantId = g.grantId;
    r.reason.reset();
    EXPECT_EQ(to_json(GrantDecisionReply{r, g}),
              R"({"receipt":)" + to_json(r) + R"(,"granted":)" + to_json(g) + "}");
    EXPECT_EQ(to_json(r).find("reason"), std::string::npos);
}

TEST(GrantRecords, StatusAtTheExactInstants) {
    GrantRecord g;
    g.expiresAt = at(kT0);
    // A grant is live up to but not including its expiry: active at kT0 - 1, expired at kT0.
    EXPECT_EQ(grant_status_at(g, kT0 - 1), GrantStatus::Active);
    EXPECT_EQ(grant_status_at(g, kT0), GrantStatus::Expired);
    g.issuedAt = at(kT0 + 10'000);  // issuedAt in the future is not consulted
    EXPECT_EQ(grant_status_at(g, kT0 - 1), GrantStatus::Active);
    // An expiry that cannot be read counts as expired, even at time 0, so a damaged record never
    // grants anything.
    g.expiresAt = "tomorrow";
    EXPECT_EQ(grant_status_at(g, 0), GrantStatus::Expired);
    g.expiresAt = at(kT0);
    g.revokedAt = at(kT0 - 5);
    // Revocation wins over expiry, and only its presence matters: revokedAt is kT0 - 5, yet the
    // grant is already Revoked when asked about kT0 - 100.
    EXPECT_EQ(grant_status_at(g, kT0 + 1), GrantStatus::Revoked);
    EXPECT_EQ(grant_status_at(g, kT0 - 100), GrantStatus::Revoked);
}

// Names are compared whole, so a different case, a hyphen, a trailing space, an extra letter or a
// plural makes a name unknown.
TEST(GrantRecords, NamesAreExactAndCaseSensitive) {
    EXPECT_EQ(parse_grant_action("source_disclosure"), GrantAction::SourceDisclosure);
    for (const char* bad : {"Repository_read", "repository-read", "repository_read ", "", "repository_readx"})
        EXPECT_FALSE(parse_grant_action(bad)) << bad;
    EXPECT_EQ(parse_scope_kind("credential_handle"), ResourceScopeKind::CredentialHandle);
    for (const char* bad : {"repositories", "path", "Repository"}) EXPECT_FALSE(parse_scope_kind(bad)) << bad;
    EXPECT_FALSE(parse_grant_persistence("Once"));
}

TEST(GrantRecords, ReadersRefuseShapesAndAcceptTheArrayForm) {
    // Written without its braces so that each case can add a key before closing the object.
    const std::string base_input =
        R"("action":"repository_read","resourceScope":{"kind":"repository","value":"r"},)"
        R"("persistence":"once","issuedAt":"2025-01-01T00:00:00Z","expiresAt":"2025-01-01T00:01:00Z")";
    struct Case {
        std::string json;
        std::string error;  // empty: accepted
    };
    // An object is read by key, an array by position with null for an absent option, eleven
    // elements in all; ten are refused. Timestamps such as "a" pass because the reader checks only
    // shape and type, and issue_grant judges the dates later.
    const Case cases[] = {
        {"{" + base_input + "}", ""},
        {"{" + base_input + R"(,"pathSubscope":null})", ""},
        {"{" + base_input + R"(,"pathSubscope":"src"})", ""},
        {"{" + base_input + R"(,"extra":1})", "unknown field `extra`"},
        {R"({"action":"repository_read","resourceScope":{"kind":"repository","value":"r"},)"
         R"("issuedAt":"x","expiresAt":"y"})",
         "missing field `persistence`"},
        {"{" + base_input + R"(,"pathSubscope":5})", "invalid type: integer `5`, expected a string"},
        {R"(["repository_read",["repository","r"],null,null,null,null,null,null,"once","a","b"])", ""},
        {R"(["repository_read",["repository","r"],null,null,null,null,null,null,"once","a"])",
         "invalid length 10"},
        {R"({"action":"repository_read","resourceScope":{"kind":"repository","value":"r","x":1},)"
         R"("persistence":"once","issuedAt":"a","expiresAt":"b"})",
         "unknown field `x`"},
    };
    for (const Case& c : cases) {
        auto value = base::json::parse(c.json);
        // The text has to be valid JSON, so that a refusal below can only come from the decoder.
        ASSERT_TRUE(value) << c.json;
        auto decoded = base::json::decode<IssueGrantScopeInput>(*value);
        if (c.error.empty()) {
            EXPECT_TRUE(decoded) << c.json << " " << decoded.error();
        } else {
            ASSERT_FALSE(decoded) << c.json;
            // Only a part of the message is compared, leaving the decoder free to add context
            // around it.
            EXPECT_NE(decoded.error().find(c.error), std::string::npos) << decoded.error();
        }
    }
    // The positions are session, turn, tool call, outcome, requested time and action. Leaving out
    // the last element is refused.
    auto decision = base::json::parse(R"(["s","t","c","allowed","2025-01-01T00:00:00Z","process_spawn"])");
    auto read = base::json::decode<ResolveDecisionScopeInput>(*decision);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->outcome, "allowed");
    EXPECT_EQ(read->action, "process_spawn");
    EXPECT_FALSE(base::json::decode<ResolveDecisionScopeInput>(*base::json::parse(R"(["s","t","c","allowed","x"])")));
}

// ---- digests against an independent computation -------------------------------------------

std::string frame(std::string_view text) {
    // Builds the framing on its own, so the expected digests do not depend on the code under test:
    // the length as eight bytes, highest first, then the text. "acct-1" becomes seven zero bytes,
    // a 6 and the six letters. The lengths keep "ab","c" apart from "a","bc".
    std::string out;
    // A 64-bit value, so that shifting by 56 is valid whatever the width of size_t.
    uint64_t n = text.size();
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
    out += text;
    return out;
}

// `openssl dgst -sha256 -r FILE`, run as a child process; the hex digest it prints.
std::string openssl_sha256(const std::filesystem::path& file) {
    int pipe_fds[2];
    EXPECT_EQ(::pipe(pipe_fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Makes the pipe's write end the child's standard output; the next action closes the read end,
    // which the child has no use for.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    // Needs a name of its own because argv keeps a pointer into it until the spawn call is done.
    std::string path = file.string();
    const char* argv[] = {"openssl", "dgst", "-sha256", "-r", path.c_str(), nullptr};
    pid_t pid = -1;
    // Searches PATH for the program and returns an error number directly instead of setting errno.
    // The cast only fits the C signature.
    int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    EXPECT_EQ(rc, 0);
    std::string out;
    char buffer[256];
    // Reads until end of file, which arrives only once no write end is open. The parent therefore
    // closed its own copy first; otherwise this loop would block forever.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The output starts with the digest, followed by the file name. 32 bytes in hex are 64
    // characters.
    return out.substr(0, 64);
}

std::string digest_of_file_bytes(const support::TempDir& dir, const std::string& name, const std::string& bytes) {
    auto path = dir.path() / name;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before openssl opens it.
    std::ofstream(path, std::ios::binary) << bytes;
    return "sha256:" + openssl_sha256(path);
}

TEST(GrantDigests, ReceiptHashAndFingerprintMatchOpenssl) {
    support::TempDir dir;
    Ledger l;
    IssueGrantScopeInput in = scope_input("repo-1", "workspace");
    // The lower-case letters and the offset are deliberate: the digest covers the text as sent, so
    // one instant written in two ways gives two different hashes.
    in.issuedAt = "2025-01-01t00:00:00+01:00";  // stored and digested as sent
    in.expiresAt = "2025-01-01T02:00:00.5z";
    in.pathSubscope = "not digested";
    GrantRecord grant = l.issue(in);
    EXPECT_EQ(grant.issuedAt, "2025-01-01t00:00:00+01:00");
    EXPECT_EQ(grant.expiresAt, "2025-01-01T02:00:00.5z");
    // Eight fields in a fixed order. The grant id, the scope kind and the path subscope are not
    // among them, so grants that differ only in those share a receipt hash.
    const std::string receipt_bytes = frame("acct-1") + frame("repository_read") + frame("dev-1") +
                                      frame("2025-01-01T02:00:00.5z") + frame("2025-01-01t00:00:00+01:00") +
                                      frame("plan-1") + frame("repo-1") + frame("workspace");
    EXPECT_EQ(grant.receiptHash, digest_of_file_bytes(dir, "receipt.bin", receipt_bytes));
    // The one-letter text "a" is framed as nine bytes.
    EXPECT_EQ(frame("a"), std::string("\0\0\0\0\0\0\0\x01" "a", 9));
    EXPECT_EQ(framed_sha256_digest({"a"}), digest_of_file_bytes(dir, "a.bin", frame("a")));

    ResolveDecisionScopeInput q{"sess", "turn", "call", "allowed", "2025-01-01T00:00:00.000Z", "process_spawn"};
    // A fixed label comes first, then session, turn, call, action and requested time. The outcome
    // is left out, so allowing and denying the same request give the same fingerprint, and a
    // decision either way uses it up.
    const std::string fingerprint_bytes = frame("vorlan-zorva.broker.fingerprint.v1") + frame("sess") +
                                          frame("turn") + frame("call") + frame("process_spawn") +
                                          frame("2025-01-01T00:00:00.000Z");
    // The label has 34 characters, hex 22. The explicit length of 8 is needed because the text
    // contains zero bytes.
    EXPECT_EQ(fingerprint_bytes.substr(0, 8), std::string("\0\0\0\0\0\0\0\x22", 8));
    EXPECT_EQ(request_fingerprint(q), digest_of_file_bytes(dir, "fingerprint.bin", fingerprint_bytes));
    // This helper hashes the plain bytes, with no length in front.
    EXPECT_EQ(fingerprint_digest_text("abc"), digest_of_file_bytes(dir, "abc.bin", "abc"));
}

// ---- issuing ------------------------------------------------------------------------------------

TEST(IssueGrant, ValidatesEveryField) {
    // Each case changes one thing in a valid input, so a refusal can be traced to that change.
    struct Case {
        const char* name;
        std::function<void(GrantIssueInput&)> change;
        bool issued;
    };
    const Case cases[] = {
        {"valid", [](GrantIssueInput&) {}, true},
        {"unknown action", [](GrantIssueInput& i) { i.scope.action = "Repository_read"; }, false},
        {"persistence case", [](GrantIssueInput& i) { i.scope.persistence = "Session"; }, false},
        {"persistence word", [](GrantIssueInput& i) { i.scope.persistence = "forever"; }, false},
        {"scope kind", [](GrantIssueInput& i) { i.scope.resourceScope.kind = "repositories"; }, false},
        {"empty value", [](GrantIssueInput& i) { i.scope.resourceScope.value.clear(); }, false},
        {"empty account", [](GrantIssueInput& i) { i.accountRef.clear(); }, false},
        {"empty plan", [](GrantIssueInput& i) { i.planWorkspaceRef.clear(); }, false},
        {"bad issuedAt", [](GrantIssueInput& i) { i.scope.issuedAt = "2025-13-01T00:00:00Z"; }, false},
        {"bad expiresAt", [](GrantIssueInput& i) { i.scope.expiresAt = "soon"; }, false},
        {"issued equals expiry", [](GrantIssueInput& i) { i.scope.expiresAt = i.scope.issuedAt; }, false},
        {"one ms, long past",
         [](GrantIssueInput& i) {
             i.scope.issuedAt = at(1000);
             i.scope.expiresAt = at(1001);
         },
         true},
    };
    // A new ledger per case, so the check for an empty table speaks of this case alone.
    for (const Case& c : cases) {
        Ledger l;
        GrantIssueInput input = issue_input(scope_input());
        c.change(input);
        auto grant = issue_grant(l.ledger, input);
        EXPECT_EQ(grant.has_value(), c.issued) << c.name;
        if (!grant) {
            EXPECT_EQ(grant_issue_error_code(grant.error()), "grant_issue_invalid_input") << c.name;
            EXPECT_TRUE(l.ledger.grantsById.empty()) << c.name;
        }
    }
    // The last case again, now followed to its end: a grant whose whole lifetime is past is still
    // issued, because issuing compares the two times with each other and not with the clock. It is
    // simply expired from the start.
    Ledger l;
    GrantRecord past = l.issue([] {
        auto in = scope_input();
        in.issuedAt = at(1000);
        in.expiresAt = at(1001);
        return in;
    }());
    EXPECT_EQ(grant_status_at(past, l.clock->now_millis()), GrantStatus::Expired);
}

TEST(IssueGrant, IdsDifferAndReceiptsAgree) {
    Ledger l;
    GrantRecord a = l.issue(scope_input());
    GrantRecord b = l.issue(scope_input());
    // Equal inputs get different ids but the same receipt hash, so the hash cannot serve as a key.
    EXPECT_NE(a.grantId, b.grantId);
    // The prefix is followed by 32 hex digits, that is 16 bytes.
    EXPECT_TRUE(std::regex_match(a.grantId, std::regex("lgr_[0-9a-f]{32}")));
    EXPECT_EQ(a.receiptHash, b.receiptHash);
    EXPECT_EQ(a.issuedBy, kBrokerIssuerName);
    IssueGrantScopeInput named = scope_input();
    // An absent issuer falls back to the ledger's own name, but a present one is used as it is, so
    // "" is not replaced.
    named.issuedBy = "";  // present, even when empty
    EXPECT_EQ(l.issue(named).issuedBy, "");
    // Issuing the same scope again adds a record and does not replace the earlier one.
    EXPECT_EQ(l.ledger.grantsById.size(), 3u);
}

TEST(IssueGrant, ChildSubsetMatrix) {
    // Parent: repo-1, path src, destination api.test, session, expires T0+1h.
    auto parent_input = [] {
        IssueGrantScopeInput p = scope_input("repo-1", "session");
        p.pathSubscope = "src";
        p.networkDestination = "api.test";
        return p;
    };
    // A case starts from a child equal to its parent and changes it. An equal child is refused, so
    // a child has to be narrower in at least one respect and wider in none.
    struct Case {
        const char* name;
        std::function<void(IssueGrantScopeInput&)> change;
        const char* outcome;  // "" issued, else the error code
    };
    // One hour after kT0. A child ending 1 ms earlier counts as narrower, and one ending 1 ms
    // later is refused even though its persistence is narrower.
    const int64_t parent_expiry = kT0 + 3'600'000;
    // Values nest at a slash: "repo-1/src" lies below "repo-1", while "repo-10" only begins with
    // the same letters and is refused. Persistence narrows from device through workspace and
    // session to once. Where a wider field is tested, persistence is often set to once, so that
    // the lack of any narrowing cannot be the cause of the refusal.
    const Case cases[] = {
        {"equal to parent", [](IssueGrantScopeInput&) {}, "grant_issue_child_subset_violation"},
        {"value below", [](IssueGrantScopeInput& c) { c.resourceScope.value = "repo-1/src"; }, ""},
        {"value sibling prefix", [](IssueGrantScopeInput& c) { c.resourceScope.value = "repo-10"; },
         "grant_issue_child_subset_violation"},
        {"path below", [](IssueGrantScopeInput& c) { c.pathSubscope = "src/app"; }, ""},
        {"path elsewhere", [](IssueGrantScopeInput& c) { c.pathSubscope = "lib"; }, "grant_issue_child_subset_violation"},
        {"no path, narrower persistence",
         [](IssueGrantScopeInput& c) {
             c.pathSubscope.reset();
             c.persistence = "once";
         },
         ""},
        {"destination below", [](IssueGrantScopeInput& c) { c.networkDestination = "api.test/v1"; }, ""},
        {"once", [](IssueGrantScopeInput& c) { c.persistence = "once"; }, ""},
        {"session, earlier expiry", [&](IssueGrantScopeInput& c) { c.expiresAt = at(parent_expiry - 1); }, ""},
        {"workspace", [](IssueGrantScopeInput& c) { c.persistence = "workspace"; }, "grant_issue_child_subset_violation"},
        {"device", [](IssueGrantScopeInput& c) { c.persistence = "device"; }, "grant_issue_child_subset_violation"},
        {"later expiry",
         [&](IssueGrantScopeInput& c) {
             c.persistence = "once";
             c.expiresAt = at(parent_expiry + 1);
         },
         "grant_issue_child_subset_violation"},
        {"other action",
         [](IssueGrantScopeInput& c) {
             c.action = "repository_write";
             c.persistence = "once";
         },
         "grant_issue_child_subset_violation"},
        {"other kind",
         [](IssueGrantScopeInput& c) {
             c.resourceScope.kind = "path_subscope";
             c.persistence = "once";
         },
         "grant_issue_child_subset_violation"},
    };
    for (const Case& c : cases) {
        Ledger l;
        GrantRecord parent = l.issue(parent_input());
        IssueGrantScopeInput child = parent_input();
        // Set before the change is applied, so each case still names this parent.
        child.parentGrantId = parent.grantId;
        c.change(child);
        auto grant = issue_grant(l.ledger, issue_input(child));
        if (std::string_view(c.outcome).empty()) {
            EXPECT_TRUE(grant) << c.name;
        } else {
            ASSERT_FALSE(grant) << c.name;
            EXPECT_EQ(grant_issue_error_code(grant.error()), c.outcome) << c.name;
        }
    }
    // A parent without a path subscope refuses any child that names one.
    Ledger l;
    // The child's value is properly narrower, which leaves the path it names as the only ground
    // for refusal.
    GrantRecord bare = l.issue(scope_input("repo-1"));
    IssueGrantScopeInput child = scope_input("repo-1/a");
    child.parentGrantId = bare.grantId;
    child.pathSubscope = "src";
    EXPECT_EQ(issue_grant(l.ledger, issue_input(child)).error(), GrantIssueError::ChildSubsetViolation);
}

TEST(IssueGrant, ParentMustBeLive) {
    Ledger l;
    GrantRecord parent = l.issue(scope_input("repo-1", "session", kT0, kT0 + 1000));
    IssueGrantScopeInput child = scope_input("repo-1/a", "once", kT0, kT0 + 500);
    child.parentGrantId = parent.grantId;
    // The expiry instant itself already counts as not live.
    l.clock->set_millis(kT0 + 1000);  // the parent's expiry instant
    EXPECT_EQ(issue_grant(l.ledger, issue_input(child)).error(), GrantIssueError::ParentNotLive);
    // The clock can be set back because the ledger asks for the time on each call. The child is
    // issued at kT0 + 999 although it ended at kT0 + 500: only the parent has to be live.
    l.clock->set_millis(kT0 + 999);
    EXPECT_TRUE(issue_grant(l.ledger, issue_input(child)));
    (void)revoke_grant(l.ledger, parent.grantId, "gone");
    EXPECT_EQ(issue_grant(l.ledger, issue_input(child)).error(), GrantIssueError::ParentNotLive);
    // An unknown parent gives the same error as a dead one.
    child.parentGrantId = "lgr_unknown";
    EXPECT_EQ(issue_grant(l.ledger, issue_input(child)).error(), GrantIssueError::ParentNotLive);
}

// ---- decisions -----------------------------------------------------------------------------------

GrantDecisionInput decision(std::string outcome = "allowed", std::string action = "process_spawn",
                            int64_t requested = kT0, std::string call = "call-1") {
    // The final "" is the policy revision. Changing the call id changes the fingerprint, which is
    // how tests get many separate requests.
    return GrantDecisionInput{{"sess-1", "turn-1", std::move(call), std::move(outcome), at(requested), std::move(action)},
                              "acct-1", "dev-1", "plan-1", ""};
}

// Builds the registration that a decision must find. The fingerprint is computed from the same
// request, so it agrees with the key the tests store it under, and the scope given here is the one
// a later dispatch has to name.
PendingGrantRegistration registration_for(const GrantDecisionInput& d) {
    PendingGrantRegistration r;
    r.sessionId = d.request.sessionId;
    r.turnId = d.request.turnId;
    r.toolCallId = d.request.toolCallId;
    r.action = d.request.action;
    r.resourceScope = {"process_group", "pg-1"};
    r.requestFingerprintHash = request_fingerprint(d.request);
    r.requestedAt = d.request.requestedAt;
    return r;
}

TEST(GrantDecision, InvalidInputsAreDeniedReceipts) {
    CaptureDenials capture;
    Ledger l;
    // An unknown action is turned away before a fingerprint is made, hence the empty hash and the
    // fixed "opaque" request id. The receipt still repeats the action as sent.
    auto unknown = resolve_grant_decision(l.ledger, decision("allowed", "launch_rockets"));
    EXPECT_EQ(unknown.receipt.requestId, "vorlan:broker-decision:opaque");
    EXPECT_EQ(unknown.receipt.requestFingerprintHash, "");
    EXPECT_EQ(unknown.receipt.action, "launch_rockets");
    EXPECT_EQ(unknown.receipt.reason, "grant_decision_invalid_input");
    EXPECT_EQ(unknown.receipt.decidedAt, at(kT0));
    EXPECT_EQ(unknown.receipt.decidedBy, kBrokerIssuerName);
    ASSERT_EQ(denials().size(), 1u);
    EXPECT_EQ(denials()[0], "vorlan_zorva_grant_decision_denied=grant_decision_invalid_input\n");

    // Here the action is known and only the outcome is wrong. The fingerprint does not depend on
    // the outcome, so it can be filled in.
    auto cased = resolve_grant_decision(l.ledger, decision("Allowed"));
    EXPECT_EQ(cased.receipt.reason, "grant_decision_invalid_input");
    const std::string fingerprint = request_fingerprint(decision("Allowed").request);
    EXPECT_EQ(cased.receipt.requestFingerprintHash, fingerprint);
    // Skips the seven characters of "sha256:" and takes the next 16 hex digits.
    EXPECT_EQ(cased.receipt.requestId, "vorlan:broker-decision:" + fingerprint.substr(7, 16));

    GrantDecisionInput unreadable = decision();
    unreadable.request.requestedAt = "now";
    EXPECT_EQ(resolve_grant_decision(l.ledger, unreadable).receipt.reason, "grant_decision_invalid_input");

    // Well-formed but nothing registered: the same answer every time, nothing remembered.
    for (int i = 0; i < 2; ++i) {
        auto missing = resolve_grant_decision(l.ledger, decision());
        EXPECT_EQ(missing.receipt.reason, "grant_decision_registration_missing");
        EXPECT_FALSE(missing.granted);
    }
    // A refused request is not remembered as decided, so it can still be decided once it is
    // registered.
    EXPECT_TRUE(l.ledger.decidedFingerprints.empty());
    // One entry each for the unknown action, the wrong case and the unreadable time, and two for
    // the missing registration: refusals are logged as well.
    EXPECT_EQ(l.ledger.decisionLog.size(), 5u);
}

TEST(GrantDecision, AllowedOnceGrantThenReplayAndTheGrantIsSpentByOneMatch) {
    CaptureDenials capture;
    Ledger l;
    GrantDecisionInput d = decision();
    // Must be in place before the decision, which otherwise ends with "registration missing" as in
    // the test above.
    l.ledger.pendingRegistrations[request_fingerprint(d.request)] = registration_for(d);
    l.clock->set_millis(kT0 + 60'000);  // exactly 60,000 ms old: still accepted
    auto reply = resolve_grant_decision(l.ledger, d);
    ASSERT_TRUE(reply.granted);
    EXPECT_EQ(reply.receipt.outcome, "allowed");
    EXPECT_EQ(reply.receipt.grantId, reply.granted->grantId);
    EXPECT_FALSE(reply.receipt.reason);
    EXPECT_EQ(reply.granted->persistence, "once");
    EXPECT_EQ(reply.granted->issuedAt, reply.receipt.decidedAt);
    // The lifetime runs from the decision, not the request: decided at kT0 + 60,000, it lasts
    // another 60,000 ms.
    EXPECT_EQ(reply.granted->expiresAt, at(kT0 + 120'000));
    EXPECT_EQ(reply.granted->boundSessionId, "sess-1");
    EXPECT_EQ(reply.granted->requestFingerprintHash, request_fingerprint(d.request));
    EXPECT_EQ(reply.granted->issuedBy, reply.receipt.decidedBy);
    EXPECT_TRUE(denials().empty());

    // The same request again is refused as a replay, and the grant from the first decision stays
    // usable.
    EXPECT_EQ(resolve_grant_decision(l.ledger, d).receipt.reason, "grant_decision_replay_rejected");

    GrantDispatchContext context{"acct-1", "dev-1", "plan-1", std::nullopt};
    GrantDispatchScope scope{"process_group", "pg-1"};
    scope.action = GrantAction::ProcessSpawn;
    // The grant is bound to a session and a fingerprint, so a dispatch naming neither finds
    // nothing. The failed try does not spend the grant, as the match after it shows.
    EXPECT_EQ(match_live_grant(l.ledger, context, scope).error(), "no_live_grant_matches_dispatch_scope");
    scope.sessionId = "sess-1";
    scope.requestFingerprintHash = request_fingerprint(d.request);
    EXPECT_EQ(match_live_grant(l.ledger, context, scope), reply.granted->grantId);
    EXPECT_EQ(match_live_grant(l.ledger, context, scope).error(), "no_live_grant_matches_dispatch_scope");
    EXPECT_TRUE(l.ledger.grantsById.empty());
}

TEST(GrantDecision, WindowPolicyAndDeniedOutcome) {
    CaptureDenials capture;
    {
        Ledger l;
        GrantDecisionInput d = decision();
        l.ledger.pendingRegistrations[request_fingerprint(d.request)] = registration_for(d);
        // One millisecond past the limit accepted in the previous test.
        l.clock->set_millis(kT0 + 60'001);
        EXPECT_EQ(resolve_grant_decision(l.ledger, d).receipt.reason, "grant_decision_fingerprint_expired");
        EXPECT_EQ(l.ledger.pendingRegistrations.size(), 1u);  // stays pending
    }
    {
        Ledger l;
        GrantDecisionInput d = decision();
        auto r = registration_for(d);
        // The registration carries a revision while the decision's is empty, and the two must
        // agree.
        r.policyRevision = "rev-1";
        l.ledger.pendingRegistrations[r.requestFingerprintHash] = r;
        EXPECT_EQ(resolve_grant_decision(l.ledger, d).receipt.reason, "grant_decision_policy_revision_mismatch");
    }
    {
        Ledger l;
        GrantDecisionInput d = decision("denied");
        l.ledger.pendingRegistrations[request_fingerprint(d.request)] = registration_for(d);
        auto reply = resolve_grant_decision(l.ledger, d);
        EXPECT_EQ(reply.receipt.reason, "Client denied the permission request");
        // A denial uses up the registration and records the fingerprint, so the same request
        // cannot be allowed afterwards.
        EXPECT_TRUE(l.ledger.pendingRegistrations.empty());
        EXPECT_EQ(l.ledger.decidedFingerprints.size(), 1u);
        EXPECT_EQ(denials().back(), "vorlan_zorva_grant_decision_denied=Client denied the permission request\n");
    }
    {
        // Empty plan workspace with a project and a revision: a scoped single-use entry.
        Ledger l;
        GrantDecisionInput d = decision();
        d.planWorkspaceRef = "";
        d.policyRevision = "rev-1";
        auto r = registration_for(d);
        r.policyRevision = "rev-1";
        r.projectRef = "proj-1";
        l.ledger.pendingRegistrations[r.requestFingerprintHash] = r;
        auto reply = resolve_grant_decision(l.ledger, d);
        ASSERT_TRUE(reply.receipt.grantId);
        // The receipt names a grant id, but no grant record is returned: the entry lives in
        // scopedGrants, not in the ordinary grant table.
        EXPECT_FALSE(reply.granted);
        ASSERT_EQ(l.ledger.scopedGrants.size(), 1u);
        // With no plan workspace, the project reference ties the dispatch to the entry; session,
        // fingerprint and policy revision are supplied to match as well.
        GrantDispatchContext context{"acct-1", "dev-1", "", "proj-1"};
        GrantDispatchScope scope{"process_group", "pg-1"};
        scope.action = GrantAction::ProcessSpawn;
        scope.sessionId = "sess-1";
        scope.requestFingerprintHash = r.requestFingerprintHash;
        scope.policyRevision = "rev-1";
        l.clock->set_millis(kT0 + 59'999);
        EXPECT_EQ(match_live_grant(l.ledger, context, scope), *reply.receipt.grantId);
        // The first match spent the entry, so an identical dispatch now fails.
        EXPECT_FALSE(match_live_grant(l.ledger, context, scope));
    }
}

TEST(GrantDecision, LogEvictsAt513AndReplaySetAt1025) {
    CaptureDenials capture;
    Ledger l;
    // An unknown action is enough to add a log entry, and the number in the call id shows which
    // entries remain.
    for (int i = 0; i < 513; ++i) (void)resolve_grant_decision(l.ledger, decision("allowed", "bogus", kT0, std::to_string(i)));
    ASSERT_EQ(l.ledger.decisionLog.size(), 512u);
    // The log holds 512, so the 513th entry pushes out the oldest, call "0", and call "1" moves to
    // the front.
    EXPECT_EQ(l.ledger.decisionLog.front().toolCallId, "1");
    EXPECT_EQ(l.ledger.decisionLog.back().toolCallId, "512");

    Ledger r;
    for (int i = 0; i < 1025; ++i) {
        GrantDecisionInput d = decision("denied", "process_spawn", kT0, std::to_string(i));
        // Each decision needs its own registration, because the one before it has been consumed.
        r.ledger.pendingRegistrations[request_fingerprint(d.request)] = registration_for(d);
        EXPECT_EQ(resolve_grant_decision(r.ledger, d).receipt.reason, "Client denied the permission request");
    }
    EXPECT_EQ(r.ledger.decidedFingerprints.size(), 1024u);
    // The set answers whether a fingerprint was decided and the queue keeps the order for
    // eviction, so both must stay the same size.
    EXPECT_EQ(r.ledger.replayQueue.size(), 1024u);
    GrantDecisionInput first = decision("denied", "process_spawn", kT0, "0");
    GrantDecisionInput second = decision("denied", "process_spawn", kT0, "1");
    EXPECT_FALSE(r.ledger.decidedFingerprints.contains(request_fingerprint(first.request)));
    // Its registration was consumed long ago, yet the answer is "replay" and not "registration
    // missing", so the replay check comes first.
    EXPECT_EQ(resolve_grant_decision(r.ledger, second).receipt.reason, "grant_decision_replay_rejected");
    // The evicted one can be decided again once its registration is back.
    r.ledger.pendingRegistrations[request_fingerprint(first.request)] = registration_for(first);
    EXPECT_EQ(resolve_grant_decision(r.ledger, first).receipt.reason, "Client denied the permission request");
}

TEST(GrantDecision, ReasonsAreCutToFiveHundredTwelveCharacters) {
    Ledger l;
    GrantDecisionInput d = decision();
    auto r = build_grant_decision(l.ledger, d, "", at(kT0), "denied", std::nullopt, std::string(600, 'x'));
    EXPECT_EQ(r.reason, std::string(512, 'x'));
    // The letter takes two bytes in UTF-8, so this text has 512 characters but 1,024 bytes. It
    // comes back whole: the limit counts characters, and a cut never falls inside one.
    std::string wide;
    for (int i = 0; i < 512; ++i) wide += "\u00e9";
    EXPECT_EQ(build_grant_decision(l.ledger, d, "", at(kT0), "denied", std::nullopt, wide).reason, wide);
    // The short form needs 16 digits after the prefix; with 15, or with no digest at all, the id
    // is the fixed one.
    EXPECT_EQ(decision_request_id("sha256:" + std::string(15, 'a')), "vorlan:broker-decision:opaque");
    EXPECT_EQ(decision_request_id("sha256:" + std::string(16, 'a')), "vorlan:broker-decision:" + std::string(16, 'a'));
    EXPECT_EQ(decision_request_id(""), "vorlan:broker-decision:opaque");
}

// ---- matching --------------------------------------------------------------------------------------

GrantDispatchScope repo_scope(std::string value = "repo-1") {
    GrantDispatchScope s{"repository", std::move(value)};
    s.action = GrantAction::RepositoryRead;
    return s;
}
// These references are the ones issue_input puts into grants, so a mismatch in a test comes from
// what that test changes.
const GrantDispatchContext kContext{"acct-1", "dev-1", "plan-1", std::nullopt};

TEST(MatchLiveGrant, CoversExactlyWhatWasGranted) {
    Ledger l;
    // An empty value or an unknown kind is reported as incomplete, which differs from the error
    // for a complete scope that no grant covers.
    GrantDispatchScope empty{"browser_origin", ""};
    EXPECT_EQ(match_live_grant(l.ledger, kContext, empty).error(), "dispatch_scope_incomplete");
    EXPECT_EQ(match_live_grant(l.ledger, kContext, GrantDispatchScope{"repositories", "r"}).error(),
              "dispatch_scope_incomplete");

    GrantRecord session = l.issue(scope_input("repo-1", "session", kT0, kT0 + 1000));
    IssueGrantScopeInput with_path = scope_input("repo-2");
    with_path.pathSubscope = "src";
    GrantRecord path = l.issue(with_path);

    // A session grant is not used up, so repeated matches return the same id.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(match_live_grant(l.ledger, kContext, repo_scope()), session.grantId);
    // A dispatch must name the granted value exactly. "repo-1/src" counts as below "repo-1" when a
    // child grant is issued, but it is not covered when a dispatch is matched.
    EXPECT_FALSE(match_live_grant(l.ledger, kContext, repo_scope("repo-1/src")));
    EXPECT_FALSE(match_live_grant(l.ledger, kContext, repo_scope("repo-2")));  // grant names a path
    GrantDispatchScope in_path = repo_scope("repo-2");
    in_path.pathSubscope = "src";
    EXPECT_EQ(match_live_grant(l.ledger, kContext, in_path), path.grantId);
    GrantDispatchScope other_path = repo_scope("repo-1");
    other_path.pathSubscope = "src";
    EXPECT_FALSE(match_live_grant(l.ledger, kContext, other_path));  // dispatch names a path, grant none
    GrantDispatchScope write = repo_scope();
    write.action = GrantAction::RepositoryWrite;
    EXPECT_FALSE(match_live_grant(l.ledger, kContext, write));

    // Each context differs from the valid one in a single reference, so each reference is shown to
    // matter by itself.
    for (GrantDispatchContext other : {GrantDispatchContext{"acct-2", "dev-1", "plan-1"},
                                       GrantDispatchContext{"acct-1", "dev-2", "plan-1"},
                                       GrantDispatchContext{"acct-1", "dev-1", "plan-2"}})
        EXPECT_FALSE(match_live_grant(l.ledger, other, repo_scope()));
    // The plan named in the scope has to agree as well; a correct context does not make up for it.
    GrantDispatchScope other_plan = repo_scope();
    other_plan.planWorkspaceRef = "plan-2";
    EXPECT_FALSE(match_live_grant(l.ledger, kContext, other_plan));
    // A dispatch that names a policy revision is not covered by a grant issued without one.
    GrantDispatchScope revisioned = repo_scope();
    revisioned.policyRevision = "rev";
    EXPECT_FALSE(match_live_grant(l.ledger, kContext, revisioned));

    l.clock->set_millis(kT0 + 999);
    EXPECT_TRUE(match_live_grant(l.ledger, kContext, repo_scope()));
    l.clock->set_millis(kT0 + 1000);  // the expiry instant
    EXPECT_FALSE(match_live_grant(l.ledger, kContext, repo_scope()));
}

TEST(MatchLiveGrant, OnceGrantsAreSpentAfterOneMatch) {
    Ledger l;
    GrantRecord once = l.issue(scope_input("repo-1", "once"));
    EXPECT_EQ(match_live_grant(l.ledger, kContext, repo_scope()), once.grantId);
    // A spent grant is erased and not marked, so no record of it stays in the table.
    EXPECT_FALSE(l.ledger.grantsById.contains(once.grantId));
    EXPECT_EQ(match_live_grant(l.ledger, kContext, repo_scope()).error(), "no_live_grant_matches_dispatch_scope");
}

// ---- revocation ------------------------------------------------------------------------------------

TEST(RevokeGrant, DescendantsCarryTheParentsReason) {
    Ledger l;
    GrantRecord parent = l.issue(scope_input("repo-1", "device"));
    // The persistence steps down from device through workspace to session, so each child is
    // narrower than its parent and can be issued.
    auto child_of = [&](const GrantRecord& p, std::string value, std::string persistence) {
        IssueGrantScopeInput in = scope_input(std::move(value), std::move(persistence));
        in.parentGrantId = p.grantId;
        return l.issue(in);
    };
    GrantRecord child = child_of(parent, "repo-1/a", "workspace");
    GrantRecord sibling = child_of(parent, "repo-1/b", "workspace");
    GrantRecord grandchild = child_of(child, "repo-1/a/x", "session");

    // A different time from the later revocation, so the two can be told apart.
    l.clock->set_millis(kT0 + 5);
    auto leaf = revoke_grant(l.ledger, grandchild.grantId, "leaf");
    EXPECT_EQ(leaf.count, 1u);
    EXPECT_FALSE(l.ledger.grantsById[child.grantId].revokedAt);  // revoking a child leaves the parent

    l.clock->set_millis(kT0 + 10);
    const std::string reason = std::string(600, 'r');
    auto result = revoke_grant(l.ledger, parent.grantId, reason);
    // Parent, child and sibling. The grandchild was revoked before, so it is neither counted again
    // nor given a new reason.
    EXPECT_EQ(result.count, 3u);
    ASSERT_EQ(result.revokedGrantIds.size(), 3u);
    EXPECT_EQ(result.revokedGrantIds[0], parent.grantId);
    for (const auto& id : {parent.grantId, child.grantId, sibling.grantId}) {
        // The whole family gets one time and one reason, cut from 600 to 512 characters, with the
        // parent's id first in the list.
        EXPECT_EQ(l.ledger.grantsById[id].revokedAt, at(kT0 + 10));
        EXPECT_EQ(l.ledger.grantsById[id].revocationReason, std::string(512, 'r'));
    }
    EXPECT_EQ(l.ledger.grantsById[grandchild.grantId].revocationReason, "leaf");
    EXPECT_EQ(revoke_grant(l.ledger, parent.grantId, "again").count, 0u);
    EXPECT_EQ(revoke_grant(l.ledger, "lgr_unknown", "x").count, 0u);

    // An already revoked parent still reaches a live grandchild issued before its revocation.
    Ledger m;
    GrantRecord p2 = m.issue(scope_input("r", "device"));
    IssueGrantScopeInput c2in = scope_input("r/a", "workspace");
    c2in.parentGrantId = p2.grantId;
    GrantRecord c2 = m.issue(c2in);
    IssueGrantScopeInput g2in = scope_input("r/a/b", "session");
    g2in.parentGrantId = c2.grantId;
    GrantRecord g2 = m.issue(g2in);
    // Written straight into the record, because revoke_grant would have revoked the grandchild
    // along with it.
    m.ledger.grantsById[c2.grantId].revokedAt = at(kT0);  // revoked without its children
    m.ledger.grantsById[p2.grantId].revokedAt = at(kT0);
    auto again = revoke_grant(m.ledger, p2.grantId, "late");
    // Only the grandchild is newly revoked. The walk goes on through the two revoked ancestors
    // without counting them; stopping at the first would leave a live grant below a dead parent.
    EXPECT_EQ(again.count, 1u);
    EXPECT_EQ(again.revokedGrantIds, std::vector<std::string>{g2.grantId});
}

TEST(RevokeAll, CountsFamiliesOnceAndEmptiesTheTables) {
    Ledger l;
    EXPECT_EQ(revoke_grants_with_reason(l.ledger, "sign_out"), 0u);
    GrantRecord parent = l.issue(scope_input("repo-1", "device"));
    IssueGrantScopeInput c = scope_input("repo-1/a", "session");
    c.parentGrantId = parent.grantId;
    GrantRecord child = l.issue(c);
    // Ended 5 ms before the ledger's current time, so it is in the table but not live.
    GrantRecord expired = l.issue(scope_input("repo-9", "session", kT0 - 10, kT0 - 5));
    l.ledger.pendingRegistrations["fp"] = PendingGrantRegistration{};
    l.ledger.grantPolicyRevisions[parent.grantId] = "rev";
    ScopedGrantEntry live;
    live.expiresAtMs = kT0 + 1;
    ScopedGrantEntry dead;
    // Expires exactly now, which already counts as dead, while the live entry has 1 ms left.
    dead.expiresAtMs = kT0;
    l.ledger.scopedGrants["lgr_live"] = live;
    l.ledger.scopedGrants["lgr_dead"] = dead;

    // The child is counted once, although it is reachable both by itself and through its parent.
    // The expired grant and the dead entry are not counted.
    EXPECT_EQ(revoke_grants_with_reason(l.ledger, "context_rebind"), 3u);  // 2 grants + 1 live scoped entry
    EXPECT_TRUE(l.ledger.pendingRegistrations.empty());
    EXPECT_TRUE(l.ledger.grantPolicyRevisions.empty());
    // Dead entries are removed too, even though only the live one was counted.
    EXPECT_TRUE(l.ledger.scopedGrants.empty());
    EXPECT_EQ(l.ledger.grantsById[child.grantId].revocationReason, "context_rebind");
    EXPECT_FALSE(l.ledger.grantsById[expired.grantId].revokedAt);  // not live, so not revoked by revoke-all
    // Nothing live is left, so a repeat returns 0.
    EXPECT_EQ(revoke_grants_with_reason(l.ledger, "again"), 0u);
}

}  // namespace
