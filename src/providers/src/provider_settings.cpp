/*
 * Keeps an account's provider settings in the local store: one JSON document with the connections
 * and their keys, and plain text records for the OpenRouter key and the default route. Changes to
 * connections load the whole document, edit it in memory, raise its revision and write it back, so
 * a failure before the write leaves the stored state as it was. Loading also imports the plain key
 * into a new document when none exists. No function here takes a lock, so a caller that changes
 * settings must keep other writers out meanwhile.
 */
#include "zorva/providers/provider_settings.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <set>

#include "zorva/base/digest.hpp"
#include "zorva/base/random.hpp"
#include "zorva/base/rfc3339.hpp"
#include "zorva/base/codec.hpp"
#include "zorva/base/clock.hpp"
#include "zorva/base/text.hpp"
#include "zorva/base/url.hpp"
#include "zorva/base/validators.hpp"

#ifndef ZORVA_OPENROUTER_API_BASE_URL
#define ZORVA_OPENROUTER_API_BASE_URL "https://openrouter.ai/api/v1"
#endif

namespace providers {

namespace {

using E = LocalProviderError;
using storage::LocalStore;

std::unexpected<E> unavailable() { return base::fail(E::SettingsUnavailable); }

bool is_ascii_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_ascii_alnum(char c) { return is_ascii_lower_alnum(c) || (c >= 'A' && c <= 'Z'); }
// Slash and colon are allowed, so ids such as "vendor/model:tag" pass; spaces and non-ASCII bytes
// do not.
bool is_model_char(char c) { return is_ascii_alnum(c) || c == '.' || c == '_' || c == ':' || c == '/' || c == '-'; }
// Narrower than a model id: no upper case, colon or slash. The slash is what ends the provider in
// a route.
bool is_route_provider_char(char c) { return is_ascii_lower_alnum(c) || c == '.' || c == '_' || c == '-'; }

// Trimming only takes characters away, so an equal size means there was nothing to trim.
bool is_trimmed(std::string_view text) { return base::trim_white_space(text).size() == text.size(); }

std::span<const uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Null in normal use, and ids then come from random_bytes. Atomic, because a test may set it while
// another thread reads it.
std::atomic<test_hooks::ConnectionIdSource> g_id_source{nullptr};

// Every text of a parsed value wiped: the document held keys.
void wipe_value(base::json::Value& value) {
    // Walks arrays and objects recursively and wipes member names as well as values. Numbers,
    // booleans and null hold no text and are left alone.
    if (value.is_string()) {
        base::wipe(value.as_string());
    } else if (value.is_array()) {
        for (base::json::Value& item : value.as_array()) wipe_value(item);
    } else if (value.is_object()) {
        for (base::json::Member& member : value.as_object()) {
            base::wipe(member.key);
            wipe_value(member.value);
        }
    }
}

// A stored record of the account: present, absent (none) or unreadable.
ProviderResult<std::optional<storage::EncryptedStoreRecord>> read_record(LocalStore* store, const std::string& key) {
    if (!store) return unavailable();
    auto stored = storage::local_store_read(*store, kProviderNamespace, key);
    if (stored) return std::optional<storage::EncryptedStoreRecord>(std::move(*stored));
    // Absence must stay distinct from failure. If an unreadable record passed for a missing one,
    // callers would start from an empty document and overwrite the connections that are still
    // stored.
    if (stored.error() == storage::LocalStoreError::RecordNotFound) return std::optional<storage::EncryptedStoreRecord>();
    return unavailable();
}

// Writes `content` under `key` at the stored revision + 1 (1 when none is stored). The
// base64 copy of the content is wiped afterwards: it may hold keys.
ProviderResult<void> write_record(LocalStore* store, const std::string& key, std::span<const uint8_t> content) {
    auto stored = TRY(read_record(store, key));
    // This is the store's revision of the record, separate from the revision inside the
    // connections document. A record stored at 7 is replaced by 8. At the largest value the write
    // is refused, since adding 1 would wrap to 0.
    uint64_t revision = 1;
    if (stored) {
        // Only the revision of the old record is needed; its content may hold keys and is wiped at
        // once.
        base::wipe(stored->ciphertextBase64);
        if (stored->revision == std::numeric_limits<uint64_t>::max()) return unavailable();
        revision = stored->revision + 1;
    }
    auto record = storage::make_store_record(kProviderNamespace, key, content, revision);
    auto written = storage::local_store_write(*store, record);
    // Wiped before the result is tested, so a failed write leaves no copy either.
    base::wipe(record.ciphertextBase64);
    if (!written) return unavailable();
    return {};
}

// The content of a record of plain text (the legacy key, the route), in a wiping buffer.
ProviderResult<std::optional<base::SecureString>> read_text_record(LocalStore* store, const std::string& key) {
    auto stored = TRY(read_record(store, key));
    if (!stored) return std::optional<base::SecureString>();
    auto bytes = storage::decode_store_ciphertext(stored->ciphertextBase64);
    base::wipe(stored->ciphertextBase64);
    if (!bytes) return unavailable();
    // The text is copied into the wiping buffer before the decoded bytes are overwritten. The
    // UTF-8 test comes last and reads that buffer, so its failure leaves no plain copy behind.
    base::SecureString text(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    base::wipe(*bytes);
    if (!base::is_valid_utf8(text.view())) return unavailable();
    return std::optional<base::SecureString>(std::move(text));
}

bool has_alias(const ProviderConnectionsDocument& document, std::string_view alias) {
    // Aliases of removed connections count as taken, so a new connection can't inherit one.
    return std::ranges::any_of(document.connections, [&](const auto& c) { return c.alias == alias; }) ||
           std::ranges::find(document.tombstonedAliases, alias) != document.tombstonedAliases.end();
}

ProviderResult<std::string> new_provider_connection_id(LocalStore* store, const ProviderConnectionsDocument& document) {
    // A collision leads to another draw, four at most. That matters mainly for a test source that
    // repeats its bytes: the loop then ends with an error instead of running forever.
    for (int attempt = 0; attempt < 4; ++attempt) {
        uint8_t bytes[16] = {};
        if (auto source = g_id_source.load()) source(bytes);
        else if (!base::random_bytes(bytes)) return unavailable();
        // 16 bytes give 32 hex digits, of which 24 are kept: 96 random bits. Lower-case hex of
        // that length also satisfies is_valid_connection_id.
        std::string id = base::hex_encode(bytes).substr(0, 24);
        std::string alias = std::string(kConnectionAliasPrefix) + id;
        bool taken = std::ranges::any_of(document.connections, [&](const auto& c) { return c.id == id; }) ||
                     has_alias(document, alias);
        if (taken) continue;
        // The store must still answer before the id is handed out.
        if (!store || !storage::local_store_list_keys(*store, kProviderNamespace, 1)) return unavailable();
        return id;
    }
    return unavailable();
}

ProviderConnectionView view_of(const ProviderConnectionRecord& record, uint64_t revision) {
    // Copies what may be shown; the key is not part of a view. The revision is that of the whole
    // document, as a record has none of its own.
    return {record.id,       record.alias,           record.label, record.presetKind,
            record.endpoint, record.explicitModelIds, revision};
}

ProviderResult<void> raise_revision(ProviderConnectionsDocument& document) {
    // Refuses to wrap around to 0, which would make a changed document look like an older one.
    if (document.revision == std::numeric_limits<uint64_t>::max()) return unavailable();
    ++document.revision;
    return {};
}

ProviderResult<void> check_key(const std::optional<base::SecureString>& key) {
    // A missing key is treated like a malformed one. Callers rely on this when they dereference
    // the optional right after the check.
    if (!key || !is_valid_provider_api_key(key->view())) return base::fail(E::CredentialInvalid);
    return {};
}

}  // namespace

std::string_view local_provider_error_code(LocalProviderError error) {
    // Indexed by the numeric value of the error, so the order must match the enum's. A new
    // enumerator needs its text at the same position; at() throws for a value beyond the table.
    static constexpr std::array<std::string_view, 8> kCodes = {
        "local_provider_catalog_host_unavailable", "local_provider_catalog_protocol_invalid",
        "local_provider_catalog_unavailable",      "local_provider_credential_invalid",
        "local_provider_model_unavailable",        "local_provider_settings_unavailable",
        "local_provider_connection_invalid",       "local_provider_connection_not_found",
    };
    return kCodes.at(static_cast<size_t>(error));
}

std::string_view openrouter_api_base_url() { return ZORVA_OPENROUTER_API_BASE_URL; }

std::string provider_store_key(std::string_view prefix, std::string_view account) {
    // Hashing gives keys of a fixed length whatever the account text contains, with a separate
    // record for each prefix and account.
    return std::string(prefix) + base::digest_hex(base::sha256(account));
}

bool is_valid_connection_label(std::string_view label) {
    // The limit of 80 is in bytes, so 40 two-byte letters fill a label. UTF-8 is tested here so
    // that the loop below decodes valid text only.
    if (label.empty() || label.size() > 80 || !base::is_valid_utf8(label) || !is_trimmed(label)) return false;
    for (char32_t c : base::Scalars(label))
        if (base::is_control(c)) return false;
    return true;
}

bool is_valid_explicit_model_ids(const std::vector<std::string>& ids) {
    if (ids.size() > 200) return false;
    // The views point into ids, which stays unchanged while the set is in use, so no id is copied.
    std::set<std::string_view> seen;
    for (const std::string& id : ids) {
        if (id.empty() || id.size() > 256 || !std::ranges::all_of(id, is_model_char)) return false;
        // insert reports false for an id already seen: a duplicate makes the whole list invalid.
        // An empty list is valid.
        if (!seen.insert(id).second) return false;
    }
    return true;
}

bool is_valid_provider_endpoint(std::string_view endpoint) {
    return base::parse_provider_endpoint(endpoint).has_value();
}

bool is_valid_provider_api_key(std::string_view key) {
    // Printable ASCII without the space, 16 to 512 characters. This rules out line breaks and zero
    // bytes, which matters because keys are put into environment variables. Bytes from 0x80 up
    // fail whether char is signed or not.
    return key.size() >= 16 && key.size() <= 512 &&
           std::ranges::all_of(key, [](char c) { return c >= 0x21 && c <= 0x7E; });
}

std::optional<std::string> endpoint_origin(std::string_view endpoint) {
    auto url = base::parse_url(endpoint);
    if (!url || !url->has_host()) return std::nullopt;
    uint16_t port = 0;
    if (url->port()) port = *url->port();
    else if (url->scheme() == "http") port = 80;
    else if (url->scheme() == "https") port = 443;
    return url->scheme() + "://" + std::string(url->host()) + ":" + std::to_string(port);
}

bool is_valid_model_route(std::string_view route) {
    if (route.size() < 3 || route.size() > 384 || route.starts_with("vorlan-inference/")) return false;
    // Split at the first slash, so the model may contain more of them: "openrouter/vendor/model"
    // has the provider "openrouter" and the model "vendor/model". The shortest route has 3
    // characters, one on each side of the slash.
    size_t slash = route.find('/');
    if (slash == std::string_view::npos) return false;
    std::string_view provider = route.substr(0, slash);
    std::string_view model = route.substr(slash + 1);
    if (provider.empty() || provider.size() > 96 || !is_ascii_lower_alnum(provider.front()) ||
        !std::ranges::all_of(provider, is_route_provider_char) || provider == "vorlan-inference")
        return false;
    return !model.empty() && model.size() <= 288 && std::ranges::all_of(model, is_model_char);
}

bool is_valid_connection_id(std::string_view id) {
    // The id of the imported connection is fixed and accepted whatever its form; others need 8 to
    // 64 lower-case letters, digits or hyphens.
    if (id == kImportedConnectionId) return true;
    return id.size() >= 8 && id.size() <= 64 &&
           std::ranges::all_of(id, [](char c) { return is_ascii_lower_alnum(c) || c == '-'; });
}

std::string env_name_from_alias(std::string_view alias) {
    std::string name(alias);
    // Only hyphens and ASCII lower-case letters change; the rest is kept. Aliases "a-b" and "A_B"
    // thus give the same name.
    for (char& c : name) {
        if (c == '-') c = '_';
        else if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return name;
}

namespace detail {

base::json::Status read_secrets(const base::json::Value& v, ProviderSecrets& out) {
    if (!v.is_object()) return base::fail(base::json::invalid_type(v, "a map"));
    // Filled aside and moved out at the end, so out keeps its old content when one of the keys
    // can't be read.
    ProviderSecrets secrets;
    for (const base::json::Member& member : v.as_object()) {  // the parser refuses repeated keys
        base::SecureString key;
        TRY(base::json::read(member.value, key));
        secrets.insert_or_assign(member.key, std::move(key));
    }
    out = std::move(secrets);
    return {};
}

void write_secrets(base::json::Writer& w, const ProviderSecrets& secrets) {
    w.begin_object();
    for (const auto& [id, key] : secrets) w.member(id, key.view());  // std::map: byte order
    w.end_object();
}

}  // namespace detail

ProviderResult<ProviderConnectionsDocument> load_provider_connections(LocalStore* store, std::string_view account) {
    auto stored = TRY(read_record(store, provider_store_key(kConnectionsPrefix, account)));
    if (stored) {
        auto bytes = storage::decode_store_ciphertext(stored->ciphertextBase64);
        base::wipe(stored->ciphertextBase64);
        if (!bytes) return unavailable();
        std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        auto parsed = base::json::parse(text);
        // text points into these bytes and must not be used from here on. The keys now live in
        // parsed, which is wiped in turn once the document has been read from it, before the
        // result is tested.
        base::wipe(*bytes);
        if (!parsed) return unavailable();
        ProviderConnectionsDocument document;
        auto read = base::json::read(*parsed, document);
        wipe_value(*parsed);
        // A document with another contract version is refused, not replaced, so its content is not
        // lost to a later save.
        if (!read || document.contractVersion != kConnectionsContract) return unavailable();
        return document;
    }

    // Reached only when no document is stored. An old key that is unreadable or malformed makes
    // the whole load fail; with no old key the result is an empty document, which is not written.
    auto legacy = TRY(load_openrouter_key(store, account));
    ProviderConnectionsDocument document;
    if (!legacy) return document;

    // The one-time import of the legacy key.
    std::string now = base::format_rfc3339_millis(base::SystemClock::instance().now_millis());
    document.revision = 1;
    document.connections.push_back({std::string(kImportedConnectionId), std::string(kImportedAlias), "OpenRouter",
                                    "openrouter", std::string(openrouter_api_base_url()), {}, now, now});
    document.secrets.emplace(std::string(kImportedConnectionId), std::move(*legacy));
    // The document is written before the old record is removed. If the write fails, the old key is
    // still there and the next load tries the import again; the other order could lose it.
    TRY(write_provider_connections(store, account, document));
    // Ignored: the document now exists, so the record is never imported again.
    (void)storage::local_store_remove(*store, kProviderNamespace, provider_store_key(kOpenRouterSecretPrefix, account));
    return document;
}

ProviderResult<void> write_provider_connections(LocalStore* store, std::string_view account,
                                                const ProviderConnectionsDocument& document) {
    // The text contains every key of the account, so the writer is told to wipe on growth and
    // hands its result to a wiping buffer.
    base::json::Writer w{base::json::WipeOnGrowth{}};
    base::json::write_value(w, document);
    base::SecureString text = std::move(w).take_secret();
    return write_record(store, provider_store_key(kConnectionsPrefix, account), bytes_of(text.view()));
}

ProviderResult<ProviderConnectionView> save_provider_connection(LocalStore* store, std::string_view account,
                                                                const ProviderConnectionSaveRequest& request) {
    const E invalid = E::ConnectionInvalid;
    // All checks that need only the request come before the load, so an invalid request neither
    // touches the store nor starts an import.
    if (!is_valid_connection_label(request.label)) return base::fail(invalid);
    if (request.presetKind != "custom" && request.presetKind != "openrouter") return base::fail(invalid);
    if (!is_valid_explicit_model_ids(request.explicitModelIds)) return base::fail(invalid);
    std::string_view endpoint = base::trim_white_space(request.endpoint);
    // Only the openrouter preset has a default address; a custom connection without an endpoint
    // goes to the check as it is.
    if (endpoint.empty() && request.presetKind == "openrouter") endpoint = openrouter_api_base_url();
    if (!is_valid_provider_endpoint(endpoint)) return base::fail(invalid);
    while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
    if (request.connectionId && !is_valid_connection_id(*request.connectionId)) return base::fail(invalid);

    ProviderConnectionsDocument document = TRY(load_provider_connections(store, account));
    // The limit applies to new connections only; existing ones can still be changed when the list
    // is full.
    if (!request.connectionId && document.connections.size() >= kMaxConnections) return base::fail(invalid);
    std::string now = base::format_rfc3339_millis(base::SystemClock::instance().now_millis());

    std::string id;
    if (!request.connectionId) {
        // A new connection can't be saved without a key; this check also allows the dereference of
        // apiKey below.
        TRY(check_key(request.apiKey));
        id = TRY(new_provider_connection_id(store, document));
        std::string alias = std::string(kConnectionAliasPrefix) + id;
        if (has_alias(document, alias)) return unavailable();
        document.secrets.insert_or_assign(id, request.apiKey->clone());
        document.connections.push_back({id, alias, request.label, request.presetKind, std::string(endpoint),
                                        request.explicitModelIds, now, now});
    } else {
        id = *request.connectionId;
        // From here found points into document.connections, so nothing may be added to or removed
        // from that list while it is used.
        auto found = std::ranges::find(document.connections, id, &ProviderConnectionRecord::id);
        if (found == document.connections.end() ||
            std::ranges::find(document.tombstonedAliases, found->alias) != document.tombstonedAliases.end())
            return base::fail(E::ConnectionNotFound);
        bool same_origin = endpoint_origin(found->endpoint) == endpoint_origin(endpoint);
        if (request.apiKey || !same_origin) {
            TRY(check_key(request.apiKey));  // a stored key is never kept for a new origin
            document.secrets.insert_or_assign(id, request.apiKey->clone());
        } else if (!document.secrets.contains(id)) {
            return base::fail(E::CredentialInvalid);
        }
        found->label = request.label;
        found->presetKind = request.presetKind;
        found->endpoint = std::string(endpoint);
        found->explicitModelIds = request.explicitModelIds;
        found->updatedAt = now;
    }

    // The edits so far exist only in this local document. If raising or writing fails they are
    // dropped, and the stored connections and keys stay as they were.
    TRY(raise_revision(document));
    TRY(write_provider_connections(store, account, document));
    // Looked up by id again because the two branches leave no common iterator. The record was just
    // added or found, so the search succeeds.
    auto saved = std::ranges::find(document.connections, id, &ProviderConnectionRecord::id);
    return view_of(*saved, document.revision);
}

ProviderResult<void> remove_provider_connection(LocalStore* store, std::string_view account,
                                                std::string_view connection_id) {
    if (!is_valid_connection_id(connection_id)) return base::fail(E::ConnectionInvalid);
    ProviderConnectionsDocument document = TRY(load_provider_connections(store, account));
    auto found = std::ranges::find(document.connections, connection_id, &ProviderConnectionRecord::id);
    if (found == document.connections.end()) return base::fail(E::ConnectionNotFound);
    // Copied before the erase, which invalidates found; the alias is still needed for the
    // tombstone.
    std::string alias = found->alias;
    document.connections.erase(found);
    // The key goes in the same write as its connection, so none is left without an owner.
    if (auto secret = document.secrets.find(std::string(connection_id)); secret != document.secrets.end())
        document.secrets.erase(secret);
    // The alias is remembered so that has_alias keeps it from being given out again. It is entered
    // once, even if it is already there.
    if (std::ranges::find(document.tombstonedAliases, alias) == document.tombstonedAliases.end())
        document.tombstonedAliases.push_back(alias);
    TRY(raise_revision(document));
    return write_provider_connections(store, account, document);
}

ProviderResult<ProviderConnectionViews> list_provider_connection_views(LocalStore* store, std::string_view account) {
    ProviderConnectionsDocument document = TRY(load_provider_connections(store, account));
    // The revision is returned even for an empty list, so the load command can detect a change
    // that removed the last connection.
    ProviderConnectionViews views{{}, document.revision};
    for (const ProviderConnectionRecord& record : document.connections)
        views.connections.push_back(view_of(record, document.revision));
    return views;
}

ProviderResult<CatalogConnections> load_catalog_connections(LocalStore* store, std::string_view account) {
    ProviderConnectionsDocument document = TRY(load_provider_connections(store, account));
    CatalogConnections inputs;
    for (ProviderConnectionRecord& record : document.connections) {
        // The lookup and the copy of the alias need the record intact, so both come before the
        // moves below. A connection without a stored key is still listed, just without an entry in
        // keysByAlias.
        auto secret = document.secrets.find(record.id);
        // A later connection of the same alias replaces the earlier key, which is wiped.
        if (secret != document.secrets.end()) inputs.keysByAlias.insert_or_assign(record.alias, std::move(secret->second));
        inputs.connections.push_back(
            {std::move(record.id), std::move(record.alias), std::move(record.endpoint), std::move(record.explicitModelIds)});
    }
    return inputs;
}

ProviderResult<std::optional<base::SecureString>> load_openrouter_key(LocalStore* store, std::string_view account) {
    auto key = TRY(read_text_record(store, provider_store_key(kOpenRouterSecretPrefix, account)));
    // A stored key that breaks the format rules is reported as unavailable settings, not as a
    // missing key, so callers don't take it for an account without one.
    if (key && !is_valid_provider_api_key(key->view())) return unavailable();
    return key;
}

ProviderResult<void> save_openrouter_key(LocalStore* store, std::string_view account, std::string_view key) {
    if (!is_valid_provider_api_key(key)) return base::fail(E::CredentialInvalid);
    // Written as a plain record, apart from the connections document. Loading the connections
    // imports it only while that document does not exist.
    return write_record(store, provider_store_key(kOpenRouterSecretPrefix, account), bytes_of(key));
}

ProviderResult<std::optional<std::string>> load_default_route(LocalStore* store, std::string_view account) {
    auto route = TRY(read_text_record(store, provider_store_key(kDefaultRoutePrefix, account)));
    if (!route) return std::optional<std::string>();
    // Routes are checked on reading as well as on saving; a stored text that is no valid route is
    // an error, while no record at all gives an empty optional.
    if (!is_valid_model_route(route->view())) return unavailable();
    return std::optional<std::string>(std::string(route->view()));
}

ProviderResult<void> save_default_route(LocalStore* store, std::string_view account, std::string_view route) {
    // A bad route is the caller's error and gets the model code; the same text found in the store
    // counts as unavailable settings.
    if (!is_valid_model_route(route)) return base::fail(E::ModelUnavailable);
    return write_record(store, provider_store_key(kDefaultRoutePrefix, account), bytes_of(route));
}

// Passing null brings back random ids.
void test_hooks::set_connection_id_source(ConnectionIdSource source) noexcept { g_id_source.store(source); }

}  // namespace providers
