// The system map command through the real binary's headless shell, with a conversation
// stored and bound by the conversation commands and the stand-in host beside the program,
// every run of which waits on a FIFO: a success, a shell-session rebind while the host
// waits, and the end of input ending a waiting host.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>

#include <thread>

#include "support/headless_app.hpp"
#include "support/live_processes.hpp"
#include "system_map_fixture.hpp"

namespace {

using namespace system_map_test;
using base::json::Value;

std::string map_compact(const std::optional<Value>& line) { return support::answer_text(line); }

struct HeadlessMap {
    support::GitSandbox git;
    fs::path repo = git.init_repo("widget");
    support::TempDir dir{"zorva-system-map-app"};
    fs::path binary = dir.path() / "vorlan-zorva";
    fs::path fifo = dir.path() / "hold";
    fs::path log = dir.path() / "host.log";
    std::optional<support::HeadlessApp> app;
    int next = 1;

    HeadlessMap() {
        git.commit_file(repo, "README.md", "hello\n");
        support::place_file(support::app_binary(), binary);
        fs::copy_file(ZORVA_FAKE_SIDECAR_HOST, dir.path() / "vorlan-zorva-sidecar-host");
        EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        app.emplace(support::AppOptions{.env = {{"VORLAN_ZORVA_SECRET_STORE", "file"},
                                                {"FAKE_SIDECAR_HOST_SCENARIO", "selection"},
                                                {"FAKE_SIDECAR_HOST_WAIT_FIFO", fifo.native()},
                                                {"FAKE_SIDECAR_HOST_LOG", log.native()}},
                                        .binary = binary});
    }
    std::string call(std::string_view cmd, std::string_view args) { return map_compact(app->call(next++, cmd, args)); }
    std::string pick() {
        int id = next++;
        app->send(fmt::format(R"({{"id":{},"cmd":"zorva_local_repository_pick","window":"main","args":{{}}}})", id));
        auto dialog = app->event("headless-file-dialog");
        if (!dialog) return {};
        std::string path;
        base::json::write_string(path, repo.native());
        app->send(fmt::format(R"({{"fileDialog":{},"path":{}}})", *dialog->find("payload")->find("dialog")->as_u64(),
                              path));
        auto picked = app->reply(id);
        if (!picked || !picked->find("value")) return {};
        return picked->find("value")->find("repositoryHandleId")->as_string();
    }
    std::string bind_shell(std::string_view workspace) {
        return call("zorva_local_shell_session_bind",
                    fmt::format(R"({{"request":{{"accountRef":"acct-1","deviceRef":"dev-1","planWorkspaceRef":"{}"}}}})",
                                workspace));
    }
    // The host pids logged so far (each run logs one line once it has read its request).
    std::vector<int> hosts() const {
        std::vector<int> pids;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);)
            if (auto parsed = base::json::parse(line); parsed && parsed->find("pid"))
                pids.push_back(static_cast<int>(*parsed->find("pid")->as_i64()));
        return pids;
    }
    // Sends the map command; gives its id once its host waits on the FIFO.
    int start_map() {
        int id = next++;
        size_t before = hosts().size();
        app->send(fmt::format(
            R"({{"id":{},"cmd":"zorva_local_system_map_load","window":"main","args":{{"conversation_ref":"{}"}}}})", id,
            kConversation));
        auto began = std::chrono::steady_clock::now();
        while (hosts().size() == before && std::chrono::steady_clock::now() - began < support::kAnswerWait)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return id;
    }
    void release() { std::ofstream(fifo).flush(); }
};

TEST(SystemMapHeadless, AcceptedThroughTheConversationCommandsThenMapped) {
    HeadlessMap m;
    EXPECT_EQ(m.call("zorva_local_system_map_load", R"({"conversation_ref":"plan-chat-1"})"),
              R"({"reason":"broker_context_unestablished"})");
    EXPECT_NE(m.call("zorva_local_system_map_load", "{}").find("conversation_ref"), std::string::npos);
    ASSERT_EQ(m.call("zorva_local_repository_setup_bind", R"({"request":{"accountRef":"acct-1","deviceRef":"dev-1"}})"),
              R"({"status":"bound"})");
    const std::string handle = m.pick();
    ASSERT_FALSE(handle.empty());
    Accepted a;
    a.handle = handle;
    a.seal();
    ASSERT_EQ(m.call("zorva_product_conversation_persist",
                     R"({"request":)" + conversations::serialize_conversation_record(a.record) + "}"),
              "null");
    ASSERT_EQ(m.bind_shell("pws_1").find("reason"), std::string::npos);
    ASSERT_EQ(m.call("zorva_product_conversation_bind_acceptance", R"({"request":)" + base::json::to_json(a.bind) + "}"),
              conversations::serialize_acceptance_binding(a.bind.binding()));

    // A success.
    int id = m.start_map();
    ASSERT_EQ(m.hosts().size(), 1u);
    m.release();
    std::string reply = map_compact(m.app->reply(id));
    EXPECT_EQ(reply, R"({"contractVersion":"zorva-local-system-map.v1","projectionJson":"{\"selection\":{\"accountId\":\"acct-1\",)"
                     R"(\"companyId\":null,\"repositoryId\":\")" + handle +
                         R"(\",\"workspaceBindingId\":\"pws_1\",\"repositoryWorldModelId\":\"wm_1\",\"view\":\"accepted\"}}"})");

    // A shell-session rebind while the host waits: the bind answers meanwhile, the map refuses.
    id = m.start_map();
    ASSERT_EQ(m.hosts().size(), 2u);
    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(m.bind_shell("pws_other").find("reason"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - began, support::kAnswerWait);
    m.release();
    EXPECT_EQ(map_compact(m.app->reply(id)), R"({"reason":"local_system_map_authority_mismatch"})");
    // Bound to another workspace now: refused before any host starts.
    EXPECT_EQ(m.call("zorva_local_system_map_load", fmt::format(R"({{"conversation_ref":"{}"}})", kConversation)),
              R"({"reason":"local_system_map_authority_mismatch"})");
    EXPECT_EQ(m.hosts().size(), 2u);

    // A host still waiting when the input ends is ended with the program; no child is left.
    ASSERT_EQ(m.bind_shell("pws_1").find("reason"), std::string::npos);
    (void)m.start_map();
    ASSERT_EQ(m.hosts().size(), 3u);
    m.app->close_input();
    EXPECT_TRUE(m.app->wait_exit().has_value());
    for (int pid : m.hosts()) EXPECT_TRUE(support::process_gone_soon(pid)) << pid;
}

}  // namespace
