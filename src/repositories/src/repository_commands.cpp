/*
 * Binds an account and device pair as the repository setup identity, stores picked checkouts for
 * it and reports a checkout's languages. The commands share the broker state and hold its lock
 * until they return. bind_repository_setup puts the identity into repositorySetupContext, and a
 * pick needs it there. A pick takes two locked steps: snapshot_repository_setup_context copies the
 * identity, and pick_repository_command later compares that copy with the state before it saves a
 * mapping.
 */
#include "zorva/repositories/repository_commands.hpp"

#include "zorva/base/json_record.hpp"
#include "zorva/base/text.hpp"
#include "zorva/base/url.hpp"
#include "zorva/broker/browser_session.hpp"
#include "zorva/broker/custodian.hpp"
#include "zorva/broker/record_store.hpp"
#include "zorva/local_execution/receipt_store.hpp"

namespace repositories {
namespace fs = std::filesystem;

namespace {

auto fail_text(std::string_view text) { return base::fail(std::string(text)); }
auto fail_text(RepositoryError error) { return base::fail(std::string(repository_error_code(error))); }

}  // namespace

// ---- setup bind ----------------------------------------------------------------------------

constexpr auto json_record(const RepositorySetupBindRequest*) {
    using R = RepositorySetupBindRequest;
    namespace json = base::json;
    return json::record<R>("struct RepositorySetupBindRequest", json::field("accountRef", &R::accountRef),
                           json::field("deviceRef", &R::deviceRef));
}

base::json::Status decode_json(const base::json::Value& v, RepositorySetupBindRequest& out) {
    return base::json::read_record(v, out);
}

// By hand: a constant reply.
void write_json(base::json::Writer& w, const RepositorySetupBindReply&) {
    w.begin_object().member("status", "bound").end_object();
}

// Accepts 1 to 128 bytes of valid UTF-8 without control characters or outer white space; inner
// spaces pass. The limit counts bytes, so 64 two-byte characters fill it.
bool is_valid_ref_text(std::string_view text) {
    if (text.empty() || text.size() > 128 || !base::is_valid_utf8(text)) return false;
    if (base::trim_white_space(text).size() != text.size()) return false;
    // The UTF-8 check above must come first, so that each step decodes a whole scalar and moves on
    // by its encoded length.
    while (!text.empty()) {
        base::Utf8Step step = base::decode_scalar(text);
        if (base::is_control(step.scalar)) return false;
        text.remove_prefix(step.length);
    }
    return true;
}

namespace {

bool differs(const std::string& account_a, const std::string& device_a, const RepositorySetupBindRequest& b) {
    return account_a != b.accountRef || device_a != b.deviceRef;
}

void retain_bundled(broker::BrokerRuntimeState& state) {
    if (state.executableRegistry) state.executableRegistry->retain_bundled_entries();
}

// The bind's effects on what belonged to the previous shell identity.
void tear_down_previous_identity(const broker::BrokerStateGuard& guard) {
    (void)broker::revoke_grants_on_company_switch(guard);
    (void)broker::close_all_browser_sessions(guard->browserSessions);  // individual failures are not reported
    guard->executionBindings.clear();
    // With no broker context left, the next bind finds no identity change until a context is set
    // again.
    guard->brokerContext.reset();
}

}  // namespace

// The order decides what a failure leaves behind. An error before the setup context is reset keeps
// the old one; an error after it leaves none, and picks fail until a bind succeeds.
base::Result<RepositorySetupBindReply, std::string> bind_repository_setup(broker::BrokerStateMutex& mutex,
                                                                          const RepositorySetupBindRequest& request,
                                                                          const RepositorySetupServices& services) {
    auto guard = TRY(lock_broker_state(mutex));
    broker::BrokerRuntimeState& state = *guard;
    // A malformed request still ends the current setup: the session is closed and the context
    // dropped before the error goes back. If the close is not confirmed, the context stays.
    if (!is_valid_ref_text(request.accountRef) || !is_valid_ref_text(request.deviceRef)) {
        if (!close_agent_host_session(state)) return fail_text(broker::kLocalSessionCleanupUnconfirmed);
        state.repositorySetupContext.reset();
        retain_bundled(state);
        return fail_text(kRepositorySetupIdentityInvalid);
    }
    // May be null. The services and the registry reload get the pointer as it is, while the steps
    // that need a reference run only with a store.
    storage::LocalStore* store = record_store(state);
    if (store) {
        local_execution::LocalStoreRecords records(*store);
        (void)local_execution::purge_legacy_receipt_records(records);  // a failure here does not stop the bind
    }

    // Compared with the broker context, not the setup context. From (a1, d1), a request for (a1,
    // d2) is a change; with no broker context nothing counts as one.
    bool identity_change =
        state.brokerContext && differs(state.brokerContext->accountRef, state.brokerContext->deviceRef, request);
    // Refused before the session is closed or the old identity torn down. A bind to the same
    // identity goes on even with an active lane.
    if (identity_change && state.activeExecutionLane) return fail_text(kLocalExecutionLaneActive);
    if (!close_agent_host_session(state)) return fail_text(broker::kLocalSessionCleanupUnconfirmed);
    if (identity_change) tear_down_previous_identity(guard);

    // A separate comparison, because the setup context can name another identity even when there
    // is no broker context to differ from.
    if (state.repositorySetupContext &&
        differs(state.repositorySetupContext->accountRef, state.repositorySetupContext->deviceRef, request)) {
        services.discardNotificationActivations();
        // A failed erase returns with the old setup context still in place, so a repeated bind
        // sees the same difference and tries the erase again.
        TRY(services.eraseNotificationMetadata(store, state.repositorySetupContext->accountRef,
                                               state.repositorySetupContext->deviceRef));
        if (const auto& hooks = state.notificationHooks) {
            if (hooks->drain_activations) hooks->drain_activations();
            if (store && hooks->erase_metadata)
                TRY(hooks->erase_metadata(*store, state.repositorySetupContext->accountRef,
                                          state.repositorySetupContext->deviceRef));
        }
    }
    // Stays empty through the fallible steps below, so none of their errors can leave the old or
    // the new identity looking bound.
    state.repositorySetupContext.reset();
    retain_bundled(state);
    TRY(services.classifyLegacyPlanWorktrees(store, request.accountRef, request.deviceRef));
    if (state.planWorktreeHooks && state.planWorktreeHooks->classify_legacy)
        TRY(state.planWorktreeHooks->classify_legacy(state, request.accountRef, request.deviceRef));
    if (state.executableRegistry)
        TRY(state.executableRegistry->reload_configured_agents(store, request.accountRef, request.deviceRef));
    state.repositorySetupContext = broker::RepositorySetupContext{request.accountRef, request.deviceRef};
    return RepositorySetupBindReply{};
}

// ---- pick ----------------------------------------------------------------------------------

base::Result<broker::RepositorySetupContext, std::string> snapshot_repository_setup_context(broker::BrokerStateMutex& mutex) {
    // The result is a copy, so the caller can let go of the lock while a path is being chosen.
    auto guard = TRY(lock_broker_state(mutex));
    if (!guard->repositorySetupContext) return fail_text(RepositoryError::SetupContextUnestablished);
    return *guard->repositorySetupContext;
}

base::Result<fs::path, std::string> picked_item_path(const fs::path& item) {
    const std::string& text = item.native();
    if (text.starts_with("file:")) {
        auto url = base::parse_url(text);
        if (!url || url->scheme() != "file" || !(url->host().empty() || url->host() == "localhost") ||
            url->query() || url->fragment())
            return fail_text(RepositoryError::SelectionInvalid);
        std::string path = base::percent_decode(url->path());
        // Tested after decoding, since "%00" turns into a NUL only then, and a NUL would cut the
        // path short in system calls.
        if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos)
            return fail_text(RepositoryError::SelectionInvalid);
        return fs::path(path);
    }
    if (!item.is_absolute()) return fail_text(RepositoryError::SelectionInvalid);
    return item;
}

bool path_too_long(const fs::path& path) {
    std::string_view text = path.native();
    // The verbatim prefix in front of a drive letter ("\\?\C:") does not count; this
    // platform's paths never carry it, but the rule is the same everywhere.
    if (base::is_valid_utf8(text) && text.starts_with("\\\\?\\") && text.size() >= 6 && text[5] == ':')
        text.remove_prefix(4);
    // Counts scalars, not bytes, and a path of exactly kRepositoryPathMaxChars passes.
    return base::scalar_count(text) > kRepositoryPathMaxChars;
}

// By hand: the status word follows from whether a repository was picked, and the picked
// repository's members share its object.
void write_json(base::json::Writer& w, const PickReply& reply) {
    w.begin_object();
    if (!reply.selected) {
        w.member("status", "cancelled").end_object();
        return;
    }
    const PickedRepository& picked = *reply.selected;
    w.member("status", "selected").member("repositoryHandleId", picked.repositoryHandleId).member("label", picked.label);
    w.key("origin");
    if (picked.origin) write_json(w, *picked.origin);
    else w.null();
    w.key("languages").begin_array();
    for (ProjectLanguage language : picked.languages) w.value(project_language_name(language));
    w.end_array().end_object();
}

base::Result<PickReply, std::string> pick_repository_command(broker::BrokerStateMutex& mutex,
                                                             const broker::RepositorySetupContext& snapshot,
                                                             const std::optional<fs::path>& path) {
    auto guard = TRY(lock_broker_state(mutex));
    if (!guard->repositorySetupContext) return fail_text(RepositoryError::SetupContextUnestablished);
    // The identity may have been rebound since the snapshot; the path must not be saved under an
    // identity it was not picked for.
    if (*guard->repositorySetupContext != snapshot) return fail_text(RepositoryError::SetupContextChanged);
    // No path means a cancelled pick, reported as such only once the context checks have passed.
    if (!path) return PickReply{};
    storage::LocalStore* store = record_store(*guard);
    if (!store) return fail_text(RepositoryError::CustodyUnavailable);
    auto picked = save_repository_mapping(*store, *guard->repositorySetupContext, *path);
    if (!picked) return fail_text(picked.error());
    return PickReply{std::move(*picked)};
}

// ---- inspect -------------------------------------------------------------------------------

base::Result<RepositoryInspection, std::string> inspect_repository_command(broker::BrokerStateMutex& mutex,
                                                                           std::string_view handle) {
    auto guard = TRY(lock_broker_state(mutex));
    // The guard lives until the return, so the broker state stays locked during language detection
    // too.
    fs::path checkout = TRY(load_repository_mapping_locked(*guard, handle));
    return detect_project_languages(checkout);
}

}  // namespace repositories
