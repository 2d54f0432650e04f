#pragma once
// The native authentication runtime: the one shared object through which every sign-in,
// session and sign-out reaches the issuer. Built once at start-up; its endpoints,
// identifiers, client and clock never change afterwards.
#include "zorva/auth/auth_state.hpp"
#include "zorva/auth/authorize.hpp"
#include "zorva/auth/error.hpp"
#include "zorva/auth/relay.hpp"
#include "zorva/base/async_mutex.hpp"
#include "zorva/base/guarded.hpp"
#include "zorva/base/oneshot.hpp"
#include "zorva/base/result.hpp"
#include "zorva/base/runtime.hpp"
#include "zorva/net/http_client.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace auth {

// Whole seconds since 1970, or SessionUnavailable for a time before 1970.
using AuthClock = std::function<base::Result<std::int64_t, AuthError>()>;
[[nodiscard]] AuthClock system_auth_clock();

// Hands an https URL to the user's browser; true when the desktop accepted it.
using BrowserOpener = std::function<bool(std::string_view url)>;
// Hands an https URL to the program's one desktop opener (platform::make_xdg_opener):
// xdg-open with the URL as its one argument, detached from us; only xdg-open's own exit
// is awaited, never the browser it starts.
[[nodiscard]] BrowserOpener xdg_browser_opener();

using SignInOutcome = base::Result<void, AuthError>;

// A flag raised when its owner is dropped: requests made on the owner's behalf carry it
// and give up once it is raised.
class AbandonOnDrop {
public:
    AbandonOnDrop() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
    AbandonOnDrop(AbandonOnDrop&&) noexcept = default;
    AbandonOnDrop& operator=(AbandonOnDrop&& other) noexcept {
        if (this != &other) {
            raise();
            flag_ = std::move(other.flag_);
        }
        return *this;
    }
    ~AbandonOnDrop() { raise(); }

    [[nodiscard]] std::shared_ptr<const std::atomic<bool>> flag() const { return flag_; }

private:
    void raise() {
        if (flag_) flag_->store(true);
    }
    std::shared_ptr<std::atomic<bool>> flag_;
};

// The one started, unfinished sign-in of this instance. Dropping it stops its relay
// server, wipes the verifier and the relay secret, ends the requests of an exchange still
// waiting for the issuer, and (when no outcome was sent) closes the result channel, which
// the waiting begin reads as SessionUnavailable.
//
// It stays in the runtime's slot until its outcome is known. Once a callback of its state
// has been taken for redemption it is `redeeming`: a second callback finds it replayed,
// and a cancel still finds it, so that the sign-in can be ended while the exchange waits
// for the issuer without any lock.
struct PendingSignIn {
    AuthorizationRequest request;
    RelayRegistration registration;
    RelayServerHandle relay;
    base::OneshotSender<SignInOutcome> result;
    bool redeeming = false;
    AbandonOnDrop abandon;
};

// What the runtime is built with besides its endpoints.
struct AuthRuntimeDeps {
    base::Runtime* async = nullptr;               // tasks, the relay and the blocking pool
    std::shared_ptr<AuthStateStore> store;        // the auth native state
    BrowserOpener open_browser;                   // default: xdg_browser_opener()
    net::HttpClientOptions http;                  // time-outs, test CA
    RelayOptions relay;
    AuthClock clock;                              // default: system_auth_clock()
};

class NativeAuthRuntime {
public:
    std::string installation_id;
    std::string device_id;          // "device_" + installation id
    std::string issuer;             // validated, no trailing "/"
    std::string control_plane_url;  // validated origin, no trailing "/"
    std::filesystem::path state_root;
    std::shared_ptr<AuthStateStore> store;
    std::shared_ptr<net::HttpClient> http;
    AuthClock clock;
    BrowserOpener open_browser;
    RelayOptions relay_options;
    base::Runtime* async = nullptr;

    base::AsyncMutex operation_mutex;
    base::Guarded<std::optional<PendingSignIn>> pending_sign_in;
    base::Guarded<std::optional<std::pair<std::string, std::string>>> account_email_cache;  // (subject, e-mail)
    std::atomic<bool> custody_set_aside{false};

    // Atomically lowers the flag and returns what it was.
    bool take_custody_set_aside() { return custody_set_aside.exchange(false); }
    void raise_custody_set_aside() { custody_set_aside.store(true); }
};

using AuthRuntimeHandle = std::shared_ptr<NativeAuthRuntime>;

// Validates the endpoints and the installation id and builds the client.
[[nodiscard]] base::Result<AuthRuntimeHandle, AuthError> build_native_auth_runtime(std::string_view issuer,
                                                                                   std::string_view control_plane_url,
                                                                                   std::string_view installation_id,
                                                                                   std::filesystem::path state_root,
                                                                                   AuthRuntimeDeps deps);

// The start-up form: the endpoints from VORLAN_ZORVA_AUTH_ISSUER and
// VORLAN_ZORVA_CONTROL_PLANE_URL, else the built-in ones.
[[nodiscard]] base::Result<AuthRuntimeHandle, AuthError> load_native_auth_config(std::filesystem::path state_root,
                                                                                 std::string_view installation_id,
                                                                                 AuthRuntimeDeps deps);

}  // namespace auth
