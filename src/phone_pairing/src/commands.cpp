/*
 * Connects six phone commands to the pairing vault operations and the envelope sealer, and writes
 * their results back as JSON. A handler first collects its state objects and request, then applies
 * its checks, and only then does the work. A helper that refuses has already answered the call, so
 * the handler just returns. Vault work takes a blocking lock, so five handlers hand it to the
 * blocking lane through answer_blocking; sealing awaits its own coroutine instead. The handlers
 * share the one PhonePairingState, whose lock orders their vault access.
 */
#include "zorva/phone_pairing/commands.hpp"

#include <optional>
#include <string>

#include "zorva/auth/runtime.hpp"
#include "zorva/base/json_record.hpp"
#include "zorva/base/runtime.hpp"
#include "zorva/broker/state.hpp"
#include "zorva/phone_pairing/desktop.hpp"
#include "zorva/phone_pairing/seal.hpp"
#include "zorva/repositories/repository.hpp"

namespace phone_pairing {
namespace {

namespace asio = boost::asio;
namespace json = base::json;
using commands::CommandCall;

struct PhoneIdRequest {
    std::string phoneId;
};
// The key stays text here; the approve command decodes it once to check its form and again in the
// body that stores it.
struct PhoneRequest {
    std::string phoneId;
    std::string phonePublicKey;
};
constexpr auto json_record(const PhoneIdRequest*) {
    return json::record<PhoneIdRequest>("struct PhoneIdRequest", json::field("phoneId", &PhoneIdRequest::phoneId));
}
constexpr auto json_record(const PhoneRequest*) {
    using R = PhoneRequest;
    return json::record<R>("struct PhoneRequest", json::field("phoneId", &R::phoneId),
                           json::field("phonePublicKey", &R::phonePublicKey));
}

struct IdentityReply {
    std::string identityPublicKey;
    std::optional<std::string> computerName;  // null without one
};
struct ApprovalReply {
    std::string approvalSignature;
};
struct ApprovedReply {
    bool approved = false;
};
constexpr auto json_record(const IdentityReply*) {
    using R = IdentityReply;
    return json::record<R>("struct IdentityReply", json::field("identityPublicKey", &R::identityPublicKey),
                           json::field("computerName", &R::computerName));
}
constexpr auto json_record(const ApprovalReply*) {
    return json::record<ApprovalReply>("struct ApprovalReply",
                                       json::field("approvalSignature", &ApprovalReply::approvalSignature));
}
constexpr auto json_record(const ApprovedReply*) {
    return json::record<ApprovedReply>("struct ApprovedReply", json::field("approved", &ApprovedReply::approved));
}

// Checked before any vault work, so a malformed id is refused without opening the vault.
bool is_phone_id(std::string_view text) { return base::is_prefixed_hex_id(text, kPhonePrefix); }

// The shell's readings (the state objects, then the request), in the command's order;
// false once one was refused, the call then answered.
template <class T>
bool take_state(CommandCall& call, std::string_view key, std::shared_ptr<T>& out) {
    // OUT is written only on success. On failure the lookup's own error goes back as text and the
    // caller must return without answering again.
    auto found = call.state<T>(key);
    if (!found) {
        call.reject_text(found.error());
        return false;
    }
    out = std::move(*found);
    return true;
}

// Runs BODY on the pairing lane and answers with its value's JSON, or its rejection; a
// body that did not finish is custody_unavailable.
template <class Body>
asio::awaitable<void> answer_blocking(CommandCall& call, Body body) {
    // Awaited as a named local: a temporary in a co_await expression is destroyed twice by
    // this compiler.
    auto task = call.runtime().run_blocking_lane(std::move(body));
    auto outcome = co_await std::move(task);
    // Two results are nested here: the outer one says whether the lane finished the body, the
    // inner one is what the body returned. The outer must be tested first, since reading the inner
    // one depends on it.
    if (!outcome) co_return call.reject(custody_unavailable());
    if (!*outcome) co_return call.reject(outcome->error());
    json::Writer w;
    json::write_value(w, **outcome);
    call.reply(std::move(w).take());
}

IdentityReply identity_reply(const IdentityKeyPair& identity) {
    // The display name is read after the vault is closed again.
    return IdentityReply{identity.public_key_text(), computer_display_name()};
}

// The custody lookup comes before the window check, so a missing state object is reported even to
// a window that would be refused.
asio::awaitable<void> identity(CommandCall call) {
    std::shared_ptr<PhonePairingState> custody;
    if (!take_state(call, "custody", custody)) co_return;
    if (call.window() != commands::kMainWindowLabel) co_return call.reject(not_allowed());
    // The body runs on another thread, so it holds its own shared pointer to the state instead of
    // a reference into this coroutine.
    auto body = [custody]() -> base::Result<IdentityReply, CommandError> {
        return identity_reply(TRY(get_desktop_identity(*custody)));
    };
    auto task = answer_blocking(call, std::move(body));
    co_await std::move(task);
}

// Differs from identity in that an absent key pair is an answer and not a reason to create one, so
// asking leaves the vault as it was.
asio::awaitable<void> existing_identity(CommandCall call) {
    std::shared_ptr<PhonePairingState> custody;
    if (!take_state(call, "custody", custody)) co_return;
    if (call.window() != commands::kMainWindowLabel) co_return call.reject(not_allowed());
    auto body = [custody]() -> base::Result<std::optional<IdentityReply>, CommandError> {
        auto existing = TRY(load_existing_desktop_identity(*custody));
        // An empty optional is still a success: the caller gets JSON null, while a vault that
        // cannot be opened is a rejection.
        if (!existing) return std::optional<IdentityReply>();
        return std::optional<IdentityReply>(identity_reply(*existing));
    };
    auto task = answer_blocking(call, std::move(body));
    co_await std::move(task);
}

// What a command that needs the sign-in has once its checks passed.
template <class Request>
struct SignedIn {
    std::shared_ptr<PhonePairingState> custody;
    Request request;
    // Comes from the sign-in and never from the request, so a caller cannot name another device.
    std::string device;
};

// The steps before such a command's body, in order: the shell's readings of `auth`,
// `custody` and `request`, the window, the request's FORM, the signed-in device id. Nothing
// once the call has been answered.
template <class Request, class Form>
asio::awaitable<std::optional<SignedIn<Request>>> signed_in_call(CommandCall& call, Form form) {
    // Held in this frame because signed_in_device_id takes the runtime by reference and is awaited
    // below.
    std::shared_ptr<auth::NativeAuthRuntime> auth;
    SignedIn<Request> out;
    // The short circuit matters: the first reading that fails has answered the call, and the later
    // ones must not run and answer it a second time.
    if (!take_state(call, "auth", auth) || !take_state(call, "custody", out.custody) ||
        !commands::read_arg(call, "request", out.request))
        co_return std::nullopt;
    std::optional<CommandError> refusal;
    // The window is judged before the form, so a wrong window with a malformed request gets
    // not_allowed, not invalid_request.
    if (call.window() != commands::kMainWindowLabel) refusal = not_allowed();
    else if (!form(out.request)) refusal = invalid_request();
    if (refusal) {
        call.reject(*refusal);
        co_return std::nullopt;
    }
    auto device_task = signed_in_device_id(*auth);
    // Awaited only after the local checks pass, so a refused request never reaches the sign-in.
    auto device = co_await std::move(device_task);
    if (!device) {
        call.reject(device.error());
        co_return std::nullopt;
    }
    out.device = std::move(*device);
    co_return out;
}

asio::awaitable<void> approve(CommandCall call) {
    auto checks = signed_in_call<PhoneRequest>(call, [](const PhoneRequest& r) {
        return is_phone_id(r.phoneId) && base::decode_base64_key(r.phonePublicKey).has_value();
    });
    auto ready = co_await std::move(checks);
    if (!ready) co_return;
    auto body = [ready = std::move(*ready)]() -> base::Result<ApprovalReply, CommandError> {
        // Dereferenced without a test because the form check in signed_in_call already decoded
        // this same text; loosening that check would make this line undefined behaviour.
        PublicKey key = *base::decode_base64_key(ready.request.phonePublicKey);
        Signature signature = TRY(approve_phone(*ready.custody, ready.device, ready.request.phoneId, key));
        // The 64 signature bytes are 512 bits, which at 6 bits a character gives 86 characters
        // without padding.
        return ApprovalReply{base::base64url_encode_unpadded(signature)};
    };
    auto task = answer_blocking(call, std::move(body));
    co_await std::move(task);
}

// A phone that is not approved yields a successful reply holding false; rejections are kept for
// failed checks and vault errors.
asio::awaitable<void> approved(CommandCall call) {
    auto checks = signed_in_call<PhoneIdRequest>(call, [](const PhoneIdRequest& r) { return is_phone_id(r.phoneId); });
    auto ready = co_await std::move(checks);
    if (!ready) co_return;
    auto body = [ready = std::move(*ready)]() -> base::Result<ApprovedReply, CommandError> {
        return ApprovedReply{TRY(is_phone_approved(*ready.custody, ready.device, ready.request.phoneId))};
    };
    auto task = answer_blocking(call, std::move(body));
    co_await std::move(task);
}

// Needs no sign-in, unlike approve and approved: the vault operation takes only the phone id, so a
// phone can be forgotten while signed out.
asio::awaitable<void> forget(CommandCall call) {
    std::shared_ptr<PhonePairingState> custody;
    PhoneIdRequest request;
    if (!take_state(call, "custody", custody) || !commands::read_arg(call, "request", request)) co_return;
    if (call.window() != commands::kMainWindowLabel) co_return call.reject(not_allowed());
    if (!is_phone_id(request.phoneId)) co_return call.reject(invalid_request());
    // The nullptr gives answer_blocking a value to dereference and write, which a void result
    // would not have.
    auto body = [custody, phone = request.phoneId]() -> base::Result<std::nullptr_t, CommandError> {
        TRY(forget_phone(*custody, phone));
        return nullptr;
    };
    auto task = answer_blocking(call, std::move(body));
    co_await std::move(task);
}

// Has no window check of its own; the window label is passed to seal_phone_envelopes, which makes
// that refusal.
asio::awaitable<void> seal(CommandCall call) {
    std::shared_ptr<auth::NativeAuthRuntime> auth;
    std::shared_ptr<PhonePairingState> custody;
    SealRequest request;
    if (!take_state(call, "auth", auth) || !take_state(call, "custody", custody) ||
        !commands::read_arg(call, "request", request))
        co_return;
    // The sealer takes the request and services by reference, so both must stay in this frame
    // until its task has finished. The relay and clock keep their defaults.
    SealServices services;
    services.runtime = &call.runtime();
    services.custody = custody;
    // Looks up the device only when the sealer calls it, and keeps the auth runtime alive through
    // its captured pointer.
    services.device_id = [auth] { return signed_in_device_id(*auth); };
    services.daemons = call.app().states.find<tirzo_daemon::TirzoDaemons>();
    // Without a broker the checkout function stays empty and the call goes on, so no repository
    // handle resolves.
    if (auto broker = call.app().states.find<broker::BrokerStateMutex>())
        services.checkout = [broker](const std::string& handle) -> std::optional<std::filesystem::path> {
            auto checkout = repositories::resolve_repository_checkout(*broker, handle);
            // The reason for a failed lookup is dropped here; the sealer learns only that the
            // handle has no folder.
            if (!checkout) return std::nullopt;
            return std::move(*checkout);
        };
    auto seal_task = seal_phone_envelopes(call.window(), request, services);
    auto reply = co_await std::move(seal_task);
    if (!reply) co_return call.reject(reply.error());
    // Projects or phones that could not be served travel inside this successful reply, in its
    // skipped list.
    call.reply(json::to_json(*reply));
}

}  // namespace

// Each entry pairs a handler with its argument names, a sample argument object and a description.
// The samples are built from the values below, so a change to a request's fields must be repeated
// in them.
void register_commands(commands::CommandTable& table) {
    const std::string phone = "phone_" + std::string(32, '0');
    // Makes 43 characters, the unpadded base64url length of a 32-byte key: 43 times 6 is 258 bits,
    // 256 for the key and 2 spare.
    const std::string key = std::string(42, 'A') + "A";
    // The lambda moves the call into the handler's by-value parameter, so the call lives in the
    // coroutine frame and helpers can safely take it by reference while they are awaited.
    table.add_async("zorva_phone_identity", [](CommandCall call) { return identity(std::move(call)); },
                    {{}, "{}", "Answers the computer's pairing identity, making it on first use."});
    table.add_async("zorva_phone_existing_identity",
                    [](CommandCall call) { return existing_identity(std::move(call)); },
                    {{}, "{}", "Answers the computer's pairing identity, or null when it has none yet."});
    table.add_async("zorva_phone_pairing_approve", [](CommandCall call) { return approve(std::move(call)); },
                    {{"request"},
                     R"({"request":{"phoneId":")" + phone + R"(","phonePublicKey":")" + key + R"("}})",
                     "Approves a phone's key under the signed-in device and answers the signed approval."});
    table.add_async("zorva_phone_approved", [](CommandCall call) { return approved(std::move(call)); },
                    {{"request"}, R"({"request":{"phoneId":")" + phone + R"("}})",
                     "Answers whether the signed-in device approved the phone."});
    table.add_async("zorva_phone_forget_phone", [](CommandCall call) { return forget(std::move(call)); },
                    {{"request"}, R"({"request":{"phoneId":")" + phone + R"("}})",
                     "Forgets the phone under every device of this computer."});
    table.add_async("zorva_phone_envelopes_seal", [](CommandCall call) { return seal(std::move(call)); },
                    {{"request"},
                     R"({"request":{"phones":[{"phoneId":")" + phone + R"(","publicKey":")" + key +
                         R"("}],"projects":[{"repositoryHandleId":null,"projectKey":"pd_)" + std::string(32, '0') +
                         R"(","projectId":"Project"}]}})",
                     "Seals each running project's relay details for each approved phone."});
}

}  // namespace phone_pairing
