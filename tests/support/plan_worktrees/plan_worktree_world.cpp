/*
 * Sets up an origin, a checkout and, when asked, a linked plan worktree with real git, then
 * describes the same worktree in the catalog and in a record, so that folder, branch and commit
 * agree in all three. The mutators then change the worktree or the checkout on disk. Both share
 * one common git folder, so a branch, setting or hook made through the checkout also holds in the
 * worktree.
 */
#include "support/plan_worktree_world.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "quenox/storage/projects.hpp"
#include "quenox/storage/workspaces.hpp"
#include "quenox/worktree-ops/locations.hpp"
#include "zorva/git/command.hpp"

namespace support {
namespace fs = std::filesystem;
using namespace zorva::plan_worktrees;

namespace {
// Makes missing parent folders and replaces earlier content, so callers can name nested paths and
// write the same file twice.
void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}
}  // namespace

PlanWorktreeWorld::PlanWorktreeWorld() : PlanWorktreeWorld(Options{}) {}

PlanWorktreeWorld::PlanWorktreeWorld(Options options) : options_(std::move(options)) {
    // TMPDIR belongs to the whole process: with two worlds alive, the later one's folder is used,
    // and the first destructor to run unsets it for both.
    tmp_ = sandbox_.root() / "tmp";
    fs::create_directories(tmp_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    zorva::git::use_git_executable(sandbox_.git_path());

    origin_ = sandbox_.root() / "origin.git";
    git(sandbox_.root(), {"init", "-q", "--bare", "-b", "main", origin_.string()});
    checkout_ = sandbox_.clone(origin_, "checkout");
    // The clone comes from an origin without commits, so -B puts the checkout on "main" whatever
    // branch name it began with.
    git(checkout_, {"checkout", "-q", "-B", "main"});
    write_file(checkout_ / "README", "hello\n");
    write_file(checkout_ / "shared.txt", "one\ntwo\nthree\nfour\nfive\n");
    git(checkout_, {"add", "-A"});
    git(checkout_, {"commit", "-q", "-m", "base"});
    git(checkout_, {"push", "-q", "origin", "main"});
    // This commit is used three times: as the worktree's starting point, as the record's accepted
    // baseline and as the base in request().
    base_commit_ = git(checkout_, {"rev-parse", "HEAD"});

    root_ = {sandbox_.root() / "state", sandbox_.root() / "plan-worktrees-home"};
    fs::create_directories(root_.worktrees_base);
    auto db = open_plan_worktree_catalog(root_);
    if (!db) ADD_FAILURE() << "catalog did not open";
    auto project = quenox::open_or_create_project(*db, "checkout", checkout_.string(), "main");
    if (!project) ADD_FAILURE() << "project not created";
    project_id_ = project->id;
    // Worked out before the early return below, so worktree() names the standard place even when
    // nothing is made there.
    worktree_ = quenox::workspace_worktree_path(root_.worktrees_base, project_id_, options_.slug);

    record_.planWorktreeId = "pwt_0123456789abcdef0123456789abcdef";
    record_.accountRef = "acct-1";
    record_.deviceRef = "device-1";
    record_.repositoryHandleId = "repo-1";
    record_.planId = "plan-1";
    record_.label = "Plan one";
    record_.lifecycle = options_.lifecycle;
    record_.acceptedSource.acceptedRevisionId = "rev-1";
    record_.acceptedSource.planWorkspaceId = "pws-1";
    record_.acceptedSource.snapshotReference = "snap-1";
    record_.acceptedSource.baselineCommit = base_commit_;
    record_.acceptedSource.baselineTree = std::string(40, '0');
    record_.acceptedSource.acceptedAt = "2025-01-02T03:04:05.000Z";
    record_.createdAt = "2025-01-02T03:04:05.000Z";
    record_.updatedAt = "2025-01-02T03:04:06.000Z";
    // Only a ready record carries a publication. Its snapshot repeats the accepted source's
    // "snap-1" and its time repeats updatedAt, so change them together.
    if (options_.lifecycle == PlanWorktreeLifecycleState::ready)
        record_.sourcePublication = SourcePublicationV1{std::string(kPublicationContract), "snap-1", "world-1",
                                                        "2025-01-02T03:04:06.000Z"};
    // From here on workspace_id_ stays empty and the record's physical part stays unfilled, since
    // no worktree backs them.
    if (!options_.make_worktree) return;

    // The new branch starts at the base commit, so plan and main have no differences until a
    // mutator commits.
    git(checkout_, {"worktree", "add", "-q", "-b", options_.branch, worktree_.string(), base_commit_});
    auto row = quenox::create_workspace(*db, project_id_, "Plan one", options_.slug, options_.branch,
                                        worktree_.string(), true);
    if (!row) ADD_FAILURE() << "workspace row not created";
    workspace_id_ = row->id;
    record_.physical = {worktree_.string(), options_.branch, base_commit_, workspace_id_, checkout_.string()};
}

PlanWorktreeWorld::~PlanWorktreeWorld() { ::unsetenv("TMPDIR"); }

PlanWorktreeCreateRequest PlanWorktreeWorld::request() const {
    return {checkout_, "checkout", "main", "Plan one", options_.slug, options_.branch, base_commit_};
}

std::string PlanWorktreeWorld::commit_on_plan(const std::string& file, const std::string& content) const {
    write_file(worktree_ / file, content);
    // Stages the whole worktree, so files left earlier by dirty, untracked or link_out go into
    // this commit too.
    git(worktree_, {"add", "-A"});
    git(worktree_, {"commit", "-q", "-m", "plan " + file});
    return git(worktree_, {"rev-parse", "HEAD"});
}

// The commit is not pushed: the checkout's main moves ahead while the origin stays at the base
// commit.
std::string PlanWorktreeWorld::commit_on_target(const std::string& file, const std::string& content) const {
    write_file(checkout_ / file, content);
    git(checkout_, {"add", "-A"});
    git(checkout_, {"commit", "-q", "-m", "target " + file});
    return git(checkout_, {"rev-parse", "HEAD"});
}

// Nothing is staged. Naming a committed file such as shared.txt gives a modified file; a new name
// gives an untracked one.
void PlanWorktreeWorld::dirty(const std::string& file, const std::string& content) const {
    write_file(worktree_ / file, content);
}

void PlanWorktreeWorld::untracked(const std::string& file, const std::string& content) const {
    write_file(worktree_ / file, content);
}

// The link is left uncommitted, and creating it throws if the name is already taken.
void PlanWorktreeWorld::link_out(const std::string& name, const fs::path& target) const {
    fs::create_symlink(target, worktree_ / name);
}

void PlanWorktreeWorld::stop_merge() const {
    // The base has no clash.txt, so both branches add it with different text, which git cannot
    // merge by itself. The worktree sees the checkout's new main at once, without a fetch, because
    // they share their refs.
    commit_on_plan("clash.txt", "plan side\n");
    commit_on_target("clash.txt", "target side\n");
    // Run through git rather than git_ok because a non-zero status is the wanted outcome here.
    GitRun run = sandbox_.git(worktree_, {"merge", "--no-edit", "main"});
    EXPECT_NE(run.status, 0) << "the merge was meant to stop";
}

void PlanWorktreeWorld::stop_rebase() const {
    commit_on_plan("clash.txt", "plan side\n");
    commit_on_target("clash.txt", "target side\n");
    // Replaying the plan's clash.txt commit onto main meets the other version, so git stops
    // halfway and keeps its rebase state in the worktree's own git folder.
    GitRun run = sandbox_.git(worktree_, {"rebase", "main"});
    EXPECT_NE(run.status, 0) << "the rebase was meant to stop";
}

void PlanWorktreeWorld::merge_driver(const fs::path& program) const {
    // Git fills in %O, %A and %B with files holding the ancestor, the current and the other
    // version. The setting only defines the driver; the attributes line below assigns it to all
    // paths.
    git(checkout_, {"config", "merge.world.driver", program.string() + " %O %A %B"});
    write_file(checkout_ / ".git" / "info" / "attributes", "* merge=world\n");
}

void PlanWorktreeWorld::hooks(const fs::path& program) const {
    for (const char* name : {"pre-commit", "post-checkout", "post-merge", "pre-rebase", "post-rewrite",
                             "reference-transaction", "post-index-change", "pre-auto-gc"}) {
        fs::path hook = checkout_ / ".git" / "hooks" / name;
        // With exec the program receives the hook's arguments and its exit status becomes the
        // hook's, so a failing program can stop a commit.
        write_file(hook, "#!/bin/sh\nexec " + program.string() + " \"$@\"\n");
        // Git passes over a hook that is not executable.
        fs::permissions(hook, fs::perms::owner_all);
    }
}

// Git's entry for the worktree stays in the common folder, so git still lists it.
void PlanWorktreeWorld::remove_worktree_folder() const { fs::remove_all(worktree_); }

std::string PlanWorktreeWorld::commit_link_out_on_plan(const std::string& name, const fs::path& target) const {
    // Git commits a link as its target's path, so add -A does not take in what the target holds.
    fs::create_symlink(target, worktree_ / name);
    git(worktree_, {"add", "-A"});
    git(worktree_, {"commit", "-q", "-m", "link " + name});
    return git(worktree_, {"rev-parse", "HEAD"});
}

std::string PlanWorktreeWorld::commit_ignored_change_on_plan(const std::string& file, const std::string& content) const {
    // The checkout ignores the file's top folder and keeps files of its own there. The
    // exclude file lives in the common git folder, so the worktree ignores it too.
    const std::string folder = fs::path(file).begin()->string();
    std::ofstream(checkout_ / ".git" / "info" / "exclude", std::ios::app) << "/" << folder << "/\n";
    write_file(checkout_ / folder / "own.txt", "the user's own\n");
    write_file(worktree_ / file, content);
    // Without -f git refuses a path that is ignored. Only this file is staged, unlike the add -A
    // used elsewhere.
    git(worktree_, {"add", "-f", "--", file});
    git(worktree_, {"commit", "-q", "-m", "ignored " + file});
    return git(worktree_, {"rev-parse", "HEAD"});
}

std::string PlanWorktreeWorld::commit_nul_post_merge_on_plan(const fs::path& sentinel) const {
    fs::path hook = worktree_ / "NUL" / "post-merge";
    // Appending leaves one line for each run, so the sentinel also shows how often the hook ran.
    write_file(hook, "#!/bin/sh\necho ran >> '" + sentinel.string() + "'\n");
    // Git records the owner's execute bit, so the file is executable wherever the commit is
    // checked out. A hooks path of "NUL", taken relative to the worktree's top, would find it as
    // the post-merge hook.
    fs::permissions(hook, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    git(worktree_, {"add", "-A"});
    git(worktree_, {"commit", "-q", "-m", "NUL hook"});
    return git(worktree_, {"rev-parse", "HEAD"});
}

}  // namespace support
