/*
 * Exercises the billing window logic without a real window system, from plain address checks up to
 * the whole open, navigate and close cycle. A recording shell keeps each opened window with its
 * two handlers, and tests call those handlers to play the part of the page or the user. Work
 * posted to the shell waits in a queue until the test runs it, which makes the gap between a
 * refused return navigation and the actual close visible. The open command runs as a coroutine on
 * a separate runtime, so the fixture must keep draining that queue until the command finishes.
 */
#include "zorva/base/runtime.hpp"
#include "zorva/control_plane/billing.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>

using namespace control_plane;

namespace {

// A shell whose further windows are records and whose main-thread tasks run when the test
// says so.
class RecordingShell final : public platform::Shell {
public:
    // Both handlers are stored so that a test can fire them later. The event handler starts empty
    // and is filled in by a separate call after the window exists.
    struct Opened {
        platform::WebWindowSpec spec;
        platform::NavigationHandler on_navigate;
        platform::WindowEventHandler on_event;
    };

    const platform::ShellConfig& config() const override { return config_; }
    void set_invoke_handler(platform::InvokeHandler) override {}
    base::Result<void> open_windows() override { return {}; }
    int run() override { return 0; }
    void request_exit(int) override {}
    // Takes the lock because the open command runs on a runtime thread while the test thread
    // drains the queue.
    void post(std::function<void()> task) override {
        std::lock_guard lock(mutex);
        tasks.push_back(std::move(task));
    }
    void emit(std::string_view, std::string) override {}
    platform::DeepLinks& deep_links() override { return links_; }
    platform::FileDialog& file_dialog() override { return *static_cast<platform::FileDialog*>(nullptr); }

    bool has_window(std::string_view label) override { return windows.count(std::string(label)) != 0; }
    base::Result<void> open_web_window(platform::WebWindowSpec spec, platform::NavigationHandler nav) override {
        if (fail_build) return base::fail(std::string("no"));
        // The label is copied first because the spec is moved into the map on the next line.
        std::string label = spec.label;
        windows[label] = Opened{std::move(spec), std::move(nav), {}};
        ++builds;
        return {};
    }
    base::Result<void> set_window_event_handler(std::string_view label, platform::WindowEventHandler h) override {
        // Throws if the label has no window, so the handler can only be attached after a
        // successful open.
        windows.at(std::string(label)).on_event = std::move(h);
        return {};
    }
    base::Result<void> focus_window(std::string_view label) override {
        focused.emplace_back(label);
        return {};
    }
    base::Result<void> close_window(std::string_view label) override {
        std::string name(label);
        // The close is queued rather than done at once, so the window still exists when this
        // returns and disappears only when the tasks run. The name is captured by value because
        // the label view may be gone by then.
        post([this, name] { destroy(name); });
        return {};
    }
    void emit_to(std::string_view label, std::string_view event, std::string payload) override {
        emitted.push_back({std::string(label), std::string(event), std::move(payload)});
    }

    // The user closes the window, or the shell finishes a close.
    void destroy(const std::string& label) {
        // The entry leaves the map before its handler runs, so the window already counts as gone
        // inside the handler. A label with no window does nothing, which makes a second queued
        // close harmless.
        auto node = windows.extract(label);
        if (!node.empty() && node.mapped().on_event) node.mapped().on_event(platform::WindowEvent::destroyed);
    }
    // Returns the handler's verdict: true lets the page load, false refuses it. Requires an open
    // billing window, since the lookup throws otherwise.
    bool navigate(const std::string& url) { return windows.at(std::string(kBillingLabel)).on_navigate(url); }
    void run_tasks() {
        // Runs until the queue is empty, including tasks that were added by the tasks it runs.
        for (;;) {
            std::function<void()> task;
            {
                // The lock covers only the removal. A task may post again, which takes the same
                // non-recursive mutex, so holding it during the call would deadlock.
                std::lock_guard lock(mutex);
                if (tasks.empty()) return;
                task = std::move(tasks.front());
                tasks.pop_front();
            }
            task();
        }
    }

    struct Emitted {
        std::string label, event, payload;
    };
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
    std::map<std::string, Opened> windows;
    std::vector<std::string> focused;
    std::vector<Emitted> emitted;
    int builds = 0;
    bool fail_build = false;

private:
    platform::ShellConfig config_;
    platform::DeepLinks links_;
};

// The count covers only the characters after the eight-character prefix: session(24) is 32
// characters long in total.
std::string session(std::size_t n) { return "cs_live_" + std::string(n, 'A'); }

}  // namespace

TEST(BillingUrls, OpeningAddresses) {
    // The host is compared without regard to case and must match in full, so neither the bare
    // parent domain nor a longer name that merely starts with the right host passes. An explicit
    // port 443 is accepted, 8443 is not, and user information is refused with or without a
    // password.
    const std::pair<std::string, bool> cases[] = {
        {"https://checkout.stripe.com/c/pay/cs_live_abc?x=1#frag", true},
        {"https://billing.stripe.com/p/session/abc", true},
        {"https://CHECKOUT.stripe.com:443/c", true},
        {"http://checkout.stripe.com/c", false},
        {"https://me@checkout.stripe.com/c", false},
        {"https://me:pw@checkout.stripe.com/c", false},
        {"https://checkout.stripe.com:8443/c", false},
        {"https://checkout.stripe.com.evil.example/c", false},
        {"https://stripe.com/c", false},
        {"", false},
        {"checkout.stripe.com/c", false},
    };
    for (const auto& [url, ok] : cases) {
        auto checked = check_billing_url(url);
        EXPECT_EQ(checked.has_value(), ok) << url;
        if (!ok) {
            EXPECT_EQ(checked.error(), kBillingLinkUnavailable);
        }
    }
}

TEST(BillingUrls, ReturnNavigationTable) {
    using R = std::optional<BillingReturn>;
    // An unusable session id never spoils the outcome; it is only dropped. That holds for a wrong
    // prefix, an empty tail, a hyphen in the tail, or 256 characters after the prefix where 255
    // still pass. A portal return carries no id even when one is given. For repeated parameters
    // the first value counts, so "other" followed by "portal-return" is no return at all. Names
    // are compared after percent-decoding, and the spelling "checkout-cancelled" is not a known
    // outcome.
    const std::pair<std::string, R> cases[] = {
        {"https://app.example/?billing=checkout-complete&session_id=" + session(24),
         BillingReturn{"checkout-complete", session(24)}},
        {"https://app.example/?billing=checkout%2Dcomplete&session_id=cs_test_1", BillingReturn{"checkout-complete", "cs_test_1"}},
        {"https://app.example/?billing=checkout-cancelled", std::nullopt},
        {"https://app.example/?billing=checkout-canceled", BillingReturn{"checkout-canceled", std::nullopt}},
        {"https://app.example/?billing=portal-return&session_id=cs_live_abc", BillingReturn{"portal-return", std::nullopt}},
        {"https://app.example/?billing=checkout-complete&session_id=cs_test_", BillingReturn{"checkout-complete", std::nullopt}},
        {"https://app.example/?billing=checkout-complete&session_id=cs_test_a-b", BillingReturn{"checkout-complete", std::nullopt}},
        {"https://app.example/?billing=checkout-complete&session_id=" + session(255),
         BillingReturn{"checkout-complete", session(255)}},
        {"https://app.example/?billing=checkout-complete&session_id=" + session(256),
         BillingReturn{"checkout-complete", std::nullopt}},
        {"https://app.example/?billing=checkout-complete&session_id=pi_live_abc", BillingReturn{"checkout-complete", std::nullopt}},
        {"https://app.example/?billing=checkout-complete", BillingReturn{"checkout-complete", std::nullopt}},
        {"https://app.example/?session_id=cs_test_x&session_id=cs_test_y&billing=checkout-complete",
         BillingReturn{"checkout-complete", "cs_test_x"}},
        {"https://app.example/?billing=other&billing=portal-return", std::nullopt},
        {"https://app.example/?billing=portal-return&billing=other", BillingReturn{"portal-return", std::nullopt}},
        {"https://app.example/account?billing=portal-return", std::nullopt},
        {"https://checkout.stripe.com/?billing=portal-return", std::nullopt},
        {"https://billing.stripe.com/?billing=portal-return", std::nullopt},
        {"http://localhost/?billing=portal-return", BillingReturn{"portal-return", std::nullopt}},
        // The scheme is not looked at: any host but the provider's, path "/".
        {"vorlan-zorva://billing/?billing=portal-return", BillingReturn{"portal-return", std::nullopt}},
        {"https://app.example/", std::nullopt},
    };
    for (const auto& [url, expected] : cases) EXPECT_EQ(classify_billing_navigation(url), expected) << url;
}

TEST(BillingUrls, Payload) {
    // No recorded return means the window was simply closed. The session id is written as null
    // rather than left out.
    EXPECT_EQ(billing_updated_payload(std::nullopt), R"({"outcome":"closed","sessionId":null})");
    EXPECT_EQ(billing_updated_payload(BillingReturn{"checkout-complete", "cs_test_1"}),
              R"({"outcome":"checkout-complete","sessionId":"cs_test_1"})");
}

class BillingWindow : public ::testing::Test {
protected:
    // Runs the command to completion and returns its result. The command waits for work posted to
    // the shell, so blocking here without draining the queue would hang. The coroutine refers to
    // locals of this call, which therefore must not return before the flag is set.
    base::Result<void, std::string_view> open(std::string_view url, std::string_view window = "main") {
        // The shell's main thread: run posted tasks while the command waits for them.
        std::atomic<bool> done{false};
        std::optional<base::Result<void, std::string_view>> out;
        runtime.spawn([&]() -> boost::asio::awaitable<void> {
            // The result is stored before the flag, and the atomic store makes it visible to the
            // test thread once that thread sees true.
            out.emplace(co_await billing_window_open(shell, window, url));
            done = true;
        });
        while (!done) {
            shell.run_tasks();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return *out;
    }
    base::Runtime runtime{base::RuntimeOptions{2, 2, {}}};
    RecordingShell shell;
    const std::string url = "https://checkout.stripe.com/c/pay/cs_test_a1#fid";
};

TEST_F(BillingWindow, OpensWithItsSettingsOnlyFromMain) {
    // The address is valid here, so only the calling window can be the cause. Neither refusal may
    // reach the point of building a window.
    EXPECT_EQ(open(url, "settings").error(), kBillingNotHere);
    EXPECT_EQ(open("https://evil.example/").error(), kBillingLinkUnavailable);
    EXPECT_EQ(shell.builds, 0);
    ASSERT_TRUE(open(url));
    const auto& spec = shell.windows.at("zorva-billing").spec;
    EXPECT_EQ(spec.title, "Vorlan Zorva \u00b7 Billing");
    EXPECT_EQ(spec.url, url);
    EXPECT_EQ(spec.width, 1000);
    EXPECT_EQ(spec.height, 780);
}

TEST_F(BillingWindow, SecondOpenFocusesTheOpenWindow) {
    ASSERT_TRUE(open(url));
    EXPECT_EQ(open(url).error(), kBillingAlreadyOpen);
    EXPECT_EQ(shell.focused, std::vector<std::string>{"zorva-billing"});
    EXPECT_EQ(shell.builds, 1);
    // Once the window is destroyed the label is free again, so the next open builds a second
    // window instead of focusing the first.
    shell.destroy("zorva-billing");
    ASSERT_TRUE(open(url));
    EXPECT_EQ(shell.builds, 2);
}

TEST_F(BillingWindow, BuildFailureIsReported) {
    shell.fail_build = true;
    // The shell's own error text "no" is not passed on; the caller gets the fixed message.
    EXPECT_EQ(open(url).error(), kBillingNotOpened);
}

TEST_F(BillingWindow, ReturnIsRecordedRefusedAndReportedAfterTheClose) {
    ASSERT_TRUE(open(url));
    // While paying, the page may move to any https host, such as a bank's confirmation page, but
    // not to plain http.
    EXPECT_TRUE(shell.navigate("https://checkout.stripe.com/c/pay/next"));
    EXPECT_TRUE(shell.navigate("https://bank.example/3ds"));
    EXPECT_FALSE(shell.navigate("http://bank.example/3ds"));
    EXPECT_TRUE(shell.navigate("https://app.example/?billing=checkout-cancelled"));  // no return: https rule
    EXPECT_TRUE(shell.emitted.empty());
    // Two returns before the queued close runs: the second one wins.
    EXPECT_FALSE(shell.navigate("https://app.example/?billing=checkout-canceled"));
    EXPECT_FALSE(shell.navigate("https://app.example/?billing=checkout-complete&session_id=" + session(24)));
    EXPECT_TRUE(shell.has_window("zorva-billing"));  // not closed inside the handler
    // Only now does the queued close run. The event is sent from the destroyed handler, which is
    // why nothing was emitted before. Two returns were refused, yet there is one event, because
    // the window can be destroyed only once.
    shell.run_tasks();
    EXPECT_FALSE(shell.has_window("zorva-billing"));
    ASSERT_EQ(shell.emitted.size(), 1u);
    EXPECT_EQ(shell.emitted[0].label, "main");
    EXPECT_EQ(shell.emitted[0].event, "zorva-billing-updated");
    EXPECT_EQ(shell.emitted[0].payload,
              R"({"outcome":"checkout-complete","sessionId":")" + session(24) + R"("})");
}

TEST_F(BillingWindow, ClosedByTheUserReportsClosed) {
    ASSERT_TRUE(open(url));
    // No return was recorded and no task needs to run: the destroyed handler reports directly.
    shell.destroy("zorva-billing");
    ASSERT_EQ(shell.emitted.size(), 1u);
    EXPECT_EQ(shell.emitted[0].payload, R"({"outcome":"closed","sessionId":null})");
}

// An exception thrown while the guard is held leaves the slot unusable. The return navigation must
// still be refused, but its outcome cannot be recorded, so the report falls back to "closed"
// instead of "portal-return".
TEST_F(BillingWindow, PoisonedSlotReportsClosed) {
    BillingSlot slot;
    try {
        auto guard = slot.lock();
        throw 1;
    } catch (int) {
    }
    EXPECT_FALSE(handle_billing_navigation(shell, slot, "https://app.example/?billing=portal-return"));
    // Called by hand because no window was opened here, so the shell has no handler to fire.
    emit_billing_updated(shell, "main", slot, platform::WindowEvent::destroyed);
    ASSERT_EQ(shell.emitted.size(), 1u);
    EXPECT_EQ(shell.emitted[0].payload, R"({"outcome":"closed","sessionId":null})");
}
