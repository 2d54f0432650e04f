#include "zorva/conversations/state.hpp"

#include <algorithm>

#include "zorva/base/digest.hpp"

namespace conversations {
namespace {

namespace json = base::json;

// The document keeps repeated names, so the closed readers can refuse them where they must
// and JSON values can keep the later one.
json::ParseOptions state_parse_options() {
    json::ParseOptions options;
    options.max_depth = kStateMaxDepth;
    options.duplicate_keys = json::DuplicateKeys::KeepAll;
    return options;
}

}  // namespace

json::Value canonical_json_value(json::Value value) {
    // Depth-first without recursion: the document may nest 127 levels.
    std::vector<json::Value*> pending{&value};
    while (!pending.empty()) {
        json::Value* v = pending.back();
        pending.pop_back();
        if (v->is_array()) {
            for (json::Value& element : v->as_array()) pending.push_back(&element);
        } else if (v->is_object()) {
            json::Value::Object& members = v->as_object();
            // Stable: among equal names the later one stays last, and is the one kept.
            std::stable_sort(members.begin(), members.end(),
                             [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
            json::Value::Object kept;
            kept.reserve(members.size());
            for (json::Member& m : members) {
                if (!kept.empty() && kept.back().key == m.key) kept.back().value = std::move(m.value);
                else kept.push_back(std::move(m));
            }
            members = std::move(kept);
            for (json::Member& m : members) pending.push_back(&m.value);
        }
    }
    return value;
}

json::Status read_json_value(const json::Value& v, json::Value& out) {
    out = canonical_json_value(v);
    return {};
}

json::Status read_json_values(const json::Value& v, std::vector<json::Value>& out) {
    if (!v.is_array()) return base::fail(json::invalid_type(v, "a sequence"));
    out.clear();
    out.reserve(v.as_array().size());
    for (const json::Value& element : v.as_array()) out.push_back(canonical_json_value(element));
    return {};
}

// The state travels encrypted: its base64 is read through the table, not in constant time.
std::optional<base::Bytes> decode_state_base64(std::string_view text) { return base::base64_decode_padded_public(text); }

std::optional<std::string> state_content_digest(std::string_view text) {
    // In pieces of whole quadruples, none but the last holding padding (a piece's reader
    // would take a "=" at its end for the text's own), so the state is never held whole.
    constexpr std::size_t kPiece = 48 * 1024;
    base::Sha256 digest;
    while (text.size() > kPiece) {
        const std::string_view piece = text.substr(0, kPiece);
        if (piece.back() == '=') return std::nullopt;
        auto bytes = base::base64_decode_padded_public(piece);
        if (!bytes) return std::nullopt;
        digest.update(*bytes);
        text.remove_prefix(kPiece);
    }
    auto bytes = base::base64_decode_padded_public(text);
    if (!bytes) return std::nullopt;
    digest.update(*bytes);
    return base::digest_text(digest.finish());
}

base::Result<StoredConversationState, std::string> deserialize_conversation_state(std::string_view bytes) {
    json::Value document = TRY(json::parse(bytes, state_parse_options()));
    // The positional form may leave `modelRouteId` off its end.
    if (document.is_array() && document.as_array().size() == 9) document.as_array().emplace_back(nullptr);
    return json::decode<StoredConversationState>(document);
}

base::Result<SourceState, std::string> deserialize_source_state(std::string_view bytes) {
    json::Value document = TRY(json::parse(bytes, state_parse_options()));
    return json::decode<SourceState>(document);
}

std::string planning_evidence_text(const json::Value& evidence) { return json::write(evidence, json::Mode::SortedKeys); }

std::string planning_evidence_fingerprint(const json::Value& evidence) {
    return base::digest_text(base::sha256(planning_evidence_text(evidence)));
}

}  // namespace conversations
