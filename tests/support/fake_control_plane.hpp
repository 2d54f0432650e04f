#pragma once
// The fake issuer grown into a fake control plane: the company endpoints, userinfo, the
// GitHub install target, the checkout binding resolve, and two routes for the request
// proxy (an echo of what arrived and a body of any size).
//
//   support::FakeHttpsServer server;
//   support::FakeControlPlane cp(server);
//   cp.companies(200, R"({"ok":true,"companies":[...]})");
//   cp.sized_body(16 << 20);        // GET /sized answers that many bytes
#include "support/fake_https_server.hpp"
#include "zorva/base/json.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace support {

inline constexpr std::string_view kCompaniesRoute = "/api/vorlan-auth/zorva/companies";
inline constexpr std::string_view kDefaultCompanyRoute = "/api/vorlan-auth/zorva/companies/default";
inline constexpr std::string_view kUserinfoRoute = "/api/vorlan-auth/oauth2/userinfo";
inline constexpr std::string_view kInstallTargetRoute = "/api/vorlan-auth/github/install-target";
inline constexpr std::string_view kCheckoutResolveRoute = "/client/checkouts/resolve";
inline constexpr std::string_view kAdmissionRoute = "/client/execution/admission";
inline constexpr std::string_view kReportRoute = "/client/execution/report";
inline constexpr std::string_view kEchoRoute = "/echo";
inline constexpr std::string_view kSizedRoute = "/sized";

// {"companyId":id,"name":name,"role":"owner"} entries of a list reply.
[[nodiscard]] std::string companies_json(const std::vector<std::string>& ids);
[[nodiscard]] std::string company_json(std::string_view id);

class FakeControlPlane {
public:
    explicit FakeControlPlane(FakeHttpsServer& server);

    void companies(int status, std::string body) { reply("GET", kCompaniesRoute, status, std::move(body)); }
    void default_company(int status, std::string body) { reply("POST", kDefaultCompanyRoute, status, std::move(body)); }
    void userinfo(int status, std::string body) { reply("GET", kUserinfoRoute, status, std::move(body)); }
    void install_target(int status, std::string body) { reply("GET", kInstallTargetRoute, status, std::move(body)); }
    // POST /client/checkouts/resolve: a ready binding of exactly the project, device and
    // repository handle asked about, or {"status":"unavailable"}.
    void checkout_bindings(bool ready = true);
    // POST /client/execution/admission answers `body` with `status`.
    void admission(int status, std::string body) { reply("POST", kAdmissionRoute, status, std::move(body)); }
    // POST /client/execution/report: the verdict scripted for the reported receipt id (the
    // body's receipt.receiptId), else `otherwise`. Accept echoes the receipt and lane ids;
    // OtherLane echoes the receipt id with another lane; Fail answers 500, Redirect 301,
    // Garbage a body that is no reply.
    enum class Verdict { Accept, Refuse, Fail, OtherLane, Redirect, Garbage };
    void report_verdicts(std::map<std::string, Verdict> by_receipt, Verdict otherwise = Verdict::Accept);
    // GET and POST /sized answer `size` bytes of 'x' with `status`.
    void sized_body(std::size_t size, int status = 200);

    // The receipts POSTed to the report route so far, in the order they came.
    [[nodiscard]] std::vector<base::json::Value> reported_receipts() const;

    [[nodiscard]] std::size_t count(std::string_view method, std::string_view path) const {
        return server_.count(method, path);
    }

    // Runs HOOK on the server's thread when a request of a route this class answers with
    // a handler (the checkout resolve, the report, the echo and sized routes) arrives,
    // before it is answered: a test can change the world while a request is in flight.
    void on_request(std::string_view method, std::string_view path, std::function<void(const FakeRequest&)> hook);

private:
    struct Hooks {
        std::mutex mutex;
        std::map<std::string, std::function<void(const FakeRequest&)>> by_route;  // "METHOD path"
    };
    void reply(std::string method, std::string_view path, int status, std::string body);
    void route(std::string method, std::string_view path, FakeHttpsServer::Handler handler);
    FakeHttpsServer& server_;
    std::shared_ptr<Hooks> hooks_ = std::make_shared<Hooks>();
};

}  // namespace support
