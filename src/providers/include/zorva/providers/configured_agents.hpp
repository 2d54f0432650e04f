#pragma once
// The configured-agents document: the user's approved agents of one account and device,
// kept in the encrypted record store and read back into the registry when repository
// setup is bound. Saved after every change of user entries, from the copy that becomes
// live only when the save succeeded.
//
//   TRY(providers::save_configured_agents(copy, store, account, device));
//   TRY(providers::load_configured_agents(copy, store, account, device));   // all or nothing

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorva/providers/registry.hpp"
#include "zorva/storage/local_store.hpp"

namespace providers {

inline constexpr std::string_view kConfiguredAgentsNamespace = "account";
inline constexpr size_t kMaxSavedAgents = 62;

struct SavedAgent {
    RegisteredEntry entry;
    std::optional<ExternalHarnessKind> kind;
    bool operator==(const SavedAgent&) const = default;
};

struct ConfiguredAgentsDocument {
    uint32_t schemaVersion = 1;
    std::vector<SavedAgent> agents;
    bool operator==(const ConfiguredAgentsDocument&) const = default;
};

constexpr auto json_record(const SavedAgent*) {
    namespace json = base::json;
    return json::record<SavedAgent>("struct SavedAgent", json::field("entry", &SavedAgent::entry),
                                    json::field("kind", &SavedAgent::kind))
        .with(kObjectsOnly);
}

constexpr auto json_record(const ConfiguredAgentsDocument*) {
    namespace json = base::json;
    using R = ConfiguredAgentsDocument;
    return json::record<R>("struct ConfiguredAgentsDocument", json::field("schemaVersion", &R::schemaVersion),
                           json::field("agents", &R::agents))
        .with(kObjectsOnly);
}

// "configured-agents:v1:" + hex SHA-256 of account, one zero byte, device.
[[nodiscard]] std::string configured_agents_key(std::string_view account, std::string_view device);
[[nodiscard]] bool is_valid_saved_agent(const SavedAgent& agent);

// A null store (a stand-in that keeps nothing) cannot be written or read:
// "registry_settings_unavailable".
[[nodiscard]] base::Result<void, RegistryError> save_configured_agents(const AgentRegistry& registry,
                                                                      storage::LocalStore* store,
                                                                      std::string_view account,
                                                                      std::string_view device);
[[nodiscard]] base::Result<void, RegistryError> load_configured_agents(AgentRegistry& registry,
                                                                      storage::LocalStore* store,
                                                                      std::string_view account,
                                                                      std::string_view device);

}  // namespace providers
