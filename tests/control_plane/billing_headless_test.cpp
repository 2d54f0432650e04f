// The billing window through the real binary: the headless shell's stand-in window is
// driven by navigation and close lines, as the web view would drive the real one.
#include "support/headless_app.hpp"

#include <gtest/gtest.h>

using support::HeadlessApp;

namespace {

std::string str(const base::json::Value& v) { return base::json::write(v); }

}  // namespace

// The window label passed to each call decides the outcome: the same kind of address is refused
// from "other", opened through the default label and denied any command from the billing window
// itself.
TEST(BillingHeadless, ReturnNavigationClosesTheWindowAndTellsMainOnce) {
    HeadlessApp app;
    auto refused = app.call(1, "zorva_billing_window_open", R"({"url":"https://checkout.stripe.com/c/pay/x"})", "other");
    ASSERT_TRUE(refused);
    EXPECT_EQ(str(*refused->find("error")), R"("Billing is unavailable here.")");

    auto opened = app.call(2, "zorva_billing_window_open", R"({"url":"https://checkout.stripe.com/c/pay/x#f"})");
    ASSERT_TRUE(opened);
    EXPECT_EQ(str(*opened), R"({"id":2,"ok":true,"value":null})");
    auto shown = app.window_line("zorva-billing", "opened");
    ASSERT_TRUE(shown);
    EXPECT_EQ(str(*shown->find("opened")),
              R"({"url":"https://checkout.stripe.com/c/pay/x#f","title":"Vorlan Zorva · Billing","width":1000,"height":780})");

    // A page there reaches no command.
    auto from_billing = app.call(3, "zorva_keep_awake_set", R"({"request":{"awake":false}})", "zorva-billing");
    ASSERT_TRUE(from_billing);
    EXPECT_EQ(str(*from_billing->find("error")), R"("this window has no IPC bridge")");

    // This address is acceptable on its own, as the later reopening shows, so the refusal comes
    // from the window that is still open. That window is brought to the front instead.
    auto again = app.call(4, "zorva_billing_window_open", R"({"url":"https://billing.stripe.com/p/1"})");
    EXPECT_EQ(str(*again->find("error")), R"("Finish or close the open billing window first.")");
    EXPECT_TRUE(app.window_line("zorva-billing", "focused"));

    app.send(R"({"navigate":{"window":"zorva-billing","url":"https://app.example/?billing=checkout-complete&session_id=cs_test_abc123"}})");
    auto navigation = app.window_line("zorva-billing", "navigation");
    ASSERT_TRUE(navigation);
    navigation = app.window_line("zorva-billing", "navigation");  // the first was the page's own load
    ASSERT_TRUE(navigation);
    // The return address is never loaded: the navigation is refused, and its query alone supplies
    // the outcome and session id in the event below.
    EXPECT_EQ(str(*navigation->find("navigation")->find("allowed")), "false");
    EXPECT_TRUE(app.window_line("zorva-billing", "destroyed"));
    auto updated = app.event("zorva-billing-updated");
    ASSERT_TRUE(updated);
    EXPECT_EQ(str(*updated), R"({"event":"zorva-billing-updated","window":"main","payload":{"outcome":"checkout-complete","sessionId":"cs_test_abc123"}})");

    // Closed by the user, the next window reports "closed".
    ASSERT_TRUE(app.call(5, "zorva_billing_window_open", R"({"url":"https://billing.stripe.com/p/1"})"));
    app.send(R"({"closeWindow":"zorva-billing"})");
    auto closed = app.event("zorva-billing-updated");
    ASSERT_TRUE(closed);
    EXPECT_EQ(str(*closed->find("payload")), R"({"outcome":"closed","sessionId":null})");
    // Waits 300 ms for a second event, since one close must produce exactly one report.
    EXPECT_FALSE(app.event("zorva-billing-updated", std::chrono::milliseconds(300)));
}
