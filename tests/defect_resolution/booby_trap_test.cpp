// A repository prepared by someone hostile and a polluted parent environment: every
// defect-resolution command that runs git runs over it, and none of its programs may run;
// a FIFO wherever git reads a file holds no command up past its deadline.
#include "support/booby_trap.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "defect_resolution/command_fixture.hpp"
#include "zorva/defect_resolution/defect_op.hpp"
#include "zorva/defect_resolution/resolve_commands.hpp"
#include "zorva/git/command.hpp"

namespace {

using namespace defect_test;
using Clock = std::chrono::steady_clock;

struct Commands : CommandWorld {
    static constexpr int kCommands = 16;

    Commands() {
        cp.defect_answer(support::kDefectsGetRoute,
                         support::DefectAnswer::ok(R"({"tests":{"red":{"target":{"testFile":"tests/red.test"}}}})"));
        cp.defect_answer(support::kDefectsResultRoute,
                         support::DefectAnswer::ok(R"({"recorded":true,"defectId":"d-1","status":"red_confirmed"})"));
    }
    void defect_op(const std::string& id, std::string_view operation) {
        auto parsed = base::json::parse(operation);
        ASSERT_TRUE(parsed);
        (void)run(dr::defect_op_command(context(), "main", dr::DefectOpRequest{id, *parsed}));
    }
    // Every command of a resolution once, the removals last; the answers are not the point.
    // FIX is a commit of the checkout's branch made after the resolution's base.
    // The applied report's answer is given back, to tell that its proof ran to the end.
    dr::Reply drive(const std::string& id, const std::string& fix) {
        // The agent's operations: HEAD, the judgement's untracked files and diff, the
        // checkout's status for an uncommitted fix.
        CommandWorld::write(fs::path(stored(id)->worktreePath) / "tests/red.test", "assert broken\n");
        defect_op(id, R"({"operation":"list_defects"})");
        defect_op(id, R"({"operation":"get_defect","defectId":"d-1"})");
        defect_op(id, R"({"operation":"report_defect_result","defectId":"d-1","result":"red_fails_on_base"})");
        defect_op(id, R"({"operation":"report_defect_result","defectId":"d-1","result":"green_after_fix","uncommitted":true})");
        defect_op(id, R"({"operation":"dismiss_defect","defectId":"d-2","reason":"duplicate"})");
        (void)run(dr::defect_resolution_status(context(), "proj-1", handle, {group_id(1)}));
        (void)run(dr::find_defect_resolution_command(context(), "proj-1", handle, group_id(1)));
        (void)run(dr::defect_resolution_checkout_changes(context(), id, {"README", "src/new.txt"}));
        (void)run(dr::diff_defect_resolution(context(), id));
        (void)run(dr::keep_defect_resolution(context(), id, "keep the fix"));
        (void)run(dr::approve_corrected_test_command(context(), "main", {id, "d-1"}));
        (void)run(dr::report_applied_fix(context(), "main", {id, "blocked", std::nullopt, "stuck"}));
        (void)run(dr::report_applied_fix(context(), "main", {id, "already_present", std::nullopt, "there"}));
        auto applied = run(dr::report_applied_fix(context(), "main", {id, "applied", fix, "applied"}));
        (void)run(dr::remove_defect_resolution_command(context(), id, false));
        (void)run(dr::remove_defect_resolution_command(context(), id, true));
        return applied;
    }
    // A commit of src/fix.txt on top of the checkout's HEAD, left out of the branch for now.
    std::string fix_commit() const {
        const fs::path checkout = world().checkout();
        const std::string fix = commit(checkout, "src/fix.txt", "fixed\n");
        git(checkout, {"reset", "-q", "--hard", "HEAD~1"});
        return fix;
    }
    // Moves the checkout's branch to FIX by writing its reference file, so no git program of
    // the trapped repository runs for it.
    void advance_branch(const std::string& fix) const {
        const fs::path checkout = world().checkout();
        std::ofstream(checkout / ".git" / "refs" / "heads" / branch_name, std::ios::trunc) << fix << "\n";
    }
    std::string branch_name;
};

class DefectBoobyTrap : public ::testing::TestWithParam<bool> {};

TEST_P(DefectBoobyTrap, NoProgramOfTheRepositoryOrTheParentEnvironmentRuns) {
    Commands w;
    w.branch_name = std::string(base::trim_white_space(w.git(w.world().checkout(), {"symbolic-ref", "--short", "HEAD"})));
    const std::string fix = w.fix_commit();
    support::BoobyTrap trap{w.world().sandbox().root()};
    trap.arm(w.world().sandbox(), w.world().checkout());
    ASSERT_TRUE(trap.sprung().empty()) << "setup itself ran a trap: " << trap.sprung().front();
    {
        std::unique_ptr<support::PollutedEnvironment> polluted;
        if (GetParam()) polluted = std::make_unique<support::PollutedEnvironment>(trap);
        auto prepared = w.prepare(w.request());
        ASSERT_TRUE(prepared) << prepared.error();
        EXPECT_TRUE(w.prepare(w.request()));  // the reuse path
        auto record = w.stored(w.id_of(1));
        ASSERT_TRUE(record);
        CommandWorld::write(fs::path(record->worktreePath) / "src/fix.txt", "fixed\n");
        CommandWorld::write(w.world().checkout() / "src/new.txt", "new\n");
        w.advance_branch(fix);
        auto applied = w.drive(record->resolutionId, fix);
        ASSERT_TRUE(applied) << applied.error();
        EXPECT_NE(applied->find(R"("outcome":"applied","commit":")" + fix), std::string::npos) << *applied;
        EXPECT_NE(applied->find(R"("worktreeRemoved":true)"), std::string::npos) << *applied;
        // The agent's red report and its uncommitted green one (the checkout's branch moved
        // under its files, so it shows changes) got through their judgement and were sent;
        // then the two defects of each of two applied reports.
        EXPECT_EQ(w.cp.count("POST", support::kDefectsResultRoute), 6u);
        if (polluted) {
            EXPECT_FALSE(polluted->decoys_touched());
        }
    }
    EXPECT_TRUE(trap.sprung().empty()) << "sprung: " << ::testing::PrintToString(trap.sprung());
    // The traps are live: an ordinary git run springs one.
    (void)w.world().sandbox().git(w.world().checkout(), {"diff"});
    EXPECT_FALSE(trap.sprung().empty());
}

INSTANTIATE_TEST_SUITE_P(ParentEnvironment, DefectBoobyTrap, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Polluted" : "Clean"; });

// One test a spot, so they run side by side.
class DefectCommandsOverAFifo : public ::testing::TestWithParam<support::FifoSpot> {};

TEST_P(DefectCommandsOverAFifo, NoCommandWaits) {
    Commands w;
    auto record = w.prepared();
    CommandWorld::write(fs::path(record.worktreePath) / "src/fix.txt", "fixed\n");
    const std::string fix = w.commit(w.world().checkout(), "src/fix.txt", "fixed\n");
    const std::chrono::milliseconds deadline{3000};
    zorva::git::use_git_run_deadline(deadline);
    // In the user's checkout, whose folders outlive the removal; the worktree reads the
    // same configuration, info and objects.
    {
        support::PlantedFifo fifo(w.world().checkout(), w.world().checkout() / ".git", GetParam());
        const auto started = Clock::now();
        (void)w.drive(record.resolutionId, fix);
        // Each command with one deadline for all its git runs.
        EXPECT_LT(Clock::now() - started, Commands::kCommands * deadline + std::chrono::seconds(40)) << GetParam();
    }
    zorva::git::use_git_run_deadline(zorva::git::kDefaultGitRunDeadline);
}

INSTANTIATE_TEST_SUITE_P(Spots, DefectCommandsOverAFifo, ::testing::ValuesIn(support::kFifoSpots));

}  // namespace
