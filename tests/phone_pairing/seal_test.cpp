// Sealing project envelopes: the request's limits and forms, the skipped entries in their
// order with their codes, every envelope opened and checked by a test phone, one issuedAt
// a call, the clock, and parallel seals and approvals on the pairing lock.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>

#include "pairing_fixture.hpp"
#include "support/daemon_home.hpp"
#include "support/freed_bytes_watch.hpp"
#include "test_phone.hpp"
#include "zorva/base/runtime.hpp"
#include "zorva/phone_pairing/seal.hpp"
#include "zorva/tirzo_daemon/project_key.hpp"

namespace {

using namespace phone_pairing;
using namespace phone_pairing_test;
using namespace std::chrono_literals;
using tirzo_daemon::RelayTarget;

// Runs seal_phone_envelopes against real files and a real vault, with the sign-in, relay, clock
// and checkouts as plain fields of SealRig. A test approves phones and registers daemons first,
// then sets those fields and calls seal, which builds its services afresh, so the values at the
// time of the call decide the outcome. A refusal of the whole call is compared as an error; phones
// and projects that merely can't be served are compared as skipped entries in a successful reply.
const std::string kDevice = device_id(1);
const RelayTarget kRelay{"relay.example.test:443", true};
const std::string kDaemonKey = base::base64_encode_padded(std::vector<std::uint8_t>(32, 9));
constexpr char kPassword[] = "daemon-password-never-printed-42";

// Writes only the skipped list, so one string comparison covers its order, codes and messages.
std::string skipped_text(const SealReply& reply) {
    base::json::Writer w;
    base::json::write_value(w, reply.skipped);
    return std::move(w).take();
}

// The services point at the rig's runtime and clock, and their lambdas capture the rig itself, so
// it has to stay in place for as long as they are used.
struct SealRig : PairingVault {
    base::Runtime runtime;
    std::shared_ptr<tirzo_daemon::TirzoDaemons> daemons = std::make_shared<tirzo_daemon::TirzoDaemons>();
    std::map<std::string, std::filesystem::path> checkouts;  // repository handle -> folder
    // Held by pointer so that the reference run_daemon returns stays valid when the vector grows.
    // The daemon table has only the path of a home's clients folder, so the home itself is kept
    // here.
    std::vector<std::unique_ptr<support::DaemonHome>> homes;
    base::ManualClock clock{1734400000123};
    std::optional<RelayTarget> relay = kRelay;
    // A Result, so a test can put a failed sign-in here in place of the device id.
    base::Result<std::string, CommandError> device = kDevice;

    // A running daemon for KEY with its files, or with LISTEN as its listen address.
    support::DaemonHome& run_daemon(const std::string& key, std::string listen = "127.0.0.1:4100") {
        homes.push_back(std::make_unique<support::DaemonHome>());
        support::DaemonHome& home = *homes.back();
        // Skips the three characters of "pd_" and takes the next six. Every pkey() has zeros
        // there, so those daemons all get srv-000000; the expected values below are cut the same
        // way.
        home.write_identity(kRelay.endpoint, kRelay.tls, "srv-" + key.substr(3, 6), kDaemonKey);
        tirzo_daemon::DaemonEntry entry;
        entry.clientsDir = home.clients();
        entry.password = base::SecureString(kPassword);
        entry.listen = std::move(listen);
        std::lock_guard lock(daemons->daemons_mutex);
        // A second call with the same key replaces the table's entry, while the earlier home stays
        // in homes.
        daemons->daemons.insert_or_assign(key, std::move(entry));
        return home;
    }

    SealServices services() {
        SealServices s;
        s.runtime = &runtime;
        s.custody = state;
        s.device_id = [this]() -> boost::asio::awaitable<base::Result<std::string, CommandError>> { co_return device; };
        s.checkout = [this](const std::string& handle) -> std::optional<std::filesystem::path> {
            // An unknown handle gives nullopt, which the reply reports as not_found.
            auto it = checkouts.find(handle);
            if (it == checkouts.end()) return std::nullopt;
            return it->second;
        };
        s.daemons = daemons;
        // Reads the field when it is called, so a test may reset or restore the relay between
        // seals.
        s.relay = [this] { return relay; };
        s.clock = &clock;
        return s;
    }

    base::Result<SealReply, CommandError> seal(const SealRequest& request, std::string_view window = "main") {
        // Kept in a local until block_on returns: the device_id coroutine reads its capture from
        // the lambda object, not from its own frame.
        SealServices s = services();
        return runtime.block_on(seal_phone_envelopes(window, request, s));
    }
};

// This and by_handle fill exactly one of the two ways to name a project; giving both or neither is
// refused, as the bad_projects table shows.
SealProject by_key(std::string key, std::string label) { return SealProject{std::nullopt, std::move(key), std::move(label)}; }
SealProject by_handle(std::string handle, std::string label) {
    return SealProject{std::move(handle), std::nullopt, std::move(label)};
}
std::string pkey(unsigned n) { return fmt::format("pd_{:032x}", n); }

TEST(Seal, LimitsFormsAndTheirOrder) {
    SealRig rig;
    SealRequest request;
    const TestPhone phone(phone_id(1));
    // One more than the 64 phones allowed. Repeats count towards the limit, as all 65 entries are
    // the same phone.
    request.phones.assign(65, SealPhone{phone.id, phone.key_text()});
    // The window is looked at before the limits, the limits before the sign-in.
    EXPECT_EQ(rig.seal(request, "settings").error(), not_allowed());
    // Two things are now wrong at once, the count and the sign-in, so the error that comes back
    // shows which is checked first.
    rig.device = base::fail(signed_out());
    EXPECT_EQ(rig.seal(request).error(), invalid_request());
    request.phones.resize(64);
    EXPECT_EQ(rig.seal(request).error(), signed_out());
    EXPECT_EQ(rig.state->vault_opens.load(), 0u);  // nothing opened before the sign-in
    rig.device = kDevice;
    // One more than the 256 projects allowed, with the sign-in working again so that only the
    // count can refuse the call.
    request.projects.assign(257, by_key(pkey(1), "P"));
    EXPECT_EQ(rig.seal(request).error(), invalid_request());
    request.projects.resize(256);
    auto full = rig.seal(request);
    ASSERT_TRUE(full);
    // Nothing is merged: the same phone 64 times and the same project 256 times give 320 entries,
    // one for each item asked for.
    EXPECT_EQ(full->skipped.size(), 64u + 256u);  // none approved; no daemon runs
    EXPECT_TRUE(full->envelopes.empty());

    const std::vector<std::pair<const char*, SealProject>> bad_projects = {
        {"both", SealProject{"h", pkey(1), "P"}},
        {"neither", SealProject{std::nullopt, std::nullopt, "P"}},
        {"trailing space", by_key(pkey(1), "P ")},
        {"empty label", by_key(pkey(1), "")},
    };
    // The bad project follows a good one, so this also shows that a single malformed entry refuses
    // the whole call and isn't skipped.
    for (const auto& [name, project] : bad_projects) {
        SealRequest one{{}, {by_key(pkey(1), "ok"), project}};
        EXPECT_EQ(rig.seal(one).error(), invalid_request()) << name;
    }
    // An empty string counts as present.
    EXPECT_TRUE(rig.seal(SealRequest{{}, {SealProject{"", std::nullopt, "P"}}}));
    // The right key with padding added, a text one character too long, and a text of the right
    // length in characters that the URL-safe alphabet lacks.
    for (std::string bad_key : {phone.key_text() + "=", std::string(44, 'A'), std::string(43, '+')}) {
        SealRequest one{{SealPhone{phone.id, bad_key}}, {}};
        EXPECT_EQ(rig.seal(one).error(), invalid_request()) << bad_key;
    }
    // The hex digits of a phone id must be lower case.
    EXPECT_EQ(rig.seal(SealRequest{{SealPhone{"phone_" + std::string(32, 'A'), phone.key_text()}}, {}}).error(),
              invalid_request());
    auto empty = rig.seal(SealRequest{});
    ASSERT_TRUE(empty);
    EXPECT_EQ(base::json::to_json(*empty), R"({"envelopes":[],"skipped":[]})");
}

TEST(Seal, SkippedEntriesInOrderAndEveryEnvelopeOpens) {
    SealRig rig;
    TestPhone a(phone_id(1)), b(phone_id(2)), c(phone_id(3));
    ASSERT_TRUE(approve_phone(*rig.state, kDevice, a.id, a.public_key));
    ASSERT_TRUE(approve_phone(*rig.state, kDevice, b.id, TestPhone(b.id).public_key));  // another key
    ASSERT_TRUE(approve_phone(*rig.state, device_id(2), c.id, c.public_key));           // another account's device

    support::TempDir checkout("zorva-seal-checkout");
    rig.checkouts["handle-1"] = checkout.path();
    rig.run_daemon(pkey(1));
    // A handle is resolved in steps, from handle to folder to project key to daemon, so this
    // daemon is registered under the key derived from the checkout folder.
    rig.run_daemon(tirzo_daemon::project_key(checkout.path()));
    rig.run_daemon(pkey(3)).spoil_identity(support::DaemonHome::RelayOff);
    rig.run_daemon(pkey(4)).spoil_identity(support::DaemonHome::OtherRelay);
    rig.run_daemon(pkey(5)).spoil_identity(support::DaemonHome::Oversized);
    rig.run_daemon(pkey(6)).spoil_identity(support::DaemonHome::FifoConfig);
    rig.run_daemon(pkey(7)).spoil_identity(support::DaemonHome::Unparsable);
    rig.run_daemon(pkey(8), "0.0.0.0:4100");  // not a loopback endpoint
    // Writes over the identity that run_daemon made. The endpoint still matches, so TLS alone
    // makes this a relay mismatch.
    rig.run_daemon(pkey(9)).write_identity(kRelay.endpoint, false);  // TLS off

    // Phone a stands first and last, so it is kept twice, with the two refused phones in between.
    // Of the eleven projects only "One" and "Two ✓" can be sealed.
    SealRequest request{{{a.id, a.key_text()}, {b.id, b.key_text()}, {c.id, c.key_text()}, {a.id, a.key_text()}},
                        {by_key(pkey(1), "One"), by_handle("handle-missing", "Missing"), by_handle("handle-1", "Two ✓"),
                         by_key(pkey(99), "Stopped"), by_key(pkey(3), "Off"), by_key(pkey(4), "Other"),
                         by_key(pkey(5), "Big"), by_key(pkey(6), "Fifo"), by_key(pkey(7), "Broken"),
                         by_key(pkey(8), "Wide"), by_key(pkey(9), "Plain")}};
    auto started = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    auto reply = rig.seal(request);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);  // the FIFO did not hang it
    ASSERT_TRUE(reply);
    EXPECT_EQ(err.find(kPassword), std::string::npos);

    const std::string not_approved =
        R"(","code":"phone_not_approved","message":"This computer hasn't approved that phone with that key. Pair it again."},)";
    const std::string identity = R"(The app couldn't read the project's agent runtime's identity.)";
    // Refused phones come first, then the nine refused projects, each group in request order.
    EXPECT_EQ(skipped_text(*reply),
              R"([{"phoneId":")" + b.id + not_approved + R"({"phoneId":")" + c.id + not_approved +
                  R"({"projectId":"Missing","code":"not_found","message":"That project isn't open in Vorlan on this machine."},)"
                  R"({"projectId":"Stopped","code":"not_running","message":"The project's agent runtime isn't running on this computer."},)"
                  R"({"projectId":"Off","code":"relay_off","message":"The project's agent runtime was started without the relay. Restart it to reach it from a phone."},)"
                  R"({"projectId":"Other","code":"relay_mismatch","message":"The project's agent runtime uses another relay than this app. Restart it to reach it from a phone."},)"
                  R"({"projectId":"Big","code":"daemon_unreadable","message":")" + identity + R"("},)"
                  R"({"projectId":"Fifo","code":"daemon_unreadable","message":")" + identity + R"("},)"
                  R"({"projectId":"Broken","code":"daemon_unreadable","message":"The project's agent runtime has a configuration the app couldn't read."},)"
                  R"({"projectId":"Wide","code":"not_running","message":"The project's agent runtime isn't running on this computer."},)"
                  R"({"projectId":"Plain","code":"relay_mismatch","message":"The project's agent runtime uses another relay than this app. Restart it to reach it from a phone."}])");

    // Two projects, phone a twice: four envelopes, in project then kept-phone order.
    ASSERT_EQ(reply->envelopes.size(), 4u);
    // Read back from the vault after the call, so the signatures are checked against the stored
    // identity.
    auto identity_key = get_desktop_identity(*rig.state)->public_key();
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"One", "srv-" + pkey(1).substr(3, 6)},
        {"One", "srv-" + pkey(1).substr(3, 6)},
        {"Two ✓", "srv-" + tirzo_daemon::project_key(checkout.path()).substr(3, 6)},
        {"Two ✓", "srv-" + tirzo_daemon::project_key(checkout.path()).substr(3, 6)}};
    for (std::size_t i = 0; i < 4; ++i) {
        const SealedEnvelope& e = reply->envelopes[i];
        EXPECT_EQ(e.phoneId, a.id);
        EXPECT_EQ(e.projectId, expected[i].first);
        EXPECT_EQ(e.issuedAt, 1734400000123u);
        // A signature of 64 bytes is 512 bits, which takes 86 base64url characters without
        // padding.
        EXPECT_EQ(e.signature.size(), 86u);
        auto sealed = base::base64url_decode_unpadded(e.ciphertext);
        auto signature = base::base64url_decode_unpadded(e.signature);
        ASSERT_TRUE(sealed && signature);
        // Compared as text, so the order of the members counts too. The projectId inside is the
        // label from the request, not the pd_ key.
        EXPECT_EQ(a.open(*sealed),
                  R"({"schemaVersion":"ZorvaPhoneEnvelopeV1","phoneId":")" + a.id + R"(","deviceId":")" + kDevice +
                      R"(","projectId":")" + expected[i].first + R"(","serverId":")" + expected[i].second +
                      R"(","daemonPublicKeyB64":")" + kDaemonKey +
                      R"(","relayEndpoint":"relay.example.test:443","relayUseTls":true,"password":")" + kPassword +
                      R"(","issuedAt":1734400000123})");
        EXPECT_TRUE(envelope_verifies(identity_key, a.id, kDevice, e.projectId, e.issuedAt, *sealed, *signature));
        // The same signature must fail for another device id, which shows that the device is part
        // of what is signed.
        EXPECT_FALSE(envelope_verifies(identity_key, a.id, device_id(2), e.projectId, e.issuedAt, *sealed, *signature));
    }
    // These two have the same phone, project and issuedAt, hence the same plaintext; the
    // ciphertexts must differ all the same.
    EXPECT_NE(reply->envelopes[0].ciphertext, reply->envelopes[1].ciphertext);

    // Another call in another millisecond carries another issuedAt.
    rig.clock.advance_millis(1);
    auto again = rig.seal(SealRequest{{{a.id, a.key_text()}}, {by_key(pkey(1), "One")}});
    ASSERT_TRUE(again);
    ASSERT_EQ(again->envelopes.size(), 1u);
    EXPECT_EQ(again->envelopes[0].issuedAt, 1734400000124u);
}

TEST(Seal, NoRelayNoKeptPhoneAndTheClock) {
    SealRig rig;
    TestPhone a(phone_id(1));
    rig.run_daemon(pkey(1));
    rig.relay.reset();
    // "One" has a running daemon and "h" is an unknown handle, yet both get relay_unconfigured: a
    // missing relay is reported ahead of anything about the project itself.
    auto reply = rig.seal(SealRequest{{{a.id, a.key_text()}}, {by_key(pkey(1), "One"), by_handle("h", "Two")}});
    ASSERT_TRUE(reply);
    const std::string relay = R"(","code":"relay_unconfigured","message":"This app has no relay set up, so phones can't reach its projects."})";
    EXPECT_EQ(skipped_text(*reply), R"([{"phoneId":")" + a.id +
                                        R"(","code":"phone_not_approved","message":"This computer hasn't approved that phone with that key. Pair it again."},)"
                                        R"({"projectId":"One)" + relay + R"(,{"projectId":"Two)" + relay + "]");
    // With the relay and no kept phone the projects are still checked.
    rig.relay = kRelay;
    // "One" could be sealed but has no phone to go to, so it appears in neither list; "Two" has no
    // daemon and is skipped.
    reply = rig.seal(SealRequest{{}, {by_key(pkey(1), "One"), by_key(pkey(2), "Two")}});
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->envelopes.empty());
    ASSERT_EQ(reply->skipped.size(), 1u);
    EXPECT_EQ(reply->skipped[0].code, "not_running");

    // Zero is refused along with the negative times, even for an empty request.
    for (std::int64_t before_1970 : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{-1734400000123}}) {
        rig.clock.set_millis(before_1970);
        EXPECT_EQ(rig.seal(SealRequest{}).error(), base::command_error("clock_invalid", "This computer's clock isn't set."));
    }
    // This is 2^53. The largest time accepted is one less, the top of the range in which a double
    // holds every integer exactly.
    rig.clock.set_millis(9007199254740992);
    EXPECT_EQ(rig.seal(SealRequest{}).error().code, "clock_invalid");
    rig.clock.set_millis(9007199254740991);
    EXPECT_TRUE(rig.seal(SealRequest{}));
}

TEST(Seal, TheDaemonPasswordAndThePlaintextsLeaveNoUnwipedCopy) {
    SealRig rig;
    TestPhone a(phone_id(1));
    ASSERT_TRUE(approve_phone(*rig.state, kDevice, a.id, a.public_key));
    rig.run_daemon(pkey(1));
    rig.run_daemon(pkey(2)).spoil_identity(support::DaemonHome::RelayOff);
    // The repeated phone makes two plaintexts from one daemon, and the second project takes the
    // refusal path for a daemon that has a password too.
    SealRequest request{{{a.id, a.key_text()}, {a.id, a.key_text()}}, {by_key(pkey(1), "One"), by_key(pkey(2), "Off")}};
    {
        // Starts after the setup and ends before the rig is torn down, so the rig's own copies of
        // the password aren't counted.
        support::FreedBytesWatch watch(kPassword);
        auto reply = rig.seal(request);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->envelopes.size(), 2u);
        EXPECT_EQ(watch.hits(), 0u);
    }
}

TEST(Seal, ACorruptApprovalsSetRefusesTheCall) {
    SealRig rig;
    // Creates the identity first, so the vault is in working order and the planted approvals are
    // the only thing wrong with it.
    ASSERT_TRUE(get_desktop_identity(*rig.state));
    rig.put(kApprovedPhonesKey, R"({"devices":{"device_x":{}}})");
    // The request is empty, so the approvals are read even when no phone asks for them.
    EXPECT_EQ(rig.seal(SealRequest{}).error(), custody_unavailable());
}

TEST(Seal, ParallelSealsAndAnApproveSerialiseOnThePairingLock) {
    SealRig rig;
    TestPhone a(phone_id(1)), b(phone_id(2));
    ASSERT_TRUE(approve_phone(*rig.state, kDevice, a.id, a.public_key));
    rig.run_daemon(pkey(1));
    // Phone b is never approved, so each seal returns one envelope, for phone a.
    SealRequest request{{{a.id, a.key_text()}, {b.id, b.key_text()}}, {by_key(pkey(1), "One")}};
    for (int round = 0; round < 5; ++round) {
        // Both seals share the rig and its runtime and only read its fields, so no field may be
        // changed until they are done.
        auto first = std::async(std::launch::async, [&] { return rig.seal(request); });
        auto second = std::async(std::launch::async, [&] { return rig.seal(request); });
        auto approve = std::async(std::launch::async, [&] {
            // A new phone id each round, 100 to 104, so every approval adds an entry and none
            // replaces another.
            return approve_phone(*rig.state, kDevice, phone_id(100 + round), TestPhone().public_key);
        });
        auto one = first.get(), two = second.get();
        ASSERT_TRUE(one && two && approve.get());
        EXPECT_EQ(one->envelopes.size(), 1u);
        EXPECT_EQ(two->envelopes.size(), 1u);
    }
    auto context = load_seal_context(*rig.state, kDevice);
    ASSERT_TRUE(context);
    // Phone a and the five approved in the rounds. An approval overwritten by a parallel call
    // would leave fewer.
    EXPECT_EQ(context->phones.size(), 6u);
}

}  // namespace
