// The real sidecar host's provider catalog against loopback model providers: each key goes
// to its own server only, nothing follows a redirect, one bad provider costs only itself,
// a hung one costs only its budget, and no key is ever in the reply.
#include <array>
#include <chrono>
#include <functional>
#include <set>

#include <fmt/format.h>

#include "sidecar_host/host_fixture.hpp"
#include "support/fake_https_server.hpp"
#include "zorva/providers/provider_catalog.hpp"
#include "zorva/providers/provider_settings.hpp"

namespace host_test {
namespace {

using support::FakeHttpsServer;
using support::FakeReply;
using support::FakeRequest;

// Sent in the request and handed again to accept_host_reply, so a reply is judged against the
// request it should answer.
constexpr std::string_view kCatalogRequestId = "provider-catalog-0123456789abcdef0123456789abcdef";
// Two different keys, so the Authorization header a server records tells whose key it was sent,
// and neither text could turn up in a reply by chance.
const std::string kKeyA = "sk-alpha-0123456789abcdef";
const std::string kKeyB = "sk-bravo-0123456789abcdef";
// An alias is the 18 characters of "native-connection-" and a 24-character id. The code below cuts
// the id out with substr(18), so a prefix of another length needs a change there too.
const std::string kAliasA = "native-connection-aaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kAliasB = "native-connection-bbbbbbbbbbbbbbbbbbbbbbbb";
// The alias in capitals, its dashes turned into underscores. With _BASE_URL or _API_KEY added, it
// names the variable that carries that connection's endpoint or key to the host.
const std::string kStemA = "NATIVE_CONNECTION_AAAAAAAAAAAAAAAAAAAAAAAA";
const std::string kStemB = "NATIVE_CONNECTION_BBBBBBBBBBBBBBBBBBBBBBBB";

// A provider's answer in the shape the host reads: entries under "data", numbered from 0.
// listing(2, "alpha") holds alpha-0 and alpha-1.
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

// Both servers answer well from the start. A test that wants a bad provider calls route or
// set_hang on one of them before run(), which reads the servers' origins when it is called.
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
        // The reply's raw text, kept beside its parsed form so a test can search it for a key.
        // When the reply is not accepted, the reply member stays empty and there are no values.
        std::string output;
        std::optional<local_execution::AcceptedHostReply> reply;
        std::vector<std::string> values;
    };
    // Writes the request by hand, runs the host once, puts the output through the app's own
    // acceptance and collects each model's value in reply order. EXTRA is added after the four
    // connection variables. The checks are EXPECTs because gtest's ASSERTs can't be used in a
    // function that returns a value.
    Result run(std::vector<std::pair<std::string, std::string>> extra = {}) const {
        json::Writer w;
        w.begin_object()
            .member("contractVersion", "zorva-local-provider-catalog-host.v1")
            .member("requestId", kCatalogRequestId)
            .member("repositoryPath", "/nowhere")
            .key("connections")
            .begin_array();
        // A and B list no explicit ids, so their models have to come from what the servers answer.
        // The order written here is the order the tests expect back: A's models, B's, then the
        // third connection's.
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
        // This connection gets no variables in the environment, and its host name is under
        // .invalid, which is reserved and never resolves. Its two values can therefore come from
        // these ids alone; the second has a slash and a colon, which must come back unchanged.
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
        // The keys travel here and not in the request, while the two base URLs are in both and
        // must agree.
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
        auto reply = local_execution::accept_host_reply(result.output, "zorva-local-provider-catalog-host.v1", kCatalogRequestId,
                                                        reasons, shape);
        EXPECT_TRUE(reply.has_value()) << result.output;
        if (reply) {
            result.reply = *reply;
            for (const json::Value& m : reply->object.find("models")->as_array())
                result.values.push_back(m.find("value")->as_string());
        }
        // Searched in the raw output and on every run, so a key in any member of the reply fails
        // whichever test caused it, the failing-provider cases included.
        EXPECT_EQ(result.output.find(kKeyA), std::string::npos);
        EXPECT_EQ(result.output.find(kKeyB), std::string::npos);
        return result;
    }
};

// A set, so repeated requests with the same header count once. Equality with a one-element set
// then says two things: the server was asked at least once, and no request carried another key.
std::set<std::string> authorizations(const FakeHttpsServer& server) {
    std::set<std::string> out;
    for (const FakeRequest& r : server.requests()) out.insert(r.header("authorization"));
    return out;
}

TEST(HostCatalog, EachKeyReachesOnlyItsOwnProvider) {
    Providers p;
    auto result = p.run();
    // The order is part of the check: connections as the request lists them, and within one its
    // models as the provider listed them.
    EXPECT_EQ(result.values,
              (std::vector<std::string>{kAliasA + "/alpha-0", kAliasA + "/alpha-1", kAliasB + "/bravo-0",
                                        kAliasB + "/bravo-1", "native-connection-cccccccccccccccccccccccc/gpt-x",
                                        "native-connection-cccccccccccccccccccccccc/claude/y:z"}));
    EXPECT_EQ(authorizations(p.a), std::set<std::string>{"Bearer " + kKeyA});
    EXPECT_EQ(authorizations(p.b), std::set<std::string>{"Bearer " + kKeyB});
    const json::Value& first = result.reply->object.find("models")->as_array().at(0);
    // The whole entry is compared as text, so a surplus or missing member fails too. The listing's
    // context_length comes back as contextWindowTokens, the id stands as the name because the
    // listing gives none, and the credential appears as the name of its variable.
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
    // A good listing at the redirect's target: if the host followed it, the three "stolen" models
    // would show in the values and the request in this server's record.
    elsewhere.route("GET", "/v1/models", [](const FakeRequest&) { return FakeReply{200, listing(3, "stolen")}; });
    // Every reply here comes from A. The first four yield no model of A's; the last yields one,
    // since the second "ok" is a duplicate and "bad id" has a space in it.
    const std::vector<Case> cases = {
        {"refused key", FakeReply{401, R"({"error":"unauthorized"})"}},
        {"not JSON", FakeReply{200, "<html>"}},
        {"another shape", FakeReply{200, R"({"models":["a"]})"}},
        {"a redirect", FakeReply{302, "", {{"Location", elsewhere.origin() + "/v1/models"}}}},
        {"a duplicate and an invalid id", FakeReply{200, R"({"data":[{"id":"ok"},{"id":"ok"},{"id":"bad id"}]})"}},
    };
    for (const Case& c : cases) {
        Providers p;
        // Takes the place of the good route set by the constructor. The handler holds C by
        // reference, which is sound because P is destroyed at the end of each pass, before the
        // case goes.
        p.a.route("GET", "/v1/models", [&](const FakeRequest&) { return c.reply; });
        auto result = p.run();
        std::vector<std::string> expected = {kAliasB + "/bravo-0", kAliasB + "/bravo-1",
                                             "native-connection-cccccccccccccccccccccccc/gpt-x",
                                             "native-connection-cccccccccccccccccccccccc/claude/y:z"};
        // A is the first connection, so its one surviving model stands ahead of B's.
        if (std::string_view(c.what).starts_with("a duplicate")) expected.insert(expected.begin(), kAliasA + "/ok");
        EXPECT_EQ(result.values, expected) << c.what;
    }
    // Checked after all the cases: the redirect was never followed, not even for an answer that
    // was then thrown away.
    EXPECT_EQ(elsewhere.requests().size(), 0u);
}

TEST(HostCatalog, AThousandModelsAreKept) {
    Providers p;
    // A alone offers 1,200, and with B's two and the two explicit ids there are 1,204 candidates
    // for 1,000 places.
    p.a.route("GET", "/v1/models", [](const FakeRequest&) { return FakeReply{200, listing(1'200, "many")}; });
    auto result = p.run();
    // An ASSERT, so that back() below is not called on an empty list. Ids count from 0, so the
    // last one kept is many-999: the cut falls inside A's listing, and the later connections get
    // no place.
    ASSERT_EQ(result.values.size(), 1'000u);
    EXPECT_EQ(result.values.back(), kAliasA + "/many-999");
}

TEST(HostCatalog, AHungProviderLeavesTheReplyInBudget) {
    Providers p;
    p.a.set_hang(true);
    auto start = std::chrono::steady_clock::now();
    auto result = p.run();
    auto took = std::chrono::steady_clock::now() - start;
    // A loose ceiling on the whole run, host start included; the tests further down hold the host
    // to its 8 s bound for one fetch.
    EXPECT_LT(took, std::chrono::seconds(60));
    EXPECT_EQ(result.values.size(), 4u);  // the other provider and the explicit ids
    p.a.set_hang(false);
}

TEST(HostCatalog, ALegacyKeyAloneUsesTheOpenRouterSetting) {
    Providers p;
    FakeHttpsServer openrouter{FakeHttpsServer::Transport::PlainHttp};
    // The base URL given below ends in /api/v1 and the host adds /models to it, hence this path.
    openrouter.route("GET", "/api/v1/models", [](const FakeRequest&) { return FakeReply{200, listing(1, "router")}; });
    const std::string legacy = "sk-or-legacy-0123456789";
    // No connection refers to this key: the host has to find it by its variable's name and pair it
    // with the base URL from the other one. Its models come after those of the connections, so the
    // router's single model is the last value.
    auto result = p.run({{"OPENROUTER_API_KEY", legacy}, {"VORLAN_ZORVA_OPENROUTER_BASE_URL", openrouter.origin() + "/api/v1"}});
    EXPECT_EQ(result.values.back(), "openrouter/router-0");
    EXPECT_EQ(authorizations(openrouter), std::set<std::string>{"Bearer " + legacy});
    // run() searches the output for the two connection keys, so the legacy key needs a search of
    // its own.
    EXPECT_EQ(result.output.find(legacy), std::string::npos);
    // With the legacy key present, A must still be sent its own key and no other.
    EXPECT_EQ(authorizations(p.a), std::set<std::string>{"Bearer " + kKeyA});
}

// The app's own run of the real host: the request and environment it makes of CONNECTIONS,
// with every connection's key by its alias, and its judgement of the reply.
struct Connection {
    // An empty key means the connection has none. The default for the ids lets a test write just
    // alias, endpoint and key in braces.
    std::string alias, endpoint, key;
    std::vector<std::string> ids = {};
};

// The alias must have at least 18 characters, or substr throws. Unlike Providers::run, this writes
// no request and no environment itself: the app's code makes both from the connections and keys.
providers::ProviderResult<providers::AcceptedCatalog> app_catalog(const std::vector<Connection>& connections,
                                                                  const fs::path& repository = "/nowhere") {
    providers::CatalogConnections inputs;
    for (const Connection& c : connections) {
        inputs.connections.push_back({c.alias.substr(18), c.alias, c.endpoint, c.ids});
        // A connection without a key gets no entry at all, instead of an entry holding an empty
        // key.
        if (!c.key.empty()) inputs.keysByAlias.emplace(c.alias, base::SecureString(c.key));
    }
    return providers::run_provider_catalog_host(pinned_host(), repository, std::nullopt, inputs);
}

std::vector<std::string> values_of(const providers::AcceptedCatalog& catalog) {
    std::vector<std::string> values;
    for (const auto& m : catalog.models) values.push_back(m.value);
    return values;
}

// alias('a') equals kAliasA; the tests below use it where they need more than two connections.
std::string alias(char c) { return "native-connection-" + std::string(24, c); }

// The host alone, given CONNECTIONS (each alias's endpoint as its base URL and its key,
// whatever the app would make of them) and EXTRA in its environment: the values of the
// models it answers.
std::vector<std::string> host_run_values(const std::vector<Connection>& connections,
                                         std::vector<std::pair<std::string, std::string>> extra = {}) {
    std::vector<providers::ProviderCatalogHostConnection> inputs;
    local_execution::HostRunOptions options;
    for (const Connection& c : connections) {
        inputs.push_back({c.alias.substr(18), c.alias, c.endpoint, c.ids});
        // The app's own function makes the stem here, where Providers has it written out. Base URL
        // and key are set for every connection, even when the key is empty or the endpoint is one
        // the settings would refuse.
        const std::string stem = providers::env_name_from_alias(c.alias);
        options.environment.insert(options.environment.end(), {{stem + "_BASE_URL", c.endpoint}, {stem + "_API_KEY", c.key}});
    }
    options.environment.insert(options.environment.end(), extra.begin(), extra.end());
    auto out = local_execution::run_sidecar_host_once(pinned_host(), HostRun::ProviderCatalog,
                                                      providers::provider_catalog_request("/nowhere", inputs), options);
    EXPECT_TRUE(out.has_value());
    auto reply = json::parse(out ? *out : "");
    std::vector<std::string> values;
    // An unreadable reply, or one without models, gives an empty list. The reply is only parsed
    // here and does not go through the app's acceptance.
    if (!reply || !reply->find("models")) return values;
    for (const json::Value& m : reply->find("models")->as_array()) values.push_back(m.find("value")->as_string());
    return values;
}

std::vector<std::string> host_values(const std::string& alias, const std::string& endpoint, const std::string& key) {
    return host_run_values({{alias, endpoint, key}});
}

// A provider whose name lookup never returns (a preloaded resolver that sleeps; no lookup
// leaves the machine), saved first beside two good ones: its fetch is given up at its own
// 8 s bound, lookup and all, and the catalog holds the good models well before the
// lookup would return.
TEST(HostCatalog, AStalledNameLookupCostsOnlyItsOwnBound) {
    FakeHttpsServer good1{FakeHttpsServer::Transport::PlainHttp}, good2{FakeHttpsServer::Transport::PlainHttp};
    good1.route("GET", "/v1/models", [](const FakeRequest&) { return FakeReply{200, listing(1, "one")}; });
    good2.route("GET", "/v1/models", [](const FakeRequest&) { return FakeReply{200, listing(1, "two")}; });
    // The sanitizer's runtime stops a program at its start when another library is preloaded ahead
    // of it. The option added below turns that check off and keeps whatever the caller had set; in
    // a build without the sanitizer the variable does nothing.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const auto start = std::chrono::steady_clock::now();
    // The stalling connection comes first, so a host that worked through the list in order would
    // hold up both good ones. The lookup sleeps 30 s, far past the 8 s bound, so a run that waited
    // for it could not pass as a slow one.
    auto values = host_run_values({{alias('a'), "https://models.stall.invalid/v1", kKeyA},
                                   {alias('b'), good1.origin() + "/v1", kKeyB},
                                   {alias('c'), good2.origin() + "/v1", kKeyA + "-c"}},
                                  {{"LD_PRELOAD", ZORVA_STALLING_LOOKUP},
                                   {"ZORVA_STALL_SECONDS", "30"},
                                   {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(values, (std::vector<std::string>{alias('b') + "/one-0", alias('c') + "/two-0"}));
    // The 8 s bound plus up to 2 s for starting the host and writing the reply.
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_GE(took, std::chrono::seconds(7));  // the stalled fetch was given its bound
}

// Two providers that never answer, saved first, cost only their own models: every connection
// is asked at once, each within its own bound, and the catalog waits for none past it.
TEST(HostCatalog, ProvidersThatNeverAnswerHideNoOther) {
    FakeHttpsServer silent1{FakeHttpsServer::Transport::PlainHttp}, silent2{FakeHttpsServer::Transport::PlainHttp};
    FakeHttpsServer good1{FakeHttpsServer::Transport::PlainHttp}, good2{FakeHttpsServer::Transport::PlainHttp};
    silent1.set_hang(true);
    silent2.set_hang(true);
    good1.route("GET", "/v1/models", [](const FakeRequest&) { return FakeReply{200, listing(2, "one")}; });
    good2.route("GET", "/v1/models", [](const FakeRequest&) { return FakeReply{200, listing(2, "two")}; });
    const auto start = std::chrono::steady_clock::now();
    // Four keys that all differ, so each good server's record shows whether it was sent its own
    // connection's key.
    auto catalog = app_catalog({{alias('a'), silent1.origin() + "/v1", kKeyA},
                                {alias('b'), silent2.origin() + "/v1", kKeyB},
                                {alias('c'), good1.origin() + "/v1", kKeyA + "-c"},
                                {alias('d'), good2.origin() + "/v1", kKeyB + "-d"}});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(catalog) << providers::local_provider_error_code(catalog.error());
    EXPECT_EQ(values_of(*catalog), (std::vector<std::string>{alias('c') + "/one-0", alias('c') + "/one-1",
                                                             alias('d') + "/two-0", alias('d') + "/two-1"}));
    // The silent ones were asked too, and are given up at their own 8 s bound, not one
    // after the other.
    EXPECT_EQ(silent1.requests().size(), 1u);
    EXPECT_EQ(silent2.requests().size(), 1u);
    EXPECT_EQ(authorizations(good1), std::set<std::string>{"Bearer " + kKeyA + "-c"});
    EXPECT_EQ(authorizations(good2), std::set<std::string>{"Bearer " + kKeyB + "-d"});
    // Two bounds of 8 s one after the other would take 16 s, so staying under 10 s shows that the
    // silent providers were waited for together.
    EXPECT_LT(took, std::chrono::seconds(10));
    silent1.set_hang(false);
    silent2.set_hang(false);
}

// The host reads an endpoint as the settings that stored it do, and asks the URL that reading
// gives: what the settings accept is asked, what they refuse is not, through the app and
// given to the host directly alike.
TEST(HostCatalog, EndpointsAreReadAsTheSettingsReadThem) {
    struct Case {
        std::string what;
        // A function and not a text, because the port is known only once the case's server is
        // running.
        std::function<std::string(const FakeHttpsServer&)> endpoint;
        bool tls = false;
        bool asked = true;
    };
    // The accepted spellings all come down to the server's own address once read as a URL:
    // capitals are lowered, an empty user or password drops out, /x/../v1 becomes /v1 and 127.1 is
    // 127.0.0.1. Refused are a user name, a query even when empty, and plain http to an address
    // that is not loopback.
    const std::vector<Case> cases = {
        {"capitals", [](const auto& s) { return "HTTP://LOCALHOST:" + std::to_string(s.port()) + "/v1"; }},
        {"an empty user", [](const auto& s) { return "http://@localhost:" + std::to_string(s.port()) + "/v1"; }},
        {"dot segments", [](const auto& s) { return "http://127.0.0.1:" + std::to_string(s.port()) + "/x/../v1"; }},
        {"an empty user over TLS",
         [](const auto& s) { return "https://@127.0.0.1:" + std::to_string(s.port()) + "/v1"; }, true},
        {"a user", [](const auto& s) { return "http://u@localhost:" + std::to_string(s.port()) + "/v1"; }, false,
         false},
        {"an empty password", [](const auto& s) { return "http://:@localhost:" + std::to_string(s.port()) + "/v1"; },
         false, true},
        {"a query", [](const auto& s) { return "http://localhost:" + std::to_string(s.port()) + "/v1?"; }, false,
         false},
        {"another loopback address",
         [](const auto& s) { return "http://127.1:" + std::to_string(s.port()) + "/v1"; }, false, true},
        {"plain http elsewhere", [](const auto& s) { return "http://[::2]:" + std::to_string(s.port()) + "/v1"; },
         false, false},
    };
    for (const Case& c : cases) {
        FakeHttpsServer server{c.tls ? FakeHttpsServer::Transport::Tls : FakeHttpsServer::Transport::PlainHttp};
        server.route("GET", "/v1/models", [](const FakeRequest&) { return FakeReply{200, listing(1, "m")}; });
        const std::string endpoint = c.endpoint(server);
        // Ties the two readings together: the settings' own verdict must match what the host is
        // then seen to do.
        EXPECT_EQ(providers::is_valid_provider_endpoint(endpoint), c.asked) << c.what;
        auto catalog = app_catalog({{alias('a'), endpoint, kKeyA}});
        ASSERT_TRUE(catalog) << c.what;
        // The second run of the same endpoint, this time past the app's checks. With the app's run
        // above it makes two, which is where the counts of 2 below come from.
        std::vector<std::string> direct = host_values(alias('a'), endpoint, kKeyA);
        const std::vector<std::string> none, one = {alias('a') + "/m-0"};
        if (c.tls) {
            // Asked, and refused by the host: it trusts no test CA.
            EXPECT_EQ(server.connections(), 2u) << c.what;
            EXPECT_TRUE(catalog->models.empty()) << c.what;
            EXPECT_EQ(direct, none) << c.what;
        } else if (c.asked) {
            EXPECT_EQ(values_of(*catalog), one) << c.what;
            EXPECT_EQ(direct, one) << c.what;
            EXPECT_EQ(server.requests().size(), 2u) << c.what;
            EXPECT_EQ(authorizations(server), std::set<std::string>{"Bearer " + kKeyA}) << c.what;
        } else {
            EXPECT_TRUE(catalog->models.empty()) << c.what;
            EXPECT_EQ(direct, none) << c.what;
            // Stricter than counting requests: for a refused endpoint no connection may even be
            // opened.
            EXPECT_EQ(server.connections(), 0u) << c.what;
        }
    }
}

// The largest request valid settings make reaches the host and is answered: 32 connections
// of 200 explicit ids of 256 bytes, endpoints of 512 bytes that are all escapes, under a
// repository path of 4,095 bytes that are all escapes too.
TEST(HostCatalog, TheLargestValidSettingsAreRead) {
    std::vector<Connection> connections;
    // 24 characters and 488 quotes make 512 bytes. In JSON each quote takes two bytes, so the
    // endpoint is written as 1,000.
    const std::string endpoint = "https://example.invalid/" + std::string(488, '"');
    ASSERT_TRUE(providers::is_valid_provider_endpoint(endpoint));
    for (int i = 0; i < 32; ++i) {
        Connection c{"native-connection-" + fmt::format("{:024x}", i), endpoint, ""};
        // The numbering takes 7 bytes, as in "04-199-", and 249 more make 256. It also keeps all
        // 6,400 ids different, so none is dropped as a duplicate.
        for (int j = 0; j < 200; ++j) c.ids.push_back(fmt::format("{:02}-{:03}-", i, j) + std::string(249, 'm'));
        ASSERT_TRUE(providers::is_valid_explicit_model_ids(c.ids));
        connections.push_back(std::move(c));
    }
    const fs::path repository = "/" + std::string(4'094, '\x01');
    std::vector<providers::ProviderCatalogHostConnection> request_connections;
    for (const Connection& c : connections) request_connections.push_back({c.alias.substr(18), c.alias, c.endpoint, c.ids});
    // The app's run does not show its request, so the size is taken from one built here out of the
    // same parts.
    const std::size_t size = providers::provider_catalog_request(repository.native(), request_connections).size();
    // The ids alone are 32 * 200 * 256 = 1,638,400 bytes. Quotes and commas add about 19,200, the
    // endpoints 32,000 and the path 24,565, or about 1,714,000 together. The floor guards the test
    // itself: smaller inputs would no longer try the limit.
    EXPECT_GT(size, 1'700'000u);
    EXPECT_LE(size, local_execution::host_run_spec(HostRun::ProviderCatalog).requestLimit);
    auto catalog = app_catalog(connections, repository);
    ASSERT_TRUE(catalog) << providers::local_provider_error_code(catalog.error());
    // 6,400 ids are offered and 1,000 kept. At 200 for each connection that is the first five in
    // full, so the last model is id 199 of connection 4.
    ASSERT_EQ(catalog->models.size(), 1'000u);
    EXPECT_EQ(catalog->models.front().value, connections[0].alias + "/" + connections[0].ids[0]);
    EXPECT_EQ(catalog->models.back().value, connections[4].alias + "/" + connections[4].ids[199]);
}

}  // namespace
}  // namespace host_test
