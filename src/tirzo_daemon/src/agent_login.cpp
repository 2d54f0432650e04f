/*
 * Turns the JSON of the agent sign-in requests and of the tool's own-sign-in reply into structs,
 * and checks a pasted sign-in code before it is used. Each struct has a json_record that maps its
 * fields to JSON keys; decode_json reads a parsed value through that map, and
 * write_own_sign_in_status writes the reply through the same one. Nothing is kept between calls,
 * so the functions can be used in any order.
 */
#include "zorva/tirzo_daemon/agent_login.hpp"

#include "zorva/base/json_record.hpp"
#include "zorva/base/text.hpp"

namespace tirzo_daemon {
namespace {

constexpr std::size_t kMaxCodeCharacters = 2048;
// Given to the two reply structs and not to the requests, so a field the reply has beyond the ones
// named here is passed over instead of failing the read.
constexpr base::json::RecordPolicy kReplyPolicy{base::json::UnknownFields::Ignore, true};

}  // namespace

namespace bj = base::json;

constexpr auto json_record(const SignInRequest*) {
    return bj::record<SignInRequest>("struct SignInRequest", bj::field("provider", &SignInRequest::provider));
}
constexpr auto json_record(const SignInCodeRequest*) {
    return bj::record<SignInCodeRequest>("struct SignInCodeRequest",
                                         bj::field("signInId", &SignInCodeRequest::signInId),
                                         bj::field("code", &SignInCodeRequest::code));
}
constexpr auto json_record(const SignInCancelRequest*) {
    return bj::record<SignInCancelRequest>("struct SignInCancelRequest",
                                           bj::field("signInId", &SignInCancelRequest::signInId));
}
constexpr auto json_record(const SignOutRequest*) {
    return bj::record<SignOutRequest>("struct SignOutRequest", bj::field("provider", &SignOutRequest::provider));
}
constexpr auto json_record(const OwnSignIn*) {
    return bj::record<OwnSignIn>("struct OwnSignIn", bj::field("signedIn", &OwnSignIn::signedIn)).with(kReplyPolicy);
}
constexpr auto json_record(const OwnSignInStatusReply*) {
    return bj::record<OwnSignInStatusReply>("struct OwnSignInStatusReply",
                                            bj::field("claude", &OwnSignInStatusReply::claude),
                                            bj::field("codex", &OwnSignInStatusReply::codex))
        .with(kReplyPolicy);
}

bj::Status decode_json(const bj::Value& v, SignInRequest& out) { return bj::read_record(v, out); }
bj::Status decode_json(const bj::Value& v, SignInCodeRequest& out) { return bj::read_record(v, out); }
bj::Status decode_json(const bj::Value& v, SignInCancelRequest& out) { return bj::read_record(v, out); }
bj::Status decode_json(const bj::Value& v, SignOutRequest& out) { return bj::read_record(v, out); }
bj::Status decode_json(const bj::Value& v, OwnSignIn& out) { return bj::read_record(v, out); }
bj::Status decode_json(const bj::Value& v, OwnSignInStatusReply& out) { return bj::read_record(v, out); }

std::string write_own_sign_in_status(const OwnSignInStatusReply& reply) { return bj::to_json(reply); }

base::Result<std::string, base::CommandError> check_sign_in_code(std::string_view code) {
    auto refused = [] {
        return base::fail(base::command_error(
            "invalid", "That code couldn't be used. Paste the code the sign-in page shows."));
    };
    // The code comes from a JSON string, so it is UTF-8.
    std::string_view trimmed = base::trim_white_space(code);
    // The limit counts characters, not bytes: 2048 two-byte letters take 4096 bytes and still
    // pass, one more is refused. A code of white space alone is empty after the trim and gets the
    // same refusal.
    if (trimmed.empty() || base::scalar_count(trimmed) > kMaxCodeCharacters) return refused();
    // White space at the ends is gone by now, so a line break found here sits inside the code, and
    // the code is refused.
    for (std::string_view rest = trimmed; !rest.empty();) {
        auto step = base::decode_scalar(rest);
        if (base::is_control(step.scalar)) return refused();
        rest.remove_prefix(step.length);
    }
    // A copy, because trimmed still points into the caller's text.
    return std::string(trimmed);
}

}  // namespace tirzo_daemon
