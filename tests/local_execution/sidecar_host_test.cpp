// The sidecar host protocol against the fake host: real children, the real pipes, every
// run's limits at their edges, replies that break the envelope, hosts that exit unread,
// answer and linger, or never end; and the session mode's lines and its close.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/live_processes.hpp"
#include "support/temp_dir.hpp"
#include "zorva/base/json.hpp"
#include "zorva/broker/custodian.hpp"
#include "zorva/broker/executable_pin.hpp"
#include "zorva/local_execution/sidecar_host.hpp"

namespace {

namespace fs = std::filesystem;
using namespace local_execution;
using HostEnvNames = std::vector<std::string>;

const fs::path kStandInHost = ZORVA_FAKE_SIDECAR_HOST;

// Binary mode keeps every byte, which the exact comparisons of host input need. A file that can't
// be opened gives an empty string.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return std::move(out).str();
}

// No child of this process is left, running or as a zombie.
using support::no_children_left;

// Talks to the fake host through environment variables and files, as the host is a separate
// process that inherits our environment. Those variables belong to the whole process, so two
// fixtures alive at once would overwrite each other. The directory is declared first because the
// other paths are built from it, and it is removed last.
struct HostFixture {
    support::TempDir dir;
    fs::path markers = dir.path() / "markers";
    fs::path log = dir.path() / "host.log";
    fs::path output = dir.path() / "output";
    HostEnvNames names;
    SidecarHostProgram host;

    HostFixture() {
        fs::create_directory(markers);
        set("FAKE_SIDECAR_HOST_MARKERS", markers.native());
        set("FAKE_SIDECAR_HOST_LOG", log.native());
        set("FAKE_SIDECAR_HOST_OUTPUT", output.native());
        // The program holds an open descriptor beside the path. It is shared, so copies of the
        // host keep the same descriptor open.
        auto pinned = broker::pin_executable_open(kStandInHost);
        EXPECT_TRUE(pinned.has_value());
        host = SidecarHostProgram{kStandInHost, std::make_shared<base::UniqueFd>(std::move(pinned->fd))};
    }
    // Takes every variable back so that no scenario leaks into the next test. A name set twice is
    // listed twice, and unsetting it again does nothing.
    ~HostFixture() {
        for (const auto& name : names) ::unsetenv(name.c_str());
    }
    // Overwrites an earlier value, so a test can switch scenario or padding between two runs of
    // one fixture.
    void set(const std::string& name, const std::string& value) {
        ::setenv(name.c_str(), value.c_str(), 1);
        names.push_back(name);
    }
    void scenario(const std::string& name) { set("FAKE_SIDECAR_HOST_SCENARIO", name); }
    // Replaces the whole reply file. The text may hold {contract} and {requestId}, which the fake
    // host fills in before it answers.
    void reply(const std::string& text) { std::ofstream(output, std::ios::binary) << text; }

    // The pids the host logged under any of KEYS, in the log's order.
    std::vector<int> logged_pids(std::initializer_list<const char*> keys) const {
        std::vector<int> pids;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) {
            // The host logs one JSON object per line. A line that doesn't parse fails the test but
            // is skipped, so the pids from the other lines are still gathered.
            auto parsed = base::json::parse(line);
            EXPECT_TRUE(parsed.has_value()) << line;
            if (!parsed) continue;
            for (const char* key : keys)
                if (const auto* v = parsed->find(key)) pids.push_back(static_cast<int>(*v->as_i64()));
        }
        return pids;
    }

    // Each start of the host leaves one file in the markers directory. The directory's order isn't
    // specified, so comparing contents is only meaningful after a single start.
    std::vector<std::string> inputs() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(markers)) out.push_back(read_all(entry.path()));
        return out;
    }
    // Counts starts, including those of a host that exits without reading its request.
    size_t starts() const { return inputs().size(); }
};

// A compact request of exactly SIZE bytes for RUN.
std::string request_of_size(HostRun run, size_t size, std::string_view id = "req-1") {
    std::string head = "{\"contractVersion\":\"" + std::string(host_run_spec(run).contract) + "\",\"requestId\":\"" +
                       std::string(id) + "\",\"pad\":\"";
    std::string tail = "\"}";
    // The padding fills what the frame leaves. With the id req-1 the frame takes 51 bytes plus the
    // contract name, so a size of 200 and a 31-byte name leave 118 fillers. SIZE must not be
    // smaller than the frame, as the unsigned subtraction would wrap round.
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// {contract} stays as a placeholder for the host to fill in, so one reply serves runs with
// different contracts. The request id is written out and must match the request's.
std::string ready_view_reply(std::string_view id = "req-1") {
    return std::string(R"({"contractVersion":"{contract}","requestId":")") + std::string(id) +
           R"(","status":"ready","projectionJson":"{}"})";
}

// ---- framing --------------------------------------------------------------------------------

TEST(HostFraming, RequestLimitsAreSentAtTheEdgeAndRefusedUnstartedOneByteBeyond) {
    for (HostRun run :
         {HostRun::RepositoryView, HostRun::SystemMap, HostRun::PlanSourceMaterialize, HostRun::ProviderCatalog}) {
        // A new fixture for each run, so the count of starts begins at zero again.
        HostFixture f;
        f.scenario("template");
        f.reply("{\"contractVersion\":\"{contract}\",\"requestId\":\"{requestId}\",\"status\":\"ready\"}");
        // The limit counts the request alone: a request of exactly this size is sent with one more
        // byte, its line feed.
        size_t limit = host_run_spec(run).requestLimit;
        std::string exact = request_of_size(run, limit);
        auto sent = run_sidecar_host_once(f.host, run, exact);
        ASSERT_TRUE(sent.has_value()) << limit;
        // The host saw the request, exactly one line feed, then the end of its input.
        EXPECT_EQ(f.inputs(), std::vector<std::string>{exact + "\n"});

        // Refused on its size before any process exists, hence the count of starts below stays at
        // one.
        auto refused = run_sidecar_host_once(f.host, run, request_of_size(run, limit + 1));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), HostRunError::ProtocolInvalid);
        EXPECT_EQ(f.starts(), 1u) << "no second start";
        EXPECT_TRUE(no_children_left());
    }
    // The loop takes its limits from the specification and would follow any change to it. These
    // literals hold the figures themselves: 16 KiB and 512 KiB.
    EXPECT_EQ(host_run_spec(HostRun::RepositoryView).requestLimit, 16'384u);
    EXPECT_EQ(host_run_spec(HostRun::SystemMap).requestLimit, 524'288u);
}

TEST(HostFraming, RequestsThatAreNotCompactUtf8TextNeverStartAHost) {
    HostFixture f;
    f.scenario("template");
    // Three ways to be unsendable: a raw line feed, which would split the one-line request; the
    // byte 0xff, which never occurs in UTF-8; and 0xc3, which opens a two-byte character whose
    // second byte is missing.
    for (std::string bad : {std::string("{\"a\":\n1}"), std::string("{\"a\":\"\xff\"}"),
                            std::string("{\"a\":\"\xc3\"}")}) {
        auto refused = run_sidecar_host_once(f.host, HostRun::SystemMap, bad);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), HostRunError::ProtocolInvalid);
    }
    EXPECT_EQ(f.starts(), 0u);
}

TEST(HostFraming, OutputCapsAreAcceptedAtTheEdgeAndRefusedOneByteBeyond) {
    for (HostRun run : {HostRun::SystemMap, HostRun::RepositoryView}) {
        HostFixture f;
        f.scenario("padded");
        f.reply(ready_view_reply());
        size_t cap = host_run_spec(run).outputCap;
        // Has the host pad its reply to this total size, so the output ends exactly on the cap.
        f.set("FAKE_SIDECAR_HOST_PAD_TO", std::to_string(cap));
        std::string request = request_of_size(run, 200);
        auto exact = run_sidecar_host_once(f.host, run, request);
        ASSERT_TRUE(exact.has_value());
        EXPECT_EQ(exact->size(), cap);
        constexpr std::array<std::string_view, 5> members = {"contractVersion", "requestId", "status",
                                                             "projectionJson", "reason"};
        constexpr std::array<std::string_view, 1> payload = {"projectionJson"};
        HostReplyShape shape{members, payload, payload};
        // A reply as large as the cap is not just passed on: it still parses and meets the
        // envelope's rules.
        EXPECT_TRUE(accept_host_reply(*exact, host_run_spec(run).contract, "req-1", {}, shape).has_value());

        // One byte more refuses the whole run. A reply cut off at the cap would have come back as
        // a success, so the error shows that nothing is truncated.
        f.set("FAKE_SIDECAR_HOST_PAD_TO", std::to_string(cap + 1));
        auto beyond = run_sidecar_host_once(f.host, run, request);
        ASSERT_FALSE(beyond.has_value());
        EXPECT_EQ(beyond.error(), HostRunError::ProtocolInvalid);
        EXPECT_TRUE(no_children_left());
    }
    // The caps as plain figures, 2 MiB and 4 MiB, since the loop reads them from the
    // specification.
    EXPECT_EQ(host_run_spec(HostRun::SystemMap).outputCap, 2'097'152u);
    EXPECT_EQ(host_run_spec(HostRun::RepositoryView).outputCap, 4'194'304u);
}

TEST(HostFraming, ExitStatusIsNeverLookedAtAndEmptyOutputIsNoReply) {
    HostFixture f;
    f.scenario("exit3");
    f.reply(ready_view_reply());
    auto answered = run_sidecar_host_once(f.host, HostRun::SystemMap, request_of_size(HostRun::SystemMap, 200));
    ASSERT_TRUE(answered.has_value());
    std::string expected = ready_view_reply();
    // The placeholder is ten characters long, braces included, and the host has put the run's
    // contract in its place.
    expected.replace(expected.find("{contract}"), 10, host_run_spec(HostRun::SystemMap).contract);
    EXPECT_EQ(*answered, expected);

    f.scenario("empty");
    auto empty = run_sidecar_host_once(f.host, HostRun::SystemMap, request_of_size(HostRun::SystemMap, 200));
    // For the run, no output is a success with an empty string. It only becomes a protocol error
    // when the caller passes it to accept_host_reply, so a caller has to make that second step.
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, "");
    constexpr std::array<std::string_view, 4> members = {"contractVersion", "requestId", "status", "reason"};
    EXPECT_EQ(accept_host_reply(*empty, "c", "req-1", {}, HostReplyShape{members, {}, {}}).error(),
              HostRunError::ProtocolInvalid);
    EXPECT_TRUE(no_children_left());
}

TEST(HostFraming, AHostExitingUnreadIsUnavailableAndWeSurvive) {
    HostFixture f;
    f.scenario("unread");
    // More than a pipe holds: the write meets a closed pipe (EPIPE, never SIGPIPE).
    auto unread = run_sidecar_host_once(f.host, HostRun::SystemMap, request_of_size(HostRun::SystemMap, 524'288));
    ASSERT_FALSE(unread.has_value());
    // A host that goes away is unavailable, whereas ProtocolInvalid is for a request or reply that
    // breaks the rules.
    EXPECT_EQ(unread.error(), HostRunError::HostUnavailable);
    EXPECT_EQ(f.starts(), 1u);
    EXPECT_TRUE(no_children_left());
}

TEST(HostFraming, AHungHostGoesWithItsGroupAfterTheDeadline) {
    HostFixture f;
    f.scenario("hang");
    auto started = std::chrono::steady_clock::now();
    // The option replaces the run's own deadline of 600 seconds with half a second, so the test
    // needn't wait for the real one.
    auto hung = run_sidecar_host_once(f.host, HostRun::PlanSourceMaterialize,
                                      request_of_size(HostRun::PlanSourceMaterialize, 200),
                                      HostRunOptions{{}, std::chrono::milliseconds(500)});
    ASSERT_FALSE(hung.has_value());
    EXPECT_EQ(hung.error(), HostRunError::HostUnavailable);
    // A wide margin for a slow machine, yet far below 600 seconds, so it still shows that the
    // shortened deadline was used.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    std::vector<int> pids = f.logged_pids({"pid", "child"});
    ASSERT_EQ(pids.size(), 2u);  // the host and the child it started, deaf to SIGTERM both
    for (int pid : pids) EXPECT_TRUE(support::process_gone_soon(pid)) << pid;
    EXPECT_TRUE(no_children_left());
    // The real deadlines are checked as figures only, because the run above replaced its own.
    EXPECT_EQ(host_run_spec(HostRun::PlanSourceMaterialize).deadline, std::chrono::seconds(600));
    EXPECT_EQ(host_run_spec(HostRun::RepositoryView).deadline, std::chrono::seconds(120));
}

TEST(HostFraming, TheEnvironmentAdditionsReachTheHostAndAStartFailureIsUnavailable) {
    HostFixture f;
    f.scenario("ready");
    HostRunOptions options;
    // A value with a leading hyphen and a space would show up in the arguments, or split in two,
    // if it were passed by command line or shell. It has to arrive whole in the environment, with
    // the run's single switch as the only argument.
    options.environment = {{"VORLAN_ZORVA_CONNECTED_REPOSITORY_ID", "-rm -rf"}};
    ASSERT_TRUE(run_sidecar_host_once(f.host, HostRun::RepositoryView, request_of_size(HostRun::RepositoryView, 200),
                                      options));
    // The whole log parses as one JSON value because this scenario's single run logs a single
    // line.
    auto run = base::json::parse(read_all(f.log));
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->find("repositoryId")->as_string(), "-rm -rf");
    EXPECT_EQ(base::json::write(*run->find("args")), R"(["--local-repository-view"])");

    // The path is good and only the descriptor is empty, so this fails because the host is started
    // from the descriptor and not looked up by path again.
    SidecarHostProgram gone{kStandInHost, std::make_shared<base::UniqueFd>()};
    EXPECT_EQ(run_sidecar_host_once(gone, HostRun::SystemMap, "{}").error(), HostRunError::HostUnavailable);
}

// ---- reply acceptance ---------------------------------------------------------------------

TEST(HostReply, EnvelopeReasonAndPayloadRules) {
    constexpr std::array<std::string_view, 5> members = {"contractVersion", "requestId", "status", "projectionJson",
                                                         "reason"};
    constexpr std::array<std::string_view, 1> payload = {"projectionJson"};
    // The reasons this caller knows. A well-formed reply with a reason outside the list is
    // refused, as the plan source reason in the table shows.
    constexpr std::array<std::string_view, 1> reasons = {"local_system_map_unavailable"};
    HostReplyShape shape{members, payload, payload};
    struct Case {
        std::string reply;
        int expected;  // 1 ready, 0 unavailable, -1 protocol invalid
    };
    const std::string c = R"("contractVersion":"c.v1")";
    // Outer white space, a null reason beside a payload and the array form without its last value
    // are accepted. Ids are compared whole after unescaping: req-2, the prefix req- and req-1
    // followed by an escaped NUL all fail. Ready needs the payload and no reason; unavailable
    // needs a known reason and no payload. A second object or a raw NUL after the reply is
    // refused.
    const std::vector<Case> cases = {
        {"{" + c + R"(,"requestId":"req-1","status":"ready","projectionJson":"{}"})", 1},
        {" \n{" + c + R"(,"requestId":"req-1","status":"ready","projectionJson":"{}","reason":null} )", 1},
        {R"(["c.v1","req-1","ready","{}"])", 1},
        {"{" + c + R"(,"requestId":"req-2","status":"ready","projectionJson":"{}"})", -1},
        {"{" + c + R"(,"requestId":"req-","status":"ready","projectionJson":"{}"})", -1},
        {R"({"contractVersion":"c.v2","requestId":"req-1","status":"ready","projectionJson":"{}"})", -1},
        {"{" + c + R"(,"requestId":"req-1","status":"unavailable","reason":"local_system_map_unavailable"})", 0},
        {"{" + c + R"(,"requestId":"req-1","status":"unavailable","reason":null})", -1},
        {"{" + c + R"(,"requestId":"req-1","status":"unavailable","reason":"local_plan_source_unavailable"})", -1},
        {"{" + c + R"(,"requestId":"req-1","status":"unavailable","reason":"local_system_map_unavailable","projectionJson":"{}"})", -1},
        {"{" + c + R"(,"requestId":"req-1","status":"ready","projectionJson":"{}","reason":"local_system_map_unavailable"})", -1},
        {"{" + c + R"(,"requestId":"req-1","status":"ready"})", -1},
        {"{" + c + R"(,"requestId":"req-1","status":"Ready","projectionJson":"{}"})", -1},
        {"{" + c + R"(,"requestId":"req-1","status":"ready","projectionJson":"{}","extra":1})", -1},
        {"{" + c + R"(,"requestId":"req-1","requestId":"req-1","status":"ready","projectionJson":"{}"})", -1},
        {"{" + c + R"(,"requestId":"req-1","status":"ready","projectionJson":"{}"}{})", -1},
        {"{" + c + R"(,"requestId":"req-1","status":"ready","projectionJson":"{}"})" + std::string(1, '\0'), -1},
        {"{" + c + R"(,"requestId":"req-1\u0000","status":"ready","projectionJson":"{}"})", -1},
        {"", -1},
        {"null", -1},
    };
    for (const Case& k : cases) {
        auto accepted = accept_host_reply(k.reply, "c.v1", "req-1", reasons, shape);
        // Only the refusal matters here; the error value isn't compared.
        if (k.expected < 0) {
            EXPECT_FALSE(accepted.has_value()) << k.reply;
            continue;
        }
        ASSERT_TRUE(accepted.has_value()) << k.reply;
        EXPECT_EQ(accepted->ready, k.expected == 1) << k.reply;
        if (k.expected == 0) {
            EXPECT_EQ(accepted->reason, "local_system_map_unavailable");
        }
    }
}

TEST(HostReply, PlanSourceRepliesRefuseAnyUnlistedMember) {
    const std::string snapshot =
        R"({"schemaVersion":1,"repositorySnapshotId":"s","repositoryIdentityHash":"i","baselineCommitHash":"c",)"
        R"("baselineTreeHash":"t","worktreeDeltaHash":"","submoduleStateHash":"","captureReleaseId":"r"})";
    // Every argument but STATUS is pasted in as raw JSON, so a caller writes null or a string with
    // its own quotes. EXTRA goes in just before the closing brace.
    auto reply = [&](std::string status, std::string snap, std::string inputs, std::string reason, std::string extra = "") {
        return R"({"contractVersion":"zorva-local-plan-source-host.v1","requestId":"req-1","status":")" + status +
               R"(","snapshot":)" + snap + R"(,"capturedInputs":)" + inputs + R"(,"reason":)" + reason + extra + "}";
    };
    constexpr std::array<std::string_view, 1> reasons = {"local_plan_source_unavailable"};
    // The shape depends on the run, so one and the same text can be refused for PlanSource and
    // accepted for PlanSourceMaterialize.
    auto accept = [&](const std::string& text, HostRun run = HostRun::PlanSource) {
        return accept_host_reply(text, "zorva-local-plan-source-host.v1", "req-1", reasons, plan_source_reply_shape(run));
    };
    EXPECT_TRUE(accept(reply("ready", snapshot, "null", "null")));
    EXPECT_FALSE(accept(reply("ready", snapshot, "null", "null", R"(,"extra":null)")));
    EXPECT_FALSE(accept(reply("ready", "null", "null", "null")));  // no payload
    EXPECT_TRUE(accept(reply("unavailable", "null", "null", R"("local_plan_source_unavailable")")));
    // Captured inputs count as payload for PlanSource, so an unavailable reply that still carries
    // them is refused.
    const std::string inputs = R"({"digest":"sha256:00","fileCount":1,"byteCount":2})";
    EXPECT_FALSE(accept(reply("unavailable", "null", inputs, R"("local_plan_source_unavailable")")));
    // The materialisation only requires the snapshot to be null when unavailable.
    EXPECT_TRUE(accept(reply("unavailable", "null", inputs, R"("local_plan_source_unavailable")"),
                       HostRun::PlanSourceMaterialize));

    // Cuts off the closing brace to add one more member. The snapshot refuses unlisted members by
    // itself, apart from the check on the envelope around it.
    auto with_extra = base::json::parse(snapshot.substr(0, snapshot.size() - 1) + R"(,"extra":1})");
    ASSERT_TRUE(with_extra.has_value());
    EXPECT_FALSE(read_optional_plan_source_snapshot(*with_extra).has_value());
    // Two layers: the outer result says whether the value could be read, the inner optional
    // whether there was a snapshot at all.
    auto read = read_optional_plan_source_snapshot(*base::json::parse(snapshot));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ((*read)->schemaVersion, 1u);
    // The dereference reaches the optional: null reads well and gives an empty one. The two calls
    // after it fail to read at all, on a negative count and on 4294967296, one more than 32 bits
    // hold.
    EXPECT_FALSE(*read_optional_captured_plan_inputs(*base::json::parse(" null")));
    EXPECT_FALSE(read_optional_captured_plan_inputs(*base::json::parse(R"({"digest":"d","fileCount":-1,"byteCount":0})")));
    EXPECT_FALSE(read_optional_captured_plan_inputs(*base::json::parse(R"({"digest":"d","fileCount":4294967296,"byteCount":0})")));
}

// ---- session mode ---------------------------------------------------------------------------

TEST(HostSession, Goldens) {
    EXPECT_EQ(sidecar_host_request_line("request_close", CloseCommand{"alpha"}),
              R"({"protocolVersion":"zorva-sidecar-host.v1","requestId":"request_close",)"
              R"("command":{"kind":"close","sessionHandle":"alpha"}})"
              "\n");
    // A line feed inside the prompt is escaped, so the request stays on one line and its only raw
    // line feed is the last byte. The absent cursor and effort are left out altogether, while the
    // next case has both.
    EXPECT_EQ(sidecar_host_request_line("r1", PromptCommand{"s", "p1", std::nullopt, "hi\n\"there\"", std::nullopt}),
              R"({"protocolVersion":"zorva-sidecar-host.v1","requestId":"r1","command":{"kind":"prompt",)"
              R"("sessionHandle":"s","promptId":"p1","text":"hi\n\"there\""}})"
              "\n");
    EXPECT_EQ(sidecar_host_request_line("r2", PromptCommand{"s", "p2", 7, "x", ReasoningEffort::XHigh}),
              R"({"protocolVersion":"zorva-sidecar-host.v1","requestId":"r2","command":{"kind":"prompt",)"
              R"("sessionHandle":"s","promptId":"p2","conversationCursor":7,"text":"x","reasoningEffort":"xhigh"}})"
              "\n");
    // Here an absent option is written as null instead of being left out, unlike the optional
    // members of a prompt.
    EXPECT_EQ(sidecar_host_request_line("r3", PermissionDecisionCommand{"s", "perm-1", std::nullopt}),
              R"({"protocolVersion":"zorva-sidecar-host.v1","requestId":"r3","command":{"kind":"permission_decision",)"
              R"("sessionHandle":"s","permissionRequestId":"perm-1","optionId":null}})"
              "\n");
    EXPECT_EQ(sidecar_host_request_line("r4", CancelCommand{"s"}),
              R"({"protocolVersion":"zorva-sidecar-host.v1","requestId":"r4","command":{"kind":"cancel","sessionHandle":"s"}})"
              "\n");
    OpenCommand open;
    open.sessionHandle = "s";
    open.sessionMode = "agent";
    open.repositoryPath = "/r";
    // The environment is given as a, B, A and must come out as A, B, a: sorted by byte value, with
    // capitals before small letters. The arguments keep their given order.
    open.agent = {"lae_x", "bundled", "X", "1", "/bin/x", "sha256:00", {"--a", "-"}, {{"a", "3"}, {"B", "2"}, {"A", "1"}}};
    open.modelProfile = {"route", "deep", "oauth", "none"};
    EXPECT_EQ(sidecar_host_request_line("r5", open),
              R"({"protocolVersion":"zorva-sidecar-host.v1","requestId":"r5","command":{"kind":"open",)"
              R"("sessionHandle":"s","sessionMode":"agent","repositoryPath":"/r","agent":{"entryId":"lae_x",)"
              R"("source":"bundled","displayName":"X","versionLabel":"1","executablePath":"/bin/x",)"
              R"("executableSha256":"sha256:00","arguments":["--a","-"],"environment":{"A":"1","B":"2","a":"3"}},)"
              R"("modelProfile":{"routeId":"route","reasoningClass":"deep","authClass":"oauth","apiKeyFallback":"none"}}})"
              "\n");
    std::string words;
    // Walks the enumerators by number from 0 to Max, so they must stay contiguous with Max last.
    // One added after Max would not be visited.
    for (int e = 0; e <= static_cast<int>(ReasoningEffort::Max); ++e)
        words += std::string(reasoning_effort_word(static_cast<ReasoningEffort>(e))) + " ";
    EXPECT_EQ(words, "none minimal low medium high xhigh max ");
}

// Starts the fake host by its path in session mode. It inherits our environment, so a fixture must
// have set its scenario before this call.
base::RunningChild start_session_host() {
    base::ProcessSpec spec;
    spec.program = kStandInHost.string();
    spec.args = {"--session"};
    spec.stderr_null = true;
    auto child = base::start_process(spec);
    EXPECT_TRUE(child.has_value());
    return std::move(*child);
}

// A log that doesn't exist yet gives an empty list, which lets a test poll until the host has
// written its first line.
std::vector<std::string> log_lines(const fs::path& log) {
    std::vector<std::string> lines;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(HostSession, AnEmptySlotClosesTrueAndAListeningHostEndsOnTheCloseLine) {
    // With no session in the slot there is nothing to end, so the close counts as confirmed.
    broker::BrokerRuntimeState empty;
    EXPECT_TRUE(broker::close_agent_host_session(empty));

    HostFixture f;
    f.scenario("session");
    broker::BrokerRuntimeState state;
    base::RunningChild child = start_session_host();
    // The pid is taken now because the child is moved into the session further down.
    int pid = child.pid();
    // The host is up and reading before the close: a line it logs shows it.
    std::string hello = sidecar_host_request_line("r0", CancelCommand{"alpha"});
    ASSERT_TRUE(write_sidecar_host_line(child.stdin_w.get(), hello));
    // Waits at most about two seconds, 400 rounds of 5 ms, and stops at the first logged line.
    // Closing before the host reads could miss what the test is about.
    for (int i = 0; i < 400 && log_lines(f.log).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The session takes over the child and its pipes. Its handle must be the one the host was
    // addressed with, as the close line carries it. No status cell is given, so only the child's
    // exit could confirm the end.
    state.agentHostSession = std::make_unique<SidecarHostSession>(std::move(child), "alpha", nullptr);
    // Whether the bounded polls saw the exit depends on the scheduler; the slot is empty,
    // the line went out and the host ends either way.
    (void)broker::close_agent_host_session(state);
    EXPECT_FALSE(state.agentHostSession);
    EXPECT_TRUE(support::process_gone_soon(pid));
    // The request lines end in a line feed, which getline has removed from the logged ones.
    auto strip = [](std::string line) {
        line.pop_back();
        return line;
    };
    // Exactly two lines in this order: the close goes out once, after the greeting and with the
    // fixed request id.
    EXPECT_EQ(log_lines(f.log),
              (std::vector<std::string>{strip(hello), strip(sidecar_host_request_line("request_close", CloseCommand{"alpha"}))}));
}

TEST(HostSession, AnUnansweredCloseIsUnconfirmedLeavesTheChildRunningAndReapsItLater) {
    HostFixture f;
    f.scenario("session-deaf");
    base::RunningChild child = start_session_host();
    int pid = child.pid();
    // The cell says Running and the host ignores the close, so neither source can confirm an end.
    SidecarHostSession session(std::move(child), "beta", std::make_shared<HostSessionStatusCell>(HostSessionStatus::Running));
    EXPECT_FALSE(session.close());
    // A failed close only reports. It leaves the host alive, so the test has to kill it itself.
    EXPECT_FALSE(support::process_gone(pid)) << "not terminated";
    ::kill(pid, SIGKILL);
    // Reaped in the background, not left as our zombie.
    bool reaped = false;
    for (int i = 0; i < 400 && !reaped; ++i) {
        // Signal 0 only probes. It still succeeds on a zombie, so ESRCH shows that the child was
        // reaped and not merely that it died.
        reaped = ::kill(pid, 0) == -1 && errno == ESRCH;
        if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(reaped);
}

TEST(HostSession, TheStatusCellConfirmsAnEndTheChildHasNotReachedYet) {
    HostFixture f;
    f.scenario("session-deaf");
    base::RunningChild child = start_session_host();
    int pid = child.pid();
    // The cell already says Ended although the child is still running. That is enough for close to
    // confirm, so the process itself must be killed afterwards.
    auto status = std::make_shared<HostSessionStatusCell>(HostSessionStatus::Ended);
    SidecarHostSession session(std::move(child), "gamma", status);
    EXPECT_TRUE(session.close());
    ::kill(pid, SIGKILL);
}

}  // namespace

namespace {

// ---- the host program: its pin, and what runs ------------------------------------------------

class PinnedHostRegistry final : public broker::ExecutableRegistry {
public:
    PinnedHostRegistry(fs::path program, std::string pin) : entry_{std::move(program), std::move(pin)} {}
    // Reports success whatever the pin is, so the refusals in these tests come from
    // sidecar_host_program's own check of the entry.
    base::Result<void, std::string> verify_sidecar_host_pin() override { return {}; }
    base::Result<broker::RegisteredProgram, std::string> sidecar_host_entry() const override { return entry_; }

private:
    broker::RegisteredProgram entry_;
};

// The fake host copied to PATH, pinned as the registry's sidecar host.
PinnedHostRegistry pinned_copy(const fs::path& path) {
    fs::copy_file(kStandInHost, path);
    // The pin is taken from the copy as it stands now, so any later change to its bytes no longer
    // matches. A test that needs a wrong pin builds its registry by hand.
    auto pin = broker::pin_executable(path);
    EXPECT_TRUE(pin.has_value());
    return PinnedHostRegistry(path, pin ? pin->sha256 : "");
}

// Writes BYTES over PATH in place: the same inode, truncated and rewritten.
void rewrite_in_place(const fs::path& path, const std::string& bytes) {
    // There is no O_CREAT, so the file must exist. Keeping the inode matters: a descriptor opened
    // earlier on this file sees the new bytes, which a rename would not cause.
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

TEST(HostProgram, AHostWhoseBytesDifferFromThePinIsRefusedAndNeverStarted) {
    HostFixture f;
    fs::path copy = f.dir.path() / "host";
    PinnedHostRegistry pinned = pinned_copy(copy);
    // A well-formed digest that differs from the file's, so the comparison itself refuses and not
    // the reading of the pin.
    PinnedHostRegistry wrong(copy, "sha256:" + std::string(64, '0'));
    auto refused = sidecar_host_program(wrong);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "registry_hash_pin_mismatch");
    EXPECT_EQ(f.starts(), 0u);
    // The same file passes with its true pin, so the earlier refusal came from the pin and left
    // nothing behind.
    EXPECT_TRUE(sidecar_host_program(pinned).has_value());
}

TEST(HostProgram, AHostPathThatBecameALinkIsUnreadable) {
    HostFixture f;
    fs::path copy = f.dir.path() / "host";
    PinnedHostRegistry pinned = pinned_copy(copy);
    // Same bytes, so the pin would match through the link.
    fs::rename(copy, f.dir.path() / "real-host");
    fs::create_symlink(f.dir.path() / "real-host", copy);
    auto refused = sidecar_host_program(pinned);
    ASSERT_FALSE(refused.has_value());
    // Not a pin mismatch: the link is turned away as such, even though the bytes behind it are the
    // pinned ones.
    EXPECT_EQ(refused.error(), "registry_entry_unreadable");
}

TEST(HostProgram, TheHashedBytesRunWhateverBecomesOfTheFile) {
    HostFixture f;
    f.scenario("ready");
    // The replacement leaves two traces, a reply without "ready" and a marker file, so it would be
    // noticed even if its output were lost.
    const std::string evil = "#!/bin/sh\necho '{\"status\":\"rewritten\"}'\ntouch \"$FAKE_SIDECAR_HOST_MARKERS/rewritten\"\n";
    for (std::string change : {"in place", "rename"}) {
        // The text's length makes the name, host-8 for "in place" and host-6 for "rename", so the
        // two rounds don't share a file.
        fs::path copy = f.dir.path() / ("host-" + std::to_string(change.size()));
        PinnedHostRegistry pinned = pinned_copy(copy);
        auto host = sidecar_host_program(pinned);
        ASSERT_TRUE(host.has_value()) << host.error();
        // The two changes defeat different shortcuts. A rename puts a new inode at the path, so
        // starting by path would run it. A rewrite in place changes the inode itself, so even a
        // descriptor held on the file would run the new bytes. Only a separate copy of what was
        // hashed survives both.
        if (change == "in place") {
            rewrite_in_place(copy, evil);
        } else {
            fs::path swapped = copy.string() + ".new";
            std::ofstream(swapped) << evil;
            // Made executable, so that it could really run if the path were used; otherwise a
            // failed start might hide the mistake.
            fs::permissions(swapped, fs::perms::owner_all);
            fs::rename(swapped, copy);
        }
        auto reply = run_sidecar_host_once(*host, HostRun::RepositoryView, request_of_size(HostRun::RepositoryView, 200));
        ASSERT_TRUE(reply.has_value()) << change;
        EXPECT_NE(reply->find("\"ready\""), std::string::npos) << change << ": " << *reply;
        EXPECT_FALSE(fs::exists(f.markers / "rewritten")) << change;
    }
}

// A script is a harder case than a binary, because after the start its interpreter opens and reads
// the script once more. That second read must also give the hashed bytes.
TEST(HostProgram, APinnedScriptRewrittenInPlaceRunsAsHashed) {
    HostFixture f;
    fs::path script = f.dir.path() / "host.sh";
    // The script reads its one request line before it answers, so the write of the request finds a
    // reader.
    std::ofstream(script) << "#!/bin/sh\nread line\necho hashed\n";
    fs::permissions(script, fs::perms::owner_all);
    auto pin = broker::pin_executable(script);
    ASSERT_TRUE(pin.has_value());
    PinnedHostRegistry registry(script, pin->sha256);
    auto host = sidecar_host_program(registry);
    ASSERT_TRUE(host.has_value()) << host.error();
    rewrite_in_place(script, "#!/bin/sh\nread line\necho rewritten\n");
    auto reply = run_sidecar_host_once(*host, HostRun::RepositoryView, request_of_size(HostRun::RepositoryView, 200));
    ASSERT_TRUE(reply.has_value());
    // The run returns the output as it came, with echo's line feed and without checking that it is
    // JSON.
    EXPECT_EQ(*reply, "hashed\n");
}

// A host file whose metadata has settled is hashed once: later checks give the same sealed
// copy while the file keeps exactly that metadata. Every change to the file since, a
// rewrite of the same size with its write time put back among them, is hashed again.
TEST(HostProgram, ASettledHostIsHashedOnceAndAnyChangeIsHashedAgain) {
    HostFixture f;
    // The original bytes are read once and kept, so that a case can write a version of the same
    // length with one byte changed.
    const std::string bytes = [] {
        std::ifstream in(kStandInHost, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }();
    struct Case {
        const char* change;
        const char* error;  // of the check after the change; none: accepted, with a new copy
    };
    const Case cases[] = {
        {"same size, write time put back", "registry_hash_pin_mismatch"},
        {"same bytes renamed over it", nullptr},
        {"mode changed", nullptr},
        {"a link in its place", "registry_entry_unreadable"},
    };
    std::vector<PinnedHostRegistry> registries;
    // All copies are made before the wait, so one pause lets every file settle.
    for (size_t i = 0; i < std::size(cases); ++i) registries.push_back(pinned_copy(f.dir.path() / ("host-" + std::to_string(i))));
    // A file just written is never kept: its times may not move at the next write.
    forget_kept_sidecar_host();
    auto fresh = sidecar_host_program(registries[0]);
    auto fresh_again = sidecar_host_program(registries[0]);
    ASSERT_TRUE(fresh && fresh_again);
    // Both results are still held, so two different descriptor numbers mean two separate copies.
    // Had the first been closed, its number could have been given out again.
    EXPECT_NE(fresh->fd.get(), fresh_again->fd.get());
    // Lets the copies grow old enough for their metadata to count as settled; before that, each
    // check hashes anew.
    std::this_thread::sleep_for(std::chrono::milliseconds(2'200));

    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].change);
        const fs::path path = registries[i].sidecar_host_entry()->program;
        forget_kept_sidecar_host();
        auto first = sidecar_host_program(registries[i]);
        auto again = sidecar_host_program(registries[i]);
        ASSERT_TRUE(first && again);
        // The same descriptor number while both are held: the second check handed out the kept
        // copy.
        EXPECT_EQ(first->fd.get(), again->fd.get());
        EXPECT_TRUE(verify_sidecar_host_program(registries[i]));

        // lstat describes the path itself and doesn't follow a link. The times are taken before
        // the change so that they can be put back.
        struct stat before{};
        ASSERT_EQ(::lstat(path.c_str(), &before), 0);
        const std::string change = cases[i].change;
        if (change == "same size, write time put back") {
            std::string altered = bytes;
            // Flipping bits with a non-zero mask always gives a different byte, so the size stays
            // equal while the hash must differ.
            altered.back() = static_cast<char>(altered.back() ^ 0x55);
            rewrite_in_place(path, altered);
            // Access and write time can be restored, but the system moves the inode's change time
            // on each write and can't be told to set it back. Size and write time alone would
            // therefore not reveal this change.
            const timespec times[2] = {before.st_atim, before.st_mtim};
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        } else if (change == "same bytes renamed over it") {
            // A different inode with the same bytes and times: the kept copy no longer applies,
            // but hashing again matches the pin, so the file is accepted.
            fs::path swapped = path.string() + ".new";
            fs::copy_file(path, swapped);
            const timespec times[2] = {before.st_atim, before.st_mtim};
            ASSERT_EQ(::utimensat(AT_FDCWD, swapped.c_str(), times, 0), 0);
            fs::rename(swapped, path);
        } else if (change == "mode changed") {
            // The bytes are untouched, so the pin still matches, yet the changed metadata is
            // enough to have the file hashed again.
            fs::permissions(path, fs::perms::owner_all | fs::perms::group_read);
        } else {
            fs::rename(path, path.string() + ".real");
            fs::create_symlink(path.string() + ".real", path);
        }
        // Verifying alone and asking for the program must agree after the change, in acceptance as
        // well as in the error.
        auto verified = verify_sidecar_host_program(registries[i]);
        auto after = sidecar_host_program(registries[i]);
        if (cases[i].error) {
            ASSERT_FALSE(verified);
            EXPECT_EQ(verified.error(), cases[i].error);
            ASSERT_FALSE(after);
            EXPECT_EQ(after.error(), cases[i].error);
        } else {
            ASSERT_TRUE(verified) << verified.error();
            ASSERT_TRUE(after) << after.error();
            // The first copy is still held, so its number can't have been reused and a different
            // one means a new copy.
            EXPECT_NE(after->fd.get(), first->fd.get());
        }
    }
    // The kept copy belongs to the process and not to the fixture, so it is dropped here before
    // other tests run.
    forget_kept_sidecar_host();
}

// A host that replied and exited, leaving a child that holds its output, or one that left
// for a session of its own (adopted by us, as the program is the children's subreaper): the
// answer comes at once, and the child is ended before the run returns.
TEST(HostFraming, AHostThatRepliedAndExitedIsAnsweredAtOnceAndWhatItLeftIsEnded) {
    // Without this, a grandchild whose parent has exited would go to another reaper and not to us.
    // The setting applies to the whole process and remains after the test.
    base::become_child_subreaper();
    for (const char* scenario : {"exit-held", "exit-escaped"}) {
        HostFixture f;
        f.scenario(scenario);
        auto started = std::chrono::steady_clock::now();
        // The view's own deadline (120 s): the answer must not wait for it.
        auto reply = run_sidecar_host_once(f.host, HostRun::RepositoryView, request_of_size(HostRun::RepositoryView, 200));
        ASSERT_TRUE(reply.has_value()) << scenario;
        EXPECT_NE(reply->find("\"ready\""), std::string::npos) << *reply;
        // Well below the run's 120 seconds but generous to a slow machine: waiting for the held
        // output to close would run into the deadline.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
        // Only the child key is asked for, as the host itself has already exited and the one left
        // behind is what counts.
        std::vector<int> children = f.logged_pids({"child"});
        ASSERT_EQ(children.size(), 1u) << scenario;
        // Killed before the run returned; it only has to be seen gone.
        EXPECT_TRUE(support::process_gone_soon(children[0])) << scenario;
    }
}

}  // namespace
