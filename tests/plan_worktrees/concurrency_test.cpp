// Integrations racing for one checkout, and other broker work waiting out a merge.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "action_world.hpp"
#include "quenox/storage/workspaces.hpp"
#include "quenox/worktree-ops/locations.hpp"
#include "zorva/git/command.hpp"
#include "zorva/plan_worktrees/catalog.hpp"

namespace zorva::plan_worktrees {
namespace {

using namespace testing;
using Action = PlanWorktreePreflightAction;

// Checks what happens when an integration meets other work on the same checkout. The first test
// starts two integrations at once from digests taken beforehand, expects one merge and one
// refusal, then integrates the refused one with a new digest. The second puts a script in place of
// git that pauses at the merge, so that a preflight read can be seen waiting until the merge is
// let go. The two sides signal each other through files in a gate folder.
const std::string kSecondPlan = "plan-2";
const std::string kSecondId = "pwt_22222222222222222222222222222222";

// A second plan worktree of the same checkout, with its own record and settled lane.
PlanWorktreeRecordV1 add_second_plan_worktree(ActionWorld& w) {
    fs::path folder = quenox::workspace_worktree_path(w.world.root().worktrees_base, w.world.project_id(), "plan-two");
    // The branch starts from the same base commit as the first plan's and later adds a different
    // file, so the two can be merged one after the other without a conflict.
    w.world.git(w.world.checkout(), {"worktree", "add", "-q", "-b", "plan/two", folder.string(), w.world.base_commit()});
    auto db = open_plan_worktree_catalog(w.world.root());
    EXPECT_TRUE(db);
    auto row = quenox::create_workspace(*db, w.world.project_id(), "Plan two", "plan-two", "plan/two", folder.string(),
                                        true);
    EXPECT_TRUE(row);
    // Starts from the first plan's record, so the fields not set below stay the same. The ids, the
    // source workspace and the physical location must differ, or the two plans would be taken for
    // one.
    PlanWorktreeRecordV1 record = w.world.record();
    record.planId = kSecondPlan;
    record.planWorktreeId = kSecondId;
    record.acceptedSource.planWorkspaceId = "pws-2";
    // A failed EXPECT_TRUE above does not stop the function, so a missing row gives an empty id
    // here and is not dereferenced.
    record.physical = {folder.string(), "plan/two", w.world.base_commit(), row ? row->id : "", w.world.checkout().string()};
    w.save(record);
    w.settle(kSecondPlan, "pws-2", '2');
    w.world.sandbox().commit_file(folder, "two.txt", "two\n");
    return record;
}

// Does a preflight for the second plan and returns its digest. Each call reads the subject anew,
// so a call after a merge describes the checkout as it then is.
std::string second_digest(ActionWorld& w) {
    auto subject = read_preflight_subject(*w.state, kSecondPlan, kSecondId);
    EXPECT_TRUE(subject);
    if (!subject) return {};
    PlanWorktreePreflight shown = preflight_plan_worktree_action(*subject, Action::integrate, "main");
    EXPECT_TRUE(shown.available) << shown.reason.value_or("");
    return shown.preflightDigest.value_or("");
}

TEST(IntegrationRace, TwoPlanWorktreesIntoOneCheckoutOneMergesTheOtherIsRefused) {
    ActionWorld w;
    w.world.commit_on_plan("one.txt", "one\n");
    PlanWorktreeRecordV1 second = add_second_plan_worktree(w);
    // Both digests are taken before either thread starts and describe the checkout without a
    // merge. Whichever integration comes second therefore holds a digest that no longer fits.
    const std::string first_digest = w.digest(Action::integrate, "main");
    const std::string other_digest = second_digest(w);
    IntegrateRequest first = w.request(first_digest);
    IntegrateRequest other{kSecondPlan, kSecondId, "main", other_digest, true};

    std::string answers[2];
    // Each thread writes its own array slot, and the slots are read after both joins, so no lock
    // is needed.
    std::thread a([&] { answers[0] = w.integrate_text(first); });
    std::thread b([&] { answers[1] = w.integrate_text(other); });
    a.join();
    b.join();

    int applied = 0;
    for (const std::string& answer : answers) {
        if (answer.find(R"("status":"applied","reason":null)") != std::string::npos) {
            ++applied;
        } else {
            // Either reason will do, because the refusal depends on which check first notices that
            // the other merge has changed the checkout.
            EXPECT_TRUE(answer.find(R"("reason":"plan_worktree_preflight_stale")") != std::string::npos ||
                        answer.find(R"("reason":"plan_worktree_catalog_mismatch")") != std::string::npos)
                << answer;
        }
    }
    EXPECT_EQ(applied, 1) << answers[0] << "\n" << answers[1];
    // Never half-applied: one merge commit, nothing unfinished, nothing changed on disk.
    EXPECT_EQ(w.world.git(w.world.checkout(), {"rev-list", "--count", "--merges", "HEAD"}), "1");
    EXPECT_FALSE(fs::exists(w.world.checkout() / ".git" / "MERGE_HEAD"));
    EXPECT_EQ(w.world.git(w.world.checkout(), {"status", "--porcelain"}), "");
    // Comparing the two booleans for inequality demands exactly one of the files: both would mean
    // two merges, neither would mean none.
    EXPECT_NE(fs::exists(w.world.checkout() / "one.txt"), fs::exists(w.world.checkout() / "two.txt"));
    // The refused plan must be ready too, or it could not be tried again. The cast gives both
    // pointers one type, which the braced list needs.
    for (const PlanWorktreeRecordV1* record : {&w.world.record(), static_cast<const PlanWorktreeRecordV1*>(&second)}) {
        auto stored = load_plan_worktree_record(w.records, plan_key_parts(*record));
        ASSERT_TRUE(stored && *stored);
        EXPECT_EQ((*stored)->lifecycle, PlanWorktreeLifecycleState::ready);
    }
    // The one refused integrates after a new preflight.
    const bool first_won = answers[0].find(R"("status":"applied")") != std::string::npos;
    // The loser needs a new digest, since its old one was taken before the winner's merge.
    std::string again = first_won ? w.integrate_text({kSecondPlan, kSecondId, "main", second_digest(w), true})
                                  : w.integrate_text(w.request(w.digest(Action::integrate, "main")));
    EXPECT_NE(again.find(R"("status":"applied","reason":null)"), std::string::npos) << again;
    EXPECT_EQ(w.world.git(w.world.checkout(), {"rev-list", "--count", "--merges", "HEAD"}), "2");
}

// A git that stops before running a merge until the test lets it go.
fs::path held_git(const fs::path& folder, const fs::path& real_git) {
    fs::path program = folder / "held-git";
    // The script looks for --no-ff among its arguments; other git calls go straight through to the
    // real program. For a merge it creates "merging", then waits for "release", at most 300 times
    // 0.1 s or about 30 seconds, so a test that fails early does not block it for good.
    std::ofstream(program) << "#!/bin/sh\n"
                           << "for a in \"$@\"; do\n"
                           << "  if [ \"$a\" = \"--no-ff\" ]; then\n"
                           << "    : > '" << (folder / "merging").string() << "'\n"
                           << "    i=0\n"
                           << "    while [ ! -e '" << (folder / "release").string() << "' ] && [ $i -lt 300 ]; do\n"
                           << "      sleep 0.1; i=$((i+1))\n"
                           << "    done\n"
                           << "  fi\n"
                           << "done\n"
                           << "exec '" << real_git.string() << "' \"$@\"\n";
    fs::permissions(program, fs::perms::owner_all);
    return program;
}

TEST(IntegrationRace, BrokerWorkDuringAMergeWaitsThenAnswers) {
    ActionWorld w;
    w.world.commit_on_plan("one.txt", "one\n");
    const std::string digest = w.digest(Action::integrate, "main");
    const fs::path gate = w.world.sandbox().root() / "gate";
    fs::create_directories(gate);
    // The executable is set process-wide, so the digest above is taken first and the real git is
    // put back after both threads have ended.
    git::use_git_executable(held_git(gate, w.world.sandbox().git_path()));

    std::string merged;
    std::thread merging([&] { merged = w.integrate_text(w.request(digest)); });
    // Waits up to 30 seconds for the script's file. Until it exists the merge may not have begun,
    // and a read started now could finish before it.
    for (int i = 0; i < 300 && !fs::exists(gate / "merging"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(fs::exists(gate / "merging"));

    // This flag is read while the other thread is still running, so it has to be atomic. The
    // results themselves are looked at after the joins.
    std::atomic<bool> answered{false};
    // Starts out as a failure, so a read that did not take place cannot pass for a good one.
    base::Result<PlanWorktreePreflightSubject, std::string> read = base::fail(std::string("not read"));
    std::thread reading([&] {
        read = read_preflight_subject(*w.state, kPlanId, w.id());
        answered = true;
    });
    // Gives the reader time to reach the lock. 300 ms is far below the script's own limit of 30
    // seconds, so the merge is still held when the flag is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(answered.load()) << "the merge step holds the broker lock for the whole merge";
    std::ofstream(gate / "release") << "go\n";
    merging.join();
    reading.join();
    git::use_git_executable(w.world.sandbox().git_path());
    EXPECT_NE(merged.find(R"("status":"applied","reason":null)"), std::string::npos) << merged;
    ASSERT_TRUE(read) << read.error();
    EXPECT_FALSE(read->retired) << "the integrate intent was settled before the lock was let go";
}

}  // namespace
}  // namespace zorva::plan_worktrees
