// The provider settings command bodies on a broker state over a real record store: the
// order of their checks (before the lock, the lock, the context, the store), their replies
// as the front end reads them, and no key in any of them.
#include <gtest/gtest.h>

#include "support/test_keys.hpp"
#include "providers_fixture.hpp"
#include "zorva/providers/provider_commands.hpp"

namespace {

using namespace providers_test;

const std::string kCommandsKey = support::test_api_key("test");
// The reply of a body that passed its argument checks and the lock but found no bound setup.
const std::string kUnestablished = "repository_setup_context_unestablished";
const std::string kBusy = "fail_closed:encrypted_local_store_unavailable";

// Turns a result into one string, so successes and rejections can be compared alike. A success is
// written by the write_json overload for its type, and a rejection gets a "rejected:" prefix that
// no JSON text begins with.
template <class T>
std::string json_of(const ProviderCommandResult<T>& result) {
    if (!result) return "rejected:" + result.error();
    base::json::Writer w;
    write_json(w, *result);
    return std::move(w).take();
}

// Without an id the request creates a connection; with one it addresses an existing connection.
// The endpoint ends in a slash on purpose, since the saved form is expected without it.
ProviderConnectionSaveRequest connection(std::optional<std::string> id = std::nullopt) {
    ProviderConnectionSaveRequest r;
    r.connectionId = std::move(id);
    r.label = "Local";
    r.presetKind = "custom";
    r.endpoint = "http://127.0.0.1:8080/v1/";
    r.explicitModelIds = {"llama3:8b"};
    r.apiKey = base::SecureString(kCommandsKey);
    return r;
}

// Every body, by name, with a valid argument where it takes one.
std::vector<std::pair<std::string, std::string>> all_bodies(broker::BrokerStateMutex& state, std::string_view id) {
    // A braced list is evaluated from left to right, so these calls run in this order on the same
    // state. Once the setup is bound, that decides the replies: the key saved first is deleted
    // again before connections_list runs, so there is nothing to import and the list is empty at
    // revision 0. Moving an entry changes what later ones answer.
    return {
        {"openrouter_save", json_of(save_openrouter_key_command(state, {base::SecureString(kCommandsKey)}))},
        {"openrouter_delete", json_of(delete_openrouter_key_command(state))},
        {"default_load", json_of(load_default_route_command(state))},
        {"default_save", json_of(save_default_route_command(state, {"openrouter/a/b"}))},
        {"default_clear", json_of(clear_default_route_command(state))},
        {"connections_list", json_of(list_provider_connections_command(state))},
        {"connection_save", json_of(save_provider_connection_command(state, connection()))},
        {"connection_remove", json_of(remove_provider_connection_command(state, {std::string(id)}))},
    };
}

TEST(ProviderCommands, ChecksBeforeTheLockThenLockThenContext) {
    ProvidersFixture f;
    // The setup is not bound yet, so each valid request gets as far as the context check and fails
    // there.
    for (const auto& [name, reply] : all_bodies(*f.state, "abcdefgh"))
        EXPECT_EQ(reply, "rejected:" + kUnestablished) << name;
    // Judged before the lock and the context.
    EXPECT_EQ(json_of(save_default_route_command(*f.state, {"vorlan-inference/m"})),
              "rejected:local_provider_model_unavailable");
    EXPECT_EQ(json_of(remove_provider_connection_command(*f.state, {""})), "rejected:local_provider_connection_invalid");
    EXPECT_EQ(json_of(remove_provider_connection_command(*f.state, {std::string(65, 'a')})),
              "rejected:local_provider_connection_invalid");
    // 64 characters is the longest id accepted. It passes the argument check and so meets the next
    // obstacle, the missing context, where 65 was refused as invalid.
    EXPECT_EQ(json_of(remove_provider_connection_command(*f.state, {std::string(64, 'a')})), "rejected:" + kUnestablished);

    // A store already marked busy is refused at once, before the context.
    f.store->in_use_marker().store(true);
    // The context is still unbound here. Getting the busy reason and not the context one is what
    // proves that the lock is tried first.
    for (const auto& [name, reply] : all_bodies(*f.state, "abcdefgh")) EXPECT_EQ(reply, "rejected:" + kBusy) << name;
    // Must be cleared by hand, as the test set it by hand; otherwise the bodies below would all be
    // refused as busy.
    f.store->in_use_marker().store(false);

    f.bind_setup();
    auto replies = all_bodies(*f.state, "abcdefgh");
    // The busy mark is cleared on every path out.
    EXPECT_FALSE(f.store->in_use_marker().load());
    // Looking up a misspelled name in this map yields an empty string, which fails the comparison
    // and does not pass unseen.
    std::map<std::string, std::string> by_name(replies.begin(), replies.end());
    EXPECT_EQ(by_name["openrouter_save"], R"({"connected":true})");
    EXPECT_EQ(by_name["openrouter_delete"], R"({"connected":false})");
    EXPECT_EQ(by_name["default_load"], R"({"contractVersion":"zorva-local-provider-default.v1","defaultRoute":null})");
    EXPECT_EQ(by_name["default_save"],
              R"({"contractVersion":"zorva-local-provider-default.v1","defaultRoute":"openrouter/a/b"})");
    EXPECT_EQ(by_name["default_clear"], R"({"contractVersion":"zorva-local-provider-default.v1","defaultRoute":null})");
    EXPECT_EQ(by_name["connections_list"],
              R"({"contractVersion":"zorva-local-provider-connections.v1","revision":0,"connections":[]})");
    // The id is well formed but belongs to no connection; the one saved just before it got an id
    // of its own.
    EXPECT_EQ(by_name["connection_remove"], "rejected:local_provider_connection_not_found");
    // Covers connection_save as well, which has no exact comparison above because its reply
    // contains a newly made id.
    for (const auto& [name, reply] : replies) EXPECT_EQ(reply.find(kCommandsKey), std::string::npos) << name;
}

TEST(ProviderCommands, ConnectionsThroughTheBodies) {
    ProvidersFixture f;
    f.bind_setup();
    // Only a legacy key: the first list imports it.
    ASSERT_EQ(json_of(save_openrouter_key_command(*f.state, {base::SecureString(kCommandsKey)})), R"({"connected":true})");
    auto listed = list_provider_connections_command(*f.state);
    ASSERT_TRUE(listed);
    // The import itself counts as a change and takes the revision from 0 to 1.
    EXPECT_EQ(listed->revision, 1u);
    ASSERT_EQ(listed->connections.size(), 1u);
    EXPECT_EQ(listed->connections[0].id, "openrouter-imported-v1");

    auto saved = save_provider_connection_command(*f.state, connection());
    ASSERT_TRUE(saved);
    const std::string id = saved->connection.id;
    // The id is new on each save, so the expected text is built from it: the alias is
    // "native-connection-" followed by the id. The endpoint has lost its final slash, the revision
    // is 2 after the import's 1, and the view has no field for the key.
    EXPECT_EQ(json_of(saved), R"({"contractVersion":"zorva-local-provider-connections.v1","connection":{"id":")" + id +
                                  R"(","alias":"native-connection-)" + id +
                                  R"(","label":"Local","presetKind":"custom","endpoint":"http://127.0.0.1:8080/v1",)"
                                  R"("explicitModelIds":["llama3:8b"],"revision":2}})");
    // Seven characters are too few for an id, while eight are well formed and fail only at the
    // lookup. The two reasons show that the form is judged first.
    EXPECT_EQ(json_of(save_provider_connection_command(*f.state, connection("abcdefg"))),
              "rejected:local_provider_connection_invalid");
    EXPECT_EQ(json_of(save_provider_connection_command(*f.state, connection("abcdefgh"))),
              "rejected:local_provider_connection_not_found");

    // Deleting the legacy key leaves the imported connection.
    EXPECT_EQ(json_of(delete_openrouter_key_command(*f.state)), R"({"connected":false})");
    EXPECT_EQ(json_of(remove_provider_connection_command(*f.state, {id})), R"({"connected":false})");
    auto after = list_provider_connections_command(*f.state);
    ASSERT_TRUE(after);
    // Import, save and remove make 1, 2 and 3. Deleting the legacy key does not count as a change
    // to the connections, and listing again does not import a second time.
    EXPECT_EQ(after->revision, 3u);
    ASSERT_EQ(after->connections.size(), 1u);
    EXPECT_EQ(after->connections[0].id, "openrouter-imported-v1");
    EXPECT_EQ(json_of(after).find(kCommandsKey), std::string::npos);
}

TEST(ProviderCommands, ArgumentRecordsAreReadStrictly) {
    using base::json::parse_as;
    EXPECT_TRUE(parse_as<ProviderOpenRouterSaveRequest>(R"({"apiKey":"k"})"));
    EXPECT_FALSE(parse_as<ProviderOpenRouterSaveRequest>(R"({"apiKey":"k","extra":1})"));
    EXPECT_FALSE(parse_as<ProviderOpenRouterSaveRequest>(R"({"apiKey":null})"));
    // The record encoded as a JSON string is refused and not unpacked, and the next line refuses
    // an array that gives the fields by position.
    EXPECT_FALSE(parse_as<ProviderOpenRouterSaveRequest>(R"("{\"apiKey\":\"k\"}")"));
    EXPECT_FALSE(parse_as<ProviderOpenRouterSaveRequest>(R"(["k"])"));
    EXPECT_FALSE(parse_as<ProviderDefaultSaveRequest>(R"({})"));
    EXPECT_FALSE(parse_as<ProviderConnectionRemoveRequest>(R"({"connectionId":7})"));

    // Only label, presetKind and endpoint are required. Reading checks the shape alone: the
    // endpoint "e" is accepted at this stage.
    auto minimal = parse_as<ProviderConnectionSaveRequest>(R"({"label":"L","presetKind":"custom","endpoint":"e"})");
    ASSERT_TRUE(minimal);
    EXPECT_FALSE(minimal->connectionId);
    EXPECT_FALSE(minimal->apiKey);
    EXPECT_TRUE(minimal->explicitModelIds.empty());
    // For the optional fields null means the same as leaving them out.
    auto nulls = parse_as<ProviderConnectionSaveRequest>(
        R"({"connectionId":null,"apiKey":null,"label":"L","presetKind":"custom","endpoint":"e","explicitModelIds":["a"]})");
    ASSERT_TRUE(nulls);
    EXPECT_FALSE(nulls->connectionId);
    EXPECT_FALSE(nulls->apiKey);
    // In order: a required field missing, a required field null, a list element of the wrong type,
    // an optional field of the wrong type, a field given twice, and an unknown field. A repeated
    // field is refused; the last value does not win.
    for (std::string_view bad : {
             R"({"presetKind":"custom","endpoint":"e"})",
             R"({"label":null,"presetKind":"custom","endpoint":"e"})",
             R"({"label":"L","presetKind":"custom","endpoint":"e","explicitModelIds":[1]})",
             R"({"label":"L","presetKind":"custom","endpoint":"e","apiKey":5})",
             R"({"label":"L","presetKind":"custom","endpoint":"e","label":"M"})",
             R"({"label":"L","presetKind":"custom","endpoint":"e","secret":"x"})",
         })
        EXPECT_FALSE(parse_as<ProviderConnectionSaveRequest>(bad)) << bad;
}

}  // namespace
