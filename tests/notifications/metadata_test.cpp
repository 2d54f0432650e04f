// The document's writer and its two readers: golden bytes, the refusals and their messages.
#include <gtest/gtest.h>

#include "metadata_fixture.hpp"

namespace {

using namespace notifications_test;
namespace json = base::json;

// Tests compare whole documents byte for byte, so the member order here is the writer's order. The
// four flags are the values of a default document, since empty_document sets nothing in the
// preferences but the categories.
const std::string kPrefs =
    R"({"desktop":true,"previews":true,"sound":false,"alertFocusedSession":false,"categories":{"reply_stopped":true,"permission_needed":true,"input_needed":true,"review_ready":true,"work_completed":true,"goal_completed":true,"actionable_failure":true}})";

// The revision is fixed at 3, so a document to be compared with this text has to be made with
// empty_document(3). Both arguments are raw JSON and may be malformed on purpose.
std::string document_with(std::string_view records, std::string_view seen = "[]") {
    return R"({"contractVersion":"zorva-notification-metadata.v1","revision":3,"preferences":)" + kPrefs +
           R"(,"records":)" + std::string(records) + R"(,"seen":)" + std::string(seen) +
           R"(,"dedupeExhausted":false,"overflow":0})";
}

TEST(NotificationMetadata, GoldenBytesAndRoundTrip) {
    Metadata m = empty_document(3);
    // Category and delivery are left at their defaults, which the golden text shows as
    // reply_stopped and pending. The ids are arbitrary text: the writer and both readers carry
    // them through without checking their form.
    Record turn;
    turn.id = "i\n\"\xc3\xa9\x01";  // escapes of the writer, non-ASCII as its bytes
    turn.scope = {"h", "s", "7"};
    // An absent messageRef is written as an explicit null, not left out, as the golden text shows.
    turn.source.variant = TurnSource{"t", std::nullopt};
    Record receipt;
    receipt.id = "r";
    receipt.scope = {"h", "s", "7"};
    receipt.category = Category::ReviewReady;
    receipt.source.variant = ReceiptSource{"rc", "rv"};
    receipt.delivery = Delivery::Unknown;
    receipt.read = true;
    m.records = {turn, receipt};
    m.seen = {"x"};
    const std::string golden = document_with(
        R"([{"id":"i\n\"é\u0001","scope":{"repositoryHandleId":"h","sessionId":"s","sessionIncarnation":"7"},"category":"reply_stopped","source":{"kind":"turn","turnId":"t","messageRef":null},"read":false,"resolved":false,"delivery":"pending"},)"
        R"({"id":"r","scope":{"repositoryHandleId":"h","sessionId":"s","sessionIncarnation":"7"},"category":"review_ready","source":{"kind":"receipt","receiptId":"rc","revisionId":"rv"},"read":true,"resolved":false,"delivery":"unknown"}])",
        R"(["x"])");
    // The same text goes through the writer and both readers, one taking text and the other a
    // parsed JSON value. Both must give back the document, so no field is lost or altered on the
    // way.
    EXPECT_EQ(serialize_notification_metadata(m), golden);
    EXPECT_EQ(parse_notification_metadata(golden).value(), m);
    EXPECT_EQ(metadata_from_json_value(json::parse(golden).value()).value(), m);

    // An empty document: empty arrays, the full categories in index order.
    EXPECT_EQ(serialize_notification_metadata(empty_document(3)), document_with("[]"));
    // Another member order, `kind` last, no messageRef: read the same, written back in order.
    const std::string shuffled =
        R"({"overflow":0,"seen":["x"],"dedupeExhausted":false,"revision":3,"records":[{"scope":{"sessionIncarnation":"7","sessionId":"s","repositoryHandleId":"h"},"source":{"turnId":"t","kind":"turn"},"delivery":"pending","id":"i\n\"é\u0001","read":false,"resolved":false,"category":"reply_stopped"},{"id":"r","scope":{"repositoryHandleId":"h","sessionId":"s","sessionIncarnation":"7"},"category":"review_ready","source":{"revisionId":"rv","receiptId":"rc","kind":"receipt"},"read":true,"resolved":false,"delivery":"unknown"}],"preferences":)" +
        kPrefs + R"(,"contractVersion":"zorva-notification-metadata.v1"})";
    auto read = parse_notification_metadata(shuffled);
    ASSERT_TRUE(read) << read.error();
    // Writing the document again shows that input order leaves no trace, and that a messageRef
    // missing from the input is the same as a null one.
    EXPECT_EQ(serialize_notification_metadata(*read), golden);
}

// Everything around the source is valid, so a refusal of the result comes from the source alone.
std::string with_record_source(std::string_view source) {
    return document_with(
        R"([{"id":"i","scope":{"repositoryHandleId":"h","sessionId":"s","sessionIncarnation":"7"},"category":"reply_stopped","source":)" +
        std::string(source) + R"(,"read":false,"resolved":false,"delivery":"pending"}])");
}

// Replaces only the first occurrence. A pattern that isn't found fails the test, so a mistyped
// case can't pass by leaving the text unchanged. EXPECT is used because ASSERT can't return from a
// function that gives back a value.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

TEST(NotificationMetadata, RefusalMessages) {
    const std::string base = with_record_source(R"({"kind":"turn","turnId":"t","messageRef":"m"})");
    // The unedited text must be readable, or the refusals below would prove nothing about the
    // single edit each case makes.
    ASSERT_TRUE(parse_notification_metadata(base));
    struct Case {
        std::string text;
        std::string message;  // the start of the reader's message
    };
    // The number cases separate type from range. 18446744073709551616 is 2^64, one above the
    // largest u64, and is reported as floating point, as are 1.0 and 1e3. 4294967296 is 2^32,
    // still an integer, so for a u32 field it is an invalid value and not an invalid type.
    const Case cases[] = {
        {replaced(base, R"("overflow":0)", R"("overflowX":0)"), "unknown field `overflowX`, expected one of `contractVersion`, `revision`, `preferences`, `records`, `seen`, `dedupeExhausted`, `overflow`"},
        {replaced(base, R"(,"overflow":0)", ""), "missing field `overflow`"},
        {replaced(base, R"("sessionIncarnation":"7")", R"("sessionIncarnation":7)"), "invalid type: integer `7`, expected a string"},
        {replaced(base, R"("revision":3)", R"("revision":"3")"), "invalid type: string \"3\", expected u64"},
        {replaced(base, R"("revision":3)", R"("revision":-1)"), "invalid value: integer `-1`, expected u64"},
        {replaced(base, R"("revision":3)", R"("revision":18446744073709551616)"), "invalid type: floating point"},
        {replaced(base, R"("revision":3)", R"("revision":1.0)"), "invalid type: floating point `1.0`, expected u64"},
        {replaced(base, R"("revision":3)", R"("revision":1e3)"), "invalid type: floating point"},
        {replaced(base, R"("overflow":0)", R"("overflow":4294967296)"), "invalid value: integer `4294967296`, expected u32"},
        {replaced(base, R"("delivery":"pending")", R"("delivery":"Pending")"), "unknown variant `Pending`, expected one of `pending`, `reserved`, `submitted`, `suppressed`, `denied`, `unavailable`, `unknown`"},
        {replaced(base, R"("category":"reply_stopped")", R"("category":3)"), "invalid type: integer `3`, expected a string"},
        {replaced(base, R"("review_ready":true)", R"("Review_ready":true)"), "unknown variant `Review_ready`"},
        {replaced(base, R"("sessionId":"s")", R"("sessionId":"s","accountId":"a")"), "unknown field `accountId`, expected one of `repositoryHandleId`, `sessionId`, `sessionIncarnation`"},
        {with_record_source(R"({"turnId":"t"})"), "missing field `kind`"},
        {with_record_source(R"({"kind":"Turn","turnId":"t"})"), "unknown variant `Turn`, expected one of `turn`, `request`, `receipt`"},
        {with_record_source(R"({"kind":1,"turnId":"t"})"), "invalid type: integer `1`, expected a string"},
        {with_record_source(R"({"kind":"turn","turnId":"t","requestId":"r"})"), "unknown field `requestId`, expected `turnId` or `messageRef`"},
        {with_record_source(R"({"kind":"receipt","receiptId":"r"})"), "missing field `revisionId`"},
        {with_record_source(R"(["turn","t",null])"), "invalid type: sequence, expected internally tagged enum Source"},
        {replaced(base, R"("scope":{"repositoryHandleId":"h","sessionId":"s","sessionIncarnation":"7"})", R"("scope":["h","s","7"])"), "invalid type: sequence, expected struct Scope"},
        {replaced(base, R"("preferences":{)", R"("preferences":{"x":1,)"), "unknown field `x`"},
        {replaced(base, R"("records":[)", R"("records":[1,)"), "invalid type: integer `1`, expected struct Record"},
        {replaced(base, R"("seen":[])", R"("seen":{})"), "invalid type: map, expected a sequence"},
        {"null", "invalid type: null, expected struct Metadata"},
        {"[]", "invalid type: sequence, expected struct Metadata"},
    };
    for (const Case& c : cases) {
        // Each text goes to both readers, which must refuse it with the same opening words. Every
        // text here is well-formed JSON, so the second reader's parse succeeds and the refusal is
        // about the content.
        for (bool stored : {true, false}) {
            SCOPED_TRACE(c.text);
            auto outcome = stored ? parse_notification_metadata(c.text)
                                  : metadata_from_json_value(json::parse(c.text).value());
            // The error may only be read from a failed outcome, so an accepted text ends the test
            // here; the trace above names that text.
            ASSERT_FALSE(outcome);
            EXPECT_TRUE(outcome.error().starts_with(c.message)) << outcome.error();
        }
    }
    // Read, and left to custody: the widest revision and overflow, six or no categories.
    for (auto text : {replaced(base, R"("revision":3)", R"("revision":18446744073709551615)"),
                      replaced(base, R"("overflow":0)", R"("overflow":4294967295)"),
                      replaced(base, R"(,"actionable_failure":true)", ""),
                      replaced(base, kPrefs.substr(kPrefs.find("{\"reply")), "{}}")})
        EXPECT_TRUE(parse_notification_metadata(text)) << text;
    // Stored text only: trailing text, the empty text.
    EXPECT_FALSE(parse_notification_metadata(base + "x"));
    // JSON whitespace before and after the document is accepted, unlike the extra letter in the
    // line before.
    EXPECT_TRUE(parse_notification_metadata(" \t\r\n" + base + " \n"));
    EXPECT_FALSE(parse_notification_metadata(""));
}

TEST(NotificationMetadata, RepeatsRefusedInStoredTextAndLastWinsAsArgument) {
    const std::string base = with_record_source(R"({"kind":"turn","turnId":"t"})");
    // Holds revision 3 and then 9, so the value that comes out tells which of the two was kept.
    const std::string revision_twice = replaced(base, R"("revision":3)", R"("revision":3,"revision":9)");
    EXPECT_EQ(parse_notification_metadata(revision_twice).error(), "duplicate field `revision`");
    // The IPC layer keeps the last repeat before the argument reader sees it.
    auto argument = json::parse(revision_twice, {.duplicate_keys = json::DuplicateKeys::KeepLast});
    // The argument reader never sees the repeat: the parse has already reduced it to the later
    // value, 9.
    EXPECT_EQ(metadata_from_json_value(argument.value()).value().revision, 9u);

    // Both kinds are equal, so the repetition itself is refused, not a conflict between values.
    EXPECT_EQ(parse_notification_metadata(with_record_source(R"({"kind":"turn","kind":"turn","turnId":"t"})")).error(),
              "duplicate field `kind`");
    // A category key given twice keeps its later value, in the stored text too.
    auto categories = parse_notification_metadata(
        replaced(base, R"("reply_stopped":true)", R"("reply_stopped":true,"reply_stopped":false)"));
    ASSERT_TRUE(categories) << categories.error();
    // The text gives true and then false; false shows that the later one replaced the first
    // instead of being refused as a repeated field is.
    EXPECT_FALSE(categories->preferences.categories.at(Category::ReplyStopped));
}

TEST(NotificationMetadata, OptionalSourceAndCategoryReaders) {
    // An absent source is a success that holds an empty optional, so the outcome and its content
    // are checked separately here and below.
    EXPECT_FALSE(read_optional_notification_source(json::Value()).value().has_value());
    auto source = read_optional_notification_source(json::parse(R"({"kind":"request","requestId":"q"})").value());
    ASSERT_TRUE(source && *source);
    EXPECT_EQ(std::get<RequestSource>((*source)->variant).requestId, "q");
    // Starts at the enum's zero value, which isn't GoalCompleted, so the comparison below shows
    // that the reader wrote its result.
    Category category{};
    EXPECT_TRUE(read_category(json::Value("goal_completed"), category));
    EXPECT_EQ(category, Category::GoalCompleted);
    EXPECT_EQ(category_text(Category::ActionableFailure), "actionable_failure");
}

}  // namespace
