/*
 * Checks which commands the access table admits, for which windows and from which origin. The Acl
 * tests share a fixture that builds the program's own table and puts questions to it through
 * AccessAuthority::check, where a result with a value means admitted and an error carries the
 * refusal text. The AclTable tests bypass the fixture: one fills a table by hand to reach denied
 * entries and remote contexts, the other feeds the builder a bad window pattern.
 */
#include "zorva/app_context/access_control.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace app_context;

namespace {

class Acl : public testing::Test {
protected:
    // Built anew for each test. If the table cannot be built, value() throws and the test fails
    // before its body runs.
    AccessAuthority authority{build_access_control_table().value()};

    bool admitted(std::string_view key, std::string_view window, bool app = true) const {
        return authority.check(key, window, app).has_value();
    }
};

TEST_F(Acl, TableHoldsTheGrantedKeysWithOneLocalEntryEach) {
    const auto& table = authority.table();
    EXPECT_EQ(table.allowed_commands.size(), 93u);
    EXPECT_TRUE(table.denied_commands.empty());
    EXPECT_TRUE(table.command_scopes.empty());
    EXPECT_TRUE(table.global_scopes.empty());
    EXPECT_FALSE(table.app_commands_in_table);
    std::map<std::string, int> per_plugin;
    for (const auto& [key, entries] : table.allowed_commands) {
        // Stops the test before entries[0] is read from an empty list.
        ASSERT_EQ(entries.size(), 1u) << key;
        const AccessEntry& e = entries[0];
        EXPECT_EQ(e.context.kind, ExecutionContext::Kind::local);
        ASSERT_EQ(e.windows.size(), 2u);
        EXPECT_EQ(e.windows[0].text(), "main");
        EXPECT_EQ(e.windows[1].text(), "mcp-human_*");
        EXPECT_TRUE(e.webviews.empty());
        EXPECT_FALSE(e.scope_id);
        ASSERT_TRUE(key.starts_with("plugin:")) << key;
        // "plugin:" is 7 characters long. For "plugin:app|version" the bar is at 10, so 10 - 7 = 3
        // characters are taken, giving "app".
        per_plugin[key.substr(7, key.find('|') - 7)]++;
    }
    // The counts add up to the 93 keys above: 8 + 4 + 5 + 22 + 8 + 1 + 12 + 4 + 29. A command
    // added to or taken from the table has to change both places.
    EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 8}, {"event", 4}, {"image", 5}, {"menu", 22},
                                                      {"path", 8}, {"resources", 1}, {"tray", 12},
                                                      {"webview", 4}, {"window", 29}}));
}

TEST_F(Acl, TheCommandsTheFrontEndUsesAreAdmittedFromTheMainWindow) {
    for (auto key : {"plugin:window|start_dragging", "plugin:window|internal_toggle_maximize",
                     "plugin:app|version", "plugin:event|listen", "plugin:event|unlisten"})
        EXPECT_TRUE(admitted(key, "main")) << key;
}

TEST_F(Acl, CommandsOutsideTheTableAreRefusedWithTheAclText) {
    // Includes refused commands of plugins that do have granted ones, such as window, so a grant
    // covers single commands and not a whole plugin. The last two keys show that a capital letter
    // is not folded away.
    for (auto key : {"plugin:window|close", "plugin:window|minimize", "plugin:window|create",
                     "plugin:window|set_title", "plugin:webview|create_webview_window", "plugin:dialog|open",
                     "plugin:deep-link|get_current", "plugin:vault|initialize", "plugin:barcode-scanner|scan",
                     "plugin:Window|title", "plugin:window|Title"}) {
        auto r = authority.check(key, "main", true);
        ASSERT_FALSE(r) << key;
        EXPECT_EQ(r.error(), std::string("Command ") + key + " not allowed by ACL");
    }
}

TEST_F(Acl, OnlyTheMainAndHumanWindowsAreAdmitted) {
    // The star may stand for nothing, as in "mcp-human_", and also matches a blank or a literal
    // star. Each label is tried with all 93 keys.
    for (auto label : {"main", "mcp-human_", "mcp-human_x", "mcp-human_*", "mcp-human_main 2"})
        for (const auto& [key, entries] : authority.table().allowed_commands)
            EXPECT_TRUE(admitted(key, label)) << key << " from " << label;
    // Near misses: a pattern has to match the whole label, in the same case, and "mcp-human" lacks
    // the underscore that the pattern demands.
    for (auto label : {"Main", "MAIN", "mAin", "main ", " main", "main2", "xmain", "", "zorva-billing",
                       "mcp-human", "MCP-HUMAN_x", "settings"})
        EXPECT_FALSE(admitted("plugin:app|version", label)) << label;
}

TEST_F(Acl, RemotePagesGetNothingNotEvenTheProgramsOwnCommands) {
    const CallOrigin remote = CallOrigin::remote("https://billing.example.test/checkout");
    for (auto key : {"plugin:app|version", "plugin:window|start_dragging", "zorva_keep_awake_set"}) {
        // The two "main" arguments are the window and the webview. Both would do for a local
        // caller, so the remote origin is what causes the refusal.
        auto r = authority.check(key, "main", "main", remote);
        ASSERT_FALSE(r) << key;
        EXPECT_EQ(r.error(), std::string("Command ") + key + " not allowed by ACL");
    }
}

TEST_F(Acl, TheProgramsOwnCommandsFromItsOwnPagesBypassTheTable) {
    // Their window rules are the commands' own business, so the label does not matter here.
    for (auto label : {"main", "zorva-billing", "settings"})
        EXPECT_TRUE(admitted("zorva_keep_awake_set", label)) << label;
}

TEST(AclTable, DeniedEntriesAndRemoteContextsAreHonoured) {
    AccessControlTable table;
    AccessEntry remote_entry;
    remote_entry.context = {ExecutionContext::Kind::remote, GlobPattern::compile("https://docs.test/*").value()};
    // This entry has no window pattern, so the webview alone has to match. The checks below start
    // from an admitted call and then change the webview, the address and the origin in turn.
    remote_entry.webviews.push_back(GlobPattern::compile("docs").value());
    table.allowed_commands["plugin:app|name"].push_back(remote_entry);
    AccessEntry local_entry;
    local_entry.windows.push_back(GlobPattern::compile("*").value());
    table.allowed_commands["plugin:app|version"].push_back(local_entry);
    // An entry with no patterns at all still denies, and it outweighs the allowing entry whose "*"
    // takes in the main window.
    table.denied_commands["plugin:app|version"].push_back(AccessEntry{});
    AccessAuthority authority(std::move(table));

    EXPECT_TRUE(authority.check("plugin:app|name", "w", "docs", CallOrigin::remote("https://docs.test/a")));
    EXPECT_FALSE(authority.check("plugin:app|name", "w", "other", CallOrigin::remote("https://docs.test/a")));
    EXPECT_FALSE(authority.check("plugin:app|name", "w", "docs", CallOrigin::remote("https://evil.test/a")));
    EXPECT_FALSE(authority.check("plugin:app|name", "w", "docs", CallOrigin::app()));
    EXPECT_FALSE(authority.check("plugin:app|version", "main", "main", CallOrigin::app()));
}

TEST(AclTable, AWindowPatternThatDoesNotCompileStopsTheBuild) {
    // One bad pattern fails the whole build, although "main" beside it is valid; it is not dropped
    // with the rest kept.
    auto table = build_access_control_table({"main", "mcp-[human"});
    ASSERT_FALSE(table);
    EXPECT_NE(table.error().find("unsupported character '['"), std::string::npos);
}

}  // namespace
