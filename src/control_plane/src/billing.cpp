/*
 * Opens one billing web window for a checked provider address and tells the opener how it ended.
 * The navigation handler recognises the return address, records it in a shared slot, refuses the
 * load and posts the close. When the window is destroyed, the event handler takes the record out
 * of the slot and emits it, or "closed" when there is none. Window work is posted to the shell,
 * and the awaiting command gets its result through a oneshot channel.
 */
#include "zorva/control_plane/billing.hpp"

#include "zorva/base/json.hpp"
#include "zorva/base/oneshot.hpp"

#include <algorithm>
#include <memory>

namespace control_plane {
namespace {

bool is_provider_host(std::string_view host) { return host == kBillingPortalHost || host == kCheckoutHost; }

// These values are passed on unchanged as the payload's outcome. "closed" is not among them, so a
// return address cannot claim it.
bool is_outcome(std::string_view value) {
    return value == "portal-return" || value == "checkout-complete" || value == "checkout-canceled";
}

void close_billing_window(platform::Shell& shell) {
    if (shell.has_window(kBillingLabel)) (void)shell.close_window(kBillingLabel);
}

}  // namespace

// The eight-byte prefix is followed by 1 to 255 ASCII letters or digits, hence the limits 9 and
// 263. "cs_test_a1" passes with "a1" as its rest; "cs_test_" alone has 8 bytes and fails.
bool is_checkout_session_id(std::string_view text) {
    if (text.size() < 9 || text.size() > 263) return false;
    if (!text.starts_with("cs_test_") && !text.starts_with("cs_live_")) return false;
    std::string_view rest = text.substr(8);
    return std::all_of(rest.begin(), rest.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

base::Result<base::Url, std::string_view> check_billing_url(std::string_view url) {
    auto parsed = base::parse_url(url);
    if (!parsed) return base::fail(kBillingLinkUnavailable);
    // The host is compared whole, so a subdomain of a provider host is refused, as is an address
    // that carries a user name, password or port.
    bool ok = parsed->scheme() == "https" && is_provider_host(parsed->host()) && parsed->username().empty() &&
              parsed->password().empty() && !parsed->port();
    if (!ok) return base::fail(kBillingLinkUnavailable);
    return std::move(*parsed);
}

std::optional<BillingReturn> classify_billing_navigation(std::string_view url) {
    auto parsed = base::parse_url(url);
    // A provider's own page is not taken for a return, even when its query has a billing
    // parameter.
    if (!parsed || parsed->path() != "/" || is_provider_host(parsed->host())) return std::nullopt;
    base::FormPairs pairs = base::parse_form_urlencoded(parsed->query().value_or(""));
    // The first pair wins when a name is repeated. The pointer leads into pairs, so it may be used
    // only while pairs lives.
    auto first = [&pairs](std::string_view key) -> const std::string* {
        for (const auto& [name, value] : pairs)
            if (name == key) return &value;
        return nullptr;
    };
    const std::string* outcome = first("billing");
    if (!outcome || !is_outcome(*outcome)) return std::nullopt;
    BillingReturn result{*outcome, std::nullopt};
    // The query "billing=checkout-complete&session_id=cs_test_a1" records both values. A missing
    // or malformed id still records the outcome, with no id; the other outcomes ignore session_id.
    if (*outcome == "checkout-complete") {
        const std::string* session_id = first("session_id");
        if (session_id && is_checkout_session_id(*session_id)) result.session_id = *session_id;
    }
    return result;
}

// By hand: a window closed without a recorded return says "closed" in place of the outcome.
std::string billing_updated_payload(const std::optional<BillingReturn>& recorded) {
    base::json::Writer w;
    w.begin_object();
    if (recorded) w.member("outcome", recorded->outcome).member("sessionId", recorded->session_id);
    else w.member("outcome", "closed").member("sessionId", nullptr);
    w.end_object();
    return std::move(w).take();
}

// True lets the navigation go ahead and false refuses it. An ordinary page needs https; a return
// is always refused, because its address serves only as a signal.
bool handle_billing_navigation(platform::Shell& shell, BillingSlot& slot, std::string_view target) {
    std::optional<BillingReturn> recorded = classify_billing_navigation(target);
    if (!recorded) {
        auto parsed = base::parse_url(target);
        return parsed && parsed->scheme() == "https";
    }
    // A later return overwrites an earlier one. If the lock fails, the window still closes and the
    // opener is told "closed".
    if (auto guard = slot.lock()) **guard = std::move(*recorded);
    // Not from inside the web view's decision: the close runs once the refusal is made.
    shell.post([&shell] { close_billing_window(shell); });
    return false;
}

void emit_billing_updated(platform::Shell& shell, const std::string& opener, BillingSlot& slot,
                          platform::WindowEvent event) {
    // Other window events must leave the slot alone, since the exchange below empties it and the
    // record would be lost before the window is gone.
    if (event != platform::WindowEvent::destroyed) return;
    std::optional<BillingReturn> recorded;
    if (auto guard = slot.lock()) recorded = std::exchange(**guard, std::nullopt);
    shell.emit_to(opener, kBillingUpdatedEvent, billing_updated_payload(recorded));
}

// Runs as work posted to the shell. If a billing window exists, it is focused and the call fails,
// so the new address is not loaded.
base::Result<void, std::string_view> show_billing_window(platform::Shell& shell, std::string opener,
                                                         const std::string& url) {
    if (shell.has_window(kBillingLabel)) {
        (void)shell.focus_window(kBillingLabel);
        return base::fail(kBillingAlreadyOpen);
    }
    // Both handlers share this slot and keep it alive after this function returns: navigation
    // writes it, and the destroyed event reads it.
    auto slot = std::make_shared<BillingSlot>();
    platform::WebWindowSpec spec{std::string(kBillingLabel), std::string(kBillingTitle), url, kBillingWidth,
                                 kBillingHeight};
    auto opened = shell.open_web_window(std::move(spec), [&shell, slot](std::string_view target) {
        return handle_billing_navigation(shell, *slot, target);
    });
    if (!opened) return base::fail(kBillingNotOpened);
    auto registered = shell.set_window_event_handler(
        kBillingLabel, [&shell, opener = std::move(opener), slot](platform::WindowEvent event) {
            emit_billing_updated(shell, opener, *slot, event);
        });
    // The window was built but is already gone again (its first load closed it): nothing to watch.
    (void)registered;
    return {};
}

boost::asio::awaitable<base::Result<void, std::string_view>> billing_window_open(platform::Shell& shell,
                                                                                 std::string_view window,
                                                                                 std::string_view url) {
    if (window != "main") co_return base::fail(kBillingNotHere);
    auto checked = check_billing_url(url);
    if (!checked) co_return base::fail(checked.error());
    auto [tx, rx] = base::make_oneshot<base::Result<void, std::string_view>>();
    auto sender = std::make_shared<decltype(tx)>(std::move(tx));
    // The closure owns copies of the opener and the address as the parser serialised it, so it
    // does not lean on the caller's views when it runs.
    shell.post([&shell, sender, opener = std::string(window), href = checked->href()] {
        sender->send(show_billing_window(shell, opener, href));
    });
    auto outcome = co_await rx.receive();
    // No answer from the posted work counts as a window that did not open.
    if (!outcome) co_return base::fail(kBillingNotOpened);
    co_return std::move(*outcome);
}

}  // namespace control_plane
