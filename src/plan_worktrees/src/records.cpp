#include "zorva/plan_worktrees/records.hpp"

#include <algorithm>
#include <array>

#include "zorva/base/codec.hpp"
#include "zorva/base/digest.hpp"
#include "zorva/base/json.hpp"
#include "zorva/base/json_decode.hpp"
#include "zorva/base/text.hpp"

namespace zorva::plan_worktrees {
namespace {

namespace json = base::json;

// Stored records are read in their object form only: a record that came back as an
// array would not be one this program wrote.
constexpr json::RecordPolicy kStrict{json::UnknownFields::Refuse, false};

bool is_lower_hex_of(std::string_view text, size_t length) {
    return text.size() == length && base::is_lower_hex(text);
}

// Reads an enumeration from its word only (no one-member object form).
template <class E, size_t N>
auto word_reader(const std::array<std::string_view, N>& names) {
    return [&names](const json::Value& v, E& out) -> json::Status {
        auto index = TRY(json::read_word(v, names, json::EnumOptions{false}));
        out = static_cast<E>(index);
        return {};
    };
}

constexpr std::array<std::string_view, 6> kLifecycleNames = {"bound", "creating", "ready", "integrating", "archived",
                                                             "failed"};
constexpr std::array<std::string_view, 6> kKindNames = {"create_physical",         "materialize_accepted_source",
                                                        "refresh_accepted_source", "integrate",
                                                        "archive",                 "remove_physical"};
constexpr std::array<std::string_view, 3> kStateNames = {"pending", "applied", "failed"};
constexpr std::array<std::string_view, 2> kLegacyKindNames = {"legacy_selected_checkout",
                                                              "superseded_by_plan_worktree"};

PlanResult<std::string> checked(std::string json_text) {
    if (!base::is_valid_utf8(json_text)) return base::fail(PlanWorktreeError::invalid);
    return json_text;
}

void write_accepted_source(json::Writer& w, const AcceptedSourceRefV1& s) {
    w.begin_object()
        .member("contractVersion", s.contractVersion)
        .member("acceptedRevisionId", s.acceptedRevisionId)
        .member("planWorkspaceId", s.planWorkspaceId)
        .member("snapshotReference", s.snapshotReference)
        .member("baselineCommit", s.baselineCommit)
        .member("baselineTree", s.baselineTree)
        .member("capturedInputDigest", s.capturedInputDigest)
        .member("capturedInputFileCount", s.capturedInputFileCount)
        .member("capturedInputByteCount", s.capturedInputByteCount)
        .member("predecessorAcceptedRevisionId", s.predecessorAcceptedRevisionId)
        .member("acceptedAt", s.acceptedAt)
        .end_object();
}

void write_publication(json::Writer& w, const SourcePublicationV1& p) {
    w.begin_object()
        .member("contractVersion", p.contractVersion)
        .member("repositorySnapshotId", p.repositorySnapshotId)
        .member("repositoryWorldModelId", p.repositoryWorldModelId)
        .member("publishedAt", p.publishedAt)
        .end_object();
}

template <class T>
base::Result<T, std::string> parse_record(std::string_view text) {
    json::Value value = TRY(json::parse(text));
    return json::decode<T>(value);
}

}  // namespace

// ---- Text checks ------------------------------------------------------------------------

bool is_plan_ref(std::string_view text) {
    if (text.empty() || text.size() > 128) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == ':' || c == '-';
    });
}

bool is_sha1_hex(std::string_view text) { return is_lower_hex_of(text, 40); }

bool is_sha256_digest_text(std::string_view text) {
    return text.size() == 71 && text.starts_with("sha256:") && base::is_lower_hex(text.substr(7));
}

bool is_plan_worktree_id(std::string_view text) {
    return text.size() == 36 && text.starts_with("pwt_") && base::is_lower_hex(text.substr(4));
}

bool is_record_time_text(std::string_view text) { return !text.empty() && text.size() <= 40 && text.back() == 'Z'; }

std::string sha256_hex(std::string_view bytes) { return base::digest_text(base::sha256(bytes)); }

// ---- Accepted source and publication ------------------------------------------------------

json::Status decode_json(const json::Value& v, AcceptedSourceRefV1& out) {
    return json::Record("struct AcceptedSourceRefV1", kStrict)
        .field("contractVersion", out.contractVersion)
        .field("acceptedRevisionId", out.acceptedRevisionId)
        .field("planWorkspaceId", out.planWorkspaceId)
        .field("snapshotReference", out.snapshotReference)
        .field("baselineCommit", out.baselineCommit)
        .field("baselineTree", out.baselineTree)
        .field("capturedInputDigest", out.capturedInputDigest)
        .field("capturedInputFileCount", out.capturedInputFileCount)
        .field("capturedInputByteCount", out.capturedInputByteCount)
        .field("predecessorAcceptedRevisionId", out.predecessorAcceptedRevisionId)
        .field("acceptedAt", out.acceptedAt)
        .decode(v);
}

json::Status decode_json(const json::Value& v, SourcePublicationV1& out) {
    return json::Record("struct SourcePublicationV1", kStrict)
        .field("contractVersion", out.contractVersion)
        .field("repositorySnapshotId", out.repositorySnapshotId)
        .field("repositoryWorldModelId", out.repositoryWorldModelId)
        .field("publishedAt", out.publishedAt)
        .decode(v);
}

bool validate_accepted_source(const AcceptedSourceRefV1& s) {
    if (s.contractVersion != kAcceptedSourceContract) return false;
    if (!is_plan_ref(s.acceptedRevisionId) || !is_plan_ref(s.planWorkspaceId) || !is_plan_ref(s.snapshotReference))
        return false;
    if (!is_sha1_hex(s.baselineCommit) || !is_sha1_hex(s.baselineTree)) return false;
    if (s.predecessorAcceptedRevisionId && !is_plan_ref(*s.predecessorAcceptedRevisionId)) return false;
    if (!is_record_time_text(s.acceptedAt)) return false;
    if (!s.capturedInputDigest) return s.capturedInputFileCount == 0 && s.capturedInputByteCount == 0;
    return is_sha256_digest_text(*s.capturedInputDigest);
}

bool validate_source_publication(const SourcePublicationV1& p) {
    auto bounded = [](const std::string& text) { return !text.empty() && text.size() <= 256; };
    return p.contractVersion == kPublicationContract && bounded(p.repositorySnapshotId) &&
           bounded(p.repositoryWorldModelId) && is_record_time_text(p.publishedAt);
}

const ProductConversationAcceptanceBinding* find_acceptance_binding(
    std::span<const ProductConversationAcceptanceBinding>& sequence, const ZorvaLocalExecutionBindingV1& local) {
    while (!sequence.empty()) {
        const ProductConversationAcceptanceBinding& binding = sequence.front();
        sequence = sequence.subspan(1);
        if (binding.acceptedRevisionId == local.acceptedRevisionId &&
            binding.planWorkspaceId == local.planWorkspaceId && binding.repositoryHandleId == local.repositoryHandleId)
            return &binding;
    }
    return nullptr;
}

// ---- Plan worktree record -------------------------------------------------------------------

std::string_view lifecycle_text(PlanWorktreeLifecycleState state) {
    return kLifecycleNames[static_cast<size_t>(state)];
}

std::optional<PlanWorktreeLifecycleState> lifecycle_from_text(std::string_view text) {
    for (size_t i = 0; i < kLifecycleNames.size(); ++i)
        if (kLifecycleNames[i] == text) return static_cast<PlanWorktreeLifecycleState>(i);
    return std::nullopt;
}

json::Status decode_json(const json::Value& v, PlanWorktreePhysicalV1& out) {
    return json::Record("struct PlanWorktreePhysicalV1", kStrict)
        .field("worktreePath", out.worktreePath)
        .field("branch", out.branch)
        .field("baseRef", out.baseRef)
        .field("catalogWorkspaceId", out.catalogWorkspaceId)
        .field("repositoryRoot", out.repositoryRoot)
        .decode(v);
}

json::Status decode_json(const json::Value& v, PlanWorktreeRecordV1& out) {
    // A missing list reads as empty; a list given as null is not a list.
    if (const json::Value* retained = v.find("retainedAcceptedSources"); retained && retained->is_null())
        return base::fail(json::invalid_type(*retained, "a sequence"));
    return json::Record("struct PlanWorktreeRecordV1", kStrict)
        .field("contractVersion", out.contractVersion)
        .field("planWorktreeId", out.planWorktreeId)
        .field("accountRef", out.accountRef)
        .field("deviceRef", out.deviceRef)
        .field("repositoryHandleId", out.repositoryHandleId)
        .field("planId", out.planId)
        .field("label", out.label)
        .field("lifecycle", out.lifecycle, word_reader<PlanWorktreeLifecycleState>(kLifecycleNames))
        .field("acceptedSource", out.acceptedSource)
        .optional("retainedAcceptedSources", out.retainedAcceptedSources)
        .field("physical", out.physical)
        .field("sourcePublication", out.sourcePublication)
        .field("createdAt", out.createdAt)
        .field("updatedAt", out.updatedAt)
        .decode(v);
}

PlanResult<std::string> plan_worktree_record_json(const PlanWorktreeRecordV1& r) {
    json::Writer w;
    w.begin_object()
        .member("contractVersion", r.contractVersion)
        .member("planWorktreeId", r.planWorktreeId)
        .member("accountRef", r.accountRef)
        .member("deviceRef", r.deviceRef)
        .member("repositoryHandleId", r.repositoryHandleId)
        .member("planId", r.planId)
        .member("label", r.label)
        .member("lifecycle", lifecycle_text(r.lifecycle))
        .key("acceptedSource");
    write_accepted_source(w, r.acceptedSource);
    w.key("retainedAcceptedSources").begin_array();
    for (const AcceptedSourceRefV1& source : r.retainedAcceptedSources) write_accepted_source(w, source);
    w.end_array();
    w.key("physical")
        .begin_object()
        .member("worktreePath", r.physical.worktreePath)
        .member("branch", r.physical.branch)
        .member("baseRef", r.physical.baseRef)
        .member("catalogWorkspaceId", r.physical.catalogWorkspaceId)
        .member("repositoryRoot", r.physical.repositoryRoot)
        .end_object();
    w.key("sourcePublication");
    if (r.sourcePublication)
        write_publication(w, *r.sourcePublication);
    else
        w.null();
    w.member("createdAt", r.createdAt).member("updatedAt", r.updatedAt).end_object();
    return checked(std::move(w).take());
}

base::Result<PlanWorktreeRecordV1, std::string> read_plan_worktree_record(std::string_view text) {
    return parse_record<PlanWorktreeRecordV1>(text);
}

PlanResult<void> validate_plan_worktree_record(const PlanWorktreeRecordV1& r) {
    auto fail = [] { return base::fail(PlanWorktreeError::invalid); };
    if (r.contractVersion != kRecordContract) return fail();
    if (!is_plan_worktree_id(r.planWorktreeId)) return fail();
    if (!is_plan_ref(r.accountRef) || !is_plan_ref(r.deviceRef) || !is_plan_ref(r.repositoryHandleId) ||
        !is_plan_ref(r.planId))
        return fail();
    if (r.label.empty() || r.label.size() > 128) return fail();
    if (!is_record_time_text(r.createdAt) || !is_record_time_text(r.updatedAt)) return fail();
    if (!validate_accepted_source(r.acceptedSource)) return fail();
    for (const AcceptedSourceRefV1& source : r.retainedAcceptedSources)
        if (!validate_accepted_source(source)) return fail();
    if (r.sourcePublication && !validate_source_publication(*r.sourcePublication)) return fail();
    if (r.lifecycle == PlanWorktreeLifecycleState::ready) {
        if (!r.sourcePublication || !r.physical.worktreePath || !r.physical.repositoryRoot) return fail();
        if (r.sourcePublication->repositorySnapshotId != r.acceptedSource.snapshotReference) return fail();
    }
    return {};
}

storage::EncryptedStoreRecord make_workspace_entry(std::string_view key, std::string_view json_text,
                                                   std::string_view updated_at, uint64_t revision) {
    storage::EncryptedStoreRecord entry;
    entry.contractVersion = std::string(storage::kStoreContractVersion);
    entry.namespace_ = std::string(kStoreNamespace);
    entry.key = std::string(key);
    entry.ciphertextBase64 = storage::encode_store_ciphertext(base::as_bytes(json_text));
    entry.contentHash = storage::store_content_hash(base::as_bytes(json_text));
    entry.updatedAt = std::string(updated_at);
    entry.revision = revision;
    return entry;
}

PlanResult<storage::EncryptedStoreRecord> encode_plan_worktree_record(const PlanWorktreeRecordV1& record,
                                                                      std::string_view key, uint64_t revision) {
    std::string text = TRY(plan_worktree_record_json(record));
    return make_workspace_entry(key, text, record.updatedAt, revision);
}

// ---- Intents --------------------------------------------------------------------------------

std::string_view intent_kind_name(PlanWorktreeIntentKind kind) { return kKindNames[static_cast<size_t>(kind)]; }
std::string_view intent_state_name(PlanWorktreeIntentState state) {
    return kStateNames[static_cast<size_t>(state)];
}

json::Status decode_json(const json::Value& v, PlanWorktreeIntentV1& out) {
    return json::Record("struct PlanWorktreeIntentV1", kStrict)
        .field("contractVersion", out.contractVersion)
        .field("planWorktreeId", out.planWorktreeId)
        .field("kind", out.kind, word_reader<PlanWorktreeIntentKind>(kKindNames))
        .field("state", out.state, word_reader<PlanWorktreeIntentState>(kStateNames))
        .field("reason", out.reason)
        .field("createdAt", out.createdAt)
        .field("updatedAt", out.updatedAt)
        .decode(v);
}

PlanResult<std::string> plan_worktree_intent_json(const PlanWorktreeIntentV1& i) {
    json::Writer w;
    w.begin_object()
        .member("contractVersion", i.contractVersion)
        .member("planWorktreeId", i.planWorktreeId)
        .member("kind", intent_kind_name(i.kind))
        .member("state", intent_state_name(i.state))
        .member("reason", i.reason)
        .member("createdAt", i.createdAt)
        .member("updatedAt", i.updatedAt)
        .end_object();
    return checked(std::move(w).take());
}

base::Result<PlanWorktreeIntentV1, std::string> read_plan_worktree_intent(std::string_view text) {
    return parse_record<PlanWorktreeIntentV1>(text);
}

bool validate_plan_worktree_intent(const PlanWorktreeIntentV1& i) {
    return i.contractVersion == kIntentContract && is_plan_worktree_id(i.planWorktreeId) &&
           is_record_time_text(i.createdAt) && is_record_time_text(i.updatedAt) &&
           (!i.reason || (!i.reason->empty() && i.reason->size() <= 64));
}

PlanResult<storage::EncryptedStoreRecord> encode_plan_worktree_intent(const PlanWorktreeIntentV1& intent,
                                                                      std::string_view key, uint64_t revision,
                                                                      std::string_view updated_at) {
    std::string text = TRY(plan_worktree_intent_json(intent));
    return make_workspace_entry(key, text, updated_at, revision);
}

// ---- Legacy classification ----------------------------------------------------------------

std::string_view legacy_kind_name(LegacyPlanWorktreeKind kind) {
    return kLegacyKindNames[static_cast<size_t>(kind)];
}

json::Status decode_json(const json::Value& v, LegacyPlanWorktreeClassificationV1& out) {
    return json::Record("struct LegacyPlanWorktreeClassificationV1", kStrict)
        .field("contractVersion", out.contractVersion)
        .field("accountRef", out.accountRef)
        .field("deviceRef", out.deviceRef)
        .field("repositoryHandleId", out.repositoryHandleId)
        .field("planWorkspaceId", out.planWorkspaceId)
        .field("acceptedRevisionId", out.acceptedRevisionId)
        .field("kind", out.kind, word_reader<LegacyPlanWorktreeKind>(kLegacyKindNames))
        .field("classifiedAt", out.classifiedAt)
        .decode(v);
}

PlanResult<std::string> legacy_classification_json(const LegacyPlanWorktreeClassificationV1& c) {
    json::Writer w;
    w.begin_object()
        .member("contractVersion", c.contractVersion)
        .member("accountRef", c.accountRef)
        .member("deviceRef", c.deviceRef)
        .member("repositoryHandleId", c.repositoryHandleId)
        .member("planWorkspaceId", c.planWorkspaceId)
        .member("acceptedRevisionId", c.acceptedRevisionId)
        .member("kind", legacy_kind_name(c.kind))
        .member("classifiedAt", c.classifiedAt)
        .end_object();
    return checked(std::move(w).take());
}

base::Result<LegacyPlanWorktreeClassificationV1, std::string> read_legacy_classification(std::string_view text) {
    return parse_record<LegacyPlanWorktreeClassificationV1>(text);
}

bool validate_legacy_plan_worktree_classification(const LegacyPlanWorktreeClassificationV1& c) {
    return c.contractVersion == kLegacyContract && is_plan_ref(c.accountRef) && is_plan_ref(c.deviceRef) &&
           is_plan_ref(c.repositoryHandleId) && is_plan_ref(c.planWorkspaceId) && is_plan_ref(c.acceptedRevisionId) &&
           is_record_time_text(c.classifiedAt);
}

PlanResult<std::string> legacy_migration_json(const LegacyPlanWorktreeMigrationV1& m) {
    json::Writer w;
    w.begin_object()
        .member("contractVersion", m.contractVersion)
        .member("accountRef", m.accountRef)
        .member("deviceRef", m.deviceRef)
        .member("classifiedCount", m.classifiedCount)
        .member("completedAt", m.completedAt)
        .end_object();
    return checked(std::move(w).take());
}

}  // namespace zorva::plan_worktrees
