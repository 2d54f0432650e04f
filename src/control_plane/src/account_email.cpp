/*
 * Answers with the signed-in account's email as JSON text. It looks in the stored id token first,
 * then in a cache on the runtime, and asks the userinfo endpoint only when both have nothing. The
 * cache holds a single subject and email pair and is filled only from a userinfo reply. A missing
 * session or email gives the text null, while a failed hold or refresh is returned as an error.
 */
#include "zorva/control_plane/account_email.hpp"

#include "zorva/auth/id_token.hpp"
#include "zorva/auth/session.hpp"
#include "zorva/auth/sign_in.hpp"
#include "zorva/base/json.hpp"
#include "zorva/control_plane/client.hpp"

namespace control_plane {
namespace {

std::optional<std::string> cached_email(auth::NativeAuthRuntime& rt, std::string_view subject) {
    auto cache = rt.account_email_cache.lock();
    if (!cache) return std::nullopt;  // a failed holder: treated as empty
    const auto& entry = **cache;
    // The subject has to match, so an email remembered for one account is not given for another.
    if (entry && entry->first == subject) return entry->second;
    return std::nullopt;
}

void remember_email(auth::NativeAuthRuntime& rt, std::string_view subject, const std::string& email) {
    auto cache = rt.account_email_cache.lock();
    if (!cache) return;  // a failed holder: left unwritten
    **cache = std::pair<std::string, std::string>(std::string(subject), email);
}

std::string email_reply(const std::optional<std::string>& email) {
    if (!email) return "null";
    std::string out;
    base::json::write_string(out, *email);
    return out;
}

}  // namespace

boost::asio::awaitable<base::Result<std::string, auth::AuthError>> native_auth_account_email(
    auth::AuthRuntimeHandle rt) {
    // Held until the coroutine ends, so it also covers the userinfo request and the cache write.
    auto held = co_await auth::take_auth_operation(*rt);
    if (!held) co_return base::fail(held.error());
    auto session = co_await auth::refresh_native_session(*rt, false);
    if (!session) co_return base::fail(session.error());
    if (!*session) co_return email_reply(std::nullopt);
    const auth::StoredNativeSession& stored = **session;

    if (auto claimed = auth::id_token_email(stored.id_token.view())) co_return email_reply(claimed);
    if (auto cached = cached_email(*rt, stored.subject.view())) co_return email_reply(cached);

    auto body = co_await get_control_plane(*rt->async, rt->http, rt->issuer, kUserinfoPath,
                                           stored.access_token.view(), std::nullopt, kUserinfoBodyLimit);
    // A failed request is answered as null, not as an error, and nothing is cached, so a later
    // call can ask again.
    if (!body) co_return email_reply(std::nullopt);
    std::optional<std::string> found = auth::userinfo_email(body->view(), stored.subject.view());
    if (found) remember_email(*rt, stored.subject.view(), *found);
    co_return email_reply(found);
}

}  // namespace control_plane
