#pragma once
// A fresh device identity for the active company: a new device id drawn and recorded in the
// stored device rotations, under the sign-in's operation locks (in-process and
// "operation.lock"), so it never overlaps another sign-in operation of this or another
// instance. Two rotations begun from the same session view store one id; both answer
// "rotated".
//
//   auto rotated = co_await local_execution::rotate_device(rt);   // {"status":"rotated"}

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "zorva/auth/auth_state.hpp"
#include "zorva/auth/runtime.hpp"
#include "zorva/base/json.hpp"
#include "zorva/base/result.hpp"
#include "zorva/local_execution/control_plane.hpp"

namespace local_execution {

inline constexpr std::size_t kMaxRotatedCompanies = 256;

// The rule on the stored map: the device id in effect for COMPANY afterwards. When it is no
// longer SEEN (the one the caller's view carried), an earlier or concurrent rotation moved
// it already and the map is left alone; otherwise NEXT replaces it, unless NEXT collides
// (with SEEN, INSTALLATION or any stored id) or a new entry finds no room:
// "auth_custody_unavailable".
[[nodiscard]] base::Result<std::string, auth::AuthError> apply_device_rotation(auth::DeviceRotations& map,
                                                                               std::string_view installation,
                                                                               std::string_view company,
                                                                               std::string_view seen,
                                                                               std::string_view next);

// The rotation under both operation locks, from the refreshed stored session.
[[nodiscard]] boost::asio::awaitable<base::Result<std::string, auth::AuthError>> rotate_company_device(
    auth::NativeAuthRuntime& rt, std::string company, std::string seen);

struct RotateDeviceReply {};
void write_json(base::json::Writer& w, const RotateDeviceReply& reply);

// The body of "zorva_local_execution_rotate_device": every failure is
// "local_execution_admission_unavailable".
[[nodiscard]] boost::asio::awaitable<base::Result<RotateDeviceReply, std::string>> rotate_device(
    auth::AuthRuntimeHandle rt, ExecutionControlPlane plane);

}  // namespace local_execution
