// The control-plane commands through the real binary, signed in against the loopback issuer
// and control plane: the company list and choice, the account's e-mail address from
// userinfo, and the front end's proxied request, each checked in the server's request log.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/fake_control_plane.hpp"
#include "support/headless_app.hpp"
#include "support/sign_in_rig.hpp"

namespace {

using base::json::Value;
using support::HeadlessApp;
using support::line_text;
using namespace std::chrono_literals;

constexpr const char* kAccessToken = "cp-access-token-0d6e41";
constexpr const char* kRefreshToken = "cp-refresh-token-5ab7c9";

class ControlPlaneEndToEnd : public ::testing::Test, protected support::SignInRig {
protected:
    ControlPlaneEndToEnd() : plane(server) {}
    support::FakeControlPlane plane;
};

std::string value_text(const std::optional<Value>& line) {
    const Value* ok = line ? line->find("ok") : nullptr;
    if (!ok || !ok->as_bool()) return "<not ok> " + line_text(line);
    return base::json::write(*line->find("value"));
}

TEST_F(ControlPlaneEndToEnd, CompaniesEmailAndProxiedRequestOfTheSignedInAccount) {
    plane.companies(200, support::companies_json({"co-1", "co-2"}));
    plane.userinfo(200, R"({"sub":"user-1","email":"someone@example.com"})");
    const std::string listed = "[" + support::company_json("co-1") + "," + support::company_json("co-2") + "]";

    HeadlessApp app(options);
    int id = 10;
    auto call = [&](std::string_view cmd, std::string_view args = "{}") { return app.call(id++, cmd, args); };
    // Signed out, nobody is asked.
    EXPECT_EQ(value_text(call("zorva_native_companies_resolve")), R"({"status":"account_required"})");
    EXPECT_EQ(value_text(call("zorva_native_auth_account_email")), "null");
    EXPECT_EQ(plane.count("GET", support::kCompaniesRoute), 0u);

    // The ID token carries no e-mail claim, so the address comes from userinfo.
    ASSERT_EQ(line_text(sign_in(app, 1, {kAccessToken, kRefreshToken, "cp-code-1", std::nullopt})),
              R"({"id":1,"ok":true,"value":null})");

    EXPECT_EQ(value_text(call("zorva_native_companies_resolve")),
              R"({"status":"ready","activeCompanyId":"co-1","companies":)" + listed + "}");
    EXPECT_EQ(value_text(call("zorva_native_company_select", R"({"companyId":"co-2"})")),
              R"({"status":"ready","activeCompanyId":"co-2","companies":)" + listed + "}");
    EXPECT_EQ(line_text(app.call(2, "zorva_native_company_select", R"({"companyId":"co-9"})")),
              R"({"id":2,"ok":false,"error":{"reason":"company_unavailable"}})");
    // The choice is the session's: the next resolve keeps it.
    EXPECT_EQ(value_text(call("zorva_native_companies_resolve")),
              R"({"status":"ready","activeCompanyId":"co-2","companies":)" + listed + "}");
    auto session = call("zorva_native_auth_session");
    const Value* view = session ? session->find("value") : nullptr;
    ASSERT_TRUE(view && view->find("companyId")) << line_text(session);
    EXPECT_EQ(base::json::write(*view->find("companyId")), R"("co-2")");

    EXPECT_EQ(value_text(call("zorva_native_auth_account_email")), R"("someone@example.com")");
    EXPECT_EQ(value_text(call("zorva_native_auth_account_email")), R"("someone@example.com")");
    EXPECT_EQ(plane.count("GET", support::kUserinfoRoute), 1u);  // the second answer came from the cache

    // The proxy forwards the front end's own token and company headers, and only the listed ones.
    auto proxied = call("zorva_control_request",
                        fmt::format(R"({{"method":"GET","route":"/echo?x=1","headers":[["Authorization","Bearer {}"],)"
                                    R"(["X-Vorlan-Company-Id","co-2"],["x-unlisted","dropped"]],"body":null}})",
                                    kAccessToken));
    const Value* reply = proxied ? proxied->find("value") : nullptr;
    ASSERT_TRUE(reply && reply->find("status") && reply->find("body")) << line_text(proxied);
    EXPECT_EQ(base::json::write(*reply->find("status")), "200");
    auto echoed = base::json::parse(reply->find("body")->as_string());
    ASSERT_TRUE(echoed) << line_text(proxied);
    EXPECT_EQ(base::json::write(*echoed->find("target")), R"("/echo?x=1")");

    for (const auto& request : server.requests()) {
        if (request.path == support::kCompaniesRoute || request.path == support::kUserinfoRoute) {
            EXPECT_EQ(request.header("authorization"), std::string("Bearer ") + kAccessToken) << request.path;
            EXPECT_TRUE(request.has_header("traceparent")) << request.path;
        }
        if (request.path == support::kEchoRoute) {
            EXPECT_EQ(request.method, "GET");
            EXPECT_EQ(request.header("authorization"), std::string("Bearer ") + kAccessToken);
            EXPECT_EQ(request.header("x-vorlan-company-id"), "co-2");
            EXPECT_FALSE(request.has_header("x-unlisted"));
        }
    }
    EXPECT_EQ(server.count("GET", support::kEchoRoute), 1u);
    EXPECT_EQ(plane.count("GET", support::kCompaniesRoute), 4u);  // two resolves and two selects

    app.close_input();
    EXPECT_EQ(app.wait_exit(10s), 0);
    keep_stderr(app);
    EXPECT_EQ(logs.find(kAccessToken), std::string::npos) << logs;
    EXPECT_EQ(logs.find(kRefreshToken), std::string::npos) << logs;
}

}  // namespace
