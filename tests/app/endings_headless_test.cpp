// Every way the program ends leaves nothing it started running, through the real binary: 25
// supervised children of mixed kinds (exiting, sleeping, forking, a grandchild that left for
// a session of its own), a host that never answers and an agent-runtime tool run that hangs,
// then the end of input, SIGTERM, SIGINT or SIGHUP (on whichever thread it lands; the exit
// status is 128 plus its number), SIGTERM also to a program started with the three blocked. What outlives us on purpose stays: the daemons 20 finished
// "ensure" runs started (each left its run's session just after the run was reaped), and
// the browser the opener started. After a SIGKILL the supervised
// children and the host die with us too (their parent-death signal). The last window closed
// and the signals are the same endings under a display (endings_window_check.cpp).
#include "endings_rig.hpp"

namespace {

using namespace endings;

enum class WayOut { EndOfInput, Term, Interrupt, HangUp, TermStartedBlocked, Kill };

std::string name_of(WayOut way) {
    switch (way) {
        case WayOut::EndOfInput: return "EndOfInput";
        case WayOut::Term: return "Term";
        case WayOut::Interrupt: return "Interrupt";
        case WayOut::HangUp: return "HangUp";
        case WayOut::TermStartedBlocked: return "TermStartedBlocked";
        case WayOut::Kill: return "Kill";
    }
    return "?";
}

// The ending signals, each sent where a plain mask would miss it: to a thread that is
// neither the main one nor the signal taker, to the main thread itself, to the process.
struct SignalRow {
    int sig;
    Aim aim;
    int status;
};
std::optional<SignalRow> signal_row(WayOut way) {
    switch (way) {
        case WayOut::Term: return SignalRow{SIGTERM, Aim::OtherThread, 143};
        case WayOut::Interrupt: return SignalRow{SIGINT, Aim::MainThread, 130};
        case WayOut::HangUp: return SignalRow{SIGHUP, Aim::Process, 129};
        case WayOut::TermStartedBlocked: return SignalRow{SIGTERM, Aim::Process, 143};
        default: return std::nullopt;
    }
}

class Endings : public ::testing::TestWithParam<WayOut>, public Rig {};

TEST_P(Endings, NothingWeStartedOutlivesUsButWhatIsTheUsers) {
    const WayOut way = GetParam();
    fs::path repo = git.init_repo("widget");
    git.commit_file(repo, "a.txt", "a\n");

    // Started with the three ending signals blocked, as some service managers and shells
    // start programs: the mask is inherited by every thread of ours. Without the early thread
    // (it unblocks them all for itself), nothing else would take a signal sent to the process.
    support::AppOptions options = rig.options;
    sigset_t ending, before;
    sigemptyset(&ending);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&ending, sig);
    const bool blocked = way == WayOut::TermStartedBlocked;
    if (blocked) {
        options.unset_env.push_back("LD_PRELOAD");
        ::pthread_sigmask(SIG_BLOCK, &ending, &before);
    }
    support::HeadlessApp app(options);
    if (blocked) ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    int id = 1;
    const std::string handle = bind_and_pick(app, id, repo);
    ASSERT_FALSE(handle.empty());
    ASSERT_TRUE(accepted(app.call(id++, "zorva_local_broker_issue_grant", std::string(kSpawnGrant))));

    // The user's daemons, through "ensure" (its reply is no concern here), and the browser
    // the opener starts for a sign-in.
    for (int i = 0; i < kEnsures; ++i)
        (void)app.call(id++, "zorva_tirzo_daemon_ensure", R"({"request":{"repositoryHandleId":")" + handle + "\"}}",
                       "main", 30s);
    app.send(fmt::format(R"({{"id":{},"cmd":"zorva_native_auth_begin","window":"main","args":{{}}}})", id++));
    ASSERT_FALSE(rig.browser.wait_opened().empty());
    const std::set<int> kept = users_processes();
    ASSERT_EQ(kept.size(), 2u * kEnsures + 1);

    // 25 supervised children of four kinds.
    std::vector<int> supervised;
    for (int i = 0; i < kSupervised; ++i) {
        std::ofstream(scenario_file, std::ios::trunc) << child_kinds()[i % child_kinds().size()];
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
    const int host = host_pid();
    ASSERT_GT(host, 0);
    ASSERT_GT(processes_with(entry()).size(), 30u);  // the children, grandchildren, host, tool ...

    const std::optional<SignalRow> row = signal_row(way);
    if (row) {
        ASSERT_TRUE(send_ending_signal(app.pid(), row->sig, row->aim)) << name_of(way);
    } else if (way == WayOut::EndOfInput) {
        app.close_input();
    } else {
        ::kill(app.pid(), SIGKILL);
    }
    const std::optional<int> status = app.wait_exit(30s);
    ASSERT_TRUE(status.has_value()) << name_of(way);
    if (way != WayOut::Kill) {
        EXPECT_EQ(*status, row ? row->status : 0) << name_of(way);
    }
    std::this_thread::sleep_for(2s);

    if (way == WayOut::Kill) {
        // Nothing could end the groups; each child's parent-death signal still ended it.
        for (int pid : supervised) EXPECT_TRUE(support::process_gone(pid)) << "supervised " << pid;
        EXPECT_TRUE(support::process_gone(host)) << "host " << host;
        return;
    }
    expect_only_users_left(kept, name_of(way));
}

INSTANTIATE_TEST_SUITE_P(EveryWayOut, Endings,
                         ::testing::Values(WayOut::EndOfInput, WayOut::Term, WayOut::Interrupt, WayOut::HangUp,
                                           WayOut::TermStartedBlocked, WayOut::Kill),
                         [](const auto& info) { return name_of(info.param); });

}  // namespace
