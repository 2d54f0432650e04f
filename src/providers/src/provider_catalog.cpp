#include "zorva/providers/provider_catalog.hpp"

#include "zorva/base/codec.hpp"
#include "zorva/base/digest.hpp"

namespace providers {

std::string provider_catalog_request_id(std::string_view repository_path) {
    return "provider-catalog-" + base::digest_hex(base::sha256(repository_path)).substr(0, 32);
}

std::string provider_catalog_request(std::string_view repository_path,
                                     const std::vector<ProviderCatalogHostConnection>& connections) {
    base::json::Writer w;
    w.begin_object()
        .member("contractVersion", kProviderCatalogHostContract)
        .member("requestId", provider_catalog_request_id(repository_path))
        .member("repositoryPath", repository_path);
    if (!connections.empty()) {
        w.key("connections");
        base::json::write_value(w, connections);
    }
    w.end_object();
    return std::move(w).take();
}

ChildEnvironment provider_catalog_environment(const std::optional<base::SecureString>& legacy_key,
                                              const CatalogConnections& inputs) {
    ChildEnvironment environment;
    if (legacy_key) environment.emplace_back("OPENROUTER_API_KEY", std::string(legacy_key->view()));
    for (const auto& [alias, key] : inputs.keysByAlias) {  // std::map: byte order of the aliases
        std::string name = env_name_from_alias(alias);
        environment.emplace_back(name + "_BASE_URL", "");
        environment.emplace_back(name + "_API_KEY", std::string(key.view()));
    }
    for (const ProviderCatalogHostConnection& connection : inputs.connections)
        if (is_valid_provider_endpoint(connection.endpoint))
            environment.emplace_back(env_name_from_alias(connection.alias) + "_BASE_URL", connection.endpoint);
    return environment;
}

void wipe_environment(ChildEnvironment& environment) noexcept {
    for (auto& [name, value] : environment) base::wipe(value);
    environment.clear();
}

ProviderResult<AcceptedCatalog> run_provider_catalog_host(const local_execution::SidecarHostProgram& host,
                                                          const std::filesystem::path& repository_path,
                                                          const std::optional<base::SecureString>& legacy_key,
                                                          const CatalogConnections& inputs,
                                                          std::optional<std::chrono::milliseconds> deadline) {
    std::string path = repository_path.string();
    std::string request = provider_catalog_request(path, inputs.connections);
    local_execution::HostRunOptions options;
    options.environment = provider_catalog_environment(legacy_key, inputs);
    options.deadline = deadline;
    auto output = local_execution::run_sidecar_host_once(host, local_execution::HostRun::ProviderCatalog, request, options);
    wipe_environment(options.environment);
    if (!output)
        return base::fail(output.error() == local_execution::HostRunError::ProtocolInvalid
                              ? LocalProviderError::CatalogProtocolInvalid
                              : LocalProviderError::CatalogHostUnavailable);
    return accept_catalog_reply(*output, provider_catalog_request_id(path));
}

}  // namespace providers
