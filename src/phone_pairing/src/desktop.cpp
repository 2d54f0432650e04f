/*
 * Keeps this computer's signing identity and its approved phones in a native-state vault, and
 * works out the computer's display name and its signed-in device id. Vault operations run as a
 * lambda inside with_pairing_vault, which hands them the vault to work on. Approvals are read as
 * one JSON text, changed in memory, put back whole and then committed, so a change needs both the
 * put and the commit that follows it. Storage failures of different kinds come out as the one
 * custody_unavailable error.
 */
#include "zorva/phone_pairing/desktop.hpp"

#include <unistd.h>

#include <climits>

#include "zorva/auth/session.hpp"
#include "zorva/base/json_record.hpp"
#include "zorva/base/random.hpp"
#include "zorva/base/text.hpp"

namespace phone_pairing {
namespace {

namespace json = base::json;
using Devices = std::map<std::string, PhoneKeys, std::less<>>;

// Reads a two-level map, device id to phone id to key text, and stops at the first value of the
// wrong type; OUT then keeps whatever was read before it. A device with an empty map still gets
// its entry, because the entry is made before its phones are looked at. Ids and keys are taken as
// plain text here: check_approved_phones judges their form.
json::Status read_devices(const json::Value& v, Devices& out) {
    if (!v.is_object()) return base::fail(json::invalid_type(v, "a map"));
    for (const json::Member& device : v.as_object()) {
        if (!device.value.is_object()) return base::fail(json::invalid_type(device.value, "a map"));
        PhoneKeys& phones = out[device.key];
        for (const json::Member& phone : device.value.as_object()) {
            if (!phone.value.is_string()) return base::fail(json::invalid_type(phone.value, "a string"));
            phones[phone.key] = phone.value.as_string();  // a repeated key: the later entry wins
        }
    }
    return {};
}

// Must write the same nesting that read_devices accepts, or stored approvals could no longer be
// read back.
void write_devices(json::Writer& w, const Devices& devices) {
    w.begin_object();
    for (const auto& [device, phones] : devices) {
        w.key(device).begin_object();
        for (const auto& [phone, key] : phones) w.member(phone, key);
        w.end_object();
    }
    w.end_object();
}

// Counts approvals, not distinct phones: one phone approved under two device ids adds two.
std::size_t phone_count(const StoredApprovals& approvals) {
    std::size_t n = 0;
    for (const auto& [device, phones] : approvals.devices) n += phones.size();
    return n;
}

// The span has a fixed extent of 32, so SEED must hold at least 32 bytes. Both sources see to
// that: read_identity_seed refuses other sizes, and a new seed is allocated with 32.
base::Result<IdentityKeyPair, CommandError> key_pair_of(const base::SecureBytes& seed) {
    auto pair = IdentityKeyPair::from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
    if (!pair) return base::fail(custody_unavailable());
    return std::move(*pair);
}

}  // namespace

constexpr auto json_record(const StoredApprovals*) {
    using R = StoredApprovals;
    return json::record<R>("struct StoredApprovals",
                           json::field("devices", &R::devices, json::custom(&read_devices, &write_devices)));
}

CommandError custody_unavailable() {
    return base::command_error("custody_unavailable", "The app couldn't reach its secure storage on this device.");
}
CommandError signed_out() { return base::command_error("signed_out", "Sign in to pair a phone with this computer."); }
CommandError invalid_request() {
    return base::command_error("invalid", "That pairing request isn't in the expected form.");
}
CommandError too_many_phones() {
    return base::command_error("too_many_phones",
                               "This computer has approved as many phones as it can. Remove one first.");
}
CommandError not_allowed() { return base::command_error("not_allowed", "This window can't pair phones."); }

std::shared_ptr<PhonePairingState> new_phone_pairing_state(std::filesystem::path state_dir,
                                                           std::shared_ptr<platform::RootSecretBackend> secrets,
                                                           std::string installation_id) {
    auto state = std::make_shared<PhonePairingState>();
    state->label = std::move(installation_id);
    state->root = storage::native_state_root(std::move(state_dir), std::move(secrets));
    return state;
}

std::string write_approvals(const StoredApprovals& approvals) { return json::to_json(approvals); }

base::Result<StoredApprovals> parse_approvals(std::string_view text) {
    // Keys repeated inside a map keep their last entry; `devices` itself may appear once
    // (no device or phone id can be spelt "devices").
    auto parsed = json::parse(text);
    // The first pass reports repeated keys as errors, and only such an error earns a second pass.
    // With one phone listed twice under a device, first with key k1 and then k2, the first pass
    // fails and the second yields k2. Any other parse error, or a repeated "devices", is returned
    // as it is.
    if (!parsed && parsed.error() != json::duplicate_field("devices") && parsed.error().starts_with("duplicate field"))
        parsed = json::parse(text, {.duplicate_keys = json::DuplicateKeys::KeepLast});
    if (!parsed) return base::fail(std::move(parsed.error()));
    StoredApprovals out;
    TRY(json::read_record(*parsed, out));
    return out;
}

// An empty set passes, and so does one with exactly kMaxApprovedPhones entries. A single malformed
// id or key fails the whole set, so callers refuse the stored list instead of using part of it.
bool check_approved_phones(const StoredApprovals& approvals) {
    if (phone_count(approvals) > kMaxApprovedPhones) return false;
    for (const auto& [device, phones] : approvals.devices) {
        if (!base::is_prefixed_hex_id(device, kDevicePrefix)) return false;
        for (const auto& [phone, key] : phones)
            if (!base::is_prefixed_hex_id(phone, kPhonePrefix) || !base::decode_base64_key(key)) return false;
    }
    return true;
}

// Keeps three outcomes apart: an error when the read fails or the value isn't 32 bytes, an empty
// optional when nothing is stored, and otherwise the seed. load_or_create_desktop_identity makes a
// new identity only on the empty optional, so a damaged seed or a failed read doesn't replace the
// existing identity.
base::Result<std::optional<base::SecureBytes>, CommandError> read_identity_seed(storage::NativeState& vault,
                                                                              std::string_view key) {
    // The buffer the read gives is a wiped one: it is zeroed whatever happens next.
    auto value = storage::native_state_get(vault, key);
    if (!value) return base::fail(custody_unavailable());
    if (!*value) return std::optional<base::SecureBytes>();
    if ((*value)->size() != 32) return base::fail(custody_unavailable());
    return std::move(*value);
}

base::Result<IdentityKeyPair, CommandError> load_or_create_desktop_identity(storage::NativeState& vault) {
    auto stored = TRY(read_identity_seed(vault, kIdentitySeedKey));
    if (stored) return key_pair_of(*stored);
    base::SecureBytes seed = base::SecureBytes::zeroed(32);
    if (!base::random_bytes(seed.mutable_view())) return base::fail(custody_unavailable());
    // The pair is derived before anything is put, so a seed that can't be turned into keys leaves
    // the vault as it was.
    IdentityKeyPair pair = TRY(key_pair_of(seed));
    if (!storage::native_state_put(vault, kIdentitySeedKey, seed.view())) return base::fail(custody_unavailable());
    // A new identity never inherits approvals: phones approved under an earlier one pair again.
    TRY(write_approved_phones(vault, StoredApprovals{}));
    // One commit covers both the seed and the emptied approvals. The pair is returned only after
    // it succeeds, so nothing gets signed with an identity that was not stored.
    TRY(commit_pairing_vault(vault));
    return pair;
}

// A missing value means no approvals yet, while text that can't be parsed is an error; treating it
// as empty would let the next write replace the damaged list. Limits and id forms aren't checked
// here, so callers that rely on them call check_approved_phones themselves.
base::Result<StoredApprovals, CommandError> read_approved_phones(storage::NativeState& vault) {
    auto value = storage::native_state_get(vault, kApprovedPhonesKey);
    if (!value) return base::fail(custody_unavailable());
    if (!*value) return StoredApprovals{};
    auto parsed = parse_approvals(base::as_text((*value)->view()));
    if (!parsed) return base::fail(custody_unavailable());
    return std::move(*parsed);
}

// Only puts the new text; the caller has to follow with commit_pairing_vault.
base::Result<void, CommandError> write_approved_phones(storage::NativeState& vault, const StoredApprovals& approvals) {
    std::string text = write_approvals(approvals);
    if (!storage::native_state_put(vault, kApprovedPhonesKey, base::as_bytes(text))) return base::fail(custody_unavailable());
    return {};
}

base::Result<void, CommandError> commit_pairing_vault(storage::NativeState& vault) {
    if (!storage::native_state_commit(vault)) return base::fail(custody_unavailable());
    return {};
}

base::Result<IdentityKeyPair, CommandError> get_desktop_identity(PhonePairingState& state) {
    return with_pairing_vault(state, [](storage::NativeState& vault) { return load_or_create_desktop_identity(vault); });
}

// Unlike get_desktop_identity, this never creates an identity: with no stored seed it gives an
// empty optional and leaves the vault alone.
base::Result<std::optional<IdentityKeyPair>, CommandError> load_existing_desktop_identity(PhonePairingState& state) {
    return with_pairing_vault(
        state, [](storage::NativeState& vault) -> base::Result<std::optional<IdentityKeyPair>, CommandError> {
            auto seed = TRY(read_identity_seed(vault, kIdentitySeedKey));
            if (!seed) return std::optional<IdentityKeyPair>();
            return std::optional<IdentityKeyPair>(TRY(key_pair_of(*seed)));
        });
}

base::Result<Signature, CommandError> approve_phone(PhonePairingState& state, std::string_view device_id,
                                                    std::string_view phone_id, const PublicKey& phone_key) {
    return with_pairing_vault(state, [&](storage::NativeState& vault) -> base::Result<Signature, CommandError> {
        // A new identity is committed on its own first, and stays whatever follows.
        IdentityKeyPair identity = TRY(load_or_create_desktop_identity(vault));
        // Signing checks the form of both ids, so a malformed request is refused before the
        // approvals are read or changed.
        auto signature = sign_phone_approval(identity, phone_id, phone_key, device_id);
        if (!signature) return base::fail(invalid_request());
        StoredApprovals approvals = TRY(read_approved_phones(vault));
        // Approving a phone again under the same device replaces its key and leaves the count
        // unchanged, so this still works when the list is full.
        approvals.devices[std::string(device_id)][std::string(phone_id)] = base::base64url_encode_unpadded(phone_key);
        // The check runs on the changed copy in memory; when it fails, the stored approvals stay
        // as they were.
        if (!check_approved_phones(approvals)) return base::fail(too_many_phones());
        TRY(write_approved_phones(vault, approvals));
        TRY(commit_pairing_vault(vault));
        // The signature leaves only after the commit, so a phone can't hold a signed approval that
        // this computer failed to record.
        return *signature;
    });
}

// Looks at the phone id alone, not at its key; seal_phone_envelopes is where the key is compared
// too. The lookup doesn't create an identity.
base::Result<bool, CommandError> is_phone_approved(PhonePairingState& state, std::string_view device_id,
                                                   std::string_view phone_id) {
    return with_pairing_vault(state, [&](storage::NativeState& vault) -> base::Result<bool, CommandError> {
        StoredApprovals approvals = TRY(read_approved_phones(vault));
        if (!check_approved_phones(approvals)) return base::fail(custody_unavailable());
        auto device = approvals.devices.find(device_id);
        return device != approvals.devices.end() && device->second.contains(phone_id);
    });
}

// Removes the phone under every device id, not just the current one, and drops devices left
// without phones. The list isn't run through check_approved_phones, so a phone can still be
// removed from one that is over the limit.
base::Result<void, CommandError> forget_phone(PhonePairingState& state, std::string_view phone_id) {
    return with_pairing_vault(state, [&](storage::NativeState& vault) -> base::Result<void, CommandError> {
        StoredApprovals approvals = TRY(read_approved_phones(vault));
        std::size_t before = phone_count(approvals);
        for (auto device = approvals.devices.begin(); device != approvals.devices.end();) {
            if (auto phone = device->second.find(phone_id); phone != device->second.end()) device->second.erase(phone);
            // Erasing invalidates the current iterator, so the loop goes on from the one erase
            // returns, and steps forward only when the device is kept.
            device = device->second.empty() ? approvals.devices.erase(device) : std::next(device);
        }
        // An unknown phone is a success without a write. A device that was already empty is
        // dropped only in memory then.
        if (phone_count(approvals) == before) return {};
        TRY(write_approved_phones(vault, approvals));
        return commit_pairing_vault(vault);
    });
}

base::Result<SealContext, CommandError> load_seal_context(PhonePairingState& state, std::string_view device_id) {
    return with_pairing_vault(state, [&](storage::NativeState& vault) -> base::Result<SealContext, CommandError> {
        // The identity has to come first: creating one clears the approvals, so the read below
        // sees the list that belongs to this identity. A device without approvals gives a context
        // with no phones, not an error.
        IdentityKeyPair identity = TRY(load_or_create_desktop_identity(vault));
        StoredApprovals approvals = TRY(read_approved_phones(vault));
        if (!check_approved_phones(approvals)) return base::fail(custody_unavailable());
        SealContext context{std::move(identity), {}};
        if (auto device = approvals.devices.find(device_id); device != approvals.devices.end())
            for (const auto& [phone, key] : device->second)
                if (auto bytes = base::decode_base64_key(key)) context.phones.emplace(phone, *bytes);
        return context;
    });
}

// Drops the Unicode bidirectional embedding, override and isolate characters, which could reorder
// the text shown around the name, and turns control characters into spaces so that words on either
// side stay apart.
std::string sanitize_device_name(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : base::Scalars(text)) {
        if ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) continue;
        base::append_utf8(out, base::is_control(c) ? U' ' : c);
    }
    return out;
}

// A name with a tab in the middle and spaces around it, such as "  My\tPC ", comes out as "My PC".
// Missing, badly encoded or blank input gives nothing, so a returned name is never empty.
std::optional<std::string> display_name_from(std::optional<std::string_view> raw) {
    if (!raw || !base::is_valid_utf8(*raw)) return std::nullopt;
    std::string cleaned = sanitize_device_name(*raw);
    // Runs of White_Space become one space; nothing at either end.
    std::string joined;
    bool pending_space = false;
    for (char32_t c : base::Scalars(cleaned)) {
        if (base::is_white_space(c)) {
            // White space is only remembered here and written before the next visible character.
            // Leading space is dropped because JOINED is still empty, and trailing space because
            // no character follows it.
            pending_space = !joined.empty();
            continue;
        }
        if (pending_space) joined.push_back(' ');
        pending_space = false;
        base::append_utf8(joined, c);
    }
    std::string cut = base::cut_scalars(joined, 64);
    // The cut can fall right after a space: 63 letters, a space and another word are cut to 64
    // scalars ending in that space, and the trim leaves the 63 letters.
    std::string_view trimmed = base::trim_white_space(cut);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> computer_display_name() {
    // The buffer starts zeroed and its last byte is kept out of the call, so the name is
    // terminated even if gethostname fills all the space it is given.
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
    return display_name_from(std::string_view(name));
}

boost::asio::awaitable<base::Result<std::string, CommandError>> signed_in_device_id(auth::NativeAuthRuntime& auth) {
    // The session view, not the control-plane session: pairing needs a signed-in device, not
    // an active company.
    auto view_task = auth::resolve_native_session(auth, false);
    auto view = co_await std::move(view_task);
    // A failed lookup, no session and a device id of the wrong form all read as signed out, so
    // callers get an id that the signing functions accept.
    if (!view || !*view || !base::is_prefixed_hex_id((*view)->device_id, kDevicePrefix))
        co_return base::fail(signed_out());
    co_return std::move((*view)->device_id);
}

}  // namespace phone_pairing
