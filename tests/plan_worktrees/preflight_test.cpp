// The preflight of an integration or a removal over real git, and its digest.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <sys/stat.h>

#include "action_world.hpp"
#include "support/counting_git.hpp"
#include "quenox/storage/workspaces.hpp"
#include "zorva/git/command.hpp"
#include "zorva/plan_worktrees/preflight.hpp"

namespace zorva::plan_worktrees {
namespace {

using namespace testing;
using Action = PlanWorktreePreflightAction;
using support::PlanWorktreeWorld;

// Worked out by hand from the byte layout (domain, framed texts, counts), hashed apart
// from this code.
TEST(PreflightDigest, HandComputedVectors) {
    const std::string id = "pwt_0123456789abcdef0123456789abcdef";
    const std::string source = "0123456789abcdef0123456789abcdef01234567";
    const std::string head = "89abcdef0123456789abcdef0123456789abcdef";
    // The four change counts, 1 to 4, all differ, and so do ahead and behind, so swapping two
    // fields of a kind would change the digest.
    PreflightDigestInputs integrate{id, Action::integrate, source, "main", head, PlanWorktreeChangeCounts{1, 2, 3, 4},
                                    2, 1, false};
    // Here the counts are present and zero, while the next case has none, so the vectors pin both
    // encodings.
    PreflightDigestInputs clean_remove{id, Action::remove, source, std::nullopt, std::nullopt,
                                       PlanWorktreeChangeCounts{}, 0, 0, false};
    PreflightDigestInputs retired_remove{id, Action::remove, source, "feature/x", std::nullopt, std::nullopt, 0, 0,
                                         false};
    // The last letter is two bytes in UTF-8, so a length counted in characters instead of bytes
    // would give another digest.
    const std::string umlaut = "zweig-\xc3\xbc";
    // 4294967295 is the largest unsigned 32-bit value and shows up a narrower or signed encoding;
    // this is also the one vector whose final flag is true.
    PreflightDigestInputs conflicted{id, Action::integrate, source, umlaut, head, std::nullopt, 4294967295u, 0, true};
    EXPECT_EQ(preflight_digest(integrate).value(),
              "sha256:1ef92dc60c5659d1df6a17bea9b37bb247807136b392f2ec6b488adf8aa8d0e8");
    EXPECT_EQ(preflight_digest(clean_remove).value(),
              "sha256:4926f2b263cc0373303f4bb3d47ebd04e7ada6a35f67b46d2586346ba11f70d0");
    EXPECT_EQ(preflight_digest(retired_remove).value(),
              "sha256:e9fce2e72ead9302f4568015dfe68b8d905e1945f3f0c7756f2f2c3c557252d3");
    EXPECT_EQ(preflight_digest(conflicted).value(),
              "sha256:5a83e06fe0cd6593593362686f78fcad83f3a44aab60ed325e3d80174e09ae4e");
}

// Moves one fact at a time and compares with the digest just before it, so a digest that overlooks
// a fact fails at that step.
TEST(PreflightDigest, SameStateSameDigestAndEveryShownFactMovesIt) {
    ActionWorld w;
    w.world.commit_on_plan("plan.txt", "plan\n");
    w.world.commit_on_target("target.txt", "target\n");
    const std::string first = w.digest(Action::integrate, "main");
    EXPECT_EQ(w.digest(Action::integrate, "main"), first);
    EXPECT_EQ(w.digest(Action::integrate), first) << "the catalog's default branch is main";
    const std::string removal = w.digest(Action::remove);
    EXPECT_NE(removal, first);

    w.world.commit_on_plan("plan2.txt", "more\n");
    const std::string plan_moved = w.digest(Action::integrate, "main");
    EXPECT_NE(plan_moved, first);
    EXPECT_NE(w.digest(Action::remove), removal) << "the worktree's HEAD moved";

    w.world.commit_on_target("target2.txt", "more\n");
    const std::string target_moved = w.digest(Action::integrate, "main");
    EXPECT_NE(target_moved, plan_moved);

    // Dropping the last target commit restores the earlier state and must restore its digest: the
    // digest depends on the present state, not on how it was reached. The second reset goes back
    // past target.txt to a state not seen since the plan moved, so the digest is new.
    w.world.git(w.world.checkout(), {"reset", "-q", "--hard", "HEAD~1"});
    EXPECT_EQ(w.digest(Action::integrate, "main"), plan_moved) << "HEAD back where it was";
    w.world.git(w.world.checkout(), {"reset", "-q", "--hard", "HEAD~1"});
    const std::string head_moved = w.digest(Action::integrate, "main");
    EXPECT_NE(head_moved, plan_moved);

    // An untracked file in the plan worktree does not block an integration, but it does change the
    // counts and with them the digest.
    w.world.untracked("new.txt", "x\n");
    PlanWorktreePreflight untracked = w.preflight(Action::integrate, "main");
    ASSERT_TRUE(untracked.available);
    EXPECT_EQ(untracked.changeCounts, (PlanWorktreeChangeCounts{0, 0, 0, 1}));
    EXPECT_NE(untracked.preflightDigest, head_moved);
}

TEST(PreflightDigest, ASameCommitBranchSwitchKeepsItAndTheIntegrationRefuses) {
    ActionWorld w;
    w.world.commit_on_plan("plan.txt", "plan\n");
    const std::string digest = w.digest(Action::integrate, "main");
    // The new branch starts at the same commit, so only the name of the checked-out branch
    // changes, not the target's HEAD.
    w.world.git(w.world.checkout(), {"checkout", "-q", "-b", "elsewhere"});
    PlanWorktreePreflight now = w.preflight(Action::integrate, "main");
    EXPECT_EQ(now.reason, "plan_worktree_target_not_checked_out");
    // The preflight still reports the commits and counts it read, although it refuses.
    EXPECT_TRUE(now.sourceCommit && now.targetHead && now.changeCounts);
    // The digest was taken before the switch. The integration must look at the checkout again, and
    // it answers with a refusal as a normal result, not an error.
    auto answer = w.integrate(w.request(digest));
    ASSERT_TRUE(answer) << answer.error().reason;
    EXPECT_NE(answer->find(R"("status":"refused","reason":"plan_worktree_target_not_checked_out")"),
              std::string::npos)
        << *answer;
    // A refused integration leaves no intent behind that a later run would try to finish.
    EXPECT_FALSE(w.intent(PlanWorktreeIntentKind::integrate));
}

TEST(Preflight, RemovalOfAReadyWorktreeCleanAndDirty) {
    ActionWorld w;
    PlanWorktreePreflight clean = w.preflight(Action::remove);
    EXPECT_TRUE(clean.available);
    EXPECT_EQ(clean.reason, std::nullopt);
    EXPECT_EQ(clean.sourceCommit, w.world.base_commit());
    EXPECT_EQ(clean.changeCounts, PlanWorktreeChangeCounts{});
    // A removal has no target, so the target's HEAD stays unset and ahead and behind stay zero.
    EXPECT_EQ(clean.targetHead, std::nullopt);
    EXPECT_EQ(clean.ahead + clean.behind, 0u);
    EXPECT_TRUE(clean.preflightDigest);
    EXPECT_EQ(clean.branch, w.world.branch());
    EXPECT_EQ(clean.baseRef, w.world.base_commit());

    // A single untracked file is enough to refuse, because removing the folder would lose it.
    w.world.untracked("stray.txt", "x\n");
    PlanWorktreePreflight dirty = w.preflight(Action::remove);
    EXPECT_FALSE(dirty.available);
    EXPECT_EQ(dirty.reason, "plan_worktree_dirty_removal_refused");
    EXPECT_EQ(dirty.changeCounts, (PlanWorktreeChangeCounts{0, 0, 0, 1}));
    EXPECT_EQ(dirty.sourceCommit, w.world.base_commit());
    // A refusal keeps the facts for display but gives no digest, so there is nothing a caller
    // could confirm the removal with.
    EXPECT_EQ(dirty.preflightDigest, std::nullopt);
}

TEST(Preflight, RemovalOfAnArchivedRecordWhoseFolderIsGone) {
    ActionWorld w;
    // The extra commit sets the plan tip apart from the accepted baseline, so the check of the
    // source commit can tell them apart.
    w.world.commit_on_plan("plan.txt", "plan\n");
    PlanWorktreeRecordV1 archived = w.world.record();
    archived.lifecycle = PlanWorktreeLifecycleState::archived;
    w.save(archived);
    w.world.remove_worktree_folder();
    PlanWorktreePreflight gone = w.preflight(Action::remove);
    EXPECT_TRUE(gone.available);
    EXPECT_EQ(gone.sourceCommit, w.world.base_commit()) << "the accepted baseline, not the plan tip";
    // Without a folder the counts are unset rather than zero: unknown is not the same as clean.
    EXPECT_EQ(gone.changeCounts, std::nullopt);
    EXPECT_TRUE(gone.preflightDigest);
}

TEST(Preflight, IntegrationTargets) {
    ActionWorld w;
    w.world.commit_on_plan("plan.txt", "plan\n");
    // With no target given, the catalog's default branch is used; the one plan commit gives ahead
    // 1 and behind 0.
    PlanWorktreePreflight defaulted = w.preflight(Action::integrate);
    EXPECT_TRUE(defaulted.available) << defaulted.reason.value_or("");
    EXPECT_EQ(defaulted.targetBranch, "main");
    EXPECT_EQ(defaulted.ahead, 1u);
    EXPECT_EQ(defaulted.behind, 0u);
    EXPECT_EQ(defaulted.targetHead, w.world.git(w.world.checkout(), {"rev-parse", "HEAD"}));

    // An empty target counts as given: it is echoed back and refused, not replaced by the default
    // branch.
    PlanWorktreePreflight empty = w.preflight(Action::integrate, "");
    EXPECT_EQ(empty.reason, "plan_worktree_not_ready");
    EXPECT_EQ(empty.targetBranch, "");
    // Names that git could read as an option or a range, one with a NUL inside and one that is not
    // UTF-8. The length 5 is passed so that the string does not end at the NUL.
    for (const std::string& hostile : std::vector<std::string>{"-main", "--output=/tmp/x", "main..x", std::string("ma\0in", 5), "ma\xffin"}) {
        PlanWorktreePreflight refused = w.preflight(Action::integrate, hostile);
        EXPECT_EQ(refused.reason, "plan_worktree_state_unreadable") << hostile;
        // No source commit is reported, unlike the refusals that come after the commits were read.
        EXPECT_EQ(refused.sourceCommit, std::nullopt);
    }

    // A repository root the catalog has no project for: no default target.
    fs::path other = w.world.sandbox().init_repo("other");
    PlanWorktreeRecordV1 moved = w.world.record();
    moved.physical.repositoryRoot = other.string();
    w.save(moved);
    PlanWorktreePreflight none = w.preflight(Action::integrate);
    EXPECT_EQ(none.reason, "plan_worktree_not_ready");
    EXPECT_EQ(none.targetBranch, std::nullopt);
}

// A warm integrate preflight asks each question once: no scratch setup, no tip, merge base
// or staged listing asked twice. Thirteen runs, where a careful script runs fifteen.
TEST(Preflight, AWarmIntegratePreflightAsksEachQuestionOnce) {
    ActionWorld w;
    w.world.commit_on_plan("plan.txt", "plan\n");
    // The counting program runs in place of the sandbox's git and logs each run, so the test sees
    // the commands the preflight really starts.
    support::CountingGit counting(w.world.sandbox().git_path());
    git::use_git_executable(counting.program());
    ASSERT_TRUE(w.preflight(Action::integrate).available);
    // Empties the log of the first preflight, which did the one-time setup, so that only the warm
    // one is counted.
    counting.take();
    PlanWorktreePreflight warm = w.preflight(Action::integrate);
    EXPECT_TRUE(warm.available) << warm.reason.value_or("");
    std::vector<std::string> runs = counting.take();
    // The executable is a process-wide setting, so the sandbox's git is put back before the
    // checks.
    git::use_git_executable(w.world.sandbox().git_path());
    EXPECT_EQ(runs.size(), 12u) << ::testing::PrintToString(runs);
    // Sorting brings equal command lines together, so adjacent_find finds a repeated question
    // wherever it was asked.
    std::sort(runs.begin(), runs.end());
    EXPECT_EQ(std::adjacent_find(runs.begin(), runs.end()), runs.end()) << ::testing::PrintToString(runs);
}

// An operation left unfinished in the project checkout, whatever stands at its place (a
// merge's MERGE_HEAD beside the files it wrote, a FIFO there, a rebase's folder): the
// integrate preflight names it, in place of the dirty checkout it leaves, and offers no
// digest; once it is gone the preflight is available again.
TEST(Preflight, AnUnfinishedOperationInTheCheckoutIsNamed) {
    ActionWorld w;
    const std::string source = w.world.commit_on_plan("plan.txt", "plan\n");
    const fs::path git_dir = w.world.checkout() / ".git";
    // An untracked file of the same name as the incoming one makes the checkout dirty, but without
    // MERGE_HEAD no operation is under way yet.
    std::ofstream(w.world.checkout() / "plan.txt") << "plan\n";  // as a cut merge leaves it
    EXPECT_EQ(w.preflight(Action::integrate, "main").reason, "plan_worktree_target_dirty");
    std::ofstream(git_dir / "MERGE_HEAD") << source << "\n";
    PlanWorktreePreflight cut = w.preflight(Action::integrate, "main");
    EXPECT_EQ(cut.reason, "plan_worktree_operation_in_progress");
    EXPECT_EQ(cut.preflightDigest, std::nullopt);
    EXPECT_EQ(cut.sourceCommit, source);
    // Takes away the stray file too, so that from here on only the entry in the git folder can
    // cause a refusal.
    fs::remove(w.world.checkout() / "plan.txt");
    fs::remove(git_dir / "MERGE_HEAD");
    // Opening a FIFO for reading blocks until a writer comes, so a preflight that read MERGE_HEAD
    // instead of just looking for it would hang here.
    ASSERT_EQ(::mkfifo((git_dir / "MERGE_HEAD").c_str(), 0600), 0);
    EXPECT_EQ(w.preflight(Action::integrate, "main").reason, "plan_worktree_operation_in_progress");
    fs::remove(git_dir / "MERGE_HEAD");
    fs::create_directory(git_dir / "rebase-merge");
    EXPECT_EQ(w.preflight(Action::integrate, "main").reason, "plan_worktree_operation_in_progress");
    fs::remove(git_dir / "rebase-merge");
    EXPECT_TRUE(w.preflight(Action::integrate, "main").available);
}

TEST(Preflight, AConflictIsNamedBeforeADirtyCheckout) {
    ActionWorld w;
    w.world.commit_on_plan("shared.txt", "PLAN\ntwo\nthree\nfour\nfive\n");
    // Both sides change the first line in different ways, which git cannot merge by itself.
    w.world.commit_on_target("shared.txt", "TARGET\ntwo\nthree\nfour\nfive\n");
    std::ofstream(w.world.checkout() / "staged.txt") << "staged\n";
    w.world.git(w.world.checkout(), {"add", "staged.txt"});
    PlanWorktreePreflight both = w.preflight(Action::integrate, "main");
    EXPECT_EQ(both.reason, "plan_worktree_integration_conflict");
    EXPECT_EQ(both.preflightDigest, std::nullopt);
    EXPECT_TRUE(both.sourceCommit && both.targetHead);
    // The hard reset drops the target's commit and also deletes the staged file, so the file is
    // written and staged again; with the conflict gone, the dirty checkout is what remains to
    // report.
    w.world.git(w.world.checkout(), {"reset", "-q", "--hard", "HEAD~1"});
    std::ofstream(w.world.checkout() / "staged.txt") << "staged\n";
    w.world.git(w.world.checkout(), {"add", "staged.txt"});
    EXPECT_EQ(w.preflight(Action::integrate, "main").reason, "plan_worktree_target_dirty");
}

TEST(Preflight, TheSettlementReasonComesFirst) {
    ActionWorld w({}, /*settled=*/false);
    // The folder is gone as well, so the checks below show that an open settlement is reported
    // ahead of the missing folder.
    w.world.remove_worktree_folder();
    for (Action action : {Action::integrate, Action::remove}) {
        PlanWorktreePreflight p = w.preflight(action, "main");
        EXPECT_FALSE(p.available);
        EXPECT_EQ(p.reason, "plan_worktree_settlement_unknown");
    }
    {
        // An active lane for this plan turns the unknown settlement into a live one, which has a
        // reason of its own.
        auto guard = w.state->lock();
        broker::ActiveExecutionLane lane;
        lane.binding.planId = kPlanId;
        (*guard)->activeExecutionLane = lane;
    }
    EXPECT_EQ(w.preflight(Action::remove).reason, "plan_worktree_live_settlement_required");
}

TEST(Preflight, ArgumentsAndRecordLookup) {
    ActionWorld w;
    // The id's hex digits must be lower case; the upper-case ones make it malformed.
    const std::string upper = "pwt_0123456789ABCDEF0123456789abcdef";
    EXPECT_EQ(read_preflight_subject(*w.state, kPlanId, upper).error(), "plan_worktree_invalid");
    EXPECT_EQ(read_preflight_subject(*w.state, "", w.id()).error(), "plan_worktree_invalid");
    // 257 characters are already too many for a plan id.
    EXPECT_EQ(read_preflight_subject(*w.state, std::string(257, 'p'), w.id()).error(), "plan_worktree_invalid");
    // The NUL is the seventh byte and part of the id, so the id is well formed but names a plan
    // without a record.
    EXPECT_EQ(read_preflight_subject(*w.state, std::string("plan-1\0", 7), w.id()).error(), "plan_worktree_not_bound");
    // A well-formed id that is not the one in the plan's record is a conflict, not an invalid
    // argument.
    EXPECT_EQ(read_preflight_subject(*w.state, kPlanId, "pwt_" + std::string(32, 'f')).error(),
              "plan_worktree_conflict");
    {
        auto guard = w.state->lock();
        (*guard)->brokerContext.reset();
    }
    EXPECT_EQ(read_preflight_subject(*w.state, kPlanId, w.id()).error(), "broker_context_unestablished");
}

// A repository whose object ids have 64 digits: the removal is available, with no digest.
TEST(Preflight, ASha256RepositoryIsAvailableWithoutADigest) {
    support::GitSandbox sandbox;
    fs::path repo = sandbox.root() / "wide";
    sandbox.git_ok(sandbox.root(), {"init", "-q", "--object-format=sha256", "-b", "main", repo.string()});
    sandbox.commit_file(repo, "README", "hello\n");
    fs::path worktree = sandbox.root() / "wide-plan";
    sandbox.git_ok(repo, {"worktree", "add", "-q", "-b", "plan/wide", worktree.string()});
    // The subject is filled in by hand, without a broker state or record, since the action
    // preflight needs nothing but these fields.
    PlanWorktreePreflightSubject subject;
    subject.planWorktreeId = "pwt_0123456789abcdef0123456789abcdef";
    subject.baselineCommit = sandbox.git_ok(repo, {"rev-parse", "HEAD"});
    subject.settlement = SettlementHold::none;
    subject.worktreeDirectory = subject.recordedFolder = worktree.string();
    subject.repositoryRoot = repo.string();
    subject.branch = "plan/wide";
    PlanWorktreePreflight wide = preflight_plan_worktree_action(subject, Action::remove, std::nullopt);
    EXPECT_TRUE(wide.available) << wide.reason.value_or("");
    EXPECT_EQ(wide.sourceCommit->size(), 64u);
    // Available does not imply a digest, so a caller has to check both.
    EXPECT_EQ(wide.preflightDigest, std::nullopt);
}

}  // namespace
}  // namespace zorva::plan_worktrees
