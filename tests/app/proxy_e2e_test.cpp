// The real binary behind an HTTPS proxy, as a desktop user sets one (https_proxy): the whole
// sign-in and the front end's proxied request go through the proxy's CONNECT tunnel to the
// loopback issuer and control plane, and no_proxy sends them straight there.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/connect_proxy.hpp"
#include "support/fake_control_plane.hpp"
#include "support/headless_app.hpp"
#include "support/sign_in_rig.hpp"

namespace {

using base::json::Value;
using support::HeadlessApp;
using support::line_text;
using namespace std::chrono_literals;

class BehindAProxy : public ::testing::Test, protected support::SignInRig {
protected:
    BehindAProxy() : plane(server) {}

    // The variables a desktop session may carry, all named so that none leaks in from ours.
    void use_proxy(const std::string& https_proxy, const std::string& no_proxy) {
        for (auto [name, value] : {std::pair<const char*, std::string>{"https_proxy", https_proxy},
                                   {"HTTPS_PROXY", ""},
                                   {"no_proxy", no_proxy},
                                   {"NO_PROXY", ""},
                                   {"http_proxy", ""},
                                   {"all_proxy", ""}})
            options.env.emplace_back(name, value);
    }

    // Signs in and sends one proxied request; the request's reply line.
    std::optional<Value> sign_in_and_request(HeadlessApp& app) {
        auto begun = sign_in(app, 1, {"proxy-access-token", "proxy-refresh-token", "proxy-code"});
        EXPECT_EQ(line_text(begun), R"({"id":1,"ok":true,"value":null})");
        return app.call(2, "zorva_control_request",
                        R"({"method":"POST","route":"/echo","headers":[["content-type","text/plain"]],"body":"hi"})");
    }

    static long status_of(const std::optional<Value>& line) {
        const Value* value = line ? line->find("value") : nullptr;
        const Value* status = value ? value->find("status") : nullptr;
        return status && status->as_u64() ? static_cast<long>(*status->as_u64()) : -1;
    }

    support::FakeControlPlane plane;
    support::ConnectProxy proxy;
};

TEST_F(BehindAProxy, SignInAndProxiedRequestsGoThroughTheTunnel) {
    use_proxy(proxy.url(), "");
    HeadlessApp app(options);
    auto reply = sign_in_and_request(app);
    EXPECT_EQ(status_of(reply), 200) << line_text(reply);
    EXPECT_EQ(server.count("POST", "/api/vorlan-auth/oauth2/token"), 1u);
    EXPECT_EQ(server.count("POST", support::kEchoRoute), 1u);
    // Every request to the server came through the proxy, as a tunnel to the server itself.
    auto tunnels = proxy.tunnels();
    EXPECT_EQ(tunnels.size(), server.requests().size());
    for (const auto& tunnel : tunnels) EXPECT_EQ(tunnel, fmt::format("127.0.0.1:{}", server.port()));
    EXPECT_TRUE(proxy.refused().empty());
}

TEST_F(BehindAProxy, NoProxyHostsAreReachedDirectly) {
    use_proxy(proxy.url(), "localhost,127.0.0.1");
    HeadlessApp app(options);
    auto reply = sign_in_and_request(app);
    EXPECT_EQ(status_of(reply), 200) << line_text(reply);
    EXPECT_EQ(server.count("POST", support::kEchoRoute), 1u);
    EXPECT_TRUE(proxy.tunnels().empty());
}

// no_proxy as users write it, read by the program itself: an entry with a port bypasses the
// proxy for that port only, and a bracketed or networked loopback entry names the address.
TEST_F(BehindAProxy, NoProxyEntriesWithPortsAndNetworksAreHonoured) {
    const std::string port = std::to_string(server.port());
    const std::string other = std::to_string(server.port() == 65535 ? 1 : server.port() + 1);
    struct Case {
        std::string no_proxy;
        bool direct;
    } cases[] = {
        {"example.org, 127.0.0.1:" + port, true},
        {"127.0.0.1:" + other, false},
        {"[::1], 127.0.0.0/8", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.no_proxy);
        std::filesystem::remove(browser.log);  // each sign-in opens its own page
        options.env = {{"PATH", browser.path_variable()},
                       {"SSL_CERT_FILE", server.ca_file()},
                       {"VORLAN_ZORVA_AUTH_ISSUER", issuer()},
                       {"VORLAN_ZORVA_CONTROL_PLANE_URL", server.origin()}};
        use_proxy(proxy.url(), c.no_proxy);
        std::size_t tunnels_before = proxy.tunnels().size();
        HeadlessApp app(options);
        auto reply = sign_in_and_request(app);
        EXPECT_EQ(status_of(reply), 200) << line_text(reply);
        EXPECT_EQ(proxy.tunnels().size() == tunnels_before, c.direct);
        app.close_input();
        EXPECT_EQ(app.wait_exit(10s), 0);
    }
}

}  // namespace
