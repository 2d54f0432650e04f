// The broker commands through the real dispatcher and command table, in process, where a
// body can be made to fail on purpose.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "zorva/app/dispatcher.hpp"
#include "zorva/app/setup.hpp"
#include "zorva/broker/command_entry.hpp"
#include "zorva/broker/commands.hpp"
#include "zorva/base/runtime.hpp"
#include "zorva/broker/frame.hpp"
#include "support/quiet_shell.hpp"

namespace {

using support::Answer;
using support::QuietShell;

// The application is built from the shell and the runtime, so both are declared before it and
// destroyed after it. No broker state is registered by the constructor; a test that needs one
// calls setup_state first.
struct Dispatch : ::testing::Test {
    QuietShell shell;
    base::Runtime runtime;
    app::Application application{shell, runtime, {}};
    app::CommandTable table;

    Dispatch() {
        broker::register_commands(table);
        // A command whose body fails while it holds the broker lock.
        table.add_async("zorva_test_broker_panic", [](app::CommandCall call) -> boost::asio::awaitable<void> {
            app::Application* app = &call.app();
            // Looked up when the command runs rather than when it is registered, because the table
            // is filled before any test has set up a state.
            broker::BrokerStateSource source = [app] { return broker::registered_broker_state(*app); };
            auto body = [](broker::BrokerStateMutex& state) -> base::Result<uint64_t, std::string> {
                // The guard is still alive when the throw unwinds the body, and that is what
                // poisons the state. On an already poisoned state TRY returns the error here and
                // the throw is not reached.
                auto guard = TRY(broker::lock_broker_state(state));
                throw std::runtime_error("body failed");
            };
            auto task = broker::run_broker_command(call.runtime(), std::move(source), std::move(body));
            auto reply = co_await std::move(task);
            if (reply) call.reply(*reply);
            else call.reject(reply.error());
        });
    }

    // Sends one command through the dispatcher as the main window and blocks until it is answered.
    // The result is the answer as text, led by "ok " or "err ". The arguments must be valid JSON,
    // since the parse result is dereferenced unchecked.
    std::string call(std::string cmd, std::string args = "{}") {
        auto answer = std::make_shared<Answer>();
        platform::Invocation invocation{std::move(cmd), "main", platform::Payload::object(*base::json::parse(args)),
                                        platform::Reply(answer), ""};
        EXPECT_TRUE(app::dispatch_command(application, table, invocation));
        return answer->wait();
    }

    // A failed assertion returns from this helper only, so the calling test would carry on without
    // a state.
    void setup_state() {
        broker::BrokerStateParts parts;
        parts.localStore = std::make_shared<broker::UnopenedStore>("install", "");
        parts.executableRegistry = std::make_shared<broker::EmptyRegistry>();
        parts.clock = broker::system_grant_clock();
        ASSERT_EQ(app::setup_broker_state(application, std::move(parts)), "install");
    }
};

// Leaves out setup_state on purpose, so the state lookup finds nothing.
TEST_F(Dispatch, WithoutARegisteredStateEveryBrokerCommandIsUnavailable) {
    EXPECT_EQ(call("zorva_local_broker_revoke_all", R"({"reason":"r"})"),
              R"(err {"reason":"broker_command_unavailable"})");
    EXPECT_EQ(call("zorva_local_readiness"), R"(err {"reason":"broker_command_unavailable"})");
}

TEST_F(Dispatch, APanicPoisonsEveryLaterBrokerCommand) {
    setup_state();
    // The answer before the failure, so that the same call's different answer further down can be
    // put down to the poisoning.
    EXPECT_EQ(call("zorva_local_broker_revoke_all", R"({"reason":"r"})"),
              R"(err {"reason":"broker_context_unestablished"})");
    // The failing call itself gets the general answer; only the calls after it are told that the
    // state is poisoned.
    EXPECT_EQ(call("zorva_test_broker_panic"), R"(err {"reason":"broker_command_unavailable"})");
    const std::string poisoned = R"(err {"reason":"broker_state_poisoned"})";
    EXPECT_EQ(call("zorva_local_broker_revoke_all", R"({"reason":"r"})"), poisoned);
    EXPECT_EQ(call("zorva_local_broker_revoke_grant", R"({"grant_id":"g","reason":"r"})"), poisoned);
    EXPECT_EQ(call("zorva_local_readiness"), poisoned);
    EXPECT_EQ(call("zorva_local_broker_issue_grant",
                   R"({"input":["repository_read",["repository","r"],null,null,null,null,null,null,"once","a","b"]})"),
              poisoned);
    // Resolving a decision differs from the commands above: the poisoning comes back as the reason
    // inside a successful reply, not as a rejection.
    auto receipt = call("zorva_local_broker_resolve_decision",
                        R"({"input":["s","t","c","allowed","2025-01-01T00:00:00Z","process_spawn"]})");
    EXPECT_NE(receipt.find(R"("reason":"broker_state_poisoned")"), std::string::npos) << receipt;
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(receipt.rfind("ok ", 0), 0u);
    // The argument error still comes first, as plain text.
    EXPECT_EQ(call("zorva_local_broker_revoke_all"),
              R"(err "command zorva_local_broker_revoke_all missing required key reason")");
}

// A declarative command begins where the call arrives and runs its body on the lane: never
// on the dispatching thread, and a body that throws under the lock answers and poisons as
// one run through a task does. The entry's task, which callers may spawn themselves, does the
// same.
TEST_F(Dispatch, ADeclarativeCommandsBodyRunsOnTheLaneAndItsPanicPoisons) {
    setup_state();
    const std::thread::id caller = std::this_thread::get_id();
    // Atomic because the body runs on another thread than the one that reads the flag.
    std::atomic<bool> ran_on_caller{false};
    // Captures the test's locals by reference, which holds because each call is waited for before
    // the test returns.
    auto failing = [&](broker::BrokerStateMutex& state, const std::string& why) -> base::Result<uint64_t, std::string> {
        if (std::this_thread::get_id() == caller) ran_on_caller = true;
        auto guard = TRY(broker::lock_broker_state(state));
        throw std::runtime_error(why);
    };
    broker::add_frame_command<std::string>(table, "zorva_test_declared_panic", {"why"}, failing, R"({"why":"w"})",
                                           "Fails under the broker lock.");
    const commands::Command* entry = table.find("zorva_test_declared_panic");
    ASSERT_TRUE(entry && entry->begin && entry->async);
    // A missing key is refused before the body runs. The lock is therefore not poisoned, as the
    // next call shows by still answering with the unestablished context.
    EXPECT_EQ(call("zorva_test_declared_panic", "{}"),
              R"(err "command zorva_test_declared_panic missing required key why")");
    EXPECT_EQ(call("zorva_local_broker_revoke_all", R"({"reason":"r"})"),
              R"(err {"reason":"broker_context_unestablished"})");
    EXPECT_EQ(call("zorva_test_declared_panic", R"({"why":"w"})"), R"(err {"reason":"broker_command_unavailable"})");
    // Read only after the answer has arrived, so the body has already had its chance to set it.
    EXPECT_FALSE(ran_on_caller);
    EXPECT_EQ(call("zorva_local_broker_revoke_all", R"({"reason":"r"})"), R"(err {"reason":"broker_state_poisoned"})");

    // The same command again, this time spawned from the entry's own task without the dispatcher.
    // The state is poisoned by now, so the body stops at the lock and the answer names the
    // poisoning instead of the throw.
    auto answer = std::make_shared<Answer>();
    platform::Invocation invocation{"zorva_test_declared_panic", "main",
                                    platform::Payload::object(*base::json::parse(R"({"why":"w"})")),
                                    platform::Reply(answer), ""};
    // Mutable because the captured call is moved into the handler, so this closure can run only
    // once.
    runtime.spawn([handler = entry->async, call = app::CommandCall(application, std::move(invocation))]() mutable {
        return handler(std::move(call));
    });
    EXPECT_EQ(answer->wait(), R"(err {"reason":"broker_state_poisoned"})");
}

}  // namespace
