/*
 * Gives an AuthError its two spellings, an identifier and a variant name, by using its numeric
 * value as the index into one constant table. Both lookups return views of string literals, so a
 * result stays valid for the whole run. The value has to lie below kAuthErrorCount.
 */
#include "zorva/auth/error.hpp"

#include <array>

namespace auth {
namespace {

struct Names {
    std::string_view identifier;
    std::string_view variant;
};

// Position is the only link to AuthError, so rows must follow its numeric order. A surplus row
// fails to compile; a missing one leaves the last values with empty names.
constexpr std::array<Names, kAuthErrorCount> kNames{{
    {"auth_configuration_invalid", "ConfigurationInvalid"},
    {"auth_randomness_unavailable", "RandomnessUnavailable"},
    {"auth_callback_invalid", "CallbackInvalid"},
    {"auth_callback_state_mismatch", "CallbackStateMismatch"},
    {"auth_callback_rejected", "CallbackRejected"},
    {"auth_token_invalid", "TokenInvalid"},
    {"auth_token_expired", "TokenExpired"},
    {"auth_jwks_unavailable", "JwksUnavailable"},
    {"auth_session_identity_changed", "SessionIdentityChanged"},
    {"auth_session_unavailable", "SessionUnavailable"},
    {"auth_in_progress", "InProgress"},
    {"auth_cancelled", "Cancelled"},
    {"auth_callback_replayed", "CallbackReplayed"},
    {"auth_browser_unavailable", "BrowserUnavailable"},
    {"auth_exchange_failed", "ExchangeFailed"},
    {"auth_refresh_failed", "RefreshFailed"},
    {"auth_revoke_failed", "RevokeFailed"},
    {"auth_custody_unavailable", "CustodyUnavailable"},
    {"company_unavailable", "CompanyUnavailable"},
    {"control_plane_unavailable", "ControlPlaneUnavailable"},
}};

}  // namespace

std::string_view identifier(AuthError error) { return kNames[static_cast<std::size_t>(error)].identifier; }
std::string_view variant_name(AuthError error) { return kNames[static_cast<std::size_t>(error)].variant; }

}  // namespace auth
