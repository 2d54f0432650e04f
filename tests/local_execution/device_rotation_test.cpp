// Device rotation: the rule on the stored map, and the command against a real sign-in
// runtime (fake issuer, stored session): the view it starts from, the operation locks of
// this and another process, concurrent rotations, and stored maps that break the rules.
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "auth/auth_fixture.hpp"
#include "zorva/auth/session.hpp"
#include "zorva/base/files.hpp"
#include "zorva/broker/frame.hpp"
#include "zorva/local_execution/device_rotation.hpp"

namespace {

using namespace local_execution;
using authtest::Harness;
using namespace std::chrono_literals;

// The id in effect while the stored map has no entry for the company. Tests pass it as the view a
// first rotation starts from, and compare against it to see that a rotation moved on.
const std::string kInstallationDevice = "device_" + std::string(authtest::kInstallation);

std::string device(char c) { return "device_" + std::string(32, c); }

TEST(RotationRule, Table) {
    // One call of the rule: the map before, the id the caller saw, the id it offers, then the
    // result and the map afterwards. When the id in effect is no longer the one seen, the rule
    // answers with the stored id and writes nothing: seen I, offered device('b') and stored
    // device('a') gives device('a').
    struct Case {
        const char* name;
        auth::DeviceRotations map;
        std::string seen, next;
        std::optional<std::string> expected;  // none: refused
        auth::DeviceRotations after;
    };
    const std::string I = kInstallationDevice;
    auth::DeviceRotations full;
    // Entries co-0 to co-255 with distinct ids, 256 in all. Below, acme takes the place of co-0,
    // so the count stays at 256 and storing for acme is an overwrite.
    for (int i = 0; i < 256; ++i) full["co-" + std::to_string(i)] = "device_" + fmt::format("{:032x}", i + 1);
    auth::DeviceRotations full_with_acme = full;
    full_with_acme.erase("co-0");
    full_with_acme["acme"] = device('1');
    auth::DeviceRotations full_rotated = full_with_acme;
    full_rotated["acme"] = device('9');
    const std::vector<Case> cases = {
        {"first rotation", {}, I, device('a'), device('a'), {{"acme", device('a')}}},
        {"again from the new view", {{"acme", device('a')}}, device('a'), device('b'), device('b'), {{"acme", device('b')}}},
        {"moved already", {{"acme", device('a')}}, I, device('b'), device('a'), {{"acme", device('a')}}},
        {"new equals seen", {}, I, I, std::nullopt, {}},
        {"new equals installation", {{"acme", device('a')}}, device('a'), I, std::nullopt, {{"acme", device('a')}}},
        {"new used by another company", {{"other", device('c')}}, I, device('c'), std::nullopt, {{"other", device('c')}}},
        {"no room for a 257th", full, I, device('d'), std::nullopt, full},
        {"an existing entry is replaced at 256", full_with_acme, device('1'), device('9'), device('9'), full_rotated},
    };
    for (const Case& c : cases) {
        // The rule edits the map in place, so each row works on a copy; comparing it afterwards
        // also shows that a refusal wrote nothing.
        auth::DeviceRotations map = c.map;
        auto result = apply_device_rotation(map, I, "acme", c.seen, c.next);
        if (c.expected) {
            ASSERT_TRUE(result.has_value()) << c.name;
            EXPECT_EQ(*result, *c.expected) << c.name;
        } else {
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_EQ(result.error(), auth::AuthError::CustodyUnavailable) << c.name;
        }
        EXPECT_EQ(map, c.after) << c.name;
    }
}

struct RotationFixture : Harness {
    RotationFixture() { seed_session(*this, authtest::kStart + 600, "acme"); }
    // Takes the view from the stored session, whereas rotate_company_device is handed the company
    // and the seen id directly, which lets a test use a stale view.
    base::Result<RotateDeviceReply, std::string> rotate() { return run(rotate_device(rt, session_control_plane(rt))); }
    std::string device_in_effect() {
        auto session = run(auth::current_native_session(*rt));
        return session ? session->device_id : "<none>";
    }
    std::optional<std::string> stored() { return store->value(std::string(auth::kRotationsKey)); }
};

TEST(DeviceRotation, RotatesOncePerViewAndTheNextViewReportsIt) {
    RotationFixture f;
    EXPECT_EQ(f.device_in_effect(), kInstallationDevice);
    auto first = f.rotate();
    ASSERT_TRUE(first.has_value()) << first.error();
    // The reply does not carry the new id, so the test reads it back through the session.
    EXPECT_EQ(broker::reply_json(*first), R"({"status":"rotated"})");
    std::string rotated = f.device_in_effect();
    EXPECT_NE(rotated, kInstallationDevice);
    EXPECT_EQ(f.stored(), R"({"companies":{"acme":")" + rotated + R"("}})");
    // This call starts from the id just stored, so it moves on instead of answering with that id
    // again.
    ASSERT_TRUE(f.rotate().has_value());
    EXPECT_NE(f.device_in_effect(), rotated);
}

TEST(DeviceRotation, SignedOutOrASwitchedCompanyLeavesTheMap) {
    {
        RotationFixture f;
        ASSERT_TRUE(auth::delete_native_session(*f.rt));
        EXPECT_EQ(f.rotate().error(), "local_execution_admission_unavailable");
        EXPECT_FALSE(f.stored());
    }
    {
        RotationFixture f;
        // The view was taken for "other"; the stored session is for "acme" by now.
        auto rotated = f.run(rotate_company_device(*f.rt, "other", kInstallationDevice));
        EXPECT_FALSE(rotated.has_value());
        EXPECT_FALSE(f.stored());
    }
    {
        RotationFixture f;
        seed_session(f, authtest::kStart + 600, std::nullopt);  // no active company
        EXPECT_EQ(f.rotate().error(), "local_execution_admission_unavailable");
        EXPECT_FALSE(f.stored());
    }
}

TEST(DeviceRotation, TwoRotationsFromOneViewStoreOneIdAndBothRotate) {
    RotationFixture f;
    // Both wait behind the operation mutex, started from the same view.
    auto held = f.rt->operation_mutex.try_lock();
    ASSERT_TRUE(held.has_value());
    auto a = std::async(std::launch::async, [&] { return f.run(rotate_company_device(*f.rt, "acme", kInstallationDevice)); });
    auto b = std::async(std::launch::async, [&] { return f.run(rotate_company_device(*f.rt, "acme", kInstallationDevice)); });
    // Waits up to about a second (500 times 2 ms) for both to queue, so that neither finishes
    // before the other has started. The unlock must come before the gets, which would otherwise
    // wait for threads stuck behind this lock.
    for (int i = 0; i < 500 && f.rt->operation_mutex.waiting() < 2; ++i) std::this_thread::sleep_for(2ms);
    held->unlock();
    auto ra = a.get(), rb = b.get();
    ASSERT_TRUE(ra.has_value() && rb.has_value());
    // Whichever runs second finds the map moved past its view and gets the first one's id, as in
    // the table's "moved already" row.
    EXPECT_EQ(*ra, *rb);
    EXPECT_NE(*ra, kInstallationDevice);
    EXPECT_EQ(f.stored(), R"({"companies":{"acme":")" + *ra + R"("}})");
}

TEST(DeviceRotation, AStoredMapBreakingTheRulesFailsAndStaysAsItWas) {
    // In order: upper-case hex in the id, a company key of 65 letters with a well-formed id, a
    // null id, a stray byte after the document, and an unknown member.
    for (std::string bad : {std::string(R"({"companies":{"acme":"device_ABCDEF0123456789abcdef0123456789"}})"),
                            R"({"companies":{")" + std::string(65, 'a') + R"(":")" + device('e') + R"("}})",
                            std::string(R"({"companies":{"acme":null}})"), std::string("{\"companies\":{}}\x01"),
                            std::string(R"({"companies":{},"extra":1})")}) {
        RotationFixture f;
        f.store->set(std::string(auth::kRotationsKey), bad);
        EXPECT_EQ(f.rotate().error(), "local_execution_admission_unavailable") << bad;
        EXPECT_EQ(f.stored(), bad);
    }
}

TEST(DeviceRotation, AnotherProcessHoldingTheOperationLockMakesItWait) {
    RotationFixture f;
    pid_t child = authtest::hold_operation_lock_elsewhere(f, 600);
    ASSERT_GT(child, 0);
    auto started = std::chrono::steady_clock::now();
    auto rotated = f.run(rotate_company_device(*f.rt, "acme", kInstallationDevice));
    // The clock starts only after the child was launched, so part of its hold may be over by then;
    // the lower bound of 400 ms leaves room for that.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
    EXPECT_TRUE(rotated.has_value());
    // Reaps the child so it does not stay behind as a zombie.
    int status = 0;
    ::waitpid(child, &status, 0);
}

}  // namespace
