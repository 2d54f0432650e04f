/*
 * Finds the account's companies and stores which one is active. Both entry coroutines take the
 * auth operation, refresh the session, fetch the list with its access token, settle on an id, save
 * it and only then answer with JSON. native_companies_resolve chooses the id itself and asks for a
 * default company when the list is empty, while native_company_select accepts only an id found in
 * the freshly fetched list. The held operation is a local of each coroutine, so it covers
 * everything from the refresh to the save.
 */
#include "zorva/control_plane/companies.hpp"

#include "zorva/auth/session.hpp"
#include "zorva/auth/sign_in.hpp"
#include "zorva/base/json_record.hpp"
#include "zorva/base/runtime.hpp"
#include "zorva/control_plane/client.hpp"

namespace control_plane {

namespace json = base::json;

// The pointer parameter is unnamed and never read; its type alone selects this record among the
// overloads.
constexpr auto json_record(const NativeCompany*) {
    using R = NativeCompany;
    return json::record<R>("struct NativeCompany", json::field("companyId", &R::company_id),
                           json::field("name", &R::name), json::field("role", &R::role));
}

namespace {

using auth::AuthError;

struct CompaniesResponse {
    // Starts as false, so a reply has to say ok explicitly before its companies are used.
    bool ok = false;
    std::vector<NativeCompany> companies;
};

constexpr auto json_record(const CompaniesResponse*) {
    // Unknown members are ignored, so the server can add some to the reply without making it
    // unreadable here.
    return json::record<CompaniesResponse>("struct CompaniesResponse", json::field("ok", &CompaniesResponse::ok),
                                           json::field("companies", &CompaniesResponse::companies))
        .with({.unknown_fields = json::UnknownFields::Ignore});
}

struct DefaultCompanyResponse {
    bool ok = false;
    NativeCompany company;
};

constexpr auto json_record(const DefaultCompanyResponse*) {
    using R = DefaultCompanyResponse;
    return json::record<R>("struct DefaultCompanyResponse", json::field("ok", &R::ok),
                           json::field("company", &R::company))
        .with({.unknown_fields = json::UnknownFields::Ignore});
}

// Makes no copy: the view is good only while the bytes behind it are, which is why the readers
// below parse it before they return.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Keeps a refused token apart from other failures: Unauthorized becomes SessionUnavailable, and
// the remaining kinds become CompanyUnavailable.
AuthError company_fetch_error(const ControlPlaneError& error) {
    return error.kind == ControlPlaneError::Kind::Unauthorized ? AuthError::SessionUnavailable
                                                               : AuthError::CompanyUnavailable;
}

}  // namespace

json::Status decode_json(const json::Value& value, NativeCompany& out) { return json::read_record(value, out); }

// All or nothing: one company with an invalid id refuses the whole list. An empty list with ok set
// to true is a success, and native_companies_resolve relies on that to ask for the default
// company.
base::Result<std::vector<NativeCompany>, AuthError> read_companies_response(std::span<const std::uint8_t> body) {
    auto reply = json::parse_as<CompaniesResponse>(as_text(body));
    if (!reply || !reply->ok) return base::fail(AuthError::CompanyUnavailable);
    for (const NativeCompany& company : reply->companies)
        if (!is_valid_identifier(company.company_id)) return base::fail(AuthError::CompanyUnavailable);
    return std::move(reply->companies);
}

// The id is checked here as in the list reader, since native_companies_resolve adds this company
// to the list and may save its id as the active one.
base::Result<NativeCompany, AuthError> read_default_company_response(std::span<const std::uint8_t> body) {
    auto reply = json::parse_as<DefaultCompanyResponse>(as_text(body));
    if (!reply || !reply->ok || !is_valid_identifier(reply->company.company_id))
        return base::fail(AuthError::CompanyUnavailable);
    return std::move(reply->company);
}

// Keeps the stored choice while it is still listed, else falls back to the first company. With the
// list a, b, c, a stored b gives b, while a stored x or none gives a; an empty list gives nullopt.
// The result is a copy and does not depend on the list afterwards.
std::optional<std::string> choose_active_company(std::optional<std::string_view> stored,
                                                 const std::vector<NativeCompany>& companies) {
    if (companies.empty()) return std::nullopt;
    if (stored)
        for (const NativeCompany& company : companies)
            if (company.company_id == *stored) return company.company_id;
    return companies.front().company_id;
}

// By hand: the status word of a ready selection beside the chosen company and the list.
std::string company_selection_reply(std::string_view active_company_id, const std::vector<NativeCompany>& companies) {
    json::Writer w;
    w.begin_object().member("status", "ready").member("activeCompanyId", active_company_id).key("companies");
    json::write_value(w, companies);
    w.end_object();
    return std::move(w).take();
}

// Returned as a success value by both entry coroutines when the refresh works but finds no
// session, so the caller sees a status and not a rejection.
std::string account_required_reply() { return R"({"status":"account_required"})"; }

boost::asio::awaitable<base::Result<std::vector<NativeCompany>, AuthError>> fetch_companies(
    auth::NativeAuthRuntime& rt, std::string_view access_token) {
    auto body = co_await get_control_plane(*rt.async, rt.http, rt.issuer, kCompaniesPath, access_token, std::nullopt,
                                           kCompanyBodyLimit);
    // Only a failed request is mapped here; a reply that arrives but cannot be used is turned into
    // CompanyUnavailable by read_companies_response.
    if (!body) co_return base::fail(company_fetch_error(body.error()));
    co_return read_companies_response(body->view());  // the body is wiped as it goes
}

// The POST counterpart of fetch_companies. It puts its request together by hand, with the
// authorization, content-type and trace headers, and sends it under the same reply limit.
boost::asio::awaitable<base::Result<NativeCompany, AuthError>> fetch_default_company(auth::NativeAuthRuntime& rt,
                                                                                     std::string_view access_token) {
    net::HttpRequest request;
    request.method = "POST";
    request.url = base::SecureString(compose_url(rt.issuer, kDefaultCompanyPath));
    // The header value is built inside a SecureString, so the token is not copied into an ordinary
    // string on the way; a token abc gives "Bearer abc".
    base::SecureString bearer("Bearer ");
    bearer.append(access_token);
    request.headers.push_back(net::HttpHeader{"authorization", std::move(bearer)});
    request.headers.push_back(net::HttpHeader{"content-type", base::SecureString("application/json")});
    add_traceparent_header(request);
    // The route takes no input from here, so the body is an empty JSON object that agrees with the
    // content-type header.
    request.body = base::SecureString("{}");
    auto body = co_await send_control_plane_request(*rt.async, rt.http, std::move(request), kCompanyBodyLimit);
    if (!body) co_return base::fail(company_fetch_error(body.error()));
    co_return read_default_company_response(body->view());
}

boost::asio::awaitable<base::Result<std::string, AuthError>> native_companies_resolve(auth::AuthRuntimeHandle rt) {
    // Taken before the session is read and kept in a local until the coroutine ends, so the later
    // save still belongs to the same operation. Narrowing its scope would leave the fetch and the
    // save outside it.
    auto held = co_await auth::take_auth_operation(*rt);
    if (!held) co_return base::fail(held.error());
    auto session = co_await auth::refresh_native_session(*rt, false);
    if (!session) co_return base::fail(session.error());
    if (!*session) co_return account_required_reply();
    // Refers into session, which therefore has to stay in place until the last use of stored.
    auth::StoredNativeSession& stored = **session;

    auto companies = co_await fetch_companies(*rt, stored.access_token.view());
    if (!companies) co_return base::fail(companies.error());
    // After this block the list has at least one entry, so the choice below has something to fall
    // back on and the reply names the default company too.
    if (companies->empty()) {
        auto fallback = co_await fetch_default_company(*rt, stored.access_token.view());
        if (!fallback) co_return base::fail(fallback.error());
        companies->push_back(std::move(*fallback));
    }
    std::optional<std::string_view> current;
    if (stored.active_company_id) current = *stored.active_company_id;
    // chosen owns its text, so it stays valid even if set_active_company changes the stored id
    // that current views.
    std::optional<std::string> chosen = choose_active_company(current, *companies);
    if (!chosen) co_return base::fail(AuthError::CompanyUnavailable);
    // Saved before the reply is built, so a failed save is reported as an error and no company is
    // announced as active without being stored.
    auto saved = auth::set_active_company(*rt, stored, *chosen);
    if (!saved) co_return base::fail(saved.error());
    co_return company_selection_reply(*chosen, *companies);
}

boost::asio::awaitable<base::Result<std::string, AuthError>> native_company_select(auth::AuthRuntimeHandle rt,
                                                                                  std::string company_id) {
    // Checked first because it costs nothing: a malformed id is refused before the auth operation
    // is taken or a request is sent.
    if (!is_valid_identifier(company_id)) co_return base::fail(AuthError::CompanyUnavailable);
    auto held = co_await auth::take_auth_operation(*rt);
    if (!held) co_return base::fail(held.error());
    auto session = co_await auth::refresh_native_session(*rt, false);
    if (!session) co_return base::fail(session.error());
    if (!*session) co_return account_required_reply();
    auth::StoredNativeSession& stored = **session;

    auto companies = co_await fetch_companies(*rt, stored.access_token.view());
    if (!companies) co_return base::fail(companies.error());
    bool listed = false;
    for (const NativeCompany& company : *companies) listed = listed || company.company_id == company_id;
    // Leaves the stored choice untouched when the id is not in the list. An empty list ends here
    // as well, because this path does not ask for a default company.
    if (!listed) co_return base::fail(AuthError::CompanyUnavailable);
    auto saved = auth::set_active_company(*rt, stored, company_id);
    if (!saved) co_return base::fail(saved.error());
    co_return company_selection_reply(company_id, *companies);
}

}  // namespace control_plane
