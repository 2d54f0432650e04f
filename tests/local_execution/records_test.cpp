// The binding, receipt, lane report and refused receipt codecs: reading tables, golden
// texts in declared and sorted order.
#include <gtest/gtest.h>

#include <sstream>

#include "fixture.hpp"
#include "zorva/local_execution/records.hpp"

namespace {
using namespace local_execution;
using le_test::binding;

// The golden text in declared order, which is also the base that the reading cases alter through
// with(). A pattern given to with() has to match its spelling exactly, down to the missing spaces.
const std::string kBindingText =
    R"({"dtoVersion":1,"accountId":"acct-1","deviceId":"dev-1","planId":"plan-1","acceptedRevisionId":"rev-1",)"
    R"("planWorkspaceId":"pws-1","repositoryConnectionId":"conn-1","repositoryHandleId":"repo-1",)"
    R"("directConversationId":"conv-1","localRuntimeReleaseId":"kelkel.local-driver.v1","draftFingerprint":")" +
    le_test::kDigest + R"("})";

// Replaces the first FROM only. A pattern that no longer occurs fails the expectation and then
// makes replace throw out_of_range at npos, so a stale case can't go on to test the unaltered
// text.
std::string with(std::string text, std::string_view from, std::string_view to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

// Two paths write the same binding: the direct writer keeps declared order, while the value tree
// comes out sorted by member name. Both texts are pinned, so a reordered field shows up here.
TEST(Binding, GoldenDeclaredAndSortedTexts) {
    std::string out;
    write_execution_binding(binding(), out);
    EXPECT_EQ(out, kBindingText);
    EXPECT_EQ(base::json::write(execution_binding_to_value(binding()), base::json::Mode::Compact),
              R"({"acceptedRevisionId":"rev-1","accountId":"acct-1","deviceId":"dev-1","directConversationId":"conv-1",)"
              R"("draftFingerprint":")" + le_test::kDigest +
                  R"(","dtoVersion":1,"localRuntimeReleaseId":"kelkel.local-driver.v1","planId":"plan-1",)"
                  R"("planWorkspaceId":"pws-1","repositoryConnectionId":"conn-1","repositoryHandleId":"repo-1"})");
    // The stream overload takes an optional: an absent binding is written as a plain null and
    // still counts as success.
    std::ostringstream stream;
    EXPECT_TRUE(write_execution_binding(std::nullopt, stream));
    EXPECT_EQ(stream.str(), "null");
}

TEST(Binding, ReadingTable) {
    // An empty message means that the error text isn't compared, only that the read fails.
    struct Case {
        std::string text;
        bool reads;
        std::string message = {};
    };
    // The array form holds the eleven values in declared order. The release id is just "r" here,
    // as reading checks the shape and not whether the values are valid.
    const std::string array = R"([1,"acct-1","dev-1","plan-1","rev-1","pws-1","conn-1","repo-1","conv-1","r",")" +
                              le_test::kDigest + R"("])";
    // Version 1 may be spelled 1.0 or 1e0 but not as a string, and 2 is refused with its own
    // message. Missing, unlisted, differently cased, doubled or null members are refused. An empty
    // accountId still reads; the Validity test is where it fails.
    const Case cases[] = {
        {kBindingText, true},
        {with(kBindingText, R"("dtoVersion":1)", R"("dtoVersion":1.0)"), true},
        {with(kBindingText, R"("dtoVersion":1)", R"("dtoVersion":1e0)"), true},
        {with(kBindingText, R"("dtoVersion":1)", R"("dtoVersion":2)"), false, "invalid local execution DTO version"},
        {with(kBindingText, R"("dtoVersion":1)", R"("dtoVersion":"1")"), false},
        {with(kBindingText, R"("dtoVersion":1,)", ""), false},
        {with(kBindingText, R"("planId":"plan-1")", R"("planId":"plan-1","status":"x")"), false},
        {with(kBindingText, R"("planId":"plan-1")", R"("PlanId":"plan-1")"), false},
        {with(kBindingText, R"("planId":"plan-1")", R"("planId":"plan-1","planId":"plan-1")"), false},
        {with(kBindingText, R"("accountId":"acct-1")", R"("accountId":null)"), false},
        {with(kBindingText, R"("accountId":"acct-1")", R"("accountId":"")"), true},
        {array, true},
        {with(array, R"("r",)", ""), false},  // ten values
    };
    for (const Case& c : cases) {
        auto read = parse_execution_binding(c.text);
        EXPECT_EQ(read.has_value(), c.reads) << c.text;
        if (!c.message.empty() && !read) {
            EXPECT_EQ(read.error(), c.message);
        }
        // Whatever form was read, 1.0, 1e0 or an array, writing it back gives the object form with
        // the plain integer 1 in front.
        if (read) {
            std::string back;
            write_execution_binding(*read, back);
            EXPECT_TRUE(back.starts_with(R"({"dtoVersion":1,)")) << back;
        }
    }
}

TEST(Binding, Validity) {
    struct Case {
        std::string field;
        std::string value;
        bool valid;
    };
    // Ids hold 1 to 128 characters, so 128 passes and 129 fails. Dot, colon, underscore and hyphen
    // are allowed, while space, slash, plus and non-ASCII bytes are not. A fingerprint needs the
    // lower-case prefix and 64 lower-case hex digits: 63 digits, or one capital A, fail.
    const Case cases[] = {
        {"accountId", std::string(128, 'a'), true}, {"accountId", std::string(129, 'a'), false},
        {"accountId", "", false},                   {"accountId", "a b", false},
        {"accountId", "a/b", false},                {"accountId", "a+b", false},
        {"accountId", "caf\xc3\xa9", false},        {"planId", "a.b:c_d-e", true},
        {"draftFingerprint", "sha256:" + std::string(63, 'a') + "A", false},
        {"draftFingerprint", "sha256:" + std::string(63, 'a'), false},
        {"draftFingerprint", "SHA256:" + std::string(64, 'a'), false},
        {"draftFingerprint", "sha256:" + std::string(64, '0'), true},
    };
    for (const Case& c : cases) {
        // Each case starts from a valid binding and changes one field, so the verdict depends on
        // that field alone. A field name other than the first two lands on draftFingerprint; a
        // case for another field needs its own branch here.
        ExecutionBinding b = binding();
        (c.field == "accountId" ? b.accountId : c.field == "planId" ? b.planId : b.draftFingerprint) = c.value;
        EXPECT_EQ(is_valid_execution_binding(b), c.valid) << c.field << "=" << c.value;
    }
}

std::string receipt_text(const ExecutionReceipt& r) {
    std::string out;
    write_execution_receipt(r, out);
    return out;
}

TEST(Receipt, GoldenTextsAndRoundTrip) {
    // The numbers become the ids: started(1, 1) has receipt and lane ending in 1. terminal(s, 2)
    // stays in that lane, takes receipt id 2 and sequence 1, and names receipt 1 as its
    // predecessor.
    ExecutionReceipt s = le_test::started(1, 1);
    ExecutionReceipt t = le_test::terminal(s, 2);
    const std::string s_text = receipt_text(s);
    EXPECT_EQ(s_text, R"({"dtoVersion":1,"receiptId":"lrx_00000000000000000000000000000001",)"
                      R"("laneId":"lln_00000000000000000000000000000001","binding":)" +
                          kBindingText +
                          R"(,"kind":"started","sequence":0,"occurredAt":1700000000000,"predecessorReceiptId":null,)"
                          R"("evidenceDigest":")" + std::string(kEmptyEvidenceDigest) +
                          R"(","cleanupComplete":false})");
    // The sorted form reaches into the nested binding too, which is why its text comes from the
    // value tree here and not from kBindingText.
    EXPECT_EQ(base::json::write(execution_receipt_to_value(t)),
              R"({"binding":)" + base::json::write(execution_binding_to_value(binding())) +
                  R"(,"cleanupComplete":true,"dtoVersion":1,"evidenceDigest":")" + le_test::kDigest +
                  R"(","kind":"completed","laneId":"lln_00000000000000000000000000000001","occurredAt":1700000000000,)"
                  R"("predecessorReceiptId":"lrx_00000000000000000000000000000001",)"
                  R"("receiptId":"lrx_00000000000000000000000000000002","sequence":1})");
    for (const ExecutionReceipt& r : {s, t}) {
        auto back = parse_receipt_text(receipt_text(r));
        ASSERT_TRUE(back.has_value()) << back.error();
        EXPECT_EQ(*back, r);
    }
}

TEST(Receipt, ReadingTable) {
    const std::string text = receipt_text(le_test::started(1, 1));
    struct Case {
        std::string text;
        bool reads;
    };
    // with() changes the first match, so the dtoVersion cases touch the receipt's own version,
    // which precedes the binding's. Here 1.0 is refused, although a binding read by itself accepts
    // it. The predecessor may be left out, "cancelled" may also be an object with a null value,
    // and sequence ends at 4294967295, the largest 32-bit value. occurredAt takes the lowest
    // 64-bit integer but no exponent form.
    const Case cases[] = {
        {text + "\n", true},
        {text + "x", false},
        {with(text, R"(,"predecessorReceiptId":null)", ""), true},
        {with(text, R"("sequence":0)", R"("sequence":0,"extra":1)"), false},
        {with(text, R"("kind":"started")", R"("kind":"started","kind":"started")"), false},
        {with(text, R"("kind":"started")", R"("Kind":"started")"), false},
        {with(text, R"("kind":"started")", R"("kind":"Started")"), false},
        {with(text, R"("kind":"started")", R"("kind":"canceled")"), false},
        {with(text, R"("kind":"started")", R"("kind":{"cancelled":null})"), true},
        {with(text, R"("kind":"started")", R"("kind":{"cancelled":1})"), false},
        {with(text, R"("kind":"started")", R"("kind":{"cancelled":null,"failed":null})"), false},
        {with(text, R"("sequence":0)", R"("sequence":4294967295)"), true},
        {with(text, R"("sequence":0)", R"("sequence":4294967296)"), false},
        {with(text, R"("dtoVersion":1)", R"("dtoVersion":1.0)"), false},
        {with(text, R"("dtoVersion":1)", R"("dtoVersion":"1")"), false},
        {with(text, R"("occurredAt":1700000000000)", R"("occurredAt":17e11)"), false},
        {with(text, R"("occurredAt":1700000000000)", R"("occurredAt":-1)"), true},
        {with(text, R"("occurredAt":1700000000000)", R"("occurredAt":-9223372036854775808)"), true},
        {with(text, R"("cleanupComplete":false)", R"("cleanupComplete":0)"), false},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_receipt_text(c.text).has_value(), c.reads) << c.text;
    // -1 reads, and is then no valid receipt.
    auto negative = parse_receipt_text(with(text, R"("occurredAt":1700000000000)", R"("occurredAt":-1)"));
    ASSERT_TRUE(negative.has_value());
    EXPECT_FALSE(validate_receipt_record(*negative).has_value());
}

TEST(Receipt, ArrayFormTakesExactlyTenValues) {
    auto value = base::json::parse(receipt_text(le_test::started(1, 1)));
    ASSERT_TRUE(value.has_value());
    base::json::Value::Array values;
    // The members come out in the order they were written, which is the declared order that the
    // array form relies on.
    for (const auto& m : value->as_object()) values.push_back(m.value);
    ASSERT_EQ(values.size(), 10u);
    EXPECT_TRUE(base::json::decode<ExecutionReceipt>(base::json::Value(values)).has_value());
    // One value too many and one too few: eleven gets a stray 1 at its end, and nine loses
    // cleanupComplete, the last declared field.
    auto eleven = values;
    eleven.push_back(1);
    auto nine = values;
    nine.pop_back();
    EXPECT_FALSE(base::json::decode<ExecutionReceipt>(base::json::Value(eleven)).has_value());
    EXPECT_FALSE(base::json::decode<ExecutionReceipt>(base::json::Value(nine)).has_value());
}

TEST(Wrappers, SkipUnknownMembersButNotTheirOwnRules) {
    const std::string r = receipt_text(le_test::started(1, 1));
    struct Case {
        std::string text;
        bool reads;
    };
    // The wrapper skips members it doesn't know, unlike the receipt inside it. It still needs its
    // receipt, and its array form takes exactly one value, so both the empty and the two-receipt
    // array fail.
    const Case reports[] = {
        {R"({"receipt":)" + r + "}", true},
        {R"({"note":[1,{"x":2}],"receipt":)" + r + "}", true},
        {"[" + r + "]", true},
        {"[]", false},
        {"[" + r + "," + r + "]", false},
        {R"({"other":1})", false},
    };
    for (const Case& c : reports)
        EXPECT_EQ(base::json::parse_as<LaneReport>(c.text).has_value(), c.reads) << c.text;
    // The closing brace is left off so that each case can add or drop members before closing the
    // object.
    const std::string refused = R"({"envelope":{"receipt":)" + r +
                                R"(},"reasonCode":"x","safeMessage":"y","refusedAt":"2026-01-01T00:00:00.000Z")";
    EXPECT_TRUE(base::json::parse_as<RefusedReceipt>(refused + "}").has_value());
    EXPECT_TRUE(base::json::parse_as<RefusedReceipt>(refused + R"(,"more":true})").has_value());
    EXPECT_FALSE(base::json::parse_as<RefusedReceipt>(with(refused, R"(,"safeMessage":"y")", "") + "}").has_value());
    // This text was shown to read just above. Its members already stand in declared order, so
    // writing it back must give the same bytes.
    RefusedReceipt back = *base::json::parse_as<RefusedReceipt>(refused + "}");
    std::string written;
    write_refused_receipt(back, written);
    EXPECT_EQ(written, refused + "}");
}

TEST(RefusedSelection, KeepsOneHandleExactlyInStoredOrder) {
    std::vector<RefusedReceipt> list;
    for (int i = 1; i <= 3; ++i) {
        ExecutionBinding b = binding();
        // Only the second entry differs, and only by a capital letter, so the selection has to
        // compare handles exactly to drop it.
        b.repositoryHandleId = i == 2 ? "Repo-1" : "repo-1";
        list.push_back({LaneReport{le_test::started(i, i, b)}, "code", "msg", "t"});
    }
    // The result holds the receipts themselves, without the reason and message around them.
    // Receipts 1 and 3 stay in list order, and a spelling that no entry uses gives an empty list.
    auto kept = select_refused_receipts(list, "repo-1");
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].receiptId, le_test::id("lrx_", 1));
    EXPECT_EQ(kept[1].receiptId, le_test::id("lrx_", 3));
    EXPECT_TRUE(select_refused_receipts(list, "REPO-1").empty());
}

TEST(Errors, EveryMemberHasItsText) {
    // The texts stand in the order of the enumerators, as the loop casts each index to the enum.
    // The loop's bound is kLocalExecutionErrorCount and not this list's length, so a new
    // enumerator needs its text added here at the matching place.
    const char* texts[] = {"local_execution_binding_invalid",       "local_execution_receipt_invalid",
                           "local_execution_key_unavailable",       "local_execution_custody_unavailable",
                           "local_execution_context_unestablished", "local_execution_admission_unavailable",
                           "local_execution_admission_mismatch",    "local_execution_device_binding_refused",
                           "local_execution_lane_exists",           "local_execution_lane_missing",
                           "local_execution_replay_rejected",       "local_execution_evidence_invalid",
                           "local_execution_randomness_unavailable"};
    for (size_t i = 0; i < kLocalExecutionErrorCount; ++i)
        EXPECT_EQ(local_execution_error_code(static_cast<LocalExecutionError>(i)), texts[i]);
}

}  // namespace
