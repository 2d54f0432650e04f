// The plan-worktree commands through the real binary's headless shell, over records,
// intents, a lane lifecycle and catalog rows planted in the program's own store while it
// is not running: the status view byte for byte, the settlement it reads, the reveal
// through an opener on PATH, archiving, and the repository view's plan folder. The git the
// program finds on PATH is a wrapper that can hold one run until a gate opens, so a
// command can be seen answering while another holds the broker lock.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "local_execution/fixture.hpp"
#include "quenox/storage/projects.hpp"
#include "quenox/storage/workspaces.hpp"
#include "support/cut_merge_recipe.hpp"
#include "support/headless_app.hpp"
#include "support/plan_worktree_world.hpp"
#include "support/slow_removal_git.hpp"
#include "support/temp_dir.hpp"
#include "support/throttled_merge_git.hpp"
#include "zorva/app/local_state.hpp"
#include "zorva/app_context/config.hpp"
#include "zorva/base/json.hpp"
#include "zorva/plan_worktrees/store.hpp"

namespace {

namespace fs = std::filesystem;
using base::json::Value;
using namespace zorva::plan_worktrees;
using Kind = PlanWorktreeIntentKind;

void write_script(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms::owner_all);
}

std::string compact(const std::optional<Value>& line) { return line ? base::json::write(*line) : "<no reply>"; }

class PlanWorktreeHeadless : public ::testing::Test {
protected:
    PlanWorktreeHeadless() {
        saved_umask = ::umask(0);  // the program must keep its folders private by itself
        fs::create_directories(bin);
        // The opener: one line per run with its argument count and first argument; exits 1
        // while the fail file exists. It leaves a child behind that outlives it.
        // While the hold file exists it stays in the foreground (up to 20 s), as an opener
        // that waits for what it started does.
        write_script(bin / "xdg-open", fmt::format("#!/bin/sh\necho \"$#:$1\" >> '{0}'\n(sleep 2 &)\n"
                                                   "if [ -e '{2}' ]; then touch '{3}'; i=0; while [ -e '{2}' ] && "
                                                   "[ $i -lt 200 ]; do sleep 0.1; i=$((i+1)); done; fi\n"
                                                   "[ -e '{1}' ] && exit 1\nexit 0\n",
                                                   opener_log.string(), opener_fail.string(), opener_hold.string(),
                                                   opener_entered.string()));
        // git itself, but a merge-base waits (up to 20 s) while the gate file is armed, an
        // ancestry question while the second gate is, and a status while the third is.
        write_script(bin / "git",
                     fmt::format("#!/bin/sh\nfor a in \"$@\"; do if [ \"$a\" = merge-base ] && [ -e '{0}' ]; then\n"
                                 "  touch '{1}'; i=0; while [ -e '{0}' ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i+1)); "
                                 "done; fi\n"
                                 "if [ \"$a\" = --is-ancestor ] && [ -e '{3}' ]; then\n"
                                 "  touch '{4}'; i=0; while [ -e '{3}' ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i+1)); "
                                 "done; fi\n"
                                 "if [ \"$a\" = status ] && [ -e '{5}' ]; then\n"
                                 "  touch '{6}'; i=0; while [ -e '{5}' ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i+1)); "
                                 "done; fi; done\nexec '{2}' \"$@\"\n",
                                 gate.string(), entered.string(), world.sandbox().git_path().string(),
                                 ancestry_gate.string(), ancestry_entered.string(), status_gate.string(),
                                 status_entered.string()));
        support::place_file(support::app_binary(), install / "vorlan-zorva");
        support::place_file(ZORVA_FAKE_SIDECAR_HOST, install / "vorlan-zorva-sidecar-host");
    }
    ~PlanWorktreeHeadless() override { ::umask(saved_umask); }
    support::AppOptions options() {
        return {.args = {},
                .env = {{"VORLAN_ZORVA_SECRET_STORE", "file"},
                        {"PATH", bin.string() + ":" + std::getenv("PATH")},
                        {"FAKE_SIDECAR_HOST_LOG", host_log.string()}},
                .home = home.path(),
                .binary = install / "vorlan-zorva"};
    }
    fs::path data_dir() const { return home.path() / "data" / std::string(app_context::kIdentifier); }

    template <class F>
    void with_store(F body) {
        ::setenv("VORLAN_ZORVA_SECRET_STORE", "file", 1);
        auto secrets = app::choose_root_secret_backend(std::string(app_context::kIdentifier), data_dir());
        auto installation = app::open_installation_identity(data_dir() / "state", secrets);
        ASSERT_TRUE(installation.has_value());
        auto store = storage::new_local_store(installation->installation_id, data_dir() / "state", secrets);
        LocalStoreRecords records(*store);
        local_execution::LocalStoreRecords lanes(*store);
        body(records, lanes);
    }

    // Session one picks the checkout; then the world's worktree gets a row in the
    // program's catalog, the records and intents are planted and the lane is settled.
    void plant() {
        {
            support::HeadlessApp app(options());
            ASSERT_EQ(compact(app.call(1, "zorva_local_repository_setup_bind",
                                       R"({"request":{"accountRef":"acct-1","deviceRef":"device-1"}})")),
                      R"({"id":1,"ok":true,"value":{"status":"bound"}})");
            app.send(R"({"id":2,"cmd":"zorva_local_repository_pick","window":"main","args":{}})");
            auto dialog = app.event("headless-file-dialog");
            ASSERT_TRUE(dialog);
            std::string path;
            base::json::write_string(path, world.checkout().native());
            app.send(fmt::format(R"({{"fileDialog":{},"path":{}}})",
                                 *dialog->find("payload")->find("dialog")->as_u64(), path));
            auto picked = app.reply(2);
            ASSERT_TRUE(picked && picked->find("value")) << compact(picked);
            handle = picked->find("value")->find("repositoryHandleId")->as_string();
        }
        PlanWorktreeRoot state_root{data_dir() / "state", data_dir() / "state"};
        auto db = open_plan_worktree_catalog(state_root);
        ASSERT_TRUE(db);
        auto project = quenox::open_or_create_project(*db, "checkout", world.checkout().string(), "main");
        auto row = quenox::create_workspace(*db, project->id, "Plan one", "plan-one", "plan/one",
                                            world.worktree().string(), true);
        ASSERT_TRUE(row);
        ready = world.record();
        ready.repositoryHandleId = handle;
        ready.physical.catalogWorkspaceId = row->id;
        with_store([&](LocalStoreRecords& records, local_execution::LocalStoreRecords& lanes) {
            auto with_plan = [&](const std::string& plan, std::string id_tail) {
                PlanWorktreeRecordV1 r = ready;
                r.planId = plan;
                r.planWorktreeId = "pwt_" + id_tail;
                return r;
            };
            ASSERT_TRUE(save_plan_worktree_record(records, ready));
            PlanWorktreeRecordV1 integrating = with_plan("plan-2", std::string(32, '2'));
            ASSERT_TRUE(save_plan_worktree_record(records, integrating));
            ASSERT_TRUE(begin_plan_worktree_intent(records, plan_key_parts(integrating), integrating.planWorktreeId,
                                                   Kind::integrate, "2025-01-03T00:00:00.000Z"));
            // An archive whose record save failed: its intent is left pending.
            PlanWorktreeRecordV1 half = with_plan("plan-3", std::string(32, '3'));
            ASSERT_TRUE(save_plan_worktree_record(records, half));
            ASSERT_TRUE(begin_plan_worktree_intent(records, plan_key_parts(half), half.planWorktreeId, Kind::archive,
                                                   "2025-01-03T00:00:00.000Z"));
            PlanWorktreeRecordV1 gone = with_plan("plan-4", std::string(32, '4'));
            gone.physical.worktreePath = (world.sandbox().root() / "deleted").string();
            ASSERT_TRUE(save_plan_worktree_record(records, gone));

            // The settlement's rows: settled (pws-1), no lifecycle (pws-5), another revision
            // (rev-0 on pws-1), a lane that ended without its cleanup (pws-7), one still running
            // (pws-8).
            auto lane = [&](const std::string& workspace, int n, bool ended, bool cleanup) {
                auto b = le_test::binding("acct-1", "device-1");
                b.repositoryHandleId = handle;
                b.planWorkspaceId = workspace;
                auto start = le_test::started(n, n * 10, b);
                ASSERT_TRUE(local_execution::save_workspace_lifecycle(lanes, "acct-1", "device-1", b, start,
                                                                      "2025-01-03T00:00:00.000Z"));
                if (!ended) return;
                ASSERT_TRUE(local_execution::save_workspace_lifecycle(
                    lanes, "acct-1", "device-1", b,
                    le_test::terminal(start, n * 10 + 1, local_execution::LocalExecutionKind::Completed, cleanup),
                    "2025-01-03T00:00:01.000Z"));
            };
            lane("pws-1", 1, true, true);
            lane("pws-7", 7, true, false);
            lane("pws-8", 8, false, false);
            auto unsettled = [&](const std::string& plan, const std::string& workspace, const std::string& revision) {
                PlanWorktreeRecordV1 r = with_plan(plan, std::string(31, '0') + plan.back());
                r.acceptedSource.planWorkspaceId = workspace;
                r.acceptedSource.acceptedRevisionId = revision;
                ASSERT_TRUE(save_plan_worktree_record(records, r));
            };
            unsettled("plan-5", "pws-5", "rev-1");
            unsettled("plan-6", "pws-1", "rev-0");
            unsettled("plan-7", "pws-7", "rev-1");
            unsettled("plan-8", "pws-8", "rev-1");
        });
    }
    std::string updated_at(const std::string& plan) {
        std::string at;
        with_store([&](LocalStoreRecords& records, local_execution::LocalStoreRecords&) {
            PlanWorktreeRecordV1 like = ready;
            like.planId = plan;
            auto loaded = load_plan_worktree_record(records, plan_key_parts(like));
            ASSERT_TRUE(loaded && *loaded);
            at = (*loaded)->updatedAt + " " + std::string(lifecycle_text((*loaded)->lifecycle));
        });
        return at;
    }
    // The folder each host run was asked about is in its logged request.
    std::string last_host_run() const {
        std::ifstream in(host_log);
        std::string last;
        for (std::string line; std::getline(in, line);) last = line;
        return last;
    }
    std::vector<std::string> opener_runs() const {
        std::ifstream in(opener_log);
        std::vector<std::string> runs;
        for (std::string line; std::getline(in, line);) runs.push_back(line);
        return runs;
    }

    support::PlanWorktreeWorld world;
    support::TempDir home{"zorva-plan-app"};
    fs::path bin = home.path() / "bin", install = home.path() / "install";
    fs::path opener_log = home.path() / "opener.log", opener_fail = home.path() / "opener.fail";
    fs::path gate = home.path() / "git.gate", entered = home.path() / "git.entered";
    fs::path ancestry_gate = home.path() / "ancestry.gate", ancestry_entered = home.path() / "ancestry.entered";
    fs::path status_gate = home.path() / "status.gate", status_entered = home.path() / "status.entered";
    fs::path opener_hold = home.path() / "opener.hold", opener_entered = home.path() / "opener.entered";
    fs::path host_log = home.path() / "host.log";
    std::string handle;
    PlanWorktreeRecordV1 ready;
    mode_t saved_umask = 022;
};

// Both binds of the plan's account and device; each runs the legacy classification.
void bind(support::HeadlessApp& app) {
    ASSERT_EQ(compact(app.call(1, "zorva_local_shell_session_bind",
                               R"({"request":{"accountRef":"acct-1","deviceRef":"device-1","planWorkspaceRef":"pws-1"}})")),
              R"({"id":1,"ok":true,"value":{"revokedGrants":0,"browserSessionsClosed":0}})");
    ASSERT_EQ(compact(app.call(100, "zorva_local_repository_setup_bind",
                               R"({"request":{"accountRef":"acct-1","deviceRef":"device-1"}})")),
              R"({"id":100,"ok":true,"value":{"status":"bound"}})");
}

TEST_F(PlanWorktreeHeadless, StatusRevealArchiveAndTheViewsPlanFolder) {
    plant();
    support::HeadlessApp app(options());
    bind(app);
    const std::string view = fmt::format(
        R"({{"schemaVersion":1,"planId":"plan-1","planWorktreeId":"pwt_0123456789abcdef0123456789abcdef","label":"Plan one","branch":"plan/one","baseRef":"{}","state":"ready","changeCounts":{{"modified":0,"added":0,"deleted":0,"untracked":0}},"actions":{{"openFolder":{{"available":true,"reason":null}},"integrate":{{"available":false,"reason":"plan_worktree_preflight_required"}},"archive":{{"available":true,"reason":null}},"remove":{{"available":false,"reason":"plan_worktree_removal_requires_explicit_intent"}}}},"safeMessage":null}})",
        world.base_commit());
    EXPECT_EQ(compact(app.call(2, "zorva_local_plan_worktree_status", R"({"planId":"plan-1"})")),
              R"({"id":2,"ok":true,"value":)" + view + "}");
    EXPECT_EQ(compact(app.call(3, "zorva_local_plan_worktree_status", R"({"planId":"plan-9"})")),
              R"({"id":3,"ok":false,"error":{"reason":"plan_worktree_not_bound"}})");
    EXPECT_NE(compact(app.call(4, "zorva_local_plan_worktree_status", R"({"planId":7})")).find("invalid args `planId`"),
              std::string::npos);
    // A deleted folder: no counts, the record's branch, the folder still offered.
    auto deleted = compact(app.call(5, "zorva_local_plan_worktree_status", R"({"planId":"plan-4"})"));
    EXPECT_NE(deleted.find(R"("branch":"plan/one","baseRef")"), std::string::npos) << deleted;
    EXPECT_NE(deleted.find(R"("changeCounts":null,"actions":{"openFolder":{"available":true,"reason":null})"),
              std::string::npos)
        << deleted;

    for (int plan : {5, 6, 7, 8}) {
        auto row = compact(app.call(30 + plan, "zorva_local_plan_worktree_status",
                                    fmt::format(R"({{"planId":"plan-{}"}})", plan)));
        EXPECT_NE(row.find(R"("integrate":{"available":false,"reason":"plan_worktree_settlement_unknown"},"archive":{"available":false,"reason":"plan_worktree_settlement_unknown"},"remove":{"available":false,"reason":"plan_worktree_settlement_unknown"})"),
                  std::string::npos)
            << plan << " " << row;
    }

    // Reveal: the opener's exit status decides; a folder turned into a link is never opened.
    auto applied = compact(app.call(6, "zorva_local_plan_worktree_reveal", R"({"planId":"plan-1"})"));
    EXPECT_NE(applied.find(R"("value":{"schemaVersion":1,"status":"applied","reason":null,"worktree":{)"),
              std::string::npos)
        << applied;
    std::ofstream(opener_fail) << "1";
    auto failed = compact(app.call(7, "zorva_local_plan_worktree_reveal", R"({"planId":"plan-1"})"));
    EXPECT_NE(failed.find(R"("status":"unavailable","reason":"plan_worktree_reveal_failed","worktree":{)"),
              std::string::npos)
        << failed;
    fs::remove(opener_fail);
    fs::path moved = world.worktree().string() + "-moved";
    fs::rename(world.worktree(), moved);
    fs::create_directory_symlink(moved, world.worktree());
    auto linked = compact(app.call(8, "zorva_local_plan_worktree_reveal", R"({"planId":"plan-1"})"));
    EXPECT_NE(linked.find(R"("status":"unavailable","reason":"plan_worktree_not_ready")"), std::string::npos) << linked;
    const std::vector<std::string> runs = {"1:" + world.worktree().string(), "1:" + world.worktree().string()};
    EXPECT_EQ(opener_runs(), runs);
    fs::remove(world.worktree());
    fs::rename(moved, world.worktree());

    // The repository view shows the plan's folder; rows the resolver refuses.
    auto load = [&](int id, const std::string& plan) {
        return compact(app.call(id, "zorva_local_repository_view_load",
                                fmt::format(R"({{"request":{{"repositoryHandleId":"{}","planId":{},"operation":{{"kind":"overview"}}}}}})",
                                            handle, plan)));
    };
    std::string folder_json;
    base::json::write_string(folder_json, world.worktree().string());
    // The host's request names the folder with JSON escapes: look for it as the log has it.
    std::string logged = folder_json.substr(1, folder_json.size() - 2);
    EXPECT_NE(load(9, R"("plan-1")").find(R"("projectionJson":)"), std::string::npos);
    EXPECT_NE(last_host_run().find(logged), std::string::npos) << last_host_run();
    EXPECT_NE(load(10, "\"" + std::string(257, 'p') + "\"").find("local_repository_view_request_invalid"),
              std::string::npos);
    EXPECT_NE(load(11, R"("plan-9")").find(R"({"reason":"plan_worktree_not_bound"})"), std::string::npos);
    EXPECT_NE(load(12, R"("plan-4")").find(R"({"reason":"plan_worktree_catalog_mismatch"})"), std::string::npos);

    // Archive: twice applied, the first time kept; an integration left pending before its
    // merge began is settled as failed and the archive goes ahead; an archive left pending
    // by a failed save is finished.
    auto archive = [&](int id, const std::string& plan, const std::string& pwt) {
        return compact(app.call(id, "zorva_local_plan_worktree_archive",
                                fmt::format(R"({{"planId":"{}","planWorktreeId":"{}"}})", plan, pwt)));
    };
    const std::string pwt1 = "pwt_0123456789abcdef0123456789abcdef";
    auto first = archive(13, "plan-1", pwt1);
    EXPECT_NE(first.find(R"("status":"applied","reason":null,"worktree":{)"), std::string::npos) << first;
    EXPECT_NE(first.find(R"("state":"archived")"), std::string::npos) << first;
    auto second = archive(14, "plan-1", pwt1);
    EXPECT_NE(second.find(R"("status":"applied")"), std::string::npos) << second;
    auto settled = archive(15, "plan-2", "pwt_" + std::string(32, '2'));
    EXPECT_NE(settled.find(R"("status":"applied")"), std::string::npos) << settled;
    auto finished = archive(16, "plan-3", "pwt_" + std::string(32, '3'));
    EXPECT_NE(finished.find(R"("status":"applied")"), std::string::npos) << finished;
    EXPECT_EQ(archive(17, "plan-1", "pwt_" + std::string(32, 'f')),
              R"({"id":17,"ok":true,"value":{"schemaVersion":1,"status":"refused","reason":"plan_worktree_conflict","worktree":null}})");
    // An archived worktree that still matches its row is still shown.
    fs::remove(host_log);
    EXPECT_NE(load(18, R"("plan-1")").find(R"("projectionJson":)"), std::string::npos);
    EXPECT_NE(last_host_run().find(logged), std::string::npos) << last_host_run();
    app.close_input();
    EXPECT_EQ(app.wait_exit(), 0);

    std::string kept = updated_at("plan-1");
    EXPECT_TRUE(kept.ends_with(" archived")) << kept;
    EXPECT_NE(kept, ready.updatedAt + " archived");
    EXPECT_TRUE(updated_at("plan-3").ends_with(" archived"));
    EXPECT_TRUE(updated_at("plan-2").ends_with(" archived"));
    // Both binds ran the legacy classification: its marker is stored.
    with_store([&](LocalStoreRecords& records, local_execution::LocalStoreRecords&) {
        EXPECT_TRUE(records.read(kStoreNamespace, legacy_migration_key("acct-1", "device-1")));
    });
}

TEST_F(PlanWorktreeHeadless, AnOverlongPlanIdIsRefusedWhileAnotherCommandHoldsTheBrokerLock) {
    plant();
    support::HeadlessApp app(options());
    bind(app);
    std::ofstream(gate) << "armed";
    // The view's plan folder check runs git under the broker lock: it waits at the gate.
    app.send(fmt::format(
        R"({{"id":2,"cmd":"zorva_local_repository_view_load","window":"main","args":{{"request":{{"repositoryHandleId":"{}","planId":"plan-1","operation":{{"kind":"overview"}}}}}}}})",
        handle));
    for (int i = 0; i < 200 && !fs::exists(entered); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(entered));
    EXPECT_EQ(compact(app.call(3, "zorva_local_plan_worktree_status", "{\"planId\":\"" + std::string(257, 'p') + "\"}")),
              R"({"id":3,"ok":false,"error":{"reason":"plan_worktree_invalid"}})");
    EXPECT_EQ(compact(app.call(4, "zorva_local_plan_worktree_archive",
                               "{\"planId\":\"\",\"planWorktreeId\":\"pwt_0123456789abcdef0123456789abcdef\"}")),
              R"({"id":4,"ok":false,"error":{"reason":"plan_worktree_invalid"}})");
    fs::remove(gate);
    auto view = app.reply(2, std::chrono::seconds(25));
    EXPECT_NE(compact(view).find("projectionJson"), std::string::npos) << compact(view);
    app.close_input();
    EXPECT_EQ(app.wait_exit(), 0);
}

// A git status that stalls under the status command and an opener that stays in the
// foreground under the reveal, both at once (as many as the broker lane has threads):
// neither holds the lane, so binds answer at once meanwhile, and both held commands still
// answer once their children are done.
TEST_F(PlanWorktreeHeadless, AStalledGitOrAForegroundOpenerHoldsNoOtherBrokerCommand) {
    plant();
    support::HeadlessApp app(options());
    bind(app);
    struct Held {
        fs::path gate, entered;
        std::string command, answer;
        int id;
    };
    const std::vector<Held> held = {
        {status_gate, status_entered, "zorva_local_plan_worktree_status", R"("changeCounts":{"modified":0)", 200},
        {opener_hold, opener_entered, "zorva_local_plan_worktree_reveal", R"("status":"applied","reason":null)", 201},
    };
    for (const Held& row : held) {
        std::ofstream(row.gate) << "armed";
        app.send(fmt::format(R"({{"id":{},"cmd":"{}","window":"main","args":{{"planId":"plan-1"}}}})", row.id,
                             row.command));
    }
    for (const Held& row : held) {
        for (int i = 0; i < 200 && !fs::exists(row.entered); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(fs::exists(row.entered)) << row.command;
    }
    for (int id = 300; id < 303; ++id) {
        auto asked = std::chrono::steady_clock::now();
        auto bound = compact(app.call(id, "zorva_local_shell_session_bind",
                                      R"({"request":{"accountRef":"acct-1","deviceRef":"device-1","planWorkspaceRef":"pws-1"}})",
                                      "main", std::chrono::seconds(1)));
        EXPECT_NE(bound.find(R"("ok":true)"), std::string::npos) << bound;
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
    }
    for (const Held& row : held) {
        EXPECT_TRUE(fs::exists(row.gate)) << row.command << " was let go before the binds answered";
        fs::remove(row.gate);
    }
    for (const Held& row : held) {
        auto answered = compact(app.reply(row.id, std::chrono::seconds(25)));
        EXPECT_NE(answered.find(row.answer), std::string::npos) << row.command << ": " << answered;
    }
    app.close_input();
    EXPECT_EQ(app.wait_exit(), 0);
}

// Many more statuses than the general pool has threads, each on a git status that stalls:
// the commands that wait on no child still answer at once, whether they run on the lane, on
// the general pool or on the dispatching thread, and every status answers once git goes on.
TEST_F(PlanWorktreeHeadless, StatusesStalledOnGitPastThePoolsSizeKeepNoOtherCommandWaiting) {
    plant();
    auto forced = options();
    forced.env.emplace_back("VORLAN_ZORVA_BLOCKING_THREADS", "4");
    support::HeadlessApp app(forced);
    bind(app);
    std::ofstream(status_gate) << "armed";
    constexpr int kStatuses = 64;
    for (int id = 1000; id < 1000 + kStatuses; ++id)
        app.send(fmt::format(R"({{"id":{},"cmd":"zorva_local_plan_worktree_status","window":"main","args":{{"planId":"plan-1"}}}})", id));
    for (int i = 0; i < 200 && !fs::exists(status_entered); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(status_entered));
    // Each status reads its records on the lane first; a readiness queued behind them all
    // answers once the lane has let every status go on to git.
    EXPECT_NE(compact(app.call(299, "zorva_local_readiness")).find(R"("ok":true)"), std::string::npos);
    struct Asked {
        std::string command, args, answer;
    };
    const std::vector<Asked> asked = {
        {"zorva_local_shell_session_bind",
         R"({"request":{"accountRef":"acct-1","deviceRef":"device-1","planWorkspaceRef":"pws-1"}})", R"("ok":true)"},
        {"zorva_local_readiness", "{}", R"("ok":true)"},
        {"zorva_native_auth_session", "{}", R"("ok":true)"},
        {"zorva_keep_awake_set", R"({"request":{"awake":false}})", R"({"held":false})"},
    };
    int id = 300;
    for (const Asked& row : asked) {
        auto sent = std::chrono::steady_clock::now();
        auto answered = compact(app.call(id++, row.command, row.args, "main", std::chrono::seconds(1)));
        EXPECT_NE(answered.find(row.answer), std::string::npos) << row.command << ": " << answered;
        EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(1)) << row.command;
    }
    EXPECT_TRUE(fs::exists(status_gate)) << "the statuses were let go before the others answered";
    fs::remove(status_gate);
    for (int id = 1000; id < 1000 + kStatuses; ++id) {
        auto answered = compact(app.reply(id, std::chrono::seconds(60)));
        EXPECT_NE(answered.find(R"("changeCounts":{"modified":0)"), std::string::npos) << id << ": " << answered;
    }
    app.close_input();
    EXPECT_EQ(app.wait_exit(), 0);
}

// The checkout changed while the broker lock is free between the integrate's checks and
// its merge step, each change after the check that would have seen it: a switch to another
// branch at the same commit, and a bisect begun. The merge step refuses both, and merges
// nothing anywhere.
TEST_F(PlanWorktreeHeadless, ABranchSwitchOrABisectBetweenThePhasesIsRefused) {
    const std::string tip = world.commit_on_plan("plan.txt", "plan\n");
    // The program's environment names nobody: the merge commit's author is configured.
    world.git(world.checkout(), {"config", "user.name", "The User"});
    world.git(world.checkout(), {"config", "user.email", "user@example.invalid"});
    plant();
    support::HeadlessApp app(options());
    bind(app);
    const std::string head = world.git(world.checkout(), {"rev-parse", "HEAD"});
    const std::string ids = R"("planId":"plan-1","planWorktreeId":"pwt_0123456789abcdef0123456789abcdef")";
    struct Race {
        std::vector<std::string> change, undo;
        std::string reason;
    };
    const Race races[] = {{{"switch", "-q", "-c", "other"}, {"switch", "-q", "main"}, "plan_worktree_catalog_mismatch"},
                          {{"bisect", "start"}, {"bisect", "reset"}, "plan_worktree_operation_in_progress"}};
    int id = 10;
    for (const Race& race : races) {
        auto shown = app.call(++id, "zorva_local_plan_worktree_preflight",
                              "{" + ids + R"(,"action":"integrate","targetBranch":"main"})");
        const Value* value = shown ? shown->find("value") : nullptr;
        const Value* digest = value ? value->find("preflightDigest") : nullptr;
        ASSERT_TRUE(digest && digest->is_string()) << compact(shown);
        std::ofstream(ancestry_gate) << "armed";
        const int integrate = ++id;
        app.send(fmt::format(
            R"({{"id":{},"cmd":"zorva_local_plan_worktree_integrate","window":"main","args":{{{},"targetBranch":"main","preflightDigest":"{}","confirm":true}}}})",
            integrate, ids, digest->as_string()));
        for (int i = 0; i < 400 && !fs::exists(ancestry_entered); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(fs::exists(ancestry_entered));
        world.git(world.checkout(), race.change);
        fs::remove(ancestry_gate);
        auto reply = app.reply(integrate, std::chrono::seconds(60));
        EXPECT_NE(compact(reply).find(R"("status":"refused","reason":")" + race.reason + "\""), std::string::npos)
            << compact(reply);
        EXPECT_EQ(world.git(world.checkout(), {"rev-parse", "HEAD"}), head);
        EXPECT_EQ(world.git(world.checkout(), {"rev-parse", "refs/heads/main"}), head);
        // No merge commit on any branch.
        EXPECT_EQ(world.git(world.checkout(), {"rev-list", "--count", "--merges", "--all", "^" + head}), "0");
        EXPECT_EQ(world.git(world.checkout(), {"rev-parse", "HEAD"}), head) << tip;
        world.git(world.checkout(), race.undo);
        fs::remove(ancestry_entered);
    }
    world.git(world.checkout(), {"branch", "-q", "-D", "other"});
    app.close_input();
    EXPECT_EQ(app.wait_exit(), 0);
}

// The integrate's preflight digest for plan-1 onto main, or empty.
std::string integrate_digest(support::HeadlessApp& app, int id) {
    auto shown = app.call(id, "zorva_local_plan_worktree_preflight",
                          R"({"planId":"plan-1","planWorktreeId":"pwt_0123456789abcdef0123456789abcdef","action":"integrate","targetBranch":"main"})");
    const Value* value = shown ? shown->find("value") : nullptr;
    const Value* digest = value ? value->find("preflightDigest") : nullptr;
    return digest && digest->is_string() ? digest->as_string() : std::string();
}

void send_integrate(support::HeadlessApp& app, int id, const std::string& digest) {
    app.send(fmt::format(
        R"({{"id":{},"cmd":"zorva_local_plan_worktree_integrate","window":"main","args":{{"planId":"plan-1","planWorktreeId":"pwt_0123456789abcdef0123456789abcdef","targetBranch":"main","preflightDigest":"{}","confirm":true}}}})",
        id, digest));
}

using support::checkout_bytes;
using support::lock_files;

// A FIFO where the merge appends to HEAD's reflog or the target branch's: refused before
// the merge starts, the checkout and its git folder byte for byte as they were.
TEST_F(PlanWorktreeHeadless, AFifoAtAReflogTheMergeWritesIsRefusedBeforeTheMerge) {
    world.commit_on_plan("plan.txt", "plan\n");
    world.git(world.checkout(), {"config", "user.name", "The User"});
    world.git(world.checkout(), {"config", "user.email", "user@example.invalid"});
    plant();
    support::HeadlessApp app(options());
    bind(app);
    int id = 10;
    for (const char* reflog : {"logs/HEAD", "logs/refs/heads/main"}) {
        SCOPED_TRACE(reflog);
        const std::string digest = integrate_digest(app, ++id);
        ASSERT_FALSE(digest.empty());
        const fs::path place = world.checkout() / ".git" / reflog;
        const std::string kept = support::read_file(place);
        fs::remove(place);
        ASSERT_EQ(::mkfifo(place.c_str(), 0600), 0);
        const auto before = checkout_bytes(world.checkout());
        const auto started = std::chrono::steady_clock::now();
        send_integrate(app, ++id, digest);
        auto reply = app.reply(id, std::chrono::seconds(60));
        EXPECT_NE(compact(reply).find(R"("status":"refused","reason":"plan_worktree_operation_in_progress")"),
                  std::string::npos)
            << compact(reply);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << "no stalled merge";
        EXPECT_EQ(checkout_bytes(world.checkout()), before);
        fs::remove(place);
        std::ofstream(place) << kept;
    }
    app.close_input();
    EXPECT_EQ(app.wait_exit(), 0);
}

// A removal whose git is held (as a removal of 400,000 files takes minutes): it holds
// neither the broker lock nor the lane, so the status of another plan, a session bind and
// a broker command each answer within a second meanwhile; then the removal is applied.
TEST_F(PlanWorktreeHeadless, ARemovalWhoseGitIsSlowHoldsNoOtherCommand) {
    plant();
    support::place_slow_removal_git(bin / "git", world.sandbox().git_path(), home.path());
    support::HeadlessApp app(options());
    bind(app);
    const std::string ids = R"("planId":"plan-1","planWorktreeId":"pwt_0123456789abcdef0123456789abcdef")";
    auto shown = app.call(10, "zorva_local_plan_worktree_preflight", "{" + ids + R"(,"action":"remove"})");
    const Value* value = shown ? shown->find("value") : nullptr;
    const Value* digest = value ? value->find("preflightDigest") : nullptr;
    ASSERT_TRUE(digest && digest->is_string()) << compact(shown);
    const fs::path hold = home.path() / "remove", held = home.path() / "entered";
    std::ofstream(hold) << "hold";
    app.send(fmt::format(
        R"({{"id":11,"cmd":"zorva_local_plan_worktree_remove","window":"main","args":{{{},"preflightDigest":"{}","confirm":true}}}})",
        ids, digest->as_string()));
    for (int i = 0; i < 200 && !fs::exists(held); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(held));
    struct Asked {
        std::string command, args, answer;
    };
    const std::vector<Asked> asked = {
        {"zorva_local_plan_worktree_status", R"({"planId":"plan-4"})", R"("ok":true)"},
        {"zorva_local_shell_session_bind",
         R"({"request":{"accountRef":"acct-1","deviceRef":"device-1","planWorkspaceRef":"pws-1"}})", R"("ok":true)"},
        {"zorva_local_repository_setup_bind", R"({"request":{"accountRef":"acct-1","deviceRef":"device-1"}})",
         R"("status":"bound")"},
    };
    int id = 20;
    for (const Asked& row : asked) {
        const auto start = std::chrono::steady_clock::now();
        const std::string answered = compact(app.call(++id, row.command, row.args, "main", std::chrono::seconds(1)));
        EXPECT_NE(answered.find(row.answer), std::string::npos) << row.command << ": " << answered;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << row.command;
    }
    EXPECT_TRUE(fs::exists(hold)) << "the removal was let go before the others answered";
    fs::remove(hold);
    EXPECT_NE(compact(app.reply(11, std::chrono::seconds(25))).find(R"("status":"applied","reason":null)"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(world.worktree()));
    app.close_input();
    EXPECT_EQ(app.wait_exit(), 0);
}

// A real merge of 20,000 new files that its unchanged deadline cuts while git writes the
// checkout (the git on PATH runs the real merge throttled): no lock file is left, the
// checkout holds a merge under way that git knows, the next preflight and integrate refuse
// it as unfinished, the status keeps its form, `git merge --abort` ends the merge, and the
// commands the README gives take the checkout back to where it was.
TEST_F(PlanWorktreeHeadless, AMergeCutAtItsDeadlineLeavesAMergeTheUserCanAbort) {
    // The plan's commit adds f00000 to f19999, one blob shared by all (made in a second).
    const std::string many = "cd '" + world.worktree().string() + "' && PATH='" +
                             world.sandbox().git_path().parent_path().string() +
                             "':\"$PATH\" && blob=$(echo file | git hash-object -w --stdin) && "
                             "tree=$( (git ls-tree HEAD; seq -f \"100644 blob $blob\tf%05g\" 0 19999) | git mktree) && "
                             "git -c gc.auto=0 reset -q --hard $(git commit-tree -p HEAD -m many $tree)";
    ASSERT_EQ(std::system(many.c_str()), 0);
    const std::string source = world.git(world.worktree(), {"rev-parse", "HEAD"});
    world.git(world.checkout(), {"config", "user.name", "The User"});
    world.git(world.checkout(), {"config", "user.email", "user@example.invalid"});
    world.git(world.checkout(), {"config", "gc.auto", "0"});
    plant();
    support::place_throttled_merge_git(bin / "git", world.sandbox().git_path(), home.path());
    std::ofstream(home.path() / "merge") << "slow none f01000";
    support::HeadlessApp app(options());
    bind(app);
    const std::string head = world.git(world.checkout(), {"rev-parse", "HEAD"});
    const std::string digest = integrate_digest(app, 10);
    ASSERT_FALSE(digest.empty());
    const auto started = std::chrono::steady_clock::now();
    send_integrate(app, 11, digest);
    auto reply = app.reply(11, std::chrono::seconds(90));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_NE(compact(reply).find(R"("status":"refused","reason":"plan_worktree_git_failed")"), std::string::npos)
        << compact(reply);
    EXPECT_TRUE(fs::exists(home.path() / "cut")) << "the merge's deadline ended it";
    EXPECT_LT(took, std::chrono::seconds(45));
    EXPECT_EQ(lock_files(world.checkout() / ".git"), std::vector<std::string>{});
    EXPECT_EQ(world.git(world.checkout(), {"rev-parse", "HEAD"}), head);
    EXPECT_EQ(support::read_file(world.checkout() / ".git" / "MERGE_HEAD"), source + "\n");
    const std::string state = world.git(world.checkout(), {"status"});
    EXPECT_NE(state.find("All conflicts fixed but you are still merging"), std::string::npos) << state.substr(0, 300);
    size_t written = 0;
    for (const auto& entry : fs::directory_iterator(world.checkout()))
        written += entry.path().filename().string().starts_with("f") ? 1 : 0;
    EXPECT_TRUE(fs::exists(world.checkout() / "f01000")) << "cut while git wrote the checkout";
    EXPECT_LT(written, 20'000u) << "cut while git wrote the checkout";

    const std::string ids = R"("planId":"plan-1","planWorktreeId":"pwt_0123456789abcdef0123456789abcdef")";
    const std::string again = compact(app.call(12, "zorva_local_plan_worktree_preflight",
                                               "{" + ids + R"(,"action":"integrate","targetBranch":"main"})"));
    EXPECT_NE(again.find(R"("available":false,"reason":"plan_worktree_operation_in_progress")"), std::string::npos)
        << again;
    send_integrate(app, 13, digest);
    EXPECT_NE(compact(app.reply(13, std::chrono::seconds(60)))
                  .find(R"("status":"refused","reason":"plan_worktree_operation_in_progress")"),
              std::string::npos);
    const std::string view = compact(app.call(14, "zorva_local_plan_worktree_status", R"({"planId":"plan-1"})"));
    EXPECT_NE(view.find(R"("state":"ready")"), std::string::npos) << view;
    EXPECT_NE(view.find(R"("integrate":{"available":false,"reason":"plan_worktree_preflight_required"})"),
              std::string::npos)
        << view;

    // The README's way back to the checkout as it was before the merge.
    EXPECT_EQ(support::undo_cut_merge(world.checkout(), world.sandbox().git_path().parent_path()), 0);
    EXPECT_FALSE(fs::exists(world.checkout() / ".git" / "MERGE_HEAD"));
    EXPECT_EQ(world.git(world.checkout(), {"status", "--porcelain"}), "");
    EXPECT_EQ(world.git(world.checkout(), {"rev-parse", "HEAD"}), head);
    app.close_input();
    EXPECT_EQ(app.wait_exit(), 0);
}

// The program ending by SIGTERM or by the end of its input while its merge runs (a git
// stand-in slower than the wait for calls in flight at the end of input) does not end the
// merge: it finishes, merged, with no lock file left.
class PlanWorktreeEndingMidMerge : public PlanWorktreeHeadless, public ::testing::WithParamInterface<bool> {};

TEST_P(PlanWorktreeEndingMidMerge, TheMergeFinishesAndLeavesNoLock) {
    const bool by_signal = GetParam();
    world.commit_on_plan("plan.txt", "plan\n");
    world.git(world.checkout(), {"config", "user.name", "The User"});
    world.git(world.checkout(), {"config", "user.email", "user@example.invalid"});
    plant();
    const fs::path merging = home.path() / "merging";
    write_script(bin / "git", fmt::format("#!/bin/sh\nfor a in \"$@\"; do if [ \"$a\" = --no-ff ]; then\n"
                                          "  : > '{0}'; sleep 8; fi; done\nexec '{1}' \"$@\"\n",
                                          merging.string(), world.sandbox().git_path().string()));
    support::HeadlessApp app(options());
    bind(app);
    const std::string head = world.git(world.checkout(), {"rev-parse", "HEAD"});
    const std::string digest = integrate_digest(app, 10);
    ASSERT_FALSE(digest.empty());
    send_integrate(app, 11, digest);
    for (int i = 0; i < 400 && !fs::exists(merging); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(fs::exists(merging));
    if (by_signal) {
        ::kill(app.pid(), SIGTERM);
        EXPECT_EQ(app.wait_exit(), 143);
    } else {
        app.close_input();
        EXPECT_EQ(app.wait_exit(), 0);
    }
    std::string merges = "0";
    for (int i = 0; i < 400 && merges == "0"; ++i) {
        merges = world.git(world.checkout(), {"rev-list", "--count", "--merges", head + "..main"});
        if (merges == "0") std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(merges, "1") << "the merge was let finish";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(lock_files(world.checkout() / ".git"), std::vector<std::string>{});
    EXPECT_EQ(world.git(world.checkout(), {"status", "--porcelain", "--untracked-files=no"}), "");
}

INSTANTIATE_TEST_SUITE_P(Endings, PlanWorktreeEndingMidMerge, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Term" : "EndOfInput"; });

}  // namespace
