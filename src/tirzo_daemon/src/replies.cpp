/*
 * Turns the text printed by the runtime's command-line tool into typed replies or a CommandError,
 * and writes some of those replies back out as JSON. read_envelope checks the text and splits on
 * its "ok" member: true hands back the whole parsed object, false becomes an error. That object
 * can then be read by a decode_json overload, which follows the json_record of its type.
 * check_reachable works on an EnsuredWire already filled in.
 */
#include "zorva/tirzo_daemon/replies.hpp"

#include "zorva/base/json_record.hpp"
#include "zorva/base/text.hpp"
#include "zorva/tirzo_daemon/endpoint.hpp"

namespace tirzo_daemon {
namespace {

// Ignoring unknown members matters here: a successful reply still carries "ok", which none of
// these records names.
constexpr base::json::RecordPolicy kReplyPolicy{base::json::UnknownFields::Ignore, true};
constexpr std::string_view kNoReason = "Vorlan's agent runtime couldn't start, and didn't say why.";

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

}  // namespace

CommandError unreadable_reply_error() {
    return base::command_error("start_failed",
                               "Vorlan's agent runtime gave an answer the app couldn't read. Run \"vorlan setup "
                               "runtime\" to set it up again.");
}

CommandError unreachable_daemon_error() {
    return base::command_error("start_failed",
                               "Vorlan's agent runtime started somewhere the app won't connect to. Run \"vorlan setup "
                               "runtime\" to set it up again.");
}

namespace bj = base::json;

// The pointer is never read; its type alone picks the overload. The quoted names are the members
// looked up in the JSON, so renaming one changes what is understood.
constexpr auto json_record(const EnsuredWire*) {
    using R = EnsuredWire;
    return bj::record<R>("struct EnsuredWire", bj::field("listen", &R::listen), bj::field("password", &R::password),
                         bj::field("startedAt", &R::startedAt), bj::field("started", &R::started),
                         bj::field("executionMode", &R::executionMode), bj::field("clients", &R::clients),
                         bj::field("notice", &R::notice), bj::field("warning", &R::warning))
        .with(kReplyPolicy);
}
// The page is given an absent start time as no member at all.
constexpr auto json_record(const Status*) {
    return bj::record<Status>("struct Status", bj::field("running", &Status::running),
                              bj::field("executionMode", &Status::executionMode),
                              bj::field("startedAt", &Status::startedAt).omit_empty())
        .with(kReplyPolicy);
}
constexpr auto json_record(const Stopped*) {
    return bj::record<Stopped>("struct Stopped", bj::field("stopped", &Stopped::stopped)).with(kReplyPolicy);
}
constexpr auto json_record(const ModeReply*) {
    return bj::record<ModeReply>("struct ModeReply", bj::field("executionMode", &ModeReply::executionMode),
                                 bj::field("chosen", &ModeReply::chosen))
        .with(kReplyPolicy);
}
constexpr auto json_record(const ForgottenReply*) {
    return bj::record<ForgottenReply>("struct ForgottenReply", bj::field("forgotten", &ForgottenReply::forgotten))
        .with(kReplyPolicy);
}

// EnsuredWire carries the password and is only read here: it has no write_json below, unlike the
// other four types.
bj::Status decode_json(const bj::Value& v, EnsuredWire& out) { return bj::read_record(v, out); }
bj::Status decode_json(const bj::Value& v, Status& out) { return bj::read_record(v, out); }
bj::Status decode_json(const bj::Value& v, Stopped& out) { return bj::read_record(v, out); }
bj::Status decode_json(const bj::Value& v, ModeReply& out) { return bj::read_record(v, out); }
bj::Status decode_json(const bj::Value& v, ForgottenReply& out) { return bj::read_record(v, out); }

void write_json(bj::Writer& w, const Status& r) { bj::write_record(w, r); }
void write_json(bj::Writer& w, const Stopped& r) { bj::write_record(w, r); }
void write_json(bj::Writer& w, const ModeReply& r) { bj::write_record(w, r); }
void write_json(bj::Writer& w, const ForgottenReply& r) { bj::write_record(w, r); }

namespace detail {

// ACCEPTED lists the failure codes that may pass through unchanged; FALLBACK stands in for a
// missing, non-string or unlisted one. The message is not matched against a list, only trimmed.
base::Result<base::json::Value, CommandError> read_envelope(std::string_view output,
                                                            std::span<const std::string_view> accepted,
                                                            std::string_view fallback, bool lifecycle_run) {
    if (!base::is_valid_utf8(output)) return base::fail(unreadable_reply_error());
    std::string_view text = base::trim_white_space(output);
    if (text.empty()) return base::fail(unreadable_reply_error());
    auto parsed = base::json::parse(text);
    if (!parsed || !parsed->is_object()) return base::fail(unreadable_reply_error());
    const base::json::Value* ok = parsed->find("ok");
    // Only a real JSON boolean counts: 1 or "true" makes the reply unreadable rather than a
    // success.
    if (!ok || !ok->is_bool()) return base::fail(unreadable_reply_error());
    if (ok->as_bool()) return std::move(*parsed);

    std::string code(fallback);
    if (const base::json::Value* given = parsed->find("code"); given && given->is_string()) {
        for (std::string_view known : accepted)
            if (given->as_string() == known) code = known;
    }
    std::string message(kNoReason);
    if (const base::json::Value* given = parsed->find("message"); given && given->is_string()) {
        std::string_view trimmed = base::trim_white_space(given->as_string());
        if (!trimmed.empty()) message = trimmed;
    }
    // In a lifecycle run, "mode_refused" with an "executionMode" of null becomes "mode_unchosen";
    // a missing member or a string leaves it as it is. This works on the filtered code, so
    // "mode_refused" must be in ACCEPTED or be the fallback, while "mode_unchosen" need not be
    // listed.
    if (lifecycle_run && code == "mode_refused") {
        const base::json::Value* mode = parsed->find("executionMode");
        if (mode && mode->is_null()) code = "mode_unchosen";
    }
    return base::fail(base::command_error(code, message));
}

// Blank texts are cleared first, so the reply may be changed even when the check then fails.
base::Result<void, CommandError> check_reachable(EnsuredWire& reply) {
    auto blank = [](const std::optional<std::string>& text) {
        return text && base::trim_white_space(*text).empty();
    };
    if (blank(reply.notice)) reply.notice.reset();
    if (blank(reply.warning)) reply.warning.reset();
    // The parsed address is dropped; only whether it parses matters here. A "clients" of "run/x"
    // fails for want of a leading slash.
    if (!parse_loopback_listen(reply.listen) || reply.password.empty() ||
        !is_absolute(reply.clients))
        return base::fail(unreachable_daemon_error());
    return {};
}

}  // namespace detail
}  // namespace tirzo_daemon
