// The shell-session bind and the lifecycle with a live agent-host session of the fake host
// (one that ends on the close line, one that never answers), and two quiet lifecycle events
// in a row after a busy one.
#include <gtest/gtest.h>

#include "broker/store_state_fixture.hpp"
#include "support/live_processes.hpp"
#include "zorva/broker/custodian.hpp"
#include "zorva/broker/frame.hpp"
#include "zorva/broker/session_bind.hpp"
#include "zorva/local_execution/sidecar_host.hpp"

namespace {

namespace fs = std::filesystem;
using namespace local_execution;

const fs::path kSurfacesStandInHost = ZORVA_FAKE_SIDECAR_HOST;

struct SurfaceFixture : broker_test::StoreStateFixture {
    fs::path log = temp.path() / "host.log";
    SurfaceFixture() { ::setenv("FAKE_SIDECAR_HOST_LOG", log.c_str(), 1); }
    ~SurfaceFixture() {
        ::unsetenv("FAKE_SIDECAR_HOST_LOG");
        ::unsetenv("FAKE_SIDECAR_HOST_SCENARIO");
    }
    // A session whose status cell the host's reader would move; ENDED says it already did.
    int open_session(const char* scenario, bool ended = false) {
        ::setenv("FAKE_SIDECAR_HOST_SCENARIO", scenario, 1);
        base::ProcessSpec spec;
        spec.program = kSurfacesStandInHost.string();
        spec.stderr_null = true;
        auto child = base::start_process(spec);
        EXPECT_TRUE(child.has_value());
        // Read before the child is moved into the session below; afterwards this local no longer
        // owns a process.
        int pid = child->pid();
        // Nothing in this fixture updates the cell, so it keeps its starting value for the whole
        // test, whatever the child really does.
        auto status = std::make_shared<HostSessionStatusCell>(ended ? HostSessionStatus::Ended : HostSessionStatus::Running);
        auto guard = state->lock();
        (*guard)->agentHostSession = std::make_unique<SidecarHostSession>(std::move(*child), "sess-1", status);
        return pid;
    }
    bool slot_empty() {
        auto guard = state->lock();
        return !(*guard)->agentHostSession;
    }
    std::optional<broker::BrokerContext> context() {
        auto guard = state->lock();
        return (*guard)->brokerContext;
    }
};

TEST(Surfaces, ABindWithAnUnansweringHostSessionIsUnconfirmedAndKeepsTheContext) {
    SurfaceFixture f;
    f.bind("acct-0", "dev-0", "plan-0");
    f.issue("repository_read", "repository", "repo-1", "plan-0");
    int pid = f.open_session("session-deaf");
    // The deaf host never confirms the close and its cell stays Running, so the bind gives up
    // before it touches the context or the grants.
    EXPECT_EQ(broker::bind_shell_session(*f.state, {"acct-1", "dev-1", "plan-1"}).error(),
              "local_session_cleanup_unconfirmed");
    // The slot is emptied even though the close was not confirmed, and that is what lets the
    // second bind below succeed.
    EXPECT_TRUE(f.slot_empty());
    EXPECT_EQ(f.context(), (broker::BrokerContext{"acct-0", "dev-0", "plan-0"}));
    EXPECT_EQ(f.live_grants(), 1u);
    EXPECT_FALSE(support::process_gone(pid)) << "a closed session's child is not killed";
    ::kill(pid, SIGKILL);

    // The next bind finds the slot empty.
    auto bound = broker::bind_shell_session(*f.state, {"acct-1", "dev-1", "plan-1"});
    ASSERT_TRUE(bound.has_value()) << bound.error();
    // This is the grant issued under "plan-0". It outlived the failed bind and is revoked only by
    // the one that succeeds.
    EXPECT_EQ(bound->revokedGrants, 1u);
    EXPECT_EQ(f.context(), (broker::BrokerContext{"acct-1", "dev-1", "plan-1"}));
}

TEST(Surfaces, ABindOrALifecycleEventWithAnEndedSessionGoesOn) {
    SurfaceFixture f;
    // Only the cell says Ended; the child itself is still running and reading. The bind therefore
    // has nothing to wait for, yet it still sends the close line that ends the process.
    int pid = f.open_session("session", true);
    ASSERT_TRUE(broker::bind_shell_session(*f.state, {"acct-1", "dev-1", "plan-1"}).has_value());
    EXPECT_TRUE(f.slot_empty());
    EXPECT_TRUE(support::process_gone_soon(pid));  // it ended on the close line
    // Reuses the slot the bind has just emptied, this time with a Running cell and a host that
    // will not answer.
    pid = f.open_session("session-deaf");
    EXPECT_EQ(broker::shell_lifecycle_command(*f.state, "signed_out").error(), "local_session_cleanup_unconfirmed");
    // The context set by the successful bind above must still be there, since the refused event
    // stops before its cleanup.
    EXPECT_TRUE(f.context().has_value()) << "no cleanup ran";
    ::kill(pid, SIGKILL);
}

TEST(Surfaces, TwoWorkspaceClosedEventsInARow) {
    SurfaceFixture f;
    f.bind();
    f.issue("repository_read", "repository", "repo-1");
    {
        auto guard = f.state->lock();
        // The fork happens with the broker lock held. The child must not touch the state, and it
        // only calls execl or, if that fails, _exit, which skips the parent's exit handlers and
        // buffered output.
        pid_t child = ::fork();
        if (child == 0) {
            ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        (*guard)->supervisor.children.push_back(std::make_unique<broker::SupervisedProcess>(child));
    }
    auto first = broker::shell_lifecycle_command(*f.state, "workspace_closed");
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(first->revokedGrants, 1u);
    // The sleep lasts 30 seconds, so it is still running when the event arrives and is listed as
    // survived.
    EXPECT_EQ(first->supervision.survivedPids.size(), 1u);
    auto second = broker::shell_lifecycle_command(*f.state, "workspace_closed");
    ASSERT_TRUE(second.has_value()) << second.error();
    // The first event used up the grant and the child, so every count is zero and every list
    // empty. The event is spelled "workspace_closed" in the command but "workspace-close" in the
    // reply.
    EXPECT_EQ(broker::reply_json(*second),
              R"({"event":"workspace-close","revokedGrants":0,"supervision":{"terminatedPids":[],"survivedPids":[]},)"
              R"("erasedNamespaceKeys":[],"sweptOrphanPids":[],"browserSessionsClosed":0,"browserCleanupFailures":[]})");
}

}  // namespace
