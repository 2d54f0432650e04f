/*
 * Asks the provider catalog host for the available models and builds the reply of the load command
 * from its output. The command captures context, host program and store under the broker lock,
 * releases it for the store reads and the host run, then fails if the path, the connections'
 * revision, the setup context or the program has changed meanwhile. Keys reach the host through
 * its environment, which is wiped after the run, and not through the request. A model list can
 * stay JSON text from the host's output to the reply, where it is spliced in unparsed.
 */
#include "zorva/providers/provider_catalog.hpp"

#include "zorva/base/codec.hpp"
#include "zorva/base/digest.hpp"

namespace providers {

// The id depends on the path alone: the first 32 hex digits (128 bits) of its SHA-256.
// run_provider_catalog_host can therefore compute it again to check the output, without keeping it
// from the request.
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
    // Without connections the member is left out altogether, not written as an empty array.
    if (!connections.empty()) {
        w.key("connections");
        base::json::write_value(w, connections);
    }
    w.end_object();
    return std::move(w).take();
}

ChildEnvironment provider_catalog_environment(const std::optional<base::SecureString>& legacy_key,
                                              const CatalogConnections& inputs) {
    // Names are derived from the alias: "my-conn" gives MY_CONN_BASE_URL and MY_CONN_API_KEY. A
    // connection with both a key and a valid endpoint gets two _BASE_URL entries, one from each
    // loop, and the one with its endpoint comes later. Keep the loops in this order.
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
    // clear() alone would free the strings with the keys still in memory, so each value is
    // overwritten first.
    for (auto& [name, value] : environment) base::wipe(value);
    environment.clear();
}

ProviderResult<AcceptedCatalog> run_provider_catalog_host(const local_execution::SidecarHostProgram& host,
                                                          const std::filesystem::path& repository_path,
                                                          const std::optional<base::SecureString>& legacy_key,
                                                          const CatalogConnections& inputs,
                                                          std::optional<std::chrono::milliseconds> deadline,
                                                          CatalogForm form) {
    std::string path = repository_path.string();
    std::string request = provider_catalog_request(path, inputs.connections);
    local_execution::HostRunOptions options;
    options.environment = provider_catalog_environment(legacy_key, inputs);
    options.deadline = deadline;
    auto output = local_execution::run_sidecar_host_once(host, local_execution::HostRun::ProviderCatalog, request, options);
    // Wiped before the output is looked at, so that the error return below also leaves no keys
    // behind in the options.
    wipe_environment(options.environment);
    // Only a protocol violation keeps its own code; every other way the run can fail is reported
    // as an unavailable host.
    if (!output)
        return base::fail(output.error() == local_execution::HostRunError::ProtocolInvalid
                              ? LocalProviderError::CatalogProtocolInvalid
                              : LocalProviderError::CatalogHostUnavailable);
    // Both forms are given the id of the same path string that went into the request. ReplyText is
    // the form the load command uses, to get a list it can pass on as text.
    if (form == CatalogForm::ReplyText) return judge_catalog_output(std::move(*output), provider_catalog_request_id(path));
    return accept_catalog_output(std::move(*output), provider_catalog_request_id(path));
}

}  // namespace providers

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "zorva/broker/record_store.hpp"
#include "zorva/repositories/repository.hpp"
#include "zorva/repositories/repository_commands.hpp"

namespace providers {

namespace {

// Tells the log lines of concurrent commands apart. It is incremented before use, so the first
// invocation is 1.
std::atomic<uint64_t> g_invocations{0};

// One write per line, so lines of concurrent invocations never mix.
void log_stage(uint64_t invocation, std::string_view stage, std::chrono::steady_clock::time_point start) {
    // The steady clock keeps elapsed times right when the wall clock is set during a run.
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::string line = "vorlan_zorva_provider_catalog invocation=" + std::to_string(invocation) +
                       " stage=" + std::string(stage) + " elapsed_ms=" + std::to_string(elapsed.count()) + "\n";
    // A failed or partial write is ignored: logging must not make the command fail.
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

std::string text_of(LocalProviderError error) { return std::string(local_provider_error_code(error)); }
std::string repository_text(repositories::RepositoryError error) {
    return std::string(repositories::repository_error_code(error));
}

// What the load command takes out of the broker state to go on working without the lock. The raw
// store pointer is used long after the guard is gone, which is why holder travels with it. host is
// kept to compare with the program path verified after the run.
struct Captured {
    broker::RepositorySetupContext context;
    std::filesystem::path host;
    local_execution::SidecarHostProgram program;
    std::shared_ptr<broker::BrokerStore> holder;  // keeps the store alive outside the lock
    storage::LocalStore* store = nullptr;
};

base::Result<local_execution::SidecarHostProgram, std::string> host_of(broker::BrokerRuntimeState& state) {
    if (!state.executableRegistry) return base::fail(std::string(broker::kBrokerCommandUnavailable));
    return local_execution::sidecar_host_program(*state.executableRegistry);
}

}  // namespace

ProviderCatalogReply build_provider_catalog_reply(AcceptedCatalog catalog, bool open_router_key_stored,
                                                  std::vector<ProviderConnectionView> connections) {
    // Both forms of the list are moved over; the JSON writers use modelsText when it has content
    // and fall back to models otherwise.
    ProviderCatalogReply reply;
    reply.codexConnected = catalog.sources.codex;
    reply.openCodeConnected = catalog.sources.openCode;
    reply.openRouterConnected = catalog.sources.openRouter;
    reply.openRouterKeyStored = open_router_key_stored;
    reply.models = std::move(catalog.models);
    reply.connections = std::move(connections);
    reply.codexProvenance = std::move(catalog.codexProvenance);
    reply.modelsText = std::move(catalog.modelsText);
    return reply;
}

namespace {

// The reply up to the value of "models", and what follows that value.
void write_head(base::json::Writer& w, const ProviderCatalogReply& reply) {
    w.begin_object()
        .member("contractVersion", kProviderSettingsContract)
        .member("codexConnected", reply.codexConnected)
        .member("openCodeConnected", reply.openCodeConnected)
        .member("openRouterConnected", reply.openRouterConnected)
        .member("openRouterKeyStored", reply.openRouterKeyStored)
        .key("models");
}

void write_tail(base::json::Writer& w, const ProviderCatalogReply& reply) {
    // Connections and provenance are optional members: absent from the JSON, not null or empty,
    // when there is nothing to tell.
    if (!reply.connections.empty()) {
        w.key("connections");
        base::json::write_value(w, reply.connections);
    }
    if (reply.codexProvenance) w.member("codexProvenance", *reply.codexProvenance);
    w.end_object();
}

}  // namespace

void write_json(base::json::Writer& w, const ProviderCatalogReply& reply) {
    write_head(w, reply);
    // Kept text is a complete JSON array and goes in as it stands; only without it is the array
    // built model by model.
    if (!reply.modelsText.empty()) {
        w.raw(reply.modelsText.view());
    } else {
        w.begin_array();
        for (const ProviderCatalogModel& model : reply.models) write_provider_catalog_model(w, model);
        w.end_array();
    }
    write_tail(w, reply);
}

std::string reply_json(const ProviderCatalogReply& reply) {
    // The models are nearly all of it: their kept text, or about what their members hold.
    std::size_t models = reply.modelsText.view().size();
    if (reply.modelsText.empty())
        for (const ProviderCatalogModel& m : reply.models)
            models += 256 + m.value.size() + m.providerId.size() + m.modelId.size() + m.name.size() +
                      16 * m.credentialEnvNames.size();
    std::string text;
    // One reservation avoids regrowing a large string. With 100000 bytes of kept text and two
    // connections it is 100000 + 4096 + 1024 = 105120 bytes. A low estimate costs only a
    // reallocation, not correctness.
    text.reserve(models + 4096 + 512 * reply.connections.size());
    {
        base::json::Writer w(text);
        write_json(w, reply);
    }
    return text;
}

std::string reply_json(ProviderCatalogReply&& reply) {
    // With kept text this overload builds the reply inside the buffer that already holds the list,
    // to save a second copy of it. Without such text there is no buffer to reuse, and the copying
    // overload does the work.
    if (reply.modelsText.empty()) return reply_json(std::as_const(reply));
    // All but the models, written apart: the models go between HEAD and the rest.
    std::string frame;
    std::size_t head = 0;
    {
        base::json::Writer w(frame);
        write_head(w, reply);
        head = frame.size();
        // Fills the place of the models value, so that the writer goes on with the next member.
        // head was measured just before it and marks where the list belongs in the frame.
        w.raw("");
        write_tail(w, reply);
    }
    // The buffer is the whole output it came from; the list is only the size bytes starting at at.
    // What surrounds the list is overwritten or cut off below.
    ModelsText::Parts parts = std::move(reply.modelsText).release();
    std::string& text = parts.output;
    const std::size_t at = parts.at, size = parts.size;
    const std::size_t tail = frame.size() - head, total = frame.size() + size;
    // Growing the buffer would copy everything anyway, so a new string is put together in one
    // pass: head, list, tail.
    if (text.capacity() < total) {
        std::string copied;
        copied.reserve(total);
        copied.append(frame, 0, head).append(text, at, size).append(frame, head, tail);
        return copied;
    }
    // Within the capacity nothing moves the buffer. The list first takes its place (room made
    // behind it first when it moves back), then the head and the tail are written around it.
    if (head > at) text.resize(std::max(text.size(), head + size));
    // Source and target may overlap, hence memmove. With at 50, size 900, head 200 and tail 100, a
    // text of 1000 bytes is first grown to 1100, the list moves to 200, and the text becomes 1200
    // long with the tail at 1100.
    std::memmove(text.data() + head, text.data() + at, size);
    // Must follow the move because it can also shrink the text. With at 300, size 900, head 200
    // and tail 50, a text of 1200 bytes goes down to 1150; done earlier, that would cut off the
    // last 50 bytes of the list.
    text.resize(total);
    std::memcpy(text.data(), frame.data(), head);
    std::memcpy(text.data() + head + size, frame.data() + head, tail);
    return std::move(text);
}

base::Result<ProviderCatalogReply, std::string> load_provider_catalog_command(broker::BrokerStateMutex& state,
                                                                              const ProviderCatalogLoadRequest& request,
                                                                              const CatalogRunHooks& hooks) {
    const uint64_t invocation = ++g_invocations;
    const auto start = std::chrono::steady_clock::now();
    log_stage(invocation, "started", start);
    const std::optional<std::string>& handle = request.repositoryHandleId;
    // A malformed handle is turned away before the lock is taken or the store is read.
    if (handle && !repositories::is_valid_ref_text(*handle)) return base::fail(std::string(kCatalogRequestInvalid));

    Captured captured;
    {
        // The guard lives only to the end of this block. The host run happens after it, so other
        // commands need not wait for the host.
        auto guard = TRY(broker::lock_broker_state(state));
        if (!(*guard).repositorySetupContext)
            return base::fail(repository_text(repositories::RepositoryError::SetupContextUnestablished));
        // Context, program and store are copied out in one locked section, so they belong to the
        // same broker state.
        captured.context = *(*guard).repositorySetupContext;
        captured.program = TRY(host_of(*guard));
        captured.host = captured.program.program;
        captured.holder = (*guard).localStore;
        captured.store = broker::record_store(*guard);
        // The one-time import of the legacy key happens here, under the lock, so that it
        // cannot overwrite a connection another command saves meanwhile.
        auto imported = load_provider_connections(captured.store, captured.context.accountRef);
        if (!imported) return base::fail(text_of(imported.error()));
    }
    const std::string& account = captured.context.accountRef;

    // Called before the run and, when there is a handle, again after it, to notice a mapping that
    // has changed. Without a handle the host works in the store's own state directory.
    auto repository_path = [&]() -> base::Result<std::filesystem::path, std::string> {
        if (!handle) {
            if (!captured.store) return base::fail(repository_text(repositories::RepositoryError::CustodyUnavailable));
            return storage::local_store_state_dir(*captured.store);
        }
        if (!captured.store) return base::fail(repository_text(repositories::RepositoryError::CustodyUnavailable));
        auto path = repositories::load_repository_mapping(*captured.store, captured.context, captured.context, *handle);
        if (!path) return base::fail(repository_text(path.error()));
        return std::move(*path);
    };
    std::filesystem::path path = TRY(repository_path());

    // The import above removes the old key record, but a key saved later through
    // save_openrouter_key is stored there again and is not imported a second time. It is therefore
    // still read here and handed to the host on its own.
    auto legacy = load_openrouter_key(captured.store, account);
    if (!legacy) return base::fail(text_of(legacy.error()));
    auto inputs = load_catalog_connections(captured.store, account);
    if (!inputs) return base::fail(text_of(inputs.error()));
    // Taken before the run as the reference: its revision is compared with the one read
    // afterwards.
    auto before = list_provider_connection_views(captured.store, account);
    if (!before) return base::fail(text_of(before.error()));
    log_stage(invocation, "context_ready", start);

    auto catalog = run_provider_catalog_host(captured.program, path, *legacy, *inputs, hooks.deadline,
                                             CatalogForm::ReplyText);
    if (!catalog) {
        log_stage(invocation, "host_failed", start);
        return base::fail(text_of(catalog.error()));
    }
    log_stage(invocation, "host_ready", start);

    bool path_changed = false;
    // Without a handle the path is the captured store's directory, so there is no mapping to look
    // up again.
    if (handle) path_changed = TRY(repository_path()) != path;
    auto after = list_provider_connection_views(captured.store, account);
    if (!after) return base::fail(text_of(after.error()));
    // Saving or removing a connection raises the document's revision, so an equal revision means
    // the host saw the current connections. Otherwise the catalog is dropped rather than returned
    // with a list it does not match.
    if (path_changed || after->revision != before->revision) return base::fail(std::string(kCatalogContextChanged));
    {
        // The lock is taken again because context and registry may have been replaced while it was
        // free.
        auto guard = TRY(broker::lock_broker_state(state));
        if (!(*guard).repositorySetupContext || !(*(*guard).repositorySetupContext == captured.context))
            return base::fail(std::string(kCatalogContextChanged));
        if (!(*guard).executableRegistry) return base::fail(std::string(broker::kBrokerCommandUnavailable));
        // The program is verified anew and not just looked up; a different path means the catalog
        // came from a host that is no longer the registered one.
        auto again = TRY(local_execution::verify_sidecar_host_program(*(*guard).executableRegistry));
        if (again != captured.host) return base::fail(std::string(kCatalogContextChanged));
    }
    log_stage(invocation, "completed", start);
    // A stored connection counts as a stored key too, since the old key may have been imported
    // into one.
    bool key_stored = legacy->has_value() || !after->connections.empty();
    return build_provider_catalog_reply(std::move(*catalog), key_stored, std::move(after->connections));
}

}  // namespace providers
