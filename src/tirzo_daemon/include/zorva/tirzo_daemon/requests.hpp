#pragma once
// The daemon commands' arguments as the page sends them.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "zorva/base/json_decode.hpp"

namespace tirzo_daemon {

struct ProjectRequest {
    std::string projectKey;
};
struct EnsureRequest {
    std::string repositoryHandleId;
};
// A project by its key, or by its repository handle.
struct StatusRequest {
    std::variant<ProjectRequest, EnsureRequest> form;
};
struct ModeRequest {
    std::string repositoryHandleId;
    std::string mode;
};
// One frame: exactly one of text and base64 (checked by the command).
struct SendRequest {
    std::string connectionId;
    std::optional<std::string> text;
    std::optional<std::string> base64;
};
struct DisconnectRequest {
    std::string connectionId;
    std::optional<std::uint16_t> code;
    std::optional<std::string> reason;
};

[[nodiscard]] base::json::Status decode_json(const base::json::Value& v, ProjectRequest& out);
[[nodiscard]] base::json::Status decode_json(const base::json::Value& v, EnsureRequest& out);
[[nodiscard]] base::json::Status decode_json(const base::json::Value& v, StatusRequest& out);
[[nodiscard]] base::json::Status decode_json(const base::json::Value& v, ModeRequest& out);
[[nodiscard]] base::json::Status decode_json(const base::json::Value& v, SendRequest& out);
[[nodiscard]] base::json::Status decode_json(const base::json::Value& v, DisconnectRequest& out);

}  // namespace tirzo_daemon
