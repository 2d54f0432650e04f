#include "zorva/git/worktree.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "git_test_util.hpp"
#include "support/counting_git.hpp"
#include "support/temp_dir.hpp"
#include "zorva/base/files.hpp"
#include "zorva/base/text.hpp"
#include "zorva/base/unique_fd.hpp"
#include "zorva/git/command.hpp"
#include "zorva/git/scratch.hpp"

namespace zorva::git {
namespace {

using testing::write;
namespace fs = std::filesystem;

class WorktreeTest : public testing::GitTest {
protected:
    void SetUp() override {
        root = repo();
        base = git(root, {"rev-parse", "HEAD"});
        worktree = add_worktree(root, "fix");
    }
    fs::path root, worktree;
    std::string base;
};

TEST_F(WorktreeTest, KeepMessageAndBranchAreChecked) {
    write(worktree / "a", "a\n");
    EXPECT_EQ(keep_worktree_commit(worktree, root, "fix", std::string(501, 'm')).error(), UntrustedGitError::invalid);
    EXPECT_EQ(keep_worktree_commit(worktree, root, "fix", " \n\t ").error(), UntrustedGitError::invalid);
    EXPECT_EQ(keep_worktree_commit(worktree, root, "fix", "a\tb").error(), UntrustedGitError::invalid);
    EXPECT_EQ(keep_worktree_commit(worktree, root, "-fix", "ok").error(), UntrustedGitError::invalid);
    EXPECT_EQ(keep_worktree_commit(worktree, root, "main", "ok").error(), UntrustedGitError::catalog_mismatch);
    EXPECT_EQ(keep_worktree_commit(root, root, "fix", "ok").error(), UntrustedGitError::git_untrusted);
    EXPECT_TRUE(keep_worktree_commit(worktree, root, "fix", "  " + std::string(500, 'm') + "  ").value());
    EXPECT_TRUE(scratch_folders().empty());
}

// A keep cut short by its deadline while git streams a 64 GiB sparse file into a pack
// leaves no temporary file of its git runs in the user's object store, and the branch
// where it was.
TEST_F(WorktreeTest, AKeepCutShortLeavesNoTemporaryFiles) {
    write(worktree / "small.txt", "s\n");
    const fs::path huge = worktree / "huge.bin";
    {
        base::UniqueFd fd(::open(huge.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd);
        ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(std::uint64_t{64} << 30)), 0);
    }
    auto temporaries = [&] {
        std::vector<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(root / ".git/objects"))
            if (entry.path().filename().string().starts_with("tmp_")) found.push_back(entry.path().string());
        return found;
    };
    {
        GitDeadlineScope scope(std::make_shared<GitDeadline>(std::chrono::milliseconds(1500)));
        EXPECT_FALSE(keep_worktree_commit(worktree, root, "fix", "keep it"));
    }
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
    EXPECT_EQ(git(root, {"rev-parse", "fix"}), base);
    // A temporary file another git holds open while it writes is left alone.
    base::UniqueFd held(::open((root / ".git/objects/pack/tmp_pack_theirs").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(held);
    {
        GitDeadlineScope scope(std::make_shared<GitDeadline>(std::chrono::milliseconds(1500)));
        EXPECT_FALSE(keep_worktree_commit(worktree, root, "fix", "keep it"));
    }
    EXPECT_EQ(temporaries(), std::vector<std::string>{(root / ".git/objects/pack/tmp_pack_theirs").string()});
}

TEST_F(WorktreeTest, KeepCommitsEverythingButLinksLeadingOutside) {
    EXPECT_FALSE(keep_worktree_commit(worktree, root, "fix", "nothing").value());
    EXPECT_EQ(git(root, {"rev-parse", "fix"}), base);
    write(worktree / "new.txt", "n\n");
    write(worktree / "README", "changed\n");
    write(worktree / "sub" / "deep.txt", "d\n");
    fs::create_symlink("/etc", worktree / "escape");
    fs::create_symlink("new.txt", worktree / "inside");
    write(worktree / ".gitignore", "*.log\n");
    write(worktree / "x.log", "ignored\n");
    ASSERT_TRUE(keep_worktree_commit(worktree, root, "fix", " Keep the fix ").value());
    EXPECT_EQ(git(root, {"log", "-1", "--format=%s%n%an <%ae>", "fix"}), "Keep the fix\nSandbox User <sandbox@example.invalid>");
    std::string files = git(root, {"ls-tree", "-r", "--name-only", "fix"});
    EXPECT_EQ(files, ".gitignore\nREADME\ninside\nnew.txt\nsub/deep.txt");
    EXPECT_EQ(git(worktree, {"status", "--porcelain"}), "?? escape");
    EXPECT_NE(git(root, {"reflog", "show", "--format=%gs", "fix"}).find("commit: Keep the fix"), std::string::npos);
    EXPECT_TRUE(scratch_folders().empty());
}

// Another git holding the branch's ref lock: the branch cannot be moved, so the keep fails,
// and the branch and the other program's lock stay as they were.
TEST_F(WorktreeTest, KeepFailsWhileAnotherGitHoldsTheBranchsLock) {
    write(worktree / "new.txt", "n\n");
    const fs::path lock = root / ".git" / "refs" / "heads" / "fix.lock";
    write(lock, "held\n");
    auto kept = keep_worktree_commit(worktree, root, "fix", "Keep it");
    ASSERT_FALSE(kept) << "answered kept with the branch locked";
    EXPECT_EQ(kept.error(), UntrustedGitError::git_failed);
    EXPECT_EQ(git(root, {"rev-parse", "fix"}), base);
    EXPECT_EQ(support::read_file(lock), "held\n");
    EXPECT_TRUE(scratch_folders().empty());
}

TEST_F(WorktreeTest, CollectListsTrackedThenNewFilesWithBoundedPatch) {
    write(worktree / "README", "hello\nmore\n");
    write(worktree / "b.bin", std::string("\0\1\2", 3));
    for (int i = 0; i < 450; ++i) write(worktree / "n" / ("f" + std::to_string(1000 + i)), "x\n");
    fs::create_symlink("/etc", worktree / "escape");
    auto changes = collect_worktree_changes(worktree, base);
    ASSERT_TRUE(changes);
    ASSERT_EQ(changes->files.size(), 400u);
    EXPECT_EQ(changes->files[0], (WorktreeFileChange{"README", 1, 0}));
    EXPECT_EQ(changes->files[1], (WorktreeFileChange{"b.bin", 0, 0}));
    EXPECT_EQ(changes->files[2], (WorktreeFileChange{"n/f1000", 1, 0}));
    EXPECT_FALSE(changes->truncated);
    EXPECT_NE(changes->patch.find("+more"), std::string::npos);
    // b.bin and n/f1000 to n/f1398 are the 400 new files diffed; the rest are not.
    EXPECT_NE(changes->patch.find("n/f1398"), std::string::npos);
    EXPECT_EQ(changes->patch.find("n/f1399"), std::string::npos);
    EXPECT_EQ(changes->patch.find("escape"), std::string::npos);
    EXPECT_TRUE(scratch_folders().empty());
}

TEST_F(WorktreeTest, PatchIsCutBeforeASplitCharacter) {
    // The new file's patch starts after a fixed header; pad it so that byte 262,144 of
    // the patch falls inside a three-byte character.
    write(worktree / "p", "x\n");
    auto probe = collect_worktree_changes(worktree, base).value();
    size_t header = probe.patch.find("+x");
    ASSERT_NE(header, std::string::npos);
    std::string line(kMaxPatchBytes - header - 2, 'a');
    write(worktree / "p", line + "\xe2\x82\xac tail\n");  // "+" then the line: the euro sign spans 262,143..262,145
    auto changes = collect_worktree_changes(worktree, base).value();
    EXPECT_TRUE(changes.truncated);
    EXPECT_EQ(changes.patch.size(), kMaxPatchBytes - 1);
    EXPECT_EQ(changes.files.at(0), (WorktreeFileChange{"p", 1, 0}));
}

TEST_F(WorktreeTest, TrackedPatchThatIsNotUtf8Fails) {
    write(root / "bin", "\xff\xfe\n");
    sandbox.commit_file(worktree, "bin", "\xff\xfe\n");
    write(worktree / "bin", "\xff\xfd\n");
    std::string tip = git(worktree, {"rev-parse", "HEAD"});
    EXPECT_EQ(collect_worktree_changes(worktree, tip).error(), UntrustedGitError::git_failed);
}

// Counts and patch come from one diff run split after its count records: awkward names
// (spaces, tabs, line feeds, quotes, non-ASCII), a binary file, a deletion, a mode change
// and a patch far beyond the cap, full of multi-byte characters, must give exactly what the
// two separate runs give, and every path comes back as the bytes git has, never quoted.
TEST_F(WorktreeTest, TrackedCountsAndPatchMatchSeparateRuns) {
    const std::vector<std::string> names = {"a b.txt", "tab\tname", "new\nline", "q\"uote", "\xc3\xa9t\xc3\xa9", " lead"};
    std::string body, changed;
    for (int i = 0; i < 8000; ++i) {
        body += "ligne \xc3\xa9t\xc3\xa9 \xe2\x82\xac " + std::to_string(i) + "\n";
        changed += "l\xc3\xadnea \xe2\x82\xac\xe2\x82\xac " + std::to_string(i) + "\n";
    }
    for (const auto& name : names) write(worktree / name, "one\ntwo\n");
    write(worktree / "big.txt", body);
    write(worktree / "bin.dat", std::string("\0\1", 2));
    write(worktree / "gone", "x\n");
    write(worktree / "mode.sh", "echo\n");
    std::string tip = commit_all(worktree, "tricky");
    for (const auto& name : names) write(worktree / name, "one\nthree\n");
    write(worktree / "big.txt", changed);
    write(worktree / "bin.dat", std::string("\0\2", 2));
    fs::remove(worktree / "gone");
    fs::permissions(worktree / "mode.sh", fs::perms::owner_exec, fs::perm_options::add);

    auto by_hand = [&](std::vector<std::string> args) {
        std::vector<std::string> all = {"-c", "core.quotepath=off", "diff", "--no-renames"};
        all.insert(all.end(), args.begin(), args.end());
        all.insert(all.end(), {tip, "--"});
        auto run = sandbox.git(worktree, all);
        EXPECT_EQ(run.status, 0);
        return run.out;
    };
    std::vector<WorktreeFileChange> counts = parse_numstat_records(by_hand({"--numstat", "-z"}));
    std::string patch = by_hand({"--no-color"});
    ASSERT_EQ(counts.size(), names.size() + 4);
    ASSERT_GT(patch.size(), kMaxPatchBytes);

    auto changes = collect_worktree_changes(worktree, tip);
    ASSERT_TRUE(changes);
    EXPECT_EQ(changes->files, counts);
    std::vector<std::string> paths;
    for (const auto& file : changes->files) paths.push_back(file.path);
    for (const auto& name : names) EXPECT_NE(std::find(paths.begin(), paths.end(), name), paths.end()) << name;
    EXPECT_TRUE(changes->truncated);
    EXPECT_EQ(changes->patch, base::cut_utf8_bytes(patch, kMaxPatchBytes));
    EXPECT_TRUE(scratch_folders().empty());
}

// With plain names the counts come from the patch of the one diff (its hunks' "+" and "-"
// lines) and not from a second comparison of the contents: they must be numstat's all the
// same, for lines that look like patch headers, no final newline, a binary file, a
// deletion, a mode change alone and a file emptied; two git runs in all on a warm scratch.
TEST_F(WorktreeTest, TrackedCountsFromThePatchMatchNumstat) {
    const std::string looks_like_headers = "--- a/x\n+++ b/x\n@@ -1 +1 @@\ndiff --git a/x b/x\n-minus\n+plus\n";
    write(worktree / "headers.txt", "keep\n");
    write(worktree / "final.txt", "one\ntwo\n");
    write(worktree / "bin.dat", std::string("\0\1", 2));
    write(worktree / "gone.txt", "a\nb\nc\n");
    write(worktree / "mode.sh", "echo\n");
    write(worktree / "emptied.txt", "x\ny\n");
    write(worktree / "many.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13\n14\n15\n16\n17\n18\n19\n20\n");
    const std::string tip = commit_all(worktree, "plain");
    write(worktree / "headers.txt", looks_like_headers + "keep\n" + looks_like_headers);
    write(worktree / "final.txt", "one\ntwo changed");
    write(worktree / "bin.dat", std::string("\0\2", 2));
    fs::remove(worktree / "gone.txt");
    fs::permissions(worktree / "mode.sh", fs::perms::owner_exec, fs::perm_options::add);
    write(worktree / "emptied.txt", "");
    write(worktree / "many.txt", "1\n2\nthree\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13\n14\n15\n16\n17\neighteen\n19\n20\n21\n");
    auto numstat = sandbox.git(worktree, {"diff", "--no-renames", "--numstat", "-z", tip, "--"});
    ASSERT_EQ(numstat.status, 0);
    const std::vector<WorktreeFileChange> counts = parse_numstat_records(numstat.out);
    ASSERT_EQ(counts.size(), 7u);
    const std::string patch = sandbox.git(worktree, {"diff", "--no-renames", "--no-color", tip, "--"}).out;

    support::CountingGit counting(sandbox.git_path());
    use_git_executable(counting.program());
    ASSERT_TRUE(collect_worktree_changes(worktree, tip));
    counting.take();
    auto changes = collect_worktree_changes(worktree, tip);
    const std::vector<std::string> runs = counting.take();
    use_git_executable(sandbox.git_path());
    ASSERT_TRUE(changes);
    EXPECT_EQ(changes->files, counts);
    EXPECT_EQ(changes->patch, patch);
    EXPECT_EQ(runs.size(), 2u) << ::testing::PrintToString(runs);
    EXPECT_EQ(std::count_if(runs.begin(), runs.end(), [](const std::string& run) {
                  return run.find("--numstat") != std::string::npos;
              }), 0) << ::testing::PrintToString(runs);
}

// New files are diffed in one run, which must give byte for byte what one diff of the null
// device against each file gives: text, no final newline, empty, binary, executable, a link
// inside, CRLF under a text attribute, bytes that are not UTF-8, and names that sort, glob
// or parse awkwardly.
TEST_F(WorktreeTest, NewFilesMatchOneDiffEachAgainstTheNullDevice) {
    write(worktree / ".gitattributes", "crlf.txt text\n");
    std::string tip = commit_all(worktree, "attributes");
    const std::vector<std::pair<std::string, std::string>> files = {
        {"text.txt", "one\ntwo\n"},       {"no-final", "no final newline"},   {"empty", ""},
        {"bin.dat", std::string("\0\1\2", 3)}, {"crlf.txt", "a\r\nb\r\n"},      {"latin1", "caf\xe9\n"},
        {"a.txt", "a\n"},                  {"a/b", "nested\n"},               {"a-c", "dash\n"},
        {"[a].txt", "glob\n"},             {"-dash", "option-like\n"},        {"new\nline", "x\n"},
        {"exe.sh", "#!/bin/sh\n"}};
    for (const auto& [name, content] : files) write(worktree / name, content);
    fs::permissions(worktree / "exe.sh", fs::perms::owner_exec, fs::perm_options::add);
    fs::create_symlink("text.txt", worktree / "link");

    std::string listing = git(worktree, {"ls-files", "--others", "--exclude-standard", "-z"});
    std::vector<WorktreeFileChange> counts;
    std::string patch;
    for (auto path : split_nul_pieces(listing)) {
        std::vector<std::string> args = {"-c", "core.quotepath=off", "diff", "--no-color", "--no-ext-diff",
                                         "--no-textconv", "--no-index", "--", "/dev/null", std::string(path)};
        patch += base::utf8_lossy(sandbox.git(worktree, args).out);
        args.insert(args.begin() + 7, "--numstat");
        std::string numstat = sandbox.git(worktree, args).out;
        counts.push_back({std::string(path), parse_u32(numstat.substr(0, numstat.find('\t'))).value_or(0), 0});
    }
    ASSERT_EQ(counts.size(), files.size() + 1);

    auto changes = collect_worktree_changes(worktree, tip);
    ASSERT_TRUE(changes);
    EXPECT_EQ(changes->files, counts);
    EXPECT_EQ(changes->patch, patch);
    EXPECT_FALSE(changes->truncated);
    EXPECT_TRUE(scratch_folders().empty());
}

// On a warm scratch, tracked and new files come from one diff once the new files are
// marked: the listing, the marking and the diff, three git runs in all (two with no new
// file). A new file at a path the base holds (deleted since, then made again) does not show
// as a new file of its own in that diff: the collection then asks the two diffs apart and
// answers as they do, with the deletion among the tracked changes and the file among the new.
TEST_F(WorktreeTest, TrackedAndNewFilesInOneDiffUnlessAPathIsBoth) {
    support::CountingGit counting(sandbox.git_path());
    write(worktree / "README", "hello\nmore\n");
    write(worktree / "n1", "one\n");
    write(worktree / "n2", "two\nlines\n");
    use_git_executable(counting.program());
    ASSERT_TRUE(collect_worktree_changes(worktree, base));
    counting.take();
    auto changes = collect_worktree_changes(worktree, base);
    EXPECT_EQ(counting.take().size(), 3u);
    ASSERT_TRUE(changes);
    EXPECT_EQ(changes->files, (std::vector<WorktreeFileChange>{{"README", 1, 0}, {"n1", 1, 0}, {"n2", 2, 0}}));
    const size_t readme = changes->patch.find("diff --git a/README b/README\n"),
                 n1 = changes->patch.find("diff --git a/n1 b/n1\nnew file mode 100644\n"),
                 n2 = changes->patch.find("diff --git a/n2 b/n2\nnew file mode 100644\n");
    EXPECT_TRUE(readme == 0 && n1 != std::string::npos && n2 != std::string::npos && readme < n1 && n1 < n2)
        << changes->patch;
    fs::remove(worktree / "n1");
    fs::remove(worktree / "n2");
    write(worktree / "README", "hello\n");
    ASSERT_TRUE(collect_worktree_changes(worktree, base));
    counting.take();
    EXPECT_TRUE(collect_worktree_changes(worktree, base)->files.empty());
    EXPECT_EQ(counting.take().size(), 2u);

    write(worktree / "old", "old\n");
    const std::string with_old = commit_all(worktree, "old");
    git(worktree, {"rm", "-q", "old"});
    commit_all(worktree, "no old");
    write(worktree / "old", "old\nagain\n");
    changes = collect_worktree_changes(worktree, with_old);
    use_git_executable(sandbox.git_path());
    ASSERT_TRUE(changes);
    EXPECT_EQ(changes->files, (std::vector<WorktreeFileChange>{{"old", 0, 1}, {"old", 2, 0}}));
    EXPECT_NE(changes->patch.find("deleted file mode"), std::string::npos) << changes->patch;
    EXPECT_NE(changes->patch.find("new file mode"), std::string::npos) << changes->patch;
    EXPECT_TRUE(scratch_folders().empty());
}

// A new file is measured before git reads it: one past the byte budget (here a 16 GiB
// sparse file, which takes no disk space) is listed without counts or patch, git never
// opens it, and the files after it are collected as usual.
TEST_F(WorktreeTest, NewFilePastTheByteBudgetIsListedWithoutGitReadingIt) {
    write(worktree / "a-before.txt", "before\n");
    write(worktree / "huge.bin", "");
    fs::resize_file(worktree / "huge.bin", uint64_t{16} << 30);
    write(worktree / "z-after.txt", "after\n");
    // Reading it all would take far longer than this.
    use_git_run_deadline(std::chrono::seconds(20));
    auto changes = collect_worktree_changes(worktree, base);
    use_git_run_deadline(kDefaultGitRunDeadline);
    ASSERT_TRUE(changes);
    EXPECT_EQ(changes->files, (std::vector<WorktreeFileChange>{
                                  {"a-before.txt", 1, 0}, {"huge.bin", 0, 0}, {"z-after.txt", 1, 0}}));
    EXPECT_EQ(changes->patch.find("huge.bin"), std::string::npos);
    EXPECT_NE(changes->patch.find("+after"), std::string::npos);
    EXPECT_FALSE(changes->truncated);
}

TEST_F(WorktreeTest, RemovalChecks) {
    std::vector<std::string> removed;
    RemoveCataloguedWorktree remover = [&](const fs::path&, const fs::path& wt, const fs::path& repo_root, std::string_view,
                                           bool discard) -> GitResult<void> {
        if (!fs::exists(wt)) return {};
        auto args = std::vector<std::string>{"worktree", "remove"};
        if (discard) args.push_back("--force");
        args.push_back(wt.string());
        if (sandbox.git(repo_root, args).status != 0) return base::fail(UntrustedGitError::preserved_partial);
        removed.push_back(wt.string());
        return {};
    };
    ResolutionWorktree resolution{worktree, root, "fix", "ws_1"};
    write(worktree / "untracked", "u\n");
    EXPECT_EQ(check_removal_safe("/catalog", resolution, false, remover).value(), RemovalVerdict::unkept_changes);
    EXPECT_TRUE(fs::exists(worktree));
    fs::remove(worktree / "untracked");
    sandbox.commit_file(worktree, "work", "w\n");
    EXPECT_EQ(check_removal_safe("/catalog", resolution, false, remover).value(), RemovalVerdict::not_brought_in);
    git(worktree, {"checkout", "-q", "-b", "other"});
    EXPECT_EQ(check_removal_safe("/catalog", resolution, false, remover).value(), RemovalVerdict::worktree_moved);
    git(worktree, {"checkout", "-q", "fix"});
    EXPECT_EQ(check_removal_safe("/catalog", resolution, true, remover).value(), RemovalVerdict::removed);
    EXPECT_FALSE(fs::exists(worktree));
    EXPECT_FALSE(local_branch_exists(root, "fix"));
    // A resolution whose branch and worktree are gone: the catalog removal decides.
    EXPECT_EQ(check_removal_safe("/catalog", resolution, false, remover).value(), RemovalVerdict::removed);
    EXPECT_EQ(removed.size(), 1u);
    EXPECT_TRUE(scratch_folders().empty());
}


// A lock file in the user's repository that another run left (git's own packed-refs.lock)
// makes "branch -D" fail: under discard that is a failed removal, not a fix never brought
// in, and the lock is never deleted by us. Once it is gone, the removal ends.
TEST_F(WorktreeTest, ABranchDeletionThatFailsUnderDiscardIsAFailure) {
    RemoveCataloguedWorktree remover = [&](const fs::path&, const fs::path& wt, const fs::path& repo_root,
                                           std::string_view, bool) -> GitResult<void> {
        if (fs::exists(wt) && sandbox.git(repo_root, {"worktree", "remove", "--force", wt.string()}).status != 0)
            return base::fail(UntrustedGitError::preserved_partial);
        return {};
    };
    git(root, {"pack-refs", "--all"});
    const fs::path lock = root / ".git" / "packed-refs.lock";
    write(lock, "another run's\n");
    ResolutionWorktree resolution{worktree, root, "fix", "ws_1"};
    auto refused = check_removal_safe("/catalog", resolution, true, remover);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), UntrustedGitError::git_failed);
    EXPECT_TRUE(local_branch_exists(root, "fix"));
    EXPECT_EQ(base::read_file_bounded(lock, 100, base::FollowLinks::No).value_or(""), "another run's\n");
    fs::remove(lock);
    EXPECT_EQ(check_removal_safe("/catalog", resolution, true, remover).value(), RemovalVerdict::removed);
    EXPECT_FALSE(local_branch_exists(root, "fix"));
}

}  // namespace
}  // namespace zorva::git
