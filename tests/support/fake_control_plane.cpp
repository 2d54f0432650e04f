/*
 * Gives a test HTTPS server the answers of a control plane: an echo, bodies of a chosen size,
 * queued defect answers, checkout bindings and report verdicts. The constructor sets up defaults,
 * and later calls register handlers through route(), whose wrapper first runs the hook that
 * on_request() stored for the same method and path. Handlers capture what they need and not this
 * object. bodies() and reported_receipts() read back what the server has recorded.
 */
#include "support/fake_control_plane.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "zorva/base/json.hpp"

namespace support {

// The id goes into the JSON as it is, so it must need no escaping.
std::string company_json(std::string_view id) {
    return fmt::format(R"({{"companyId":"{}","name":"Company {}","role":"owner"}})", id, id);
}

std::string companies_json(const std::vector<std::string>& ids) {
    std::string out = R"({"ok":true,"companies":[)";
    for (size_t i = 0; i < ids.size(); ++i) out += (i ? "," : "") + company_json(ids[i]);
    return out + "]}";
}

// Reports whose body does not parse or has no receipt are left out, so the result can be shorter
// than the list of report requests.
std::vector<base::json::Value> FakeControlPlane::reported_receipts() const {
    std::vector<base::json::Value> out;
    for (const auto& request : server_.requests()) {
        if (request.path != kReportRoute) continue;
        auto body = base::json::parse(request.body);
        if (body && body->find("receipt")) out.push_back(*body->find("receipt"));
    }
    return out;
}

FakeControlPlane::FakeControlPlane(FakeHttpsServer& server) : server_(server) {
    // What arrived, as JSON: method, target, headers in order, body.
    auto echo = [](const FakeRequest& request) {
        base::json::Writer w;
        w.begin_object().member("method", request.method).member("target", request.target).key("headers");
        w.begin_array();
        // Each header is a [name, value] pair rather than an object member, which keeps repeated
        // names and their order. Of the body only the length is echoed.
        for (const auto& [name, value] : request.headers) w.begin_array().value(name).value(value).end_array();
        w.end_array().member("bodyBytes", request.body.size()).end_object();
        return FakeReply{200, std::move(w).take(), {{"Content-Type", "application/json"}}};
    };
    route("GET", kEchoRoute, echo);
    route("POST", kEchoRoute, echo);
    sized_body(0);
    for (std::string_view path : {kDefectsListRoute, kDefectsGetRoute, kDefectsResultRoute, kDefectsDismissRoute})
        defect_answer(path, DefectAnswer::ok(R"({"ok":true})"));
}

DefectAnswer DefectAnswer::refuse(std::string_view code, std::string_view message, int status) {
    base::json::Writer w;
    w.begin_object().member("ok", false).member("code", code).member("message", message).end_object();
    return {Kind::Refuse, status, std::move(w).take()};
}

// Valid JSON exactly one byte over the limit, so only its size can be at fault. The opening takes
// 8 bytes and the end 2: a limit of 100 leaves 91 of padding and 101 in all. The limit must be at
// least 9, or the unsigned count wraps.
DefectAnswer DefectAnswer::oversized(std::size_t limit) {
    std::string body = R"({"pad":")";
    body.append(limit + 1 - body.size() - 2, 'x');
    body += "\"}";
    return {Kind::Oversized, 200, std::move(body)};
}

void FakeControlPlane::defect_answers(std::string_view path, std::vector<DefectAnswer> answers) {
    struct Queue {
        std::mutex mutex;
        std::vector<DefectAnswer> answers;
        std::size_t next = 0;
    };
    auto queue = std::make_shared<Queue>();
    queue->answers = std::move(answers);
    // Keeps the list non-empty, since size() - 1 below would wrap for an empty one.
    if (queue->answers.empty()) queue->answers.push_back(DefectAnswer::ok(R"({"ok":true})"));
    route("POST", path, [queue](const FakeRequest&) {
        DefectAnswer answer;
        {
            std::lock_guard lock(queue->mutex);
            // The last answer repeats once the list is used up: with two answers, requests 1, 2
            // and 3 get the first, the second and the second.
            answer = queue->answers[std::min(queue->next, queue->answers.size() - 1)];
            ++queue->next;
        }
        // Sleeps on a copy, after the lock is released, so a slow answer does not hold up another
        // request to the same path.
        std::this_thread::sleep_for(answer.delay);
        FakeReply reply{answer.status, std::move(answer.body), {{"Content-Type", "application/json"}}};
        // Declares 4096 bytes more than the body holds, so a client that goes by the length sees
        // the reply end early.
        if (answer.kind == DefectAnswer::Kind::TransportFailure)
            reply.declared_length = static_cast<long long>(reply.body.size()) + 4096;
        if (answer.kind == DefectAnswer::Kind::NotJson) reply.headers = {{"Content-Type", "text/plain"}};
        return reply;
    });
}

std::vector<std::string> FakeControlPlane::bodies(std::string_view method, std::string_view path) const {
    std::vector<std::string> out;
    for (const FakeRequest& request : server_.requests())
        if (request.method == method && request.path == path) out.push_back(request.body);
    return out;
}

void FakeControlPlane::checkout_bindings(bool ready) {
    route("POST", kCheckoutResolveRoute, [ready](const FakeRequest& request) {
        auto asked = base::json::parse(request.body);
        if (!ready || !asked || !asked->is_object()) return FakeReply{200, R"({"status":"unavailable"})"};
        // A field that is missing or not a string comes back as an empty string, and the answer
        // still says ready.
        auto text = [&](std::string_view key) {
            const base::json::Value* v = asked->find(key);
            return v && v->is_string() ? v->as_string() : std::string();
        };
        base::json::Writer w;
        w.begin_object()
            .member("status", "ready")
            .member("projectId", text("projectId"))
            .member("deviceId", text("deviceId"))
            .member("repositoryHandleId", text("repositoryHandleId"))
            .member("connectionId", "conn-1")
            .member("githubRepositoryId", uint64_t{4242})
            .end_object();
        return FakeReply{200, std::move(w).take(), {{"Content-Type", "application/json"}}};
    });
}

void FakeControlPlane::report_verdicts(std::map<std::string, Verdict> by_receipt, Verdict otherwise) {
    route("POST", kReportRoute, [by_receipt, otherwise](const FakeRequest& request) {
        std::string receipt_id, lane_id;
        // Both ids stay empty when the body does not parse or lacks them; an empty receipt id gets
        // the fallback verdict unless the map has an entry for it.
        if (auto body = base::json::parse(request.body); body && body->find("receipt")) {
            const base::json::Value* r = body->find("receipt");
            if (const base::json::Value* v = r->find("receiptId"); v && v->is_string()) receipt_id = v->as_string();
            if (const base::json::Value* v = r->find("laneId"); v && v->is_string()) lane_id = v->as_string();
        }
        auto it = by_receipt.find(receipt_id);
        Verdict verdict = it == by_receipt.end() ? otherwise : it->second;
        base::json::Writer w;
        switch (verdict) {
            case Verdict::Accept:
            case Verdict::OtherLane:
                // OtherLane differs from Accept in the lane id alone, so a client notices only if
                // it compares that with the lane it reported.
                w.begin_object()
                    .member("receiptId", receipt_id)
                    .member("laneId", verdict == Verdict::Accept ? lane_id : "lln_" + std::string(32, 'f'))
                    .member("status", "accepted")
                    .end_object();
                break;
            case Verdict::Refuse:
                w.begin_object()
                    .member("status", "rejected")
                    .member("reasonCode", "receipt_refused")
                    .member("safeMessage", "Refused\tfor\ntesting")
                    .end_object();
                break;
            case Verdict::Fail: return FakeReply{500, "{}"};
            case Verdict::Redirect: return FakeReply{301, "", {{"Location", "/client/execution/report2"}}};
            // Says accepted, but without the receipt and lane ids that the Accept answer carries.
            case Verdict::Garbage: return FakeReply{200, R"({"status":"accepted"})"};
        }
        return FakeReply{200, std::move(w).take(), {{"Content-Type", "application/json"}}};
    });
}

void FakeControlPlane::sized_body(std::size_t size, int status) {
    auto body = std::make_shared<std::string>(size, 'x');
    auto handler = [body, status](const FakeRequest&) { return FakeReply{status, *body}; };
    route("GET", kSizedRoute, handler);
    route("POST", kSizedRoute, handler);
}

void FakeControlPlane::on_request(std::string_view method, std::string_view path,
                                  std::function<void(const FakeRequest&)> hook) {
    std::lock_guard lock(hooks_->mutex);
    hooks_->by_route[fmt::format("{} {}", method, path)] = std::move(hook);
}

void FakeControlPlane::route(std::string method, std::string_view path, FakeHttpsServer::Handler handler) {
    // Built before method is moved into the server call below.
    const std::string key = fmt::format("{} {}", method, path);
    server_.route(std::move(method), std::string(path),
                  [hooks = hooks_, key, handler = std::move(handler)](const FakeRequest& request) {
                      std::function<void(const FakeRequest&)> hook;
                      {
                          // The hook is looked up per request, so it may be set after the route.
                          // It is copied out and run without the lock, so it can call on_request()
                          // itself or wait without blocking other routes.
                          std::lock_guard lock(hooks->mutex);
                          if (auto found = hooks->by_route.find(key); found != hooks->by_route.end()) hook = found->second;
                      }
                      if (hook) hook(request);
                      return handler(request);
                  });
}

// Goes to the server's script and not through route(), so the hook wrapper is not part of this
// answer.
void FakeControlPlane::reply(std::string method, std::string_view path, int status, std::string body) {
    server_.script(std::move(method), std::string(path), {FakeReply{status, std::move(body)}});
}

}  // namespace support
