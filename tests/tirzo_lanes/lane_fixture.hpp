/*
 * Builds a complete world for a test and turns a lane command into one line of text that can be
 * compared. Where the daemon must answer, its steps are scripted first; a helper such as resolve,
 * record or settle then builds the request, passes it on with services made from the fixture's
 * members and runs the coroutine to its end. The answer goes through the front end checks and
 * comes back as ok: or error: text. record takes the id that resolve returned, so resolve goes
 * first. Afterwards stored, pending and has_reader show what the command left behind.
 */
#pragma once
// A broker with a real record store and a repository whose plan has a ready plan worktree
// (real git), the lanes state, a fake daemon that every lane command reaches, a manual
// clock and a store that fails a chosen write; the lane commands driven directly.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "storage/storage_support.hpp"
#include "support/failing_store.hpp"
#include "tirzo_lanes/front_end_checks.hpp"
#include "support/fake_daemon.hpp"
#include "support/fake_daemon_lanes.hpp"
#include "support/plan_worktree_world.hpp"
#include "zorva/broker/record_store.hpp"
#include "zorva/local_execution/lifecycle.hpp"
#include "zorva/plan_worktrees/store.hpp"
#include "zorva/repositories/repository.hpp"
#include "zorva/tirzo_lanes/lane_commands.hpp"

namespace lanes_test {

using namespace std::chrono_literals;
using namespace tirzo_lanes;
namespace fs = std::filesystem;
namespace le = local_execution;
namespace pw = zorva::plan_worktrees;
namespace lane = support::lane_daemon;

// The result carries its own quotes, so the JSON pieces below leave them out around a jq value.
inline std::string jq(std::string_view text) {
    std::string out;
    base::json::write_string(out, text);
    return out;
}

inline std::string agent_json(const std::string& cwd, const std::string& provider = "claude", bool archived = false,
                              const std::string& status = "running") {
    return R"({"cwd":)" + jq(cwd) + R"(,"provider":)" + jq(provider) + R"(,"archivedAt":)" +
           (archived ? std::string(R"("2026-12-17T07:00:00Z")") : std::string("null")) + R"(,"status":)" + jq(status) + "}";
}

// Member order matters. Members are built from top to bottom and later initializers read earlier
// ones: local needs world, state needs local, records needs real. They are destroyed in reverse,
// so lanes and daemon go before runtime, and the wrappers around the store go before local.
struct LaneFixture : ::testing::Test {
    support::PlanWorktreeWorld world;
    std::shared_ptr<storage::LocalStore> local = storage::new_local_store(
        "lanes-test", world.sandbox().root() / "store", std::make_shared<storage_test::MemorySecretBackend>());
    broker::SharedBrokerState state = broker::new_broker_state(
        {std::make_shared<broker::LocalRecordStore>(local), nullptr, world.root().catalog_base, broker::system_grant_clock()});
    // Two routes to the same store: commands get records, which can fail a write, while stored and
    // pending read through real and so see what was actually kept.
    le::LocalStoreRecords real{*local};
    support::FailingStore records{real};
    pw::LocalStoreRecords plan_records{*local};
    base::Runtime runtime;
    support::FakeDaemon daemon;
    std::shared_ptr<TirzoLanes> lanes = std::make_shared<TirzoLanes>();
    base::ManualClock clock{1'800'000'000'000};
    // Read each time an endpoint is asked for, so turning it off also affects services already
    // handed out.
    std::atomic<bool> daemon_running{true};
    std::atomic<int> submissions{0};
    std::string handle;
    pw::PlanWorktreeRecordV1 plan;

    LaneFixture() {
        {
            // The same account and device ids are used for the repository mapping, in binding and
            // by stored and pending, so they have to change together.
            auto guard = state->lock();
            (*guard)->brokerContext = broker::BrokerContext{"acct-1", "device-1", "pws-1"};
            (*guard)->repositorySetupContext = broker::RepositorySetupContext{"acct-1", "device-1"};
        }
        auto picked = repositories::save_repository_mapping(*local, {"acct-1", "device-1"}, world.checkout());
        EXPECT_TRUE(picked.has_value());
        // ASSERT cannot be used in a constructor, so a failed mapping is reported and the handle
        // stays unset.
        if (picked) handle = picked->repositoryHandleId;
        plan = world.record();
        plan.repositoryHandleId = handle;
        EXPECT_TRUE(pw::save_plan_worktree_record(plan_records, plan));
    }

    ~LaneFixture() override {
        // Every reader is aborted, and its task has ended, before the runtime goes.
        std::vector<std::string> sessions;
        for (const auto& [session, entry] : *lanes->lock_readers()) sessions.push_back(session);
        // Session ids are gathered first, so that no reader is removed while the readers are being
        // walked.
        for (const auto& session : sessions) (void)lanes->remove_reader(session);
        daemon.wait_until([](const auto& c) {
            for (const auto& connection : c)
                if (!connection.ended) return false;
            return true;
        }, 5s);
        std::this_thread::sleep_for(50ms);
    }

    broker::ExecutionBindingV1 binding() const {
        return {1, "acct-1", "device-1", "plan-1", "rev-1", "pws-1", "conn-1", handle, "conv-1", "rel-1",
                "sha256:" + std::string(64, 'b')};
    }
    // Admitting a second binding with the same planId replaces the first.
    void admit(const broker::ExecutionBindingV1& b) {
        auto guard = state->lock();
        (*guard)->executionBindings[b.planId] = b;
    }
    // The guard lives until body has returned, and the plain auto return type hands the result
    // back by value rather than as a reference into the locked state.
    template <class F>
    auto with_state(F body) {
        auto guard = state->lock();
        return body(**guard);
    }

    // The services hold raw pointers to members and lambdas that capture this, so they must not
    // outlive the fixture.
    LaneServices services() {
        LaneServices s;
        s.runtime = &runtime;
        s.source = [st = state] { return st; };
        s.lanes = lanes;
        s.directory = lane_daemon_directory(nullptr);
        // Replaces the directory's own lookup: whatever name it is given, it answers with the fake
        // daemon or, when daemon_running is false, with nothing.
        s.directory.endpoint = [this](std::string_view) -> std::optional<LaneEndpoint> {
            if (!daemon_running) return std::nullopt;
            return LaneEndpoint{daemon.url(), base::SecureString("pw")};
        };
        s.submit = [this] { ++submissions; };
        s.clock = &clock;
        s.waits = {3s, 3s};
        // The deleter does nothing because records is a member of the fixture; the default one
        // would delete an object that new never made.
        s.records = [this](broker::BrokerRuntimeState&) {
            return std::shared_ptr<StoreRecords>(&records, [](StoreRecords*) {});
        };
        return s;
    }

    // The answer as the front end reads it: a reply after its checks, a rejection of
    // another family as the command channel's failure.
    static std::string text(const LaneReply& reply) {
        // A reply with a problem fails the test but is still returned as ok: text, so the caller's
        // comparison also runs.
        if (reply) {
            std::string problem = reply_problem(*reply);
            EXPECT_EQ(problem, "") << *reply;
            return "ok: " + *reply;
        }
        // A reason such as timeout belongs to no family and becomes the channel failure, while
        // grant_expired comes back unchanged.
        if (!family_reason(reply.error())) return "error: fail_closed:broker_channel_unavailable";
        return "error: " + reply.error();
    }
    std::string run(boost::asio::awaitable<LaneReply> task) { return text(runtime.block_on(std::move(task))); }

    template <class Request>
    static Request request(const std::string& json) {
        auto value = base::json::parse(json);
        EXPECT_TRUE(value.has_value()) << json;
        auto decoded = base::json::decode<Request>(*value);
        EXPECT_TRUE(decoded.has_value()) << json << ": " << (decoded ? "" : decoded.error());
        return decoded ? std::move(*decoded) : Request{};
    }

    // EXTRA is pasted in after harnessId as raw JSON, so it must begin with a comma, as in ,"x":1.
    std::string resolve_text(const std::string& purpose, const std::string& extra = "", const std::string& window = "main") {
        return run(create_resolve_command(
            services(), window,
            request<CreateResolveRequest>(R"({"repositoryHandleId":)" + jq(handle) + R"(,"purpose":")" + purpose +
                                          R"(","harnessId":"claude")" + extra + "}")));
    }
    // A resolution's id, or "" when it failed.
    std::string resolve(const std::string& purpose = "product_planning") {
        std::string out = resolve_text(purpose);
        if (!out.starts_with("ok: ")) {
            ADD_FAILURE() << out;
            return "";
        }
        // The first 4 characters are the ok: and the space that text put in front.
        return base::json::parse(out.substr(4))->find("resolutionId")->as_string();
    }
    // The daemon of a recording: the subscription confirmed, EXTRA frames, the agent.
    void script_recording(const std::string& agent, std::vector<support::DaemonStep> extra = {},
                          const std::string& subscribed = "") {
        // The order of the steps is the order of the conversation. Unless SUBSCRIBED is given, the
        // reply names ses-1, the default session of record, so recording another session needs its
        // own list.
        std::vector<support::DaemonStep> steps = {lane::await_hello(), lane::server_info(),
                                                  lane::subscription_reply(subscribed.empty() ? R"(["ses-1"])" : subscribed)};
        for (auto& step : extra) steps.push_back(std::move(step));
        steps.push_back(lane::agent_reply(agent));
        daemon.script(std::move(steps));
    }
    void script_agent(const std::string& agent) {
        daemon.script({lane::await_hello(), lane::server_info(), lane::agent_reply(agent)});
    }
    std::string record(const std::string& resolution, const std::string& session = "ses-1",
                       const std::string& purpose = "product_planning", const std::string& window = "main") {
        return run(record_lane_command(
            services(), window,
            request<LaneRecordRequest>(R"({"sessionId":)" + jq(session) + R"(,"repositoryHandleId":)" + jq(handle) +
                                       R"(,"purpose":")" + purpose + R"(","resolutionId":)" + jq(resolution) + "}")));
    }
    // Commands that take a plain SessionRequest share this helper through a function pointer;
    // settle has its own because its request has a second member.
    std::string session_call(boost::asio::awaitable<LaneReply> (*command)(LaneServices, std::string, SessionRequest),
                             const std::string& session = "ses-1") {
        return run(command(services(), "main", SessionRequest{session}));
    }
    std::string settle(const std::string& session = "ses-1") {
        return run(settle_lane_command(services(), "main", LaneSettleRequest{session, std::nullopt}));
    }
    // A failed load is a test failure, whereas nullopt without one means that no record was found
    // for the session.
    std::optional<TirzoLaneRecordV1> stored(const std::string& session = "ses-1") {
        auto loaded = load_lane_record(real, "acct-1", "device-1", session);
        EXPECT_TRUE(loaded.has_value());
        return loaded ? *loaded : std::nullopt;
    }
    std::vector<le::ExecutionReceipt> pending() {
        auto list = le::load_pending_receipts(real, "acct-1", "device-1");
        EXPECT_TRUE(list.has_value());
        return list ? *list : std::vector<le::ExecutionReceipt>{};
    }
    bool has_reader(const std::string& session = "ses-1") { return lanes->lock_readers()->contains(session); }
};

}  // namespace lanes_test
