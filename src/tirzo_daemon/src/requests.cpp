#include "zorva/tirzo_daemon/requests.hpp"

namespace tirzo_daemon {
namespace {
// The array form may leave trailing optional members out: they read as null.
base::json::Value padded(const base::json::Value& v, std::size_t members) {
    if (!v.is_array() || v.as_array().empty() || v.as_array().size() >= members) return v;
    base::json::Value::Array array = v.as_array();
    array.resize(members);
    return base::json::Value(std::move(array));
}
}  // namespace

base::json::Status decode_json(const base::json::Value& v, ProjectRequest& out) {
    return base::json::Record("struct ProjectRequest").field("projectKey", out.projectKey).decode(v);
}
base::json::Status decode_json(const base::json::Value& v, EnsureRequest& out) {
    return base::json::Record("struct EnsureRequest").field("repositoryHandleId", out.repositoryHandleId).decode(v);
}
base::json::Status decode_json(const base::json::Value& v, StatusRequest& out) {
    if (ProjectRequest project; decode_json(v, project)) {
        out.form = std::move(project);
        return {};
    }
    if (EnsureRequest ensure; decode_json(v, ensure)) {
        out.form = std::move(ensure);
        return {};
    }
    return base::fail(std::string("data did not match any variant of untagged enum StatusRequest"));
}
base::json::Status decode_json(const base::json::Value& v, ModeRequest& out) {
    return base::json::Record("struct ModeRequest")
        .field("repositoryHandleId", out.repositoryHandleId)
        .field("mode", out.mode)
        .decode(v);
}

base::json::Status decode_json(const base::json::Value& v, SendRequest& out) {
    return base::json::Record("struct SendRequest")
        .field("connectionId", out.connectionId)
        .field("text", out.text)
        .field("base64", out.base64)
        .decode(padded(v, 3));
}
base::json::Status decode_json(const base::json::Value& v, DisconnectRequest& out) {
    return base::json::Record("struct DisconnectRequest")
        .field("connectionId", out.connectionId)
        .field("code", out.code)
        .field("reason", out.reason)
        .decode(padded(v, 3));
}

}  // namespace tirzo_daemon
