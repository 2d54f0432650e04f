// The provider catalog: the models of the user's connections. Explicit model ids need no
// network; a connection with a base URL and a key but no ids is asked for its models at
// <base>/models with its own key, and nowhere else. The one mode that goes online. All the
// connections are asked at once, each within its own bound, so that a provider that is slow
// or never answers costs the catalog its own models and nothing else.
#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <set>

#include "modes.hpp"
#include "records.hpp"
#include "zorva/base/text.hpp"
#include "zorva/base/validators.hpp"

namespace sidecar {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kModelsKept = 1'000;
constexpr std::size_t kBodyCap = 4 * 1024 * 1024;
constexpr std::chrono::milliseconds kRequestBudget{8'000};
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
    decltype(&curl_easy_init) easy_init;
    decltype(&curl_easy_setopt) easy_setopt;
    decltype(&curl_easy_getinfo) easy_getinfo;
    decltype(&curl_easy_cleanup) easy_cleanup;
    decltype(&curl_slist_append) slist_append;
    decltype(&curl_slist_free_all) slist_free_all;
    decltype(&curl_multi_init) multi_init;
    decltype(&curl_multi_setopt) multi_setopt;
    decltype(&curl_multi_add_handle) multi_add_handle;
    decltype(&curl_multi_remove_handle) multi_remove_handle;
    decltype(&curl_multi_perform) multi_perform;
    decltype(&curl_multi_poll) multi_poll;
    decltype(&curl_multi_info_read) multi_info_read;
    decltype(&curl_multi_cleanup) multi_cleanup;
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
        bool ok = bind(library, "curl_global_init", c.global_init) && bind(library, "curl_easy_init", c.easy_init) &&
                  bind(library, "curl_easy_setopt", c.easy_setopt) &&
                  bind(library, "curl_easy_getinfo", c.easy_getinfo) &&
                  bind(library, "curl_easy_cleanup", c.easy_cleanup) &&
                  bind(library, "curl_slist_append", c.slist_append) &&
                  bind(library, "curl_slist_free_all", c.slist_free_all) &&
                  bind(library, "curl_multi_init", c.multi_init) && bind(library, "curl_multi_setopt", c.multi_setopt) &&
                  bind(library, "curl_multi_add_handle", c.multi_add_handle) &&
                  bind(library, "curl_multi_remove_handle", c.multi_remove_handle) &&
                  bind(library, "curl_multi_perform", c.multi_perform) &&
                  bind(library, "curl_multi_poll", c.multi_poll) &&
                  bind(library, "curl_multi_info_read", c.multi_info_read) &&
                  bind(library, "curl_multi_cleanup", c.multi_cleanup);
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

// Where a connection's models are asked for: <base>/models, the base read as the program's
// settings read it and written as that reading gives it (so "HTTP://LOCALHOST:8080/v1" is
// asked at "http://localhost:8080/v1/models"); none for a base they would not store.
std::optional<std::string> models_url(std::string_view base) {
    auto url = base::parse_provider_endpoint(base);
    if (!url) return std::nullopt;
    std::string text = url->href();
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text + "/models";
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

// One GET of a connection's models with its own key.
struct Fetch {
    std::string url;
    const std::string* key = nullptr;
    std::optional<std::string> body;  // a 200 within the cap, once done
};

struct Transfer {
    Fetch* fetch = nullptr;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::string authorization;
    Body body;
    bool done = false;
    CURLcode result = CURLE_OK;
};

CURL* start_transfer(const Curl& lib, Transfer& t, Clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0 || !is_header_safe_key(*t.fetch->key)) return nullptr;
    const long budget = static_cast<long>(std::min(left, kRequestBudget).count());
    CURL* curl = lib.easy_init();
    if (!curl) return nullptr;
    t.authorization = "Authorization: Bearer " + *t.fetch->key;
    t.headers = lib.slist_append(nullptr, t.authorization.c_str());
    t.headers = lib.slist_append(t.headers, "Accept: application/json");
    lib.easy_setopt(curl, CURLOPT_URL, t.fetch->url.c_str());
    lib.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    lib.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    lib.easy_setopt(curl, CURLOPT_PROXY, "");
    lib.easy_setopt(curl, CURLOPT_NOPROXY, "*");
    lib.easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    lib.easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    lib.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // A fetch given up while its name lookup is still running (at its own bound or the
    // catalog's) would otherwise wait for the lookup thread to return, which a stalled
    // resolver never does: the lookup is left to end on its own instead. Without the
    // setting nothing bounds the fetch, so it is not made.
    if (lib.easy_setopt(curl, CURLOPT_QUICK_EXIT, 1L) != CURLE_OK) {
        lib.easy_cleanup(curl);
        return nullptr;
    }
    // Each connection on its own socket: a provider that stalls one holds up no other.
    lib.easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    lib.easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    lib.easy_setopt(curl, CURLOPT_TIMEOUT_MS, budget);
    lib.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, budget);
    lib.easy_setopt(curl, CURLOPT_HTTPHEADER, t.headers);
    lib.easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
    lib.easy_setopt(curl, CURLOPT_WRITEDATA, &t.body);
    t.easy = curl;
    return curl;
}

// Every fetch at once, each within its own bound (8 s, and never past END): TLS verified,
// no redirect followed, no proxy. A fetch gets its body only for a 200 within the cap.
void fetch_all(std::vector<Fetch>& fetches, Clock::time_point end) {
    const Curl* lib = curl_library();
    if (!lib || fetches.empty()) return;
    CURLM* multi = lib->multi_init();
    if (!multi) return;
    lib->multi_setopt(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
    std::vector<Transfer> transfers(fetches.size());
    for (std::size_t i = 0; i < fetches.size(); ++i) {
        transfers[i].fetch = &fetches[i];
        if (CURL* easy = start_transfer(*lib, transfers[i], end); easy && lib->multi_add_handle(multi, easy) != CURLM_OK) {
            lib->easy_cleanup(easy);
            transfers[i].easy = nullptr;
        }
    }
    for (int running = 1; running > 0;) {
        if (lib->multi_perform(multi, &running) != CURLM_OK) break;
        int queued = 0;
        while (CURLMsg* message = lib->multi_info_read(multi, &queued)) {
            if (message->msg != CURLMSG_DONE) continue;
            for (Transfer& t : transfers)
                if (t.easy == message->easy_handle) {
                    t.done = true;
                    t.result = message->data.result;
                }
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (running == 0 || left.count() <= 0) break;
        if (lib->multi_poll(multi, nullptr, 0, static_cast<int>(std::min<long long>(left.count(), 1'000)), nullptr) !=
            CURLM_OK)
            break;
    }
    for (Transfer& t : transfers) {
        if (t.easy) {
            long status = 0;
            if (t.done) lib->easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
            lib->multi_remove_handle(multi, t.easy);
            lib->easy_cleanup(t.easy);
            if (t.done && t.result == CURLE_OK && !t.body.overflow && status == 200)
                t.fetch->body = std::move(t.body.bytes);
        }
        if (t.headers) lib->slist_free_all(t.headers);
        std::fill(t.authorization.begin(), t.authorization.end(), '\0');
    }
    lib->multi_cleanup(multi);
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

    // What each connection gives, in order: its explicit ids, or the listing of one fetch.
    struct Source {
        std::string provider;
        std::vector<std::string> credentials;
        const std::vector<std::string>* explicitIds = nullptr;
        std::optional<std::size_t> fetch;
    };
    std::vector<Source> sources;
    std::vector<Fetch> fetches;
    bool openrouter_connection = false;
    const std::vector<CatalogConnection> none;
    for (const CatalogConnection& connection : request->connections ? *request->connections : none) {
        std::string stem = env_stem(connection.alias);
        openrouter_connection = openrouter_connection || connection.alias == "openrouter";
        std::string key_name = stem + "_API_KEY";
        Source source{connection.alias, {}, nullptr, std::nullopt};
        if (is_env_name(key_name)) source.credentials.push_back(key_name);
        if (!connection.explicitModelIds.empty()) {
            source.explicitIds = &connection.explicitModelIds;
        } else {
            const std::string* key = find_key(keys, key_name);
            const std::string* base = find_key(keys, stem + "_BASE_URL");
            auto url = key && base ? models_url(*base) : std::nullopt;
            if (!url) continue;
            source.fetch = fetches.size();
            fetches.push_back(Fetch{std::move(*url), key, std::nullopt});
        }
        sources.push_back(std::move(source));
    }
    // The legacy OpenRouter key, when no connection carries it.
    if (const std::string* key = find_key(keys, "OPENROUTER_API_KEY"); key && !openrouter_connection) {
        const std::string* setting = find_key(keys, std::string(kOpenRouterBaseSetting));
        if (auto url = models_url(setting ? std::string_view(*setting) : kOpenRouterBase)) {
            sources.push_back(Source{"openrouter", {"OPENROUTER_API_KEY"}, nullptr, fetches.size()});
            fetches.push_back(Fetch{std::move(*url), key, std::nullopt});
        }
    }
    fetch_all(fetches, end);

    Catalog catalog;
    for (const Source& source : sources) {
        if (source.explicitIds) {
            for (const std::string& model : *source.explicitIds)
                catalog.add(Catalog::model(source.provider, model, model, source.credentials));
        } else if (const std::optional<std::string>& body = fetches[*source.fetch].body) {
            catalog.add_listing(source.provider, *body, source.credentials);
        }
    }
    return json::to_json(CatalogReply{request->contractVersion, request->requestId, "ready", std::move(catalog.models),
                                      std::nullopt, std::string("unavailable")});
}

}  // namespace sidecar
