#pragma once
// The lane protocol spoken by the fake daemon: script steps for the hello answers, the
// replies to an agent read and a timeline subscription, and the session stream frames.
//
//   daemon.script({lane_daemon::await_hello(), lane_daemon::server_info(),
//                  lane_daemon::stream_frame(lane_daemon::turn("turn_started", "a1", "t1")),
//                  lane_daemon::subscription_reply(R"(["a1"])"),
//                  lane_daemon::agent_reply(R"({"cwd":"/w","provider":"p","archivedAt":null})")});
//
// Every step is an ordinary DaemonStep, so the manners of the fake daemon (silence, pauses,
// a close or a dropped connection at any point, ping and binary frames) mix in freely.
#include <string>
#include <string_view>

#include "support/fake_daemon.hpp"

namespace support::lane_daemon {

// Reads the client's hello (its first frame).
inline DaemonStep await_hello() { return daemon_step::await_frames(1); }
inline std::string server_info_text() {
    return R"({"type":"session","message":{"type":"status","payload":{"status":"server_info","version":"9"}}})";
}
inline DaemonStep server_info() { return daemon_step::send_text(server_info_text()); }
inline DaemonStep hello_rejected() { return daemon_step::send_text(R"({"type":"hello.rejected","reason":"bad password"})"); }

// Whether a reply answers the next request the daemon reads, or the last one it read.
enum class Answers { next, last };

// Answers a request with a fetch_agent_response whose agent is AGENT_JSON ("null" for an
// agent the daemon does not know), and ERROR_JSON as its error member.
inline DaemonStep agent_reply(std::string_view agent_json, std::string_view error_json = "null",
                              Answers answers = Answers::next) {
    return (answers == Answers::next ? daemon_step::reply : daemon_step::reply_to_last)(std::string(R"({"type":"session","message":{"type":"fetch_agent_response","payload":{"requestId":"$requestId","agent":)") +
                              std::string(agent_json) + R"(,"error":)" + std::string(error_json) + "}}}");
}
// Answers a request with a subscription response listing AGENT_IDS_JSON.
inline DaemonStep subscription_reply(std::string_view agent_ids_json, Answers answers = Answers::next) {
    return (answers == Answers::next ? daemon_step::reply : daemon_step::reply_to_last)(
        std::string(R"({"type":"session","message":{"type":"agent.timeline.set_subscription.response","payload":{"requestId":"$requestId","agentIds":)") +
        std::string(agent_ids_json) + "}}}");
}
// A reply of the right type to another request id (handed on, never taken as the reply).
inline std::string other_reply_text(std::string_view type) {
    return std::string(R"({"type":"session","message":{"type":")") + std::string(type) +
           R"(","payload":{"requestId":"rx_000000000000000000000000","agentIds":[]}}})";
}

inline std::string stream_text(std::string_view agent, std::string_view epoch, std::string_view event_json) {
    return std::string(R"({"type":"session","message":{"type":"agent_stream","payload":{"agentId":")") + std::string(agent) +
           R"(","epoch":")" + std::string(epoch) + R"(","event":)" + std::string(event_json) + "}}}";
}
inline std::string turn(std::string_view type, std::string_view agent, std::string_view turn_id, std::string_view epoch = "e1") {
    return stream_text(agent, epoch, std::string(R"({"type":")") + std::string(type) + R"(","turnId":")" + std::string(turn_id) + "\"}");
}
inline std::string item(std::string_view agent, std::string_view turn_id, std::string_view item_json, std::string_view epoch = "e1") {
    return stream_text(agent, epoch, std::string(R"({"type":"timeline","turnId":")") + std::string(turn_id) + R"(","item":)" +
                                         std::string(item_json) + "}");
}
inline DaemonStep stream_frame(std::string text) { return daemon_step::send_text(std::move(text)); }

}  // namespace support::lane_daemon
