/*
 * Reads lane requests from JSON, checks identifiers and the calling window, and writes the replies
 * back as JSON. Each plain type has a json_record that lists its members, and the decode_json and
 * write_json overloads pass it through the shared record reader and writer. Requests with trailing
 * optional members are first padded when they come as short arrays. The reply with a free-form
 * feature map is written by hand.
 */
#include "zorva/tirzo_lanes/requests.hpp"

#include "zorva/base/json_record.hpp"

namespace tirzo_lanes {

namespace bj = base::json;

namespace {

bj::Status read_purpose(const bj::Value& v, HostSessionPurpose& out) { return deserialize_host_session_purpose(v, out); }

// The array form may leave out trailing optional members: they read as absent.
bj::Value padded(const bj::Value& v, std::size_t members) {
    // Works on a copy, since the input is const. Objects and arrays that are already long enough
    // come back unchanged.
    bj::Value copy = v;
    if (copy.is_array())
        while (copy.as_array().size() < members) copy.as_array().push_back(bj::Value());
    return copy;
}

}  // namespace

// The pointer parameter has no name and is not read; its type alone selects the overload. Keep the
// order of fields stable, because the array form identifies members by position.
constexpr auto json_record(const RepositoryRequest*) {
    return bj::record<RepositoryRequest>("struct RepositoryRequest",
                                         bj::field("repositoryHandleId", &RepositoryRequest::repositoryHandleId));
}
constexpr auto json_record(const SessionRequest*) {
    return bj::record<SessionRequest>("struct SessionRequest", bj::field("sessionId", &SessionRequest::sessionId));
}
constexpr auto json_record(const ReceiptRequest*) {
    return bj::record<ReceiptRequest>("struct ReceiptRequest", bj::field("receiptId", &ReceiptRequest::receiptId));
}
constexpr auto json_record(const LaneRecordRequest*) {
    using R = LaneRecordRequest;
    return bj::record<R>("struct LaneRecordRequest", bj::field("sessionId", &R::sessionId),
                         bj::field("repositoryHandleId", &R::repositoryHandleId),
                         bj::field("purpose", &R::purpose, bj::read_by(read_purpose)),
                         bj::field("resolutionId", &R::resolutionId));
}
constexpr auto json_record(const LaneSettleRequest*) {
    return bj::record<LaneSettleRequest>("struct LaneSettleRequest",
                                         bj::field("sessionId", &LaneSettleRequest::sessionId),
                                         bj::field("cleanupComplete", &LaneSettleRequest::cleanupComplete));
}
// Absent or null controls read as none.
constexpr auto json_record(const CreateResolveRequest*) {
    using R = CreateResolveRequest;
    return bj::record<R>("struct CreateResolveRequest", bj::field("repositoryHandleId", &R::repositoryHandleId),
                         bj::field("purpose", &R::purpose, bj::read_by(read_purpose)),
                         bj::field("harnessId", &R::harnessId), bj::field("nativeModelId", &R::nativeModelId),
                         bj::defaulted("nativeControls", &R::nativeControls), bj::field("projectRef", &R::projectRef),
                         bj::field("defectResolutionRef", &R::defectResolutionRef),
                         bj::field("defectResolutionMode", &R::defectResolutionMode));
}

// These stay below the json_record definitions: a function that returns auto cannot be used before
// its body has been seen.
bj::Status decode_json(const bj::Value& v, RepositoryRequest& out) { return bj::read_record(v, out); }
bj::Status decode_json(const bj::Value& v, SessionRequest& out) { return bj::read_record(v, out); }
bj::Status decode_json(const bj::Value& v, ReceiptRequest& out) { return bj::read_record(v, out); }
bj::Status decode_json(const bj::Value& v, LaneRecordRequest& out) { return bj::read_record(v, out); }
bj::Status decode_json(const bj::Value& v, LaneSettleRequest& out) {
    // Only the last member may be left out, so ["s1"] is read as ["s1", null]. An empty array is
    // not padded and goes to the record reader as it is.
    const bj::Value value = v.is_array() && v.as_array().size() == 1 ? padded(v, 2) : v;
    return bj::read_record(value, out);
}
bj::Status decode_json(const bj::Value& v, HostNativeCreateControl& out) {
    auto control = deserialize_host_native_create_control(v);
    // On failure the error is passed on and out keeps its former value.
    if (!control) return base::fail(std::move(control.error()));
    out = std::move(*control);
    return {};
}
bj::Status decode_json(const bj::Value& v, CreateResolveRequest& out) {
    // Must equal the number of fields in json_record for CreateResolveRequest, or short arrays are
    // padded to the wrong length.
    constexpr std::size_t kMembers = 8;
    // The first two members, the repository handle and the purpose, must be present before padding
    // applies. An array of two gets six nulls, while an array of one is passed on unpadded.
    const bj::Value value = v.is_array() && v.as_array().size() >= 2 ? padded(v, kMembers) : v;
    // Controls left in a reused out are dropped before reading, so they cannot mix with those of
    // the new request.
    out.nativeControls.clear();
    return bj::read_record(value, out);
}

// Accepts 1 to 128 bytes of ASCII letters, digits and the four marks listed. Bytes from 0x80 up
// fail the ranges, so "lane:a-1" passes and any accented letter is refused. create_lane_resolution
// applies this to the repository handle and the project reference.
bool is_lane_identifier(std::string_view text) {
    if (text.empty() || text.size() > 128) return false;
    for (unsigned char c : text) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                  c == ':' || c == '-';
        if (!ok) return false;
    }
    return true;
}

base::Result<void, std::string> lane_command_guard(std::string_view window) {
    // The match is exact and case-sensitive; any other window name gets the kNotAllowed error.
    if (window != "main") return base::fail(std::string(kNotAllowed));
    return {};
}

constexpr auto json_record(const EmptyReply*) { return bj::record<EmptyReply>("struct EmptyReply"); }
constexpr auto json_record(const SettleReply*) {
    return bj::record<SettleReply>("struct SettleReply", bj::field("cleanupComplete", &SettleReply::cleanupComplete),
                                   bj::field("receipt", &SettleReply::receipt));
}
constexpr auto json_record(const ClearReply*) {
    return bj::record<ClearReply>("struct ClearReply", bj::field("receipt", &ClearReply::receipt));
}
constexpr auto json_record(const GoneReply*) {
    return bj::record<GoneReply>("struct GoneReply", bj::field("gone", &GoneReply::gone));
}
constexpr auto json_record(const SessionRepositoryReply*) {
    return bj::record<SessionRepositoryReply>(
        "struct SessionRepositoryReply", bj::field("repositoryHandleId", &SessionRepositoryReply::repositoryHandleId));
}

// By hand: the feature values are a map of the daemon's own keys, each a boolean or a text.
void write_json(bj::Writer& w, const CreateResolveReply& r) {
    w.begin_object().member("resolutionId", r.resolutionId).member("cwd", r.cwd).member("provider", r.provider);
    // Absent optional values are left out of the object instead of being written as null.
    if (r.model) w.member("model", *r.model);
    if (r.modeId) w.member("modeId", *r.modeId);
    if (r.thinkingOptionId) w.member("thinkingOptionId", *r.thinkingOptionId);
    // Presence of the map is what counts: a map that is present but empty is still written, as an
    // empty object.
    if (r.featureValues) {
        w.key("featureValues").begin_object();
        for (const auto& [id, value] : *r.featureValues) {
            w.key(id);
            // The value is written with its own JSON type, so a true stays a boolean and does not
            // turn into the text "true".
            if (const bool* b = std::get_if<bool>(&value)) w.value(*b);
            else w.value(std::get<std::string>(value));
        }
        w.end_object();
    }
    w.end_object();
}
void write_json(bj::Writer& w, const EmptyReply& r) { bj::write_record(w, r); }
void write_json(bj::Writer& w, const SettleReply& r) { bj::write_record(w, r); }
void write_json(bj::Writer& w, const ClearReply& r) { bj::write_record(w, r); }
void write_json(bj::Writer& w, const GoneReply& r) { bj::write_record(w, r); }
void write_json(bj::Writer& w, const SessionRepositoryReply& r) { bj::write_record(w, r); }

}  // namespace tirzo_lanes
