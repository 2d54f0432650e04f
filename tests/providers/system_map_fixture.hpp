#pragma once
// A broker state over a real record store with a real checkout mapped, an accepted
// conversation stored and bound, and the stand-in sidecar host registered as the built-in
// entry.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "accepted_conversation.hpp"
#include "support/git_sandbox.hpp"
#include "zorva/broker/record_store.hpp"
#include "zorva/broker/state.hpp"
#include "zorva/providers/registry.hpp"
#include "zorva/providers/system_map.hpp"
#include "zorva/repositories/repository.hpp"

namespace system_map_test {

using namespace conversations_test;
namespace fs = std::filesystem;

// A registry whose built-in host entry is spelled as the test says.
struct SpelledRegistry final : broker::ExecutableRegistry {
    broker::RegisteredProgram entry;
    explicit SpelledRegistry(broker::RegisteredProgram e) : entry(std::move(e)) {}
    // Succeeds without looking at the entry, so any spelling a test chooses gets past the pin
    // step.
    base::Result<void, std::string> verify_sidecar_host_pin() override { return {}; }
    base::Result<broker::RegisteredProgram, std::string> sidecar_host_entry() const override { return entry; }
};

// Members are initialised in declaration order and several depend on earlier ones: repo on git,
// the paths on temp, store on stateDir. Keep that order when adding or moving one.
struct MapRig {
    support::GitSandbox git;
    fs::path repo = git.init_repo("widget");
    support::TempDir temp{"zorva-system-map"};
    fs::path host = temp.path() / "vorlan-zorva-sidecar-host";
    fs::path markers = temp.path() / "markers";
    fs::path log = temp.path() / "host.log";
    fs::path stateDir = temp.path() / "state";
    std::shared_ptr<storage::LocalStore> store =
        storage::new_local_store("system-map-test", stateDir, std::make_shared<storage_test::MemorySecretBackend>());
    broker::SharedBrokerState state;
    std::string handle;
    std::vector<std::string> names;

    explicit MapRig(fs::path host_program = ZORVA_FAKE_SIDECAR_HOST) {
        git.commit_file(repo, "README.md", "hello\n");
        fs::copy_file(host_program, host);
        fs::create_directory(markers);
        state = broker::new_broker_state({std::make_shared<broker::LocalRecordStore>(store),
                                          providers::register_bundled_executables(host, std::nullopt), stateDir,
                                          broker::system_grant_clock()});
        set("FAKE_SIDECAR_HOST_SCENARIO", "selection");
        set("FAKE_SIDECAR_HOST_MARKERS", markers.native());
        set("FAKE_SIDECAR_HOST_LOG", log.native());
        // Held until the constructor ends. The setup context must be set before the mapping is
        // saved, because that call dereferences it.
        auto guard = state->lock();
        (*guard)->repositorySetupContext = broker::RepositorySetupContext{"acct-1", "dev-1"};
        (*guard)->brokerContext = broker::BrokerContext{"acct-1", "dev-1", "pws_1"};
        handle = repositories::save_repository_mapping(*store, *(*guard)->repositorySetupContext, repo)
                     .value()
                     .repositoryHandleId;
    }
    ~MapRig() {
        for (const auto& name : names) ::unsetenv(name.c_str());
    }
    void set(const std::string& name, const std::string& value) {
        ::setenv(name.c_str(), value.c_str(), 1);
        // A name set twice is listed twice, which costs only a second, harmless unsetenv.
        names.push_back(name);
    }
    // Stores and binds the conversation (made for this rig's checkout).
    Accepted accept(Accepted a = Accepted()) {
        // The handle goes in before seal(), which builds the record and the binding from the
        // fields as they then stand.
        a.handle = handle;
        a.seal();
        zorva::plan_worktrees::LocalStoreRecords records(*store);
        EXPECT_TRUE(persist_conversation_record(records, "acct-1", "dev-1", a.record));
        EXPECT_TRUE(bind_conversation_acceptance(records, "acct-1", "dev-1", a.bind));
        return a;
    }
    std::string load(std::optional<std::chrono::milliseconds> deadline = {}) {
        // Success and refusal both come back as one string, so a test can compare either with a
        // single expectation.
        auto reply = providers::load_system_map(*state, kConversation, {deadline});
        return reply ? repositories::serialize_projection_reply(reply->contractVersion, reply->projectionJson)
                     : "rejected:" + reply.error();
    }
    // The bytes the hosts started so far read on their standard input.
    std::vector<std::string> requests() const {
        std::vector<std::string> out;
        // Directory order is unspecified, so rely on the number and content of the requests, not
        // on their sequence.
        for (const auto& entry : fs::directory_iterator(markers)) {
            std::ifstream in(entry.path(), std::ios::binary);
            out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return out;
    }
};

}  // namespace system_map_test
