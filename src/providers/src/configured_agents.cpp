/*
 * Keeps the user-approved part of the registry in the local store, as one JSON document for each
 * pair of account and device. Saving and loading share the key function, the entry check and the
 * limit on the number of agents, so a rule changed for one changes for both. Each checks the whole
 * document before its first write, to the store or to the registry, so a bad entry leaves the
 * target as it was. Bundled entries are neither written nor accepted back.
 */
#include "zorva/providers/configured_agents.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "zorva/base/digest.hpp"
#include "zorva/base/text.hpp"

namespace providers {

namespace {

// Upper case is refused because pins are produced in lower case and compared as text.
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// 71 is the 7 bytes of "sha256:" plus 64 hex digits. The length is tested first, which keeps
// begin() + 7 inside the text.
bool is_valid_pin_text(std::string_view pin) {
    return pin.size() == 71 && pin.starts_with("sha256:") && std::all_of(pin.begin() + 7, pin.end(), is_lower_hex);
}

// The team must be exactly 10 digits or capitals, the signing identifier 1 to 128 bytes. Explicit
// ranges keep the result independent of the locale.
bool is_valid_signing_pin(const broker::SigningPin& pin) {
    auto team_char = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); };
    auto id_char = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == '_';
    };
    const std::string& team = pin.teamIdentifier;
    const std::string& id = pin.signingIdentifier;
    return team.size() == 10 && std::all_of(team.begin(), team.end(), team_char) && !id.empty() && id.size() <= 128 &&
           std::all_of(id.begin(), id.end(), id_char);
}

base::Result<void, RegistryError> settings_unavailable() { return base::fail(RegistryError::SettingsUnavailable); }

}  // namespace

std::string configured_agents_key(std::string_view account, std::string_view device) {
    base::Sha256 hash;
    // The NUL between the parts keeps "ab" + "c" apart from "a" + "bc". Its length is given
    // explicitly, since a view built from "\0" alone would be empty. Changing this layout would
    // leave documents already saved out of reach.
    hash.update(account).update(std::string_view("\0", 1)).update(device);
    return "configured-agents:v1:" + base::digest_hex(hash.finish());
}

// Judges only the form of an entry; the program file is not opened. Sizes are in bytes. Refusing
// reserved ids keeps a saved document from replacing a built-in entry when it is loaded.
bool is_valid_saved_agent(const SavedAgent& agent) {
    const RegisteredEntry& e = agent.entry;
    if (!is_valid_entry_id(e.entryId) || is_reserved_entry_id(e.entryId)) return false;
    if (e.source != ExecutableSource::ByoApproved) return false;
    if (e.displayName.empty() || e.displayName.size() > 120) return false;
    if (!is_valid_program_path(e.program) || !base::is_valid_utf8(e.program) || e.program.size() > 4096) return false;
    if (e.allowedArguments.size() > 64) return false;
    for (const std::string& argument : e.allowedArguments)
        if (argument.size() > 256) return false;
    if (!is_valid_pin_text(e.sha256Pin)) return false;
    return !e.signingPin || is_valid_signing_pin(*e.signingPin);
}

base::Result<void, RegistryError> save_configured_agents(const AgentRegistry& registry, storage::LocalStore* store,
                                                         std::string_view account, std::string_view device) {
    ConfiguredAgentsDocument document;
    for (const auto& [id, entry] : registry.entries) {  // already in byte order of the ids
        if (entry.source != ExecutableSource::ByoApproved) continue;
        auto kind = registry.kinds.find(id);
        document.agents.push_back(
            {entry, kind == registry.kinds.end() ? std::nullopt : std::optional<ExternalHarnessKind>(kind->second)});
    }
    // Checked before the store, so an invalid registry gives EntryInvalid even when there is no
    // store. An empty list passes and is written, which is how removing the last agent is
    // remembered.
    if (document.agents.size() > kMaxSavedAgents) return base::fail(RegistryError::EntryInvalid);
    for (const SavedAgent& agent : document.agents)
        if (!is_valid_saved_agent(agent)) return base::fail(RegistryError::EntryInvalid);
    std::string text = base::json::to_json(document);
    if (!store) return settings_unavailable();

    std::string key = configured_agents_key(account, device);
    // A first save gets revision 1; a stored revision 7 becomes 8. The largest value is refused,
    // as adding one would wrap to 0.
    uint64_t revision = 1;
    auto stored = storage::local_store_read(*store, kConfiguredAgentsNamespace, key);
    if (stored) {
        if (stored->revision == std::numeric_limits<uint64_t>::max()) return settings_unavailable();
        revision = stored->revision + 1;
    } else if (stored.error() != storage::LocalStoreError::RecordNotFound) {
        // Any read error but a missing record stops the save, rather than overwriting a record
        // whose revision is unknown.
        return settings_unavailable();
    }
    std::span<const uint8_t> content(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    auto record = storage::make_store_record(kConfiguredAgentsNamespace, key, content, revision);
    if (!storage::local_store_write(*store, record)) return settings_unavailable();
    return {};
}

// Merges into the registry: user entries the document does not name stay. A missing record is a
// success that changes nothing.
base::Result<void, RegistryError> load_configured_agents(AgentRegistry& registry, storage::LocalStore* store,
                                                         std::string_view account, std::string_view device) {
    if (!store) return settings_unavailable();
    auto stored = storage::local_store_read(*store, kConfiguredAgentsNamespace, configured_agents_key(account, device));
    if (!stored) {
        if (stored.error() == storage::LocalStoreError::RecordNotFound) return {};
        return settings_unavailable();
    }
    auto bytes = storage::decode_store_ciphertext(stored->ciphertextBase64);
    if (!bytes) return settings_unavailable();
    auto document = base::json::parse_as<ConfiguredAgentsDocument>(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!document || document->schemaVersion != 1 || document->agents.size() > kMaxSavedAgents)
        return settings_unavailable();
    // The views point into the document's own ids, which stay untouched until this check is over.
    // A repeated id refuses the whole document.
    std::set<std::string_view> seen;
    for (const SavedAgent& agent : document->agents)
        if (!is_valid_saved_agent(agent) || !seen.insert(agent.entry.entryId).second) return settings_unavailable();
    for (SavedAgent& agent : document->agents) {
        // Without a saved kind, an older association of the same id is dropped. This uses the id,
        // so it must come before the entry is moved.
        if (agent.kind) registry.kinds.insert_or_assign(agent.entry.entryId, *agent.kind);
        else registry.kinds.erase(agent.entry.entryId);
        registry.entries.insert_or_assign(agent.entry.entryId, std::move(agent.entry));
    }
    return {};
}

}  // namespace providers
