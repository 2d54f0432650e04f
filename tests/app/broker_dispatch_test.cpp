// The broker commands through the real dispatcher and command table, in process, where a
// body can be made to fail on purpose.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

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
            broker::BrokerStateSource source = [app] { return broker::registered_broker_state(*app); };
            auto body = [](broker::BrokerStateMutex& state) -> base::Result<uint64_t, std::string> {
                auto guard = TRY(broker::lock_broker_state(state));
                throw std::runtime_error("body failed");
            };
            auto task = broker::run_broker_command(call.runtime(), std::move(source), std::move(body));
            auto reply = co_await std::move(task);
            if (reply) call.reply(*reply);
            else call.reject(reply.error());
        });
    }

    std::string call(std::string cmd, std::string args = "{}") {
        auto answer = std::make_shared<Answer>();
        platform::Invocation invocation{std::move(cmd), "main", platform::Payload::object(*base::json::parse(args)),
                                        platform::Reply(answer), ""};
        EXPECT_TRUE(app::dispatch_command(application, table, invocation));
        return answer->wait();
    }

    void setup_state() {
        broker::BrokerStateParts parts;
        parts.localStore = std::make_shared<broker::UnopenedStore>("install", "");
        parts.executableRegistry = std::make_shared<broker::EmptyRegistry>();
        parts.clock = broker::system_grant_clock();
        ASSERT_EQ(app::setup_broker_state(application, std::move(parts)), "install");
    }
};

TEST_F(Dispatch, WithoutARegisteredStateEveryBrokerCommandIsUnavailable) {
    EXPECT_EQ(call("zorva_local_broker_revoke_all", R"({"reason":"r"})"),
              R"(err {"reason":"broker_command_unavailable"})");
    EXPECT_EQ(call("zorva_local_readiness"), R"(err {"reason":"broker_command_unavailable"})");
}

TEST_F(Dispatch, APanicPoisonsEveryLaterBrokerCommand) {
    setup_state();
    EXPECT_EQ(call("zorva_local_broker_revoke_all", R"({"reason":"r"})"),
              R"(err {"reason":"broker_context_unestablished"})");
    EXPECT_EQ(call("zorva_test_broker_panic"), R"(err {"reason":"broker_command_unavailable"})");
    const std::string poisoned = R"(err {"reason":"broker_state_poisoned"})";
    EXPECT_EQ(call("zorva_local_broker_revoke_all", R"({"reason":"r"})"), poisoned);
    EXPECT_EQ(call("zorva_local_broker_revoke_grant", R"({"grant_id":"g","reason":"r"})"), poisoned);
    EXPECT_EQ(call("zorva_local_readiness"), poisoned);
    EXPECT_EQ(call("zorva_local_broker_issue_grant",
                   R"({"input":["repository_read",["repository","r"],null,null,null,null,null,null,"once","a","b"]})"),
              poisoned);
    auto receipt = call("zorva_local_broker_resolve_decision",
                        R"({"input":["s","t","c","allowed","2025-01-01T00:00:00Z","process_spawn"]})");
    EXPECT_NE(receipt.find(R"("reason":"broker_state_poisoned")"), std::string::npos) << receipt;
    EXPECT_EQ(receipt.rfind("ok ", 0), 0u);
    // The argument error still comes first, as plain text.
    EXPECT_EQ(call("zorva_local_broker_revoke_all"),
              R"(err "command zorva_local_broker_revoke_all missing required key reason")");
}

}  // namespace
