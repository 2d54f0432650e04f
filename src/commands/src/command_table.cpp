/*
 * Keeps the registered commands under their names and supplies the parts of a call that need no
 * template. Registration checks a name, moves the command to the heap and indexes it there;
 * lookups then hand out plain pointers that the table still owns. On the call side, argument
 * reading goes through one member lookup whose error is ready-made rejection text, and structured
 * rejections are turned into JSON before they reach the reply channel.
 */
#include "zorva/commands/command_table.hpp"

#include <algorithm>
#include <cstdint>

#include <stdexcept>

#include "zorva/platform/shell.hpp"

namespace commands {

// Copies the message one character at a time and skips what came from the input. For example,
// invalid type: string "k1", expected a map becomes invalid type: string, expected a map; the
// space before the quoted value goes with it.
std::string CommandCall::without_input_text(std::string_view reason) {
    std::string out;
    for (size_t at = 0; at < reason.size();) {
        if (reason[at] == '"') {  // a quoted value, with backslash escapes: dropped whole
            size_t end = at + 1;
            while (end < reason.size() && reason[end] != '"') end += reason[end] == '\\' ? 2 : 1;
            // An escape steps by two and an unclosed quote runs to the end, so end + 1 can pass
            // the size; the clamp keeps the later substr(at) in range.
            at = std::min(end + 1, reason.size());
            if (!out.empty() && out.back() == ' ') out.pop_back();
            continue;
        }
        for (std::string_view lead : {std::string_view("unknown field `"), std::string_view("unknown variant `")}) {
            if (reason.substr(at).starts_with(lead)) {
                size_t end = reason.find('`', at + lead.size());
                // Cuts the space and backtick off the lead. Without a closing backtick the rest of
                // the message is dropped, since it may all be input.
                out.append(lead.substr(0, lead.size() - 2));  // "unknown field"
                at = end == std::string_view::npos ? reason.size() : end + 1;
                break;
            }
        }
        // After a lead was replaced, `at` may stand at the end or on a quote. A quote is left for
        // the next round, which drops the whole value.
        if (at < reason.size() && reason[at] != '"') out.push_back(reason[at++]);
    }
    return out;
}

namespace {

// Both length limits are inclusive, so 10 to 36 characters follow the six of the prefix.
bool is_command_name(std::string_view name) {
    if (name.size() < 16 || name.size() > 42 || !name.starts_with("zorva_")) return false;
    for (char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

}  // namespace

void CommandTable::add_sync(std::string name, SyncHandler handler, CommandDescription description) {
    add(Command{std::move(name), std::move(handler), nullptr, std::move(description)});
}

void CommandTable::add_async(std::string name, AsyncHandler handler, CommandDescription description) {
    add(Command{std::move(name), nullptr, std::move(handler), std::move(description)});
}

void CommandTable::add_async(std::string name, AsyncHandler handler, SyncHandler begin,
                             CommandDescription description) {
    // The initializers follow the field order of Command, where `begin` comes after the
    // description, unlike in the parameter list.
    add(Command{std::move(name), nullptr, std::move(handler), std::move(description), std::move(begin)});
}

void CommandTable::add(Command command) {
    if (!is_command_name(command.name)) throw std::logic_error("not a command name: " + command.name);
    // Checked before the move, because emplace would quietly keep the first entry and discard this
    // one.
    if (commands_.contains(command.name)) throw std::logic_error("command registered twice: " + command.name);
    auto owned = std::make_unique<Command>(std::move(command));
    // Taken only after the command has reached its final address: moving a short string can move
    // its characters, while moving the unique_ptr leaves them in place. The name must not change
    // afterwards.
    std::string_view key = owned->name;  // points into the entry it keys
    commands_.emplace(key, std::move(owned));
}

const Command* CommandTable::find(std::string_view name) const {
    // The same limits as in is_command_name, so a name of 15 or 43 bytes is answered without
    // hashing it.
    if (name.size() < 16 || name.size() > 42) return nullptr;
    auto it = commands_.find(name);
    return it == commands_.end() ? nullptr : it->second.get();
}

std::vector<std::string> CommandTable::names() const {
    std::vector<std::string> out;
    out.reserve(commands_.size());
    for (const auto& [name, command] : commands_) out.emplace_back(name);
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<const Command*> CommandTable::entries() const {
    std::vector<const Command*> out;
    out.reserve(commands_.size());
    for (const auto& [name, command] : commands_) out.push_back(command.get());
    // The map has no order of its own; sorting makes the result independent of hashing and
    // registration order.
    std::sort(out.begin(), out.end(), [](const Command* a, const Command* b) { return a->name < b->name; });
    return out;
}

base::Result<const base::json::Value*, std::string> CommandCall::member(std::string_view key) const {
    const base::json::Value* object = invocation_.payload.object();
    if (!object)
        return base::fail(fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                      name(), key));
    const base::json::Value* value = object->find(key);
    if (!value) return base::fail(fmt::format("command {} missing required key {}", name(), key));
    return value;
}

base::Result<platform::Channel, std::string> CommandCall::channel(std::string_view key) const {
    auto id = TRY(arg<std::uint32_t>(key));
    // The sink is requested with the calling window's own label, so the page chooses the id but
    // not the window.
    return platform::Channel(id, shell().channel_sink(window(), id));
}

std::string CommandCall::state_not_managed(std::string_view key) const {
    return fmt::format("state not managed for field `{}` on command `{}`. You must register the state before using "
                       "this command",
                       key, name());
}

void CommandCall::reject(const base::CommandError& error) { invocation_.reply.reject(rejection_json(error)); }
void CommandCall::reject(const base::CommandRejection& rejection) {
    invocation_.reply.reject(rejection_json(rejection));
}

base::Result<void, base::CommandError> require_main_window(std::string_view window) {
    // Compares the whole label by content, so "main2" or "Main" is refused.
    if (window != kMainWindowLabel) return base::fail(base::command_error("not_allowed", kNotMainWindowMessage));
    return {};
}

std::string rejection_json(const base::CommandRejection& rejection) {
    base::json::Writer writer;
    writer.begin_object().member("reason", rejection.reason).end_object();
    return std::move(writer).take();
}

std::string rejection_json(const base::CommandError& error) {
    base::json::Writer writer;
    writer.begin_object().member("code", error.code).member("message", error.message).end_object();
    return std::move(writer).take();
}

}  // namespace commands
