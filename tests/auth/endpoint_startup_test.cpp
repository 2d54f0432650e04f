// Configured endpoints that one URL reader takes for one host and another for a different
// one end start-up, before any request is made: the loopback server stands for the host the
// text would really reach ("evil") and must receive nothing.
#include "support/fake_https_server.hpp"
#include "support/headless_app.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace {

using namespace std::chrono_literals;

struct Case {
    const char* variable;
    std::string value;
};

TEST(ConfiguredEndpoints, TextsReadDifferentlyByOtherClientsEndStartUp) {
    support::FakeHttpsServer evil;
    const std::string at = fmt::format("127.0.0.1:{}", evil.port());
    const std::string good_issuer = evil.origin() + "/api/vorlan-auth";
    const Case cases[] = {
        // Our parser reads host good.example; libcurl reads host 127.0.0.1 with a user name.
        {"VORLAN_ZORVA_AUTH_ISSUER", "https://good.example\\@" + at + "/../api/vorlan-auth"},
        {"VORLAN_ZORVA_CONTROL_PLANE_URL", "https://good.example\\@" + at},
        {"VORLAN_ZORVA_AUTH_ISSUER", "HTTPS://" + at + "/api/vorlan-auth"},
        {"VORLAN_ZORVA_AUTH_ISSUER", "https:" + at + "/api/vorlan-auth"},
        {"VORLAN_ZORVA_AUTH_ISSUER", "https://" + at + "/x/../api/vorlan-auth"},
        {"VORLAN_ZORVA_CONTROL_PLANE_URL", "https:/" + at},
    };
    for (const auto& c : cases) {
        support::AppOptions options;
        options.env = {{"SSL_CERT_FILE", evil.ca_file()},
                       {"VORLAN_ZORVA_AUTH_ISSUER", good_issuer},
                       {"VORLAN_ZORVA_CONTROL_PLANE_URL", evil.origin()},
                       {c.variable, c.value}};
        support::HeadlessApp app(options);
        // Left running with its input open, an app that started would not end by itself.
        app.send(R"({"id":1,"cmd":"zorva_native_auth_begin","window":"main","args":{}})");
        EXPECT_EQ(app.wait_exit(20s), 1) << c.value;
        EXPECT_NE(app.stderr_until_closed(5s).find("Vorlan Zorva failed to start."), std::string::npos) << c.value;
    }
    EXPECT_TRUE(evil.requests().empty());
}

TEST(ConfiguredEndpoints, PlainOverridesStart) {
    support::FakeHttpsServer server;
    support::AppOptions options;
    options.env = {{"VORLAN_ZORVA_AUTH_ISSUER", " " + server.origin() + "/api/vorlan-auth// "},
                   {"VORLAN_ZORVA_CONTROL_PLANE_URL", server.origin() + "/"}};
    support::HeadlessApp app(options);
    auto reply = app.call(1, "zorva_native_auth_custody_set_aside_take");
    ASSERT_TRUE(reply);
    EXPECT_EQ(base::json::write(*reply), R"({"id":1,"ok":true,"value":false})");
    app.close_input();
    EXPECT_EQ(app.wait_exit(10s), 0);
}

}  // namespace
