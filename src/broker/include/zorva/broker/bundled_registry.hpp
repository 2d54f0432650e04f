#pragma once
// The executable registry as it stands at start-up: the two built-in entries, the local
// agent and the sidecar host found beside the program and pinned by digest then. Approved
// agents of the user join it once the registry of agent executables keeps them.
//
//   auto registry = broker::BundledRegistry::pinned(find_sidecar_host());
//   parts.executableRegistry = registry;

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "zorva/broker/services.hpp"

namespace broker {

inline constexpr std::string_view kLocalAgentEntryId = "lae_a1c3e50000000001";
inline constexpr std::string_view kSidecarHostEntryId = "lae_bundled_sidecar_host";

class BundledRegistry final : public ExecutableRegistry {
public:
    // The sidecar host entry exists only when the program was there and could be pinned.
    explicit BundledRegistry(std::optional<RegisteredProgram> sidecar_host) : sidecar_host_(std::move(sidecar_host)) {}
    // Pins the sidecar host (when one was found) and registers it.
    [[nodiscard]] static std::shared_ptr<BundledRegistry> pinned(const std::optional<std::filesystem::path>& sidecar_host);

    base::Result<void, std::string> verify_sidecar_host_pin() override;
    base::Result<RegisteredProgram, std::string> sidecar_host_entry() const override;

private:
    std::optional<RegisteredProgram> sidecar_host_;
};

}  // namespace broker
