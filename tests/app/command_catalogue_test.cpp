// The console's catalogue against the table the program builds: the packed module is what
// the table gives now, names, keys and summaries match entry for entry, a command registered
// without its keys and example (or without a summary) is refused, so the program does not
// build, and every example gets past its command's argument reading.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/headless_app.hpp"
#include "support/temp_dir.hpp"
#include "zorva/app/dispatcher.hpp"
#include "zorva/app_context/assets.hpp"
#include "zorva/app_context/front_end.hpp"
#include "zorva/commands/catalogue.hpp"

namespace {

using namespace std::chrono_literals;

commands::CommandTable program_table() {
    commands::CommandTable table;
    app::register_all_commands(table);
    return table;
}

// The array inside the module text.
base::json::Value catalogue_of_module(const std::string& module) {
    auto start = module.find("export const catalogue = ");
    EXPECT_NE(start, std::string::npos);
    start = module.find('[', start);
    auto end = module.rfind("];");
    auto parsed = base::json::parse(module.substr(start, end + 1 - start));
    EXPECT_TRUE(parsed) << parsed.error();
    return parsed ? *parsed : base::json::Value();
}

std::string text(const base::json::Value* value) { return value ? base::json::write(*value) : "<absent>"; }

TEST(CommandCatalogue, PackedModuleIsTheProgramsTableEntryForEntry) {
    commands::CommandTable table = program_table();
    auto expected = commands::catalogue_module(table);
    ASSERT_TRUE(expected) << expected.error();

    app_context::AssetProvider assets(app_context::front_end_assets);
    auto packed = assets.fetch_asset("/assets/command_catalogue.js");
    ASSERT_TRUE(packed);
    const std::string module(packed->begin(), packed->end());
    EXPECT_EQ(module, *expected) << "the packed catalogue is stale";
    EXPECT_EQ(support::read_file(ZORVA_COMMAND_CATALOGUE), *expected);

    base::json::Value catalogue = catalogue_of_module(module);
    ASSERT_TRUE(catalogue.is_array());
    std::vector<std::string> names;
    for (const base::json::Value& entry : catalogue.as_array()) {
        const std::string name = entry.find("name")->as_string();
        names.push_back(name);
        const commands::Command* command = table.find(name);
        ASSERT_TRUE(command) << name;
        std::vector<std::string> keys;
        for (const auto& key : entry.find("keys")->as_array()) keys.push_back(key.as_string());
        EXPECT_EQ(keys, command->description.keys) << name;
        ASSERT_TRUE(entry.find("example")) << name;
        ASSERT_TRUE(entry.find("summary")) << name;
        EXPECT_EQ(entry.find("summary")->as_string(), command->description.summary) << name;
    }
    EXPECT_EQ(names, table.names());
    EXPECT_EQ(names.size(), table.size());
}

TEST(CommandCatalogue, EntriesWithoutTheirDescriptionOrWithBadExamplesAreRefused) {
    auto handler = [](commands::CommandCall& call) { call.reply("null"); };
    {
        commands::CommandTable table;
        table.add_sync("zorva_zz_plain_command", handler, {{}, "{}", "Reads no arguments."});
        table.add_sync("zorva_aa_described_command", handler, {{"b", "a"}, R"({"b":1,"a":[2]})", "Says \"b\" first."});
        auto json = commands::catalogue_json(table);
        ASSERT_TRUE(json) << json.error();
        EXPECT_EQ(*json, "[\n"
                         R"({"name":"zorva_aa_described_command","keys":["b","a"],"example":"{\"b\":1,\"a\":[2]}","summary":"Says \"b\" first."},)"
                         "\n"
                         R"({"name":"zorva_zz_plain_command","keys":[],"example":"{}","summary":"Reads no arguments."})"
                         "\n]");
    }
    // What the build refuses, with the command named: no description at all, keys without an
    // example, no summary or one of two lines, and examples the command would not accept.
    struct Case {
        commands::CommandDescription description;
        const char* refusal;
    };
    const Case cases[] = {
        {{}, "registered without its argument keys and example"},
        {{{"request", "channel"}, "", "Reads two."}, "registered without its argument keys and example"},
        {{{}, "{}", ""}, "registered without a one-line summary"},
        {{{}, "{}", "Two\nlines."}, "is not one line"},
        {{{"a"}, R"({"b":1})", "s"}, "does not hold its keys"},
        {{{"a", "b"}, R"({"b":1,"a":2})", "s"}, "does not hold its keys"},
        {{{"a"}, R"({"a":1,"b":2})", "s"}, "does not hold its keys"},
        {{{}, "[]", "s"}, "is not a JSON object"},
        {{{}, "null", "s"}, "is not a JSON object"},
        {{{"a"}, R"({"a":1,"a":2})", "s"}, "the example of"},
        {{{"a"}, R"({"a":)", "s"}, "is not JSON"},
    };
    for (const Case& bad : cases) {
        commands::CommandTable table;
        table.add_sync("zorva_fine_first_command", handler, {{}, "{}", "Fine."});
        table.add_sync("zorva_bad_example_command", handler, bad.description);
        auto json = commands::catalogue_json(table);
        ASSERT_FALSE(json) << bad.refusal;
        EXPECT_NE(json.error().find("zorva_bad_example_command"), std::string::npos) << json.error();
        EXPECT_NE(json.error().find(bad.refusal), std::string::npos) << json.error();
    }
}

// Every example, sent to the real binary as the console would send it, is read without an
// argument error: what the console offers to start from is a call the command accepts.
TEST(CommandCatalogue, EveryExampleGetsPastArgumentReading) {
    commands::CommandTable table = program_table();
    support::TempDir bin("zorva-catalogue-bin");
    // No browser may open from this test: an opener that only fails.
    std::filesystem::permissions(bin.write("xdg-open", "#!/bin/sh\nexit 4\n"), std::filesystem::perms::owner_all);
    support::AppOptions options;
    options.env = {{"PATH", bin.path().string() + ":/usr/bin:/bin"},
                   {"VORLAN_ZORVA_AUTH_ISSUER", "https://127.0.0.1:9/api/vorlan-auth"},
                   {"VORLAN_ZORVA_CONTROL_PLANE_URL", "https://127.0.0.1:9"}};
    support::HeadlessApp app(options);
    int id = 0;
    for (const commands::Command* command : table.entries()) {
        ASSERT_FALSE(command->description.example.empty()) << command->name;
        if (command->description.keys.empty()) continue;  // nothing to read
        auto reply = app.call(++id, command->name, command->description.example, "main", 20s);
        ASSERT_TRUE(reply) << command->name;
        const base::json::Value* error = reply->find("error");
        if (!error || !error->is_string()) continue;
        const std::string& message = error->as_string();
        EXPECT_EQ(message.find("invalid args"), std::string::npos) << command->name << ": " << message;
        EXPECT_EQ(message.find("missing required key"), std::string::npos) << command->name << ": " << message;
    }
    EXPECT_GT(id, 10);
}

}  // namespace
