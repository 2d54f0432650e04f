// Integration of a plan worktree into the project checkout over real git: the merge
// commit, what is left out, what never runs, every refusal before and inside the merge,
// changes made between the phases, a failure at every write, and merges racing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "action_world.hpp"
#include "quenox/git/runner.hpp"
#include "quenox/storage/workspaces.hpp"
#include "support/booby_trap.hpp"
#include "support/counting_git.hpp"
#include "support/failing_record_store.hpp"
#include "support/temp_dir.hpp"
#include "support/throttled_merge_git.hpp"
#include "zorva/broker/services.hpp"
#include "zorva/plan_worktrees/catalog.hpp"
#include "zorva/plan_worktrees/interrupted.hpp"
#include "zorva/plan_worktrees/merge.hpp"
#include "zorva/plan_worktrees/probes.hpp"
#include "zorva/plan_worktrees/status_command.hpp"

namespace zorva::plan_worktrees {
namespace {

using namespace testing;
using Action = PlanWorktreePreflightAction;
using Kind = PlanWorktreeIntentKind;
using State = PlanWorktreeIntentState;
using Lifecycle = PlanWorktreeLifecycleState;

// The status and reason of a reply, as its JSON text has them.
std::string outcome_of(const broker::BrokerReply& reply) {
    if (!reply) return "rejected " + reply.error().reason;
    const std::string& text = *reply;
    size_t status = text.find(R"("status":")");
    size_t worktree = text.find(R"(,"worktree":)");
    if (status == std::string::npos || worktree == std::string::npos) return "malformed " + text;
    return text.substr(status, worktree - status);
}
std::string outcome(std::string_view status, std::optional<std::string_view> reason) {
    return fmt::format(R"("status":"{}","reason":{})", status, reason ? fmt::format(R"("{}")", *reason) : "null");
}

std::string head_of(const ActionWorld& w) { return w.world.git(w.world.checkout(), {"rev-parse", "HEAD"}); }
bool merge_head_exists(const ActionWorld& w) { return fs::exists(w.world.checkout() / ".git" / "MERGE_HEAD"); }

void expect_intent(ActionWorld& w, State state, std::optional<std::string> reason) {
    auto intent = w.intent(Kind::integrate);
    ASSERT_TRUE(intent);
    EXPECT_EQ(intent->state, state);
    EXPECT_EQ(intent->reason, reason);
    EXPECT_EQ(w.stored_record().lifecycle, Lifecycle::ready);
}

// Nothing written and nothing merged.
void expect_untouched(ActionWorld& w, const std::string& head) {
    EXPECT_FALSE(w.intent(Kind::integrate));
    EXPECT_EQ(w.stored_record(), w.world.record());
    EXPECT_EQ(head_of(w), head);
    EXPECT_FALSE(merge_head_exists(w));
}

TEST(Integration, MergesAsATwoParentCommitWhateverTheUmask) {
    ActionWorld w;
    const std::string tip = w.world.commit_on_plan("plan.txt", "plan\n");
    const std::string before = head_of(w);
    const std::string digest = w.digest(Action::integrate, "main");
    const mode_t old_mask = ::umask(0);
    auto reply = w.integrate(w.request(digest));
    ::umask(old_mask);
    EXPECT_EQ(outcome_of(reply), outcome("applied", std::nullopt));
    EXPECT_NE(reply->find(R"("worktree":{"schemaVersion":1,"planId":"plan-1")"), std::string::npos) << *reply;
    EXPECT_EQ(w.world.git(w.world.checkout(), {"rev-list", "--parents", "-n", "1", "HEAD"}),
              head_of(w) + " " + before + " " + tip);
    EXPECT_TRUE(fs::exists(w.world.checkout() / "plan.txt"));
    EXPECT_EQ(w.world.git(w.world.checkout(), {"status", "--porcelain"}), "");
    expect_intent(w, State::applied, std::nullopt);
    struct stat st {};
    ASSERT_EQ(::stat((w.world.root().catalog_base / "plan-worktrees" / "hooks-empty").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(fs::is_empty(w.world.root().catalog_base / "plan-worktrees" / "hooks-empty"));
    // Integrated: the target contains the plan branch now.
    EXPECT_EQ(outcome_of(w.integrate(w.request(w.digest(Action::integrate, "main")))),
              outcome("refused", "plan_worktree_nothing_to_merge"));
}

// A warm integrate asks no question twice that it already has the answer to, the engine's
// runs included: what the preflight read of two commit ids (their merge base) and what the
// checkout's kept facts hold (HEAD, its branch) is not asked again under the merge lock. The
// collision probe is made again there whole: its looks at the checkout's files, as they may
// have changed since, and the list of paths the merge changes, which the preflight's probe
// does not hand on.
TEST(Integration, AWarmIntegrateAsksEachQuestionOnce) {
    ActionWorld w;
    w.world.commit_on_plan("plan.txt", "plan\n");
    support::CountingGit counting(w.world.sandbox().git_path());
    git::use_git_executable(counting.program());
    quenox::resolve_git_executable(counting.program().parent_path().string());
    const std::string digest = w.digest(Action::integrate, "main");
    counting.take();
    auto reply = w.integrate(w.request(digest));
    std::vector<std::string> runs = counting.take();
    git::use_git_executable(w.world.sandbox().git_path());
    const char* path = std::getenv("PATH");
    quenox::resolve_git_executable(path ? path : "");
    EXPECT_EQ(outcome_of(reply), outcome("applied", std::nullopt));
    EXPECT_EQ(runs.size(), 24u) << ::testing::PrintToString(runs);
    std::map<std::string, int> asked;
    for (const auto& run : runs) ++asked[run];
    for (const auto& [run, times] : asked) {
        const bool looks_at_files = run.ends_with("ls-files -z") || run.ends_with("--ignore-submodules=all") ||
                                    run.find("diff --name-only --no-renames -z --ignore-submodules=all --end-of-options") !=
                                        std::string::npos;
        EXPECT_TRUE(times == 1 || (looks_at_files && times == 2)) << times << " x " << run;
    }
}

enum class HookPlace { hooks_folder, configured_hooks_path, nul_in_the_plan_branch };

class IntegrationHooks : public ::testing::TestWithParam<std::tuple<HookPlace, bool>> {};

TEST_P(IntegrationHooks, NoHookRuns) {
    auto [place, polluted] = GetParam();
    ActionWorld w;
    support::BoobyTrap trap(w.world.sandbox().root());
    w.world.commit_on_plan("plan.txt", "plan\n");
    const fs::path nul_sentinel = trap.sentinels() / "nul-post-merge";
    switch (place) {
        case HookPlace::hooks_folder: w.world.hooks(trap.program("hooks-folder")); break;
        case HookPlace::configured_hooks_path:
            trap.install_hooks(w.world.sandbox().root() / "their-hooks", "configured");
            w.world.git(w.world.checkout(), {"config", "core.hooksPath", (w.world.sandbox().root() / "their-hooks").string()});
            break;
        case HookPlace::nul_in_the_plan_branch:
            // Read as a relative folder, "NUL" would be the merged NUL/ folder itself.
            w.world.commit_nul_post_merge_on_plan(nul_sentinel);
            w.world.git(w.world.checkout(), {"config", "core.hooksPath", "NUL"});
            break;
    }
    const std::string digest = w.digest(Action::integrate, "main");
    std::unique_ptr<support::PollutedEnvironment> environment;
    if (polluted) environment = std::make_unique<support::PollutedEnvironment>(trap);
    auto reply = w.integrate(w.request(digest));
    if (environment) {
        EXPECT_FALSE(environment->decoys_touched());
    }
    environment.reset();
    EXPECT_EQ(outcome_of(reply), outcome("applied", std::nullopt));
    EXPECT_EQ(trap.sprung(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(nul_sentinel));
    if (place == HookPlace::nul_in_the_plan_branch) {
        EXPECT_TRUE(fs::exists(w.world.checkout() / "NUL" / "post-merge"));
    }
}

INSTANTIATE_TEST_SUITE_P(Places, IntegrationHooks,
                         ::testing::Combine(::testing::Values(HookPlace::hooks_folder, HookPlace::configured_hooks_path,
                                                              HookPlace::nul_in_the_plan_branch),
                                            ::testing::Bool()));

struct LeftOutCase {
    bool link, ignored;
    const char* reason;
};

class IntegrationLeftOuts : public ::testing::TestWithParam<LeftOutCase> {};

TEST_P(IntegrationLeftOuts, WhatIsLeftOutIsNamed) {
    const LeftOutCase& c = GetParam();
    ActionWorld w;
    w.world.commit_on_plan("plan.txt", "plan\n");
    if (c.link) w.world.commit_link_out_on_plan("escape", "/etc");
    if (c.ignored) w.world.commit_ignored_change_on_plan("build/output.txt", "the plan's\n");
    const std::string tip = w.world.git(w.world.worktree(), {"rev-parse", "HEAD"});
    auto reply = w.integrate(w.request(w.digest(Action::integrate, "main")));
    EXPECT_EQ(outcome_of(reply), outcome("applied", c.reason));
    EXPECT_TRUE(fs::exists(w.world.checkout() / "plan.txt"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(w.world.checkout() / "escape")));
    EXPECT_EQ(w.world.git(w.world.checkout(), {"ls-tree", "--name-only", "HEAD", "escape"}), "");
    EXPECT_FALSE(fs::exists(w.world.checkout() / "build" / "output.txt"));
    EXPECT_EQ(w.world.git(w.world.checkout(), {"ls-tree", "-r", "--name-only", "HEAD", "build"}), "");
    if (c.ignored) {
        EXPECT_TRUE(fs::exists(w.world.checkout() / "build" / "own.txt"));
    }
    // The second parent is the commit made without them, on top of the plan's tip.
    std::string second = w.world.git(w.world.checkout(), {"rev-parse", "HEAD^2"});
    EXPECT_NE(second, tip);
    EXPECT_EQ(w.world.git(w.world.checkout(), {"rev-parse", second + "^"}), tip);
    expect_intent(w, State::applied, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Kinds, IntegrationLeftOuts,
                         ::testing::Values(LeftOutCase{true, false, "plan_worktree_integration_left_out_link"},
                                           LeftOutCase{false, true, "plan_worktree_integration_left_out_ignored"},
                                           LeftOutCase{true, true,
                                                       "plan_worktree_integration_left_out_link_and_ignored"}));

TEST(Integration, ATrueConflictKeepsGitsMergingStateAndTheRecordReady) {
    ActionWorld w;
    const std::string source = w.world.commit_on_plan("shared.txt", "PLAN\ntwo\nthree\nfour\nfive\n");
    const std::string head = w.world.commit_on_target("shared.txt", "TARGET\ntwo\nthree\nfour\nfive\n");
    EXPECT_EQ(w.preflight(Action::integrate, "main").reason, "plan_worktree_integration_conflict");
    // The merge step on its own, as if the preflight had not seen it coming.
    PlanWorktreeIntegrationSubject subject{"acct-1", "device-1", "repo-1", kPlanId, w.id(),
                                           w.world.checkout().string(), w.world.workspace_id(), w.world.branch(),
                                           "main", source, head, w.world.root().catalog_base, {}};
    auto merged = apply_plan_worktree_integration(*w.state, subject);
    ASSERT_TRUE(merged) << merged.error();
    ASSERT_TRUE(*merged);
    EXPECT_EQ((*merged)->kind, PlanWorktreeMergeOutcome::Kind::conflict);
    EXPECT_TRUE(merge_head_exists(w));
    EXPECT_EQ(w.world.git(w.world.checkout(), {"diff", "--name-only", "--diff-filter=U"}), "shared.txt");
    expect_intent(w, State::failed, "plan_worktree_integration_conflict");
    PlanWorktreePreflight next = w.preflight(Action::integrate, "main");
    EXPECT_FALSE(next.available);
    EXPECT_EQ(next.preflightDigest, std::nullopt);
    // Nor does a later merge step touch the unfinished merge: its index is local work.
    auto again = apply_plan_worktree_integration(*w.state, subject);
    ASSERT_TRUE(again);
    ASSERT_FALSE(*again);
    EXPECT_EQ(again->error(), PlanWorktreeCatalogError::preserved_partial);
    EXPECT_TRUE(merge_head_exists(w));
    expect_intent(w, State::failed, "plan_worktree_preserved_partial");
}

TEST(Integration, AMergeDriverSettingIsRefused) {
    ActionWorld w;
    support::BoobyTrap trap(w.world.sandbox().root());
    w.world.commit_on_plan("plan.txt", "plan\n");
    const std::string digest = w.digest(Action::integrate, "main");
    w.world.merge_driver(trap.program("merge-driver"));
    const std::string head = head_of(w);
    EXPECT_EQ(outcome_of(w.integrate(w.request(digest))),
              outcome("refused", "plan_worktree_integration_merge_driver_unsupported"));
    EXPECT_EQ(head_of(w), head);
    expect_intent(w, State::failed, "plan_worktree_integration_merge_driver_unsupported");
    EXPECT_EQ(trap.sprung(), std::vector<std::string>{});
}

TEST(Integration, LocalWorkInAFileThePlanChangedIsNeverOverwritten) {
    ActionWorld w;
    w.world.commit_on_plan("shared.txt", "PLAN\ntwo\nthree\nfour\nfive\n");
    const std::string digest = w.digest(Action::integrate, "main");
    std::ofstream(w.world.checkout() / "shared.txt") << "the user's work\n";
    const std::string head = head_of(w);
    EXPECT_EQ(outcome_of(w.integrate(w.request(digest))), outcome("refused", "plan_worktree_preserved_partial"));
    EXPECT_EQ(head_of(w), head);
    std::ifstream kept(w.world.checkout() / "shared.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "the user's work\n");
    expect_intent(w, State::failed, "plan_worktree_preserved_partial");
}

TEST(Integration, AnUnfinishedMergeOfTheUsersOwnIsRefusedBeforeTheMergeStep) {
    ActionWorld w;
    w.world.commit_on_plan("plan.txt", "plan\n");
    const std::string digest = w.digest(Action::integrate, "main");
    const std::string head = head_of(w);
    std::ofstream(w.world.checkout() / ".git" / "MERGE_HEAD") << head << "\n";
    EXPECT_EQ(outcome_of(w.integrate(w.request(digest))), outcome("refused", "plan_worktree_operation_in_progress"));
    EXPECT_FALSE(w.intent(Kind::integrate));
    EXPECT_EQ(head_of(w), head);
}

TEST(Integration, ACatalogRowAtTheCheckoutItselfIsNotAWorktree) {
    ActionWorld w;
    w.world.commit_on_plan("plan.txt", "plan\n");
    const std::string digest = w.digest(Action::integrate, "main");
    const std::string head = head_of(w);
    // A catalog row that names the checkout itself.
    auto db = open_plan_worktree_catalog(w.world.root());
    ASSERT_TRUE(db);
    auto row = quenox::create_workspace(*db, w.world.project_id(), "Self", "self", w.world.branch(),
                                        w.world.checkout().string(), false);
    ASSERT_TRUE(row);
    PlanWorktreeRecordV1 record = w.world.record();
    record.physical.catalogWorkspaceId = row->id;
    w.save(record);
    EXPECT_EQ(outcome_of(w.integrate(w.request(digest))), outcome("refused", "plan_worktree_not_a_worktree"));
    EXPECT_FALSE(w.intent(Kind::integrate));
    EXPECT_EQ(head_of(w), head);
    record.physical.catalogWorkspaceId = "no-such-row";
    w.save(record);
    EXPECT_EQ(outcome_of(w.integrate(w.request(digest))),
              outcome("unavailable", "plan_worktree_catalog_unavailable"));
}

TEST(Integration, APlanBranchTheTargetAlreadyHoldsHasNothingToMerge) {
    ActionWorld w;
    PlanWorktreePreflight shown = w.preflight(Action::integrate, "main");
    EXPECT_TRUE(shown.available);
    EXPECT_EQ(shown.ahead, 0u);
    const std::string head = head_of(w);
    EXPECT_EQ(outcome_of(w.integrate(w.request(shown.preflightDigest.value_or("")))),
              outcome("refused", "plan_worktree_nothing_to_merge"));
    expect_untouched(w, head);
}

TEST(Integration, RequestsRefusedBeforeAnyGit) {
    ActionWorld w;
    w.world.commit_on_plan("plan.txt", "plan\n");
    const std::string digest = w.digest(Action::integrate, "main");
    const std::string head = head_of(w);
    IntegrateRequest unconfirmed = w.request(digest);
    unconfirmed.confirm = false;
    EXPECT_EQ(*w.integrate(unconfirmed),
              R"({"schemaVersion":1,"status":"refused","reason":"plan_worktree_confirmation_required","worktree":null})");
    w.world.commit_on_plan("more.txt", "more\n");
    auto stale = w.integrate(w.request(digest));
    EXPECT_EQ(outcome_of(stale), outcome("refused", "plan_worktree_preflight_stale"));
    EXPECT_NE(stale->find(R"("worktree":{)"), std::string::npos);
    for (std::string target : {"-main", "", "main..x"})
        EXPECT_EQ(outcome_of(w.integrate(w.request(digest, target))), "rejected plan_worktree_invalid") << target;
    IntegrateRequest upper = w.request(digest);
    upper.planWorktreeId = "pwt_0123456789ABCDEF0123456789ABCDEF";
    EXPECT_EQ(outcome_of(w.integrate(upper)), "rejected plan_worktree_invalid");
    IntegrateRequest other = w.request(digest);
    other.planWorktreeId = "pwt_" + std::string(32, 'f');
    EXPECT_EQ(*w.integrate(other),
              R"({"schemaVersion":1,"status":"refused","reason":"plan_worktree_conflict","worktree":null})");
    expect_untouched(w, head);
}

// Changes made while the lock is free between the checks and the merge step.
struct PhaseChange {
    const char* name;
    std::function<void(ActionWorld&)> change;
    const char* expected;
    bool writes_intent;
};
const PhaseChange kPhaseChanges[] = {
    {"another account",
     [](ActionWorld& w) {
         auto guard = w.state->lock();
         (*guard)->brokerContext = broker::BrokerContext{"acct-2", "device-1", "pws-1"};
     },
     "rejected plan_worktree_conflict", false},
    {"an agent-host session",
     [](ActionWorld& w) {
         auto guard = w.state->lock();
         (*guard)->agentHostSession = std::make_unique<broker::AgentHostSession>();
     },
     "rejected plan_worktree_root_held", false},
    {"an archive",
     [](ActionWorld& w) {
         PlanWorktreeRecordV1 record = w.stored_record();
         ASSERT_TRUE(archive_plan_worktree_record(record, "2026-01-01T00:00:00.000Z"));
         w.save(record);
     },
     "rejected plan_worktree_conflict", false},
    {"a removal begun",
     [](ActionWorld& w) {
         ASSERT_TRUE(begin_plan_worktree_intent(w.records, plan_key_parts(w.world.record()), w.id(),
                                                Kind::remove_physical, "2026-01-01T00:00:00.000Z"));
     },
     "rejected plan_worktree_intent_pending", false},
    {"a commit moving HEAD", [](ActionWorld& w) { w.world.commit_on_target("target.txt", "moved\n"); },
     R"("status":"refused","reason":"plan_worktree_catalog_mismatch")", true},
    {"a commit on the plan branch", [](ActionWorld& w) { w.world.commit_on_plan("late.txt", "late\n"); },
     R"("status":"refused","reason":"plan_worktree_catalog_mismatch")", true},
};

class IntegrationPhases : public ::testing::TestWithParam<size_t> {};

TEST_P(IntegrationPhases, AChangeBetweenTheChecksAndTheMergeStep) {
    const PhaseChange& c = kPhaseChanges[GetParam()];
    SCOPED_TRACE(c.name);
    ActionWorld w;
    w.world.commit_on_plan("plan.txt", "plan\n");
    const std::string digest = w.digest(Action::integrate, "main");
    IntegrationSeams seams;
    seams.before_merge_step = [&] { c.change(w); };
    const std::string head_before = head_of(w);
    auto reply = w.integrate(w.request(digest), seams);
    EXPECT_EQ(outcome_of(reply), c.expected);
    EXPECT_FALSE(merge_head_exists(w));
    EXPECT_EQ(w.world.git(w.world.checkout(), {"rev-list", "--count", "--merges", "HEAD"}), "0");
    if (c.writes_intent) {
        expect_intent(w, State::failed, "plan_worktree_catalog_mismatch");
    } else {
        EXPECT_FALSE(w.intent(Kind::integrate));
        EXPECT_EQ(head_of(w), head_before);
    }
}

INSTANTIATE_TEST_SUITE_P(Each, IntegrationPhases, ::testing::Range<size_t>(0, std::size(kPhaseChanges)));

// A store that stops at each write of the merge step in turn: what was written before it
// stays, and the next preflight settles it from what the checkout shows.
class IntegrationWriteFailure : public ::testing::TestWithParam<uint64_t> {};

TEST_P(IntegrationWriteFailure, WhatWasWrittenStays) {
    const uint64_t k = GetParam();
    ActionWorld w;
    w.world.commit_on_plan("plan.txt", "plan\n");
    const std::string digest = w.digest(Action::integrate, "main");
    support::FailingRecordStore failing(w.records);
    IntegrationSeams seams;
    seams.store = &failing;
    seams.before_merge_step = [&] { failing.fail_write(k, storage::LocalStoreError::Unavailable); };
    EXPECT_EQ(outcome_of(w.integrate(w.request(digest), seams)), "rejected plan_worktree_custody_unavailable");
    const bool merged = w.world.git(w.world.checkout(), {"rev-list", "--count", "--merges", "HEAD"}) == "1";
    EXPECT_EQ(merged, k >= 3);
    auto intent = w.intent(Kind::integrate);
    EXPECT_EQ(intent.has_value(), k >= 2);
    if (intent) {
        EXPECT_EQ(intent->state, k == 4 ? State::applied : State::pending);
    }
    EXPECT_EQ(w.stored_record().lifecycle, k >= 3 ? Lifecycle::integrating : Lifecycle::ready);
    PlanWorktreePreflight shown = w.preflight(Action::integrate, "main");
    EXPECT_EQ(w.stored_record().lifecycle, Lifecycle::ready);
    auto settled = w.intent(Kind::integrate);
    EXPECT_EQ(settled.has_value(), k >= 2);
    // The merge began only once the record said "integrating"; it is there from then on.
    if (settled) {
        EXPECT_EQ(settled->state, k >= 3 ? State::applied : State::failed);
    }
    if (settled && k == 2) {
        EXPECT_EQ(settled->reason, "plan_worktree_git_failed");
    }
    auto next = w.integrate(w.request(shown.preflightDigest.value_or("")));
    if (k <= 2) {
        EXPECT_EQ(outcome_of(next), outcome("applied", std::nullopt));
    }
    if (k >= 3) {
        EXPECT_EQ(outcome_of(next), outcome("refused", "plan_worktree_nothing_to_merge"));
    }
    EXPECT_FALSE(fs::exists(integration_expectation_path(w.world.root().catalog_base, w.id())));
}

// The intent begun, the record marked integrating, the intent settled, the record ready.
INSTANTIATE_TEST_SUITE_P(EachWrite, IntegrationWriteFailure, ::testing::Values(1u, 2u, 3u, 4u));

}  // namespace
}  // namespace zorva::plan_worktrees

namespace zorva::plan_worktrees {
namespace {

using namespace testing;
using Action = PlanWorktreePreflightAction;
using Kind = PlanWorktreeIntentKind;
using State = PlanWorktreeIntentState;
using Filter = support::BoobyTrap::Filter;

std::string reply_outcome(const broker::BrokerReply& reply) {
    if (!reply) return "rejected " + reply.error().reason;
    size_t status = reply->find(R"("status":")");
    size_t worktree = reply->find(R"(,"worktree":)");
    if (status == std::string::npos || worktree == std::string::npos) return "malformed " + *reply;
    return reply->substr(status, worktree - status);
}

// Everything a merge could change in the checkout: git's account of it, the index's
// bytes, HEAD and every file's bytes. The test's own git runs with the trap's filters
// emptied and no optional locks, so that reading changes nothing.
struct CheckoutBytes {
    std::string status, index, head;
    std::map<std::string, std::string> files;
    bool operator==(const CheckoutBytes&) const = default;
};
const std::vector<std::string> kQuiet = {"--no-optional-locks", "-c", "filter.trap.clean=", "-c", "filter.trap.smudge=",
                                         "-c", "filter.trap.process="};
std::string quiet_git(const ActionWorld& w, std::vector<std::string> args) {
    std::vector<std::string> all = kQuiet;
    all.insert(all.end(), args.begin(), args.end());
    return w.world.git(w.world.checkout(), all);
}
CheckoutBytes snapshot(const ActionWorld& w) {
    CheckoutBytes s;
    const fs::path& root = w.world.checkout();
    s.index = support::read_file(root / ".git" / "index");
    s.head = quiet_git(w, {"rev-parse", "HEAD"});
    s.status = quiet_git(w, {"status", "--porcelain=v2", "--untracked-files=all"});
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename() == ".git") {
            it.disable_recursion_pending();
            continue;
        }
        const std::string relative = fs::relative(it->path(), root).string();
        if (it->is_symlink()) s.files[relative] = "link " + fs::read_symlink(it->path()).string();
        else if (it->is_regular_file()) s.files[relative] = support::read_file(it->path());
    }
    return s;
}

struct FilterCase {
    const char* name;
    std::optional<Filter> kind;  // one program named by the plan branch; none: all three, named by info/attributes
    bool named = true;           // false: configured, but no attribute names it
};

class IntegrationFilters : public ::testing::TestWithParam<FilterCase> {};

// A filter the repository's configuration defines and the user's does not: the merge is
// refused before it starts, and the checkout is left byte for byte as it was; a filter
// nothing names lets the merge through, and the checkout holds exactly the merge.
TEST_P(IntegrationFilters, NoFilterOfTheRepositoryRuns) {
    const FilterCase& c = GetParam();
    ActionWorld w;
    support::BoobyTrap trap(w.world.sandbox().root());
    w.world.commit_on_plan("plan.txt", "plan\n");
    if (c.kind && c.named) w.world.commit_on_plan(".gitattributes", support::BoobyTrap::branch_attributes());
    const std::string tip = w.world.commit_on_plan("data.dat", "the plan's data\n");
    // Armed after the plan's commits, as an agent in the worktree would: its config is shared.
    if (c.kind) trap.arm_filter(w.world.sandbox(), w.world.checkout(), *c.kind);
    else trap.arm_filters(w.world.sandbox(), w.world.checkout());
    const std::string digest = w.digest(Action::integrate, "main");
    const CheckoutBytes before = snapshot(w);
    auto reply = w.integrate(w.request(digest));
    EXPECT_EQ(trap.sprung(), std::vector<std::string>{});
    if (!c.named) {
        EXPECT_EQ(reply_outcome(reply), R"("status":"applied","reason":null)");
        EXPECT_EQ(quiet_git(w, {"rev-parse", "HEAD^2"}), tip);
        EXPECT_EQ(quiet_git(w, {"status", "--porcelain=v2", "--untracked-files=all"}), "");
        EXPECT_EQ(support::read_file(w.world.checkout() / "data.dat"), "the plan's data\n");
        EXPECT_EQ(support::read_file(w.world.checkout() / "plan.txt"), "plan\n");
        return;
    }
    EXPECT_EQ(reply_outcome(reply), R"("status":"refused","reason":"plan_worktree_integration_merge_driver_unsupported")");
    EXPECT_EQ(snapshot(w), before);
    auto intent = w.intent(Kind::integrate);
    ASSERT_TRUE(intent);
    EXPECT_EQ(intent->state, State::failed);
    EXPECT_EQ(intent->reason, "plan_worktree_integration_merge_driver_unsupported");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, IntegrationFilters,
    ::testing::Values(FilterCase{"smudge_named_by_the_branch", Filter::smudge}, FilterCase{"clean_named_by_the_branch", Filter::clean},
                      FilterCase{"process_named_by_the_branch", Filter::process},
                      FilterCase{"all_named_by_info_attributes", std::nullopt},
                      FilterCase{"smudge_named_by_nothing", Filter::smudge, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A tag named like the target branch: git's short name of HEAD is "heads/main" then, but
// the checkout is on main all the same. A detached HEAD is on no branch, not a failure.
TEST(Integration, ATagNamedLikeTheTargetBranchDoesNotHideIt) {
    ActionWorld w;
    const std::string tip = w.world.commit_on_plan("plan.txt", "plan\n");
    w.world.git(w.world.checkout(), {"tag", "main"});
    PlanWorktreePreflight shown = w.preflight(Action::integrate, "main");
    EXPECT_TRUE(shown.available) << shown.reason.value_or("");
    EXPECT_EQ(reply_outcome(w.integrate(w.request(shown.preflightDigest.value_or("")))),
              R"("status":"applied","reason":null)");
    EXPECT_EQ(w.world.git(w.world.checkout(), {"rev-parse", "HEAD^2"}), tip);

    w.world.commit_on_plan("more.txt", "more\n");
    w.world.git(w.world.checkout(), {"checkout", "-q", "--detach"});
    EXPECT_EQ(w.preflight(Action::integrate, "main").reason, "plan_worktree_target_not_checked_out");
}

// A plan branch whose .gitmodules gives a submodule a command to update with: git refuses
// to read such settings, and every run that looks at submodules dies. The status counts,
// the preflight and the merge never ask.
TEST(Integration, ASubmoduleUpdateCommandInThePlanBranchStopsNothing) {
    ActionWorld w;
    support::BoobyTrap trap(w.world.sandbox().root());
    const fs::path sentinel = trap.sentinels() / "submodule-update";
    w.world.commit_on_plan(".gitmodules", "[submodule \"sub\"]\n\tpath = sub\n\turl = ./nowhere\n\tupdate = !touch '" +
                                              sentinel.string() + "'\n");
    w.world.git(w.world.worktree(), {"update-index", "--add", "--cacheinfo", "160000," + w.world.base_commit() + ",sub"});
    w.world.git(w.world.worktree(), {"commit", "-q", "-m", "a submodule"});
    fs::create_directories(w.world.worktree() / "sub");
    auto counts = worktree_change_counts(w.world.worktree());
    ASSERT_TRUE(counts);
    EXPECT_TRUE(counts->all_zero());
    const std::string digest = w.digest(Action::integrate, "main");
    EXPECT_EQ(reply_outcome(w.integrate(w.request(digest))), R"("status":"applied","reason":null)");
    EXPECT_FALSE(fs::exists(w.world.checkout() / ".git" / "MERGE_HEAD"));
    EXPECT_EQ(w.world.git(w.world.checkout(), {"ls-tree", "--name-only", "HEAD", ".gitmodules"}), ".gitmodules");
    auto after = worktree_change_counts(w.world.checkout());
    EXPECT_TRUE(after) << "the checkout's counts after the merge";
    EXPECT_EQ(trap.sprung(), std::vector<std::string>{});
}

// Without a git identity the merge commit cannot be made: the preflight says so, instead
// of offering a digest for an integrate that can only fail.
TEST(Integration, NoGitIdentityIsNoIntegration) {
    ActionWorld w;
    w.world.commit_on_plan("plan.txt", "plan\n");
    w.world.git(w.world.checkout(), {"config", "user.useConfigOnly", "true"});
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    for (const char* name : {"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "EMAIL",
                             "GIT_CONFIG_GLOBAL"}) {
        const char* old = std::getenv(name);
        saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::unsetenv(name);
    }
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    PlanWorktreePreflight shown = w.preflight(Action::integrate, "main");
    for (const auto& [name, value] : saved) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
    EXPECT_FALSE(shown.available);
    EXPECT_EQ(shown.reason, "plan_worktree_state_unreadable");
    EXPECT_EQ(shown.preflightDigest, std::nullopt);
    // With a name and an address it goes ahead.
    w.world.git(w.world.checkout(), {"config", "user.name", "The User"});
    w.world.git(w.world.checkout(), {"config", "user.email", "user@example.invalid"});
    EXPECT_TRUE(w.preflight(Action::integrate, "main").available);
}

// The project's primary workspace is the checkout itself, whatever path its row names.
TEST(Integration, APrimaryWorkspaceRowIsNotAWorktree) {
    ActionWorld w;
    w.world.commit_on_plan("plan.txt", "plan\n");
    const std::string digest = w.digest(Action::integrate, "main");
    const std::string head = w.world.git(w.world.checkout(), {"rev-parse", "HEAD"});
    {
        auto db = open_plan_worktree_catalog(w.world.root());
        ASSERT_TRUE(db);
        auto row = db->workspace_by_id(w.world.workspace_id());
        ASSERT_TRUE(row && *row);
        quenox::WorkspaceRow primary = **row;
        primary.id = "primary:" + primary.id;
        ASSERT_TRUE(db->delete_workspace_row(w.world.workspace_id()));
        ASSERT_TRUE(db->insert_workspace(primary));
    }
    PlanWorktreeRecordV1 record = w.world.record();
    record.physical.catalogWorkspaceId = "primary:" + w.world.workspace_id();
    w.save(record);
    EXPECT_EQ(reply_outcome(w.integrate(w.request(digest))), R"("status":"refused","reason":"plan_worktree_not_a_worktree")");
    EXPECT_FALSE(w.intent(Kind::integrate));
    EXPECT_EQ(w.world.git(w.world.checkout(), {"rev-parse", "HEAD"}), head);
}


// A FIFO (or any other non-file) where the merge writes one of its own files would stall
// git after it had begun writing the checkout: each is refused before the merge starts,
// and the checkout keeps every byte.
class IntegrationOverAMergeFile : public ::testing::TestWithParam<const char*> {};

TEST_P(IntegrationOverAMergeFile, IsRefusedBeforeTheMergeAndTouchesNothing) {
    ActionWorld w;
    w.world.commit_on_plan("plan.txt", "plan\n");
    const std::string digest = w.digest(Action::integrate, "main");
    const fs::path place = w.world.checkout() / ".git" / GetParam();
    fs::remove(place);  // a reflog is there already
    ASSERT_EQ(::mkfifo(place.c_str(), 0600), 0);
    const CheckoutBytes before = snapshot(w);
    EXPECT_EQ(outcome_of(w.integrate(w.request(digest))), outcome("refused", "plan_worktree_operation_in_progress"));
    EXPECT_EQ(snapshot(w), before);
    EXPECT_FALSE(merge_head_exists(w));
    expect_intent(w, State::failed, "plan_worktree_operation_in_progress");
    // A regular file of that name is what an earlier merge, squash or reset left.
    fs::remove(place);
    std::ofstream(place) << "left by an earlier run\n";
    EXPECT_FALSE(pending_git_operation(w.world.checkout()).value());
}

INSTANTIATE_TEST_SUITE_P(Files, IntegrationOverAMergeFile,
                         ::testing::Values("MERGE_MSG", "MERGE_MODE", "AUTO_MERGE", "SQUASH_MSG", "ORIG_HEAD",
                                           "logs/HEAD", "logs/refs/heads/main"));

// Where the target's reflog is absent, git makes it with the folders above it: a FIFO or a
// file in place of one of them fails the merge after it wrote the checkout, and a link
// would send the write elsewhere. Each is refused before the merge.
TEST(Integration, AFolderAboveAnAbsentReflogThatIsNoFolderIsRefusedBeforeTheMerge) {
    ActionWorld w;
    w.world.commit_on_plan("plan.txt", "plan\n");
    const std::string digest = w.digest(Action::integrate, "main");
    const fs::path logs = w.world.checkout() / ".git" / "logs";
    for (const char* folder : {"refs/heads", "refs", ""}) {
        SCOPED_TRACE(folder);
        fs::remove_all(logs / "refs");
        const fs::path place = std::string(folder).empty() ? logs : logs / folder;
        if (place == logs) fs::remove_all(logs);
        fs::create_directories(place.parent_path());
        ASSERT_EQ(::mkfifo(place.c_str(), 0600), 0);
        EXPECT_TRUE(pending_git_operation(w.world.checkout(), "main").value());
        fs::remove(place);
        fs::create_directory_symlink(w.world.sandbox().root(), place);
        EXPECT_TRUE(pending_git_operation(w.world.checkout(), "main").value());
        fs::remove(place);
        EXPECT_FALSE(pending_git_operation(w.world.checkout(), "main").value()) << "absent: git makes it";
    }
    fs::create_directories(logs / "refs");
    ASSERT_EQ(::mkfifo((logs / "refs" / "heads").c_str(), 0600), 0);
    const CheckoutBytes before = snapshot(w);
    EXPECT_EQ(outcome_of(w.integrate(w.request(digest))), outcome("refused", "plan_worktree_operation_in_progress"));
    EXPECT_EQ(snapshot(w), before);
    EXPECT_FALSE(merge_head_exists(w));
}

// A merge that stalls after it wrote MERGE_HEAD (a git stand-in that writes it and waits)
// is ended at the merge's deadline and answers "plan_worktree_git_failed"; what it left
// stays, and the next integrate is refused as an unfinished operation.
TEST(Integration, AMergeThatStallsAfterWritingEndsAtItsDeadlineAndIsNeverReset) {
    ActionWorld w;
    const std::string source = w.world.commit_on_plan("plan.txt", "plan\n");
    const std::string digest = w.digest(Action::integrate, "main");
    const std::string head = head_of(w);
    const fs::path stand_in = w.world.sandbox().root() / "stalling-git";
    std::ofstream(stand_in) << fmt::format(
        "#!/bin/sh\nfor a in \"$@\"; do if [ \"$a\" = --no-ff ]; then\n"
        "  echo {} > \"$GIT_DIR/MERGE_HEAD\"; echo stalled > '{}/stalled.txt'; exec sleep 60; fi; done\n"
        "exec '{}' \"$@\"\n",
        source, w.world.checkout().string(), w.world.sandbox().git_path().string());
    fs::permissions(stand_in, fs::perms::owner_all);
    git::use_git_executable(stand_in);
    use_merge_run_deadline(std::chrono::milliseconds(1500));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome_of(w.integrate(w.request(digest))), outcome("refused", "plan_worktree_git_failed"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    use_merge_run_deadline(kMergeRunDeadline);
    git::use_git_executable(w.world.sandbox().git_path());
    expect_intent(w, State::failed, "plan_worktree_git_failed");
    EXPECT_TRUE(merge_head_exists(w));
    EXPECT_EQ(support::read_file(w.world.checkout() / "stalled.txt"), "stalled\n");
    EXPECT_EQ(head_of(w), head);
    EXPECT_EQ(outcome_of(w.integrate(w.request(digest))), outcome("refused", "plan_worktree_operation_in_progress"));
    EXPECT_TRUE(merge_head_exists(w));
    EXPECT_EQ(support::read_file(w.world.checkout() / "stalled.txt"), "stalled\n");
    EXPECT_EQ(head_of(w), head);
}

// A real merge of 20,000 new files, its deadline cut below its length: git is ended by
// SIGTERM and removes its own lock files, the checkout's HEAD and branch stay where they
// were, and the checkout is left in a merge under way, which the next integrate refuses and
// `git merge --abort` ends, the files the merge wrote staying as untracked ones.
TEST(Integration, AMergeCutAtItsDeadlineLeavesNoLockFile) {
    ActionWorld w;
    for (int i = 0; i < 20'000; ++i)
        std::ofstream(w.world.worktree() / fmt::format("f{:05}", i)) << i << "\n";
    // No automatic gc of the test's own: it would repack the checkout's objects meanwhile.
    w.world.git(w.world.worktree(), {"-c", "gc.auto=0", "add", "-A"});
    w.world.git(w.world.worktree(), {"-c", "gc.auto=0", "commit", "-q", "-m", "many"});
    const std::string source = w.world.git(w.world.worktree(), {"rev-parse", "HEAD"});
    const std::string digest = w.digest(Action::integrate, "main");
    const std::string head = head_of(w);
    use_merge_run_deadline(std::chrono::milliseconds(150));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome_of(w.integrate(w.request(digest))), outcome("refused", "plan_worktree_git_failed"));
    const auto took = std::chrono::steady_clock::now() - started;
    use_merge_run_deadline(kMergeRunDeadline);
    EXPECT_LT(took, std::chrono::seconds(15));
    std::vector<std::string> locks;
    for (const auto& entry : fs::recursive_directory_iterator(w.world.checkout() / ".git"))
        if (entry.path().extension() == ".lock") locks.push_back(entry.path().string());
    EXPECT_EQ(locks, std::vector<std::string>{});
    EXPECT_EQ(head_of(w), head);
    EXPECT_EQ(w.world.git(w.world.checkout(), {"rev-parse", "refs/heads/main"}), head);
    expect_intent(w, State::failed, "plan_worktree_git_failed");
    const fs::path git_dir = w.world.checkout() / ".git";
    EXPECT_EQ(support::read_file(git_dir / "MERGE_HEAD"), source + "\n");
    EXPECT_EQ(support::read_file(git_dir / "MERGE_MODE"), "no-ff");
    EXPECT_TRUE(support::read_file(git_dir / "MERGE_MSG").starts_with("Merge commit '" + source + "'\n"));
    EXPECT_EQ(fs::status(git_dir / "MERGE_HEAD").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    for (const auto& entry : fs::directory_iterator(git_dir))
        EXPECT_EQ(entry.path().filename().string().find(".vorlan-"), std::string::npos) << entry.path();
    EXPECT_NE(w.world.git(w.world.checkout(), {"status"}).find("still merging"), std::string::npos);
    EXPECT_EQ(outcome_of(w.integrate(w.request(digest))), outcome("refused", "plan_worktree_operation_in_progress"));
    w.world.git(w.world.checkout(), {"merge", "--abort"});
    EXPECT_FALSE(merge_head_exists(w));
    EXPECT_EQ(head_of(w), head);
    // What git had written is left for the user: new files only, none of them staged.
    std::istringstream left(w.world.git(w.world.checkout(), {"status", "--porcelain"}));
    for (std::string line; std::getline(left, line);) EXPECT_TRUE(line.starts_with("?? f")) << line;
}

// A cut merge where another program took MERGE_HEAD's place by the time the merge's state
// would be written (a FIFO there, or its lock held): the integrate fails with its own reason,
// no merge is claimed and nothing of ours is left in the git folder; the plan worktree's
// status keeps its form, ready and offering the integration again after a preflight.
TEST(Integration, ACutMergeWhoseStatePlaceIsTakenClaimsNoMerge) {
    for (std::string leave : {"fifo", "lock"}) {
        SCOPED_TRACE(leave);
        ActionWorld w;
        w.world.commit_on_plan("plan.txt", "plan\n");
        const std::string digest = w.digest(Action::integrate, "main");
        const std::string head = head_of(w);
        const fs::path dir = w.world.sandbox().root();
        support::place_throttled_merge_git(dir / "bin" / "git", w.world.sandbox().git_path(), dir);
        std::ofstream(dir / "merge") << "held " << leave;
        git::use_git_executable(dir / "bin" / "git");
        use_merge_run_deadline(std::chrono::milliseconds(500));
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(outcome_of(w.integrate(w.request(digest))), outcome("refused", "plan_worktree_storage_failed"));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        use_merge_run_deadline(kMergeRunDeadline);
        git::use_git_executable(w.world.sandbox().git_path());
        EXPECT_TRUE(fs::exists(dir / "cut"));
        expect_intent(w, State::failed, "plan_worktree_storage_failed");
        const fs::path git_dir = w.world.checkout() / ".git";
        struct stat st{};
        ASSERT_EQ(::lstat((git_dir / "MERGE_HEAD").c_str(), &st) == 0, leave == "fifo");
        if (leave == "fifo") {
            EXPECT_TRUE(S_ISFIFO(st.st_mode));
        }
        EXPECT_FALSE(fs::exists(git_dir / "MERGE_MODE"));
        EXPECT_FALSE(fs::exists(git_dir / "MERGE_MSG"));
        for (const auto& entry : fs::directory_iterator(git_dir))
            EXPECT_EQ(entry.path().filename().string().find(".vorlan-"), std::string::npos) << entry.path();
        EXPECT_EQ(head_of(w), head);
        auto status = plan_worktree_status(*w.state, kPlanId);
        ASSERT_TRUE(status) << status.error();
        EXPECT_NE(status->json.find(R"("state":"ready")"), std::string::npos) << status->json;
        EXPECT_NE(status->json.find(R"("integrate":{"available":false,"reason":"plan_worktree_preflight_required"})"),
                  std::string::npos)
            << status->json;
        fs::remove(git_dir / "MERGE_HEAD");
        fs::remove(git_dir / "MERGE_HEAD.lock");
    }
}

}  // namespace
}  // namespace zorva::plan_worktrees
