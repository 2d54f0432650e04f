/*
 * Converts catalogs, conversation records, acceptance bindings and placements between structs and
 * JSON text. Serializing hands a struct to the JSON writer; reading parses the bytes under a depth
 * limit, then decodes the resulting value, and a failure of either step comes back as an error
 * string. A placement is a tagged union, so hand-written code in both directions matches the tag
 * with the variant. Conversation records take their own path both ways, built around their large
 * base64 state.
 */
#include "zorva/conversations/records.hpp"

#include <array>
#include <utility>

namespace conversations {

namespace json = base::json;

// Each variant's fields; "kind" is the tag the placement's reader has already taken.
constexpr auto json_record(const LocalPlacement*) {
    return json::record<LocalPlacement>("struct variant ProductConversationAcceptancePlacement::Local",
                                        json::skipped("kind"), json::field("deviceId", &LocalPlacement::deviceId),
                                        json::field("repositoryHandleId", &LocalPlacement::repositoryHandleId),
                                        json::field("localRuntimeReleaseId", &LocalPlacement::localRuntimeReleaseId));
}

constexpr auto json_record(const ManagedCloudPlacement*) {
    return json::record<ManagedCloudPlacement>(
        "struct variant ProductConversationAcceptancePlacement::ManagedCloud", json::skipped("kind"),
        json::field("managedWorkspaceBindingId", &ManagedCloudPlacement::managedWorkspaceBindingId),
        json::field("resourceProfileReleaseId", &ManagedCloudPlacement::resourceProfileReleaseId));
}

namespace {

// A word's position here is the variant's index: decoding turns the word into 0 or 1 for
// read_variant_at, and writing looks it up by variant.index(). Changing this order without the
// variant's would tag a local placement as managed_cloud.
constexpr std::array<std::string_view, 2> kPlacementKinds = {"local", "managed_cloud"};
constexpr std::string_view kPlacementType = "internally tagged enum ProductConversationAcceptancePlacement";

// Decodes into a local first, so out keeps its former value when the record reader fails.
template <class Variant>
json::Status read_variant(const json::Value& fields, AcceptancePlacement& out) {
    Variant variant;
    TRY(json::read_record(fields, variant));
    out.variant = std::move(variant);
    return {};
}

// A kind other than 0 is taken as managed cloud, which holds while kPlacementKinds has two words;
// a third needs its own branch.
json::Status read_variant_at(std::size_t kind, const json::Value& fields, AcceptancePlacement& out) {
    return kind == 0 ? read_variant<LocalPlacement>(fields, out) : read_variant<ManagedCloudPlacement>(fields, out);
}

// One JSON text read strictly, its value decoded as T.
template <class T>
base::Result<T, std::string> read_text(std::string_view bytes) {
    json::ParseOptions options;
    options.max_depth = 16;  // a catalog entry or a placement is the deepest object
    return json::parse_as<T>(bytes, options);
}

}  // namespace

json::Status decode_json(const json::Value& v, AcceptancePlacement& out) {
    if (v.is_array()) {
        const auto& items = v.as_array();
        if (items.empty()) return base::fail(json::missing_field("kind"));
        auto kind = TRY(json::read_word(items[0], kPlacementKinds, {.object_form = false}));
        // The tag is left out of this copy, so the variant's reader gets just the fields that
        // follow it.
        json::Value::Array fields(items.begin() + 1, items.end());
        return read_variant_at(kind, json::Value(std::move(fields)), out);
    }
    if (!v.is_object()) return base::fail(json::invalid_type(v, kPlacementType));
    const json::Value* tag = nullptr;
    // The scan does not stop at the first tag, so that a second "kind" is reported as a duplicate.
    for (const json::Member& m : v.as_object()) {
        if (m.key != "kind") continue;
        if (tag) return base::fail(json::duplicate_field("kind"));
        tag = &m.value;
    }
    if (!tag) return base::fail(json::missing_field("kind"));
    auto kind = TRY(json::read_word(*tag, kPlacementKinds, {.object_form = false}));
    return read_variant_at(kind, v, out);
}

// By hand around the variants' descriptions: the tag comes first, inside the variant's own
// object, which a description of the variant alone cannot place.
void write_json(json::Writer& w, const AcceptancePlacement& placement) {
    std::string members = std::visit([](const auto& variant) { return json::to_json(variant); }, placement.variant);
    std::string text = "{\"kind\":\"";
    text += kPlacementKinds[placement.variant.index()];
    text += '"';
    // Splices the tag in by dropping the variant's opening brace: {"deviceId":"d1",...} becomes
    // {"kind":"local","deviceId":"d1",...}. The variant must write at least one field, or a comma
    // would stand before the closing brace.
    text += "," + members.substr(1);
    w.raw(text);
}

std::string serialize_acceptance_placement(const AcceptancePlacement& placement) {
    json::Writer w;
    write_json(w, placement);
    return std::move(w).take();
}

base::Result<AcceptancePlacement, std::string> deserialize_acceptance_placement(std::string_view text) {
    return read_text<AcceptancePlacement>(text);
}

void write_json(json::Writer& w, const Catalog& catalog) { json::write_record(w, catalog); }
void write_json(json::Writer& w, const ConversationRecord& record) { json::write_record(w, record); }
void write_json(json::Writer& w, const AcceptanceBinding& binding) { json::write_record(w, binding); }

std::string serialize_conversation_catalog(const Catalog& catalog) { return json::to_json(catalog); }
std::string serialize_conversation_record(const ConversationRecord& record) {
    std::string text;
    text.reserve(record.stateCiphertextBase64.size() + 1024);  // the state is nearly all of it
    json::Writer w(text);
    json::write_record(w, record);
    return text;
}
std::string serialize_acceptance_binding(const AcceptanceBinding& binding) { return json::to_json(binding); }

base::Result<Catalog, std::string> deserialize_conversation_catalog(std::string_view bytes) {
    return read_text<Catalog>(bytes);
}
base::Result<ConversationRecord, std::string> deserialize_conversation_record(std::string_view bytes) {
    json::ParseOptions options;
    // The same limit as in read_text, which cannot serve here because the document is changed
    // between parsing and decoding.
    options.max_depth = 16;
    json::Value document = TRY(json::parse(bytes, options));
    // The state's base64 is nearly all of a record: it is moved out of the parsed document
    // instead of copied, an empty text of the same kind left for the reader to check.
    json::Value* state = nullptr;
    // Index 5 has to follow the field order of the record's positional form; if that order
    // changes, another field's text would be taken for the state.
    if (document.is_object()) state = document.find("stateCiphertextBase64");
    else if (document.is_array() && document.as_array().size() > 5) state = &document.as_array()[5];
    std::string taken;
    // A state that is not a string stays in the document for the decoder to judge, and the pointer
    // becomes null to say that nothing was taken.
    if (state && state->is_string()) taken = std::exchange(state->as_string(), std::string());
    else state = nullptr;
    ConversationRecord record = TRY(json::decode<ConversationRecord>(document));
    if (state) record.stateCiphertextBase64 = std::move(taken);
    return record;
}
base::Result<AcceptanceBinding, std::string> deserialize_acceptance_binding(std::string_view bytes) {
    return read_text<AcceptanceBinding>(bytes);
}

}  // namespace conversations
