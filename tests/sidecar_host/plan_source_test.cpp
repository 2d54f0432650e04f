// The real sidecar host's accepted-plan modes: the plan source, its materialisation into a
// plan worktree (through the app's own run and checks) and the accepted plan's system map.
#include <unistd.h>

#include <array>
#include <thread>

#include "sidecar_host/plan_rig.hpp"
#include "support/booby_trap.hpp"
#include "zorva/base/digest.hpp"
#include "zorva/providers/plan_source.hpp"
#include "zorva/repositories/repository_view.hpp"

namespace host_test {
namespace {

// With nothing changed since the commit, the source is the commit alone: both the delta hash and
// the captured inputs stay unset instead of being present but empty. Materialising it must
// therefore write nothing into the clone.
TEST(HostPlanSource, ACleanWorktreeIsReadyWithoutCapturedInputs) {
    PlanRig rig;
    json::Value e = rig.evidence(rig.snapshot_id());
    auto source = rig.plan_source(e);
    ASSERT_TRUE(std::holds_alternative<VerifiedPlanSource>(source)) << outcome_text(source);
    const VerifiedPlanSource& m = std::get<VerifiedPlanSource>(source);
    EXPECT_EQ(m.snapshot.baselineCommitHash, rig.head);
    EXPECT_FALSE(m.snapshot.worktreeDeltaHash.has_value());
    EXPECT_FALSE(m.capturedInputs.has_value());

    fs::path destination = rig.sandbox.clone(rig.root, "plan");
    auto outcome = rig.materialize(destination, e);
    ASSERT_TRUE(std::holds_alternative<VerifiedPlanSource>(outcome)) << outcome_text(outcome);
    // The two modes run separately, so equal snapshots show that the materialised plan stands on
    // the same source the first run reported.
    EXPECT_EQ(std::get<VerifiedPlanSource>(outcome).snapshot, m.snapshot);
    // Porcelain status lists untracked files as well as edits, so empty output also rules out
    // stray files left in the clone.
    EXPECT_EQ(rig.sandbox.git_ok(destination, {"status", "--porcelain"}), "");
}

// One worktree holds each kind of change at once: an edit, two new files, a deletion, a mode
// change and a private file that must stay behind.
TEST(HostPlanSource, ADirtyWorktreeIsCapturedAndMaterialisedExactly) {
    PlanRig rig;
    write_file(rig.root / "README.md", "one\ntwo\nchanged\n");
    write_file(rig.root / "docs/new guide.md", "# new\n");
    // The space in the name above and the leading dash here break any step that splits paths on
    // white space or hands a path to git where an option could stand.
    write_file(rig.root / "src/-flag.txt", "dash\n");
    fs::remove(rig.root / "src/util/strings.hpp");
    // No byte of this file changes, so it counts as changed through its mode alone.
    fs::permissions(rig.root / "src/main.cpp", fs::perms::owner_exec, fs::perm_options::add);
    write_file(rig.root / ".env.local", "KEY=never copied\n");
    // The evidence is tied to the snapshot at this moment, so it has to come after the last edit;
    // an edit made later would leave the plan without a source.
    json::Value e = rig.evidence(rig.snapshot_id());

    auto source = rig.plan_source(e);
    ASSERT_TRUE(std::holds_alternative<VerifiedPlanSource>(source)) << outcome_text(source);
    const auto& inputs = std::get<VerifiedPlanSource>(source).capturedInputs;
    ASSERT_TRUE(inputs.has_value());
    // Five are README.md, the two new files, the deleted strings.hpp and main.cpp with its new
    // mode. The deletion counts although there are no bytes to copy, and .env.local does not
    // count.
    EXPECT_EQ(inputs->fileCount, 5u);

    fs::path destination = rig.sandbox.clone(rig.root, "plan");
    auto outcome = rig.materialize(destination, e);
    ASSERT_TRUE(std::holds_alternative<VerifiedPlanSource>(outcome)) << outcome_text(outcome);
    EXPECT_EQ(std::get<VerifiedPlanSource>(outcome).capturedInputs, inputs);
    // This diff covers the tracked changes, including the deletion and the mode. Untracked files
    // do not appear in it, so the next lines read those two directly.
    EXPECT_EQ(rig.sandbox.git_ok(destination, {"diff", "--binary"}), rig.sandbox.git_ok(rig.root, {"diff", "--binary"}));
    EXPECT_EQ(read_file(destination / "docs/new guide.md"), "# new\n");
    EXPECT_EQ(read_file(destination / "src/-flag.txt"), "dash\n");
    EXPECT_FALSE(fs::exists(destination / ".env.local"));

    // Eight runs at once see the same source.
    std::vector<std::optional<local_execution::PlanSourceSnapshotV1>> seen(8);
    std::vector<std::thread> threads;
    // The vector has its full size before any thread starts and each thread writes its own
    // element, so no lock is needed. A run that yields no source leaves its element empty, which
    // fails the comparison after the joins.
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] {
            auto again = rig.plan_source(e);
            if (auto* m = std::get_if<VerifiedPlanSource>(&again)) seen[i] = m->snapshot;
        });
    for (auto& thread : threads) thread.join();
    for (const auto& snapshot : seen) EXPECT_EQ(snapshot, std::get<VerifiedPlanSource>(source).snapshot);
}

TEST(HostPlanSource, AChangedOrUnknownWorldIsNotASource) {
    PlanRig rig;
    write_file(rig.root / "README.md", "first edit\n");
    json::Value e = rig.evidence(rig.snapshot_id());
    write_file(rig.root / "README.md", "second edit\n");  // same commit and tree, other changes
    fs::path destination = rig.sandbox.clone(rig.root, "plan");

    // The same stale evidence gets two different answers: the plan source has nothing to give,
    // while materialisation says that it needs captured inputs.
    EXPECT_EQ(outcome_text(rig.plan_source(e)), "unavailable");
    EXPECT_EQ(outcome_text(rig.materialize(destination, e)), "requires captured inputs");

    json::Value unknown = rig.evidence("repo_sha256_" + std::string(64, '0'));
    // The third member is reached by position and loses its last two entries, so this depends on
    // the order in which the rig writes the evidence. Reordering it there would strip something
    // else here.
    unknown.as_object()[2].value.as_object().pop_back();  // no baseline to compare with
    unknown.as_object()[2].value.as_object().pop_back();
    EXPECT_EQ(outcome_text(rig.plan_source(unknown)), "unavailable");
    EXPECT_EQ(outcome_text(rig.materialize(destination, unknown)), "unavailable");
    // A knowledge basis is answered with the fresh snapshot, which must differ from its world.
    auto knowledge = rig.plan_source(rig.evidence("repo_sha256_" + std::string(64, '1'), true));
    EXPECT_EQ(outcome_text(knowledge), "source");
    // The clone still holds the committed text, so neither refused materialisation wrote the first
    // or the second edit into it.
    EXPECT_TRUE(read_file(destination / "README.md") == "one\ntwo\nthree\nfour\n");
}

// Both changes lie under src, one to a tracked file and one new, so a write that followed the link
// would land in the outside folder.
TEST(HostPlanSource, ADestinationFolderSwappedForALinkGetsNothingOutside) {
    PlanRig rig;
    write_file(rig.root / "src/main.cpp", "int main() { return 2; }\n");
    write_file(rig.root / "src/added.txt", "new\n");
    json::Value e = rig.evidence(rig.snapshot_id());
    fs::path destination = rig.sandbox.clone(rig.root, "plan");
    fs::path outside = rig.sandbox.root() / "outside";
    fs::create_directories(outside);
    // The real folder has to go first, since a link cannot be created over an existing path.
    fs::remove_all(destination / "src");
    fs::create_symlink(outside, destination / "src");

    EXPECT_EQ(outcome_text(rig.materialize(destination, e)), "unavailable");
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_TRUE(no_children_left());
}

// Both repositories are armed before the snapshot is taken, so the final check on the trap covers
// that step as well as the two runs under the polluted environment.
TEST(HostPlanSource, BoobyTrappedRepositoriesRunNothingOfTheirOwn) {
    PlanRig rig;
    fs::path destination = rig.sandbox.clone(rig.root, "plan");
    support::BoobyTrap trap(rig.sandbox.root());
    for (const fs::path& repo : {rig.root, destination}) {
        trap.arm(rig.sandbox, repo);
        trap.arm_filters(rig.sandbox, repo);
    }
    write_file(rig.root / "README.md", "changed\n");
    write_file(rig.root / "src/new.cpp", "\n");
    json::Value e = rig.evidence(rig.snapshot_id());
    {
        support::PollutedEnvironment polluted(trap);
        EXPECT_EQ(outcome_text(rig.plan_source(e)), "source");
        EXPECT_EQ(outcome_text(rig.materialize(destination, e)), "source");
        EXPECT_FALSE(polluted.decoys_touched());
    }
    EXPECT_EQ(trap.sprung(), std::vector<std::string>{});
    EXPECT_EQ(read_file(destination / "src/new.cpp"), "\n");
}

// A FIFO wherever git reads a file, in the source and in the destination: git waits on it
// until the host's own budget (100 s, 540 s) or the run's deadline, whichever comes first,
// so each run ends by its deadline and leaves no child behind. One test a spot, so they run
// side by side.
class HostPlanSourceOverAFifo : public ::testing::TestWithParam<support::FifoSpot> {};

TEST_P(HostPlanSourceOverAFifo, NoRunOutlivesItsDeadline) {
    PlanRig rig;
    write_file(rig.root / "README.md", "changed\n");
    // The evidence and the clone are made before any FIFO is planted, because git would otherwise
    // wait on one during the setup, where the three-second deadline does not apply.
    json::Value e = rig.evidence(rig.snapshot_id());
    fs::path destination = rig.sandbox.clone(rig.root, "plan");
    local_execution::HostRunOptions options;
    options.deadline = std::chrono::seconds(3);
    const auto started = std::chrono::steady_clock::now();
    {
        support::PlantedFifo in_source(rig.root, rig.root / ".git", GetParam());
        support::PlantedFifo in_destination(destination, destination / ".git", GetParam());
        // A tracked file whose times no longer match the index, its bytes unchanged: git must
        // read it to know, and with it the attributes. Otherwise whether git reads them at
        // all would turn on whether the index was written in the same clock tick as the files.
        for (const fs::path& checkout : {rig.root, destination}) {
            const fs::path file = checkout / "package.json";
            fs::last_write_time(file, fs::last_write_time(file) - std::chrono::seconds(10));
        }
        // The runs are called directly, not through the rig's helpers, so that the short deadline
        // can be passed in.
        auto source = providers::run_plan_source_host(rig.host, rig.canonical, rig.identity, PlanRig::accepted(e), options);
        auto written = local_execution::run_plan_source_materialize_host(
            rig.host, rig.canonical, fs::canonical(destination), rig.identity, PlanRig::accepted(e), options);
        // Whatever the answer, it is none of a source the host could not read.
        EXPECT_NE(outcome_text(source), "source") << GetParam();
        EXPECT_NE(outcome_text(written), "source") << GetParam();
    }
    // Two runs in a row at three seconds each take about six, which leaves nine for slow machines
    // and still falls far below the host's shorter budget of 100 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15)) << GetParam();
    EXPECT_TRUE(no_children_left());
}

INSTANTIATE_TEST_SUITE_P(Spots, HostPlanSourceOverAFifo, ::testing::ValuesIn(support::kFifoSpots));

TEST(HostSystemMap, TheAcceptedPlansMapNamesItsSelectionAndNoPath) {
    PlanRig rig;
    write_file(rig.root / "Cargo.toml", "[package]\nname = \"crate\"\n[dependencies]\nserde = \"1\"\n");
    write_file(rig.root / "tools/go.mod", "module example.com/tools\nrequire (\n\tgolang.org/x/sys v0.1.0\n)\n");
    write_file(rig.root / "broken/package.json", "{\"name\":");
    // The map reads the commit, not the worktree, so the manifests must be committed to appear in
    // it.
    rig.sandbox.git_ok(rig.root, {"add", "-A"});
    rig.sandbox.git_ok(rig.root, {"commit", "-qm", "manifests"});
    std::string_view contract = local_execution::host_run_spec(HostRun::SystemMap).contract;
    // This asks the host once and applies the reply checks itself, so the accepted members and the
    // one allowed refusal reason are spelled out here. A run without output is checked as an empty
    // reply.
    auto run = [&](const json::Value& e) {
        auto out = local_execution::run_sidecar_host_once(rig.host, HostRun::SystemMap, rig.planning_request(contract, e));
        constexpr std::array<std::string_view, 5> members = {"contractVersion", "requestId", "status", "reason",
                                                             "projectionJson"};
        constexpr std::array<std::string_view, 1> payload = {"projectionJson"};
        constexpr std::array<std::string_view, 1> reasons = {"local_system_map_unavailable"};
        local_execution::HostReplyShape shape{members, payload, payload};
        return local_execution::accept_host_reply(out ? *out : "", contract, kRequestId, reasons, shape);
    };

    auto reply = run(rig.evidence(rig.snapshot_id()));
    ASSERT_TRUE(reply.has_value());
    ASSERT_TRUE(reply->ready);
    const std::string& text = reply->object.find("projectionJson")->as_string();
    // The search runs over the raw text, so the repository's absolute path is caught in whichever
    // member it might appear.
    EXPECT_EQ(text.find(rig.canonical.string()), std::string::npos);
    // The projection travels as a JSON string inside the JSON reply, hence this second parse.
    json::Value projection = *json::parse(text);
    EXPECT_EQ(json::write(*projection.find("selection")),
              R"({"accountId":"acct-1","repositoryId":"repo-1","workspaceBindingId":"ws-1",)"
              R"("repositoryWorldModelId":"world-model-1","view":"accepted"})");
    // Keying by path makes the order of the manifests irrelevant, and a missing one reads as an
    // empty string that fails its comparison.
    std::map<std::string, std::string> manifests;
    for (const json::Value& m : projection.find("manifests")->as_array())
        manifests[m.find("path")->as_string()] = json::write(*m.find("dependencies")) +
                                                 (m.find("malformed")->as_bool() ? " malformed" : "");
    // A dependency keeps its name and group; the version "1" from the manifest is not carried
    // over.
    EXPECT_EQ(manifests["Cargo.toml"], R"([{"name":"serde","group":"dependencies"}])");
    EXPECT_EQ(manifests["tools/go.mod"], R"([{"name":"golang.org/x/sys","group":"require"}])");
    // A manifest that cannot be parsed stays in the map, marked malformed and with no
    // dependencies, and does not spoil the others.
    EXPECT_EQ(manifests["broken/package.json"], "[] malformed");

    // This evidence has a world but no world model. The host must still send a well-formed reply,
    // so the refusal passes the same checks and carries its reason.
    json::Value without_model = json::object({{"world", json::object({{"repositorySnapshotId", "x"}})}});
    auto refused = run(without_model);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->reason, "local_system_map_unavailable");
}

}  // namespace
}  // namespace host_test
