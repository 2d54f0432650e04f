// The provider settings commands through the real binary's headless shell: the arguments
// the shell refuses before any lock, the replies as the front end reads them, and no API
// key in any reply or on stderr.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <unistd.h>

#include <cctype>
#include <set>

#include "support/fake_https_server.hpp"
#include "support/headless_app.hpp"
#include "support/process_memory.hpp"
#include "support/test_keys.hpp"

namespace {

using base::json::Value;

const std::string kHeadlessKey = support::test_api_key("headless");

std::string provider_compact(const std::optional<Value>& line) { return support::answer_text(line); }

// Runs one program and numbers its calls. It has no constructor, so a test can pass its own app in
// braces and still start at call number 1; otherwise the app is started with the file-backed
// store.
struct ProviderSession {
    support::HeadlessApp app{with_file_store()};
    int next = 1;
    // Static because the app member above is initialised from it, and so that a test can take
    // these options and change them before starting its own app.
    static support::AppOptions with_file_store() {
        support::AppOptions options;
        options.env.emplace_back("VORLAN_ZORVA_SECRET_STORE", "file");
        return options;
    }
    // Sends one command under the next number and returns the answer as compact text, which lets
    // the tests compare whole replies. Commands without arguments send an empty object.
    std::string call(std::string_view cmd, std::string_view args = "{}") {
        return provider_compact(app.call(next++, cmd, args));
    }
};

TEST(ProviderSettingsHeadless, CommandsArgumentsAndNoKeyAnywhere) {
    ProviderSession s;
    const std::string unestablished = R"({"reason":"repository_setup_context_unestablished"})";
    EXPECT_EQ(s.call("zorva_local_provider_connections_list"), unestablished);
    // Still before the bind: this refusal and the next come from the argument itself and are given
    // ahead of the missing context.
    EXPECT_EQ(s.call("zorva_local_provider_default_save", R"({"request":{"route":"vorlan-inference/m"}})"),
              R"({"reason":"local_provider_model_unavailable"})");
    EXPECT_EQ(s.call("zorva_local_provider_connection_remove", R"({"request":{"connectionId":""}})"),
              R"({"reason":"local_provider_connection_invalid"})");
    // Everything after this needs the bound setup, so a failure ends the test here.
    ASSERT_EQ(s.call("zorva_local_repository_setup_bind", R"({"request":{"accountRef":"acct-1","deviceRef":"dev-1"}})"),
              R"({"status":"bound"})");

    // Refused by the shell's own argument reading: no rejection reason of the commands.
    for (const auto& [cmd, args] : std::vector<std::pair<std::string, std::string>>{
             {"zorva_local_provider_openrouter_save", R"({"request":{"apiKey":")" + kHeadlessKey + R"(","x":1}})"},
             {"zorva_local_provider_openrouter_save", R"({"request":"{\"apiKey\":\")" + kHeadlessKey + R"(\"}"})"},
             {"zorva_local_provider_default_save", R"({})"},
             {"zorva_local_provider_catalog", R"({"request":{"repositoryHandleId":1}})"},
             {"zorva_local_provider_catalog", R"({"request":{"other":null}})"},
             {"zorva_local_provider_connection_save", R"({"request":{"label":null,"presetKind":"custom","endpoint":"e"}})"},
         }) {
        std::string reply = s.call(cmd, args);
        // The commands reject with an object that has a "reason"; the shell's refusals have none.
        // That tells the two apart for these cases: an unknown field, a record sent as a string,
        // no request at all, a number for the handle id, a wrong field name, and null for a
        // required label.
        EXPECT_EQ(reply.find("\"reason\""), std::string::npos) << cmd << " " << args << " " << reply;
        // A missing answer would also contain no reason, so it has to be ruled out separately.
        EXPECT_NE(reply, "<no reply>");
    }
    // A key sent where the record belongs is not quoted back.
    EXPECT_EQ(s.call("zorva_local_provider_openrouter_save", R"({"request":")" + kHeadlessKey + R"("})"),
              R"("invalid args `request` for command `zorva_local_provider_openrouter_save`: invalid type: string, )"
              R"(expected struct ProviderOpenRouterSaveRequest")");
    // Here the key is sent as a field name. The message lists the names that are allowed and
    // leaves out the one it received, so the key does not come back.
    EXPECT_EQ(s.call("zorva_local_provider_connection_save",
                     R"({"request":{"label":"L","presetKind":"custom","endpoint":"e",")" + kHeadlessKey + R"(":1}})"),
              R"("invalid args `request` for command `zorva_local_provider_connection_save`: unknown field, expected one of )"
              R"(`connectionId`, `label`, `presetKind`, `endpoint`, `explicitModelIds`, `apiKey`")");

    // In these format strings a doubled brace stands for one literal brace, and the single pair
    // takes the key.
    EXPECT_EQ(s.call("zorva_local_provider_openrouter_save", fmt::format(R"({{"request":{{"apiKey":"{}"}}}})", kHeadlessKey)),
              R"({"connected":true})");
    // This first list imports the key just saved, which gives the connection its fixed id and
    // revision 1. The entry shows the endpoint and label but no key.
    EXPECT_EQ(s.call("zorva_local_provider_connections_list"),
              fmt::format(R"({{"contractVersion":"zorva-local-provider-connections.v1","revision":1,"connections":[)"
                          R"({{"id":"openrouter-imported-v1","alias":"openrouter","label":"OpenRouter",)"
                          R"("presetKind":"openrouter","endpoint":"{}","explicitModelIds":[],"revision":1}}]}})",
                          "https://openrouter.ai/api/v1"));
    // An IPv6 loopback address with a port and a final slash: the brackets and port must survive
    // and the slash must go. The "-2" gives this connection a different key from the imported one.
    std::string saved = s.call(
        "zorva_local_provider_connection_save",
        fmt::format(R"({{"request":{{"label":"Local","presetKind":"custom","endpoint":"http://[::1]:8080/v1/",)"
                    R"("apiKey":"{}-2"}}}})",
                    kHeadlessKey));
    EXPECT_NE(saved.find(R"("endpoint":"http://[::1]:8080/v1")"), std::string::npos) << saved;
    // The import made revision 1, so this save is 2.
    EXPECT_NE(saved.find(R"("revision":2)"), std::string::npos) << saved;
    // The model id contains a slash of its own, and the route must come back whole.
    EXPECT_EQ(s.call("zorva_local_provider_default_save", R"({"request":{"route":"openrouter/openai/gpt-4o"}})"),
              R"({"contractVersion":"zorva-local-provider-default.v1","defaultRoute":"openrouter/openai/gpt-4o"})");
    EXPECT_EQ(s.call("zorva_local_provider_default_clear"),
              R"({"contractVersion":"zorva-local-provider-default.v1","defaultRoute":null})");
    EXPECT_EQ(s.call("zorva_local_provider_openrouter_delete"), R"({"connected":false})");
    // An empty handle id is a string, so the shell lets it through and the command refuses it with
    // a reason. A number was refused by the shell above, and null is accepted in the catalog test
    // below.
    EXPECT_EQ(s.call("zorva_local_provider_catalog", R"({"request":{"repositoryHandleId":""}})"),
              R"({"reason":"local_provider_catalog_request_invalid"})");

    // No key in any reply or on stderr: the driver's sweep (test_keys.hpp) checks every line.
}

// A saved key leaves the lines read and the replies written: once the saves have answered,
// the running program holds each key only in the store's guarded copy, which no reader of
// its memory sees, so not one copy is found.
TEST(ProviderSettingsHeadless, ASavedKeyIsHeldOnlyByTheStore) {
    ProviderSession s;
    ASSERT_EQ(s.call("zorva_local_repository_setup_bind", R"({"request":{"accountRef":"acct-1","deviceRef":"dev-1"}})"),
              R"({"status":"bound"})");
    // The process id makes the text differ from one test process to another, and separate texts
    // for the two keys let a hit be assigned to one of them.
    const std::string legacy = support::test_api_key("scan-legacy") + std::to_string(::getpid());
    const std::string native = support::test_api_key("scan-native") + std::to_string(::getpid());
    EXPECT_EQ(s.call("zorva_local_provider_openrouter_save", fmt::format(R"({{"request":{{"apiKey":"{}"}}}})", legacy)),
              R"({"connected":true})");
    std::string saved = s.call(
        "zorva_local_provider_connection_save",
        fmt::format(R"({{"request":{{"label":"Local","presetKind":"custom","endpoint":"http://127.0.0.1:8080/v1",)"
                    R"("apiKey":"{}"}}}})",
                    native));
    // The scan means something only if the key was really saved, so the test stops when it was
    // not.
    ASSERT_NE(saved.find(R"("revision":)"), std::string::npos) << saved;
    // A later call reads the store again; the keys stay where they are.
    ASSERT_NE(s.call("zorva_local_provider_connections_list").find("Local"), std::string::npos);
    // The program must still be running here. The hits follow the order of the texts given, which
    // is why index 0 below is reported as the OpenRouter key.
    auto hits = support::find_in_process_memory(s.app.pid(), {legacy, native});
    for (std::size_t i = 0; i < hits.size(); ++i) {
        std::string places;
        for (const auto& where : hits[i].where) places += " " + where;
        // The message names the key by its role and lists the places, so a failure does not print
        // the key itself.
        EXPECT_EQ(hits[i].count, 0u) << (i == 0 ? "the OpenRouter key" : "the connection's key") << " found in" << places;
    }
}

// The catalog through the real binary with the bundled sidecar host beside it, against a
// loopback model provider: the key reaches that provider only, and its models come back.
TEST(ProviderSettingsHeadless, CatalogThroughTheBundledHost) {
    // Declared before the session, so it is destroyed after it and can answer for as long as the
    // program runs.
    support::FakeHttpsServer provider{support::FakeHttpsServer::Transport::PlainHttp};
    // One model states a context length and the other does not; both are expected in the catalog.
    provider.route("GET", "/v1/models", [](const support::FakeRequest&) {
        return support::FakeReply{200, R"({"data":[{"id":"alpha-0","context_length":8192},{"id":"alpha-1"}]})"};
    });
    // Program and host are placed in the same directory because the program is to use the host
    // beside it. The directory is declared before the session and so outlives the program.
    support::TempDir install("zorva-install");
    support::place_file(support::app_binary(), install.path() / "vorlan-zorva");
    support::place_file(ZORVA_SIDECAR_HOST, install.path() / "vorlan-zorva-sidecar-host");
    support::AppOptions options = ProviderSession::with_file_store();
    options.binary = install.path() / "vorlan-zorva";
    // Replaces the default app with the one from the install directory, while the call numbers
    // still start at 1.
    ProviderSession s{support::HeadlessApp(std::move(options))};

    ASSERT_EQ(s.call("zorva_local_repository_setup_bind", R"({"request":{"accountRef":"acct-1","deviceRef":"dev-1"}})"),
              R"({"status":"bound"})");
    // No connection yet: the host answers with no models, and no key is stored.
    EXPECT_EQ(s.call("zorva_local_provider_catalog", R"({"request":{}})"),
              R"({"contractVersion":"zorva-local-provider-settings.v1","codexConnected":false,"openCodeConnected":false,)"
              R"("openRouterConnected":false,"openRouterKeyStored":false,"models":[],"codexProvenance":"unavailable"})");
    // The endpoint ends in /v1 and the provider serves /v1/models, so the models path is added to
    // the saved endpoint.
    std::string saved = s.call("zorva_local_provider_connection_save",
                               fmt::format(R"({{"request":{{"label":"Loopback","presetKind":"custom","endpoint":"{}/v1",)"
                                           R"("apiKey":"{}"}}}})",
                                           provider.origin(), kHeadlessKey));
    auto view = base::json::parse(saved);
    const Value* connection = view ? view->find("connection") : nullptr;
    // The pointer leads into the parsed reply, which has to stay alive while it is used. This one
    // check covers a reply that did not parse, one without a connection and one without an alias.
    ASSERT_TRUE(connection && connection->find("alias")) << saved;
    const std::string alias = connection->find("alias")->as_string();
    std::string stem = alias;
    // Builds the variable stem from the alias: "native-connection-ab1" becomes
    // "NATIVE_CONNECTION_AB1". The cast to unsigned char is needed because toupper is undefined
    // for negative values.
    for (char& c : stem) c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    std::string catalog = s.call("zorva_local_provider_catalog", R"({"request":{"repositoryHandleId":null}})");
    auto reply = base::json::parse(catalog);
    ASSERT_TRUE(reply && reply->find("models")) << catalog;
    std::vector<std::string> values;
    for (const Value& m : reply->find("models")->as_array()) values.push_back(m.find("value")->as_string());
    // Each value is the connection's alias, a slash and the provider's model id, in the order the
    // provider listed them.
    EXPECT_EQ(values, (std::vector<std::string>{alias + "/alpha-0", alias + "/alpha-1"})) << catalog;
    // No OpenRouter key was saved in this test. The custom connection's key alone turns both flags
    // from false in the first reply to true.
    EXPECT_NE(catalog.find(R"("openRouterConnected":true,"openRouterKeyStored":true)"), std::string::npos) << catalog;
    // The model names the variable that holds its key, made from the alias, and not the key.
    EXPECT_NE(catalog.find(R"("credentialEnvNames":[")" + stem + R"(_API_KEY"])"), std::string::npos) << catalog;
    EXPECT_NE(catalog.find(R"("connections":[{"id":")"), std::string::npos) << catalog;

    // A set, because the number of requests does not matter: each one must carry the same header.
    // Any other value would add a second element, and no request at all would leave the set empty;
    // both fail the comparison.
    std::set<std::string> authorizations;
    for (const support::FakeRequest& r : provider.requests()) authorizations.insert(r.header("authorization"));
    EXPECT_EQ(authorizations, std::set<std::string>{"Bearer " + kHeadlessKey});
    // Two invocations, each with its four stage lines.
    std::string err = s.app.stderr_text();
    // The second invocation is the one made with a connection saved. The space after the stage
    // keeps a longer stage name from matching.
    for (std::string_view stage : {"started", "context_ready", "host_ready", "completed"})
        EXPECT_NE(err.find(fmt::format("invocation=2 stage={} ", stage)), std::string::npos) << err;
}

}  // namespace
