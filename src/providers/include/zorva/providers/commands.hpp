#pragma once
// The registry and harness commands, and the bodies they run in the broker frame.
//
//   auto id = TRY(providers::add_picked_executable(state, identity, path, kind));

#include <filesystem>
#include <string>
#include <vector>

#include "zorva/base/json.hpp"
#include "zorva/base/result.hpp"
#include "zorva/broker/state.hpp"
#include "zorva/commands/command_table.hpp"
#include "zorva/providers/registry.hpp"

namespace providers {

inline constexpr std::string_view kCandidateNotFound = "registry_harness_candidate_not_found";
inline constexpr std::string_view kHarnessAlreadyAdded = "registry_harness_already_added";
inline constexpr std::string_view kPickerUnavailable = "registry_harness_picker_unavailable";

struct HarnessAssociationRequest {
    std::string entryId;
    ExternalHarnessKind kind{};
};
constexpr auto json_record(const HarnessAssociationRequest*) {
    namespace json = base::json;
    return json::record<HarnessAssociationRequest>("struct HarnessAssociationRequest",
                                                   json::field("entryId", &HarnessAssociationRequest::entryId),
                                                   json::field("kind", &HarnessAssociationRequest::kind))
        .with(kObjectsOnly);
}

// {"entryId": ...}
struct PickedEntry {
    std::string entryId;
};
constexpr auto json_record(const PickedEntry*) {
    namespace json = base::json;
    return json::record<PickedEntry>("struct PickedEntry", json::field("entryId", &PickedEntry::entryId))
        .with(kObjectsOnly);
}
void write_json(base::json::Writer& w, const PickedEntry& entry);
void write_json(base::json::Writer& w, const Registration& registration);

// A JSON array of texts.
struct EntryIds {
    std::vector<std::string> ids;
};
void write_json(base::json::Writer& w, const EntryIds& ids);
// The detected agents: none are ever found here, so always [].
struct HarnessCandidates {};
void write_json(base::json::Writer& w, const HarnessCandidates&);

[[nodiscard]] base::Result<EntryIds, std::string> list_registry(broker::BrokerStateMutex& state);
[[nodiscard]] base::Result<HarnessCandidates, std::string> detect_harnesses(broker::BrokerStateMutex& state);
[[nodiscard]] base::Result<PickedEntry, std::string> add_detected_harness(broker::BrokerStateMutex& state,
                                                                          const std::string& candidate_id);
[[nodiscard]] base::Result<std::monostate, std::string> remove_registry_entry(broker::BrokerStateMutex& state,
                                                                               const std::string& entry_id);
[[nodiscard]] base::Result<std::monostate, std::string> associate_harness(broker::BrokerStateMutex& state,
                                                                           const HarnessAssociationRequest& request);
[[nodiscard]] base::Result<Registration, std::string> register_executable_command(
    broker::BrokerStateMutex& state, const RegisterExecutableRequest& request);
// The identity the pick's dialog was opened for.
[[nodiscard]] base::Result<broker::BrokerIdentity, std::string> pick_identity(broker::BrokerStateMutex& state);
// Adds the picked file as an agent of `kind`, when the identity is still the one captured
// before the dialog.
[[nodiscard]] base::Result<PickedEntry, std::string> add_picked_executable(broker::BrokerStateMutex& state,
                                                                           const broker::BrokerIdentity& before,
                                                                           const std::filesystem::path& path,
                                                                           ExternalHarnessKind kind);

// "zorva_local_registry_list", "zorva_local_harness_detect", "zorva_local_harness_add_detected",
// "zorva_local_harness_pick", "zorva_local_registry_remove",
// "zorva_local_registry_associate_harness", "zorva_local_executable_register",
// "zorva_local_harness_catalog".
void register_commands(commands::CommandTable& table);

}  // namespace providers
