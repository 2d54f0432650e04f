/*
 * Defines plain structs for the JSON that passes between this host and its caller, and pairs them
 * with json_record overloads that map JSON names to members. The request descriptions end in
 * .with(kStrict); the reply descriptions keep the library's default policy and use omit_empty for
 * members that may be missing. Records nest: CatalogRequest holds CatalogConnection values,
 * PlanSourceReply holds a snapshot and a capture record, and CatalogReply holds models. The
 * descriptions only shape the data: no status value is tied to the members that go with it.
 */
#pragma once
// The host's requests and replies, each described once: the strict reader of a request
// and the writer of a reply come from the same description.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zorva/base/json.hpp"
#include "zorva/base/json_record.hpp"

namespace sidecar {
namespace json = base::json;

// Any JSON value, carried as it is (the plan's draft and evidence).
[[nodiscard]] json::Status read_any(const json::Value& v, json::Value& out);
// Passed to json::custom together with read_any. The reader returns a Status and so can report
// failure, while the writer returns nothing.
void write_any(json::Writer& w, const json::Value& v);

// Shared by the request descriptions, nested connections included. Refusing unknown names matters
// most for optional members: a misspelt "connection" would otherwise look just like a request that
// left "connections" out.
inline constexpr json::RecordPolicy kStrict{.unknown_fields = json::UnknownFields::Refuse, .array_form = false};

// ---- requests --------------------------------------------------------------------------------

struct ViewRequest {
    std::string contractVersion, requestId, repositoryPath, accountId, repositoryHandleId;
    // Held as an undecoded value, so reading the request says nothing about whether the operation
    // inside is well formed.
    json::Value operation;
};
// The unnamed pointer carries no data; its type alone selects the overload. The JSON names are
// separate string literals, so renaming a member leaves the wire name as it was, and a new member
// stays out of the JSON until a field is added here.
constexpr auto json_record(const ViewRequest*) {
    using R = ViewRequest;
    return json::record<R>("struct RepositoryViewHostRequest", json::field("contractVersion", &R::contractVersion),
                           json::field("requestId", &R::requestId), json::field("repositoryPath", &R::repositoryPath),
                           json::field("accountId", &R::accountId),
                           json::field("repositoryHandleId", &R::repositoryHandleId),
                           json::field("operation", &R::operation, json::custom(&read_any, &write_any)))
        .with(kStrict);
}

// ViewRequest does not fill this struct, because it keeps its operation as a raw json::Value; the
// two are converted in a separate step.
struct ViewOperation {
    std::string kind;
    std::optional<std::string> rootHandle;
    std::string filePathHandle;
    // The initialisers keep both numbers defined when the struct is created without values.
    uint64_t cursor = 0, limit = 0;
};

// The request of the system map, plan-source and materialize modes (the destination only
// in the last).
struct PlanningRequest {
    std::string contractVersion, requestId, repositoryPath;
    // Optional because one struct serves several modes. The description is the same for all of
    // them, so a successful read does not show that the current mode has the paths it needs.
    std::optional<std::string> worldStorageRoot, destinationRepositoryPath;
    std::string accountId, repositoryHandleId, planWorkspaceId, acceptedRevisionId, acceptedAt;
    // Goes through read_any, so kStrict covers the names beside the draft and not the names within
    // it.
    json::Value draft;
    std::string draftFingerprint;
    json::Value planningEvidence;
    // Like draftFingerprint, this is read as an ordinary string; reading the request does not
    // compare it with the value it accompanies.
    std::string planningEvidenceFingerprint;
};
constexpr auto json_record(const PlanningRequest*) {
    using R = PlanningRequest;
    return json::record<R>(
               "struct PlanningHostRequest", json::field("contractVersion", &R::contractVersion),
               json::field("requestId", &R::requestId), json::field("repositoryPath", &R::repositoryPath),
               json::field("worldStorageRoot", &R::worldStorageRoot),
               json::field("destinationRepositoryPath", &R::destinationRepositoryPath),
               json::field("accountId", &R::accountId), json::field("repositoryHandleId", &R::repositoryHandleId),
               json::field("planWorkspaceId", &R::planWorkspaceId),
               json::field("acceptedRevisionId", &R::acceptedRevisionId), json::field("acceptedAt", &R::acceptedAt),
               json::field("draft", &R::draft, json::custom(&read_any, &write_any)),
               json::field("draftFingerprint", &R::draftFingerprint),
               json::field("planningEvidence", &R::planningEvidence, json::custom(&read_any, &write_any)),
               json::field("planningEvidenceFingerprint", &R::planningEvidenceFingerprint))
        .with(kStrict);
}

struct CatalogConnection {
    std::string id, alias, endpoint;
    std::vector<std::string> explicitModelIds;
};
// Sets kStrict itself, as the policy in the CatalogRequest description is attached to that record
// alone.
constexpr auto json_record(const CatalogConnection*) {
    using R = CatalogConnection;
    return json::record<R>("struct ProviderCatalogHostConnection", json::field("id", &R::id),
                           json::field("alias", &R::alias), json::field("endpoint", &R::endpoint),
                           json::field("explicitModelIds", &R::explicitModelIds))
        .with(kStrict);
}

struct CatalogRequest {
    std::string contractVersion, requestId, repositoryPath;
    // Three states stay distinct here: no list, an empty list, and a list with entries. Collapsing
    // nullopt into an empty vector would lose the first.
    std::optional<std::vector<CatalogConnection>> connections;
};
constexpr auto json_record(const CatalogRequest*) {
    using R = CatalogRequest;
    return json::record<R>("struct ProviderCatalogHostRequest", json::field("contractVersion", &R::contractVersion),
                           json::field("requestId", &R::requestId), json::field("repositoryPath", &R::repositoryPath),
                           json::field("connections", &R::connections))
        .with(kStrict);
}

// ---- replies ---------------------------------------------------------------------------------

// The reply of the repository view and the system map: the projection as JSON text.
struct ProjectionReply {
    std::string contractVersion, requestId, status;
    // The projection is a string member with no custom writer, so it travels as a JSON string and
    // not as a nested object. The text {"a":1} is sent as "{\"a\":1}", and the receiver parses it
    // a second time.
    std::optional<std::string> projectionJson, reason;
};
constexpr auto json_record(const ProjectionReply*) {
    using R = ProjectionReply;
    return json::record<R>("struct HostResponse", json::field("contractVersion", &R::contractVersion),
                           json::field("requestId", &R::requestId), json::field("status", &R::status),
                           json::field("projectionJson", &R::projectionJson).omit_empty(),
                           json::field("reason", &R::reason).omit_empty());
}

struct SnapshotRecord {
    // Starts at 1 and has no omit_empty, so a snapshot that nobody sets explicitly still states
    // its version.
    uint64_t schemaVersion = 1;
    std::string repositorySnapshotId, repositoryIdentityHash, baselineCommitHash, baselineTreeHash;
    // Left out of the reply when there is no such hash (a clean worktree, no submodule).
    std::string worktreeDeltaHash, submoduleStateHash;
    std::string captureReleaseId;
};
constexpr auto json_record(const SnapshotRecord*) {
    using R = SnapshotRecord;
    return json::record<R>("struct PlanSourceSnapshotV1", json::field("schemaVersion", &R::schemaVersion),
                           json::field("repositorySnapshotId", &R::repositorySnapshotId),
                           json::field("repositoryIdentityHash", &R::repositoryIdentityHash),
                           json::field("baselineCommitHash", &R::baselineCommitHash),
                           json::field("baselineTreeHash", &R::baselineTreeHash),
                           json::field("worktreeDeltaHash", &R::worktreeDeltaHash).omit_empty(),
                           json::field("submoduleStateHash", &R::submoduleStateHash).omit_empty(),
                           json::field("captureReleaseId", &R::captureReleaseId));
}

struct CapturedRecord {
    std::string digest;
    uint32_t fileCount = 0;
    // Wider than fileCount because a total outgrows 32 bits quickly: three files of 2 GiB make
    // 6442450944 bytes, above the 32-bit maximum of 4294967295.
    uint64_t byteCount = 0;
};
constexpr auto json_record(const CapturedRecord*) {
    using R = CapturedRecord;
    return json::record<R>("struct CapturedPlanInputsV1", json::field("digest", &R::digest),
                           json::field("fileCount", &R::fileCount), json::field("byteCount", &R::byteCount));
}

struct PlanSourceReply {
    std::string contractVersion, requestId, status;
    // The snapshot, the captured inputs and the reason are independent optionals, so code that
    // builds a reply must itself keep them consistent with status.
    std::optional<SnapshotRecord> snapshot;
    std::optional<CapturedRecord> capturedInputs;
    std::optional<std::string> reason;
};
constexpr auto json_record(const PlanSourceReply*) {
    using R = PlanSourceReply;
    return json::record<R>("struct PlanSourceHostResponse", json::field("contractVersion", &R::contractVersion),
                           json::field("requestId", &R::requestId), json::field("status", &R::status),
                           json::field("snapshot", &R::snapshot).omit_empty(),
                           json::field("capturedInputs", &R::capturedInputs).omit_empty(),
                           json::field("reason", &R::reason).omit_empty());
}

struct CatalogModel {
    std::optional<uint64_t> contextWindowTokens;
    // In memory, nullopt and an empty list are different values, so code that fills a model must
    // choose between them deliberately.
    std::optional<std::vector<std::string>> reasoningEfforts;
    std::optional<std::string> defaultReasoningEffort;
    std::string value, providerId, modelId, name, source;
    std::vector<std::string> credentialEnvNames;
};
constexpr auto json_record(const CatalogModel*) {
    using R = CatalogModel;
    return json::record<R>("struct ProviderCatalogModel",
                           json::field("contextWindowTokens", &R::contextWindowTokens).omit_empty(),
                           json::field("reasoningEfforts", &R::reasoningEfforts).omit_empty(),
                           json::field("defaultReasoningEffort", &R::defaultReasoningEffort).omit_empty(),
                           json::field("value", &R::value), json::field("providerId", &R::providerId),
                           json::field("modelId", &R::modelId), json::field("name", &R::name),
                           json::field("source", &R::source),
                           json::field("credentialEnvNames", &R::credentialEnvNames));
}

struct CatalogReply {
    std::string contractVersion, requestId, status;
    // Neither optional nor marked omit_empty, unlike reason, so a reply without models still
    // carries an empty list.
    std::vector<CatalogModel> models;
    std::optional<std::string> reason, codexProvenance;
};
constexpr auto json_record(const CatalogReply*) {
    using R = CatalogReply;
    // Has the same label as the ProjectionReply description, so that text cannot be used to tell
    // the two reply types apart.
    return json::record<R>("struct HostResponse", json::field("contractVersion", &R::contractVersion),
                           json::field("requestId", &R::requestId), json::field("status", &R::status),
                           json::field("models", &R::models), json::field("reason", &R::reason).omit_empty(),
                           json::field("codexProvenance", &R::codexProvenance).omit_empty());
}

}  // namespace sidecar
