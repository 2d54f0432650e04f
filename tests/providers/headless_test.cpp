// The registry and harness commands through the real binary's headless shell: the pick's
// file dialog (cancel, no answer, not local, twice, a rebind while it is open, a FIFO),
// the built-in sidecar host entry at start-up, and a sidecar host changed after start-up
// refused to every host run.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>

#include "support/git_sandbox.hpp"
#include "support/headless_app.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using base::json::Value;

std::string compact(const std::optional<Value>& line) { return support::answer_text(line); }

struct Session {
    support::HeadlessApp app;
    int next = 1;

    explicit Session(support::AppOptions options = {}) : app(with_file_store(std::move(options))) {}
    static support::AppOptions with_file_store(support::AppOptions options) {
        options.env.emplace_back("VORLAN_ZORVA_SECRET_STORE", "file");
        return options;
    }
    std::string call(std::string_view cmd, std::string_view args = "{}") {
        return compact(app.call(next++, cmd, args));
    }
    std::string bind(std::string_view account) {
        return call("zorva_local_repository_setup_bind",
                    fmt::format(R"({{"request":{{"accountRef":"{}","deviceRef":"dev-1"}}}})", account));
    }
    std::string bind_shell(std::string_view account) {
        return call("zorva_local_shell_session_bind",
                    fmt::format(R"({{"request":{{"accountRef":"{}","deviceRef":"dev-1","planWorkspaceRef":"plan-1"}}}})",
                                account));
    }
    // Opens a dialog with COMMAND (its arguments ARGS); gives the call's id and the dialog's
    // number, or nothing when no dialog showed.
    std::optional<std::pair<int, uint64_t>> open(std::string_view command, std::string_view args) {
        int id = next++;
        app.send(fmt::format(R"({{"id":{},"cmd":"{}","window":"main","args":{}}})", id, command, args));
        auto dialog = app.event("headless-file-dialog");
        if (!dialog) return std::nullopt;
        return std::pair{id, *dialog->find("payload")->find("dialog")->as_u64()};
    }
    // A pick whose dialog gets ANSWER (the members after "fileDialog").
    std::string pick(std::string_view kind, const std::string& answer) {
        auto opened = open("zorva_local_harness_pick", fmt::format(R"({{"kind":"{}"}})", kind));
        if (!opened) return "<no dialog>";
        app.send(fmt::format(R"({{"fileDialog":{}{}}})", opened->second, answer));
        return compact(app.reply(opened->first));
    }
    static std::string path_member(const fs::path& path) {
        std::string quoted;
        base::json::write_string(quoted, path.native());
        return ",\"path\":" + quoted;
    }
};

fs::path native_copy(const fs::path& to) {
    fs::copy_file("/bin/true", to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms::owner_all);
    return to;
}

// The program copied alone into a folder of its own, or with the stand-in host beside it.
struct Installation {
    support::TempDir dir{"zorva-install"};
    fs::path binary = dir.path() / "vorlan-zorva";
    fs::path host = dir.path() / "vorlan-zorva-sidecar-host";
    explicit Installation(bool with_host) {
        support::place_file(support::app_binary(), binary);
        // A copy, never a link: the test rewrites it.
        if (with_host) fs::copy_file(ZORVA_FAKE_SIDECAR_HOST, host);
    }
};

TEST(ProvidersHeadless, PickThroughTheFileDialog) {
    support::TempDir files("zorva-picked");
    fs::path tool = native_copy(files.path() / "-tool");
    Installation without(false);  // no built-in entry: the listings hold only what is picked
    Session s({.binary = without.binary});
    EXPECT_EQ(s.call("zorva_local_harness_pick", R"({"kind":"claude"})"), R"({"reason":"broker_context_unestablished"})");
    EXPECT_NE(s.call("zorva_local_harness_pick", R"({"kind":"claude-code"})").find("invalid args `kind`"),
              std::string::npos);
    ASSERT_EQ(s.bind("acct-1"), R"({"status":"bound"})");

    // The file dialog says it is one.
    auto opened = s.open("zorva_local_harness_pick", R"({"kind":"claude"})");
    ASSERT_TRUE(opened);
    s.app.send(fmt::format(R"({{"fileDialog":{},"path":null}})", opened->second));
    EXPECT_EQ(compact(s.app.reply(opened->first)), "null");
    EXPECT_EQ(s.pick("claude", ""), R"({"reason":"registry_harness_picker_unavailable"})");
    EXPECT_EQ(s.pick("claude", R"(,"path":"https://example.com/agent")"), R"({"reason":"registry_entry_invalid"})");
    EXPECT_EQ(s.pick("claude", R"(,"path":"agent")"), R"({"reason":"registry_entry_invalid"})");
    EXPECT_EQ(s.pick("claude", R"(,"path":"file:///tmp/agent%FF")"), R"({"reason":"registry_entry_invalid"})");

    std::string added = s.pick("codex", Session::path_member(tool));
    ASSERT_EQ(added.size(), std::string(R"({"entryId":"lae_00000000000000000000000000000000"})").size()) << added;
    std::string id = added.substr(12, 36);
    EXPECT_EQ(s.pick("pi", Session::path_member(tool)), R"({"reason":"registry_harness_already_added"})");

    // A FIFO is refused at once, not read.
    fs::path fifo = files.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0700), 0);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(s.pick("pi", Session::path_member(fifo)), R"({"reason":"registry_entry_unreadable"})");
    EXPECT_LT(std::chrono::steady_clock::now() - started, support::kAnswerWait);

    // Another identity bound while the dialog is open.
    opened = s.open("zorva_local_harness_pick", R"({"kind":"omp"})");
    ASSERT_TRUE(opened);
    ASSERT_EQ(s.bind("acct-2"), R"({"status":"bound"})");  // the lock is free meanwhile
    s.app.send(fmt::format(R"({{"fileDialog":{}{}}})", opened->second, Session::path_member(native_copy(files.path() / "x"))));
    EXPECT_EQ(compact(s.app.reply(opened->first)), R"({"reason":"broker_context_unestablished"})");

    // The pick was saved for acct-1: binding it again restores the agent and its kind.
    ASSERT_EQ(s.bind("acct-1"), R"({"status":"bound"})");
    ASSERT_EQ(s.bind_shell("acct-1").find("revokedGrants"), 2u);
    EXPECT_EQ(s.call("zorva_local_registry_list"), "[\"" + id + "\"]");
    std::string catalog = s.call("zorva_local_harness_catalog");
    EXPECT_NE(catalog.find(R"("harnessId":")" + id + R"(","kind":"codex")"), std::string::npos) << catalog;
    EXPECT_NE(catalog.find("harness_version_unsupported"), std::string::npos) << catalog;
    EXPECT_EQ(s.call("zorva_local_registry_associate_harness", R"({"request":{"entryId":")" + id + R"(","kind":"pi"}})"),
              R"({"reason":"registry_entry_invalid"})");
    EXPECT_NE(s.call("zorva_local_registry_associate_harness", R"({"request":{"entryId":"x","kind":null}})")
                  .find("invalid args `request`"),
              std::string::npos);
    EXPECT_EQ(s.call("zorva_local_harness_detect"), "[]");
    EXPECT_EQ(s.call("zorva_local_harness_add_detected", R"({"candidate_id":"c"})"),
              R"({"reason":"registry_harness_candidate_not_found"})");
    EXPECT_EQ(s.call("zorva_local_registry_remove", R"({"entry_id":")" + id + "\"}"), "null");
    EXPECT_EQ(s.call("zorva_local_registry_list"), "[]");
    // The shell lifecycle cuts the registry back to its built-in entries.
    std::string registered = s.call("zorva_local_executable_register",
                                    R"({"request":{"entryId":"agent-1","source":"byo_approved","executablePath":)" +
                                        Session::path_member(tool).substr(8) + "}}");
    EXPECT_NE(registered.find(R"("entryId":"agent-1","source":"byo_approved","sha256Pin":"sha256:)"), std::string::npos)
        << registered;
    ASSERT_NE(s.call("zorva_local_shell_lifecycle", R"({"event":"workspace_closed"})").find("{"), std::string::npos);
    ASSERT_EQ(s.bind_shell("acct-1").find("revokedGrants"), 2u);
    EXPECT_EQ(s.call("zorva_local_registry_list"), "[]");  // no repository-setup bind yet: nothing loaded
}

TEST(ProvidersHeadless, BuiltInSidecarHostEntry) {
    {
        Installation without(false);
        Session s({.binary = without.binary});
        ASSERT_EQ(s.bind("acct-1"), R"({"status":"bound"})");
        ASSERT_EQ(s.bind_shell("acct-1").find("revokedGrants"), 2u);
        EXPECT_EQ(s.call("zorva_local_registry_list"), "[]");
    }
    support::GitSandbox git;
    fs::path repo = git.init_repo("widget");
    git.commit_file(repo, "README.md", "hello\n");
    Installation with(true);
    support::TempDir home("zorva-app");
    Session s({.env = {{"FAKE_SIDECAR_HOST_LOG", (home.path() / "host.log").native()}}, .home = home.path(),
               .binary = with.binary});
    ASSERT_EQ(s.bind("acct-1"), R"({"status":"bound"})");
    ASSERT_EQ(s.bind_shell("acct-1").find("revokedGrants"), 2u);
    EXPECT_EQ(s.call("zorva_local_registry_list"), R"(["lae_bundled_sidecar_host"])");
    EXPECT_EQ(s.call("zorva_local_registry_remove", R"({"entry_id":"lae_bundled_sidecar_host"})"),
              R"({"reason":"registry_entry_invalid"})");
    EXPECT_EQ(s.call("zorva_local_harness_catalog"), "[]");

    int id = s.next++;
    s.app.send(fmt::format(R"({{"id":{},"cmd":"zorva_local_repository_pick","window":"main","args":{{}}}})", id));
    auto dialog = s.app.event("headless-file-dialog");
    ASSERT_TRUE(dialog);
    s.app.send(fmt::format(R"({{"fileDialog":{}{}}})", *dialog->find("payload")->find("dialog")->as_u64(),
                           Session::path_member(repo)));
    auto picked = s.app.reply(id);
    ASSERT_TRUE(picked && picked->find("value")) << compact(picked);
    std::string handle = picked->find("value")->find("repositoryHandleId")->as_string();
    std::string view_args =
        R"({"request":{"repositoryHandleId":")" + handle + R"(","operation":{"kind":"overview"}}})";
    EXPECT_NE(s.call("zorva_local_repository_view_load", view_args).find("projectionJson"), std::string::npos);

    // Rewritten in place after start-up: every host run is refused.
    std::ofstream(with.host, std::ios::binary | std::ios::app) << "\n";
    EXPECT_EQ(s.call("zorva_local_repository_view_load", view_args), R"({"reason":"registry_hash_pin_mismatch"})");
    EXPECT_EQ(s.call("zorva_local_repository_view_load", view_args), R"({"reason":"registry_hash_pin_mismatch"})");
}

}  // namespace
