#pragma once
// The conversation state document the front end keeps inside a stored conversation: its
// transport (canonical padded base64 of the JSON text), its full closed reader, the source
// view the acceptance bind reads, and the planning-evidence fingerprint.
//
//   auto bytes = TRY(conversations::decode_state_base64(record.stateCiphertextBase64));
//   auto view = TRY(conversations::deserialize_source_state(bytes));
//   std::string digest = conversations::planning_evidence_fingerprint(view.draftAttachments[0].planningEvidence);
//
// Nesting is bounded at 127 levels, the document's own value counting as the first. Inside
// JSON values (drafts, evidence, settled turns) a repeated member name keeps the later value
// and members are held sorted by the bytes of their names; anywhere else a repeated member
// refuses the document.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorva/base/codec.hpp"
#include "zorva/base/json_record.hpp"
#include "zorva/base/result.hpp"
#include "zorva/conversations/records.hpp"

namespace conversations {

inline constexpr std::size_t kStateMaxDepth = 127;

// A JSON value as the state holds it: objects sorted by name, the later of repeated names
// kept. Equality (json::Value's) never equates an integer and a floating-point number.
[[nodiscard]] base::json::Value canonical_json_value(base::json::Value value);
[[nodiscard]] base::json::Status read_json_value(const base::json::Value& v, base::json::Value& out);
[[nodiscard]] base::json::Status read_json_values(const base::json::Value& v, std::vector<base::json::Value>& out);

struct StoredContinuity {
    std::string deviceConversationRef;
    uint64_t sourceCursor = 0;
    friend bool operator==(const StoredContinuity&, const StoredContinuity&) = default;
};

struct StoredAcceptanceBinding {
    std::string acceptedRevisionId;
    std::string planWorkspaceId;
    std::string directConversationId;
    StoredContinuity continuity;
    base::json::Value planningEvidence;
    std::string acceptanceEvidenceFingerprint;
    AcceptancePlacement placement;
    uint64_t acceptedAt = 0;
    friend bool operator==(const StoredAcceptanceBinding&, const StoredAcceptanceBinding&) = default;
};

struct StoredDraftAttachment {
    std::string attachmentId;
    uint64_t sourceCursor = 0;
    base::json::Value draft;
    std::string draftFingerprint;
    base::json::Value planningEvidence;
    uint64_t createdAt = 0;
    friend bool operator==(const StoredDraftAttachment&, const StoredDraftAttachment&) = default;
};

struct StoredConversationState {
    std::string contractVersion;
    std::string conversationRef;
    std::string repositoryHandleId;
    uint64_t cursor = 0;
    uint64_t revision = 0;
    std::vector<base::json::Value> settledTurns;
    std::vector<StoredDraftAttachment> draftAttachments;
    std::optional<StoredAcceptanceBinding> acceptanceBinding;
    uint64_t updatedAt = 0;
    std::optional<std::string> modelRouteId;
    friend bool operator==(const StoredConversationState&, const StoredConversationState&) = default;
};

struct SourceDraft {
    uint64_t sourceCursor = 0;
    std::string draftFingerprint;
    base::json::Value planningEvidence;
    friend bool operator==(const SourceDraft&, const SourceDraft&) = default;
};

struct SourceState {
    uint64_t cursor = 0;
    std::vector<SourceDraft> draftAttachments;
    friend bool operator==(const SourceState&, const SourceState&) = default;
};

namespace detail {
inline constexpr base::json::RecordPolicy kView{.unknown_fields = base::json::UnknownFields::Ignore,
                                               .array_form = true};
}

constexpr auto json_record(const StoredContinuity*) {
    namespace json = base::json;
    return json::record<StoredContinuity>("struct StoredContinuity",
                                          json::field("deviceConversationRef", &StoredContinuity::deviceConversationRef),
                                          json::field("sourceCursor", &StoredContinuity::sourceCursor));
}

constexpr auto json_record(const StoredAcceptanceBinding*) {
    namespace json = base::json;
    using R = StoredAcceptanceBinding;
    return json::record<R>("struct StoredAcceptanceBinding", json::field("acceptedRevisionId", &R::acceptedRevisionId),
                           json::field("planWorkspaceId", &R::planWorkspaceId),
                           json::field("directConversationId", &R::directConversationId),
                           json::field("continuity", &R::continuity),
                           json::field("planningEvidence", &R::planningEvidence, json::read_by(&read_json_value)),
                           json::field("acceptanceEvidenceFingerprint", &R::acceptanceEvidenceFingerprint),
                           json::field("placement", &R::placement), json::field("acceptedAt", &R::acceptedAt));
}

constexpr auto json_record(const StoredDraftAttachment*) {
    namespace json = base::json;
    using R = StoredDraftAttachment;
    return json::record<R>("struct StoredDraftAttachment", json::field("attachmentId", &R::attachmentId),
                           json::field("sourceCursor", &R::sourceCursor),
                           json::field("draft", &R::draft, json::read_by(&read_json_value)),
                           json::field("draftFingerprint", &R::draftFingerprint),
                           json::field("planningEvidence", &R::planningEvidence, json::read_by(&read_json_value)),
                           json::field("createdAt", &R::createdAt));
}

constexpr auto json_record(const StoredConversationState*) {
    namespace json = base::json;
    using R = StoredConversationState;
    return json::record<R>("struct StoredConversationState", json::field("contractVersion", &R::contractVersion),
                           json::field("conversationRef", &R::conversationRef),
                           json::field("repositoryHandleId", &R::repositoryHandleId), json::field("cursor", &R::cursor),
                           json::field("revision", &R::revision),
                           json::field("settledTurns", &R::settledTurns, json::read_by(&read_json_values)),
                           json::field("draftAttachments", &R::draftAttachments),
                           json::field("acceptanceBinding", &R::acceptanceBinding),
                           json::field("updatedAt", &R::updatedAt), json::field("modelRouteId", &R::modelRouteId));
}

constexpr auto json_record(const SourceDraft*) {
    namespace json = base::json;
    return json::record<SourceDraft>(
               "struct SourceDraft", json::field("sourceCursor", &SourceDraft::sourceCursor),
               json::field("draftFingerprint", &SourceDraft::draftFingerprint),
               json::field("planningEvidence", &SourceDraft::planningEvidence, json::read_by(&read_json_value)))
        .with(detail::kView);
}

constexpr auto json_record(const SourceState*) {
    namespace json = base::json;
    return json::record<SourceState>("struct SourceState", json::field("cursor", &SourceState::cursor),
                                     json::field("draftAttachments", &SourceState::draftAttachments))
        .with(detail::kView);
}

// Canonical padded standard base64 only: no white space, correct padding, no stray bits.
[[nodiscard]] std::optional<base::Bytes> decode_state_base64(std::string_view text);
// "sha256:" + hex of the state TEXT decodes to, decoded piece by piece; nullopt for a text
// decode_state_base64 refuses.
[[nodiscard]] std::optional<std::string> state_content_digest(std::string_view text);

// The whole document, closed at every level; `modelRouteId` may be left off the end of the
// positional form.
[[nodiscard]] base::Result<StoredConversationState, std::string> deserialize_conversation_state(std::string_view bytes);
// The view of `cursor` and `draftAttachments`, skipping everything else.
[[nodiscard]] base::Result<SourceState, std::string> deserialize_source_state(std::string_view bytes);

// The compact JSON text of a planning evidence value, members sorted by the bytes of their
// names, numbers as they were written; and "sha256:" with the hex SHA-256 of that text.
[[nodiscard]] std::string planning_evidence_text(const base::json::Value& evidence);
[[nodiscard]] std::string planning_evidence_fingerprint(const base::json::Value& evidence);

}  // namespace conversations
