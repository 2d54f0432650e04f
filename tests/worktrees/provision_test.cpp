/*
 * Runs worktree provisioning against a real git repository and workspace database, then compares
 * the folder, the branch, the workspace row and the provisioning mark, which have to agree after
 * success, refusal, rollback or a kill. Captured log events show decisions that leave no other
 * trace, such as which base was chosen or why a reclaim was refused. The setup tests commit a
 * script that leaves a file in the worktree, so that a run can be seen from outside. The crash
 * tests fork a child that dies at a chosen moment, then provision the same slug in the parent and
 * check what is removed and what is kept.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "provision_fixture.hpp"
#include "quenox/log/log.hpp"
#include "quenox/storage/workspaces.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using quenox::BranchSpec;
using quenox::ProvisionError;
using quenox::ProvisionEvent;
using quenox::ProvisionOptions;
using quenox::SetupPolicy;

// Events are looked up by this log target together with the exact message text, so both must stay
// in step with what the provisioning code logs, above all where a test expects no event.
constexpr const char* kOps = "quenox_worktree_ops";

// Base fixture for the setup and crash tests too. Googletest builds a new object for each test, so
// no captured event carries over from one test to the next.
class Provision : public provision_fixture::Project {
protected:
    // Runs git inside the worktree, so HEAD is that worktree's own and not the one of repo_.
    std::string head_of(const fs::path& worktree) { return git_.git_ok(worktree, {"rev-parse", "HEAD"}); }
    // The outer result is the query and the inner one the row; a failed query and an absent row
    // both give false.
    bool has_row(const fs::path& path) {
        auto row = quenox::find_workspace_by_path(db(), path.string());
        return row && row->has_value();
    }
    // Setup defaults to Never, so a test has to ask before any repository script can run.
    static ProvisionOptions quiet(SetupPolicy setup = SetupPolicy::Never) {
        ProvisionOptions o;
        o.setup = setup;
        return o;
    }
    // Events pile up across every provision() call of a test, so a count covers the whole test
    // unless the sink is cleared in between.
    quenox::log::ScopedCapture capture_;
};

TEST_F(Provision, ANewBranchOnAnExplicitBaseIsRecordedAndUnmarked) {
    // The side branch carries a commit of its own, so the head check below tells the explicit base
    // from the default one.
    const std::string side = commit_on_branch("side", "side.txt", "s\n");
    auto row = provision("one", BranchSpec::new_branch("feature/one", side), quiet(), "ISSUE-7");
    ASSERT_TRUE(row) << row.error().debug();
    EXPECT_EQ(row->branch, "feature/one");
    EXPECT_TRUE(row->branch_minted);
    EXPECT_EQ(row->slug, "one");
    EXPECT_EQ(row->worktree_path, location("one").string());
    EXPECT_EQ(row->linked_issue, "ISSUE-7");
    EXPECT_EQ(head_of(location("one")), side);
    // The path lookup has a result of its own, which must hold before it is dereferenced.
    const auto mark = quenox::provisioning_mark_path(location("one"));
    ASSERT_TRUE(mark);
    EXPECT_FALSE(fs::exists(*mark));  // cleared once the row exists
    // Reads the row back by id, so the linked issue is checked in the database and not just in the
    // returned value.
    auto stored = quenox::get_workspace(db(), row->id);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->linked_issue, "ISSUE-7");
}

// Each stage takes away the ref that answered the one before, and the commits are kept different,
// so the new worktree's HEAD shows which step of the fallback was used.
TEST_F(Provision, TheBaseLadderWithoutAnExplicitBase) {
    // The local default branch is the first choice.
    const std::string ahead = git_.commit_file(repo_, "local.txt", "l\n", "local only");
    // The commit above exists only locally, so local main and origin/main now differ and the
    // result tells them apart.
    auto local = provision("local", BranchSpec::new_branch("w-local"), quiet());
    ASSERT_TRUE(local) << local.error().debug();
    EXPECT_EQ(head_of(location("local")), ahead);

    // Without a local "main" the remote-tracking copy is next.
    git_.git_ok(repo_, {"checkout", "-q", "-b", "other"});
    // Git refuses to delete the branch that is checked out, hence the switch to "other" first.
    git_.git_ok(repo_, {"branch", "-q", "-D", "main"});
    auto remote = provision("remote", BranchSpec::new_branch("w-remote"), quiet());
    ASSERT_TRUE(remote) << remote.error().debug();
    // HEAD is on "other", which still holds the local-only commit, so main_commit_ cannot have
    // come from HEAD here.
    EXPECT_EQ(head_of(location("remote")), main_commit_);
    EXPECT_TRUE(capture_.sink().events_with(kOps, "default branch resolves neither locally nor as a remote-tracking "
                                                  "ref; basing on HEAD").empty());

    // The remote's HEAD names a branch that exists nowhere: HEAD, with the event.
    git_.git_ok(repo_, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/gone"});
    git_.git_ok(repo_, {"update-ref", "refs/remotes/origin/gone", "HEAD"});
    // After this origin/HEAD still names "gone", but neither a local nor a remote-tracking ref of
    // that name resolves.
    git_.git_ok(repo_, {"update-ref", "-d", "refs/remotes/origin/gone"});
    // A new commit on "other" gives HEAD a value that neither earlier stage produced.
    const std::string other_head = git_.commit_file(repo_, "other.txt", "o\n", "other");
    auto head = provision("head", BranchSpec::new_branch("w-head"), quiet());
    ASSERT_TRUE(head) << head.error().debug();
    EXPECT_EQ(head_of(location("head")), other_head);
    const auto based = capture_.sink().events_with(
        kOps, "default branch resolves neither locally nor as a remote-tracking ref; basing on HEAD");
    // The two earlier stages logged nothing, so the single event belongs to this last call; the
    // size must hold before based[0] is read.
    ASSERT_EQ(based.size(), 1u);
    EXPECT_EQ(based[0].field("default"), "gone");
}

// With origin/HEAD deleted and no local main there is no default branch name that could fail to
// resolve, so HEAD is used without the event. The trunk branch was made from main, so HEAD is
// main_commit_.
TEST_F(Provision, WithoutAnyDefaultBranchItBasesOnHeadSilently) {
    git_.git_ok(repo_, {"checkout", "-q", "-b", "trunk"});
    git_.git_ok(repo_, {"branch", "-q", "-D", "main"});
    git_.git_ok(repo_, {"symbolic-ref", "-d", "refs/remotes/origin/HEAD"});
    auto row = provision("bare", BranchSpec::new_branch("w-bare"), quiet());
    ASSERT_TRUE(row) << row.error().debug();
    EXPECT_EQ(head_of(location("bare")), main_commit_);
    EXPECT_TRUE(capture_.sink().events_with(kOps, "default branch resolves neither locally nor as a remote-tracking "
                                                  "ref; basing on HEAD").empty());
}

// The branch_minted flag records whether provisioning created the branch: false for "topic", which
// was there before, and true for "topic2".
TEST_F(Provision, ExistingAndNewBranchesDifferOnlyInWhetherTheBranchWasMinted) {
    git_.git_ok(repo_, {"branch", "-q", "topic"});
    auto existing = provision("existing", BranchSpec::existing("topic"), quiet());
    ASSERT_TRUE(existing) << existing.error().debug();
    EXPECT_EQ(existing->branch, "topic");
    EXPECT_FALSE(existing->branch_minted);
    auto fresh = provision("fresh", BranchSpec::new_branch("topic2"), quiet());
    ASSERT_TRUE(fresh) << fresh.error().debug();
    EXPECT_TRUE(fresh->branch_minted);

    // A branch that exists only on the remote is not checked out by name.
    git_.git_ok(repo_, {"update-ref", "refs/remotes/origin/remote-only", "HEAD"});
    // Git can guess a tracking branch from a remote ref of the same name. Here the request has to
    // be refused instead, with no folder left behind.
    auto remote_only = provision("remote-only", BranchSpec::existing("remote-only"), quiet());
    ASSERT_FALSE(remote_only);
    EXPECT_EQ(remote_only.error().kind, ProvisionError::Kind::Failed);
    EXPECT_EQ(remote_only.error().message,
              "add_worktree: invalid input: no local branch named \"remote-only\" (a remote-only branch or a tag "
              "needs `--from` instead)");
    EXPECT_FALSE(fs::exists(location("remote-only")));
}

TEST_F(Provision, AnOccupiedFolderUnderOwnerReconciliationIsNotTouched) {
    // The folder is made by hand with a file in it, so it has neither a provisioning mark nor a
    // workspace row.
    fs::create_directories(location("taken"));
    std::ofstream(location("taken") / "mine.txt") << "keep";
    ProvisionOptions options = quiet();
    // With this option an existing folder ends the request at once, whoever made it.
    options.owner_reconciliation = true;
    auto row = provision("taken", BranchSpec::new_branch("w-taken"), options);
    ASSERT_FALSE(row);
    EXPECT_EQ(row.error().message, "occupied worktree requires owner reconciliation");
    EXPECT_TRUE(fs::exists(location("taken") / "mine.txt"));
    // The refusal comes before any branch is created, so the same branch name can be asked for
    // again below.
    EXPECT_FALSE(branch_exists("w-taken"));

    // Without it, an owned folder without the mark is refused by the reclaim and git
    // refuses to add into it.
    auto again = provision("taken", BranchSpec::new_branch("w-taken"), quiet());
    ASSERT_FALSE(again);
    // Only the prefix is compared, because the exit code after it is git's own.
    EXPECT_TRUE(again.error().message.starts_with("add_worktree: git exited with code ")) << again.error().message;
    EXPECT_TRUE(fs::exists(location("taken") / "mine.txt"));
    // The capture spans both attempts, so a count of one also shows that the owner reconciliation
    // refusal did not log this event.
    EXPECT_EQ(capture_.sink()
                  .events_with(kOps, "refusing to reclaim: the directory carries no provisioning mark, so it is a "
                                     "finished worktree or someone's own directory, not an interrupted create")
                  .size(),
              1u);
}

TEST_F(Provision, ADuplicateSlugRemovesTheNewWorktreeAndReportsTheConflict) {
    ASSERT_TRUE(provision("dup", BranchSpec::new_branch("w-dup"), quiet()));
    // The request is built by hand to pair the taken slug with a path of its own. A free path lets
    // git add the worktree, so the clash appears only when the row is stored, and the folder and
    // branch just made have to be undone.
    quenox::ProvisionRequest request{"again", "dup", data_ / "elsewhere", locator_, std::nullopt};
    auto second = async_run::run(
        quenox::provision_worktree(db(), project_, request, BranchSpec::new_branch("w-dup2"), quiet()));
    ASSERT_FALSE(second);
    // The outer kind says the catalog failed, and the storage error inside it says why.
    EXPECT_EQ(second.error().kind, ProvisionError::Kind::Catalog);
    EXPECT_EQ(second.error().error.kind, quenox::StorageError::Kind::Conflict);
    EXPECT_FALSE(fs::exists(data_ / "elsewhere"));
    EXPECT_FALSE(branch_exists("w-dup2"));
}

// --- setup policy ------------------------------------------------------------------------

class SetupPolicies : public Provision {
protected:
    // The base SetUp must run first, because the commits below go into the repository it prepares.
    void SetUp() override {
        Provision::SetUp();
        // main asks for automatic setup; the script leaves a trace in the worktree.
        git_.commit_file(repo_, ".quenox/scripts.toml", "setup = \"echo ran > setup-ran\"\nauto_setup = true\n");
        // This branch has a commit that main lacks, which is what makes it an unreviewed base in
        // the matrix.
        unreviewed_ = commit_on_branch("unreviewed", "u.txt", "u\n");
        // Back on main, so that scripts.toml changes committed by the tests land on the default
        // branch.
        git_.git_ok(repo_, {"checkout", "-q", "main"});
    }
    // The script writes to a relative path, so the file appears here only if setup ran with the
    // worktree as its working directory.
    bool ran(const std::string& slug) { return fs::exists(location(slug) / "setup-ran"); }
    std::string unreviewed_;
};

TEST_F(SetupPolicies, TheMatrix) {
    // Two flags are needed because setup can be left out without a review skip: "auto-origin"
    // neither runs nor reports one.
    struct Case {
        const char* slug;
        SetupPolicy policy;
        std::optional<std::string> base;
        bool runs;
        bool skipped_for_review;
    };
    // Auto runs for main, named or by default, and skips a base with commits main does not have.
    // Always runs on that same base, and Never does not run even on the default one. Slugs are
    // unique because all cases share one repository.
    const Case cases[] = {
        {"auto-default", SetupPolicy::Auto, std::nullopt, true, false},
        {"auto-main", SetupPolicy::Auto, std::string("main"), true, false},
        {"auto-origin", SetupPolicy::Auto, std::string("origin/main"), false, false},  // origin/main lacks scripts.toml
        {"auto-unreviewed", SetupPolicy::Auto, std::string("unreviewed"), false, true},
        {"always-unreviewed", SetupPolicy::Always, std::string("unreviewed"), true, false},
        {"never-default", SetupPolicy::Never, std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        // Without this, a skip logged by an earlier case would be counted again in the next one.
        capture_.sink().clear();
        auto [tx, rx] = quenox::progress_channel();
        ProvisionOptions options = quiet(c.policy);
        options.progress = tx;
        // An empty base leaves the choice to the default branch lookup. The branch name comes from
        // the slug, so it is unique as well.
        auto row = provision(c.slug, BranchSpec::new_branch(std::string("w-") + c.slug, c.base), options);
        // A failure here leaves the whole test and not just this case, so the message names the
        // slug.
        ASSERT_TRUE(row) << c.slug << ": " << row.error().debug();
        EXPECT_EQ(ran(c.slug), c.runs) << c.slug;
        const auto skips = capture_.sink().events_with(kOps, "setup skipped: unreviewed base");
        EXPECT_EQ(skips.size(), c.skipped_for_review ? 1u : 0u) << c.slug;
        if (c.skipped_for_review) {
            EXPECT_EQ(skips[0].field("reason"),
                      "Setup skipped: `unreviewed` is not based on `main`. Review the branch, then Run setup.");
        }
        // The same skip must reach the progress channel too. Draining without waiting is enough,
        // because provision() has already returned.
        bool saw_skip = false;
        while (auto e = rx.try_recv()) saw_skip |= std::holds_alternative<ProvisionEvent::SetupSkipped>(e->value);
        EXPECT_EQ(saw_skip, c.skipped_for_review) << c.slug;
    }
}

// Replaces the script on main with one that has no auto_setup line. Auto then leaves setup out,
// while Always runs the same script.
TEST_F(SetupPolicies, AutoRunsOnlyWhenTheScriptsAskForIt) {
    git_.commit_file(repo_, ".quenox/scripts.toml", "setup = \"echo ran > setup-ran\"\n");
    auto row = provision("no-auto", BranchSpec::new_branch("w-no-auto"), quiet(SetupPolicy::Auto));
    ASSERT_TRUE(row) << row.error().debug();
    EXPECT_FALSE(ran("no-auto"));
    auto always = provision("always", BranchSpec::new_branch("w-always"), quiet(SetupPolicy::Always));
    ASSERT_TRUE(always) << always.error().debug();
    EXPECT_TRUE(ran("always"));
}

TEST_F(SetupPolicies, AFailingSetupRollsBackFolderBranchAndRow) {
    // The script prints before it fails, so the error can be checked for both the exit code and
    // the output collected up to then.
    git_.commit_file(repo_, ".quenox/scripts.toml", "setup = \"echo broken; exit 3\"\n");
    auto row = provision("broken", BranchSpec::new_branch("w-broken"), quiet(SetupPolicy::Always));
    ASSERT_FALSE(row);
    EXPECT_EQ(row.error().kind, ProvisionError::Kind::SetupFailed);
    // No note means the rollback ran through with nothing left to tell the caller.
    EXPECT_EQ(row.error().note, std::nullopt);
    EXPECT_EQ(row.error().run.outcome, quenox::SetupOutcome::exited(3));
    EXPECT_EQ(row.error().run.output, "broken\n");
    EXPECT_FALSE(fs::exists(location("broken")));
    EXPECT_FALSE(branch_exists("w-broken"));
    EXPECT_FALSE(has_row(location("broken")));
    const auto warned = capture_.sink().events_with(kOps, "setup failed during provisioning; rolling back");
    // The size must hold before warned[0] is read.
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("outcome"), "setup exited 3");

    // Under owner reconciliation the worktree, its branch and its mark stay for the owner.
    ProvisionOptions keep = quiet(SetupPolicy::Always);
    keep.owner_reconciliation = true;
    auto kept = provision("kept", BranchSpec::new_branch("w-kept"), keep);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().note, "partial worktree preserved for owner reconciliation");
    EXPECT_TRUE(fs::exists(location("kept")));
    EXPECT_TRUE(branch_exists("w-kept"));
    // The mark that a successful run clears is still there, so the kept folder can be told from a
    // finished worktree. No row names it either.
    EXPECT_TRUE(fs::exists(*quenox::provisioning_mark_path(location("kept"))));
    EXPECT_FALSE(has_row(location("kept")));
}

// --- events -------------------------------------------------------------------------------

TEST_F(Provision, EventsArriveInOrderAtALiveReceiver) {
    git_.commit_file(repo_, ".quenox/scripts.toml", "setup = \"echo one; echo two\"\n");
    // The file is not committed, so a checkout cannot bring it into the worktree; only the include
    // step can.
    std::ofstream(repo_ / ".env") << "LOCAL=1\n";
    // One entry matches and one does not, giving one IncludeCopied and one IncludeSkipped event,
    // in that order.
    std::ofstream(repo_ / ".quenoxinclude") << ".env\nmissing.txt\n";
    auto [tx, rx] = quenox::progress_channel();
    std::vector<ProvisionEvent> seen;
    // The receiver moves into the thread, and the lambda is mutable because receiving changes it.
    // The vector is shared by reference without a lock, so the test must not read it before
    // join().
    std::thread reader([&, rx = std::move(rx)]() mutable {
        // Each wait is limited to 50 ms, so the loop regularly looks again whether the channel has
        // finished.
        while (!rx.finished())
            if (auto e = rx.recv(std::chrono::milliseconds(50))) seen.push_back(std::move(*e));
    });
    ProvisionOptions options = quiet(SetupPolicy::Always);
    options.freshen = true;
    // The sender is moved into the options, and the options into provision(), so this scope keeps
    // no sender while join() waits for the channel to finish.
    options.progress = std::move(tx);
    auto row = provision("events", BranchSpec::new_branch("w-events"), std::move(options));
    // Joined before the first ASSERT, because returning with a joinable std::thread would
    // terminate the program.
    reader.join();
    ASSERT_TRUE(row) << row.error().debug();
    std::vector<std::string> names;
    for (const auto& e : seen) names.push_back(e.name());
    // Each output line is an event of its own, so the two echo commands give two SetupOutput
    // entries.
    EXPECT_EQ(names, (std::vector<std::string>{"FreshenStarted", "FreshenFinished", "IncludeCopied", "IncludeSkipped",
                                               "SetupStarted", "SetupOutput", "SetupOutput", "SetupFinished"}));
    // The checks below index up to seen[7].
    ASSERT_EQ(seen.size(), 8u);
    EXPECT_EQ(std::get<ProvisionEvent::FreshenStarted>(seen[0].value).branch, "main");
    // The scripts.toml commit above exists only on local main, so freshening finds main ahead of
    // the remote and leaves it as it is.
    EXPECT_EQ(std::get<ProvisionEvent::FreshenFinished>(seen[1].value).text, "the default branch has commits the "
                                                                               "remote does not; left alone");
    EXPECT_EQ(std::get<ProvisionEvent::IncludeCopied>(seen[2].value).path, ".env");
    EXPECT_EQ(std::get<ProvisionEvent::IncludeSkipped>(seen[3].value).skip.display(), "missing.txt: matched nothing");
    EXPECT_EQ(std::get<ProvisionEvent::SetupOutput>(seen[5].value).line, "one");
    EXPECT_EQ(std::get<ProvisionEvent::SetupFinished>(seen[7].value).outcome, quenox::SetupOutcome::succeeded());
    // Checks the copied content as well as the event that announced it.
    EXPECT_EQ(support::read_file(location("events") / ".env"), "LOCAL=1\n");
}

TEST_F(Provision, WithoutASenderOrWithAClosedReceiverNothingChanges) {
    // The unmatched include entry, together with freshening, gives provisioning events to report
    // in both runs.
    std::ofstream(repo_ / ".quenoxinclude") << "missing\n";
    auto [tx, rx] = quenox::progress_channel();
    // Closed before provisioning starts, so the sender has no receiver from the first event on;
    // that must not turn into a failure.
    rx.close();
    ProvisionOptions options = quiet();
    options.freshen = true;
    options.progress = tx;
    ASSERT_TRUE(provision("closed", BranchSpec::new_branch("w-closed"), options));
    ProvisionOptions none = quiet();
    none.freshen = true;
    ASSERT_TRUE(provision("none", BranchSpec::new_branch("w-none"), none));
}

// --- crashes ------------------------------------------------------------------------------

// Provisions in a child process that is killed with SIGKILL right after STEP, the way a
// crash or a power cut would end it.
class Crash : public Provision {
protected:
    // Short form for a branch that the doomed provisioning creates itself.
    void provision_and_die_after(int step, const std::string& slug, const std::string& branch) {
        provision_and_die_after(step, slug, BranchSpec::new_branch(branch));
    }
    // The parent only waits while the child provisions and kills itself in the hook, so what
    // remains on disk is exactly what had been done by then. Fatal assertions leave only this
    // helper, not the calling test.
    void provision_and_die_after(int step, const std::string& slug, const BranchSpec& branch) {
        // An SQLite connection must not be carried across fork(), so the parent closes its own
        // first and opens a new one once the child is dead.
        db_.reset();  // the child opens its own connection
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            open_db();
            quenox::detail::ProvisionHooks hooks;
            // SIGKILL cannot be caught, so neither destructors nor rollback code run in the child.
            // The hook compares for equality, so only the chosen step triggers it.
            hooks.after_step = [step](int done) {
                if (done == step) ::kill(::getpid(), SIGKILL);
            };
            (void)provision(slug, branch, quiet(), std::nullopt, hooks);
            ::_exit(3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // If the step is never reached, the child leaves through _exit(3) and this fails, so a
        // wrong step number cannot pass for a crash.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        open_db();
    }

    // What a retry must leave: the worktree listed once, the branch once, one row, and
    // no provisioning lock.
    void expect_one_of_each(const std::string& slug, const std::string& branch) {
        const std::string listing = git_.git_ok(repo_, {"worktree", "list", "--porcelain"});
        size_t listed = 0;
        // The newline in the search text ends the path, so a slug "kill1" would not match a
        // worktree "kill10". Moving on by one character after each hit keeps the loop going.
        for (size_t at = 0; (at = listing.find("worktree " + location(slug).string() + "\n", at)) != std::string::npos;
             ++at)
            ++listed;
        EXPECT_EQ(listed, 1u) << listing;
        // Git prints a "locked" line for each locked worktree, so this covers the whole listing
        // and not just this slug.
        EXPECT_EQ(listing.find("locked"), std::string::npos) << listing;
        // The output holds one line per matching ref, so equality means the branch exists and
        // nothing is nested below its name.
        EXPECT_EQ(git_.git_ok(repo_, {"for-each-ref", "--format=%(refname)", "refs/heads/" + branch}),
                  "refs/heads/" + branch);
        EXPECT_TRUE(has_row(location(slug)));
        // Fails on a detached HEAD, so the worktree must really be on the branch and not just at
        // its commit.
        EXPECT_EQ(git_.git_ok(location(slug), {"symbolic-ref", "--short", "HEAD"}), branch);
    }
};

TEST_F(Crash, AfterTheMarkTheNextProvisioningReclaimsTheFolder) {
    // Step 7 falls after the mark is written and before the row is stored, as the next two checks
    // confirm.
    provision_and_die_after(7, "crash", "w-crash");
    ASSERT_TRUE(fs::exists(*quenox::provisioning_mark_path(location("crash"))));
    ASSERT_FALSE(has_row(location("crash")));
    // An extra file that no checkout would create: its absence later shows the folder was removed
    // and made anew, not reused.
    std::ofstream(location("crash") / "half-written") << "x";
    auto row = provision("crash", BranchSpec::new_branch("w-crash"), quiet());
    ASSERT_TRUE(row) << row.error().debug();
    EXPECT_FALSE(fs::exists(location("crash") / "half-written"));
    // The child captured its events in its own memory, so this counts only the parent's attempt.
    EXPECT_EQ(capture_.sink()
                  .events_with(kOps, "worktree path occupied with no workspace row (interrupted create?); reclaiming")
                  .size(),
              1u);
}

TEST_F(Crash, AfterTheRowTheNextProvisioningRefusesToReclaim) {
    // By step 11 the row is stored, and it alone makes the folder count as someone's workspace.
    provision_and_die_after(11, "recorded", "w-recorded");
    ASSERT_TRUE(has_row(location("recorded")));
    // A different branch name rules out a branch clash, so the failure has to come from the
    // occupied folder.
    auto row = provision("recorded", BranchSpec::new_branch("w-recorded-2"), quiet());
    ASSERT_FALSE(row);
    EXPECT_TRUE(row.error().message.starts_with("add_worktree: ")) << row.error().message;
    EXPECT_EQ(capture_.sink().events_with(kOps, "refusing to reclaim: a workspace row names this path").size(), 1u);
    EXPECT_TRUE(fs::exists(location("recorded") / "README"));
}


// A kill after each step from the add to the row: the worktree carries our lock from the
// add on, so the next provisioning of the slug reclaims it (before, a kill right after the
// add left a worktree and branch nothing recognised: "a branch named ... already exists").
TEST_F(Crash, AKillAfterEveryStepFromTheAddToTheRowLeavesARetryThatSucceeds) {
    // Each step gets its own slug and branch, so what one round leaves behind cannot affect the
    // next.
    for (int step : {6, 7, 8, 10}) {
        // Adds the step number to any failure message, including those from the helpers.
        SCOPED_TRACE(step);
        const std::string slug = "kill" + std::to_string(step);
        const std::string branch = "w-kill" + std::to_string(step);
        provision_and_die_after(step, slug, branch);
        ASSERT_TRUE(fs::exists(location(slug) / "README"));
        auto row = provision(slug, BranchSpec::new_branch(branch), quiet());
        ASSERT_TRUE(row) << row.error().debug();
        expect_one_of_each(slug, branch);
    }
}

// A kill inside git's own add, while it checks files out (a slow smudge filter of the
// user's configuration holds it there), with git and the filter dying too.
TEST_F(Crash, AKillInsideTheAddLeavesARetryThatSucceeds) {
    const fs::path flag = git_.root() / "in-checkout";
    // The filter writes its process group to a temporary file and renames it, so the parent never
    // reads a half-written number. It then sleeps, which holds git in the middle of the checkout.
    git_.git_ok(git_.root(), {"config", "--global", "filter.slow.smudge",
                              "sh -c 'ps -o pgid= -p $$ > " + flag.string() + ".tmp; mv " + flag.string() +
                                  ".tmp " + flag.string() + "; sleep 60'"});
    git_.git_ok(repo_, {"checkout", "-q", "main"});
    // The attribute ties slow.txt to the filter. Only a smudge command is configured, which runs
    // on checkout, so committing the file does not wait for it.
    git_.commit_file(repo_, ".gitattributes", "slow.txt filter=slow\n", "attributes");
    git_.commit_file(repo_, "slow.txt", "slow\n", "a file the filter checks out");
    db_.reset();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        open_db();
        (void)provision("inside", BranchSpec::new_branch("w-inside"), quiet());
        ::_exit(3);
    }
    pid_t git_group = 0;
    // Polls up to 1500 times with 10 ms between tries, about 15 seconds, until the filter has
    // reported its group.
    for (int i = 0; i < 1500 && git_group == 0; ++i) {
        std::ifstream in(flag);
        if (!(in >> git_group)) git_group = 0;
        if (git_group == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // This must hold before the kills below: negating zero still gives zero, and kill() with 0
    // signals the caller's own group. A negated positive id reaches every process of that group,
    // so git and its filter die as well as the child.
    ASSERT_GT(git_group, 0);
    ::kill(child, SIGKILL);
    ::kill(-git_group, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    open_db();
    ASSERT_TRUE(fs::exists(location("inside")));
    EXPECT_FALSE(fs::exists(*quenox::provisioning_mark_path(location("inside"))));  // only git's lock marks it
    // Replaced by a filter that passes content through, or the retry would hang in the same sleep.
    git_.git_ok(git_.root(), {"config", "--global", "filter.slow.smudge", "cat"});
    auto row = provision("inside", BranchSpec::new_branch("w-inside"), quiet());
    ASSERT_TRUE(row) << row.error().debug();
    expect_one_of_each("inside", "w-inside");
}

// The reclaim removes the interrupted provisioning's own branch, never the new request's:
// a user's commit on the requested branch stays reachable from it.
TEST_F(Crash, TheReclaimRemovesTheInterruptedBranchNotTheRequestedOne) {
    // Leaves slug s7 interrupted on featA, a branch the provisioning created itself.
    provision_and_die_after(7, "s7", "featA");
    const std::string users = commit_on_branch("userB", "user.txt", "the user's work\n");
    // A new branch of the user's branch's name: the interrupted worktree and featA go, and
    // git then refuses to make userB again, so the user's branch and commit stay.
    auto again = provision("s7", BranchSpec::new_branch("userB"), quiet());
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().message.find("already exists"), std::string::npos) << again.error().message;
    EXPECT_EQ(git_.git_ok(repo_, {"rev-parse", "refs/heads/userB"}), users);
    // The branch is gone although the request failed, because the reclaim runs before git is asked
    // to add the new worktree.
    EXPECT_FALSE(branch_exists("featA"));

    provision_and_die_after(7, "s8", "featB");
    // Asking for userB as an existing branch lets the add succeed, so this half shows the same
    // rule when the retry goes through.
    auto row = provision("s8", BranchSpec::existing("userB"), quiet());
    ASSERT_TRUE(row) << row.error().debug();
    EXPECT_EQ(git_.git_ok(repo_, {"rev-parse", "refs/heads/userB"}), users);
    EXPECT_FALSE(branch_exists("featB"));
}

// An interrupted provisioning of a branch the user already had: its reclaim keeps it.
TEST_F(Crash, TheReclaimKeepsABranchTheUserHadBefore) {
    const std::string users = commit_on_branch("mine", "mine.txt", "mine\n");
    // The interrupted run only checked out "mine" and did not create it, so its reclaim may remove
    // the folder but not the branch.
    provision_and_die_after(7, "kept", BranchSpec::existing("mine"));
    auto row = provision("kept", BranchSpec::new_branch("w-kept"), quiet());
    ASSERT_TRUE(row) << row.error().debug();
    EXPECT_EQ(git_.git_ok(repo_, {"rev-parse", "refs/heads/mine"}), users);
    expect_one_of_each("kept", "w-kept");
}

}  // namespace
