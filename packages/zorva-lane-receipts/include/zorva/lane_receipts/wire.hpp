#pragma once
// The messages a followed lane exchanges with the project's agent runtime daemon. Every
// frame either way is one WebSocket text frame holding one JSON object; what we write is
// compact with every object's members in the byte order of their keys.
//
//   hello:         {"auth":{"kind":"password","password":P},"clientId":C,"clientType":"cli",
//                   "protocolVersion":1,"type":"hello"}
//   a request:     {"message":{...,"requestId":R,"type":T},"type":"session"}
//   its reply:     {"type":"session","message":{"type":T',"payload":{"requestId":R,...}}}
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zorva/base/result.hpp"
#include "zorva/lane_receipts/canonical.hpp"

namespace lane_receipts {

inline constexpr std::string_view kClientName = "vorlan-desktop-receipts";
inline constexpr std::string_view kFetchAgentResponse = "fetch_agent_response";
inline constexpr std::string_view kSetSubscriptionResponse = "agent.timeline.set_subscription.response";

// "rx_" and 24 lowercase hexadecimal digits of 12 random bytes.
[[nodiscard]] base::Result<std::string> new_rx_id();
// "vorlan-desktop-receipts-" and a fresh request id: one per connection.
[[nodiscard]] base::Result<std::string> new_client_id();

[[nodiscard]] std::string hello_frame(std::string_view client_id, std::string_view password);
[[nodiscard]] std::string fetch_agent_request(std::string_view agent_id, std::string_view request_id);
[[nodiscard]] std::string set_subscription_request(std::string_view agent_id, std::string_view request_id);

enum class HelloStatus : std::uint8_t { Accepted, Refused, NoAnswer };
[[nodiscard]] HelloStatus daemon_hello_status(const Value& frame);

// The reply's payload when FRAME is the reply of type REPLY_TYPE to REQUEST_ID.
[[nodiscard]] const Value* match_session_response(const Value& frame, std::string_view reply_type,
                                                  std::string_view request_id);

struct DaemonAgent {
    std::string cwd;
    std::string provider;
    bool archived = false;  // archivedAt is a non-empty string
    bool closed = false;    // status is exactly "closed"
    friend bool operator==(const DaemonAgent&, const DaemonAgent&) = default;
};

inline constexpr std::string_view kAgentReadRefused = "the daemon refused the agent read";
inline constexpr std::string_view kArchivedAtMalformed = "the agent's archivedAt is malformed";
inline constexpr std::string_view kAgentWithoutCwd = "the agent has no cwd";
inline constexpr std::string_view kAgentWithoutProvider = "the agent has no provider";

// The agent of an agent read reply's payload: none when the daemon has no such agent, or
// the failure text.
[[nodiscard]] base::Result<std::optional<DaemonAgent>, std::string> parse_fetch_agent_response(const Value& payload);

// Whether a subscription reply's payload lists AGENT_ID among its agentIds.
[[nodiscard]] bool subscription_holds(const Value& payload, std::string_view agent_id);

}  // namespace lane_receipts
