/*
 * Builds the data in a chain: a state document gives a record, and the record gives a bind request
 * whose cursor, hash and fingerprints agree with it. A test starts from this matching set and
 * changes the one value it is about. The store fixture stacks a local store, its record view and
 * the failing seam, each referring to the one before.
 */
#pragma once
// Records of one conversation for the pair ("acct-1", "dev-1"), a real record store in a
// temporary folder behind a seam that counts and fails writes, and the keys it holds.
#include <memory>
#include <string>
#include <vector>

#include "storage/storage_support.hpp"
#include "support/failing_record_store.hpp"
#include "support/state_doc_builder.hpp"
#include "support/temp_dir.hpp"
#include "zorva/conversations/state.hpp"
#include "zorva/conversations/store.hpp"

namespace conversations_test {

using namespace conversations;

inline constexpr std::string_view kAccount = "acct-1";
inline constexpr std::string_view kDevice = "dev-1";
inline constexpr std::string_view kConversation = "plan-chat-00000000000000000000000000000001";

// Repeats one character 64 times, so digest('a') is "sha256:" followed by 64 times a. The helpers
// use d, e and a for different fingerprints, so mixing two up shows as a mismatch.
inline std::string digest(char c) { return "sha256:" + std::string(64, c); }

// The default handle is only a name. Tests that check against a real mapping pass the handle they
// were given.
inline AcceptancePlacement local_placement(std::string device = "dev-1", std::string handle = "repo_1") {
    return {LocalPlacement{std::move(device), std::move(handle), std::string(kLocalDriverRelease)}};
}

// The stored conversation carrying DOC.
inline ConversationRecord record_of(const support::StateDocBuilder& doc, uint64_t revision = 1,
                                    std::string evidence_fingerprint = digest('e')) {
    ConversationRecord r;
    r.contractVersion = std::string(kConversationContract);
    r.conversationRef = doc.conversationRef;
    r.repositoryHandleId = doc.repositoryHandleId;
    r.sourceCursor = doc.cursor;
    r.revision = revision;
    r.stateCiphertextBase64 = doc.base64();
    // Hash and ciphertext come from the same builder, so a change to the document has to be made
    // before this call to reach both.
    r.stateContentHash = doc.hash();
    r.draftFingerprint = digest('d');
    r.planningEvidenceFingerprint = std::move(evidence_fingerprint);
    r.updatedAt = "2026-01-01T00:00:00.000Z";
    return r;
}

// The bind request for RECORD's draft at its own cursor.
inline BindRequest bind_request_for(const ConversationRecord& record, std::string revision = "rev_1",
                                    std::string workspace = "pws_1") {
    BindRequest b;
    b.contractVersion = std::string(kBindingContract);
    b.conversationRef = record.conversationRef;
    b.sourceCursor = record.sourceCursor;
    b.conversationStateContentHash = record.stateContentHash;
    b.draftFingerprint = record.draftFingerprint;
    b.planningEvidenceFingerprint = record.planningEvidenceFingerprint;
    b.acceptanceEvidenceFingerprint = digest('a');
    b.acceptedRevisionId = std::move(revision);
    b.planWorkspaceId = std::move(workspace);
    b.directConversationId = "dc_1";
    b.repositoryHandleId = record.repositoryHandleId;
    b.placement = local_placement();
    b.acceptedAt = "2026-01-02T00:00:00.000Z";
    return b;
}

struct StoreFixture {
    // The order of the members matters: the store lives in this folder, and the two members after
    // it hold references down the chain, so they are destroyed first.
    support::TempDir temp{"zorva-conversations"};
    std::shared_ptr<storage::LocalStore> local = storage::new_local_store(
        "conversations-test", temp.path() / "state", std::make_shared<storage_test::MemorySecretBackend>());
    zorva::plan_worktrees::LocalStoreRecords records{*local};
    support::FailingRecordStore store{records};

    std::vector<std::string> keys() {
        // A failed listing reads as no keys at all.
        auto listed = storage::local_store_list_keys(*local, "account", 1024);
        return listed ? listed->keys : std::vector<std::string>{};
    }
};

}  // namespace conversations_test
