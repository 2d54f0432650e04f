/*
 * Gives tests repeatable model values with fixed ids and times, so two calls with the same
 * arguments yield equal records. sample_record takes its source from sample_source and, for a
 * ready record, its publication from sample_publication; their default snapshot ids agree. A test
 * that overrides one of the two snapshots must change the other if it needs them to match.
 */
#pragma once
// Records of the plan-worktree tests: one valid accepted source, publication and record
// in any lifecycle, built field by field so each test changes only what it is about.
#include <string>

#include "zorva/plan_worktrees/records.hpp"

namespace zorva::plan_worktrees::testing {

inline AcceptedSourceRefV1 sample_source(std::string revision = "rev-1") {
    AcceptedSourceRefV1 s;
    s.acceptedRevisionId = std::move(revision);
    s.planWorkspaceId = "pws-1";
    s.snapshotReference = "snap:1";
    // Baseline commit, tree and base ref use different repeated letters, so a mix-up between them
    // shows.
    s.baselineCommit = std::string(40, 'a');
    s.baselineTree = std::string(40, 'b');
    s.acceptedAt = "2025-01-02T03:04:05.678Z";
    return s;
}

inline SourcePublicationV1 sample_publication(std::string snapshot = "snap:1") {
    SourcePublicationV1 p;
    p.repositorySnapshotId = std::move(snapshot);
    p.repositoryWorldModelId = "world-1";
    p.publishedAt = "2025-01-02T03:04:06.000Z";
    return p;
}

inline PlanWorktreeRecordV1 sample_record(PlanWorktreeLifecycleState lifecycle = PlanWorktreeLifecycleState::ready,
                                          std::string plan = "plan-1", std::string device = "device-1") {
    PlanWorktreeRecordV1 r;
    r.planWorktreeId = "pwt_0123456789abcdef0123456789abcdef";
    r.accountRef = "acct-1";
    r.deviceRef = std::move(device);
    r.repositoryHandleId = "repo-1";
    r.planId = std::move(plan);
    r.label = "Plan one";
    r.lifecycle = lifecycle;
    r.acceptedSource = sample_source();
    r.physical.worktreePath = "/w/p";
    r.physical.branch = "plan/one";
    r.physical.baseRef = std::string(40, 'c');
    r.physical.catalogWorkspaceId = "ws-1";
    r.physical.repositoryRoot = "/r";
    // Just a ready record carries a publication; in the other lifecycles it stays unset.
    if (lifecycle == PlanWorktreeLifecycleState::ready) r.sourcePublication = sample_publication();
    r.createdAt = "2025-01-02T03:04:05.000Z";
    r.updatedAt = "2025-01-02T03:04:06.000Z";
    return r;
}

}  // namespace zorva::plan_worktrees::testing
