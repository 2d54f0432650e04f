#include "zorva/base/process.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zorva/base/async_process.hpp"
#include "zorva/base/runtime.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/live_processes.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using base::OnCap;
using base::ProcessSpec;

constexpr size_t kTenMegabytes = 10 * 1024 * 1024;
constexpr size_t kOneMegabyte = 1024 * 1024;

ProcessSpec sh(std::string script) {
    ProcessSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", std::move(script)};
    return spec;
}

int open_descriptor_count() {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (auto* entry = ::readdir(dir))
            if (entry->d_name[0] != '.') ++count;
        ::closedir(dir);
    }
    return count;
}

// True when we have no child at all, running or zombie.
bool no_children() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// True once PID no longer runs (gone, or a zombie waiting for its new parent).
bool ends_soon(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        auto paren = text.rfind(')');
        if (text.empty() || (paren != std::string::npos && paren + 2 < text.size() &&
                             (text[paren + 2] == 'Z' || text[paren + 2] == 'X')))
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

std::string stdin_of(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 26);
    return data;
}

// The child writes 10 MB to stdout and then 10 MB to stderr before it reads its 1 MB of
// stdin: a runner that blocks on any one stream deadlocks.
ProcessSpec flood() {
    auto spec = sh("head -c 10485760 /dev/zero; head -c 10485760 /dev/zero >&2; wc -c");
    spec.stdin_data = stdin_of(kOneMegabyte);
    return spec;
}

TEST(RunProcess, PumpsBothOutputsAndStdinWithoutStalling) {
    auto result = base::run_process(flood());
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE(result->success());
    EXPECT_EQ(result->out.size(), kTenMegabytes + 8);
    EXPECT_EQ(result->out.substr(kTenMegabytes), "1048576\n");
    EXPECT_EQ(result->err.size(), kTenMegabytes);
    EXPECT_FALSE(result->out_truncated || result->err_truncated);
}

// The room of the child's stdout pipe, read by the child's pid through its descriptor 1
// while it runs: the default, the asked size rounded up by the kernel, and never more than
// 1 MiB, which an unprivileged user can have too, even where we could ask more (root).
TEST(RunProcess, StdoutPipeGetsTheRoomAskedUpToOneMebibyte) {
    struct Case {
        size_t asked;
        int room;
    };
    for (const Case& c : {Case{0, 65536}, Case{200'000, 262'144}, Case{2'097'153, 1'048'576}}) {
        auto spec = sh("echo $$; exec sleep 0.3");
        spec.stdout_pipe_size = c.asked;
        int room = -1;
        spec.on_output = [&](int stream, std::string_view chunk) {
            if (stream != 1 || room != -1) return;
            std::string fd_path = "/proc/" + std::string(chunk.substr(0, chunk.find('\n'))) + "/fd/1";
            int fd = ::open(fd_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            room = fd < 0 ? -2 : ::fcntl(fd, F_GETPIPE_SZ);
            if (fd >= 0) ::close(fd);
        };
        auto result = base::run_process(spec);
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(room, c.room) << c.asked;
    }
    // A large room changes nothing of what is read.
    auto spec = flood();
    spec.stdout_pipe_size = kOneMegabyte;
    auto result = base::run_process(spec);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->out.size(), kTenMegabytes + 8);
    EXPECT_EQ(result->err.size(), kTenMegabytes);
}

TEST(RunProcess, TellsWhetherStdinWasWrittenInFull) {
    auto read_all = sh("wc -c");
    read_all.stdin_data = stdin_of(kOneMegabyte);
    auto full = base::run_process(read_all);
    ASSERT_TRUE(full) << full.error().message;
    EXPECT_FALSE(full->stdin_incomplete);
    EXPECT_EQ(full->out, "1048576\n");
    // A child that closes its stdin unread: more than a pipe holds cannot all go in.
    auto closes = sh("exec 0<&-; echo done");
    closes.stdin_data = stdin_of(kOneMegabyte);
    auto partial = base::run_process(closes);
    ASSERT_TRUE(partial) << partial.error().message;
    EXPECT_TRUE(partial->stdin_incomplete);
    EXPECT_TRUE(partial->success());
}

TEST(RunProcess, ReportsExitCodesAndSignals) {
    auto exited = base::run_process(sh("echo out; echo err >&2; exit 3"));
    ASSERT_TRUE(exited);
    EXPECT_EQ(exited->exit_code, 3);
    EXPECT_FALSE(exited->signal);
    EXPECT_FALSE(exited->success());
    EXPECT_EQ(exited->out, "out\n");
    EXPECT_EQ(exited->err, "err\n");

    auto killed = base::run_process(sh("kill -TERM $$"));
    ASSERT_TRUE(killed);
    EXPECT_EQ(killed->signal, SIGTERM);
    EXPECT_FALSE(killed->exit_code);
}

TEST(RunProcess, DeadlineKillsTheChildAndLeavesNothingBehind) {
    int fds_before = open_descriptor_count();
    auto start = std::chrono::steady_clock::now();
    auto spec = sh("sleep 30");
    spec.timeout = 200ms;
    auto result = base::run_process(spec);
    ASSERT_TRUE(result);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(result->timed_out);
    EXPECT_EQ(result->signal, SIGKILL);
    EXPECT_FALSE(result->success());
    EXPECT_TRUE(no_children());
    EXPECT_EQ(open_descriptor_count(), fds_before);
}

// The leader exits at once, a grandchild keeps the output pipe open: the deadline still
// holds for the output phase, and the kill reaches the grandchild through the group.
TEST(RunProcess, DeadlineCoversTheOutputPhaseAndKillsTheGroup) {
    auto spec = sh("sleep 30 & echo $!");
    spec.timeout = 300ms;
    auto result = base::run_process(spec);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->timed_out);
    EXPECT_EQ(result->exit_code, 0);
    pid_t grandchild = std::stoi(result->out);
    EXPECT_TRUE(ends_soon(grandchild));
    EXPECT_TRUE(no_children());
}

TEST(RunProcess, DeadlineCoversAChildThatClosedItsOutputs) {
    auto spec = sh("exec >&- 2>&-; sleep 30");
    spec.timeout = 200ms;
    auto result = base::run_process(spec);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->timed_out);
    EXPECT_EQ(result->signal, SIGKILL);
    EXPECT_TRUE(no_children());
}

TEST(RunProcess, TruncateKeepsDrainingAndDropsTheExtra) {
    auto spec = sh("head -c 100000 /dev/zero; echo done >&2");
    spec.stdout_cap = 1000;
    std::atomic<size_t> seen = 0;
    spec.on_output = [&](int stream, std::string_view chunk) {
        if (stream == 1) seen += chunk.size();
    };
    auto result = base::run_process(spec);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->success());
    EXPECT_EQ(result->out.size(), 1000u);
    EXPECT_TRUE(result->out_truncated);
    EXPECT_FALSE(result->err_truncated);
    EXPECT_EQ(result->err, "done\n");
    EXPECT_EQ(seen.load(), 100000u);
}

// Standard output is read straight into the kept text: every byte in its place, across the
// pipe's chunks and the buffer's growth, up to and around the cap, for either cap rule.
TEST(RunProcess, StdoutKeptWholeAroundItsCap) {
    auto pattern = [](size_t n) {
        std::string text;
        while (text.size() < n) text += "0123456789abcdef\n";
        text.resize(n);
        return text;
    };
    constexpr size_t kMiB = 1 << 20;
    struct Case {
        size_t printed, cap;
        OnCap rule;
        size_t kept;
        bool truncated, killed;
    };
    const Case cases[] = {
        {0, 1000, OnCap::Kill, 0, false, false},
        {999, 1000, OnCap::Kill, 999, false, false},
        {1000, 1000, OnCap::Kill, 1000, false, false},
        {1001, 1000, OnCap::Kill, 1000, true, true},
        {2 * kMiB, 2 * kMiB, OnCap::Kill, 2 * kMiB, false, false},
        {2 * kMiB + 1, 2 * kMiB, OnCap::Kill, 2 * kMiB, true, true},
        {3 * kMiB, 2 * kMiB, OnCap::Truncate, 2 * kMiB, true, false},
        {70'000, 65'536, OnCap::Truncate, 65'536, true, false},
        {3 * kMiB + 7, SIZE_MAX, OnCap::Kill, 3 * kMiB + 7, false, false},    // no cap: grows as it comes
        {9 * kMiB + 3, 16 * kMiB, OnCap::Kill, 9 * kMiB + 3, false, false},  // a cap too large to reserve
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.printed << " bytes, cap " << c.cap);
        auto spec = sh("yes 0123456789abcdef | head -c " + std::to_string(c.printed) + "; echo done >&2");
        spec.stdout_cap = c.cap;
        spec.on_cap = c.rule;
        auto result = base::run_process(spec);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->out.size(), c.kept);
        EXPECT_TRUE(result->out == pattern(c.kept));
        EXPECT_EQ(result->out_truncated, c.truncated);
        EXPECT_EQ(result->killed_at_cap, c.killed);
        if (!c.killed) {
            EXPECT_EQ(result->err, "done\n");
        }
        EXPECT_TRUE(no_children());
    }
}

TEST(RunProcess, KillAtCapStopsTheChild) {
    auto spec = sh("echo start; head -c 1000000 /dev/zero >&2; sleep 30");
    spec.stderr_cap = 1000;
    spec.on_cap = OnCap::Kill;
    auto start = std::chrono::steady_clock::now();
    auto result = base::run_process(spec);
    ASSERT_TRUE(result);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(result->killed_at_cap);
    EXPECT_TRUE(result->err_truncated);
    EXPECT_EQ(result->err.size(), 1000u);
    EXPECT_EQ(result->signal, SIGKILL);
    EXPECT_FALSE(result->success());
    EXPECT_TRUE(no_children());
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(RunProcess, EnvironmentIsSetRemovedOrCleared) {
    ::setenv("ZORVA_TEST_KEEP", "kept", 1);
    ::setenv("ZORVA_TEST_DROP", "dropped", 1);
    ProcessSpec spec;
    spec.program = "/usr/bin/env";
    spec.env_remove = {"ZORVA_TEST_DROP"};
    spec.env_set = {{"ZORVA_TEST_NEW", "first"}, {"ZORVA_TEST_KEEP", "replaced"}, {"ZORVA_TEST_NEW", "a=b c"}};
    auto edited = base::run_process(spec);
    ASSERT_TRUE(edited);
    auto lines = lines_of(edited->out);
    using testing::Contains;
    using testing::Not;
    EXPECT_THAT(lines, Contains("ZORVA_TEST_NEW=a=b c"));
    EXPECT_THAT(lines, Not(Contains("ZORVA_TEST_NEW=first")));
    EXPECT_THAT(lines, Contains("ZORVA_TEST_KEEP=replaced"));
    EXPECT_THAT(lines, Not(Contains("ZORVA_TEST_KEEP=kept")));
    EXPECT_THAT(lines, Not(Contains(testing::StartsWith("ZORVA_TEST_DROP="))));
    EXPECT_THAT(lines, Contains(testing::StartsWith("PATH=")));

    spec.clear_env = true;
    spec.env_set = {{"ONLY", "this"}};
    auto cleared = base::run_process(spec);
    ASSERT_TRUE(cleared);
    EXPECT_EQ(cleared->out, "ONLY=this\n");
}

TEST(RunProcess, RunsInTheGivenFolderWithTheGivenArgv0) {
    support::TempDir dir;
    auto spec = sh("pwd -P; echo \"$0\"");
    spec.cwd = dir.path();
    spec.argv0 = "custom-name";
    auto result = base::run_process(spec);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->out, std::filesystem::canonical(dir.path()).string() + "\ncustom-name\n");
}

TEST(RunProcess, RefusesWhatItCannotStart) {
    int fds_before = open_descriptor_count();
    struct Case {
        ProcessSpec spec;
        int errno_value;
    };
    ProcessSpec missing;
    missing.program = "/nonexistent/program";
    ProcessSpec relative;
    relative.program = "sh";
    auto missing_cwd = sh("true");
    missing_cwd.cwd = "/nonexistent/folder";
    auto nul_arg = sh(std::string("echo a\0b", 8));
    auto bad_env = sh("true");
    bad_env.env_set = {{"A=B", "c"}};
    ProcessSpec not_executable;
    not_executable.program = "/etc/passwd";
    for (const auto& c : std::vector<Case>{{missing, ENOENT},
                                           {relative, EINVAL},
                                           {missing_cwd, ENOENT},
                                           {nul_arg, EINVAL},
                                           {bad_env, EINVAL},
                                           {not_executable, EACCES}}) {
        auto result = base::run_process(c.spec);
        ASSERT_FALSE(result) << c.spec.program;
        EXPECT_EQ(result.error().errno_value, c.errno_value) << result.error().message;
        EXPECT_FALSE(result.error().message.empty());
    }
    EXPECT_TRUE(no_children());
    EXPECT_EQ(open_descriptor_count(), fds_before);
}

TEST(RunProcess, ExecFdRunsTheOpenedFileAndKeepsOnlyItsOwnDescriptor) {
    support::TempDir dir;
    auto copy = dir / "shell";
    std::filesystem::copy_file("/bin/sh", copy);
    int fd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Swapping the path after opening must not change what runs.
    std::filesystem::remove(copy);
    dir.write("shell", "#!/bin/false\n");

    ProcessSpec spec;
    spec.exec_fd = fd;
    spec.program = copy.string();
    // Besides the standard streams only the executable itself is open in the child.
    spec.args = {"-c", "echo \"$0\"; cd /proc/$$/fd && for f in *; do [ $f -gt 2 ] && readlink $f; done"};
    auto result = base::run_process(spec);
    ::close(fd);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->out, copy.string() + "\n" + copy.string() + " (deleted)\n");

    spec.exec_fd = 9999;
    auto bad = base::run_process(spec);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().errno_value, EBADF);
}

TEST(RunProcess, ExecFdRunsAScriptThroughItsDescriptorAndNoOtherChildSeesIt) {
    support::TempDir dir;
    auto script = dir.write("pinned.sh", "#!/bin/sh\necho \"ran $1\"\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    int fd = ::open(script.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // What runs is the script that was opened, not what the path names afterwards.
    std::filesystem::remove(script);
    dir.write("pinned.sh", "#!/bin/sh\necho swapped\n");

    ProcessSpec pinned;
    pinned.exec_fd = fd;
    pinned.program = script.string();
    pinned.args = {"pinned"};
    auto result = base::run_process(pinned);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->exit_code, 0) << result->err;
    EXPECT_EQ(result->out, "ran pinned\n");

    // A child started while the descriptor is open does not inherit it.
    ProcessSpec other;
    other.program = "/bin/sh";
    other.args = {"-c", "ls /proc/$$/fd"};
    auto listing = base::run_process(other);
    ::close(fd);
    ASSERT_TRUE(listing) << listing.error().message;
    EXPECT_EQ(listing->out, "0\n1\n2\n");
}

TEST(RunProcess, EndAtStdoutEofStopsALingeringChildAndWhatItStarted) {
    // The answer is out and stdout closed; a grandchild still holds stderr.
    ProcessSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", "echo answer; exec >&-; sleep 300 & sleep 300"};
    spec.end_at_stdout_eof = true;
    spec.timeout = 60s;
    auto result = base::run_process(spec);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->out, "answer\n");
    EXPECT_TRUE(result->ended_at_eof);
    EXPECT_FALSE(result->timed_out);
    EXPECT_EQ(result->signal, SIGKILL);
    EXPECT_TRUE(no_children());
}

// Here we are no subreaper: what the exited leader handed on went above us, out of reach of
// its parent links and of its process group, and must still be found in its session. Each
// sleeper's parent exits at once, and all keep stderr open.
TEST(RunProcess, EndAtStdoutEofEndsWhatKeepsForkingAfterTheLeaderExited) {
    const std::string mark = "ZORVA_STORM_MARK=" + std::to_string(::getpid()) + '\0';
    auto storm = [&] {
        return support::live_processes_where([&](const std::filesystem::path& proc) {
            return support::read_proc_file(proc / "environ").find(mark) != std::string::npos;
        });
    };
    // Each in a process group of its own, so that only its session ties it to the run.
    ProcessSpec spec = sh(std::string(support::kOrphaningForkStorm) + " & sleep 0.2; echo answer");
    spec.env_set = {{"ZORVA_STORM_MARK", std::to_string(::getpid())}};
    spec.end_at_stdout_eof = true;
    spec.timeout = 30s;
    auto result = base::run_process(spec);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->out, "answer\n");
    EXPECT_TRUE(result->ended_at_eof);
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = storm().empty();
        if (!gone) std::this_thread::sleep_for(10ms);
    }
    for (int pid : storm()) ::kill(pid, SIGKILL);
    EXPECT_TRUE(gone);
}

TEST(RunProcess, ChildStartsWithCleanSignalsAndOnlyStandardDescriptors) {
    // A descriptor some library forgot to mark close-on-exec must not reach the child.
    int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    std::optional<base::Result<base::ProcessResult, base::ProcessError>> result;
    // Runtime threads block signals; the child must not inherit that mask.
    std::thread([&] {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        result = base::run_process(sh(
            "sed -n 's/^Sig\\(Blk\\|Ign\\):\\t//p' /proc/self/status; ls /proc/$$/fd; yes | head -c 1; echo"));
    }).join();
    ::close(leaky);
    ASSERT_TRUE(result && *result);
    auto lines = lines_of((*result)->out);
    ASSERT_EQ(lines.size(), 6u) << (*result)->out;
    // glibc keeps its two reserved signals (32, 33) ignored in a spawned child; no
    // application can use them.
    constexpr uint64_t kGlibcReserved = (uint64_t{1} << 31) | (uint64_t{1} << 32);
    EXPECT_EQ(std::stoull(lines[0], nullptr, 16), 0u);
    EXPECT_EQ(std::stoull(lines[1], nullptr, 16) & ~kGlibcReserved, 0u);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()),
              (std::vector<std::string>{"0", "1", "2", "y"}));
    // yes must die of SIGPIPE quietly, not see EPIPE because we ignore SIGPIPE ourselves.
    EXPECT_EQ((*result)->err, "");
}

TEST(RunProcess, ChildClosingStdinEarlyIsNotAnError) {
    auto spec = sh("exec 0<&-; echo fine");
    spec.stdin_data = stdin_of(4 * kOneMegabyte);
    auto result = base::run_process(spec);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->success());
    EXPECT_EQ(result->out, "fine\n");
}

// A grandchild that keeps stderr (and stdin) open must not hold the run: with both sent to
// /dev/null the run ends with the child, and what the child wrote there is gone.
TEST(RunProcess, NullStreamsAreNeverWaitedFor) {
    auto spec = sh("readlink /proc/$$/fd/0; readlink /proc/$$/fd/2; echo lost >&2; "
                   "sleep 60 >/dev/null & echo $! > \"$1\"; cat; echo done");
    support::TempDir dir;
    auto pid_file = dir.path() / "grandchild";
    spec.args.push_back("sh");
    spec.args.push_back(pid_file.string());
    spec.stdin_null = true;
    spec.stderr_null = true;
    auto started = std::chrono::steady_clock::now();
    auto result = base::run_process(spec);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->success());
    EXPECT_EQ(result->out, "/dev/null\n/dev/null\ndone\n");
    EXPECT_EQ(result->err, "");
    // Far below the grandchild's minute (it would be the whole minute if we waited on it).
    EXPECT_LT(std::chrono::steady_clock::now() - started, 45s);
    pid_t grandchild = std::stoi(support::read_file(pid_file));
    EXPECT_EQ(::kill(grandchild, 0), 0);  // ours to leave alone: the run does not kill it
    ::kill(grandchild, SIGKILL);

    auto with_data = sh("cat");
    with_data.stdin_null = true;
    with_data.stdin_data = "x";
    auto refused = base::run_process(with_data);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().errno_value, EINVAL);
    ProcessSpec async_spec = sh("true");
    async_spec.stderr_null = true;
    boost::asio::io_context io;
    std::optional<base::Result<base::ProcessResult, base::ProcessError>> async_result;
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
        async_result = co_await base::async_run_process(async_spec);
    }, boost::asio::detached);
    io.run();
    ASSERT_TRUE(async_result && !*async_result);
    EXPECT_EQ((*async_result).error().errno_value, EINVAL);
}

TEST(RunProcess, AThrowingCallbackStillKillsAndReaps) {
    auto spec = sh("echo hello; sleep 30");
    spec.on_output = [](int, std::string_view) { throw std::runtime_error("consumer failed"); };
    EXPECT_THROW((void)base::run_process(spec), std::runtime_error);
    EXPECT_TRUE(no_children());
}

TEST(RunProcess, FiftyConcurrentRunsComplete) {
    constexpr int kRuns = 50;
    std::atomic<int> good = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < kRuns; ++i) {
        threads.emplace_back([&, i] {
            auto spec = sh("head -c 200000 /dev/zero; cat >&2");
            spec.stdin_data = std::to_string(i);
            spec.timeout = 60s;
            auto result = base::run_process(spec);
            if (result && result->success() && result->out.size() == 200000 && result->err == std::to_string(i))
                ++good;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), kRuns);
    EXPECT_TRUE(no_children());
}

TEST(FindExecutable, SearchesAbsoluteEntriesOnly) {
    support::TempDir dir;
    auto tool = dir.write("bin/tool", "#!/bin/sh\n");
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    dir.write("plain/tool", "not executable");
    auto bin = (dir / "bin").string();
    auto plain = (dir / "plain").string();

    EXPECT_EQ(base::find_executable("tool", plain + ":" + bin), tool);
    EXPECT_EQ(base::find_executable("tool", plain), std::nullopt);
    EXPECT_EQ(base::find_executable("sh", "/nonexistent::/bin"), std::filesystem::path("/bin/sh"));
    EXPECT_EQ(base::find_executable(tool.string(), ""), tool);
    EXPECT_EQ(base::find_executable("missing", bin), std::nullopt);
    EXPECT_EQ(base::find_executable("", bin), std::nullopt);
    // Relative entries would resolve against whatever folder we are in.
    auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    EXPECT_EQ(base::find_executable("tool", "bin:."), std::nullopt);
    EXPECT_EQ(base::find_executable("bin/tool", "/usr/bin"), std::nullopt);
    std::filesystem::current_path(previous);
}

namespace asio = boost::asio;
using Outcome = base::Result<base::ProcessResult, base::ProcessError>;

void run_with_threads(asio::io_context& io, int threads) {
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) pool.emplace_back([&] { io.run(); });
    for (auto& t : pool) t.join();
}

Outcome run_async(ProcessSpec spec, int threads = 1) {
    asio::io_context io;
    std::optional<Outcome> outcome;
    asio::co_spawn(io, base::async_run_process(std::move(spec)), [&](std::exception_ptr e, Outcome r) {
        if (e) std::rethrow_exception(e);
        outcome = std::move(r);
    });
    run_with_threads(io, threads);
    return std::move(outcome).value();
}

TEST(AsyncRunProcess, PumpsBothOutputsAndStdinWithoutStalling) {
    auto result = run_async(flood(), 2);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE(result->success());
    EXPECT_EQ(result->out.size(), kTenMegabytes + 8);
    EXPECT_EQ(result->out.substr(kTenMegabytes), "1048576\n");
    EXPECT_EQ(result->err.size(), kTenMegabytes);
}

TEST(AsyncRunProcess, DeadlineKillsTheGroupAndLeavesNothingBehind) {
    int fds_before = open_descriptor_count();
    auto spec = sh("sleep 30 & echo $!; exec >&- 2>&-; sleep 30");
    spec.timeout = 300ms;
    auto start = std::chrono::steady_clock::now();
    auto result = run_async(spec);
    ASSERT_TRUE(result);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(result->timed_out);
    EXPECT_EQ(result->signal, SIGKILL);
    EXPECT_TRUE(ends_soon(std::stoi(result->out)));
    EXPECT_TRUE(no_children());
    EXPECT_EQ(open_descriptor_count(), fds_before);
}

TEST(AsyncRunProcess, CapsTruncateOrKill) {
    auto truncate = sh("head -c 100000 /dev/zero; echo done >&2");
    truncate.stdout_cap = 1000;
    auto kept = run_async(truncate);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->success());
    EXPECT_EQ(kept->out.size(), 1000u);
    EXPECT_TRUE(kept->out_truncated);
    EXPECT_EQ(kept->err, "done\n");

    auto kill = sh("head -c 1000000 /dev/zero; sleep 30");
    kill.stdout_cap = 1000;
    kill.on_cap = OnCap::Kill;
    auto killed = run_async(kill);
    ASSERT_TRUE(killed);
    EXPECT_TRUE(killed->killed_at_cap);
    EXPECT_EQ(killed->out.size(), 1000u);
    EXPECT_EQ(killed->signal, SIGKILL);
    EXPECT_TRUE(no_children());
}

TEST(AsyncRunProcess, SpawnFailureIsAnErrorValue) {
    ProcessSpec spec;
    spec.program = "/nonexistent/program";
    auto result = run_async(spec);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().errno_value, ENOENT);
    EXPECT_TRUE(no_children());
}

TEST(AsyncRunProcess, AThrowingCallbackReachesTheAwaitingCoroutine) {
    auto spec = sh("echo hello; sleep 30");
    spec.on_output = [](int, std::string_view) { throw std::runtime_error("consumer failed"); };
    asio::io_context io;
    std::exception_ptr thrown;
    asio::co_spawn(io, base::async_run_process(std::move(spec)),
                   [&](std::exception_ptr e, Outcome) { thrown = e; });
    io.run();
    ASSERT_TRUE(thrown);
    EXPECT_THROW(std::rethrow_exception(thrown), std::runtime_error);
    EXPECT_TRUE(no_children());
}

TEST(AsyncRunProcess, FiftyCoroutinesOnFourThreadsComplete) {
    constexpr int kRuns = 50;
    asio::io_context io;
    std::atomic<int> good = 0;
    for (int i = 0; i < kRuns; ++i) {
        auto spec = sh("head -c 200000 /dev/zero; cat >&2");
        spec.stdin_data = std::to_string(i);
        spec.timeout = 60s;
        asio::co_spawn(io, base::async_run_process(std::move(spec)), [&, i](std::exception_ptr, Outcome r) {
            if (r && r->success() && r->out.size() == 200000 && r->err == std::to_string(i)) ++good;
        });
    }
    run_with_threads(io, 4);
    EXPECT_EQ(good.load(), kRuns);
    EXPECT_TRUE(no_children());
}

// The coroutine that awaits the child: sh prints the pid of a grandchild, then sleeps.
asio::awaitable<Outcome> long_run(std::atomic<pid_t>* grandchild) {
    auto spec = sh("sleep 30 & echo $!; sleep 30");
    spec.on_output = [grandchild](int, std::string_view chunk) { *grandchild = std::stoi(std::string(chunk)); };
    co_return co_await base::async_run_process(std::move(spec));
}

TEST(AsyncRunProcess, LosingARaceAgainstATimerKillsTheChild) {
    asio::io_context io;
    std::atomic<pid_t> grandchild = 0;
    std::optional<Outcome> outcome;
    auto start = std::chrono::steady_clock::now();
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io, 300ms);
        auto [order, error, result, timer_ec] =
            co_await asio::experimental::make_parallel_group(
                asio::co_spawn(io, long_run(&grandchild), asio::deferred), timer.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        EXPECT_EQ(order[0], 1u);  // the timer won
        outcome = std::move(result);
    }, asio::detached);
    run_with_threads(io, 4);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().errno_value, ECANCELED);
    ASSERT_NE(grandchild.load(), 0);
    EXPECT_TRUE(ends_soon(grandchild));
    EXPECT_TRUE(no_children());
}

TEST(AsyncRunProcess, CancellationSignalKillsTheChild) {
    asio::io_context io;
    asio::cancellation_signal cancel;
    std::atomic<pid_t> grandchild = 0;
    std::optional<Outcome> outcome;
    asio::co_spawn(io, long_run(&grandchild),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, Outcome r) { outcome = std::move(r); }));
    asio::steady_timer timer(io, 200ms);
    timer.async_wait([&](boost::system::error_code) { cancel.emit(asio::cancellation_type::terminal); });
    io.run();
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().errno_value, ECANCELED);
    EXPECT_TRUE(ends_soon(grandchild));
    EXPECT_TRUE(no_children());
}

TEST(AsyncRunProcess, DestroyingTheWaitingCoroutineKillsTheChild) {
    int fds_before = open_descriptor_count();
    std::atomic<pid_t> grandchild = 0;
    bool completed = false;
    {
        asio::io_context io;
        asio::co_spawn(io, long_run(&grandchild), [&](std::exception_ptr, Outcome) { completed = true; });
        for (int i = 0; i < 500 && grandchild == 0; ++i) io.run_for(10ms);
        ASSERT_NE(grandchild.load(), 0);
    }  // the io_context goes away with the coroutine suspended in the run
    EXPECT_FALSE(completed);
    EXPECT_TRUE(ends_soon(grandchild));
    EXPECT_TRUE(no_children());
    EXPECT_EQ(open_descriptor_count(), fds_before);
}

}  // namespace

namespace {

TEST(KillAndReap, EndsTheChildAndItsGroupAndRefusesWhatIsNotOurs) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setpgid(0, 0);
        if (::fork() == 0) ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));  // a grandchild
        ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::setpgid(child, child);  // either side may win the race; both ask for the same group
    EXPECT_TRUE(base::kill_and_reap(child));
    EXPECT_EQ(::kill(child, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    // The grandchild went with the group; its parent's reaper may take a moment to collect it.
    bool group_gone = false;
    for (int i = 0; i < 200 && !group_gone; ++i) {
        group_gone = ::kill(-child, 0) == -1;
        if (!group_gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(group_gone) << "the grandchild in its group was ended too";
    EXPECT_FALSE(base::kill_and_reap(child));  // already reaped: not ours any more
    EXPECT_FALSE(base::kill_and_reap(0));
}

}  // namespace

namespace {

// What /proc says of PID's state: 'Z' for a zombie, '\0' when it is gone.
char state_of(pid_t pid) {
    // Read with the support's reader: a process that ends mid-read fails the read (ESRCH),
    // which a stream turns into an exception.
    std::string text = support::read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    auto paren = text.rfind(')');
    if (text.empty() || paren == std::string::npos || paren + 2 >= text.size()) return '\0';
    return text[paren + 2];
}

TEST(ChildLifetime, AChildStartedFromAThreadThatEndedLivesOn) {
    // The parent-death signal follows the thread that made the child: a child must not die
    // with the short-lived thread that asked for it.
    base::RunningChild child;
    std::thread([&] {
        ProcessSpec spec;
        spec.program = "/bin/sleep";
        spec.args = {"300"};
        auto started = base::start_process(spec);
        ASSERT_TRUE(started) << started.error().message;
        child = std::move(*started);
    }).join();
    ASSERT_GT(child.pid(), 0);
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(child.exited());
    child.end();
}

TEST(ChildLifetime, AChildStartedOnARuntimeThreadLivesOnAfterItsJob) {
    // Children started on the runtime's own threads are made there, with no hand-off: the
    // threads stay while the runtime does, so a child outlives the job that started it.
    base::Runtime runtime({.worker_threads = 1, .blocking_threads = 1, .lane_threads = 1});
    auto start = [] {
        ProcessSpec spec;
        spec.program = "/bin/sleep";
        spec.args = {"300"};
        auto started = base::start_process(spec);
        return started ? std::move(*started) : base::RunningChild();
    };
    base::RunningChild on_pool = runtime.block_on(runtime.run_blocking(start)).value_or(base::RunningChild());
    base::RunningChild on_lane = runtime.block_on(runtime.run_blocking_lane(start)).value_or(base::RunningChild());
    ASSERT_GT(on_pool.pid(), 0);
    ASSERT_GT(on_lane.pid(), 0);
    for (int i = 0; i < 20; ++i) {  // the same threads go on to other jobs, runs among them
        auto ran = runtime.block_on(runtime.run_blocking([] { return base::run_process(sh("exit 0")).has_value(); }));
        ASSERT_TRUE(ran && *ran);
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(on_pool.exited());
    EXPECT_FALSE(on_lane.exited());
    on_pool.end();
    on_lane.end();
}

TEST(ChildLifetime, AForkedCopyOfTheProcessStartsChildrenItself) {
    // A crash rig forks the test process without an exec and runs git in the copy, which has
    // none of our threads (the spawner included) and none of our children.
    base::RunningChild running;
    std::thread([&] {
        ProcessSpec spec;
        spec.program = "/bin/sleep";
        spec.args = {"300"};
        if (auto started = base::start_process(spec)) running = std::move(*started);
    }).join();
    ASSERT_GT(running.pid(), 0);
    for (int round = 0; round < 5; ++round) {
        pid_t copy = ::fork();
        ASSERT_GE(copy, 0);
        if (copy == 0) {
            auto result = base::run_process(sh("echo copy"));
            ::_exit(result && result->out == "copy\n" && result->exit_code == 0 ? 0 : 1);
        }
        int status = -1;
        for (int i = 0; i < 3000 && ::waitpid(copy, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
        if (state_of(copy) != '\0') {
            ::kill(copy, SIGKILL);
            ::waitpid(copy, &status, 0);
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << " status " << status;
    }
    EXPECT_FALSE(running.exited());
    running.end();
}

TEST(ChildLifetime, EndAtStdoutEofAlsoEndsAtTheChildsExit) {
    // The reply is whole and the child gone; a grandchild still holds stdout open.
    ProcessSpec spec = sh("echo answer; sleep 300 & echo $!");
    spec.end_at_stdout_eof = true;
    spec.timeout = 120s;
    auto began = std::chrono::steady_clock::now();
    auto result = base::run_process(spec);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
    EXPECT_FALSE(result->timed_out);
    EXPECT_EQ(result->exit_code, 0);
    ASSERT_EQ(lines_of(result->out).size(), 2u) << result->out;
    EXPECT_EQ(lines_of(result->out)[0], "answer");
    pid_t grandchild = std::stoi(lines_of(result->out)[1]);
    EXPECT_TRUE(ends_soon(grandchild)) << "the rest of the group is ended";
}

TEST(ChildLifetime, ChildrenReapedAsTheyExitKeepTheirStatus) {
    std::vector<base::RunningChild> children;
    for (int i = 0; i < 20; ++i) {
        ProcessSpec spec = sh("exit " + std::to_string(i));
        auto child = base::start_process(spec);
        ASSERT_TRUE(child) << child.error().message;
        child->reap_when_exits();
        children.push_back(std::move(*child));
    }
    // No zombie waits for its owner; each one's status is kept for it.
    for (auto& child : children) {
        char state = 'R';
        for (int i = 0; i < 300 && state != '\0'; ++i) {
            state = state_of(child.pid());
            if (state != '\0') std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(state, '\0') << "pid " << child.pid();
    }
    for (size_t i = 0; i < children.size(); ++i) {
        auto status = children[i].exit_status();
        ASSERT_TRUE(status) << i;
        EXPECT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), static_cast<int>(i));
        EXPECT_TRUE(children[i].exited());
        children[i].end();
    }
}

}  // namespace
