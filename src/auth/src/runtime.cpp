/*
 * Assembles the shared runtime object that the auth operations work on. load_native_auth_config
 * picks the issuer and control plane addresses and hands them to build_native_auth_runtime, which
 * checks all input before it allocates anything, so a caller gets either a complete runtime or an
 * error. The clock and browser opener defined first serve as defaults when the caller supplies
 * none.
 */
#include "zorva/auth/runtime.hpp"

#include "zorva/auth/config.hpp"
#include "zorva/base/validators.hpp"
#include "zorva/platform/opener.hpp"

#include <chrono>
#include <cstdlib>
#include <limits>

namespace auth {

AuthClock system_auth_clock() {
    return []() -> base::Result<std::int64_t, AuthError> {
        auto since = std::chrono::system_clock::now().time_since_epoch();
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
        // Tests the raw count because duration_cast rounds toward zero: half a second before the
        // epoch would give 0 seconds and look valid.
        if (since.count() < 0) return base::fail(AuthError::SessionUnavailable);
        return static_cast<std::int64_t>(seconds);
    };
}

BrowserOpener xdg_browser_opener() {
    std::shared_ptr<platform::Opener> opener = platform::make_xdg_opener();
    return [opener](std::string_view url) -> bool {
        if (!url.starts_with("https://")) return false;
        return opener->open(url).has_value();
    };
}

base::Result<AuthRuntimeHandle, AuthError> build_native_auth_runtime(std::string_view issuer_text,
                                                                     std::string_view control_plane_text,
                                                                     std::string_view installation_id,
                                                                     std::filesystem::path state_root,
                                                                     AuthRuntimeDeps deps) {
    std::string issuer = TRY(validate_auth_issuer(issuer_text));
    std::string control_plane = TRY(validate_control_plane_url(control_plane_text));
    auto device_id = base::parse_hex32(installation_id);
    if (!device_id) return base::fail(AuthError::ConfigurationInvalid);
    // These two have no default, unlike the clock and the opener, so a null one ends the build.
    if (!deps.async || !deps.store) return base::fail(AuthError::ConfigurationInvalid);
    auto http = net::HttpClient::create(deps.http);
    if (!http) return base::fail(AuthError::ConfigurationInvalid);

    auto rt = std::make_shared<NativeAuthRuntime>();
    rt->installation_id = std::string(installation_id);
    rt->device_id = std::move(*device_id);
    rt->issuer = std::move(issuer);
    rt->control_plane_url = std::move(control_plane);
    rt->state_root = std::move(state_root);
    rt->store = std::move(deps.store);
    rt->http = std::move(*http);
    rt->clock = deps.clock ? std::move(deps.clock) : system_auth_clock();
    rt->open_browser = deps.open_browser ? std::move(deps.open_browser) : xdg_browser_opener();
    rt->relay_options = deps.relay;
    // A plain pointer is copied here, so the runtime does not keep the async object alive; its
    // owner must outlast every handle.
    rt->async = deps.async;
    return rt;
}

base::Result<AuthRuntimeHandle, AuthError> load_native_auth_config(std::filesystem::path state_root,
                                                                   std::string_view installation_id,
                                                                   AuthRuntimeDeps deps) {
    auto issuer = env_or_default(kIssuerVariable, builtin_auth_issuer(), std::nullopt);
    if (!issuer) return base::fail(AuthError::ConfigurationInvalid);
    auto control_plane = env_or_default(kControlPlaneVariable, builtin_control_plane_url(), std::nullopt);
    if (!control_plane) return base::fail(AuthError::ConfigurationInvalid);
    // Both address strings stay alive in this frame during the call, which only views them.
    return build_native_auth_runtime(*issuer, *control_plane, installation_id, std::move(state_root), std::move(deps));
}

}  // namespace auth
