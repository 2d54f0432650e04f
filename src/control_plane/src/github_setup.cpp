/*
 * Opens a GitHub setup page in the browser, at one of two addresses. For the Link target the
 * address is the issuer's origin, worked out without a request or a session; otherwise the current
 * session asks the control plane for an install address, which must match one strict form. Both
 * paths end in the same open_browser call. Failures come back as fixed texts, so a caller learns
 * the stage that failed but not the underlying cause.
 */
#include "zorva/control_plane/github_setup.hpp"

#include "zorva/auth/config.hpp"
#include "zorva/auth/session.hpp"
#include "zorva/base/json_record.hpp"
#include "zorva/base/runtime.hpp"
#include "zorva/base/text.hpp"
#include "zorva/base/url.hpp"
#include "zorva/control_plane/client.hpp"

namespace control_plane {
namespace {

namespace json = base::json;

// The order has to match kTags in decode_json, whose index is cast straight to this type:
// "misconfigured" stands at index 1 and becomes Misconfigured.
enum class InstallStatus : std::uint8_t { Ready, Misconfigured, Unavailable };

struct InstallTarget {
    InstallStatus status = InstallStatus::Unavailable;
    std::string install_url;  // Ready only
};

// The members of the variant "ready" (the only one with members of its own); the tag is
// read by decode_json below.
constexpr auto json_record(const InstallTarget*) {
    return json::record<InstallTarget>("struct variant InstallTarget::Ready", json::skipped("status"),
                                       json::field("installUrl", &InstallTarget::install_url))
        .with({.unknown_fields = json::UnknownFields::Ignore, .array_form = false});
}

// Tagged by its member "status", which may stand anywhere among the members.
json::Status decode_json(const json::Value& v, InstallTarget& out) {
    if (!v.is_object()) return base::fail(json::invalid_type(v, "internally tagged enum InstallTarget"));
    const json::Value* tag = v.find("status");
    if (!tag) return base::fail(json::missing_field("status"));
    static constexpr std::array<std::string_view, 3> kTags = {"ready", "misconfigured", "unavailable"};
    std::size_t index = TRY(json::read_word(*tag, kTags, {.object_form = false}));
    out.status = static_cast<InstallStatus>(index);
    // The other two statuses end here without reading any more members, so install_url keeps its
    // previous value, empty in a fresh object.
    if (out.status != InstallStatus::Ready) return {};
    return json::read_record(v, out);
}

struct InstallTargetResponse {
    bool ok = false;
    InstallTarget target;
};

constexpr auto json_record(const InstallTargetResponse*) {
    using R = InstallTargetResponse;
    return json::record<R>("struct InstallTargetResponse", json::field("ok", &R::ok), json::field("target", &R::target))
        .with({.unknown_fields = json::UnknownFields::Ignore});
}

// Allows 1 to 100 characters from a-z, 0-9 and the hyphen: my-app-2 passes, My_App does not. A
// slash or a percent sign fails too, so a name cannot add path segments of its own.
bool is_app_name(std::string_view name) {
    if (name.empty() || name.size() > 100) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

}  // namespace

constexpr auto json_record(const GithubSetupOpenRequest*) {
    return json::record<GithubSetupOpenRequest>("struct GithubSetupOpenRequest",
                                                json::field("target", &GithubSetupOpenRequest::target));
}

json::Status decode_json(const json::Value& value, GithubSetupOpenRequest& out) {
    return json::read_record(value, out);
}

// Cuts the issuer path off the configured text and puts one slash back, leaving scheme and host as
// they were written. Any other part in the address, such as a user name, port, query or fragment,
// gives nullopt.
std::optional<std::string> issuer_origin_url(std::string_view issuer) {
    // Trailing slashes go before parsing, so an issuer written with one or several at its end is
    // treated like one with none.
    std::string_view text = base::trim_white_space(issuer);
    while (text.ends_with('/')) text.remove_suffix(1);
    auto url = base::parse_url(text);
    if (!url) return std::nullopt;
    // The host must contain a dot, which refuses single-word hosts such as localhost.
    bool ok = url->username().empty() && url->password().empty() && !url->query() && !url->fragment() &&
              url->path() == auth::kIssuerPath && url->scheme() == "https" && !url->port() && url->has_host() &&
              url->host().find('.') != std::string_view::npos;
    // The parsed path was compared above, but the cut below works on the raw text. A parser may
    // normalize a path, so the text itself must end in kIssuerPath or the cut would remove the
    // wrong characters.
    if (!ok || !text.ends_with(auth::kIssuerPath)) return std::nullopt;
    std::string root(text.substr(0, text.size() - auth::kIssuerPath.size()));
    root.push_back('/');
    return root;
}

// Gives an address only for an ok reply with status ready whose address passes every check below;
// the other cases all come out as nullopt.
std::optional<std::string> read_install_url(std::span<const std::uint8_t> body) {
    std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    auto reply = json::parse_as<InstallTargetResponse>(text);
    if (!reply || !reply->ok || reply->target.status != InstallStatus::Ready) return std::nullopt;
    auto url = base::parse_url(reply->target.install_url);
    if (!url) return std::nullopt;
    constexpr std::string_view kPrefix = "/apps/";
    constexpr std::string_view kSuffix = "/installations/new";
    std::string path = url->path();
    // The length is tested first because prefix and suffix can share a slash:
    // "/apps/installations/new" has 23 characters and matches both, yet they need 6 + 18 = 24.
    // Without the test the subtraction for the name would wrap below zero.
    if (path.size() < kPrefix.size() + kSuffix.size() || !path.starts_with(kPrefix) || !path.ends_with(kSuffix))
        return std::nullopt;
    bool ok = url->scheme() == "https" && url->host() == kGithubWebHost && !url->port() && url->username().empty() &&
              url->password().empty() && !url->query() && !url->fragment();
    // For "/apps/my-app/installations/new" the path has 30 characters, so 30 - 6 - 18 leaves the 6
    // characters of my-app. A path of exactly 24 gives an empty name, which is_app_name refuses.
    std::string_view name = std::string_view(path).substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size());
    if (!ok || !is_app_name(name)) return std::nullopt;
    // Returns the parsed address written out again, not the reply's text, so the browser gets the
    // form that was checked.
    return url->href();
}

boost::asio::awaitable<base::Result<void, std::string_view>> github_setup_open(auth::AuthRuntimeHandle rt,
                                                                               std::string_view window,
                                                                               GithubSetupOpenRequest request) {
    // Comes before everything else, so a call from another window causes no request and opens no
    // browser.
    if (window != "main") co_return base::fail(kGithubNotHere);
    std::string target;
    if (request.target == GithubSetupTarget::Link) {
        auto issuer = auth::env_or_default(auth::kIssuerVariable, auth::builtin_auth_issuer(), std::nullopt);
        if (!issuer) co_return base::fail(kGithubUnavailable);
        auto root = issuer_origin_url(*issuer);
        if (!root) co_return base::fail(kGithubUnavailable);
        target = std::move(*root);
    } else {
        auto session = co_await auth::current_native_session(*rt);
        if (!session) co_return base::fail(kGithubSignIn);
        auto body = co_await get_control_plane(*rt->async, rt->http, session->control_plane_url, kInstallTargetPath,
                                               session->access_token.view(), std::nullopt, kInstallTargetBodyLimit);
        if (!body) co_return base::fail(kGithubUnavailable);
        auto install = read_install_url(body->view());
        // The address is already an own string in install, so the reply can be emptied before the
        // wait for the browser.
        body->clear();
        if (!install) co_return base::fail(kGithubUnavailable);
        target = std::move(*install);
    }
    // Runs as a waiting task because opening the browser may block. The lambda borrows rt and
    // target from this frame, which stays suspended until the task is done; an unset open_browser
    // yields false.
    auto opened = co_await rt->async->run_waiting(base::Waits::children, [&] { return rt->open_browser && rt->open_browser(target); });
    // Two layers are tested: the task itself may fail to run, or it may run and report that no
    // browser was opened.
    if (!opened || !*opened) co_return base::fail(kGithubBrowserFailed);
    co_return base::Result<void, std::string_view>{};
}

}  // namespace control_plane
