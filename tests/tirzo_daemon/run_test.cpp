// Runs of the runtime's tool: the argument forms, the rebuilt environment and relay
// settings, and real children of the fake tool (stdin at end of file, stderr never read,
// the exit status ignored, no time or stream held by a lingering grandchild).
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_tirzo_cli.hpp"
#include "support/live_processes.hpp"
#include "support/temp_dir.hpp"
#include "zorva/base/oneshot.hpp"
#include "zorva/base/runtime.hpp"
#include "zorva/tirzo_daemon/replies.hpp"
#include "zorva/tirzo_daemon/runtime.hpp"

namespace {

using namespace std::chrono_literals;
using support::FakeTirzoCli;
using support::TempDir;
using tirzo_daemon::DaemonSubcommand;
using tirzo_daemon::RelayTarget;

// The first argument is the path of the tool's script, which differs from test to test. There must
// be at least one argument, or begin() + 1 would step past the end.
std::vector<std::string> tail_after_cli(const tirzo_daemon::DaemonCommand& command) {
    return {command.args.begin() + 1, command.args.end()};
}

TEST(EnvFilter, DropsTheToolsOwnAndOurVariablesInAnyCaseAndKeepsLongerNames) {
    struct Case {
        const char* name;
        bool kept;
    };
    // A name starting with TIRZO_ is dropped in any case. The underscore is part of the prefix, so
    // TIRZO stays, and XTIRZO_ stays because the prefix isn't at its start. NODE_OPTIONS and our
    // own names match only as a whole, so one more character keeps them. Bytes that aren't UTF-8
    // are compared as they are: one inside the prefix breaks the match, one after it doesn't.
    const Case cases[] = {
        {"PATH", true},
        {"TIRZO_X", false},
        {"tirzo_x", false},
        {"Tirzo_Home", false},
        {"TSX_TSCONFIG", false},
        {"ts_node_project", false},
        {"NODE_OPTIONS", false},
        {"node_options", false},
        {"NODE_OPTIONS_X", true},
        {"vorlan_runtime_manifest", false},
        {"Vorlan_Runtime_Manifest", false},
        {"VORLAN_RUNTIME_MANIFEST_X", true},
        {"vorlan_zorva_relay_endpoint", false},
        {"VORLAN_ZORVA_RELAY_TLS", false},
        {"VORLAN_ZORVA_RELAY_TLS2", true},
        {"XTIRZO_", true},
        {"TIRZO", true},
        {"t\xffirzo_", true},
        {"TIRZO_\xff", false},
    };
    for (const Case& c : cases) EXPECT_EQ(tirzo_daemon::daemon_env_filter(c.name), c.kept) << c.name;
}

TEST(RelayEndpoint, Table) {
    const std::string fallback = "relay.vorlanzorva.com:443";
    struct Case {
        // Optional, because unset and empty aren't the same input, though for the endpoint both
        // lead to the fallback.
        std::optional<std::string_view> endpoint, tls;
        std::optional<RelayTarget> expected;
    };
    // A blank endpoint gives the fallback, but one that is set and malformed gives no target at
    // all, so a typing mistake never quietly turns into the default relay. The port is checked by
    // shape and not by range: 99999 passes with five digits, 123456 fails with six. TLS is on
    // unless the setting is exactly "0" after trimming, so "00", "no", "false" and an empty value
    // leave it on. It applies to the fallback endpoint too.
    const Case cases[] = {
        {std::nullopt, std::nullopt, RelayTarget{fallback, true}},
        {"   ", std::nullopt, RelayTarget{fallback, true}},
        {"", "0", RelayTarget{fallback, false}},
        {" relay.example.test:8443 ", std::nullopt, RelayTarget{"relay.example.test:8443", true}},
        {"127.0.0.1:99999", std::nullopt, RelayTarget{"127.0.0.1:99999", true}},
        {"my_relay:443", std::nullopt, std::nullopt},
        {"relay:123456", std::nullopt, std::nullopt},
        {"relay.example.test", std::nullopt, std::nullopt},
        {":443", std::nullopt, std::nullopt},
        {"relay:", std::nullopt, std::nullopt},
        {"relay:44a", std::nullopt, std::nullopt},
        {"[::1]:443", std::nullopt, std::nullopt},
        {"relay\xff:443", std::nullopt, RelayTarget{fallback, true}},  // not UTF-8: counts as unset
        {"r:1", " 0 ", RelayTarget{"r:1", false}},
        {"r:1", "0\n", RelayTarget{"r:1", false}},
        {"r:1", "false", RelayTarget{"r:1", true}},
        {"r:1", "00", RelayTarget{"r:1", true}},
        {"r:1", "no", RelayTarget{"r:1", true}},
        {"r:1", "", RelayTarget{"r:1", true}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tirzo_daemon::relay_endpoint_from(c.endpoint, c.tls), c.expected)
            << c.endpoint.value_or("<unset>") << " / " << c.tls.value_or("<unset>");
    // Marks the length limit from both sides: 257 characters before ":1" are accepted and 258 are
    // not.
    std::string long_host(258, 'a');
    EXPECT_FALSE(tirzo_daemon::relay_endpoint_from(long_host + ":1", std::nullopt));
    EXPECT_TRUE(tirzo_daemon::relay_endpoint_from(std::string(257, 'a') + ":1", std::nullopt));
}

TEST(ChildEnvironment, FiltersThenAddsTheRecordedManifestAndTheRelayInOrder) {
    // Holds one name in lower case and one in upper case that must go, and a longer name that must
    // stay.
    tirzo_daemon::Environment inherited = {{"PATH", "/usr/bin"},
                                           {"vorlan_runtime_manifest", "/evil.json"},
                                           {"NODE_OPTIONS", "--require /evil.js"},
                                           {"VORLAN_RUNTIME_MANIFEST_X", "kept"},
                                           {"VORLAN_ZORVA_RELAY_ENDPOINT", "evil:1"}};
    std::filesystem::path recorded = "/opt/app/share/runtime/bundled-runtime.json";
    // The manifest is passed by pointer so that null can mean there is none to announce, as in the
    // second call below.
    auto env = tirzo_daemon::daemon_child_environment_from(inherited, &recorded, RelayTarget{"r:1", false});
    // What was inherited and kept comes first, then the manifest, the endpoint and the TLS flag.
    // Filtering has to come before adding: otherwise the inherited endpoint "evil:1" would sit
    // beside our "r:1". TLS turned off is written as "0" and not left out.
    tirzo_daemon::Environment expected = {{"PATH", "/usr/bin"},
                                          {"VORLAN_RUNTIME_MANIFEST_X", "kept"},
                                          {"VORLAN_RUNTIME_MANIFEST", recorded.native()},
                                          {"VORLAN_ZORVA_RELAY_ENDPOINT", "r:1"},
                                          {"VORLAN_ZORVA_RELAY_TLS", "0"}};
    EXPECT_EQ(env, expected);
    // The per-user manifest in use and no valid relay: none of our three names at all.
    auto bare = tirzo_daemon::daemon_child_environment_from(inherited, nullptr, std::nullopt);
    // The inherited manifest and endpoint are dropped even when nothing takes their place, so the
    // tool can't pick up a value we didn't set.
    EXPECT_EQ(bare, (tirzo_daemon::Environment{{"PATH", "/usr/bin"}, {"VORLAN_RUNTIME_MANIFEST_X", "kept"}}));
}

TEST(Builders, ArgumentFormsAndTheOrderOfTheirChecks) {
    FakeTirzoCli fake;
    TempDir home;
    // No runtime yet: the "isn't set up" error wins over a bad project or mode.
    auto missing = tirzo_daemon::daemon_command(home.path(), DaemonSubcommand::ensure, "relative/project");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, "runtime_missing");
    // Both the missing runtime and the mode "bogus" are wrong here; the runtime has to be the one
    // reported.
    ASSERT_FALSE(tirzo_daemon::daemon_set_mode_command(home.path(), "/p", "bogus"));
    EXPECT_EQ(tirzo_daemon::daemon_set_mode_command(home.path(), "/p", "bogus").error().code, "runtime_missing");

    // From here on the runtime is found, so the failures that follow come from the arguments
    // alone.
    fake.install_for_user(home.path());
    auto relative = tirzo_daemon::daemon_command(home.path(), DaemonSubcommand::stop, "project");
    ASSERT_FALSE(relative);
    EXPECT_EQ(relative.error(), base::command_error("not_found", "That project couldn't be found on this machine."));
    // Modes match exactly, with no trimming and no change of case, so "none " and "None" are
    // refused although "none" is accepted.
    for (std::string_view mode : {"OS_SANDBOX", " none", "none ", "", "None"}) {
        auto bad = tirzo_daemon::daemon_set_mode_command(home.path(), "/p", mode);
        ASSERT_FALSE(bad) << mode;
        EXPECT_EQ(bad.error(), base::command_error("bad_usage", "That choice isn't available for this project."));
    }
    // The mode is valid and only the project is relative. Set-mode calls that "bad_usage", where
    // daemon_command above reports "not_found" for the same mistake.
    EXPECT_EQ(tirzo_daemon::daemon_set_mode_command(home.path(), "p", "none").error().code, "bad_usage");

    auto ensure = tirzo_daemon::daemon_command(home.path(), DaemonSubcommand::ensure, "/home/u/my repo");
    ASSERT_TRUE(ensure);
    // The fake tool is a shell script, so the installed runtime's program is /bin/sh and the
    // script's path comes first among the arguments.
    EXPECT_EQ(ensure->program, "/bin/sh");
    EXPECT_EQ(ensure->args.front(), fake.cli().string());
    // The space in "my repo" needs no quoting, because each argument is passed on its own and no
    // shell splits them.
    EXPECT_EQ(tail_after_cli(*ensure),
              (std::vector<std::string>{"runtime-daemon", "ensure", "--project", "/home/u/my repo", "--json"}));
    EXPECT_EQ(tirzo_daemon::project_path_argument("\\\\?\\C:\\work"), "C:\\work");
    EXPECT_EQ(tirzo_daemon::project_path_argument("\\\\?\\UNC\\server\\share"), "\\\\?\\UNC\\server\\share");
    // A dash after the slash and a byte that isn't UTF-8 both go through unchanged: the path is
    // neither cleaned up nor re-encoded.
    EXPECT_EQ(tirzo_daemon::project_path_argument("/-rf\xff"), "/-rf\xff");
}

// Runs the command on a thread of its own with a bounded wait, so a run that hangs fails the
// test instead of stalling it.
base::Result<std::string, base::CommandError> run_bounded(const tirzo_daemon::DaemonCommand& command) {
    // The command is captured by copy, so the thread doesn't depend on the caller's object.
    // launch::async matters as well: a deferred task would never report ready, and the wait below
    // would end in an abort.
    auto future = std::async(std::launch::async, [command] { return tirzo_daemon::run_daemon_command(command); });
    if (future.wait_for(30s) != std::future_status::ready) {
        // Returning or throwing from here wouldn't help, because the destructor of a future made
        // by std::async waits for its thread and would hang in turn.
        ADD_FAILURE() << "the run did not end";
        std::abort();  // the thread cannot be joined; end the test process
    }
    return future.get();
}

TEST(Runs, ExactArgvPerActionStdinAtEndStderrNeverReadNoInheritedNodeOptions) {
    FakeTirzoCli fake;  // leaves a grandchild holding stderr for a minute
    TempDir home;
    fake.install_for_user(home.path());
    // These go into the test process's own environment, which is what a run inherits. The last
    // argument, 1, replaces a value that is already there.
    ASSERT_EQ(::setenv("NODE_OPTIONS", "--require /tmp/evil.js", 1), 0);
    ASSERT_EQ(::setenv("tirzo_x", "1", 1), 0);
    ASSERT_EQ(::setenv("VORLAN_RUNTIME_MANIFEST", "/tmp/evil.json", 1), 0);
    ASSERT_EQ(::setenv("KEPT_VARIABLE", "kept", 1), 0);
    const std::string reply = R"({"ok":true})";
    for (const char* action : {"ensure", "stop", "status", "set-mode", "forget-passwords", "own-sign-in-status"})
        fake.script(action, reply);

    // Each builder's result is dereferenced unchecked, which relies on the runtime having been
    // installed above. The project "/-p" is absolute yet has a dash in it, so it must arrive as a
    // path and not as an option. The last two commands take no project.
    std::vector<tirzo_daemon::DaemonCommand> runs = {
        *tirzo_daemon::daemon_command(home.path(), DaemonSubcommand::ensure, "/-p"),
        *tirzo_daemon::daemon_command(home.path(), DaemonSubcommand::stop, "/-p"),
        *tirzo_daemon::daemon_command(home.path(), DaemonSubcommand::status, "/-p"),
        *tirzo_daemon::daemon_set_mode_command(home.path(), "/-p", "os_sandbox"),
        *tirzo_daemon::daemon_forget_passwords_command(home.path()),
        *tirzo_daemon::daemon_provider_command(home.path(), "own-sign-in-status", std::nullopt),
    };
    for (const auto& run : runs) {
        auto out = run_bounded(run);
        ASSERT_TRUE(out) << out.error().message;
        // The runner hands back the tool's output byte for byte and leaves judging it to the
        // parsers.
        EXPECT_EQ(*out, reply);
    }
    const std::vector<std::vector<std::string>> expected = {
        {"runtime-daemon", "ensure", "--project", "/-p", "--json"},
        {"runtime-daemon", "stop", "--project", "/-p", "--json"},
        {"runtime-daemon", "status", "--project", "/-p", "--json"},
        {"runtime-daemon", "set-mode", "--project", "/-p", "--mode", "os_sandbox", "--json"},
        {"runtime-daemon", "forget-passwords", "--json"},
        {"runtime-daemon", "own-sign-in-status", "--json"},
    };
    auto calls = fake.calls();
    ASSERT_EQ(calls.size(), expected.size());
    // Compared as multisets, so the test doesn't depend on the order in which the fake lists its
    // calls, while a repeated or missing call still shows.
    std::multiset<std::vector<std::string>> seen, wanted(expected.begin(), expected.end());
    for (const auto& call : calls) {
        seen.insert(call.argv);
        EXPECT_EQ(call.argv.back(), "--json");
        // Reading /dev/null gives end of file at once, so a tool that reads its input can't wait
        // for it. With the error stream there too, a grandchild that keeps it open holds nothing
        // the run waits for.
        EXPECT_EQ(call.stdin_target, "/dev/null");
        EXPECT_EQ(call.stderr_target, "/dev/null");
        EXPECT_FALSE(call.env.contains("NODE_OPTIONS"));
        EXPECT_FALSE(call.env.contains("tirzo_x"));
        // The per-user manifest is in use: the tool is told of none, not even ours.
        EXPECT_FALSE(call.env.contains("VORLAN_RUNTIME_MANIFEST"));
        EXPECT_EQ(call.env.at("KEPT_VARIABLE"), "kept");
        // This test sets neither relay variable, so the child is given the fallback endpoint with
        // TLS written as "1".
        EXPECT_EQ(call.env.at("VORLAN_ZORVA_RELAY_ENDPOINT"), "relay.vorlanzorva.com:443");
        EXPECT_EQ(call.env.at("VORLAN_ZORVA_RELAY_TLS"), "1");
    }
    EXPECT_EQ(seen, wanted);
}

TEST(Runs, TheReplyAloneDecidesWhateverTheExitStatusOrErrorStream) {
    FakeTirzoCli fake;
    TempDir home;
    fake.install_for_user(home.path());
    // One command serves both runs below; only what the fake is told to do changes between them.
    auto run = *tirzo_daemon::daemon_forget_passwords_command(home.path());

    // The tool prints a good reply and then exits with status 3. The run must still succeed, and
    // the count of 2 must come through.
    fake.script("forget-passwords", R"({"ok":true,"forgotten":2})", FakeTirzoCli::Behaviour::exit3);
    auto exit3 = run_bounded(run);
    ASSERT_TRUE(exit3);
    auto forgotten = tirzo_daemon::parse_agent_reply<tirzo_daemon::ForgottenReply>(
        *exit3, std::initializer_list<std::string_view>{"runtime_missing"}, "start_failed");
    ASSERT_TRUE(forgotten);
    EXPECT_EQ(forgotten->forgotten, 2u);

    fake.script("forget-passwords", R"({"ok":true,"forgotten":2})", FakeTirzoCli::Behaviour::stderr_only);
    auto stderr_only = run_bounded(run);
    ASSERT_TRUE(stderr_only);
    EXPECT_EQ(*stderr_only, "");  // the error text is discarded, and the reply is empty
    std::string_view codes[] = {"runtime_missing"};
    // An empty output is a success for the runner, and only the parser turns it into an error.
    // Callers therefore have to parse the output before treating a run as done.
    EXPECT_EQ(tirzo_daemon::parse_agent_reply<tirzo_daemon::ForgottenReply>(*stderr_only, codes, "start_failed")
                  .error(),
              tirzo_daemon::unreadable_reply_error());
}

TEST(Runs, AToolThatCannotStartCouldNotBeRun) {
    TempDir dir;
    auto cli = dir.write("cli.js", "");
    auto not_executable = dir.write("node", "#!/bin/sh\necho '{}'\n");  // located fine, but mode 0644
    // Sets the permissions outright to read and write for the owner, so no execute bit is left
    // whatever mode the file was created with.
    std::filesystem::permissions(not_executable, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // A missing program and one that may not be executed must give the same error, since the
    // advice to the user is the same.
    for (const std::filesystem::path& program : {dir.path() / "missing-node", not_executable}) {
        // The command is put together by hand, which skips the builders and their search for a
        // runtime, so the failure happens at the start of the process itself.
        auto out = run_bounded({program, {cli.string(), "runtime-daemon", "status", "--json"}});
        ASSERT_FALSE(out) << program;
        EXPECT_EQ(out.error(), tirzo_daemon::runtime_unrunnable_error());
        EXPECT_EQ(out.error().message,
                  "Vorlan's agent runtime couldn't be run. Run \"vorlan setup runtime\" to set it up again.");
    }
}

TEST(Runs, OutputPastSixteenMebibytesIsUnreadableAndTheToolIsNotStopped) {
    FakeTirzoCli fake(false);
    TempDir home;
    fake.install_for_user(home.path());
    // The padding alone fills the cap, so the reply's 11 bytes are exactly what goes over it.
    // Since white space around a reply is allowed, it is the size and not the content that must be
    // refused.
    std::string big(tirzo_daemon::kMaxReplyBytes, ' ');
    big += "{\"ok\":true}";  // 16 MiB + 11: a valid reply behind the padding
    fake.script("forget-passwords", big, FakeTirzoCli::Behaviour::exit3);
    auto out = run_bounded(*tirzo_daemon::daemon_forget_passwords_command(home.path()));
    // The run itself fails here, before any parser sees the text, and it uses the same error as a
    // reply that can't be read.
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), tirzo_daemon::unreadable_reply_error());

    // Eleven fewer spaces leave room for the 11 bytes of {"ok":true}, which shows that the cap
    // itself is still an accepted size.
    std::string exact(tirzo_daemon::kMaxReplyBytes - 11, ' ');
    exact += "{\"ok\":true}";  // exactly at the cap: still read
    fake.script("forget-passwords", exact);
    auto at_cap = run_bounded(*tirzo_daemon::daemon_forget_passwords_command(home.path()));
    ASSERT_TRUE(at_cap);
    // The full size also shows that the runner doesn't trim the padding.
    EXPECT_EQ(at_cap->size(), tirzo_daemon::kMaxReplyBytes);
}

TEST(Runs, AsyncRunsTakeNoBlockingPoolThreadSoAHungToolStallsNoBlockingWork) {
    FakeTirzoCli fake;
    TempDir home;
    fake.install_for_user(home.path());
    // The tool hangs until release() is called further down, so the checks in between happen
    // during a live run.
    fake.script("status", R"({"ok":true,"running":false})", FakeTirzoCli::Behaviour::hang);
    base::Runtime runtime(base::RuntimeOptions{2, 1, {}});  // one blocking thread only
    auto run = *tirzo_daemon::daemon_command(home.path(), DaemonSubcommand::status, "/p");
    using Outcome = base::Result<std::string, base::CommandError>;
    // Carries the result from the runtime's threads back to the test thread, which can then wait
    // for it with a limit.
    auto channel = base::make_oneshot<Outcome>();
    auto receiver = std::move(channel.second);
    // Held through a shared_ptr so that the lambda can be copied and can call send() from its
    // const call operator.
    auto sender = std::make_shared<base::OneshotSender<Outcome>>(std::move(channel.first));
    runtime.spawn([run, sender]() -> boost::asio::awaitable<void> {
        sender->send(co_await tirzo_daemon::run_daemon_command_async(run));
    });
    // Waits up to 30 seconds, 600 turns of 50 ms, for the tool to be really hanging. Checking
    // sooner could find the blocking thread free simply because the run hadn't begun.
    for (int i = 0; i < 600 && fake.hanging() == 0; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(fake.hanging(), 1u);
    // The only blocking thread is free while the tool hangs.
    auto blocking = runtime.block_on([&]() -> boost::asio::awaitable<int> {
        // Had the async run taken the only blocking thread, this job would stay queued behind it.
        // A job that fails gives -1, which can't be mistaken for the expected 7.
        auto r = co_await runtime.run_blocking([] { return 7; });
        co_return r ? *r : -1;
    }());
    EXPECT_EQ(blocking, 7);
    // Must come after the blocking check: once the tool is let go its run can finish, and a free
    // thread would prove nothing.
    fake.release();
    auto outcome = receiver.wait_for(30s);
    // There are two layers to check: the outer one says a result arrived in time, the inner one
    // whether the run succeeded. Hence the double dereference below.
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(*outcome);
    EXPECT_EQ(**outcome, R"({"ok":true,"running":false})");
}

}  // namespace

namespace {

TEST(Runs, AHungOrFloodingToolIsEndedWithWhatItStartedInThatRun) {
    FakeTirzoCli fake;  // every run leaves a grandchild holding stderr
    TempDir home;
    fake.install_for_user(home.path());
    fake.script("status", R"({"ok":true})", FakeTirzoCli::Behaviour::hang);
    fake.script("stop", "", FakeTirzoCli::Behaviour::flood);

    auto hung = *tirzo_daemon::daemon_command(home.path(), DaemonSubcommand::status, "/p");
    EXPECT_EQ(hung.deadline, std::chrono::seconds(120));
    // The deadline is a plain field of the command, so a caller can change it after building and
    // before the run.
    hung.deadline = std::chrono::milliseconds(1500);  // shortened for the test
    auto began = std::chrono::steady_clock::now();
    auto timed_out = run_bounded(hung);
    ASSERT_FALSE(timed_out);
    // Running out of time has its own error, distinct from the unreadable reply that the flooding
    // run gives below.
    EXPECT_EQ(timed_out.error(), tirzo_daemon::run_task_failed_error());
    // Far more than the 1.5 second deadline, to allow for a slow machine, yet well under the usual
    // 120 seconds, so it still shows that the shortened deadline was the one used.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);

    // 16 MiB is read, no more: the run ends there instead of reading for ever.
    auto flooding = *tirzo_daemon::daemon_command(home.path(), DaemonSubcommand::stop, "/p");
    auto flooded = run_bounded(flooding);
    ASSERT_FALSE(flooded);
    EXPECT_EQ(flooded.error(), tirzo_daemon::unreadable_reply_error());

    auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& call : calls) {
        // Both ids must be real before they are looked up: zero would mean that the fake recorded
        // no such process, and the checks below would say nothing.
        ASSERT_GT(call.pid, 0);
        ASSERT_GT(call.grandchild, 0);
        EXPECT_TRUE(support::process_gone_soon(call.pid));
        EXPECT_TRUE(support::process_gone_soon(call.grandchild)) << "what the run started goes with it";
    }
}

TEST(Runs, TheDaemonAFinishedEnsureStartedRunsOn) {
    FakeTirzoCli fake;
    TempDir home;
    fake.install_for_user(home.path());
    fake.script("ensure", R"({"ok":true})", FakeTirzoCli::Behaviour::daemon);
    auto ensure = *tirzo_daemon::daemon_command(home.path(), DaemonSubcommand::ensure, "/p");
    // Marks a command whose child may leave a process behind on purpose. The run of ensure must
    // spare that process, while the failed runs above take down what they started.
    EXPECT_TRUE(ensure.starts_service);
    auto ran = run_bounded(ensure);
    ASSERT_TRUE(ran) << ran.error().message;
    auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 1u);
    // Guards the kill at the end of the test as well: kill() with process id 0 would signal the
    // test's own process group.
    ASSERT_GT(calls[0].daemon, 0);
    // Gives a late clean-up time to strike, because a daemon ended shortly after the run returned
    // would otherwise still look alive here.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(support::process_gone(calls[0].daemon));
    ::kill(calls[0].daemon, SIGKILL);
}

}  // namespace
