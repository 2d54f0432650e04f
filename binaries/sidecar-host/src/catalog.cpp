// The provider catalog: the models of the user's connections. Explicit model ids need no
// network; a connection with a base URL and a key but no ids is asked for its models at
// <base>/models with its own key, and nowhere else. The one mode that goes online.
#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <set>

#include "modes.hpp"
#include "records.hpp"
#include "zorva/base/text.hpp"

namespace sidecar {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kModelsKept = 1'000;
constexpr std::size_t kBodyCap = 4 * 1024 * 1024;
constexpr std::chrono::milliseconds kRequestBudget{10'000};
constexpr std::chrono::milliseconds kTotalBudget{20'000};
constexpr std::string_view kOpenRouterBase = "https://openrouter.ai/api/v1";
// Where a legacy OpenRouter key alone is taken; the setting moves it (a local stand-in).
constexpr std::string_view kOpenRouterBaseSetting = "VORLAN_ZORVA_OPENROUTER_BASE_URL";
constexpr std::string_view kSource = "native-connection";

// libcurl, loaded when the catalog first needs it: the other modes never go online, and
// linking it would make every start of the host load and relocate it and the thirty
// libraries it needs. It is opened by the absolute path of the system library folder the
// build found it in, under its fixed soname, never looked up along a search path.
struct Curl {
    decltype(&curl_global_init) global_init;
    decltype(&curl_url) url;
    decltype(&curl_url_set) url_set;
    decltype(&curl_url_get) url_get;
    decltype(&curl_url_cleanup) url_cleanup;
    decltype(&curl_free) free;
    decltype(&curl_easy_init) easy_init;
    decltype(&curl_easy_setopt) easy_setopt;
    decltype(&curl_easy_perform) easy_perform;
    decltype(&curl_easy_getinfo) easy_getinfo;
    decltype(&curl_easy_cleanup) easy_cleanup;
    decltype(&curl_slist_append) slist_append;
    decltype(&curl_slist_free_all) slist_free_all;
};

template <class F>
bool bind(void* library, const char* name, F& out) {
    out = reinterpret_cast<F>(::dlsym(library, name));
    return out != nullptr;
}

// Null when the library cannot be loaded or lacks a function: nothing is then fetched.
const Curl* curl_library() {
    static const std::optional<Curl> loaded = []() -> std::optional<Curl> {
        void* library = ::dlopen(ZORVA_LIBCURL_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!library) return std::nullopt;
        Curl c{};
        bool ok = bind(library, "curl_global_init", c.global_init) && bind(library, "curl_url", c.url) &&
                  bind(library, "curl_url_set", c.url_set) && bind(library, "curl_url_get", c.url_get) &&
                  bind(library, "curl_url_cleanup", c.url_cleanup) && bind(library, "curl_free", c.free) &&
                  bind(library, "curl_easy_init", c.easy_init) && bind(library, "curl_easy_setopt", c.easy_setopt) &&
                  bind(library, "curl_easy_perform", c.easy_perform) &&
                  bind(library, "curl_easy_getinfo", c.easy_getinfo) &&
                  bind(library, "curl_easy_cleanup", c.easy_cleanup) &&
                  bind(library, "curl_slist_append", c.slist_append) &&
                  bind(library, "curl_slist_free_all", c.slist_free_all);
        if (!ok || c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return std::nullopt;
        return c;  // the library stays loaded until the process ends
    }();
    return loaded ? &*loaded : nullptr;
}

bool is_route_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '/' || c == ':' || c == '_';
}

bool is_env_name(std::string_view name) {
    if (name.size() < 2 || name.size() > 96 || !(name[0] >= 'A' && name[0] <= 'Z')) return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

bool is_valid_model(const CatalogModel& m) {
    if (m.value.size() > 384 || !m.value.starts_with(m.providerId + "/")) return false;
    if (!std::all_of(m.value.begin(), m.value.end(), is_route_byte)) return false;
    if (m.providerId.empty() || m.providerId.size() > 96 || m.providerId == "vorlan-inference") return false;
    if (m.modelId.empty() || m.modelId.size() > 256 || m.name.empty() || m.name.size() > 256) return false;
    if (m.credentialEnvNames.size() > 8 || !std::all_of(m.credentialEnvNames.begin(), m.credentialEnvNames.end(),
                                                        [](const std::string& n) { return is_env_name(n); }))
        return false;
    if (m.contextWindowTokens && (*m.contextWindowTokens < 1 || *m.contextWindowTokens > 9'007'199'254'740'991ull))
        return false;
    return true;
}

// The alias in capitals with '-' as '_' (the app's own stem rule).
std::string env_stem(std::string_view alias) {
    std::string stem(alias);
    for (char& c : stem) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c == '-') c = '_';
    }
    return stem;
}

// https anywhere; plain http only on the loopback names; no user, password, query or fragment.
bool is_valid_endpoint(const std::string& endpoint) {
    if (endpoint.empty() || endpoint.size() > 512) return false;
    for (unsigned char c : endpoint)
        if (c < 0x21 || c == 0x7f) return false;
    const Curl* curl = curl_library();
    if (!curl) return false;
    CURLU* url = curl->url();
    if (!url) return false;
    bool ok = curl->url_set(url, CURLUPART_URL, endpoint.c_str(), 0) == CURLUE_OK;
    auto part = [&](CURLUPart which) -> std::optional<std::string> {
        char* text = nullptr;
        if (curl->url_get(url, which, &text, 0) != CURLUE_OK || !text) return std::nullopt;
        std::string out(text);
        curl->free(text);
        return out;
    };
    std::optional<std::string> scheme = ok ? part(CURLUPART_SCHEME) : std::nullopt;
    std::optional<std::string> host = ok ? part(CURLUPART_HOST) : std::nullopt;
    ok = ok && scheme && host && !host->empty() && !part(CURLUPART_USER) && !part(CURLUPART_PASSWORD) &&
         !part(CURLUPART_QUERY) && !part(CURLUPART_FRAGMENT);
    if (ok) ok = *scheme == "https" || (*scheme == "http" && (*host == "localhost" || *host == "127.0.0.1" || *host == "[::1]"));
    curl->url_cleanup(url);
    return ok;
}

struct Body {
    std::string bytes;
    bool overflow = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* body = static_cast<Body*>(user);
    std::size_t n = size * count;
    if (body->bytes.size() + n > kBodyCap) {
        body->overflow = true;
        return 0;  // ends the transfer
    }
    body->bytes.append(data, n);
    return n;
}

bool is_header_safe_key(std::string_view key) {
    return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

// GET <base>/models with the connection's own key: TLS verified, no redirect followed, no
// proxy, within what is left of the budget. nullopt for anything but a 200 within the cap.
std::optional<std::string> fetch_models(const std::string& base, const std::string& key, Clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0 || !is_header_safe_key(key)) return std::nullopt;
    long budget = static_cast<long>(std::min(left, kRequestBudget).count());
    const Curl* lib = curl_library();
    if (!lib) return std::nullopt;
    CURL* curl = lib->easy_init();
    if (!curl) return std::nullopt;
    std::string url = base;
    while (!url.empty() && url.back() == '/') url.pop_back();
    url += "/models";
    std::string authorization = "Authorization: Bearer " + key;
    curl_slist* headers = lib->slist_append(nullptr, authorization.c_str());
    headers = lib->slist_append(headers, "Accept: application/json");
    Body body;
    lib->easy_setopt(curl, CURLOPT_URL, url.c_str());
    lib->easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    lib->easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    lib->easy_setopt(curl, CURLOPT_PROXY, "");
    lib->easy_setopt(curl, CURLOPT_NOPROXY, "*");
    lib->easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    lib->easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    lib->easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    lib->easy_setopt(curl, CURLOPT_TIMEOUT_MS, budget);
    lib->easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, budget);
    lib->easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    lib->easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
    lib->easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    CURLcode result = lib->easy_perform(curl);
    long status = 0;
    lib->easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    lib->slist_free_all(headers);
    lib->easy_cleanup(curl);
    std::fill(authorization.begin(), authorization.end(), '\0');
    if (result != CURLE_OK || body.overflow || status != 200) return std::nullopt;
    return std::move(body.bytes);
}

struct Catalog {
    std::vector<CatalogModel> models;
    std::set<std::string> values;

    void add(CatalogModel model) {
        if (models.size() >= kModelsKept || !is_valid_model(model) || !values.insert(model.value).second) return;
        models.push_back(std::move(model));
    }

    static CatalogModel model(const std::string& provider, std::string_view id, std::string_view name,
                              const std::vector<std::string>& credentials) {
        CatalogModel m;
        m.value = provider + "/" + std::string(id);
        m.providerId = provider;
        m.modelId = std::string(id);
        m.name = base::cut_scalars(std::string(name.empty() ? id : name), 256);
        m.source = std::string(kSource);
        m.credentialEnvNames = credentials;
        return m;
    }

    // The models of an OpenAI-style listing: {"data":[{"id":…,"name":…,"context_length":…}]}.
    // Nothing of a listing that is not of that shape is taken.
    void add_listing(const std::string& provider, std::string_view body, const std::vector<std::string>& credentials) {
        auto doc = json::parse(body);
        const json::Value* data = doc && doc->is_object() ? doc->find("data") : nullptr;
        if (!data || !data->is_array()) return;
        for (const json::Value& item : data->as_array()) {
            const json::Value* id = item.is_object() ? item.find("id") : nullptr;
            if (!id || !id->is_string()) continue;
            const json::Value* name = item.find("name");
            CatalogModel m = model(provider, id->as_string(), name && name->is_string() ? name->as_string() : "",
                                   credentials);
            if (const json::Value* context = item.find("context_length"); context && context->is_integer())
                m.contextWindowTokens = context->as_u64();
            add(std::move(m));
        }
    }
};

const std::string* find_key(const KeyVariables& keys, const std::string& name) {
    auto it = keys.find(name);
    return it == keys.end() || it->second.empty() ? nullptr : &it->second;
}

}  // namespace

std::string answer_provider_catalog(const json::Value& v, const KeyVariables& keys) {
    const json::Value* id = v.find("requestId");
    std::string request_id = id && id->is_string() ? id->as_string() : std::string();
    auto request = json::decode<CatalogRequest>(v);
    if (!request) return unavailable_reply(Mode::ProviderCatalog, request_id, mode_spec(Mode::ProviderCatalog).unavailable);
    const Clock::time_point end = Clock::now() + kTotalBudget;

    Catalog catalog;
    bool openrouter_connection = false;
    for (const CatalogConnection& connection : request->connections.value_or(std::vector<CatalogConnection>{})) {
        std::string stem = env_stem(connection.alias);
        openrouter_connection = openrouter_connection || connection.alias == "openrouter";
        std::string key_name = stem + "_API_KEY";
        std::vector<std::string> credentials;
        if (is_env_name(key_name)) credentials.push_back(key_name);
        if (!connection.explicitModelIds.empty()) {
            for (const std::string& model : connection.explicitModelIds)
                catalog.add(Catalog::model(connection.alias, model, model, credentials));
            continue;
        }
        const std::string* key = find_key(keys, key_name);
        const std::string* base = find_key(keys, stem + "_BASE_URL");
        if (!key || !base || !is_valid_endpoint(*base)) continue;
        if (auto body = fetch_models(*base, *key, end)) catalog.add_listing(connection.alias, *body, credentials);
    }
    // The legacy OpenRouter key, when no connection carries it.
    if (const std::string* key = find_key(keys, "OPENROUTER_API_KEY"); key && !openrouter_connection) {
        const std::string* setting = find_key(keys, std::string(kOpenRouterBaseSetting));
        std::string base = setting ? *setting : std::string(kOpenRouterBase);
        if (is_valid_endpoint(base))
            if (auto body = fetch_models(base, *key, end)) catalog.add_listing("openrouter", *body, {"OPENROUTER_API_KEY"});
    }
    return json::to_json(CatalogReply{request->contractVersion, request->requestId, "ready", std::move(catalog.models),
                                      std::nullopt, std::string("unavailable")});
}

}  // namespace sidecar
