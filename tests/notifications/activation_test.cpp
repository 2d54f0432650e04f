// The process's activation queue and handler slot, alone and under eight threads that
// erase (broker lock, then the queue's), take and ack (the queue's after the broker step).
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "metadata_fixture.hpp"
#include "zorva/broker/record_store.hpp"
#include "zorva/notifications/activation.hpp"
#include "zorva/notifications/commands.hpp"

namespace {

using namespace notifications_test;

TEST(NotificationActivations, QueueOrderAndAcks) {
    // The queue belongs to the whole process, so ids left by an earlier test have to go first.
    discard_notification_activations();
    EXPECT_TRUE(drain_notification_activations().empty());
    for (const char* id : {"a", "b", "a", "c"}) push_notification_activation(id);
    // From a, b, a, c one ack removes both copies of "a" and leaves b, c in their order. The
    // second ack then finds nothing and returns false.
    EXPECT_TRUE(ack_notification_activation("a"));  // both copies
    EXPECT_FALSE(ack_notification_activation("a"));
    EXPECT_FALSE(ack_notification_activation("A"));
    EXPECT_EQ(drain_notification_activations(), (std::vector<std::string>{"b", "c"}));
    EXPECT_TRUE(drain_notification_activations().empty());
}

TEST(NotificationActivations, HandlerIsSetOnceAndCallableFromAnyThread) {
    std::atomic<int> first{0}, second{0};
    set_activation_handler([&](const std::string&) { ++first; });
    // The slot is already taken, so this call changes nothing: all eight calls below reach the
    // first handler and none the second.
    set_activation_handler([&](const std::string&) { ++second; });
    std::vector<std::thread> workers;
    for (int i = 0; i < 8; ++i) workers.emplace_back([] { activation_handler()("sha256:x"); });
    for (auto& t : workers) t.join();
    EXPECT_EQ(first.load(), 8);
    EXPECT_EQ(second.load(), 0);
}

TEST(NotificationActivations, EraseTakeAndAckFromEightThreads) {
    StoreFixture f;
    broker::SharedBrokerState state =
        broker::new_broker_state({std::make_shared<broker::LocalRecordStore>(f.store), nullptr, f.temp.path(), {}});
    {
        // Set before any thread starts, because the takers and ackers assert that the broker
        // identity is there on every round.
        auto guard = state->lock();
        (*guard)->repositorySetupContext = broker::RepositorySetupContext{"acct-1", "dev-1"};
    }
    discard_notification_activations();
    constexpr int kPerProducer = 400;
    // Guards the two result vectors only. It is taken after the queue call has returned, so it is
    // never held while waiting for the broker or queue lock.
    std::mutex seen_mutex;
    std::vector<std::string> taken, acked;
    std::vector<std::thread> threads;
    for (int p = 0; p < 2; ++p)
        threads.emplace_back([p] {
            // Ids look like "1:37", producer then index, and none is pushed twice, so a repeat in
            // the results means the queue handed one out twice.
            for (int i = 0; i < kPerProducer; ++i) push_notification_activation(std::to_string(p) + ":" + std::to_string(i));
        });
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                ASSERT_TRUE(broker::require_broker_identity(*state));
                auto ids = drain_notification_activations();
                std::lock_guard lock(seen_mutex);
                taken.insert(taken.end(), ids.begin(), ids.end());
            }
        });
    for (int a = 0; a < 2; ++a)
        threads.emplace_back([&, a] {
            for (int i = 0; i < kPerProducer; ++i) {
                ASSERT_TRUE(broker::require_broker_identity(*state));
                std::string id = std::to_string(a) + ":" + std::to_string(i);
                // Acker a goes after producer a's ids. An ack fails if the id is not pushed yet or
                // has already left the queue, so only successful ones are recorded.
                if (ack_notification_activation(id)) {
                    std::lock_guard lock(seen_mutex);
                    acked.push_back(id);
                }
            }
        });
    for (int e = 0; e < 2; ++e)
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) ASSERT_TRUE(erase_notifications(*state));
        });
    // The vectors are read without the mutex from here on, which is sound only because every
    // thread has been joined.
    for (auto& t : threads) t.join();

    // No id came out twice, and what is left keeps each producer's order.
    std::set<std::string> once(taken.begin(), taken.end());
    EXPECT_EQ(once.size(), taken.size());
    for (const std::string& id : acked) EXPECT_FALSE(once.count(id)) << id;
    std::vector<std::string> rest = drain_notification_activations();
    // Starts at -1 so that index 0 counts as an increase.
    int last[2] = {-1, -1};
    for (const std::string& id : rest) {
        // For "1:37" this gives producer 1 and n 37. The rest may have gaps where ids were taken,
        // acked or erased, but each producer's numbers must keep rising.
        int producer = id[0] - '0';
        int n = std::stoi(id.substr(2));
        EXPECT_GT(n, last[producer]);
        last[producer] = n;
        EXPECT_FALSE(once.count(id));
    }
    // At most 2 * 400 = 800 ids, and not exactly that many, because those dropped by an erase
    // appear in none of the three lists.
    EXPECT_LE(taken.size() + acked.size() + rest.size(), size_t(2 * kPerProducer));
    // Nothing is held: both locks are free.
    EXPECT_TRUE(broker::require_broker_identity(*state));
    EXPECT_TRUE(drain_notification_activations().empty());
}

}  // namespace
