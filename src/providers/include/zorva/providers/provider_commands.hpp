/*
 * Declares what the provider settings commands take and give back: request and reply records, a
 * JSON description for each, writers for the replies, and the command functions. A command
 * function gets the broker state and, where it needs input, a parsed request, and returns a reply
 * record or an error string. The JSON descriptions are all strict, so an unknown member refuses
 * the record instead of being skipped. Keys travel inwards only: connections leave as
 * ProviderConnectionView, which has no key member.
 */
#pragma once
// The provider settings commands' bodies: each locks the broker state, needs the repository
// setup context and calls the provider settings store under its account.
//
//   auto reply = TRY(providers::save_provider_connection_command(state, request));

#include <optional>
#include <string>
#include <vector>

#include "zorva/base/json.hpp"
#include "zorva/base/result.hpp"
#include "zorva/broker/state.hpp"
#include "zorva/providers/provider_settings.hpp"

namespace providers {

inline constexpr std::string_view kProviderDefaultContract = "zorva-local-provider-default.v1";

struct ProviderOpenRouterSaveRequest {
    base::SecureString apiKey;
    static constexpr bool kCarriesSecret = true;  // argument errors quote none of the input
};
// The pointer parameter has no name and is never read; its type alone selects this overload, so
// each record needs its own. With the strict policy an object holding apiKey and one extra member
// is refused whole.
constexpr auto json_record(const ProviderOpenRouterSaveRequest*) {
    namespace json = base::json;
    return json::record<ProviderOpenRouterSaveRequest>("struct ProviderOpenRouterSaveRequest",
                                                       json::field("apiKey", &ProviderOpenRouterSaveRequest::apiKey))
        .with(detail::kStrict);
}

// The route is not optional here because clearing the default is a separate command that takes no
// request.
struct ProviderDefaultSaveRequest {
    std::string route;
};
constexpr auto json_record(const ProviderDefaultSaveRequest*) {
    namespace json = base::json;
    return json::record<ProviderDefaultSaveRequest>("struct ProviderDefaultSaveRequest",
                                                    json::field("route", &ProviderDefaultSaveRequest::route))
        .with(detail::kStrict);
}

// Names the connection by its id, not by its alias; ProviderConnectionView carries both as
// separate strings.
struct ProviderConnectionRemoveRequest {
    std::string connectionId;
};
constexpr auto json_record(const ProviderConnectionRemoveRequest*) {
    namespace json = base::json;
    return json::record<ProviderConnectionRemoveRequest>(
               "struct ProviderConnectionRemoveRequest",
               json::field("connectionId", &ProviderConnectionRemoveRequest::connectionId))
        .with(detail::kStrict);
}

// Shared by saving the OpenRouter key, deleting it and removing a connection, so a change to this
// record reaches all three replies.
struct ProviderConnectedReply {
    bool connected = false;
};
constexpr auto json_record(const ProviderConnectedReply*) {
    namespace json = base::json;
    return json::record<ProviderConnectedReply>("struct ProviderConnectedReply",
                                                json::field("connected", &ProviderConnectedReply::connected))
        .with(detail::kStrict);
}

struct ProviderDefaultRouteReply {
    // Filled in by default, so a reply built by setting only its other members still names its
    // contract. The braces are needed: std::string's constructor from a string_view is explicit,
    // and initialising with an equals sign would not compile.
    std::string contractVersion{kProviderDefaultContract};
    // Empty when there is no default route. Unlike the optional members of ProviderCatalogModel,
    // it is not marked omit_empty in the description below.
    std::optional<std::string> defaultRoute;
};
constexpr auto json_record(const ProviderDefaultRouteReply*) {
    namespace json = base::json;
    using R = ProviderDefaultRouteReply;
    return json::record<R>("struct ProviderDefaultRouteReply", json::field("contractVersion", &R::contractVersion),
                           json::field("defaultRoute", &R::defaultRoute))
        .with(detail::kStrict);
}

struct ProviderConnectionsReply {
    std::string contractVersion{kConnectionsContract};
    uint64_t revision = 0;
    std::vector<ProviderConnectionView> connections;
};
constexpr auto json_record(const ProviderConnectionsReply*) {
    namespace json = base::json;
    using R = ProviderConnectionsReply;
    return json::record<R>("struct ProviderConnectionsReply", json::field("contractVersion", &R::contractVersion),
                           json::field("revision", &R::revision), json::field("connections", &R::connections))
        .with(detail::kStrict);
}

// Uses the same contract string as ProviderConnectionsReply, so contractVersion alone does not
// tell the two shapes apart. There is no revision at this level; it is inside the connection view.
struct ProviderConnectionReply {
    std::string contractVersion{kConnectionsContract};
    ProviderConnectionView connection;
};
constexpr auto json_record(const ProviderConnectionReply*) {
    namespace json = base::json;
    using R = ProviderConnectionReply;
    return json::record<R>("struct ProviderConnectionReply", json::field("contractVersion", &R::contractVersion),
                           json::field("connection", &R::connection))
        .with(detail::kStrict);
}

void write_json(base::json::Writer& w, const ProviderConnectedReply& reply);
void write_json(base::json::Writer& w, const ProviderDefaultRouteReply& reply);
void write_json(base::json::Writer& w, const ProviderConnectionsReply& reply);
void write_json(base::json::Writer& w, const ProviderConnectionReply& reply);

// The store's functions fail with LocalProviderError but commands fail with text, so a store error
// has to be turned into its identifier on the way out, as local_provider_error_code does:
// CatalogHostUnavailable gives "local_provider_catalog_host_unavailable".
template <class T>
using ProviderCommandResult = base::Result<T, std::string>;

[[nodiscard]] ProviderCommandResult<ProviderConnectedReply> save_openrouter_key_command(
    broker::BrokerStateMutex& state, const ProviderOpenRouterSaveRequest& request);
[[nodiscard]] ProviderCommandResult<ProviderConnectedReply> delete_openrouter_key_command(broker::BrokerStateMutex& state);
[[nodiscard]] ProviderCommandResult<ProviderDefaultRouteReply> load_default_route_command(broker::BrokerStateMutex& state);
// The change and the reload are two locked sections.
[[nodiscard]] ProviderCommandResult<ProviderDefaultRouteReply> save_default_route_command(
    broker::BrokerStateMutex& state, const ProviderDefaultSaveRequest& request);
[[nodiscard]] ProviderCommandResult<ProviderDefaultRouteReply> clear_default_route_command(
    broker::BrokerStateMutex& state);
[[nodiscard]] ProviderCommandResult<ProviderConnectionsReply> list_provider_connections_command(
    broker::BrokerStateMutex& state);
// Serves both creating and changing: a request without connectionId creates, and the caller learns
// the new id from connection.id in the reply.
[[nodiscard]] ProviderCommandResult<ProviderConnectionReply> save_provider_connection_command(
    broker::BrokerStateMutex& state, const ProviderConnectionSaveRequest& request);
// The reply holds neither the remaining connections nor their revision; a caller that needs them
// has to ask list_provider_connections_command afterwards.
[[nodiscard]] ProviderCommandResult<ProviderConnectedReply> remove_provider_connection_command(
    broker::BrokerStateMutex& state, const ProviderConnectionRemoveRequest& request);


}  // namespace providers
