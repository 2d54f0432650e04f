// What the endings tests share: the real binary installed beside the fake sidecar host, with
// a thread preloaded into it that starts before main and blocks no signal, the agent-runtime
// tool stand-in (a status that hangs, an "ensure" that leaves a daemon which leaves the run's
// session just after the run is reaped), the user's browser
// stand-in, and every process they start marked in its environment, so a walk over /proc
// finds what is left of a run whatever became of its parent.
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fake_tirzo_cli.hpp"
#include "support/git_sandbox.hpp"
#include "support/headless_app.hpp"
#include "support/live_processes.hpp"
#include "support/sign_in_rig.hpp"
#include "support/temp_dir.hpp"
#include "zorva/base/json.hpp"

namespace endings {

namespace fs = std::filesystem;
using base::json::Value;
using namespace std::chrono_literals;

inline std::string compact(const std::optional<Value>& line) {
    return line ? base::json::write(*line) : "<no reply>";
}

inline bool accepted(const std::optional<Value>& line) {
    const Value* ok = line ? line->find("ok") : nullptr;
    return ok && ok->is_bool() && ok->as_bool();
}

// Processes (not zombies) whose environment holds ENTRY.
inline std::set<int> processes_with(const std::string& entry) {
    auto found = support::live_processes_where([&](const fs::path& proc) {
        return support::read_proc_file(proc / "environ").find(entry + '\0') != std::string::npos;
    });
    return {found.begin(), found.end()};
}

template <class Done>
bool wait_until(Done done, std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Where an ending signal is sent: to the process (the kernel picks a thread that does not
// block it), or to one thread of it, as a library's thread or a debugger may be sent one.
enum class Aim { Process, MainThread, OtherThread };

inline std::string read_thread_name(int pid, int tid) {
    std::string name = support::read_proc_file(fs::path("/proc") / std::to_string(pid) / "task" / std::to_string(tid) / "comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

// Sends SIG as AIM says; OtherThread picks the oldest live thread that is neither the main
// thread nor the one that takes the signals (tried again should it end just then). False
// when there was no such thread.
inline bool send_ending_signal(int pid, int sig, Aim aim) {
    if (aim == Aim::Process) return ::kill(pid, sig) == 0;
    if (aim == Aim::MainThread) return ::syscall(SYS_tgkill, pid, pid, sig) == 0;
    for (int attempt = 0; attempt < 20; ++attempt) {
        int target = 0;
        std::error_code ec;
        for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
            int tid = std::atoi(task.path().filename().c_str());
            if (tid != pid && (target == 0 || tid < target) && read_thread_name(pid, tid) != "zorva-signals")
                target = tid;
        }
        if (target == 0) return false;
        if (::syscall(SYS_tgkill, pid, target, sig) == 0) return true;
    }
    return false;
}

// The four kinds of supervised children the runs start, in turn.
inline const std::vector<std::string>& child_kinds() {
    static const std::vector<std::string> kinds = {"child-exit", "child", "child-family", "child-escape"};
    return kinds;
}
inline constexpr int kSupervised = 25;
// The "ensure" runs before each ending: each leaves a daemon that leaves the run's session
// just after the run is reaped.
inline constexpr int kEnsures = 20;

class Rig {
public:
    Rig() {
        support::place_file(support::app_binary(), install.path() / "vorlan-zorva");
        support::place_file(ZORVA_FAKE_SIDECAR_HOST, install.path() / "vorlan-zorva-sidecar-host");
        tool.install_for_user(rig.home.path());
        tool.script("own-sign-in-status", "{}", support::FakeTirzoCli::Behaviour::hang);
        tool.script("ensure", R"({"ok":true})", support::FakeTirzoCli::Behaviour::daemon_setsid_after_exit);
        rig.options.binary = install.path() / "vorlan-zorva";
        // A thread made before main with no signal blocked, as a library may start one; the
        // sanitizer's runtime then loads after it, which it must be told is fine.
        const char* asan = std::getenv("ASAN_OPTIONS");
        rig.options.env.insert(rig.options.env.end(),
                               {{"LD_PRELOAD", ZORVA_EARLY_THREAD},
                                {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}});
        rig.options.env.insert(rig.options.env.end(), {{"VORLAN_ZORVA_SECRET_STORE", "file"},
                                                       {"FAKE_SIDECAR_HOST_LOG", host_log.string()},
                                                       {"FAKE_SIDECAR_HOST_SCENARIO_FILE", scenario_file.string()},
                                                       {"ZORVA_ENDINGS_MARK", mark}});
    }
    ~Rig() {
        // Whatever is left (by design or by a failure) goes now.
        for (int pid : processes_with(entry())) ::kill(pid, SIGKILL);
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    std::string entry() const { return "ZORVA_ENDINGS_MARK=" + mark; }

    // The fake host's log: its supervised children's argument arrays, and the runs' objects.
    std::vector<Value> host_lines() const {
        std::vector<Value> out;
        std::ifstream in(host_log);
        for (std::string line; std::getline(in, line);)
            if (auto parsed = base::json::parse(line)) out.push_back(std::move(*parsed));
        return out;
    }
    size_t logged(bool arrays) const {
        auto lines = host_lines();
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const Value& v) {
            return arrays ? v.is_array() : v.is_object() && v.find("pid");
        }));
    }
    // The pid of the last host run that logged itself, or 0.
    int host_pid() const {
        int host = 0;
        for (const Value& line : host_lines())
            if (line.is_object() && line.find("pid")) host = static_cast<int>(*line.find("pid")->as_i64());
        return host;
    }

    // Binds the session and the repository setup, and picks REPO through the folder dialog
    // stand-in; the repository's handle, or "" (with the failure recorded).
    std::string bind_and_pick(support::HeadlessApp& app, int& id, const fs::path& repo) {
        if (!accepted(app.call(id++, "zorva_local_shell_session_bind", std::string(kSessionBind)))) return {};
        if (!accepted(app.call(id++, "zorva_local_repository_setup_bind", std::string(kSetupBind)))) return {};
        int pick = id++;
        app.send(fmt::format(R"({{"id":{},"cmd":"zorva_local_repository_pick","window":"main","args":{{}}}})", pick));
        auto dialog = app.event("headless-file-dialog");
        if (!dialog) return {};
        std::string quoted;
        base::json::write_string(quoted, repo.native());
        app.send(fmt::format(R"({{"fileDialog":{},"path":{}}})", *dialog->find("payload")->find("dialog")->as_u64(),
                             quoted));
        auto picked = app.reply(pick);
        EXPECT_TRUE(accepted(picked)) << compact(picked);
        if (!accepted(picked)) return {};
        return picked->find("value")->find("repositoryHandleId")->as_string();
    }

    // What the finished "ensure" runs and the sign-in's browser left running: the user's,
    // kept whatever way the program ends. Empty when they are not all there, or a daemon has
    // not left its run's session yet.
    std::set<int> users_processes() {
        std::set<int> kept, daemons;
        for (const auto& run : tool.calls()) {
            if (run.daemon <= 0) continue;
            daemons.insert(run.daemon);
            kept.insert({run.daemon, run.grandchild});
        }
        if (daemons.size() != static_cast<size_t>(kEnsures)) return {};
        if (!wait_until([&] {
                return std::all_of(daemons.begin(), daemons.end(), [](int pid) { return support::session_of(pid) == pid; });
            }))
            return {};
        if (!wait_until([&] { return fs::exists(rig.browser.browsers) && fs::file_size(rig.browser.browsers) > 0; }))
            return {};
        std::istringstream browsers(support::read_text_file(rig.browser.browsers));
        for (int pid = 0; browsers >> pid;) kept.insert(pid);
        return kept.size() == 2 * kEnsures + 1 ? kept : std::set<int>{};
    }

    // After an ending: what is the user's still runs, and nothing else carrying the mark.
    void expect_only_users_left(const std::set<int>& kept, const std::string& way) {
        std::set<int> left = processes_with(entry());
        for (int pid : kept) {
            EXPECT_TRUE(left.count(pid)) << way << ": " << pid << " is the user's and must run on";
            left.erase(pid);
        }
        EXPECT_TRUE(left.empty()) << way << ": " << left.size() << " of ours still run, the first " << *left.begin()
                                  << " (" << support::read_proc_file(fs::path("/proc") / std::to_string(*left.begin()) / "cmdline")
                                  << ")";
    }

    static constexpr std::string_view kSessionBind =
        R"({"request":{"accountRef":"acct-1","deviceRef":"dev-1","planWorkspaceRef":"plan-1"}})";
    static constexpr std::string_view kSetupBind = R"({"request":{"accountRef":"acct-1","deviceRef":"dev-1"}})";
    static constexpr std::string_view kSpawnGrant =
        R"({"input":{"action":"process_spawn","resourceScope":{"kind":"process_group","value":"lae_bundled_sidecar_host"},)"
        R"("persistence":"session","issuedAt":"2025-01-01T00:00:00.000Z","expiresAt":"2999-01-01T00:00:00.000Z"}})";

    support::SignInRig rig;
    support::FakeTirzoCli tool;
    support::GitSandbox git;
    support::TempDir install{"zorva-install"};
    fs::path host_log = rig.home.path() / "host.log";
    fs::path scenario_file = rig.home.path() / "scenario";
    std::string mark = fmt::format("endings-{}-{}", ::getpid(), std::chrono::steady_clock::now().time_since_epoch().count());
};

}  // namespace endings
