// The five commands through the real dispatcher and command table, in process, before the
// setup hook has registered a broker state.
#include <gtest/gtest.h>

#include "support/quiet_shell.hpp"
#include "zorva/app/dispatcher.hpp"
#include "zorva/base/runtime.hpp"
#include "zorva/conversations/commands.hpp"

namespace {

struct Dispatch : ::testing::Test {
    support::QuietShell shell;
    base::Runtime runtime;
    app::Application application{shell, runtime, {}};
    app::CommandTable table;

    Dispatch() { conversations::register_commands(table); }

    std::string call(std::string cmd, std::string args) {
        auto answer = std::make_shared<support::Answer>();
        platform::Invocation invocation{std::move(cmd), "main", platform::Payload::object(*base::json::parse(args)),
                                        platform::Reply(answer), ""};
        EXPECT_TRUE(app::dispatch_command(application, table, invocation));
        return answer->wait();
    }
};

TEST_F(Dispatch, WithoutABrokerStateEveryCommandIsUnavailable) {
    const std::string unavailable = R"(err {"reason":"broker_command_unavailable"})";
    for (const char* name : {"zorva_product_conversation_catalog_load", "zorva_product_conversation_catalog_create",
                             "zorva_product_conversation_persist", "zorva_product_conversation_load",
                             "zorva_product_conversation_bind_acceptance"}) {
        const commands::Command* command = table.find(name);
        ASSERT_TRUE(command) << name;
        // Each command's own example argument reads, so the frame is what answers.
        EXPECT_EQ(call(name, command->description.example), unavailable) << name;
    }
}

}  // namespace
