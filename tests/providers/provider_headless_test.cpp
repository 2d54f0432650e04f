// The provider settings commands through the real binary's headless shell: the arguments
// the shell refuses before any lock, the replies as the front end reads them, and no API
// key in any reply or on stderr.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/headless_app.hpp"

namespace {

using base::json::Value;

const std::string kKey = "sk-headless-0123456789abcdef";

std::string compact(const std::optional<Value>& line) { return support::answer_text(line); }

struct Session {
    support::HeadlessApp app{with_file_store()};
    int next = 1;
    static support::AppOptions with_file_store() {
        support::AppOptions options;
        options.env.emplace_back("VORLAN_ZORVA_SECRET_STORE", "file");
        return options;
    }
    std::string call(std::string_view cmd, std::string_view args = "{}") {
        return compact(app.call(next++, cmd, args));
    }
};

TEST(ProviderSettingsHeadless, CommandsArgumentsAndNoKeyAnywhere) {
    Session s;
    const std::string unestablished = R"({"reason":"repository_setup_context_unestablished"})";
    EXPECT_EQ(s.call("zorva_local_provider_connections_list"), unestablished);
    EXPECT_EQ(s.call("zorva_local_provider_default_save", R"({"request":{"route":"vorlan-inference/m"}})"),
              R"({"reason":"local_provider_model_unavailable"})");
    EXPECT_EQ(s.call("zorva_local_provider_connection_remove", R"({"request":{"connectionId":""}})"),
              R"({"reason":"local_provider_connection_invalid"})");
    ASSERT_EQ(s.call("zorva_local_repository_setup_bind", R"({"request":{"accountRef":"acct-1","deviceRef":"dev-1"}})"),
              R"({"status":"bound"})");

    // Refused by the shell's own argument reading: no rejection reason of the commands.
    for (auto [cmd, args] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
             {"zorva_local_provider_openrouter_save", R"({"request":{"apiKey":"sk-headless-0123456789abcdef","x":1}})"},
             {"zorva_local_provider_openrouter_save", R"({"request":"{\"apiKey\":\"sk-headless-0123456789abcdef\"}"})"},
             {"zorva_local_provider_default_save", R"({})"},
             {"zorva_local_provider_catalog", R"({"request":{"repositoryHandleId":1}})"},
             {"zorva_local_provider_catalog", R"({"request":{"other":null}})"},
             {"zorva_local_provider_connection_save", R"({"request":{"label":null,"presetKind":"custom","endpoint":"e"}})"},
         }) {
        std::string reply = s.call(cmd, args);
        EXPECT_EQ(reply.find("\"reason\""), std::string::npos) << cmd << " " << args << " " << reply;
        EXPECT_NE(reply, "<no reply>");
    }

    EXPECT_EQ(s.call("zorva_local_provider_openrouter_save", fmt::format(R"({{"request":{{"apiKey":"{}"}}}})", kKey)),
              R"({"connected":true})");
    EXPECT_EQ(s.call("zorva_local_provider_connections_list"),
              fmt::format(R"({{"contractVersion":"zorva-local-provider-connections.v1","revision":1,"connections":[)"
                          R"({{"id":"openrouter-imported-v1","alias":"openrouter","label":"OpenRouter",)"
                          R"("presetKind":"openrouter","endpoint":"{}","explicitModelIds":[],"revision":1}}]}})",
                          "https://openrouter.ai/api/v1"));
    std::string saved = s.call(
        "zorva_local_provider_connection_save",
        fmt::format(R"({{"request":{{"label":"Local","presetKind":"custom","endpoint":"http://[::1]:8080/v1/",)"
                    R"("apiKey":"{}-2"}}}})",
                    kKey));
    EXPECT_NE(saved.find(R"("endpoint":"http://[::1]:8080/v1")"), std::string::npos) << saved;
    EXPECT_NE(saved.find(R"("revision":2)"), std::string::npos) << saved;
    EXPECT_EQ(s.call("zorva_local_provider_default_save", R"({"request":{"route":"openrouter/openai/gpt-4o"}})"),
              R"({"contractVersion":"zorva-local-provider-default.v1","defaultRoute":"openrouter/openai/gpt-4o"})");
    EXPECT_EQ(s.call("zorva_local_provider_default_clear"),
              R"({"contractVersion":"zorva-local-provider-default.v1","defaultRoute":null})");
    EXPECT_EQ(s.call("zorva_local_provider_openrouter_delete"), R"({"connected":false})");
    EXPECT_EQ(s.call("zorva_local_provider_catalog", R"({"request":{"repositoryHandleId":""}})"),
              R"({"reason":"local_provider_catalog_request_invalid"})");

    std::string all = saved + s.call("zorva_local_provider_connections_list") + s.app.stderr_text();
    EXPECT_EQ(all.find("sk-headless"), std::string::npos);
}

}  // namespace
