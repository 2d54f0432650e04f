// The worktree delta capture against real git in sandbox repositories. Every capture runs
// with the temporary folder pointed at a private one that must be empty afterwards, and
// with umask 000, so scratch folders and their removal are seen whatever the outcome.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/counting_git.hpp"
#include "support/git_sandbox.hpp"
#include "support/temp_dir.hpp"
#include "zorva/git/command.hpp"
#include "zorva/lane_receipts/digest.hpp"
#include "zorva/tirzo_lanes/capture.hpp"

namespace {
namespace fs = std::filesystem;
using lane_receipts::bare_hash_text;
using lane_receipts::worktree_diff_digest;
using tirzo_lanes::capture_worktree_delta;

// Written out instead of computed with worktree_diff_digest, so a change in how the digest is
// formed fails here even if both sides of the other comparisons change together.
const std::string kEmptyWorktree = "sha256:529a86fccb63ee8b0f205aca38f81bb982cc9ee8f740e0e9f3a7d3bfc964c00e";

// The umask and TMPDIR belong to the whole process, so these tests must not share it with others
// running at the same time. The members are set up before the constructor moves TMPDIR, which
// keeps the private folder from being created inside itself, and the repository is made under the
// old umask.
struct Capture : ::testing::Test {
    support::GitSandbox git;
    support::TempDir tmp{"zorva-capture-tmp"};
    fs::path repo = git.init_repo("repo");
    mode_t old_umask = ::umask(0);
    // Copied into a string because the pointer from getenv may not survive the setenv in the
    // constructor.
    std::string old_tmpdir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";

    Capture() { ::setenv("TMPDIR", tmp.path().c_str(), 1); }
    ~Capture() override {
        ::umask(old_umask);
        // An empty saved value stands for a variable that was not set, so it is removed rather
        // than set to nothing.
        if (old_tmpdir.empty())
            ::unsetenv("TMPDIR");
        else
            ::setenv("TMPDIR", old_tmpdir.c_str(), 1);
    }

    // The leftover check runs on each call, also when no digest comes back. Whatever else a test
    // puts on disk must therefore stay outside tmp.
    std::optional<std::string> capture() {
        auto digest = capture_worktree_delta(repo);
        EXPECT_TRUE(support::sorted_entries(tmp.path()).empty()) << "a scratch folder was left behind";
        return digest;
    }
    // The stream is a temporary, so the file is closed and complete when the statement ends and
    // git can read it at once.
    void write(const std::string& relative, const std::string& content) {
        fs::create_directories((repo / relative).parent_path());
        std::ofstream(repo / relative, std::ios::binary) << content;
    }
    void commit_base() { git.commit_file(repo, "base.txt", "base\n", "base"); }
};

// The fixture's repository has no commit yet, so there is no HEAD to compare the folder with.
TEST_F(Capture, HeadWithoutCommitGivesNothing) { EXPECT_EQ(capture(), std::nullopt); }

// A warm capture (the checkout's facts kept, its index copy checked before) runs only the
// questions the delta itself needs.
TEST_F(Capture, AWarmCaptureAsksOnlyTheDeltasOwnQuestions) {
    commit_base();
    write("base.txt", "changed\n");
    write("new.txt", "new\n");
    // The counting git's own folder goes outside the private temporary folder.
    ::setenv("TMPDIR", old_tmpdir.empty() ? "/tmp" : old_tmpdir.c_str(), 1);
    support::CountingGit counting(git.git_path());
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    // Replaces the git used by the whole process, so both captures below go through the counting
    // program.
    zorva::git::use_git_executable(counting.program());
    const auto cold = capture();
    // Throws away the runs of the cold capture, leaving only those of the warm one to be counted.
    counting.take();
    const auto warm = capture();
    const std::vector<std::string> runs = counting.take();
    // Put back before the counting program goes out of scope, so later captures do not call a
    // program that is gone.
    zorva::git::use_git_executable(git.git_path());
    // Checks cold for a value as well, since two failed captures would also compare equal.
    EXPECT_TRUE(cold && cold == warm);
    EXPECT_EQ(runs.size(), 2u) << ::testing::PrintToString(runs);
}

TEST_F(Capture, CleanFolderAndAnEmptyUntrackedFile) {
    commit_base();
    EXPECT_EQ(capture(), kEmptyWorktree);
    write("empty", "");
    // A file without content still adds an entry, its name with the hash of no bytes, so the
    // digest differs from that of a clean folder.
    EXPECT_EQ(capture(), worktree_diff_digest("", {{"empty", bare_hash_text("")}}));
}

TEST_F(Capture, IgnoredByEveryExcludeSource) {
    write(".gitignore", "by-gitignore\n");
    // Committed, because an untracked .gitignore would itself be part of the delta.
    git.commit_file(repo, ".gitignore", "by-gitignore\n", "ignore");
    std::ofstream(repo / ".git/info/exclude") << "by-info-exclude\n";
    // This is where git looks for a user's ignore file by default, so the pattern counts only if
    // the capture's git runs with the sandbox's home.
    fs::create_directories(git.home() / ".config/git");
    std::ofstream(git.home() / ".config/git/ignore") << "by-global\n";
    // Each file is covered by one source alone, so missing any of the three would change the
    // digest.
    for (const char* name : {"by-gitignore", "by-info-exclude", "by-global"}) write(name, "x");
    EXPECT_EQ(capture(), kEmptyWorktree);
    write("kept", "x");
    EXPECT_EQ(capture(), worktree_diff_digest("", {{"kept", bare_hash_text("x")}}));
}

TEST_F(Capture, LinksAreHashedAsTheirTargetText) {
    commit_base();
    fs::create_directories(repo / "folder");
    write("folder/inside", "deep");
    // The folder is committed so that only the link to it is untracked.
    git.git_ok(repo, {"add", "folder"});
    git.git_ok(repo, {"commit", "-qm", "folder"});
    ::symlink("nowhere/at\xff" "all", (repo / "dangling").c_str());
    ::symlink("folder", (repo / "to-folder").c_str());
    ::symlink(tmp.path().c_str(), (repo / "-outside").c_str());
    // No link is followed: one has no target, one leads to a folder and one leaves the repository.
    // The byte \xff in a target is hashed as the replacement character, EF BF BD, so an
    // undecodable target does not stop the capture.
    EXPECT_EQ(capture(), worktree_diff_digest("", {{"dangling", bare_hash_text("nowhere/at\xef\xbf\xbd" "all")},
                                                   {"to-folder", bare_hash_text("folder")},
                                                   {"-outside", bare_hash_text(tmp.path().string())}}));
}

TEST_F(Capture, HostileNames) {
    commit_base();
    write("-n", "dash");
    // Git quotes and escapes such a name in its ordinary listings; the expected entry has the raw
    // name.
    write("line\nbreak \"quoted\"", "q");
    write("\xc3\xa9t\xc3\xa9", "utf8");
    EXPECT_EQ(capture(), worktree_diff_digest("", {{"-n", bare_hash_text("dash")},
                                                   {"line\nbreak \"quoted\"", bare_hash_text("q")},
                                                   {"\xc3\xa9t\xc3\xa9", bare_hash_text("utf8")}}));
    // Unlike a link's target, a name that is not valid UTF-8 is not repaired. This one file costs
    // the whole capture its digest, although the other three are still fine.
    write("bad\xff", "x");
    EXPECT_EQ(capture(), std::nullopt);
}

TEST_F(Capture, StagedNewFileIsInTheDiff) {
    commit_base();
    write("base.txt", "changed\n");
    // The NUL makes git treat the file as binary, so its content is in the diff only because of
    // --binary.
    write("staged.bin", std::string("a\0b", 3));
    git.git_ok(repo, {"add", "staged.bin"});
    support::GitRun diff = git.git(repo, {"diff", "--binary", "--no-color", "--no-ext-diff", "--no-textconv", "HEAD"});
    ASSERT_EQ(diff.status, 0);
    ASSERT_NE(diff.out.find("staged.bin"), std::string::npos);
    // The untracked list is empty: once staged, the file counts through the diff and must not be
    // listed a second time.
    EXPECT_EQ(capture(), worktree_diff_digest(diff.out, {}));
}

TEST_F(Capture, UntrackedBytesUpToExactly256MiB) {
    commit_base();
    // Setting the length without writing gives files that take almost no disk space. An ASSERT in
    // here leaves only the lambda, not the test.
    auto sparse = [&](const std::string& name, off_t size) {
        int fd = ::open((repo / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
    };
    constexpr off_t kHalf = off_t{128} << 20;
    sparse("a", kHalf);
    sparse("b", kHalf);
    EXPECT_TRUE(capture().has_value());
    // The two halves make 268,435,456 bytes, which is still accepted. This one byte goes over, so
    // the limit is on the sum of the files and includes its exact value.
    sparse("c", 1);
    EXPECT_EQ(capture(), std::nullopt);
}

// The agent keeps working while we capture: right after git lists the untracked files, a
// wrapper around git swaps one of them for a FIFO (which must not block the read) or
// deletes it. Either way there is no digest.
struct RacingCapture : Capture {
    std::optional<fs::path> real_git = zorva::git::git_executable();
    // Beside the private folder, not in it, since capture() expects that folder to be empty.
    fs::path wrapper = tmp.path().parent_path() / (tmp.path().filename().string() + "-git");

    void race(const std::string& action) {
        ASSERT_TRUE(real_git);
        // The real git runs first, so its listing still names the file; the swap follows, and
        // git's own status is returned so the capture sees a normal run. Other git calls lack the
        // --others argument and pass through untouched.
        std::ofstream(wrapper) << "#!/bin/sh\n\"" << real_git->string() << "\" \"$@\"\nstatus=$?\n"
                               << "case \" $* \" in *\" --others \"*) rm -f '" << (repo / "racy").string() << "'; "
                               << action << ";; esac\nexit $status\n";
        fs::permissions(wrapper, fs::perms::owner_all);
        zorva::git::use_git_executable(wrapper);
    }
    // Runs before the base destructor. Git is restored before the wrapper is deleted, so the
    // process is never left pointing at a missing program.
    ~RacingCapture() override {
        zorva::git::use_git_executable(real_git);
        fs::remove(wrapper);
    }
};

TEST_F(RacingCapture, FifoGivesNoDigestAndNoHang) {
    commit_base();
    write("racy", "was a file");
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    race("mkfifo '" + (repo / "racy").string() + "'");
    EXPECT_EQ(capture(), std::nullopt);
    // Without the race the same folder digests.
    zorva::git::use_git_executable(real_git);
    // The FIFO has to go first: opening it for writing would block, as nobody reads it.
    fs::remove(repo / "racy");
    write("racy", "was a file");
    EXPECT_EQ(capture(), worktree_diff_digest("", {{"racy", bare_hash_text("was a file")}}));
}

TEST_F(RacingCapture, FileDeletedBetweenListingAndReadGivesNoDigest) {
    commit_base();
    write("racy", "soon gone");
    // The wrapper has already removed the file, so the action has nothing left to do.
    race("true");
    EXPECT_EQ(capture(), std::nullopt);
}

TEST_F(Capture, FifoThatGitDoesNotListChangesNothing) {
    commit_base();
    ASSERT_EQ(::mkfifo((repo / "pipe").c_str(), 0666), 0);
    EXPECT_EQ(capture(), kEmptyWorktree);
}

// A large tracked change is hashed as git writes it: our memory does not grow with it.
TEST_F(Capture, LargeTrackedChangeInBoundedMemory) {
    // Committed empty, so the whole later content is the change.
    git.commit_file(repo, "big.txt", "", "empty");
    {
        std::string line = std::string(99, 'x') + "\n";
        std::string block;
        // 10,000 lines of 100 bytes make a block of one million bytes, written 300 times below.
        for (int i = 0; i < 10'000; ++i) block += line;
        std::ofstream out(repo / "big.txt", std::ios::binary);
        for (int i = 0; i < 300; ++i) out << block;  // 300 MB
    }
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    auto digest = capture();
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    EXPECT_TRUE(digest.has_value());
    // On Linux ru_maxrss is in kilobytes, so this allows 64 MiB of growth for a 300 MB change.
    // RUSAGE_SELF leaves out the git child processes.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "kilobytes of peak growth";
    fs::remove(repo / "big.txt");
}

}  // namespace
