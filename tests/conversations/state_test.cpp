// The conversation state document: the full closed reader, the source view, the transport
// decoder, JSON value equality and the planning-evidence fingerprint.
#include <gtest/gtest.h>

#include "conversation_fixture.hpp"

namespace {

using namespace conversations_test;
namespace json = base::json;

// The remaining draft members keep the builder's defaults, so a test changes just the part it is
// about.
support::StateDocBuilder doc_with_draft(std::string draft = R"({"title":"first"})") {
    support::StateDocBuilder doc;
    doc.drafts.push_back({.draft = std::move(draft)});
    return doc;
}

TEST(ConversationState, FullReaderAndViewOnOneDocument) {
    support::StateDocBuilder doc = doc_with_draft();
    // 2.50, -0 and 1e2 could each change if the evidence went through a number type, and the
    // fingerprint with them.
    doc.drafts[0].evidence = R"({"b":1,"a":[2.50,-0,1e2]})";
    doc.settledTurns = R"([{"z":1,"z":2},null])";
    doc.acceptanceBinding =
        R"({"acceptedRevisionId":"rev_1","planWorkspaceId":"pws_1","directConversationId":"dc_1",)"
        R"("continuity":{"deviceConversationRef":"plan-chat-1","sourceCursor":1},"planningEvidence":null,)"
        R"("acceptanceEvidenceFingerprint":"x","placement":{"kind":"managed_cloud","managedWorkspaceBindingId":"m",)"
        R"("resourceProfileReleaseId":"r"},"acceptedAt":3})";
    auto state = deserialize_conversation_state(doc.text());
    ASSERT_TRUE(state) << state.error();
    ASSERT_TRUE(state->acceptanceBinding);
    // planningEvidence holds any JSON value, so null is kept as a value and does not count as left
    // out.
    EXPECT_TRUE(state->acceptanceBinding->planningEvidence.is_null());
    EXPECT_EQ(state->settledTurns.at(0), json::parse(R"({"z":2})").value());  // the later value kept
    EXPECT_FALSE(state->modelRouteId);

    auto view = deserialize_source_state(doc.text());
    ASSERT_TRUE(view) << view.error();
    ASSERT_EQ(view->draftAttachments.size(), 1u);
    // Sorted member names, numbers as written, no white space.
    EXPECT_EQ(planning_evidence_text(view->draftAttachments[0].planningEvidence), R"({"a":[2.50,-0,1e2],"b":1})");
    EXPECT_EQ(planning_evidence_fingerprint(view->draftAttachments[0].planningEvidence),
              support::StateDocBuilder::fingerprint(R"({"a":[2.50,-0,1e2],"b":1})"));

    // Left out and null read the same.
    support::StateDocBuilder nulls = doc;
    // The copy is taken before doc drops its own acceptanceBinding, so one document states null
    // where the other has no member.
    nulls.acceptanceBinding = "null";
    nulls.modelRouteId.reset();
    doc.acceptanceBinding.reset();
    EXPECT_EQ(deserialize_conversation_state(nulls.text()).value(), deserialize_conversation_state(doc.text()).value());
}

TEST(ConversationState, ClosedRecordsRefuseWhatViewsSkip) {
    struct Case {
        std::string name;
        std::function<void(support::StateDocBuilder&)> change;
        bool full, view;
    };
    // full is the closed reader's expected outcome, view the source view's. The view skips members
    // it does not know and parts it does not read, such as the binding's continuity, but a repeat
    // of a member it does read fails both. Inside a draft the later repeat wins. Depth counts the
    // document, the draft list and the attachment first: 3 + 124 = 127 passes, 3 + 125 = 128 fails
    // both.
    const Case cases[] = {
        {"extra top-level member", [](auto& d) { d.extraMembers = R"("later":{"x":[1]})"; }, false, true},
        {"extra draft member", [](auto& d) { d.drafts[0].extraMembers = R"("extra":1)"; }, false, true},
        {"repeat inside draft keeps the later", [](auto& d) { d.drafts[0].draft = R"({"t":1,"t":2})"; }, true, true},
        {"repeated cursor", [](auto& d) { d.extraMembers = R"("cursor":1)"; }, false, false},
        {"repeated draft fingerprint", [](auto& d) { d.drafts[0].extraMembers = R"("draftFingerprint":"x")"; }, false,
         false},
        {"repeat in continuity",
         [](auto& d) {
             d.acceptanceBinding =
                 R"({"acceptedRevisionId":"r","planWorkspaceId":"p","directConversationId":"d","continuity":{"deviceConversationRef":"c","sourceCursor":1,"sourceCursor":1},"planningEvidence":null,"acceptanceEvidenceFingerprint":"x","placement":["managed_cloud","m","r"],"acceptedAt":1})";
         },
         false, true},
        {"positional document", [](auto& d) { d.positional = true; }, true, false},
        {"depth 127 inside draft", [](auto& d) { d.drafts[0].draft = support::StateDocBuilder::nested(124); }, true, true},
        {"depth 128 inside draft", [](auto& d) { d.drafts[0].draft = support::StateDocBuilder::nested(125); }, false,
         false},
        {"any contract version", [](auto& d) { d.contractVersion = "x"; }, true, true},
        {"planning evidence left out", [](auto& d) { d.drafts[0].evidence.clear(); }, false, false},
    };
    for (const Case& c : cases) {
        support::StateDocBuilder doc = doc_with_draft();
        c.change(doc);
        EXPECT_EQ(deserialize_conversation_state(doc.text()).has_value(), c.full) << c.name;
        EXPECT_EQ(deserialize_source_state(doc.text()).has_value(), c.view) << c.name;
    }
    // Number forms of a u64 member, and what may follow the document.
    support::StateDocBuilder doc = doc_with_draft();
    std::string text = doc.text();
    auto with_revision = [&](std::string_view revision) {
        std::string t = text;
        // The 12 characters replaced are the quoted name, the colon and the single digit 1 (10 + 1
        // + 1). The builder must write revision 1 here: if the text is not found, replace throws
        // out_of_range.
        t.replace(t.find("\"revision\":1"), 12, "\"revision\":" + std::string(revision));
        return t;
    };
    // A revision must be plain digits within 64 bits; 1.0 and 1e0 are refused although they equal
    // 1.
    for (std::string_view bad : {"1.0", "1e0", "-1", "18446744073709551616", "null"})
        EXPECT_FALSE(deserialize_conversation_state(with_revision(bad))) << bad;
    EXPECT_TRUE(deserialize_conversation_state(with_revision("18446744073709551615")));
    EXPECT_TRUE(deserialize_source_state(text + " \n"));
    EXPECT_FALSE(deserialize_source_state(text + " x"));
    EXPECT_FALSE(deserialize_source_state("\xef\xbb\xbf" + text));
    // A positional document may leave modelRouteId off its end, nothing else.
    doc.positional = true;
    std::string positional = doc.text();
    EXPECT_TRUE(deserialize_conversation_state(positional));
    EXPECT_FALSE(deserialize_conversation_state(positional.substr(0, positional.rfind(',')) + "]"));
}

TEST(ConversationState, TransportIsCanonicalBase64) {
    EXPECT_EQ(decode_state_base64("e30="), base::Bytes({'{', '}'}));
    // In e30= the last digit 0 stands for 110100, whose two low bits are spare and zero. The digit
    // 1 stands for 110101, so a lenient decoder would give the same two bytes for e31=. Refusing
    // it, along with line breaks, spaces and wrong padding, leaves one spelling for each byte
    // string.
    for (std::string_view bad : {"e30", "e3\n0=", "e30=\n", " e30=", "e31=", "e30=="})
        EXPECT_FALSE(decode_state_base64(bad)) << bad;
}

TEST(ConversationState, JsonValueEqualityKeepsNumberKinds) {
    auto value = [](std::string_view text) {
        // KeepAll leaves both repeated members in the parsed value, so choosing the later one is
        // canonical_json_value's work and not the parser's.
        json::ParseOptions keep;
        keep.duplicate_keys = json::DuplicateKeys::KeepAll;
        return canonical_json_value(json::parse(text, keep).value());
    };
    EXPECT_EQ(value(R"({"a":1,"b":{"y":[1,"x"],"x":null}})"), value(R"({"b":{"x":null,"y":[1,"x"]},"a":1})"));
    EXPECT_EQ(value(R"({"a":0,"a":1})"), value(R"({"a":1})"));
    // 1 and 1.0 differ here although they are equal as numbers. Member order does not count, array
    // order does.
    EXPECT_NE(value("1"), value("1.0"));
    EXPECT_NE(value("-1"), value("-1.0"));
    EXPECT_NE(value("[1,2]"), value("[2,1]"));
    EXPECT_NE(value(R"({"a":1})"), value(R"({"a":1,"b":1})"));
}

}  // namespace
