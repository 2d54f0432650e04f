#pragma once
// Sealing project envelopes for phones: for every requested project whose agent runtime
// runs here with the app's relay, one envelope per phone this computer approved for the
// signed-in device with exactly that key. What cannot be served is a skipped entry; only
// a wrong window, a malformed request, no sign-in, unreachable storage and an unset clock
// refuse the call.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zorva/base/clock.hpp"
#include "zorva/base/json_record.hpp"
#include "zorva/base/result.hpp"
#include "zorva/phone_pairing/desktop.hpp"
#include "zorva/tirzo_daemon/daemons.hpp"
#include "zorva/tirzo_daemon/runtime.hpp"

namespace base {
class Runtime;
}

namespace phone_pairing {

inline constexpr std::size_t kMaxSealPhones = 64;
inline constexpr std::size_t kMaxSealProjects = 256;

struct SealPhone {
    std::string phoneId;
    std::string publicKey;
};
struct SealProject {
    std::optional<std::string> repositoryHandleId;
    std::optional<std::string> projectKey;
    std::string projectId;
};
struct SealRequest {
    std::vector<SealPhone> phones;
    std::vector<SealProject> projects;
};

constexpr auto json_record(const SealPhone*) {
    using R = SealPhone;
    return base::json::record<R>("struct SealPhone", base::json::field("phoneId", &R::phoneId),
                                 base::json::field("publicKey", &R::publicKey));
}
constexpr auto json_record(const SealProject*) {
    using R = SealProject;
    return base::json::record<R>("struct SealProject", base::json::field("repositoryHandleId", &R::repositoryHandleId),
                                 base::json::field("projectKey", &R::projectKey),
                                 base::json::field("projectId", &R::projectId));
}
constexpr auto json_record(const SealRequest*) {
    using R = SealRequest;
    return base::json::record<R>("struct SealRequest", base::json::field("phones", &R::phones),
                                 base::json::field("projects", &R::projects));
}

struct SealedEnvelope {
    std::string phoneId;
    std::string projectId;
    std::string ciphertext;  // base64url without padding
    std::string signature;   // base64url without padding, 86 characters
    std::uint64_t issuedAt = 0;
};
struct SealSkipped {
    std::optional<std::string> phoneId;
    std::optional<std::string> projectId;
    std::string code;
    std::string message;
};
struct SealReply {
    std::vector<SealedEnvelope> envelopes;
    std::vector<SealSkipped> skipped;
};

constexpr auto json_record(const SealedEnvelope*) {
    using R = SealedEnvelope;
    namespace json = base::json;
    return json::record<R>("struct SealedEnvelope", json::field("phoneId", &R::phoneId),
                           json::field("projectId", &R::projectId), json::field("ciphertext", &R::ciphertext),
                           json::field("signature", &R::signature), json::field("issuedAt", &R::issuedAt));
}
constexpr auto json_record(const SealSkipped*) {
    using R = SealSkipped;
    namespace json = base::json;
    return json::record<R>("struct SealSkipped", json::field("phoneId", &R::phoneId).omit_empty(),
                           json::field("projectId", &R::projectId).omit_empty(), json::field("code", &R::code),
                           json::field("message", &R::message));
}
constexpr auto json_record(const SealReply*) {
    using R = SealReply;
    return base::json::record<R>("struct SealReply", base::json::field("envelopes", &R::envelopes),
                                 base::json::field("skipped", &R::skipped));
}

// What the seal reaches beyond its request; the command fills it from the application.
struct SealServices {
    base::Runtime* runtime = nullptr;
    std::shared_ptr<PhonePairingState> custody;
    // The signed-in device id (signed_in_device_id over the app's sign-in).
    std::function<boost::asio::awaitable<base::Result<std::string, CommandError>>()> device_id;
    // A repository handle's checkout folder; run on the blocking pool. Empty: none resolves.
    std::function<std::optional<std::filesystem::path>(const std::string& handle)> checkout;
    std::shared_ptr<tirzo_daemon::TirzoDaemons> daemons;
    std::function<std::optional<tirzo_daemon::RelayTarget>()> relay = &tirzo_daemon::relay_endpoint_from_env;
    const base::Clock* clock = &base::SystemClock::instance();
};

[[nodiscard]] boost::asio::awaitable<base::Result<SealReply, CommandError>> seal_phone_envelopes(
    std::string_view window, const SealRequest& request, const SealServices& services);

}  // namespace phone_pairing
