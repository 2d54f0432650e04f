// The engine driven over a repository prepared by someone hostile, from a clean and from a
// polluted parent environment: no program the repository's own configuration or the
// environment names runs, nothing is traced, and a FIFO wherever git reads makes a run
// end at its deadline instead of waiting for ever.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>

#include "provision_fixture.hpp"
#include "quenox/git/queries.hpp"
#include "quenox/worktree-ops/freshen.hpp"
#include "quenox/worktree-ops/removal.hpp"
#include "support/booby_trap.hpp"

namespace {

namespace fs = std::filesystem;
using quenox::BranchSpec;

quenox::ProvisionOptions options() {
    quenox::ProvisionOptions o;
    o.setup = quenox::SetupPolicy::Never;
    o.freshen = true;
    return o;
}

class EngineBoobyTrap : public provision_fixture::Project, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        provision_fixture::Project::SetUp();
        git_.git_ok(repo_, {"branch", "existing", "main"});
        std::ofstream(repo_ / ".quenoxinclude") << ".env\n";
        std::ofstream(repo_ / ".env") << "local\n";
        trap_.arm(git_, repo_);
        trap_.arm_filters(git_, repo_);
    }

    void drive_every_operation() {
        auto opened = async_run::run(quenox::discover_repository(repo_));
        ASSERT_TRUE(opened) << opened.error().display();
        const quenox::WorktreeRepository repo = *opened;
        EXPECT_TRUE(async_run::run(quenox::default_branch(repo)));
        EXPECT_TRUE(async_run::run(quenox::current_branch(repo)));
        EXPECT_TRUE(async_run::run(quenox::head_commit(repo)));
        EXPECT_TRUE(async_run::run(quenox::is_ancestor(repo, "main", "HEAD")));
        (void)async_run::run(quenox::freshen_default_branch(repo, "main"));

        auto made = provision("new", BranchSpec::new_branch("w-new"), options());
        ASSERT_TRUE(made) << made.error().debug();
        EXPECT_TRUE(fs::exists(location("new") / ".env"));
        EXPECT_TRUE(async_run::run(quenox::find_listed_worktree(repo, location("new"))));
        auto existing = provision("existing", BranchSpec::existing("existing"), options());
        ASSERT_TRUE(existing) << existing.error().debug();
        auto removed = async_run::run(quenox::remove_worktree(repo, location("new"), BranchSpec::new_branch("w-new")));
        EXPECT_TRUE(removed) << removed.error();
    }

    support::BoobyTrap trap_{git_.root()};
};

TEST_P(EngineBoobyTrap, NoProgramOfTheRepositoryOrTheParentEnvironmentRuns) {
    {
        std::unique_ptr<support::PollutedEnvironment> polluted;
        if (GetParam()) polluted = std::make_unique<support::PollutedEnvironment>(trap_);
        drive_every_operation();
        if (polluted) {
            EXPECT_FALSE(polluted->decoys_touched());
        }
    }
    EXPECT_TRUE(trap_.sprung().empty()) << "sprung: " << ::testing::PrintToString(trap_.sprung());
    // The traps are live: an ordinary git run in the repository springs them.
    (void)git_.git(repo_, {"status"});
    EXPECT_FALSE(trap_.sprung().empty());
}

INSTANTIATE_TEST_SUITE_P(ParentEnvironment, EngineBoobyTrap, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Polluted" : "Clean"; });

// A FIFO where git reads: provisioning ends (succeeding or failing), each git run at its
// deadline at the latest, and nothing of it is left waiting.
class EngineFifo : public provision_fixture::Project, public ::testing::WithParamInterface<support::FifoSpot> {};

TEST_P(EngineFifo, ProvisioningEndsAtTheDeadlines) {
    support::PlantedFifo fifo(repo_, repo_ / ".git", GetParam());
    quenox::ProvisionOptions o = options();
    o.freshen = false;
    const auto started = std::chrono::steady_clock::now();
    (void)provision("fifo", BranchSpec::new_branch("w-fifo", "main"), o);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, std::chrono::seconds(45));
}

INSTANTIATE_TEST_SUITE_P(Spots, EngineFifo, ::testing::ValuesIn(support::kFifoSpots),
                         [](const auto& info) { return std::string(support::fifo_spot_name(info.param)); });

}  // namespace
