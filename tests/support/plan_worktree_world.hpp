#pragma once
// A user's repository with one plan worktree, made with real git: a bare origin, the
// user's checkout cloned from it, the engine's catalog under a plan-worktrees root with the
// checkout's project, a linked worktree at the plan's standard place with its workspace
// row, and the plan's record in a chosen lifecycle. Mutators put the worktree and the
// checkout into the states the probes and removals must survive.
#include <filesystem>
#include <string>

#include "support/git_sandbox.hpp"
#include "zorva/plan_worktrees/catalog.hpp"
#include "zorva/plan_worktrees/records.hpp"

namespace support {

class PlanWorktreeWorld {
public:
    struct Options {
        std::string slug = "plan-one";
        std::string branch = "plan/one";
        zorva::plan_worktrees::PlanWorktreeLifecycleState lifecycle =
            zorva::plan_worktrees::PlanWorktreeLifecycleState::ready;
        bool make_worktree = true;  // false: catalog and project only
    };
    PlanWorktreeWorld();
    explicit PlanWorktreeWorld(Options options);
    ~PlanWorktreeWorld();
    PlanWorktreeWorld(const PlanWorktreeWorld&) = delete;
    PlanWorktreeWorld& operator=(const PlanWorktreeWorld&) = delete;

    const GitSandbox& sandbox() const { return sandbox_; }
    // The temporary folder the code under test sees (scratch folders land here).
    const std::filesystem::path& tmp() const { return tmp_; }
    const std::filesystem::path& origin() const { return origin_; }
    const std::filesystem::path& checkout() const { return checkout_; }
    const std::filesystem::path& worktree() const { return worktree_; }
    const zorva::plan_worktrees::PlanWorktreeRoot& root() const { return root_; }
    const std::string& project_id() const { return project_id_; }
    const std::string& workspace_id() const { return workspace_id_; }
    const std::string& base_commit() const { return base_commit_; }
    const std::string& branch() const { return options_.branch; }
    const zorva::plan_worktrees::PlanWorktreeRecordV1& record() const { return record_; }
    zorva::plan_worktrees::PlanWorktreeCreateRequest request() const;

    std::string git(const std::filesystem::path& dir, const std::vector<std::string>& args) const {
        return sandbox_.git_ok(dir, args);
    }
    // Commits one file on the plan worktree's branch, or on the checkout's main branch.
    std::string commit_on_plan(const std::string& file, const std::string& content) const;
    std::string commit_on_target(const std::string& file, const std::string& content) const;
    // Uncommitted work in FOLDER (the worktree by default).
    void dirty(const std::string& file, const std::string& content) const;
    void untracked(const std::string& file, const std::string& content) const;
    // A symbolic link in the worktree to a folder outside the project.
    void link_out(const std::string& name, const std::filesystem::path& target = "/etc") const;
    // A merge that stopped on a conflict in the worktree (MERGE_HEAD stands).
    void stop_merge() const;
    // A rebase of the plan branch onto main that stopped on a conflict.
    void stop_rebase() const;
    // A custom merge driver for every path, configured in the repository.
    void merge_driver(const std::filesystem::path& program) const;
    // A hook of every name in the repository's hooks folder, each running PROGRAM.
    void hooks(const std::filesystem::path& program) const;
    // The worktree's folder, and git's record of it, are left as they are; only the folder goes.
    void remove_worktree_folder() const;

    // Commits on the plan branch that integration must keep out of the checkout or must
    // never run: a symbolic link to a folder outside the project; a new FILE in a folder
    // the checkout ignores and keeps files of its own in; and an
    // executable NUL/post-merge that leaves SENTINEL when anything runs it. Each gives the
    // new tip.
    std::string commit_link_out_on_plan(const std::string& name, const std::filesystem::path& target = "/etc") const;
    std::string commit_ignored_change_on_plan(const std::string& file, const std::string& content) const;
    std::string commit_nul_post_merge_on_plan(const std::filesystem::path& sentinel) const;

private:
    Options options_;
    GitSandbox sandbox_;
    std::filesystem::path tmp_, origin_, checkout_, worktree_;
    zorva::plan_worktrees::PlanWorktreeRoot root_;
    std::string project_id_, workspace_id_, base_commit_;
    zorva::plan_worktrees::PlanWorktreeRecordV1 record_;
};

}  // namespace support
