// Settling an execution lane whose working folder has 400 changed files (300 tracked files
// changed, 100 new ones) against the git commands and sha256sum run by hand. The settle is
// the whole command: the lane lookup, the timeline snapshot, the daemon's agent read over
// a loopback WebSocket, the capture, the evidence digest and the final receipt's writes.
// A fresh lane is recorded before each settle, outside the timing. The two sides run in many
// short repetitions, interleaved at random, so that the drift of the disk and the machine
// (writeback of earlier work, a neighbour's load) hits both alike; the ratio of the medians
// prints at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bench_repository.hpp"
#include "zorva/platform/root_secret/backend.hpp"
#include "ratio_reporter.hpp"
#include "support/fake_daemon.hpp"
#include "support/fake_daemon_lanes.hpp"
#include "zorva/broker/record_store.hpp"
#include "zorva/local_execution/receipt_store.hpp"
#include "zorva/plan_worktrees/store.hpp"
#include "zorva/repositories/repository.hpp"
#include "zorva/tirzo_lanes/lane_commands.hpp"

namespace fs = std::filesystem;
namespace lane = support::lane_daemon;
namespace pw = zorva::plan_worktrees;
using namespace tirzo_lanes;

namespace {

// Keeps the store's secrets in a map in this process, so they last only as long as the object.
// Each method takes the mutex, which lets calls come from several threads.
class MemorySecrets final : public platform::RootSecretBackend {
public:
    base::Result<std::optional<base::SecureBytes>, platform::SecretBackendError> read(std::string_view account) override {
        std::lock_guard lock(mutex_);
        auto it = secrets_.find(std::string(account));
        // A missing account is a success holding an empty optional, not an error, so a caller can
        // tell "no secret yet" from a failed read.
        if (it == secrets_.end()) return std::optional<base::SecureBytes>();
        return std::optional<base::SecureBytes>(base::SecureBytes(std::string_view(it->second)));
    }
    base::Result<void, platform::SecretBackendError> write(std::string_view account,
                                                           std::span<const uint8_t> secret) override {
        std::lock_guard lock(mutex_);
        // Overwrites any earlier secret. The length is passed explicitly, so zero bytes inside the
        // secret are kept.
        secrets_[std::string(account)] = std::string(reinterpret_cast<const char*>(secret.data()), secret.size());
        return {};
    }
    base::Result<void, platform::SecretBackendError> erase(std::string_view account) override {
        std::lock_guard lock(mutex_);
        // Erasing an account that isn't there also succeeds.
        secrets_.erase(std::string(account));
        return {};
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::string> secrets_;
};

// Returns the text as a JSON string, quotes included: callers splice it straight after a colon or
// a bracket when they build the daemon's replies.
std::string jq(std::string_view text) {
    std::string out;
    base::json::write_string(out, text);
    return out;
}

// Everything both benchmarks share: the changed worktree from the base class, the store and broker
// state on top of it, and the fake daemon. The base is constructed first, so dir and repo are
// ready when the constructor body uses them.
struct SettleWorld : bench::ChangedWorktree {
    std::shared_ptr<storage::LocalStore> local;
    broker::SharedBrokerState state;
    base::Runtime runtime;
    support::FakeDaemon daemon;
    std::shared_ptr<TirzoLanes> lanes = std::make_shared<TirzoLanes>();
    std::string handle;
    // Numbers the sessions ses-1, ses-2 and so on, so no two lanes in a run share a session id.
    int lanes_recorded = 0;

    SettleWorld() : ChangedWorktree("zorva-lane-settle-bench") {
        local = storage::new_local_store("lane-settle-bench", dir / "store", std::make_shared<MemorySecrets>());
        state = broker::new_broker_state({std::make_shared<broker::LocalRecordStore>(local), nullptr, dir / "plans",
                                          broker::system_grant_clock()});
        // The account and device given here must match the broker contexts, the execution binding
        // and the receipt calls below; all of them use acct-1 and device-1.
        auto picked = repositories::save_repository_mapping(*local, {"acct-1", "device-1"}, repo);
        if (!picked) throw std::runtime_error("mapping");
        handle = picked->repositoryHandleId;
        pw::LocalStoreRecords plan_records(*local);
        // Names the same repository handle, workspace and revision as the plan-1 binding set
        // further down; keep the two in step.
        pw::LegacyPlanWorktreeClassificationV1 legacy;
        legacy.accountRef = "acct-1";
        legacy.deviceRef = "device-1";
        legacy.repositoryHandleId = handle;
        legacy.planWorkspaceId = "pws-1";
        legacy.acceptedRevisionId = "rev-1";
        legacy.classifiedAt = "2026-01-01T00:00:00.000Z";
        if (!pw::save_legacy_plan_worktree_classification(plan_records, legacy)) throw std::runtime_error("legacy");
        // The guard is held to the end of the constructor, so the contexts and the binding are set
        // under one lock.
        auto guard = state->lock();
        (*guard)->brokerContext = broker::BrokerContext{"acct-1", "device-1", "pws-1"};
        (*guard)->repositorySetupContext = broker::RepositorySetupContext{"acct-1", "device-1"};
        (*guard)->executionBindings["plan-1"] = {1,       "acct-1", "device-1", "plan-1", "rev-1", "pws-1",
                                                 "conn-1", handle,   "conv-1",   "rel-1", "sha256:" + std::string(64, 'b')};
    }

    // Builds a fresh value per command, but the broker state and the lanes table are shared, so a
    // lane recorded by one command is there for the next to settle. It holds a pointer to the
    // runtime and captures this, so it must not outlive the world.
    LaneServices services() {
        LaneServices s;
        s.runtime = &runtime;
        s.source = [st = state] { return st; };
        s.lanes = lanes;
        s.directory = lane_daemon_directory(nullptr);
        // Replaces the directory's lookup: whatever id is asked for, the answer is the fake
        // daemon's address.
        s.directory.endpoint = [this](std::string_view) -> std::optional<LaneEndpoint> {
            return LaneEndpoint{daemon.url(), base::SecureString("pw")};
        };
        // Submission does nothing, so finished receipts stay waiting in the store until submit_all
        // removes them.
        s.submit = [] {};
        return s;
    }

    // The receipts a submission would have taken: the chain holds at most 16 waiting ones.
    void submit_all() {
        local_execution::LocalStoreRecords records(*local);
        auto waiting = local_execution::load_pending_receipts(records, "acct-1", "device-1");
        if (!waiting) throw std::runtime_error("pending");
        for (const auto& receipt : *waiting)
            (void)local_execution::remove_pending_receipt(records, "acct-1", "device-1", receipt.receiptId);
    }

    // A recorded execution lane with a completed turn of items, its agent now archived.
    std::string record_lane() {
        // Clears the receipt left by the previous settle before a new lane adds its own. The
        // caller has paused the clock, so this isn't measured.
        submit_all();
        std::string session = "ses-" + std::to_string(++lanes_recorded);
        auto created = runtime.block_on(create_resolve_command(
            services(), "main", CreateResolveRequest{handle, HostSessionPurpose::WorkspaceExecution, "claude"}));
        if (!created) { std::fprintf(stderr, "resolve: %s\n", created.error().c_str()); throw std::runtime_error("resolve"); }
        // The resolution id ties the two commands together: the record request below must carry
        // the one that the resolve just returned.
        std::string resolution = base::json::parse(*created)->find("resolutionId")->as_string();
        std::string agent = R"({"cwd":)" + jq(repo.native()) + R"(,"provider":"claude","archivedAt":null,"status":"running"})";
        // Scripted before the record command runs, because that command reads the daemon. The
        // frames follow the order of a real exchange: greeting, subscription, one whole turn, then
        // the agent, still running and not archived.
        daemon.script({lane::await_hello(), lane::server_info(), lane::subscription_reply("[" + jq(session) + "]"),
                       lane::stream_frame(lane::turn("turn_started", session, "t1")),
                       lane::stream_frame(lane::item(session, "t1", R"({"type":"assistant_message","text":"done"})")),
                       lane::stream_frame(lane::turn("turn_completed", session, "t1")), lane::agent_reply(agent)});
        auto recorded = runtime.block_on(record_lane_command(
            services(), "main", LaneRecordRequest{session, handle, HostSessionPurpose::WorkspaceExecution, resolution}));
        if (!recorded) { std::fprintf(stderr, "record: %s\n", recorded.error().c_str()); throw std::runtime_error("record"); }
        std::string archived = R"({"cwd":)" + jq(repo.native()) +
                               R"(,"provider":"claude","archivedAt":"2026-12-17T07:00:00Z","status":"closed"})";
        // Scripts the settle's own agent read, now with an archived and closed agent, so the timed
        // part starts with the daemon ready to answer.
        daemon.script({lane::await_hello(), lane::server_info(), lane::agent_reply(archived)});
        return session;
    }
};

// One instance for both benchmarks, so they work on the same changed files. Each fetches it before
// its loop, which keeps the setup out of the timing.
SettleWorld& world() {
    static SettleWorld instance;
    return instance;
}

void BM_SettleByHand(benchmark::State& state) {
    auto& w = world();
    for (auto _ : state) w.read_changes_by_hand();
}

void BM_LaneSettle(benchmark::State& state) {
    auto& w = world();
    for (auto _ : state) {
        // Every settle uses up a lane, so each iteration records a new one with the clock stopped.
        state.PauseTiming();
        std::string session = w.record_lane();
        state.ResumeTiming();
        auto settled = w.runtime.block_on(settle_lane_command(w.services(), "main", LaneSettleRequest{session, std::nullopt}));
        // Compares the whole reply, so a settle that ends with cleanup unfinished or with another
        // receipt outcome is reported as an error instead of being timed as a success.
        if (!settled || *settled != R"({"cleanupComplete":true,"receipt":"completed"})")
            state.SkipWithError(("settle: " + (settled ? *settled : settled.error())).c_str());
    }
}

// Both sides use the same minimum time and 15 repetitions, so each median is the eighth of 15
// sorted values.
BENCHMARK(BM_SettleByHand)->Unit(benchmark::kMillisecond)->MinTime(0.2)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_LaneSettle)->Unit(benchmark::kMillisecond)->MinTime(0.2)->Repetitions(15)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    initialize_interleaved(argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // The measured side comes first and the baseline second: medians of 65 ms and 50 ms would give
    // 1.3, just at the target. The names must match the registered functions.
    reporter.print_median_ratio("zorva_tirzo_lane_settle / git diff, ls-files and sha256sum by hand", "BM_LaneSettle", "BM_SettleByHand", "1.3");
    // Every reader is gone with its lane; nothing is left running.
    return 0;
}
