#pragma once
// GitHub setup in the system browser: the account site's root page ("link"), or the GitHub
// App installation page that the control plane names ("install"), checked before it opens.
#include "zorva/auth/runtime.hpp"
#include "zorva/base/json_decode.hpp"
#include "zorva/base/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace control_plane {

inline constexpr std::string_view kInstallTargetPath = "/api/vorlan-auth/github/install-target";
inline constexpr std::size_t kInstallTargetBodyLimit = 16384;
inline constexpr std::string_view kGithubWebHost = "github.com";

inline constexpr std::string_view kGithubNotHere = "GitHub setup is unavailable here.";
inline constexpr std::string_view kGithubSignIn = "Sign in to manage your GitHub connection.";
inline constexpr std::string_view kGithubUnavailable = "GitHub setup is unavailable right now.";
inline constexpr std::string_view kGithubBrowserFailed = "GitHub setup couldn\u2019t open in your browser.";

enum class GithubSetupTarget : std::uint8_t { Link, Install };
constexpr auto json_words(GithubSetupTarget) {
    return base::json::words<GithubSetupTarget>({{"link", GithubSetupTarget::Link},
                                                 {"install", GithubSetupTarget::Install}});
}

struct GithubSetupOpenRequest {
    GithubSetupTarget target = GithubSetupTarget::Link;
};
[[nodiscard]] base::json::Status decode_json(const base::json::Value& value, GithubSetupOpenRequest& out);

// The account site's root for an issuer text ("https://host/api/vorlan-auth" gives
// "https://host/"), built from the text as given; none when the issuer fails its checks.
[[nodiscard]] std::optional<std::string> issuer_origin_url(std::string_view issuer);

// The checked installation address of an install-target reply, as the parser serialises it.
[[nodiscard]] std::optional<std::string> read_install_url(std::span<const std::uint8_t> body);

// The command body: nothing, or one of the four sentences as the rejection.
[[nodiscard]] boost::asio::awaitable<base::Result<void, std::string_view>> github_setup_open(
    auth::AuthRuntimeHandle rt, std::string_view window, GithubSetupOpenRequest request);

}  // namespace control_plane
