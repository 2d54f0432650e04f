// The provider catalog's host run against the fake sidecar host: the request and the
// environment it is given (keys only there), its acceptance, a host that exits unread, a
// host that answers and then fails, and the deadline that leaves no child behind.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <fstream>
#include <iterator>

#include "support/live_processes.hpp"
#include "support/temp_dir.hpp"
#include "support/test_keys.hpp"
#include "zorva/base/digest.hpp"
#include "zorva/broker/executable_pin.hpp"
#include "zorva/providers/provider_catalog.hpp"

namespace {

using namespace providers;
namespace fs = std::filesystem;
using E = LocalProviderError;

const fs::path kCatalogStandInHost = ZORVA_FAKE_SIDECAR_HOST;
// The tests add "-legacy", "-alias" or "-native" to this one text, so a value found in the
// environment tells which source it came from.
const std::string kCatalogKey = support::test_api_key("catalog");

// Reads the whole file byte for byte. A file that cannot be opened gives an empty string, the same
// as an empty file, so callers follow up with a check that needs content.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using support::no_children_left;

// Steers the fake host through variables of this process and keeps its files in a temporary
// directory. The directory is declared first because the three paths below are built from it, and
// it is therefore also destroyed after them.
struct CatalogHost {
    support::TempDir dir{"zorva-provider-catalog"};
    fs::path envLog = dir.path() / "env.log";
    fs::path markers = dir.path() / "markers";
    fs::path output = dir.path() / "output";
    std::vector<std::string> names;
    local_execution::SidecarHostProgram host;

    CatalogHost() {
        fs::create_directory(markers);
        set("FAKE_SIDECAR_HOST_ENV_LOG", envLog.native());
        set("FAKE_SIDECAR_HOST_MARKERS", markers.native());
        set("FAKE_SIDECAR_HOST_OUTPUT", output.native());
        set("FAKE_SIDECAR_HOST_SCENARIO", "template");
        auto pinned = broker::pin_executable_open(kCatalogStandInHost);
        EXPECT_TRUE(pinned.has_value());
        // The host is given as a path together with a shared open descriptor. The descriptor is
        // what a run depends on: the same path with an empty one is refused further down as
        // unavailable.
        host = local_execution::SidecarHostProgram{kCatalogStandInHost, std::make_shared<base::UniqueFd>(std::move(pinned->fd))};
    }
    // The environment belongs to the whole test process, so whatever is left set here would reach
    // the tests that run later.
    ~CatalogHost() {
        for (const auto& name : names) ::unsetenv(name.c_str());
    }
    // Overwrites an earlier value, which lets one test move through several scenarios. A name set
    // twice is also listed twice; unsetting it again does nothing.
    void set(const std::string& name, const std::string& value) {
        ::setenv(name.c_str(), value.c_str(), 1);
        names.push_back(name);
    }
    // The temporary stream closes at the end of the statement, so the text is written out before a
    // host can start. Each call replaces the previous reply.
    void reply(const std::string& text) { std::ofstream(output, std::ios::binary) << text; }
    // Joins every file in the markers directory. The order of a directory listing is unspecified,
    // so search the result for a piece of text and do not compare it whole.
    std::string inputs() {
        std::string all;
        for (const auto& entry : fs::directory_iterator(markers)) all += read_all(entry.path());
        return all;
    }
};

// The {contract} and {requestId} marks stay literal here and must be replaced by the request's own
// values before the reply is judged: a reply with a foreign requestId is refused in
// OutcomesOfTheHost.
const std::string kReadyOne =
    R"({"contractVersion":"{contract}","requestId":"{requestId}","status":"ready","models":[{"value":"openrouter/a",)"
    R"("providerId":"openrouter","modelId":"a","name":"A","source":"opencode-catalog","credentialEnvNames":[]}],)"
    R"("codexProvenance":"cache"})";

// One connection has a usable endpoint and the other has "not a url", so both ways of filling a
// base URL are covered. Keys are looked up by alias, not by id: the first connection's id is
// "openrouter-imported-v1" but its key is filed under "openrouter".
CatalogConnections two_connections() {
    CatalogConnections inputs;
    inputs.connections = {{"openrouter-imported-v1", "openrouter", "https://openrouter.ai/api/v1", {}},
                          {"abcdefabcdefabcdefabcdef", "native-connection-abcdefabcdefabcdefabcdef", "not a url", {"m"}}};
    inputs.keysByAlias.emplace("openrouter", base::SecureString(kCatalogKey + "-alias"));
    inputs.keysByAlias.emplace("native-connection-abcdefabcdefabcdefabcdef", base::SecureString(kCatalogKey + "-native"));
    return inputs;
}

TEST(ProviderCatalogRun, RequestAndEnvironmentOrder) {
    // The id depends on the path alone: the prefix and the first 32 of the 64 hex digits of its
    // SHA-256, so the same repository gets the same id each time.
    EXPECT_EQ(provider_catalog_request_id("/repo"),
              "provider-catalog-" + base::digest_hex(base::sha256(std::string_view("/repo"))).substr(0, 32));
    // Without connections the field is left out of the request; it is not sent as an empty array.
    EXPECT_EQ(provider_catalog_request("/repo", {}),
              R"({"contractVersion":"zorva-local-provider-catalog-host.v1","requestId":")" +
                  provider_catalog_request_id("/repo") + R"(","repositoryPath":"/repo"})");

    auto env = provider_catalog_environment(base::SecureString(kCatalogKey + "-legacy"), two_connections());
    // Order and duplicates both count. OPENROUTER_API_KEY stands twice, and the later alias entry
    // is the one the host sees in the next test. Each base URL is first set blank; a later entry
    // fills in the OpenRouter one, while the invalid endpoint adds none and its blank stays.
    ChildEnvironment expected = {
        {"OPENROUTER_API_KEY", kCatalogKey + "-legacy"},
        {"NATIVE_CONNECTION_ABCDEFABCDEFABCDEFABCDEF_BASE_URL", ""},
        {"NATIVE_CONNECTION_ABCDEFABCDEFABCDEFABCDEF_API_KEY", kCatalogKey + "-native"},
        {"OPENROUTER_BASE_URL", ""},
        {"OPENROUTER_API_KEY", kCatalogKey + "-alias"},
        {"OPENROUTER_BASE_URL", "https://openrouter.ai/api/v1"},
    };
    EXPECT_EQ(env, expected);
    wipe_environment(env);
    EXPECT_TRUE(env.empty());
}

TEST(ProviderCatalogRun, TheHostSeesKeysOnlyInItsEnvironment) {
    CatalogHost f;
    f.reply(kReadyOne);
    auto catalog = run_provider_catalog_host(f.host, "/repo", base::SecureString(kCatalogKey + "-legacy"), two_connections());
    ASSERT_TRUE(catalog) << local_provider_error_code(catalog.error());
    ASSERT_EQ(catalog->models.size(), 1u);
    EXPECT_EQ(catalog->codexProvenance, "cache");

    auto seen = base::json::parse(read_all(f.envLog));
    ASSERT_TRUE(seen);
    // A missing variable reads as "<unset>", which keeps it apart from one that is set but blank,
    // as the invalid endpoint's base URL must be.
    auto var = [&](std::string_view name) {
        const base::json::Value* v = seen->find(name);
        return v ? v->as_string() : std::string("<unset>");
    };
    EXPECT_EQ(var("OPENROUTER_API_KEY"), kCatalogKey + "-alias");  // the alias wins over the legacy key
    EXPECT_EQ(var("OPENROUTER_BASE_URL"), "https://openrouter.ai/api/v1");
    EXPECT_EQ(var("NATIVE_CONNECTION_ABCDEFABCDEFABCDEFABCDEF_API_KEY"), kCatalogKey + "-native");
    EXPECT_EQ(var("NATIVE_CONNECTION_ABCDEFABCDEFABCDEFABCDEF_BASE_URL"), "");  // invalid endpoint
    std::string request = f.inputs();
    // This match shows that the request really was captured. Without it the next check would also
    // pass on an empty string.
    EXPECT_NE(request.find(R"("connections":[{"id":"openrouter-imported-v1")"), std::string::npos) << request;
    EXPECT_EQ(request.find("sk-catalog"), std::string::npos) << request;
    EXPECT_TRUE(no_children_left());
}

TEST(ProviderCatalogRun, OutcomesOfTheHost) {
    CatalogHost f;
    f.reply(kReadyOne);
    f.set("FAKE_SIDECAR_HOST_SCENARIO", "exit3");  // a good reply, then a failure status: accepted
    EXPECT_TRUE(run_provider_catalog_host(f.host, "/repo", std::nullopt, {}));
    // A request this small fits the pipe, so a host that exits unread is judged by its
    // (empty) output; one that cannot start is unavailable.
    f.set("FAKE_SIDECAR_HOST_SCENARIO", "unread");
    EXPECT_EQ(run_provider_catalog_host(f.host, "/repo", std::nullopt, {}).error(), E::CatalogProtocolInvalid);
    local_execution::SidecarHostProgram gone{kCatalogStandInHost, std::make_shared<base::UniqueFd>()};
    EXPECT_EQ(run_provider_catalog_host(gone, "/repo", std::nullopt, {}).error(), E::CatalogHostUnavailable);
    f.set("FAKE_SIDECAR_HOST_SCENARIO", "empty");
    EXPECT_EQ(run_provider_catalog_host(f.host, "/repo", std::nullopt, {}).error(), E::CatalogProtocolInvalid);
    f.set("FAKE_SIDECAR_HOST_SCENARIO", "padded");
    // The limit is inclusive: 2097152 bytes (2 * 1024 * 1024) are accepted below and one more is
    // refused, with the same scenario and reply text, so only the size decides.
    f.set("FAKE_SIDECAR_HOST_PAD_TO", "2097153");
    EXPECT_EQ(run_provider_catalog_host(f.host, "/repo", std::nullopt, {}).error(), E::CatalogProtocolInvalid);
    f.set("FAKE_SIDECAR_HOST_PAD_TO", "2097152");
    EXPECT_TRUE(run_provider_catalog_host(f.host, "/repo", std::nullopt, {}));
    f.set("FAKE_SIDECAR_HOST_SCENARIO", "template");
    // A well-formed "unavailable" answer has its own error, distinct from CatalogHostUnavailable,
    // which stands for a host that could not start or did not finish in time.
    f.reply(R"({"contractVersion":"{contract}","requestId":"{requestId}","status":"unavailable","reason":"local_provider_catalog_unavailable"})");
    EXPECT_EQ(run_provider_catalog_host(f.host, "/repo", std::nullopt, {}).error(), E::CatalogUnavailable);
    f.reply(R"({"contractVersion":"{contract}","requestId":"other","status":"ready"})");
    EXPECT_EQ(run_provider_catalog_host(f.host, "/repo", std::nullopt, {}).error(), E::CatalogProtocolInvalid);

    // A request over its limit, which is above anything valid settings make, starts nothing.
    fs::remove_all(f.markers);
    // The earlier runs left their files here. Starting from an empty directory makes the last
    // check of this block speak for the refused run alone.
    fs::create_directory(f.markers);
    CatalogConnections big;
    // Each entry carries 200 names of 300 characters, so 40 entries make over 2,400,000 bytes.
    for (int i = 0; i < 40; ++i)
        big.connections.push_back({"id", "alias", "https://a.example/" + std::string(500, 'p'),
                                   std::vector<std::string>(200, std::string(300, 'm'))});
    // Guards the premise: if the limit were raised past this size, the test would stop here and
    // not go on to run a host.
    ASSERT_GT(provider_catalog_request("/repo", big.connections).size(),
              local_execution::host_run_spec(local_execution::HostRun::ProviderCatalog).requestLimit);
    EXPECT_EQ(run_provider_catalog_host(f.host, "/repo", std::nullopt, big).error(), E::CatalogProtocolInvalid);
    EXPECT_TRUE(fs::is_empty(f.markers));

    // The deadline ends the host and its group.
    f.set("FAKE_SIDECAR_HOST_SCENARIO", "hang");
    // The last argument shortens the deadline to 300 ms, so the hanging host is ended quickly.
    EXPECT_EQ(run_provider_catalog_host(f.host, "/repo", std::nullopt, {}, std::chrono::milliseconds(300)).error(),
              E::CatalogHostUnavailable);
    EXPECT_TRUE(no_children_left());
}

}  // namespace
