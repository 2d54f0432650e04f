// The table the program builds: exactly what the modules register, each name once, every
// name admitted for the main window by the application context's access control.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zorva/app/dispatcher.hpp"
#include "zorva/app/shell_commands.hpp"
#include "zorva/app_context/app_context.hpp"
#include "zorva/app_context/front_end.hpp"
#include "zorva/auth/commands.hpp"
#include "zorva/broker/commands.hpp"
#include "zorva/control_plane/commands.hpp"
#include "zorva/local_execution/commands.hpp"
#include "zorva/plan_worktrees/commands.hpp"
#include "zorva/repositories/commands.hpp"
#include "zorva/tirzo_daemon/commands.hpp"
#include "zorva/tirzo_lanes/commands.hpp"
#include "zorva/notifications/commands.hpp"
#include "zorva/conversations/commands.hpp"
#include "zorva/defect_resolution/commands.hpp"
#include "zorva/phone_pairing/commands.hpp"
#include "zorva/providers/commands.hpp"

namespace {

using Register = void (*)(commands::CommandTable&);

// The name serves only to say which module a failed check is about.
struct Module {
    const char* name;
    Register register_commands;
};

// Kept by hand beside register_all_commands: a module registered there but missing here makes the
// comparison of names fail.
const std::vector<Module>& modules() {
    static const std::vector<Module> all = {
        {"shell", app::register_shell_commands},
        {"broker", broker::register_commands},
        {"auth", auth::register_commands},
        {"control_plane", control_plane::register_commands},
        {"repositories", repositories::register_commands},
        {"tirzo_daemon", tirzo_daemon::register_commands},
        {"local_execution", local_execution::register_commands},
        {"plan_worktrees", zorva::plan_worktrees::register_commands},
        {"tirzo_lanes", tirzo_lanes::register_commands},
        {"notifications", notifications::register_commands},
        {"defect_resolution", zorva::defect_resolution::register_commands},
        {"phone_pairing", phone_pairing::register_commands},
        {"conversations", conversations::register_commands},
        {"providers", providers::register_commands},
    };
    return all;
}

TEST(ProgramTable, HoldsExactlyWhatTheModulesRegisterEachOnce) {
    commands::CommandTable program;
    app::register_all_commands(program);

    // A multiset, so that a name registered by two modules is counted twice instead of merging
    // into one.
    std::multiset<std::string> registered;
    for (const Module& module : modules()) {
        // A fresh table for each module, because a table throws when a name is added twice; a
        // clash between modules is then reported by the count below.
        commands::CommandTable own;
        module.register_commands(own);
        EXPECT_GT(own.size(), 0u) << module.name;
        for (const std::string& name : own.names()) registered.insert(name);
    }
    for (const std::string& name : registered) EXPECT_EQ(registered.count(name), 1u) << name;
    // The multiset iterates in sorted order, so this also requires the program's table to list its
    // names sorted.
    std::vector<std::string> expected(registered.begin(), registered.end());
    EXPECT_EQ(program.names(), expected);
    // Both sides above come from the same register functions, so a command dropped from its module
    // would go unnoticed there. The fixed count catches that and has to be changed with each
    // command added or removed.
    EXPECT_EQ(program.size(), 116u);
}

TEST(ProgramTable, EveryNameIsAdmittedFromTheAppsOwnPagesOnly) {
    commands::CommandTable program;
    app::register_all_commands(program);
    app_context::AppContext context = app_context::build_app_context(app_context::front_end_assets);
    // Asserted rather than expected, since the loop dereferences it.
    ASSERT_TRUE(context.access);
    for (const std::string& name : program.names()) {
        // The last argument tells whether the page is the application's own; window and name are
        // the same in both checks, so it alone decides.
        EXPECT_TRUE(context.access->check(name, "main", true)) << name;
        // A page that is not one of the application's own is never admitted.
        EXPECT_FALSE(context.access->check(name, "main", false)) << name;
    }
}

}  // namespace
