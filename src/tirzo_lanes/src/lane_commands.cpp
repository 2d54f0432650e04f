/*
 * Runs the lane commands as coroutines that alternate between the agent daemon and the broker
 * state. Each checks the calling window first, then does its store work in short steps through
 * `locked`, with the broker lock released while it waits on the daemon, on git or on the network.
 * Creating stores a pending resolution, recording takes it and starts a reader that fills the
 * lane's timeline, and settling or clearing uses the record and may drop that reader. Commands
 * that add a receipt start its submission without waiting for it.
 */
#include "zorva/tirzo_lanes/lane_commands.hpp"

#include "zorva/broker/record_store.hpp"
#include "zorva/lane_receipts/digest.hpp"
#include "zorva/local_execution/receipt_store.hpp"
#include "zorva/tirzo_lanes/capture.hpp"

namespace tirzo_lanes {

namespace asio = boost::asio;

namespace {

inline constexpr std::string_view kDaemonUnreadable = "local_session_tirzo_daemon_unreadable";
inline constexpr std::string_view kDefectResolutionUnavailable = "defect_resolution_unavailable";

auto failure(std::string_view text) { return base::fail(std::string(text)); }

// BODY(state, store) on the blocking lane with the broker lock held.
template <class T, class Body>
asio::awaitable<LaneOutcomeOr<T>> locked(const LaneServices& s, Body body) {
    // The job borrows `s` and `body` by reference although it runs on another thread. That holds
    // because this coroutine, and the caller that owns what they refer to, stay suspended until
    // the job is done.
    auto job = [&]() -> LaneOutcomeOr<T> {
        broker::SharedBrokerState shared = s.source ? s.source() : nullptr;
        if (!shared) return failure(broker::kBrokerCommandUnavailable);
        auto guard = broker::lock_broker_state(*shared);
        if (!guard) return base::fail(std::move(guard.error()));
        std::shared_ptr<StoreRecords> records;
        // A record source given in the services takes the place of the broker's own store. If
        // neither yields records, the command fails with the custody code for an unavailable store
        // and `body` is not run.
        if (s.records) {
            records = s.records(**guard);
        } else if (storage::LocalStore* store = broker::record_store(**guard)) {
            records = std::make_shared<local_execution::LocalStoreRecords>(*store);
        }
        if (!records) return failure(storage::custody_error_code(storage::LocalStoreError::Unavailable));
        // The guard lives until the job returns, so the whole body is one step under the lock. A
        // body must not wait for the daemon or the network here, as other users of the broker
        // state would wait with it.
        return body(**guard, *records);
    };
    auto outcome_task = s.runtime->run_blocking_lane(std::move(job));
    auto outcome = co_await std::move(outcome_task);
    // This is a failure to run the job at all; an error from the body itself is inside `*outcome`
    // and passes through unchanged.
    if (!outcome) co_return failure(broker::kBrokerCommandUnavailable);
    co_return std::move(*outcome);
}

template <class T>
LaneReply reply_of(LaneOutcomeOr<T> outcome) {
    if (!outcome) return base::fail(std::move(outcome.error()));
    return broker::reply_json(*outcome);
}

// A lane operation on the locked state over one text of its request.
template <class T>
using LockedOperation = LaneOutcomeOr<T> (*)(broker::BrokerRuntimeState&, StoreRecords&, std::string_view);

// The lane command of one shape: the window check, then `operation` on the blocking lane
// under the broker lock, and its reply (or its rejection).
template <class T>
asio::awaitable<LaneReply> locked_command(LaneServices s, std::string window, LockedOperation<T> operation,
                                          std::string argument) {
    // Refused windows are turned away before the lock is taken or the store is touched.
    if (auto allowed = lane_command_guard(window); !allowed) co_return base::fail(std::move(allowed.error()));
    auto outcome_task = locked<T>(s, [&](broker::BrokerRuntimeState& state, StoreRecords& store) {
        return operation(state, store, argument);
    });
    auto outcome = co_await std::move(outcome_task);
    co_return reply_of(std::move(outcome));
}

// The daemon's view of the agent: none when no daemon runs, it cannot be read, or it does
// not know the agent.
asio::awaitable<std::optional<lane_receipts::DaemonAgent>> daemon_agent(const LaneServices& s, std::string handle,
                                                                       std::string session_id) {
    auto endpoint_task = find_lane_daemon(*s.runtime, s.source, s.directory, std::move(handle));
    auto endpoint = co_await std::move(endpoint_task);
    // The reasons for an empty result are deliberately merged: settling and clearing treat an
    // agent they cannot see as neither archived nor running, and go on.
    if (!endpoint) co_return std::nullopt;
    auto agent_task = fetch_daemon_agent(std::move(*endpoint), std::move(session_id), s.waits);
    auto agent = co_await std::move(agent_task);
    if (!agent || !*agent) co_return std::nullopt;
    co_return std::move(**agent);
}

// Turns a session without a lane into the kLaneMissing failure, so callers may use the record
// without a further test.
asio::awaitable<LaneOutcomeOr<TirzoLaneRecordV1>> lane_of(const LaneServices& s, const std::string& session_id) {
    auto found_task = locked<std::optional<TirzoLaneRecordV1>>(
        s, [&](broker::BrokerRuntimeState& state, StoreRecords& store) {
            return find_lane_session(state, store, session_id);
        });
    auto found = co_await std::move(found_task);
    if (!found) co_return base::fail(std::move(found.error()));
    if (!*found) co_return failure(kLaneMissing);
    co_return std::move(**found);
}

// The project binding of a resolution's project: any failure is binding_refused.
asio::awaitable<bool> project_binding_confirmed(const LaneServices& s, const CreateResolveRequest& request) {
    // The caller must have checked that `projectRef` is set.
    const std::string& project = *request.projectRef;
    if (!project_ref_form_ok(project)) co_return false;
    local_execution::ExecutionControlPlane plane = s.plane;
    if (!plane.session || !plane.http) co_return false;
    auto session_task = plane.session();
    auto session = co_await std::move(session_task);
    if (!session) co_return false;
    // The purpose decides which broker identity is asked for, so a workspace execution lane is
    // checked against a different request than other purposes.
    const bool execution = request.purpose == HostSessionPurpose::WorkspaceExecution;
    auto identity_task = locked<broker::BrokerIdentity>(
        s, [&](broker::BrokerRuntimeState& state, StoreRecords&) -> LaneOutcomeOr<broker::BrokerIdentity> {
            auto found = broker::broker_identity(state, execution);
            if (!found) return failure(kIdentityUnavailable);
            return *found;
        });
    auto identity = co_await std::move(identity_task);
    // The broker and the signed-in session must name the same device before the binding is
    // fetched, since the fetch is made for the session's device.
    if (!identity || identity->deviceRef != session->device_id) co_return false;
    auto binding_task = local_execution::fetch_project_repository_binding(
        *s.runtime, plane.http, *session, project, session->device_id, request.repositoryHandleId);
    auto binding = co_await std::move(binding_task);
    // The answer is compared field by field with what was asked for, so a binding for another
    // project, device or repository does not count, nor does one without a connection.
    co_return binding && binding->projectId == project && binding->deviceId == session->device_id &&
        binding->repositoryHandleId == request.repositoryHandleId && !binding->connectionId.empty();
}

}  // namespace

asio::awaitable<LaneReply> create_resolve_command(LaneServices s, std::string window, CreateResolveRequest request) {
    if (auto allowed = lane_command_guard(window); !allowed) co_return base::fail(std::move(allowed.error()));
    if (!s.lanes) co_return failure(broker::kBrokerCommandUnavailable);
    // The project is confirmed before an id is drawn or a resolution is made, so a refusal leaves
    // nothing behind in `pending`. Requests without a project skip the check.
    if (request.projectRef) {
        auto confirmed_task = project_binding_confirmed(s, request);
        bool confirmed = co_await std::move(confirmed_task);
        if (!confirmed) co_return failure(kProjectBindingRefused);
    }
    auto id = local_execution::random_hex_suffix("prs_");
    if (!id) co_return failure(local_execution::local_execution_error_code(id.error()));
    // The resolution is built under the lock but kept in this frame; a later command cannot find
    // it until it is stored at the end.
    auto pending_task = locked<PendingLaneResolution>(s, [&](broker::BrokerRuntimeState& state, StoreRecords&) {
        return create_lane_resolution(state, request, *id, *s.clock, s.defects);
    });
    auto pending = co_await std::move(pending_task);
    if (!pending) co_return base::fail(std::move(pending.error()));
    // Apply mode hands out the user's checkout: only once what the branch must leave out of
    // it has been screened and saved with the record.
    if (request.defectResolutionMode) {
        if (!s.defectApply) co_return failure(kDefectResolutionUnavailable);
        auto applying = s.defectApply(*s.runtime, s.source, *request.defectResolutionRef);
        auto applied = co_await std::move(applying);
        // A failed apply returns before the store below, so the id of this resolution is not
        // handed out and cannot be recorded.
        if (!applied) co_return base::fail(std::move(applied.error()));
    }
    // The reply has to be written first, because the next line moves the resolution away. A clock
    // before the epoch counts as 0 there: a time of -5 is stored as 0.
    std::string reply = broker::reply_json(resolution_reply(*pending));
    s.lanes->pending.store(std::move(*pending), std::max<int64_t>(s.clock->now_millis(), 0));
    co_return reply;
}

asio::awaitable<LaneReply> record_lane_command(LaneServices s, std::string window, LaneRecordRequest request) {
    if (auto allowed = lane_command_guard(window); !allowed) co_return base::fail(std::move(allowed.error()));
    if (!is_lane_identifier(request.sessionId)) co_return failure(kRequestInvalid);
    if (!s.lanes) co_return failure(broker::kBrokerCommandUnavailable);
    // The resolution is taken before the daemon is contacted, and none of the failures below puts
    // it back.
    std::optional<PendingLaneResolution> taken = s.lanes->pending.take(request.resolutionId);
    if (!taken) co_return failure(kResolutionMismatch);
    const PendingLaneResolution resolution = std::move(*taken);

    auto endpoint_task = find_lane_daemon(*s.runtime, s.source, s.directory, resolution.repositoryHandleId);
    auto endpoint = co_await std::move(endpoint_task);
    if (!endpoint) co_return base::fail(std::move(endpoint.error()));
    auto connected_task = connect_lane_socket(std::move(*endpoint), s.waits);
    auto connected = co_await std::move(connected_task);
    if (!connected) co_return failure(kDaemonUnreadable);
    LaneSocket socket = std::move(*connected);
    // The cell is shared: the round trips below feed it the frames they meet, and the reader
    // started later goes on filling the same one, so the timeline has one home from the first
    // frame.
    std::shared_ptr<TimelineCell> cell = new_timeline_cell(request.sessionId);

    // Closes the socket before failing, and is for the stage in which this coroutine still holds
    // it. It dereferences `socket`, so it must not be used after the reset below.
    auto unreadable = [&]() -> asio::awaitable<LaneReply> {
        auto closing = socket->close(1000);
        co_await std::move(closing);
        co_return failure(kDaemonUnreadable);
    };
    auto subscribe_id = lane_receipts::new_rx_id();
    if (!subscribe_id) co_return co_await unreadable();
    // Subscribing comes before fetching the agent, so that events sent while the fetch is under
    // way already reach the timeline. The other order would leave a gap between the agent's state
    // and its first frame.
    auto subscribed_task = daemon_round_trip(*socket, lane_receipts::set_subscription_request(request.sessionId, *subscribe_id),
                                                 std::string(lane_receipts::kSetSubscriptionResponse), *subscribe_id,
                                                 feed_lane_frame(cell), s.waits);
    auto subscribed = co_await std::move(subscribed_task);
    if (!subscribed || !lane_receipts::subscription_holds(*subscribed, request.sessionId)) co_return co_await unreadable();
    auto fetch_id = lane_receipts::new_rx_id();
    if (!fetch_id) co_return co_await unreadable();
    auto fetched_task = daemon_round_trip(*socket, lane_receipts::fetch_agent_request(request.sessionId, *fetch_id),
                                              std::string(lane_receipts::kFetchAgentResponse), *fetch_id,
                                              feed_lane_frame(cell), s.waits);
    auto fetched = co_await std::move(fetched_task);
    if (!fetched) co_return co_await unreadable();
    // Two levels of result: an unparsable response is a daemon failure, while a parsed one without
    // an agent is dealt with below as kAgentMismatch.
    auto agent = lane_receipts::parse_fetch_agent_response(*fetched);
    if (!agent) co_return co_await unreadable();

    // From here the reader holds the connection and this frame gives up its own reference. The
    // failures that follow therefore abort the reader instead of closing the socket.
    LaneReader reader = start_lane_reader(*s.runtime, socket, cell);
    socket.reset();
    if (!*agent) {
        reader.abort();
        co_return failure(kAgentMismatch);
    }
    const lane_receipts::DaemonAgent daemon_agent_value = std::move(**agent);
    auto recorded_task = locked<EmptyReply>(s, [&](broker::BrokerRuntimeState& state, StoreRecords& store) {
        return record_lane(state, store, resolution, request, daemon_agent_value, *s.clock);
    });
    auto recorded = co_await std::move(recorded_task);
    if (!recorded) {
        reader.abort();
        co_return base::fail(std::move(recorded.error()));
    }
    // The reader is entered only once the lane is recorded, so a refused lane leaves no reader
    // registered. Settling later finds the timeline through this entry.
    s.lanes->enter_reader(request.sessionId, LaneReaderEntry{cell, std::move(reader)});
    // Without an execution binding there is no receipt to report.
    if (resolution.executionBinding && s.submit) s.submit();
    co_return std::string("{}");
}

// Not a coroutine itself: it moves its arguments into the frame of `locked_command`, which keeps
// them alive, and the window check happens when the result is awaited.
asio::awaitable<LaneReply> lanes_open_command(LaneServices s, std::string window, RepositoryRequest request) {
    return locked_command<OpenLanesReply>(std::move(s), std::move(window), list_open_lanes,
                                          std::move(request.repositoryHandleId));
}

asio::awaitable<LaneReply> settle_lane_command(LaneServices s, std::string window, LaneSettleRequest request) {
    if (auto allowed = lane_command_guard(window); !allowed) co_return base::fail(std::move(allowed.error()));
    auto record_task = lane_of(s, request.sessionId);
    auto record = co_await std::move(record_task);
    if (!record) co_return base::fail(std::move(record.error()));

    LaneOutcome outcome;
    // Stands when there is no lane registry: no turn, no items, status Cancelled, and a gap that
    // says the timeline was not followed to its end.
    outcome.gap = TimelineGap::ConnectionEnded;
    // The snapshot is a copy taken before the daemon is asked, so turns that arrive during the
    // waits below are not part of this settlement.
    if (s.lanes) outcome = s.lanes->snapshot(request.sessionId);

    auto agent_task = daemon_agent(s, record->repositoryHandleId, request.sessionId);
    auto agent = co_await std::move(agent_task);
    const bool archived = agent && agent->archived;

    std::optional<std::string> digest;
    // Evidence needs a last turn with its items kept, an agent seen as archived, and a lane that
    // has a receipt id. If one is missing the digest stays empty and settling still goes on,
    // leaving the result to `settle_lane`.
    if (outcome.last_turn_id && outcome.items && archived && record->receiptLaneId) {
        // The capture (git runs) and the digest go to the pool of bodies that wait on
        // children: a large turn's digest takes tens of milliseconds, too long for a worker.
        std::string cwd = record->cwd;
        // `outcome` is borrowed to avoid copying a large turn; it stays valid because this frame
        // is suspended until the digest is done, and nothing changes it meanwhile.
        auto digest_task = s.runtime->run_waiting(base::Waits::children, [cwd, &outcome]() -> std::optional<std::string> {
            auto captured = capture_worktree_delta(cwd);
            if (!captured) return std::nullopt;
            return lane_receipts::lane_evidence_digest(*outcome.last_turn_id, *outcome.items, *captured);
        });
        auto digested = co_await std::move(digest_task);
        // Both a body that could not run and a capture that gave nothing leave the digest empty
        // rather than failing the command.
        if (digested && *digested) digest = std::move(**digested);
    }

    auto settled_task = locked<SettleReply>(s, [&](broker::BrokerRuntimeState& state, StoreRecords& store) {
        return settle_lane(state, store, request.sessionId, outcome, digest, archived);
    });
    auto settled = co_await std::move(settled_task);
    if (!settled) co_return base::fail(std::move(settled.error()));
    // While cleanup is incomplete the reader stays, so that a repeated settle can still take a
    // snapshot of the timeline.
    if (settled->cleanupComplete && s.lanes) (void)s.lanes->remove_reader(request.sessionId);
    if (settled->receipt && s.submit) s.submit();
    co_return broker::reply_json(*settled);
}

asio::awaitable<LaneReply> clear_lane_command(LaneServices s, std::string window, SessionRequest request) {
    if (auto allowed = lane_command_guard(window); !allowed) co_return base::fail(std::move(allowed.error()));
    auto record_task = lane_of(s, request.sessionId);
    auto record = co_await std::move(record_task);
    if (!record) co_return base::fail(std::move(record.error()));
    auto agent_task = daemon_agent(s, record->repositoryHandleId, request.sessionId);
    auto agent = co_await std::move(agent_task);
    // An agent the daemon does not report counts as not running, so a lane can be cleared after
    // its daemon is gone. The value is read before the lock is taken and may be slightly old when
    // `clear_lane` uses it.
    const bool running = agent && !agent->archived && !agent->closed;
    auto cleared_task = locked<ClearReply>(s, [&](broker::BrokerRuntimeState& state, StoreRecords& store) {
        return clear_lane(state, store, request.sessionId, running);
    });
    auto cleared = co_await std::move(cleared_task);
    if (!cleared) co_return base::fail(std::move(cleared.error()));
    // Unlike settling, a successful clear drops the reader unconditionally; a refused one returned
    // above and leaves it in place.
    if (s.lanes) (void)s.lanes->remove_reader(request.sessionId);
    if (cleared->receipt && s.submit) s.submit();
    co_return broker::reply_json(*cleared);
}

asio::awaitable<LaneReply> worktree_gone_command(LaneServices s, std::string window, SessionRequest request) {
    return locked_command<GoneReply>(std::move(s), std::move(window), worktree_gone, std::move(request.sessionId));
}

asio::awaitable<LaneReply> session_repository_command(LaneServices s, std::string window, SessionRequest request) {
    return locked_command<SessionRepositoryReply>(std::move(s), std::move(window), session_repository,
                                                  std::move(request.sessionId));
}

asio::awaitable<LaneReply> receipts_refused_command(LaneServices s, std::string window, RepositoryRequest request) {
    return locked_command<RefusedReceiptsReply>(std::move(s), std::move(window), list_refused_receipts,
                                                std::move(request.repositoryHandleId));
}

// The receipt id takes the place of the session or repository id as the one text handed to the
// locked operation; success answers with an empty reply.
asio::awaitable<LaneReply> receipt_refused_clear_command(LaneServices s, std::string window, ReceiptRequest request) {
    return locked_command<EmptyReply>(std::move(s), std::move(window), clear_refused_receipt,
                                      std::move(request.receiptId));
}

}  // namespace tirzo_lanes
