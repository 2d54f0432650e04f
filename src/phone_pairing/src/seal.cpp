/*
 * Turns a list of phones and projects into sealed, signed envelopes that carry each project's
 * daemon connection details. The request is checked first, then the device id and the vault's seal
 * context are loaded, phones are matched against the approvals, and each project is resolved to a
 * running daemon before it is sealed for each matching phone. Faults of the whole request end the
 * call with an error; a fault of one phone or project becomes an entry in the reply's skipped
 * list, and the rest goes on.
 */
#include "zorva/phone_pairing/seal.hpp"

#include "zorva/base/runtime.hpp"
#include "zorva/tirzo_daemon/identity.hpp"
#include "zorva/tirzo_daemon/project_key.hpp"

namespace phone_pairing {
namespace {

constexpr std::string_view kMainWindow = "main";

SealSkipped skipped(std::optional<std::string> phone, std::optional<std::string> project, std::string_view code,
                    std::string_view message) {
    return SealSkipped{std::move(phone), std::move(project), std::string(code), std::string(message)};
}

// A requested phone whose id and key both matched an approval, with the key already decoded for
// sealing.
struct KeptPhone {
    std::string id;
    PublicKey key;
};

// A project must name exactly one of repositoryHandleId and projectKey: the two has_value()
// results are equal when both or neither are set, and that is refused. Later code dereferences the
// decoded phone key and the handle on the strength of these checks. Empty lists pass.
bool request_form_valid(const SealRequest& request) {
    for (const SealPhone& phone : request.phones)
        if (!base::is_prefixed_hex_id(phone.phoneId, kPhonePrefix) || !base::decode_base64_key(phone.publicKey))
            return false;
    for (const SealProject& project : request.projects)
        if (project.repositoryHandleId.has_value() == project.projectKey.has_value() || !is_clean_label(project.projectId))
            return false;
    return true;
}

// Milliseconds since 1970 as a valid issuedAt, or nothing.
std::optional<std::uint64_t> issued_at_now(const base::Clock& clock) {
    std::int64_t now = clock.now_millis();
    // Zero and negative times are ruled out before the cast, so the unsigned comparison sees the
    // true value.
    if (now < 1 || static_cast<std::uint64_t>(now) > kMaxIssuedAt) return std::nullopt;
    return static_cast<std::uint64_t>(now);
}

CommandError clock_invalid() { return base::command_error("clock_invalid", "This computer's clock isn't set."); }

}  // namespace

// REQUEST and SERVICES are references used after the awaits, so the caller must keep both alive
// until the result arrives. Two matching phones and three projects give at most six envelopes.
boost::asio::awaitable<base::Result<SealReply, CommandError>> seal_phone_envelopes(std::string_view window,
                                                                                   const SealRequest& request,
                                                                                   const SealServices& services) {
    if (window != kMainWindow) co_return base::fail(not_allowed());
    if (request.phones.size() > kMaxSealPhones || request.projects.size() > kMaxSealProjects)
        co_return base::fail(invalid_request());
    if (!request_form_valid(request)) co_return base::fail(invalid_request());
    // Each awaited task is a named local: a temporary in a co_await expression is destroyed
    // twice by this compiler.
    auto device_task = services.device_id();
    auto device = co_await std::move(device_task);
    if (!device) co_return base::fail(std::move(device.error()));
    const std::string device_id = std::move(*device);

    // The vault work goes to a blocking lane and takes its own copies of the custody handle and
    // the device id.
    auto load = [custody = services.custody, device_id] { return load_seal_context(*custody, device_id); };
    auto load_task = services.runtime->run_blocking_lane(std::move(load));
    auto loaded = co_await std::move(load_task);
    // Two results are nested here: the outer one says whether the lane ran the work, the inner one
    // is what load_seal_context returned, and its error is passed on unchanged.
    if (!loaded) co_return base::fail(custody_unavailable());
    if (!*loaded) co_return base::fail(std::move(loaded->error()));
    const SealContext context = std::move(**loaded);

    SealReply reply;
    std::vector<KeptPhone> kept;
    for (const SealPhone& phone : request.phones) {
        PublicKey key = *base::decode_base64_key(phone.publicKey);
        auto approved = context.phones.find(phone.phoneId);
        // An approved id isn't enough: a phone that now presents another key is skipped, since
        // sealing to that key would give the project's password to a key this computer never
        // approved.
        if (approved != context.phones.end() && approved->second == key) {
            kept.push_back({phone.phoneId, key});
            continue;
        }
        reply.skipped.push_back(skipped(phone.phoneId, std::nullopt, "phone_not_approved",
                                        "This computer hasn't approved that phone with that key. Pair it again."));
    }

    const std::optional<tirzo_daemon::RelayTarget> relay = services.relay();
    // The clock is read once, so all envelopes of a reply carry the same time. An unusable clock
    // fails the call even if there is nothing to seal.
    const std::optional<std::uint64_t> issued_at = issued_at_now(*services.clock);
    if (!issued_at) co_return base::fail(clock_invalid());

    for (const SealProject& project : request.projects) {
        if (!relay) {
            reply.skipped.push_back(skipped(std::nullopt, project.projectId, "relay_unconfigured",
                                            "This app has no relay set up, so phones can't reach its projects."));
            continue;
        }
        // A given project key is used as it stands. Otherwise the handle is resolved to a checkout
        // off this thread, and a missing service, a failed lookup and an unknown checkout all
        // leave the key empty, which is reported as not_found.
        std::optional<std::string> key = project.projectKey;
        if (!key) {
            std::optional<std::filesystem::path> checkout;
            if (services.checkout) {
                auto resolve = [&services, handle = *project.repositoryHandleId] { return services.checkout(handle); };
                auto resolve_task = services.runtime->run_blocking(std::move(resolve));
                auto resolved = co_await std::move(resolve_task);
                if (resolved) checkout = std::move(*resolved);
            }
            if (checkout) key = tirzo_daemon::project_key(*checkout);
        }
        if (!key) {
            reply.skipped.push_back(skipped(std::nullopt, project.projectId, "not_found",
                                            "That project isn't open in Vorlan on this machine."));
            continue;
        }
        std::optional<std::filesystem::path> home;
        std::optional<tirzo_daemon::DaemonEndpoint> endpoint;
        if (services.daemons) {
            home = tirzo_daemon::daemon_home_dir(*services.daemons, *key);
            endpoint = tirzo_daemon::daemon_endpoint(*services.daemons, *key);
        }
        if (!home || !endpoint) {
            // A password obtained goes with the endpoint, wiped.
            reply.skipped.push_back(skipped(std::nullopt, project.projectId, "not_running",
                                            "The project's agent runtime isn't running on this computer."));
            continue;
        }
        // The password moves out of the endpoint here, so ENDPOINT's copy must not be used
        // afterwards. The reader's own error code and message go into the skipped entry.
        auto identity = tirzo_daemon::read_daemon_identity(*home, std::move(endpoint->password), *relay);
        if (!identity) {
            reply.skipped.push_back(
                skipped(std::nullopt, project.projectId, identity.error().error, identity.error().message));
            continue;
        }
        // With no kept phones a project adds neither an envelope nor a skipped entry; the phones'
        // own entries already tell why.
        for (const KeptPhone& phone : kept) {
            PhoneEnvelope envelope;
            envelope.phoneId = phone.id;
            envelope.deviceId = device_id;
            envelope.projectId = project.projectId;
            envelope.serverId = identity->serverId;
            envelope.daemonPublicKeyB64 = identity->daemonPublicKeyB64;
            envelope.relayEndpoint = relay->endpoint;
            envelope.relayUseTls = relay->tls;
            // Cloned, not moved, because the next phone's envelope needs the password again.
            envelope.password = identity->password.clone();
            envelope.issuedAt = *issued_at;
            auto sealed = build_phone_envelope(phone.key, envelope);
            std::optional<Signature> signature;
            if (sealed)
                signature = sign_phone_envelope(context.identity, phone.id, device_id, project.projectId, *issued_at,
                                                *sealed);
            // No signature covers both failures, since signing is tried only after sealing worked.
            // Past this point SEALED and SIGNATURE both hold values.
            if (!signature) {
                reply.skipped.push_back(skipped(phone.id, project.projectId, "seal_failed",
                                                "The app couldn't seal that project's details for that phone."));
                continue;
            }
            // The ids and the time must be the ones that were signed, or the signature would not
            // match the envelope it travels with.
            reply.envelopes.push_back(SealedEnvelope{phone.id, project.projectId,
                                                     base::base64url_encode_unpadded(*sealed),
                                                     base::base64url_encode_unpadded(*signature), *issued_at});
        }
    }
    co_return reply;
}

}  // namespace phone_pairing
