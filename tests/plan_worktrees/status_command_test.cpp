// The status, reveal and archive bodies and the settlement check over a real store, real
// git and the real catalog; the opener is a recording one.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "broker_fixture.hpp"
#include "support/counting_git.hpp"
#include "support/failing_record_store.hpp"
#include "support/recording_opener.hpp"
#include "zorva/base/json.hpp"
#include "zorva/git/command.hpp"
#include "zorva/plan_worktrees/status_command.hpp"

namespace {

using namespace plan_worktrees_test;
using Kind = PlanWorktreeIntentKind;
using IntentState = PlanWorktreeIntentState;
using Lifecycle = PlanWorktreeLifecycleState;

using support::RecordingOpener;

// Walks a dotted path through the reply and gives the member back as JSON text, so strings keep
// their quotes in the expectations. The two markers in angle brackets are not valid JSON and can't
// be mistaken for a value, least of all for a null that is really present.
std::string member_text(const std::string& json, std::string_view pointer_key) {
    auto doc = base::json::parse(json);
    if (!doc) return "<unparsed>";
    const base::json::Value* v = &*doc;
    size_t start = 0;
    std::string path(pointer_key);
    // For "actions.archive" (15 characters) the first piece is 0 to 7 and the second 8 to 15;
    // start then becomes 16 and the loop ends. Stepping past the size after the last piece is what
    // stops it.
    while (start <= path.size()) {
        size_t end = path.find('.', start);
        if (end == std::string::npos) end = path.size();
        // Once a piece is not found the pointer stays null for the rest of the path, so a missing
        // parent also ends as absent.
        v = v ? v->find(path.substr(start, end - start)) : nullptr;
        start = end + 1;
    }
    if (!v) return "<absent>";
    base::json::Writer w;
    w.value(*v);
    return std::move(w).take();
}

TEST(Settlement, LiveLaneLifecycleAndRevisionDecideIt) {
    PlanBroker fixture;
    PlanWorktreeRecordV1 record = fixture.world.record();
    // Takes the state lock for each call. The blocks below that change the state are scoped so
    // that their guard is gone before this runs again.
    auto hold = [&] {
        auto guard = fixture.state->lock();
        return check_plan_worktree_settlement(**guard, record);
    };
    EXPECT_EQ(hold(), SettlementHold::settlement_unknown);  // no lifecycle reader bound
    struct Case {
        bool terminal, cleaned;
        std::string revision;
        SettlementHold want;
    } cases[] = {
        {true, true, "rev-1", SettlementHold::none},
        {true, false, "rev-1", SettlementHold::settlement_unknown},
        {false, true, "rev-1", SettlementHold::settlement_unknown},
        {true, true, "rev-0", SettlementHold::settlement_unknown},
    };
    for (const Case& c : cases) {
        fixture.settle(c.terminal, c.cleaned, c.revision);
        EXPECT_EQ(hold(), c.want) << c.terminal << c.cleaned << c.revision;
    }
    {
        // A reader that fails is not passed on as an error: the check turns it into an unknown
        // settlement, which holds the worktree just as missing facts do.
        auto guard = fixture.state->lock();
        (*guard)->workspaceLifecycle = [](broker::BrokerRuntimeState&, std::string_view, std::string_view,
                                          std::string_view, std::string_view)
            -> base::Result<std::optional<broker::WorkspaceLifecycleFacts>, std::string> {
            return base::fail(std::string("local_execution_custody_unavailable"));
        };
    }
    EXPECT_EQ(hold(), SettlementHold::settlement_unknown);
    // Puts back facts that give no hold, so that the lane added next is the one cause of the
    // result.
    fixture.settle();
    {
        auto guard = fixture.state->lock();
        broker::ActiveExecutionLane lane;
        // The lane is tied to the record by its plan id. While it is active the answer is a live
        // settlement, even though the lifecycle facts would lift the hold.
        lane.binding.planId = "plan-1";
        (*guard)->activeExecutionLane = lane;
    }
    EXPECT_EQ(hold(), SettlementHold::live_settlement_required);
}

// Follows the view from a worktree that exists, through one whose folder is gone, to one whose
// record has no branch, and ends with the limits on the plan id.
TEST(StatusBody, CountsAndBranchAreReadAfterTheLockAndADeletedFolderKeepsTheRecordsView) {
    PlanBroker fixture;
    fixture.settle();
    PlanWorktreeRecordV1 record = fixture.world.record();
    fixture.save(record);
    // One tracked file edited and one new file not added to the index: modified 1 and untracked 1,
    // while added stays 0 because nothing was staged.
    fixture.world.dirty("README", "changed\n");
    fixture.world.untracked("new.txt", "x\n");
    auto reply = plan_worktree_status(*fixture.state, "plan-1");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(member_text(reply->json, "changeCounts"), R"({"modified":1,"added":0,"deleted":0,"untracked":1})");
    EXPECT_EQ(member_text(reply->json, "actions.openFolder"), R"({"available":true,"reason":null})");
    EXPECT_EQ(member_text(reply->json, "actions.archive"), R"({"available":true,"reason":null})");

    // Git can no longer be asked, so the counts become null while the status itself still
    // succeeds. The branch comes from the record, and openFolder stays available because the view
    // judges by the recorded state and path, not by the disk.
    fixture.world.remove_worktree_folder();
    reply = plan_worktree_status(*fixture.state, "plan-1");
    ASSERT_TRUE(reply);
    EXPECT_EQ(member_text(reply->json, "changeCounts"), "null");
    EXPECT_EQ(member_text(reply->json, "branch"), "\"plan/one\"");
    EXPECT_EQ(member_text(reply->json, "actions.openFolder"), R"({"available":true,"reason":null})");

    // No branch in the record: the folder's own; none on a detached HEAD.
    support::PlanWorktreeWorld::Options options;
    PlanBroker other(options);
    PlanWorktreeRecordV1 unbranched = other.world.record();
    // Without a recorded branch the name has to be read from the folder by git.
    unbranched.physical.branch.reset();
    other.save(unbranched);
    EXPECT_EQ(member_text(plan_worktree_status(*other.state, "plan-1")->json, "branch"), "\"plan/one\"");
    // On a detached HEAD there is no branch to name, and the reply says null instead of giving a
    // commit.
    other.world.git(other.world.worktree(), {"checkout", "-q", "--detach"});
    EXPECT_EQ(member_text(plan_worktree_status(*other.state, "plan-1")->json, "branch"), "null");

    // The id must have 1 to 256 characters. At 256 it passes that check and fails later, since no
    // worktree is bound to such a plan; the different error shows which step refused it.
    EXPECT_EQ(plan_worktree_status(*fixture.state, "").error(), "plan_worktree_invalid");
    EXPECT_EQ(plan_worktree_status(*fixture.state, std::string(257, 'p')).error(), "plan_worktree_invalid");
    EXPECT_EQ(plan_worktree_status(*fixture.state, std::string(256, 'p')).error(), "plan_worktree_not_bound");
}

// Once the folder has been looked at, a status asks git twice: the change counts and the
// branch. A change to the folder is seen at the next status all the same.
TEST(StatusBody, AWarmStatusRunsTwoGitProcesses) {
    PlanBroker fixture;
    fixture.settle();
    fixture.save(fixture.world.record());
    // Stands in for git, running the real one and recording each run.
    support::CountingGit counting(fixture.world.sandbox().git_path());
    // The executable is a process-wide setting, so it is set back to the sandbox's git at the end;
    // later tests would otherwise go on using the counting program.
    zorva::git::use_git_executable(counting.program());
    ASSERT_TRUE(plan_worktree_status(*fixture.state, "plan-1"));
    // Throws away the runs of the first status, which may include one-time checks of the folder.
    // What the next take() returns belongs to the second status alone.
    counting.take();
    auto reply = plan_worktree_status(*fixture.state, "plan-1");
    ASSERT_TRUE(reply) << reply.error();
    const std::vector<std::string> runs = counting.take();
    EXPECT_EQ(runs.size(), 2u) << ::testing::PrintToString(runs);
    EXPECT_EQ(member_text(reply->json, "changeCounts"), R"({"modified":0,"added":0,"deleted":0,"untracked":0})");
    // Removes README from the index but leaves the file on disk, so git reports it twice: deleted
    // against HEAD and untracked in the folder. Both counts become 1, which a cached result could
    // not show.
    fixture.world.git(fixture.world.worktree(), {"rm", "-q", "--cached", "README"});
    reply = plan_worktree_status(*fixture.state, "plan-1");
    EXPECT_EQ(member_text(reply->json, "changeCounts"), R"({"modified":0,"added":0,"deleted":1,"untracked":1})");
    zorva::git::use_git_executable(fixture.world.sandbox().git_path());
}

// No settlement is arranged here, which would leave archive held, yet the folder can be revealed:
// opening it changes nothing in the worktree. The refusals must come before the opener is reached.
TEST(RevealBody, OpensOnlyAReadyPublishedRealFolder) {
    PlanBroker fixture;
    PlanWorktreeRecordV1 record = fixture.world.record();
    fixture.save(record);
    RecordingOpener good, bad(true);
    auto applied = reveal_plan_worktree(*fixture.state, "plan-1", good);
    ASSERT_TRUE(applied);
    EXPECT_EQ(member_text(applied->json, "status"), "\"applied\"");
    EXPECT_EQ(good.opened(), std::vector<std::string>{fixture.world.worktree().string()});
    // A failing opener is an ordinary reply with a reason, not an error, and it still carries the
    // view of the worktree.
    auto failed = reveal_plan_worktree(*fixture.state, "plan-1", bad);
    EXPECT_EQ(member_text(failed->json, "reason"), "\"plan_worktree_reveal_failed\"");
    EXPECT_EQ(member_text(failed->json, "worktree.planWorktreeId"), "\"" + record.planWorktreeId + "\"");

    // The folder turned into a link to a directory: never opened.
    fs::path moved = fixture.world.worktree().string() + "-moved";
    // The path still leads to a directory after this, so a check that followed links would accept
    // it. The reply must depend on what the path itself is.
    fs::rename(fixture.world.worktree(), moved);
    fs::create_directory_symlink(moved, fixture.world.worktree());
    // Shared by both refusals below, so its list must still be empty at the very end.
    RecordingOpener watcher;
    auto linked = reveal_plan_worktree(*fixture.state, "plan-1", watcher);
    EXPECT_EQ(member_text(linked->json, "status"), "\"unavailable\"");
    EXPECT_EQ(member_text(linked->json, "reason"), "\"plan_worktree_not_ready\"");
    EXPECT_TRUE(watcher.opened().empty());

    // Without its catalog row's id: not ready, though the view offers openFolder.
    fs::remove(fixture.world.worktree());
    // With the real folder back in place, the missing catalog id is the one thing left that can
    // refuse the reveal.
    fs::rename(moved, fixture.world.worktree());
    record.physical.catalogWorkspaceId.reset();
    fixture.save(record);
    auto stale = reveal_plan_worktree(*fixture.state, "plan-1", watcher);
    EXPECT_EQ(member_text(stale->json, "reason"), "\"plan_worktree_not_ready\"");
    // The view goes by state and path, so an offered action can still be refused when it is
    // carried out.
    EXPECT_EQ(member_text(stale->json, "worktree.actions.openFolder.available"), "true");
    EXPECT_TRUE(watcher.opened().empty());
}

class ArchiveBody : public ::testing::Test {
protected:
    // Starts from settled facts and a saved record, so nothing stands in the way of an archive;
    // each test then adds its own obstacle.
    ArchiveBody() {
        fixture.settle();
        record = fixture.world.record();
        fixture.save(record);
    }
    // Runs the archive on a chosen store, so a failing one can be put in, and at a given time, so
    // that stored times can be compared. An empty id means the id of the fixture's record. The
    // lock is held for the whole call, so callers must not hold it already.
    base::Result<PlanWorktreeActionResult, std::string> archive(RecordStore& store, std::string_view now,
                                                                std::string id = "") {
        auto guard = fixture.state->lock();
        return archive_plan_worktree_in(**guard, store, fixture.context(), "plan-1",
                                        id.empty() ? record.planWorktreeId : id, now);
    }
    PlanBroker fixture;
    PlanWorktreeRecordV1 record;
};

TEST_F(ArchiveBody, ArchivingTwiceKeepsTheFirstTimeAndLeavesTheFolder) {
    auto first = archive(fixture.records, "2025-04-01T00:00:00.000Z");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->status, PlanWorktreeActionStatus::applied);
    EXPECT_EQ(first->worktree->state, Lifecycle::archived);
    // A repeat is answered as applied, so a client that lost the first reply can simply ask again.
    // The later time must not reach the record: updatedAt stays at the first of April.
    auto second = archive(fixture.records, "2025-04-02T00:00:00.000Z");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, PlanWorktreeActionStatus::applied);
    EXPECT_EQ(fixture.load(record)->updatedAt, "2025-04-01T00:00:00.000Z");
    EXPECT_EQ(fixture.intent(record, Kind::archive)->state, IntentState::applied);
    EXPECT_TRUE(fs::is_directory(fixture.world.worktree()));
    // Archiving alters stored state alone; the folder and its row in the catalog both remain.
    EXPECT_TRUE(lookup_catalog_workspace(fixture.world.root(), fixture.world.workspace_id()).value().has_value());
}

TEST_F(ArchiveBody, RefusalsChangeNothing) {
    // A snapshot of the stored bytes, compared after the refusals, would also reveal an intent
    // written before the refusal was decided.
    auto before = fixture.store_bytes();
    // This id is well formed but belongs to no worktree of the plan, so it is a conflict, and the
    // reply carries no view. The hold below does return one.
    auto conflict = archive(fixture.records, "2025-04-01T00:00:00.000Z", "pwt_" + std::string(32, 'f'));
    EXPECT_EQ(conflict->status, PlanWorktreeActionStatus::refused);
    EXPECT_EQ(conflict->reason, "plan_worktree_conflict");
    EXPECT_FALSE(conflict->worktree);
    fixture.settle(false);
    auto unknown = archive(fixture.records, "2025-04-01T00:00:00.000Z");
    EXPECT_EQ(unknown->reason, "plan_worktree_settlement_unknown");
    ASSERT_TRUE(unknown->worktree);
    EXPECT_EQ(fixture.store_bytes(), before);

    fixture.settle();
    // A removal begun (an integrate left pending is settled first, and is no obstacle).
    ASSERT_TRUE(begin_plan_worktree_intent(fixture.records, plan_key_parts(record), record.planWorktreeId,
                                           Kind::remove_physical, "2025-04-01T00:00:00.000Z"));
    // Beginning the removal wrote an intent, so the earlier snapshot no longer matches and a new
    // one is needed.
    before = fixture.store_bytes();
    auto pending = archive(fixture.records, "2025-04-01T00:00:01.000Z");
    EXPECT_EQ(pending->reason, "plan_worktree_intent_pending");
    EXPECT_FALSE(pending->worktree);
    EXPECT_EQ(fixture.store_bytes(), before);
    // A malformed id is an error of the call itself, unlike the refusals above, which are results
    // with a reason.
    EXPECT_EQ(archive_plan_worktree(*fixture.state, "plan-1", "pwt_X").error(), "plan_worktree_invalid");
}

TEST_F(ArchiveBody, AnArchiveWhoseSaveFailedIsFinishedByTheNext) {
    support::FailingRecordStore failing(fixture.records);
    // The archive writes its intent first and the record second. Failing the second write leaves a
    // pending intent beside a record that is not yet archived, as an interruption between the two
    // would.
    failing.fail_write(2, storage::LocalStoreError::Unavailable);  // the record, after the intent
    auto broken = archive(failing, "2025-04-01T00:00:00.000Z");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), "plan_worktree_custody_unavailable");
    EXPECT_EQ(fixture.intent(record, Kind::archive)->state, IntentState::pending);
    // The status view still offers the archive that finishes it.
    auto status = plan_worktree_status(*fixture.state, "plan-1");
    // A pending archive intent doesn't block an archive, since repeating it is the way forward,
    // but it does block integrate.
    EXPECT_EQ(member_text(status->json, "actions.archive"), R"({"available":true,"reason":null})");
    EXPECT_EQ(member_text(status->json, "actions.integrate.reason"), "\"plan_worktree_intent_pending\"");
    // The same request on a working store picks up the pending intent and completes both halves:
    // the record becomes archived and the intent applied.
    auto finished = archive(fixture.records, "2025-04-01T00:00:05.000Z");
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_EQ(finished->status, PlanWorktreeActionStatus::applied);
    EXPECT_EQ(fixture.load(record)->lifecycle, Lifecycle::archived);
    EXPECT_EQ(fixture.intent(record, Kind::archive)->state, IntentState::applied);
}

}  // namespace
