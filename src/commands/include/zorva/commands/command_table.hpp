#pragma once
// The command table and what a command handler is given.
//
// Each subsystem module adds all of its commands in one `register_commands(CommandTable&)`
// (its src/commands.cpp). Most broker commands are one declarative entry (see
// zorva/broker/command_entry.hpp); a command with steps of its own keeps a handler:
//
//   table.add_async("zorva_example_command", [](commands::CommandCall call) -> boost::asio::awaitable<void> {
//       auto request = call.arg<ExampleRequest>("request");      // arguments first, in order
//       if (!request) co_return call.reject_text(request.error());
//       auto state = call.state<ExampleState>("state");
//       if (!state) co_return call.reject_text(state.error());
//       ...
//       call.reply(base::json::write(value));   // or call.reject(base::CommandRejection{...})
//   });
//
// Synchronous handlers (void(CommandCall&)) may use TRY_REJECT for the same early return.
//
// A command is in the table only once its body is built.
//
// Each entry carries a description for the command console: the argument keys in the
// order the handler reads them, an example argument object with exactly those keys, and a
// one-line summary. A command that reads no arguments says so with no keys and "{}". The
// build refuses a table with an entry registered without its description (see
// zorva/commands/catalogue.hpp).

#include <boost/asio/awaitable.hpp>

#include <fmt/format.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <unordered_map>
#include <vector>

#include "zorva/commands/state_registry.hpp"
#include "zorva/base/json.hpp"
#include "zorva/base/json_decode.hpp"
#include "zorva/base/result.hpp"
#include "zorva/base/validators.hpp"
#include "zorva/platform/channel.hpp"
#include "zorva/platform/ipc.hpp"

namespace base {
class Runtime;
}
namespace platform {
class Shell;
}

namespace commands {

// What the dispatcher and every command reach: the shell, the runtime and the registry.
struct Application {
    platform::Shell& shell;
    base::Runtime& runtime;
    StateRegistry states;
};

// Whether an argument type declares that it may carry a secret.
template <class T>
inline constexpr bool carries_secret_v = requires { T::kCarriesSecret; };

// One call as its handler sees it: the invocation (name, window, payload, reply channel)
// and the application. Exactly one reply or rejection goes out; a call dropped without one
// is rejected by the reply channel itself.
class CommandCall {
public:
    CommandCall(Application& app, platform::Invocation invocation)
        : app_(&app), invocation_(std::move(invocation)) {}

    const std::string& name() const { return invocation_.command; }
    const std::string& window() const { return invocation_.window; }
    const platform::Payload& payload() const { return invocation_.payload; }
    Application& app() const { return *app_; }
    base::Runtime& runtime() const { return app_->runtime; }
    platform::Shell& shell() const { return app_->shell; }

    // The argument under `key`, decoded as T; the error is the rejection text. For a type
    // that may carry a secret (it declares `kCarriesSecret`) the text quotes none of the
    // input: a key sent where a record was expected would otherwise come back in the reply.
    template <class T>
    [[nodiscard]] base::Result<T, std::string> arg(std::string_view key) const {
        const base::json::Value* value = TRY(member(key));
        auto decoded = base::json::decode<T>(*value);
        if (!decoded) {
            std::string reason = std::move(decoded).error();
            if constexpr (carries_secret_v<T>) reason = without_input_text(reason);
            return base::fail(fmt::format("invalid args `{}` for command `{}`: {}", key, name(), reason));
        }
        return decoded;
    }

    // The page's channel passed under `key` (its id, an unsigned 32-bit number): messages
    // sent on it reach the calling window's page in order. The error is the rejection text.
    [[nodiscard]] base::Result<platform::Channel, std::string> channel(std::string_view key) const;
    // The shared state object of type T; `key` names the parameter in the rejection text.
    template <class T>
    [[nodiscard]] base::Result<std::shared_ptr<T>, std::string> state(std::string_view key) const {
        auto found = app_->states.find<T>();
        if (!found) return base::fail(state_not_managed(key));
        return found;
    }

    void reply(std::string json_text) { invocation_.reply.resolve(std::move(json_text)); }
    void reply_value(const base::json::Value& value) { reply(base::json::write(value)); }
    void reject_text(std::string_view text) { invocation_.reply.reject_text(text); }
    void reject(const base::CommandError& error);
    void reject(const base::CommandRejection& rejection);

private:
    [[nodiscard]] base::Result<const base::json::Value*, std::string> member(std::string_view key) const;
    // A reader's message with the texts it took from the input left out: quoted string
    // values, and the name after "unknown field " or "unknown variant ".
    static std::string without_input_text(std::string_view reason);
    std::string state_not_managed(std::string_view key) const;

    Application* app_;
    platform::Invocation invocation_;
};

// In a synchronous handler: rejects the call with the text and returns when EXPR (a
// Result<T, std::string>) failed; otherwise yields the value.
#define TRY_REJECT(CALL, EXPR)                      \
    ({                                              \
        auto&& zorva_arg_ = (EXPR);                 \
        if (!zorva_arg_) [[unlikely]] {             \
            (CALL).reject_text(zorva_arg_.error()); \
            return;                                 \
        }                                           \
        std::move(zorva_arg_).value();              \
    })

// Sync handlers run inside the dispatch on the thread that delivered the call and must stay
// short; async handlers run as tasks on the runtime's workers.
using SyncHandler = std::function<void(CommandCall&)>;
using AsyncHandler = std::function<boost::asio::awaitable<void>(CommandCall)>;

// What the console shows of a command: its argument keys as read, `example` the JSON text
// of an argument object, and `summary` one line on what the command does.
// `carries_secret`: an argument's type declares `kCarriesSecret`, so the console shows the
// arguments of such a call masked.
struct CommandDescription {
    std::vector<std::string> keys;
    std::string example;
    std::string summary;
    bool carries_secret = false;
};

struct Command {
    std::string name;
    SyncHandler sync;    // set for a synchronous command
    AsyncHandler async;  // set for an asynchronous command
    CommandDescription description;
    // Optionally, for an asynchronous command: the same steps begun on the dispatching
    // thread. It only reads the arguments there (short, as a synchronous handler is) and
    // hands the rest to the blocking lane, which answers; the dispatcher calls it in place
    // of `async`, so no worker task stands between the call and the lane.
    SyncHandler begin;
};

class CommandTable {
public:
    // Names are "zorva_" snake case of 16 to 42 bytes; adding a name twice is a
    // programming error and throws std::logic_error.
    void add_sync(std::string name, SyncHandler handler, CommandDescription description = {});
    void add_async(std::string name, AsyncHandler handler, CommandDescription description = {});
    // An asynchronous command with the beginning described at Command::begin.
    void add_async(std::string name, AsyncHandler handler, SyncHandler begin, CommandDescription description);

    // Exact, case-sensitive lookup of the whole name.
    const Command* find(std::string_view name) const;
    size_t size() const { return commands_.size(); }
    // Every name in the table, ascending.
    std::vector<std::string> names() const;
    // Every entry, ascending by name.
    std::vector<const Command*> entries() const;

private:
    void add(Command command);
    std::unordered_map<std::string_view, std::unique_ptr<Command>> commands_;
};

// The JSON texts of the two rejection shapes: {"reason":…} and {"code":…,"message":…}.
std::string rejection_json(const base::CommandRejection& rejection);
std::string rejection_json(const base::CommandError& error);

// Reads one argument, or answers the shell's argument error and reports false.
template <class T>
bool read_arg(CommandCall& call, std::string_view key, T& out) {
    auto value = call.arg<T>(key);
    if (!value) {
        call.reject_text(value.error());
        return false;
    }
    out = std::move(*value);
    return true;
}

// An optional argument: a missing key and null both read as none; any other value as T.
template <class T>
bool read_optional_arg(CommandCall& call, std::string_view key, std::optional<T>& out) {
    const base::json::Value* object = call.payload().object();
    if (object && !object->find(key)) {
        out.reset();
        return true;
    }
    return read_arg(call, key, out);
}

// Reads the arguments under `keys` in order; at the first that cannot be read the call is
// answered with its argument error and nothing is returned.
template <class... Args>
std::optional<std::tuple<Args...>> read_args(CommandCall& call, const std::array<std::string_view, sizeof...(Args)>& keys) {
    std::tuple<Args...> values;
    bool ok = [&]<size_t... I>(std::index_sequence<I...>) {
        return (read_arg(call, keys[I], std::get<I>(values)) && ...);
    }(std::index_sequence_for<Args...>{});
    if (!ok) return std::nullopt;
    return values;
}

// Commands only the main window may use.
inline constexpr const char* kMainWindowLabel = "main";
inline constexpr const char* kNotMainWindowMessage = "Only the app's main window can do that.";
// The {"code":"not_allowed",...} refusal for a call from any other window.
[[nodiscard]] base::Result<void, base::CommandError> require_main_window(std::string_view window);

}  // namespace commands
