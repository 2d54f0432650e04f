// An integrate killed at the moments that matter, and at random: the merge step runs in a
// child process (a fork of the test) over the real store and the real checkout and is
// killed with SIGKILL when it has written its intent, while git holds the index lock, once
// the merge commit is made, while MERGE_HEAD stands, after its end is recorded, or after a
// random pause. A merge run it began is let finish. Afterwards the checkout holds nothing
// of the merge or all of it, with no MERGE_HEAD, and the next status settles the plan
// worktree: its intent says what the checkout shows and the record is ready again. A merge
// that its watchdog ends part-way after the kill is left, at that status, as a merge under
// way that the user can abort.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <array>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "action_world.hpp"
#include "support/cut_merge_recipe.hpp"
#include "support/failing_record_store.hpp"
#include "support/temp_dir.hpp"
#include "support/throttled_merge_git.hpp"
#include "zorva/git/command.hpp"
#include "zorva/plan_worktrees/interrupted.hpp"
#include "zorva/plan_worktrees/status_command.hpp"
#include "zorva/storage/local_store.hpp"

namespace zorva::plan_worktrees {
namespace {

using namespace testing;
using Kind = PlanWorktreeIntentKind;
using State = PlanWorktreeIntentState;
using Lifecycle = PlanWorktreeLifecycleState;
using Clock = std::chrono::steady_clock;

enum class Moment { intent_written, index_locked, commit_made, merge_head_present, end_recorded, random };
constexpr Moment kMoments[] = {Moment::intent_written,     Moment::index_locked, Moment::commit_made,
                               Moment::merge_head_present, Moment::end_recorded, Moment::random};

off_t size_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Whether the moment has come, seen from outside the child.
bool moment_reached(Moment moment, const fs::path& git_dir, off_t reflog_before) {
    switch (moment) {
        case Moment::index_locked: return fs::exists(git_dir / "index.lock");
        case Moment::commit_made: return size_of(git_dir / "logs" / "HEAD") != reflog_before;
        case Moment::merge_head_present: return fs::exists(git_dir / "MERGE_HEAD");
        default: return false;
    }
}

struct Killed {
    bool killed = false;
};

// The merge step in a forked child; killed at MOMENT. The child kills itself at the store
// writes (it knows them); the file-system moments are watched from here.
Killed run_and_kill(ActionWorld& w, const PlanWorktreeIntegrationSubject& subject, Moment moment,
                    std::chrono::microseconds pause) {
    const fs::path git_dir = w.world.checkout() / ".git";
    const off_t reflog_before = size_of(git_dir / "logs" / "HEAD");
    const pid_t child = ::fork();
    if (child == 0) {
        support::FailingRecordStore seamed(w.records);
        seamed.before_write = [&](const storage::EncryptedStoreRecord&) {
            // The second write sets the record "integrating": the intent is written.
            if (moment == Moment::intent_written && seamed.writes() == 2) ::kill(::getpid(), SIGKILL);
        };
        (void)apply_plan_worktree_integration(*w.state, subject, &seamed);
        if (moment == Moment::end_recorded) ::kill(::getpid(), SIGKILL);
        ::_exit(0);
    }
    Killed result;
    if (moment == Moment::random) {
        std::this_thread::sleep_for(pause);
        result.killed = ::kill(child, SIGKILL) == 0;
    } else if (moment != Moment::intent_written && moment != Moment::end_recorded) {
        const auto give_up = Clock::now() + std::chrono::seconds(30);
        int status = 0;
        while (Clock::now() < give_up) {
            if (moment_reached(moment, git_dir, reflog_before)) {
                result.killed = ::kill(child, SIGKILL) == 0;
                break;
            }
            if (::waitpid(child, &status, WNOHANG) == child) return result;  // ended first
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) result.killed = true;
    return result;
}

// A merge run the child began and left: waited for, as a later start of the program would
// find it finished.
void wait_for_orphaned_merge(const ActionWorld& w) {
    auto expectation = read_integration_expectation(w.world.root().catalog_base, w.id());
    if (!expectation) return;
    const auto give_up = Clock::now() + std::chrono::seconds(30);
    while (merge_run_alive(expectation->marker) && Clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_FALSE(merge_run_alive(expectation->marker));
}

// Begins an integration of TIP into the checkout's "main" at BEFORE as integrate does
// before its merge: the pending intent, then the expectation, naming MERGED when given.
// Nothing when either cannot be written.
std::optional<IntegrationExpectation> begin_integration(ActionWorld& w, const std::string& before,
                                                        const std::string& tip,
                                                        std::optional<std::string> merged = std::nullopt) {
    const std::string started = "2026-01-01T00:00:00.000Z";
    if (!begin_plan_worktree_intent(w.records, plan_key_parts(w.world.record()), w.id(), Kind::integrate, started))
        return std::nullopt;
    auto expectation = new_integration_expectation(w.id(), started, w.world.checkout().string(), "main", before, tip);
    if (!expectation) return std::nullopt;
    expectation->mergedCommit = std::move(merged);
    if (!write_integration_expectation(w.world.root().catalog_base, *expectation)) return std::nullopt;
    return expectation;
}

std::string reply_outcome(const broker::BrokerReply& reply) {
    if (!reply) return "rejected " + reply.error().reason;
    size_t status = reply->find(R"("status":")");
    size_t worktree = reply->find(R"(,"worktree":)");
    if (status == std::string::npos || worktree == std::string::npos) return "malformed " + *reply;
    return reply->substr(status, worktree - status);
}

std::string status_state(ActionWorld& w) {
    storage::reset_local_store_cache(*w.store);
    auto reply = plan_worktree_status(*w.state, kPlanId);
    EXPECT_TRUE(reply) << (reply ? "" : reply.error());
    if (!reply) return "";
    size_t at = reply->json.find(R"("state":")");
    return reply->json.substr(at + 9, reply->json.find('"', at + 9) - at - 9);
}

// The moments in the order each worker goes through them: the cheap ones more often.
constexpr Moment kSchedule[] = {Moment::intent_written, Moment::random,       Moment::index_locked,
                                Moment::random,         Moment::commit_made,  Moment::intent_written,
                                Moment::merge_head_present, Moment::random,   Moment::end_recorded,
                                Moment::random};

struct WorkerReport {
    size_t kills = 0, merged = 0;
    std::array<size_t, std::size(kMoments)> per_moment{};
};

// One plan worktree integrated again and again, each merge step killed at its moment.
WorkerReport kill_loop(size_t kill_budget, size_t offset) {
    WorkerReport report;
    ActionWorld w;
    std::mt19937 random(std::random_device{}());
    size_t iterations = 0;
    while (report.kills < kill_budget && iterations < 3 * kill_budget) {
        const Moment moment = kSchedule[(offset + iterations) % std::size(kSchedule)];
        ++iterations;
        const std::string before = w.world.git(w.world.checkout(), {"rev-parse", "HEAD"});
        const std::string file = "plan-" + std::to_string(iterations) + ".txt";
        const std::string tip = w.world.commit_on_plan(file, "step\n");
        PlanWorktreeIntegrationSubject subject{"acct-1", "device-1", "repo-1", kPlanId, w.id(),
                                               w.world.checkout().string(), w.world.workspace_id(), w.world.branch(),
                                               "main", tip, before, w.world.root().catalog_base, {}};
        const auto pause = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 60'000)(random));
        const std::optional<PlanWorktreeIntentV1> earlier = w.intent(Kind::integrate);
        if (run_and_kill(w, subject, moment, pause).killed) {
            ++report.kills;
            ++report.per_moment[static_cast<size_t>(moment)];
        }
        // Straight after a kill inside git the merge may still run: the status leaves it to
        // finish.
        if (moment == Moment::index_locked || moment == Moment::commit_made) {
            const std::string early = status_state(w);
            EXPECT_TRUE(early == "ready" || early == "integrating") << early;
        }
        wait_for_orphaned_merge(w);
        EXPECT_EQ(status_state(w), "ready") << "iteration " << iterations;

        const std::string head = w.world.git(w.world.checkout(), {"rev-parse", "HEAD"});
        EXPECT_FALSE(fs::exists(w.world.checkout() / ".git" / "MERGE_HEAD")) << iterations;
        EXPECT_FALSE(fs::exists(w.world.checkout() / ".git" / "index.lock")) << iterations;
        EXPECT_EQ(w.world.git(w.world.checkout(), {"status", "--porcelain"}), "") << iterations;
        auto intent = w.intent(Kind::integrate);
        if (intent) {
            EXPECT_NE(intent->state, State::pending) << iterations;
        }
        const bool begun = intent && (!earlier || intent->createdAt != earlier->createdAt);
        if (head == before) {
            EXPECT_FALSE(fs::exists(w.world.checkout() / file));
            if (begun) {
                EXPECT_EQ(intent->state, State::failed) << iterations;
            }
        } else {
            ++report.merged;
            EXPECT_EQ(w.world.git(w.world.checkout(), {"rev-parse", "HEAD^1", "HEAD^2"}), before + "\n" + tip);
            EXPECT_TRUE(begun && intent->state == State::applied) << iterations;
        }
        EXPECT_EQ(w.stored_record().lifecycle, Lifecycle::ready);
    }
    // The plan worktree works on: a whole integrate, an archive and a removal.
    w.world.commit_on_plan("last.txt", "last\n");
    storage::reset_local_store_cache(*w.store);
    EXPECT_EQ(reply_outcome(w.integrate(w.request(w.digest(PlanWorktreePreflightAction::integrate, "main")))),
              R"("status":"applied","reason":null)");
    auto archived = archive_plan_worktree(*w.state, kPlanId, w.id());
    EXPECT_TRUE(archived && archived->json.find(R"("status":"applied")") != std::string::npos);
    auto removed = w.remove(w.digest(PlanWorktreePreflightAction::remove));
    EXPECT_TRUE(removed && removed->status == PlanWorktreeActionStatus::applied);
    return report;
}

// Three worker processes share the kills, each over a plan worktree of its own; each is
// started before any thread of the test exists, and reports through a pipe.
TEST(InterruptedIntegration, AKillAtEveryMomentLeavesAWholeMergeOrNoneAndTheNextStatusSettlesIt) {
    constexpr size_t kWorkers = 3, kKillsEach = 34;
    std::vector<std::pair<pid_t, int>> workers;
    for (size_t i = 0; i < kWorkers; ++i) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            WorkerReport report = kill_loop(kKillsEach, i * 3);
            std::string line = std::to_string(report.kills) + " " + std::to_string(report.merged);
            for (size_t n : report.per_moment) line += " " + std::to_string(n);
            line += "\n";
            (void)!::write(fds[1], line.data(), line.size());
            ::_exit(::testing::Test::HasFailure() ? 1 : 0);
        }
        ::close(fds[1]);
        workers.emplace_back(pid, fds[0]);
    }
    WorkerReport total;
    for (auto [pid, fd] : workers) {
        std::string text;
        char buffer[256];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
        ::close(fd);
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a worker found faults (above): " << text;
        std::istringstream in(text);
        size_t kills = 0, merged = 0;
        in >> kills >> merged;
        total.kills += kills;
        total.merged += merged;
        for (size_t& n : total.per_moment) {
            size_t more = 0;
            in >> more;
            n += more;
        }
    }
    EXPECT_GE(total.kills, 100u);
    EXPECT_GT(total.merged, 0u);
    for (Moment moment : kMoments)
        EXPECT_GT(total.per_moment[static_cast<size_t>(moment)], 0u) << "moment " << static_cast<int>(moment);
}

// A merge run that outlived its process and still runs is left to it: nothing is settled
// until it has ended.
TEST(InterruptedIntegration, AMergeRunStillGoingIsLeftToFinish) {
    ActionWorld w;
    const std::string before = w.world.git(w.world.checkout(), {"rev-parse", "HEAD"});
    const std::string tip = w.world.commit_on_plan("plan.txt", "plan\n");
    const auto expectation = begin_integration(w, before, tip);
    ASSERT_TRUE(expectation);
    // A stand-in for the running merge: a process whose command line carries the marker.
    const std::string setting = std::string(kMergeMarkerKey) + "=" + expectation->marker;
    const pid_t stand_in = ::fork();
    if (stand_in == 0) {
        ::execl("/bin/sh", "sh", "-c", "sleep 30; true", setting.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const auto give_up = Clock::now() + std::chrono::seconds(10);
    while (!merge_run_alive(expectation->marker) && Clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(status_state(w), "ready");
    EXPECT_EQ(w.intent(Kind::integrate)->state, State::pending);
    ::kill(stand_in, SIGKILL);
    ::waitpid(stand_in, nullptr, 0);
    EXPECT_EQ(status_state(w), "ready");
    auto intent = w.intent(Kind::integrate);
    EXPECT_EQ(intent->state, State::failed);
    EXPECT_EQ(intent->reason, "plan_worktree_git_failed");
    EXPECT_FALSE(fs::exists(integration_expectation_path(w.world.root().catalog_base, w.id())));
}

// A git that made the merge commit and died before clearing its merging state: the merge
// is recorded applied, and the MERGE_HEAD of that finished merge goes, so that a later
// commit does not make a second merge.
TEST(InterruptedIntegration, AFinishedMergeLosesTheMergeHeadItsGitLeft) {
    ActionWorld w;
    const std::string before = w.world.git(w.world.checkout(), {"rev-parse", "HEAD"});
    const std::string tip = w.world.commit_on_plan("plan.txt", "plan\n");
    const std::string started = "2026-01-01T00:00:00.000Z";
    ASSERT_TRUE(begin_plan_worktree_intent(w.records, plan_key_parts(w.world.record()), w.id(), Kind::integrate, started));
    PlanWorktreeRecordV1 integrating = w.world.record();
    integrating.lifecycle = Lifecycle::integrating;
    w.save(integrating);
    auto expectation = new_integration_expectation(w.id(), started, w.world.checkout().string(), "main", before, tip);
    ASSERT_TRUE(expectation && write_integration_expectation(w.world.root().catalog_base, *expectation));
    w.world.git(w.world.checkout(), {"merge", "-q", "--no-ff", "--no-edit", tip});
    std::ofstream(w.world.checkout() / ".git" / "MERGE_HEAD") << tip << "\n";
    std::ofstream(w.world.checkout() / ".git" / "MERGE_MSG") << "Merge\n";
    EXPECT_EQ(status_state(w), "ready");
    EXPECT_EQ(w.intent(Kind::integrate)->state, State::applied);
    EXPECT_FALSE(fs::exists(w.world.checkout() / ".git" / "MERGE_HEAD"));
    EXPECT_FALSE(fs::exists(w.world.checkout() / ".git" / "MERGE_MSG"));
}

// The expectation names the merged commit once the merge step knows it; one written before
// (seven lines) is read as before, and a merged commit that is no commit id is not read.
TEST(InterruptedIntegration, TheExpectationNamesTheMergedCommitOnlyAsACommitId) {
    support::TempDir root;
    const std::string id = "pwt_0123456789abcdef0123456789abcdef";
    const std::string commit(40, 'a'), merged(40, 'b');
    auto expectation = new_integration_expectation(id, "2026-01-01T00:00:00.000Z", "/checkout", "main", commit, commit);
    ASSERT_TRUE(expectation);
    ASSERT_TRUE(write_integration_expectation(root.path(), *expectation));
    const fs::path path = integration_expectation_path(root.path(), id);
    const std::string seven = support::read_file(path);
    EXPECT_EQ(read_integration_expectation(root.path(), id), expectation);
    expectation->mergedCommit = merged;
    ASSERT_TRUE(write_integration_expectation(root.path(), *expectation));
    EXPECT_EQ(support::read_file(path), seven + "mergedCommit " + merged + "\n");
    EXPECT_EQ(read_integration_expectation(root.path(), id), expectation);
    for (const std::string& bad : {std::string("HEAD"), "-" + merged.substr(1), std::string(40, 'B'), merged + "\n"}) {
        IntegrationExpectation refused = *expectation;
        refused.mergedCommit = bad;
        EXPECT_FALSE(write_integration_expectation(root.path(), refused)) << bad;
    }
    EXPECT_EQ(support::read_file(path), seven + "mergedCommit " + merged + "\n");
    for (const std::string& tail : {std::string("mergedCommit HEAD\n"), "mergedCommit " + merged, "merged " + merged + "\n",
                                    "mergedCommit " + merged + "\nmergedCommit " + merged + "\n",
                                    "mergedCommit  " + merged + "\n"}) {
        std::ofstream(path, std::ios::trunc) << seven << tail;
        EXPECT_EQ(read_integration_expectation(root.path(), id), std::nullopt) << tail;
    }
}

// A merge its watchdog ended after we were killed: the real merge of a few thousand new
// files (throttled by the git stand-in, which holds it once f00300 is written) outlives
// the merge step, run in a child that is killed; at the merge's deadline the watchdog ends
// it by SIGTERM. Nothing names the merge then; the next status records the integration
// failed and leaves the merge's state: MERGE_HEAD names the merged commit (the plan's
// commit without its link leading out), git shows a merge under way, no lock file is left,
// the next preflight answers that an operation is unfinished, and the README's commands
// give the checkout back byte for byte.
TEST(InterruptedIntegration, AMergeItsWatchdogEndedAfterWeWereKilledLeavesAMergeTheUserCanAbort) {
    ActionWorld w;
    const fs::path plan = w.world.worktree(), checkout = w.world.checkout(), git_dir = checkout / ".git";
    for (int i = 0; i < 5000; ++i) std::ofstream(plan / fmt::format("f{:05}", i)) << i << "\n";
    w.world.git(plan, {"-c", "gc.auto=0", "add", "-A"});
    w.world.git(plan, {"-c", "gc.auto=0", "commit", "-q", "-m", "many"});
    const std::string tip = w.world.commit_link_out_on_plan("out", "/etc");
    const std::string before = w.world.git(checkout, {"rev-parse", "HEAD"});
    const auto files_before = support::checkout_bytes(checkout, false);
    const fs::path armed = w.world.sandbox().root() / "throttle", stand_in = w.world.sandbox().root() / "throttled-git";
    fs::create_directories(armed);
    support::place_throttled_merge_git(stand_in, w.world.sandbox().git_path(), armed);
    std::ofstream(armed / "merge") << "slow none f00300";
    PlanWorktreeIntegrationSubject subject{"acct-1", "device-1", "repo-1", kPlanId, w.id(), checkout.string(),
                                           w.world.workspace_id(), w.world.branch(), "main", tip, before,
                                           w.world.root().catalog_base, {}};
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        git::use_git_executable(stand_in);
        use_merge_run_deadline(std::chrono::seconds(6));
        (void)apply_plan_worktree_integration(*w.state, subject, &w.records);
        ::_exit(0);
    }
    const auto give_up = Clock::now() + std::chrono::seconds(60);
    while (!fs::exists(checkout / "f00300") && Clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the merge step ended before the kill";
    auto expectation = read_integration_expectation(w.world.root().catalog_base, w.id());
    ASSERT_TRUE(expectation && expectation->mergedCommit);
    const std::string merged = *expectation->mergedCommit;
    wait_for_orphaned_merge(w);
    EXPECT_TRUE(fs::exists(armed / "cut")) << "the watchdog ended the merge";
    EXPECT_NE(merged, tip);
    EXPECT_EQ(w.world.git(checkout, {"rev-parse", merged + "^1"}), tip);
    size_t written = 0;
    for (const auto& entry : fs::directory_iterator(checkout))
        written += entry.path().filename().string().starts_with("f") ? 1 : 0;
    EXPECT_TRUE(written > 300 && written < 5000) << written << ": cut while git wrote the checkout";
    EXPECT_FALSE(fs::exists(git_dir / "MERGE_HEAD")) << "nothing named the merge yet";

    EXPECT_EQ(status_state(w), "ready");
    auto intent = w.intent(Kind::integrate);
    ASSERT_TRUE(intent);
    EXPECT_EQ(intent->state, State::failed);
    EXPECT_EQ(intent->reason, "plan_worktree_git_failed");
    EXPECT_FALSE(fs::exists(integration_expectation_path(w.world.root().catalog_base, w.id())));
    EXPECT_EQ(support::read_file(git_dir / "MERGE_HEAD"), merged + "\n");
    EXPECT_EQ(support::read_file(git_dir / "MERGE_MODE"), "no-ff");
    EXPECT_NE(w.world.git(checkout, {"status"}).find("All conflicts fixed but you are still merging"),
              std::string::npos);
    EXPECT_EQ(support::lock_files(git_dir), std::vector<std::string>{});
    EXPECT_EQ(w.world.git(checkout, {"rev-parse", "HEAD"}), before);
    PlanWorktreePreflight again = w.preflight(PlanWorktreePreflightAction::integrate, "main");
    EXPECT_FALSE(again.available);
    EXPECT_EQ(again.reason, "plan_worktree_operation_in_progress");

    EXPECT_EQ(support::undo_cut_merge(checkout, w.world.sandbox().git_path().parent_path()), 0);
    EXPECT_FALSE(fs::exists(git_dir / "MERGE_HEAD"));
    EXPECT_EQ(w.world.git(checkout, {"status", "--porcelain"}), "");
    EXPECT_EQ(w.world.git(checkout, {"rev-parse", "HEAD"}), before);
    EXPECT_TRUE(support::checkout_bytes(checkout, false) == files_before) << "the checkout's files as they were";
}

// What the next start leaves for a merge that ended after we did, case by case: the
// merge's state only where the checkout holds a change at a path the merge changes, the
// expectation names the merged commit, the branch is where the merge began and nothing
// stands at MERGE_HEAD's place. In every case the integration is recorded failed, and
// where nothing is left the git folder is byte for byte as it was.
TEST(InterruptedIntegration, AMergeEndedAfterUsIsLeftAsAMergeOnlyWhereItWroteAndNothingStandsInTheWay) {
    // What a merge cut part-way wrote: the merged file, with the index as it was.
    auto wrote = [](ActionWorld& w) { std::ofstream(w.world.checkout() / "plan.txt") << "plan\n"; };
    struct Case {
        std::string name;
        bool named;  // the expectation names the merged commit
        std::function<void(ActionWorld&)> make;
        bool left;
    };
    const std::vector<Case> cases = {
        {"the merge's file written", true, wrote, true},
        {"a clean checkout", true, [](ActionWorld&) {}, false},
        {"only a change of the user's, elsewhere", true,
         [](ActionWorld& w) { std::ofstream(w.world.checkout() / "notes.txt") << "mine\n"; }, false},
        {"an expectation of seven lines", false, wrote, false},
        {"a FIFO at MERGE_HEAD", true,
         [&](ActionWorld& w) {
             wrote(w);
             ASSERT_EQ(::mkfifo((w.world.checkout() / ".git" / "MERGE_HEAD").c_str(), 0644), 0);
         },
         false},
        {"the branch moved on", true,
         [&](ActionWorld& w) {
             w.world.commit_on_target("other.txt", "other\n");
             wrote(w);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ActionWorld w;
        const fs::path git_dir = w.world.checkout() / ".git";
        const std::string before = w.world.git(w.world.checkout(), {"rev-parse", "HEAD"});
        const std::string tip = w.world.commit_on_plan("plan.txt", "plan\n");
        ASSERT_TRUE(begin_integration(w, before, tip, c.named ? std::optional<std::string>(tip) : std::nullopt));
        c.make(w);
        const auto git_folder = support::checkout_bytes(git_dir);
        const auto asked = Clock::now();
        EXPECT_EQ(status_state(w), "ready");
        EXPECT_LT(Clock::now() - asked, std::chrono::seconds(10));
        auto intent = w.intent(Kind::integrate);
        ASSERT_TRUE(intent);
        EXPECT_EQ(intent->state, State::failed);
        EXPECT_EQ(intent->reason, "plan_worktree_git_failed");
        EXPECT_FALSE(fs::exists(integration_expectation_path(w.world.root().catalog_base, w.id())));
        if (c.left) {
            EXPECT_EQ(support::read_file(git_dir / "MERGE_HEAD"), tip + "\n");
            EXPECT_NE(w.world.git(w.world.checkout(), {"status"}).find("still merging"), std::string::npos);
        } else {
            EXPECT_TRUE(support::checkout_bytes(git_dir) == git_folder) << "the git folder as it was";
        }
    }
}

// A checkout whose status cannot be read now (git's status run in it fails, or stalls
// until its deadline) does not settle the integration: it stays pending, with nothing
// written, until the status can be read; then the merge's state is left.
TEST(InterruptedIntegration, AnIntegrationWhoseCheckoutStatusCannotBeReadIsNotSettledYet) {
    for (const std::string way : {"exit 128", "exec sleep 60"}) {
        SCOPED_TRACE(way);
        ActionWorld w;
        const fs::path git_dir = w.world.checkout() / ".git";
        const std::string before = w.world.git(w.world.checkout(), {"rev-parse", "HEAD"});
        const std::string tip = w.world.commit_on_plan("plan.txt", "plan\n");
        ASSERT_TRUE(begin_integration(w, before, tip, tip));
        std::ofstream(w.world.checkout() / "plan.txt") << "plan\n";
        // Real git but for a status over the checkout's files.
        const fs::path stand_in = w.world.sandbox().root() / "status-git";
        std::ofstream(stand_in) << fmt::format(
            "#!/bin/sh\nif [ \"$GIT_WORK_TREE\" = '{}' ]; then for a in \"$@\"; do\n"
            "  if [ \"$a\" = status ]; then {}; fi; done; fi\nexec '{}' \"$@\"\n",
            w.world.checkout().string(), way, w.world.sandbox().git_path().string());
        fs::permissions(stand_in, fs::perms::owner_all);
        git::use_git_executable(stand_in);
        git::use_git_run_deadline(std::chrono::seconds(2));
        const auto asked = Clock::now();
        status_state(w);
        EXPECT_LT(Clock::now() - asked, std::chrono::seconds(10));
        git::use_git_run_deadline(git::kDefaultGitRunDeadline);
        git::use_git_executable(w.world.sandbox().git_path());
        EXPECT_EQ(w.intent(Kind::integrate)->state, State::pending);
        EXPECT_TRUE(fs::exists(integration_expectation_path(w.world.root().catalog_base, w.id())));
        EXPECT_FALSE(fs::exists(fs::symlink_status(git_dir / "MERGE_HEAD")));
        EXPECT_EQ(status_state(w), "ready");
        EXPECT_EQ(w.intent(Kind::integrate)->state, State::failed);
        EXPECT_EQ(support::read_file(git_dir / "MERGE_HEAD"), tip + "\n");
    }
}

}  // namespace
}  // namespace zorva::plan_worktrees
