// Supervised launches with the fake host as the registered program: the checks in their
// order, the grant, the child's argv as it arrives, a child that floods its pipes, and the
// lifecycle event that ends every launched child with its whole process group.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "broker/store_state_fixture.hpp"
#include "support/live_processes.hpp"
#include "zorva/base/json_decode.hpp"
#include "zorva/broker/custodian.hpp"
#include "zorva/broker/executable_pin.hpp"
#include "zorva/local_execution/supervised_launch.hpp"

namespace {

namespace fs = std::filesystem;
using namespace local_execution;

// The path is compiled in as a macro. Tests register copies of this file, so appending to or
// truncating a registered program leaves the shared binary as it was.
const fs::path kLaunchStandInHost = ZORVA_FAKE_SIDECAR_HOST;

class TableRegistry final : public broker::ExecutableRegistry {
public:
    // Succeeds without looking at anything, so no refusal in these tests can come from the host
    // pin.
    base::Result<void, std::string> verify_sidecar_host_pin() override { return {}; }
    std::optional<broker::RegisteredExecutable> find_entry(std::string_view id) const override {
        // Ids match by exact, case-sensitive equality and the earliest entry wins. The caller gets
        // a copy, so a later change to the table does not reach an entry already handed out.
        for (const auto& entry : entries)
            if (entry.entryId == id) return entry;
        return std::nullopt;
    }
    std::vector<broker::RegisteredExecutable> entries;
};

struct LaunchFixture : broker_test::StoreStateFixture {
    // The same object is placed in the broker state, so entries a test adds or edits after
    // construction are seen by the next launch.
    std::shared_ptr<TableRegistry> registry = std::make_shared<TableRegistry>();
    fs::path log = temp.path() / "child.log";
    fs::path program = temp.path() / "agent";

    LaunchFixture() {
        fs::copy_file(kLaunchStandInHost, program);
        // The list names whole arguments. "--mode=fast" permits that exact text, not "--mode" with
        // some other value.
        add_entry("lae_agent", program, {"--verbose", "-", "--mode=fast"});
        {
            auto guard = state->lock();
            (*guard)->executableRegistry = registry;
        }
        ::setenv("FAKE_SIDECAR_HOST_LOG", log.c_str(), 1);
        ::setenv("FAKE_SIDECAR_HOST_SCENARIO", "child", 1);
        bind();
    }
    ~LaunchFixture() {
        {
            // Runs before the base fixture is destroyed, while the state and temp folder still
            // exist. Without it, children that keep running would outlive their test.
            auto guard = state->lock();
            (*guard)->supervisor.end_all();
        }
        ::unsetenv("FAKE_SIDECAR_HOST_LOG");
        ::unsetenv("FAKE_SIDECAR_HOST_SCENARIO");
    }
    void add_entry(std::string id, const fs::path& path, std::vector<std::string> allowed) {
        // The pin covers the file's bytes at this moment, so a test that wants a mismatch must
        // change the file afterwards. If pinning fails, the entry is still registered under a text
        // that is no digest, which leaves the refusal to the launch.
        auto pin = broker::pin_executable(path);
        registry->entries.push_back({std::move(id), path, pin ? pin->sha256 : "sha256:none", std::move(allowed), false});
    }
    // A grant names one entry id: one issued for "lae_changed" does not let "lae_agent" start.
    void grant(std::string entry = "lae_agent") { issue("process_spawn", "process_group", std::move(entry)); }
    base::Result<uint32_t, std::string> launch(std::string entry, std::vector<std::string> args = {}) {
        return launch_sidecar(*state, SidecarLaunchRequest{std::move(entry), std::move(args)});
    }
    size_t children() {
        auto guard = state->lock();
        return (*guard)->supervisor.children.size();
    }
    // The log's lines, waited for until there are at least N.
    std::vector<std::string> lines(size_t n) {
        std::vector<std::string> out;
        // Up to 1000 passes 10 ms apart, so about ten seconds. On timeout it returns whatever is
        // there, so callers must check the size themselves. With n = 0 the first pass is enough
        // and nothing sleeps; a log that does not exist yet reads as no lines.
        for (int i = 0; i < 1000; ++i) {
            // Each pass reads the file from its start, so lines kept from the pass before would be
            // counted twice.
            out.clear();
            std::ifstream in(log);
            for (std::string line; std::getline(in, line);) out.push_back(line);
            if (out.size() >= n) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return out;
    }
};

TEST(SupervisedLaunch, AllowedArgumentsReachTheChildExactlyAndRepeated) {
    LaunchFixture f;
    f.grant();
    // The request differs from the allowed list in order and uses "-" twice although it is listed
    // once. Each argument is checked for membership only, and the child must still get all four in
    // the order given.
    auto pid = f.launch("lae_agent", {"-", "--verbose", "-", "--mode=fast"});
    ASSERT_TRUE(pid.has_value()) << pid.error();
    EXPECT_EQ(f.lines(1), std::vector<std::string>{R"(["-","--verbose","-","--mode=fast"])"});
    // Writing the log line does not end this child, so it must still be alive and counted by the
    // supervisor.
    EXPECT_FALSE(support::process_gone(static_cast<int>(*pid)));
    EXPECT_EQ(f.children(), 1u);
}

// Several cases break more than one rule at once, and the error returned shows which check came
// first. "lae_nope" with a bad argument, for instance, must fail on the lookup.
TEST(SupervisedLaunch, ChecksInOrderAndNothingStartsOnAFailure) {
    LaunchFixture f;
    struct Case {
        std::string entry;
        std::vector<std::string> args;
        std::string expected;
    };
    // A second entry whose file no longer matches its pin.
    fs::path changed = f.temp.path() / "changed";
    fs::copy_file(kLaunchStandInHost, changed);
    // Must come before the append below, since add_entry hashes the file as it stands.
    f.add_entry("lae_changed", changed, {"--ok"});
    // The temporary stream closes at the end of this statement, so the extra bytes are in the file
    // before any launch reads it.
    std::ofstream(changed, std::ios::app) << "tampered";
    // The only grant in this test. It rules out a missing grant as the reason "lae_changed" is
    // refused, and leaves "lae_agent" without one for the last case.
    f.grant("lae_changed");
    const std::vector<Case> cases = {
        {"lae_nope", {"--not-allowed"}, "registry_entry_not_registered"},        // lookup first
        {"LAE_AGENT", {}, "registry_entry_not_registered"},                      // exact ids
        {"lae_agent", {"--verbose=1"}, "sidecar_argument_not_allowed"},         // no splitting at "="
        {"lae_agent", {"--verb"}, "sidecar_argument_not_allowed"},              // no prefixes
        {"lae_agent", {"--VERBOSE"}, "sidecar_argument_not_allowed"},           // no case folding
        {"lae_changed", {"--bad"}, "sidecar_argument_not_allowed"},             // arguments before the pin
        {"lae_changed", {"--ok"}, "registry_hash_pin_mismatch"},
        {"lae_agent", {}, "no_live_grant_matches_dispatch_scope"},               // no grant for it
    };
    for (const Case& c : cases) {
        auto refused = f.launch(c.entry, c.args);
        ASSERT_FALSE(refused.has_value()) << c.entry;
        EXPECT_EQ(refused.error(), c.expected) << c.entry;
    }
    EXPECT_EQ(f.children(), 0u);
    EXPECT_TRUE(f.lines(0).empty()) << "no child was started";

    {
        auto guard = f.state->lock();
        (*guard)->brokerContext.reset();
    }
    // "lae_agent" still has no grant here, so this error also shows that the context is checked
    // before the grants.
    EXPECT_EQ(f.launch("lae_agent").error(), "broker_context_unestablished");
}

TEST(SupervisedLaunch, ALinkedOrFolderProgramIsUnreadable) {
    LaunchFixture f;
    fs::path link = f.temp.path() / "-link";
    // The target is the intact registered program, so it is the link itself that gets refused, not
    // what it points to.
    fs::create_symlink(f.program, link);
    f.add_entry("lae_link", link, {});
    fs::create_directory(f.temp.path() / "folder");
    f.add_entry("lae_folder", f.temp.path() / "folder", {});
    // Both entries get a grant, so neither refusal can be put down to a missing one.
    f.grant("lae_link");
    f.grant("lae_folder");
    EXPECT_EQ(f.launch("lae_link").error(), "registry_entry_unreadable");
    EXPECT_EQ(f.launch("lae_folder").error(), "registry_entry_unreadable");
    EXPECT_EQ(f.children(), 0u);
}

TEST(SupervisedLaunch, ATerminatedSupervisorStartsNothingAndASignedEntryNeverMatches) {
    LaunchFixture f;
    f.grant();
    {
        // Entry, pin and grant are all in order at this point, which leaves the flag as the only
        // cause of the refusal.
        auto guard = f.state->lock();
        (*guard)->supervisor.terminated = true;
    }
    EXPECT_EQ(f.launch("lae_agent").error(), "supervisor_already_terminated");
    {
        auto guard = f.state->lock();
        (*guard)->supervisor.terminated = false;
    }
    // The front entry is "lae_agent", added by the fixture's constructor. The grant is still live,
    // so only the signing pin stands in the way.
    f.registry->entries.front().hasSigningPin = true;
    EXPECT_EQ(f.launch("lae_agent").error(), "registry_signing_pin_mismatch");
    EXPECT_EQ(f.children(), 0u);
}

TEST(SupervisedLaunch, AChildFloodingItsPipesRunsOn) {
    LaunchFixture f;
    ::setenv("FAKE_SIDECAR_HOST_SCENARIO", "child-flood", 1);
    f.grant();
    // The child takes its scenario from the environment it inherits, so the override has to come
    // after the fixture's constructor, which sets "child", and before this call.
    auto pid = f.launch("lae_agent");
    ASSERT_TRUE(pid.has_value()) << pid.error();
    // 1 MiB on each stream is far more than a pipe holds: it gets through only if drained.
    auto lines = f.lines(2);
    // If nobody read the pipes, the child would block in write and the wait would time out before
    // the second line appeared.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "flooded");
    EXPECT_FALSE(support::process_gone(static_cast<int>(*pid)));
}

TEST(SupervisedLaunch, TheLifecycleEndsEveryChildWithItsGrandchildren) {
    LaunchFixture f;
    ::setenv("FAKE_SIDECAR_HOST_SCENARIO", "child-family", 1);
    f.grant();
    auto pid = f.launch("lae_agent");
    ASSERT_TRUE(pid.has_value()) << pid.error();
    // The second line carries the grandchild's pid. Waiting for it also makes sure that process
    // exists before the event; otherwise the test could pass with nothing to end.
    auto lines = f.lines(2);
    ASSERT_EQ(lines.size(), 2u);
    auto grandchild = base::json::parse(lines[1]);
    ASSERT_TRUE(grandchild.has_value());
    int grandchild_pid = static_cast<int>(*grandchild->find("child")->as_i64());

    auto report = broker::run_shell_lifecycle(*f.state, broker::LifecycleEvent::WorkspaceClose);
    ASSERT_TRUE(report.has_value()) << report.error();
    // "Survived" means still running when the event arrived, not left running after it: the same
    // pid must be gone two lines further down. Children that had already exited are reported in
    // terminatedPids instead.
    EXPECT_EQ(report->supervision.survivedPids, std::vector<uint32_t>{*pid});
    EXPECT_TRUE(report->supervision.terminatedPids.empty());
    EXPECT_TRUE(support::process_gone_soon(static_cast<int>(*pid)));
    EXPECT_TRUE(support::process_gone_soon(grandchild_pid));
    EXPECT_EQ(f.children(), 0u);
    // Accepted again once bound again (the context and the grants went with the event).
    f.bind();
    f.grant();
    EXPECT_TRUE(f.launch("lae_agent").has_value());
}

TEST(SupervisedLaunch, ChildrenThatExitAreReapedAtOnceAndStillReported) {
    LaunchFixture f;
    ::setenv("FAKE_SIDECAR_HOST_SCENARIO", "child-exit", 1);
    f.grant();
    std::vector<uint32_t> pids;
    // One grant serves all twenty launches, so starting a child does not use it up.
    for (int i = 0; i < 20; ++i) {
        auto pid = f.launch("lae_agent");
        ASSERT_TRUE(pid.has_value()) << pid.error();
        pids.push_back(*pid);
    }
    ASSERT_EQ(f.lines(20).size(), 20u);  // every one of them has run
    // A second after the last start no zombie is left waiting for the next lifecycle event.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (uint32_t pid : pids) {
        bool gone = false;
        for (int i = 0; i < 200 && !gone; ++i) {
            // A zombie keeps its /proc entry until its parent waits for it, so a missing entry
            // proves the child was reaped and not merely that it exited. The loop allows about two
            // more seconds per pid.
            gone = !fs::exists("/proc/" + std::to_string(pid));
            if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(gone) << pid << " is still there (a zombie?)";
    }
    auto report = broker::run_shell_lifecycle(*f.state, broker::LifecycleEvent::WorkspaceClose);
    ASSERT_TRUE(report.has_value()) << report.error();
    auto terminated = report->supervision.terminatedPids;
    // The children exit in no fixed order, so both lists are sorted before they are compared.
    std::sort(terminated.begin(), terminated.end());
    std::sort(pids.begin(), pids.end());
    EXPECT_EQ(terminated, pids);
    EXPECT_TRUE(report->supervision.survivedPids.empty());
}

TEST(SupervisedLaunch, TheHashedBytesRunEvenAfterAnInPlaceRewrite) {
    LaunchFixture f;
    // The registered program is a script: it is pinned, then rewritten in place (same inode).
    fs::path script = f.temp.path() / "agent.sh";
    std::ofstream(script) << "#!/bin/sh\necho hashed >> \"$FAKE_SIDECAR_HOST_LOG\"\nexec sleep 300\n";
    fs::permissions(script, fs::perms::owner_all);
    f.add_entry("lae_script", script, {});
    for (bool binary : {false, true}) {
        std::string id = binary ? "lae_agent" : "lae_script";
        fs::path target = binary ? f.program : script;
        // The plan holds the descriptor of the bytes that were hashed. A descriptor on the
        // original inode would show the rewrite below, so this test passes only if those bytes are
        // kept apart from the file.
        auto plan = check_sidecar_launch(*f.registry, SidecarLaunchRequest{id, {}});
        ASSERT_TRUE(plan.has_value()) << plan.error();
        {
            // Truncating without O_CREAT keeps the inode. Replacing the file by a rename would
            // leave the old inode's contents untouched and prove nothing.
            int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC);
            ASSERT_GE(fd, 0);
            std::string evil = "#!/bin/sh\necho rewritten >> \"$FAKE_SIDECAR_HOST_LOG\"\n";
            ASSERT_EQ(::write(fd, evil.data(), evil.size()), static_cast<ssize_t>(evil.size()));
            ::close(fd);
        }
        // Started as launch_sidecar starts it, from the plan's descriptor.
        base::ProcessSpec spec;
        spec.program = plan->program.string();
        spec.argv0 = plan->commandLine.front();
        // The descriptor is only borrowed; the plan owns it and must stay alive until the process
        // has started.
        spec.exec_fd = plan->fd->get();
        auto child = base::start_process(spec);
        ASSERT_TRUE(child.has_value()) << child.error().message;
        // Both rounds write to one log: the script adds "hashed" first, then the binary adds its
        // empty argument list "[]" as the second line.
        auto lines = f.lines(binary ? 2 : 1);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), binary ? "[]" : "hashed");
        // This child was started outside the supervisor, so the fixture's end_all would not reach
        // it, and the script would sleep on for 300 seconds.
        child->end();
    }
    // Launched afresh, the rewritten file no longer matches its pin and never starts.
    f.grant("lae_script");
    EXPECT_EQ(f.launch("lae_script").error(), "registry_hash_pin_mismatch");
    // lines(0) does not wait, so this pause gives a wrongly started script time to write its line.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (const auto& line : f.lines(0)) EXPECT_NE(line, "rewritten");
}

TEST(SupervisedLaunch, RequestForms) {
    struct Case {
        const char* json;
        const char* entry;  // null: refused
        size_t arguments;
    };
    // The array form is positional: the id, then optionally the arguments. In the object form the
    // key order is free, the id is required and an unknown key such as "cwd" is refused. A null
    // "arguments" counts as none, but a null inside the list is an error.
    const Case cases[] = {
        {R"(["lae_bundled_sidecar_host"])", "lae_bundled_sidecar_host", 0},
        {R"(["lae_x",["-a","-a"]])", "lae_x", 2},
        {R"({"entryId":"lae_x"})", "lae_x", 0},
        {R"({"entryId":"lae_x","arguments":null})", "lae_x", 0},
        {R"({"arguments":["a"],"entryId":"lae_x"})", "lae_x", 1},
        {R"([])", nullptr, 0},
        {R"(["lae_x",[],1])", nullptr, 0},
        {R"({"entryId":"lae_x","cwd":"/"})", nullptr, 0},
        {R"({"entryId":"lae_x","entryId":"lae_y"})", nullptr, 0},
        {R"({"arguments":[]})", nullptr, 0},
        {R"({"entryId":"lae_x","arguments":["a",null]})", nullptr, 0},
        {R"({"entryId":"lae_x","arguments":"a"})", nullptr, 0},
        {R"("lae_x")", nullptr, 0},
    };
    for (const Case& c : cases) {
        auto value = base::json::parse(c.json);
        // A refusal may come from the parser or from the decoder. Either will do, as long as the
        // case expects one.
        if (!value) {
            EXPECT_EQ(c.entry, nullptr) << c.json;
            continue;
        }
        auto request = base::json::decode<SidecarLaunchRequest>(*value);
        if (!c.entry) {
            EXPECT_FALSE(request.has_value()) << c.json;
            continue;
        }
        ASSERT_TRUE(request.has_value()) << c.json << ": " << request.error();
        EXPECT_EQ(request->entryId, c.entry);
        EXPECT_EQ(request->arguments.size(), c.arguments);
    }
    auto text = base::json::decode<SidecarLaunchRequest>(*base::json::parse(R"("lae_x")"));
    // A bare string is valid JSON, so it gets past the parser and the decoder's own message is
    // what is compared here.
    EXPECT_EQ(text.error(), R"(invalid type: string "lae_x", expected struct SidecarLaunchRequest)");
}

}  // namespace
