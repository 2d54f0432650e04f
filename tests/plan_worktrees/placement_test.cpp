// The placement of an accepted source with real git, the real catalog and record store,
// and the recording conversation store and system map; then the whole way to a ready
// plan worktree through creation and the record steps.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "broker_fixture.hpp"
#include "support/recording_neighbours.hpp"
#include "zorva/base/runtime.hpp"
#include "zorva/plan_worktrees/creation.hpp"
#include "zorva/plan_worktrees/placement.hpp"
#include "zorva/plan_worktrees/record_steps.hpp"
#include "zorva/repositories/repository.hpp"
#include "zorva/repositories/repository_commands.hpp"

namespace {

using namespace plan_worktrees_test;
using Kind = PlanWorktreeIntentKind;
using IntentState = PlanWorktreeIntentState;
using Lifecycle = PlanWorktreeLifecycleState;
using base::json::Value;

constexpr std::string_view kNow = "2025-06-01T00:00:00.000Z";

// Builds the basis the neighbours answer with: the commit sits under index, the snapshot and world
// model ids under world. The version picks the path: with 3 the baseline commit is taken from this
// value, while 2 makes placement ask the sidecar host.
Value knowledge_basis(const std::string& commit, int version = 3) {
    return Value(Value::Object{
        {"schemaVersion", Value(version)},
        {"basis", Value("knowledge")},
        {"index", Value(Value::Object{{"commitSha", Value(commit)}})},
        {"world", Value(Value::Object{{"repositorySnapshotId", Value("snap-1")},
                                      {"repositoryWorldModelId", Value("world-1")}})},
    });
}

// Runs materialize_accepted_source on one broker state and one git world. A test first sets what
// the neighbours answer, then calls place() for the raw result or prepared() when it expects a
// source still to be created.
class Placement : public ::testing::Test {
protected:
    Placement() {
        // The revision equals the default of binding(), so a plain place(binding()) finds exactly
        // one acceptance.
        neighbours.bindings = {{"conv-1", "rev-1", "pws-1", "repo-1", ""}};
        neighbours.basis = knowledge_basis(fixture.world.base_commit());
    }
    // One recording object plays both the conversation store and the system map, so calls() shows
    // the requests to either in one list. The lambdas ignore the ids they get and answer for this
    // fixture's checkout; the first captures this, so the services must not outlive the fixture.
    PlacementServices services() {
        return PlacementServices{
            neighbours, neighbours,
            [this](broker::BrokerRuntimeState&, std::string_view) -> base::Result<fs::path, std::string> {
                return fixture.world.checkout();
            },
            [](const fs::path& checkout) -> std::optional<std::string> {
                // A folder without a recognised origin gives no name, and the project is then
                // called "repository".
                auto origin = repositories::repository_origin_of_folder(checkout);
                if (!origin) return std::nullopt;
                return origin->owner + "/" + origin->name;
            },
            fixture.world.sandbox().root() / "store"};
    }
    // Starts from the world's own record, so account, device and repository agree with what
    // fixture.load() looks up; just the plan and the revision vary.
    broker::ExecutionBindingV1 binding(std::string revision = "rev-1", std::string plan = "plan-1") {
        PlanWorktreeRecordV1 like = fixture.world.record();
        like.planId = std::move(plan);
        like.acceptedSource.acceptedRevisionId = std::move(revision);
        return binding_of(like);
    }
    base::Result<PlacementOutcome, std::string> place(const broker::ExecutionBindingV1& b) {
        return materialize_accepted_source(*fixture.state, services(), b);
    }
    // Uses EXPECT and an early return because the ASSERT macros need a void function. On failure
    // the caller gets a default value, so the test goes on and its later checks fail as well.
    PreparedAcceptedSource prepared(const broker::ExecutionBindingV1& b) {
        auto placed = place(b);
        EXPECT_TRUE(placed) << (placed ? "" : placed.error());
        if (!placed || !std::holds_alternative<PreparedAcceptedSource>(*placed)) return {};
        return std::get<PreparedAcceptedSource>(*placed);
    }
    // Changes the catalog file directly through SQLite, past the catalog code, to make the row
    // disagree with the stored record. The statement has no WHERE, so every workspace row gets the
    // branch, and the name must hold no single quote.
    void set_row_branch(const std::string& branch) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((fixture.world.root().catalog_base / "plan-worktrees" / "quenox-workspaces.db").c_str(),
                               &db),
                  SQLITE_OK);
        std::string sql = "UPDATE workspaces SET branch='" + branch + "'";
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }

    // No worktree is made up front, so placement has to prepare a creation instead of finding a
    // folder.
    PlanBroker fixture{support::PlanWorktreeWorld::Options{.make_worktree = false}};
    support::RecordingNeighbours neighbours;
    base::Runtime runtime;
};

// Follows one plan from the prepared request through creation, the physical record and the
// publication to ready, then places the same binding again to see that a finished worktree is left
// as it is.
TEST_F(Placement, MaterializeCreateRecordPublishReadyThenInPlace) {
    PreparedAcceptedSource p = prepared(binding());
    ASSERT_TRUE(is_plan_worktree_id(p.planWorktreeId));
    // The slug drops the four characters "pwt_" from the id: pwt_0123... gives plan-0123... and
    // the branch vorlan/plan-0123..., so both names can be traced back to the worktree.
    EXPECT_EQ(p.createRequest.slug, "plan-" + p.planWorktreeId.substr(4));
    EXPECT_EQ(p.createRequest.branchName, "vorlan/" + p.createRequest.slug);
    EXPECT_EQ(p.createRequest.projectName, "repository");  // the origin is no GitHub remote
    EXPECT_EQ(p.createRequest.workspaceName, "Plan plan-1");
    EXPECT_EQ(p.createRequest.baseCommit, fixture.world.base_commit());
    EXPECT_FALSE(p.physical);
    EXPECT_FALSE(p.reserveFirst);
    EXPECT_EQ(p.acceptedSource.snapshotReference, "snap-1");
    // The ^{tree} suffix makes git resolve the commit to its tree id, which is what the baseline
    // tree must hold.
    EXPECT_EQ(p.acceptedSource.baselineTree,
              fixture.world.git(fixture.world.checkout(), {"rev-parse", fixture.world.base_commit() + "^{tree}"}));
    PlanWorktreeRecordV1 like = fixture.world.record();
    // The record and its pending intent are stored before a folder exists, so an interrupted
    // creation leaves a trace of what was under way.
    EXPECT_EQ(fixture.load(like)->lifecycle, Lifecycle::creating);
    EXPECT_EQ(fixture.intent(like, Kind::create_physical)->state, IntentState::pending);

    // Created in a worktrees folder of its own, catalogued under the state's catalog base.
    auto root = prepare_plan_worktrees_root(fixture.world.root().catalog_base.string(),
                                            (fixture.world.sandbox().root() / "daemon-home" / "plan-worktrees").string());
    ASSERT_TRUE(root);
    PlanWorktreeCreateRequest request = p.createRequest;
    request.defaultBranch = "main";
    auto made = runtime.block_on(create_plan_worktree(*root, request, &runtime));
    ASSERT_TRUE(made) << error_identifier(made.error());
    // The physical facts are recorded before the source is published; the record is expected to be
    // ready once both steps are done.
    ASSERT_TRUE(record_plan_worktree_physical(*fixture.state, binding(), *made));
    ASSERT_TRUE(publish_plan_worktree_source(*fixture.state, binding(), p.repositorySnapshotId,
                                             p.repositoryWorldModelId, std::nullopt));
    EXPECT_EQ(fixture.load(like)->lifecycle, Lifecycle::ready);

    // Comparing the raw store bytes catches any rewrite, even one that would leave the same
    // lifecycle.
    auto before = fixture.store_bytes();
    auto again = place(binding());
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(std::holds_alternative<AcceptedSourceInPlace>(*again));
    EXPECT_EQ(fixture.store_bytes(), before);

    // The record is still ready here, yet a catalog row with another branch is enough to refuse
    // the placement.
    set_row_branch("someone/else");
    EXPECT_EQ(place(binding()).error(), "plan_worktree_catalog_mismatch");
}

// Each refusal is set up on top of the earlier ones, so the order of the steps also shows which
// check comes first.
TEST_F(Placement, TheOneAcceptanceAndItsBasis) {
    neighbours.bindings.clear();
    EXPECT_EQ(place(binding()).error(), "plan_worktree_accepted_source_unavailable");
    // Two conversations accepting the same revision in the same plan workspace leave no single
    // acceptance to choose.
    neighbours.bindings = {{"conv-1", "rev-1", "pws-1", "repo-1", ""}, {"conv-2", "rev-1", "pws-1", "repo-1", ""}};
    EXPECT_EQ(place(binding()).error(), "plan_worktree_conflict");
    // With the second binding in another plan workspace there is no conflict any more, and the
    // checks below get as far as the basis.
    neighbours.bindings = {{"conv-1", "rev-1", "pws-1", "repo-1", ""}, {"conv-2", "rev-1", "pws-2", "repo-1", ""}};
    std::string upper = fixture.world.base_commit();
    // Git itself would resolve an upper-case id, so this refusal comes from placement's own check
    // of the id's form.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    neighbours.basis = knowledge_basis(upper);
    EXPECT_EQ(place(binding()).error(), "plan_worktree_accepted_source_unavailable");
    // Forty hex digits pass the check of the form, so the failure now comes from looking the
    // commit up, and the error is a different one.
    neighbours.basis = knowledge_basis(std::string(40, 'e'));  // no such commit
    EXPECT_EQ(place(binding()).error(), "plan_worktree_commit_unavailable");
    // The basis still names the absent commit, so this result shows that an evidence error wins
    // over it and is passed on word for word.
    neighbours.evidence_error = "system_map_evidence_mismatch";
    EXPECT_EQ(place(binding()).error(), "system_map_evidence_mismatch");
    EXPECT_FALSE(fixture.load(fixture.world.record()));  // nothing written
}

// With version 2 the snapshot comes from the host's answer. A snapshot with a delta or submodules
// goes beyond a plain commit and is refused unless the host also captured the inputs.
TEST_F(Placement, SchemaVersionTwoTakesTheHostPath) {
    neighbours.basis = knowledge_basis(fixture.world.base_commit(), 2);
    // Makes a host answer on the base commit in which the delta, the submodules and the captured
    // inputs can be set separately.
    auto host = [&](std::optional<std::string> delta, std::optional<std::string> submodules, bool captured) {
        PlanSourceResult r;
        r.snapshot = {"snap-h", fixture.world.base_commit(), std::string(40, '1'), delta, submodules};
        if (captured) r.capturedInputs = CapturedPlanInputs{"sha256:" + std::string(64, 'c'), 2, 20};
        return r;
    };
    neighbours.plan_source = host("delta", std::nullopt, false);
    EXPECT_EQ(place(binding()).error(), "plan_worktree_requires_captured_inputs");
    neighbours.plan_source = host(std::nullopt, "sub", false);
    EXPECT_EQ(place(binding()).error(), "plan_worktree_requires_captured_inputs");
    // No answer from the host counts as an unavailable source, not as a clean snapshot.
    neighbours.plan_source.reset();
    EXPECT_EQ(place(binding()).error(), "plan_worktree_accepted_source_unavailable");
    // The same delta that was refused above is accepted once captured inputs come with it.
    neighbours.plan_source = host("delta", std::nullopt, true);
    PreparedAcceptedSource p = prepared(binding());
    // The snapshot id is the host's "snap-h" and not the basis's "snap-1", while the world model
    // id below still comes from the basis.
    EXPECT_EQ(p.acceptedSource.snapshotReference, "snap-h");
    EXPECT_EQ(p.acceptedSource.capturedInputFileCount, 2u);
    EXPECT_EQ(p.repositoryWorldModelId, "world-1");
    ASSERT_TRUE(p.sidecarHost);
    auto calls = neighbours.calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "sidecar_host_program"), calls.end());
    ASSERT_TRUE(neighbours.last_host_request());
    EXPECT_EQ(neighbours.last_host_request()->acceptedAt, neighbours.accepted_at);
}

TEST_F(Placement, LabelsAreCutAndAGitHubRemoteNamesTheProject) {
    std::string long_plan(120, 'p');
    neighbours.bindings = {{"conv-1", "rev-1", "pws-1", "repo-1", ""}};
    // The SSH form of the remote is reduced to owner and name, without the .git ending.
    fixture.world.git(fixture.world.checkout(), {"remote", "set-url", "origin", "git@github.com:acme/widget.git"});
    PreparedAcceptedSource p = prepared(binding("rev-1", long_plan));
    // The whole label is cut to 120 characters: "Plan " takes 5, which leaves 115 of the 120
    // letters.
    EXPECT_EQ(p.createRequest.workspaceName, "Plan " + long_plan.substr(0, 115));
    EXPECT_EQ(p.createRequest.projectName, "acme/widget");
}

// Starts from a stored record of rev-1 whose worktree exists, and places rev-2 of the same plan on
// it. What happens to the old worktree depends on how the new baseline relates to the old one.
class PlacementOnARecord : public Placement {
protected:
    PlacementOnARecord() {
        fixture2.save(fixture2.world.record());
        neighbours.bindings = {{"conv-2", "rev-2", "pws-1", "repo-1", ""}};
    }
    // Places rev-2 with the given commit as its baseline. The checkout must be switched to
    // fixture2, because services() answers with the first fixture's repository, where neither this
    // commit nor the worktree exists.
    base::Result<PlacementOutcome, std::string> place2(const std::string& commit) {
        neighbours.basis = knowledge_basis(commit);
        PlanWorktreeRecordV1 like = fixture2.world.record();
        like.acceptedSource.acceptedRevisionId = "rev-2";
        PlacementServices s = services();
        s.checkout = [this](broker::BrokerRuntimeState&, std::string_view) -> base::Result<fs::path, std::string> {
            return fixture2.world.checkout();
        };
        return materialize_accepted_source(*fixture2.state, s, binding_of(like));
    }
    PlanBroker fixture2;
};

TEST_F(PlacementOnARecord, ADescendingBaselineKeepsTheWorktreeAndItsId) {
    // The new commit is made on top of the recorded baseline, so the existing worktree can move
    // forward to it.
    std::string next = fixture2.world.commit_on_target("next.txt", "next\n");
    auto placed = place2(next);
    ASSERT_TRUE(placed) << placed.error();
    auto& p = std::get<PreparedAcceptedSource>(*placed);
    PlanWorktreeRecordV1 old = fixture2.world.record();
    EXPECT_EQ(p.planWorktreeId, old.planWorktreeId);
    ASSERT_TRUE(p.physical);
    EXPECT_EQ(p.physical->worktreePath, fixture2.world.worktree().string());
    EXPECT_EQ(p.acceptedSource.predecessorAcceptedRevisionId, "rev-1");
    auto stored = fixture2.load(old);
    // A record in use goes back to creating until the new source is materialized; the old source
    // is kept at the end of the retained list.
    EXPECT_EQ(stored->lifecycle, Lifecycle::creating);
    EXPECT_EQ(stored->retainedAcceptedSources.back(), old.acceptedSource);
    EXPECT_EQ(fixture2.intent(old, Kind::materialize_accepted_source)->state, IntentState::pending);
}

TEST_F(PlacementOnARecord, ANonDescendingBaselineKeepsThePredecessorAndStartsAnew) {
    // An orphan branch starts without a parent, so its commit shares no history with the recorded
    // baseline.
    fixture2.world.git(fixture2.world.checkout(), {"checkout", "-q", "--orphan", "elsewhere"});
    fixture2.world.git(fixture2.world.checkout(), {"commit", "-q", "--allow-empty", "-m", "unrelated"});
    std::string unrelated = fixture2.world.git(fixture2.world.checkout(), {"rev-parse", "HEAD"});
    auto placed = place2(unrelated);
    ASSERT_TRUE(placed) << placed.error();
    auto& p = std::get<PreparedAcceptedSource>(*placed);
    PlanWorktreeRecordV1 old = fixture2.world.record();
    EXPECT_NE(p.planWorktreeId, old.planWorktreeId);
    EXPECT_EQ(p.createRequest.slug, "plan-" + p.planWorktreeId.substr(4));
    EXPECT_EQ(p.createRequest.branchName, "vorlan/plan-" + p.planWorktreeId.substr(4));
    EXPECT_FALSE(p.physical);
    // The old record moves to a key that also holds its worktree id, which frees the plan's own
    // key for the new record and loses neither.
    auto predecessor = fixture2.records.read(kStoreNamespace, plan_predecessor_key(plan_key_parts(old), old.planWorktreeId));
    EXPECT_TRUE(predecessor);
    auto stored = fixture2.load(old);
    EXPECT_EQ(stored->planWorktreeId, p.planWorktreeId);
    EXPECT_EQ(stored->retainedAcceptedSources.back(), old.acceptedSource);
    // The new record must not inherit the old folder, since its own worktree has yet to be
    // created.
    EXPECT_FALSE(stored->physical.worktreePath);
}

TEST_F(PlacementOnARecord, ADirtyRecordedWorktreeNeedsRepairAndWritesNothing) {
    std::string next = fixture2.world.commit_on_target("next.txt", "next\n");
    // The baseline would descend as in the first test, so the uncommitted change alone causes the
    // refusal.
    fixture2.world.dirty("README", "uncommitted\n");
    auto before = fixture2.store_bytes();
    EXPECT_EQ(place2(next).error(), "plan_worktree_partial_requires_repair");
    EXPECT_EQ(fixture2.store_bytes(), before);
}

}  // namespace

namespace {

// A failing classification hook must stop the bind: its text reaches the caller unchanged, and no
// setup context is left behind.
TEST(BindHooks, TheRepositorySetupBindFailsWithTheClassificationsText) {
    PlanBroker f;
    auto hooks = std::make_shared<broker::PlanWorktreeHooks>();
    hooks->classify_legacy = [](broker::BrokerRuntimeState&, std::string_view,
                                std::string_view) -> base::Result<void, std::string> {
        return base::fail(std::string("plan_worktree_invalid"));
    };
    {
        // The block ends the lock before the bind below, which works on the same state.
        auto guard = f.state->lock();
        (*guard)->planWorktreeHooks = hooks;
    }
    auto bound = repositories::bind_repository_setup(*f.state, {"acct-1", "device-1"});
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error(), "plan_worktree_invalid");
    auto guard = f.state->lock();
    EXPECT_FALSE((*guard)->repositorySetupContext.has_value());
}

}  // namespace
