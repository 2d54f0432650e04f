#pragma once
// The provider catalog's one run of the sidecar host: the request (the repository and the
// connections, never a key), the keys handed over in the child's environment only, and the
// reply judged by the catalog-form rules.
//
//   auto inputs = TRY(providers::load_catalog_connections(store, account));
//   auto catalog = TRY(providers::run_provider_catalog_host(host, repo, legacy_key, inputs));

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zorva/base/secure.hpp"
#include "zorva/local_execution/sidecar_host.hpp"
#include "zorva/providers/host_reply.hpp"
#include "zorva/providers/provider_settings.hpp"

namespace providers {

// "provider-catalog-" + the first 32 hex digits of SHA-256(repository path).
[[nodiscard]] std::string provider_catalog_request_id(std::string_view repository_path);
// The compact request; `connections` is left out when there are none.
[[nodiscard]] std::string provider_catalog_request(std::string_view repository_path,
                                                   const std::vector<ProviderCatalogHostConnection>& connections);

// The variables added to the child's environment, in the order they are set (a later one
// of the same name wins): OPENROUTER_API_KEY from the legacy key; then per alias in byte
// order NAME_BASE_URL empty and NAME_API_KEY; then NAME_BASE_URL per connection whose
// endpoint is valid. The caller wipes the values once the child has started.
using ChildEnvironment = std::vector<std::pair<std::string, std::string>>;
[[nodiscard]] ChildEnvironment provider_catalog_environment(const std::optional<base::SecureString>& legacy_key,
                                                            const CatalogConnections& inputs);
void wipe_environment(ChildEnvironment& environment) noexcept;

// One run: "local_provider_catalog_host_unavailable", "local_provider_catalog_protocol_invalid"
// or "local_provider_catalog_unavailable". `deadline` overrides the run's 120 s (for tests).
[[nodiscard]] ProviderResult<AcceptedCatalog> run_provider_catalog_host(
    const local_execution::SidecarHostProgram& host, const std::filesystem::path& repository_path,
    const std::optional<base::SecureString>& legacy_key, const CatalogConnections& inputs,
    std::optional<std::chrono::milliseconds> deadline = std::nullopt);

}  // namespace providers
