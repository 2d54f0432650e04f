// The real sidecar host's provider catalog against loopback model providers: each key goes
// to its own server only, nothing follows a redirect, one bad provider costs only itself,
// a hung one costs only its budget, and no key is ever in the reply.
#include <array>
#include <chrono>
#include <set>

#include "sidecar_host/host_fixture.hpp"
#include "support/fake_https_server.hpp"

namespace host_test {
namespace {

using support::FakeHttpsServer;
using support::FakeReply;
using support::FakeRequest;

constexpr std::string_view kRequestId = "provider-catalog-0123456789abcdef0123456789abcdef";
const std::string kKeyA = "sk-alpha-0123456789abcdef";
const std::string kKeyB = "sk-bravo-0123456789abcdef";
const std::string kAliasA = "native-connection-aaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kAliasB = "native-connection-bbbbbbbbbbbbbbbbbbbbbbbb";
const std::string kStemA = "NATIVE_CONNECTION_AAAAAAAAAAAAAAAAAAAAAAAA";
const std::string kStemB = "NATIVE_CONNECTION_BBBBBBBBBBBBBBBBBBBBBBBB";

std::string listing(std::size_t n, std::string_view prefix) {
    json::Writer w;
    w.begin_object().key("data").begin_array();
    for (std::size_t i = 0; i < n; ++i)
        w.begin_object()
            .member("id", std::string(prefix) + "-" + std::to_string(i))
            .member("context_length", 8192)
            .end_object();
    w.end_array().end_object();
    return std::move(w).take();
}

struct Providers {
    FakeHttpsServer a{FakeHttpsServer::Transport::PlainHttp};
    FakeHttpsServer b{FakeHttpsServer::Transport::PlainHttp};
    local_execution::SidecarHostProgram host = pinned_host();

    Providers() {
        a.route("GET", "/v1/models", [](const FakeRequest&) { return FakeReply{200, listing(2, "alpha")}; });
        b.route("GET", "/v1/models", [](const FakeRequest&) { return FakeReply{200, listing(2, "bravo")}; });
    }

    // The request and environment the app gives: both connections by base URL and key,
    // a third with explicit ids only.
    struct Result {
        std::string output;
        std::optional<local_execution::AcceptedHostReply> reply;
        std::vector<std::string> values;
    };
    Result run(std::vector<std::pair<std::string, std::string>> extra = {}) const {
        json::Writer w;
        w.begin_object()
            .member("contractVersion", "zorva-local-provider-catalog-host.v1")
            .member("requestId", kRequestId)
            .member("repositoryPath", "/nowhere")
            .key("connections")
            .begin_array();
        for (const auto& [alias, endpoint] :
             {std::pair{kAliasA, a.origin() + "/v1"}, std::pair{kAliasB, b.origin() + "/v1"}})
            w.begin_object()
                .member("id", alias.substr(18))
                .member("alias", alias)
                .member("endpoint", endpoint)
                .key("explicitModelIds")
                .begin_array()
                .end_array()
                .end_object();
        w.begin_object()
            .member("id", "cccccccccccccccccccccccc")
            .member("alias", "native-connection-cccccccccccccccccccccccc")
            .member("endpoint", "https://example.invalid/v1")
            .key("explicitModelIds")
            .begin_array()
            .value("gpt-x")
            .value("claude/y:z")
            .end_array()
            .end_object();
        w.end_array().end_object();
        local_execution::HostRunOptions options;
        options.environment = {{kStemA + "_BASE_URL", a.origin() + "/v1"},
                               {kStemA + "_API_KEY", kKeyA},
                               {kStemB + "_BASE_URL", b.origin() + "/v1"},
                               {kStemB + "_API_KEY", kKeyB}};
        options.environment.insert(options.environment.end(), extra.begin(), extra.end());
        auto out = local_execution::run_sidecar_host_once(host, HostRun::ProviderCatalog, std::move(w).take(), options);
        EXPECT_TRUE(out.has_value());
        Result result;
        result.output = out ? *out : "";
        constexpr std::array<std::string_view, 6> members = {"contractVersion", "requestId", "status",
                                                             "models",          "reason",    "codexProvenance"};
        constexpr std::array<std::string_view, 1> payload = {"models"};
        constexpr std::array<std::string_view, 1> reasons = {"local_provider_catalog_unavailable"};
        local_execution::HostReplyShape shape{members, payload, payload};
        auto reply = local_execution::accept_host_reply(result.output, "zorva-local-provider-catalog-host.v1", kRequestId,
                                                        reasons, shape);
        EXPECT_TRUE(reply.has_value()) << result.output;
        if (reply) {
            result.reply = *reply;
            for (const json::Value& m : reply->object.find("models")->as_array())
                result.values.push_back(m.find("value")->as_string());
        }
        EXPECT_EQ(result.output.find(kKeyA), std::string::npos);
        EXPECT_EQ(result.output.find(kKeyB), std::string::npos);
        return result;
    }
};

std::set<std::string> authorizations(const FakeHttpsServer& server) {
    std::set<std::string> out;
    for (const FakeRequest& r : server.requests()) out.insert(r.header("authorization"));
    return out;
}

TEST(HostCatalog, EachKeyReachesOnlyItsOwnProvider) {
    Providers p;
    auto result = p.run();
    EXPECT_EQ(result.values,
              (std::vector<std::string>{kAliasA + "/alpha-0", kAliasA + "/alpha-1", kAliasB + "/bravo-0",
                                        kAliasB + "/bravo-1", "native-connection-cccccccccccccccccccccccc/gpt-x",
                                        "native-connection-cccccccccccccccccccccccc/claude/y:z"}));
    EXPECT_EQ(authorizations(p.a), std::set<std::string>{"Bearer " + kKeyA});
    EXPECT_EQ(authorizations(p.b), std::set<std::string>{"Bearer " + kKeyB});
    const json::Value& first = result.reply->object.find("models")->as_array().at(0);
    EXPECT_EQ(json::write(first), R"({"contextWindowTokens":8192,"value":")" + kAliasA +
                                      R"(/alpha-0","providerId":")" + kAliasA +
                                      R"(","modelId":"alpha-0","name":"alpha-0","source":"native-connection",)"
                                      R"("credentialEnvNames":[")" + kStemA + R"(_API_KEY"]})");
    EXPECT_EQ(result.reply->object.find("codexProvenance")->as_string(), "unavailable");
}

TEST(HostCatalog, ABadProviderCostsOnlyItself) {
    struct Case {
        const char* what;
        FakeReply reply;
    };
    FakeHttpsServer elsewhere{FakeHttpsServer::Transport::PlainHttp};
    elsewhere.route("GET", "/v1/models", [](const FakeRequest&) { return FakeReply{200, listing(3, "stolen")}; });
    const std::vector<Case> cases = {
        {"refused key", FakeReply{401, R"({"error":"unauthorized"})"}},
        {"not JSON", FakeReply{200, "<html>"}},
        {"another shape", FakeReply{200, R"({"models":["a"]})"}},
        {"a redirect", FakeReply{302, "", {{"Location", elsewhere.origin() + "/v1/models"}}}},
        {"a duplicate and an invalid id", FakeReply{200, R"({"data":[{"id":"ok"},{"id":"ok"},{"id":"bad id"}]})"}},
    };
    for (const Case& c : cases) {
        Providers p;
        p.a.route("GET", "/v1/models", [&](const FakeRequest&) { return c.reply; });
        auto result = p.run();
        std::vector<std::string> expected = {kAliasB + "/bravo-0", kAliasB + "/bravo-1",
                                             "native-connection-cccccccccccccccccccccccc/gpt-x",
                                             "native-connection-cccccccccccccccccccccccc/claude/y:z"};
        if (std::string_view(c.what).starts_with("a duplicate")) expected.insert(expected.begin(), kAliasA + "/ok");
        EXPECT_EQ(result.values, expected) << c.what;
    }
    EXPECT_EQ(elsewhere.requests().size(), 0u);
}

TEST(HostCatalog, AThousandModelsAreKept) {
    Providers p;
    p.a.route("GET", "/v1/models", [](const FakeRequest&) { return FakeReply{200, listing(1'200, "many")}; });
    auto result = p.run();
    ASSERT_EQ(result.values.size(), 1'000u);
    EXPECT_EQ(result.values.back(), kAliasA + "/many-999");
}

TEST(HostCatalog, AHungProviderLeavesTheReplyInBudget) {
    Providers p;
    p.a.set_hang(true);
    auto start = std::chrono::steady_clock::now();
    auto result = p.run();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(60));
    EXPECT_EQ(result.values.size(), 4u);  // the other provider and the explicit ids
    p.a.set_hang(false);
}

TEST(HostCatalog, ALegacyKeyAloneUsesTheOpenRouterSetting) {
    Providers p;
    FakeHttpsServer openrouter{FakeHttpsServer::Transport::PlainHttp};
    openrouter.route("GET", "/api/v1/models", [](const FakeRequest&) { return FakeReply{200, listing(1, "router")}; });
    const std::string legacy = "sk-or-legacy-0123456789";
    auto result = p.run({{"OPENROUTER_API_KEY", legacy}, {"VORLAN_ZORVA_OPENROUTER_BASE_URL", openrouter.origin() + "/api/v1"}});
    EXPECT_EQ(result.values.back(), "openrouter/router-0");
    EXPECT_EQ(authorizations(openrouter), std::set<std::string>{"Bearer " + legacy});
    EXPECT_EQ(result.output.find(legacy), std::string::npos);
    EXPECT_EQ(authorizations(p.a), std::set<std::string>{"Bearer " + kKeyA});
}

}  // namespace
}  // namespace host_test
