#pragma once
// The fake issuer grown into a fake control plane: the company endpoints, userinfo, the
// GitHub install target, the checkout binding resolve, the four defect routes of the
// resolving agent, and two routes for the request proxy (an echo of what arrived and a
// body of any size).
//
//   support::FakeHttpsServer server;
//   support::FakeControlPlane cp(server);
//   cp.companies(200, R"({"ok":true,"companies":[...]})");
//   cp.sized_body(16 << 20);        // GET /sized answers that many bytes
//   cp.defect_answers(support::kDefectsGetRoute, {support::DefectAnswer::ok(details),
//                                                 support::DefectAnswer::refuse("defect_gone", "Gone.")});
//   auto sent = cp.bodies("POST", support::kDefectsResultRoute);   // what arrived, in order
#include "support/fake_https_server.hpp"
#include "zorva/base/json.hpp"

#include <chrono>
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
inline constexpr std::string_view kDefectsListRoute = "/defects/list";
inline constexpr std::string_view kDefectsGetRoute = "/defects/get";
inline constexpr std::string_view kDefectsResultRoute = "/defects/result";
inline constexpr std::string_view kDefectsDismissRoute = "/defects/dismiss";
inline constexpr std::string_view kEchoRoute = "/echo";
inline constexpr std::string_view kSizedRoute = "/sized";

// {"companyId":id,"name":name,"role":"owner"} entries of a list reply.
[[nodiscard]] std::string companies_json(const std::vector<std::string>& ids);
[[nodiscard]] std::string company_json(std::string_view id);

// One answer of a defect route.
struct DefectAnswer {
    enum class Kind { Ok, Refuse, TransportFailure, NotJson, Oversized };
    Kind kind = Kind::Ok;
    int status = 200;
    std::string body;
    // How long the route waits before it answers: a slow control plane.
    std::chrono::milliseconds delay{0};

    // `body` with a 2xx status.
    static DefectAnswer ok(std::string body, int status = 200) { return {Kind::Ok, status, std::move(body)}; }
    // {"ok":false,"code":code,"message":message} with a 4xx status.
    static DefectAnswer refuse(std::string_view code, std::string_view message, int status = 409);
    // Headers and part of a body promised longer, then the connection closes.
    static DefectAnswer transport_failure() { return {Kind::TransportFailure, 200, R"({"defects":[)"}; }
    // A 2xx body that does not read as JSON.
    static DefectAnswer not_json() { return {Kind::NotJson, 200, "{\"defects\": [ not json"}; }
    // A 2xx JSON text one byte beyond LIMIT (the client's body limit of the defect routes).
    static DefectAnswer oversized(std::size_t limit);
};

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
    // POST on a defect route (kDefects...Route) answers these in turn, the last one repeated;
    // until scripted, a route answers {"ok":true}. A hook set with on_request runs first.
    void defect_answers(std::string_view path, std::vector<DefectAnswer> answers);
    void defect_answer(std::string_view path, DefectAnswer answer) { defect_answers(path, {std::move(answer)}); }
    // GET and POST /sized answer `size` bytes of 'x' with `status`.
    void sized_body(std::size_t size, int status = 200);

    // The receipts POSTed to the report route so far, in the order they came.
    [[nodiscard]] std::vector<base::json::Value> reported_receipts() const;

    [[nodiscard]] std::size_t count(std::string_view method, std::string_view path) const {
        return server_.count(method, path);
    }

    // The bodies of the requests of that route that arrived, in their order.
    [[nodiscard]] std::vector<std::string> bodies(std::string_view method, std::string_view path) const;

    // Runs HOOK on the server's thread when a request of a route this class answers with
    // a handler (the checkout resolve, the report, the defect routes, the echo and sized
    // routes) arrives, before it is answered: a test can change the world (a stored record,
    // a worktree) while a request is in flight.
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
