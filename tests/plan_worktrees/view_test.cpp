// The plan folder a repository view shows, over a real record store, catalog and git.
#include <gtest/gtest.h>

#include <future>

#include "broker_fixture.hpp"
#include "support/booby_trap.hpp"
#include "zorva/git/command.hpp"
#include "zorva/broker/session_bind.hpp"
#include "zorva/plan_worktrees/hooks.hpp"
#include "zorva/plan_worktrees/status_command.hpp"
#include "zorva/plan_worktrees/view.hpp"

namespace {

using namespace plan_worktrees_test;
using Lifecycle = PlanWorktreeLifecycleState;

// Flattens the result into one text, either "folder " and the path or the error's text, so each
// row below is a single comparison and a wrong error shows up by name.
std::string resolve(PlanBroker& f, std::string plan = "plan-1") {
    auto folder = resolve_plan_worktree_folder(f.records, f.world.root(), "acct-1", "device-1", "repo-1", plan);
    return folder ? "folder " + folder->string() : folder.error();
}

// The rows save over one another under the same plan. Most begin again from the world's own
// record, so that the one thing they change decides the answer.
TEST(ViewFolder, RowsOfTheResolver) {
    PlanBroker f;
    const std::string folder = "folder " + f.world.worktree().string();
    PlanWorktreeRecordV1 record = f.world.record();
    EXPECT_EQ(resolve(f), "plan_worktree_not_bound");
    f.save(record);
    EXPECT_EQ(resolve(f), folder);
    // Archiving does not hide the folder: an archived plan still resolves to the same one.
    record.lifecycle = Lifecycle::archived;
    f.save(record);
    EXPECT_EQ(resolve(f), folder);
    record.lifecycle = Lifecycle::creating;
    record.sourcePublication.reset();
    f.save(record);
    EXPECT_EQ(resolve(f), "local_repository_view_unavailable");
    record = f.world.record();
    // The worktree exists, but git's catalog lists it with another branch than the record now
    // claims.
    record.physical.branch = "plan/other";
    f.save(record);
    EXPECT_EQ(resolve(f), "plan_worktree_catalog_mismatch");
    record = f.world.record();
    // This commit is made only now on the target, so the worktree does not have it and cannot rest
    // on it as its baseline.
    record.acceptedSource.baselineCommit = f.world.commit_on_target("later.txt", "x\n");
    f.save(record);
    EXPECT_EQ(resolve(f), "plan_worktree_baseline_mismatch");
    record = f.world.record();
    f.save(record);
    // The record is the good one again and only the folder is gone, which is a catalog mismatch
    // and not an unbound plan.
    f.world.remove_worktree_folder();
    EXPECT_EQ(resolve(f), "plan_worktree_catalog_mismatch");
}

// A git that times out has not said the baseline is missing: that is a git failure.
TEST(ViewFolder, AGitTimeOutIsAGitFailureNotABaselineMismatch) {
    PlanBroker f;
    f.save(f.world.record());
    // Shortens the wait to one second, because the planted FIFO makes git hang when it opens the
    // alternates file.
    zorva::git::use_git_run_deadline(std::chrono::milliseconds(1000));
    {
        support::PlantedFifo fifo(f.world.checkout(), f.world.checkout() / ".git", support::FifoSpot::alternates);
        EXPECT_EQ(resolve(f), "plan_worktree_git_failed");
    }
    // The deadline is not tied to this test's fixture, so it has to be put back or later git runs
    // would keep the short one. The second resolve shows that the failure left nothing behind.
    zorva::git::use_git_run_deadline(zorva::git::kDefaultGitRunDeadline);
    EXPECT_EQ(resolve(f), "folder " + f.world.worktree().string());
}

TEST(ViewFolder, TheHookReadsTheStatesCatalogBase) {
    PlanBroker f;
    f.save(f.world.record());
    auto hooks = plan_worktree_hooks();
    auto guard = f.state->lock();
    // The worktree lies under another folder than the catalog: the row is found all the same.
    auto folder = hooks->plan_view_folder(**guard, "acct-1", "device-1", "repo-1", "plan-1");
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, f.world.worktree());
}

TEST(StatusBody, AnOverlongPlanIdIsRefusedWithoutWaitingForTheLock) {
    PlanBroker f;
    std::promise<void> held, release;
    std::thread holder([&] {
        auto guard = f.state->lock();
        held.set_value();
        release.get_future().wait();
    });
    // Waits until the other thread really has the lock. Otherwise the status call could get it
    // first and the test would prove nothing.
    held.get_future().wait();
    auto answer = std::async(std::launch::async, [&] { return plan_worktree_status(*f.state, std::string(257, 'p')); });
    // The time limit turns a call that does wait for the lock into a failed check instead of a
    // hang.
    bool answered = answer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // Release and join come before the assertions. An early return with the thread still joinable
    // would end the whole process.
    release.set_value();
    holder.join();
    ASSERT_TRUE(answered);
    EXPECT_EQ(answer.get().error(), "plan_worktree_invalid");
}

}  // namespace

namespace {

TEST(BindHooks, TheShellSessionBindFailsWithTheClassificationsText) {
    PlanBroker f;
    auto hooks = std::make_shared<broker::PlanWorktreeHooks>();
    std::vector<std::string> asked;
    // Stands in for the classification: it notes whom it was asked about and then fails, so both
    // the arguments and the error text can be checked.
    hooks->classify_legacy = [&](broker::BrokerRuntimeState&, std::string_view account,
                                 std::string_view device) -> base::Result<void, std::string> {
        asked.push_back(std::string(account) + "/" + std::string(device));
        return base::fail(std::string("plan_worktree_custody_unavailable"));
    };
    {
        // The guard lives only in this block, so the lock is free again when the bind runs.
        // Clearing the context lets the last check show that the failed bind set none.
        auto guard = f.state->lock();
        (*guard)->planWorktreeHooks = hooks;
        (*guard)->brokerContext.reset();
    }
    auto bound = broker::bind_shell_session(*f.state, {"acct-2", "device-2", "pws-2"});
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error(), "plan_worktree_custody_unavailable");
    EXPECT_EQ(asked, std::vector<std::string>{"acct-2/device-2"});
    auto guard = f.state->lock();
    EXPECT_FALSE((*guard)->brokerContext.has_value());  // not bound
}

}  // namespace
