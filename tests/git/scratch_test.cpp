#include "zorva/git/scratch.hpp"

#include "git_test_util.hpp"
#include "support/temp_dir.hpp"

namespace zorva::git {
namespace {

using testing::write;
namespace fs = std::filesystem;

class ScratchTest : public testing::GitTest {};

TEST_F(ScratchTest, CreationLaysOutAPrivateDetachedRepository) {
    fs::path root = repo();
    write(root / ".git" / "info" / "exclude", "*.local");
    write(sandbox.home() / ".config" / "git" / "ignore", "*.global");
    std::string head = git(root, {"rev-parse", "HEAD"});
    fs::path git_dir;
    {
        auto scratch = create_scratch_repository(root);
        ASSERT_TRUE(scratch);
        git_dir = scratch->git_dir();
        EXPECT_EQ(scratch->head_commit(), head);
        EXPECT_EQ(scratch->work_tree(), root);
        EXPECT_TRUE(git_dir.filename().string().starts_with("vorlan-git-"));
        EXPECT_EQ(git_dir.filename().string().size(), 11u + 32u);
        struct stat st {};
        ASSERT_EQ(::stat(git_dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(support::read_file(git_dir / "HEAD"), head + "\n");
        EXPECT_EQ(support::read_file(git_dir / "config").size(), 50u);
        EXPECT_EQ(support::read_file(git_dir / "objects" / "info" / "alternates"),
                  fs::canonical(root / ".git" / "objects").string() + "\n");
        EXPECT_EQ(support::read_file(git_dir / "info" / "exclude"), "*.local\n*.global\n");
        write(root / "a.local", "x");
        write(root / "a.global", "x");
        write(root / "new.txt", "x");
        auto status = run_git_in_scratch(*scratch, {"status", "--porcelain"});
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, "?? new.txt\n");
    }
    EXPECT_FALSE(fs::exists(git_dir));
    EXPECT_TRUE(scratch_folders().empty());
    // The checkout's own git folder saw no index lock and no new files.
    EXPECT_FALSE(fs::exists(root / ".git" / "index.lock"));
}

TEST_F(ScratchTest, ExcludeSourcesThatAreMissingOrTooLargeAreSkipped) {
    fs::path root = repo();
    fs::remove(root / ".git" / "info" / "exclude");
    auto scratch = create_scratch_repository(root);
    ASSERT_TRUE(scratch);
    EXPECT_EQ(support::read_file(scratch->git_dir() / "info" / "exclude"), "");
    write(sandbox.home() / ".config" / "git" / "ignore", std::string(1'048'577, '#'));
    auto second = create_scratch_repository(root);
    ASSERT_TRUE(second);
    EXPECT_EQ(support::read_file(second->git_dir() / "info" / "exclude"), "");
}

TEST_F(ScratchTest, UnbornHeadFailsAndLeavesNoFolder) {
    fs::path root = sandbox.init_repo("empty");
    EXPECT_EQ(create_scratch_repository(root).error(), UntrustedGitError::git_failed);
    EXPECT_TRUE(scratch_folders().empty());
}

TEST_F(ScratchTest, Sha256CheckoutGetsVersionOneConfiguration) {
    fs::path root = sandbox.root() / "sha256";
    fs::create_directories(root);
    git(root, {"init", "-q", "--object-format=sha256", "-b", "main"});
    sandbox.commit_file(root, "f", "x\n");
    auto scratch = create_scratch_repository(root);
    ASSERT_TRUE(scratch);
    EXPECT_EQ(scratch->head_commit().size(), 64u);
    std::string config = support::read_file(scratch->git_dir() / "config");
    EXPECT_EQ(config.size(), 86u);
    EXPECT_NE(config.find("objectformat = sha256"), std::string::npos);
    auto status = git_status_porcelain(std::move(*scratch));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, "");
    EXPECT_TRUE(scratch_folders().empty());
}

TEST_F(ScratchTest, BrokenIndexCopyFallsBackToHeadTree) {
    fs::path root = repo();
    write(root / "staged", "s\n");
    git(root, {"add", "staged"});
    auto copied = create_scratch_repository(root);
    ASSERT_TRUE(copied);
    EXPECT_EQ(*run_git_in_scratch(*copied, {"status", "--porcelain"}), "A  staged\n");
    write(root / ".git" / "index", "garbage");  // ls-files refuses this index
    auto rebuilt = create_scratch_repository(root);
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(*run_git_in_scratch(*rebuilt, {"status", "--porcelain"}), "?? staged\n");
    EXPECT_EQ(support::read_file(root / ".git" / "index"), "garbage");
}

TEST_F(ScratchTest, RunScratchGitLeavesTheStatusToTheCaller) {
    fs::path root = repo();
    write(root / "n", "new\n");
    auto scratch = create_scratch_repository(root);
    ASSERT_TRUE(scratch);
    auto diff = run_scratch_git(*scratch, {"diff", "--no-index", "--numstat", "--", "/dev/null", "n"});
    ASSERT_TRUE(diff);
    EXPECT_EQ(diff->exit_code, 1);
    EXPECT_TRUE(diff->out.starts_with("1\t0\t")) << diff->out;
}

TEST_F(ScratchTest, LayoutRefusesLinkedWorktreesLinksAndCommondir) {
    fs::path root = repo();
    auto layout = locate_repository_layout(root);
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->root, root);
    EXPECT_EQ(layout->git_dir, fs::canonical(root / ".git"));
    fs::path worktree = add_worktree(root, "topic");
    EXPECT_EQ(locate_repository_layout(worktree).error(), UntrustedGitError::git_untrusted);
    fs::create_symlink(root, sandbox.root() / "link");
    EXPECT_EQ(locate_repository_layout(sandbox.root() / "link").error(), UntrustedGitError::git_untrusted);
    EXPECT_EQ(locate_repository_layout(sandbox.root() / "missing").error(), UntrustedGitError::catalog_unavailable);
    write(root / ".git" / "commondir", "..\n");
    EXPECT_EQ(locate_repository_layout(root).error(), UntrustedGitError::git_untrusted);
}

TEST_F(ScratchTest, BranchTipAndHead) {
    fs::path root = repo();
    std::string head = git(root, {"rev-parse", "HEAD"});
    EXPECT_EQ(read_head_commit(root).value(), head);
    EXPECT_EQ(branch_tip_commit(root, "main").value(), head);
    EXPECT_EQ(branch_tip_commit(root, "-x").error(), UntrustedGitError::invalid);
    EXPECT_EQ(branch_tip_commit(root, "a..b").error(), UntrustedGitError::invalid);
    EXPECT_EQ(branch_tip_commit(root, "absent").error(), UntrustedGitError::git_failed);
}

}  // namespace
}  // namespace zorva::git
