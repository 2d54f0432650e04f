#pragma once
// What the user configured about model providers, per account, in the encrypted record
// store: the provider connections (label, endpoint, model ids, API key each), a legacy
// OpenRouter key in a record of its own (imported once into the connections) and the
// default model route.
//
//   auto views = TRY(providers::list_provider_connection_views(store, account));
//   auto view = TRY(providers::save_provider_connection(store, account, request));
//   auto inputs = TRY(providers::load_catalog_connections(store, account));   // keys by alias
//
// API keys live only in the stored document's `secrets` and in the legacy record; in memory
// they are held in wiping buffers, and no view or reply carries one. A stored document is
// read strictly and handed back as stored: the limits are enforced by save alone.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorva/base/json.hpp"
#include "zorva/base/json_record.hpp"
#include "zorva/base/result.hpp"
#include "zorva/base/secure.hpp"
#include "zorva/storage/local_store.hpp"

namespace providers {

// Numbered as the front end and the catalog run know them.
enum class LocalProviderError : uint8_t {
    CatalogHostUnavailable = 0,
    CatalogProtocolInvalid = 1,
    CatalogUnavailable = 2,
    CredentialInvalid = 3,
    ModelUnavailable = 4,
    SettingsUnavailable = 5,
    ConnectionInvalid = 6,
    ConnectionNotFound = 7,
};
// "local_provider_catalog_host_unavailable", ...
[[nodiscard]] std::string_view local_provider_error_code(LocalProviderError error);

inline constexpr std::string_view kProviderNamespace = "account";
inline constexpr std::string_view kConnectionsPrefix = "provider-connections:v1:";
inline constexpr std::string_view kOpenRouterSecretPrefix = "provider-secret:openrouter:v1:";
inline constexpr std::string_view kDefaultRoutePrefix = "provider-default-route:v1:";
inline constexpr std::string_view kConnectionsContract = "zorva-local-provider-connections.v1";
inline constexpr std::string_view kImportedConnectionId = "openrouter-imported-v1";
inline constexpr std::string_view kImportedAlias = "openrouter";
inline constexpr std::string_view kConnectionAliasPrefix = "native-connection-";
inline constexpr size_t kMaxConnections = 32;
// The endpoint of the "openrouter" preset and of the imported connection (a build setting).
[[nodiscard]] std::string_view openrouter_api_base_url();

// prefix + the 64 lowercase hex digits of SHA-256(account).
[[nodiscard]] std::string provider_store_key(std::string_view prefix, std::string_view account);

[[nodiscard]] bool is_valid_connection_label(std::string_view label);
[[nodiscard]] bool is_valid_explicit_model_ids(const std::vector<std::string>& ids);
// https to any host; http only to localhost, 127.0.0.1 or [::1]; no user info, query or
// fragment (an empty marker counts). Hosts that are not ASCII are refused (no IDNA here).
[[nodiscard]] bool is_valid_provider_endpoint(std::string_view endpoint);
[[nodiscard]] bool is_valid_provider_api_key(std::string_view key);
// "scheme://host:port" with the default port filled in; none when it does not parse or has
// no host.
[[nodiscard]] std::optional<std::string> endpoint_origin(std::string_view endpoint);
[[nodiscard]] bool is_valid_model_route(std::string_view route);
// "openrouter-imported-v1", or 8 to 64 of [a-z0-9-].
[[nodiscard]] bool is_valid_connection_id(std::string_view id);
// "native-connection-ab12" -> "NATIVE_CONNECTION_AB12".
[[nodiscard]] std::string env_name_from_alias(std::string_view alias);

struct ProviderConnectionRecord {
    std::string id;
    std::string alias;
    std::string label;
    std::string presetKind;
    std::string endpoint;
    std::vector<std::string> explicitModelIds;
    std::string createdAt;
    std::string updatedAt;
    bool operator==(const ProviderConnectionRecord&) const = default;
};

// Connection id to API key; written in ascending byte order of the ids.
using ProviderSecrets = std::map<std::string, base::SecureString>;

struct ProviderConnectionsDocument {
    std::string contractVersion{kConnectionsContract};
    uint64_t revision = 0;
    std::vector<ProviderConnectionRecord> connections;
    ProviderSecrets secrets;
    std::vector<std::string> tombstonedAliases;
    bool openrouterImported = true;
};

namespace detail {
[[nodiscard]] base::json::Status read_secrets(const base::json::Value& v, ProviderSecrets& out);
void write_secrets(base::json::Writer& w, const ProviderSecrets& secrets);
inline constexpr base::json::RecordPolicy kStrict{.unknown_fields = base::json::UnknownFields::Refuse,
                                                  .array_form = false};
}  // namespace detail

constexpr auto json_record(const ProviderConnectionRecord*) {
    namespace json = base::json;
    using R = ProviderConnectionRecord;
    return json::record<R>("struct ProviderConnectionRecord", json::field("id", &R::id),
                           json::field("alias", &R::alias), json::field("label", &R::label),
                           json::field("presetKind", &R::presetKind), json::field("endpoint", &R::endpoint),
                           json::field("explicitModelIds", &R::explicitModelIds),
                           json::field("createdAt", &R::createdAt), json::field("updatedAt", &R::updatedAt))
        .with(detail::kStrict);
}

constexpr auto json_record(const ProviderConnectionsDocument*) {
    namespace json = base::json;
    using R = ProviderConnectionsDocument;
    return json::record<R>("struct ProviderConnectionsDocument", json::field("contractVersion", &R::contractVersion),
                           json::field("revision", &R::revision), json::field("connections", &R::connections),
                           json::field("secrets", &R::secrets, json::custom(&detail::read_secrets, &detail::write_secrets)),
                           json::field("tombstonedAliases", &R::tombstonedAliases),
                           json::field("openrouterImported", &R::openrouterImported))
        .with(detail::kStrict);
}

// One connection as the front end sees it: never its key.
struct ProviderConnectionView {
    std::string id;
    std::string alias;
    std::string label;
    std::string presetKind;
    std::string endpoint;
    std::vector<std::string> explicitModelIds;
    uint64_t revision = 0;
    bool operator==(const ProviderConnectionView&) const = default;
};
constexpr auto json_record(const ProviderConnectionView*) {
    namespace json = base::json;
    using R = ProviderConnectionView;
    return json::record<R>("struct ProviderConnectionView", json::field("id", &R::id),
                           json::field("alias", &R::alias), json::field("label", &R::label),
                           json::field("presetKind", &R::presetKind), json::field("endpoint", &R::endpoint),
                           json::field("explicitModelIds", &R::explicitModelIds),
                           json::field("revision", &R::revision))
        .with(detail::kStrict);
}

// One connection as the catalog host is told of it.
struct ProviderCatalogHostConnection {
    std::string id;
    std::string alias;
    std::string endpoint;
    std::vector<std::string> explicitModelIds;
    bool operator==(const ProviderCatalogHostConnection&) const = default;
};
constexpr auto json_record(const ProviderCatalogHostConnection*) {
    namespace json = base::json;
    using R = ProviderCatalogHostConnection;
    return json::record<R>("struct ProviderCatalogHostConnection", json::field("id", &R::id),
                           json::field("alias", &R::alias), json::field("endpoint", &R::endpoint),
                           json::field("explicitModelIds", &R::explicitModelIds))
        .with(detail::kStrict);
}

// What "zorva_local_provider_connection_save" sends: no id creates, no key keeps the stored
// one where the origin stays.
struct ProviderConnectionSaveRequest {
    static constexpr bool kCarriesSecret = true;  // argument errors quote none of the input
    std::optional<std::string> connectionId;
    std::string label;
    std::string presetKind;
    std::string endpoint;
    std::vector<std::string> explicitModelIds;
    std::optional<base::SecureString> apiKey;
};
constexpr auto json_record(const ProviderConnectionSaveRequest*) {
    namespace json = base::json;
    using R = ProviderConnectionSaveRequest;
    return json::record<R>("struct ProviderConnectionSaveRequest", json::field("connectionId", &R::connectionId),
                           json::field("label", &R::label), json::field("presetKind", &R::presetKind),
                           json::field("endpoint", &R::endpoint),
                           json::defaulted("explicitModelIds", &R::explicitModelIds),
                           json::field("apiKey", &R::apiKey))
        .with(detail::kStrict);
}

struct ProviderConnectionViews {
    std::vector<ProviderConnectionView> connections;
    uint64_t revision = 0;
};

struct CatalogConnections {
    std::vector<ProviderCatalogHostConnection> connections;
    std::map<std::string, base::SecureString> keysByAlias;
};

template <class T>
using ProviderResult = base::Result<T, LocalProviderError>;

// Every operation takes the store (null: a stand-in that keeps nothing, which answers
// "local_provider_settings_unavailable") and the account reference.
[[nodiscard]] ProviderResult<ProviderConnectionsDocument> load_provider_connections(storage::LocalStore* store,
                                                                                   std::string_view account);
[[nodiscard]] ProviderResult<void> write_provider_connections(storage::LocalStore* store, std::string_view account,
                                                              const ProviderConnectionsDocument& document);
[[nodiscard]] ProviderResult<ProviderConnectionView> save_provider_connection(
    storage::LocalStore* store, std::string_view account, const ProviderConnectionSaveRequest& request);
[[nodiscard]] ProviderResult<void> remove_provider_connection(storage::LocalStore* store, std::string_view account,
                                                              std::string_view connection_id);
[[nodiscard]] ProviderResult<ProviderConnectionViews> list_provider_connection_views(storage::LocalStore* store,
                                                                                    std::string_view account);
[[nodiscard]] ProviderResult<CatalogConnections> load_catalog_connections(storage::LocalStore* store,
                                                                         std::string_view account);
[[nodiscard]] ProviderResult<std::optional<base::SecureString>> load_openrouter_key(storage::LocalStore* store,
                                                                                   std::string_view account);
[[nodiscard]] ProviderResult<void> save_openrouter_key(storage::LocalStore* store, std::string_view account,
                                                       std::string_view key);
[[nodiscard]] ProviderResult<std::optional<std::string>> load_default_route(storage::LocalStore* store,
                                                                           std::string_view account);
[[nodiscard]] ProviderResult<void> save_default_route(storage::LocalStore* store, std::string_view account,
                                                      std::string_view route);

namespace test_hooks {
// Fills the 16 random bytes a connection id is drawn from; null restores the system's
// generator. For tests that force collisions.
using ConnectionIdSource = void (*)(uint8_t (&bytes)[16]);
void set_connection_id_source(ConnectionIdSource source) noexcept;
}  // namespace test_hooks

}  // namespace providers
