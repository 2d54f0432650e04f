// The system map command's body over a real record store and checkout: the checks of its
// first phase, a success with the request the host read, what changes while the host waits
// on a FIFO (the lock is free meanwhile), a deadline, and the real sidecar host over a
// booby-trapped checkout in a polluted environment.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>
#include <thread>

#include "support/booby_trap.hpp"
#include "support/headless_app.hpp"
#include "support/live_processes.hpp"
#include "system_map_fixture.hpp"
#include "zorva/conversations/commands.hpp"

namespace {

using namespace system_map_test;
namespace json = base::json;

TEST(SystemMapCommand, FirstPhaseChecks) {
    MapRig rig;
    (void)rig.accept();
    EXPECT_NE(rig.load().find("projectionJson"), std::string::npos);
    struct Case {
        const char* name;
        std::function<void(broker::BrokerRuntimeState&)> change;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"no broker context", [](auto& s) { s.brokerContext.reset(); }, "broker_context_unestablished"},
        {"no setup context", [](auto& s) { s.repositorySetupContext.reset(); },
         "repository_setup_context_unestablished"},
        {"another device in the setup context", [](auto& s) { s.repositorySetupContext->deviceRef = "dev-2"; },
         "local_system_map_authority_mismatch"},
        {"another plan workspace", [](auto& s) { s.brokerContext->planWorkspaceRef = "pws_2"; },
         "local_system_map_authority_mismatch"},
        {"no sidecar host", [](auto& s) { s.executableRegistry = std::make_shared<providers::AgentRegistry>(); },
         "registry_entry_not_registered"},
    };
    for (const Case& c : cases) {
        MapRig r;
        (void)r.accept();
        {
            auto guard = r.state->lock();
            c.change(**guard);
        }
        EXPECT_EQ(r.load(), std::string("rejected:") + c.expected) << c.name;
        EXPECT_TRUE(r.requests().empty()) << c.name;
    }
    {
        // A plan accepted to run in the managed cloud has no local map.
        MapRig r;
        Accepted a;
        a.handle = r.handle;
        a.seal();
        zorva::plan_worktrees::LocalStoreRecords records(*r.store);
        ASSERT_TRUE(persist_conversation_record(records, "acct-1", "dev-1", a.record));
        a.bind.placement = {conversations::ManagedCloudPlacement{"mwb_1", "rp_1"}};
        ASSERT_TRUE(bind_conversation_acceptance(records, "acct-1", "dev-1", a.bind));
        EXPECT_EQ(r.load(), "rejected:local_system_map_authority_mismatch");
        EXPECT_TRUE(r.requests().empty());
    }
    MapRig unbound;
    EXPECT_EQ(unbound.load(), "rejected:custody_record_not_found");
}

TEST(SystemMapCommand, SuccessCarriesTheRequestTheHostRead) {
    MapRig rig;
    (void)rig.accept();
    std::string reply = rig.load();
    auto parsed = json::parse(reply).value();
    ASSERT_TRUE(parsed.find("projectionJson")) << reply;
    EXPECT_EQ(reply.substr(0, 40), R"({"contractVersion":"zorva-local-system-m)");
    EXPECT_EQ(parsed.find("projectionJson")->as_string(),
              R"({"selection":{"accountId":"acct-1","companyId":null,"repositoryId":")" + rig.handle +
                  R"(","workspaceBindingId":"pws_1","repositoryWorldModelId":"wm_1","view":"accepted"}})");
    auto requests = rig.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& request = requests[0];
    // No world store: no member at all. The draft's members sorted at every level.
    EXPECT_EQ(request.find("worldStorageRoot"), std::string::npos);
    EXPECT_NE(request.find(R"("draft":{"steps":[{"a":1,"b":2}],"title":"first"})"), std::string::npos) << request;
    EXPECT_EQ(request.back(), '\n');

    // A knowledge folder in the planning world: its root goes between path and account.
    fs::path root = providers::planning_world_root(storage::local_store_state_dir(*rig.store), fs::canonical(rig.repo));
    fs::create_directories(root / "snapshots");
    std::ofstream(root / "snapshots" / (snapshot_id() + ".json")) << "{}";
    ASSERT_NE(rig.load().find("projectionJson"), std::string::npos);
    requests = rig.requests();
    ASSERT_EQ(requests.size(), 2u);
    std::string expected = "\",\"worldStorageRoot\":\"" + root.native() + "\",\"accountId\":\"acct-1\"";
    EXPECT_TRUE(requests[0].find(expected) != std::string::npos || requests[1].find(expected) != std::string::npos);
    // A link in its place refuses before any host starts.
    fs::remove(root / "snapshots" / (snapshot_id() + ".json"));
    fs::create_symlink(rig.repo / "README.md", root / "snapshots" / (snapshot_id() + ".json"));
    EXPECT_EQ(rig.load(), "rejected:local_system_map_evidence_invalid");
    EXPECT_EQ(rig.requests().size(), 2u);
}

// The command started with the host held on a FIFO; runs CHANGE while it waits, then lets it go.
std::string held(MapRig& rig, const std::function<void()>& change) {
    fs::path fifo = rig.temp.path() / "hold";
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    rig.set("FAKE_SIDECAR_HOST_WAIT_FIFO", fifo.native());
    auto pending = std::async(std::launch::async, [&] { return rig.load(); });
    auto started = std::chrono::steady_clock::now();
    while (!fs::exists(rig.log) && std::chrono::steady_clock::now() - started < support::kAnswerWait)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    change();
    std::ofstream(fifo).flush();  // opens, so the host's read ends, and closes
    return pending.get();
}

TEST(SystemMapCommand, WhatChangesWhileTheHostRuns) {
    {
        MapRig rig;
        (void)rig.accept();
        // A rebind to another plan workspace: the lock is free while the host waits.
        EXPECT_EQ(held(rig,
                       [&] {
                           auto guard = broker::lock_broker_state(*rig.state).value();
                           guard->brokerContext->planWorkspaceRef = "pws_other";
                       }),
                  "rejected:local_system_map_authority_mismatch");
    }
    {
        MapRig rig;
        (void)rig.accept();
        EXPECT_EQ(held(rig,
                       [&] {
                           auto guard = broker::lock_broker_state(*rig.state).value();
                           guard->repositorySetupContext->accountRef = "acct-2";
                       }),
                  "rejected:local_system_map_authority_mismatch");
    }
    // The host program: the same file spelled with a doubled separator is the same path;
    // an identical copy elsewhere is not.
    auto respelled = [](MapRig& rig, const fs::path& program) {
        auto guard = broker::lock_broker_state(*rig.state).value();
        broker::RegisteredProgram entry = guard->executableRegistry->sidecar_host_entry().value();
        entry.program = program;
        guard->executableRegistry = std::make_shared<SpelledRegistry>(entry);
    };
    {
        MapRig rig;
        (void)rig.accept();
        fs::path doubled = rig.temp.path().native() + "//" + rig.host.filename().native();
        EXPECT_NE(held(rig, [&] { respelled(rig, doubled); }).find("projectionJson"), std::string::npos);
    }
    {
        MapRig rig;
        (void)rig.accept();
        fs::path copy = rig.temp.path() / "copy-of-host";
        fs::copy_file(rig.host, copy);
        EXPECT_EQ(held(rig, [&] { respelled(rig, copy); }), "rejected:local_system_map_authority_mismatch");
    }
    {
        MapRig rig;
        (void)rig.accept();
        // The checkout moved away: its mapping no longer resolves.
        EXPECT_EQ(held(rig, [&] { fs::rename(rig.repo, rig.repo.native() + "-moved"); }).substr(0, 20),
                  "rejected:repository_");
    }
}

TEST(SystemMapCommand, AfterADeadlineNoChildIsLeft) {
    MapRig rig;
    (void)rig.accept();
    rig.set("FAKE_SIDECAR_HOST_SCENARIO", "hang");
    EXPECT_EQ(rig.load(std::chrono::milliseconds(1500)), "rejected:local_system_map_host_unavailable");
    std::ifstream in(rig.log);
    int pids = 0;
    for (std::string line; std::getline(in, line);) {
        json::Value parsed = json::parse(line).value();
        for (const char* key : {"pid", "child"})
            if (const json::Value* v = parsed.find(key)) {
                ++pids;
                EXPECT_TRUE(support::process_gone_soon(static_cast<int>(*v->as_i64())));
            }
    }
    EXPECT_GE(pids, 1);  // the host, and the child it left when it got that far
    // The lock was free throughout, and is free again.
    EXPECT_TRUE(broker::lock_broker_state(*rig.state));
}

// ---- the real host over a hostile checkout -----------------------------------------------------

class SystemMapBoobyTrap : public ::testing::TestWithParam<std::optional<support::FifoSpot>> {};

// A FIFO where git reads makes the host's git wait: the run ends at its deadline, and
// neither the host nor a git run of it is left.
TEST_P(SystemMapBoobyTrap, NothingOfTheCheckoutRunsAndNothingHangs) {
    const std::chrono::milliseconds deadline{3000};
    MapRig rig(ZORVA_SIDECAR_HOST);
    rig.git.commit_file(rig.repo, "src/main.cpp", "int main() {}\n");
    (void)rig.accept();
    support::BoobyTrap trap(rig.temp.path());
    trap.arm(rig.git, rig.repo);
    trap.arm_filters(rig.git, rig.repo);
    std::optional<support::PlantedFifo> fifo;
    if (GetParam()) fifo.emplace(rig.repo, rig.repo / ".git", *GetParam());
    std::string reply;
    auto began = std::chrono::steady_clock::now();
    {
        support::PollutedEnvironment polluted(trap);
        reply = rig.load(GetParam() ? deadline : std::chrono::milliseconds(60'000));
        EXPECT_FALSE(polluted.decoys_touched());
    }
    EXPECT_LE(std::chrono::steady_clock::now() - began, deadline + std::chrono::seconds(5)) << reply;
    if (!GetParam()) {
        EXPECT_NE(reply.find("projectionJson"), std::string::npos) << reply;
    }
    EXPECT_EQ(trap.sprung(), std::vector<std::string>{});
    const std::string sandbox = rig.git.root().native();
    auto working_here = [&] {
        return support::live_processes_where([&](const fs::path& proc) {
            std::error_code ec;
            return fs::read_symlink(proc / "cwd", ec).native().starts_with(sandbox);
        });
    };
    for (int i = 0; i < 300 && !working_here().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(working_here().empty());
    for (const auto& marker : fs::directory_iterator(rig.markers))
        EXPECT_TRUE(support::process_gone_soon(std::stoi(marker.path().filename().native().substr(6))));
}

INSTANTIATE_TEST_SUITE_P(Spots, SystemMapBoobyTrap,
                         ::testing::Values(std::nullopt, support::FifoSpot::gitignore, support::FifoSpot::gitattributes,
                                           support::FifoSpot::info_exclude, support::FifoSpot::config_include,
                                           support::FifoSpot::alternates, support::FifoSpot::head));

}  // namespace

namespace {

// The system map the setup hook gives plan worktrees, over the conversation store's records.
TEST(PlanWorktreeSystemMap, EvidenceWorldHostAndPlanSource) {
    MapRig rig;
    Accepted accepted = rig.accept();
    auto store = conversations::conversation_store(std::make_shared<broker::LocalRecordStore>(rig.store));
    std::shared_ptr<broker::ExecutableRegistry> registry;
    {
        auto guard = rig.state->lock();
        registry = (*guard)->executableRegistry;
    }
    auto map = providers::plan_worktree_system_map(registry);
    auto entries = store->list_acceptance_bindings("acct-1", "dev-1", 16).value();
    ASSERT_EQ(entries.size(), 1u);
    auto record = store->load_conversation_record("acct-1", "dev-1", kConversation).value();
    auto evidence = map->accepted_planning_evidence(record, entries[0]);
    ASSERT_TRUE(evidence) << evidence.error();
    EXPECT_EQ(json::write(evidence->draft), R"({"steps":[{"a":1,"b":2}],"title":"first"})");

    const fs::path checkout = fs::canonical(rig.repo);
    fs::path root = providers::planning_world_root(rig.stateDir, checkout);
    fs::create_directories(root / "snapshots");
    std::ofstream(root / "snapshots" / (snapshot_id() + ".json")) << "{}";
    ASSERT_TRUE(map->find_planning_world_snapshot(rig.stateDir, checkout, *evidence));
    EXPECT_EQ(evidence->worldStorageRoot, root.native());

    auto host = map->sidecar_host_program();
    ASSERT_TRUE(host) << host.error();
    rig.set("FAKE_SIDECAR_HOST_SCENARIO", "plan-source");
    zorva::plan_worktrees::PlanSourceRequest request{checkout, "acct-1", rig.handle, "pws_1", "rev_1",
                                                     accepted.bind.acceptedAt};
    auto ran = map->run_plan_source_host(*host, request, *evidence);
    ASSERT_TRUE(ran) << ran.error();
    auto* source = std::get_if<zorva::plan_worktrees::PlanSourceResult>(&*ran);
    ASSERT_TRUE(source);
    EXPECT_EQ(source->snapshot.repositorySnapshotId, snapshot_id());
    auto requests = rig.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].find("\"worldStorageRoot\":\"" + root.native() + "\""), std::string::npos) << requests[0];

    // An entry without its stored binding (a stand-in store's) proves nothing.
    zorva::plan_worktrees::AcceptanceBindingEntry bare = entries[0];
    bare.json.clear();
    EXPECT_EQ(map->accepted_planning_evidence(record, bare).error(), "local_system_map_evidence_invalid");
    EXPECT_EQ(providers::plan_worktree_system_map(nullptr)->sidecar_host_program().error(),
              "registry_entry_not_registered");
}

}  // namespace
