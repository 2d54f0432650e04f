// A repository prepared by someone hostile and a polluted parent environment: every
// defect-resolution command that runs git runs over it, and none of its programs may run;
// a FIFO wherever git reads a file holds no command up past its deadline.
#include "support/booby_trap.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "defect_resolution/command_fixture.hpp"
#include "zorva/defect_resolution/defect_op.hpp"
#include "zorva/git/command.hpp"

namespace {

using namespace defect_test;
using Clock = std::chrono::steady_clock;

struct Commands : CommandWorld {
    static constexpr int kCommands = 12;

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
    // Every command of a resolution once, the removal last; the answers are not the point.
    void drive(const std::string& id) {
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
        (void)run(dr::remove_defect_resolution_command(context(), id, false));
        (void)run(dr::remove_defect_resolution_command(context(), id, true));
    }
};

class DefectBoobyTrap : public ::testing::TestWithParam<bool> {};

TEST_P(DefectBoobyTrap, NoProgramOfTheRepositoryOrTheParentEnvironmentRuns) {
    Commands w;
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
        w.drive(record->resolutionId);
        // The agent's red report got through its judgement and was sent.
        EXPECT_EQ(w.cp.count("POST", support::kDefectsResultRoute), 1u);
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
    CommandWorld::write(fs::path(record.worktreePath) / "fix.txt", "fixed\n");
    const std::chrono::milliseconds deadline{3000};
    zorva::git::use_git_run_deadline(deadline);
    // In the user's checkout, whose folders outlive the removal; the worktree reads the
    // same configuration, info and objects.
    {
        support::PlantedFifo fifo(w.world().checkout(), w.world().checkout() / ".git", GetParam());
        const auto started = Clock::now();
        w.drive(record.resolutionId);
        // Each command with one deadline for all its git runs.
        EXPECT_LT(Clock::now() - started, Commands::kCommands * deadline + std::chrono::seconds(40)) << GetParam();
    }
    zorva::git::use_git_run_deadline(zorva::git::kDefaultGitRunDeadline);
}

INSTANTIATE_TEST_SUITE_P(Spots, DefectCommandsOverAFifo, ::testing::ValuesIn(support::kFifoSpots));

}  // namespace
