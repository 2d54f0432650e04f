// What a run leaves behind, through real children, in a process that is the child subreaper
// of what it starts (as the program is): descendants that left the run's session (setsid),
// straight away, after a double fork, after the run's own exit, or spawning more of
// themselves, descendants that stay in the session but are orphaned as they start, and one
// that tries to join our own process group. A run ended at its deadline
// or at the end of its answer ends all of them before it returns; a service run that
// finished keeps what it started, and only that.
#include "zorva/base/process.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/live_processes.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Leftovers : public ::testing::Test {
protected:
    static void SetUpTestSuite() { base::become_child_subreaper(); }

    // Live processes carrying MARK in their environment.
    static std::vector<int> marked(const std::string& mark) {
        return support::live_processes_where([&](const fs::path& proc) {
            return support::read_proc_file(proc / "environ").find("ZORVA_LEFTOVER_MARK=" + mark + '\0') !=
                   std::string::npos;
        });
    }
    // Waits (briefly: a SIGKILL takes effect at once, it only needs to be seen) until none
    // of MARK runs.
    static bool none_left(const std::string& mark) {
        for (int i = 0; i < 100; ++i) {
            if (marked(mark).empty()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    base::ProcessSpec run(const std::string& mark, const std::string& script) {
        base::ProcessSpec spec;
        spec.program = "/bin/sh";
        spec.args = {"-c", script};
        spec.env_set = {{"ZORVA_LEFTOVER_MARK", mark}};
        return spec;
    }
    ~Leftovers() override {
        for (const char* mark : {"a", "b", "c", "d", "e", "f", "g", "h", "i", "service", "other", "earlier", "second"})
            for (int pid : marked(name(mark))) ::kill(pid, SIGKILL);
    }
    std::string name(const std::string& mark) const { return fmt::format("{}-{}", ::getpid(), mark); }

    support::TempDir dir{"zorva-leftovers"};
};

// Starts a shell that left the session and writes its pid to FILE before doing BODY.
std::string escapee(const fs::path& file, const std::string& body) {
    return fmt::format("setsid sh -c 'echo $$ > {}; {}' </dev/null >/dev/null 2>&1", file.string(), body);
}
std::string wait_for(const fs::path& file) { return fmt::format("while [ ! -s {} ]; do sleep 0.01; done", file.string()); }

struct LeftoverCase {
    const char* mark;
    const char* shape;
    bool end_at_answer;  // else the deadline ends the run
    std::string script;
};

TEST_F(Leftovers, ARunEndedEarlyEndsEverythingItLeftBeforeItReturns) {
    const fs::path pid = dir.path() / "pid", joined = dir.path() / "joined";
    const std::string sleeper = escapee(pid, "exec sleep 600");
    const std::vector<LeftoverCase> cases = {
        {"a", "left the session, the run still running", false, sleeper + " & " + wait_for(pid) + "; exec sleep 600"},
        {"b", "left the session after a double fork", false,
         "(" + sleeper + " &); " + wait_for(pid) + "; exec sleep 600"},
        {"c", "left the session, then the run answered and exited", true,
         sleeper + " & " + wait_for(pid) + "; echo answer"},
        {"d", "left the session and keeps starting more that leave too", false,
         escapee(pid, "while :; do setsid sleep 600 </dev/null >/dev/null 2>&1 & sleep 0.01; done") + " & " +
             wait_for(pid) + "; exec sleep 600"},
        {"e", "tries to join our own process group", false,
         fmt::format("perl -MPOSIX -e 'open(F, \">\", \"{}\"); print F (POSIX::setpgid(0, {}) ? \"joined\" : "
                     "\"refused\"); close F; sleep 600' </dev/null >/dev/null 2>&1 & echo $! > {}; {}; exec sleep 600",
                     joined.string(), ::getpgrp(), pid.string(), wait_for(joined))},
        // Without leaving the session, but each in a process group of its own: each sleeper's
        // parent exits at once, so it is adopted while the tree is being ended, and each
        // holds the run's stderr.
        {"g", "keeps forking in its session, each new one orphaned at once in a group of its own", false,
         std::string(support::kOrphaningForkStorm) + " & echo $! > " + pid.string() + "; exec sleep 600"},
        // More direct children than the first 4 KiB of the run's children list names, each
        // in a session of its own: only the whole list finds them all, the run's and then
        // ours once they are orphaned.
        {"i", "800 direct children, each in a session of its own, then its answer ended", true,
         fmt::format("exec perl -MPOSIX -e 'for (1..800) {{ if (fork == 0) {{ POSIX::setsid(); "
                     "open(STDOUT, \">/dev/null\"); sleep 600; POSIX::_exit(0) }} }} "
                     "open(F, \">\", \"{}\"); print F $$; close F; open(STDOUT, \">/dev/null\"); sleep 600'",
                     pid.string())},
        {"h", "answered and exited while what it left keeps forking in its session", true,
         fmt::format("while :; do (sleep 600 </dev/null >/dev/null &); "
                     "(setsid sleep 600 </dev/null >/dev/null 2>&1 &); sleep 0.005; done </dev/null >/dev/null & "
                     "echo $! > {}; sleep 0.2; echo answer",
                     pid.string())},
    };
    for (const LeftoverCase& row : cases) {
        fs::remove(pid);
        const std::string mark = name(row.mark);
        base::ProcessSpec spec = run(mark, row.script);
        spec.timeout = row.end_at_answer ? 30s : 800ms;
        spec.end_at_stdout_eof = row.end_at_answer;
        auto result = base::run_process(spec);
        ASSERT_TRUE(result) << row.shape;
        EXPECT_EQ(row.end_at_answer ? result->ended_at_eof : result->timed_out, true) << row.shape;
        EXPECT_TRUE(fs::exists(pid)) << row.shape << ": the leftover never started";
        EXPECT_TRUE(none_left(mark)) << row.shape << ": " << marked(mark).size() << " still run";
    }
    EXPECT_EQ(support::read_proc_file(joined), "refused");
}

// A service run (an "ensure") that finished keeps the daemons it started, also those that
// leave its session only after it was reaped (the usual daemonising order, at its latest),
// directly or once the member that started them has exited; what an ordinary run left, while
// a service ran or before one began, is not taken for the service's, and ends with us.
TEST_F(Leftovers, AFinishedServiceRunKeepsWhatItStartedAndOnlyThat) {
    const fs::path go = dir.path() / "go", daemon = dir.path() / "daemon", other = dir.path() / "other",
                   below = dir.path() / "below", earlier = dir.path() / "earlier",
                   second_daemon = dir.path() / "second-daemon";
    std::thread service([&] {
        // Each late one waits until the process named by $w is gone from /proc, then calls
        // setsid (keeping its pid). The one below another member has begun before the run
        // exits.
        const std::string late = "while [ -e /proc/$w ]; do sleep 0.01; done; exec setsid sleep 600";
        const std::string script = fmt::format(
            "{}; {} & {}; "
            "w=$$ sh -c '{}' </dev/null >/dev/null 2>&1 & "
            "w=$$ sh -c 'w=$$ sh -c \"echo \\$\\$ > {}; {}\" & while [ -e /proc/$w ]; do sleep 0.01; done' "
            "</dev/null >/dev/null 2>&1 & {}; exit 0",
            wait_for(go), escapee(daemon, "exec sleep 600"), wait_for(daemon), late, below.string(), late,
            wait_for(below));
        base::ProcessSpec spec = run(name("service"), script);
        spec.leaves_service = true;
        spec.timeout = 30s;
        auto result = base::run_process(spec);
        EXPECT_TRUE(result && result->exit_code == 0);
    });
    // While the service run waits: an ordinary run that finishes, leaving an escapee.
    base::ProcessSpec ordinary = run(name("other"), escapee(other, "exec sleep 600") + " & " + wait_for(other));
    ordinary.timeout = 30s;
    auto left = base::run_process(ordinary);
    ASSERT_TRUE(left && left->exit_code == 0);
    std::ofstream(go) << "go";
    service.join();
    // The three daemons, each leading a session of its own, and nothing else of the run.
    auto daemons_settled = [&] {
        auto found = marked(name("service"));
        return found.size() == 3 &&
               std::all_of(found.begin(), found.end(), [](int pid) { return support::session_of(pid) == pid; });
    };
    for (int i = 0; i < 300 && !daemons_settled(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(daemons_settled()) << marked(name("service")).size();
    ASSERT_EQ(marked(name("other")).size(), 1u);

    // Then an ordinary run that finishes while no service runs (nothing marks what it left as
    // another run's), and after it a second service run: it keeps its own daemon alone.
    base::ProcessSpec before = run(name("earlier"), escapee(earlier, "exec sleep 600") + " & " + wait_for(earlier));
    before.timeout = 30s;
    auto left_before = base::run_process(before);
    ASSERT_TRUE(left_before && left_before->exit_code == 0);
    base::ProcessSpec second = run(name("second"), escapee(second_daemon, "exec sleep 600") + " & " + wait_for(second_daemon));
    second.leaves_service = true;
    second.timeout = 30s;
    auto kept = base::run_process(second);
    ASSERT_TRUE(kept && kept->exit_code == 0);
    ASSERT_EQ(marked(name("earlier")).size(), 1u);

    // Our end: the services' daemons run on, the other runs' leftovers do not.
    base::end_all_children();
    EXPECT_TRUE(none_left(name("other")));
    EXPECT_TRUE(none_left(name("earlier")));
    EXPECT_EQ(marked(name("service")).size(), 3u);
    EXPECT_EQ(marked(name("second")).size(), 1u);
}

}  // namespace
