// The repository commands through the real binary's headless shell: bind, pick through the
// folder dialog stand-in, inspect and view with the fake sidecar host installed beside a
// copy of the binary, and the mapping surviving a restart.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <thread>

#include "support/git_sandbox.hpp"
#include "support/headless_app.hpp"
#include "support/live_processes.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using base::json::Value;

// The binary and, beside it, the fake host under the sidecar host's name.
struct Installation {
    // Must stay declared before binary, whose initialiser calls dir.path(); members are
    // initialised in declaration order.
    support::TempDir dir{"zorva-install"};
    fs::path binary = dir.path() / "vorlan-zorva";

    // Both programs go into one private directory, so the copied application has the fake host
    // beside it and the build's own output is left alone.
    Installation() {
        support::place_file(support::app_binary(), binary);
        support::place_file(ZORVA_FAKE_SIDECAR_HOST, dir.path() / "vorlan-zorva-sidecar-host");
    }
};

// Turns a value into text so that a test compares a whole reply at once; an extra or reordered
// member shows up as a difference.
std::string compact(const Value& v) { return base::json::write(v); }

// Returns a reference into line, so the optional must outlive its use. A temporary is fine inside
// one expression such as compact(value_of(...)); to keep the value, store the reply first. A
// missing reply or value gives the static null value, so the test records a failure without
// dereferencing nothing.
const Value& value_of(const std::optional<Value>& line) {
    EXPECT_TRUE(line.has_value());
    static const Value none;
    if (!line) return none;
    const Value* ok = line->find("ok");
    EXPECT_TRUE(ok && ok->is_bool() && ok->as_bool()) << compact(*line);
    const Value* v = line->find("value");
    return v ? *v : none;
}

// Returns marker texts for a missing or an accepted reply instead of failing, so the caller's
// comparison prints what really arrived.
std::string rejection_of(const std::optional<Value>& line) {
    if (!line) return "<no reply>";
    const Value* ok = line->find("ok");
    if (!ok || ok->as_bool()) return "<accepted> " + compact(*line);
    return compact(*line->find("error"));
}

// One run of the application. Calls take their ids from next, starting at 1; ids written out in
// the tests (99, 900, 1000 and up) stay well above it so that replies cannot be confused.
struct Session {
    support::HeadlessApp app;
    int next = 1;

    Session(const Installation& install, const fs::path& home, const fs::path& log,
            std::vector<std::pair<std::string, std::string>> more_env = {})
        : app(support::AppOptions{.args = {},
                                  .env = with(std::move(more_env), {{"VORLAN_ZORVA_SECRET_STORE", "file"},
                                                                    {"FAKE_SIDECAR_HOST_LOG", log.native()}}),
                                  .home = home,
                                  .binary = install.binary}) {}
    // Static because it runs while app is still being initialised. The fixed entries come first
    // and the extra ones are appended.
    static std::vector<std::pair<std::string, std::string>> with(std::vector<std::pair<std::string, std::string>> more,
                                                                 std::vector<std::pair<std::string, std::string>> base) {
        base.insert(base.end(), more.begin(), more.end());
        return base;
    }

    std::optional<Value> call(std::string_view cmd, std::string_view args = "{}") { return app.call(next++, cmd, args); }

    // A pick whose dialog is answered with ANSWER (a line without the "fileDialog" member).
    std::optional<Value> pick(const std::string& answer_members) {
        // Cannot go through call, which waits for the reply: the command replies only after its
        // dialog has been answered. The id is kept so that the reply can be fetched at the end.
        int id = next++;
        app.send(fmt::format(R"({{"id":{},"cmd":"zorva_local_repository_pick","window":"main","args":{{}}}})", id));
        auto dialog = app.event("headless-file-dialog");
        if (!dialog) return std::nullopt;
        // The event carries the dialog's number, and the answer must repeat it to reach that
        // dialog.
        auto n = dialog->find("payload")->find("dialog")->as_u64();
        // The members are pasted in directly after the number, so a non-empty argument must begin
        // with a comma. An empty one sends an answer with no path member at all.
        std::string line = fmt::format(R"({{"fileDialog":{}{}}})", *n, answer_members);
        app.send(line);
        return app.reply(id);
    }
    std::optional<Value> pick_folder(const fs::path& folder) {
        // The path is written as a JSON string, so quotes or backslashes in a folder name cannot
        // break the line.
        std::string quoted;
        base::json::write_string(quoted, folder.native());
        return pick(",\"path\":" + quoted);
    }
    // The account is inserted without escaping, so pass only text that needs none in JSON.
    std::optional<Value> bind(std::string_view account) {
        return call("zorva_local_repository_setup_bind",
                    fmt::format(R"({{"request":{{"accountRef":"{}","deviceRef":"dev-1"}}}})", account));
    }
};

TEST(RepositoryHeadless, PickInspectBindViewAndRestart) {
    support::GitSandbox git;
    Installation install;
    support::TempDir home("zorva-app");
    fs::path log = home.path() / "host.log";
    fs::path repo = git.init_repo("widget");
    // The tsconfig.json file leads to the language "typescript", and the remote added next
    // supplies the owner and name expected as the origin.
    git.commit_file(repo, "tsconfig.json", "{}\n");
    git.add_remote(repo, "origin", "https://github.com/acme/widget.git");
    fs::path plain = git.root() / "plain";
    fs::create_directories(plain);

    std::string handle;
    {
        Session s(install, home.path(), log);
        // Refused before any dialog opens, so a plain call gets the reply; the pick helper would
        // wait for an event here.
        EXPECT_EQ(rejection_of(s.call("zorva_local_repository_pick")), R"({"reason":"repository_setup_context_unestablished"})");
        EXPECT_EQ(compact(value_of(s.bind("acct-a"))), R"({"status":"bound"})");

        auto picked = s.pick_folder(repo);
        // Refers into picked, which therefore has to be a named variable that lives as long as
        // selected is used.
        const Value& selected = value_of(picked);
        ASSERT_TRUE(selected.find("repositoryHandleId"));
        handle = selected.find("repositoryHandleId")->as_string();
        EXPECT_EQ(compact(selected), R"({"status":"selected","repositoryHandleId":")" + handle +
                                         R"(","label":"widget","origin":{"owner":"acme","name":"widget"},"languages":["typescript"]})");
        // The reply never carries the folder's path.
        EXPECT_EQ(compact(*picked).find(repo.native()), std::string::npos);

        // A null path is the user cancelling, whereas an answer without a path means that the
        // picker failed; the next line expects an error for that.
        EXPECT_EQ(compact(value_of(s.pick(",\"path\":null"))), R"({"status":"cancelled"})");
        EXPECT_EQ(rejection_of(s.pick("")), R"({"reason":"repository_picker_unavailable"})");
        EXPECT_EQ(rejection_of(s.pick_folder(plain)), R"({"reason":"repository_selection_not_git"})");
        EXPECT_EQ(rejection_of(s.pick(R"(,"path":"https://example.com/widget")")),
                  R"({"reason":"repository_selection_invalid"})");
        // One slash and 248 letters make 249 characters, one over the limit. The folder does not
        // exist, yet the length is what gets reported.
        EXPECT_EQ(rejection_of(s.pick_folder("/" + std::string(248, 'a'))), R"({"reason":"repository_path_too_long"})");

        EXPECT_EQ(compact(value_of(s.call("zorva_local_repository_inspect",
                                          R"({"repository_handle_id":")" + handle + "\"}"))),
                  R"({"origin":{"owner":"acme","name":"widget"},"languages":["typescript"]})");

        auto view = s.call("zorva_local_repository_view_load",
                           R"({"request":{"repositoryHandleId":")" + handle + R"(","operation":{"kind":"overview"}}})");
        // projectionJson is a string that itself holds JSON, which is why its inner quotes appear
        // escaped in the expected text.
        EXPECT_EQ(compact(value_of(view)), R"({"contractVersion":"zorva-local-repository-view.v1","projectionJson":"{\"repositoryHandle\":\")" +
                                               handle + R"(\"}"})");
        // A limit of zero is refused by the application before a host is started; the count of log
        // lines further down depends on that.
        auto refused = s.call("zorva_local_repository_view_load",
                              R"({"request":{"repositoryHandleId":")" + handle + R"(","operation":{"kind":"file_tree","limit":0}}})");
        EXPECT_EQ(rejection_of(refused), R"({"reason":"local_repository_view_request_invalid"})");

        // An argument the frame cannot read never reaches the body.
        auto bad = s.call("zorva_local_repository_setup_bind", R"({"request":{"accountRef":"a","deviceRef":"d","x":"y"}})");
        // Looks only for the start of the message, since the text after it is not fixed by this
        // test.
        EXPECT_NE(rejection_of(bad).find("invalid args `request`"), std::string::npos) << rejection_of(bad);

        // Another account cannot use the handle.
        EXPECT_EQ(compact(value_of(s.bind("acct-b"))), R"({"status":"bound"})");
        EXPECT_EQ(rejection_of(s.call("zorva_local_repository_inspect", R"({"repository_handle_id":")" + handle + "\"}")),
                  R"({"reason":"repository_context_mismatch"})");
        // Waiting for a clean exit here means the host log is complete before it is read below.
        s.app.close_input();
        EXPECT_EQ(s.app.wait_exit(), 0);
    }
    // One host start for the one view that passed its limits.
    std::ifstream in(log);
    // The fake host adds a line to the log for each run, so counting lines counts starts. The
    // count is taken before the second session, which loads a view of its own.
    size_t starts = 0;
    for (std::string line; std::getline(in, line);) ++starts;
    EXPECT_EQ(starts, 1u);

    {
        Session s(install, home.path(), log);
        // The new process shares the home directory but starts without a setup context. After
        // binding acct-a again the old handle works, so the handle mapping is kept on disk and the
        // context is not.
        EXPECT_EQ(rejection_of(s.call("zorva_local_repository_inspect", R"({"repository_handle_id":")" + handle + "\"}")),
                  R"({"reason":"repository_setup_context_unestablished"})");
        EXPECT_EQ(compact(value_of(s.bind("acct-a"))), R"({"status":"bound"})");
        EXPECT_EQ(compact(value_of(s.call("zorva_local_repository_inspect",
                                          R"({"repository_handle_id":")" + handle + "\"}"))),
                  R"({"origin":{"owner":"acme","name":"widget"},"languages":["typescript"]})");
        // The same command with the request and its operation given as positional arrays instead
        // of objects.
        auto view = s.call("zorva_local_repository_view_load",
                           R"({"request":[")" + handle + R"(",null,["file_tree",null,5]]})");
        EXPECT_TRUE(value_of(view).find("projectionJson"));
        // The dialog still open when the input ends is ended without an answer.
        s.app.send(R"({"id":99,"cmd":"zorva_local_repository_pick","window":"main","args":{}})");
        // Waits until the dialog is really open; closing the input earlier would not test a pick
        // that is interrupted while waiting for its answer.
        ASSERT_TRUE(s.app.event("headless-file-dialog").has_value());
        s.app.close_input();
        EXPECT_EQ(rejection_of(s.app.reply(99)), R"({"reason":"repository_picker_unavailable"})");
        EXPECT_EQ(s.app.wait_exit(), 0);
    }
}

TEST(RepositoryHeadless, HungViewHostsNeverHoldTheBrokerLane) {
    support::GitSandbox git;
    Installation install;
    support::TempDir home("zorva-app");
    fs::path log = home.path() / "host.log";
    fs::path repo = git.init_repo("widget");
    git.commit_file(repo, "a.txt", "a\n");
    // Every host reads its request, starts a child and never answers, deaf to SIGTERM.
    Session s(install, home.path(), log, {{"FAKE_SIDECAR_HOST_SCENARIO", "hang"}});
    // Binding and picking start no view host, so they work normally even though the environment
    // makes every host hang.
    EXPECT_EQ(compact(value_of(s.bind("acct-a"))), R"({"status":"bound"})");
    auto picked = s.pick_folder(repo);
    const Value& selected = value_of(picked);
    ASSERT_TRUE(selected.find("repositoryHandleId"));
    const std::string handle = selected.find("repositoryHandleId")->as_string();

    // A first report reads the whole browser (hundreds of megabytes); later ones do not.
    // That cost is not what this test is about, so it is paid before the hosts hang.
    ASSERT_TRUE(s.app.call(900, "zorva_local_readiness", "{}").has_value());

    // Each view is expected to log two process ids, so twelve views give 24.
    constexpr int kViews = 12;
    for (int i = 0; i < kViews; ++i)
        s.app.send(fmt::format(R"({{"id":{},"cmd":"zorva_local_repository_view_load","window":"main","args":)"
                               R"({{"request":{{"repositoryHandleId":"{}","operation":{{"kind":"overview"}}}}}}}})",
                               1000 + i, handle));
    // Each run logs its pid, then its child's.
    auto logged_pids = [&] {
        // The file is read again from the start on every poll. A line that is still being written
        // does not parse, is skipped, and is picked up by a later poll.
        std::vector<int> pids;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) {
            auto parsed = base::json::parse(line);
            if (!parsed) continue;
            for (const char* key : {"pid", "child"})
                if (const Value* v = parsed->find(key)) pids.push_back(static_cast<int>(*v->as_i64()));
        }
        return pids;
    };
    // All twelve hang at once, each with its child.
    for (int i = 0; i < 3000 && logged_pids().size() < 2 * kViews; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop above gives up after 3000 waits of 10 ms, about 30 seconds; this check then stops
    // the test if some hosts never started, since the timings below would prove nothing.
    ASSERT_EQ(logged_pids().size(), 2u * kViews);

    // Short broker commands still answer at once.
    for (int round = 0; round < 2; ++round) {
        // Each call may take one second and both together must stay under two. The checks do not
        // stop the test, so both rounds run and the shutdown below is still exercised.
        auto began = std::chrono::steady_clock::now();
        auto bound = s.app.call(2000 + round, "zorva_local_shell_session_bind",
                                R"({"request":{"accountRef":"acct-a","deviceRef":"dev-1","planWorkspaceRef":"plan-1"}})",
                                "main", std::chrono::milliseconds(1000));
        EXPECT_TRUE(bound.has_value()) << "the session bind waited behind the hung hosts";
        auto ready = s.app.call(2100 + round, "zorva_local_readiness", "{}", "main", std::chrono::milliseconds(1000));
        EXPECT_TRUE(ready.has_value()) << "the readiness waited behind the hung hosts";
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
    }

    // The end of input ends every host and its child.
    s.app.close_input();
    // The longer limit leaves time to end hosts that ignore SIGTERM.
    EXPECT_EQ(s.app.wait_exit(std::chrono::seconds(20)), 0);
    // Covers the children as well as the hosts, since both ids are in the log; a child left
    // running after its host was ended would fail here.
    for (int pid : logged_pids()) EXPECT_TRUE(support::process_gone_soon(pid)) << pid;
}

}  // namespace
