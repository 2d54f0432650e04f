#include "zorva/git/scratch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "git_test_util.hpp"
#include "zorva/base/checkout_deadline.hpp"
#include "support/temp_dir.hpp"

namespace zorva::git {
namespace {

using testing::write;
namespace fs = std::filesystem;

class ScratchTest : public testing::GitTest {};

// Folders kept, as the program asks for at start-up.
class KeptScratchTest : public ScratchTest {
protected:
    KeptScratchTest() { keep_scratch_folders(); }
};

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

// The first question about a checkout asks it once (all facts in one rev-parse) and
// checks the index copy once; the next asks git nothing while nothing changed.
TEST_F(ScratchTest, KeptFactsSpareTheSetupRuns) {
    fs::path root = repo();
    support::CountingGit counting(sandbox.git_path());
    use_git_executable(counting.program());
    ASSERT_TRUE(create_scratch_repository(root));
    std::vector<std::string> first = counting.take();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(std::count_if(first.begin(), first.end(), [](const std::string& run) {
                  return run.find("rev-parse") != std::string::npos;
              }), 1);
    auto again = create_scratch_repository(root);
    ASSERT_TRUE(again);
    EXPECT_EQ(counting.take(), std::vector<std::string>{});
    EXPECT_EQ(again->head_commit(), git(root, {"rev-parse", "HEAD"}));
    EXPECT_EQ(*run_git_in_scratch(*again, {"status", "--porcelain"}), "");
    counting.take();
    // HEAD's commit is known too while it is named directly.
    EXPECT_EQ(read_head_commit(root).value(), again->head_commit());
    EXPECT_EQ(counting.take(), std::vector<std::string>{});
    use_git_executable(sandbox.git_path());
}

using MakeScratch = GitResult<ScratchRepository> (*)(const fs::path&);

// Every change a kept answer rests on is seen at the next question, however little it
// moves the file: same size, same modification time, another checkout at the same path.
// Asked through one-off folders and through the kept folder alike.
class ScratchAnswers : public ScratchTest, public ::testing::WithParamInterface<MakeScratch> {};

TEST_P(ScratchAnswers, KeptFactsNeverAnswerFromAnOldState) {
    const MakeScratch make = GetParam();
    if (make == &kept_scratch_repository) keep_scratch_folders();
    fs::path root = repo();
    sandbox.commit_file(root, "f", "one\n", "second");
    auto head_of = [&](const fs::path& checkout) {
        auto scratch = make(checkout);
        EXPECT_TRUE(scratch);
        return scratch ? scratch->head_commit() : std::string();
    };
    auto status_of = [&](const fs::path& checkout) {
        auto scratch = make(checkout);
        EXPECT_TRUE(scratch);
        return scratch ? run_git_in_scratch(*scratch, {"status", "--porcelain"}).value_or("?") : std::string("?");
    };
    // Rewrites FILE by FN and gives it back its modification time.
    auto keeping_mtime = [](const fs::path& file, auto fn) {
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        fn();
        const timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    };
    const std::string second = git(root, {"rev-parse", "HEAD"});
    const std::string first = git(root, {"rev-parse", "HEAD~1"});
    EXPECT_EQ(head_of(root), second);
    EXPECT_EQ(status_of(root), "");

    // The index: same size, same modification time, other content.
    auto staged_of = [&](const fs::path& checkout) {
        auto scratch = make(checkout);
        EXPECT_TRUE(scratch);
        return scratch ? run_git_in_scratch(*scratch, {"ls-files", "--stage"}).value_or("?") : std::string("?");
    };
    write(root / "n", "one\n");
    git(root, {"add", "n"});
    EXPECT_EQ(staged_of(root), git(root, {"ls-files", "--stage"}) + "\n");
    const auto index_size = fs::file_size(root / ".git" / "index");
    keeping_mtime(root / ".git" / "index", [&] {
        write(root / "n", "two\n");
        git(root, {"add", "n"});
    });
    EXPECT_EQ(fs::file_size(root / ".git" / "index"), index_size);
    EXPECT_EQ(staged_of(root), git(root, {"ls-files", "--stage"}) + "\n");
    EXPECT_EQ(status_of(root), "A  n\n");
    git(root, {"rm", "-q", "--cached", "n"});
    fs::remove(root / "n");
    EXPECT_EQ(status_of(root), "");

    // HEAD moves by a commit, the branch under an unchanged HEAD file, HEAD detached.
    const std::string third = sandbox.commit_file(root, "g", "x\n", "third");
    EXPECT_EQ(head_of(root), git(root, {"rev-parse", "HEAD"}));
    keeping_mtime(root / ".git" / "refs" / "heads" / "main", [&] { git(root, {"update-ref", "refs/heads/main", first}); });
    EXPECT_EQ(read_head_commit(root).value(), first);
    EXPECT_EQ(head_of(root), first);
    write(root / ".git" / "HEAD", second + "\n");
    EXPECT_EQ(read_head_commit(root).value(), second);
    EXPECT_EQ(head_of(root), second);
    write(root / ".git" / "HEAD", "ref: refs/heads/main\n");

    // Packed refs rewritten in place, same size and time.
    git(root, {"pack-refs", "--all"});
    ASSERT_FALSE(fs::exists(root / ".git" / "refs" / "heads" / "main"));
    EXPECT_EQ(head_of(root), first);
    keeping_mtime(root / ".git" / "packed-refs", [&] {
        std::string packed = support::read_file(root / ".git" / "packed-refs");
        for (size_t at = packed.find(first); at != std::string::npos; at = packed.find(first))
            packed.replace(at, first.size(), second);
        write(root / ".git" / "packed-refs", packed);
    });
    EXPECT_EQ(head_of(root), second);

    // Another checkout moved to the same path.
    fs::path other = sandbox.init_repo("other");
    sandbox.commit_file(other, "elsewhere", "e\n", "other");
    const std::string other_head = git(other, {"rev-parse", "HEAD"});
    fs::rename(root, sandbox.root() / "old");
    fs::rename(other, root);
    EXPECT_EQ(head_of(root), other_head);
    write(root / "new", "n\n");
    EXPECT_EQ(status_of(root), "?? new\n");
    EXPECT_TRUE(scratch_folders().empty());
    (void)third;
}

// A split index (core.splitIndex) is read with its shared part, which a linked worktree
// keeps in its own admin folder: a change staged and then taken back out of the checkout's
// file is known to the index alone, and every question sees it. A kept folder serves
// again, holding the shared part beside its index.
TEST_P(ScratchAnswers, ASplitIndexIsCopiedWithItsSharedPart) {
    const MakeScratch make = GetParam();
    if (make == &kept_scratch_repository) keep_scratch_folders();
    fs::path root = repo();
    git(root, {"config", "core.splitIndex", "true"});
    git(root, {"update-index", "--split-index"});
    const fs::path worktree = add_worktree(root, "side");
    for (const fs::path& checkout : {root, worktree}) {
        write(checkout / "README", "staged\n");
        git(checkout, {"add", "README"});
        write(checkout / "README", "hello\n");
        ASSERT_EQ(git(checkout, {"status", "--porcelain"}), "MM README");
        const fs::path printed = git(checkout, {"rev-parse", "--git-path", "index"});
        const fs::path index = printed.is_absolute() ? printed : checkout / printed;
        const auto shared = base::shared_index_name(support::read_file(index));
        ASSERT_TRUE(shared) << checkout;
        ASSERT_TRUE(fs::is_regular_file(index.parent_path() / *shared)) << checkout;
        fs::path first;
        for (int round = 0; round < 3; ++round) {
            auto scratch = make(checkout);
            ASSERT_TRUE(scratch);
            EXPECT_EQ(*run_git_in_scratch(*scratch, {"status", "--porcelain"}), "MM README\n") << checkout << round;
            if (round == 0) first = scratch->git_dir();
            // A kept folder (while folders are kept in this process) serves every round.
            if (first.parent_path() != tmp) {
                EXPECT_EQ(scratch->git_dir(), first) << round;
            }
        }
    }
    EXPECT_EQ(base::shared_index_name(support::read_file(root / ".git" / "config")), std::nullopt);
    EXPECT_TRUE(scratch_folders().empty());
}

INSTANTIATE_TEST_SUITE_P(OneOffAndKept, ScratchAnswers,
                         ::testing::Values(&create_scratch_repository, &kept_scratch_repository),
                         [](const auto& info) { return info.index == 0 ? "OneOff" : "Kept"; });

// The kept folder of a checkout: private (0700, inside a 0700 folder named for this
// process), the same folder from one question to the next, and no git run at all for a
// warm question while the checkout's index stays the file the copy was made from.
TEST_F(KeptScratchTest, AKeptFolderIsPrivateAndServesTheNextQuestion) {
    const mode_t saved = ::umask(0);
    fs::path root = repo();
    support::CountingGit counting(sandbox.git_path());
    use_git_executable(counting.program());
    fs::path first;
    {
        auto scratch = kept_scratch_repository(root);
        ASSERT_TRUE(scratch);
        first = scratch->git_dir();
        EXPECT_EQ(*run_git_in_scratch(*scratch, {"status", "--porcelain"}), "");
    }
    counting.take();
    EXPECT_TRUE(fs::is_directory(first));
    const fs::path run_folder = first.parent_path();
    EXPECT_EQ(run_folder.parent_path(), tmp);
    EXPECT_TRUE(run_folder.filename().string().starts_with("vorlan-scratch-" + std::to_string(::getpid()) + "-"))
        << run_folder;
    for (const fs::path& folder : {run_folder, first}) {
        struct stat st {};
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    }
    // The same folder, not one laid out again under the same name.
    auto inode_of = [](const fs::path& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
    };
    const ino_t folder_inode = inode_of(first), index_inode = inode_of(first / "index");
    {
        auto again = kept_scratch_repository(root);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->git_dir(), first);
        EXPECT_EQ(counting.take(), std::vector<std::string>{});
        EXPECT_EQ(inode_of(first), folder_inode);
        EXPECT_EQ(inode_of(first / "index"), index_inode);
        EXPECT_EQ(again->head_commit(), git(root, {"rev-parse", "HEAD"}));
    }
    // A changed index is copied again and checked once; then it is warm again.
    write(root / "staged", "s\n");
    git(root, {"add", "staged"});
    counting.take();
    for (int round = 0; round < 2; ++round) {
        auto scratch = kept_scratch_repository(root);
        ASSERT_TRUE(scratch);
        EXPECT_EQ(scratch->git_dir(), first);
        EXPECT_EQ(counting.take().size(), round == 0 ? 1u : 0u) << round;
        EXPECT_EQ(*run_git_in_scratch(*scratch, {"status", "--porcelain"}), "A  staged\n");
        counting.take();
    }
    use_git_executable(sandbox.git_path());
    ::umask(saved);
    EXPECT_TRUE(scratch_folders().empty());
    // At exit the process folder goes with every kept folder in it, and later questions
    // get one-off folders.
    remove_kept_scratch_folders();
    EXPECT_FALSE(fs::exists(run_folder));
    auto late = kept_scratch_repository(root);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->git_dir().parent_path(), tmp);
}

// While one question holds the kept folder, another about the same checkout gets a one-off
// folder of its own, which goes with it; the kept one is there for the question after.
TEST_F(KeptScratchTest, ABusyKeptFolderIsNeverShared) {
    fs::path root = repo();
    auto held = kept_scratch_repository(root);
    ASSERT_TRUE(held);
    fs::path other;
    {
        auto second = kept_scratch_repository(root);
        ASSERT_TRUE(second);
        other = second->git_dir();
        EXPECT_NE(other, held->git_dir());
        EXPECT_EQ(scratch_folders().size(), 1u);
    }
    EXPECT_FALSE(fs::exists(other));
    EXPECT_TRUE(scratch_folders().empty());
    const fs::path kept = held->git_dir();
    held = kept_scratch_repository(repo("another"));
    ASSERT_TRUE(held);
    EXPECT_EQ(kept_scratch_repository(root).value().git_dir(), kept);

    // Threads asking about one checkout: each answer right, no folder held by two at once.
    write(root / "untracked", "u\n");
    std::mutex mutex;
    std::set<fs::path> holding;
    std::vector<std::string> wrong;
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 4; ++i) {
                auto scratch = kept_scratch_repository(root);
                if (!scratch) {
                    std::lock_guard lock(mutex);
                    wrong.push_back("no scratch");
                    continue;
                }
                {
                    std::lock_guard lock(mutex);
                    if (!holding.insert(scratch->git_dir()).second) wrong.push_back("shared");
                }
                std::string status = run_git_in_scratch(*scratch, {"status", "--porcelain"}).value_or("?");
                std::lock_guard lock(mutex);
                holding.erase(scratch->git_dir());
                if (status != "?? untracked\n") wrong.push_back(status);
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, std::vector<std::string>{});
    EXPECT_TRUE(scratch_folders().empty());
}

// Whatever a question left in the kept folder (its index marked, objects written, a ref,
// HEAD moved, configuration added) is gone for the next: that one sees the checkout alone.
TEST_F(KeptScratchTest, NothingAQuestionLeavesInAKeptFolderReachesTheNext) {
    fs::path root = repo();
    write(root / "new.txt", "n\n");
    const std::string head = git(root, {"rev-parse", "HEAD"});
    fs::path folder;
    {
        auto scratch = kept_scratch_repository(root);
        ASSERT_TRUE(scratch);
        folder = scratch->git_dir();
        ASSERT_TRUE(run_git_in_scratch(*scratch, {"add", "--intent-to-add", "new.txt"}));
        ASSERT_TRUE(run_git_in_scratch(*scratch, {"config", "core.worktree", "/"}));
        const std::string blob = *run_git_in_scratch(*scratch, {"hash-object", "-w", "new.txt"});
        ASSERT_TRUE(run_git_in_scratch(*scratch, {"update-ref", "refs/heads/left", head}));
        write(folder / "HEAD", "ref: refs/heads/left\n");
        EXPECT_EQ(*run_git_in_scratch(*scratch, {"status", "--porcelain"}), " A new.txt\n");
        (void)blob;
    }
    auto next = kept_scratch_repository(root);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->git_dir().parent_path(), folder.parent_path());
    EXPECT_EQ(*run_git_in_scratch(*next, {"status", "--porcelain"}), "?? new.txt\n");
    EXPECT_EQ(support::read_file(next->git_dir() / "HEAD"), head + "\n");
    EXPECT_EQ(support::read_file(next->git_dir() / "config").size(), 50u);
    EXPECT_FALSE(fs::exists(next->git_dir() / "refs" / "heads" / "left"));
    std::vector<std::string> objects;
    for (const auto& entry : fs::recursive_directory_iterator(next->git_dir() / "objects"))
        objects.push_back(fs::relative(entry.path(), next->git_dir()).string());
    EXPECT_EQ(objects, (std::vector<std::string>{"objects/info", "objects/info/alternates"}));
}

// Rewrites PATH in place (the same inode) with BYTES and gives it back its modification
// time: only the change time tells the new content from the old.
void rewrite_in_place(const fs::path& path, const std::string& bytes) {
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bytes.size())), 0);
    const timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    ASSERT_EQ(after.st_ino, st.st_ino);
}

// What a kept file's status says of it: a warm question that wrote it would move it.
std::string status_mark(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "absent";
    return std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_ctim.tv_sec) +
           "." + std::to_string(st.st_ctim.tv_nsec);
}

// Longer than the timestamp granularity the kept folder allows for, so that what it saw
// last is settled and a warm question goes by the files' status alone.
void wait_until_settled() { std::this_thread::sleep_for(std::chrono::milliseconds(2100)); }

// A warm question writes nothing into the kept folder: every file there is the one the
// first question left, not written again with the same bytes.
TEST_F(KeptScratchTest, AWarmQuestionWritesNothing) {
    fs::path root = repo();
    write(root / ".git" / "info" / "exclude", "*.local\n");
    const auto kept_files = [](const fs::path& folder) {
        std::vector<std::string> marks;
        for (const char* name : {"HEAD", "config", "index", "objects/info/alternates", "info/exclude"})
            marks.push_back(std::string(name) + "=" + status_mark(folder / name));
        return marks;
    };
    fs::path folder;
    std::vector<std::string> first;
    {
        auto scratch = kept_scratch_repository(root);
        ASSERT_TRUE(scratch);
        folder = scratch->git_dir();
        first = kept_files(folder);
    }
    for (int round = 0; round < 3; ++round) {
        if (round == 2) wait_until_settled();
        auto scratch = kept_scratch_repository(root);
        ASSERT_TRUE(scratch);
        EXPECT_EQ(scratch->git_dir(), folder);
        EXPECT_EQ(kept_files(folder), first) << round;
        write(root / "a.local", "x");
        EXPECT_EQ(*run_git_in_scratch(*scratch, {"status", "--porcelain"}), "");
    }
    // A change to what a file holds writes that file alone.
    write(root / ".git" / "info" / "exclude", "*.other\n");
    auto scratch = kept_scratch_repository(root);
    ASSERT_TRUE(scratch);
    std::vector<std::string> now = kept_files(folder);
    EXPECT_NE(now[4], first[4]);
    now[4] = first[4];
    EXPECT_EQ(now, first);
    EXPECT_EQ(*run_git_in_scratch(*scratch, {"status", "--porcelain"}), "?? a.local\n");
}

// Between two questions the checkout's index, HEAD or packed refs change as little as a
// change can: the next answer is the new state's. Each change is made both right after
// the question before (within the timestamp granularity of its look) and once that look
// has settled.
TEST_F(KeptScratchTest, TheNextQuestionSeesTheCheckoutsNewState) {
    fs::path root = repo();
    sandbox.commit_file(root, "f", "one\n", "second");
    const fs::path index = root / ".git" / "index";
    // Two indexes of the same size: "n" staged with either content.
    write(root / "n", "one\n");
    git(root, {"add", "n"});
    const std::string index_one = support::read_file(index);
    write(root / "n", "two\n");
    git(root, {"add", "n"});
    const std::string index_two = support::read_file(index);
    ASSERT_EQ(index_one.size(), index_two.size());
    ASSERT_NE(index_one, index_two);
    auto staged = [&] {
        auto scratch = kept_scratch_repository(root);
        EXPECT_TRUE(scratch);
        return scratch ? run_git_in_scratch(*scratch, {"ls-files", "--stage"}).value_or("?") : std::string("?");
    };
    auto head = [&] {
        auto scratch = kept_scratch_repository(root);
        EXPECT_TRUE(scratch);
        return scratch ? scratch->head_commit() : std::string("?");
    };
    const std::string second = git(root, {"rev-parse", "HEAD"}), first = git(root, {"rev-parse", "HEAD~1"});
    for (const bool settled : {false, true}) {
        SCOPED_TRACE(settled ? "settled" : "fresh");
        // The index rewritten in place, same size, same modification time.
        rewrite_in_place(index, index_one);
        EXPECT_EQ(staged(), git(root, {"ls-files", "--stage"}) + "\n");
        if (settled) wait_until_settled();
        EXPECT_EQ(staged(), git(root, {"ls-files", "--stage"}) + "\n");
        rewrite_in_place(index, index_two);
        EXPECT_EQ(staged(), git(root, {"ls-files", "--stage"}) + "\n");
        EXPECT_NE(staged().find(git(root, {"rev-parse", ":n"})), std::string::npos);

        // HEAD moved: detached at the first commit, then back on the branch.
        git(root, {"update-ref", "refs/heads/main", second});
        git(root, {"symbolic-ref", "HEAD", "refs/heads/main"});
        EXPECT_EQ(head(), second);
        if (settled) wait_until_settled();
        EXPECT_EQ(head(), second);
        write(root / ".git" / "HEAD", first + "\n");
        EXPECT_EQ(head(), first);
        git(root, {"symbolic-ref", "HEAD", "refs/heads/main"});
        EXPECT_EQ(head(), second);

        // The branch packed, the packed refs rewritten in place.
        git(root, {"pack-refs", "--all"});
        ASSERT_FALSE(fs::exists(root / ".git" / "refs" / "heads" / "main"));
        EXPECT_EQ(head(), second);
        if (settled) wait_until_settled();
        EXPECT_EQ(head(), second);
        std::string packed = support::read_file(root / ".git" / "packed-refs");
        for (size_t at = packed.find(second); at != std::string::npos; at = packed.find(second))
            packed.replace(at, second.size(), first);
        rewrite_in_place(root / ".git" / "packed-refs", packed);
        EXPECT_EQ(head(), first);
        EXPECT_EQ(git(root, {"rev-parse", "HEAD"}), first);
    }
    EXPECT_TRUE(scratch_folders().empty());
}

// Whatever changes a kept file between two questions (in place, same size, same time; a
// link; a folder) is seen and undone before git runs: the answer is the checkout's. Each
// change is made right after the question before, and once that question's look settled.
TEST_F(KeptScratchTest, TamperingWithAKeptFileIsNoticed) {
    fs::path other = repo("other");
    sandbox.commit_file(other, "o", "o\n", "other");
    const std::string other_head = git(other, {"rev-parse", "HEAD"});
    const std::string alternates = fs::canonical(other / ".git" / "objects").string();
    // A checkout with an excluded file and "m" staged; its index and one of the same size
    // with "n" staged instead.
    std::string staged_index;
    auto checkout = [&](const std::string& name) {
        fs::path root = repo(name);
        write(root / ".git" / "info" / "exclude", "*.local\n");
        write(root / "a.local", "x");
        write(root / "n", "one\n");
        git(root, {"add", "n"});
        if (staged_index.empty()) staged_index = support::read_file(root / ".git" / "index");
        git(root, {"rm", "-q", "--cached", "n"});
        fs::remove(root / "n");
        write(root / "m", "one\n");
        git(root, {"add", "m"});
        EXPECT_EQ(support::read_file(root / ".git" / "index").size(), staged_index.size());
        return root;
    };
    const fs::path elsewhere = sandbox.root() / "elsewhere";
    write(elsewhere, other_head + "\n");
    struct Tamper {
        std::string what;
        std::function<void(const fs::path&)> act;
    };
    const std::vector<Tamper> tampers = {
        {"HEAD in place", [&](const fs::path& f) { rewrite_in_place(f / "HEAD", other_head + "\n"); }},
        {"HEAD a link", [&](const fs::path& f) {
             fs::remove(f / "HEAD");
             fs::create_symlink(elsewhere, f / "HEAD");
         }},
        {"config in place", [&](const fs::path& f) {
             std::string config = support::read_file(f / "config");
             config.replace(config.find("false"), 5, "true ");
             rewrite_in_place(f / "config", config);
         }},
        {"alternates elsewhere", [&](const fs::path& f) { write(f / "objects" / "info" / "alternates", alternates + "\n"); }},
        {"exclude in place", [&](const fs::path& f) {
             std::string rules = support::read_file(f / "info" / "exclude");
             rules.replace(rules.find("*.local"), 7, "*.lxxxl");
             rewrite_in_place(f / "info" / "exclude", rules);
         }},
        {"exclude a folder", [&](const fs::path& f) {
             fs::remove(f / "info" / "exclude");
             fs::create_directory(f / "info" / "exclude");
         }},
        {"index in place", [&](const fs::path& f) { rewrite_in_place(f / "index", staged_index); }},
        {"index removed", [&](const fs::path& f) { fs::remove(f / "index"); }},
    };
    for (const bool settled : {false, true}) {
        // One checkout for each change, all asked first, so that one wait settles them all.
        std::vector<std::pair<fs::path, fs::path>> asked;
        for (size_t i = 0; i < tampers.size(); ++i) {
            fs::path root = checkout((settled ? "settled-" : "fresh-") + std::to_string(i));
            auto scratch = kept_scratch_repository(root);
            ASSERT_TRUE(scratch);
            asked.emplace_back(root, scratch->git_dir());
        }
        if (settled) wait_until_settled();
        for (size_t i = 0; i < tampers.size(); ++i) {
            SCOPED_TRACE(tampers[i].what + (settled ? " (settled)" : ""));
            const auto& [root, folder] = asked[i];
            tampers[i].act(folder);
            auto scratch = kept_scratch_repository(root);
            ASSERT_TRUE(scratch);
            const std::string head = git(root, {"rev-parse", "HEAD"});
            EXPECT_EQ(scratch->head_commit(), head);
            EXPECT_EQ(*run_git_in_scratch(*scratch, {"rev-parse", "HEAD"}), head + "\n");
            EXPECT_EQ(*run_git_in_scratch(*scratch, {"ls-files", "--stage"}), git(root, {"ls-files", "--stage"}) + "\n");
            EXPECT_EQ(*run_git_in_scratch(*scratch, {"status", "--porcelain"}), "A  m\n");
            EXPECT_EQ(support::read_file(scratch->git_dir() / "objects" / "info" / "alternates"),
                      fs::canonical(root / ".git" / "objects").string() + "\n");
            EXPECT_FALSE(fs::is_symlink(scratch->git_dir() / "HEAD"));
            EXPECT_NE(support::read_file(scratch->git_dir() / "config").find("bare = false"), std::string::npos);
        }
    }
    EXPECT_TRUE(scratch_folders().empty());
}

// A start removes what killed runs left: folders named for a process that is gone, or for
// a live process whose start time differs (its id was taken again). It keeps its own, a
// live process's, a link of that name (never followed) and names of another form.
TEST_F(KeptScratchTest, StaleProcessFoldersGoAtStartUp) {
    auto start_time = [](pid_t pid) {
        std::string stat = support::read_file("/proc/" + std::to_string(pid) + "/stat");
        std::string_view rest = std::string_view(stat).substr(stat.rfind(')') + 2);
        for (int field = 3; field < 22; ++field) rest.remove_prefix(rest.find(' ') + 1);
        return std::string(rest.substr(0, rest.find(' ')));
    };
    pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ASSERT_GT(gone, 0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    pid_t live = ::fork();
    if (live == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(live, 0);
    auto make = [&](const std::string& name) {
        fs::path folder = tmp / name;
        fs::create_directories(folder / "vorlan-git-0" / "objects");
        fs::permissions(folder, fs::perms::owner_all);
        return folder;
    };
    fs::path root = repo();
    auto own = kept_scratch_repository(root);
    ASSERT_TRUE(own);
    const fs::path dead = make("vorlan-scratch-" + std::to_string(gone) + "-" + start_time(::getpid()));
    const fs::path reused = make("vorlan-scratch-" + std::to_string(live) + "-1");
    const fs::path running = make("vorlan-scratch-" + std::to_string(live) + "-" + start_time(live));
    const fs::path odd = make("vorlan-scratch-x-1");
    support::TempDir target("zorva-stale-target");
    fs::create_directories(target.path() / "keep");
    fs::create_directory_symlink(target.path(), tmp / ("vorlan-scratch-" + std::to_string(gone) + "-7"));

    keep_scratch_folders();
    ::kill(live, SIGKILL);
    ::waitpid(live, nullptr, 0);
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_FALSE(fs::exists(reused));
    EXPECT_TRUE(fs::exists(running / "vorlan-git-0"));
    EXPECT_TRUE(fs::exists(odd));
    EXPECT_TRUE(fs::exists(own->git_dir() / "HEAD"));
    EXPECT_TRUE(fs::exists(target.path() / "keep"));
    EXPECT_TRUE(fs::is_symlink(tmp / ("vorlan-scratch-" + std::to_string(gone) + "-7")));
    EXPECT_EQ(*run_git_in_scratch(*own, {"status", "--porcelain"}), "");
}

// A linked worktree keeps its own facts: its HEAD and index live in its admin folder.
TEST_F(ScratchTest, KeptFactsOfALinkedWorktreeFollowItsAdminFolder) {
    fs::path root = repo();
    fs::path worktree = add_worktree(root, "topic");
    auto head_of = [&] { return create_scratch_repository(worktree).value().head_commit(); };
    EXPECT_EQ(head_of(), git(worktree, {"rev-parse", "HEAD"}));
    sandbox.commit_file(worktree, "t", "t\n", "on topic");
    EXPECT_EQ(head_of(), git(worktree, {"rev-parse", "HEAD"}));
    write(worktree / "t", "changed\n");
    git(worktree, {"add", "t"});
    auto scratch = create_scratch_repository(worktree);
    ASSERT_TRUE(scratch);
    EXPECT_EQ(*run_git_in_scratch(*scratch, {"status", "--porcelain"}), "M  t\n");
}

// Questions about two checkouts from many threads at once: each gets a folder of its own
// and its own checkout's answer.
TEST_F(ScratchTest, ConcurrentQuestionsGetTheirOwnFoldersAndAnswers) {
    const fs::path a = repo("a"), b = repo("b");
    sandbox.commit_file(b, "only-b", "b\n", "b");
    write(b / "untracked", "u\n");
    const std::string head_a = git(a, {"rev-parse", "HEAD"}), head_b = git(b, {"rev-parse", "HEAD"});
    std::mutex mutex;
    std::set<fs::path> folders;
    std::vector<std::string> wrong;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 4; ++i) {
                const bool on_b = (t + i) % 2 == 1;
                auto scratch = create_scratch_repository(on_b ? b : a);
                std::string status = scratch ? run_git_in_scratch(*scratch, {"status", "--porcelain"}).value_or("?") : "?";
                std::lock_guard lock(mutex);
                if (!scratch || scratch->head_commit() != (on_b ? head_b : head_a) ||
                    status != (on_b ? "?? untracked\n" : ""))
                    wrong.push_back(status);
                else
                    folders.insert(scratch->git_dir());
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, std::vector<std::string>{});
    EXPECT_EQ(folders.size(), 32u);
    EXPECT_TRUE(scratch_folders().empty());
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
