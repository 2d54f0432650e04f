/*
 * Checks that binding a shell session validates its three references, and that a successful bind
 * tears down what was issued before it. The requests go through bind_shell_session on a fixture's
 * state, and the tests then read grants, browser sessions and context back under the state's lock.
 * A refused request must leave the earlier binding and its grants untouched, whereas an accepted
 * one revokes them even if it names the same identity.
 */
#include <gtest/gtest.h>

#include "store_state_fixture.hpp"
#include "zorva/broker/browser_session.hpp"
#include "zorva/broker/session_bind.hpp"

namespace {

using broker::ShellSessionBindReply;
using broker::ShellSessionBindRequest;

// Counts terminate calls through a pointer to the test's own integer, because the process object
// is destroyed with its session and could not be asked afterwards.
struct CountingProcess final : broker::ManagedBrowserProcess {
    explicit CountingProcess(int* ended) : ended_(ended) {}
    pid_t process_id() const override { return 5; }
    bool terminate() override {
        ++*ended_;
        return true;
    }
    int* ended_;
};

TEST(ShellSessionBind, ReferencesAreCountedInBytes) {
    broker_test::StoreStateFixture f;
    // Two bytes for one character: 128 of them make exactly 256 bytes, the longest reference
    // accepted, and 129 make 258. A limit counted in characters would accept both.
    const std::string two_byte = "\xc3\xa9";  // é
    std::string r128, r129;
    for (int i = 0; i < 128; ++i) r128 += two_byte;
    r129 = r128 + two_byte;
    struct Case {
        ShellSessionBindRequest request;
        bool ok;
    } cases[] = {
        {{std::string(256, 'a'), std::string(256, 'd'), std::string(256, 'p')}, true},
        {{"acct", "dev", r128}, true},
        {{"acct", "dev", r129}, false},
        {{"acct", "dev", std::string(257, 'p')}, false},
        {{"", "dev", "plan"}, false},
        {{"acct", "", "plan"}, false},
        {{"acct", "dev", ""}, false},
    };
    // An older binding with a grant is in place, so the accepted requests run against a state that
    // has something to replace.
    f.bind("old", "old", "old");
    f.issue("repository_read", "repository", "repo-1", "old");
    for (const auto& c : cases) {
        auto bound = broker::bind_shell_session(*f.state, c.request);
        EXPECT_EQ(bound.has_value(), c.ok) << c.request.planWorkspaceRef.size();
        if (!bound) {
            EXPECT_EQ(bound.error(), "broker_identity_invalid");
            continue;
        }
        // The guard ends with the pass, so the lock is not held during the next bind.
        auto guard = f.state->lock();
        EXPECT_EQ((*guard)->brokerContext->planWorkspaceRef, c.request.planWorkspaceRef);
    }

    // Decoding is strict: an unknown member is refused, and so is a number where a string belongs.
    auto value = base::json::parse(R"({"accountRef":"a","deviceRef":"d","planWorkspaceRef":"p","x":1})");
    EXPECT_FALSE(base::json::decode<ShellSessionBindRequest>(*value));
    value = base::json::parse(R"({"accountRef":"a","deviceRef":5,"planWorkspaceRef":"p"})");
    EXPECT_FALSE(base::json::decode<ShellSessionBindRequest>(*value));
}

TEST(ShellSessionBind, RefusedBindRevokesNothing) {
    broker_test::StoreStateFixture f;
    f.bind();
    f.issue("repository_read", "repository", "repo-1");
    // One byte over the limit. The old grant and "plan-1" must both survive, which requires
    // validation to come before any revoking.
    EXPECT_EQ(broker::bind_shell_session(*f.state, {"acct-1", "dev-1", std::string(257, 'p')}).error(),
              "broker_identity_invalid");
    EXPECT_EQ(f.live_grants(), 1u);
    auto guard = f.state->lock();
    EXPECT_EQ((*guard)->brokerContext->planWorkspaceRef, "plan-1");
}

TEST(ShellSessionBind, BindingTwiceTearsDownWhatWasIssuedInBetween) {
    broker_test::StoreStateFixture f;
    const ShellSessionBindRequest request{"acct-1", "dev-1", "plan-1"};
    auto first = broker::bind_shell_session(*f.state, request);
    ASSERT_TRUE(first);
    // Nothing was issued before the first bind, so both counts are zero.
    EXPECT_EQ(*first, (ShellSessionBindReply{0, 0}));
    base::json::Writer w;
    broker::write_json(w, *first);
    EXPECT_EQ(std::move(w).take(), R"({"revokedGrants":0,"browserSessionsClosed":0})");

    f.issue("repository_read", "repository", "repo-1");
    f.issue("browser_control", "browser_origin", "plan-1");
    int ended = 0;
    support::TempDir profiles;
    {
        // The lock is confined to this block and is released before the second bind needs the
        // state.
        auto guard = f.state->lock();
        (*guard)->browserSessions["sess_a"] = std::make_unique<broker::BrowserSession>(
            profiles.path() / "pa", "d", std::make_unique<CountingProcess>(&ended));
        (*guard)->executionBindings["plan-1"] = broker::ExecutionBindingV1{};
        (*guard)->activeExecutionLane = broker::ActiveExecutionLane{.laneId = "lane-1"};
    }
    auto second = broker::bind_shell_session(*f.state, request);
    ASSERT_TRUE(second);
    // Two grants were issued and one browser session was added, hence {2, 1}, although the request
    // equals the first one. The execution binding and the active lane are cleared too but not
    // counted.
    EXPECT_EQ(*second, (ShellSessionBindReply{2, 1}));
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(f.live_grants(), 0u);
    auto guard = f.state->lock();
    EXPECT_TRUE((*guard)->browserSessions.empty());
    EXPECT_TRUE((*guard)->executionBindings.empty());
    EXPECT_FALSE((*guard)->activeExecutionLane);
    EXPECT_EQ((*guard)->brokerContext, (broker::BrokerContext{"acct-1", "dev-1", "plan-1"}));
}

}  // namespace
