// Every way the program ends leaves nothing it started running, through the real binary: 25
// supervised children of mixed kinds (exiting, sleeping, forking, a grandchild that left for
// a session of its own), a host that never answers and an agent-runtime tool run that hangs,
// then the end of input, SIGTERM, SIGINT or SIGHUP. What outlives us on purpose stays: the
// daemon a finished "ensure" started, and the browser the opener started. After a SIGKILL
// the supervised children and the host die with us too (their parent-death signal).
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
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

namespace {

namespace fs = std::filesystem;
using base::json::Value;
using namespace std::chrono_literals;

std::string compact(const std::optional<Value>& line) { return line ? base::json::write(*line) : "<no reply>"; }

bool accepted(const std::optional<Value>& line) {
    const Value* ok = line ? line->find("ok") : nullptr;
    return ok && ok->is_bool() && ok->as_bool();
}

// Processes (not zombies) whose environment holds ENTRY.
std::set<int> processes_with(const std::string& entry) {
    auto found = support::live_processes_where([&](const fs::path& proc) {
        return support::read_proc_file(proc / "environ").find(entry + '\0') != std::string::npos;
    });
    return {found.begin(), found.end()};
}

enum class WayOut { EndOfInput, Term, Interrupt, HangUp, Kill };

std::string name_of(WayOut way) {
    switch (way) {
        case WayOut::EndOfInput: return "EndOfInput";
        case WayOut::Term: return "Term";
        case WayOut::Interrupt: return "Interrupt";
        case WayOut::HangUp: return "HangUp";
        case WayOut::Kill: return "Kill";
    }
    return "?";
}

class Endings : public ::testing::TestWithParam<WayOut> {
protected:
    Endings() {
        place(support::app_binary(), install.path() / "vorlan-zorva");
        place(ZORVA_FAKE_SIDECAR_HOST, install.path() / "vorlan-zorva-sidecar-host");
        tool.install_for_user(rig.home.path());
        tool.script("own-sign-in-status", "{}", support::FakeTirzoCli::Behaviour::hang);
        tool.script("ensure", R"({"ok":true})", support::FakeTirzoCli::Behaviour::daemon);
        rig.options.binary = install.path() / "vorlan-zorva";
        rig.options.env.insert(rig.options.env.end(), {{"VORLAN_ZORVA_SECRET_STORE", "file"},
                                                       {"FAKE_SIDECAR_HOST_LOG", host_log.string()},
                                                       {"FAKE_SIDECAR_HOST_SCENARIO_FILE", scenario_file.string()},
                                                       {"ZORVA_ENDINGS_MARK", mark}});
    }
    ~Endings() override {
        // Whatever is left (by design or by a failure) goes now.
        for (int pid : processes_with("ZORVA_ENDINGS_MARK=" + mark)) ::kill(pid, SIGKILL);
    }
    static void place(const fs::path& from, const fs::path& to) {
        std::error_code ec;
        fs::create_hard_link(from, to, ec);
        if (ec) fs::copy_file(from, to);
    }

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
    template <class Done>
    static bool wait_until(Done done, std::chrono::milliseconds limit = 20s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    support::SignInRig rig;
    support::FakeTirzoCli tool;
    support::GitSandbox git;
    support::TempDir install{"zorva-install"};
    fs::path host_log = rig.home.path() / "host.log";
    fs::path scenario_file = rig.home.path() / "scenario";
    std::string mark = fmt::format("endings-{}-{}", ::getpid(), std::chrono::steady_clock::now().time_since_epoch().count());
};

TEST_P(Endings, NothingWeStartedOutlivesUsButWhatIsTheUsers) {
    const WayOut way = GetParam();
    fs::path repo = git.init_repo("widget");
    git.commit_file(repo, "a.txt", "a\n");

    support::HeadlessApp app(rig.options);
    int id = 1;
    ASSERT_TRUE(accepted(app.call(id++, "zorva_local_shell_session_bind",
                                  R"({"request":{"accountRef":"acct-1","deviceRef":"dev-1","planWorkspaceRef":"plan-1"}})")));
    ASSERT_TRUE(accepted(app.call(
        id++, "zorva_local_broker_issue_grant",
        R"({"input":{"action":"process_spawn","resourceScope":{"kind":"process_group","value":"lae_bundled_sidecar_host"},)"
        R"("persistence":"session","issuedAt":"2025-01-01T00:00:00.000Z","expiresAt":"2999-01-01T00:00:00.000Z"}})")));
    ASSERT_TRUE(accepted(app.call(id++, "zorva_local_repository_setup_bind",
                                  R"({"request":{"accountRef":"acct-1","deviceRef":"dev-1"}})")));
    // The repository, picked through the folder dialog stand-in.
    int pick = id++;
    app.send(fmt::format(R"({{"id":{},"cmd":"zorva_local_repository_pick","window":"main","args":{{}}}})", pick));
    auto dialog = app.event("headless-file-dialog");
    ASSERT_TRUE(dialog);
    std::string quoted;
    base::json::write_string(quoted, repo.native());
    app.send(fmt::format(R"({{"fileDialog":{},"path":{}}})", *dialog->find("payload")->find("dialog")->as_u64(), quoted));
    auto picked = app.reply(pick);
    ASSERT_TRUE(accepted(picked)) << compact(picked);
    const std::string handle = picked->find("value")->find("repositoryHandleId")->as_string();

    // The user's daemon, through "ensure" (its reply is no concern here), and the browser
    // the opener starts for a sign-in.
    (void)app.call(id++, "zorva_tirzo_daemon_ensure", R"({"request":{"repositoryHandleId":")" + handle + "\"}}", "main",
                   30s);
    auto runs = tool.calls();
    ASSERT_EQ(runs.size(), 1u);
    const int daemon = runs[0].daemon;
    ASSERT_GT(daemon, 0);
    app.send(fmt::format(R"({{"id":{},"cmd":"zorva_native_auth_begin","window":"main","args":{{}}}})", id++));
    ASSERT_FALSE(rig.browser.wait_opened().empty());
    ASSERT_TRUE(wait_until([&] { return fs::exists(rig.browser.browsers) && fs::file_size(rig.browser.browsers) > 0; }));
    std::set<int> kept = {daemon, runs[0].grandchild};  // what the finished "ensure" left running
    {
        std::istringstream browsers(support::read_text_file(rig.browser.browsers));
        for (int pid = 0; browsers >> pid;) kept.insert(pid);
    }
    ASSERT_EQ(kept.size(), 3u);

    // 25 supervised children of four kinds.
    const std::vector<std::string> kinds = {"child-exit", "child", "child-family", "child-escape"};
    std::vector<int> supervised;
    for (int i = 0; i < 25; ++i) {
        std::ofstream(scenario_file, std::ios::trunc) << kinds[i % kinds.size()];
        auto spawned = app.call(id++, "zorva_local_sidecar_spawn", R"({"request":["lae_bundled_sidecar_host"]})");
        ASSERT_TRUE(accepted(spawned)) << compact(spawned);
        supervised.push_back(static_cast<int>(*spawned->find("value")->find("pid")->as_i64()));
        // It has read the scenario file once it has logged its arguments.
        ASSERT_TRUE(wait_until([&] { return logged(true) == static_cast<size_t>(i + 1); })) << i;
    }
    // A host that never answers, and a tool run that hangs.
    std::ofstream(scenario_file, std::ios::trunc) << "hang";
    app.send(fmt::format(R"({{"id":{},"cmd":"zorva_local_repository_view_load","window":"main","args":)"
                         R"({{"request":{{"repositoryHandleId":"{}","operation":{{"kind":"overview"}}}}}}}})",
                         id++, handle));
    ASSERT_TRUE(wait_until([&] { return logged(false) == 1; }));
    app.send(fmt::format(R"({{"id":{},"cmd":"zorva_tirzo_own_agent_sign_in_status","window":"main","args":{{}}}})", id++));
    ASSERT_TRUE(wait_until([&] { return tool.hanging() == 1; }));
    int host = 0;
    for (const Value& line : host_lines())
        if (line.is_object() && line.find("pid")) host = static_cast<int>(*line.find("pid")->as_i64());
    ASSERT_GT(host, 0);
    const std::string entry = "ZORVA_ENDINGS_MARK=" + mark;
    ASSERT_GT(processes_with(entry).size(), 30u);  // the children, grandchildren, host, tool ...

    switch (way) {
        case WayOut::EndOfInput: app.close_input(); break;
        case WayOut::Term: ::kill(app.pid(), SIGTERM); break;
        case WayOut::Interrupt: ::kill(app.pid(), SIGINT); break;
        case WayOut::HangUp: ::kill(app.pid(), SIGHUP); break;
        case WayOut::Kill: ::kill(app.pid(), SIGKILL); break;
    }
    ASSERT_TRUE(app.wait_exit(30s).has_value()) << name_of(way);
    std::this_thread::sleep_for(2s);

    if (way == WayOut::Kill) {
        // Nothing could end the groups; each child's parent-death signal still ended it.
        for (int pid : supervised) EXPECT_TRUE(support::process_gone(pid)) << "supervised " << pid;
        EXPECT_TRUE(support::process_gone(host)) << "host " << host;
        return;
    }
    std::set<int> left = processes_with(entry);
    for (int pid : kept) {
        EXPECT_TRUE(left.count(pid)) << name_of(way) << ": " << pid << " is the user's and must run on";
        left.erase(pid);
    }
    EXPECT_TRUE(left.empty()) << name_of(way) << ": " << left.size() << " of ours still run, the first " << *left.begin();
}

INSTANTIATE_TEST_SUITE_P(EveryWayOut, Endings,
                         ::testing::Values(WayOut::EndOfInput, WayOut::Term, WayOut::Interrupt, WayOut::HangUp,
                                           WayOut::Kill),
                         [](const auto& info) { return name_of(info.param); });

}  // namespace
