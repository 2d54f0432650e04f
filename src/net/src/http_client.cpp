#include "zorva/net/http_client.hpp"

#include "zorva/base/text.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

namespace net {
namespace {

// libcurl's own memory: the request it assembles (headers and a small body in one block),
// its download buffer and its header buffer all hold tokens for a while. Every block it
// gives back is zeroed first, and a block that grows moves through a fresh one so that the
// old one is zeroed too.
void wiping_free(void* block) {
    if (!block) return;
    base::secure_zero(block, ::malloc_usable_size(block));
    std::free(block);
}

void* wiping_malloc(size_t size) { return std::malloc(size); }

void* wiping_realloc(void* block, size_t size) {
    if (!block) return std::malloc(size);
    std::size_t old = ::malloc_usable_size(block);
    if (size <= old && size != 0) return block;
    void* grown = std::malloc(size ? size : 1);
    if (!grown) return nullptr;
    std::memcpy(grown, block, std::min(old, size));
    wiping_free(block);
    return grown;
}

char* wiping_strdup(const char* text) {
    std::size_t size = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(std::malloc(size));
    if (copy) std::memcpy(copy, text, size);
    return copy;
}

void* wiping_calloc(size_t count, size_t size) { return std::calloc(count, size); }

std::once_flag g_curl_init;
CURLcode g_curl_init_result = CURLE_OK;

bool curl_ready() {
    std::call_once(g_curl_init, [] {
        g_curl_init_result = curl_global_init_mem(CURL_GLOBAL_DEFAULT, wiping_malloc, wiping_free, wiping_realloc,
                                                  wiping_strdup, wiping_calloc);
    });
    return g_curl_init_result == CURLE_OK;
}

// TLS keeps the last decrypted record in its read buffer until the next one overwrites it:
// a token reply would stay there for as long as the connection's memory is not reused.
CURLcode cleanse_plaintext(CURL*, void* ssl_ctx, void*) {
    SSL_CTX_set_options(static_cast<SSL_CTX*>(ssl_ctx), SSL_OP_CLEANSE_PLAINTEXT);
    return CURLE_OK;
}

int abandon_check(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* abandon = static_cast<const std::atomic<bool>*>(user);
    return abandon->load() ? 1 : 0;
}

struct CurlEasy {
    CURL* handle = curl_easy_init();
    ~CurlEasy() {
        if (handle) curl_easy_cleanup(handle);
    }
};

struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    bool add(const char* line) {
        curl_slist* next = curl_slist_append(list, line);
        if (!next) return false;
        list = next;
        return true;
    }
};

// What the callbacks learn while the reply streams in.
struct Transfer {
    const HttpRequest* request = nullptr;
    long status = 0;
    bool head_done = false;
    std::size_t cap = 0;
    bool success_status = false;
    bool too_large = false;     // a 2xx body over its cap: the request fails
    bool stopped_early = false; // a non-2xx body not wanted or over its cap: not a failure
    HttpResponse response;
};

bool is_success(long status) { return status >= 200 && status <= 299; }

// Called once the head of the final reply is complete (interim 1xx heads are skipped). A
// head without a status we can read stops the transfer without a reply: it is a failure.
bool on_head_complete(Transfer& t, CURL* curl) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return true;
    if (status < 200 || status > 599) return false;
    t.status = status;
    t.head_done = true;
    t.success_status = is_success(status);
    t.cap = t.success_status ? t.request->max_body_bytes : t.request->max_error_body_bytes;
    if (t.request->status_only) {
        t.stopped_early = true;
        return false;
    }
    curl_off_t declared = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    bool declared_too_large = declared >= 0 && static_cast<unsigned long long>(declared) > t.cap;
    if (t.success_status && declared_too_large) {
        t.too_large = true;
        return false;
    }
    if (!t.success_status && (t.cap == 0 || declared_too_large)) {
        t.stopped_early = true;
        return false;
    }
    return true;
}

struct HeaderContext {
    Transfer* transfer;
    CURL* curl;
};

size_t header_callback(char* data, size_t size, size_t count, void* user) {
    auto* ctx = static_cast<HeaderContext*>(user);
    size_t length = size * count;
    std::string_view line(data, length);
    if (line == "\r\n" || line == "\n") {
        if (!on_head_complete(*ctx->transfer, ctx->curl)) return 0;
    }
    return length;
}

size_t write_callback(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t length = size * count;
    if (t->response.body.size() + length > t->cap) {
        if (t->success_status)
            t->too_large = true;
        else
            t->stopped_early = true;
        return 0;  // abandons the transfer
    }
    t->response.body.append(data, length);
    return length;
}

base::Result<void, HttpError> check_request(const HttpRequest& request) {
    auto invalid = [](std::string_view what) {
        return base::fail(HttpError{HttpErrorKind::InvalidRequest, std::string(what)});
    };
    if (request.url.empty() || has_header_breaking_byte(request.url.view())) return invalid("invalid request URL");
    if (!request.url.view().starts_with("https://")) return invalid("only https URLs are allowed");
    if (request.method.empty() || has_header_breaking_byte(request.method) ||
        request.method.find(' ') != std::string::npos)
        return invalid("invalid request method");
    for (const auto& header : request.headers) {
        if (header.name.empty() || has_header_breaking_byte(header.name) ||
            header.name.find(':') != std::string::npos || header.name.find(' ') != std::string::npos)
            return invalid("invalid header name");
        if (has_header_breaking_byte(header.value.view())) return invalid("invalid header value");
    }
    return {};
}

template <class T>
bool set(CURL* curl, CURLoption option, T value) {
    return curl_easy_setopt(curl, option, value) == CURLE_OK;
}

bool names_content_type(const HttpRequest& request) {
    for (const auto& header : request.headers)
        if (base::ascii_lowercase(header.name) == "content-type") return true;
    return false;
}

std::string first_set(const char* preferred, const char* other) {
    for (const char* name : {preferred, other}) {
        const char* value = std::getenv(name);
        if (value && *value) return value;
    }
    return {};
}

}  // namespace

ProxySettings proxy_from_environment() {
    return ProxySettings{first_set("https_proxy", "HTTPS_PROXY"), first_set("no_proxy", "NO_PROXY")};
}

bool has_header_breaking_byte(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

base::Result<std::shared_ptr<HttpClient>, HttpError> HttpClient::create(HttpClientOptions options) {
    if (!curl_ready()) return base::fail(HttpError{HttpErrorKind::Transport, "the HTTP library did not start"});
    if (options.connect_timeout.count() <= 0 || options.total_timeout.count() <= 0)
        return base::fail(HttpError{HttpErrorKind::InvalidRequest, "time-outs must be positive"});
    CurlEasy probe;
    if (!probe.handle) return base::fail(HttpError{HttpErrorKind::Transport, "the HTTP library did not start"});
    if (!options.proxy) options.proxy = proxy_from_environment();
    if (has_header_breaking_byte(options.proxy->https_proxy) || has_header_breaking_byte(options.proxy->no_proxy))
        return base::fail(HttpError{HttpErrorKind::InvalidRequest, "invalid proxy setting"});
    auto client = std::shared_ptr<HttpClient>(new HttpClient(std::move(options)));
    client->no_proxy_ = NoProxyList::parse(client->options_.proxy->no_proxy);
    return client;
}

HttpClient::~HttpClient() = default;

base::Result<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request) const {
    TRY(check_request(request));
    CurlEasy easy;
    CURL* curl = easy.handle;
    if (!curl) return base::fail(HttpError{HttpErrorKind::Transport, "the HTTP library did not start"});

    Transfer transfer;
    transfer.request = &request;
    HeaderContext header_ctx{&transfer, curl};

    HeaderList headers;
    // libcurl would add "Accept: */*", for larger bodies "Expect: 100-continue", and for any
    // body "Content-Type: application/x-www-form-urlencoded"; the services are sent only
    // the headers their callers name.
    bool headers_ok = headers.add("Accept:") && headers.add("Expect:");
    if (!names_content_type(request)) headers_ok = headers_ok && headers.add("Content-Type:");
    for (const auto& header : request.headers) {
        // "Name;" is libcurl's spelling of a header with an empty value.
        base::SecureString line(header.name);
        line.append(header.value.empty() ? std::string_view(";") : std::string_view(": "));
        line.append(header.value.view());
        headers_ok = headers_ok && headers.add(line.c_str());
    }
    if (!headers_ok) return base::fail(HttpError{HttpErrorKind::Transport, "out of memory for headers"});

    bool ok = set(curl, CURLOPT_URL, request.url.c_str()) && set(curl, CURLOPT_NOSIGNAL, 1L) &&
              set(curl, CURLOPT_PROTOCOLS_STR, "https") && set(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https") &&
              set(curl, CURLOPT_FOLLOWLOCATION, 0L) && set(curl, CURLOPT_SSL_VERIFYPEER, 1L) &&
              set(curl, CURLOPT_SSL_VERIFYHOST, 2L) &&
              set(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count())) &&
              set(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout.count())) &&
              set(curl, CURLOPT_HTTPHEADER, headers.list) && set(curl, CURLOPT_HEADERFUNCTION, header_callback) &&
              set(curl, CURLOPT_HEADERDATA, &header_ctx) && set(curl, CURLOPT_WRITEFUNCTION, write_callback) &&
              set(curl, CURLOPT_WRITEDATA, &transfer) && set(curl, CURLOPT_ACCEPT_ENCODING, static_cast<char*>(nullptr));
    if (options_.ca_file)
        ok = ok && set(curl, CURLOPT_CAINFO, options_.ca_file->c_str()) &&
             set(curl, CURLOPT_PROXY_CAINFO, options_.ca_file->c_str());
    ok = ok && set(curl, CURLOPT_SSL_CTX_FUNCTION, cleanse_plaintext);
    if (request.abandon)
        ok = ok && set(curl, CURLOPT_NOPROGRESS, 0L) && set(curl, CURLOPT_XFERINFOFUNCTION, abandon_check) &&
             set(curl, CURLOPT_XFERINFODATA, static_cast<const void*>(request.abandon.get()));
    // The proxy is always named ("" for none) and libcurl's own no_proxy list is always
    // empty, so libcurl never reads the environment or applies its reading of no_proxy:
    // whether this request goes through the proxy is decided here.
    const ProxySettings& proxy = *options_.proxy;
    bool direct = proxy.https_proxy.empty();
    if (!direct && !no_proxy_.empty()) {
        auto target = url_host_and_port(request.url.view());
        direct = target && no_proxy_.bypasses(target->first, target->second);
    }
    ok = ok && set(curl, CURLOPT_PROXY, direct ? "" : proxy.https_proxy.c_str()) && set(curl, CURLOPT_NOPROXY, "") &&
         set(curl, CURLOPT_HTTPPROXYTUNNEL, 1L) &&
         set(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) && set(curl, CURLOPT_PROXY_SSL_VERIFYPEER, 1L) &&
         set(curl, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    // A body is sent with whatever method it comes with; a POST without one still declares
    // "Content-Length: 0". libcurl's own method for a body is POST, so any other method
    // (a GET with a body too) is named explicitly.
    if (request.body || request.method == "POST") {
        static constexpr char kEmpty[] = "";
        const char* bytes = request.body ? request.body->c_str() : kEmpty;
        curl_off_t size = request.body ? static_cast<curl_off_t>(request.body->size()) : 0;
        ok = ok && set(curl, CURLOPT_POSTFIELDSIZE_LARGE, size) && set(curl, CURLOPT_POSTFIELDS, bytes);
        if (request.method != "POST") ok = ok && set(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method != "GET") {
        ok = ok && set(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (!ok) return base::fail(HttpError{HttpErrorKind::Transport, "the HTTP request could not be set up"});

    CURLcode code = curl_easy_perform(curl);
    if (code == CURLE_ABORTED_BY_CALLBACK && request.abandon && request.abandon->load())
        return base::fail(HttpError{HttpErrorKind::Transport, "the request was abandoned"});
    if (transfer.too_large) return base::fail(HttpError{HttpErrorKind::BodyTooLarge, "reply body too large"});
    if (code == CURLE_OPERATION_TIMEDOUT)
        return base::fail(HttpError{HttpErrorKind::TimedOut, "the request timed out"});
    if (code != CURLE_OK && !(transfer.stopped_early && transfer.head_done)) {
        return base::fail(HttpError{HttpErrorKind::Transport, fmt::format("request failed: {}", curl_easy_strerror(code))});
    }
    if (!transfer.head_done) return base::fail(HttpError{HttpErrorKind::Transport, "no reply head"});
    transfer.response.status = transfer.status;
    if (transfer.stopped_early) {
        transfer.response.body.clear();
        transfer.response.body_read = false;
    }
    return std::move(transfer.response);
}

}  // namespace net
