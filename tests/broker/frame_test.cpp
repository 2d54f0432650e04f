// The blocking-command frame on the real runtime, and the state under load.
#include <atomic>
#include <chrono>
#include <random>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "broker_fixture.hpp"
#include "zorva/base/runtime.hpp"
#include "zorva/broker/grant_commands.hpp"
#include "zorva/broker/frame.hpp"

namespace {

using namespace broker;
using broker_test::at;
using broker_test::scope_input;
using broker_test::StateFixture;

// Holds a real runtime and a bound-on-demand state. A test calls f.bind() first when its command
// needs a context; leaving that out is itself a case below.
struct Frame : ::testing::Test {
    base::Runtime runtime;
    StateFixture f;
    BrokerStateSource source() {
        return [this] { return f.state; };
    }
    // Moves the body into the command coroutine and blocks the test thread until the reply is
    // there, so consecutive calls in a test run strictly one after another.
    template <class Body>
    BrokerReply run(Body body) {
        return runtime.block_on(run_broker_command(runtime, source(), std::move(body)));
    }
};

// Bodies return typed results and the frame turns them into JSON text: a count becomes "0", an
// empty success "null", and a record an object.
TEST_F(Frame, ReplyShapes) {
    f.bind();
    EXPECT_EQ(run([](BrokerStateMutex& s) { return revoke_all_command(s, "r"); }), "0");
    EXPECT_EQ(run([](BrokerStateMutex&) { return base::Result<std::monostate, std::string>(std::monostate{}); }),
              "null");
    auto grant = run([](BrokerStateMutex& s) { return issue_grant_command(s, scope_input()); });
    ASSERT_TRUE(grant);
    EXPECT_TRUE(base::json::parse(*grant)->find("grantId"));
    // An unknown grant id is no error: the command succeeds with a count of 0 and an empty list.
    auto refused = run([](BrokerStateMutex& s) { return revoke_grant_command(s, "lgr_x", std::string(3, 'r')); });
    EXPECT_EQ(refused, R"({"count":0,"revokedGrantIds":[]})");
}

TEST_F(Frame, NoContextChangesNothing) {
    auto reply = run([](BrokerStateMutex& s) { return issue_grant_command(s, scope_input()); });
    EXPECT_EQ(reply.error(), base::CommandRejection{"broker_context_unestablished"});
    // The refusal comes before the ledger is touched, so there is neither a grant nor a log entry.
    EXPECT_TRUE(f.with_ledger([](GrantLedger& l) { return l.grantsById.empty() && l.decisionLog.empty(); }));
    EXPECT_FALSE(f.store->in_use_marker().load());
}

TEST_F(Frame, APanickingBodyPoisonsEveryLaterCommand) {
    f.bind();
    // The return type is spelled out because the body has no return of its own to set the success
    // type, and TRY needs a result type to pass a lock error out through.
    auto panicked = run([](BrokerStateMutex& s) -> base::Result<uint64_t, std::string> {
        auto guard = TRY(lock_broker_state(s));
        // Thrown while the guard is alive, so the lock is left during unwinding, and that is what
        // marks the state as poisoned.
        throw std::runtime_error("body panicked");
    });
    // The command that threw gets the general "unavailable" reason; "poisoned" is what the
    // commands after it see when they try to lock.
    EXPECT_EQ(panicked.error().reason, "broker_command_unavailable");
    EXPECT_EQ(run([](BrokerStateMutex& s) { return revoke_all_command(s, "r"); }).error().reason,
              "broker_state_poisoned");
    EXPECT_EQ(run([](BrokerStateMutex& s) { return local_readiness(s); }).error().reason, "broker_state_poisoned");
    // The decision command still answers, with its fallback receipt.
    auto receipt = run([](BrokerStateMutex& s) {
        return resolve_decision_command(s, {"s", "t", "c", "allowed", at(0), "process_spawn"});
    });
    ASSERT_TRUE(receipt);
    EXPECT_NE(receipt->find(R"("reason":"broker_state_poisoned")"), std::string::npos);
    EXPECT_FALSE(f.store->in_use_marker().load());
}

// The source hands back an empty pointer, so there is no state to pass to the body and the frame
// has to answer by itself.
TEST_F(Frame, NoRegisteredStateIsUnavailable) {
    auto reply = runtime.block_on(run_broker_command(runtime, [] { return SharedBrokerState(); },
                                                     [](BrokerStateMutex& s) { return revoke_all_command(s, "r"); }));
    EXPECT_EQ(reply.error().reason, "broker_command_unavailable");
}

// 16 threads issue, match and revoke against one state; afterwards the ledger must be
// consistent and every command must have answered.
TEST(BrokerUnderLoad, QueuedBrokerBodiesNeverHoldTheThreadsOfOtherBlockingWork) {
    // Fewer blocking threads than queued broker commands, as on a small machine.
    base::Runtime runtime{base::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4}};
    StateFixture f;
    f.bind();
    BrokerStateSource source = [&f] { return f.state; };
    // release ends the slow command's wait, slow_holds_lock tells the test that the lock is taken,
    // and finished counts completed commands, the slow one included. They are atomic because
    // several threads use them.
    std::atomic<bool> release{false};
    std::atomic<int> finished{0};
    std::atomic<bool> slow_holds_lock{false};
    auto spawn_command = [&](bool slow) {
        // slow is copied because the parameter is gone once spawn_command returns, while the
        // coroutine may still be running. The other captures are references to the test's locals,
        // which is why the test waits for the commands before it ends.
        runtime.spawn([&, slow]() -> boost::asio::awaitable<void> {
            auto reply = co_await run_broker_command(runtime, source, [&, slow](BrokerStateMutex& s) {
                auto guard = lock_broker_state(s);
                if (slow) {
                    slow_holds_lock = true;
                    // Held until released, or for 3 s when the unrelated work cannot run at all.
                    for (int i = 0; i < 600 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    // Set here too, so that when the 600 waits of 5 ms run out, work that only
                    // then gets a thread sees release as true and returns false. A late start is
                    // thus told apart from a timely one.
                    release = true;
                }
                return base::Result<std::monostate, std::string>(std::monostate{});
            });
            (void)reply;
            ++finished;
        });
    };
    // The slow command goes first and the test waits until it has the lock; otherwise the quick
    // ones could pass through and no queue would form.
    spawn_command(true);
    while (!slow_holds_lock) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Sixteen waiters against four blocking threads: if each waiter kept a thread, the slow
    // command and three of them would use up the pool and the unrelated work could not start.
    for (int i = 0; i < 16; ++i) spawn_command(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let them queue on the lock

    // Work that takes no broker lock (reading the sign-in state, say) still gets a thread.
    const auto started = std::chrono::steady_clock::now();
    // The result is true only if the work ran while the lock was still held. The lambda is called
    // in place and lives until block_on returns, so its captures stay valid for the coroutine.
    auto unrelated = runtime.block_on([&]() -> boost::asio::awaitable<bool> {
        auto done = co_await runtime.run_blocking([&] { return !release.load(); });
        co_return done && *done;
    }());
    const auto took = std::chrono::steady_clock::now() - started;
    // Has to come before the wait below, since the queued commands cannot finish until the slow
    // one lets go of the lock.
    release = true;
    EXPECT_TRUE(unrelated) << "it waited for the broker lock to be released";
    EXPECT_LT(took, std::chrono::seconds(1));
    // Waits at most 2000 times 5 ms, about 10 s, for the 16 quick commands and the slow one.
    for (int i = 0; i < 2000 && finished < 17; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(finished.load(), 17);
}

TEST(BrokerUnderLoad, SixteenThreadsKeepTheLedgerConsistent) {
    StateFixture f;
    f.clock->set_millis(broker_test::kT0);
    f.bind();
    const auto duration = std::chrono::seconds(4);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> commands{0}, matched{0}, failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            // Seeding with the thread's index makes each thread's sequence of choices repeatable,
            // though not how the threads interleave.
            std::mt19937 rng(static_cast<unsigned>(t));
            std::vector<std::string> mine;
            while (!stop.load()) {
                // Values 0 to 3 issue, 4 to 7 match, 8 revokes one grant and 9 revokes all. An 8
                // with no grant of its own to revoke falls through to revoke-all.
                const int pick = static_cast<int>(rng() % 10);
                // Just eight values, so threads often meet on the same scope.
                const std::string value = "repo-" + std::to_string(rng() % 8);
                if (pick < 4) {
                    auto in = scope_input(value, rng() % 2 ? "once" : "session");
                    if (!mine.empty() && rng() % 3 == 0) {
                        // The parent may cover another repository or already be spent or revoked,
                        // so these child requests are expected to fail at times. The errors
                        // accepted below are the ones that can follow from this; a different error
                        // counts as a failure.
                        in.parentGrantId = mine[rng() % mine.size()];
                        in.resourceScope.value += "/sub";
                        in.persistence = "once";
                    }
                    auto grant = issue_grant_command(*f.state, in);
                    if (grant) mine.push_back(grant->grantId);
                    else if (grant.error() != "grant_issue_parent_not_live" &&
                             grant.error() != "grant_issue_child_subset_violation" &&
                             grant.error() != "grant_parent_unknown")
                        ++failures;
                } else if (pick < 8) {
                    // The match needs the lock taken by the caller and works through the guard,
                    // whereas the issue and revoke commands are given the mutex.
                    auto guard = lock_broker_state(*f.state);
                    if (!guard) {
                        ++failures;
                        continue;
                    }
                    GrantDispatchScope scope{"repository", value};
                    scope.action = GrantAction::RepositoryRead;
                    // Finding no grant is normal here, so only hits are counted.
                    if (authorize_dispatch(*guard, {"acct-1", "dev-1", "plan-1", std::nullopt}, scope)) ++matched;
                } else if (pick < 9 && !mine.empty()) {
                    if (!revoke_grant_command(*f.state, mine[rng() % mine.size()], "load")) ++failures;
                } else {
                    if (!revoke_all_command(*f.state, "load-all")) ++failures;
                    // This thread's ids are dead now. Other threads keep theirs, which later
                    // produces attempts with parents that are no longer live.
                    mine.clear();
                }
                ++commands;
            }
        });
    }
    std::this_thread::sleep_for(duration);
    stop = true;
    for (auto& thread : threads) thread.join();  // a hung command would hang here (ctest time-out)

    EXPECT_EQ(failures.load(), 0u);
    // Guards against an empty pass: the consistency checks below would prove little if few
    // commands had run or no dispatch had ever matched.
    EXPECT_GT(commands.load(), 1000u);
    EXPECT_GT(matched.load(), 0u);
    EXPECT_FALSE(f.store->in_use_marker().load());
    f.with_ledger([&](GrantLedger& l) {
        // One instant is used for the whole walk, so a parent and its child are judged at the same
        // time.
        const int64_t now = l.now_ms();
        for (const auto& [id, g] : l.grantsById) {
            EXPECT_EQ(id, g.grantId);
            const GrantStatus status = grant_status_at(g, now);
            // Revoked status, a revocation time and a reason must appear together or not at all.
            EXPECT_EQ(status == GrantStatus::Revoked, g.revokedAt.has_value());
            EXPECT_EQ(g.revokedAt.has_value(), g.revocationReason.has_value());
            if (status == GrantStatus::Active) {
                EXPECT_FALSE(g.revokedAt);
            }
            // A live child's parent is still in the ledger and live (or spent as a once grant).
            if (g.parentGrantId && status == GrantStatus::Active) {
                auto parent = l.grantsById.find(*g.parentGrantId);
                // The parent may be missing because a once grant is erased when it is matched;
                // only a parent that is still present has to be active.
                if (parent != l.grantsById.end()) {
                    EXPECT_EQ(grant_status_at(parent->second, now), GrantStatus::Active) << id;
                }
            }
        }
        return 0;
    });
    std::printf("load: %llu commands, %llu matches in %lld s\n", static_cast<unsigned long long>(commands.load()),
                static_cast<unsigned long long>(matched.load()), static_cast<long long>(duration.count()));
}

}  // namespace
