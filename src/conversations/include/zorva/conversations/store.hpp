#pragma once
// The conversation store: per account and device, in the record store's "account"
// namespace, the catalog of a plan workspace, one stored conversation per conversation, and
// its current acceptance binding with an archive of every binding made. Callers hold the
// broker lock; the operations take no lock of their own.
//
//   zorva::plan_worktrees::LocalStoreRecords records(*broker::record_store(*guard));
//   TRY(conversations::persist_conversation_record(records, account, device, record));
//   auto binding = conversations::bind_conversation_acceptance(records, account, device, request);
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zorva/base/result.hpp"
#include "zorva/conversations/records.hpp"
#include "zorva/plan_worktrees/store.hpp"
#include "zorva/storage/local_store.hpp"

namespace conversations {

using RecordStore = zorva::plan_worktrees::RecordStore;

inline constexpr std::string_view kNamespace = "account";
inline constexpr std::string_view kConversationKeyPrefix = "product-conversation:";
inline constexpr std::string_view kBindingKeyPrefix = "product-conversation-binding:";
inline constexpr std::string_view kBindingArchiveKeyPrefix = "product-conversation-binding-archive:";
inline constexpr std::string_view kCatalogKeyPrefix = "product-conversation-catalog:";
inline constexpr std::size_t kCatalogCapacity = 8;
inline constexpr uint32_t kBindingListCap = 4096;

// Numbers 0 to 7 are the record store's own errors (storage::LocalStoreError), passed on.
enum class ConversationError : uint8_t {
    Invalid = 8,             // "product_conversation_invalid"
    Changed = 9,             // "product_conversation_changed"
    AcceptanceConflict = 10  // "product_conversation_acceptance_conflict"
};
[[nodiscard]] constexpr ConversationError from_store_error(storage::LocalStoreError error) {
    return static_cast<ConversationError>(error);
}
[[nodiscard]] std::string_view conversation_error_code(ConversationError error);
[[nodiscard]] std::string conversation_error_text(ConversationError error);

template <class T>
using ConversationResult = base::Result<T, ConversationError>;

// ---- References, digests, keys -------------------------------------------------------------

// 1 to 128 bytes of UTF-8, no White_Space at either end, no control character.
[[nodiscard]] ConversationResult<void> validate_store_ref(std::string_view ref);
// "sha256:" and 64 lower-case hexadecimal digits.
[[nodiscard]] bool is_digest_text(std::string_view text);

// SHA-256 over the parts, each preceded by its length as a big-endian 64-bit integer; hex.
[[nodiscard]] std::string conversation_key_digest(std::string_view account, std::string_view device,
                                                  std::string_view conversation);
[[nodiscard]] std::string conversation_record_key(std::string_view account, std::string_view device,
                                                  std::string_view conversation);
[[nodiscard]] std::string binding_key(std::string_view account, std::string_view device, std::string_view conversation);
[[nodiscard]] std::string binding_archive_key(std::string_view account, std::string_view device,
                                              std::string_view conversation, std::string_view accepted_revision);
[[nodiscard]] std::string catalog_key(std::string_view account, std::string_view device,
                                      std::string_view plan_workspace, std::string_view repository_handle);
// The current-binding keys among KEYS, in their order; archive keys are not among them.
[[nodiscard]] std::vector<std::string> select_binding_keys(const std::vector<std::string>& keys);

// ---- Validation -------------------------------------------------------------------------------

[[nodiscard]] ConversationResult<void> validate_conversation_catalog(const Catalog& catalog);
[[nodiscard]] ConversationResult<void> validate_persist_request(const ConversationRecord& record);
[[nodiscard]] ConversationResult<void> validate_binding_request(const BindRequest& request);
[[nodiscard]] ConversationResult<void> validate_stored_binding(const AcceptanceBinding& binding);
// The record's checks, then its state: canonical base64 whose SHA-256 is stateContentHash.
[[nodiscard]] ConversationResult<void> check_conversation_state(const ConversationRecord& record);

// ---- Operations -------------------------------------------------------------------------------

// An absent catalog is the empty one (revision 0) and nothing is written.
[[nodiscard]] ConversationResult<Catalog> load_conversation_catalog(RecordStore& store, std::string_view account,
                                                                    std::string_view device,
                                                                    const CatalogRequest& request);
// Appends "plan-chat-" + 32 random hex digits titled "Chat N" (N from 2) at NOW_MILLIS.
[[nodiscard]] ConversationResult<Catalog> create_catalog_conversation(RecordStore& store, std::string_view account,
                                                                      std::string_view device,
                                                                      const CatalogRequest& request,
                                                                      int64_t now_millis);

// A strictly higher revision with the same identity and a source cursor not moved back
// replaces the stored record; an exact repetition writes nothing.
[[nodiscard]] ConversationResult<void> persist_conversation_record(RecordStore& store, std::string_view account,
                                                                   std::string_view device,
                                                                   const ConversationRecord& record);
[[nodiscard]] ConversationResult<ConversationRecord> load_conversation_record(RecordStore& store,
                                                                              std::string_view account,
                                                                              std::string_view device,
                                                                              std::string_view conversation_ref);

// Whether NEXT may replace CURRENT: the request names CURRENT's revision as the expected
// previous one, the revision and the plan workspace change, the repository and the
// conversation do not.
[[nodiscard]] bool may_replace_binding(const BindRequest& request, const AcceptanceBinding& next,
                                       const AcceptanceBinding& current);
[[nodiscard]] ConversationResult<AcceptanceBinding> bind_conversation_acceptance(RecordStore& store,
                                                                                 std::string_view account,
                                                                                 std::string_view device,
                                                                                 const BindRequest& request);
[[nodiscard]] ConversationResult<AcceptanceBinding> load_acceptance_binding(RecordStore& store,
                                                                            std::string_view account,
                                                                            std::string_view device,
                                                                            std::string_view conversation_ref);
// The current bindings of the account and device in key order; any binding that cannot be
// read, of whichever account, fails the whole listing.
[[nodiscard]] ConversationResult<std::vector<AcceptanceBinding>> list_acceptance_bindings(RecordStore& store,
                                                                                         std::string_view account,
                                                                                         std::string_view device,
                                                                                         uint32_t max_count);

}  // namespace conversations
