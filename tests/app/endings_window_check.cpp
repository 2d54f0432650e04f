// The last window closed ends the program like the end of input does, and so do SIGTERM,
// SIGINT and SIGHUP with the web engine loaded (its library runs threads of its own, some
// made before main): under a virtual display (ctest starts this through xvfb-run) the GTK
// shell's page starts 25 supervised children of mixed kinds, a host run that never answers
// and a tool run that hangs, then the main window is asked to close as a window manager asks
// (WM_DELETE_WINDOW), or a signal is sent to the process or to one of its threads. Two
// seconds after the program ended nothing it started runs, but the daemons 20 finished
// "ensure" runs left (each left its run's session just after the run was reaped) and the
// browser the opener started; a signal's exit status is 128 plus its number.
#include "endings_rig.hpp"
#include "x_window.hpp"

namespace {

using namespace endings;
using x_window::ask_windows_to_close;

// The page's part: the bindings, the user's daemon and browser, 25 children, the hung runs,
// and then it waits for the window to close. A failed step ends the probe with its error.
std::string probe_script(const std::string& handle) {
    std::string quoted;
    base::json::write_string(quoted, handle);
    return fmt::format(R"JS(
const HANDLE = {};
const post = (cmd, args) => window.webkit.messageHandlers.zorva.postMessage(JSON.stringify({{cmd, args}}));
const must = async (cmd, args) => {{
  const reply = JSON.parse(await post(cmd, args));
  if (!reply.ok) throw new Error(cmd + ': ' + JSON.stringify(reply.error));
  return reply.value;
}};
await must('zorva_local_shell_session_bind', {});
await must('zorva_local_repository_setup_bind', {});
await must('zorva_local_broker_issue_grant', {});
for (let i = 0; i < {}; i++) await post('zorva_tirzo_daemon_ensure', {{request: {{repositoryHandleId: HANDLE}}}});
post('zorva_native_auth_begin', {{}});
for (let i = 0; i < {}; i++) await must('zorva_local_sidecar_spawn', {{request: ['lae_bundled_sidecar_host']}});
post('zorva_local_repository_view_load', {{request: {{repositoryHandleId: HANDLE, operation: {{kind: 'overview'}}}}}});
post('zorva_tirzo_own_agent_sign_in_status', {{}});
await new Promise((resolve) => {{ window.__zorvaProbeHeld = resolve; }});  // reachable: never collected
)JS",
                       quoted, Rig::kSessionBind, Rig::kSetupBind, Rig::kSpawnGrant, kEnsures, kSupervised);
}

// One way out: the window closed (sig 0), or a signal sent where AIM says.
struct WindowWayOut {
    const char* name;
    int sig;
    Aim aim;
    int status;
};
const WindowWayOut kWaysOut[] = {
    {"WindowClosed", 0, Aim::Process, 0},
    {"Term", SIGTERM, Aim::Process, 143},
    {"Interrupt", SIGINT, Aim::OtherThread, 130},
    {"HangUp", SIGHUP, Aim::MainThread, 129},
};

class EndingsUnderXvfb : public ::testing::TestWithParam<WindowWayOut>, public Rig {};

TEST_P(EndingsUnderXvfb, NothingWeStartedOutlivesUsButWhatIsTheUsers) {
    const WindowWayOut way = GetParam();
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run through xvfb-run)";
    fs::path repo = git.init_repo("widget");
    git.commit_file(repo, "a.txt", "a\n");

    // The repository is picked in a headless run first: its mapping is kept in the data
    // folder the window's run shares, and the window's own dialog is not one a test answers.
    std::string handle;
    {
        support::HeadlessApp picker(rig.options);
        int id = 1;
        handle = bind_and_pick(picker, id, repo);
        picker.close_input();
        ASSERT_EQ(picker.wait_exit(30s), 0);
    }
    ASSERT_FALSE(handle.empty());

    // One scenario per start: the 25 children in turn, then the host run that hangs.
    {
        std::ofstream scenarios(scenario_file, std::ios::trunc);
        for (int i = 0; i < kSupervised; ++i) scenarios << child_kinds()[i % child_kinds().size()] << "\n";
        scenarios << "hang\n";
    }
    const fs::path prefix = rig.home.path() / "window-probe";
    std::ofstream(prefix.string() + ".probe.js") << probe_script(handle);

    support::AppOptions options = rig.options;
    options.env.insert(options.env.end(), {{"VORLAN_ZORVA_SHELL", "gtk"}, {"VORLAN_ZORVA_TEST_PROBE", prefix.string()}});
    support::HeadlessApp app(options);
    auto probe_failure = [&] { return support::read_text_file(prefix.string() + ".json") + app.stderr_text(); };

    ASSERT_TRUE(wait_until([&] { return logged(true) == kSupervised; }, 120s)) << probe_failure();
    ASSERT_TRUE(wait_until([&] { return logged(false) == 1 && tool.hanging() == 1; }, 60s)) << probe_failure();
    ASSERT_FALSE(rig.browser.wait_opened().empty());
    const std::set<int> kept = users_processes();
    ASSERT_EQ(kept.size(), 2u * kEnsures + 1);
    ASSERT_GT(host_pid(), 0);
    ASSERT_GT(processes_with(entry()).size(), 30u);  // the children, grandchildren, host, tool ...

    if (way.sig == 0) {
        ASSERT_EQ(ask_windows_to_close(app.pid()), 1);
    } else {
        ASSERT_TRUE(send_ending_signal(app.pid(), way.sig, way.aim)) << way.name;
    }
    const std::optional<int> status = app.wait_exit(30s);
    ASSERT_TRUE(status.has_value()) << way.name << " did not end the program";
    EXPECT_EQ(*status, way.status) << way.name;
    std::this_thread::sleep_for(2s);
    expect_only_users_left(kept, way.name);
}

INSTANTIATE_TEST_SUITE_P(EveryWayOut, EndingsUnderXvfb, ::testing::ValuesIn(kWaysOut),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
