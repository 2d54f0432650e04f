#pragma once
// An accepted plan conversation as the front end stores it: the state document with one
// draft attachment and its own acceptance binding, the conversation record carrying it and
// the binding made from it.
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "conversations/conversation_fixture.hpp"

namespace system_map_test {

using namespace conversations_test;

inline std::string snapshot_id(char c = 'a') { return "repo_sha256_" + std::string(64, c); }

// Planning evidence on a snapshot basis, members already in byte order.
inline std::string snapshot_evidence(const std::string& id = snapshot_id(), const std::string& model = "\"wm_1\"") {
    return R"({"basis":"snapshot","schemaVersion":3,"world":{"repositorySnapshotId":")" + id +
           R"(","repositoryWorldModelId":)" + model + "}}";
}
inline const std::string kKnowledgeEvidence =
    R"({"basis":"knowledge","schemaVersion":3,"world":{"repositoryWorldModelId":"wm_1"}})";

struct Accepted {
    support::StateDocBuilder doc;
    std::string handle = "repo_1";
    std::string workspace = "pws_1";
    std::string device = "dev-1";
    uint64_t bindingCursor = 1;
    std::string bindingEvidence;  // the state's binding's evidence; empty: the draft's
    uint64_t acceptedAt = 5;
    ConversationRecord record;
    BindRequest bind;

    explicit Accepted(const std::string& evidence = snapshot_evidence()) {
        doc.drafts.push_back({.draft = R"({"title":"first","steps":[{"b":2,"a":1}]})", .evidence = evidence});
    }
    // The state's own binding, the record and the binding, from the knobs above.
    Accepted& seal() {
        doc.repositoryHandleId = handle;
        doc.acceptanceBinding = fmt::format(
            R"({{"acceptedRevisionId":"rev_1","planWorkspaceId":"{}","directConversationId":"dc_1",)"
            R"("continuity":{{"deviceConversationRef":"{}","sourceCursor":{}}},"planningEvidence":{},)"
            R"("acceptanceEvidenceFingerprint":"{}","placement":{{"kind":"local","deviceId":"{}",)"
            R"("repositoryHandleId":"{}","localRuntimeReleaseId":"kelkel.local-driver.v1"}},"acceptedAt":{}}})",
            workspace, doc.conversationRef, bindingCursor,
            bindingEvidence.empty() ? doc.drafts.at(0).evidence : bindingEvidence, digest('a'), device, handle,
            acceptedAt);
        record = record_of(doc);
        bind = bind_request_for(record, "rev_1", workspace);
        bind.sourceCursor = bindingCursor;
        bind.placement = local_placement(device, handle);
        return *this;
    }
};

}  // namespace system_map_test
