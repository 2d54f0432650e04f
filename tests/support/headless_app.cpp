/*
 * Runs the application as a child process with pipes on its three standard streams and lets a test
 * talk to it in lines of JSON. The constructor builds a private environment, spawns the program
 * and starts two reader threads. One parses stdout into lines_, the other collects stderr, and the
 * waiting methods sleep on changed_ until what they want has come. mutex_ guards this shared
 * state; sending, closing the input and waiting for exit take no lock, so they belong on one
 * thread. The destructor ends the program, joins the readers and searches the output for test
 * keys.
 */
#include "support/headless_app.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/test_keys.hpp"

extern char** environ;

namespace support {
namespace {

// Starts from an empty map rather than this process's environment, so a variable gets through only
// if it is named here or in EXTRA. Later steps win: EXTRA can replace the fixed values, and UNSET
// can remove anything, even HOME.
std::vector<std::string> child_environment(const std::filesystem::path& home,
                                           const std::vector<std::pair<std::string, std::string>>& extra,
                                           const std::vector<std::string>& unset = {}) {
    std::map<std::string, std::string> env;
    for (const char* keep : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "LANG", "DISPLAY", "XAUTHORITY"}) {
        if (const char* value = std::getenv(keep)) env[keep] = value;
    }
    env["HOME"] = home.string();
    env["XDG_DATA_HOME"] = (home / "data").string();
    env["XDG_RUNTIME_DIR"] = (home / "run").string();
    env["VORLAN_ZORVA_SHELL"] = "headless";
    // No keyring in tests: the root secrets go to files in the private data folder.
    env["VORLAN_ZORVA_SECRET_STORE"] = "file";
    // No screen reader either. With no session bus, the toolkit's accessibility bridge has
    // libdbus autolaunch one: it forks the threaded program and allocates in the copy before
    // the exec, which under the address sanitizer's allocator can wait for ever on a lock
    // another thread held at the fork, and the window with it.
    env["NO_AT_BRIDGE"] = "1";
    for (const auto& [name, value] : extra) env[name] = value;
    for (const auto& name : unset) env.erase(name);
    std::vector<std::string> out;
    for (const auto& [name, value] : env) out.push_back(name + "=" + value);
    return out;
}

pid_t spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
            const std::vector<std::string>& env, int in_fd, int out_fd, int err_fd) {
    // dup2 leaves descriptors 0, 1 and 2 without close-on-exec, so they survive the exec while the
    // original pipe ends do not.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    std::string binary = program.string();
    std::vector<char*> argv{binary.data()};
    // posix_spawn takes pointers to writable characters, so the strings are copied. The copies
    // must outlive the call and not change once their pointers are taken.
    std::vector<std::string> owned_args = args;
    for (auto& arg : owned_args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> owned_env = env;
    std::vector<char*> envp;
    for (auto& entry : owned_env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (rc != 0) throw std::runtime_error(fmt::format("cannot start {}: {}", binary, std::strerror(rc)));
    return pid;
}

void make_pipe(int fds[2]) {
    // Without O_CLOEXEC the child would inherit the write end of its own stdin and never see end
    // of file after close_input.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

// An exit with 3 gives 3; death by SIGKILL, signal 9, gives 128 + 9 = 137.
int decode_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

std::optional<int> wait_for(pid_t pid, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        // Asks before looking at the clock, so a timeout of zero still collects a child that has
        // already ended. Success reaps the child, after which its pid must not be waited for
        // again.
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return decode_status(status);
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

}  // namespace

std::filesystem::path app_binary() { return ZORVA_APP_BINARY; }

std::string answer_text(const std::optional<base::json::Value>& line) {
    if (!line) return "<no reply>";
    const base::json::Value* ok = line->find("ok");
    // A line whose "ok" is true is shown by its "value", any other by its "error". If that member
    // is absent, the whole line is shown, so a failed assertion still has something to print.
    const base::json::Value* v = line->find(ok && ok->is_bool() && ok->as_bool() ? "value" : "error");
    return v ? base::json::write(*v) : base::json::write(*line);
}

HeadlessApp::HeadlessApp(AppOptions options) {
    if (options.home) {
        home_ = *options.home;
    } else {
        own_home_.emplace("zorva-app");
        home_ = own_home_->path();
    }
    std::filesystem::create_directories(home_ / "run");
    // The runtime directory must be open to its owner only, and the mode create_directories gives
    // depends on the umask.
    std::filesystem::permissions(home_ / "run", std::filesystem::perms::owner_all);
    int in[2], out[2], err[2];
    make_pipe(in);
    make_pipe(out);
    make_pipe(err);
    // This process closes its copies of the child's ends right after the spawn. A write end kept
    // open here would stop the readers from ever seeing end of file.
    pid_ = spawn(options.binary.value_or(app_binary()), options.args, child_environment(home_, options.env, options.unset_env), in[0],
                 out[1], err[1]);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_fd_ = in[1];
    // Both streams are drained at the same time, so a program that writes much to one is not stuck
    // on a full pipe while the test waits on the other. Each thread owns and closes its
    // descriptor.
    out_thread_ = std::thread([this, fd = out[0]] { pump_stdout(fd); });
    err_thread_ = std::thread([this, fd = err[0]] { pump_stderr(fd); });
}

HeadlessApp::~HeadlessApp() {
    // A paused reader would never reach end of file, and the join below would not return.
    pause_output(false);
    close_input();
    if (!wait_exit(5s)) {
        ::kill(pid_, SIGKILL);
        // Reaps the killed child, so no zombie stays behind.
        wait_exit(5s);
    }
    // A reader ends only when the last process holding its pipe's write end has closed it. After
    // both joins the collected text can be read without the lock.
    out_thread_.join();
    err_thread_.join();
    // The sweep for leaked test keys: the whole of stderr, and every stdout line as it came.
    if (stderr_.find(kTestKeyMark) != std::string::npos)
        ADD_FAILURE() << "a test API key reached the program's stderr:\n" << stderr_;
    if (!key_in_stdout_.empty()) ADD_FAILURE() << "a test API key reached the program's stdout: " << key_in_stdout_;
}

void HeadlessApp::send(std::string_view line) {
    std::string data(line);
    data.push_back('\n');
    const char* p = data.data();
    size_t left = data.size();
    // A program that has already ended closes its input: the write then fails with EPIPE,
    // and the SIGPIPE it raises is held back on this thread and taken, not left to end the
    // test's process.
    sigset_t pipe_only, before;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    // The SIGPIPE of a failed write goes to the writing thread, so blocking it on this thread is
    // enough.
    pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
    bool broken = false;
    // A pipe may take only part of the data, hence the loop. After close_input the descriptor is
    // -1 and the line is dropped without an error.
    while (left > 0 && stdin_fd_ >= 0) {
        ssize_t n = ::write(stdin_fd_, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EPIPE) broken = true;
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }
    // If the caller already had SIGPIPE blocked, the pending signal is left for the caller.
    if (broken && !sigismember(&before, SIGPIPE)) {
        // A zero timeout makes sigtimedwait take a pending signal or return at once. This must
        // come before the old mask is restored, or the signal would be delivered then.
        const timespec now{};
        while (sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// The command and window are escaped, but args_json is pasted in as it stands and must be valid
// JSON. With id 7, "ping", "{}" and "main" the line is
// {"id":7,"cmd":"ping","window":"main","args":{}}. Use a fresh id for each call: a late reply to a
// call that timed out stays queued and would answer a later one with the same id.
std::optional<base::json::Value> HeadlessApp::call(int id, std::string_view cmd, std::string_view args_json,
                                                   std::string_view window, std::chrono::milliseconds timeout) {
    std::string line = R"({"id":)" + std::to_string(id) + R"(,"cmd":)";
    base::json::write_string(line, cmd);
    line += R"(,"window":)";
    base::json::write_string(line, window);
    line += R"(,"args":)";
    line += args_json;
    line += "}";
    send(line);
    return reply(id, timeout);
}

std::optional<base::json::Value> HeadlessApp::reply(int id, std::chrono::milliseconds timeout) {
    return take(
        [id](const base::json::Value& line) {
            const base::json::Value* got = line.find("id");
            return got && got->as_i64() == id;
        },
        timeout);
}

std::optional<base::json::Value> HeadlessApp::event(std::string_view name, std::chrono::milliseconds timeout) {
    return take(
        [name](const base::json::Value& line) {
            const base::json::Value* got = line.find("event");
            return got && got->is_string() && got->as_string() == name;
        },
        timeout);
}

std::optional<base::json::Value> HeadlessApp::channel_message(std::uint32_t id, std::chrono::milliseconds timeout) {
    auto line = take(
        [id](const base::json::Value& line) {
            const base::json::Value* channel = line.find("channel");
            // A line for the channel without a "message" stays queued, which also makes the
            // dereference below valid.
            return channel && channel->as_u64() == id && line.find("message") != nullptr;
        },
        timeout);
    if (!line) return std::nullopt;
    return *line->find("message");
}

std::optional<base::json::Value> HeadlessApp::window_line(std::string_view label, std::string_view member,
                                                         std::chrono::milliseconds timeout) {
    return take(
        [&](const base::json::Value& line) {
            const base::json::Value* window = line.find("window");
            // Events can name a window too; they are left in the queue for event().
            return window && window->is_string() && window->as_string() == label && line.find(member) != nullptr &&
                   line.find("event") == nullptr;
        },
        timeout);
}

// Removes and returns the oldest line that matches. Other lines stay queued, so a test may ask for
// replies and events in a different order from their arrival. The matcher runs with mutex_ held
// and must not call back into this object's locking methods.
std::optional<base::json::Value> HeadlessApp::take(const std::function<bool(const base::json::Value&)>& match,
                                                   std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // One deadline covers the whole wait, so a stream of unrelated lines cannot extend it.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (auto it = lines_.begin(); it != lines_.end(); ++it) {
            if (match(*it)) {
                base::json::Value found = std::move(*it);
                lines_.erase(it);
                return found;
            }
        }
        // Once the program's output has ended, nothing more can come.
        if (stdout_closed_ || changed_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
    }
}

std::vector<base::json::Value> HeadlessApp::take_all() {
    std::lock_guard lock(mutex_);
    std::vector<base::json::Value> all(std::make_move_iterator(lines_.begin()), std::make_move_iterator(lines_.end()));
    lines_.clear();
    return all;
}

void HeadlessApp::close_input() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    // Makes a second call harmless; the number may by then belong to another open file.
    stdin_fd_ = -1;
}

std::optional<int> HeadlessApp::wait_exit(std::chrono::milliseconds timeout) {
    // The status is kept because a child can be reaped only once. A timeout leaves it empty, so
    // the caller may wait again.
    if (!status_) status_ = wait_for(pid_, timeout);
    return status_;
}

std::string HeadlessApp::stderr_text() {
    std::lock_guard lock(mutex_);
    return stderr_;
}

bool HeadlessApp::wait_stderr(std::string_view needle, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Searches the whole text collected so far, so a message printed before this call counts as
    // well.
    return changed_.wait_for(lock, timeout, [&] { return stderr_.find(needle) != std::string::npos; });
}

std::string HeadlessApp::stderr_until_closed(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The result of the wait is not needed: on a timeout the caller gets the text that has come so
    // far.
    changed_.wait_for(lock, timeout, [&] { return stderr_closed_; });
    return stderr_;
}

// Takes effect before the reader's next read. A reader already blocked in read still delivers that
// one chunk, and after that the program's output backs up in the pipe.
void HeadlessApp::pause_output(bool paused) {
    std::lock_guard lock(mutex_);
    output_paused_ = paused;
    changed_.notify_all();
}

void HeadlessApp::pump_stdout(int fd) {
    std::string pending;
    char buffer[65536];
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return !output_paused_; });
        }
        // Reads without the lock, so the test thread can take lines while the program is silent.
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<size_t>(n));
        size_t nl;
        // A chunk may hold several lines or part of one: {"id":1}, a newline and {"i queue one
        // line and leave {"i pending for the next read.
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string_view line = std::string_view(pending).substr(0, nl);
            auto parsed = base::json::parse(line);
            std::lock_guard lock(mutex_);
            // Checked on the raw text, before parsing can hide anything, and only the first hit is
            // kept. The copy must be made before the erase below, since line is a view into
            // pending.
            if (key_in_stdout_.empty() && line.find(kTestKeyMark) != std::string_view::npos) key_in_stdout_ = line;
            pending.erase(0, nl + 1);
            // A line that does not parse is queued as a plain string, so it still shows in
            // take_all.
            lines_.push_back(parsed ? std::move(*parsed) : base::json::Value("unparsable line"));
            changed_.notify_all();
        }
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    // Set under the lock and announced, so a waiting take returns at once instead of sitting out
    // its timeout.
    stdout_closed_ = true;
    changed_.notify_all();
}

// Does not heed output_paused_: only stdout is held back by a pause.
void HeadlessApp::pump_stderr(int fd) {
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        stderr_.append(buffer, static_cast<size_t>(n));
        changed_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    stderr_closed_ = true;
    changed_.notify_all();
}

// Gives the program an input that is already at end of file and waits for it to finish. A status
// of -1 means it was still running at the timeout; the destructor of app then stops it.
AppRun run_app_once(const std::vector<std::string>& args,
                    const std::vector<std::pair<std::string, std::string>>& env, std::chrono::milliseconds timeout) {
    AppOptions options;
    options.args = args;
    options.env = env;
    HeadlessApp app(std::move(options));
    app.close_input();
    AppRun run;
    auto status = app.wait_exit(timeout);
    run.status = status.value_or(-1);
    // Output can still be in the pipe after the exit, so this waits for end of file, but for two
    // seconds at most in case another process holds stderr open.
    run.err = app.stderr_until_closed(2s);
    return run;
}

}  // namespace support
