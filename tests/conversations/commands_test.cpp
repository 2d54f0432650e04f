// The five command bodies over a broker state with a real record store and a real git
// checkout mapped for the setup context: the order of their checks, what the acceptance bind
// changes in the broker state and in which order, and persists racing on one record.
#include <gtest/gtest.h>

#include <thread>

#include "broker/store_state_fixture.hpp"
#include "conversation_fixture.hpp"
#include "support/git_sandbox.hpp"
#include "zorva/broker/plan_worktree_hooks.hpp"
#include "zorva/conversations/commands.hpp"
#include "zorva/repositories/repository.hpp"

namespace {

using namespace conversations_test;

// The agent-host session: its end is logged, and confirmed or not.
class LoggedSession final : public broker::AgentHostSession {
public:
    // The log is kept by reference, so its entries can still be read after the bind command has
    // dropped the session from the broker state.
    LoggedSession(std::vector<std::string>& log, bool confirms) : log_(log), confirms_(confirms) {}
    // A false answer makes the bind fail with local_session_cleanup_unconfirmed. The entry is
    // written in both cases, so the log tells that the close was tried, not that it was confirmed.
    bool close() override {
        log_.push_back("session close");
        return confirms_;
    }

private:
    std::vector<std::string>& log_;
    bool confirms_;
};

// Starts each test with both contexts established for acct-1 and dev-1, plan workspace pws_1, and
// one mapped checkout. The log collects the session's close and the classification in the order
// they happen, which is how the tests see the steps inside one bind.
struct Commands : ::testing::Test {
    support::GitSandbox git;
    broker_test::StoreStateFixture f;
    std::string handle;
    std::vector<std::string> log;
    zorva::plan_worktrees::LocalStoreRecords records{*f.store};

    Commands() {
        std::filesystem::path repo = git.init_repo("widget");
        git.commit_file(repo, "README.md", "hello\n");
        // The mapping has to be saved before any command names the repository, and its handle is
        // known only from this result. Failures are expected rather than asserted, because a
        // constructor cannot return early through ASSERT.
        auto picked = repositories::save_repository_mapping(*f.store, {"acct-1", "dev-1"}, repo);
        EXPECT_TRUE(picked) << (picked ? "" : repositories::repository_error_code(picked.error()));
        if (picked) handle = picked->repositoryHandleId;
        f.bind("acct-1", "dev-1", "pws_1");
        f.bind_setup("acct-1", "dev-1");
        // The classification sees what the bind has done so far.
        auto hooks = std::make_shared<broker::PlanWorktreeHooks>();
        // The entry grows a suffix for each thing that is true when the hook runs. A plain
        // "classification acct-1 dev-1" therefore proves two things at once: the session was
        // already out of the state, and the binding was not yet stored.
        hooks->classify_legacy = [this](broker::BrokerRuntimeState& state, std::string_view account,
                                        std::string_view device) -> base::Result<void, std::string> {
            log.push_back("classification " + std::string(account) + " " + std::string(device) +
                          (state.agentHostSession ? " with session" : "") + (binding_stored() ? " after bind" : ""));
            // Logged first and refused afterwards, so a refused classification still leaves its
            // entry.
            if (refuse_classification) return base::fail(std::string("plan_worktree_custody_unavailable"));
            return {};
        };
        (*f.state->lock())->planWorktreeHooks = hooks;
    }

    bool refuse_classification = false;
    // Looks for the current binding of kConversation, not for its archive entry. A read that fails
    // for another reason also counts as not stored.
    bool binding_stored() {
        return storage::local_store_read(*f.store, "account", binding_key("acct-1", "dev-1", kConversation)).has_value();
    }
    // A bind takes the session out of the state even when it then refuses, so a test has to open a
    // new one before each bind that should find one.
    void open_session(bool confirms = true) {
        (*f.state->lock())->agentHostSession = std::make_unique<LoggedSession>(log, confirms);
    }
    // Hands out a copy taken under the lock, so the caller compares it with no lock held.
    std::optional<broker::BrokerContext> context() { return (*f.state->lock())->brokerContext; }
    std::vector<std::string> keys() { return storage::local_store_list_keys(*f.store, "account", 1024)->keys; }
    // Stores a record under the handle mapped by the constructor. Persist refuses a handle without
    // a mapping, so the builder's own default would not do here.
    ConversationRecord persisted(uint64_t revision = 1) {
        support::StateDocBuilder doc;
        doc.repositoryHandleId = handle;
        doc.drafts.push_back({});
        ConversationRecord record = record_of(doc, revision);
        EXPECT_TRUE(persist_conversation_command(*f.state, record));
        return record;
    }
    // The default workspace pws_2 differs from the pws_1 the fixture binds, so a bind that changes
    // the context can be told from one that leaves it. The placement is replaced because the
    // shared helper fills in repo_1, which is not mapped in this store.
    BindRequest bind_request(const ConversationRecord& record, std::string revision = "rev_1",
                             std::string workspace = "pws_2") {
        BindRequest request = bind_request_for(record, std::move(revision), std::move(workspace));
        request.placement = local_placement("dev-1", handle);
        return request;
    }
};

TEST_F(Commands, ContextChecksComeInOrder) {
    CatalogRequest request{"pws_1", handle};
    {
        // The block ends the lock before the commands run, as they are handed the same state.
        auto guard = f.state->lock();
        (*guard)->brokerContext.reset();
        (*guard)->repositorySetupContext.reset();
    }
    // With both contexts missing the catalog commands name the broker context, which shows that it
    // is checked before the setup context.
    EXPECT_EQ(load_conversation_catalog_command(*f.state, request).error(), "broker_context_unestablished");
    EXPECT_EQ(create_catalog_conversation_command(*f.state, request).error(), "broker_context_unestablished");
    // The empty record and the empty bind request below are no valid input, yet the answer is
    // about the context: it is checked before the content is judged.
    EXPECT_EQ(persist_conversation_command(*f.state, ConversationRecord{}).error(),
              "repository_setup_context_unestablished");
    EXPECT_EQ(load_conversation_command(*f.state, std::string(kConversation)).error(),
              "repository_setup_context_unestablished");
    EXPECT_EQ(bind_conversation_acceptance_command(*f.state, BindRequest{}).error(),
              "repository_setup_context_unestablished");
    // Only the broker context is back, so the catalog load gets past its first check and stops at
    // the second.
    f.bind("acct-1", "dev-1", "pws_1");
    EXPECT_EQ(load_conversation_catalog_command(*f.state, request).error(), "repository_setup_context_unestablished");

    // Persist, load and bind need the setup context alone.
    (*f.state->lock())->brokerContext.reset();
    f.bind_setup("acct-1", "dev-1");
    ConversationRecord record = persisted();
    EXPECT_EQ(load_conversation_command(*f.state, std::string(kConversation)).value(), record);
    EXPECT_EQ(load_conversation_command(*f.state, "plan-chat-2").error(), "custody_record_not_found");
    ConversationRecord unmapped = record;
    // No mapping was saved under this handle. Only the start of the code is compared, since the
    // exact reason is the repository lookup's own.
    unmapped.repositoryHandleId = "repo_" + std::string(32, '0');
    EXPECT_NE(persist_conversation_command(*f.state, unmapped).error().find("repository_"), std::string::npos);
}

TEST_F(Commands, CatalogAuthorityAndAnEmptyLoadThatWritesNothing) {
    struct Row {
        std::string name;
        broker::BrokerContext context;
        broker::RepositorySetupContext setup;
        std::string workspace;
    };
    // Each row departs from an agreeing set in one value: pws_9 against pws_1, acct-2 against
    // acct-1, dev-2 against dev-1. A check that skipped one of the three comparisons would let its
    // row through.
    const Row rows[] = {
        {"other plan workspace", {"acct-1", "dev-1", "pws_1"}, {"acct-1", "dev-1"}, "pws_9"},
        {"other setup account", {"acct-2", "dev-1", "pws_1"}, {"acct-1", "dev-1"}, "pws_1"},
        {"other setup device", {"acct-1", "dev-2", "pws_1"}, {"acct-1", "dev-1"}, "pws_1"},
    };
    for (const Row& row : rows) {
        {
            auto guard = f.state->lock();
            (*guard)->brokerContext = row.context;
            (*guard)->repositorySetupContext = row.setup;
        }
        EXPECT_EQ(load_conversation_catalog_command(*f.state, {row.workspace, handle}).error(),
                  kCatalogAuthorityMismatch)
            << row.name;
        EXPECT_EQ(create_catalog_conversation_command(*f.state, {row.workspace, handle}).error(),
                  kCatalogAuthorityMismatch)
            << row.name;
    }
    // The last row left dev-2 in the broker context. The setup context is still acct-1 and dev-1,
    // so this makes the two agree again.
    f.bind("acct-1", "dev-1", "pws_1");
    // Taken before the load and compared after it: a load that stored the empty catalog it returns
    // would add a key.
    const std::vector<std::string> before = keys();
    auto empty = load_conversation_catalog_command(*f.state, {"pws_1", handle});
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(serialize_conversation_catalog(*empty),
              R"({"contractVersion":"zorva-product-conversation-catalog.v1","planWorkspaceRef":"pws_1","repositoryHandleId":")" +
                  handle + R"(","revision":0,"conversations":[]})");
    EXPECT_EQ(keys(), before);
    auto created = create_catalog_conversation_command(*f.state, {"pws_1", handle});
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(created->conversations.at(0).title, "Chat 2");
    // The bound is in milliseconds since 1970. A creation time given in seconds would be about a
    // thousand times smaller and fail here.
    EXPECT_GT(created->conversations.at(0).createdAt, 1'700'000'000'000);
    // The load gives back what the create returned, so the new conversation was stored and not
    // only answered.
    EXPECT_EQ(load_conversation_catalog_command(*f.state, {"pws_1", handle}).value(), *created);
    EXPECT_NE(load_conversation_catalog_command(*f.state, {"pws_1", "repo_x"}).error().find("repository_"),
              std::string::npos);
}

TEST_F(Commands, AcceptanceBindStepsInOrder) {
    ConversationRecord record = persisted();
    f.bind("acct-1", "dev-1", "pws_1");
    broker::GrantRecord grant = f.issue("repository_read", "repository", "repo-1", "plan-1");
    // Makes sure there is a live grant to lose; without it the count of zero after the bind would
    // prove nothing.
    ASSERT_EQ(f.live_grants(), 1u);
    open_session();

    // The device check and the mapping come before the session is touched.
    BindRequest other_device = bind_request(record);
    // The setup context says dev-1, so a local placement on dev-2 is refused.
    other_device.placement = local_placement("dev-2", handle);
    EXPECT_EQ(bind_conversation_acceptance_command(*f.state, other_device).error(), kDeviceChanged);
    BindRequest unmapped = bind_request(record);
    unmapped.repositoryHandleId = "repo_" + std::string(32, '0');
    EXPECT_NE(bind_conversation_acceptance_command(*f.state, unmapped).error().find("repository_"), std::string::npos);
    // Neither refusal closed the session or ran the classification, so the session opened above is
    // still there for the bind that follows.
    EXPECT_TRUE(log.empty());

    auto bound = bind_conversation_acceptance_command(*f.state, bind_request(record));
    ASSERT_TRUE(bound) << bound.error();
    // The missing suffixes matter as much as the order: the classification ran with the session
    // gone and before the binding was written.
    EXPECT_EQ(log, (std::vector<std::string>{"session close", "classification acct-1 dev-1"}));
    EXPECT_TRUE(binding_stored());
    EXPECT_EQ(f.live_grants(), 0u);
    EXPECT_EQ(context(), (broker::BrokerContext{"acct-1", "dev-1", "pws_2"}));
    EXPECT_EQ(bound.value(), bind_request(record).binding());

    // Binding the same again succeeds, revokes again and sets the context again.
    f.bind("acct-1", "dev-1", "plan-1");
    f.issue("repository_read", "repository", "repo-2", "plan-1");
    EXPECT_TRUE(bind_conversation_acceptance_command(*f.state, bind_request(record)));
    EXPECT_EQ(f.live_grants(), 0u);
    EXPECT_EQ(context(), (broker::BrokerContext{"acct-1", "dev-1", "pws_2"}));
    (void)grant;
}

TEST_F(Commands, RefusalsAfterTheSessionEndedLeaveItEnded) {
    ConversationRecord record = persisted();
    f.issue("repository_read", "repository", "repo-1", "plan-1");
    open_session(false);
    EXPECT_EQ(bind_conversation_acceptance_command(*f.state, bind_request(record)).error(),
              "local_session_cleanup_unconfirmed");
    // The session is gone from the state although its close was not confirmed, so a later bind
    // does not meet it again.
    EXPECT_FALSE((*f.state->lock())->agentHostSession);

    refuse_classification = true;
    open_session();
    EXPECT_EQ(bind_conversation_acceptance_command(*f.state, bind_request(record)).error(),
              "plan_worktree_custody_unavailable");
    EXPECT_FALSE(binding_stored());

    // A store refusal: the session stays ended, grants and context stay as they were.
    refuse_classification = false;
    open_session();
    BindRequest expecting = bind_request(record);
    // No binding is stored yet, so expecting rev_0 as the one before conflicts.
    expecting.expectedPreviousAcceptedRevisionId = "rev_0";
    EXPECT_EQ(bind_conversation_acceptance_command(*f.state, expecting).error(),
              "product_conversation_acceptance_conflict");
    EXPECT_FALSE((*f.state->lock())->agentHostSession);
    // The grant issued at the start has outlived all three refusals. Revoking and changing the
    // context follow a successful store write.
    EXPECT_EQ(f.live_grants(), 1u);
    EXPECT_EQ(context(), (broker::BrokerContext{"acct-1", "dev-1", "pws_1"}));

    // A managed-cloud placement is not compared with the device.
    BindRequest cloud = bind_request(record);
    // This placement carries no device to compare. The bind also succeeds with no session open, as
    // the refusal above has already ended the last one.
    cloud.placement = {ManagedCloudPlacement{"mwb_1", "rpr_1"}};
    EXPECT_TRUE(bind_conversation_acceptance_command(*f.state, cloud));
}

TEST_F(Commands, RacingPersistsEndAtTheHighestRevision) {
    ConversationRecord base_record = persisted(1);
    constexpr int kThreads = 8;
    // One slot for each thread, sized before they start, so the threads write without a lock and
    // nothing moves under them.
    std::vector<std::string> outcomes(kThreads);
    std::vector<std::thread> threads;
    // Thread i offers revision 2 + i over the stored revision 1, so the eight threads offer 2 to
    // 9. The index is captured by value because the loop goes on changing it.
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            ConversationRecord next = base_record;
            next.revision = 2 + i;
            for (;;) {
                auto persisted = persist_conversation_command(*f.state, next);
                if (persisted) return void(outcomes[i] = "ok");
                // The store busy mark of a concurrent body: try again.
                if (persisted.error() == "fail_closed:encrypted_local_store_unavailable") {
                    std::this_thread::yield();
                    continue;
                }
                return void(outcomes[i] = persisted.error());
            }
        });
    for (auto& t : threads) t.join();
    // A thread is refused when a higher revision got in first: if 9 is stored before 4 is tried, 4
    // ends as product_conversation_changed. Which threads lose depends on timing, so both outcomes
    // are accepted.
    for (const std::string& outcome : outcomes)
        EXPECT_TRUE(outcome == "ok" || outcome == "product_conversation_changed") << outcome;
    EXPECT_EQ(load_conversation_command(*f.state, std::string(kConversation))->revision, uint64_t(kThreads + 1));
    // The highest revision can lose to no one.
    EXPECT_EQ(outcomes.back(), "ok");
}

}  // namespace
