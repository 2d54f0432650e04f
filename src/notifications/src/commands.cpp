/*
 * Registers the notification commands and supplies their bodies. The bodies that touch metadata
 * lock the broker state, take the identity, then the store, and hand over to the custody
 * functions, whose errors leave here as text codes. The activation commands finish their broker
 * step first and touch the queue only when it succeeded. Commands about showing or resolving a
 * notification run their checks and then give a fixed answer. The erase path and the hooks also
 * empty the activation queue or offer a way to do so.
 */
#include "zorva/notifications/commands.hpp"

#include <optional>
#include <string>
#include <vector>

#include "zorva/base/clock.hpp"
#include "zorva/base/json_record.hpp"
#include "zorva/base/rfc3339.hpp"
#include "zorva/broker/command_entry.hpp"
#include "zorva/broker/record_store.hpp"
#include "zorva/notifications/activation.hpp"
#include "zorva/notifications/custody.hpp"

namespace notifications {
namespace {

namespace asio = boost::asio;
namespace json = base::json;
using commands::CommandCall;

// Owned copies of the two refs that together select the stored document and enter each record's
// id.
struct Identity {
    std::string account, device;
};

// The steps every body begins with, under the held lock: the identity, then the store.
base::Result<Identity, std::string> identity_of(broker::BrokerStateGuard& guard) {
    auto identity = broker::broker_identity(*guard, guard->brokerContext.has_value());
    if (!identity) return base::fail(std::string(broker::kBrokerContextUnestablished));
    return Identity{identity->accountRef, identity->deviceRef};
}

// Turns a null store into the Unavailable code, so a caller that gets past this step holds a
// usable pointer. The pointer comes from the guarded state, and the callers here use it while
// their guard is still in scope.
base::Result<storage::LocalStore*, std::string> store_of(broker::BrokerStateGuard& guard) {
    storage::LocalStore* store = broker::record_store(*guard);
    if (!store) return base::fail(std::string(storage::custody_error_code(LocalStoreError::Unavailable)));
    return store;
}

std::string code(LocalStoreError error) { return std::string(storage::custody_error_code(error)); }

// Tells a document that was never saved from a failed load: the first is a success with an empty
// optional and is written as null, the second is an error and never reaches this type.
struct LoadReply {
    std::optional<Metadata> metadata;
};
void write_json(json::Writer& w, const LoadReply& reply) {
    if (reply.metadata) notifications::write_json(w, *reply.metadata);
    else w.null();
}

// Holds a view, not a copy, so the text must live until the reply is written. The bodies here pass
// string literals, which do.
struct Text {
    std::string_view text;
};
void write_json(json::Writer& w, const Text& t) { w.value(t.text); }

struct Flag {
    bool value;
};
void write_json(json::Writer& w, const Flag& f) { w.value(f.value); }

// The guard lives to the end of the body, so the read happens under the broker lock. A caller must
// not already hold that lock.
base::Result<LoadReply, std::string> load_notifications(broker::BrokerStateMutex& state) {
    auto guard = TRY(broker::lock_broker_state(state));
    Identity who = TRY(identity_of(guard));
    storage::LocalStore* store = TRY(store_of(guard));
    auto loaded = load_notification_metadata(*store, who.account, who.device);
    if (!loaded) return base::fail(code(loaded.error()));
    return LoadReply{std::move(*loaded)};
}

bool same_source(const Source& a, const Source& b) {
    // The kinds are compared first because the get below expects b to hold the same alternative as
    // a.
    if (a.kind() != b.kind()) return false;
    if (const auto* turn = std::get_if<TurnSource>(&a.variant)) {
        const auto& other = std::get<TurnSource>(b.variant);
        return turn->turnId == other.turnId && turn->messageRef == other.messageRef;
    }
    return a == b;
}

// Only records the stored document already holds, unchanged but for read, resolved and
// delivery: nothing but this command writes the document, so no record is ever added.
bool sources_held(const std::optional<Metadata>& stored, const Metadata& next) {
    // An empty list passes even with nothing stored. That is how the first document gets in: it
    // can carry preferences and seen ids, but no records.
    if (next.records.empty()) return true;
    if (!stored || stored->records.empty()) return false;
    for (const Record& r : next.records) {
        bool found = false;
        for (const Record& s : stored->records)
            if (s.id == r.id && s.scope == r.scope && s.category == r.category && same_source(s.source, r.source)) {
                found = true;
                break;
            }
        // The search runs from the new document to the stored one, so records may be left out but
        // not brought in. With a and b stored, a document holding b alone passes, and one holding
        // b and c is refused.
        if (!found) return false;
    }
    return true;
}

// Loading, checking and writing share one guard, so no other command here can change the document
// between the check and the write. A failed check is an error with its code, while a stale or
// otherwise unacceptable revision is a success carrying false.
base::Result<Flag, std::string> save_notifications(broker::BrokerStateMutex& state, const SaveRequest& request) {
    auto guard = TRY(broker::lock_broker_state(state));
    Identity who = TRY(identity_of(guard));
    storage::LocalStore* store = TRY(store_of(guard));
    auto stored = load_notification_metadata(*store, who.account, who.device);
    if (!stored) return base::fail(code(stored.error()));
    if (!sources_held(*stored, request.metadata)) return base::fail(std::string(kNotificationSourceUnavailable));
    int64_t now = base::SystemClock::instance().now_millis();
    // A clock set before 1970 gives negative milliseconds; these are raised to 0, so the stamp is
    // then the epoch itself.
    std::string updated_at = base::format_rfc3339_millis(now < 0 ? 0 : now);
    auto saved = save_notification_metadata(*store, who.account, who.device, request, updated_at);
    if (!saved) return base::fail(code(saved.error()));
    return Flag{*saved};
}

// For commands that need an established identity but no stored metadata: it asks for no store, so
// an unavailable store does not make them fail.
base::Result<std::monostate, std::string> require_context(broker::BrokerStateMutex& state) {
    TRY(broker::require_broker_identity(state));
    return std::monostate{};
}

base::Result<Text, std::string> submit_body(broker::BrokerStateMutex& state, const std::string& id) {
    // The shape of the id is checked before the broker lock is taken, so a malformed id is refused
    // with its own code even when no identity is established.
    if (!is_notification_id(id)) return base::fail(std::string(kNotificationIdInvalid));
    // The record is looked up, but this platform delivers nothing whatever is found.
    (void)TRY(load_notifications(state));
    return Text{"unavailable"};
}

// The id is checked for shape and is not looked up, so a well-formed id that no record carries
// gets the same empty answer as a known one.
base::Result<std::monostate, std::string> navigation_body(broker::BrokerStateMutex& state, const std::string& id) {
    if (!is_notification_id(id)) return base::fail(std::string(kNotificationIdInvalid));
    TRY(require_context(state));
    return std::monostate{};
}

// Carries no data, because the reply is the same for each request that could be decoded.
struct SourceResolution {};
void write_json(json::Writer& w, const SourceResolution&) {
    w.begin_object().member("status", "unavailable").member("reason", "recovery_pending").end_object();
}

// Read only for its shape: this platform resolves no source.
struct NotificationSourceRequest {
    std::string sessionId;
    Category category = Category::ReplyStopped;
    Source source;
};

constexpr auto json_record(const NotificationSourceRequest*) {
    using R = NotificationSourceRequest;
    // The body uses none of these fields, but it takes a decoded request, so a category or source
    // that cannot be read stops the command before the body runs.
    return json::record<R>("struct NotificationSourceRequest", json::field("sessionId", &R::sessionId),
                           json::field("category", &R::category, json::read_by(&read_category)),
                           json::field("source", &R::source));
}

// An optional text argument: a missing key and null both mean none.
bool read_optional_text(CommandCall& call, std::string_view key, std::optional<std::string>& out) {
    const json::Value* object = call.payload().object();
    // Only a key absent from a real object is settled here. A payload that is not an object, a
    // null and a value of the wrong type all go on to read_arg, which decides about them.
    if (object && !object->find(key)) {
        out.reset();
        return true;
    }
    return commands::read_arg(call, key, out);
}

// The broker step, then the reply: for a command whose answer needs no further broker work.
template <class Body, class Answer>
asio::awaitable<void> after_broker_step(CommandCall& call, Body body, Answer answer) {
    // The call is held by reference across the suspension, so the caller's frame must own it until
    // this coroutine ends. The callers here take it by value and await this at once.
    auto task = broker::run_broker_command(call.runtime(), broker::broker_state_source(call), std::move(body));
    auto outcome = co_await std::move(task);
    // A failed broker step rejects the call and returns before answer runs, so whatever answer
    // would change stays as it was.
    if (!outcome) co_return call.reject(outcome.error());
    call.reply(answer());
}

// The ids are checked for count and shape, then the document is loaded just to see that it can be.
// A missing identity, an unavailable store or an unreadable document rejects the call; otherwise
// the reply is null, also when no document is stored.
asio::awaitable<void> remove(CommandCall call) {
    std::vector<std::string> ids;
    if (!commands::read_arg(call, "notification_ids", ids)) co_return;
    // The count is bounded before the ids are walked. Too many ids and a malformed one are
    // rejected with the same code, and one bad id rejects the whole list.
    if (ids.size() > kMaxMetadataRecords) co_return call.reject(base::CommandRejection{std::string(kNotificationIdInvalid)});
    for (const std::string& id : ids)
        if (!is_notification_id(id)) co_return call.reject(base::CommandRejection{std::string(kNotificationIdInvalid)});
    // The listed ids the document has seen would be withdrawn from a notification centre;
    // this platform shows none, so the selection is not kept and nothing is written.
    auto task = after_broker_step(call, &load_notifications, [] { return std::string("null"); });
    co_await std::move(task);
}

asio::awaitable<void> take(CommandCall call) {
    // The drain sits in the answer, not in the broker step, so a call rejected for want of an
    // identity leaves the ids queued for a later take. Once drained, the ids exist only in this
    // reply.
    auto task = after_broker_step(call, &require_context, [] {
        json::Writer w;
        w.begin_array();
        for (const std::string& id : drain_notification_activations()) w.value(id);
        w.end_array();
        return std::move(w).take();
    });
    co_await std::move(task);
}

asio::awaitable<void> ack(CommandCall call) {
    std::string id;
    if (!commands::read_arg(call, "notification_id", id)) co_return;
    // The id is checked only after the broker step: a malformed one answers false.
    auto task = after_broker_step(call, &require_context, [id] {
        // The shape check stands first in the condition, so a malformed id never takes the queue's
        // lock. False therefore covers both a malformed id and one that was not pending.
        return std::string(is_notification_id(id) && ack_notification_activation(id) ? "true" : "false");
    });
    co_await std::move(task);
}

asio::awaitable<void> submit(CommandCall call) {
    std::string id;
    std::optional<std::string> displayed;
    if (!commands::read_arg(call, "notification_id", id) || !read_optional_text(call, "displayed_session_id", displayed))
        co_return;
    // The body gets its own copy of the id through the capture and does not depend on this frame's
    // variable.
    auto task = broker::run_in_frame(call, [id](broker::BrokerStateMutex& state) { return submit_body(state, id); });
    co_await std::move(task);
}

}  // namespace

// The queue is emptied after the identity is known but before the store is asked for. An
// unavailable store or a failed erase thus still drops the pending activations, while a missing
// identity leaves them alone.
base::Result<void, std::string> erase_notifications(broker::BrokerStateMutex& state) {
    auto guard = TRY(broker::lock_broker_state(state));
    Identity who = TRY(identity_of(guard));
    // The queue's lock is taken under the broker's, in that order everywhere.
    discard_notification_activations();
    storage::LocalStore* store = TRY(store_of(guard));
    auto erased = erase_notification_metadata(*store, who.account, who.device);
    if (!erased) return base::fail(code(erased.error()));
    return {};
}

// Gives the broker the two halves of an erase as separate calls. Unlike erase_notifications, the
// erase hook works on the store and identity it is handed, takes no broker lock and does not drain
// the queue; a caller that wants both has to call both.
std::shared_ptr<const broker::NotificationHooks> notification_hooks() {
    auto hooks = std::make_shared<broker::NotificationHooks>();
    hooks->drain_activations = discard_notification_activations;
    hooks->erase_metadata = [](storage::LocalStore& store, std::string_view account,
                               std::string_view device) -> base::Result<void, std::string> {
        auto erased = erase_notification_metadata(store, account, device);
        if (!erased) return base::fail(code(erased.error()));
        return {};
    };
    return hooks;
}

void register_commands(commands::CommandTable& table) {
    // The prefix of 7 characters and the 64 digits make the 71 that is_notification_id asks for,
    // so the example passes the id check.
    const std::string id_example = R"({"notification_id":"sha256:)" + std::string(64, '0') + R"("})";
    broker::add_frame_command<>(table, "zorva_notifications_load", {}, &load_notifications, "{}",
                                "Answers the notification metadata of the signed-in account and device, or null.");
    // The example is a valid first save: with nothing stored, expectedRevision must be 0 and
    // revision at least 1. It names all the categories because validation refuses a map with fewer
    // entries than there are category words.
    broker::add_frame_command<SaveRequest>(
        table, "zorva_notifications_save", {"request"}, &save_notifications,
        R"({"request":{"metadata":{"contractVersion":"zorva-notification-metadata.v1","revision":1,"preferences":{"desktop":true,"previews":true,"sound":false,"alertFocusedSession":false,"categories":{"reply_stopped":true,"permission_needed":true,"input_needed":true,"review_ready":true,"work_completed":true,"goal_completed":true,"actionable_failure":true}},"records":[],"seen":[],"dedupeExhausted":false,"overflow":0},"expectedRevision":0}})",
        "Stores a new revision of the notification metadata; false when the revision is stale.");
    broker::add_frame_command<>(
        table, "zorva_notifications_erase", {},
        [](broker::BrokerStateMutex& state) -> base::Result<std::monostate, std::string> {
            TRY(erase_notifications(state));
            return std::monostate{};
        },
        "{}", "Drops pending activations and erases the notification metadata.");
    // Registered as async because the handler coroutine takes the call itself and replies or
    // rejects through it, where a frame command's body returns a result to be answered.
    table.add_async("zorva_notifications_remove", [](CommandCall call) { return remove(std::move(call)); },
                    {{"notification_ids"}, R"({"notification_ids":[]})",
                     "Checks notification ids against the metadata; nothing is shown here to withdraw."});
    // The argument is decoded but does not alter the answer: true and false both check the
    // identity and then give the same text.
    broker::add_frame_command<bool>(
        table, "zorva_notifications_permission", {"request_if_undetermined"},
        [](broker::BrokerStateMutex& state, bool) -> base::Result<Text, std::string> {
            TRY(require_context(state));
            return Text{"unavailable"};
        },
        R"({"request_if_undetermined":false})", "Answers \"unavailable\": this system shows no notifications.");
    table.add_async("zorva_notifications_submit", [](CommandCall call) { return submit(std::move(call)); },
                    {{"notification_id", "displayed_session_id"},
                     R"({"notification_id":"sha256:)" + std::string(64, '0') + R"(","displayed_session_id":null})",
                     "Answers \"unavailable\" after the id and metadata checks: nothing is shown here."});
    broker::add_frame_command<NotificationSourceRequest>(
        table, "zorva_notifications_resolve_source", {"request"},
        [](broker::BrokerStateMutex& state, const NotificationSourceRequest&)
            -> base::Result<SourceResolution, std::string> {
            TRY(require_context(state));
            return SourceResolution{};
        },
        R"({"request":{"sessionId":"s","category":"reply_stopped","source":{"kind":"turn","turnId":"t","messageRef":null}}})",
        "Answers the unavailable resolution with the reason \"recovery_pending\".");
    broker::add_frame_command<std::string>(table, "zorva_notifications_resolve_navigation", {"notification_id"},
                                           &navigation_body, id_example,
                                           "Answers null after the id check: no navigation target is kept here.");
    table.add_async("zorva_notifications_take_activations", [](CommandCall call) { return take(std::move(call)); },
                    {{}, "{}", "Takes the pending notification activations, oldest first."});
    table.add_async("zorva_notifications_ack_activation", [](CommandCall call) { return ack(std::move(call)); },
                    {{"notification_id"}, id_example, "Removes an activation; true when one was pending."});
}

}  // namespace notifications
