#pragma once
// What every registry body does first under the broker lock: the identity it acts for and
// the registry it works on.
#include <string>
#include <type_traits>

#include "zorva/broker/state.hpp"
#include "zorva/providers/registry.hpp"

namespace providers::detail {

// The broker identity, with the shell context wanted exactly when one is bound.
[[nodiscard]] inline base::Result<broker::BrokerIdentity, std::string> identity_of(const broker::BrokerRuntimeState& state) {
    auto identity = broker::broker_identity(state, state.brokerContext.has_value());
    if (!identity) return base::fail(std::string(broker::kBrokerContextUnestablished));
    return std::move(*identity);
}

// The same identity as one taken earlier (plan workspace included), or the refusal.
[[nodiscard]] inline base::Result<broker::BrokerIdentity, std::string> same_identity(
    const broker::BrokerRuntimeState& state, const broker::BrokerIdentity& before) {
    auto now = TRY(identity_of(state));
    if (!(now == before)) return base::fail(std::string(broker::kBrokerContextUnestablished));
    return now;
}

[[nodiscard]] inline base::Result<AgentRegistry*, std::string> registry_of(broker::BrokerRuntimeState& state) {
    AgentRegistry* registry = as_agent_registry(state.executableRegistry.get());
    if (!registry) return base::fail(std::string(broker::kBrokerCommandUnavailable));
    return registry;
}

[[nodiscard]] inline std::string error_text(RegistryError error) { return std::string(registry_error_code(error)); }

// A registry result with its error as the identifier text a rejection carries.
template <class T>
[[nodiscard]] base::Result<T, std::string> texted(base::Result<T, RegistryError>&& result) {
    if (!result) return base::fail(error_text(result.error()));
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*result);
}

}  // namespace providers::detail
