#pragma once
// Agent sign-in. Here the agents use the user's own logins of the two agent tools: the
// runtime reports whether those are signed in, and the in-app sign-in (reserved for
// sandboxed projects elsewhere) is refused. Its shared state exists, empty, so that the
// code and cancel commands look it up as they would anywhere.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "zorva/base/json_decode.hpp"
#include "zorva/base/oneshot.hpp"
#include "zorva/base/result.hpp"
#include "zorva/base/validators.hpp"

namespace tirzo_daemon {

enum class AgentProvider { claude, codex };
constexpr auto json_words(AgentProvider) {
    return base::json::words<AgentProvider>({{"claude", AgentProvider::claude}, {"codex", AgentProvider::codex}});
}

enum class SignOutScope { claude, codex, all };
constexpr auto json_words(SignOutScope) {
    return base::json::words<SignOutScope>(
        {{"claude", SignOutScope::claude}, {"codex", SignOutScope::codex}, {"all", SignOutScope::all}});
}

struct SignInRequest {
    AgentProvider provider = AgentProvider::claude;
};
struct SignInCodeRequest {
    std::string signInId;
    std::string code;
};
struct SignInCancelRequest {
    std::string signInId;
};
struct SignOutRequest {
    SignOutScope provider = SignOutScope::all;
};
base::json::Status decode_json(const base::json::Value& v, SignInRequest& out);
base::json::Status decode_json(const base::json::Value& v, SignInCodeRequest& out);
base::json::Status decode_json(const base::json::Value& v, SignInCancelRequest& out);
base::json::Status decode_json(const base::json::Value& v, SignOutRequest& out);

// One provider's own login: signed in, not, or unknown to the runtime (nothing).
struct OwnSignIn {
    std::optional<bool> signedIn;
};
struct OwnSignInStatusReply {
    OwnSignIn claude;
    OwnSignIn codex;
};
base::json::Status decode_json(const base::json::Value& v, OwnSignIn& out);
base::json::Status decode_json(const base::json::Value& v, OwnSignInStatusReply& out);
// {"claude":{"signedIn":…},"codex":{"signedIn":…}}, every value written (null for unknown).
[[nodiscard]] std::string write_own_sign_in_status(const OwnSignInStatusReply& reply);

// An in-app sign-in under way.
struct ActiveSignIn {
    std::string signInId;
    std::optional<base::OneshotSender<bool>> cancel;   // fires at most once
    std::function<bool(std::string code)> send_code;  // false once nobody receives codes
};

// At most one active sign-in, behind one lock held only for a lookup.
struct AgentSignIns {
    std::mutex mutex;
    std::optional<ActiveSignIn> active;
};

// The provider being signed in, if any.
struct SigningInProvider {
    std::mutex mutex;
    std::optional<AgentProvider> provider;
};

// The pasted code without surrounding white space: 1 to 2,048 characters, no control
// character. A refusal is the `invalid` error.
[[nodiscard]] base::Result<std::string, base::CommandError> check_sign_in_code(std::string_view code);

}  // namespace tirzo_daemon
