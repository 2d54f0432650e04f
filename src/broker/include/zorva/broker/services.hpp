#pragma once
// What the broker state holds of other subsystems, as small interfaces. Each subsystem
// gives its own implementation when it lands; until then the broker holds the stand-ins
// at the bottom of this file, which answer as a missing facility would.

#include <atomic>
#include <filesystem>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorva/base/result.hpp"
#include "zorva/storage/local_store.hpp"

namespace broker {

inline constexpr std::string_view kStoreUnavailable = "fail_closed:encrypted_local_store_unavailable";
inline constexpr std::string_view kLocalStorePurpose = storage::kLocalStorePurpose;

// The installation's encrypted record store, as the broker core uses it. The in-use
// marker lives in the store object: the broker lock raises and lowers it, and nothing else.
class BrokerStore {
public:
    virtual ~BrokerStore() = default;
    virtual const std::string& label() const = 0;
    virtual std::atomic<bool>& in_use_marker() = 0;
    // The snapshot file of the store's native state (root / state folder / snapshot name).
    [[nodiscard]] virtual std::filesystem::path snapshot_path() const = 0;
    // Opens the store when it is not open yet. Errors are the store's identifier texts.
    [[nodiscard]] virtual base::Result<std::vector<std::string>, std::string> list_keys(std::string_view ns,
                                                                                       size_t limit) = 0;
};

// A registry entry's program as registered: the path and its "sha256:" pin.
struct RegisteredProgram {
    std::filesystem::path program;
    std::string sha256Pin;
};

// What a launch reads of a registry entry.
struct RegisteredExecutable {
    std::string entryId;
    std::filesystem::path program;
    std::string sha256Pin;
    std::vector<std::string> allowedArguments;
    // Set for an entry pinned by a signing identity rather than by its digest.
    bool hasSigningPin = false;
};

// The registry of agent executables (its two built-in entries and approved ones).
class ExecutableRegistry {
public:
    virtual ~ExecutableRegistry() = default;
    // Re-hashes the registered sidecar host and compares it with its pin; errors are the
    // registry's identifiers ("registry_entry_not_registered", "registry_hash_pin_mismatch" ...).
    [[nodiscard]] virtual base::Result<void, std::string> verify_sidecar_host_pin() = 0;
    // The built-in sidecar host entry as registered (not re-hashed here).
    [[nodiscard]] virtual base::Result<RegisteredProgram, std::string> sidecar_host_entry() const {
        return base::fail(std::string("registry_entry_not_registered"));
    }
    // The entry with exactly this id. The built-in sidecar host entry (no allowed
    // arguments) is the only one a registry has unless it keeps more.
    [[nodiscard]] virtual std::optional<RegisteredExecutable> find_entry(std::string_view entry_id) const;
    // Drops every entry but the two built-in ones, and the harness associations of the
    // dropped entries.
    virtual void retain_bundled_entries() {}
    // Loads the saved agents of the account and device into a copy and takes the copy
    // only when the load succeeds; on failure the built-in entries alone remain. Errors
    // are registry identifiers. With no saved agents there is nothing to load.
    [[nodiscard]] virtual base::Result<void, std::string> reload_configured_agents(storage::LocalStore* /*store*/,
                                                                                  std::string_view /*account*/,
                                                                                  std::string_view /*device*/) {
        return {};
    }
};

// A child process under supervision. end() forcibly terminates it (its process group with
// it) and waits for its exit, ignoring errors of both.
class SupervisedChild {
public:
    virtual ~SupervisedChild() = default;
    virtual void end() = 0;
    // The child's process id and the further ids recorded with it; none for a child that
    // has no process of its own.
    [[nodiscard]] virtual std::optional<uint32_t> process_id() const { return std::nullopt; }
    [[nodiscard]] virtual std::vector<uint32_t> further_process_ids() const { return {}; }
    // Asked without waiting and without reaping it.
    [[nodiscard]] virtual bool has_exited() const { return false; }
};

struct ProcessSupervisor {
    std::vector<std::unique_ptr<SupervisedChild>> children;
    bool terminated = false;

    // Ends every child and empties the list.
    void end_all();
    ProcessSupervisor() = default;
    ProcessSupervisor(ProcessSupervisor&&) = default;
    ProcessSupervisor& operator=(ProcessSupervisor&&) = default;
    ~ProcessSupervisor() { end_all(); }
};

// A managed browser session and the agent-host session: owned by the state, driven by
// their subsystems.
class ManagedBrowserSession {
public:
    virtual ~ManagedBrowserSession() = default;
};
class AgentHostSession {
public:
    virtual ~AgentHostSession() = default;
    // Ends the session from our side (the owning subsystem's close sequence); true when its
    // end is known. A session that cannot tell answers false.
    [[nodiscard]] virtual bool close() { return false; }
};

// ---- stand-ins until the owning subsystems land --------------------------------------------

// A store that is never open: its snapshot path is where the record store will keep it, and
// listing answers the store's unavailable error.
class UnopenedStore final : public BrokerStore {
public:
    UnopenedStore(std::string label, std::filesystem::path snapshot_path)
        : label_(std::move(label)), snapshot_path_(std::move(snapshot_path)) {}
    const std::string& label() const override { return label_; }
    std::atomic<bool>& in_use_marker() override { return in_use_; }
    std::filesystem::path snapshot_path() const override { return snapshot_path_; }
    base::Result<std::vector<std::string>, std::string> list_keys(std::string_view, size_t) override {
        return base::fail(std::string(kStoreUnavailable));
    }

private:
    std::string label_;
    std::filesystem::path snapshot_path_;
    std::atomic<bool> in_use_{false};
};

// A registry without the sidecar host entry.
class EmptyRegistry final : public ExecutableRegistry {
public:
    base::Result<void, std::string> verify_sidecar_host_pin() override {
        return base::fail(std::string("registry_entry_not_registered"));
    }
};

}  // namespace broker
