// Workspace-execution lanes killed at every write of their recording and ending, over the
// real record store reopened as after a restart: the next bind's close-out ends every
// started receipt exactly once, and the submission pass after it sends each receipt once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <set>

#include "storage/storage_support.hpp"
#include "support/failing_store.hpp"
#include "support/fake_control_plane.hpp"
#include "support/fake_https_server.hpp"
#include "support/temp_dir.hpp"
#include "zorva/broker/record_store.hpp"
#include "zorva/local_execution/control_plane.hpp"
#include "zorva/local_execution/hooks.hpp"
#include "zorva/local_execution/lifecycle.hpp"
#include "zorva/tirzo_lanes/operations.hpp"

namespace {

using namespace tirzo_lanes;
namespace le = local_execution;
namespace fs = std::filesystem;

constexpr std::string_view kAccount = "acct-1";
constexpr std::string_view kDevice = "device-1";
constexpr std::string_view kHandle = "repo-handle-1";

broker::ExecutionBindingV1 crash_binding() {
    return {1, "acct-1", "device-1", "plan-1", "rev-1", "pws-1", "conn-1", std::string(kHandle), "conv-1", "rel-1",
            "sha256:" + std::string(64, 'b')};
}

// One run of the program over the same state folder.
struct ProgramRun {
    ProgramRun(const fs::path& folder, std::shared_ptr<platform::RootSecretBackend> secrets)
        : store(storage::new_local_store("lanes-crash", folder / "store", std::move(secrets))),
          state(broker::new_broker_state({std::make_shared<broker::LocalRecordStore>(store), nullptr, folder / "root",
                                          broker::system_grant_clock()})) {
        auto guard = state->lock();
        (*guard)->brokerContext = broker::BrokerContext{std::string(kAccount), std::string(kDevice), "pws-1"};
        (*guard)->repositorySetupContext = broker::RepositorySetupContext{std::string(kAccount), std::string(kDevice)};
        (*guard)->executionBindings["plan-1"] = crash_binding();
    }
    std::shared_ptr<storage::LocalStore> store;
    broker::SharedBrokerState state;
    le::LocalStoreRecords real{*store};
    support::FailingStore records{real};
};

// The state folder in memory-backed storage where there is one: the kills are the seam's,
// and some thousand commits need not wait for a loaded disk's flushes.
class StateFolder {
public:
    StateFolder() {
        std::string pattern = "/dev/shm/zorva-lane-crash-XXXXXX";
        if (::access("/dev/shm", W_OK) == 0 && ::mkdtemp(pattern.data())) path_ = pattern;
        else path_ = fallback_.path();
    }
    ~StateFolder() {
        std::error_code ec;
        if (path_ != fallback_.path()) fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    support::TempDir fallback_{"zorva-lane-crash"};
    fs::path path_;
};

struct RecordingCrash : ::testing::Test {
    StateFolder temp;
    std::shared_ptr<platform::RootSecretBackend> secrets = std::make_shared<storage_test::MemorySecretBackend>();
    support::FakeHttpsServer server;
    support::FakeControlPlane cp{server};
    base::Runtime runtime;
    fs::path work = temp.path() / "work";

    RecordingCrash() {
        fs::create_directories(work);
        cp.report_verdicts({});
    }

    le::ExecutionControlPlane plane() {
        net::HttpClientOptions options;
        options.ca_file = server.ca_file();
        options.connect_timeout = std::chrono::milliseconds(5'000);
        options.total_timeout = std::chrono::milliseconds(20'000);
        le::ExecutionControlPlane p;
        p.http = *net::HttpClient::create(options);
        std::string url = server.origin();
        p.session = [url]() -> boost::asio::awaitable<std::optional<le::SessionView>> {
            co_return le::SessionView{base::SecureString("tok-1"), std::string(kDevice), std::string(kAccount), url};
        };
        return p;
    }

    // The bind of a new run: its close-out (the shell-session bind's hook), then, when
    // SUBMIT, one submission pass; the lane records left behind are cleared as the front
    // end would.
    void bind(ProgramRun& run, bool submit = true) {
        {
            auto guard = run.state->lock();
            auto closed = le::local_execution_hooks(nullptr)->close_out(**guard, kAccount, kDevice);
            ASSERT_TRUE(closed) << closed.error();
            auto active = le::load_active_lane_receipt(run.real, kAccount, kDevice);
            ASSERT_TRUE(active && !active->has_value()) << "a lane stays open after the close-out";
            auto lanes = list_lane_records(run.real, kAccount, kDevice);
            ASSERT_TRUE(lanes);
            for (const TirzoLaneRecordV1& lane : *lanes)
                ASSERT_TRUE(clear_lane(**guard, run.real, lane.sessionId, false));
        }
        if (!submit) return;
        broker::SharedBrokerState s = run.state;
        le::ExecutionControlPlane p = plane();
        auto passed = runtime.block_on(le::submit_pending_receipts(runtime, [s] { return s; }, p));
        ASSERT_TRUE(passed) << passed.error();
        auto pending = le::load_pending_receipts(run.real, kAccount, kDevice);
        ASSERT_TRUE(pending);
        EXPECT_TRUE(pending->empty()) << pending->size() << " receipts left unsent";
    }

    // What the control plane received: per lane, the kinds of its receipts in order, and
    // how often each receipt id came.
    struct Reports {
        std::map<std::string, std::vector<std::string>> kinds_by_lane;
        std::map<std::string, int> times_by_receipt;
    };
    Reports reports() {
        Reports out;
        for (const support::FakeRequest& request : server.requests()) {
            if (request.path != support::kReportRoute) continue;
            auto body = base::json::parse(request.body);
            EXPECT_TRUE(body) << request.body;
            if (!body) continue;
            const base::json::Value* receipt = body->find("receipt");
            EXPECT_TRUE(receipt) << request.body;
            if (!receipt) continue;
            out.kinds_by_lane[receipt->find("laneId")->as_string()].push_back(receipt->find("kind")->as_string());
            ++out.times_by_receipt[receipt->find("receiptId")->as_string()];
        }
        return out;
    }
};

TEST_F(RecordingCrash, EveryStartedReceiptEndsOnceAndEachIsSentOnce) {
    // The writes of one round: the active-lane record, the chain and the lifecycle of the
    // opening, the lane record; then the ending's chain, lifecycle, active-lane removal and
    // the lane record's removal. The ninth place kills nothing.
    constexpr std::size_t kPlaces = 9;
    constexpr int kRounds = 117;
    std::size_t kills = 0;
    std::set<std::string> settled_lanes;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ProgramRun run(temp.path(), secrets);
        // A pass every few runs keeps the pending list short of its limit.
        ASSERT_NO_FATAL_FAILURE(bind(run, round % 5 == 0));

        const std::size_t place = 1 + static_cast<std::size_t>(round) % kPlaces;
        const bool settle = (round / kPlaces) % 2 == 0;
        const std::string session = "ses-" + std::to_string(round);
        PendingLaneResolution resolution;
        resolution.resolutionId = "prs_" + std::string(32, '0');
        resolution.purpose = HostSessionPurpose::WorkspaceExecution;
        resolution.repositoryHandleId = std::string(kHandle);
        resolution.accountRef = std::string(kAccount);
        resolution.deviceRef = std::string(kDevice);
        resolution.cwd = work.native();
        resolution.provider = "claude";
        resolution.executionBinding = crash_binding();
        resolution.createdAtMs = base::SystemClock::instance().now_millis();
        LaneRecordRequest request{session, std::string(kHandle), HostSessionPurpose::WorkspaceExecution,
                                  resolution.resolutionId};
        lane_receipts::DaemonAgent agent{work.native(), "claude", false, false};

        run.records.crash_at(place);
        {
            auto guard = run.state->lock();
            auto recorded = record_lane(**guard, run.records, resolution, request, agent, base::SystemClock::instance());
            if (recorded) {
                if (settle) {
                    LaneOutcome outcome;
                    outcome.last_turn_id = "turn-" + std::to_string(round);
                    outcome.status = TurnStatus::Completed;
                    (void)settle_lane(**guard, run.records, session, outcome, "sha256:" + std::string(64, 'c'), true);
                } else {
                    (void)clear_lane(**guard, run.records, session, false);
                }
            }
        }
        if (run.records.failed()) ++kills;
        // The run ends here, killed or not; the next one starts over the same files.
    }
    ProgramRun last(temp.path(), secrets);
    ASSERT_NO_FATAL_FAILURE(bind(last));
    EXPECT_GE(kills, 100u);

    Reports sent = reports();
    for (const auto& [receipt, times] : sent.times_by_receipt) EXPECT_EQ(times, 1) << receipt << " sent again";
    std::size_t completed = 0;
    for (const auto& [lane, kinds] : sent.kinds_by_lane) {
        ASSERT_EQ(kinds.size(), 2u) << lane << ": " << ::testing::PrintToString(kinds);
        EXPECT_EQ(kinds[0], "started") << lane;
        EXPECT_NE(kinds[1], "started") << lane;
        if (kinds[1] == "completed") ++completed;
    }
    // Some lanes opened and ended as asked, the others were cancelled by a close-out.
    EXPECT_GT(sent.kinds_by_lane.size(), 50u);
    EXPECT_GT(completed, 5u);
    // The plan workspace's lifecycle has ended: a new lane may open.
    auto lifecycle = le::load_workspace_lifecycle(last.real, kAccount, kDevice, kHandle, "pws-1");
    ASSERT_TRUE(lifecycle && lifecycle->has_value());
    EXPECT_TRUE((*lifecycle)->isTerminal);
}

}  // namespace
