// The console's catalogue against the table the program builds: the packed module is what
// the table gives now, names, keys and summaries match entry for entry, a command registered
// without its keys and example (or without a summary) is refused, so the program does not
// build, and every example gets past its command's argument reading.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/fake_https_server.hpp"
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
        // Marked for the console's history, which then shows the arguments masked.
        EXPECT_EQ(text(entry.find("carriesSecret")), command->description.carries_secret ? "true" : "<absent>") << name;
    }
    // The commands whose argument types carry a secret are so marked.
    for (const char* name : {"zorva_local_provider_openrouter_save", "zorva_local_provider_connection_save"})
        EXPECT_TRUE(table.find(name) && table.find(name)->description.carries_secret) << name;
    EXPECT_FALSE(table.find("zorva_keep_awake_set")->description.carries_secret);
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

// Why a reply refuses the call's arguments: the shell's argument error, or a command's own
// refusal of its request's form. Empty for every other answer.
std::string argument_refusal(const base::json::Value& reply) {
    const base::json::Value* error = reply.find("error");
    if (!error) return {};
    if (error->is_string()) {
        const std::string& message = error->as_string();
        bool refused = message.find("invalid args") != std::string::npos ||
                       message.find("missing required key") != std::string::npos;
        return refused ? message : std::string();
    }
    for (const char* member : {"reason", "code"}) {
        const base::json::Value* word = error->find(member);
        if (!word || !word->is_string()) continue;
        const std::string& code = word->as_string();
        if (code == "invalid" || code.ends_with("_invalid_request") || code.ends_with("_request_invalid") ||
            code == "lifecycle_event_unknown")
            return base::json::write(*error);
    }
    return {};
}

// Every example, sent to the real binary as the console would send it, is read without an
// argument error: what the console offers to start from is a call the command accepts. The
// data folder is a throwaway one with the file store; the issuer and the control plane are a
// loopback server that answers nothing the examples need.
TEST(CommandCatalogue, EveryExampleGetsPastArgumentReading) {
    commands::CommandTable table = program_table();
    support::TempDir bin("zorva-catalogue-bin");
    // No browser may open from this test: an opener that only fails.
    std::filesystem::permissions(bin.write("xdg-open", "#!/bin/sh\nexit 4\n"), std::filesystem::perms::owner_all);
    support::FakeHttpsServer server;
    support::AppOptions options;
    options.env = {{"PATH", bin.path().string() + ":/usr/bin:/bin"},
                   {"SSL_CERT_FILE", server.ca_file()},
                   {"VORLAN_ZORVA_AUTH_ISSUER", server.origin() + "/api/vorlan-auth"},
                   {"VORLAN_ZORVA_CONTROL_PLANE_URL", server.origin()}};
    support::HeadlessApp app(options);
    int id = 0;
    // Bound first with their own examples, so that the other commands get past their checks
    // of the context to the request itself.
    for (const char* name : {"zorva_local_repository_setup_bind", "zorva_local_shell_session_bind"}) {
        auto bound = app.call(++id, name, table.find(name)->description.example, "main", 20s);
        ASSERT_TRUE(bound && bound->find("ok")->as_bool()) << name << ": " << support::answer_text(bound);
    }
    for (const commands::Command* command : table.entries()) {
        ASSERT_FALSE(command->description.example.empty()) << command->name;
        if (command->description.keys.empty()) continue;  // nothing to read
        ++id;
        app.send(fmt::format(R"({{"id":{},"cmd":"{}","window":"main","args":{}}})", id, command->name,
                             command->description.example));
        // A command that asks the person for a folder or file is answered with a dismissal.
        std::optional<base::json::Value> reply;
        for (auto end = std::chrono::steady_clock::now() + 20s; !reply && std::chrono::steady_clock::now() < end;) {
            reply = app.reply(id, 100ms);
            if (auto dialog = app.event("headless-file-dialog", 0ms))
                app.send(fmt::format(R"({{"fileDialog":{},"path":null}})",
                                     *dialog->find("payload")->find("dialog")->as_u64()));
        }
        ASSERT_TRUE(reply) << command->name;
        EXPECT_EQ(argument_refusal(*reply), "") << command->name << " refuses " << command->description.example;
    }
    EXPECT_GT(id, 10);
}

}  // namespace
