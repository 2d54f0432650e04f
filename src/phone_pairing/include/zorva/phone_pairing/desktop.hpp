#pragma once
// The computer's side of phone pairing: its Ed25519 pairing identity and the phones it
// approved, filed under the device id of the session that approved them, kept together in
// one encrypted native state of their own (the pairing vault). Every operation takes the
// pairing lock, opens the vault afresh, works, commits when it changed something, closes
// and unlocks: nothing is cached, so the vault on disk is the only truth.
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "zorva/base/result.hpp"
#include "zorva/base/validators.hpp"
#include "zorva/phone_pairing/wire.hpp"
#include "zorva/platform/root_secret/backend.hpp"
#include "zorva/storage/native_state.hpp"

namespace auth {
class NativeAuthRuntime;
}

namespace phone_pairing {

using base::CommandError;

inline constexpr std::string_view kVaultPurpose = "zorva-phone-pairing-v1";
inline constexpr std::string_view kIdentitySeedKey = "desktop-identity-seed-v1";
inline constexpr std::string_view kApprovedPhonesKey = "desktop-approved-phones-v1";
inline constexpr std::size_t kMaxApprovedPhones = 256;

[[nodiscard]] CommandError custody_unavailable();
[[nodiscard]] CommandError signed_out();
[[nodiscard]] CommandError invalid_request();
[[nodiscard]] CommandError too_many_phones();
[[nodiscard]] CommandError not_allowed();

// The one shared pairing state: the vault's label (the installation id) and root, and the
// lock held for the whole of every vault operation.
struct PhonePairingState {
    std::string label;
    storage::NativeStateRoot root;
    std::mutex lock;
    // How many times the vault was opened, so a test can tell that a refusal opened nothing.
    std::atomic<std::uint64_t> vault_opens{0};
};

[[nodiscard]] std::shared_ptr<PhonePairingState> new_phone_pairing_state(
    std::filesystem::path state_dir, std::shared_ptr<platform::RootSecretBackend> secrets, std::string installation_id);

// Device id -> (phone id -> the phone's key, base64url without padding). Ordered maps, so
// the compact document lists keys in ascending byte order.
using PhoneKeys = std::map<std::string, std::string, std::less<>>;
struct StoredApprovals {
    std::map<std::string, PhoneKeys, std::less<>> devices;
    friend bool operator==(const StoredApprovals&, const StoredApprovals&) = default;
};

// The compact document: {"devices":{}} for the empty set.
[[nodiscard]] std::string write_approvals(const StoredApprovals& approvals);
// One JSON object whose only member is `devices` (or the one-element array form), followed
// by nothing but white space; inner values are strings.
[[nodiscard]] base::Result<StoredApprovals> parse_approvals(std::string_view text);

// At most 256 phones in all; device ids, phone ids and key texts of their forms.
[[nodiscard]] bool check_approved_phones(const StoredApprovals& approvals);

// The vault operations, inside the frame (with the vault it opened).
[[nodiscard]] base::Result<std::optional<base::SecureBytes>, CommandError> read_identity_seed(storage::NativeState& vault,
                                                                                            std::string_view key);
[[nodiscard]] base::Result<IdentityKeyPair, CommandError> load_or_create_desktop_identity(storage::NativeState& vault);
[[nodiscard]] base::Result<StoredApprovals, CommandError> read_approved_phones(storage::NativeState& vault);
[[nodiscard]] base::Result<void, CommandError> write_approved_phones(storage::NativeState& vault,
                                                                     const StoredApprovals& approvals);
[[nodiscard]] base::Result<void, CommandError> commit_pairing_vault(storage::NativeState& vault);

// The operation frame: lock, open (a snapshot set aside goes on as an empty vault), WORK,
// close, unlock. For blocking-pool threads only.
template <class Work>
auto with_pairing_vault(PhonePairingState& state, Work&& work) -> decltype(work(std::declval<storage::NativeState&>())) {
    std::lock_guard guard(state.lock);
    state.vault_opens.fetch_add(1);
    auto opened = storage::open_native_state(state.root, state.label, kVaultPurpose);
    if (!opened) return base::fail(custody_unavailable());
    return work(*opened->state);
}

// The command bodies, each one operation frame.
[[nodiscard]] base::Result<IdentityKeyPair, CommandError> get_desktop_identity(PhonePairingState& state);
[[nodiscard]] base::Result<std::optional<IdentityKeyPair>, CommandError> load_existing_desktop_identity(
    PhonePairingState& state);
[[nodiscard]] base::Result<Signature, CommandError> approve_phone(PhonePairingState& state, std::string_view device_id,
                                                                  std::string_view phone_id, const PublicKey& phone_key);
[[nodiscard]] base::Result<bool, CommandError> is_phone_approved(PhonePairingState& state, std::string_view device_id,
                                                                 std::string_view phone_id);
[[nodiscard]] base::Result<void, CommandError> forget_phone(PhonePairingState& state, std::string_view phone_id);

// The identity and the approved phones of one device, for the seal.
struct SealContext {
    IdentityKeyPair identity;
    std::map<std::string, PublicKey, std::less<>> phones;
};
[[nodiscard]] base::Result<SealContext, CommandError> load_seal_context(PhonePairingState& state,
                                                                        std::string_view device_id);

// The display name phones see: the host name, cleaned; nothing when it is empty.
[[nodiscard]] std::optional<std::string> computer_display_name();
[[nodiscard]] std::optional<std::string> display_name_from(std::optional<std::string_view> raw);
// Bidirectional controls dropped, other control characters turned into spaces.
[[nodiscard]] std::string sanitize_device_name(std::string_view text);

// The signed-in session's device id when it has the device id form; signed_out otherwise.
[[nodiscard]] boost::asio::awaitable<base::Result<std::string, CommandError>> signed_in_device_id(
    auth::NativeAuthRuntime& auth);

}  // namespace phone_pairing
