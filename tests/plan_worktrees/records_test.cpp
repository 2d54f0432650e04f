// The stored forms of plan-worktree records: golden bytes, strict reading, validation.
#include "zorva/plan_worktrees/records.hpp"

#include <gtest/gtest.h>

#include <set>

#include "plan_test_util.hpp"
#include "zorva/base/codec.hpp"
#include "zorva/base/json.hpp"
#include "zorva/plan_worktrees/errors.hpp"

namespace zorva::plan_worktrees {
namespace {

using testing::sample_publication;
using testing::sample_record;
using testing::sample_source;
using State = PlanWorktreeLifecycleState;

// These strings must stay above kDigest, kGoldenRecord and the other constants built from them.
// Within one source file such objects are initialised in the order of their definitions, and
// kGoldenRecord calls source_json, which reads kA40 and kB40, while it is being initialised.
const std::string kA40(40, 'a'), kB40(40, 'b'), kC40(40, 'c');

// Only revision is put in quotes here. The digest, both counts and the predecessor are inserted as
// raw JSON, so a caller passes null or 3 as it is and brings its own quotes for a string, as in
// "\"rev-0\"". The key order is part of the golden bytes.
std::string source_json(const std::string& revision, const std::string& digest, const std::string& files,
                        const std::string& bytes, const std::string& predecessor) {
    return R"({"contractVersion":"zorva-plan-worktree-accepted-source.v1","acceptedRevisionId":")" + revision +
           R"(","planWorkspaceId":"pws-1","snapshotReference":"snap:1","baselineCommit":")" + kA40 +
           R"(","baselineTree":")" + kB40 + R"(","capturedInputDigest":)" + digest +
           R"(,"capturedInputFileCount":)" + files + R"(,"capturedInputByteCount":)" + bytes +
           R"(,"predecessorAcceptedRevisionId":)" + predecessor + R"(,"acceptedAt":"2025-01-02T03:04:05.678Z"})";
}

// The accepted form: the prefix "sha256:" and 64 lower-case hexadecimal digits, 71 characters in
// all.
const std::string kDigest = "sha256:" + std::string(64, 'd');

// Has to describe the same record as kGoldenRecord, member for member; a change to one needs the
// same change to the other.
PlanWorktreeRecordV1 golden_record() {
    PlanWorktreeRecordV1 r = sample_record(State::ready);
    // Three cases of escaping in one label: the quotes and the tab must be escaped in JSON, while
    // the two bytes of the accented letter are written as they are.
    r.label = "Plan \"\xC3\xA9\"\t1";
    AcceptedSourceRefV1 old = sample_source("rev-0");
    old.capturedInputDigest = kDigest;
    old.capturedInputFileCount = 3;
    // 4294967296 is 2^32, one more than 32 bits can hold, so this shows that the byte count is
    // kept in a wider type. The same number as a file count is refused in the reading table.
    old.capturedInputByteCount = 4294967296;
    old.predecessorAcceptedRevisionId = "rev-minus";
    r.retainedAcceptedSources = {old};
    // The current source names the retained one as its predecessor, so the golden text has a
    // predecessor in both sources.
    r.acceptedSource.predecessorAcceptedRevisionId = "rev-0";
    return r;
}

// Written out by hand, not produced by the writer, so that a change to the stored form is noticed.
// The label's line is an ordinary literal because raw literals do not process the \xC3 escape; its
// backslashes are therefore doubled.
const std::string kGoldenRecord =
    R"({"contractVersion":"zorva-plan-worktree.v1","planWorktreeId":"pwt_0123456789abcdef0123456789abcdef",)"
    R"("accountRef":"acct-1","deviceRef":"device-1","repositoryHandleId":"repo-1","planId":"plan-1",)"
    "\"label\":\"Plan \\\"\xC3\xA9\\\"\\t1\",\"lifecycle\":\"ready\",\"acceptedSource\":" +
    source_json("rev-1", "null", "0", "0", "\"rev-0\"") + ",\"retainedAcceptedSources\":[" +
    source_json("rev-0", "\"" + kDigest + "\"", "3", "4294967296", "\"rev-minus\"") +
    R"(],"physical":{"worktreePath":"/w/p","branch":"plan/one","baseRef":")" + kC40 +
    R"(","catalogWorkspaceId":"ws-1","repositoryRoot":"/r"},"sourcePublication":{"contractVersion":)"
    R"("zorva-plan-worktree-publication.v1","repositorySnapshotId":"snap:1","repositoryWorldModelId":"world-1",)"
    R"("publishedAt":"2025-01-02T03:04:06.000Z"},"createdAt":"2025-01-02T03:04:05.000Z",)"
    R"("updatedAt":"2025-01-02T03:04:06.000Z"})";

// Changes the first occurrence only. Where a key occurs in both sources, the current one comes
// first in the text; to reach the retained one, the search text has to include a value found only
// there, such as a file count of 3. A text that is not found fails the test, so a case cannot pass
// because its change was never made.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// The member is called ciphertextBase64, but what the encoders in these tests put there decodes
// straight to the JSON text. Bytes that cannot be decoded fail the test and give an empty string.
std::string content_of(const storage::EncryptedStoreRecord& entry) {
    auto bytes = base::base64_decode_padded(entry.ciphertextBase64);
    EXPECT_TRUE(bytes);
    return bytes ? std::string(base::as_text(*bytes)) : std::string();
}

// Checks both directions and then the store entry around the text. Encoding the record that was
// read gives the same entry as encoding the original, so reading and saving again does not alter
// the bytes or the hash.
TEST(PlanWorktreeRecord, WritesGoldenBytesAndReadsThemBackToTheSameBytesAndHash) {
    auto json = plan_worktree_record_json(golden_record());
    ASSERT_TRUE(json);
    EXPECT_EQ(*json, kGoldenRecord);
    auto read = read_plan_worktree_record(kGoldenRecord);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, golden_record());

    auto first = encode_plan_worktree_record(golden_record(), "plan-worktree:v1:k", 7);
    auto again = encode_plan_worktree_record(*read, "plan-worktree:v1:k", 7);
    ASSERT_TRUE(first && again);
    EXPECT_EQ(*first, *again);
    EXPECT_EQ(content_of(*first), kGoldenRecord);
    // The hash is taken over the JSON text, not over its base64 form.
    EXPECT_EQ(first->contentHash, sha256_hex(kGoldenRecord));
    EXPECT_EQ(first->contractVersion, "zorva-local.store.v1");
    EXPECT_EQ(first->namespace_, "workspace");
    // The entry takes its time from the record's own updatedAt; the encoder of intents is given
    // one separately.
    EXPECT_EQ(first->updatedAt, "2025-01-02T03:04:06.000Z");
    EXPECT_EQ(first->revision, 7u);
}

TEST(PlanWorktreeRecord, AbsentValuesAreWrittenAsNullAndEmptyLists) {
    PlanWorktreeRecordV1 r = sample_record(State::creating);
    r.physical = {};
    auto json = plan_worktree_record_json(r);
    ASSERT_TRUE(json);
    // One search text spans several neighbouring keys, so it checks their order as well as the
    // null values. Absent members are written as null and not left out, even though the reader
    // accepts some of them missing.
    EXPECT_NE(json->find(R"("retainedAcceptedSources":[],"physical":{"worktreePath":null,"branch":null,)"
                         R"("baseRef":null,"catalogWorkspaceId":null,"repositoryRoot":null},"sourcePublication":null,)"),
              std::string::npos)
        << *json;
}

// The reader refuses text that is not UTF-8, so a record written with such a label could never be
// loaded again. The writer stops it first, and encoding fails with it.
TEST(PlanWorktreeRecord, TextThatIsNotUtf8IsRefusedByTheWriterRatherThanStoredUnreadable) {
    PlanWorktreeRecordV1 r = sample_record();
    r.label = "bad \xFF byte";
    EXPECT_EQ(plan_worktree_record_json(r).error(), PlanWorktreeError::invalid);
    EXPECT_FALSE(encode_plan_worktree_record(r, "k", 0));
}

// Each row spoils the golden text in one place and says whether it can still be read. This is
// about the form of the text only; the rules about values are in the validation table.
TEST(PlanWorktreeRecord, ReadingTable) {
    // Has to match the physical part of kGoldenRecord exactly, since it serves as the search text
    // for replacing the whole object.
    const std::string physical = R"("physical":{"worktreePath":"/w/p","branch":"plan/one","baseRef":")" + kC40 +
                                 R"(","catalogWorkspaceId":"ws-1","repositoryRoot":"/r"})";
    // Begins with the comma so that cutting from here up to the next member's comma leaves valid
    // JSON.
    const std::string publication_key = R"(,"sourcePublication":{"contractVersion")";
    struct Case {
        const char* name;
        std::string json;
        bool readable;
    };
    // White space after the text is allowed, anything else is not. Names of states and keys must
    // match in case. Leaving a member out is not the same as null: the retained list may be absent
    // but not null, and physical may be {} but not null. The counts must be whole numbers in
    // range, so 1.0 and -1 fail, and 18446744073709551616 is one more than 64 bits can hold.
    const Case cases[] = {
        {"golden", kGoldenRecord, true},
        {"trailing white space", kGoldenRecord + " \t\r\n", true},
        {"trailing text", kGoldenRecord + "x", false},
        {"lifecycle Ready", replaced(kGoldenRecord, R"("lifecycle":"ready")", R"("lifecycle":"Ready")"), false},
        {"lifecycle as object", replaced(kGoldenRecord, R"("lifecycle":"ready")", R"("lifecycle":{"ready":null})"),
         false},
        {"extra key", replaced(kGoldenRecord, R"("planId":"plan-1",)", R"("planId":"plan-1","extra":1,)"), false},
        {"label twice", replaced(kGoldenRecord, R"("planId":"plan-1",)", R"("planId":"plan-1","label":"x",)"), false},
        {"key with other case", replaced(kGoldenRecord, R"("planId")", R"("planID")"), false},
        {"missing label", replaced(kGoldenRecord, "\"label\":\"Plan \\\"\xC3\xA9\\\"\\t1\",", ""), false},
        {"label null", replaced(kGoldenRecord, "\"label\":\"Plan \\\"\xC3\xA9\\\"\\t1\"", "\"label\":null"), false},
        {"list under an unknown key", replaced(kGoldenRecord, R"("retainedAcceptedSources":[)", R"("retained":[)"), false},
        {"retained list null",
         replaced(kGoldenRecord, R"("retainedAcceptedSources":[)" + source_json("rev-0", "\"" + kDigest + "\"", "3",
                                                                                "4294967296", "\"rev-minus\"") + "]",
                  R"("retainedAcceptedSources":null)"),
         false},
        {"physical empty", replaced(kGoldenRecord, physical, R"("physical":{})"), true},
        {"physical null", replaced(kGoldenRecord, physical, R"("physical":null)"), false},
        {"physical extra key", replaced(kGoldenRecord, physical, R"("physical":{"x":null})"), false},
        {"physical branch twice", replaced(kGoldenRecord, R"("branch":"plan/one")", R"("branch":null,"branch":"b")"),
         false},
        {"accepted source null",
         replaced(kGoldenRecord, source_json("rev-1", "null", "0", "0", "\"rev-0\""), "null"), false},
        {"count 4294967296",
         replaced(kGoldenRecord, R"("capturedInputFileCount":3)", R"("capturedInputFileCount":4294967296)"), false},
        {"count 1.0", replaced(kGoldenRecord, R"("capturedInputFileCount":3)", R"("capturedInputFileCount":1.0)"),
         false},
        {"count -1", replaced(kGoldenRecord, R"("capturedInputFileCount":3)", R"("capturedInputFileCount":-1)"),
         false},
        {"byte count 2^64",
         replaced(kGoldenRecord, R"("capturedInputByteCount":4294967296)",
                  R"("capturedInputByteCount":18446744073709551616)"),
         false},
        {"source without predecessor key",
         replaced(kGoldenRecord, R"(,"predecessorAcceptedRevisionId":"rev-minus")", ""), true},
        {"source extra key", replaced(kGoldenRecord, R"("baselineTree")", R"("x":1,"baselineTree")"), false},
        {"array form", "[" + kGoldenRecord + "]", false},
        {"not UTF-8", replaced(kGoldenRecord, R"("acct-1")", "\"acct-\xFF\""), false},
    };
    for (const Case& c : cases) {
        auto read = read_plan_worktree_record(c.json);
        // Prints the reader's message when a text was refused, which tells a wrong expectation
        // from a text spoiled in the wrong way.
        EXPECT_EQ(read.has_value(), c.readable) << c.name << (read ? "" : ": " + read.error());
    }

    // Missing optional parts read as their absent values.
    std::string no_publication = kGoldenRecord;
    size_t from = no_publication.find(publication_key);
    // The sources have acceptedAt and no createdAt, so the first match is the record's own member,
    // right after the publication.
    size_t to = no_publication.find(R"(,"createdAt")");
    no_publication.erase(from, to - from);
    auto read = read_plan_worktree_record(no_publication);
    ASSERT_TRUE(read) << read.error();
    EXPECT_FALSE(read->sourcePublication);
    auto empty_physical = read_plan_worktree_record(replaced(kGoldenRecord, physical, R"("physical":{})"));
    ASSERT_TRUE(empty_physical);
    EXPECT_EQ(empty_physical->physical, PlanWorktreePhysicalV1{});
    std::string no_retained = kGoldenRecord;
    // The same cut for the retained list: from its comma up to the comma before physical, so both
    // sources' inner members are out of the way and the rest stays well formed.
    from = no_retained.find(R"(,"retainedAcceptedSources")");
    to = no_retained.find(R"(,"physical")");
    no_retained.erase(from, to - from);
    auto without = read_plan_worktree_record(no_retained);
    ASSERT_TRUE(without) << without.error();
    // A missing list and an empty one read the same, so a text written without the key still
    // loads.
    EXPECT_TRUE(without->retainedAcceptedSources.empty());
}

// The struct names are part of the error texts, so renaming a type must not change what the reader
// reports.
TEST(PlanWorktreeRecord, ReaderNamesItsRecordTypes) {
    auto read = read_plan_worktree_record("5");
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().find("struct PlanWorktreeRecordV1"), std::string::npos) << read.error();
    // The old object is kept as the value of a new key "x" so that the text stays valid JSON. The
    // error names the physical type, so the wrong value is reported ahead of the unknown key that
    // follows it.
    auto physical = read_plan_worktree_record(
        replaced(kGoldenRecord, R"("physical":{"worktreePath")", R"("physical":5,"x":{"worktreePath")"));
    ASSERT_FALSE(physical);
    EXPECT_NE(physical.error().find("struct PlanWorktreePhysicalV1"), std::string::npos) << physical.error();
}

// Starts each case from a valid ready record and changes it in one respect. Ready is the strict
// state; the creating rows show which demands fall away.
TEST(PlanWorktreeRecord, ValidationTable) {
    // 43 characters of 3 bytes are 129 bytes, one over the limit of 128. Dropping one character
    // with substr(3) leaves 126 bytes, which is accepted, so the label's limit counts bytes and
    // not characters.
    const std::string three_byte_43 = [] {
        std::string s;
        for (int i = 0; i < 43; ++i) s += "\xE2\x82\xAC";  // 129 bytes, 43 characters
        return s;
    }();
    struct Case {
        const char* name;
        std::function<void(PlanWorktreeRecordV1&)> change;
        bool valid;
    };
    // A time needs at most 40 bytes and a capital Z at the end; a row of 39 ones and a Z passes,
    // so the calendar is not checked. For a ready record the paths must be present, but an empty
    // path counts as present. Identifiers take a colon but no space or slash, and the worktree id
    // is "pwt_" with exactly 32 lower-case hexadecimal digits.
    const Case cases[] = {
        {"sample", [](auto&) {}, true},
        {"label of 128 bytes", [](auto& r) { r.label = std::string(128, 'x'); }, true},
        {"label of 129 bytes in 43 characters", [&](auto& r) { r.label = three_byte_43; }, false},
        {"label of 126 bytes in 42 characters", [&](auto& r) { r.label = three_byte_43.substr(3); }, true},
        {"empty label", [](auto& r) { r.label.clear(); }, false},
        {"createdAt of 40 bytes", [](auto& r) { r.createdAt = std::string(39, '1') + "Z"; }, true},
        {"createdAt of 41 bytes", [](auto& r) { r.createdAt = std::string(40, '1') + "Z"; }, false},
        {"updatedAt of 41 bytes", [](auto& r) { r.updatedAt = std::string(40, '1') + "Z"; }, false},
        {"createdAt ending z", [](auto& r) { r.createdAt = "2025-01-02T03:04:05.000z"; }, false},
        {"offset instead of Z", [](auto& r) { r.updatedAt = "2025-01-02T03:04:05+00:00"; }, false},
        {"ready without publication", [](auto& r) { r.sourcePublication.reset(); }, false},
        {"ready with another snapshot", [](auto& r) { r.sourcePublication->repositorySnapshotId = "snap:2"; }, false},
        {"ready without worktree path", [](auto& r) { r.physical.worktreePath.reset(); }, false},
        {"ready without repository root", [](auto& r) { r.physical.repositoryRoot.reset(); }, false},
        {"ready with empty worktree path", [](auto& r) { r.physical.worktreePath = ""; }, true},
        {"creating without publication or paths",
         [](auto& r) {
             // A record in this state may lack both the publication and the paths, which is how it
             // is stored before the worktree exists.
             r.lifecycle = State::creating;
             r.sourcePublication.reset();
             r.physical = {};
         },
         true},
        {"creating with another snapshot",
         [](auto& r) {
             // Only a ready record needs its publication to name the accepted snapshot; here a
             // different one is let through.
             r.lifecycle = State::creating;
             r.sourcePublication->repositorySnapshotId = "snap:2";
         },
         true},
        {"upper-case id", [](auto& r) { r.planWorktreeId = "pwt_0123456789ABCDEF0123456789abcdef"; }, false},
        {"31 digits", [](auto& r) { r.planWorktreeId.pop_back(); }, false},
        {"33 digits", [](auto& r) { r.planWorktreeId += "0"; }, false},
        {"account with space", [](auto& r) { r.accountRef = "acct 1"; }, false},
        {"account with slash", [](auto& r) { r.accountRef = "acct/1"; }, false},
        {"account with colon", [](auto& r) { r.accountRef = "acct:1"; }, true},
        {"plan of 129 bytes", [](auto& r) { r.planId = std::string(129, 'p'); }, false},
        {"contract version", [](auto& r) { r.contractVersion = "zorva-plan-worktree.v2"; }, false},
        {"invalid retained source", [](auto& r) { r.retainedAcceptedSources = {AcceptedSourceRefV1{}}; }, false},
        {"invalid publication while creating",
         [](auto& r) {
             // A publication that is present must be well formed in this state too: "now" does not
             // end in Z, so the record is refused.
             r.lifecycle = State::creating;
             r.sourcePublication->publishedAt = "now";
         },
         false},
    };
    for (const Case& c : cases) {
        // Built anew for each row, so that a change made by one case does not reach the next.
        PlanWorktreeRecordV1 r = sample_record(State::ready);
        c.change(r);
        auto result = validate_plan_worktree_record(r);
        EXPECT_EQ(result.has_value(), c.valid) << c.name;
        if (!result) {
            // The validator gives the same error for each refusal in the table, so a caller cannot
            // learn from it which member was wrong.
            EXPECT_EQ(result.error(), PlanWorktreeError::invalid) << c.name;
        }
    }
}

TEST(AcceptedSource, ValidationTable) {
    struct Case {
        const char* name;
        std::function<void(AcceptedSourceRefV1&)> change;
        bool valid;
    };
    // Without a digest both counts must be 0, as there is no captured input to count. With a
    // digest, counts of 0 are still valid. Commit and tree need 40 lower-case digits, so a
    // 64-digit commit is refused, and an identifier ends at 128 bytes.
    const Case cases[] = {
        {"sample", [](auto&) {}, true},
        {"no digest, one file", [](auto& s) { s.capturedInputFileCount = 1; }, false},
        {"no digest, one byte", [](auto& s) { s.capturedInputByteCount = 1; }, false},
        {"digest, no counts", [](auto& s) { s.capturedInputDigest = "sha256:" + std::string(64, 'e'); }, true},
        {"upper-case digest", [](auto& s) { s.capturedInputDigest = "sha256:" + std::string(64, 'E'); }, false},
        {"64-digit commit", [](auto& s) { s.baselineCommit = std::string(64, 'a'); }, false},
        {"upper-case tree", [](auto& s) { s.baselineTree = std::string(40, 'B'); }, false},
        {"identifier of 128", [](auto& s) { s.snapshotReference = std::string(128, 's'); }, true},
        {"identifier of 129", [](auto& s) { s.snapshotReference = std::string(129, 's'); }, false},
        {"empty identifier", [](auto& s) { s.planWorkspaceId.clear(); }, false},
        {"identifier with slash", [](auto& s) { s.acceptedRevisionId = "a/b"; }, false},
        {"bad predecessor", [](auto& s) { s.predecessorAcceptedRevisionId = ""; }, false},
        {"acceptedAt with offset", [](auto& s) { s.acceptedAt = "2025-01-02T03:04:05+00:00"; }, false},
        {"acceptedAt of 41", [](auto& s) { s.acceptedAt = std::string(40, '0') + "Z"; }, false},
    };
    for (const Case& c : cases) {
        AcceptedSourceRefV1 s = sample_source();
        c.change(s);
        EXPECT_EQ(validate_accepted_source(s), c.valid) << c.name;
    }
    // A publication's snapshot id follows looser rules than the identifiers above: spaces and a
    // slash are accepted. Replacing three characters by three keeps the length at 256, the longest
    // allowed, and the added "x" makes 257.
    SourcePublicationV1 p = sample_publication(std::string(256, ' ') );
    p.repositorySnapshotId.replace(0, 3, "a/b");
    EXPECT_TRUE(validate_source_publication(p));
    p.repositorySnapshotId += "x";
    EXPECT_FALSE(validate_source_publication(p));
}

// A binding matches when revision, workspace and repository all agree. The search keeps its place
// between calls, so repeated calls give the matches one after another.
TEST(AcceptedSource, TheLookupWalksOnPastItsFirstMatch) {
    const ZorvaLocalExecutionBindingV1 local{"rev-1", "pws-1", "repo-1"};
    const ProductConversationAcceptanceBinding bindings[] = {
        {"rev-1", "pws-1", "repo-2", "t0Z"},
        {"rev-1", "pws-1", "repo-1", "t1Z"},
        {"rev-2", "pws-1", "repo-1", "t2Z"},
        {"rev-1", "pws-1", "repo-1", "t3Z"},
    };
    // This one span holds the position and has to be passed to each call; a new span over the
    // array would begin at "t1Z" again.
    std::span<const ProductConversationAcceptanceBinding> sequence(bindings);
    // Skips the first entry, whose repository is "repo-2", and leaves the span after the second.
    const auto* first = find_acceptance_binding(sequence, local);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->acceptedAt, "t1Z");
    // Goes on at the third entry, passes it because of "rev-2" and finds the fourth. The next call
    // has nothing left and gives a null pointer.
    const auto* second = find_acceptance_binding(sequence, local);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->acceptedAt, "t3Z");
    EXPECT_EQ(find_acceptance_binding(sequence, local), nullptr);
}

// A failed intent with a reason, so that the golden text shows a string for the optional member.
PlanWorktreeIntentV1 sample_intent() {
    PlanWorktreeIntentV1 i;
    i.planWorktreeId = "pwt_0123456789abcdef0123456789abcdef";
    i.kind = PlanWorktreeIntentKind::remove_physical;
    i.state = PlanWorktreeIntentState::failed;
    i.reason = "plan_worktree_preserved_partial";
    i.createdAt = "2025-01-02T03:04:05.000Z";
    i.updatedAt = "2025-01-02T03:04:06.000Z";
    return i;
}

// Spelled out in full and independent of the writer, as for the record; it must agree with
// sample_intent.
const std::string kGoldenIntent =
    R"({"contractVersion":"zorva-plan-worktree-intent.v1","planWorktreeId":"pwt_0123456789abcdef0123456789abcdef",)"
    R"("kind":"remove_physical","state":"failed","reason":"plan_worktree_preserved_partial",)"
    R"("createdAt":"2025-01-02T03:04:05.000Z","updatedAt":"2025-01-02T03:04:06.000Z"})";

TEST(PlanWorktreeIntent, GoldenBytesRoundTripAndReadingRules) {
    EXPECT_EQ(plan_worktree_intent_json(sample_intent()).value(), kGoldenIntent);
    auto read = read_plan_worktree_intent(kGoldenIntent);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, sample_intent());
    // The entry's time comes from the argument: the intent says 03:04:06 and the entry must say
    // 03:04:07. Passing the intent's own time would hide a mix-up of the two.
    auto entry = encode_plan_worktree_intent(*read, "plan-worktree-intent:v1:k", 3, "2025-01-02T03:04:07.000Z");
    ASSERT_TRUE(entry);
    EXPECT_EQ(content_of(*entry), kGoldenIntent);
    EXPECT_EQ(entry->contentHash, sha256_hex(kGoldenIntent));
    EXPECT_EQ(entry->updatedAt, "2025-01-02T03:04:07.000Z");

    // Includes the comma after the value, so removing it leaves valid JSON.
    const std::string reason = R"("reason":"plan_worktree_preserved_partial",)";
    auto missing = read_plan_worktree_intent(replaced(kGoldenIntent, reason, ""));
    auto null = read_plan_worktree_intent(replaced(kGoldenIntent, reason, R"("reason":null,)"));
    ASSERT_TRUE(missing && null);
    // A missing reason and a null one read as the same intent, and writing it again gives null, so
    // a text without the key does not come back byte for byte.
    EXPECT_EQ(*missing, *null);
    EXPECT_FALSE(missing->reason);
    EXPECT_NE(plan_worktree_intent_json(*missing).value().find(R"("reason":null)"), std::string::npos);

    // The rows in turn: an unknown key, even with the value null; a state in the wrong case; a
    // kind given as an object; a missing state; and a state given twice with the same value.
    for (const std::string& bad : {
             replaced(kGoldenIntent, R"("kind")", R"("extra":null,"kind")"),
             replaced(kGoldenIntent, R"("state":"failed")", R"("state":"Failed")"),
             replaced(kGoldenIntent, R"("kind":"remove_physical")", R"("kind":{"remove_physical":null})"),
             replaced(kGoldenIntent, R"("state":"failed",)", ""),
             replaced(kGoldenIntent, R"("state":"failed")", R"("state":"failed","state":"failed")"),
         }) {
        EXPECT_FALSE(read_plan_worktree_intent(bad)) << bad;
    }
}

TEST(PlanWorktreeIntent, ValidationTable) {
    struct Case {
        const char* name;
        std::function<void(PlanWorktreeIntentV1&)> change;
        bool valid;
    };
    // A reason may be absent or have 1 to 64 bytes, but it may not be empty. Times and worktree
    // ids follow the record's rules.
    const Case cases[] = {
        {"sample", [](auto&) {}, true},
        {"offset time", [](auto& i) { i.createdAt = "2025-01-02T03:04:05+00:00"; }, false},
        {"41-byte time", [](auto& i) { i.updatedAt = std::string(40, '0') + "Z"; }, false},
        {"upper-case id", [](auto& i) { i.planWorktreeId = "pwt_0123456789ABCDEF0123456789abcdef"; }, false},
        {"31 digits", [](auto& i) { i.planWorktreeId.pop_back(); }, false},
        {"33 digits", [](auto& i) { i.planWorktreeId += "a"; }, false},
        {"empty reason", [](auto& i) { i.reason = ""; }, false},
        {"reason of 64", [](auto& i) { i.reason = std::string(64, 'r'); }, true},
        {"reason of 65", [](auto& i) { i.reason = std::string(65, 'r'); }, false},
        {"no reason", [](auto& i) { i.reason.reset(); }, true},
    };
    for (const Case& c : cases) {
        PlanWorktreeIntentV1 i = sample_intent();
        c.change(i);
        EXPECT_EQ(validate_plan_worktree_intent(i), c.valid) << c.name;
    }
}

// Leaves kind and contractVersion at their defaults, so the golden text also pins what those
// defaults are written as.
LegacyPlanWorktreeClassificationV1 sample_classification() {
    LegacyPlanWorktreeClassificationV1 c;
    c.accountRef = "acct-1";
    c.deviceRef = "device-1";
    c.repositoryHandleId = "repo-1";
    c.planWorkspaceId = "pws-1";
    c.acceptedRevisionId = "rev-1";
    c.classifiedAt = "2025-01-02T03:04:05.000Z";
    return c;
}

const std::string kGoldenClassification =
    R"({"contractVersion":"zorva-plan-worktree-legacy.v1","accountRef":"acct-1","deviceRef":"device-1",)"
    R"("repositoryHandleId":"repo-1","planWorkspaceId":"pws-1","acceptedRevisionId":"rev-1",)"
    R"("kind":"legacy_selected_checkout","classifiedAt":"2025-01-02T03:04:05.000Z"})";

// Compares by writing the value again and not by comparing structs. After that it checks reading
// rules and then validation, which are separate steps: a text can be read and still hold values
// that do not validate.
TEST(LegacyClassification, GoldenBytesRoundTripReadingAndValidation) {
    EXPECT_EQ(legacy_classification_json(sample_classification()).value(), kGoldenClassification);
    auto read = read_legacy_classification(kGoldenClassification);
    ASSERT_TRUE(read);
    EXPECT_EQ(legacy_classification_json(*read).value(), kGoldenClassification);
    // The search text occurs only as the value of kind, so this turns the golden text into one
    // with the other kind.
    auto superseded = read_legacy_classification(
        replaced(kGoldenClassification, "legacy_selected_checkout", "superseded_by_plan_worktree"));
    ASSERT_TRUE(superseded);
    EXPECT_EQ(superseded->kind, LegacyPlanWorktreeKind::superseded_by_plan_worktree);
    // classifiedAt is the last member, so the comma before it is removed along with it.
    EXPECT_FALSE(read_legacy_classification(
        replaced(kGoldenClassification, R"(,"classifiedAt":"2025-01-02T03:04:05.000Z")", "")));
    // The classification has eight members; one more under an unknown key is refused and not
    // skipped.
    EXPECT_FALSE(read_legacy_classification(replaced(kGoldenClassification, R"("kind")", R"("ninth":"x","kind")")));

    // The last text holds a letter outside ASCII in valid UTF-8, so its refusal comes from the
    // characters allowed in identifiers and not from bad encoding.
    for (const char* bad : {"acct 1", "acct/1", "acct\xC3\xA9"}) {
        auto c = sample_classification();
        c.accountRef = bad;
        EXPECT_FALSE(validate_legacy_plan_worktree_classification(c)) << bad;
    }
    auto c = sample_classification();
    c.planWorkspaceId = std::string(129, 'w');
    EXPECT_FALSE(validate_legacy_plan_worktree_classification(c));
    EXPECT_TRUE(validate_legacy_plan_worktree_classification(sample_classification()));
}

// Covers the marker written for a finished classification run: its bytes, and the hash of the
// entry that carries them.
TEST(LegacyClassification, MarkerGoldenBytes) {
    LegacyPlanWorktreeMigrationV1 marker;
    marker.accountRef = "acct-1";
    marker.deviceRef = "device-1";
    marker.classifiedCount = 2;
    marker.completedAt = "2025-01-02T03:04:05.000Z";
    const std::string golden =
        R"({"contractVersion":"zorva-plan-worktree-legacy-migration.v1","accountRef":"acct-1",)"
        R"("deviceRef":"device-1","classifiedCount":2,"completedAt":"2025-01-02T03:04:05.000Z"})";
    EXPECT_EQ(legacy_migration_json(marker).value(), golden);
    auto value = base::json::parse(golden);
    ASSERT_TRUE(value);
    // Parsing the text and writing it again must give the same bytes. The hash check below uses
    // the rewritten form, so without this line a difference in key order or spacing would look
    // like a hash error.
    EXPECT_EQ(base::json::write(*value), golden);
    auto entry = make_workspace_entry("k", golden, marker.completedAt, 0);
    EXPECT_EQ(entry.contentHash, sha256_hex(base::json::write(*value)));
}

// Pins each error to its text and also to its number. The other tests here that compare codes as
// strings depend on these spellings.
TEST(PlanWorktreeErrors, EveryValueHasItsOwnIdentifier) {
    // The rows must stand in the order of the enumeration, because a row's position is taken as
    // the expected number.
    const std::pair<PlanWorktreeError, std::string_view> table[] = {
        {PlanWorktreeError::invalid, "plan_worktree_invalid"},
        {PlanWorktreeError::not_bound, "plan_worktree_not_bound"},
        {PlanWorktreeError::record_corrupt, "plan_worktree_record_corrupt"},
        {PlanWorktreeError::conflict, "plan_worktree_conflict"},
        {PlanWorktreeError::intent_pending, "plan_worktree_intent_pending"},
        {PlanWorktreeError::legacy_unclassified, "plan_worktree_legacy_unclassified"},
        {PlanWorktreeError::not_ready, "plan_worktree_not_ready"},
        {PlanWorktreeError::live_settlement_required, "plan_worktree_live_settlement_required"},
        {PlanWorktreeError::capture_unavailable, "plan_worktree_capture_unavailable"},
        {PlanWorktreeError::randomness_unavailable, "plan_worktree_randomness_unavailable"},
        {PlanWorktreeError::custody_unavailable, "plan_worktree_custody_unavailable"},
    };
    std::set<std::string_view> seen;
    for (auto [error, code] : table) {
        EXPECT_EQ(plan_worktree_error_code(error), code);
        // The size is read before the insert, so it equals the count of earlier rows: 0 for
        // invalid, 1 for not_bound, up to 10 for custody_unavailable. A repeated code would not
        // enlarge the set, and the next row would fail.
        EXPECT_EQ(static_cast<int>(error), static_cast<int>(seen.size()));
        seen.insert(code);
    }
    // Catches a repeated code in the last row, which has no next row to show it.
    EXPECT_EQ(seen.size(), 11u);
}

}  // namespace
}  // namespace zorva::plan_worktrees
