/*
 * Carries out the registry commands on the shared broker state. Changes take the state lock,
 * establish the identity and go through change_registry, which edits a copy, saves it and then
 * swaps it in. Adding a picked program spans two calls: pick_identity reports the identity and
 * gives up the lock, and add_picked_executable later requires the same identity under a new lock.
 * Failures reach the caller as text codes.
 */
#include <optional>

#include "locked.hpp"
#include "zorva/base/random.hpp"
#include "zorva/base/text.hpp"
#include "zorva/broker/record_store.hpp"
#include "zorva/providers/commands.hpp"
#include "zorva/providers/configured_agents.hpp"

namespace providers {

namespace {

using broker::BrokerStateMutex;

// Every change is made on a copy, the copy's user entries are saved under the identity's
// account and device, and only then does the copy become the live registry.
template <class Change>
auto change_registry(broker::BrokerRuntimeState& state, const broker::BrokerIdentity& identity, Change change)
    -> decltype(change(std::declval<AgentRegistry&>())) {
    // The caller has to hold the state lock for the whole call, because the live registry is read
    // here and written again after the save.
    AgentRegistry* live = TRY(detail::registry_of(state));
    AgentRegistry copy = *live;
    // A refused change returns here, before anything is saved, and the edited copy is simply
    // dropped.
    auto changed = TRY(change(copy));
    // Saving comes before the swap: if it fails, the live registry does not show a change that
    // storage did not take.
    TRY(detail::texted(save_configured_agents(copy, broker::record_store(state), identity.accountRef,
                                              identity.deviceRef)));
    *live = std::move(copy);
    return changed;
}

}  // namespace

void write_json(base::json::Writer& w, const PickedEntry& entry) { base::json::write_record(w, entry); }
void write_json(base::json::Writer& w, const Registration& registration) {
    base::json::write_record(w, registration);
}
// The list is written by itself, without a record around it.
void write_json(base::json::Writer& w, const EntryIds& ids) { base::json::write_value(w, ids.ids); }
// Writes an empty array whatever it is given, which agrees with detect_harnesses returning no
// candidates.
void write_json(base::json::Writer& w, const HarnessCandidates&) {
    w.begin_array();
    w.end_array();
}

base::Result<EntryIds, std::string> list_registry(BrokerStateMutex& state) {
    auto guard = TRY(broker::lock_broker_state(state));
    // The context itself is not used; the call is there so that listing fails when no current
    // context can be established.
    TRY(broker::current_broker_context(*guard));
    AgentRegistry* registry = TRY(detail::registry_of(*guard));
    EntryIds ids;
    for (const auto& item : registry->entries) ids.ids.push_back(item.first);
    return ids;
}

base::Result<HarnessCandidates, std::string> detect_harnesses(BrokerStateMutex& state) {
    // The lock is taken and released inside this call and taken again below, so a change of
    // identity in between is reported as an error instead of an empty list.
    broker::BrokerIdentity before = TRY(pick_identity(state));
    // Nothing between the two phases finds an installed agent here.
    auto guard = TRY(broker::lock_broker_state(state));
    TRY(detail::same_identity(*guard, before));
    return HarnessCandidates{};
}

base::Result<PickedEntry, std::string> add_detected_harness(BrokerStateMutex& state, const std::string&) {
    // An identity failure takes precedence; otherwise the answer is that the candidate was not
    // found, whichever id was passed.
    TRY(pick_identity(state));
    return base::fail(std::string(kCandidateNotFound));
}

base::Result<std::monostate, std::string> remove_registry_entry(BrokerStateMutex& state, const std::string& entry_id) {
    auto guard = TRY(broker::lock_broker_state(state));
    broker::BrokerIdentity identity = TRY(detail::identity_of(*guard));
    return change_registry(*guard, identity, [&](AgentRegistry& copy) -> base::Result<std::monostate, std::string> {
        // Refuses unknown and reserved ids, and removes the harness kind together with the entry.
        TRY(detail::texted(remove_registered_executable(copy, entry_id)));
        // An empty value stands for success because change_registry stores the result in a
        // variable, which a void result could not fill.
        return std::monostate{};
    });
}

base::Result<std::monostate, std::string> associate_harness(BrokerStateMutex& state,
                                                            const HarnessAssociationRequest& request) {
    auto guard = TRY(broker::lock_broker_state(state));
    broker::BrokerIdentity identity = TRY(detail::identity_of(*guard));
    return change_registry(*guard, identity, [&](AgentRegistry& copy) -> base::Result<std::monostate, std::string> {
        // Verifies the program before recording the kind, so this command can also fail with a pin
        // mismatch.
        TRY(detail::texted(associate_harness_kind(copy, request.entryId, request.kind)));
        return std::monostate{};
    });
}

base::Result<Registration, std::string> register_executable_command(BrokerStateMutex& state,
                                                                    const RegisterExecutableRequest& request) {
    auto guard = TRY(broker::lock_broker_state(state));
    broker::BrokerIdentity identity = TRY(detail::identity_of(*guard));
    return change_registry(*guard, identity, [&](AgentRegistry& copy) -> base::Result<Registration, std::string> {
        // Tested here because register_executable itself accepts reserved ids: start-up uses it to
        // register the bundled programs.
        if (is_reserved_entry_id(request.entryId)) return base::fail(detail::error_text(RegistryError::EntryInvalid));
        // Built-in trust comes only from start-up: a page never marks a program of its own
        // choosing as built in.
        if (request.source == "bundled") return base::fail(detail::error_text(RegistryError::EntryInvalid));
        // With bundled refused above, byo_approved is the one source that can still succeed;
        // another word gives SourceUnknown.
        return detail::texted(register_executable(copy, request));
    });
}

// The result is a snapshot: the lock is released on return, so a later step has to compare it with
// the identity then in force.
base::Result<broker::BrokerIdentity, std::string> pick_identity(BrokerStateMutex& state) {
    auto guard = TRY(broker::lock_broker_state(state));
    return detail::identity_of(*guard);
}

base::Result<PickedEntry, std::string> add_picked_executable(BrokerStateMutex& state,
                                                             const broker::BrokerIdentity& before,
                                                             const std::filesystem::path& path,
                                                             ExternalHarnessKind kind) {
    auto guard = TRY(broker::lock_broker_state(state));
    broker::BrokerIdentity identity = TRY(detail::same_identity(*guard, before));
    AgentRegistry* live = TRY(detail::registry_of(*guard));
    // The lock stays held from this check until the changed registry is swapped in, so two
    // requests for the same path cannot both pass it.
    if (is_program_registered(*live, path)) return base::fail(std::string(kHarnessAlreadyAdded));
    // A fresh id keeps the registration from replacing an existing entry; the prefix and hex
    // digits are bytes that is_valid_entry_id accepts.
    auto id = base::random_hex_id("lae_");
    if (!id) return base::fail(std::string(broker::kBrokerCommandUnavailable));
    return change_registry(*guard, identity, [&](AgentRegistry& copy) -> base::Result<PickedEntry, std::string> {
        // A POSIX path can hold bytes that are not UTF-8; such a path is refused before it becomes
        // entry text.
        if (!base::is_valid_utf8(path.native())) return base::fail(detail::error_text(RegistryError::EntryInvalid));
        RegisterExecutableRequest request{*id, "byo_approved", std::string(harness_kind_label(kind)), path.native(), {}};
        TRY(detail::texted(register_user_executable(copy, request)));
        // Must follow the registration, since it looks the entry up. Both work on the same copy,
        // so if this step fails the new entry is dropped too.
        TRY(detail::texted(associate_harness_kind(copy, *id, kind)));
        return PickedEntry{*id};
    });
}

}  // namespace providers
