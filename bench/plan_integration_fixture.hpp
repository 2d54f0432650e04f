/*
 * Builds in one constructor a git repository with the catalog row, plan record and lane receipts
 * that belong to it, so that "plan" can be integrated into "main" repeatedly. The order matters:
 * the base commit is read before either branch moves, the worktree is added before its catalog row
 * is made, and the record is filled from both. The record, the broker's context and the lane's
 * binding carry the same account, device and plan workspace ids. Callers take an integration's
 * digest from preflight() and undo a merge with reset_checkout().
 */
#pragma once
// The repository, plan worktree, records and broker state the integration rows share: a
// checkout on "main" (optionally with the 400,000-file tree, or a part of it, committed on it), a linked
// worktree on "plan" two commits ahead, a target commit on "main" past the plan's base, the
// plan's record, and a settled lane.
#include <cstdio>
#include <filesystem>
#include <memory>

#include "bench_repository.hpp"
#include "quenox/storage/projects.hpp"
#include "quenox/storage/workspaces.hpp"
#include "storage/storage_support.hpp"
#include "zorva/broker/record_store.hpp"
#include "zorva/local_execution/hooks.hpp"
#include "zorva/local_execution/lifecycle.hpp"
#include "zorva/local_execution/receipt_store.hpp"
#include "zorva/plan_worktrees/catalog.hpp"
#include "zorva/plan_worktrees/integration.hpp"
#include "zorva/plan_worktrees/preflight.hpp"

namespace bench {

namespace fs = std::filesystem;
namespace pw = zorva::plan_worktrees;

struct IntegrationFixture : bench::BenchRepository {
    fs::path worktree, state_root;
    std::string before;
    pw::PlanWorktreeRecordV1 record;
    std::shared_ptr<storage::LocalStore> store;
    broker::SharedBrokerState state;
    base::Runtime runtime;

    // FOLDERS of the large checkout's folders committed on "main" first (0: none).
    explicit IntegrationFixture(int folders = 0) : BenchRepository("zorva-integration-bench") {
        if (folders > 0) {
            fill_large_checkout(git, repo, folders);
            // Packed, as a clone's objects are: 400,000 loose objects would take as much disk
            // again as the files.
            run(repo, {"repack", "-adq"});
        }
        // Read before the commits below, so it is the merge base of the two branches and the
        // commit the record names as its baseline.
        const std::string base_commit = head(repo);
        state_root = dir / "state";
        pw::PlanWorktreeRoot root{state_root, dir / "worktrees"};
        auto db = pw::open_plan_worktree_catalog(root);
        if (!db) throw std::runtime_error("catalog");
        auto project = quenox::open_or_create_project(*db, "repo", repo.string(), "main");
        if (!project) throw std::runtime_error("project");
        worktree = dir / "worktrees" / "plan";
        run(repo, {"worktree", "add", "-q", "-b", "plan", worktree.string()});
        auto row = quenox::create_workspace(*db, project->id, "Plan", "plan", "plan", worktree.string(), true);
        if (!row) throw std::runtime_error("row");
        for (int i = 0; i < 20; ++i) write(worktree / "src" / ("file" + std::to_string(i) + ".txt"), "plan\n", 40);
        run(worktree, {"commit", "-q", "-am", "plan one"});
        write(worktree / "plan.txt", "plan\n", 1);
        // plan.txt is a new file, which "commit -a" alone would leave out, so it is added first.
        run(worktree, {"add", "-A"});
        run(worktree, {"commit", "-q", "-m", "plan two"});
        write(repo / "src" / "file399.txt", "target\n", 40);
        run(repo, {"commit", "-q", "-am", "target"});
        // Taken after the target commit: "main" is now one commit past base_commit and "plan" two,
        // so the merge cannot be a fast-forward.
        before = head(repo);

        record.planWorktreeId = "pwt_0123456789abcdef0123456789abcdef";
        record.accountRef = "acct-1";
        record.deviceRef = "device-1";
        record.repositoryHandleId = "repo-1";
        record.planId = "plan-1";
        record.label = "Plan";
        record.lifecycle = pw::PlanWorktreeLifecycleState::ready;
        record.acceptedSource = {std::string(pw::kAcceptedSourceContract), "rev-1", "pws-1", "snap-1", base_commit,
                                 std::string(40, '0'), std::nullopt, 0, 0, std::nullopt, "2025-01-02T03:04:05.000Z"};
        // Names the same snapshot, "snap-1", as the accepted source above, and is dated one second
        // after its acceptance.
        record.sourcePublication = pw::SourcePublicationV1{std::string(pw::kPublicationContract), "snap-1", "world-1",
                                                           "2025-01-02T03:04:06.000Z"};
        // Ties the record to what was really made: the worktree's path and branch, the commit it
        // started from and the id of its catalog row.
        record.physical = {worktree.string(), "plan", base_commit, row->id, repo.string()};
        record.createdAt = record.updatedAt = "2025-01-02T03:04:05.000Z";

        store = storage::new_local_store("install-1", dir / "records",
                                         std::make_shared<storage_test::MemorySecretBackend>());
        // The broker gets the same store and the same state_root as the catalog, so it reads what
        // this constructor writes through them directly.
        state = broker::new_broker_state(
            {std::make_shared<broker::LocalRecordStore>(store), nullptr, state_root, broker::system_grant_clock()});
        (*state->lock())->brokerContext = broker::BrokerContext{"acct-1", "device-1", "pws-1"};
        (*state->lock())->workspaceLifecycle = local_execution::workspace_lifecycle_reader();
        pw::LocalStoreRecords records(*store);
        if (!pw::save_plan_worktree_record(records, record)) throw std::runtime_error("record");
        settle();
    }

    // Saves a start receipt and a completed one for a single lane, which leaves that lane with no
    // run still open.
    void settle() {
        local_execution::LocalStoreRecords lane(*store);
        // Filled by position, so the order of the values counts; the account, device, plan,
        // revision, workspace and repository ids repeat those of the record.
        broker::ExecutionBindingV1 binding{1,        "acct-1", "device-1", "plan-1",   "rev-1", "pws-1",
                                           "conn-1", "repo-1", "conv-1",   "kelkel.local-driver.v1",
                                           "sha256:" + std::string(64, 'a')};
        local_execution::ExecutionReceipt start;
        start.receiptId = "lrx_" + std::string(31, '0') + "1";
        start.laneId = "lln_" + std::string(31, '0') + "1";
        start.binding = binding;
        start.occurredAt = 1'700'000'000'000;
        start.evidenceDigest = std::string(local_execution::kEmptyEvidenceDigest);
        // Copied from the start so that lane, binding and time stay equal; only the fields set
        // below differ.
        local_execution::ExecutionReceipt end = start;
        end.receiptId = "lrx_" + std::string(31, '0') + "2";
        end.kind = local_execution::LocalExecutionKind::Completed;
        end.sequence = 1;
        // Links the pair: the end has sequence 1 and names the start's receipt as the one before
        // it.
        end.predecessorReceiptId = start.receiptId;
        end.evidenceDigest = "sha256:" + std::string(64, 'a');
        end.cleanupComplete = true;
        // The start has to be saved first, as the end refers to it; || stops at the first failure,
        // so the end is not written after a start that failed.
        if (!local_execution::save_workspace_lifecycle(lane, "acct-1", "device-1", binding, start, "2026-01-01T00:00:00.000Z") ||
            !local_execution::save_workspace_lifecycle(lane, "acct-1", "device-1", binding, end, "2026-01-01T00:00:01.000Z"))
            throw std::runtime_error("lane");
    }

    // Reads the subject from the broker state on every call, so it sees the checkout as the last
    // reset or merge left it. A subject that cannot be read throws instead of giving an
    // unavailable preflight.
    pw::PlanWorktreePreflight preflight() {
        auto subject = pw::read_preflight_subject(*state, "plan-1", record.planWorktreeId);
        if (!subject) throw std::runtime_error(subject.error());
        return pw::preflight_plan_worktree_action(*subject, pw::PlanWorktreePreflightAction::integrate, "main");
    }

    // Moves "main", the index and the tracked files back to the target commit; plan.txt, tracked
    // once merged, goes away again. The "plan" branch, its worktree and the stored records are not
    // touched.
    void reset_checkout() { run(repo, {"reset", "-q", "--hard", before}); }
};

}  // namespace bench
