// Removal of a plan worktree's folder over real git and a real record store: the digest,
// the removal intent, failures at every write, and git refusing the removal.
#include <gtest/gtest.h>

#include <fstream>

#include "action_world.hpp"
#include "support/counting_git.hpp"
#include "support/failing_record_store.hpp"
#include "support/slow_removal_git.hpp"
#include "support/temp_dir.hpp"
#include "zorva/base/checkout_deadline.hpp"
#include "zorva/git/command.hpp"
#include "zorva/plan_worktrees/catalog.hpp"
#include "zorva/plan_worktrees/status_command.hpp"

namespace zorva::plan_worktrees {
namespace {

using namespace testing;
using Action = PlanWorktreePreflightAction;
using Kind = PlanWorktreeIntentKind;
using State = PlanWorktreeIntentState;
using Status = PlanWorktreeActionStatus;

std::string text(const base::Result<PlanWorktreeActionResult, std::string>& answer) {
    return answer ? action_result_to_json(*answer) : "rejected " + answer.error();
}

// Folder and catalog row gone, the branch and the record (archived, its physical part
// untouched) kept, the removal intent applied.
void expect_removed(ActionWorld& w) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(w.world.worktree())));
    auto row = lookup_catalog_workspace(w.world.root(), w.world.workspace_id());
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->has_value());
    EXPECT_EQ(w.world.sandbox().git(w.world.checkout(), {"rev-parse", "--verify", "refs/heads/" + w.world.branch()}).status,
              0);
    PlanWorktreeRecordV1 record = w.stored_record();
    EXPECT_EQ(record.lifecycle, PlanWorktreeLifecycleState::archived);
    EXPECT_EQ(record.physical, w.world.record().physical);
    EXPECT_NE(record.updatedAt, w.world.record().updatedAt);
    auto intent = w.intent(Kind::remove_physical);
    ASSERT_TRUE(intent);
    EXPECT_EQ(intent->state, State::applied);
    EXPECT_EQ(intent->reason, std::nullopt);
}

TEST(Removal, ConfirmFalseReadsNoState) {
    ActionWorld w;
    {
        auto guard = w.state->lock();
        (*guard)->brokerContext.reset();
    }
    support::FailingRecordStore counted(w.records);
    auto answer = remove_plan_worktree(*w.state, "no-such-plan", w.id(), "sha256:x", false, &counted);
    EXPECT_EQ(text(answer), result_text(Status::refused, "plan_worktree_confirmation_required"));
    EXPECT_EQ(counted.calls(), 0u);
    EXPECT_EQ(remove_plan_worktree(*w.state, kPlanId, "pwt_" + std::string(32, 'A'), "", false).error(),
              "plan_worktree_invalid");
}

TEST(Removal, StaleDigestsAreRefusedAndNothingIsWritten) {
    ActionWorld w;
    const std::string with_target = w.digest(Action::remove, "main");
    EXPECT_EQ(text(w.remove(with_target)), result_text(Status::refused, "plan_worktree_preflight_stale"));
    const std::string clean = w.digest(Action::remove);
    w.world.untracked("after.txt", "x\n");
    EXPECT_EQ(text(w.remove(clean)), result_text(Status::refused, "plan_worktree_preflight_stale"));
    EXPECT_FALSE(w.intent(Kind::remove_physical));
    EXPECT_TRUE(fs::is_directory(w.world.worktree()));
    EXPECT_EQ(w.stored_record(), w.world.record());
}

TEST(Removal, AppliesAndKeepsBranchAndRecord) {
    ActionWorld w;
    w.world.commit_on_plan("plan.txt", "plan\n");
    EXPECT_EQ(text(w.remove(w.digest(Action::remove))), result_text(Status::applied, std::nullopt));
    expect_removed(w);
    // Once more, with the folder gone: the archived record goes through the same steps.
    EXPECT_EQ(text(w.remove(w.digest(Action::remove))), result_text(Status::applied, std::nullopt));
    expect_removed(w);
}

// After its preflight, a removal asks git three things: the counts its digest rests on,
// the clean check just before the folder goes, and the removal itself.
TEST(Removal, AfterItsPreflightARemovalRunsThreeGitProcesses) {
    ActionWorld w;
    const std::string digest = w.digest(Action::remove);
    support::CountingGit counting(w.world.sandbox().git_path());
    git::use_git_executable(counting.program());
    (void)w.digest(Action::remove);
    counting.take();
    auto answer = w.remove(digest);
    const std::vector<std::string> runs = counting.take();
    git::use_git_executable(w.world.sandbox().git_path());
    EXPECT_EQ(text(answer), result_text(Status::applied, std::nullopt));
    EXPECT_EQ(runs.size(), 3u) << ::testing::PrintToString(runs);
    expect_removed(w);
}

TEST(Removal, ArchiveThenRemoveWithTheFolderPresent) {
    ActionWorld w;
    PlanWorktreeRecordV1 archived = w.world.record();
    ASSERT_TRUE(archive_plan_worktree_record(archived, "2026-01-01T00:00:00.000Z"));
    w.save(archived);
    PlanWorktreePreflight shown = w.preflight(Action::remove);
    EXPECT_EQ(shown.sourceCommit, w.world.base_commit());
    EXPECT_EQ(shown.changeCounts, PlanWorktreeChangeCounts{}) << "read from the folder that is still there";
    EXPECT_EQ(text(w.remove(shown.preflightDigest.value_or(""))), result_text(Status::applied, std::nullopt));
    expect_removed(w);
}

// A store that stops at each write of the removal in turn (a kill at every step): the
// state left is the old or the new one at each step, and a new preflight and removal
// then finish the job.
class RemovalWriteFailure : public ::testing::TestWithParam<uint64_t> {};

TEST_P(RemovalWriteFailure, LeavesTheIntentAndANewPreflightFinishes) {
    const uint64_t k = GetParam();
    ActionWorld w;
    const std::string digest = w.digest(Action::remove);
    support::FailingRecordStore failing(w.records);
    failing.fail_write(k, storage::LocalStoreError::Unavailable);
    EXPECT_EQ(text(w.remove(digest, &failing)), "rejected plan_worktree_custody_unavailable");
    auto intent = w.intent(Kind::remove_physical);
    if (k == 1) {
        EXPECT_FALSE(intent);
        EXPECT_TRUE(fs::is_directory(w.world.worktree()));
    } else {
        ASSERT_TRUE(intent);
        EXPECT_EQ(intent->state, State::pending);
        EXPECT_FALSE(fs::exists(w.world.worktree()));
    }
    EXPECT_EQ(w.stored_record().lifecycle,
              k == 3 ? PlanWorktreeLifecycleState::archived : PlanWorktreeLifecycleState::ready);
    EXPECT_EQ(text(w.remove(w.digest(Action::remove))), result_text(Status::applied, std::nullopt));
    expect_removed(w);
}

// The intent begun, the record archived, the intent applied.
INSTANTIATE_TEST_SUITE_P(EachWrite, RemovalWriteFailure, ::testing::Values(1u, 2u, 3u));

TEST(Removal, GitRefusingTheRemovalFailsTheIntentAndARetryApplies) {
    ActionWorld w;
    w.world.commit_on_plan("plan.txt", "plan\n");  // HEAD is no longer the accepted baseline
    w.world.git(w.world.checkout(), {"worktree", "lock", "--reason", "in use", w.world.worktree().string()});
    EXPECT_EQ(text(w.remove(w.digest(Action::remove))), result_text(Status::refused, "plan_worktree_preserved_partial"));
    auto failed = w.intent(Kind::remove_physical);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->state, State::failed);
    EXPECT_EQ(failed->reason, "plan_worktree_preserved_partial");
    EXPECT_TRUE(fs::is_directory(w.world.worktree()));
    EXPECT_EQ(w.stored_record().lifecycle, PlanWorktreeLifecycleState::ready);

    w.world.git(w.world.checkout(), {"worktree", "unlock", w.world.worktree().string()});
    EXPECT_EQ(text(w.remove(w.digest(Action::remove))), result_text(Status::applied, std::nullopt));
    expect_removed(w);
}

// A failed removal may have been cut short part-way (a folder git can no longer read): its
// retry's preflight takes the removal's own inputs, the baseline and the counts it can
// read, so preflight and removal agree; work the folder alone holds still stops it.
TEST(Removal, AFailedRemovalsRetryTakesTheRemovalsInputsAndStillKeepsWorkOnlyTheFolderHolds) {
    ActionWorld w;
    w.world.git(w.world.checkout(), {"worktree", "lock", "--reason", "in use", w.world.worktree().string()});
    ASSERT_EQ(text(w.remove(w.digest(Action::remove))), result_text(Status::refused, "plan_worktree_preserved_partial"));
    w.world.git(w.world.checkout(), {"worktree", "unlock", w.world.worktree().string()});
    w.world.commit_on_plan("plan.txt", "plan\n");
    w.world.untracked("new.txt", "x\n");
    PlanWorktreePreflight shown = w.preflight(Action::remove);
    EXPECT_TRUE(shown.available) << shown.reason.value_or("");
    EXPECT_EQ(shown.sourceCommit, w.world.base_commit()) << "the baseline, not the folder's HEAD";
    ASSERT_TRUE(shown.changeCounts);
    EXPECT_EQ(shown.changeCounts->untracked, 1u);
    ASSERT_TRUE(shown.preflightDigest);
    EXPECT_EQ(text(w.remove(*shown.preflightDigest)), result_text(Status::refused, "plan_worktree_preserved_partial"));
    EXPECT_EQ(support::read_file(w.world.worktree() / "new.txt"), "x\n");
    EXPECT_EQ(w.stored_record().lifecycle, PlanWorktreeLifecycleState::ready);

    fs::remove(w.world.worktree() / "new.txt");
    PlanWorktreePreflight clean = w.preflight(Action::remove);
    EXPECT_NE(clean.preflightDigest, shown.preflightDigest);
    EXPECT_EQ(text(w.remove(clean.preflightDigest.value_or(""))), result_text(Status::applied, std::nullopt));
    expect_removed(w);
}

TEST(Removal, AnArchivedWorktreeWithLocalChangesIsKept) {
    ActionWorld w;
    w.world.commit_on_plan("tracked.txt", "one\n");
    PlanWorktreeRecordV1 archived = w.world.record();
    ASSERT_TRUE(archive_plan_worktree_record(archived, "2026-01-01T00:00:00.000Z"));
    w.save(archived);
    w.world.dirty("tracked.txt", "two\n");
    w.world.untracked("mine.txt", "keep me\n");
    EXPECT_EQ(text(w.remove(w.digest(Action::remove))), result_text(Status::refused, "plan_worktree_preserved_partial"));
    EXPECT_EQ(support::read_file(w.world.worktree() / "tracked.txt"), "two\n");
    EXPECT_EQ(support::read_file(w.world.worktree() / "mine.txt"), "keep me\n");
}

TEST(Removal, AFolderDeletedByHandIsPrunedAloneAndTheRemovalGoesOn) {
    ActionWorld w;
    // Another worktree of the repository whose folder is gone too: git lists it as prunable.
    const fs::path other = w.world.tmp() / "other-worktree";
    w.world.git(w.world.checkout(), {"worktree", "add", "-q", "-b", "other", other.string()});
    fs::remove_all(other);
    PlanWorktreeRecordV1 archived = w.world.record();
    ASSERT_TRUE(archive_plan_worktree_record(archived, "2026-01-01T00:00:00.000Z"));
    w.save(archived);
    w.world.remove_worktree_folder();
    ASSERT_NE(w.world.git(w.world.checkout(), {"worktree", "list", "--porcelain"}).find("prunable"), std::string::npos);
    EXPECT_EQ(text(w.remove(w.digest(Action::remove))), result_text(Status::applied, std::nullopt));
    expect_removed(w);
    const std::string listed = w.world.git(w.world.checkout(), {"worktree", "list", "--porcelain"});
    EXPECT_EQ(listed.find(w.world.worktree().filename().string()), std::string::npos) << listed;
    EXPECT_NE(listed.find(other.string()), std::string::npos) << "only the plan's entry is pruned: " << listed;
}

// git's removal behind the slow stand-in, with a flat deadline of 2 s that each of the
// worktree's entries grows by a second (its index holds 2: 4 s in all).
class SlowRemoval : public ::testing::Test {
protected:
    SlowRemoval() {
        support::place_slow_removal_git(stand_in.path() / "bin" / "git", w.world.sandbox().git_path(), stand_in.path());
        git::use_git_executable(stand_in.path() / "bin" / "git");
        git::use_git_run_deadline(std::chrono::milliseconds(2000));
        base::use_checkout_deadline_scale({.per_thousand_entries = std::chrono::milliseconds(1'000'000)});
    }
    ~SlowRemoval() override {
        git::use_git_executable(w.world.sandbox().git_path());
        git::use_git_run_deadline(git::kDefaultGitRunDeadline);
        base::use_checkout_deadline_scale(saved);
    }
    void arm(const std::string& mode) const { std::ofstream(stand_in.path() / "remove") << mode; }
    void disarm() const { fs::remove(stand_in.path() / "remove"); }
    std::string listed() const { return w.world.git(w.world.checkout(), {"worktree", "list", "--porcelain"}); }
    // A new broker state over the same store and folders, as the next start makes.
    void restart() {
        w.state = broker::new_broker_state({std::make_shared<broker::LocalRecordStore>(w.store), nullptr,
                                            w.world.root().catalog_base, broker::system_grant_clock()});
        auto guard = w.state->lock();
        (*guard)->brokerContext = broker::BrokerContext{"acct-1", "device-1", "pws-1"};
        (*guard)->workspaceLifecycle = local_execution::workspace_lifecycle_reader();
    }

    ActionWorld w;
    support::TempDir stand_in{"zorva-slow-removal"};
    base::CheckoutDeadlineScale saved = base::checkout_deadline_scale();
};

TEST_F(SlowRemoval, ARemovalPastTheFlatFigureButWithinTheGrownOneFinishes) {
    arm("wait 3");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(text(w.remove(w.digest(Action::remove))), result_text(Status::applied, std::nullopt));
    EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));
    expect_removed(w);
}

// Cut at its deadline, git's walk leaves the folder without its ".git", a file of it, git's
// entry (prunable, on the plan's branch) and the catalog row. The next preflight gives a
// digest and the next removal finishes the job by hand and through git, before or after a
// restart.
class SlowRemovalCut : public SlowRemoval, public ::testing::WithParamInterface<bool> {};

TEST_P(SlowRemovalCut, TheNextPreflightGivesADigestAndTheNextRemovalLeavesNothing) {
    arm("cut 10");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(text(w.remove(w.digest(Action::remove))), result_text(Status::refused, "plan_worktree_git_failed"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    disarm();
    ASSERT_TRUE(fs::is_directory(w.world.worktree()));
    ASSERT_FALSE(fs::exists(w.world.worktree() / ".git"));
    ASSERT_NE(listed().find("prunable"), std::string::npos) << listed();
    EXPECT_EQ(w.intent(Kind::remove_physical)->state, State::failed);
    if (GetParam()) restart();

    PlanWorktreePreflight shown = w.preflight(Action::remove);
    EXPECT_TRUE(shown.available) << shown.reason.value_or("");
    EXPECT_EQ(shown.sourceCommit, w.world.base_commit());
    EXPECT_EQ(shown.changeCounts, std::nullopt) << "no worktree git can read";
    ASSERT_TRUE(shown.preflightDigest);
    EXPECT_EQ(text(w.remove(*shown.preflightDigest)), result_text(Status::applied, std::nullopt));
    expect_removed(w);
    EXPECT_EQ(listed().find(w.world.worktree().filename().string()), std::string::npos) << listed();
}

INSTANTIATE_TEST_SUITE_P(BeforeAndAfterARestart, SlowRemovalCut, ::testing::Bool());

// Cut before git's walk reached the ".git" file, a removal leaves a worktree git still reads,
// with tracked files missing: nothing the commit does not hold, so the retry removes it; a
// file of the user's beside them still stops it.
TEST(Removal, AWorktreeMissingOnlyTrackedFilesIsRemovedOnRetry) {
    ActionWorld w;
    w.world.git(w.world.checkout(), {"worktree", "lock", "--reason", "in use", w.world.worktree().string()});
    ASSERT_EQ(text(w.remove(w.digest(Action::remove))), result_text(Status::refused, "plan_worktree_preserved_partial"));
    w.world.git(w.world.checkout(), {"worktree", "unlock", w.world.worktree().string()});
    fs::remove(w.world.worktree() / "README");
    w.world.untracked("mine.txt", "keep me\n");
    EXPECT_EQ(text(w.remove(w.digest(Action::remove))), result_text(Status::refused, "plan_worktree_preserved_partial"));
    fs::remove(w.world.worktree() / "mine.txt");
    PlanWorktreePreflight shown = w.preflight(Action::remove);
    ASSERT_TRUE(shown.changeCounts);
    EXPECT_EQ(shown.changeCounts->deleted, 1u);
    EXPECT_EQ(text(w.remove(shown.preflightDigest.value_or(""))), result_text(Status::applied, std::nullopt));
    expect_removed(w);
}

// A folder without its ".git" that git's list does not name as our prunable entry (git's
// entry pruned meanwhile, the folder the user's own again) is kept.
TEST_F(SlowRemoval, AFolderWithoutItsGitFileThatGitNoLongerListsIsKept) {
    arm("cut 10");
    ASSERT_EQ(text(w.remove(w.digest(Action::remove))), result_text(Status::refused, "plan_worktree_git_failed"));
    disarm();
    w.world.git(w.world.checkout(), {"worktree", "prune"});
    w.world.untracked("mine.txt", "keep me\n");
    EXPECT_EQ(text(w.remove(w.digest(Action::remove))), result_text(Status::refused, "plan_worktree_preserved_partial"));
    EXPECT_EQ(support::read_file(w.world.worktree() / "mine.txt"), "keep me\n");
}

// While one removal of the folder is under way (its claim held, its git running with the
// broker lock free), a second removal of the plan is refused and writes nothing.
TEST(Removal, ASecondRemovalWhileOneIsUnderWayIsRefused) {
    ActionWorld w;
    const std::string digest = w.digest(Action::remove);
    {
        auto first = TargetClaim::take(w.world.worktree());
        ASSERT_TRUE(first);
        EXPECT_EQ(text(w.remove(digest)), result_text(Status::refused, "plan_worktree_intent_pending"));
        EXPECT_FALSE(w.intent(Kind::remove_physical));
        EXPECT_TRUE(fs::is_directory(w.world.worktree()));
    }
    EXPECT_EQ(text(w.remove(digest)), result_text(Status::applied, std::nullopt));
    expect_removed(w);
}

// The catalog's write version raised past what SQLite writes: still readable, no longer
// writable, as a damaged header leaves it.
void set_catalog_write_version(ActionWorld& w, char version) {
    const fs::path file = w.world.root().catalog_base / kCatalogFolder / kCatalogFile;
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f.is_open()) << file;
    f.seekp(18);
    f.put(version);
}

TEST(Removal, ACatalogThatCannotBeWrittenAfterTheFolderWentIsReportedAndStatusFinishesIt) {
    ActionWorld w;
    const std::string digest = w.digest(Action::remove);
    set_catalog_write_version(w, 3);
    EXPECT_EQ(text(w.remove(digest)), result_text(Status::applied, "plan_worktree_storage_failed"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(w.world.worktree())));
    EXPECT_EQ(w.stored_record().lifecycle, PlanWorktreeLifecycleState::archived);
    auto intent = w.intent(Kind::remove_physical);
    ASSERT_TRUE(intent);
    EXPECT_EQ(intent->state, State::applied);
    EXPECT_EQ(intent->reason, "plan_worktree_storage_failed");
    auto row = lookup_catalog_workspace(w.world.root(), w.world.workspace_id());
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->has_value());

    // While the catalog stays damaged the status leaves the step for later, and offers
    // neither open nor archive of a folder that is gone.
    auto status = plan_worktree_status(*w.state, kPlanId);
    ASSERT_TRUE(status) << status.error();
    EXPECT_NE(status->json.find(R"("state":"archived")"), std::string::npos) << status->json;
    EXPECT_EQ(w.intent(Kind::remove_physical)->reason, "plan_worktree_storage_failed");
    // Repaired: the next status deletes the row and clears the reason.
    set_catalog_write_version(w, 2);
    ASSERT_TRUE(plan_worktree_status(*w.state, kPlanId));
    expect_removed(w);
    // A preflight now offers a removal that is applied as any other of a gone folder.
    EXPECT_EQ(text(w.remove(w.digest(Action::remove))), result_text(Status::applied, std::nullopt));
}

TEST(Removal, RefusalsBeforeTheIntent) {
    ActionWorld w;
    PlanWorktreeRecordV1 failed = w.world.record();
    failed.lifecycle = PlanWorktreeLifecycleState::failed;
    failed.sourcePublication.reset();
    w.save(failed);
    EXPECT_EQ(text(w.remove("sha256:x")), result_text(Status::refused, "plan_worktree_not_ready"));
    ASSERT_TRUE(begin_plan_worktree_intent(w.records, plan_key_parts(failed), w.id(), Kind::archive,
                                           "2026-01-01T00:00:00.000Z"));
    EXPECT_EQ(text(w.remove("sha256:x")), result_text(Status::refused, "plan_worktree_intent_pending"));

    ActionWorld other;
    ASSERT_TRUE(begin_plan_worktree_intent(other.records, plan_key_parts(other.world.record()),
                                           "pwt_" + std::string(32, 'e'), Kind::remove_physical,
                                           "2026-01-01T00:00:00.000Z"));
    EXPECT_EQ(text(other.remove(other.digest(Action::remove))), result_text(Status::refused, "plan_worktree_conflict"));
    // A finished removal of that other plan worktree is history: this one goes ahead.
    ASSERT_TRUE(save_plan_worktree_intent(other.records, plan_key_parts(other.world.record()), Kind::remove_physical,
                                          State::applied, std::nullopt, "2026-01-01T00:00:01.000Z"));
    EXPECT_EQ(text(other.remove(other.digest(Action::remove))), result_text(Status::applied, std::nullopt));
    expect_removed(other);
}

}  // namespace
}  // namespace zorva::plan_worktrees
