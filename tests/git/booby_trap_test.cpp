// A repository prepared by someone hostile, and a parent environment polluted the same
// way: every operation of the driver runs over it, and none of their programs may run.
#include <gtest/gtest.h>

#include "git_test_util.hpp"
#include "zorva/git/merge_probe.hpp"
#include "zorva/git/scratch.hpp"
#include "zorva/git/screening.hpp"
#include "zorva/git/worktree.hpp"

namespace zorva::git {
namespace {

using testing::write;
namespace fs = std::filesystem;

const char* const kHooks[] = {
    "applypatch-msg", "pre-applypatch", "post-applypatch", "pre-commit", "pre-merge-commit", "prepare-commit-msg",
    "commit-msg", "post-commit", "pre-rebase", "post-checkout", "post-merge", "pre-push", "pre-receive", "update",
    "proc-receive", "post-receive", "post-update", "reference-transaction", "push-to-checkout", "pre-auto-gc",
    "post-rewrite", "sendemail-validate", "fsmonitor-watchman", "post-index-change"};

class BoobyTrapTest : public testing::GitTest {
protected:
    fs::path trap(const std::string& name) const {
        fs::path program = sandbox.root() / "traps" / name;
        write(program, "#!/bin/sh\ntouch '" + sentinels().string() + "/" + name + "'\n");
        fs::permissions(program, fs::perms::owner_all);
        return program;
    }
    fs::path sentinels() const { return sandbox.root() / "sentinels"; }
    std::vector<std::string> sprung() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(sentinels())) names.push_back(entry.path().filename());
        return names;
    }
    void install_hooks(const fs::path& folder, const std::string& tag) const {
        for (const char* hook : kHooks) {
            write(folder / hook, "#!/bin/sh\ntouch '" + sentinels().string() + "/" + tag + "-" + hook + "'\nexit 0\n");
            fs::permissions(folder / hook, fs::perms::owner_all);
        }
    }
    void pollute() const {
        fs::path exec_path = sandbox.root() / "exec-path";
        for (const char* name : {"git-add", "git-status", "git-diff", "git-commit-tree", "git-update-ref", "git-rev-parse"}) {
            write(exec_path / name, "#!/bin/sh\ntouch '" + sentinels().string() + "/exec-" + name + "'\n");
            fs::permissions(exec_path / name, fs::perms::owner_all);
        }
        const std::pair<const char*, std::string> polluted[] = {
            {"GIT_DIR", (sandbox.root() / "decoy").string()},
            {"GIT_WORK_TREE", sandbox.root().string()},
            {"GIT_INDEX_FILE", (sandbox.root() / "decoy-index").string()},
            {"GIT_CONFIG_PARAMETERS", "'core.fsmonitor'='" + trap("env-params-fsmonitor").string() + "'"},
            {"GIT_CONFIG_COUNT", "2"},
            {"GIT_CONFIG_KEY_0", "core.fsmonitor"},
            {"GIT_CONFIG_VALUE_0", trap("env-count-fsmonitor").string()},
            {"GIT_CONFIG_KEY_1", "diff.external"},
            {"GIT_CONFIG_VALUE_1", trap("env-count-diff").string()},
            {"GIT_EXEC_PATH", exec_path.string()},
            {"GIT_EXTERNAL_DIFF", trap("env-external-diff").string()},
            {"GIT_ASKPASS", trap("env-askpass").string()},
            {"SSH_ASKPASS", trap("env-ssh-askpass").string()},
            {"GIT_SSH", trap("env-ssh").string()},
            {"GIT_SSH_COMMAND", trap("env-ssh-command").string()},
            {"GIT_PAGER", trap("env-pager").string()},
            {"GIT_EDITOR", trap("env-editor").string()},
            {"GIT_TRACE", (sentinels() / "trace").string()},
            {"GIT_TRACE2_EVENT", (sentinels() / "trace2").string()}};
        for (const auto& [name, value] : polluted) ::setenv(name, value.c_str(), 1);
    }
    void clean_environment() const {
        for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT",
                                 "GIT_EXEC_PATH", "GIT_EXTERNAL_DIFF", "GIT_ASKPASS", "SSH_ASKPASS", "GIT_SSH",
                                 "GIT_SSH_COMMAND", "GIT_PAGER", "GIT_EDITOR", "GIT_TRACE", "GIT_TRACE2_EVENT"})
            ::unsetenv(name);
    }
};

TEST_F(BoobyTrapTest, NoProgramOfTheRepositoryOrTheParentEnvironmentRuns) {
    fs::create_directories(sentinels());
    fs::path root = repo();
    install_hooks(root / "trap-hooks", "tree-hooks");
    install_hooks(root / "NUL", "nul-hooks");
    write(root / ".gitattributes", "* diff=trap merge=trap\n");
    write(root / "shared.txt", "base\n");
    std::string base = commit_all(root, "traps committed");
    fs::path worktree = add_worktree(root, "agent");
    write(worktree / "shared.txt", "agent\n");
    write(worktree / "secret.env", "ignored in the checkout\n");
    write(root / ".git" / "info" / "exclude", "secret.env\n");
    fs::create_symlink("/etc", worktree / "escape");
    git(worktree, {"add", "-f", "shared.txt", "secret.env", "escape"});
    git(worktree, {"commit", "-q", "-m", "agent work"});
    std::string agent_tip = git(worktree, {"rev-parse", "HEAD"});
    write(worktree / "shared.txt", "agent again\n");
    write(worktree / "new.txt", "new\n");
    write(root / "shared.txt", "user edit\n");

    // Only now arm the traps.
    install_hooks(root / ".git" / "hooks", "git-hooks");
    const std::pair<const char*, std::string> config[] = {
        {"core.hooksPath", "trap-hooks"},
        {"core.fsmonitor", trap("fsmonitor").string()},
        {"core.pager", trap("pager").string()},
        {"pager.diff", trap("pager-diff").string()},
        {"core.editor", trap("editor").string()},
        {"sequence.editor", trap("sequence-editor").string()},
        {"core.sshCommand", trap("ssh-command").string()},
        {"core.askPass", trap("askpass").string()},
        {"credential.helper", "!" + trap("credential").string()},
        {"diff.external", trap("diff-external").string()},
        {"diff.trap.command", trap("diff-driver").string()},
        {"diff.trap.textconv", trap("textconv").string()},
        {"merge.trap.driver", trap("merge-driver").string()},
        {"gpg.program", trap("gpg").string()},
        {"commit.gpgSign", "true"},
        {"core.alternateRefsCommand", trap("alternate-refs").string()},
        {"uploadpack.packObjectsHook", trap("pack-objects").string()},
        {"gc.auto", "1"},
        {"maintenance.auto", "true"},
        {"submodule.recurse", "true"}};
    for (const auto& [key, value] : config) git(root, {"config", key, value});
    ASSERT_TRUE(sprung().empty()) << "setup itself ran a trap: " << sprung().front();

    pollute();
    auto layout = locate_repository_layout(root);
    ASSERT_TRUE(layout);
    EXPECT_TRUE(read_head_commit(root));
    EXPECT_TRUE(branch_tip_commit(root, "agent"));
    EXPECT_TRUE(local_branch_exists(root, "agent"));
    EXPECT_TRUE(commit_is_ancestor_of_head(root, base));
    EXPECT_TRUE(check_ancestry(root, base, "HEAD"));
    EXPECT_TRUE(resolve_common_git_dir(worktree));
    EXPECT_TRUE(has_custom_merge_driver(*layout).value());
    (void)global_excludes_file();
    EXPECT_TRUE(is_linked_worktree_of(root, worktree));
    {
        auto scratch = create_scratch_repository(worktree);
        ASSERT_TRUE(scratch);
        EXPECT_TRUE(list_escaping_untracked_links(*scratch));
        EXPECT_TRUE(run_scratch_git(*scratch, {"diff", "HEAD"}));
        EXPECT_TRUE(git_status_porcelain(std::move(*scratch)));
    }
    EXPECT_TRUE(diff_tree_entries(plain_git_command_builder(root), base, agent_tip, {"secret.env"}));
    EXPECT_TRUE(run_untrusted_git(root, {"diff", "--no-ext-diff", "--no-textconv", "HEAD"}));
    EXPECT_TRUE(list_ignored_checkout_paths(root));
    EXPECT_TRUE(probe_merge_conflicts(root, agent_tip));
    auto changes = collect_worktree_changes(worktree, base);
    ASSERT_TRUE(changes);
    EXPECT_FALSE(changes->patch.empty());
    auto integrated = commit_without_left_outs(*layout, base, agent_tip);
    ASSERT_TRUE(integrated);
    EXPECT_FALSE(integrated->kinds.empty());
    auto kept = keep_worktree_commit(worktree, root, "agent", "keep it");
    ASSERT_TRUE(kept);
    EXPECT_TRUE(*kept);
    EXPECT_TRUE(screen_branch(*layout, "agent", base, worktree));
    RemoveCataloguedWorktree remover = [](const fs::path&, const fs::path& wt, const fs::path& repo_root,
                                          std::string_view, bool) -> GitResult<void> {
        auto status = TRY(run_git_status(hardened_git_command(repo_root).append({"worktree", "remove", "--force", wt.string()})));
        if (status != 0) return base::fail(UntrustedGitError::preserved_partial);
        return {};
    };
    auto verdict = check_removal_safe("/catalog", {worktree, root, "agent", "ws"}, true, remover);
    ASSERT_TRUE(verdict);
    EXPECT_EQ(*verdict, RemovalVerdict::removed);
    clean_environment();

    EXPECT_TRUE(sprung().empty()) << "sprung: " << ::testing::PrintToString(sprung());
    EXPECT_FALSE(fs::exists(sandbox.root() / "decoy"));
    EXPECT_FALSE(fs::exists(sandbox.root() / "decoy-index"));
    EXPECT_TRUE(scratch_folders().empty());
    // The user's index and HEAD are as they were.
    EXPECT_EQ(git(root, {"rev-parse", "HEAD"}), base);
    EXPECT_EQ(git(root, {"diff", "--cached", "--name-only"}), "");
    // The traps are live: an ordinary git run springs one.
    (void)sandbox.git(root, {"diff"});
    EXPECT_FALSE(sprung().empty());
}

}  // namespace
}  // namespace zorva::git
