// The billing window in the real GTK shell under a virtual display: a loopback HTTPS page
// stands in for the payment provider. Run one at a time (xvfb-run -a races for displays).
#include "support/fake_https_server.hpp"
#include "zorva/control_plane/billing.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

using namespace control_plane;

namespace {

// Passes everything to the GTK shell and records what the billing window does.
class Watching final : public platform::Shell {
public:
    // Only a reference is kept, so the wrapped shell has to outlive this object.
    explicit Watching(platform::Shell& inner) : inner_(inner) {}

    const platform::ShellConfig& config() const override { return inner_.config(); }
    void set_invoke_handler(platform::InvokeHandler h) override { inner_.set_invoke_handler(std::move(h)); }
    base::Result<void> open_windows() override { return inner_.open_windows(); }
    int run() override { return inner_.run(); }
    void request_exit(int status) override { inner_.request_exit(status); }
    void post(std::function<void()> task) override { inner_.post(std::move(task)); }
    void emit(std::string_view e, std::string p) override { inner_.emit(e, std::move(p)); }
    platform::DeepLinks& deep_links() override { return inner_.deep_links(); }
    platform::FileDialog& file_dialog() override { return inner_.file_dialog(); }
    bool has_window(std::string_view label) override { return inner_.has_window(label); }
    base::Result<void> open_web_window(platform::WebWindowSpec spec, platform::NavigationHandler nav) override {
        // The handler captures this object, so it must not go away while the window can still
        // navigate. The real handler decides first, outside the lock, and its verdict is recorded
        // and returned unchanged.
        return inner_.open_web_window(std::move(spec), [this, nav = std::move(nav)](std::string_view url) {
            bool allowed = nav(url);
            std::lock_guard lock(mutex);
            navigations.push_back({std::string(url), allowed});
            // Called with the mutex held, so the callback must not do anything that leads straight
            // back into emit_to, which takes the same mutex. The test therefore posts its work to
            // the loop.
            if (on_navigation) on_navigation(url);
            return allowed;
        });
    }
    base::Result<void> set_window_event_handler(std::string_view l, platform::WindowEventHandler h) override {
        return inner_.set_window_event_handler(l, std::move(h));
    }
    base::Result<void> focus_window(std::string_view l) override { return inner_.focus_window(l); }
    base::Result<void> close_window(std::string_view l) override { return inner_.close_window(l); }
    // Events are recorded and not passed on to the wrapped shell. Each one also moves the test
    // forward, so a scenario that emitted twice would start the next one too early.
    void emit_to(std::string_view label, std::string_view event, std::string payload) override {
        std::function<void()> next;
        {
            std::lock_guard lock(mutex);
            emitted.push_back(std::string(label) + " " + std::string(event) + " " + payload);
            if (!steps.empty()) {
                // The step is taken out under the lock but posted after it is released, so the
                // shell is never called from here with the mutex held.
                next = std::move(steps.front());
                steps.erase(steps.begin());
            }
        }
        // Each scenario ends with the event; the shell's loop runs once, so the next one
        // starts from here and the last one ends the loop.
        if (next) inner_.post(std::move(next));
        else inner_.request_exit(0);
    }

    // Scenarios still to run, in order. The first one is posted by the test itself, so this holds
    // only those after it.
    std::vector<std::function<void()>> steps;

    // Guards the two records below, which the test reads once the loop has ended.
    std::mutex mutex;
    std::vector<std::pair<std::string, bool>> navigations;
    std::vector<std::string> emitted;
    std::function<void(std::string_view)> on_navigation;

private:
    platform::Shell& inner_;
};

// The page tries the bridge, then follows the provider's return to the app.
constexpr std::string_view kCheckoutPage = R"(<!doctype html><title>Checkout</title><script>
let bridge = 'absent';
try {
  window.webkit.messageHandlers.zorva.postMessage(JSON.stringify({cmd: 'zorva_keep_awake_set', args: {}}));
  bridge = 'reached';
} catch (e) { bridge = 'refused'; }
setTimeout(() => { location.href = '/?billing=checkout-complete&session_id=cs_test_gui42&bridge=' + bridge; }, 50);
</script><p>paying</p>)";

}  // namespace

TEST(BillingGui, ProviderPageHasNoBridgeAndReturnsAreReported) {
    support::FakeHttpsServer server;
    server.route("GET", "/checkout", [](const auto&) {
        return support::FakeReply{200, std::string(kCheckoutPage), {{"Content-Type", "text/html"}}};
    });
    server.route("GET", "/idle", [](const auto&) {
        return support::FakeReply{200, "<!doctype html><p>idle</p>", {{"Content-Type", "text/html"}}};
    });

    platform::ShellConfig config;
    config.product_name = "Vorlan Zorva";
    config.identifier = "test.vorlan.zorva";
    // The fake server's certificate is signed by its own authority, which the web view has to
    // accept before the page can load over HTTPS.
    config.test_extra_ca_file = server.ca_file();
    auto made = platform::create_shell(platform::ShellKind::gtk, config);
    ASSERT_TRUE(made) << made.error();
    Watching shell(**made);
    std::atomic<int> invocations{0};
    // Counts whatever reaches the dispatcher from a page. The checkout page tries to send a
    // command, so a count of 0 at the end means that the attempt went nowhere.
    shell.set_invoke_handler([&](platform::Invocation&) {
        ++invocations;
        return false;
    });
    std::atomic<bool> finished{false};
    // Ends a stuck run: 600 waits of 100 ms give about a minute, then the loop is told to exit
    // with status 2, which fails the check on run(). It works from its own thread because the main
    // one is inside the loop.
    std::thread watchdog([&] {
        for (int i = 0; i < 600 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!finished) shell.request_exit(2);
    });

    // 1: the provider's page returns to the app. 2: the user closes the window without one.
    shell.on_navigation = [&](std::string_view url) {
        // The idle page never returns by itself, so reaching it stands for the moment at which the
        // user closes the window. The close is posted, as the navigation is still being decided
        // here.
        if (url.ends_with("/idle")) shell.post([&] { (void)shell.close_window(kBillingLabel); });
    };
    shell.steps.push_back([&] {
        // By the time the second scenario starts, the first window has to be gone; otherwise the
        // idle page would be shown in a window left over from the checkout.
        EXPECT_FALSE(shell.has_window(kBillingLabel));
        EXPECT_TRUE(show_billing_window(shell, "main", server.origin() + "/idle"));
    });
    // Posted before the loop starts, so the window is opened from inside the loop.
    shell.post([&] { EXPECT_TRUE(show_billing_window(shell, "main", server.origin() + "/checkout")); });
    EXPECT_EQ(shell.run(), 0);

    std::lock_guard lock(shell.mutex);
    ASSERT_EQ(shell.emitted.size(), 2u);
    EXPECT_EQ(shell.emitted[0], R"(main zorva-billing-updated {"outcome":"checkout-complete","sessionId":"cs_test_gui42"})");
    EXPECT_EQ(shell.emitted[1], R"(main zorva-billing-updated {"outcome":"closed","sessionId":null})");
    // The page reports through its own return address: it writes there whether posting to the
    // bridge worked, so bridge=refused is the page's own account of the attempt.
    std::string expected_return = server.origin() + "/?billing=checkout-complete&session_id=cs_test_gui42&bridge=refused";
    auto found = std::find_if(shell.navigations.begin(), shell.navigations.end(),
                              [&](const auto& n) { return n.first == expected_return; });
    ASSERT_NE(found, shell.navigations.end()) << "the page never came back";
    EXPECT_FALSE(found->second);  // the return address is never loaded
    EXPECT_EQ(invocations.load(), 0);  // nothing reached the dispatcher
    // Set before the join, so the watchdog stops at its next check, within about 100 ms, instead
    // of waiting out the minute.
    finished = true;
    watchdog.join();
}
