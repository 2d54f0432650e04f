#include "zorva/tirzo_daemon/agent_login.hpp"

#include "zorva/base/json.hpp"
#include "zorva/base/text.hpp"

namespace tirzo_daemon {
namespace {

constexpr std::size_t kMaxCodeCharacters = 2048;
constexpr base::json::RecordPolicy kReplyPolicy{base::json::UnknownFields::Ignore, true};

void write_own(base::json::Writer& writer, std::string_view key, const OwnSignIn& own) {
    writer.key(key).begin_object().member("signedIn", own.signedIn).end_object();
}

}  // namespace

base::json::Status decode_json(const base::json::Value& v, SignInRequest& out) {
    return base::json::Record("struct SignInRequest").field("provider", out.provider).decode(v);
}
base::json::Status decode_json(const base::json::Value& v, SignInCodeRequest& out) {
    return base::json::Record("struct SignInCodeRequest")
        .field("signInId", out.signInId)
        .field("code", out.code)
        .decode(v);
}
base::json::Status decode_json(const base::json::Value& v, SignInCancelRequest& out) {
    return base::json::Record("struct SignInCancelRequest").field("signInId", out.signInId).decode(v);
}
base::json::Status decode_json(const base::json::Value& v, SignOutRequest& out) {
    return base::json::Record("struct SignOutRequest").field("provider", out.provider).decode(v);
}

base::json::Status decode_json(const base::json::Value& v, OwnSignIn& out) {
    return base::json::Record("struct OwnSignIn", kReplyPolicy).field("signedIn", out.signedIn).decode(v);
}
base::json::Status decode_json(const base::json::Value& v, OwnSignInStatusReply& out) {
    return base::json::Record("struct OwnSignInStatusReply", kReplyPolicy)
        .field("claude", out.claude)
        .field("codex", out.codex)
        .decode(v);
}

std::string write_own_sign_in_status(const OwnSignInStatusReply& reply) {
    base::json::Writer writer;
    writer.begin_object();
    write_own(writer, "claude", reply.claude);
    write_own(writer, "codex", reply.codex);
    writer.end_object();
    return std::move(writer).take();
}

base::Result<std::string, base::CommandError> check_sign_in_code(std::string_view code) {
    auto refused = [] {
        return base::fail(base::command_error(
            "invalid", "That code couldn't be used. Paste the code the sign-in page shows."));
    };
    // The code comes from a JSON string, so it is UTF-8.
    std::string_view trimmed = base::trim_white_space(code);
    if (trimmed.empty() || base::scalar_count(trimmed) > kMaxCodeCharacters) return refused();
    for (std::string_view rest = trimmed; !rest.empty();) {
        auto step = base::decode_scalar(rest);
        if (base::is_control(step.scalar)) return refused();
        rest.remove_prefix(step.length);
    }
    return std::string(trimmed);
}

}  // namespace tirzo_daemon
