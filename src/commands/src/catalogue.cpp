/*
 * Turns a command table into the console's catalogue text. Entries are taken in ascending name
 * order, and each is checked while it is written as one JSON object. The first entry that fails
 * ends the run with an error, so a partial catalogue is never returned. The module form wraps the
 * same text in a script export and fails whenever the JSON form does.
 */
#include "zorva/commands/catalogue.hpp"

#include <fmt/format.h>

namespace commands {
namespace {

base::Result<void> check_example(const Command& command, const base::json::Value& example) {
    if (!example.is_object()) return base::fail(fmt::format("the example of {} is not a JSON object", command.name));
    const auto& members = example.as_object();
    const auto& keys = command.description.keys;
    bool same = members.size() == keys.size();
    // The sizes are compared first, which keeps members[i] in range. Keys a, b against
    // {"b":1,"a":2} pass the size test but fail at i = 0, because order counts.
    for (size_t i = 0; same && i < keys.size(); ++i) same = members[i].key == keys[i];
    if (!same) return base::fail(fmt::format("the example of {} does not hold its keys in the order they are read", command.name));
    return {};
}

}  // namespace

base::Result<std::string> catalogue_json(const CommandTable& table) {
    std::string out = "[";
    bool first = true;
    for (const Command* command : table.entries()) {
        base::json::Writer entry;
        entry.begin_object().member("name", command->name).key("keys").begin_array();
        for (const std::string& key : command->description.keys) entry.value(key);
        entry.end_array();
        const CommandDescription& description = command->description;
        // Tested before parsing, so an entry added with the default description gets this advice
        // instead of a parser message. "{}" passes with no keys: 0 members against 0.
        if (description.example.empty())
            return base::fail(fmt::format("{} is registered without its argument keys and example (a command that reads "
                                          "no arguments gives no keys and the example \"{{}}\")",
                                          command->name));
        auto example = base::json::parse(description.example);
        if (!example) return base::fail(fmt::format("the example of {} is not JSON: {}", command->name, example.error()));
        TRY(check_example(*command, *example));
        entry.member("example", base::json::write(*example));
        if (description.summary.empty())
            return base::fail(fmt::format("{} is registered without a one-line summary", command->name));
        if (description.summary.find_first_of("\r\n") != std::string::npos)
            return base::fail(fmt::format("the summary of {} is not one line", command->name));
        entry.member("summary", description.summary);
        if (description.carries_secret) entry.member("carriesSecret", true);
        entry.end_object();
        // The separator goes before an entry, so none trails the last one; an empty table gives
        // just the two brackets on separate lines.
        out += first ? "\n" : ",\n";
        out += std::move(entry).take();
        first = false;
    }
    out += "\n]";
    return out;
}

base::Result<std::string> catalogue_module(const CommandTable& table) {
    std::string json = TRY(catalogue_json(table));
    return "// Generated when the program is built, from the command table it answers with.\n"
           "export const catalogue = " +
           json + ";\n";
}

}  // namespace commands
