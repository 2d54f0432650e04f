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
#include "zorva/broker/state.hpp"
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

// How the accepted models are kept: as records (accept_catalog_output), or, for a reply
// that is only written out, as their text where it can be (judge_catalog_output).
enum class CatalogForm : uint8_t { Models, ReplyText };

// One run: "local_provider_catalog_host_unavailable", "local_provider_catalog_protocol_invalid"
// or "local_provider_catalog_unavailable". `deadline` overrides the run's 120 s (for tests).
[[nodiscard]] ProviderResult<AcceptedCatalog> run_provider_catalog_host(
    const local_execution::SidecarHostProgram& host, const std::filesystem::path& repository_path,
    const std::optional<base::SecureString>& legacy_key, const CatalogConnections& inputs,
    std::optional<std::chrono::milliseconds> deadline = std::nullopt, CatalogForm form = CatalogForm::Models);

}  // namespace providers

namespace providers {

inline constexpr std::string_view kProviderSettingsContract = "zorva-local-provider-settings.v1";
inline constexpr std::string_view kCatalogRequestInvalid = "local_provider_catalog_request_invalid";
inline constexpr std::string_view kCatalogContextChanged = "local_provider_catalog_context_changed";

struct ProviderCatalogLoadRequest {
    std::optional<std::string> repositoryHandleId;
};
constexpr auto json_record(const ProviderCatalogLoadRequest*) {
    namespace json = base::json;
    return json::record<ProviderCatalogLoadRequest>(
               "struct ProviderCatalogLoadRequest",
               json::field("repositoryHandleId", &ProviderCatalogLoadRequest::repositoryHandleId))
        .with(detail::kStrict);
}

struct ProviderCatalogReply {
    bool codexConnected = false;
    bool openCodeConnected = false;
    bool openRouterConnected = false;
    bool openRouterKeyStored = false;
    // The models, unless only their text is kept: the command's reply holds that alone
    // whenever the host wrote them in the writer's form.
    std::vector<ProviderCatalogModel> models;
    std::vector<ProviderConnectionView> connections;
    std::optional<std::string> codexProvenance;
    ModelsText modelsText;  // the text of exactly the models, copied in place of writing them
};
[[nodiscard]] ProviderCatalogReply build_provider_catalog_reply(AcceptedCatalog catalog, bool open_router_key_stored,
                                                                std::vector<ProviderConnectionView> connections);
void write_json(base::json::Writer& w, const ProviderCatalogReply& reply);
// The reply's text, in one buffer of its size (the command frame's reply writer).
[[nodiscard]] std::string reply_json(const ProviderCatalogReply& reply);
// The same text for a reply given up: where its models' text is kept, the reply is made in
// the host's output that holds it (the models moved once within it) whenever the buffer
// has the room, instead of in a new one.
[[nodiscard]] std::string reply_json(ProviderCatalogReply&& reply);

// A deadline in place of the host run's own (for tests).
struct CatalogRunHooks {
    std::optional<std::chrono::milliseconds> deadline;
};

// Two short locked sections around the unlocked settings reads and host run, with the
// re-checks that throw the answer away when anything it relied on changed. Stage lines
// go to standard error.
[[nodiscard]] base::Result<ProviderCatalogReply, std::string> load_provider_catalog_command(
    broker::BrokerStateMutex& state, const ProviderCatalogLoadRequest& request, const CatalogRunHooks& hooks = {});

}  // namespace providers
