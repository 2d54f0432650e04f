#pragma once
// A broker state over a real record store in a temporary folder, holding this module's
// registry, and real executables to register: copies of `true`, "#!" scripts, and files
// that are not regular (FIFOs, links, folders).
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "storage/storage_support.hpp"
#include "support/temp_dir.hpp"
#include "zorva/broker/record_store.hpp"
#include "zorva/broker/state.hpp"
#include "zorva/providers/configured_agents.hpp"
#include "zorva/providers/registry.hpp"
#include "zorva/storage/local_store.hpp"

namespace providers_test {

using namespace providers;
namespace fs = std::filesystem;

inline std::string error_of(RegistryError e) { return std::string(registry_error_code(e)); }

struct ProvidersFixture {
    support::TempDir temp{"zorva-providers"};
    fs::path stateRoot = temp.path() / "state";
    std::shared_ptr<storage::LocalStore> store =
        storage::new_local_store("providers-test", stateRoot, std::make_shared<storage_test::MemorySecretBackend>());
    std::shared_ptr<AgentRegistry> registry = std::make_shared<AgentRegistry>();
    broker::SharedBrokerState state = broker::new_broker_state(
        {std::make_shared<broker::LocalRecordStore>(store), registry, stateRoot, broker::system_grant_clock()});

    ProvidersFixture() { fs::create_directories(temp.path() / "bin"); }

    // A copy of the system's `true` (a real ELF executable) under bin/.
    fs::path native(const std::string& name) {
        fs::path path = temp.path() / "bin" / name;
        fs::copy_file("/bin/true", path, fs::copy_options::overwrite_existing);
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
    fs::path file(const std::string& name, const std::string& bytes) {
        fs::path path = temp.path() / "bin" / name;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
    fs::path script(const std::string& name) { return file(name, "#!/bin/sh\nexit 0\n"); }

    void bind_setup(std::string account = "acct-1", std::string device = "dev-1") {
        auto guard = state->lock();
        (*guard)->repositorySetupContext = broker::RepositorySetupContext{std::move(account), std::move(device)};
    }
    void bind_shell(std::string account = "acct-1", std::string device = "dev-1", std::string plan = "plan-1") {
        auto guard = state->lock();
        (*guard)->brokerContext = broker::BrokerContext{std::move(account), std::move(device), std::move(plan)};
    }
    // The live registry (a copy, taken under the lock).
    AgentRegistry live() {
        auto guard = state->lock();
        return *as_agent_registry((*guard)->executableRegistry.get());
    }
};

inline RegisterExecutableRequest user_request(std::string id, const fs::path& path, std::string source = "byo_approved") {
    return RegisterExecutableRequest{std::move(id), std::move(source), std::nullopt, path.native(), {}};
}

}  // namespace providers_test
