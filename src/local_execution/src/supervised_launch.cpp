/*
 * Turns a launch request, read from JSON as an object or a short array, into a running child
 * process. launch_sidecar takes the broker state lock, has the entry and arguments checked against
 * the registry, obtains authorization for the spawn, and only then starts the process. The child
 * passes to a SupervisedLaunch kept in the supervisor's children, which discards its output on a
 * separate thread. That thread stops when both streams end or when end() signals it through a
 * pipe.
 */
#include "zorva/local_execution/supervised_launch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "zorva/base/json_record.hpp"
#include "zorva/broker/registry_pin.hpp"

namespace local_execution {
namespace json = base::json;

// The object form by the description; the array form, of one or two elements, by hand.
constexpr auto json_record(const SidecarLaunchRequest*) {
    return json::record<SidecarLaunchRequest>("struct SidecarLaunchRequest",
                                              json::field("entryId", &SidecarLaunchRequest::entryId),
                                              json::defaulted("arguments", &SidecarLaunchRequest::arguments))
        .with({json::UnknownFields::Refuse, false});
}
constexpr auto json_record(const SidecarSpawnReply*) {
    return json::record<SidecarSpawnReply>("struct SidecarSpawnReply", json::field("pid", &SidecarSpawnReply::pid));
}

json::Status decode_json(const json::Value& v, SidecarLaunchRequest& out) {
    // Clears what a reused object held, so a one-element array leaves arguments empty rather than
    // stale.
    out = {};
    if (v.is_array()) {
        const auto& items = v.as_array();
        if (items.empty() || items.size() > 2) return base::fail(json::invalid_length(items.size(), "tuple of 1 or 2 elements"));
        TRY(json::read(items[0], out.entryId));
        if (items.size() == 2) TRY(json::read(items[1], out.arguments));
        return {};
    }
    return json::read_record(v, out);
}

void write_json(json::Writer& w, const SidecarSpawnReply& reply) { json::write_record(w, reply); }

base::Result<SidecarLaunchPlan, std::string> check_sidecar_launch(const broker::ExecutableRegistry& registry,
                                                                  const SidecarLaunchRequest& request) {
    auto entry = registry.find_entry(request.entryId);
    if (!entry) return base::fail(std::string("registry_entry_not_registered"));
    // Each argument must equal an allowed one exactly; order and repeats are not checked. With
    // "--a" and "--b" allowed, {"--b", "--b"} passes and "--a=1" is refused. An empty list passes.
    for (const std::string& argument : request.arguments)
        if (std::find(entry->allowedArguments.begin(), entry->allowedArguments.end(), argument) ==
            entry->allowedArguments.end())
            return base::fail(std::string(kSidecarArgumentNotAllowed));
    broker::VerifiedExecutable verified = TRY(broker::verify_registered_executable(registry, request.entryId));
    // Without a signing pin the registered path is what the entry names; a signing pin (never
    // matched here) would have named the canonical one.
    std::filesystem::path program = verified.entry.hasSigningPin ? verified.canonicalPath : verified.entry.program;
    // The program path becomes element 0 of commandLine, which launch_sidecar relies on. The plan
    // takes over the verified descriptor.
    SidecarLaunchPlan plan{program, {program.string()}, std::move(verified.fd)};
    plan.commandLine.insert(plan.commandLine.end(), request.arguments.begin(), request.arguments.end());
    return plan;
}

// ---- the supervised child --------------------------------------------------------------------

namespace {

// Reads and drops whatever the child writes until both streams end or STOP becomes readable.
void drain_output(int out, int err, int stop) {
    // Without a reader, a child that fills its pipe would block on its next write. The bytes land
    // here and are overwritten by later reads.
    std::array<char, 64 * 1024> sink;
    for (;;) {
        std::array<pollfd, 3> fds{};
        nfds_t count = 0;
        fds[count++] = {stop, POLLIN, 0};
        if (out >= 0) fds[count++] = {out, POLLIN, 0};
        if (err >= 0) fds[count++] = {err, POLLIN, 0};
        // The stop descriptor always fills slot 0, so a count of 1 means both streams have ended.
        if (count == 1) return;
        if (::poll(fds.data(), count, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Tested before the streams, so a child that never stops writing cannot hold up the stop.
        if (fds[0].revents) return;
        for (nfds_t i = 1; i < count; ++i) {
            if (!fds[i].revents) continue;
            // A hang-up also sets revents; reading on then yields the remaining bytes, and finally
            // 0. EAGAIN and EINTR keep the stream for the next round.
            ssize_t n = ::read(fds[i].fd, sink.data(), sink.size());
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                // This stream is done; the pipe end stays open until the child is ended.
                (fds[i].fd == out ? out : err) = -1;
            }
        }
    }
}

}  // namespace

SupervisedLaunch::SupervisedLaunch(base::RunningChild child) : child_(std::move(child)) {
    // Reaped as soon as it exits, its status kept for the lifecycle report: no zombie waits
    // for the next lifecycle event.
    child_.reap_when_exits();
    int ends[2];
    // If this fails no thread starts, drain_ stays unjoinable, and end() goes straight to ending
    // the child.
    if (::pipe2(ends, O_CLOEXEC) == 0) {
        stop_read_.reset(ends[0]);
        stop_write_.reset(ends[1]);
        // The descriptors are only lent to the thread, and child_ keeps owning them; -1 marks a
        // missing stream, which drain_output skips.
        int out = child_.stdout_r ? child_.stdout_r.get() : -1;
        int err = child_.stderr_r ? child_.stderr_r.get() : -1;
        drain_ = std::thread(drain_output, out, err, stop_read_.get());
    }
}

void SupervisedLaunch::end() {
    if (drain_.joinable()) {
        // Any byte will do, since the thread only polls for it. If the thread has already
        // returned, the write still succeeds because stop_read_ keeps the read end open.
        char byte = 1;
        (void)!::write(stop_write_.get(), &byte, 1);
        // Joined before child_.end(), so the thread is no longer using the child's descriptors.
        // Afterwards drain_ is not joinable, and a second call skips this block.
        drain_.join();
    }
    child_.end();  // input closed, group killed, child reaped
}

std::optional<uint32_t> SupervisedLaunch::process_id() const {
    // Without this test a pid of -1 would be cast to 4294967295.
    if (child_.pid() <= 0) return std::nullopt;
    return static_cast<uint32_t>(child_.pid());
}

// ---- the launch ------------------------------------------------------------------------------

base::Result<uint32_t, std::string> launch_sidecar(broker::BrokerStateMutex& mutex,
                                                   const SidecarLaunchRequest& request) {
    auto guard = TRY(broker::lock_broker_state(mutex));
    broker::BrokerContext context = TRY(broker::current_broker_context(*guard));
    if (!guard->executableRegistry) return base::fail(std::string("registry_entry_not_registered"));
    // Runs before authorization, so an unknown entry or a refused argument fails without reaching
    // authorize_dispatch.
    SidecarLaunchPlan plan = TRY(check_sidecar_launch(*guard->executableRegistry, request));

    broker::GrantDispatchContext dispatch{context.accountRef, context.deviceRef, context.planWorkspaceRef, std::nullopt};
    broker::GrantDispatchScope scope;
    scope.action = broker::GrantAction::ProcessSpawn;
    scope.kind = "process_group";
    scope.value = request.entryId;
    (void)TRY(broker::authorize_dispatch(guard, dispatch, scope));

    if (guard->supervisor.terminated) return base::fail(std::string(kSupervisorAlreadyTerminated));
    base::ProcessSpec spec;
    spec.program = plan.program.string();
    // {"/opt/x", "--a"} gives argv0 "/opt/x" and args {"--a"}.
    spec.argv0 = plan.commandLine.front();
    spec.args.assign(plan.commandLine.begin() + 1, plan.commandLine.end());
    // The plan still owns this descriptor and outlives the start_process call; -1 means there is
    // none.
    spec.exec_fd = plan.fd ? plan.fd->get() : -1;
    auto child = base::start_process(spec);
    if (!child) return base::fail(std::string(kSupervisorSpawnFailed));
    // Read before the child is moved into its SupervisedLaunch below.
    auto pid = static_cast<uint32_t>(child->pid());
    guard->supervisor.children.push_back(std::make_unique<SupervisedLaunch>(std::move(*child)));
    return pid;
}

}  // namespace local_execution
