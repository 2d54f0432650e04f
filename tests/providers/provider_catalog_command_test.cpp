// The provider catalog command's body against the fake sidecar host: its stage lines, the
// legacy key imported under the lock, and the re-checks when a connection is saved or the
// host file replaced while the host runs (held on a gate file), with the settings commands
// still answering meanwhile.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/git_sandbox.hpp"
#include "support/temp_dir.hpp"
#include "support/test_keys.hpp"
#include "storage/storage_support.hpp"
#include "zorva/broker/record_store.hpp"
#include "zorva/providers/provider_catalog.hpp"
#include "zorva/providers/provider_commands.hpp"
#include "zorva/providers/registry.hpp"
#include "zorva/repositories/repository.hpp"

namespace {

using namespace providers;
namespace fs = std::filesystem;

// Calls load_provider_catalog_command in this process, on a broker state whose registered host is
// a private copy of the fake, and judges it by its reply and the stage names on stderr.
// CatalogCommandFixture owns the store, the state and the environment variables that steer the
// fake. Environment and stderr capture belong to the whole process, so only one fixture can be
// active at a time. run() covers a complete call; start_held() and release() split it so that a
// test can change something while the host waits. In that case capture stderr first, then start,
// change, release, wait for the reply and only then read the capture.
const std::string kKey = support::test_api_key("command");

// Puts success and failure into one string: an error gets the prefix "rejected:", and a reply is
// written out in full, so a test can compare the exact JSON or search it for a key.
std::string reply_text(const base::Result<ProviderCatalogReply, std::string>& reply) {
    if (!reply) return "rejected:" + reply.error();
    base::json::Writer w;
    write_json(w, *reply);
    return std::move(w).take();
}

// The stage names of the lines, in order.
std::vector<std::string> stages(const std::string& err) {
    std::vector<std::string> out;
    for (size_t at = 0; (at = err.find(" stage=", at)) != std::string::npos;) {
        // Steps over the 7 characters of " stage=". This gives the start of the name and also
        // moves the search on, without which the loop would find the same match for ever.
        at += 7;
        out.push_back(err.substr(at, err.find(' ', at) - at));
    }
    return out;
}

// temp comes first because the paths and the store are built from it. The store is shared with the
// broker state, so what a test saves directly is what the command reads.
struct CatalogCommandFixture {
    support::TempDir temp{"zorva-provider-catalog-command"};
    // A copy and not the built fake itself, so that a test can replace the file without harming
    // other tests.
    fs::path host = temp.path() / "vorlan-zorva-sidecar-host";
    fs::path output = temp.path() / "output";
    fs::path markers = temp.path() / "markers";
    // Does not exist until release() creates it; the "gate" scenario waits for that.
    fs::path gate = temp.path() / "gate";
    fs::path envLog = temp.path() / "env.log";
    std::vector<std::string> names;
    std::shared_ptr<storage::LocalStore> store = storage::new_local_store(
        "catalog-test", temp.path() / "state", std::make_shared<storage_test::MemorySecretBackend>());
    broker::SharedBrokerState state;

    CatalogCommandFixture() {
        fs::copy_file(ZORVA_FAKE_SIDECAR_HOST, host);
        fs::create_directory(markers);
        // Has to follow the copy: registering fixes the hash of the file that is there now, and
        // the command checks against it later.
        auto registry = register_bundled_executables(host, std::nullopt);
        state = broker::new_broker_state({std::make_shared<broker::LocalRecordStore>(store), registry,
                                          temp.path() / "state", broker::system_grant_clock()});
        set("FAKE_SIDECAR_HOST_OUTPUT", output.native());
        set("FAKE_SIDECAR_HOST_MARKERS", markers.native());
        set("FAKE_SIDECAR_HOST_ENV_LOG", envLog.native());
        set("FAKE_SIDECAR_HOST_GATE", gate.native());
        set("FAKE_SIDECAR_HOST_SCENARIO", "template");
        reply(R"({"contractVersion":"{contract}","requestId":"{requestId}","status":"ready","models":[)"
              R"({"value":"openrouter/a","providerId":"openrouter","modelId":"a","name":"A","source":"opencode-catalog","credentialEnvNames":[]}]})");
        // The lock lasts to the end of the constructor. The context set under it names the account
        // and device that the command works for; without one it refuses to run.
        auto guard = state->lock();
        (*guard)->repositorySetupContext = broker::RepositorySetupContext{"acct-1", "dev-1"};
    }
    // Clears the variables so that they do not leak into later tests in the same process. A name
    // set twice is listed twice, which does no harm, since unsetting a missing variable is
    // allowed.
    ~CatalogCommandFixture() {
        for (const auto& name : names) ::unsetenv(name.c_str());
    }
    void set(const std::string& name, const std::string& value) {
        ::setenv(name.c_str(), value.c_str(), 1);
        names.push_back(name);
    }
    void reply(const std::string& text) { std::ofstream(output, std::ios::binary) << text; }
    // Runs the command with stderr captured; gives the reply text and the stage names.
    std::pair<std::string, std::vector<std::string>> run(ProviderCatalogLoadRequest request = {}) {
        testing::internal::CaptureStderr();
        std::string text = reply_text(load_provider_catalog_command(*state, request));
        std::string err = testing::internal::GetCapturedStderr();
        // Runs on every call through run(), so each scenario also proves that the marker in the
        // test keys shows up neither in the reply nor on stderr.
        EXPECT_EQ((text + err).find(support::kTestKeyMark), std::string::npos) << text << err;
        return {text, stages(err)};
    }
    // Starts the command with the host held on the gate; returns once the host has started.
    std::future<std::string> start_held(ProviderCatalogLoadRequest request = {}) {
        set("FAKE_SIDECAR_HOST_SCENARIO", "gate");
        // The async policy is needed, because a deferred call would start only at get() and the
        // wait below would never end. The request is copied, since the task outlives this
        // function's parameter.
        auto pending = std::async(std::launch::async, [this, request] {
            return reply_text(load_provider_catalog_command(*state, request));
        });
        while (fs::is_empty(markers)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The future waits for its task when it is destroyed, so call release() before letting go
        // of it.
        return pending;
    }
    // An empty file is enough: creating it is the signal.
    void release() { std::ofstream(gate).flush(); }
    // What the host read on its standard input, every start's in turn.
    std::string host_inputs() {
        std::string all;
        for (const auto& entry : fs::directory_iterator(markers)) {
            std::ifstream in(entry.path(), std::ios::binary);
            all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return all;
    }
    void clear_markers() {
        fs::remove_all(markers);
        fs::create_directory(markers);
    }
};

TEST(ProviderCatalogCommand, StageLinesAndReplies) {
    CatalogCommandFixture f;
    // An empty text is not the same as no handle: this request is refused, while the default
    // request below runs. "started" is written before the request is checked, so it appears here
    // too.
    auto refused = f.run({std::string("")});
    EXPECT_EQ(refused.first, "rejected:local_provider_catalog_request_invalid");
    EXPECT_EQ(refused.second, std::vector<std::string>{"started"});
    EXPECT_EQ(f.run({std::string(" padded")}).first, "rejected:local_provider_catalog_request_invalid");
    // U+0085 is a control character outside ASCII, so a check for ordinary spaces alone would miss
    // it.
    EXPECT_EQ(f.run({std::string("a\u0085")}).first, "rejected:local_provider_catalog_request_invalid");

    auto ok = f.run();
    EXPECT_EQ(ok.first,
              R"({"contractVersion":"zorva-local-provider-settings.v1","codexConnected":false,"openCodeConnected":false,)"
              R"("openRouterConnected":true,"openRouterKeyStored":false,"models":[{"value":"openrouter/a","providerId":"openrouter",)"
              R"("modelId":"a","name":"A","source":"opencode-catalog","credentialEnvNames":[]}]})");
    // The full order of stages. A refusal cuts the list short, and a host that answers
    // "unavailable" gives "host_failed" in place of "host_ready".
    EXPECT_EQ(ok.second, (std::vector<std::string>{"started", "context_ready", "host_ready", "completed"}));

    f.reply(R"({"contractVersion":"{contract}","requestId":"{requestId}","status":"unavailable","reason":"local_provider_catalog_unavailable"})");
    auto failed = f.run();
    EXPECT_EQ(failed.first, "rejected:local_provider_catalog_unavailable");
    EXPECT_EQ(failed.second, (std::vector<std::string>{"started", "context_ready", "host_failed"}));

    {
        // The inner block gives the lock back before the next run, which needs the state itself.
        auto guard = f.state->lock();
        (*guard)->repositorySetupContext.reset();
    }
    auto unbound = f.run();
    EXPECT_EQ(unbound.first, "rejected:repository_setup_context_unestablished");
    EXPECT_EQ(unbound.second, std::vector<std::string>{"started"});

    // Invocation numbers rise by one.
    testing::internal::CaptureStderr();
    (void)load_provider_catalog_command(*f.state, {});
    (void)load_provider_catalog_command(*f.state, {});
    std::string err = testing::internal::GetCapturedStderr();
    auto number = [&](size_t line) {
        size_t at = 0;
        for (size_t i = 0; i < line; ++i) at = err.find('\n', at) + 1;
        at = err.find("invocation=", at) + 11;
        return std::stoull(err.substr(at, err.find(' ', at) - at));
    };
    EXPECT_EQ(number(1), number(0) + 1);
    EXPECT_EQ(err.find("acct-1"), std::string::npos);
}

TEST(ProviderCatalogCommand, TheLegacyKeyIsImportedAndReachesTheHost) {
    CatalogCommandFixture f;
    ASSERT_TRUE(save_openrouter_key(f.store.get(), "acct-1", kKey));
    auto ok = f.run();
    EXPECT_NE(ok.first.find(R"("openRouterKeyStored":true)"), std::string::npos) << ok.first;
    EXPECT_NE(ok.first.find(R"("connections":[{"id":"openrouter-imported-v1")"), std::string::npos) << ok.first;
    EXPECT_EQ(ok.first.find(kKey), std::string::npos);
    // The fake writes the environment it was given as a JSON object, so this shows what really
    // reached the process. The key must arrive there while staying out of the reply checked above.
    auto seen = base::json::parse(std::string((std::istreambuf_iterator<char>(std::ifstream(f.envLog).rdbuf())),
                                              std::istreambuf_iterator<char>()));
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->find("OPENROUTER_API_KEY")->as_string(), kKey);
}

TEST(ProviderCatalogCommand, ASaveWhileTheHostRunsChangesTheContext) {
    CatalogCommandFixture f;
    ASSERT_TRUE(save_openrouter_key(f.store.get(), "acct-1", kKey));  // imported by the catalog
    // Capture starts before the command does; otherwise its first stage lines would be lost.
    testing::internal::CaptureStderr();
    auto pending = f.start_held();
    // The settings commands answer meanwhile.
    EXPECT_TRUE(load_default_route_command(*f.state));
    ProviderConnectionSaveRequest r;
    r.label = "Local";
    r.presetKind = "custom";
    r.endpoint = "http://localhost:1234";
    r.apiKey = base::SecureString(kKey + "-local");
    auto saved = save_provider_connection_command(*f.state, r);
    ASSERT_TRUE(saved) << saved.error();
    // Released only after the save has succeeded, so the check after the host run is sure to meet
    // the changed connections.
    f.release();
    EXPECT_EQ(pending.get(), "rejected:local_provider_catalog_context_changed");
    // Read after get(), when the command has finished writing. "host_ready" without "completed"
    // shows that the host's answer was good and the later check refused it.
    EXPECT_EQ(stages(testing::internal::GetCapturedStderr()),
              (std::vector<std::string>{"started", "context_ready", "host_ready"}));
    // The save and the import both stand.
    auto views = list_provider_connection_views(f.store.get(), "acct-1").value();
    ASSERT_EQ(views.connections.size(), 2u);
    EXPECT_EQ(views.connections[0].id, "openrouter-imported-v1");
    // One step for the imported key and one for the saved connection.
    EXPECT_EQ(views.revision, 2u);
}

TEST(ProviderCatalogCommand, AReplacedHostFileIsRefusedAfterTheRun) {
    CatalogCommandFixture f;
    auto pending = f.start_held();
    // Removed first because copy_file without options fails if the target exists. It also leaves
    // the running host its old file, whereas Linux refuses writes to a program that is being
    // executed.
    fs::remove(f.host);
    fs::copy_file("/bin/true", f.host);
    f.release();
    // The host answered normally; the reply is dropped because the file at the registered path no
    // longer has the hash fixed at registration.
    EXPECT_EQ(pending.get(), "rejected:registry_hash_pin_mismatch");
}

// A request naming a repository: the host runs against the mapped checkout, and the
// mapping is read again after the run.
TEST(ProviderCatalogCommand, ARepositoryHandleNamesTheHostsFolder) {
    CatalogCommandFixture f;
    support::GitSandbox git;
    fs::path repo = git.init_repo("widget");
    git.commit_file(repo, "README.md", "hello\n");
    // Saved for the same account and device as the fixture's context. The last refusal below
    // changes the account alone to break that match.
    auto picked = repositories::save_repository_mapping(*f.store, {"acct-1", "dev-1"}, repo);
    ASSERT_TRUE(picked);
    const std::string handle = picked->repositoryHandleId;
    // The host is sent the resolved path, so a temporary folder reached through a symbolic link
    // would not match the plain one.
    const std::string canonical = fs::canonical(repo).native();

    auto ok = f.run({handle});
    EXPECT_EQ(ok.second, (std::vector<std::string>{"started", "context_ready", "host_ready", "completed"})) << ok.first;
    auto sent = base::json::parse(f.host_inputs());
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->find("repositoryPath")->as_string(), canonical);
    // The id is derived from the folder and not from the handle, so it can be computed again from
    // the canonical path alone.
    EXPECT_EQ(sent->find("requestId")->as_string(), provider_catalog_request_id(canonical));
    EXPECT_EQ(sent->find("repositoryHandleId"), nullptr);  // the host gets the folder, never the handle

    // Refused before any host run, with the mapping's own reason and no line after "started".
    f.clear_markers();
    struct Case {
        std::string handle;
        std::string account;
        std::string reason;
    };
    for (const Case& c : std::vector<Case>{
             {"handle-1", "acct-1", "repository_handle_invalid"},                         // not a handle
             {"repo_" + std::string(32, '0'), "acct-1", "repository_custody_unavailable"},  // never mapped
             {handle, "acct-2", "repository_context_mismatch"},                            // another account's
         }) {
        {
            // Set for every case, as only the last one uses another account. The block ends before
            // the run so that the lock is free.
            auto guard = f.state->lock();
            (*guard)->repositorySetupContext = broker::RepositorySetupContext{c.account, "dev-1"};
        }
        auto refused = f.run({c.handle});
        EXPECT_EQ(refused.first, "rejected:" + c.reason) << c.handle << " " << c.account;
        EXPECT_EQ(refused.second, std::vector<std::string>{"started"}) << c.handle;
    }
    // The folder was cleared before the three refusals, so its being empty proves that none of
    // them started a host. It is also what start_held needs below.
    EXPECT_TRUE(fs::is_empty(f.markers));

    // The checkout gone while the host runs: the re-check after the run refuses the answer.
    {
        // The last case left "acct-2" in place; without this the handle would be refused before
        // the host could start.
        auto guard = f.state->lock();
        (*guard)->repositorySetupContext = broker::RepositorySetupContext{"acct-1", "dev-1"};
    }
    testing::internal::CaptureStderr();
    auto pending = f.start_held({handle});
    // Moved only once the host has started, so the first look at the mapping succeeded and only
    // the second can fail.
    fs::rename(repo, repo.parent_path() / "moved");
    f.release();
    std::string reply = pending.get();
    // Checks the prefix alone: the refusal has to come from the repository mapping, but the exact
    // reason is left open.
    EXPECT_TRUE(reply.starts_with("rejected:repository_")) << reply;
    EXPECT_EQ(stages(testing::internal::GetCapturedStderr()),
              (std::vector<std::string>{"started", "context_ready", "host_ready"}));
}

}  // namespace
