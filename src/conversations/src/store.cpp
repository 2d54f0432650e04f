/*
 * Keeps conversations, their catalogs and their acceptance bindings as revisioned records in a
 * RecordStore, under keys hashed from account, device and the item's own references. Writes check
 * the input, compare it with what is stored, then wrap the serialized content with its hash and
 * revision. Loading a single item decodes it, validates it again and compares its references with
 * those asked for, giving Changed when they differ. A conversation has to be persisted before it
 * can be bound, since a binding is checked against the stored record. Binding writes the archive
 * before the current record, so an interrupted call can be repeated.
 */
#include "zorva/conversations/store.hpp"

#include <optional>
#include <utility>

#include "zorva/base/codec.hpp"
#include "zorva/base/digest.hpp"
#include "zorva/base/random.hpp"
#include "zorva/base/rfc3339.hpp"
#include "zorva/base/text.hpp"
#include "zorva/conversations/state.hpp"

namespace conversations {
namespace {

using storage::LocalStoreError;

constexpr ConversationError kInvalid = ConversationError::Invalid;
constexpr ConversationError kChanged = ConversationError::Changed;
constexpr ConversationError kConflict = ConversationError::AcceptanceConflict;
constexpr std::string_view kConversationRefPrefix = "plan-chat-";

std::unexpected<ConversationError> fail(ConversationError error) { return base::fail(error); }
std::unexpected<ConversationError> fail(LocalStoreError error) { return base::fail(from_store_error(error)); }

ConversationResult<void> check(bool holds) {
    if (!holds) return fail(kInvalid);
    return {};
}

ConversationResult<void> check_refs(std::initializer_list<std::string_view> refs) {
    for (std::string_view ref : refs) TRY(validate_store_ref(ref));
    return {};
}

std::string_view as_text(const base::Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The hash and the encoded text are both made from the same plain content. Catalogs and
// conversations pass their own revision here, while bindings pass a count kept for the store
// record.
storage::EncryptedStoreRecord store_record(std::string key, std::string_view content, std::string updated_at,
                                           uint64_t revision) {
    const auto* data = reinterpret_cast<const uint8_t*>(content.data());
    std::span<const uint8_t> bytes(data, content.size());
    return {std::string(storage::kStoreContractVersion),
            std::string(kNamespace),
            std::move(key),
            storage::encode_store_ciphertext(bytes),
            storage::store_content_hash(bytes),
            std::move(updated_at),
            revision};
}

// The record's content decoded and read by READ; either failure is "invalid".
template <class T, class Read>
ConversationResult<T> decode_content(const storage::EncryptedStoreRecord& record, Read read) {
    // The decoded bytes die with this call while the value is returned, so T must own its strings
    // and not point into them.
    auto bytes = storage::decode_store_ciphertext(record.ciphertextBase64);
    if (!bytes) return fail(kInvalid);
    auto value = read(as_text(*bytes));
    if (!value) return fail(kInvalid);
    return std::move(*value);
}

// The record at KEY, or none when the store has none.
ConversationResult<std::optional<storage::EncryptedStoreRecord>> read_optional(RecordStore& store,
                                                                              std::string_view key) {
    // Absence is an answer here, not a failure. Other store errors still go out as errors, so a
    // record that could not be read is not mistaken for a missing one and written anew.
    auto read = store.read(kNamespace, key);
    if (read) return std::optional(std::move(*read));
    if (read.error() == LocalStoreError::RecordNotFound) return std::optional<storage::EncryptedStoreRecord>();
    return fail(read.error());
}

// The record at KEY with its content, or none when the store has none.
ConversationResult<std::optional<storage::StoredContent>> read_optional_content(RecordStore& store,
                                                                               std::string_view key) {
    auto read = store.read_content(kNamespace, key);
    if (read) return std::optional(std::move(*read));
    if (read.error() == LocalStoreError::RecordNotFound) return std::optional<storage::StoredContent>();
    return fail(read.error());
}

ConversationResult<ConversationRecord> conversation_of(const storage::StoredContent& stored) {
    auto record = deserialize_conversation_record(as_text(stored.content));
    if (!record) return fail(kInvalid);
    return std::move(*record);
}

ConversationResult<void> write(RecordStore& store, const storage::EncryptedStoreRecord& record) {
    if (auto written = store.write(record); !written) return fail(written.error());
    return {};
}

}  // namespace

// Three errors have codes of their own; the rest are cast back to LocalStoreError, so store errors
// must keep their numeric value in ConversationError. A new conversation error needs a case here,
// or it would be looked up as a store error with its number.
std::string_view conversation_error_code(ConversationError error) {
    switch (error) {
        case ConversationError::Invalid: return "product_conversation_invalid";
        case ConversationError::Changed: return "product_conversation_changed";
        case ConversationError::AcceptanceConflict: return "product_conversation_acceptance_conflict";
    }
    return storage::custody_error_code(static_cast<LocalStoreError>(error));
}

std::string conversation_error_text(ConversationError error) { return std::string(conversation_error_code(error)); }

// ---- References, digests, keys ------------------------------------------------------------

ConversationResult<void> validate_store_ref(std::string_view ref) {
    // The limit counts bytes, not characters: 64 two-byte characters fit in 128, 65 do not. UTF-8
    // is checked before the loop below, which decodes scalar by scalar and advances by the decoded
    // length.
    if (ref.empty() || ref.size() > 128 || !base::is_valid_utf8(ref)) return fail(kInvalid);
    if (base::trim_white_space(ref).size() != ref.size()) return fail(kInvalid);
    for (std::string_view rest = ref; !rest.empty();) {
        base::Utf8Step step = base::decode_scalar(rest);
        if (base::is_control(step.scalar)) return fail(kInvalid);
        rest.remove_prefix(step.length);
    }
    return {};
}

bool is_digest_text(std::string_view text) {
    // 71 is the 7 characters of "sha256:" plus 64 hex digits for the 32 bytes of the hash.
    // Uppercase digits fail, so digests can be compared as plain text.
    return text.size() == 71 && text.starts_with("sha256:") && base::is_lower_hex(text.substr(7));
}

// The order of account, device and conversation is part of the identity: changing it gives
// different keys and puts records already stored out of reach.
std::string conversation_key_digest(std::string_view account, std::string_view device, std::string_view conversation) {
    return base::digest_hex(base::framed_sha256({account, device, conversation}));
}

std::string conversation_record_key(std::string_view account, std::string_view device, std::string_view conversation) {
    return std::string(kConversationKeyPrefix) + conversation_key_digest(account, device, conversation);
}

std::string binding_key(std::string_view account, std::string_view device, std::string_view conversation) {
    return std::string(kBindingKeyPrefix) + conversation_key_digest(account, device, conversation);
}

std::string binding_archive_key(std::string_view account, std::string_view device, std::string_view conversation,
                                std::string_view accepted_revision) {
    return std::string(kBindingArchiveKeyPrefix) + conversation_key_digest(account, device, conversation) + ":" +
           std::string(accepted_revision);
}

std::string catalog_key(std::string_view account, std::string_view device, std::string_view plan_workspace,
                        std::string_view repository_handle) {
    return std::string(kCatalogKeyPrefix) +
           base::digest_hex(base::framed_sha256({account, device, plan_workspace, repository_handle}));
}

// Filters by prefix alone and keeps the input's order. The digest cannot be turned back into its
// parts, so keys of other accounts and devices remain and are sorted out in
// list_acceptance_bindings.
std::vector<std::string> select_binding_keys(const std::vector<std::string>& keys) {
    std::vector<std::string> selected;
    for (const std::string& key : keys)
        if (key.starts_with(kBindingKeyPrefix)) selected.push_back(key);
    return selected;
}

// ---- Validation -----------------------------------------------------------------------------

ConversationResult<void> validate_conversation_catalog(const Catalog& catalog) {
    TRY(check(catalog.contractVersion == kCatalogContract));
    TRY(check(catalog.conversations.size() <= kCatalogCapacity));
    TRY(check_refs({catalog.planWorkspaceRef, catalog.repositoryHandleId}));
    for (std::size_t i = 0; i < catalog.conversations.size(); ++i) {
        const CatalogEntry& entry = catalog.conversations[i];
        TRY(validate_store_ref(entry.conversationRef));
        // Titles are tied to position: entry 0 is "Chat 2", entry 1 is "Chat 3". Entries can be
        // appended, but taking one from the middle or reordering them makes the stored catalog
        // fail to load.
        TRY(check(entry.title == "Chat " + std::to_string(i + 2)));
        TRY(check(entry.createdAt > 0));
        for (std::size_t j = 0; j < i; ++j)
            TRY(check(catalog.conversations[j].conversationRef != entry.conversationRef));
    }
    return {};
}

// Checks the form of the fields without decoding the state; check_conversation_state adds the
// comparison of the state with its hash.
ConversationResult<void> validate_persist_request(const ConversationRecord& record) {
    TRY(check(record.contractVersion == kConversationContract));
    TRY(check(record.sourceCursor != 0 && record.revision != 0));
    TRY(check_refs({record.conversationRef, record.repositoryHandleId}));
    TRY(check(is_digest_text(record.stateContentHash) && is_digest_text(record.draftFingerprint) &&
              is_digest_text(record.planningEvidenceFingerprint)));
    return {};
}

namespace {

// Serves both requests and bindings read back from the store, so a rule tightened here also makes
// stored bindings that break it unreadable.
ConversationResult<void> validate_binding_members(const AcceptanceBinding& b) {
    TRY(check(b.contractVersion == kBindingContract && b.sourceCursor != 0));
    TRY(check_refs({b.conversationRef, b.acceptedRevisionId, b.planWorkspaceId, b.directConversationId,
                    b.repositoryHandleId}));
    TRY(check(is_digest_text(b.conversationStateContentHash) && is_digest_text(b.draftFingerprint) &&
              is_digest_text(b.planningEvidenceFingerprint) && is_digest_text(b.acceptanceEvidenceFingerprint)));
    if (const LocalPlacement* local = b.placement.local()) {
        TRY(check_refs({local->deviceId, local->repositoryHandleId}));
        TRY(check(local->repositoryHandleId == b.repositoryHandleId));
        TRY(check(local->localRuntimeReleaseId == kLocalDriverRelease));
    } else {
        // Without a local placement the variant must hold the cloud one. std::get would throw
        // std::bad_variant_access on a third alternative, so adding one needs a branch here.
        const auto& cloud = std::get<ManagedCloudPlacement>(b.placement.variant);
        TRY(check_refs({cloud.managedWorkspaceBindingId, cloud.resourceProfileReleaseId}));
    }
    return {};
}

}  // namespace

ConversationResult<void> validate_binding_request(const BindRequest& request) {
    TRY(validate_binding_members(request.binding()));
    // An absent previous revision is valid and means that no replacement is asked for;
    // may_replace_binding refuses such a request when a different binding stands.
    if (request.expectedPreviousAcceptedRevisionId) TRY(validate_store_ref(*request.expectedPreviousAcceptedRevisionId));
    return {};
}

ConversationResult<void> validate_stored_binding(const AcceptanceBinding& binding) {
    return validate_binding_members(binding);
}

// Checks the fields first and hashes the state last. The digest covers the decoded bytes, not the
// base64 text, and undecodable text is Invalid just as a mismatch is. Persisting and loading both
// call this, so a state is verified on the way in and on the way out.
ConversationResult<void> check_conversation_state(const ConversationRecord& record) {
    TRY(validate_persist_request(record));
    auto digest = state_content_digest(record.stateCiphertextBase64);
    if (!digest) return fail(kInvalid);
    TRY(check(*digest == record.stateContentHash));
    return {};
}

// ---- Catalog --------------------------------------------------------------------------------

ConversationResult<Catalog> load_conversation_catalog(RecordStore& store, std::string_view account,
                                                      std::string_view device, const CatalogRequest& request) {
    TRY(check_refs({request.planWorkspaceRef, request.repositoryHandleId, account, device}));
    auto stored = TRY(read_optional(
        store, catalog_key(account, device, request.planWorkspaceRef, request.repositoryHandleId)));
    // Without a stored catalog the caller gets an empty one at revision 0, which is not written;
    // the first create_catalog_conversation then stores revision 1.
    if (!stored)
        return Catalog{std::string(kCatalogContract), request.planWorkspaceRef, request.repositoryHandleId, 0, {}};
    Catalog catalog = TRY(decode_content<Catalog>(*stored, &deserialize_conversation_catalog));
    TRY(validate_conversation_catalog(catalog));
    if (catalog.planWorkspaceRef != request.planWorkspaceRef ||
        catalog.repositoryHandleId != request.repositoryHandleId)
        return fail(kChanged);
    return catalog;
}

ConversationResult<Catalog> create_catalog_conversation(RecordStore& store, std::string_view account,
                                                        std::string_view device, const CatalogRequest& request,
                                                        int64_t now_millis) {
    Catalog catalog = TRY(load_conversation_catalog(store, account, device, request));
    if (catalog.conversations.size() >= kCatalogCapacity) return fail(kInvalid);
    auto ref = base::random_hex_id(kConversationRefPrefix);
    if (!ref) return fail(kInvalid);
    const std::size_t before = catalog.conversations.size();
    // The count is taken ahead of the append to meet the validator's position rule: with 3
    // entries, the new one sits at index 3 and is named "Chat 5".
    catalog.conversations.push_back(CatalogEntry{std::move(*ref), "Chat " + std::to_string(before + 2), now_millis});
    catalog.revision += 1;
    // Validating the enlarged catalog before the write catches a time of zero or less and an id
    // already in the list; storing either would leave a catalog that can no longer be loaded.
    TRY(validate_conversation_catalog(catalog));
    TRY(write(store, store_record(catalog_key(account, device, request.planWorkspaceRef, request.repositoryHandleId),
                                  serialize_conversation_catalog(catalog), base::format_rfc3339_millis(now_millis),
                                  catalog.revision)));
    return catalog;
}

// ---- Persist and load -----------------------------------------------------------------------

ConversationResult<void> persist_conversation_record(RecordStore& store, std::string_view account,
                                                     std::string_view device, const ConversationRecord& record) {
    TRY(check_refs({account, device}));
    TRY(check_conversation_state(record));
    std::string key = conversation_record_key(account, device, record.conversationRef);
    const std::string content = serialize_conversation_record(record);
    // The stored record is read once, decoded once; its content serves both the equality
    // and the checks against the previous record.
    auto stored = TRY(read_optional_content(store, key));
    if (stored) {
        const storage::EncryptedStoreRecord& was = stored->record;
        // A record identical in store fields and content is the repeat of a write that already
        // went through, so it succeeds without another. This test must come before the revision
        // test, which would refuse the repeat for its equal revision.
        const bool same = was.contractVersion == storage::kStoreContractVersion && was.namespace_ == kNamespace &&
                          was.key == key && was.updatedAt == record.updatedAt && was.revision == record.revision &&
                          as_text(stored->content) == content;
        if (same) return {};
        // A changed record needs a higher revision, though not the next one: over a stored 5,
        // revisions 4 and 5 are refused, while 6 or 8 goes on to the checks below.
        if (was.revision >= record.revision) return fail(kChanged);
        ConversationRecord previous = TRY(conversation_of(*stored));
        // The source cursor may stay or move forward, not back, and a conversation cannot change
        // its repository.
        if (previous.conversationRef != record.conversationRef ||
            previous.repositoryHandleId != record.repositoryHandleId || record.sourceCursor < previous.sourceCursor)
            return fail(kChanged);
    }
    return write(store, store_record(std::move(key), content, record.updatedAt, record.revision));
}

ConversationResult<ConversationRecord> load_conversation_record(RecordStore& store, std::string_view account,
                                                                std::string_view device,
                                                                std::string_view conversation_ref) {
    TRY(check_refs({account, device, conversation_ref}));
    auto stored = store.read_content(kNamespace, conversation_record_key(account, device, conversation_ref));
    if (!stored) return fail(stored.error());
    ConversationRecord record = TRY(conversation_of(*stored));
    TRY(check_conversation_state(record));
    if (record.conversationRef != conversation_ref) return fail(kChanged);
    return record;
}

// ---- Acceptance binding ---------------------------------------------------------------------

namespace {

struct StoredBinding {
    AcceptanceBinding binding;
    uint64_t revision = 0;
};

// Stored bindings are validated before they are compared or returned; a broken one stops the
// operation with Invalid instead of counting as absent.
ConversationResult<AcceptanceBinding> decode_binding(const storage::EncryptedStoreRecord& record) {
    AcceptanceBinding binding = TRY(decode_content<AcceptanceBinding>(record, &deserialize_acceptance_binding));
    TRY(validate_stored_binding(binding));
    return binding;
}

ConversationResult<std::optional<StoredBinding>> read_binding_at_key(RecordStore& store, std::string_view key) {
    auto stored = TRY(read_optional(store, key));
    if (!stored) return std::optional<StoredBinding>();
    AcceptanceBinding binding = TRY(decode_binding(*stored));
    return std::optional(StoredBinding{std::move(binding), stored->revision});
}

ConversationResult<void> write_binding_record(RecordStore& store, const AcceptanceBinding& binding, std::string key,
                                              uint64_t revision) {
    return write(store, store_record(std::move(key), serialize_acceptance_binding(binding), binding.acceptedAt, revision));
}

// An archive record is written here at revision 1 and then left alone: an equal binding already
// there is a success, a different one under the same accepted revision a conflict. A repeated
// replacement thus passes through without a second write.
ConversationResult<void> archive_acceptance_binding(RecordStore& store, std::string_view account,
                                                    std::string_view device, const AcceptanceBinding& binding) {
    std::string key = binding_archive_key(account, device, binding.conversationRef, binding.acceptedRevisionId);
    auto archived = TRY(read_binding_at_key(store, key));
    if (!archived) return write_binding_record(store, binding, std::move(key), 1);
    if (archived->binding == binding) return {};
    return fail(kConflict);
}

// The accepted draft is still in the stored state: exactly one attachment at the request's
// cursor and fingerprint, the state at the stored cursor, and the evidence's fingerprint.
ConversationResult<void> prove_source_draft(const ConversationRecord& stored, const BindRequest& request) {
    auto bytes = decode_state_base64(stored.stateCiphertextBase64);
    if (!bytes) return fail(kInvalid);
    auto view = deserialize_source_state(as_text(*bytes));
    if (!view) return fail(kInvalid);
    const SourceDraft* match = nullptr;
    // The scan goes on after a match, since two drafts with the same cursor and fingerprint leave
    // open which one was accepted. The match points into view, which must stay unchanged until its
    // evidence is hashed.
    for (const SourceDraft& draft : view->draftAttachments) {
        if (draft.sourceCursor != request.sourceCursor || draft.draftFingerprint != request.draftFingerprint) continue;
        if (match) return fail(kChanged);
        match = &draft;
    }
    if (!match) return fail(kChanged);
    // The cursor inside the state is compared with the record's separate field, so the two must
    // describe the same moment. The evidence fingerprint is computed anew here, not taken from a
    // stored value.
    if (view->cursor != stored.sourceCursor ||
        planning_evidence_fingerprint(match->planningEvidence) != request.planningEvidenceFingerprint)
        return fail(kChanged);
    return {};
}

}  // namespace

// A replacement must name the binding it replaces, which stops a caller with an outdated view: if
// r2 is current, a request expecting r1 is refused. The new binding also needs a different
// accepted revision and plan workspace, while repository and conversation stay the same.
bool may_replace_binding(const BindRequest& request, const AcceptanceBinding& next, const AcceptanceBinding& current) {
    return request.expectedPreviousAcceptedRevisionId &&
           *request.expectedPreviousAcceptedRevisionId == current.acceptedRevisionId &&
           next.acceptedRevisionId != current.acceptedRevisionId && next.planWorkspaceId != current.planWorkspaceId &&
           next.repositoryHandleId == current.repositoryHandleId && next.conversationRef == current.conversationRef;
}

ConversationResult<AcceptanceBinding> bind_conversation_acceptance(RecordStore& store, std::string_view account,
                                                                   std::string_view device,
                                                                   const BindRequest& request) {
    TRY(check_refs({account, device}));
    TRY(validate_binding_request(request));
    ConversationRecord stored = TRY(load_conversation_record(store, account, device, request.conversationRef));
    if (stored.sourceCursor < request.sourceCursor ||
        stored.stateContentHash != request.conversationStateContentHash ||
        stored.draftFingerprint != request.draftFingerprint ||
        stored.planningEvidenceFingerprint != request.planningEvidenceFingerprint ||
        stored.repositoryHandleId != request.repositoryHandleId)
        return fail(kChanged);
    // With equal cursors the comparison above is enough. When the stored record has moved on, say
    // to 9 against a requested 7, its state must still hold the draft made at 7.
    if (stored.sourceCursor > request.sourceCursor) TRY(prove_source_draft(stored, request));

    AcceptanceBinding next = request.binding();
    next.contractVersion = std::string(kBindingContract);
    std::string archive_key = binding_archive_key(account, device, next.conversationRef, next.acceptedRevisionId);
    std::string current_key = binding_key(account, device, next.conversationRef);
    auto archived = TRY(read_binding_at_key(store, archive_key));
    auto current = TRY(read_binding_at_key(store, current_key));

    // An accepted revision stands for one binding, so different content archived under it is a
    // conflict whether or not a current binding exists.
    if (archived && archived->binding != next) return fail(kConflict);
    // A completed request that is repeated ends here without a write. It has to come before
    // may_replace_binding, which would refuse it for having the same accepted revision.
    if (current && current->binding == next) return next;
    if (!current) {
        // Without a binding to replace, a request that expects one is in conflict, unless its
        // archive write already stands (the repetition of an interrupted bind).
        if (!archived && request.expectedPreviousAcceptedRevisionId) return fail(kConflict);
        // If the call breaks off after this archive write, the repeat finds the archive, passes
        // the test above and writes the current record alone.
        if (!archived) TRY(write_binding_record(store, next, archive_key, 1));
        TRY(write_binding_record(store, next, current_key, 1));
        return next;
    }
    // Being archived does not let an old binding come back: once B has replaced A, a late repeat
    // of A's request finds B current, does not name B as its previous, and is a conflict.
    if (!may_replace_binding(request, next, current->binding)) return fail(kConflict);
    // The outgoing binding is archived before its key is overwritten, or its content could be
    // lost. The current record is written last: a break before it leaves the old binding in force,
    // so the repeat passes may_replace_binding again and finds the finished archive writes in
    // place.
    TRY(archive_acceptance_binding(store, account, device, current->binding));
    if (!archived) TRY(write_binding_record(store, next, archive_key, 1));
    TRY(write_binding_record(store, next, current_key, current->revision + 1));
    return next;
}

ConversationResult<AcceptanceBinding> load_acceptance_binding(RecordStore& store, std::string_view account,
                                                              std::string_view device,
                                                              std::string_view conversation_ref) {
    TRY(check_refs({account, device, conversation_ref}));
    auto stored = store.read(kNamespace, binding_key(account, device, conversation_ref));
    if (!stored) return fail(stored.error());
    AcceptanceBinding binding = TRY(decode_binding(*stored));
    if (binding.conversationRef != conversation_ref) return fail(kChanged);
    return binding;
}

ConversationResult<std::vector<AcceptanceBinding>> list_acceptance_bindings(RecordStore& store,
                                                                           std::string_view account,
                                                                           std::string_view device,
                                                                           uint32_t max_count) {
    TRY(check_refs({account, device}));
    auto listed = store.list_keys(kNamespace, storage::kMaxNamespaceKeys);
    if (!listed) return fail(listed.error());
    // A cut-off listing could hide bindings, so it is an error and not a shorter result.
    if (listed->truncated) return fail(kInvalid);
    std::vector<std::string> keys = select_binding_keys(listed->keys);
    // The limit is held against the prefixed keys before account and device are sorted out, so
    // bindings of others in the namespace count too. Going over it is Invalid, not a cut to
    // max_count.
    if (keys.size() > max_count) return fail(kInvalid);
    std::vector<AcceptanceBinding> bindings;
    for (const std::string& key : keys) {
        // A binding that cannot be decoded fails the whole list, whereas a key that has vanished
        // since the listing is skipped.
        auto stored = TRY(read_binding_at_key(store, key));
        if (!stored) continue;
        // Hashes the key again from the given account and device and the binding's conversation. A
        // binding stored for another account or device gives a different key and is passed over
        // without an error.
        if (binding_key(account, device, stored->binding.conversationRef) != key) continue;
        bindings.push_back(std::move(stored->binding));
    }
    return bindings;
}

}  // namespace conversations
