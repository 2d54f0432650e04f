// The store records' exact bytes, their closed readers and the placement's reader.
#include <gtest/gtest.h>

#include <random>

#include "conversation_fixture.hpp"
#include "zorva/conversations/records.hpp"

namespace {

using namespace conversations_test;

// Every character the writer escapes, and some it must not.
constexpr std::string_view kEscapes = "q\"b\\t\tu\x01/\xc3\xa9\b\f\n\r\x1b\x7f";
constexpr std::string_view kEscaped = R"(q\"b\\t\tu\u0001/)" "\xc3\xa9" R"(\b\f\n\r\u001b)" "\x7f";

// Gives every member a value of its own, so a writer that swapped two members would show in the
// golden bytes. The round-trip and request tests start from the same record.
AcceptanceBinding sample_binding() {
    AcceptanceBinding b;
    b.contractVersion = std::string(kBindingContract);
    b.conversationRef = "plan-chat-1";
    b.sourceCursor = 7;
    b.conversationStateContentHash = digest('1');
    b.draftFingerprint = digest('2');
    b.planningEvidenceFingerprint = digest('3');
    b.acceptanceEvidenceFingerprint = digest('4');
    b.acceptedRevisionId = "rev_1";
    b.planWorkspaceId = "pws_1";
    b.directConversationId = std::string(kEscapes);
    b.repositoryHandleId = "repo_1";
    b.placement = {ManagedCloudPlacement{"mwb_1", "rpr_1"}};
    b.acceptedAt = "2026-01-02T00:00:00.000Z";
    return b;
}

TEST(ConversationRecords, GoldenBytes) {
    Catalog empty{std::string(kCatalogContract), "pws_1", "repo_1", 0, {}};
    EXPECT_EQ(serialize_conversation_catalog(empty),
              R"({"contractVersion":"zorva-product-conversation-catalog.v1","planWorkspaceRef":"pws_1","repositoryHandleId":"repo_1","revision":0,"conversations":[]})");
    Catalog one = empty;
    one.revision = 1;
    one.conversations.push_back({std::string(kEscapes), "Chat 2", -5});
    EXPECT_EQ(serialize_conversation_catalog(one),
              R"({"contractVersion":"zorva-product-conversation-catalog.v1","planWorkspaceRef":"pws_1","repositoryHandleId":"repo_1","revision":1,"conversations":[{"conversationRef":")" +
                  std::string(kEscaped) + R"(","title":"Chat 2","createdAt":-5}]})");

    ConversationRecord record;
    record.contractVersion = std::string(kConversationContract);
    record.conversationRef = std::string(kEscapes);
    record.repositoryHandleId = "repo_1";
    // 2^64-1 must come out digit for digit. A writer that went through a double would round it to
    // 18446744073709551616, which the reader refuses.
    record.sourceCursor = 18446744073709551615u;
    record.revision = 0;
    record.stateCiphertextBase64 = "e30=";
    record.stateContentHash = digest('a');
    record.draftFingerprint = digest('b');
    record.planningEvidenceFingerprint = digest('c');
    record.updatedAt = "2026-01-01T00:00:00.000Z";
    EXPECT_EQ(serialize_conversation_record(record),
              R"({"contractVersion":"zorva-product-conversation.v1","conversationRef":")" + std::string(kEscaped) +
                  R"(","repositoryHandleId":"repo_1","sourceCursor":18446744073709551615,"revision":0,"stateCiphertextBase64":"e30=","stateContentHash":")" +
                  digest('a') + R"(","draftFingerprint":")" + digest('b') + R"(","planningEvidenceFingerprint":")" +
                  digest('c') + R"(","updatedAt":"2026-01-01T00:00:00.000Z"})");

    // The placement stands before acceptedAt: the content hash depends on it.
    EXPECT_EQ(serialize_acceptance_binding(sample_binding()),
              R"({"contractVersion":"zorva-product-conversation-binding.v1","conversationRef":"plan-chat-1","sourceCursor":7,"conversationStateContentHash":")" +
                  digest('1') + R"(","draftFingerprint":")" + digest('2') + R"(","planningEvidenceFingerprint":")" +
                  digest('3') + R"(","acceptanceEvidenceFingerprint":")" + digest('4') +
                  R"(","acceptedRevisionId":"rev_1","planWorkspaceId":"pws_1","directConversationId":")" +
                  std::string(kEscaped) +
                  R"(","repositoryHandleId":"repo_1","placement":{"kind":"managed_cloud","managedWorkspaceBindingId":"mwb_1","resourceProfileReleaseId":"rpr_1"},"acceptedAt":"2026-01-02T00:00:00.000Z"})");
    EXPECT_EQ(serialize_acceptance_placement(local_placement()),
              R"({"kind":"local","deviceId":"dev-1","repositoryHandleId":"repo_1","localRuntimeReleaseId":"kelkel.local-driver.v1"})");
}

// Builds a record around one raw JSON token for sourceCursor, so callers can pass text that is no
// valid u64. tail goes after the last member and must bring its own leading comma; lead goes
// before the first and must end in one. The contract version is "c" and the hashes are empty, so a
// case that reads shows that the reader checks shape and types, not the meaning of values.
std::string record_text(std::string_view cursor, std::string_view tail = "", std::string_view lead = "") {
    return std::string(R"({)") + std::string(lead) +
           R"("contractVersion":"c","conversationRef":"r","repositoryHandleId":"h","sourceCursor":)" +
           std::string(cursor) +
           R"(,"revision":1,"stateCiphertextBase64":"","stateContentHash":"","draftFingerprint":"","planningEvidenceFingerprint":"","updatedAt":"t")" +
           std::string(tail) + "}";
}

TEST(ConversationRecords, ReaderRefusalTable) {
    struct Case {
        std::string name;
        std::string text;
        bool reads;
    };
    // Whole numbers in another notation, such as 1.0 and 1e2, are refused. A repeated member is
    // refused even where both values agree, and the escaped name spells note, which the record
    // does not list. A positional record needs exactly ten values in the writer's order: nine or
    // eleven fail. White space may follow the record, but a second value or other text may not.
    const Case cases[] = {
        {"plain", record_text("5"), true},
        {"2^64-1", record_text("18446744073709551615"), true},
        {"2^64", record_text("18446744073709551616"), false},
        {"-1", record_text("-1"), false},
        {"1.0", record_text("1.0"), false},
        {"1e2", record_text("1e2"), false},
        {"null", record_text("null"), false},
        {"string", record_text("\"5\""), false},
        {"extra member", record_text("5", R"(,"note":"x")"), false},
        {"repeated member", record_text("5", R"(,"revision":1)"), false},
        {"escaped name", record_text("5", "", R"("\u006eote":1,)"), false},
        {"missing member", R"({"contractVersion":"c"})", false},
        {"trailing white space", record_text("5") + " \n\t\r", true},
        {"trailing text", record_text("5") + "x", false},
        {"trailing value", record_text("5") + "{}", false},
        {"positional", R"(["c","r","h",5,1,"","","","","t"])", true},
        {"positional short", R"(["c","r","h",5,1,"","","","t"])", false},
        {"positional long", R"(["c","r","h",5,1,"","","","","t","x"])", false},
        {"not a record", "\"text\"", false},
        {"byte order mark", "\xef\xbb\xbf" + record_text("5"), false},
    };
    for (const Case& c : cases) EXPECT_EQ(deserialize_conversation_record(c.text).has_value(), c.reads) << c.name;

    // createdAt is signed; a catalog entry may be positional.
    auto catalog = deserialize_conversation_catalog(
        R"({"conversations":[["plan-chat-1","Chat 2",-5]],"revision":1,"repositoryHandleId":"h","planWorkspaceRef":"p","contractVersion":"c"})");
    ASSERT_TRUE(catalog) << catalog.error();
    // The outer members arrive in the reverse of the written order, so they are matched by name,
    // while the entry's three values are matched by place: reference, title, time.
    EXPECT_EQ(catalog->conversations.at(0).createdAt, -5);
    EXPECT_FALSE(deserialize_conversation_catalog(
        R"({"contractVersion":"c","planWorkspaceRef":"p","repositoryHandleId":"h","revision":1,"conversations":[{"conversationRef":"r","title":"t","createdAt":1.5}]})"));
    // An empty object is not taken for an empty list.
    EXPECT_FALSE(deserialize_conversation_catalog(
        R"({"contractVersion":"c","planWorkspaceRef":"p","repositoryHandleId":"h","revision":1,"conversations":{}})"));
}

// Joins 0 to 11 pieces. Multi-byte characters are whole pieces, so the text stays valid UTF-8
// however they fall, while quotes, backslashes and control bytes meet in orders no fixed example
// lists. An empty result is possible and must round-trip too.
std::string random_text(std::mt19937_64& rng) {
    static const std::string_view pieces[] = {"a", "\"", "\\", "\t", "\x01", "/", "\xc3\xa9", "\xf0\x9f\x98\x80",
                                              "\x7f", "\x1f", " ", "Z", "\n"};
    std::string out;
    for (size_t n = rng() % 12; n > 0; --n) out += pieces[rng() % std::size(pieces)];
    return out;
}

TEST(ConversationRecords, GeneratedRecordsRoundTrip) {
    // A fixed seed makes a failure repeatable. The mt19937_64 sequence is set by the standard, and
    // values are cut with % and not with a distribution, whose results vary by library. Braced
    // initialisers evaluate left to right, so the order of draws is fixed too.
    std::mt19937_64 rng(42);
    for (int i = 0; i < 200; ++i) {
        AcceptanceBinding b = sample_binding();
        b.conversationRef = random_text(rng);
        b.acceptedRevisionId = random_text(rng);
        b.sourceCursor = rng();
        b.acceptedAt = random_text(rng);
        // Odd rounds take a local placement and even ones keep the managed-cloud sample, so each
        // variant gets 100 of the 200 rounds.
        if (i % 2) b.placement = {LocalPlacement{random_text(rng), random_text(rng), random_text(rng)}};
        std::string bytes = serialize_acceptance_binding(b);
        auto back = deserialize_acceptance_binding(bytes);
        ASSERT_TRUE(back) << back.error() << " " << bytes;
        EXPECT_EQ(*back, b);
        // Equal records alone would not show that the bytes are stable, and the content hash is
        // taken over the bytes.
        EXPECT_EQ(serialize_acceptance_binding(*back), bytes);

        Catalog c{random_text(rng), random_text(rng), random_text(rng), rng(), {}};
        for (size_t n = rng() % 4; n > 0; --n)
            c.conversations.push_back({random_text(rng), random_text(rng), static_cast<int64_t>(rng())});
        auto catalog = deserialize_conversation_catalog(serialize_conversation_catalog(c));
        ASSERT_TRUE(catalog);
        EXPECT_EQ(*catalog, c);
    }
    // Another member order and white space read as the same record and write back in order.
    std::string shuffled = R"( { "acceptedAt" : "2026-01-02T00:00:00.000Z", "placement" : ["managed_cloud", "mwb_1", "rpr_1"],)"
                           R"( "repositoryHandleId":"repo_1","directConversationId":"dc","planWorkspaceId":"pws_1",)"
                           R"("acceptedRevisionId":"rev_1","acceptanceEvidenceFingerprint":"4","planningEvidenceFingerprint":"3",)"
                           R"("draftFingerprint":"2","conversationStateContentHash":"1","sourceCursor":7,"conversationRef":"c",)"
                           R"("contractVersion":"v"} )";
    auto read = deserialize_acceptance_binding(shuffled);
    ASSERT_TRUE(read) << read.error();
    // Forty characters end exactly at the closing quote of conversationRef: 23 for the brace,
    // contractVersion, its value and the comma, then 17 for the quoted name. The input had these
    // two members last and in the opposite order.
    EXPECT_EQ(serialize_acceptance_binding(*read).substr(0, 40), R"({"contractVersion":"v","conversationRef")");
}

TEST(AcceptancePlacementReader, ObjectsArraysAndRefusals) {
    // With kind at the end, the reader meets the other members before it learns which variant they
    // belong to, so it cannot rely on kind coming first.
    auto kind_last = deserialize_acceptance_placement(
        R"({"deviceId":"dev-1","repositoryHandleId":"repo_1","localRuntimeReleaseId":"kelkel.local-driver.v1","kind":"local"})");
    ASSERT_TRUE(kind_last) << kind_last.error();
    EXPECT_EQ(*kind_last, local_placement());
    // In an array, kind is the first value and the variant's members follow in order. An empty
    // reference still reads here.
    auto cloud = deserialize_acceptance_placement(R"(["managed_cloud","m",""])");
    ASSERT_TRUE(cloud);
    EXPECT_EQ(*cloud, (AcceptancePlacement{ManagedCloudPlacement{"m", ""}}));

    // After three values of the wrong shape come near misses: a kind that is absent, null,
    // repeated or spelt with another case or a hyphen, a member of the other variant, a missing
    // member, a wrong type, an array too long or too short. The kind settles the exact set of
    // members, so a spare one is refused even though the other variant lists it.
    for (std::string_view bad : {
             R"("local")", "null", "[]", R"({"deviceId":"d","repositoryHandleId":"h","localRuntimeReleaseId":"l"})",
             R"({"kind":"Local","deviceId":"d","repositoryHandleId":"h","localRuntimeReleaseId":"l"})",
             R"({"kind":"managed-cloud","managedWorkspaceBindingId":"m","resourceProfileReleaseId":"r"})",
             R"({"kind":null,"managedWorkspaceBindingId":"m","resourceProfileReleaseId":"r"})",
             R"({"kind":"managed_cloud","managedWorkspaceBindingId":"m","resourceProfileReleaseId":"r","deviceId":"d"})",
             R"({"kind":"local","deviceId":"d","repositoryHandleId":"h","localRuntimeReleaseId":"l","resourceProfileReleaseId":"r"})",
             R"({"kind":"local","deviceId":"d","repositoryHandleId":"h"})",
             R"({"kind":"local","deviceId":1,"repositoryHandleId":"h","localRuntimeReleaseId":"l"})",
             R"({"kind":"managed_cloud"})", R"(["managed_cloud","m","r","x"])", R"(["local","d","h"])",
             R"({"kind":"local","kind":"local","deviceId":"d","repositoryHandleId":"h","localRuntimeReleaseId":"l"})",
         })
        EXPECT_FALSE(deserialize_acceptance_placement(bad)) << bad;

    // Equality is by variant and bytes.
    EXPECT_NE(local_placement("Dev-1"), local_placement("dev-1"));
    // Both hold a and b in their first two members, so a comparison that ignored the variant could
    // take them for equal.
    EXPECT_NE((AcceptancePlacement{ManagedCloudPlacement{"a", "b"}}), (AcceptancePlacement{LocalPlacement{"a", "b", ""}}));
}

TEST(ConversationRequests, CommandReadersRefuseWhatTheyDoNotList) {
    namespace json = base::json;
    auto bind = [](std::string text) { return json::decode<BindRequest>(json::parse(text).value()); };
    AcceptanceBinding b = sample_binding();
    // A stored binding's own bytes serve as a bind request: the request takes the same members,
    // contractVersion and acceptedAt included, and adds the optional expected previous revision.
    std::string full = serialize_acceptance_binding(b);
    auto without = bind(full);
    ASSERT_TRUE(without) << without.error();
    EXPECT_FALSE(without->expectedPreviousAcceptedRevisionId);
    std::string open = full.substr(0, full.size() - 1);
    // null reads as none, the same as leaving the member out, and the bind then treats the request
    // as one that expects no current binding.
    EXPECT_FALSE(bind(open + R"(,"expectedPreviousAcceptedRevisionId":null})")->expectedPreviousAcceptedRevisionId);
    EXPECT_EQ(bind(open + R"(,"expectedPreviousAcceptedRevisionId":"rev_0"})")->expectedPreviousAcceptedRevisionId,
              "rev_0");
    // A wrong type fails the whole request. Read as none, it would silently turn a replacement
    // into a first bind.
    EXPECT_FALSE(bind(open + R"(,"expectedPreviousAcceptedRevisionId":5})"));
    EXPECT_FALSE(bind(open + R"(,"host":"x"})"));
    EXPECT_FALSE(bind("null"));

    auto catalog = [](std::string text) { return json::decode<CatalogRequest>(json::parse(text).value()); };
    // The reader settles shape and types only. Limits on the references come later:
    // load_conversation_catalog refuses one of 129 bytes.
    EXPECT_TRUE(catalog(R"({"planWorkspaceRef":"","repositoryHandleId":""})"));
    EXPECT_FALSE(catalog(R"({"planWorkspaceRef":7,"repositoryHandleId":"h"})"));
    EXPECT_FALSE(catalog(R"({"planWorkspaceRef":"p","repositoryHandleId":"h","x":1})"));
}

}  // namespace
