#pragma once
// The authenticated calls of the native side to the issuer and the control plane: URL
// composition, the bearer and company headers, a fresh trace context per request, bounded
// bodies, and the refusal bodies read into a small closed set of errors.
//
//   auto body = co_await control_plane::get_control_plane(runtime, rt.http, rt.issuer,
//                                                         "/zorva/companies", token, {}, 65536);
//
// The request functions without an awaitable block on the HTTP client: run them on the
// blocking pool (the awaitable forms do that).
#include "zorva/base/json.hpp"
#include "zorva/base/result.hpp"
#include "zorva/base/secure.hpp"
#include "zorva/net/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zorva/base/guarded.hpp"

namespace base {
class Runtime;
}

namespace control_plane {

inline constexpr std::size_t kRefusalBodyLimit = 8192;
inline constexpr std::size_t kDefectBodyLimit = 983040;
inline constexpr std::size_t kRefusalCodeMax = 64;
inline constexpr std::size_t kRefusalMessageUnits = 4096;
inline constexpr std::size_t kRefusalTableCapacity = 64;

inline constexpr std::string_view kGithubReloginText =
    "Your GitHub sign-in has expired. Reconnect GitHub in Vorlan Zorva, then try again.";
inline constexpr std::string_view kGithubRepositoryAccessText =
    "Your GitHub account can\u2019t access this repository. Ask for access or connect another repository.";

// The failure of a request. A Refused message lives for the rest of the process (the
// message table never frees its texts), so errors are copied freely.
struct ControlPlaneError {
    enum class Kind : std::uint8_t { Unauthorized, Refused, Unavailable };
    Kind kind = Kind::Unavailable;
    std::string_view message;  // Refused only

    static ControlPlaneError unauthorized() { return {Kind::Unauthorized, {}}; }
    static ControlPlaneError refused(std::string_view text) { return {Kind::Refused, text}; }
    static ControlPlaneError unavailable() { return {Kind::Unavailable, {}}; }
    friend bool operator==(const ControlPlaneError&, const ControlPlaneError&) = default;
};

// The explanation body of a non-2xx answer.
struct Refusal {
    bool ok = false;
    std::string code;
    std::optional<std::string> message;
};

// The body read as a Refusal that counts as one ("ok" false, code of 1 to 64 of '_' and
// 'a'..'z'); anything else is none.
[[nodiscard]] std::optional<Refusal> read_refusal(std::span<const std::uint8_t> body);
[[nodiscard]] bool is_refusal_code(std::string_view code);

// Company ids and the agent runtime's own identifiers: 1 to 64 of A-Z a-z 0-9 '-' '_'.
[[nodiscard]] bool is_valid_identifier(std::string_view text);

// The accepted server messages: at most 64 distinct texts, each stored once and kept for
// the life of the process. One process-wide table serves the client; tests make their own.
class RefusalMessageTable {
public:
    // The stored text equal to the trimmed message, storing it when there is room; none when
    // the message is blank, too long, holds a control character, the table is full, or an
    // earlier holder of the table failed.
    [[nodiscard]] std::optional<std::string_view> accept(std::string_view message);
    [[nodiscard]] std::size_t size();
    // Marks the table as failed, as a holder that threw while holding it would.
    void poison_for_test();

private:
    base::Guarded<std::deque<std::string>> texts_;  // a deque keeps its elements in place
};

[[nodiscard]] RefusalMessageTable& refusal_message_table();

// The classification of every non-2xx answer.
[[nodiscard]] ControlPlaneError github_refusal_message(std::uint16_t status,
                                                       std::optional<std::span<const std::uint8_t>> body,
                                                       RefusalMessageTable& table = refusal_message_table());

// base without its trailing '/' characters, then path unchanged.
[[nodiscard]] std::string compose_url(std::string_view base, std::string_view path);

// "00-<32 hex>-<16 hex>-01", or none when either id is all zero.
[[nodiscard]] std::optional<std::string> format_traceparent(std::span<const std::uint8_t, 16> trace_id,
                                                            std::span<const std::uint8_t, 8> parent_id);
// Adds "traceparent" from a fresh draw of the system's random source; nothing when the draw
// fails or comes out all zero.
void add_traceparent_header(net::HttpRequest& request);

// ---- Requests (blocking) ---------------------------------------------------------------------

// Sends a built request; a 2xx body within `limit` is the result.
[[nodiscard]] base::Result<base::SecureBytes, ControlPlaneError> send_control_plane_request(
    const net::HttpClient& client, net::HttpRequest request, std::size_t limit);

// GET base+path with the bearer token, the company header when given, and a trace context.
[[nodiscard]] net::HttpRequest build_control_plane_get(std::string_view base, std::string_view path,
                                                       std::string_view access_token,
                                                       std::optional<std::string_view> company_id);

// POST base+path of a JSON body with the bearer token, the company header and a trace
// context. The caller checks the token and the company id before building it.
[[nodiscard]] net::HttpRequest build_control_plane_post(std::string_view base, std::string_view path,
                                                        std::string_view access_token, std::string_view company_id,
                                                        std::string_view json_body);

// ---- Requests (on the blocking pool) -----------------------------------------------------------

[[nodiscard]] boost::asio::awaitable<base::Result<base::SecureBytes, ControlPlaneError>> send_control_plane_request(
    base::Runtime& runtime, std::shared_ptr<net::HttpClient> client, net::HttpRequest request, std::size_t limit);

[[nodiscard]] boost::asio::awaitable<base::Result<base::SecureBytes, ControlPlaneError>> get_control_plane(
    base::Runtime& runtime, std::shared_ptr<net::HttpClient> client, std::string_view base, std::string_view path,
    std::string_view access_token, std::optional<std::string_view> company_id, std::size_t limit);

// ---- The JSON POST of the defect routes -------------------------------------------------------------

enum class DefectRoute : std::uint8_t { List = 0, Get = 1, Result = 2, Dismiss = 3 };
[[nodiscard]] std::string_view route_path(DefectRoute route);

struct ControlPlanePostError {
    enum class Kind : std::uint8_t { Refused, SessionRejected, BodyNotObject, Unavailable };
    Kind kind = Kind::Unavailable;
    std::string code;     // Refused only
    std::string message;  // Refused only, as sent
    friend bool operator==(const ControlPlanePostError&, const ControlPlanePostError&) = default;
};

// What the POST needs of the session (the view of the current native session).
struct PostCredentials {
    std::string_view control_plane_url;
    std::string_view access_token;
    std::string_view company_id;
};

// Blocking. The raw 2xx body (the caller parses it).
[[nodiscard]] base::Result<base::SecureBytes, ControlPlanePostError> post_control_plane_json(
    const net::HttpClient& client, const PostCredentials& session, const base::json::Value& body, DefectRoute route);

[[nodiscard]] boost::asio::awaitable<base::Result<base::SecureBytes, ControlPlanePostError>> post_control_plane_json(
    base::Runtime& runtime, std::shared_ptr<net::HttpClient> client, const PostCredentials& session,
    const base::json::Value& body, DefectRoute route);

}  // namespace control_plane
