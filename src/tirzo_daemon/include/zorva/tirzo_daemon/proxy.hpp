#pragma once
// One page connection relayed to a daemon: the page's items come through the connection's
// queue, the daemon's frames go back to the page as events on its channel. The page's first
// text is its hello, which goes out signed with the daemon password; the password is held
// only until then and reaches no event, reason or log line.
//
// Events, compact JSON with "kind" first: {"kind":"open"}, {"kind":"text","data":…},
// {"kind":"binary","base64":…}, {"kind":"error","message":…} (only when opening failed)
// and {"kind":"close","code":…,"reason":…}, always exactly once and last.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "zorva/base/result.hpp"
#include "zorva/base/secure.hpp"
#include "zorva/platform/channel.hpp"
#include "zorva/tirzo_daemon/daemons.hpp"

namespace tirzo_daemon {

// The hello with "auth" set to {"kind":"password","password":PASSWORD}, written compactly
// with the members of every object in ascending byte order of their names; or the refusal
// text that ends the connection.
[[nodiscard]] base::Result<base::SecureString, std::string> rewrite_hello(std::string_view frame,
                                                                          std::string_view password);

// TEXT is a JSON object whose "type" is the string "hello".
[[nodiscard]] bool is_hello(std::string_view text);

[[nodiscard]] std::string open_event();
[[nodiscard]] std::string text_event(std::string_view data);
[[nodiscard]] std::string binary_event(std::string_view bytes);
[[nodiscard]] std::string close_event(std::uint16_t code, std::string_view reason);
[[nodiscard]] std::string error_event(std::string_view message);

// Runs the connection to URL until it ends; every outcome reaches CHANNEL as events.
[[nodiscard]] boost::asio::awaitable<void> run_daemon_proxy(std::string url, base::SecureString password,
                                                            platform::Channel channel, ProxyQueueReceiver queue);

// run_daemon_proxy, then the connection leaves DAEMONS' table if it is still there.
[[nodiscard]] boost::asio::awaitable<void> proxy_connection_task(std::shared_ptr<TirzoDaemons> daemons,
                                                                 std::string connection_id, std::string url,
                                                                 base::SecureString password,
                                                                 platform::Channel channel, ProxyQueueReceiver queue);

}  // namespace tirzo_daemon
