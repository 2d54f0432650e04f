/*
 * Checks the clipping and formatting of render failure lines, the keep-awake state, the JSON form
 * of rejections and the command table's lookup by exact name. The functions are called directly,
 * with no shell or dispatcher in between. The keep-awake tests use a backend that counts, so they
 * can tell a hold that was asked for from one that is still alive.
 */
#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "zorva/app/dispatcher.hpp"
#include "zorva/app/shell_commands.hpp"
#include "zorva/commands/command_table.hpp"

namespace {

using app::RenderFailureReport;

TEST(ClipLogField, JoinsWhiteSpaceRunsAndCutsWithAnEllipsis) {
    EXPECT_EQ(app::clip_log_field("  a\n\t b\r\n", 10), "a b");
    // The next-line, no-break space, ideographic space and control characters each become a space
    // too. The literal is split before the e because e is a hex digit and would be read as part of
    // the \x escape.
    EXPECT_EQ(app::clip_log_field("a\u0085b\u00a0c\u3000d\x01" "e", 10), "a b c d e");
    EXPECT_EQ(app::clip_log_field(" \t\n ", 10), "");
    // Exactly at the limit nothing is cut. One character more keeps 399 and adds the ellipsis, so
    // the result is 400 characters again.
    EXPECT_EQ(app::clip_log_field(std::string(400, 'x'), 400), std::string(400, 'x'));
    EXPECT_EQ(app::clip_log_field(std::string(401, 'x'), 400), std::string(399, 'x') + "\u2026");
    // Characters, not bytes: 401 two-byte characters keep 399 of them.
    std::string wide;
    for (int i = 0; i < 401; ++i) wide += "\u00e9";
    std::string expected;
    for (int i = 0; i < 399; ++i) expected += "\u00e9";
    EXPECT_EQ(app::clip_log_field(wide, 400), expected + "\u2026");
}

TEST(RenderFailureLine, ChoosesTheShortOrLongForm) {
    // The short form needs a name starting with "vorlan_zorva_" and an empty component stack. The
    // prefix alone is enough, but without its final underscore the long form is used.
    EXPECT_EQ(app::render_failure_line({"vorlan_zorva_boom", "it broke", ""}), "vorlan_zorva_boom it broke");
    EXPECT_EQ(app::render_failure_line({"vorlan_zorva_", "m", ""}), "vorlan_zorva_ m");
    EXPECT_EQ(app::render_failure_line({"vorlan_zorva", "m", ""}),
              "vorlan_zorva_render_failed name=vorlan_zorva message=m component_stack=");
    EXPECT_EQ(app::render_failure_line({"vorlan_zorva_boom", "m", "at App"}),
              "vorlan_zorva_render_failed name=vorlan_zorva_boom message=m component_stack=at App");
    // A stack of nothing but white space is clipped to nothing and printed as empty.
    EXPECT_EQ(app::render_failure_line({"Error", "m", " \n\t "}),
              "vorlan_zorva_render_failed name=Error message=m component_stack=");
    // The long form clips the name to 64 characters, the short one to 80.
    std::string long_name = "vorlan_zorva_" + std::string(100, 'n');
    // The name has 113 characters, over both limits: 79 plus the ellipsis make the short form's
    // 80, and 63 plus the ellipsis the long form's 64.
    EXPECT_EQ(app::render_failure_line({long_name, "m", ""}), long_name.substr(0, 79) + "\u2026 m");
    EXPECT_EQ(app::render_failure_line({long_name, "m", "s"}),
              "vorlan_zorva_render_failed name=" + long_name.substr(0, 63) + "\u2026 message=m component_stack=s");
}

// Stands in for the system's keep-awake support, granting or refusing every request as told at
// construction.
class CountingBackend final : public platform::KeepAwakeBackend {
public:
    explicit CountingBackend(bool can_hold) : can_hold_(can_hold) {}
    struct Hold final : platform::KeepAwakeHold {
        // Counts itself in the backend's own counter through a reference, so the backend must
        // outlive its holds. The tests ensure this by keeping a shared pointer declared before the
        // state.
        explicit Hold(std::atomic<int>& live) : live(live) { ++live; }
        ~Hold() override { --live; }
        std::atomic<int>& live;
    };
    std::unique_ptr<platform::KeepAwakeHold> acquire() override {
        // Counted before the refusal, so that failed attempts show up as well.
        ++acquired;
        if (!can_hold_) return nullptr;
        return std::make_unique<Hold>(live);
    }
    std::atomic<int> acquired{0};
    std::atomic<int> live{0};

private:
    bool can_hold_;
};

// Polls for about 2.5 seconds at most (500 tries, 5 ms apart), for a change that may come only
// after the call that caused it has returned.
bool eventually(const std::function<bool()>& check) {
    for (int i = 0; i < 500; ++i) {
        if (check()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST(KeepAwake, HoldsOnceAndReleasesTheThread) {
    auto backend = std::make_shared<CountingBackend>(true);
    app::KeepAwakeState state(backend);
    EXPECT_EQ(app::keep_awake_set("main", state, true), true);
    // Asking again while held succeeds without a second acquire, as the counters show.
    EXPECT_EQ(app::keep_awake_set("main", state, true), true);
    EXPECT_EQ(backend->acquired, 1);
    EXPECT_EQ(backend->live, 1);
    // The value returned is whether the system is now held awake, so false is the expected result
    // of a release and not a failure.
    EXPECT_EQ(app::keep_awake_set("main", state, false), false);
    EXPECT_TRUE(eventually([&] { return backend->live == 0; }));
    EXPECT_EQ(app::keep_awake_set("main", state, false), false);
}

TEST(KeepAwake, ReportsNotHeldWhenTheSystemRefuses) {
    auto backend = std::make_shared<CountingBackend>(false);
    app::KeepAwakeState state(backend);
    // A refusal by the system is an ordinary false, unlike the error a wrong window gets.
    EXPECT_EQ(app::keep_awake_set("main", state, true), false);
    EXPECT_FALSE(state.holder.has_value());
    EXPECT_EQ(app::keep_awake_set("main", state, true), false);
    EXPECT_EQ(backend->acquired, 2);  // nothing stored, so the next call tries again
}

TEST(KeepAwake, OnlyTheMainWindowMayAsk) {
    auto backend = std::make_shared<CountingBackend>(true);
    app::KeepAwakeState state(backend);
    // The window's label is compared exactly: a trailing space, another case or an empty label is
    // refused.
    for (const char* window : {"settings", "main ", "Main", ""}) {
        auto result = app::keep_awake_set(window, state, true);
        ASSERT_FALSE(result) << window;
        EXPECT_EQ(commands::rejection_json(result.error()),
                  R"({"code":"not_allowed","message":"Only the app's main window can do that."})");
    }
    // The window is checked before the backend is asked for anything.
    EXPECT_EQ(backend->acquired, 0);
}

TEST(Rejections, SerialiseInTheirMemberOrder) {
    EXPECT_EQ(commands::rejection_json(base::CommandRejection{"fail_closed:encrypted_local_store_unavailable"}),
              R"({"reason":"fail_closed:encrypted_local_store_unavailable"})");
    EXPECT_EQ(commands::rejection_json(base::command_error("a\"b", "line\nbreak")),
              R"({"code":"a\"b","message":"line\nbreak"})");
}

TEST(CommandTable, MatchesWholeNamesExactly) {
    app::CommandTable table;
    app::register_all_commands(table);
    // Only a lower bound, so adding commands does not break this test.
    EXPECT_GE(table.size(), 9u);  // the three synchronous ones and the control plane's six
    EXPECT_NE(table.find("zorva_keep_awake_set"), nullptr);
    // Near misses: another case, a trailing space, the prefix missing, the name cut short, and one
    // letter too many.
    for (const char* name : {"ZORVA_KEEP_AWAKE_SET", "zorva_keep_awake_set ", "keep_awake_set", "zorva_keep_awake",
                             "zorva_keep_awake_setx"})
        EXPECT_EQ(table.find(name), nullptr) << name;
    // Registering a name the table already holds throws.
    EXPECT_THROW(table.add_sync("zorva_keep_awake_set", [](app::CommandCall&) {}), std::logic_error);
    EXPECT_THROW(table.add_sync("zorva_short", [](app::CommandCall&) {}), std::logic_error);
}

}  // namespace
