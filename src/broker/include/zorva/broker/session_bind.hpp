#pragma once
// The shell-session bind: the one writer of the BrokerContext. Every bind (the same
// references again included) first tears down what the previous binding left running:
// the agent-host session, the grants, the managed browser sessions, the execution lane
// and the execution bindings.

#include <cstdint>
#include <string>
#include <string_view>

#include "zorva/base/json.hpp"
#include "zorva/base/json_decode.hpp"
#include "zorva/base/result.hpp"
#include "zorva/broker/state.hpp"

namespace broker {


struct ShellSessionBindRequest {
    std::string accountRef;
    std::string deviceRef;
    std::string planWorkspaceRef;
};
[[nodiscard]] base::json::Status decode_json(const base::json::Value& v, ShellSessionBindRequest& out);

struct ShellSessionBindReply {
    uint64_t revokedGrants = 0;
    uint64_t browserSessionsClosed = 0;
    bool operator==(const ShellSessionBindReply&) const = default;
};
void write_json(base::json::Writer& w, const ShellSessionBindReply& reply);

// Each reference 1 to 256 bytes ("broker_identity_invalid", nothing locked); then the
// teardown, the close-out of a lane left open (when the hooks are bound) and the new
// context under the broker lock.
[[nodiscard]] base::Result<ShellSessionBindReply, std::string> bind_shell_session(
    BrokerStateMutex& state, const ShellSessionBindRequest& request, const LocalExecutionHooks* hooks = nullptr);

}  // namespace broker
