// The ten notification commands through the real binary's headless shell: their orders of
// checks without and with a broker identity, the save's source check before validation,
// and the erase by the repository-setup bind and by sign-out.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "metadata_fixture.hpp"
#include "support/app_store.hpp"
#include "support/headless_app.hpp"
#include "support/quiet_shell.hpp"
#include "zorva/app/setup.hpp"
#include "zorva/base/runtime.hpp"

#include <functional>
#include <mutex>
#include <thread>

namespace {

using namespace notifications_test;

// GoogleTest constructs the fixture anew for each test, so every test has its own app object and
// counts request ids from 1. The fixture binds no identity: a test that needs one calls bind
// first, and the first test relies on there being none.
class NotificationsHeadless : public ::testing::Test {
protected:
    support::HeadlessApp app;
    int next_id = 1;

    // The reply's value, {"reason":...} of a rejection, or the shell's error text.
    std::string call(std::string_view cmd, std::string_view args = "{}") {
        // The id is taken before the request is sent, so a call that gets no reply within its 60
        // seconds still uses its number up.
        int id = next_id++;
        auto line = app.call(id, cmd, args, "main", std::chrono::seconds(60));
        // The placeholder matches no expectation in these tests, so a lost reply fails the
        // comparison with readable text instead of dereferencing an empty line.
        if (!line) return "<no reply>";
        // The reply's ok flag picks the member to return. Both outcomes come back as JSON text, so
        // a string value keeps its quotes and an empty answer reads as null.
        const base::json::Value* value = line->find(line->find("ok")->as_bool() ? "value" : "error");
        return base::json::write(*value);
    }
    // Establishes the pair (account, "dev-1") that the later commands work for. The account goes
    // into the JSON without escaping, so it must hold no quote or backslash.
    std::string bind(std::string_view account) {
        return call("zorva_local_repository_setup_bind",
                    fmt::format(R"({{"request":{{"accountRef":"{}","deviceRef":"dev-1"}}}})", account));
    }
    // The serialized document is spliced in as a JSON object, not as a quoted string. The expected
    // number is the revision the caller believes is stored, 0 for none:
    // save_args(empty_document(2), 1) asks to replace revision 1 with revision 2.
    static std::string save_args(const Metadata& m, uint64_t expected) {
        return R"({"request":{"metadata":)" + serialize_notification_metadata(m) +
               R"(,"expectedRevision":)" + std::to_string(expected) + "}}";
    }
};

const std::string kId = R"({"notification_id":")" + hex_id('a') + R"("})";
// Differs from a well-formed id only in the case of its 64 digits, so a refusal of it can only
// come from the lower-case rule.
const std::string kUpperId = R"({"notification_id":")" + hex_id('A') + R"("})";
constexpr std::string_view kUnestablished = R"({"reason":"broker_context_unestablished"})";
constexpr std::string_view kIdInvalid = R"({"reason":"custody_notification_id_invalid"})";

// Repeats one id n times. The comma is put before every element but the first, so n = 0 gives an
// empty array. As all ids are equal, a limit tested with this counts entries, not distinct ids.
std::string ids(size_t n, char digit = 'b') {
    std::string out = R"({"notification_ids":[)";
    for (size_t i = 0; i < n; ++i) out += (i ? ",\"" : "\"") + hex_id(digit) + "\"";
    return out + "]}";
}

// No bind is made here, so the reason that comes back shows which check ran first: the id reason
// means the id was looked at before the identity, the other reason means the reverse or that the
// id was fine.
TEST_F(NotificationsHeadless, ChecksBeforeAnIdentityIsEstablished) {
    EXPECT_EQ(call("zorva_notifications_load"), kUnestablished);
    EXPECT_EQ(call("zorva_notifications_save", save_args(empty_document(), 0)), kUnestablished);
    EXPECT_EQ(call("zorva_notifications_erase"), kUnestablished);
    EXPECT_EQ(call("zorva_notifications_permission", R"({"request_if_undetermined":true})"), kUnestablished);
    EXPECT_EQ(call("zorva_notifications_take_activations"), kUnestablished);
    EXPECT_EQ(call("zorva_notifications_resolve_source",
                   R"({"request":{"sessionId":"s","category":"review_ready","source":{"kind":"receipt","receiptId":"r","revisionId":"v"}}})"),
              kUnestablished);
    // The id checks that come before the broker step, and the one that comes after it.
    EXPECT_EQ(call("zorva_notifications_submit", kUpperId), kIdInvalid);
    EXPECT_EQ(call("zorva_notifications_submit", kId), kUnestablished);
    EXPECT_EQ(call("zorva_notifications_resolve_navigation", R"({"notification_id":"sha256:1"})"), kIdInvalid);
    EXPECT_EQ(call("zorva_notifications_resolve_navigation", kId), kUnestablished);
    // Acknowledging looks at the identity first, so even the upper-case id gets the broker reason.
    // Once an identity exists, the same id is answered with false and not with the id reason.
    EXPECT_EQ(call("zorva_notifications_ack_activation", kUpperId), kUnestablished);
    // All 257 ids are well formed, so the count alone refuses them. The call with 256 gets past
    // this check and stops at the missing identity, which puts the limit at 256 inclusive.
    EXPECT_EQ(call("zorva_notifications_remove", ids(257)), kIdInvalid);
    EXPECT_EQ(call("zorva_notifications_remove", R"({"notification_ids":["-x"]})"), kIdInvalid);
    EXPECT_EQ(call("zorva_notifications_remove", ids(256)), kUnestablished);
    // Argument errors are the shell's own text.
    EXPECT_NE(call("zorva_notifications_permission").find("request_if_undetermined"), std::string::npos);
}

// The steps share one stored document and depend on their order: nothing is stored until the save
// of revision 1, and the later saves are judged against that revision.
TEST_F(NotificationsHeadless, CommandsWithAnIdentity) {
    ASSERT_EQ(bind("acct-1"), R"({"status":"bound"})");
    // Taking twice shows that an empty result is an empty array both times, not null.
    EXPECT_EQ(call("zorva_notifications_take_activations"), "[]");
    EXPECT_EQ(call("zorva_notifications_take_activations"), "[]");
    EXPECT_EQ(call("zorva_notifications_ack_activation", kUpperId), "false");
    EXPECT_EQ(call("zorva_notifications_ack_activation", kId), "false");
    EXPECT_EQ(call("zorva_notifications_permission", R"({"request_if_undetermined":false})"), R"("unavailable")");
    // An empty sessionId is no argument error: the answer is an ordinary value with a status. The
    // next request has an extra member, x, and that one is refused while its arguments are read.
    EXPECT_EQ(call("zorva_notifications_resolve_source",
                   R"({"request":{"sessionId":"","category":"reply_stopped","source":{"kind":"turn","turnId":"t"}}})"),
              R"({"status":"unavailable","reason":"recovery_pending"})");
    EXPECT_NE(call("zorva_notifications_resolve_source",
                   R"({"request":{"sessionId":"s","category":"reply_stopped","source":{"kind":"turn","turnId":"t"},"x":1}})")
                  .find("invalid args `request`"),
              std::string::npos);
    EXPECT_EQ(call("zorva_notifications_resolve_navigation", kId), "null");
    // The answer is the same with displayed_session_id left out or given as a string. Only a value
    // of another type, the number 1 below, becomes an argument error.
    EXPECT_EQ(call("zorva_notifications_submit", kId), R"("unavailable")");
    EXPECT_EQ(call("zorva_notifications_submit", R"({"notification_id":")" + hex_id('a') + R"(","displayed_session_id":"s"})"),
              R"("unavailable")");
    EXPECT_NE(call("zorva_notifications_submit", R"({"notification_id":")" + hex_id('a') + R"(","displayed_session_id":1})")
                  .find("invalid args `displayed_session_id`"),
              std::string::npos);

    EXPECT_EQ(call("zorva_notifications_load"), "null");
    EXPECT_EQ(call("zorva_notifications_remove", R"({"notification_ids":[]})"), "null");
    // A record with an upper-case id: the source check answers before validation would.
    Metadata with_record = empty_document(1);
    // Two rules could refuse this document: it adds a record where none is stored, and its id is
    // malformed. The reason returned therefore tells which check runs first.
    with_record.records = {turn_record("s", "t")};
    with_record.records[0].id = hex_id('A');
    EXPECT_EQ(call("zorva_notifications_save", save_args(with_record, 0)),
              R"({"reason":"custody_notification_source_unavailable"})");
    // Revision 0 is not above the expected 0, so the answer is false and nothing is written. The
    // next save still expects 0 and would fail if this one had stored something.
    EXPECT_EQ(call("zorva_notifications_save", save_args(empty_document(0), 0)), "false");
    EXPECT_EQ(call("zorva_notifications_save", save_args(empty_document(1), 0)), "true");
    EXPECT_EQ(call("zorva_notifications_load"), serialize_notification_metadata(empty_document(1)));
    // Revision 1 is stored by now, so expecting 0 is stale. A stale save is an ordinary false, not
    // a rejection with a reason.
    EXPECT_EQ(call("zorva_notifications_save", save_args(empty_document(2), 0)), "false");
    Metadata invalid = empty_document(2);
    // The revisions are in order here (1 stored, 1 expected, 2 offered) and there are no records
    // for the source check, so the repeated seen id is the only ground for the refusal.
    invalid.seen = {hex_id('c'), hex_id('c')};
    EXPECT_EQ(call("zorva_notifications_save", save_args(invalid, 1)), R"({"reason":"custody_invalid_record"})");
    // The empty metadata object is faulty as well as the extra member. Only the part naming the
    // request argument is compared, so the test doesn't fix which fault is reported first.
    EXPECT_NE(call("zorva_notifications_save", R"({"request":{"metadata":{},"expectedRevision":0,"x":1}})")
                  .find("invalid args `request`"),
              std::string::npos);
    EXPECT_EQ(call("zorva_notifications_erase"), "null");
    EXPECT_EQ(call("zorva_notifications_load"), "null");
    EXPECT_EQ(call("zorva_notifications_take_activations"), "[]");
}

TEST_F(NotificationsHeadless, SetupBindToAnotherAccountAndSignOutEraseTheDocument) {
    ASSERT_EQ(bind("acct-1"), R"({"status":"bound"})");
    ASSERT_EQ(call("zorva_notifications_save", save_args(empty_document(1), 0)), "true");
    // The same pair again keeps it; another account erases the previous pair's document.
    ASSERT_EQ(bind("acct-1"), R"({"status":"bound"})");
    EXPECT_EQ(call("zorva_notifications_load"), serialize_notification_metadata(empty_document(1)));
    ASSERT_EQ(bind("acct-2"), R"({"status":"bound"})");
    // A load answers for the bound pair only, so acct-1 has to be bound again before looking.
    // Under acct-2 a null would not tell an erased document from one that belongs to another
    // account.
    ASSERT_EQ(bind("acct-1"), R"({"status":"bound"})");
    EXPECT_EQ(call("zorva_notifications_load"), "null");

    // Expecting 0 succeeds again because the erase left nothing stored; a surviving revision 1
    // would make this save stale.
    ASSERT_EQ(call("zorva_notifications_save", save_args(empty_document(1), 0)), "true");
    EXPECT_EQ(call("zorva_native_auth_sign_out"), "null");
    ASSERT_EQ(bind("acct-1"), R"({"status":"bound"})");
    EXPECT_EQ(call("zorva_notifications_load"), "null");
}

// A document already stored with records (the program's own store, written while no program
// runs): a save may mark them read, resolved or delivered and may drop them, but never add a
// record nor change what one points at.
TEST(NotificationsStoredRecords, ASaveKeepsToTheStoredRecords) {
    ::setenv("VORLAN_ZORVA_SECRET_STORE", "file", 1);  // as the driver sets it for the program
    // The same home serves the first app, the store opened by the test and the second app. It is
    // declared before them, so the folder is removed only after they are gone.
    support::TempDir home("zorva-notifications-home");
    support::AppOptions options;
    options.home = home.path();
    auto call = [](support::HeadlessApp& app, int id, std::string_view cmd, std::string_view args) {
        auto line = app.call(id, cmd, args, "main", std::chrono::seconds(60));
        if (!line) return std::string("<no reply>");
        return base::json::write(*line->find(line->find("ok")->as_bool() ? "value" : "error"));
    };
    const std::string bind = R"({"request":{"accountRef":"acct-1","deviceRef":"dev-1"}})";
    {
        support::HeadlessApp app(options);
        ASSERT_EQ(call(app, 1, "zorva_local_repository_setup_bind", bind), R"({"status":"bound"})");
        // Closing the input lets the program end, and waiting for its exit code makes sure it is
        // gone before the test opens the same store below.
        app.close_input();
        ASSERT_EQ(app.wait_exit(), 0);
    }
    Metadata stored = empty_document(1);
    stored.records = {turn_record("sess-1", "turn-1"), receipt_record("receipt-1")};
    // messageRef is not part of the record id, so the id computed on the next line equals the one
    // turn_record already set.
    std::get<TurnSource>(stored.records[0].source.variant).messageRef = "msg-1";
    stored.records[0].id = notification_record_id("acct-1", "dev-1", stored.records[0]);
    {
        // The document is written through the custody function because the save command refuses
        // added records. The inner scope lets go of the store before the second app starts on the
        // same home.
        auto store = support::open_app_store(home.path());
        ASSERT_TRUE(store);
        auto written = save_notification_metadata(*store, "acct-1", "dev-1", SaveRequest{stored, 0},
                                                  "2026-01-01T00:00:00.000Z");
        ASSERT_TRUE(written && *written);
    }
    auto save = [](const Metadata& m, uint64_t expected) {
        return R"({"request":{"metadata":)" + serialize_notification_metadata(m) + R"(,"expectedRevision":)" +
               std::to_string(expected) + "}}";
    };
    // Every change starts from the stored document with its revision raised from 1 to 2. Sent with
    // expectedRevision 1, it passes the revision rules, so a refusal is due to the change alone.
    auto revised = [&](auto change) {
        Metadata m = stored;
        m.revision = 2;
        change(m);
        return m;
    };
    // Returns a reference, so a case can assign or reset the field in place. It needs a record
    // with a turn source, here the first one; std::get throws for the receipt.
    auto message_ref = [](Record& r) -> std::optional<std::string>& {
        return std::get<TurnSource>(r.source.variant).messageRef;
    };
    const std::string refused = R"({"reason":"custody_notification_source_unavailable"})";
    struct Case {
        const char* what;
        std::function<void(Metadata&)> change;
    };
    // Only the first case changes the number of records; the others keep two, so comparing counts
    // would not catch them. No refused save is stored, so all the cases can expect revision 1.
    const std::vector<Case> refusals = {
        {"a record added", [](Metadata& m) { m.records.push_back(turn_record("sess-1", "turn-2")); }},
        {"a record added in place of a dropped one",
         [](Metadata& m) { m.records[1] = receipt_record("receipt-2"); }},
        {"a messageRef changed, the id kept", [&](Metadata& m) { message_ref(m.records[0]) = "msg-2"; }},
        {"a messageRef changed, the id recomputed",
         [&](Metadata& m) {
             message_ref(m.records[0]) = "msg-2";
             // Recomputing yields the same id, so this document equals that of the case before.
             // The id can't reveal the change, and the source itself has to be compared with the
             // stored one.
             m.records[0].id = notification_record_id("acct-1", "dev-1", m.records[0]);
         }},
        {"a messageRef taken away", [&](Metadata& m) { message_ref(m.records[0]).reset(); }},
        {"a turn changed", [](Metadata& m) { std::get<TurnSource>(m.records[0].source.variant).turnId = "turn-9"; }},
    };
    support::HeadlessApp app(options);
    int id = 1;
    ASSERT_EQ(call(app, id++, "zorva_local_repository_setup_bind", bind), R"({"status":"bound"})");
    ASSERT_EQ(call(app, id++, "zorva_notifications_load", "{}"), serialize_notification_metadata(stored));
    for (const auto& c : refusals)
        EXPECT_EQ(call(app, id++, "zorva_notifications_save", save(revised(c.change), 1)), refused) << c.what;
    // Nothing of them was written.
    EXPECT_EQ(call(app, id++, "zorva_notifications_load", "{}"), serialize_notification_metadata(stored));
    // What a save may change of stored records, and dropping one.
    Metadata marked = revised([](Metadata& m) {
        m.records[0].read = true;
        m.records[0].resolved = true;
        m.records[1].delivery = Delivery::Submitted;
    });
    EXPECT_EQ(call(app, id++, "zorva_notifications_save", save(marked, 1)), "true");
    // Built on the marked document because resolved may not return to false and a delivery may not
    // go backwards; starting from the first document would break those rules too.
    Metadata dropped = marked;
    dropped.revision = 3;
    dropped.records.erase(dropped.records.begin());
    EXPECT_EQ(call(app, id++, "zorva_notifications_save", save(dropped, 2)), "true");
    // The dropped record cannot come back.
    Metadata back = marked;
    // The revision is in order, 4 over the stored 3, and the record is one that was stored before.
    // It is still refused because only the records stored now count.
    back.revision = 4;
    EXPECT_EQ(call(app, id++, "zorva_notifications_save", save(back, 3)), refused);
}

// The handler the setup hook installs, called from worker threads: one event a call, named
// "zorva-notification-activated", the id as a JSON string.
TEST(NotificationActivationEvent, OneEventPerCallFromWorkerThreads) {
    support::QuietShell shell;
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> events;
    shell.on_emit = [&](std::string_view name, std::string payload) {
        // The callback runs on eight threads at once, so the shared vector needs the lock. The
        // name arrives as a view and is copied, as the event outlives the call.
        std::lock_guard lock(mutex);
        events.emplace_back(std::string(name), std::move(payload));
    };
    base::Runtime runtime;
    commands::Application application{shell, runtime, {}};
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; ++t)
        workers.emplace_back([&, t] {
            // The index t + i reaches at most 7 + 3 = 10, inside the 16 digits. Threads share
            // digits, so the check below counts 8 * 4 = 32 events rather than distinct ids.
            for (int i = 0; i < 4; ++i) app::emit_notification_activated(application, hex_id("0123456789abcdef"[t + i]));
        });
    // After the joins no thread can emit any more, so the events are read below without the lock.
    for (auto& w : workers) w.join();
    ASSERT_EQ(events.size(), 32u);
    for (const auto& [name, payload] : events) {
        EXPECT_EQ(name, "zorva-notification-activated");
        // 73 is the 7 characters of the prefix, 64 digits and the two quotes of the JSON string.
        EXPECT_EQ(payload.size(), 73u);
        EXPECT_TRUE(payload.starts_with("\"sha256:")) << payload;
    }
}

}  // namespace
