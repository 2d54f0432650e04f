/*
 * Builds and sends authenticated control-plane requests and turns failed replies into a small set
 * of errors. The general GET and POST builders feed one sender, whose refusals are classified by
 * status, code and an accepted message. The defect routes have their own POST path with a stricter
 * refusal form, and share the general classification only for status 401. Accepted texts live in a
 * process-wide table, so an error can carry a view of a message after the reply body is gone. The
 * awaitable forms run the blocking ones through the runtime.
 */
#include "zorva/control_plane/client.hpp"

#include "zorva/base/json_record.hpp"
#include "zorva/base/random.hpp"
#include "zorva/base/runtime.hpp"
#include "zorva/base/text.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace control_plane {

// Unknown fields are ignored, so a reply that carries extra members is still read as a refusal.
constexpr auto json_record(const Refusal*) {
    namespace json = base::json;
    return json::record<Refusal>("struct Refusal", json::field("ok", &Refusal::ok), json::field("code", &Refusal::code),
                                 json::field("message", &Refusal::message))
        .with({.unknown_fields = json::UnknownFields::Ignore});
}

namespace {

using Kind = ControlPlaneError::Kind;

// Views the bytes without copying them, so the text is valid only as long as the buffer behind it.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The stricter form the defect routes answer with: "message" required.
struct StrictRefusal {
    bool ok = false;
    std::string code;
    std::string message;
};

constexpr auto json_record(const StrictRefusal*) {
    namespace json = base::json;
    return json::record<StrictRefusal>("struct ControlPlaneRefusal", json::field("ok", &StrictRefusal::ok),
                                       json::field("code", &StrictRefusal::code),
                                       json::field("message", &StrictRefusal::message))
        .with({.unknown_fields = json::UnknownFields::Ignore});
}

// Walks Unicode scalars, not bytes, so the check sees whole characters in multi-byte text.
bool has_control_character(std::string_view text) {
    for (char32_t c : base::Scalars(text))
        if (base::is_control(c)) return true;
    return false;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// The error body under the 8,192-byte rule: none when it was not read or is larger.
std::optional<std::span<const std::uint8_t>> refusal_body(const net::HttpResponse& response) {
    // A missing body does not end the classification; the status alone then decides the error.
    if (!response.body_read || response.body.size() > kRefusalBodyLimit) return std::nullopt;
    return response.body.view();
}

void set_header(net::HttpRequest& request, std::string name, std::string_view value) {
    request.headers.push_back(net::HttpHeader{std::move(name), base::SecureString(value)});
}

}  // namespace

// Accepts lowercase ASCII letters and underscores only: "github_relogin" passes, while "E401" and
// an empty code fail.
bool is_refusal_code(std::string_view code) {
    if (code.empty() || code.size() > kRefusalCodeMax) return false;
    return std::all_of(code.begin(), code.end(), [](char c) { return c == '_' || (c >= 'a' && c <= 'z'); });
}

// Takes 1 to 64 ASCII letters, digits, dashes or underscores. Line breaks and spaces are thereby
// kept out of the company header on the defect routes.
bool is_valid_identifier(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// A readable record is not enough: "ok" must be false and the code well formed. Otherwise the
// caller gets none, just as for text that does not parse.
std::optional<Refusal> read_refusal(std::span<const std::uint8_t> body) {
    auto parsed = base::json::parse(as_text(body));
    if (!parsed) return std::nullopt;
    Refusal refusal;
    if (!base::json::read_record(*parsed, refusal)) return std::nullopt;
    if (refusal.ok || !is_refusal_code(refusal.code)) return std::nullopt;
    return refusal;
}

// ---- The message table ------------------------------------------------------------------------

std::optional<std::string_view> RefusalMessageTable::accept(std::string_view message) {
    // Trimming comes first, so the same sentence with different outer spaces shares one entry. The
    // length limit counts UTF-16 units of the trimmed text, not bytes.
    std::string_view trimmed = base::trim_white_space(message);
    if (trimmed.empty() || base::utf16_length(trimmed) > kRefusalMessageUnits || has_control_character(trimmed))
        return std::nullopt;
    auto guard = texts_.lock();
    if (!guard) return std::nullopt;
    // The lookup comes before the capacity check, so a full table still accepts texts it knows and
    // refuses only new ones. The returned view leads to the stored string, not to the caller's
    // message.
    for (const std::string& known : **guard)
        if (known == trimmed) return std::string_view(known);
    if ((*guard)->size() >= kRefusalTableCapacity) return std::nullopt;
    return std::string_view((*guard)->emplace_back(trimmed));
}

std::size_t RefusalMessageTable::size() {
    auto guard = texts_.lock();
    // A poisoned lock still gives access to the list, so the count stays readable where accept
    // would return none.
    if (!guard) return std::move(guard.error()).into_inner()->size();
    return (*guard)->size();
}

// Throws while the guard is held, which leaves the lock in its failed state. The exception is
// caught here and does not reach the caller.
void RefusalMessageTable::poison_for_test() {
    try {
        auto guard = texts_.lock();
        throw 0;
    } catch (int) {
    }
}

RefusalMessageTable& refusal_message_table() {
    static RefusalMessageTable* table = new RefusalMessageTable();  // never destroyed: texts outlive everything
    return *table;
}

// The status picks the branch, then the code, then the message. The server's text is used only if
// the table accepted it; where a fixed sentence exists, it stands in for a missing or rejected
// one.
ControlPlaneError github_refusal_message(std::uint16_t status, std::optional<std::span<const std::uint8_t>> body,
                                         RefusalMessageTable& table) {
    std::optional<Refusal> refusal;
    if (body) refusal = read_refusal(*body);
    std::optional<std::string_view> message;
    if (refusal && refusal->message) message = table.accept(*refusal->message);

    // Only "github_relogin" makes a 401 a refusal with a text. Any other code, or no readable
    // body, means unauthorized, and a message sent along is dropped.
    if (status == 401) {
        if (refusal && refusal->code == "github_relogin")
            return ControlPlaneError::refused(message.value_or(kGithubReloginText));
        return ControlPlaneError::unauthorized();
    }
    if (status == 403) {
        // An unreadable body and the code "forbidden" are treated alike, even when "forbidden"
        // comes with a message.
        if (!refusal || refusal->code == "forbidden") return ControlPlaneError::unauthorized();
        if (refusal->code == "installation_access_denied" || refusal->code == "repository_access_denied")
            return ControlPlaneError::refused(message.value_or(kGithubRepositoryAccessText));
        // Any other 403 code needs an accepted message to count as a refusal; without one it falls
        // back to unauthorized.
        if (message) return ControlPlaneError::refused(*message);
        return ControlPlaneError::unauthorized();
    }
    // For other statuses the message decides: a 409 with an accepted text is refused with that
    // text, while a 503 with an HTML body is unavailable.
    if (message) return ControlPlaneError::refused(*message);
    return ControlPlaneError::unavailable();
}

// ---- Request building -------------------------------------------------------------------------

std::string compose_url(std::string_view base, std::string_view path) {
    while (base.ends_with('/')) base.remove_suffix(1);
    std::string url;
    url.reserve(base.size() + path.size());
    url.append(base);
    url.append(path);
    return url;
}

// Builds the W3C trace context header value, in which an all-zero trace or parent id is invalid;
// such ids give none. The result has 55 characters: "00", 32 hex digits, 16 hex digits and "01",
// joined by three dashes.
std::optional<std::string> format_traceparent(std::span<const std::uint8_t, 16> trace_id,
                                              std::span<const std::uint8_t, 8> parent_id) {
    auto all_zero = [](auto bytes) { return std::all_of(bytes.begin(), bytes.end(), [](auto b) { return b == 0; }); };
    if (all_zero(trace_id) || all_zero(parent_id)) return std::nullopt;
    std::string out = "00-";
    for (auto b : trace_id) fmt::format_to(std::back_inserter(out), "{:02x}", b);
    out.push_back('-');
    for (auto b : parent_id) fmt::format_to(std::back_inserter(out), "{:02x}", b);
    out.append("-01");
    return out;
}

void add_traceparent_header(net::HttpRequest& request) {
    std::array<std::uint8_t, 16> trace_id{};
    std::array<std::uint8_t, 8> parent_id{};
    // Tracing is optional: when random bytes cannot be had, the request goes out without the
    // header instead of failing.
    if (!base::random_bytes(trace_id) || !base::random_bytes(parent_id)) return;
    if (auto header = format_traceparent(trace_id, parent_id)) set_header(request, "traceparent", *header);
}

net::HttpRequest build_control_plane_get(std::string_view base, std::string_view path, std::string_view access_token,
                                         std::optional<std::string_view> company_id) {
    net::HttpRequest request;
    request.method = "GET";
    std::string url = compose_url(base, path);
    request.url = base::SecureString(url);
    // The plain string is wiped once the request has its own copy of the address.
    base::wipe(url);
    // The token is appended straight into a SecureString, so no ordinary string holds the full
    // header value here.
    base::SecureString bearer("Bearer ");
    bearer.append(access_token);
    request.headers.push_back(net::HttpHeader{"authorization", std::move(bearer)});
    if (company_id) set_header(request, "x-vorlan-company-id", *company_id);
    add_traceparent_header(request);
    return request;
}

net::HttpRequest build_control_plane_post(std::string_view base, std::string_view path, std::string_view access_token,
                                          std::string_view company_id, std::string_view json_body) {
    // Starts from the GET request, so both methods carry the same authorization, company and trace
    // headers. The company is required here but optional for a GET.
    net::HttpRequest request = build_control_plane_get(base, path, access_token, company_id);
    request.method = "POST";
    set_header(request, "content-type", "application/json");
    request.body = base::SecureString(json_body);
    return request;
}

// ---- Sending ------------------------------------------------------------------------------------

base::Result<base::SecureBytes, ControlPlaneError> send_control_plane_request(const net::HttpClient& client,
                                                                             net::HttpRequest request,
                                                                             std::size_t limit) {
    // These settings replace whatever the caller put in the request. The limit given applies to a
    // success body, while an error body has its own fixed limit.
    request.max_body_bytes = limit;
    request.max_error_body_bytes = kRefusalBodyLimit;
    request.status_only = false;
    auto response = client.send(request);
    if (!response) return base::fail(ControlPlaneError::unavailable());
    if (is_success(response->status)) return std::move(response->body);
    // Clamping keeps the cast from wrapping: 65937 would otherwise become 401 and be read as a
    // rejected session. Negative values become 0 and take the general branch.
    auto status = static_cast<std::uint16_t>(std::clamp<long>(response->status, 0, 65535));
    return base::fail(github_refusal_message(status, refusal_body(*response)));
}

boost::asio::awaitable<base::Result<base::SecureBytes, ControlPlaneError>> send_control_plane_request(
    base::Runtime& runtime, std::shared_ptr<net::HttpClient> client, net::HttpRequest request, std::size_t limit) {
    // The lambda borrows the client and request from this coroutine's frame, which lives until the
    // await completes. It moves the request out, so it can run only once.
    auto outcome = co_await runtime.run_waiting(
        base::Waits::network, [&]() { return send_control_plane_request(*client, std::move(request), limit); });
    // The outer result reports whether the blocking work ran at all; the inner one, returned
    // below, is the request's own outcome.
    if (!outcome) co_return base::fail(ControlPlaneError::unavailable());
    co_return std::move(*outcome);
}

boost::asio::awaitable<base::Result<base::SecureBytes, ControlPlaneError>> get_control_plane(
    base::Runtime& runtime, std::shared_ptr<net::HttpClient> client, std::string_view base, std::string_view path,
    std::string_view access_token, std::optional<std::string_view> company_id, std::size_t limit) {
    net::HttpRequest request = build_control_plane_get(base, path, access_token, company_id);
    co_return co_await send_control_plane_request(runtime, std::move(client), std::move(request), limit);
}

// ---- The defect routes ------------------------------------------------------------------------------

std::string_view route_path(DefectRoute route) {
    switch (route) {
        case DefectRoute::List: return "/defects/list";
        case DefectRoute::Get: return "/defects/get";
        case DefectRoute::Result: return "/defects/result";
        case DefectRoute::Dismiss: return "/defects/dismiss";
    }
    // Reached only by a value outside the enumeration. With no default case above, a compiler can
    // warn when a new route is left out.
    return "/defects/list";
}

namespace {

ControlPlanePostError post_error(ControlPlanePostError::Kind kind) { return ControlPlanePostError{kind, {}, {}}; }

// Any reply that does not meet the strict form becomes unavailable, whatever its status. Only 401
// is handled apart, since there even an unreadable body means that the session was rejected.
ControlPlanePostError classify_post_refusal(const net::HttpResponse& response) {
    using PK = ControlPlanePostError::Kind;
    if (response.status == 401) {
        ControlPlaneError classified = github_refusal_message(401, refusal_body(response));
        // For status 401 the shared classification gives Refused only for "github_relogin", so the
        // code can be written out here. The message is the accepted text or the fixed sentence.
        if (classified.kind == Kind::Refused)
            return ControlPlanePostError{PK::Refused, "github_relogin", std::string(classified.message)};
        return post_error(PK::SessionRejected);
    }
    if (!response.body_read) return post_error(PK::Unavailable);
    auto parsed = base::json::parse(as_text(response.body.view()));
    if (!parsed) return post_error(PK::Unavailable);
    StrictRefusal refusal;
    // The order matters: the fields are looked at only after the record has been read
    // successfully.
    bool well_formed = base::json::read_record(*parsed, refusal) && !refusal.ok && is_refusal_code(refusal.code);
    std::string_view trimmed = base::trim_white_space(refusal.message);
    // The limit is measured on the trimmed text, so "  No access  " counts as 9 units, and a
    // message of spaces alone is refused as empty.
    well_formed = well_formed && !trimmed.empty() && base::utf16_length(trimmed) <= kRefusalMessageUnits;
    if (!well_formed) return post_error(PK::Unavailable);
    // The trimmed view points into refusal.message and must not be used after this move. The
    // message is passed on as received, with its outer spaces.
    return ControlPlanePostError{PK::Refused, std::move(refusal.code), std::move(refusal.message)};
}

}  // namespace

base::Result<base::SecureBytes, ControlPlanePostError> post_control_plane_json(const net::HttpClient& client,
                                                                              const PostCredentials& session,
                                                                              const base::json::Value& body,
                                                                              DefectRoute route) {
    using PK = ControlPlanePostError::Kind;
    // Both checks come before the request is built, so a bad body or unusable session causes no
    // network traffic. The body is checked first and decides the error when both are bad.
    if (!body.is_object()) return base::fail(post_error(PK::BodyNotObject));
    // Trimming serves only to catch a blank token; the header below carries the token as given.
    if (base::trim_white_space(session.access_token).empty() || !is_valid_identifier(session.company_id))
        return base::fail(post_error(PK::SessionRejected));

    net::HttpRequest request;
    request.method = "POST";
    std::string url = compose_url(session.control_plane_url, route_path(route));
    request.url = base::SecureString(url);
    base::SecureString bearer("Bearer ");
    bearer.append(session.access_token);
    request.headers.push_back(net::HttpHeader{"authorization", std::move(bearer)});
    set_header(request, "x-vorlan-company-id", session.company_id);
    set_header(request, "content-type", "application/json");
    add_traceparent_header(request);
    std::string text = base::json::write(body);
    request.body = base::SecureString(text);
    // The serialised body is wiped as soon as the request holds its own copy.
    base::wipe(text);
    request.max_body_bytes = kDefectBodyLimit;
    // Refusals may be as large as successful replies here, but a 401 body over 8,192 bytes is
    // still ignored by refusal_body.
    request.max_error_body_bytes = kDefectBodyLimit;

    auto response = client.send(request);
    if (!response) return base::fail(post_error(PK::Unavailable));
    if (is_success(response->status)) return std::move(response->body);
    return base::fail(classify_post_refusal(*response));
}

boost::asio::awaitable<base::Result<base::SecureBytes, ControlPlanePostError>> post_control_plane_json(
    base::Runtime& runtime, std::shared_ptr<net::HttpClient> client, const PostCredentials& session,
    const base::json::Value& body, DefectRoute route) {
    // The session and body are references held across the await, so the caller must keep both
    // alive until it completes. The client is held by this coroutine's own shared pointer.
    auto outcome =
        co_await runtime.run_waiting(base::Waits::network, [&]() { return post_control_plane_json(*client, session, body, route); });
    if (!outcome) co_return base::fail(post_error(ControlPlanePostError::Kind::Unavailable));
    co_return std::move(*outcome);
}

}  // namespace control_plane
