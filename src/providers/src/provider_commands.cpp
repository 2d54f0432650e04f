/*
 * Carries out the broker commands for the OpenRouter key, the default route and the provider
 * connections. Store access goes through locked, which takes the broker lock, requires a
 * repository setup context and hands the step the record store and the account. The steps leave
 * rules and storage to the provider settings functions, and texted turns their error values into
 * the code texts that commands return. Saving or clearing the default route takes the lock twice:
 * once to write, once to read back the route for the reply.
 */
#include "zorva/providers/provider_commands.hpp"

#include "zorva/broker/record_store.hpp"
#include "zorva/repositories/repository.hpp"

namespace providers {

namespace {

using broker::BrokerStateMutex;

std::string text_of(LocalProviderError error) { return std::string(local_provider_error_code(error)); }

template <class T>
ProviderCommandResult<T> texted(ProviderResult<T>&& result) {
    if (!result) return base::fail(text_of(result.error()));
    // A void result has no value to dereference, so that branch must be dropped at compile time.
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*result);
}

// Runs step(store, account) under the broker lock with the repository setup context's
// account; every exit clears the store's busy mark and unlocks.
template <class Step>
auto locked(BrokerStateMutex& state, Step step) -> decltype(step(std::declval<storage::LocalStore*>(), std::string())) {
    // The guard is held until step has returned, so a step that loads, edits and writes a document
    // is not interleaved with other commands that take this lock. A step must not call a command
    // that uses locked itself.
    auto guard = TRY(broker::lock_broker_state(state));
    if (!(*guard).repositorySetupContext)
        return base::fail(std::string(
            repositories::repository_error_code(repositories::RepositoryError::SetupContextUnestablished)));
    std::string account = (*guard).repositorySetupContext->accountRef;
    // The store pointer is passed on unchecked; remove_record and the settings functions test it
    // for null and report unavailable settings.
    return step(broker::record_store(*guard), std::move(account));
}

// A record removed by the command itself: any failure is "local_provider_settings_unavailable".
ProviderCommandResult<void> remove_record(storage::LocalStore* store, std::string_view prefix, std::string_view account) {
    // Prefix and account must be the ones used for saving, because the record key is the prefix
    // followed by the hash of the account.
    if (!store || !storage::local_store_remove(*store, kProviderNamespace, provider_store_key(prefix, account)))
        return base::fail(text_of(LocalProviderError::SettingsUnavailable));
    return {};
}

}  // namespace

void write_json(base::json::Writer& w, const ProviderConnectedReply& reply) { base::json::write_record(w, reply); }
void write_json(base::json::Writer& w, const ProviderDefaultRouteReply& reply) { base::json::write_record(w, reply); }
void write_json(base::json::Writer& w, const ProviderConnectionsReply& reply) { base::json::write_record(w, reply); }
void write_json(base::json::Writer& w, const ProviderConnectionReply& reply) { base::json::write_record(w, reply); }

ProviderCommandResult<ProviderConnectedReply> save_openrouter_key_command(BrokerStateMutex& state,
                                                                          const ProviderOpenRouterSaveRequest& request) {
    return locked(state, [&](storage::LocalStore* store, const std::string& account) -> ProviderCommandResult<ProviderConnectedReply> {
        // The key's format is checked inside save_openrouter_key, so a bad key fails there with
        // its credential error and nothing is written.
        TRY(texted(save_openrouter_key(store, account, request.apiKey.view())));
        return ProviderConnectedReply{true};
    });
}

ProviderCommandResult<ProviderConnectedReply> delete_openrouter_key_command(BrokerStateMutex& state) {
    return locked(state, [](storage::LocalStore* store, const std::string& account) -> ProviderCommandResult<ProviderConnectedReply> {
        // Only the plain key record goes. A connection already imported from it lives in the
        // connections document and stays.
        TRY(remove_record(store, kOpenRouterSecretPrefix, account));
        return ProviderConnectedReply{false};
    });
}

ProviderCommandResult<ProviderDefaultRouteReply> load_default_route_command(BrokerStateMutex& state) {
    return locked(state, [](storage::LocalStore* store, const std::string& account) -> ProviderCommandResult<ProviderDefaultRouteReply> {
        // Having no route stored is a success: the reply then carries an empty optional.
        auto route = TRY(texted(load_default_route(store, account)));
        return ProviderDefaultRouteReply{std::string(kProviderDefaultContract), std::move(route)};
    });
}

ProviderCommandResult<ProviderDefaultRouteReply> save_default_route_command(BrokerStateMutex& state,
                                                                            const ProviderDefaultSaveRequest& request) {
    // Refused before the lock is taken; save_default_route applies the same test again for its
    // other callers.
    if (!is_valid_model_route(request.route)) return base::fail(text_of(LocalProviderError::ModelUnavailable));
    // The lock is released when this statement ends, and only then may the load below take it. The
    // reply shows what is stored at that second moment, which can be the route of another command
    // that ran in between.
    TRY(locked(state, [&](storage::LocalStore* store, const std::string& account) {
        return texted(save_default_route(store, account, request.route));
    }));
    return load_default_route_command(state);
}

ProviderCommandResult<ProviderDefaultRouteReply> clear_default_route_command(BrokerStateMutex& state) {
    // As with saving, removal and read-back are two locked sections, so the load must stay outside
    // this step.
    TRY(locked(state, [](storage::LocalStore* store, const std::string& account) {
        return remove_record(store, kDefaultRoutePrefix, account);
    }));
    return load_default_route_command(state);
}

ProviderCommandResult<ProviderConnectionsReply> list_provider_connections_command(BrokerStateMutex& state) {
    return locked(state, [](storage::LocalStore* store, const std::string& account) -> ProviderCommandResult<ProviderConnectionsReply> {
        // The views hold no keys; the revision sent along identifies the state of the document
        // they were read from.
        auto views = TRY(texted(list_provider_connection_views(store, account)));
        return ProviderConnectionsReply{std::string(kConnectionsContract), views.revision, std::move(views.connections)};
    });
}

ProviderCommandResult<ProviderConnectionReply> save_provider_connection_command(
    BrokerStateMutex& state, const ProviderConnectionSaveRequest& request) {
    return locked(state, [&](storage::LocalStore* store, const std::string& account) -> ProviderCommandResult<ProviderConnectionReply> {
        // One command serves both cases: without a connectionId in the request a connection is
        // created, with one the existing connection is changed.
        auto view = TRY(texted(save_provider_connection(store, account, request)));
        return ProviderConnectionReply{std::string(kConnectionsContract), std::move(view)};
    });
}

ProviderCommandResult<ProviderConnectedReply> remove_provider_connection_command(
    BrokerStateMutex& state, const ProviderConnectionRemoveRequest& request) {
    // A cheap length test before the lock. The full test of length and characters is in
    // remove_provider_connection and fails with the same code, so a caller can't tell which of the
    // two refused the id.
    if (request.connectionId.empty() || request.connectionId.size() > 64)
        return base::fail(text_of(LocalProviderError::ConnectionInvalid));
    return locked(state, [&](storage::LocalStore* store, const std::string& account) -> ProviderCommandResult<ProviderConnectedReply> {
        TRY(texted(remove_provider_connection(store, account, request.connectionId)));
        return ProviderConnectedReply{false};
    });
}

}  // namespace providers
