#include "zorva/tirzo_lanes/requests.hpp"

namespace tirzo_lanes {

namespace bj = base::json;

namespace {

bj::Status read_purpose(const bj::Value& v, HostSessionPurpose& out) { return deserialize_host_session_purpose(v, out); }

// The array form may leave out trailing optional members: they read as absent.
bj::Value padded(const bj::Value& v, std::size_t members) {
    bj::Value copy = v;
    if (copy.is_array())
        while (copy.as_array().size() < members) copy.as_array().push_back(bj::Value());
    return copy;
}

}  // namespace

bj::Status decode_json(const bj::Value& v, RepositoryRequest& out) {
    return bj::Record("struct RepositoryRequest").field("repositoryHandleId", out.repositoryHandleId).decode(v);
}
bj::Status decode_json(const bj::Value& v, SessionRequest& out) {
    return bj::Record("struct SessionRequest").field("sessionId", out.sessionId).decode(v);
}
bj::Status decode_json(const bj::Value& v, ReceiptRequest& out) {
    return bj::Record("struct ReceiptRequest").field("receiptId", out.receiptId).decode(v);
}
bj::Status decode_json(const bj::Value& v, LaneRecordRequest& out) {
    return bj::Record("struct LaneRecordRequest")
        .field("sessionId", out.sessionId)
        .field("repositoryHandleId", out.repositoryHandleId)
        .field("purpose", out.purpose, read_purpose)
        .field("resolutionId", out.resolutionId)
        .decode(v);
}
bj::Status decode_json(const bj::Value& v, LaneSettleRequest& out) {
    const bj::Value value = v.is_array() && v.as_array().size() == 1 ? padded(v, 2) : v;
    return bj::Record("struct LaneSettleRequest")
        .field("sessionId", out.sessionId)
        .field("cleanupComplete", out.cleanupComplete)
        .decode(value);
}
bj::Status decode_json(const bj::Value& v, HostNativeCreateControl& out) {
    auto control = deserialize_host_native_create_control(v);
    if (!control) return base::fail(std::move(control.error()));
    out = std::move(*control);
    return {};
}
bj::Status decode_json(const bj::Value& v, CreateResolveRequest& out) {
    constexpr std::size_t kMembers = 8;
    const bj::Value value = v.is_array() && v.as_array().size() >= 2 ? padded(v, kMembers) : v;
    std::optional<std::vector<HostNativeCreateControl>> controls;
    TRY(bj::Record("struct CreateResolveRequest")
            .field("repositoryHandleId", out.repositoryHandleId)
            .field("purpose", out.purpose, read_purpose)
            .field("harnessId", out.harnessId)
            .field("nativeModelId", out.nativeModelId)
            .field("nativeControls", controls)
            .field("projectRef", out.projectRef)
            .field("defectResolutionRef", out.defectResolutionRef)
            .field("defectResolutionMode", out.defectResolutionMode)
            .decode(value));
    out.nativeControls = controls ? std::move(*controls) : std::vector<HostNativeCreateControl>{};
    return {};
}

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
    if (window != "main") return base::fail(std::string(kNotAllowed));
    return {};
}

void write_json(bj::Writer& w, const CreateResolveReply& r) {
    w.begin_object().member("resolutionId", r.resolutionId).member("cwd", r.cwd).member("provider", r.provider);
    if (r.model) w.member("model", *r.model);
    if (r.modeId) w.member("modeId", *r.modeId);
    if (r.thinkingOptionId) w.member("thinkingOptionId", *r.thinkingOptionId);
    if (r.featureValues) {
        w.key("featureValues").begin_object();
        for (const auto& [id, value] : *r.featureValues) {
            w.key(id);
            if (const bool* b = std::get_if<bool>(&value)) w.value(*b);
            else w.value(std::get<std::string>(value));
        }
        w.end_object();
    }
    w.end_object();
}
void write_json(bj::Writer& w, const EmptyReply&) { w.begin_object().end_object(); }
void write_json(bj::Writer& w, const SettleReply& r) {
    w.begin_object().member("cleanupComplete", r.cleanupComplete).member("receipt", r.receipt).end_object();
}
void write_json(bj::Writer& w, const ClearReply& r) { w.begin_object().member("receipt", r.receipt).end_object(); }
void write_json(bj::Writer& w, const GoneReply& r) { w.begin_object().member("gone", r.gone).end_object(); }
void write_json(bj::Writer& w, const SessionRepositoryReply& r) {
    w.begin_object().member("repositoryHandleId", r.repositoryHandleId).end_object();
}

}  // namespace tirzo_lanes
