#pragma once
// Conversation state documents as the front end writes them, with knobs for what a strict
// reader must refuse or tolerate: extra members, the positional form, deep nesting inside a
// draft, repeated members. Gives the document's text, its base64 transport, its content
// hash, and the fingerprint of a planning-evidence text.
//
//   support::StateDocBuilder doc;
//   doc.cursor = 3;
//   doc.drafts.push_back({.sourceCursor = 2, .draftFingerprint = fp, .evidence = R"({"b":1,"a":[2.50]})"});
//   record.stateCiphertextBase64 = doc.base64();
//   record.stateContentHash = doc.hash();
//   request.planningEvidenceFingerprint = support::StateDocBuilder::fingerprint(R"({"a":[2.50],"b":1})");
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorva/base/codec.hpp"
#include "zorva/base/digest.hpp"

namespace support {

struct StateDraft {
    std::string attachmentId = "att-1";
    uint64_t sourceCursor = 1;
    std::string draft = R"({"title":"first"})";  // JSON text, placed as it is
    std::string draftFingerprint = "sha256:" + std::string(64, 'd');
    std::string evidence = "null";  // JSON text, placed as it is; empty leaves the member out
    uint64_t createdAt = 1;
    std::string extraMembers;  // `"k":v,...` placed after the six members
};

class StateDocBuilder {
public:
    std::string contractVersion = "zorva-product-conversation.v1";
    std::string conversationRef = "plan-chat-00000000000000000000000000000001";
    std::string repositoryHandleId = "repo_1";
    uint64_t cursor = 1;
    uint64_t revision = 1;
    std::string settledTurns = "[]";
    std::vector<StateDraft> drafts;
    std::optional<std::string> acceptanceBinding;  // JSON text; absent leaves the member out
    uint64_t updatedAt = 1;
    std::optional<std::string> modelRouteId;
    std::string extraMembers;  // `"k":v,...` placed after the ten members
    bool positional = false;   // the document as the array of its member values

    std::string text() const {
        std::vector<std::pair<std::string, std::string>> members = {
            {"contractVersion", quoted(contractVersion)},
            {"conversationRef", quoted(conversationRef)},
            {"repositoryHandleId", quoted(repositoryHandleId)},
            {"cursor", std::to_string(cursor)},
            {"revision", std::to_string(revision)},
            {"settledTurns", settledTurns},
            {"draftAttachments", drafts_text()},
        };
        if (acceptanceBinding || positional) members.emplace_back("acceptanceBinding", acceptanceBinding.value_or("null"));
        members.emplace_back("updatedAt", std::to_string(updatedAt));
        if (modelRouteId) members.emplace_back("modelRouteId", quoted(*modelRouteId));
        std::string out(1, positional ? '[' : '{');
        for (size_t i = 0; i < members.size(); ++i) {
            if (i) out += ',';
            if (!positional) out += quoted(members[i].first) + ":";
            out += members[i].second;
        }
        if (!extraMembers.empty()) out += "," + extraMembers;
        out += positional ? ']' : '}';
        return out;
    }
    std::string base64() const { return of_text(text()); }
    std::string hash() const { return content_hash(text()); }

    static std::string of_text(std::string_view text) {
        return base::base64_encode_padded({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    }
    static std::string content_hash(std::string_view text) { return base::digest_text(base::sha256(text)); }
    // The fingerprint of an evidence text already written with sorted member names.
    static std::string fingerprint(std::string_view canonical_evidence) { return content_hash(canonical_evidence); }
    // DEPTH arrays nested in one another around `0`: "[[0]]" for 2.
    static std::string nested(size_t depth) { return std::string(depth, '[') + "0" + std::string(depth, ']'); }

private:
    static std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }
    std::string drafts_text() const {
        std::string out = "[";
        for (size_t i = 0; i < drafts.size(); ++i) {
            const StateDraft& d = drafts[i];
            if (i) out += ',';
            out += "{\"attachmentId\":" + quoted(d.attachmentId) + ",\"sourceCursor\":" + std::to_string(d.sourceCursor) +
                   ",\"draft\":" + d.draft + ",\"draftFingerprint\":" + quoted(d.draftFingerprint) +
                   (d.evidence.empty() ? "" : ",\"planningEvidence\":" + d.evidence) +
                   ",\"createdAt\":" + std::to_string(d.createdAt);
            if (!d.extraMembers.empty()) out += "," + d.extraMembers;
            out += '}';
        }
        return out + "]";
    }
};

}  // namespace support
