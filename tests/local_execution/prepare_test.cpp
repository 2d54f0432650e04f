// Prepare with real git, the real catalog and record store, the loopback control plane and
// the fake sidecar host: the checks before anything is sent, admission and the admitted
// bindings, the worktree on its baseline, each host outcome, and the preparation lock.
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "plan_worktrees/broker_fixture.hpp"
#include "support/fake_control_plane.hpp"
#include "support/fake_https_server.hpp"
#include "support/killing_git.hpp"
#include "support/live_processes.hpp"
#include "support/recording_neighbours.hpp"
#include "zorva/base/digest.hpp"
#include "zorva/base/json.hpp"
#include "zorva/broker/executable_pin.hpp"
#include "zorva/local_execution/prepare.hpp"
#include "quenox/git/runner.hpp"
#include "zorva/git/command.hpp"

namespace {

using namespace local_execution;
namespace fs = std::filesystem;
using plan_worktrees_test::binding_of;
using plan_worktrees_test::PlanBroker;
using base::json::Value;
namespace pw = zorva::plan_worktrees;

const fs::path kFakeHost = ZORVA_FAKE_SIDECAR_HOST;
// Used both in the basis and as the default in the host's snapshot, so a scripted reply names the
// plan's world unless a test passes another id.
const std::string kWorldSnapshot = "repo_sha256_" + std::string(64, 'a');

// Version 3 gives a knowledge basis and any other version a world basis. The commit under index is
// the baseline for the plan's worktree; the world member is filled in for both kinds.
Value basis(const std::string& commit, int version) {
    return Value(Value::Object{
        {"schemaVersion", Value(version)},
        {"basis", Value(version == 3 ? "knowledge" : "world")},
        {"index", Value(Value::Object{{"commitSha", Value(commit)}})},
        {"world", Value(Value::Object{{"repositorySnapshotId", Value(kWorldSnapshot)},
                                      {"repositoryWorldModelId", Value("world-1")}})},
    });
}

class HostRegistry final : public broker::ExecutableRegistry {
public:
    base::Result<void, std::string> verify_sidecar_host_pin() override { return {}; }
    base::Result<broker::RegisteredProgram, std::string> sidecar_host_entry() const override {
        // Hashes the fake host's file on each call, so the entry matches the program as built
        // unless registered_pin overrides it.
        auto pin = broker::pin_executable(kFakeHost);
        if (!pin) return base::fail(std::string("registry_entry_unreadable"));
        return broker::RegisteredProgram{kFakeHost, registered_pin.value_or(pin->sha256)};
    }
    std::optional<std::string> registered_pin;  // set: the host's bytes no longer match it
};

// Everything one prepare needs, wired to fakes and real git. Members are initialised in
// declaration order, and several depend on it: cp and session use server, and the paths hang under
// the sandbox reached through broker. The lambdas capture this, so the fixture must stay where it
// was built and outlive every prepare.
struct PrepareFixture {
    // No worktree to start with, so a record found later was made by prepare.
    PlanBroker broker{support::PlanWorktreeWorld::Options{.make_worktree = false}};
    std::shared_ptr<support::RecordingNeighbours> neighbours = std::make_shared<support::RecordingNeighbours>();
    support::FakeHttpsServer server;
    support::FakeControlPlane cp{server};
    base::Runtime runtime;
    std::shared_ptr<PreparationLock> lock = std::make_shared<PreparationLock>();
    std::shared_ptr<PrepareServices> services = std::make_shared<PrepareServices>();
    fs::path daemon_home = broker.world.sandbox().root() / "daemon-home";
    bool daemon_running = true;
    // The account and device here agree with the broker context; resetting the session stands for
    // being signed out.
    std::optional<SessionView> session =
        SessionView{base::SecureString("tok-1"), "device-1", "acct-1", server.origin()};
    ExecutionControlPlane plane;
    fs::path host_output = broker.world.sandbox().root() / "host-output";
    fs::path markers = broker.world.sandbox().root() / "host-starts";
    std::vector<std::string> env_names;

    PrepareFixture() {
        neighbours->bindings = {{"conv-1", "rev-1", "pws-1", "repo-1", ""}};
        neighbours->basis = basis(broker.world.base_commit(), 3);
        services->conversations = neighbours;
        services->systemMap = neighbours;
        services->checkout = [this](broker::BrokerRuntimeState&, std::string_view) -> base::Result<fs::path, std::string> {
            return broker.world.checkout();
        };
        services->githubProject = [](const fs::path&) { return std::optional<std::string>(); };
        services->storeStateDir = broker.world.sandbox().root() / "store";
        // Asked at each call, so a test can stop or move the daemon after the fixture is built.
        services->daemonHome = [this](const fs::path&) -> std::optional<fs::path> {
            if (!daemon_running) return std::nullopt;
            return daemon_home;
        };
        net::HttpClientOptions options;
        options.ca_file = server.ca_file();
        options.connect_timeout = std::chrono::seconds(5);
        options.total_timeout = std::chrono::seconds(20);
        plane.http = *net::HttpClient::create(options);
        plane.session = [this]() -> boost::asio::awaitable<std::optional<SessionView>> {
            if (!session) co_return std::nullopt;
            // Hands out a fresh view with a cloned token, so the fixture keeps its own and a test
            // can change the session between prepares.
            co_return SessionView{session->access_token.clone(), session->device_id, session->company_id,
                                  session->control_plane_url};
        };
        cp.report_verdicts({});
        auto guard = broker.state->lock();
        (*guard)->executableRegistry = std::make_shared<HostRegistry>();
    }
    ~PrepareFixture() {
        // The environment belongs to the whole process; without this, the scenario of one fixture
        // would reach the next one's host.
        for (const auto& name : env_names) ::unsetenv(name.c_str());
    }
    void env(const std::string& name, const std::string& value) {
        ::setenv(name.c_str(), value.c_str(), 1);
        env_names.push_back(name);
    }

    ExecutionBinding binding(std::string plan = "plan-1") {
        ExecutionBinding b = binding_of(broker.world.record());
        b.planId = std::move(plan);
        return b;
    }
    void admit(const ExecutionBinding& b) {
        std::string text;
        write_execution_binding(b, text);
        // Scripts the answer without checking it against the plan that will be asked for, which is
        // how the mismatch cases are made.
        cp.admission(200, R"({"status":"ready","binding":)" + text + "}");
    }
    base::Result<PrepareReply, std::string> prepare(std::string plan = "plan-1") {
        // Each call gets the same services and lock through shared pointers, so prepares from two
        // threads contend for one mutex. block_on keeps the calling thread until the reply is
        // there.
        PrepareContext context{runtime, [s = broker.state] { return s; }, plane, services, lock};
        return runtime.block_on(prepare_local_execution(std::move(context), std::move(plan)));
    }
    size_t admissions() const { return server.count("POST", support::kAdmissionRoute); }
    // Takes the state lock itself, so a test that still holds the guard reads executionBindings
    // through that guard instead.
    size_t admitted_count() {
        auto guard = broker.state->lock();
        return (*guard)->executionBindings.size();
    }
    std::optional<pw::PlanWorktreeRecordV1> record() { return broker.load(broker.world.record()); }
    std::optional<pw::PlanWorktreeIntentV1> create_intent() {
        return broker.intent(broker.world.record(), pw::PlanWorktreeIntentKind::create_physical);
    }

    // The planning-world path: a plan source from the system map, the fake host as the
    // registered sidecar host, and its reply scripted.
    void planning_world(const std::string& scenario = "template") {
        // Version 2 selects the world basis, the kind that needs the sidecar host to run.
        neighbours->basis = basis(broker.world.base_commit(), 2);
        neighbours->host_program = kFakeHost;
        pw::PlanSourceResult r;
        r.snapshot = {"snap-h", broker.world.base_commit(), std::string(40, '1'), std::nullopt, std::nullopt};
        neighbours->plan_source = r;
        // The fake host is a separate process and learns its scenario and paths from the
        // environment it inherits, so these have to be set before prepare starts it.
        env("FAKE_SIDECAR_HOST_SCENARIO", scenario);
        env("FAKE_SIDECAR_HOST_OUTPUT", host_output.native());
        // Made here because host_inputs iterates the folder even when no host started, and would
        // throw if it were missing.
        fs::create_directories(markers);
        env("FAKE_SIDECAR_HOST_MARKERS", markers.native());
    }
    // What the host read, one entry a start.
    std::vector<std::string> host_inputs() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(markers)) {
            std::ifstream in(entry.path(), std::ios::binary);
            out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return out;
    }
    void host_reply(const std::string& status, const std::string& snapshot, const std::string& inputs,
                    const std::string& reason) {
        // Only status gets its quotes here. The snapshot, inputs and reason go in as raw JSON, so
        // null stays bare and a text has to bring its own quotes. The contract and request id stay
        // as placeholders in braces, since the request id is not known until prepare has built the
        // request.
        std::ofstream(host_output) << R"({"contractVersion":"{contract}","requestId":"{requestId}","status":")" << status
                                   << R"(","snapshot":)" << snapshot << R"(,"capturedInputs":)" << inputs
                                   << R"(,"reason":)" << reason << "}";
    }
    static std::string snapshot(const std::string& repository_snapshot = kWorldSnapshot, uint64_t version = 1) {
        // The delta hash is null, so a reply that also reports captured inputs contradicts it. The
        // baseline hashes are filler and match no real commit; the materialised case passes with
        // them all the same.
        return R"({"schemaVersion":)" + std::to_string(version) + R"(,"repositorySnapshotId":")" + repository_snapshot +
               R"(","repositoryIdentityHash":"sha256_)" + std::string(64, 'b') + R"(","baselineCommitHash":")" +
               std::string(40, 'c') + R"(","baselineTreeHash":")" + std::string(40, 'd') +
               R"(","worktreeDeltaHash":null,"captureReleaseId":"worldrel_sha256_)" + std::string(64, '9') + R"("})";
    }
};

// ---- before anything is sent -------------------------------------------------------------

TEST(Prepare, PlanIdLengthAndCharactersAreCheckedBeforeTheAdmission) {
    PrepareFixture f;
    // An answer is ready, so the refusals below come from the id check and not from a missing
    // reply.
    f.admit(f.binding());
    EXPECT_EQ(f.prepare("").error(), "local_execution_binding_invalid");
    EXPECT_EQ(f.prepare(std::string(129, 'p')).error(), "local_execution_binding_invalid");
    EXPECT_EQ(f.prepare("plan/1").error(), "local_execution_binding_invalid");  // a session, a matching context
    EXPECT_EQ(f.prepare("-plan\xff").error(), "local_execution_binding_invalid");
    EXPECT_EQ(f.admissions(), 0u);
    f.session.reset();
    // Length is checked before the session and characters after it: without a session plan/1
    // reports the missing session, while 129 letters are still refused as a binding.
    EXPECT_EQ(f.prepare("plan/1").error(), "local_execution_admission_unavailable");  // no session first
    EXPECT_EQ(f.prepare(std::string(129, 'p')).error(), "local_execution_binding_invalid");
    EXPECT_EQ(f.admissions(), 0u);
}

TEST(Prepare, AdmissionOutcomesAndTheContext) {
    PrepareFixture f;
    {
        // The inner block lets go of the state lock before prepare runs, since prepare needs the
        // same state.
        auto guard = f.broker.state->lock();
        (*guard)->brokerContext.reset();
    }
    f.admit(f.binding());
    EXPECT_EQ(f.prepare().error(), "broker_context_unestablished");
    EXPECT_EQ(f.admissions(), 1u);  // sent, then refused at keeping
    {
        auto guard = f.broker.state->lock();
        (*guard)->brokerContext = broker::BrokerContext{"acct-1", "device-1", "pws-1"};
    }
    // The control plane's own reason and message do not reach the caller; this rejection comes
    // back as a fixed error.
    f.cp.admission(200, R"({"status":"rejected","reasonCode":"plan_gone","safeMessage":"Gone."})");
    EXPECT_EQ(f.prepare().error(), "local_execution_admission_unavailable");
    struct Case {
        const char* what;
        ExecutionBinding binding;
    };
    // Each differs from what was asked in a single field, so every check on the returned binding
    // is seen to refuse by itself.
    ExecutionBinding other_plan = f.binding("plan-2"), other_account = f.binding(), other_device = f.binding();
    other_account.accountId = "acct-2";
    other_device.deviceId = "device-2";
    for (const Case& c : {Case{"plan", other_plan}, Case{"account", other_account}, Case{"device", other_device}}) {
        f.admit(c.binding);
        EXPECT_EQ(f.prepare().error(), "local_execution_admission_mismatch") << c.what;
    }
    // The session against another context: refused before the admission.
    size_t sent = f.admissions();
    // The session now disagrees with the broker context, which can be seen without asking, so the
    // count of requests stays put.
    f.session->company_id = "acct-2";
    EXPECT_EQ(f.prepare().error(), "local_execution_admission_mismatch");
    EXPECT_EQ(f.admissions(), sent);
    EXPECT_EQ(f.admitted_count(), 0u);
}

TEST(Prepare, AtMostEightPlansAreAdmittedAndOneOfThemMayBeAdmittedAgain) {
    PrepareFixture f;
    {
        auto guard = f.broker.state->lock();
        // Fills the map directly to its limit, with plan-x1 to plan-x8.
        for (int i = 1; i <= 8; ++i) {
            ExecutionBinding b = f.binding("plan-x" + std::to_string(i));
            (*guard)->executionBindings[b.planId] = b;
        }
    }
    // plan-1 would be the ninth key and is refused, although the control plane admitted it.
    f.admit(f.binding());
    EXPECT_EQ(f.prepare().error(), "local_execution_custody_unavailable");
    ExecutionBinding again = f.binding("plan-x3");
    // The changed release id shows that the stored binding is replaced: the count stays at 8 and
    // the entry reads rel-2.
    again.localRuntimeReleaseId = "rel-2";
    f.admit(again);
    (void)f.prepare("plan-x3");  // its plan-worktree steps find no acceptance for plan-x3
    auto guard = f.broker.state->lock();
    EXPECT_EQ((*guard)->executionBindings.size(), 8u);
    EXPECT_EQ((*guard)->executionBindings.at("plan-x3").localRuntimeReleaseId, "rel-2");
}

// ---- the worktree ---------------------------------------------------------------------------

TEST(Prepare, AKnowledgePlanGetsAWorktreeOnItsBaselineUnderTheDaemonsHome) {
    PrepareFixture f;
    f.admit(f.binding());
    f.cp.report_verdicts({}, support::FakeControlPlane::Verdict::Fail);  // submissions fail: still ready
    auto reply = f.prepare();
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(reply->binding, f.binding());
    std::string json = broker::reply_json(*reply);
    EXPECT_TRUE(json.starts_with(R"({"status":"ready","binding":{"dtoVersion":1,)")) << json;
    auto record = f.record();
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->lifecycle, pw::PlanWorktreeLifecycleState::ready);
    ASSERT_TRUE(record->physical.worktreePath);
    fs::path worktree = *record->physical.worktreePath;
    EXPECT_TRUE(worktree.string().starts_with((f.daemon_home / "plan-worktrees").string())) << worktree;
    EXPECT_EQ(f.broker.world.git(worktree, {"rev-parse", "HEAD"}), f.broker.world.base_commit());

    // A new revision whose baseline the worktree has in its history, and is ahead of: the
    // worktree is kept, and passes.
    std::string c1 = f.broker.world.git(worktree, {"commit", "--allow-empty", "-m", "one"});
    c1 = f.broker.world.git(worktree, {"rev-parse", "HEAD"});
    f.broker.world.git(worktree, {"commit", "--allow-empty", "-m", "two"});
    f.neighbours->bindings = {{"conv-2", "rev-2", "pws-1", "repo-1", ""}};
    // c1 is now one commit behind the worktree's HEAD. Being an ancestor is enough, so the same
    // path has to come back.
    f.neighbours->basis = basis(c1, 3);
    ExecutionBinding next = f.binding();
    next.acceptedRevisionId = "rev-2";
    f.admit(next);
    auto again = f.prepare();
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(again->binding.acceptedRevisionId, "rev-2");
    EXPECT_EQ(f.record()->physical.worktreePath, record->physical.worktreePath);

    // One whose baseline the worktree does not have in its history: the plan gets a new
    // worktree, standing exactly on that baseline.
    std::string elsewhere = f.broker.world.commit_on_target("elsewhere.txt", "x\n");
    f.neighbours->bindings = {{"conv-3", "rev-3", "pws-1", "repo-1", ""}};
    f.neighbours->basis = basis(elsewhere, 3);
    next.acceptedRevisionId = "rev-3";
    f.admit(next);
    auto third = f.prepare();
    ASSERT_TRUE(third.has_value()) << third.error();
    ASSERT_TRUE(f.record()->physical.worktreePath);
    fs::path fresh = *f.record()->physical.worktreePath;
    EXPECT_NE(fresh, worktree);
    EXPECT_EQ(f.broker.world.git(fresh, {"rev-parse", "HEAD"}), elsewhere);
}

TEST(Prepare, AKnowledgePlanWithoutItsDaemonFailsRecordedOnce) {
    PrepareFixture f;
    f.daemon_running = false;
    f.admit(f.binding());
    EXPECT_EQ(f.prepare().error(), "plan_worktree_daemon_unavailable");
    // The failure is kept in both the record and the create intent, and the intent's reason is the
    // very text the caller got.
    EXPECT_EQ(f.record()->lifecycle, pw::PlanWorktreeLifecycleState::failed);
    auto intent = f.create_intent();
    ASSERT_TRUE(intent.has_value());
    EXPECT_EQ(intent->state, pw::PlanWorktreeIntentState::failed);
    EXPECT_EQ(intent->reason, "plan_worktree_daemon_unavailable");
    EXPECT_EQ(f.admitted_count(), 1u);  // the binding stays admitted
    EXPECT_FALSE(fs::exists(f.daemon_home));
}

TEST(Prepare, ARootInsideARepositoryIsRefusedRecorded) {
    PrepareFixture f;
    // Puts the worktree root inside the user's own checkout. The refusal comes after the create
    // intent exists, so it is recorded there.
    f.daemon_home = f.broker.world.checkout() / "-home";
    f.admit(f.binding());
    EXPECT_EQ(f.prepare().error(), "plan_worktree_invalid");
    EXPECT_EQ(f.create_intent()->reason, "plan_worktree_invalid");
}

// ---- the host -------------------------------------------------------------------------------

TEST(Prepare, EachHostOutcome) {
    struct Case {
        const char* what;
        std::string scenario, status, snapshot, inputs, reason;
        std::optional<std::string> expected;  // none: ready
    };
    // Well formed on its own: the row fails only because the snapshot it goes with has no delta.
    const std::string inputs_ok = R"({"digest":"sha256:)" + std::string(64, 'e') + R"(","fileCount":1,"byteCount":9})";
    // Two rows turn on how the host ends: a ready reply counts even with exit code 3, while the
    // unread scenario is a failed publication. The two unavailable rows show that the host's
    // reason picks the error, a need for captured inputs being kept apart from plain
    // unavailability.
    const std::vector<Case> cases = {
        {"materialised", "template", "ready", PrepareFixture::snapshot(), "null", "null", std::nullopt},
        {"needs captured inputs", "template", "unavailable", "null", "null", R"("local_plan_source_requires_captured_inputs")",
         "plan_worktree_requires_captured_inputs"},
        {"unavailable", "template", "unavailable", "null", "null", R"("local_plan_source_unavailable")",
         "plan_worktree_publication_unavailable"},
        {"another world", "template", "ready", PrepareFixture::snapshot("repo_sha256_" + std::string(64, 'f')), "null",
         "null", "plan_worktree_publication_failed"},
        {"schema 2", "template", "ready", PrepareFixture::snapshot(kWorldSnapshot, 2), "null", "null",
         "plan_worktree_publication_failed"},
        {"inputs that match no delta", "template", "ready", PrepareFixture::snapshot(), inputs_ok, "null",
         "plan_worktree_publication_failed"},
        {"exit unread", "unread", "", "", "", "", "plan_worktree_publication_failed"},
        {"ready then exit 3", "exit3", "ready", PrepareFixture::snapshot(), "null", "null", std::nullopt},
    };
    for (const Case& c : cases) {
        PrepareFixture f;
        f.planning_world(c.scenario);
        f.host_reply(c.status, c.snapshot, c.inputs, c.reason);
        f.admit(f.binding());
        auto reply = f.prepare();
        if (!c.expected) {
            ASSERT_TRUE(reply.has_value()) << c.what << ": " << reply.error();
            EXPECT_EQ(f.record()->lifecycle, pw::PlanWorktreeLifecycleState::ready) << c.what;
            // One run, its request in order, the new worktree as its destination.
            auto inputs = f.host_inputs();
            ASSERT_EQ(inputs.size(), 1u) << c.what;
            auto request = base::json::parse(inputs[0]);
            ASSERT_TRUE(request.has_value()) << inputs[0];
            std::string keys;
            // Joins the member names in the order they were written, so the comparison fixes the
            // order as well as the set. worldStorageRoot is absent because this fixture has not
            // set one.
            for (const auto& member : request->as_object()) keys += member.key + " ";
            EXPECT_EQ(keys, "contractVersion requestId repositoryPath destinationRepositoryPath accountId "
                            "repositoryHandleId planWorkspaceId acceptedRevisionId acceptedAt draft draftFingerprint "
                            "planningEvidence planningEvidenceFingerprint ");
            EXPECT_EQ(request->find("destinationRepositoryPath")->as_string(), *f.record()->physical.worktreePath);
            // The evidence as the system map gave it, under the accepted plan's request id.
            EXPECT_EQ(request->find("planningEvidenceFingerprint")->as_string(), "sha256:" + std::string(64, '2'));
            // Recomputed here from the account, repository, workspace and revision, so the same
            // accepted plan leads to the same request id.
            EXPECT_EQ(request->find("requestId")->as_string(),
                      system_map_digest("acct-1", f.binding().repositoryHandleId, f.binding().planWorkspaceId,
                                        f.binding().acceptedRevisionId));
            EXPECT_EQ(inputs[0].back(), '\n');
            continue;
        }
        ASSERT_FALSE(reply.has_value()) << c.what;
        EXPECT_EQ(reply.error(), *c.expected) << c.what;
        EXPECT_EQ(f.record()->lifecycle, pw::PlanWorktreeLifecycleState::failed) << c.what;
        // The worktree made before the failure stays.
        ASSERT_TRUE(f.record()->physical.worktreePath) << c.what;
        EXPECT_TRUE(fs::is_directory(*f.record()->physical.worktreePath)) << c.what;
    }
}

TEST(Prepare, ARegistryRefusalOfTheHostIsTheAnswerAsItIs) {
    PrepareFixture f;
    f.planning_world("template");
    f.host_reply("ready", PrepareFixture::snapshot(), "null", "null");
    // The neighbour reports the refusal while the placement is worked out; its text is passed on
    // unchanged instead of being turned into a plan_worktree error.
    f.neighbours->host_program_error = "registry_hash_pin_mismatch";
    f.admit(f.binding());
    EXPECT_EQ(f.prepare().error(), "registry_hash_pin_mismatch");
    EXPECT_TRUE(f.host_inputs().empty()) << "the host never started";
    EXPECT_FALSE(f.record().has_value()) << "refused at the placement, before any record";
}

TEST(Prepare, ThePlanningWorldStoreThePlacementFoundReachesTheMaterialisation) {
    PrepareFixture f;
    f.planning_world("template");
    f.host_reply("ready", PrepareFixture::snapshot(), "null", "null");
    f.neighbours->world_storage_root = "/state/host-local-control/planning-world/" + std::string(64, '3');
    // Keys are out of order at both levels, and the host must get them sorted:
    // {"z":1,"a":{"y":2,"b":3}} arrives as {"a":{"b":3,"y":2},"z":1}.
    f.neighbours->draft = base::json::object({{"z", 1}, {"a", base::json::object({{"y", 2}, {"b", 3}})}});
    f.admit(f.binding());
    auto reply = f.prepare();
    ASSERT_TRUE(reply.has_value()) << reply.error();
    auto inputs = f.host_inputs();
    ASSERT_EQ(inputs.size(), 1u);
    auto request = base::json::parse(inputs[0]);
    ASSERT_TRUE(request.has_value()) << inputs[0];
    std::string keys;
    for (const auto& member : request->as_object()) keys += member.key + " ";
    EXPECT_TRUE(keys.starts_with("contractVersion requestId repositoryPath worldStorageRoot destinationRepositoryPath "
                                 "accountId "))
        << keys;
    EXPECT_EQ(request->find("worldStorageRoot")->as_string(), *f.neighbours->world_storage_root);
    EXPECT_NE(inputs[0].find(R"("draft":{"a":{"b":3,"y":2},"z":1})"), std::string::npos) << inputs[0];
}

TEST(Prepare, AHungHostFailsAfterItsDeadlineAndReleasesTheLock) {
    PrepareFixture f;
    f.planning_world("hang");
    // Half a second in place of the service's own deadline keeps the test short; the hanging host
    // never answers, so the deadline is what ends it.
    f.services->materialize.deadline = std::chrono::milliseconds(500);
    f.admit(f.binding());
    EXPECT_EQ(f.prepare().error(), "plan_worktree_publication_failed");
    // try_lock succeeds only if the failed prepare let go; the lock taken here is released at the
    // end of the statement.
    EXPECT_TRUE(f.lock->mutex.try_lock().has_value());
}

// ---- the preparation lock ---------------------------------------------------------------------

TEST(Prepare, ASecondPrepareWaitsForTheLockAndEveryFailureReleasesIt) {
    PrepareFixture f;
    f.admit(f.binding());
    auto held = f.lock->mutex.try_lock();
    ASSERT_TRUE(held.has_value());
    auto second = std::async(std::launch::async, [&] { return f.prepare(); });
    // It got as far as the lock: admitted, then queued.
    for (int i = 0; i < 1000 && f.lock->mutex.waiting() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Checks before the unlock have to be EXPECTs: an ASSERT would return early and destroy second
    // before held, and its destructor would wait for a prepare that waits for this lock.
    EXPECT_EQ(f.lock->mutex.waiting(), 1u);
    // The binding is kept before the lock is asked for, so a waiting prepare already counts among
    // the admitted plans.
    EXPECT_EQ(f.admitted_count(), 1u);
    EXPECT_FALSE(f.record().has_value()) << "nothing of the plan-worktree steps ran";
    held->unlock();
    auto reply = second.get();
    EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error());
    EXPECT_TRUE(f.lock->mutex.try_lock().has_value());

    // Failures at the preparation, the root and the host leave the lock free.
    for (int step : {9, 11, 15}) {
        PrepareFixture g;
        // The numbers pick the failure and label it in the output: 9 leaves no conversation
        // binding, 11 has no daemon, and 15 runs the host in its empty scenario.
        if (step == 9) g.neighbours->bindings.clear();
        if (step == 11) g.daemon_running = false;
        if (step == 15) {
            g.planning_world("empty");
        }
        g.admit(g.binding());
        EXPECT_FALSE(g.prepare().has_value()) << step;
        EXPECT_TRUE(g.lock->mutex.try_lock().has_value()) << step;
    }
}


// Prepare's creation with a git that dies at a point of its worktree add, as one killed
// with the program would (support/killing_git.hpp): what it left in the user's checkout is
// settled by the next prepare, which makes the plan's worktree; the repository's worktree
// commands and the user's own branch work throughout, and no lock of ours stays.
class PrepareOverADyingGit : public ::testing::TestWithParam<const char*> {};

TEST_P(PrepareOverADyingGit, TheNextPrepareMakesThePlan) {
    PrepareFixture f;
    const fs::path dir = f.broker.world.sandbox().root() / "killing-git";
    fs::create_directories(dir / "bin");
    // The wrapper is given the real git and the folder it shares with the test: point holds the
    // place to die, and reached appears once git got there.
    support::place_killing_git(dir / "bin" / "git", f.broker.world.sandbox().git_path(), dir);
    std::ofstream(dir / "point") << GetParam();
    std::ofstream(dir / "die").flush();
    // Two libraries keep their own git executable for the whole process, so both are pointed at
    // the wrapper here and back at the real git at the end.
    zorva::git::use_git_executable(dir / "bin" / "git");
    (void)quenox::resolve_git_executable((dir / "bin").string());
    const fs::path checkout = f.broker.world.checkout();
    f.broker.world.git(checkout, {"branch", "mine"});
    f.admit(f.binding());
    auto first = f.prepare();
    // Disarms the wrapper: with point gone, the next prepare's git runs to the end.
    fs::remove(dir / "point");
    // Without this check the test could pass with a git that was never killed.
    EXPECT_TRUE(fs::exists(dir / "reached"));
    // Cut short inside the add it fails; with the worktree whole it is adopted at once.
    EXPECT_EQ(first.has_value(), std::string_view(GetParam()) == "lock") << (first ? "" : first.error());
    auto again = first;
    if (!first) {
        f.admit(f.binding());
        again = f.prepare();
    }
    ASSERT_TRUE(again.has_value()) << again.error();
    auto record = f.record();
    ASSERT_TRUE(record && record->physical.worktreePath);
    EXPECT_EQ(record->lifecycle, pw::PlanWorktreeLifecycleState::ready);
    EXPECT_EQ(f.broker.world.git(*record->physical.worktreePath, {"rev-parse", "HEAD"}), f.broker.world.base_commit());
    const std::string listed = f.broker.world.git(checkout, {"worktree", "list", "--porcelain"});
    // git locks a worktree while adding it, and the porcelain list shows a leftover lock as a
    // locked line.
    EXPECT_EQ(listed.find("locked"), std::string::npos) << listed;
    f.broker.world.git(checkout, {"branch", "-D", "mine"});
    zorva::git::use_git_executable(f.broker.world.sandbox().git_path());
    (void)quenox::resolve_git_executable(f.broker.world.sandbox().git_path().parent_path().string());
}

// The point's name becomes part of the test's name, where googletest accepts only letters, digits
// and underscores; a point spelled .git would not do.
INSTANTIATE_TEST_SUITE_P(Points, PrepareOverADyingGit, ::testing::Values("entry", "commondir", "gitdir", "dotgit", "lock"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
