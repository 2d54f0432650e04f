/*
 * Turns lane records and create controls from JSON into structs, and lane records back into JSON.
 * A stored payload passes through decode_lane_record, which undoes the base64 and hands the text
 * to deserialize_lane_record; that parses it, evens out the array form and fills the struct from
 * the field table in json_record. write_lane_record uses the same table, so reading and writing
 * stay in step. A create control is read in two steps: its kind first, then the members of the
 * variant that the kind selects.
 */
#include "zorva/tirzo_lanes/lane_record.hpp"

#include <array>

#include "zorva/base/codec.hpp"
#include "zorva/base/json_record.hpp"

namespace tirzo_lanes {

namespace bj = base::json;

namespace {

bj::Status read_purpose(const bj::Value& v, HostSessionPurpose& out) { return deserialize_host_session_purpose(v, out); }

}  // namespace

// Compact, members in declared order.
constexpr auto json_record(const TirzoLaneRecordV1*) {
    using R = TirzoLaneRecordV1;
    // These names are the stored JSON keys, and their order is the order of the array form, so
    // renaming or moving one changes which stored records can be read. settleIncomplete has to
    // stay last: deserialize_lane_record appends it to a short array and looks for it at the back.
    return bj::record<R>("struct TirzoLaneRecordV1", bj::field("contract", &R::contract),
                         bj::field("accountRef", &R::accountRef), bj::field("deviceRef", &R::deviceRef),
                         bj::field("sessionId", &R::sessionId), bj::field("repositoryHandleId", &R::repositoryHandleId),
                         bj::field("purpose", &R::purpose, bj::read_by(read_purpose)), bj::field("cwd", &R::cwd),
                         bj::field("provider", &R::provider), bj::field("ownWorktree", &R::ownWorktree),
                         bj::field("receiptLaneId", &R::receiptLaneId), bj::field("recordedAt", &R::recordedAt),
                         bj::defaulted("settleIncomplete", &R::settleIncomplete));
}

namespace {

// Declared ahead because the FeatureControl table below refers to it; the body follows once the
// tables are done.
bj::Status read_control_value(const bj::Value& v, HostNativeControlValue& out);

}  // namespace

// The create controls' variants: the tag "kind" is read by the caller, which picks the variant.
constexpr auto json_record(const ModeControl*) {
    // In the object form the whole object arrives here with its kind still inside, so the table
    // has to name that key although the struct has no member for it.
    return bj::record<ModeControl>("struct variant HostNativeCreateControl::Mode", bj::skipped("kind"),
                                   bj::field("value", &ModeControl::value));
}

constexpr auto json_record(const EffortControl*) {
    return bj::record<EffortControl>("struct variant HostNativeCreateControl::Effort", bj::skipped("kind"),
                                     bj::field("value", &EffortControl::value));
}

constexpr auto json_record(const FeatureControl*) {
    return bj::record<FeatureControl>("struct variant HostNativeCreateControl::Feature", bj::skipped("kind"),
                                      bj::field("id", &FeatureControl::id),
                                      bj::field("value", &FeatureControl::value, bj::read_by(read_control_value)));
}

namespace {

// Must equal the number of fields in the TirzoLaneRecordV1 table. deserialize_lane_record uses it
// to recognise an array that lacks just the last member.
constexpr std::size_t kRecordMembers = 12;

bj::Status read_control_value(const bj::Value& v, HostNativeControlValue& out) {
    // The value is written as a map from variant name to payload, such as {"Bool": true}. A bare
    // "Bool" or "Choice" names a variant without its payload and gets its own message; another
    // string falls through to the type error below.
    if (v.is_string() && (v.as_string() == "Bool" || v.as_string() == "Choice"))
        return base::fail(std::string("invalid type: unit variant, expected newtype variant"));
    if (!v.is_object()) return base::fail(bj::invalid_type(v, "string or map"));
    const auto& members = v.as_object();
    // An empty map and a map with both variants are refused alike, which also guarantees that
    // members[0] exists.
    if (members.size() != 1) return base::fail(bj::invalid_value("map", "map with a single key"));
    static constexpr std::array<std::string_view, 2> kVariants = {"Bool", "Choice"};
    const bj::Member& m = members[0];
    if (m.key == "Bool") {
        // Read into a local first, so a payload of the wrong type leaves out as it was.
        FeatureBool b;
        TRY(bj::read(m.value, b.value));
        out = b;
        return {};
    }
    if (m.key == "Choice") {
        FeatureChoice c;
        TRY(bj::read(m.value, c.value));
        out = std::move(c);
        return {};
    }
    return base::fail(bj::unknown_variant(m.key, kVariants));
}

enum class ControlKind : std::uint8_t { Mode, Effort, Feature };
constexpr auto json_words(ControlKind) {
    return bj::words<ControlKind>({{"mode", ControlKind::Mode}, {"effort", ControlKind::Effort}, {"feature", ControlKind::Feature}});
}

bj::Status read_kind(const bj::Value& v, ControlKind& out) { return bj::read_enum(v, out, json_words(ControlKind{}), {.object_form = false}); }

// Fills a fresh Control and assigns it to out after the read has succeeded, so a failed read never
// leaves a half-filled variant behind.
template <class Control>
bj::Status read_control(const bj::Value& members, HostNativeCreateControl& out) {
    Control c;
    TRY(bj::read_record(members, c));
    out = std::move(c);
    return {};
}

// The variant's members, from an object (KIND set aside) or from the elements after the kind.
bj::Status read_variant(ControlKind kind, const bj::Value& members, HostNativeCreateControl& out) {
    switch (kind) {
        case ControlKind::Mode: return read_control<ModeControl>(members, out);
        case ControlKind::Effort: return read_control<EffortControl>(members, out);
        case ControlKind::Feature: return read_control<FeatureControl>(members, out);
    }
    return {};
}

}  // namespace

std::string_view purpose_word(HostSessionPurpose purpose) { return bj::word(purpose); }

bj::Status deserialize_host_session_purpose(const bj::Value& v, HostSessionPurpose& out) {
    return bj::read_enum(v, out, json_words(HostSessionPurpose{}));
}

void write_host_session_purpose_field(bj::Writer& w, std::string_view key, HostSessionPurpose purpose) {
    w.member(key, purpose_word(purpose));
}

base::Result<TirzoLaneRecordV1, std::string> deserialize_lane_record(std::string_view text) {
    bj::Value v = TRY(bj::parse(text));
    // An array of 11 elements lacks just settleIncomplete, so false is appended to make it 12.
    // Other lengths are left as they are for read_record to judge.
    if (v.is_array() && v.as_array().size() == kRecordMembers - 1) v.as_array().push_back(bj::Value(false));
    // A present settleIncomplete takes only true or false, in either form.
    const bj::Value* settle = nullptr;
    if (v.is_object()) settle = v.find("settleIncomplete");
    else if (v.is_array() && v.as_array().size() == kRecordMembers) settle = &v.as_array().back();
    // Absent and null are told apart here: a missing key leaves settle at nullptr and goes on to
    // the defaulted field, while an explicit null is refused before the table is applied.
    if (settle && settle->is_null()) return base::fail(bj::invalid_type(*settle, "a boolean"));
    TirzoLaneRecordV1 record;
    TRY(bj::read_record(v, record));
    return record;
}

void write_lane_record(const TirzoLaneRecordV1& r, std::string& out) {
    bj::Writer w(out);
    bj::write_record(w, r);
}

// Bad base64, unreadable JSON and a foreign contract all give the same empty result, without the
// reason. Whether the record belongs to the key it was stored under is not checked here;
// list_lane_records and load_lane_record compare the identity themselves.
std::optional<TirzoLaneRecordV1> decode_lane_record(const storage::EncryptedStoreRecord& stored) {
    auto bytes = base::base64_decode_padded(stored.ciphertextBase64);
    if (!bytes) return std::nullopt;
    auto record = deserialize_lane_record(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!record || record->contract != kLaneRecordContract) return std::nullopt;
    return std::move(*record);
}

base::Result<HostNativeCreateControl, std::string> deserialize_host_native_create_control(const bj::Value& v) {
    HostNativeCreateControl out;
    ControlKind kind{};
    if (v.is_object()) {
        const bj::Value* tag = v.find("kind");
        if (!tag) return base::fail(bj::missing_field("kind"));
        TRY(read_kind(*tag, kind));
        // The object is passed on whole, since the variant tables skip kind.
        TRY(read_variant(kind, v, out));
        return out;
    }
    if (v.is_array()) {
        const auto& elements = v.as_array();
        if (elements.empty()) return base::fail(bj::missing_field("kind"));
        TRY(read_kind(elements[0], kind));
        // Copies the elements after the kind, so ["feature", id, value] becomes [id, value]. An
        // array holding the kind alone gives an empty rest.
        bj::Value rest(bj::Value::Array(elements.begin() + 1, elements.end()));
        TRY(read_variant(kind, rest, out));
        return out;
    }
    return base::fail(bj::invalid_type(v, "internally tagged enum HostNativeCreateControl"));
}

// The first element that fails ends the read with its error, and no partial list is returned. An
// empty array gives an empty list.
base::Result<std::vector<HostNativeCreateControl>, std::string> read_native_controls(const bj::Value& v) {
    if (!v.is_array()) return base::fail(bj::invalid_type(v, "a sequence"));
    std::vector<HostNativeCreateControl> controls;
    for (const bj::Value& element : v.as_array()) controls.push_back(TRY(deserialize_host_native_create_control(element)));
    return controls;
}

}  // namespace tirzo_lanes
