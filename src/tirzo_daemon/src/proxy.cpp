#include "zorva/tirzo_daemon/proxy.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <random>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "zorva/base/own_strand.hpp"
#include "zorva/base/codec.hpp"
#include "zorva/base/json.hpp"
#include "zorva/base/random.hpp"
#include "zorva/base/text.hpp"
#include "zorva/tirzo_daemon/websocket.hpp"

namespace tirzo_daemon {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kUnreachableMessage = "The project's agent runtime isn't answering.";
constexpr std::uint16_t kRefused = 4401;
// What the client may hold unsent before the relay stops handing it the page's items (they
// then wait in the page's bounded queue).
constexpr std::size_t kSendWindow = std::size_t{1} << 20;
// The page sent more than its queue holds while the daemon was not taking it.
constexpr std::uint16_t kBacklogFull = 1008;
constexpr std::string_view kBacklogFullReason = "the runtime isn't keeping up";

}  // namespace

base::Result<base::SecureString, std::string> rewrite_hello(std::string_view frame, std::string_view password) {
    auto parsed = base::json::parse(frame);
    if (!parsed) return base::fail(std::string("the first frame isn't JSON"));
    if (!parsed->is_object()) return base::fail(std::string("the first frame isn't an object"));
    const base::json::Value* type = parsed->find("type");
    if (!type || !type->is_string() || type->as_string() != "hello")
        return base::fail(std::string("the first frame isn't a hello"));
    if (parsed->find("routed") || parsed->find("producer")) return base::fail(std::string("the hello asks to be a hub"));

    // The members in ascending byte order of their names, the page's "auth" replaced. The
    // password goes straight into the wiped text, never into a document.
    std::vector<const base::json::Member*> members;
    for (const auto& member : parsed->as_object())
        if (member.key != "auth") members.push_back(&member);
    static const base::json::Member auth_slot{"auth", nullptr};
    members.push_back(&auth_slot);
    std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
        return std::lexicographical_compare(a->key.begin(), a->key.end(), b->key.begin(), b->key.end(),
                                            [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
    });
    // A password that is not UTF-8 would make the hello something other than JSON.
    if (!base::is_valid_utf8(password)) return base::fail(std::string("the hello couldn't be written"));
    base::json::Writer writer(base::json::WipeOnGrowth{});
    writer.begin_object();
    std::string value_text;
    for (const auto* member : members) {
        writer.key(member->key);
        if (member == &auth_slot) {
            writer.begin_object().member("kind", "password").member("password", password).end_object();
            continue;
        }
        value_text.clear();
        base::json::write_to(value_text, member->value, base::json::Mode::SortedKeys);
        writer.raw(value_text);
    }
    writer.end_object();
    return std::move(writer).take_secret();
}

bool is_hello(std::string_view text) {
    // Every text the page sends after its hello is asked this. The string "hello" appears in
    // the text as it is, or written with an escape: a text with neither cannot be a hello,
    // and is not parsed.
    if (text.find("hello") == std::string_view::npos && text.find('\\') == std::string_view::npos) return false;
    auto parsed = base::json::parse(text);
    if (!parsed || !parsed->is_object()) return false;
    const base::json::Value* type = parsed->find("type");
    return type && type->is_string() && type->as_string() == "hello";
}

std::string open_event() { return R"({"kind":"open"})"; }

std::string text_event(std::string_view data) {
    base::json::Writer w;
    w.begin_object().member("kind", "text").member("data", data).end_object();
    return std::move(w).take();
}

std::string binary_event(std::string_view bytes) {
    base::json::Writer w;
    w.begin_object().member("kind", "binary").member("base64", base::base64_encode_padded(base::as_bytes(bytes)));
    w.end_object();
    return std::move(w).take();
}

std::string close_event(std::uint16_t code, std::string_view reason) {
    base::json::Writer w;
    w.begin_object().member("kind", "close").member("code", code).member("reason", cut_close_reason(reason));
    w.end_object();
    return std::move(w).take();
}

std::string error_event(std::string_view message) {
    base::json::Writer w;
    w.begin_object().member("kind", "error").member("message", message).end_object();
    return std::move(w).take();
}

namespace {

// Which side goes first when both are ready: a fair coin, seeded once a connection.
class Coin {
public:
    Coin() {
        std::array<std::uint8_t, 8> seed{};
        (void)base::random_bytes(seed);
        std::uint64_t value = 0;
        for (auto byte : seed) value = value << 8 | byte;
        engine_.seed(value);
    }
    bool flip() { return (engine_() & 1) != 0; }

private:
    std::mt19937_64 engine_;
};

// The connection once open: relays until one side ends it; gives the close event's code
// and reason, and what to send the daemon first (nothing when it ended the connection).
struct Ending {
    std::uint16_t code;
    std::string reason;
    bool send_close = false;             // we end it: a close frame goes out
    std::optional<std::uint16_t> frame_code;  // that frame's code (none: an empty frame)
};

Ending ends_with_our_close(std::uint16_t code, std::string reason, bool empty_frame = false) {
    Ending ending{.code = code, .reason = reason, .send_close = true};
    if (!empty_frame) ending.frame_code = code;
    return ending;
}

Ending ends_lost() { return {.code = 1006, .reason = "the runtime went away"}; }

// A daemon frame as the page sees it; an ending for the last one.
std::optional<Ending> deliver(const WebSocketFrame& frame, platform::Channel& channel) {
    switch (frame.kind) {
        case WebSocketFrame::Kind::text: channel.send(text_event(frame.data)); break;
        case WebSocketFrame::Kind::binary: channel.send(binary_event(frame.data)); break;
        case WebSocketFrame::Kind::ping:
        case WebSocketFrame::Kind::pong: break;
        case WebSocketFrame::Kind::close:
            return Ending{.code = frame.code.value_or(1005), .reason = frame.code ? frame.reason : ""};
        case WebSocketFrame::Kind::lost: return ends_lost();
    }
    return std::nullopt;
}

// A send failed. When the daemon had closed (its close frame already read, so the library
// refused the send), the page gets what the daemon sent up to its close, and that close;
// otherwise the connection was lost.
Ending after_failed_send(WebSocketClient& client, platform::Channel& channel) {
    while (auto frame = client.try_receive())
        if (auto ending = deliver(*frame, channel)) return *ending;
    return ends_lost();
}

asio::awaitable<Ending> relay(WebSocketClient& client, platform::Channel& channel, ProxyQueueReceiver& queue,
                              base::SecureString& password) {
    using namespace asio::experimental::awaitable_operators;
    Coin coin;
    bool first = true;
    for (;;) {
        if (client.send_failed()) co_return after_failed_send(client, channel);
        if (queue.overflowed()) co_return ends_with_our_close(kBacklogFull, std::string(kBacklogFullReason));
        // Items are handed to the client while little of what it was given is unsent; once
        // the page's close waits, everything before it is handed over at once, so a daemon
        // that stopped reading cannot hold the close back (its grace starts with it).
        // One look at the queue decides both what is ready and what to wait for: an item that
        // arrived between two looks would otherwise be left waiting for the page's close.
        const bool closing = queue.closing();
        const bool item_waits = queue.ready();
        const bool page_ready = item_waits && (closing || client.unsent_bytes() < kSendWindow);
        const bool daemon_ready = client.readable();
        if (!page_ready && !daemon_ready) {
            if (item_waits) {  // the client holds a full window: what it writes wakes us
                (void)co_await (client.wait_readable() || queue.wait_closing() || client.wait_sent());
            } else {
                // Nothing to hand over: what goes out is no news, only a send that failed.
                (void)co_await (client.wait_readable() || queue.wait_ready() || client.wait_send_failed());
            }
            continue;
        }
        if (daemon_ready && (!page_ready || coin.flip())) {
            auto frame = client.try_receive();
            if (!frame) co_return ends_lost();  // the last frame was already taken: not reached
            if (auto ending = deliver(*frame, channel)) co_return std::move(*ending);
            continue;
        }

        auto item = queue.try_receive();
        if (!item) co_return ends_with_our_close(1000, "", true);  // every sending end is gone
        const bool was_first = std::exchange(first, false);
        // The first item of whatever kind uses up the password; it is wiped once handled.
        std::optional<base::SecureString> hello_password;
        if (was_first) hello_password.emplace(std::move(password));
        bool posted = true;
        switch (item->kind) {
            case TirzoProxyCommand::Kind::text: {
                if (was_first) {
                    auto hello = rewrite_hello(item->data, hello_password->view());
                    if (!hello) co_return ends_with_our_close(kRefused, std::move(hello.error()));
                    posted = client.post_text(std::move(*hello));
                    break;
                }
                if (is_hello(item->data)) co_return ends_with_our_close(kRefused, "a second hello");
                posted = client.post_text(std::move(item->data));
                break;
            }
            case TirzoProxyCommand::Kind::binary: {
                if (was_first) co_return ends_with_our_close(kRefused, "the first frame isn't a hello");
                posted = client.post_binary(std::move(item->data));
                break;
            }
            case TirzoProxyCommand::Kind::close: co_return ends_with_our_close(item->code, std::move(item->reason));
        }
        if (!posted) co_return after_failed_send(client, channel);
    }
}

// The connection from start to end, on the relay's strand; EXECUTOR is the one the client
// makes its own strand on, so that its reads go on while a delivery to the page blocks.
asio::awaitable<void> run_connection(asio::any_io_executor executor, std::string url, base::SecureString password,
                                     platform::Channel channel, ProxyQueueReceiver queue) {
    auto connecting = WebSocketClient::connect(executor, url);
    auto client = co_await std::move(connecting);
    if (!client) {
        channel.send(error_event(kUnreachableMessage));
        channel.send(close_event(1006, "unreachable"));
        co_return;  // the queue goes with its items
    }
    channel.send(open_event());
    auto relaying = relay(**client, channel, queue, password);
    Ending ending = co_await std::move(relaying);
    password = base::SecureString();  // a connection that ended before any item
    if (ending.send_close) {
        auto closing = (*client)->close(ending.frame_code, ending.reason);
        co_await std::move(closing);
    }
    channel.send(close_event(ending.code, ending.reason));
    // The client, the queue and the channel go with this frame; a closing handshake
    // finishes (or is cut off) in the background.
}

}  // namespace

asio::awaitable<void> run_daemon_proxy(std::string url, base::SecureString password, platform::Channel channel,
                                       ProxyQueueReceiver queue) {
    // The relay races the page's queue, the daemon's frames and the client's writes against
    // one another, so it runs on a strand of its own.
    auto executor = co_await asio::this_coro::executor;
    auto connection = run_connection(executor, std::move(url), std::move(password), std::move(channel), std::move(queue));
    co_await base::on_own_strand(std::move(connection));
}

asio::awaitable<void> proxy_connection_task(std::shared_ptr<TirzoDaemons> daemons, std::string connection_id,
                                            std::string url, base::SecureString password, platform::Channel channel,
                                            ProxyQueueReceiver queue) {
    auto proxy = run_daemon_proxy(std::move(url), std::move(password), std::move(channel), std::move(queue));
    co_await std::move(proxy);
    std::optional<ProxiedConnection> removed;  // released after the lock
    std::lock_guard lock(daemons->connections_mutex);
    auto it = daemons->connections.find(connection_id);
    if (it != daemons->connections.end()) {
        removed.emplace(std::move(it->second));
        daemons->connections.erase(it);
    }
}

}  // namespace tirzo_daemon
