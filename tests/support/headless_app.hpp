#pragma once
// Drives the real application binary through its headless shell: JSON lines in on stdin,
// replies and events out on stdout, diagnostics on stderr. Every wait has a time-out.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"
#include "zorva/base/json.hpp"

namespace support {

using namespace std::chrono_literals;

struct AppOptions {
    std::vector<std::string> args;
    // Added to (or replacing in) the child's environment: the private HOME, XDG_DATA_HOME,
    // XDG_RUNTIME_DIR, VORLAN_ZORVA_SHELL=headless and VORLAN_ZORVA_SECRET_STORE=file the
    // driver sets up.
    std::vector<std::pair<std::string, std::string>> env;
    // Taken out of the child's environment after that (the driver's own defaults included).
    std::vector<std::string> unset_env;
    // Folders to share with another instance (single-instance tests); default: a new one.
    std::optional<std::filesystem::path> home;
    // Another copy of the binary (with programs of its own beside it); default: app_binary().
    std::optional<std::filesystem::path> binary;
};

// The built application binary.
std::filesystem::path app_binary();

// How long a driver waits by default for what must come: a sanitizer build starting on
// a loaded machine can take many seconds before its first answer. A test that expects
// nothing passes a short wait of its own.
inline constexpr std::chrono::milliseconds kAnswerWait = 30s;

// Every line the program writes is swept for the mark of the test keys (test_keys.hpp):
// the destructor fails the test when one held it.
class HeadlessApp {
public:
    explicit HeadlessApp(AppOptions options = {});
    ~HeadlessApp();  // closes stdin, waits a little, then kills and reaps
    HeadlessApp(const HeadlessApp&) = delete;
    HeadlessApp& operator=(const HeadlessApp&) = delete;

    const std::filesystem::path& home() const { return home_; }
    pid_t pid() const { return pid_; }

    void send(std::string_view line);
    // Sends {"id":id,"cmd":cmd,"window":window,"args":args_json} and waits for its reply.
    std::optional<base::json::Value> call(int id, std::string_view cmd, std::string_view args_json = "{}",
                                          std::string_view window = "main",
                                          std::chrono::milliseconds timeout = kAnswerWait);
    // The next stdout line whose "id" is `id`; other lines stay queued.
    std::optional<base::json::Value> reply(int id, std::chrono::milliseconds timeout = kAnswerWait);
    // The next event named `name`; other lines stay queued.
    std::optional<base::json::Value> event(std::string_view name, std::chrono::milliseconds timeout = kAnswerWait);

    // The message of the next {"channel":id,"message":…} line of channel `id`; other lines
    // stay queued, so messages of one channel come in the order sent.
    std::optional<base::json::Value> channel_message(std::uint32_t id, std::chrono::milliseconds timeout = kAnswerWait);

    // The next line of a further window ({"window":label,...}) that holds `member`.
    std::optional<base::json::Value> window_line(std::string_view label, std::string_view member,
                                                 std::chrono::milliseconds timeout = kAnswerWait);

    // Every line received and not yet taken, in order; they are taken.
    std::vector<base::json::Value> take_all();

    void close_input();
    // The exit status (or 128+signal), or nothing when it did not end in time.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = kAnswerWait);
    // While paused, the app's stdout is not read: once the pipe is full its writes block, as
    // they would for a page that takes nothing.
    void pause_output(bool paused);

    // Everything written to stderr so far.
    std::string stderr_text();
    // Everything written to stderr once the child has closed it (after its exit).
    std::string stderr_until_closed(std::chrono::milliseconds timeout = 5s);
    // Waits until stderr holds `needle`.
    bool wait_stderr(std::string_view needle, std::chrono::milliseconds timeout = kAnswerWait);

private:
    std::optional<base::json::Value> take(const std::function<bool(const base::json::Value&)>& match,
                                          std::chrono::milliseconds timeout);
    void pump_stdout(int fd);
    void pump_stderr(int fd);

    std::optional<TempDir> own_home_;
    std::filesystem::path home_;
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    std::optional<int> status_;
    std::thread out_thread_;
    std::thread err_thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<base::json::Value> lines_;
    std::string stderr_;
    std::string key_in_stdout_;  // the first stdout line holding a test key's mark
    bool stderr_closed_ = false;
    bool stdout_closed_ = false;
    bool output_paused_ = false;
};

// A reply line's value, or the rejection it carries, as compact JSON; "<no reply>" when
// none came.
std::string answer_text(const std::optional<base::json::Value>& line);

// Runs the binary to its end with the given arguments and environment additions; gives
// the exit status and stderr.
struct AppRun {
    int status = -1;
    std::string err;
};
AppRun run_app_once(const std::vector<std::string>& args,
                    const std::vector<std::pair<std::string, std::string>>& env = {},
                    std::chrono::milliseconds timeout = 20s);

}  // namespace support
