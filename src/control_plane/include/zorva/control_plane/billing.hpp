#pragma once
// The billing window: the payment provider's hosted pages in a second window of our own
// ("zorva-billing", no IPC bridge), watched for the return address, whose outcome reaches
// the opening window as "zorva-billing-updated" once the billing window is gone.
#include "zorva/base/guarded.hpp"
#include "zorva/base/result.hpp"
#include "zorva/base/url.hpp"
#include "zorva/platform/shell.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace control_plane {

inline constexpr std::string_view kBillingLabel = "zorva-billing";
inline constexpr std::string_view kBillingTitle = "Vorlan Zorva \u00b7 Billing";
inline constexpr int kBillingWidth = 1000;
inline constexpr int kBillingHeight = 780;
inline constexpr std::string_view kBillingUpdatedEvent = "zorva-billing-updated";
// The provider's billing-portal and checkout hosts.
inline constexpr std::string_view kBillingPortalHost = "billing.stripe.com";
inline constexpr std::string_view kCheckoutHost = "checkout.stripe.com";

inline constexpr std::string_view kBillingNotHere = "Billing is unavailable here.";
inline constexpr std::string_view kBillingLinkUnavailable = "The billing link is unavailable.";
inline constexpr std::string_view kBillingAlreadyOpen = "Finish or close the open billing window first.";
inline constexpr std::string_view kBillingNotOpened = "The billing window could not be opened.";

struct BillingReturn {
    std::string outcome;  // "checkout-complete", "checkout-canceled" or "portal-return"
    std::optional<std::string> session_id;
    friend bool operator==(const BillingReturn&, const BillingReturn&) = default;
};

// Shared by one billing window's two handlers.
using BillingSlot = base::Guarded<std::optional<BillingReturn>>;

// "cs_test_" or "cs_live_" followed by 1 to 255 ASCII letters and digits.
[[nodiscard]] bool is_checkout_session_id(std::string_view text);

// The address parsed when it may open in the billing window (https on one of the two
// provider hosts, no user information, no port); else kBillingLinkUnavailable.
[[nodiscard]] base::Result<base::Url, std::string_view> check_billing_url(std::string_view url);

// The outcome of a navigation to the return address; none for any other address.
[[nodiscard]] std::optional<BillingReturn> classify_billing_navigation(std::string_view url);

// {"outcome":…,"sessionId":…}: "closed" and null when nothing was recorded.
[[nodiscard]] std::string billing_updated_payload(const std::optional<BillingReturn>& recorded);

// The billing window's navigation handler: records a return (and queues the close) and
// refuses it; lets any other https navigation through.
[[nodiscard]] bool handle_billing_navigation(platform::Shell& shell, BillingSlot& slot, std::string_view target);
// Its window-event handler: on destruction, the recorded outcome goes to `opener`.
void emit_billing_updated(platform::Shell& shell, const std::string& opener, BillingSlot& slot,
                          platform::WindowEvent event);

// Main thread: focuses an open billing window (kBillingAlreadyOpen) or builds one on `url`
// (already checked) with both handlers.
[[nodiscard]] base::Result<void, std::string_view> show_billing_window(platform::Shell& shell, std::string opener,
                                                                       const std::string& url);

// The command body of "zorva_billing_window_open": nothing or one of the four sentences.
[[nodiscard]] boost::asio::awaitable<base::Result<void, std::string_view>> billing_window_open(
    platform::Shell& shell, std::string_view window, std::string_view url);

}  // namespace control_plane
