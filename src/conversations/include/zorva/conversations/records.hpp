#pragma once
// The conversation store's records: the catalog of a plan workspace, the stored conversation
// (which is also the persist request), the acceptance binding with its placement, and the
// requests the commands read. Each is described once; its writer gives the exact compact
// bytes the store hashes, and its reader is closed (unknown, repeated, missing or null
// members refused; the positional array form read as well).
//
//   std::string bytes = conversations::serialize_acceptance_binding(binding);
//   auto back = conversations::deserialize_acceptance_binding(bytes);   // the same record
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zorva/base/json_record.hpp"
#include "zorva/base/result.hpp"

namespace conversations {

inline constexpr std::string_view kCatalogContract = "zorva-product-conversation-catalog.v1";
inline constexpr std::string_view kConversationContract = "zorva-product-conversation.v1";
inline constexpr std::string_view kBindingContract = "zorva-product-conversation-binding.v1";
inline constexpr std::string_view kLocalDriverRelease = "kelkel.local-driver.v1";

// ---- Placement -------------------------------------------------------------------------------

struct LocalPlacement {
    std::string deviceId;
    std::string repositoryHandleId;
    std::string localRuntimeReleaseId;
    friend bool operator==(const LocalPlacement&, const LocalPlacement&) = default;
};

struct ManagedCloudPlacement {
    std::string managedWorkspaceBindingId;
    std::string resourceProfileReleaseId;
    friend bool operator==(const ManagedCloudPlacement&, const ManagedCloudPlacement&) = default;
};

// Where an accepted plan revision runs, tagged by "kind" ("local", "managed_cloud") in JSON.
// Equal when the variant and every field are equal byte for byte.
struct AcceptancePlacement {
    std::variant<LocalPlacement, ManagedCloudPlacement> variant;
    [[nodiscard]] const LocalPlacement* local() const { return std::get_if<LocalPlacement>(&variant); }
    friend bool operator==(const AcceptancePlacement&, const AcceptancePlacement&) = default;
};

// Reads an object (the tag anywhere, each variant only its own fields) or the array
// [tag, fields in declared order]. A parsed document that kept repeated members is refused
// for a repeated tag or field.
[[nodiscard]] base::json::Status decode_json(const base::json::Value& v, AcceptancePlacement& out);
// {"kind":...} first, then the variant's fields in declared order.
void write_json(base::json::Writer& w, const AcceptancePlacement& placement);
[[nodiscard]] std::string serialize_acceptance_placement(const AcceptancePlacement& placement);
[[nodiscard]] base::Result<AcceptancePlacement, std::string> deserialize_acceptance_placement(std::string_view text);

// ---- Catalog ---------------------------------------------------------------------------------

struct CatalogRequest {
    std::string planWorkspaceRef;
    std::string repositoryHandleId;
    friend bool operator==(const CatalogRequest&, const CatalogRequest&) = default;
};

struct CatalogEntry {
    std::string conversationRef;
    std::string title;
    int64_t createdAt = 0;  // milliseconds since 1970
    friend bool operator==(const CatalogEntry&, const CatalogEntry&) = default;
};

struct Catalog {
    std::string contractVersion;
    std::string planWorkspaceRef;
    std::string repositoryHandleId;
    uint64_t revision = 0;
    std::vector<CatalogEntry> conversations;
    friend bool operator==(const Catalog&, const Catalog&) = default;
};

// ---- Stored conversation ---------------------------------------------------------------------

// The persist request, kept member for member as the stored conversation.
struct ConversationRecord {
    std::string contractVersion;
    std::string conversationRef;
    std::string repositoryHandleId;
    uint64_t sourceCursor = 0;
    uint64_t revision = 0;
    std::string stateCiphertextBase64;
    std::string stateContentHash;
    std::string draftFingerprint;
    std::string planningEvidenceFingerprint;
    std::string updatedAt;
    friend bool operator==(const ConversationRecord&, const ConversationRecord&) = default;
};

// ---- Acceptance binding ----------------------------------------------------------------------

struct AcceptanceBinding {
    std::string contractVersion;
    std::string conversationRef;
    uint64_t sourceCursor = 0;
    std::string conversationStateContentHash;
    std::string draftFingerprint;
    std::string planningEvidenceFingerprint;
    std::string acceptanceEvidenceFingerprint;
    std::string acceptedRevisionId;
    std::string planWorkspaceId;
    std::string directConversationId;
    std::string repositoryHandleId;
    AcceptancePlacement placement;
    std::string acceptedAt;
    friend bool operator==(const AcceptanceBinding&, const AcceptanceBinding&) = default;
};

// The binding's thirteen members and the revision it expects to replace (absent or null: none).
struct BindRequest : AcceptanceBinding {
    std::optional<std::string> expectedPreviousAcceptedRevisionId;
    [[nodiscard]] const AcceptanceBinding& binding() const { return *this; }
    friend bool operator==(const BindRequest&, const BindRequest&) = default;
};

// ---- Descriptions ----------------------------------------------------------------------------

namespace detail {
namespace json = base::json;
template <class R, class... Extra>
constexpr auto binding_description(std::string_view name, Extra... extra) {
    using B = AcceptanceBinding;
    return json::record<R>(
        name, json::field("contractVersion", &B::contractVersion), json::field("conversationRef", &B::conversationRef),
        json::field("sourceCursor", &B::sourceCursor),
        json::field("conversationStateContentHash", &B::conversationStateContentHash),
        json::field("draftFingerprint", &B::draftFingerprint),
        json::field("planningEvidenceFingerprint", &B::planningEvidenceFingerprint),
        json::field("acceptanceEvidenceFingerprint", &B::acceptanceEvidenceFingerprint),
        json::field("acceptedRevisionId", &B::acceptedRevisionId), json::field("planWorkspaceId", &B::planWorkspaceId),
        json::field("directConversationId", &B::directConversationId),
        json::field("repositoryHandleId", &B::repositoryHandleId), json::field("placement", &B::placement),
        json::field("acceptedAt", &B::acceptedAt), extra...);
}
}  // namespace detail

constexpr auto json_record(const CatalogRequest*) {
    namespace json = base::json;
    return json::record<CatalogRequest>("struct ProductConversationCatalogRequest",
                                        json::field("planWorkspaceRef", &CatalogRequest::planWorkspaceRef),
                                        json::field("repositoryHandleId", &CatalogRequest::repositoryHandleId));
}

constexpr auto json_record(const CatalogEntry*) {
    namespace json = base::json;
    return json::record<CatalogEntry>("struct ProductConversationCatalogEntry",
                                      json::field("conversationRef", &CatalogEntry::conversationRef),
                                      json::field("title", &CatalogEntry::title),
                                      json::field("createdAt", &CatalogEntry::createdAt));
}

constexpr auto json_record(const Catalog*) {
    namespace json = base::json;
    return json::record<Catalog>("struct ProductConversationCatalog",
                                 json::field("contractVersion", &Catalog::contractVersion),
                                 json::field("planWorkspaceRef", &Catalog::planWorkspaceRef),
                                 json::field("repositoryHandleId", &Catalog::repositoryHandleId),
                                 json::field("revision", &Catalog::revision),
                                 json::field("conversations", &Catalog::conversations));
}

constexpr auto json_record(const ConversationRecord*) {
    namespace json = base::json;
    using R = ConversationRecord;
    return json::record<R>("struct ProductConversationPersistRequest",
                           json::field("contractVersion", &R::contractVersion),
                           json::field("conversationRef", &R::conversationRef),
                           json::field("repositoryHandleId", &R::repositoryHandleId),
                           json::field("sourceCursor", &R::sourceCursor), json::field("revision", &R::revision),
                           json::field("stateCiphertextBase64", &R::stateCiphertextBase64),
                           json::field("stateContentHash", &R::stateContentHash),
                           json::field("draftFingerprint", &R::draftFingerprint),
                           json::field("planningEvidenceFingerprint", &R::planningEvidenceFingerprint),
                           json::field("updatedAt", &R::updatedAt));
}

constexpr auto json_record(const AcceptanceBinding*) {
    return detail::binding_description<AcceptanceBinding>("struct ProductConversationAcceptanceBinding");
}

constexpr auto json_record(const BindRequest*) {
    return detail::binding_description<BindRequest>(
        "struct ProductConversationAcceptanceBindRequest",
        base::json::field("expectedPreviousAcceptedRevisionId", &BindRequest::expectedPreviousAcceptedRevisionId));
}

// ---- Bytes -----------------------------------------------------------------------------------

[[nodiscard]] std::string serialize_conversation_catalog(const Catalog& catalog);
[[nodiscard]] std::string serialize_conversation_record(const ConversationRecord& record);
[[nodiscard]] std::string serialize_acceptance_binding(const AcceptanceBinding& binding);

// The same bytes as the commands' replies.
void write_json(base::json::Writer& w, const Catalog& catalog);
void write_json(base::json::Writer& w, const ConversationRecord& record);
void write_json(base::json::Writer& w, const AcceptanceBinding& binding);

// One JSON text, white space around it only; refusals are the reader's texts.
[[nodiscard]] base::Result<Catalog, std::string> deserialize_conversation_catalog(std::string_view bytes);
[[nodiscard]] base::Result<ConversationRecord, std::string> deserialize_conversation_record(std::string_view bytes);
[[nodiscard]] base::Result<AcceptanceBinding, std::string> deserialize_acceptance_binding(std::string_view bytes);

}  // namespace conversations
