/*
 * Adapts six control-plane operations to the command table: register_commands binds each command
 * name to a coroutine that reads its arguments, awaits the operation and answers the call. The
 * handlers stop at the first failure, so nothing is sent for a call whose arguments do not read.
 * Except for the billing window, they also take the shared auth runtime from the call's state.
 * Argument and state errors are rejected with their own text, and auth errors go out through
 * reject_auth as identifiers.
 */
#include "zorva/control_plane/commands.hpp"

#include "zorva/auth/runtime.hpp"
#include "zorva/base/runtime.hpp"
#include "zorva/control_plane/account_email.hpp"
#include "zorva/control_plane/billing.hpp"
#include "zorva/control_plane/companies.hpp"
#include "zorva/control_plane/github_setup.hpp"
#include "zorva/control_plane/proxy.hpp"

namespace control_plane {
namespace {

using commands::CommandCall;

namespace asio = boost::asio;
namespace json = base::json;

// One [name, value] element of the proxy's "headers".
struct HeaderPair {
    std::string name;
    std::string value;
};

// Accepts exactly two elements: ["accept","application/json"] fills name and value in that order,
// an array of one or three fails on its length, and an object fails on its type.
json::Status decode_json(const json::Value& v, HeaderPair& out) {
    if (!v.is_array()) return base::fail(json::invalid_type(v, "a tuple of size 2"));
    const auto& items = v.as_array();
    if (items.size() != 2) return base::fail(json::invalid_length(items.size(), "a tuple of size 2"));
    TRY(json::read(items[0], out.name));
    TRY(json::read(items[1], out.value));
    return {};
}

// The optional "body": read in place (it may be 16 MiB), the type checked as the argument
// reader would.
base::Result<std::optional<std::string_view>, std::string> body_argument(const CommandCall& call) {
    const json::Value* object = call.payload().object();
    const json::Value* body = object ? object->find("body") : nullptr;
    // An absent body and an explicit null both mean that no body is sent. An empty string is
    // different: it is a present body of length zero.
    if (!body || body->is_null()) return std::optional<std::string_view>{};
    if (!body->is_string()) {
        // Reached only for a value of the wrong type, to obtain the argument reader's own error
        // text. The fixed text covers the case where that reader accepts the value after all.
        auto typed = call.arg<std::optional<std::string>>("body");
        return base::fail(typed ? std::string("invalid args `body`") : typed.error());
    }
    return std::optional<std::string_view>(body->as_string());
}

// Sends the error's identifier in a CommandRejection, where argument errors go through reject_text
// instead.
void reject_auth(CommandCall& call, auth::AuthError error) {
    call.reject(base::CommandRejection{std::string(auth::identifier(error))});
}

// The call is taken by value, so the coroutine frame owns it and the body view into its payload
// stays good across the co_await.
asio::awaitable<void> control_request_command(CommandCall call) {
    auto method = call.arg<std::string>("method");
    if (!method) co_return call.reject_text(method.error());
    auto route = call.arg<std::string>("route");
    if (!route) co_return call.reject_text(route.error());
    auto headers = call.arg<std::vector<HeaderPair>>("headers");
    if (!headers) co_return call.reject_text(headers.error());
    auto body = body_argument(call);
    if (!body) co_return call.reject_text(body.error());
    auto rt = call.state<auth::NativeAuthRuntime>("state");
    if (!rt) co_return call.reject_text(rt.error());

    // Whatever the request borrows from method, route, headers and body stays alive until the
    // reply is in, because those locals sit in this coroutine's frame.
    ControlRequest request{*method, *route, {}, *body};
    for (const HeaderPair& header : *headers) request.headers.emplace_back(header.name, header.value);
    auto reply = co_await control_request(call.runtime(), (*rt)->http, (*rt)->control_plane_url, request);
    if (!reply) co_return reject_auth(call, reply.error());
    call.reply(std::move(*reply));
}

// Takes the call by reference, so a caller has to await it at once and keep its own call alive
// meanwhile. The success text is handed to the reply unchanged; the company commands, for
// instance, supply finished JSON.
asio::awaitable<void> reply_auth(CommandCall& call, base::Result<std::string, auth::AuthError> outcome) {
    if (!outcome) reject_auth(call, outcome.error());
    else call.reply(std::move(*outcome));
    co_return;
}

asio::awaitable<void> companies_resolve_command(CommandCall call) {
    auto rt = call.state<auth::NativeAuthRuntime>("state");
    if (!rt) co_return call.reject_text(rt.error());
    // A missing account is not an error here: native_companies_resolve then returns the
    // account_required object, which goes out as a normal reply.
    co_await reply_auth(call, co_await native_companies_resolve(*rt));
}

asio::awaitable<void> company_select_command(CommandCall call) {
    auto company_id = call.arg<std::string>("companyId");
    if (!company_id) co_return call.reject_text(company_id.error());
    auto rt = call.state<auth::NativeAuthRuntime>("state");
    if (!rt) co_return call.reject_text(rt.error());
    // The id is moved into a by-value parameter, so the callee's frame owns it across its own
    // awaits.
    co_await reply_auth(call, co_await native_company_select(*rt, std::move(*company_id)));
}

asio::awaitable<void> account_email_command(CommandCall call) {
    auto rt = call.state<auth::NativeAuthRuntime>("state");
    if (!rt) co_return call.reject_text(rt.error());
    co_await reply_auth(call, co_await native_auth_account_email(*rt));
}

asio::awaitable<void> github_setup_open_command(CommandCall call) {
    auto request = call.arg<GithubSetupOpenRequest>("request");
    if (!request) co_return call.reject_text(request.error());
    auto rt = call.state<auth::NativeAuthRuntime>("state");
    if (!rt) co_return call.reject_text(rt.error());
    // The calling window's name goes along because github_setup_open refuses callers other than
    // the main window.
    auto opened = co_await github_setup_open(*rt, call.window(), *request);
    if (!opened) co_return call.reject_text(opened.error());
    // The operation yields no value, so the call is completed with the JSON literal null.
    call.reply("null");
}

// Needs no auth runtime; the shell, the calling window and the url are what the operation works
// from.
asio::awaitable<void> billing_window_open_command(CommandCall call) {
    auto url = call.arg<std::string>("url");
    if (!url) co_return call.reject_text(url.error());
    auto opened = co_await billing_window_open(call.shell(), call.window(), *url);
    if (!opened) co_return call.reject_text(opened.error());
    call.reply("null");
}

}  // namespace

// Each entry gives the argument names, a sample payload and a description beside the handler. The
// names are the same strings the handlers pass to call.arg, so a renamed argument has to change in
// both places and in the sample.
void register_commands(commands::CommandTable& table) {
    table.add_async("zorva_control_request", control_request_command,
                    {{"method", "route", "headers", "body"},
                     R"({"method":"GET","route":"/client/me","headers":[["accept","application/json"]],"body":null})",
                     "Sends one request to the control plane with the signed-in session and answers its reply."});
    table.add_async("zorva_native_companies_resolve", companies_resolve_command,
                    {{}, "{}", "Lists the account's companies and which one is active."});
    table.add_async("zorva_native_company_select", company_select_command,
                    {{"companyId"}, R"({"companyId":"company-1"})", "Makes the given company the active one."});
    table.add_async("zorva_native_auth_account_email", account_email_command,
                    {{}, "{}", "Answers the signed-in account's e-mail address, or null."});
    table.add_async("zorva_github_setup_open", github_setup_open_command,
                    {{"request"}, R"({"request":{"target":"link"}})", "Opens the GitHub setup page in the browser."});
    table.add_async("zorva_billing_window_open", billing_window_open_command,
                    {{"url"},
                     R"({"url":"https://control.vorlan-zorva.example/billing"})",
                     "Opens the billing page in a window of its own."});
}

}  // namespace control_plane
