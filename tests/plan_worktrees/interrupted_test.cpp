// An integrate killed at the moments that matter, and at random: the merge step runs in a
// child process (a fork of the test) over the real store and the real checkout and is
// killed with SIGKILL when it has written its intent, while git holds the index lock, once
// the merge commit is made, while MERGE_HEAD stands, after its end is recorded, or after a
// random pause. A merge run it began is let finish. Afterwards the checkout holds nothing
// of the merge or all of it, with no MERGE_HEAD, and the next status settles the plan
// worktree: its intent says what the checkout shows and the record is ready again.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <array>
#include <random>
#include <sstream>
#include <thread>

#include "action_world.hpp"
#include "support/failing_record_store.hpp"
#include "support/temp_dir.hpp"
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
        if (intent) EXPECT_NE(intent->state, State::pending) << iterations;
        const bool begun = intent && (!earlier || intent->createdAt != earlier->createdAt);
        if (head == before) {
            EXPECT_FALSE(fs::exists(w.world.checkout() / file));
            if (begun) EXPECT_EQ(intent->state, State::failed) << iterations;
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
    const std::string started = "2026-01-01T00:00:00.000Z";
    ASSERT_TRUE(begin_plan_worktree_intent(w.records, plan_key_parts(w.world.record()), w.id(), Kind::integrate, started));
    auto expectation = new_integration_expectation(w.id(), started, w.world.checkout().string(), "main", before, tip);
    ASSERT_TRUE(expectation);
    ASSERT_TRUE(write_integration_expectation(w.world.root().catalog_base, *expectation));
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

}  // namespace
}  // namespace zorva::plan_worktrees
