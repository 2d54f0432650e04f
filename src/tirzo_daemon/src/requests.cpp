/*
 * Reads the JSON arguments of the app's commands into request structs. Each decode_json follows
 * the json_record of its type; two of them first pad a short array, and StatusRequest tries two
 * forms in turn. The records here set no policy, so the library's defaults decide on unknown
 * members.
 */
#include "zorva/tirzo_daemon/requests.hpp"

#include "zorva/base/json_record.hpp"

namespace tirzo_daemon {

namespace bj = base::json;

constexpr auto json_record(const ProjectRequest*) {
    return bj::record<ProjectRequest>("struct ProjectRequest", bj::field("projectKey", &ProjectRequest::projectKey));
}
constexpr auto json_record(const EnsureRequest*) {
    return bj::record<EnsureRequest>("struct EnsureRequest",
                                     bj::field("repositoryHandleId", &EnsureRequest::repositoryHandleId));
}
constexpr auto json_record(const ModeRequest*) {
    return bj::record<ModeRequest>("struct ModeRequest", bj::field("repositoryHandleId", &ModeRequest::repositoryHandleId),
                                   bj::field("mode", &ModeRequest::mode));
}
constexpr auto json_record(const SendRequest*) {
    return bj::record<SendRequest>("struct SendRequest", bj::field("connectionId", &SendRequest::connectionId),
                                   bj::field("text", &SendRequest::text), bj::field("base64", &SendRequest::base64));
}
constexpr auto json_record(const DisconnectRequest*) {
    return bj::record<DisconnectRequest>("struct DisconnectRequest",
                                         bj::field("connectionId", &DisconnectRequest::connectionId),
                                         bj::field("code", &DisconnectRequest::code),
                                         bj::field("reason", &DisconnectRequest::reason));
}

namespace {

// The array form may leave trailing optional members out: they read as null.
bj::Value padded(const bj::Value& v, std::size_t members) {
    // Objects, empty arrays and arrays already long enough go through untouched for read_record to
    // judge. With three members, ["c1", "hi"] becomes ["c1", "hi", null].
    if (!v.is_array() || v.as_array().empty() || v.as_array().size() >= members) return v;
    bj::Value::Array array = v.as_array();
    array.resize(members);
    return bj::Value(std::move(array));
}

}  // namespace

bj::Status decode_json(const bj::Value& v, ProjectRequest& out) { return bj::read_record(v, out); }
bj::Status decode_json(const bj::Value& v, EnsureRequest& out) { return bj::read_record(v, out); }
// Untagged: the first form that reads.
bj::Status decode_json(const bj::Value& v, StatusRequest& out) {
    // The order matters: a value both forms can read becomes a ProjectRequest. A failed attempt
    // leaves OUT untouched, since each form is read into a local first.
    if (ProjectRequest project; bj::read_record(v, project)) {
        out.form = std::move(project);
        return {};
    }
    if (EnsureRequest ensure; bj::read_record(v, ensure)) {
        out.form = std::move(ensure);
        return {};
    }
    return base::fail(std::string("data did not match any variant of untagged enum StatusRequest"));
}
bj::Status decode_json(const bj::Value& v, ModeRequest& out) { return bj::read_record(v, out); }
// The 3 is the number of fields in SendRequest's json_record and has to change with it; a smaller
// count would leave a short array unpadded.
bj::Status decode_json(const bj::Value& v, SendRequest& out) { return bj::read_record(padded(v, 3), out); }
// Here too 3 matches the record: ["c1"] gains a null code and a null reason.
bj::Status decode_json(const bj::Value& v, DisconnectRequest& out) { return bj::read_record(padded(v, 3), out); }

}  // namespace tirzo_daemon
