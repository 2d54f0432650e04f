/*
 * Exercises the file helpers against a real file system: bounded reads, atomic replacement,
 * removal of leftover temporaries, private folders and lock files. The tests make the awkward
 * cases themselves, such as links, FIFOs, odd umasks and held locks, and then check both the
 * reported error kind and what is left on disk. Writers and cleaners are tested together because
 * they share the temporaries: a writer holds its own while it works, and a cleaner may remove only
 * those that nobody holds. The umask belongs to the whole process, so tests that depend on it set
 * it through a guard.
 */
#include "zorva/base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "zorva/base/codec.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::FileErrorKind;
using base::FollowLinks;

// Sorted because a directory is listed in no fixed order. Names that start with a dot are
// included, so a leftover temporary shows up in the comparisons.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

mode_t mode_of(const fs::path& path) {
    // lstat looks at the link itself, so a path that is still a link does not pass with its
    // target's mode.
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// Restores the umask on the way out.
struct Umask {
    // umask() sets the new mask and returns the old one in a single call; there is no call that
    // only reads it.
    explicit Umask(mode_t mask) : old(::umask(mask)) {}
    ~Umask() { ::umask(old); }
    mode_t old;
};

TEST(ReadFileBounded, ReadsWithinTheBoundAndClassifiesFailures) {
    support::TempDir dir;
    auto file = dir.write("data", std::string(100, 'x'));
    fs::create_symlink(file, dir / "link");
    fs::create_directory(dir / "folder");

    // The bound is inclusive: 100 bytes pass with a limit of 100, while a limit of 99 gives
    // TooLarge below.
    EXPECT_EQ(base::read_file_bounded(file, 100, FollowLinks::No).value(), std::string(100, 'x'));
    EXPECT_EQ(base::read_file_bounded(dir / "link", 100, FollowLinks::Yes).value(), std::string(100, 'x'));

    struct Case {
        fs::path path;
        size_t max;
        FileErrorKind kind;
    };
    // A path that runs through a plain file counts as NotFound here, just like a missing folder,
    // while create_private_dirs reports NotDirectory for the same shape.
    for (const auto& c : std::vector<Case>{{dir / "link", 100, FileErrorKind::IsLink},
                                           {file, 99, FileErrorKind::TooLarge},
                                           {dir / "missing", 100, FileErrorKind::NotFound},
                                           {dir / "missing" / "deeper", 100, FileErrorKind::NotFound},
                                           {file / "below-a-file", 100, FileErrorKind::NotFound},
                                           {dir / "folder", 100, FileErrorKind::NotRegular},
                                           {"/dev/null", 100, FileErrorKind::NotRegular}}) {
        auto result = base::read_file_bounded(c.path, c.max, FollowLinks::No);
        ASSERT_FALSE(result) << c.path;
        EXPECT_EQ(result.error().kind, c.kind) << result.error().message;
        EXPECT_NE(result.error().message.find(c.path.string()), std::string::npos) << result.error().message;
    }
}

TEST(ReadFileBounded, BoundHoldsWhenTheSizeLies) {
    // Files under /proc report size 0 but have content: the read itself must stop at the bound.
    auto small = base::read_file_bounded("/proc/self/status", 10, FollowLinks::Yes);
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error().kind, FileErrorKind::TooLarge);
    // With room enough the whole content is read, though the reported size is 0.
    EXPECT_TRUE(base::read_file_bounded("/proc/self/status", 1 << 20, FollowLinks::Yes));
}

TEST(ReadFileBounded, AFifoIsRefusedWithoutBlocking) {
    support::TempDir dir;
    auto fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::optional<base::Result<std::string, base::FileError>> result;
    // The read runs on its own thread so that an open that blocks becomes a failed test and not a
    // hung one. The result and the flag are set together under the mutex.
    std::thread reader([&] {
        auto r = base::read_file_bounded(fifo, 100, FollowLinks::No);
        std::lock_guard lock(mutex);
        result = std::move(r);
        done = true;
        done_cv.notify_one();
    });
    {
        std::unique_lock lock(mutex);
        // The predicate also covers a reader that finished before this wait began, whose notify
        // nobody heard.
        if (!done_cv.wait_for(lock, 5s, [&] { return done; })) {
            // Unblock the stuck open so the test can end, then fail.
            int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            // The reader needs the mutex to store its result, so joining while still holding it
            // would deadlock.
            lock.unlock();
            reader.join();
            ::close(writer);
            FAIL() << "opening a FIFO blocked";
        }
    }
    reader.join();
    // Read without the mutex: the join has already made the reader's writes visible.
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().kind, FileErrorKind::NotRegular);
}

TEST(WriteFileAtomic, ReplacesContentWithExactModeAndNoTemporaryLeft) {
    support::TempDir dir;
    // This mask would cut a requested 0640 down to 0600, so the check below holds only if the mode
    // is set regardless of the umask.
    Umask umask(077);
    auto file = dir.write("state.json", "old content that is longer");
    ASSERT_TRUE(base::write_file_atomic(file, "new", 0640));
    EXPECT_EQ(support::read_file(file), "new");
    EXPECT_EQ(mode_of(file), 0640u);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});

    ASSERT_TRUE(base::write_file_atomic(dir / "fresh", std::string(300000, 'z')));
    EXPECT_EQ(support::read_file(dir / "fresh").size(), 300000u);
    // No mode was passed, so this is the default one.
    EXPECT_EQ(mode_of(dir / "fresh"), 0600u);
}

// Content made piece by piece: the file is the pieces in order, replaced only at the end;
// a maker that gives up leaves the old file and no temporary; while pieces are being made the
// temporary is held, so a cleaner (here, in the same process) leaves it alone.
TEST(WriteFileAtomicPieces, WritesThePiecesInOrderOrNothing) {
    support::TempDir dir;
    Umask umask(0);
    auto file = dir.write("vault", "old content");
    struct Case {
        std::vector<std::string> pieces;
        bool give_up;  // after the pieces, no piece at all
    };
    const std::vector<Case> cases = {
        {{}, false},                                                      // empty file
        {{"a"}, false},
        {{"head", std::string(1, '\0'), std::string(300000, 'x'), "tail"}, false},
        {{std::string(65536, '\xff'), std::string(65536, '\x01')}, false},
        {{}, true},                                                       // gives up at once
        {{"half", "of it"}, true},                                        // gives up midway
    };
    // Carried from case to case, since all of them write the same file. The cases that give up
    // change nothing, so they must still find the 131072 bytes of the fourth case.
    std::string expected = "old content";
    for (size_t c = 0; c < cases.size(); ++c) {
        const Case& test = cases[c];
        size_t next_piece = 0;
        size_t cleaned = 0, temporaries_seen = 0;
        // The maker is called until it ends the file: bytes are the next piece, an empty span
        // means the content is complete, and nullopt abandons the write. A piece must therefore
        // never be empty.
        auto written = base::write_file_atomic_pieces(file, 0600, [&]() -> std::optional<std::span<const uint8_t>> {
            // Cleaning on every call tries to remove the temporary at each stage, from before the
            // first piece to after the last.
            cleaned += base::remove_stale_temporaries(file);
            for (const auto& name : names_in(dir.path()))
                if (name.starts_with(".vault.tmp-")) ++temporaries_seen;
            if (next_piece == test.pieces.size()) {
                if (test.give_up) return std::nullopt;
                return std::span<const uint8_t>();
            }
            // The span points into test.pieces, which outlives the write.
            return base::as_bytes(test.pieces[next_piece++]);
        });
        EXPECT_EQ(cleaned, 0u) << "case " << c;
        // One call per piece and one more for the end or for giving up, with exactly one temporary
        // seen each time: the case of four pieces counts 5.
        EXPECT_EQ(temporaries_seen, test.pieces.size() + 1) << "case " << c;
        if (test.give_up) {
            ASSERT_FALSE(written) << "case " << c;
            EXPECT_EQ(written.error().kind, FileErrorKind::Io);
            // ECANCELED tells a maker that gave up from a write that really failed.
            EXPECT_EQ(written.error().errno_value, ECANCELED);
        } else {
            ASSERT_TRUE(written) << "case " << c;
            expected.clear();
            for (const auto& piece : test.pieces) expected += piece;
        }
        EXPECT_EQ(support::read_file(file), expected) << "case " << c;
        EXPECT_EQ(mode_of(file), 0600u);
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"vault"}) << "case " << c;
    }
}

TEST(StaleTemporaries, OnlyUnheldTemporariesOfThatFileGo) {
    support::TempDir dir;
    auto file = dir.write("vault", "current");
    // Six characters after ".vault.tmp-" make a name the cleaner takes for its own.
    for (const char* name : {".vault.tmp-a1B2c3", ".vault.tmp-zzzzzz"}) dir.write(name, "copy of a secret");
    // Near misses: three and seven characters in place of six, another file's temporary, no
    // leading dot, and a name that merely ends in the file's.
    for (const char* name : {".vault.tmp-abc", ".vault.tmp-abcdefg", ".other.tmp-abcdef", "vault.tmp-abcdef", "-vault"})
        dir.write(name, "not ours");
    // The name fits the pattern, but it is a link and must stay.
    fs::create_symlink(dir / "vault", dir / ".vault.tmp-link00");
    // A commit in progress elsewhere: its temporary is write-locked through its own open.
    auto held = dir.write(".vault.tmp-HELD00", "being written");
    // A write lock needs a descriptor that is open for writing.
    base::UniqueFd writer(::open(held.c_str(), O_RDWR | O_CLOEXEC));
    // The zeros matter: start 0 with length 0 covers the whole file, and an open file description
    // lock requires l_pid to be 0.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // This kind of lock belongs to the open file description, so it conflicts with the cleaner's
    // own open even in the same process. A classic F_SETLK lock belongs to the process and would
    // not.
    ASSERT_EQ(::fcntl(writer.get(), F_OFD_SETLK, &lock), 0);

    EXPECT_EQ(base::remove_stale_temporaries(file), 2u);
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{"-vault", ".other.tmp-abcdef", ".vault.tmp-HELD00", ".vault.tmp-abc",
                                        ".vault.tmp-abcdefg", ".vault.tmp-link00", "vault", "vault.tmp-abcdef"}));
    // Closing the last descriptor drops the lock, which also happens when a process dies.
    writer = base::UniqueFd();  // the writer died: its temporary is stale now
    EXPECT_EQ(base::remove_stale_temporaries(file), 1u);
    EXPECT_EQ(support::read_file(file), "current");
}

TEST(StaleTemporaries, ACleanerNeverBreaksAWriteInProgress) {
    support::TempDir dir;
    auto file = dir / "vault";
    std::atomic<bool> done{false};
    // Cleans without pause, so that it can meet a write at any point, including just after its
    // temporary appears.
    std::thread cleaner([&] {
        while (!done) base::remove_stale_temporaries(file);
    });
    // Counted and checked after the join: an ASSERT would return from the test with the thread
    // still running, and destroying a joinable std::thread ends the program.
    int failures = 0;
    for (int i = 0; i < 300; ++i) {
        if (!base::write_file_atomic(file, std::to_string(i))) ++failures;
    }
    // Must come before the join, since the cleaner loops until it sees this.
    done = true;
    cleaner.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(support::read_file(file), "299");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"vault"});
}

TEST(WriteFileAtomic, ReplacesALinkItselfNotItsTarget) {
    support::TempDir dir;
    auto target = dir.write("target", "keep me");
    fs::create_symlink(target, dir / "link");
    ASSERT_TRUE(base::write_file_atomic(dir / "link", "mine"));
    // The link's own name now holds a plain file.
    EXPECT_FALSE(fs::is_symlink(dir / "link"));
    EXPECT_EQ(support::read_file(dir / "link"), "mine");
    EXPECT_EQ(support::read_file(target), "keep me");
}

TEST(WriteFileAtomic, FailureLeavesTheOldStateAndNoTemporary) {
    support::TempDir dir;
    fs::create_directory(dir / "occupied");
    dir.write("occupied/inside", "x");
    // A folder cannot be replaced by a file, so the write fails and its temporary must be gone as
    // well.
    auto onto_folder = base::write_file_atomic(dir / "occupied", "data");
    ASSERT_FALSE(onto_folder);
    EXPECT_EQ(onto_folder.error().kind, FileErrorKind::Io);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"occupied"});

    // The missing parent is reported and not created.
    auto no_folder = base::write_file_atomic(dir / "missing" / "file", "data");
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error().kind, FileErrorKind::NotFound);
}

TEST(CreatePrivateDir, CreatesOrTightensAndRefusesLinks) {
    support::TempDir dir;
    // With nothing masked, the 0700 below comes from the function and not from the umask.
    Umask umask(0);
    ASSERT_TRUE(base::create_private_dir(dir / "scratch"));
    EXPECT_EQ(mode_of(dir / "scratch"), 0700u);

    fs::create_directory(dir / "loose");
    fs::permissions(dir / "loose", fs::perms::all);
    ASSERT_TRUE(base::create_private_dir(dir / "loose"));
    EXPECT_EQ(mode_of(dir / "loose"), 0700u);

    fs::create_directory(dir / "elsewhere");
    // Wide open on purpose: if the link were followed, tightening would show as a changed mode at
    // the end.
    fs::permissions(dir / "elsewhere", fs::perms::all);
    fs::create_directory_symlink(dir / "elsewhere", dir / "link");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    dir.write("file", "x");
    struct Case {
        fs::path path;
        FileErrorKind kind;
    };
    // Only the last folder is made, so a missing parent is NotFound. A link is refused whether or
    // not its target exists.
    for (const auto& c : std::vector<Case>{{dir / "link", FileErrorKind::IsLink},
                                           {dir / "dangling", FileErrorKind::IsLink},
                                           {dir / "file", FileErrorKind::NotDirectory},
                                           {dir / "missing" / "child", FileErrorKind::NotFound}}) {
        auto result = base::create_private_dir(c.path);
        ASSERT_FALSE(result) << c.path;
        EXPECT_EQ(result.error().kind, c.kind) << result.error().message;
    }
    EXPECT_EQ(mode_of(dir / "elsewhere"), 0777u);  // the link's target was not touched
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST(CreatePrivateDirs, MakesEveryMissingFolderExactlyPrivateAndLeavesTheRest) {
    support::TempDir dir;
    fs::create_directory(dir / "open");
    fs::permissions(dir / "open", fs::perms::all);
    // Mask 0277 would turn a new 0700 folder into 0500, in which an ordinary user cannot create
    // the next one. Each folder must therefore get its exact mode before the step below it.
    for (mode_t mask : {mode_t{0}, mode_t{0277}}) {
        Umask umask(mask);
        fs::path leaf = dir / "open" / fmt::format("m{:o}", mask) / "b" / "c";
        ASSERT_TRUE(base::create_private_dirs(leaf)) << mask;
        // Walks up through c, b and the folder named after the mask, and stops before "open",
        // which was there already.
        for (fs::path p = leaf; p != dir / "open"; p = p.parent_path()) EXPECT_EQ(mode_of(p), 0700u) << p;
        ASSERT_TRUE(base::create_private_dirs(leaf));  // already there
    }
    EXPECT_EQ(mode_of(dir / "open"), 0777u);  // not ours to change
    dir.write("file", "x");
    auto blocked = base::create_private_dirs(dir / "file" / "below");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind, FileErrorKind::NotDirectory) << blocked.error().message;
}

TEST(FileLock, ExcludesASecondOpenFileDescription) {
    support::TempDir dir;
    auto path = dir / "lock";
    {
        auto first = base::FileLock::acquire(path);
        ASSERT_TRUE(first) << first.error().message;
        auto second = base::FileLock::try_acquire(path);
        ASSERT_TRUE(second);
        // Two layers: the outer result says whether the attempt itself went wrong, the inner
        // optional whether the lock was free. A busy lock is a success with an empty optional.
        EXPECT_FALSE(second->has_value()) << "same process, other description: must be excluded";
        // An exclusive holder keeps out shared requests too.
        auto shared = base::FileLock::try_acquire(path, base::FileLock::Mode::Shared);
        ASSERT_TRUE(shared);
        EXPECT_FALSE(shared->has_value());
    }
    auto again = base::FileLock::try_acquire(path);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->has_value()) << "released with its holder";
    // Must be let go first: the next acquire waits for the lock, and this same thread would be the
    // one holding it.
    again->reset();

    auto reader1 = base::FileLock::acquire(path, base::FileLock::Mode::Shared);
    // Shared holders do not exclude each other.
    auto reader2 = base::FileLock::try_acquire(path, base::FileLock::Mode::Shared);
    ASSERT_TRUE(reader1 && reader2);
    EXPECT_TRUE(reader2->has_value());
}

TEST(FileLock, BlockingAcquireWaitsForTheHolder) {
    support::TempDir dir;
    auto path = dir / "lock";
    // Kept in an optional so that the lock can be released in the middle of the test by reset().
    std::optional<base::FileLock> holder = std::move(base::FileLock::acquire(path).value());
    std::atomic<bool> acquired = false;
    std::thread waiter([&] {
        auto lock = base::FileLock::acquire(path);
        acquired = lock.has_value();
    });
    // Gives the waiter time to reach the lock. If it starts late, the flag is still false, so a
    // slow machine cannot fail the check below.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(acquired.load());
    // Released before the join, because the waiter cannot finish while this lock is held.
    holder.reset();
    waiter.join();
    EXPECT_TRUE(acquired.load());
}

TEST(FileLock, RefusesALink) {
    support::TempDir dir;
    auto target = dir.write("target", "");
    fs::create_symlink(target, dir / "link");
    auto lock = base::FileLock::try_acquire(dir / "link");
    // Refusing a link is an error of the outer result, unlike a busy lock.
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().kind, FileErrorKind::IsLink);
}

}  // namespace
