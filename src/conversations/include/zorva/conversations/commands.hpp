#pragma once
// The five conversation commands, and the conversation store as plan worktrees reach it.
#include <memory>
#include <variant>
#include <string>

#include "zorva/base/result.hpp"
#include "zorva/broker/services.hpp"
#include "zorva/broker/state.hpp"
#include "zorva/commands/command_table.hpp"
#include "zorva/conversations/records.hpp"
#include "zorva/plan_worktrees/neighbours.hpp"

namespace conversations {

inline constexpr std::string_view kCatalogAuthorityMismatch = "product_conversation_catalog_authority_mismatch";
inline constexpr std::string_view kDeviceChanged = "product_conversation_device_changed";
inline constexpr std::string_view kAcceptanceBindRevocation = "product_conversation_acceptance_bind";

// The bodies, each under the broker lock for its whole run; errors are identifier texts.
[[nodiscard]] base::Result<Catalog, std::string> load_conversation_catalog_command(broker::BrokerStateMutex& state,
                                                                                  const CatalogRequest& request);
[[nodiscard]] base::Result<Catalog, std::string> create_catalog_conversation_command(broker::BrokerStateMutex& state,
                                                                                    const CatalogRequest& request);
[[nodiscard]] base::Result<std::monostate, std::string> persist_conversation_command(broker::BrokerStateMutex& state,
                                                                                     const ConversationRecord& request);
[[nodiscard]] base::Result<ConversationRecord, std::string> load_conversation_command(
    broker::BrokerStateMutex& state, const std::string& conversation_ref);
[[nodiscard]] base::Result<AcceptanceBinding, std::string> bind_conversation_acceptance_command(
    broker::BrokerStateMutex& state, const BindRequest& request);

// The conversation store over the broker's record store, for plan worktrees (called with the
// broker lock held). A stand-in store answers the store's unavailable error.
[[nodiscard]] std::shared_ptr<zorva::plan_worktrees::ConversationStore> conversation_store(
    std::shared_ptr<broker::BrokerStore> store);

// "zorva_product_conversation_catalog_load", "_catalog_create", "_persist", "_load",
// "_bind_acceptance".
void register_commands(commands::CommandTable& table);

}  // namespace conversations
