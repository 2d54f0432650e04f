/*
 * Gives one company a new device id on this computer, replacing either the installation's id or
 * the company's earlier rotated one. rotate_device notes the id the session shows, and
 * rotate_company_device then takes the auth operation, checks the session again, draws a random id
 * and applies it to the stored map. The change is a compare-and-swap on the id that was seen, so
 * two overlapping requests lead to one rotation and not two.
 */
#include "zorva/local_execution/device_rotation.hpp"

#include <array>

#include "zorva/auth/session.hpp"
#include "zorva/auth/sign_in.hpp"
#include "zorva/base/random.hpp"
#include "zorva/base/validators.hpp"

namespace local_execution {

// Changes `map` only if `seen` is still the id in effect, and returns the id in effect afterwards.
// With installation "a", an empty map, seen "a" and next "b", the company gets "b". A second
// caller that still holds "a" is then given "b" back and its own new id is dropped.
base::Result<std::string, auth::AuthError> apply_device_rotation(auth::DeviceRotations& map,
                                                                 std::string_view installation,
                                                                 std::string_view company, std::string_view seen,
                                                                 std::string_view next) {
    auto entry = map.find(std::string(company));
    std::string in_effect = entry != map.end() ? entry->second : std::string(installation);
    if (in_effect != seen) return in_effect;
    // An id may stand for one company only: the new one must differ from the old one, from the
    // installation's and from that of every company in the map.
    bool collides = next == seen || next == installation;
    for (const auto& [other, device] : map) collides = collides || device == next;
    if (collides) return base::fail(auth::AuthError::CustodyUnavailable);
    // The limit applies only to companies without an entry, so a full map still lets the listed
    // ones rotate again.
    if (entry == map.end() && map.size() >= kMaxRotatedCompanies) return base::fail(auth::AuthError::CustodyUnavailable);
    map[std::string(company)] = std::string(next);
    return std::string(next);
}

boost::asio::awaitable<base::Result<std::string, auth::AuthError>> rotate_company_device(auth::NativeAuthRuntime& rt,
                                                                                        std::string company,
                                                                                        std::string seen) {
    // Both locks are released (file first) on every path out.
    auto held = co_await auth::take_auth_operation(rt);
    if (!held) co_return base::fail(held.error());
    // Read again under the held operation, because the active company may have changed since the
    // caller took its view; in that case nothing is rotated.
    auto session = co_await auth::refresh_native_session(rt, false);
    if (!session) co_return base::fail(session.error());
    if (!*session || (*session)->active_company_id != company) co_return base::fail(auth::AuthError::SessionUnavailable);

    std::array<uint8_t, 16> random{};
    if (!base::random_bytes(random)) co_return base::fail(auth::AuthError::CustodyUnavailable);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string digits;
    // High half first: the byte 0xa7 becomes "a7". Sixteen bytes give the 32 digits handed to
    // parse_hex32.
    for (uint8_t byte : random) {
        digits.push_back(kHex[byte >> 4]);
        digits.push_back(kHex[byte & 15]);
    }
    auto next = base::parse_hex32(digits);
    if (!next) co_return base::fail(auth::AuthError::ConfigurationInvalid);

    auto map = auth::load_device_rotations(rt);
    if (!map) co_return base::fail(map.error());
    auto in_effect = apply_device_rotation(*map, rt.device_id, company, seen, *next);
    if (!in_effect) co_return base::fail(in_effect.error());
    // Saved before the id is returned, so a rotation that couldn't be stored is reported as a
    // failure. If the map was left unchanged, the same entries are saved again.
    auto saved = auth::save_device_rotation(rt, *map);
    if (!saved) co_return base::fail(saved.error());
    co_return std::move(*in_effect);
}

// The reply says only that the rotation happened; the new device id is left out.
void write_json(base::json::Writer& w, const RotateDeviceReply&) {
    w.begin_object().member("status", "rotated").end_object();
}

// Runs the rotation against the device id of the current session. Every failure, from a missing
// session to a failed save, is answered with the one AdmissionUnavailable text, so the cause
// doesn't show in the reply.
boost::asio::awaitable<base::Result<RotateDeviceReply, std::string>> rotate_device(auth::AuthRuntimeHandle rt,
                                                                                  ExecutionControlPlane plane) {
    const auto unavailable = [] { return base::fail(error_text(LocalExecutionError::AdmissionUnavailable)); };
    auto view = co_await require_local_execution_session(plane);
    if (!view || !rt) co_return unavailable();
    std::string seen = view->device_id;
    auto rotated = co_await rotate_company_device(*rt, view->company_id, seen);
    // A returned id always differs from the one seen; anything else is no rotation.
    if (!rotated || *rotated == seen) co_return unavailable();
    co_return RotateDeviceReply{};
}

}  // namespace local_execution
