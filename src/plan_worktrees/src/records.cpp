/*
 * Turns plan worktree records, intents and legacy classifications into JSON text and back, checks
 * their field values, and wraps the text into entries for the encrypted store. On the way out a
 * struct goes through its json_record field table to text, then a UTF-8 check, then
 * make_workspace_entry, which adds the ciphertext and the content hash. On the way in the text is
 * parsed and decoded by the same tables, which settles the shape of the JSON. The rules on
 * lengths, alphabets and contract versions live in the validate functions; the readers and
 * encoders do not call them, so a caller that needs both runs both. No state is kept between
 * calls.
 */
#include "zorva/plan_worktrees/records.hpp"

#include <algorithm>
#include <array>

#include "zorva/base/codec.hpp"
#include "zorva/base/digest.hpp"
#include "zorva/base/json.hpp"
#include "zorva/base/json_record.hpp"
#include "zorva/base/text.hpp"

namespace zorva::plan_worktrees {
namespace {

namespace json = base::json;

// Stored records are read in their object form only: a record that came back as an
// array would not be one this program wrote.
constexpr json::RecordPolicy kStrict{json::UnknownFields::Refuse, false};

// The length is compared first, so the characters of a wrongly sized text are not scanned at all.
bool is_lower_hex_of(std::string_view text, size_t length) {
    return text.size() == length && base::is_lower_hex(text);
}

// The position of a name is the number of its enumerator: lifecycle_text indexes by it and
// lifecycle_from_text casts the index back. Names and enumerators have to be reordered together,
// or a stored "ready" would come back as another state.
constexpr std::array<std::string_view, 6> kLifecycleNames = {"bound", "creating", "ready", "integrating", "archived",
                                                             "failed"};
// Indexed by intent_kind_name with the enumerator's number, so the order here has to stay that of
// PlanWorktreeIntentKind.
constexpr std::array<std::string_view, 6> kKindNames = {"create_physical",         "materialize_accepted_source",
                                                        "refresh_accepted_source", "integrate",
                                                        "archive",                 "remove_physical"};
// Same rule as above, for intent_state_name and PlanWorktreeIntentState.
constexpr std::array<std::string_view, 3> kStateNames = {"pending", "applied", "failed"};
// Same rule again, for legacy_kind_name and LegacyPlanWorktreeKind.
constexpr std::array<std::string_view, 2> kLegacyKindNames = {"legacy_selected_checkout",
                                                              "superseded_by_plan_worktree"};

// Enumerations are read from their word only (no one-member object form).
constexpr auto kLifecycleWords = json::words(kLifecycleNames);
constexpr auto kKindWords = json::words(kKindNames);
constexpr auto kStateWords = json::words(kStateNames);
constexpr auto kLegacyKindWords = json::words(kLegacyKindNames);

// Labels and reasons are checked elsewhere by length alone, so a struct can carry bytes that are
// not UTF-8. Testing the finished text covers every string field at once, and a failure gives
// `invalid` in place of the text.
PlanResult<std::string> checked(std::string json_text) {
    if (!base::is_valid_utf8(json_text)) return base::fail(PlanWorktreeError::invalid);
    return json_text;
}

// Works in two steps, and either can end it: text that is not JSON stops at the parse, and JSON of
// the wrong shape stops at the decode. Errors here are message strings, unlike the
// PlanWorktreeError of the writing side.
template <class T>
base::Result<T, std::string> parse_record(std::string_view text) {
    json::Value value = TRY(json::parse(text));
    return json::decode<T>(value);
}

}  // namespace

// ---- Text checks ------------------------------------------------------------------------

bool is_plan_ref(std::string_view text) {
    // The limit is 1 to 128 bytes, so an empty reference is refused everywhere this check is used.
    if (text.empty() || text.size() > 128) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        // The ranges are spelled out so that the locale has no say and bytes outside ASCII fail.
        // "plan:7.a" passes, while "plan/7" and "plan 7" do not.
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == ':' || c == '-';
    });
}

// A SHA-1 is 20 bytes, hence 40 hex digits; abbreviated commit ids are refused.
bool is_sha1_hex(std::string_view text) { return is_lower_hex_of(text, 40); }

bool is_sha256_digest_text(std::string_view text) {
    // 71 is the 7 characters of "sha256:" plus the 64 hex digits of a 32-byte digest. The size
    // test comes first, which also keeps substr(7) within the text.
    return text.size() == 71 && text.starts_with("sha256:") && base::is_lower_hex(text.substr(7));
}

bool is_plan_worktree_id(std::string_view text) {
    // 36 is the 4 characters of "pwt_" plus 32 lower-case hex digits.
    return text.size() == 36 && text.starts_with("pwt_") && base::is_lower_hex(text.substr(4));
}

// Looks at the length and the closing Z only; the digits between are not parsed. The empty test
// has to stay first, because back() on an empty view is undefined.
bool is_record_time_text(std::string_view text) { return !text.empty() && text.size() <= 40 && text.back() == 'Z'; }

std::string sha256_hex(std::string_view bytes) { return base::digest_text(base::sha256(bytes)); }

// ---- Accepted source and publication ------------------------------------------------------

constexpr auto json_record(const AcceptedSourceRefV1*) {
    using R = AcceptedSourceRefV1;
    // The unnamed pointer parameter only selects this table by type; nothing is read through it.
    // The quoted names are the keys of the stored JSON, and kStrict refuses keys that are not
    // listed, so renaming one makes text stored under the old key unreadable.
    return json::record<R>("struct AcceptedSourceRefV1", json::field("contractVersion", &R::contractVersion),
                           json::field("acceptedRevisionId", &R::acceptedRevisionId),
                           json::field("planWorkspaceId", &R::planWorkspaceId),
                           json::field("snapshotReference", &R::snapshotReference),
                           json::field("baselineCommit", &R::baselineCommit),
                           json::field("baselineTree", &R::baselineTree),
                           json::field("capturedInputDigest", &R::capturedInputDigest),
                           json::field("capturedInputFileCount", &R::capturedInputFileCount),
                           json::field("capturedInputByteCount", &R::capturedInputByteCount),
                           json::field("predecessorAcceptedRevisionId", &R::predecessorAcceptedRevisionId),
                           json::field("acceptedAt", &R::acceptedAt))
        .with(kStrict);
}

constexpr auto json_record(const SourcePublicationV1*) {
    using R = SourcePublicationV1;
    return json::record<R>("struct SourcePublicationV1", json::field("contractVersion", &R::contractVersion),
                           json::field("repositorySnapshotId", &R::repositorySnapshotId),
                           json::field("repositoryWorldModelId", &R::repositoryWorldModelId),
                           json::field("publishedAt", &R::publishedAt))
        .with(kStrict);
}

// Checks one source on its own. Whether it fits the rest of a record is left to
// validate_plan_worktree_record, which runs this for the current source and for each retained one.
bool validate_accepted_source(const AcceptedSourceRefV1& s) {
    if (s.contractVersion != kAcceptedSourceContract) return false;
    if (!is_plan_ref(s.acceptedRevisionId) || !is_plan_ref(s.planWorkspaceId) || !is_plan_ref(s.snapshotReference))
        return false;
    if (!is_sha1_hex(s.baselineCommit) || !is_sha1_hex(s.baselineTree)) return false;
    // An absent predecessor is accepted, but one that is present has to be a full reference, so an
    // empty string fails here.
    if (s.predecessorAcceptedRevisionId && !is_plan_ref(*s.predecessorAcceptedRevisionId)) return false;
    if (!is_record_time_text(s.acceptedAt)) return false;
    // Without a digest there is no captured input, so both counts have to be zero: no digest with
    // a file count of 3 is refused. With a digest the counts are not looked at, and the digest's
    // form decides alone.
    if (!s.capturedInputDigest) return s.capturedInputFileCount == 0 && s.capturedInputByteCount == 0;
    return is_sha256_digest_text(*s.capturedInputDigest);
}

bool validate_source_publication(const SourcePublicationV1& p) {
    // Looser than is_plan_ref: up to 256 bytes of any characters. For a ready record the snapshot
    // id must also equal the source's snapshotReference, which holds it to the 128-byte reference
    // form there.
    auto bounded = [](const std::string& text) { return !text.empty() && text.size() <= 256; };
    return p.contractVersion == kPublicationContract && bounded(p.repositorySnapshotId) &&
           bounded(p.repositoryWorldModelId) && is_record_time_text(p.publishedAt);
}

// Consumes the caller's span as it searches, so a second call goes on behind the last match. With
// three bindings and a match on the second, the span is left holding the third; without a match it
// ends empty and the result is null. The returned pointer leads into the caller's array and lives
// only as long as that does.
const ProductConversationAcceptanceBinding* find_acceptance_binding(
    std::span<const ProductConversationAcceptanceBinding>& sequence, const ZorvaLocalExecutionBindingV1& local) {
    while (!sequence.empty()) {
        const ProductConversationAcceptanceBinding& binding = sequence.front();
        // Moved on before the comparison, so that a match is consumed too and not found again.
        // Only the view shrinks; `binding` still refers to the same element.
        sequence = sequence.subspan(1);
        // All three ids have to agree: the same revision accepted in another workspace or
        // repository is not a match.
        if (binding.acceptedRevisionId == local.acceptedRevisionId &&
            binding.planWorkspaceId == local.planWorkspaceId && binding.repositoryHandleId == local.repositoryHandleId)
            return &binding;
    }
    return nullptr;
}

// ---- Plan worktree record -------------------------------------------------------------------

std::string_view lifecycle_text(PlanWorktreeLifecycleState state) {
    // The index is used without a range check, so the state has to be one of the six enumerators.
    return kLifecycleNames[static_cast<size_t>(state)];
}

// The inverse of lifecycle_text, by exact comparison: "ready" gives the third state, while "Ready"
// or an empty text gives nullopt.
std::optional<PlanWorktreeLifecycleState> lifecycle_from_text(std::string_view text) {
    for (size_t i = 0; i < kLifecycleNames.size(); ++i)
        if (kLifecycleNames[i] == text) return static_cast<PlanWorktreeLifecycleState>(i);
    return std::nullopt;
}

constexpr auto json_record(const PlanWorktreePhysicalV1*) {
    using R = PlanWorktreePhysicalV1;
    return json::record<R>("struct PlanWorktreePhysicalV1", json::field("worktreePath", &R::worktreePath),
                           json::field("branch", &R::branch), json::field("baseRef", &R::baseRef),
                           json::field("catalogWorkspaceId", &R::catalogWorkspaceId),
                           json::field("repositoryRoot", &R::repositoryRoot))
        .with(kStrict);
}

constexpr auto json_record(const PlanWorktreeRecordV1*) {
    using R = PlanWorktreeRecordV1;
    // Nested members are written through their own tables, and the lifecycle is stored as its word
    // rather than its number. retainedAcceptedSources is the one member declared with a default.
    return json::record<R>("struct PlanWorktreeRecordV1", json::field("contractVersion", &R::contractVersion),
                           json::field("planWorktreeId", &R::planWorktreeId),
                           json::field("accountRef", &R::accountRef), json::field("deviceRef", &R::deviceRef),
                           json::field("repositoryHandleId", &R::repositoryHandleId), json::field("planId", &R::planId),
                           json::field("label", &R::label), json::field("lifecycle", &R::lifecycle, kLifecycleWords),
                           json::field("acceptedSource", &R::acceptedSource),
                           json::defaulted("retainedAcceptedSources", &R::retainedAcceptedSources),
                           json::field("physical", &R::physical),
                           json::field("sourcePublication", &R::sourcePublication),
                           json::field("createdAt", &R::createdAt), json::field("updatedAt", &R::updatedAt))
        .with(kStrict);
}

json::Status decode_json(const json::Value& v, PlanWorktreeRecordV1& out) {
    // A missing list reads as empty; a list given as null is not a list.
    if (const json::Value* retained = v.find("retainedAcceptedSources"); retained && retained->is_null())
        return base::fail(json::invalid_type(*retained, "a sequence"));
    return json::read_record(v, out);
}

PlanResult<std::string> plan_worktree_record_json(const PlanWorktreeRecordV1& r) { return checked(json::to_json(r)); }

base::Result<PlanWorktreeRecordV1, std::string> read_plan_worktree_record(std::string_view text) {
    return parse_record<PlanWorktreeRecordV1>(text);
}

// Every failure gives the same `invalid`, so the order of the checks shows only in which one stops
// first. Rules that hold in any lifecycle come before those for ready.
PlanResult<void> validate_plan_worktree_record(const PlanWorktreeRecordV1& r) {
    auto fail = [] { return base::fail(PlanWorktreeError::invalid); };
    if (r.contractVersion != kRecordContract) return fail();
    if (!is_plan_worktree_id(r.planWorktreeId)) return fail();
    if (!is_plan_ref(r.accountRef) || !is_plan_ref(r.deviceRef) || !is_plan_ref(r.repositoryHandleId) ||
        !is_plan_ref(r.planId))
        return fail();
    // The length counts bytes, not characters: a label written in three-byte UTF-8 characters ends
    // at 42 of them.
    if (r.label.empty() || r.label.size() > 128) return fail();
    if (!is_record_time_text(r.createdAt) || !is_record_time_text(r.updatedAt)) return fail();
    if (!validate_accepted_source(r.acceptedSource)) return fail();
    // An empty list passes; one bad retained source fails the whole record, even if the current
    // source is good.
    for (const AcceptedSourceRefV1& source : r.retainedAcceptedSources)
        if (!validate_accepted_source(source)) return fail();
    if (r.sourcePublication && !validate_source_publication(*r.sourcePublication)) return fail();
    // Only a ready record has to have a publication, a worktree path and a repository root. In the
    // other states they may be absent, so code handling those states has to test the optionals
    // before using them.
    if (r.lifecycle == PlanWorktreeLifecycleState::ready) {
        if (!r.sourcePublication || !r.physical.worktreePath || !r.physical.repositoryRoot) return fail();
        // The publication has to be that of the current source. If acceptedSource moves on to
        // snapshot "s2" while the publication still names "s1", the record cannot stay ready until
        // it is published again.
        if (r.sourcePublication->repositorySnapshotId != r.acceptedSource.snapshotReference) return fail();
    }
    return {};
}

// Ciphertext and content hash are both made from the same plain json_text, so the hash speaks for
// the content and not for its encoded form. The revision is stored as given; choosing the next one
// is up to the caller.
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
    // Text that is not UTF-8 ends the function here, before an entry exists. The entry's time is
    // then the record's own updatedAt, so the two agree.
    std::string text = TRY(plan_worktree_record_json(record));
    return make_workspace_entry(key, text, record.updatedAt, revision);
}

// ---- Intents --------------------------------------------------------------------------------

std::string_view intent_kind_name(PlanWorktreeIntentKind kind) { return kKindNames[static_cast<size_t>(kind)]; }
std::string_view intent_state_name(PlanWorktreeIntentState state) {
    return kStateNames[static_cast<size_t>(state)];
}

constexpr auto json_record(const PlanWorktreeIntentV1*) {
    using R = PlanWorktreeIntentV1;
    // Kind and state are stored as words, so their spelling in the name arrays is part of the
    // stored format.
    return json::record<R>("struct PlanWorktreeIntentV1", json::field("contractVersion", &R::contractVersion),
                           json::field("planWorktreeId", &R::planWorktreeId),
                           json::field("kind", &R::kind, kKindWords), json::field("state", &R::state, kStateWords),
                           json::field("reason", &R::reason), json::field("createdAt", &R::createdAt),
                           json::field("updatedAt", &R::updatedAt))
        .with(kStrict);
}

PlanResult<std::string> plan_worktree_intent_json(const PlanWorktreeIntentV1& i) { return checked(json::to_json(i)); }

base::Result<PlanWorktreeIntentV1, std::string> read_plan_worktree_intent(std::string_view text) {
    return parse_record<PlanWorktreeIntentV1>(text);
}

bool validate_plan_worktree_intent(const PlanWorktreeIntentV1& i) {
    // Kind and state are not tested against each other or the reason: a failed intent without a
    // reason passes. A reason that is given must have 1 to 64 bytes, so "no reason" is an absent
    // value and not an empty string.
    return i.contractVersion == kIntentContract && is_plan_worktree_id(i.planWorktreeId) &&
           is_record_time_text(i.createdAt) && is_record_time_text(i.updatedAt) &&
           (!i.reason || (!i.reason->empty() && i.reason->size() <= 64));
}

PlanResult<storage::EncryptedStoreRecord> encode_plan_worktree_intent(const PlanWorktreeIntentV1& intent,
                                                                      std::string_view key, uint64_t revision,
                                                                      std::string_view updated_at) {
    // Unlike the record encoder, this one takes the entry's time from its own argument; the
    // intent's updatedAt inside the JSON is left as it is.
    std::string text = TRY(plan_worktree_intent_json(intent));
    return make_workspace_entry(key, text, updated_at, revision);
}

// ---- Legacy classification ----------------------------------------------------------------

std::string_view legacy_kind_name(LegacyPlanWorktreeKind kind) {
    return kLegacyKindNames[static_cast<size_t>(kind)];
}

constexpr auto json_record(const LegacyPlanWorktreeClassificationV1*) {
    using R = LegacyPlanWorktreeClassificationV1;
    return json::record<R>("struct LegacyPlanWorktreeClassificationV1",
                           json::field("contractVersion", &R::contractVersion),
                           json::field("accountRef", &R::accountRef), json::field("deviceRef", &R::deviceRef),
                           json::field("repositoryHandleId", &R::repositoryHandleId),
                           json::field("planWorkspaceId", &R::planWorkspaceId),
                           json::field("acceptedRevisionId", &R::acceptedRevisionId),
                           json::field("kind", &R::kind, kLegacyKindWords),
                           json::field("classifiedAt", &R::classifiedAt))
        .with(kStrict);
}

PlanResult<std::string> legacy_classification_json(const LegacyPlanWorktreeClassificationV1& c) {
    return checked(json::to_json(c));
}

base::Result<LegacyPlanWorktreeClassificationV1, std::string> read_legacy_classification(std::string_view text) {
    return parse_record<LegacyPlanWorktreeClassificationV1>(text);
}

bool validate_legacy_plan_worktree_classification(const LegacyPlanWorktreeClassificationV1& c) {
    // Five references, the contract version and the time have to hold. The kind needs no test of
    // its own, since reading admits only the listed words.
    return c.contractVersion == kLegacyContract && is_plan_ref(c.accountRef) && is_plan_ref(c.deviceRef) &&
           is_plan_ref(c.repositoryHandleId) && is_plan_ref(c.planWorkspaceId) && is_plan_ref(c.acceptedRevisionId) &&
           is_record_time_text(c.classifiedAt);
}

// Written only: the classification pass's closing mark.
constexpr auto json_record(const LegacyPlanWorktreeMigrationV1*) {
    using R = LegacyPlanWorktreeMigrationV1;
    return json::record<R>("struct LegacyPlanWorktreeMigrationV1", json::field("contractVersion", &R::contractVersion),
                           json::field("accountRef", &R::accountRef), json::field("deviceRef", &R::deviceRef),
                           json::field("classifiedCount", &R::classifiedCount),
                           json::field("completedAt", &R::completedAt))
        .with(kStrict);
}

PlanResult<std::string> legacy_migration_json(const LegacyPlanWorktreeMigrationV1& m) { return checked(json::to_json(m)); }

}  // namespace zorva::plan_worktrees
