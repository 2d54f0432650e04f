#pragma once
// Shared pieces of the repository tests: a real record store (file root secrets) whose
// secret backend counts its calls, a broker state over it, a registry whose sidecar host
// entry and agent reload the test sets, and real git checkouts.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "broker/broker_fixture.hpp"
#include "support/git_sandbox.hpp"
#include "support/temp_dir.hpp"
#include "zorva/broker/executable_pin.hpp"
#include "zorva/broker/record_store.hpp"
#include "zorva/repositories/repository.hpp"
#include "zorva/broker/state.hpp"
#include "zorva/platform/root_secret/backend.hpp"
#include "zorva/storage/local_store.hpp"

namespace repositories_test {

namespace fs = std::filesystem;

// The file backend, counting every call: a store that is never opened makes none.
class CountingBackend final : public platform::RootSecretBackend {
public:
    explicit CountingBackend(fs::path folder) : inner_(platform::make_file_secret_backend(std::move(folder))) {}
    base::Result<std::optional<base::SecureBytes>, platform::SecretBackendError> read(std::string_view a) override {
        ++calls;
        return inner_->read(a);
    }
    base::Result<void, platform::SecretBackendError> write(std::string_view a, std::span<const uint8_t> s) override {
        ++calls;
        return inner_->write(a, s);
    }
    base::Result<void, platform::SecretBackendError> erase(std::string_view a) override {
        ++calls;
        return inner_->erase(a);
    }
    std::atomic<int> calls{0};

private:
    std::shared_ptr<platform::RootSecretBackend> inner_;
};

class TestRegistry final : public broker::ExecutableRegistry {
public:
    base::Result<void, std::string> verify_sidecar_host_pin() override { return {}; }
    base::Result<broker::RegisteredProgram, std::string> sidecar_host_entry() const override {
        if (!sidecar) return base::fail(std::string("registry_entry_not_registered"));
        return *sidecar;
    }
    void retain_bundled_entries() override { ++retained; }
    base::Result<void, std::string> reload_configured_agents(storage::LocalStore*, std::string_view,
                                                             std::string_view) override {
        ++reloads;
        if (!reload_error.empty()) return base::fail(reload_error);
        return {};
    }
    // Registers PROGRAM with its digest now.
    void register_sidecar(const fs::path& program) {
        auto pin = broker::pin_executable(program);
        ASSERT_TRUE(pin.has_value());
        sidecar = broker::RegisteredProgram{program, pin->sha256};
    }

    std::optional<broker::RegisteredProgram> sidecar;
    std::string reload_error;
    int retained = 0;
    int reloads = 0;
};

struct RepoFixture {
    support::GitSandbox git;
    support::TempDir dir{"zorva-repos"};
    std::shared_ptr<CountingBackend> backend;
    std::shared_ptr<storage::LocalStore> store;
    std::shared_ptr<TestRegistry> registry = std::make_shared<TestRegistry>();
    std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>(broker_test::kT0);
    broker::SharedBrokerState state;
    broker::RepositorySetupContext account_a{"acct-a", "dev-1"};
    broker::RepositorySetupContext account_b{"acct-b", "dev-1"};

    RepoFixture() {
        fs::create_directories(dir.path() / "state");
        fs::create_directories(dir.path() / "secrets");
        backend = std::make_shared<CountingBackend>(dir.path() / "secrets");
        store = storage::new_local_store("install-test", dir.path() / "state", backend);
        state = broker::new_broker_state(
            {std::make_shared<broker::LocalRecordStore>(store), registry, dir.path() / "state", clock});
    }

    void bind_setup(const broker::RepositorySetupContext& context) {
        auto guard = state->lock();
        (*guard)->repositorySetupContext = context;
    }

    // A checkout with a commit and, when given, a remote "origin".
    fs::path checkout(const std::string& name, const std::string& origin = "git@github.com:acme/widget.git") const {
        fs::path repo = git.init_repo(name);
        git.commit_file(repo, "README.md", "hello\n");
        if (!origin.empty()) git.add_remote(repo, "origin", origin);
        return repo;
    }
};

}  // namespace repositories_test
