// Defect resolutions through the real binary's headless shell, signed in against the fake
// control plane, with a real checkout picked through the shell's file dialog: prepare
// (twice, for another project, and every row of its request checks with the names it
// derives), find, status, checkout changes, diff, keep and remove.
#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "support/app_store.hpp"
#include "support/fake_control_plane.hpp"
#include "support/git_sandbox.hpp"
#include "support/headless_app.hpp"
#include "support/killing_git.hpp"
#include "support/sign_in_rig.hpp"
#include "support/temp_dir.hpp"
#include "zorva/base/codec.hpp"
#include "zorva/base/digest.hpp"
#include "zorva/base/text.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::json::Value;
using support::HeadlessApp;
using support::line_text;

constexpr auto jq = support::json_quoted;

// The reply as reply_text gives it; the shell's own argument error (a text, not an
// object) as "argument error".
std::string defect_value_text(const std::optional<Value>& line) {
    const Value* error = line ? line->find("error") : nullptr;
    if (error && error->is_string()) return "argument error";
    return support::reply_text(line);
}

const std::string kGroup = "grp_89abcdef" + std::string(24, '0');

// A signed-in app with the repository-setup context bound and the checkout picked.
class PreparedResolution : public ::testing::Test, protected support::SignInRig {
protected:
    PreparedResolution() : plane(server) {
        plane.companies(200, support::companies_json({"co-1"}));
        plane.checkout_bindings();
        checkout = git.init_repo("-checkout");  // no origin: its default branch cannot be told
        git.commit_file(checkout, "src/main.txt", "one\n");
        // The app runs with a home of its own: the user's identity for keep comes from here.
        git.git_ok(checkout, {"config", "user.name", "Dee Veloper"});
        git.git_ok(checkout, {"config", "user.email", "dee@example.test"});
    }

    void start() {
        app.emplace(options);
        ASSERT_EQ(line_text(sign_in(*app, next++, {"dr-access-1", "dr-refresh-1", "dr-code-1"})),
                  R"({"id":1,"ok":true,"value":null})");
        ASSERT_TRUE(app->call(next++, "zorva_native_companies_resolve"));
        auto session = app->call(next++, "zorva_native_auth_session");
        const Value* value = session ? session->find("value") : nullptr;
        ASSERT_TRUE(value && value->find("deviceId")) << line_text(session);
        device = value->find("deviceId")->as_string();
        ASSERT_EQ(defect_value_text(app->call(next++, "zorva_local_repository_setup_bind",
                                       fmt::format(R"({{"request":{{"accountRef":"co-1","deviceRef":"{}"}}}})", device))),
                  R"(ok: {"status":"bound"})");
        handle = pick();
        ASSERT_FALSE(handle.empty());
    }

    // Started, with the group's resolution prepared: its id, empty when that failed.
    std::string start_and_prepare() {
        start();
        const std::string prepared = prepare();
        EXPECT_TRUE(prepared.starts_with("ok: ")) << prepared;
        auto reply = base::json::parse(prepared.starts_with("ok: ") ? prepared.substr(4) : "{}");
        const Value* id = reply ? reply->find("resolutionId") : nullptr;
        return id && id->is_string() ? id->as_string() : std::string();
    }

    // The checkout picked through the shell's file dialog under the bound context: its handle.
    std::string pick() {
        int id = next++;
        app->send(fmt::format(R"({{"id":{},"cmd":"zorva_local_repository_pick","window":"main","args":{{}}}})", id));
        auto dialog = app->event("headless-file-dialog");
        if (!dialog) return {};
        auto n = dialog->find("payload")->find("dialog")->as_u64();
        app->send(fmt::format(R"({{"fileDialog":{},"path":{}}})", *n, jq(checkout.native())));
        auto reply = app->reply(id);
        EXPECT_TRUE(reply && reply->find("ok")->as_bool()) << line_text(reply);
        const Value* value = reply ? reply->find("value") : nullptr;
        return value && value->find("repositoryHandleId") ? value->find("repositoryHandleId")->as_string() : "";
    }
    size_t fix_worktrees() {
        const std::string list = git.git_ok(checkout, {"worktree", "list"});
        size_t n = 0;
        for (size_t at = list.find("vorlan/fix-"); at != std::string::npos; at = list.find("vorlan/fix-", at + 1)) ++n;
        return n;
    }

    std::string call(std::string_view cmd, const std::string& args) {
        return defect_value_text(app->call(next++, cmd, args, "main", 60s));
    }
    std::string prepare_args(const std::string& project = "proj-1", const std::string& extra = R"("reviewId":null)",
                             const std::string& group = kGroup) const {
        return fmt::format(R"({{"projectId":"{}","repositoryHandleId":"{}","groupId":"{}","defectIds":["d-1"],)"
                           R"("repositoryFullName":"vorlan/widget",{}}})",
                           project, handle, group, extra);
    }
    std::string prepare(const std::string& project = "proj-1", const std::string& extra = R"("reviewId":null)") {
        return call("zorva_defect_resolution_prepare", prepare_args(project, extra));
    }
    std::string scope() const { return fmt::format(R"("projectId":"proj-1","repositoryHandleId":"{}")", handle); }
    // The resolution's worktree, as git lists it for the checkout; empty when there is none.
    fs::path worktree_of(const std::string& id) {
        std::string list = git.git_ok(checkout, {"worktree", "list", "--porcelain"});
        for (std::size_t at = list.find("worktree "); at != std::string::npos; at = list.find("\nworktree ", at + 1)) {
            std::size_t start = list.find(' ', at) + 1, end = list.find('\n', start);
            fs::path p = list.substr(start, end - start);
            if (p.filename() == "fix-" + id.substr(5)) return p;
        }
        return {};
    }
    std::string defect_op(const std::string& id, const std::string& operation) {
        return call("zorva_tirzo_resolve_defect_op",
                    fmt::format(R"({{"request":{{"resolutionId":"{}","operation":{}}}}})", id, operation));
    }

    support::FakeControlPlane plane;
    support::GitSandbox git;
    fs::path checkout;
    std::optional<HeadlessApp> app;
    std::string device, handle;
    int next = 1;
};

TEST_F(PreparedResolution, ThroughTheShell) {
    start();
    const std::string first = prepare();
    ASSERT_TRUE(first.starts_with("ok: ")) << first;
    EXPECT_EQ(prepare("proj-1", R"("reviewId":"job_)" + std::string(32, 'a') + "\""), first);
    auto reply = base::json::parse(first.substr(4));
    const std::string id = reply->find("resolutionId")->as_string();
    EXPECT_EQ(reply->find("worktree")->find("branch")->as_string(), "vorlan/fix-" + id.substr(5, 12));
    const std::string worktrees = git.git_ok(checkout, {"worktree", "list"});
    EXPECT_EQ(worktrees.find("vorlan/fix-"), worktrees.rfind("vorlan/fix-")) << "one worktree: " << worktrees;
    const std::string other = prepare("proj-2");
    ASSERT_TRUE(other.starts_with("ok: ")) << other;
    EXPECT_NE(other, first);

    // The shell's argument errors come before any check of the command's own.
    EXPECT_EQ(prepare("proj-1", R"("reviewId":7)"), "argument error");
    EXPECT_EQ(prepare("proj-1", R"("reviewId":"")"), R"(error: {"reason":"defect_resolution_invalid_request"})");
    EXPECT_EQ(call("zorva_defect_resolution_remove", fmt::format(R"({{"resolutionId":"{}","discard":"true"}})", id)),
              "argument error");

    EXPECT_EQ(call("zorva_defect_resolution_find", fmt::format(R"({{{},"groupId":"{}"}})", scope(), kGroup)), first);
    const std::string status = call("zorva_defect_resolution_status",
                                    fmt::format(R"({{{},"groupIds":["{}"]}})", scope(), kGroup));
    EXPECT_TRUE(status.find(R"("ahead":0,"broughtIn":true,"leftOut":[])") != std::string::npos) << status;

    // Work in the resolution's worktree: the diff shows it, keep commits it, once.
    const fs::path fix = worktree_of(id);
    ASSERT_FALSE(fix.empty());
    std::ofstream(fix / "src/main.txt") << "fixed\n";
    const std::string diff = call("zorva_defect_resolution_diff", fmt::format(R"({{"resolutionId":"{}"}})", id));
    EXPECT_TRUE(diff.find(R"({"path":"src/main.txt","additions":1,"deletions":1})") != std::string::npos) << diff;
    EXPECT_EQ(call("zorva_defect_resolution_keep", fmt::format(R"({{"resolutionId":"{}","message":" Fix it \n"}})", id)),
              R"(ok: {"kept":true})");
    EXPECT_EQ(call("zorva_defect_resolution_keep", fmt::format(R"({{"resolutionId":"{}","message":"again"}})", id)),
              R"(ok: {"kept":false})");

    // The checkout's own work beside the fix's file.
    std::ofstream(checkout / "src/new.txt") << "mine\n";
    const std::string changes = call("zorva_defect_resolution_checkout_changes",
                                     fmt::format(R"({{"resolutionId":"{}","files":["src/main.txt"]}})", id));
    EXPECT_NE(changes.find(R"("files":["src/new.txt"])"), std::string::npos) << changes;

    EXPECT_EQ(call("zorva_defect_resolution_remove", fmt::format(R"({{"resolutionId":"{}","discard":false}})", id)),
              R"(ok: {"status":"refused","reason":"defect_resolution_not_brought_in"})");
    EXPECT_EQ(call("zorva_defect_resolution_remove", fmt::format(R"({{"resolutionId":"{}","discard":true}})", id)),
              R"(ok: {"status":"removed"})");
    EXPECT_FALSE(fs::exists(fix));
    EXPECT_EQ(call("zorva_defect_resolution_remove", fmt::format(R"({{"resolutionId":"{}","discard":true}})", id)),
              R"(error: {"reason":"defect_resolution_not_found"})");
}

// The folder that keeps a run's scratch repositories: private, named for the process, and
// holding the kept folder of the worktree a diff looked at (0700 as well).
class KeptScratchRun : public PreparedResolution {
protected:
    KeptScratchRun() { options.env.emplace_back("TMPDIR", tmp.path().string()); }

    std::vector<fs::path> run_folders() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(tmp.path()))
            if (entry.path().filename().string().starts_with("vorlan-scratch-")) found.push_back(entry.path());
        return found;
    }

    // Starts, prepares a resolution and asks for its diff; the run folder it left.
    fs::path diff_once() {
        start();
        const std::string first = prepare();
        EXPECT_TRUE(first.starts_with("ok: ")) << first;
        if (!first.starts_with("ok: ")) return {};
        const std::string id = base::json::parse(first.substr(4))->find("resolutionId")->as_string();
        std::ofstream(worktree_of(id) / "src/main.txt") << "fixed\n";
        const std::string diff = call("zorva_defect_resolution_diff", fmt::format(R"({{"resolutionId":"{}"}})", id));
        EXPECT_NE(diff.find(R"({"path":"src/main.txt","additions":1,"deletions":1})"), std::string::npos) << diff;
        const std::vector<fs::path> folders = run_folders();
        EXPECT_EQ(folders.size(), 1u);
        if (folders.size() != 1) return {};
        const fs::path& folder = folders[0];
        EXPECT_TRUE(folder.filename().string().starts_with("vorlan-scratch-" + std::to_string(app->pid()) + "-"))
            << folder;
        struct stat st {};
        EXPECT_EQ(::lstat(folder.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        size_t kept = 0;
        for (const auto& entry : fs::directory_iterator(folder)) {
            EXPECT_EQ(::lstat(entry.path().c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0700u) << entry.path();
            EXPECT_TRUE(fs::exists(entry.path() / "HEAD")) << entry.path();
            ++kept;
        }
        EXPECT_GE(kept, 1u);
        return folder;
    }

    support::TempDir tmp{"zorva-app-tmp"};
};

TEST_F(KeptScratchRun, GoesWhenTheProgramEnds) {
    ASSERT_FALSE(diff_once().empty());
    app->close_input();
    ASSERT_TRUE(app->wait_exit().has_value());
    EXPECT_EQ(run_folders(), std::vector<fs::path>{});
}

TEST_F(KeptScratchRun, AfterAKillTheNextStartRemovesIt) {
    const fs::path folder = diff_once();
    ASSERT_FALSE(folder.empty());
    ::kill(app->pid(), SIGKILL);
    ASSERT_TRUE(app->wait_exit().has_value());
    EXPECT_EQ(run_folders(), std::vector<fs::path>{folder});
    app.reset();
    // The next start has removed it before it answers anything.
    app.emplace(options);
    ASSERT_TRUE(app->call(next++, "zorva_native_auth_session"));
    EXPECT_EQ(run_folders(), std::vector<fs::path>{});
    app->close_input();
    ASSERT_TRUE(app->wait_exit().has_value());
}

// The plan-worktree catalog's project rows: root path and default branch.
std::vector<std::pair<std::string, std::string>> catalog_projects(const fs::path& home) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& entry : fs::recursive_directory_iterator(home)) {
        if (entry.path().filename() != "quenox-workspaces.db") continue;
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(entry.path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* stmt = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT root_path, default_branch FROM projects", -1, &stmt, nullptr) == SQLITE_OK)
                while (sqlite3_step(stmt) == SQLITE_ROW)
                    rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                                      reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
            sqlite3_finalize(stmt);
        }
        sqlite3_close(db);
    }
    return rows;
}

// A checkout with no origin and neither "main" nor "master": its default branch cannot be
// told, and "main" is what the catalog's project row gets.
TEST_F(PreparedResolution, NoDefaultBranchHandsMainToTheCatalog) {
    git.git_ok(checkout, {"branch", "-m", "trunk"});
    start();
    const std::string prepared = prepare();
    ASSERT_TRUE(prepared.starts_with("ok: ")) << prepared;
    auto rows = catalog_projects(app->home());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(fs::path(rows[0].first), fs::canonical(checkout));
    EXPECT_EQ(rows[0].second, "main");
    EXPECT_EQ(git.git_ok(checkout, {"branch", "--list", "main"}), "");  // a name only, no branch made
}

// A worktree deleted by hand needs repair, and the branch stays; a context bound to another
// device than the session's prepares nothing.
TEST_F(PreparedResolution, RepairAndAnotherDeviceThroughTheShell) {
    start();
    const std::string first = prepare();
    ASSERT_TRUE(first.starts_with("ok: ")) << first;
    auto reply = base::json::parse(first.substr(4));
    const std::string id = reply->find("resolutionId")->as_string();
    std::string list = git.git_ok(checkout, {"worktree", "list", "--porcelain"});
    size_t at = list.find("/fix-" + id.substr(5));
    ASSERT_NE(at, std::string::npos) << list;
    size_t start_of = list.rfind("worktree ", at) + 9;
    fs::remove_all(list.substr(start_of, list.find('\n', start_of) - start_of));
    EXPECT_EQ(prepare(), R"(error: {"reason":"defect_resolution_worktree_repair_required"})");
    EXPECT_EQ(prepare(), R"(error: {"reason":"defect_resolution_worktree_repair_required"})");  // nothing was redone
    // Not usable without its worktree, and its branch is still there.
    EXPECT_EQ(call("zorva_defect_resolution_find", fmt::format(R"({{{},"groupId":"{}"}})", scope(), kGroup)), "ok: null");
    const std::string branch = reply->find("worktree")->find("branch")->as_string();
    EXPECT_NE(git.git_ok(checkout, {"branch", "--list", branch}), "");

    ASSERT_EQ(defect_value_text(app->call(next++, "zorva_local_repository_setup_bind",
                                   R"({"request":{"accountRef":"co-1","deviceRef":"device-other"}})")),
              R"(ok: {"status":"bound"})");
    handle = pick();  // the checkout mapped under the other device
    ASSERT_FALSE(handle.empty());
    git.git_ok(checkout, {"worktree", "prune"});
    const size_t before = fix_worktrees();
    EXPECT_EQ(prepare("proj-3"), R"(error: {"reason":"defect_resolution_context_unavailable"})");
    EXPECT_EQ(fix_worktrees(), before);
    EXPECT_EQ(call("zorva_defect_resolution_find", fmt::format(R"({{"projectId":"proj-3","repositoryHandleId":"{}",)"
                                                               R"("groupId":"{}"}})",
                                                               handle, kGroup)),
              R"(error: {"reason":"defect_resolution_context_unavailable"})");
}

// The agent's side: list, get, a red report accepted and its digests recorded, the fix
// committed, a green report accepted, the fix applied in the checkout and reported, the
// resolution removed and the result posted; the control plane gets exactly the bodies the
// record and the operations give.
TEST_F(PreparedResolution, TheAgentsDefectOperationsThroughTheShell) {
    const std::string id = start_and_prepare();
    ASSERT_FALSE(id.empty());
    const fs::path fix = worktree_of(id);
    ASSERT_FALSE(fix.empty());

    using support::DefectAnswer;
    plane.defect_answer(support::kDefectsListRoute,
                        DefectAnswer::ok(R"({"defects":[{"defectId":"d-1"},{"defectId":"d-7"}]})"));
    const std::string defect = R"({"defectId":"d-1","tests":{"red":{"target":{"testFile":"tests/red.test"}}}})";
    plane.defect_answer(support::kDefectsGetRoute, DefectAnswer::ok(defect));
    plane.defect_answers(support::kDefectsResultRoute,
                         {DefectAnswer::ok(R"({"recorded":true,"defectId":"d-1","status":"red_confirmed"})"),
                          DefectAnswer::ok(R"({"recorded":true,"defectId":"d-1","status":"fixed"})")});
    const std::string list = R"({"operation":"list_defects"})";
    EXPECT_EQ(defect_op(id, list), R"(ok: {"answer":{"defects":[{"defectId":"d-1"}]},"recorded":null})");
    EXPECT_EQ(defect_op(id, R"({"operation":"get_defect","defectId":"d-1"})"),
              "ok: " + std::string(R"({"answer":)") + defect + R"(,"recorded":null})");
    std::ofstream(fix / "tests/red.test") << "assert broken\n";
    // Before the red test was shown failing no fix can be judged.
    const std::string green = R"({"operation":"report_defect_result","defectId":"d-1","result":"green_after_fix"})";
    EXPECT_TRUE(defect_op(id, green).starts_with(R"(ok: {"refusal":{"code":"red_not_shown")"));
    EXPECT_EQ(defect_op(id, R"({"operation":"report_defect_result","defectId":"d-1","result":"red_fails_on_base"})"),
              R"(ok: {"answer":{"recorded":true,"defectId":"d-1","status":"red_confirmed"},)"
              R"("recorded":{"defectId":"d-1","status":"red_confirmed"}})");
    std::ofstream(fix / "src/main.txt") << "fixed\n";
    git.git_ok(fix, {"add", "-A"});
    git.git_ok(fix, {"commit", "-q", "-m", "fix d-1"});
    const std::string head = git.git_ok(fix, {"rev-parse", "HEAD"}).substr(0, 40);
    EXPECT_EQ(defect_op(id, green), R"(ok: {"answer":{"recorded":true,"defectId":"d-1","status":"fixed"},)"
                                    R"("recorded":{"defectId":"d-1","status":"fixed","fix":{"commitSha":")" +
                                        head + R"(","uncommitted":false}}})");

    // A resolution whose record holds the review sends it with the list.
    const std::string reviewed = prepare("proj-2", R"("reviewId":"job_)" + std::string(32, 'b') + "\"");
    ASSERT_TRUE(reviewed.starts_with("ok: ")) << reviewed;
    const std::string other = base::json::parse(reviewed.substr(4))->find("resolutionId")->as_string();
    EXPECT_TRUE(defect_op(other, list).starts_with(R"(ok: {"answer":)"));
    // Another window does not speak for the agent.
    EXPECT_EQ(defect_value_text(app->call(next++, "zorva_tirzo_resolve_defect_op",
                                   fmt::format(R"({{"request":{{"resolutionId":"{}","operation":{}}}}})", id, list),
                                   "settings", 60s)),
              R"(error: {"reason":"local_session_tirzo_not_allowed"})");

    const std::string plain = R"({"repository":"vorlan/widget"})";
    EXPECT_EQ(plane.bodies("POST", support::kDefectsListRoute),
              (std::vector<std::string>{plain, R"({"repository":"vorlan/widget","reviewId":"job_)" + std::string(32, 'b') + R"("})"}));
    EXPECT_EQ(plane.bodies("POST", support::kDefectsGetRoute), std::vector<std::string>(4, R"({"defectId":"d-1"})"));
    EXPECT_EQ(plane.bodies("POST", support::kDefectsResultRoute),
              (std::vector<std::string>{R"({"commitSha":")" + git.git_ok(fix, {"rev-parse", "HEAD~1"}).substr(0, 40) +
                                            R"(","defectId":"d-1","result":"red_fails_on_base"})",
                                        R"({"commitSha":")" + head + R"(","defectId":"d-1","result":"green_after_fix"})"}));
    for (const support::FakeRequest& request : server.requests())
        if (request.path.starts_with("/defects/")) {
            EXPECT_EQ(request.header("authorization"), "Bearer dr-access-1");
        }

    // The fix applied in the user's checkout as one commit of its own, reported by its short
    // id: proved, the resolution removed, and the defect reported green with that commit.
    std::ofstream(checkout / "src/main.txt") << "fixed\n";
    git.git_ok(checkout, {"commit", "-q", "-am", "Apply the fix of d-1"});
    const std::string applied = git.git_ok(checkout, {"rev-parse", "HEAD"}).substr(0, 40);
    const std::string short_applied(base::trim_white_space(git.git_ok(checkout, {"rev-parse", "--short", "HEAD"})));
    const std::string branch(base::trim_white_space(git.git_ok(checkout, {"symbolic-ref", "--short", "HEAD"})));
    const std::string report =
        fmt::format(R"({{"request":{{"resolutionId":"{}","outcome":"applied","commit":"{}","detail":"Applied it"}}}})", id,
                    applied.substr(0, 7));
    EXPECT_EQ(call("zorva_tirzo_resolve_applied", report),
              fmt::format(R"(ok: {{"groupId":"{}","outcome":"applied","commit":"{}","shortCommit":"{}","branch":"{}",)"
                          R"("detail":"Applied it","worktreeRemoved":true,"results":[{{"defectId":"d-1","status":"fixed",)"
                          R"("fix":{{"commitSha":"{}","uncommitted":false}}}}]}})",
                          kGroup, applied, short_applied, branch, applied));
    EXPECT_FALSE(fs::exists(fix));
    EXPECT_EQ(git.git_ok(checkout, {"branch", "--list", "vorlan/fix-" + id.substr(5, 12)}), "");
    const auto results = plane.bodies("POST", support::kDefectsResultRoute);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results.back(), R"({"commitSha":")" + applied + R"(","defectId":"d-1","result":"green_after_fix"})");
    EXPECT_EQ(call("zorva_tirzo_resolve_applied", report), R"(error: {"reason":"defect_resolution_not_found"})");
    EXPECT_EQ(plane.bodies("POST", support::kDefectsResultRoute).size(), 3u);
}

// The catalog's workspace rows: label, slug, branch and worktree path.
struct CatalogWorkspace {
    std::string name, slug, branch, path;
};
std::vector<CatalogWorkspace> catalog_workspaces(const fs::path& home) {
    std::vector<CatalogWorkspace> rows;
    for (const auto& entry : fs::recursive_directory_iterator(home)) {
        if (entry.path().filename() != "quenox-workspaces.db") continue;
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(entry.path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* stmt = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT name, slug, branch, worktree_path FROM workspaces", -1, &stmt, nullptr) ==
                SQLITE_OK)
                while (sqlite3_step(stmt) == SQLITE_ROW) {
                    auto text = [&](int i) { return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i))); };
                    rows.push_back({text(0), text(1), text(2), text(3)});
                }
            sqlite3_finalize(stmt);
        }
        sqlite3_close(db);
    }
    return rows;
}

// What a resolution's id must be: the six parts, each framed by its length, hashed.
std::string expected_id(std::string_view account, std::string_view device, std::string_view handle,
                        std::string_view project, std::string_view group) {
    auto digest = base::framed_sha256({"zorva-local:defect-resolution", account, device, handle, project, group});
    return "dres_" + base::digest_hex(digest).substr(0, 32);
}

// The request table and the derived names through the binary, signed in, with the real
// handle: each row's exact answer; a refused row leaves no record, worktree, branch or
// catalog workspace; an accepted one its own worktree on its branch, named as derived.
TEST_F(PreparedResolution, RequestTableAndNamesThroughTheShell) {
    start();
    const std::string base_commit(base::trim_white_space(git.git_ok(checkout, {"rev-parse", "HEAD"})));
    struct Request {
        std::string project = "proj-1", handle, group;
        std::vector<std::string> defects = {"d-1"};
        std::string fullName = "vorlan/widget";
        std::optional<std::string> review = "null";  // the member's JSON text; none: absent
    };
    auto ids = [](std::size_t n) {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < n; ++i) out.push_back("d-" + std::to_string(i));
        return out;
    };
    const std::string invalid = R"(error: {"reason":"defect_resolution_invalid_request"})";
    const std::string ok = "ok";  // the resolution's reply, as the row's id gives it
    struct Row {
        const char* what;
        std::function<void(Request&)> change;
        std::string answer;
    };
    const std::vector<Row> rows = {
        {"names", [](Request& r) { r.group = kGroup; }, ok},
        {"project 128", [](Request& r) { r.project = std::string(128, 'p'); }, ok},
        {"project 129", [](Request& r) { r.project = std::string(129, 'p'); }, invalid},
        {"project with a dot", [](Request& r) { r.project = "p.1"; }, invalid},
        // Well formed, but no mapping of the checkout holds it.
        {"handle 256", [](Request& r) { r.handle = std::string(256, 'h'); },
         R"(error: {"reason":"defect_resolution_checkout_unavailable"})"},
        {"handle 257", [](Request& r) { r.handle = std::string(257, 'h'); }, invalid},
        {"200 defects", [&](Request& r) { r.defects = ids(200); }, ok},
        {"201 defects", [&](Request& r) { r.defects = ids(201); }, invalid},
        {"no defects", [](Request& r) { r.defects = {}; }, invalid},
        {"defect of 64", [](Request& r) { r.defects = {std::string(64, 'd')}; }, ok},
        {"defect of 65", [](Request& r) { r.defects = {std::string(65, 'd')}; }, invalid},
        {"defect with a dot", [](Request& r) { r.defects = {"d.1"}; }, invalid},
        {"equal defects", [](Request& r) { r.defects = {"d-1", "d-1"}; }, invalid},
        {"group of 31", [](Request& r) { r.group = "grp_" + std::string(31, '0'); }, invalid},
        {"group of 33", [](Request& r) { r.group = "grp_" + std::string(33, '0'); }, invalid},
        {"group upper case", [](Request& r) { r.group = "grp_" + std::string(32, 'F'); }, invalid},
        {"owner 39", [](Request& r) { r.fullName = std::string(39, 'o') + "/w"; }, ok},
        {"owner 40", [](Request& r) { r.fullName = std::string(40, 'o') + "/w"; }, invalid},
        {"name 100", [](Request& r) { r.fullName = "o/" + std::string(100, 'n'); }, ok},
        {"name 101", [](Request& r) { r.fullName = "o/" + std::string(101, 'n'); }, invalid},
        {"name .", [](Request& r) { r.fullName = "o/."; }, invalid},
        {"name ..", [](Request& r) { r.fullName = "o/.."; }, invalid},
        {"two slashes", [](Request& r) { r.fullName = "o/n/x"; }, invalid},
        {"hyphen, dot, underscore", [](Request& r) { r.fullName = "my-org/w.x_y"; }, ok},
        {"review empty", [](Request& r) { r.review = R"("")"; }, invalid},
        {"review absent", [](Request& r) { r.review.reset(); }, ok},
        {"review job", [](Request& r) { r.review = R"("job_)" + std::string(32, 'e') + "\""; }, ok},
        {"review of 31", [](Request& r) { r.review = R"("job_)" + std::string(31, 'e') + "\""; }, invalid},
        {"review a number", [](Request& r) { r.review = "7"; }, "argument error"},
    };

    auto fix_branches = [&] {
        const std::string list = git.git_ok(checkout, {"branch", "--list", "vorlan/fix-*"});
        size_t n = 0;
        for (size_t at = list.find("vorlan/fix-"); at != std::string::npos; at = list.find("vorlan/fix-", at + 1)) ++n;
        return n;
    };
    std::map<std::string, Request> accepted;  // by id
    unsigned n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Request r;
        r.handle = handle;
        r.group = fmt::format("grp_{:08x}{}", 0x10000000u + ++n, std::string(24, '0'));  // a group per row
        row.change(r);
        std::string defects;
        for (const std::string& d : r.defects) defects += (defects.empty() ? "" : ",") + jq(d);
        const std::string args =
            fmt::format(R"({{"projectId":{},"repositoryHandleId":{},"groupId":{},"defectIds":[{}],"repositoryFullName":{}{}}})",
                        jq(r.project), jq(r.handle), jq(r.group), defects, jq(r.fullName),
                        r.review ? R"(,"reviewId":)" + *r.review : std::string());
        const std::string id = expected_id("co-1", device, r.handle, r.project, r.group);
        const std::string branch = "vorlan/fix-" + id.substr(5, 12);
        const size_t worktrees_before = fix_worktrees(), branches_before = fix_branches();
        const size_t workspaces_before = catalog_workspaces(app->home()).size();
        const size_t bindings_before = plane.count("POST", support::kCheckoutResolveRoute);

        const std::string answer = call("zorva_defect_resolution_prepare", args);
        if (row.answer != ok) {
            EXPECT_EQ(answer, row.answer);
            EXPECT_EQ(fix_worktrees(), worktrees_before);
            EXPECT_EQ(fix_branches(), branches_before);
            EXPECT_EQ(git.git_ok(checkout, {"branch", "--list", branch}), "");
            EXPECT_EQ(catalog_workspaces(app->home()).size(), workspaces_before);
            if (row.answer == invalid || row.answer == "argument error") {  // decided before the control plane is asked
                EXPECT_EQ(plane.count("POST", support::kCheckoutResolveRoute), bindings_before);
            }
            continue;
        }
        EXPECT_EQ(answer, fmt::format(R"(ok: {{"resolutionId":"{}","worktree":{{"worktreeId":"{}","branch":"{}",)"
                                      R"("baseCommit":"{}"}}}})",
                                      id, id, branch, base_commit));
        accepted.emplace(id, r);
        EXPECT_EQ(fix_worktrees(), worktrees_before + 1);
        EXPECT_EQ(fix_branches(), branches_before + 1);
        // The names: branch of 23, slug of 36, label of 12, as the catalog and git hold them.
        const fs::path worktree = worktree_of(id);
        ASSERT_FALSE(worktree.empty());
        EXPECT_EQ(worktree.filename(), "fix-" + id.substr(5));
        EXPECT_EQ(branch.size(), 23u);
        EXPECT_EQ(git.git_ok(worktree, {"symbolic-ref", "--short", "HEAD"}), branch);
        std::vector<CatalogWorkspace> mine;
        for (CatalogWorkspace& w : catalog_workspaces(app->home()))
            if (w.slug == "fix-" + id.substr(5)) mine.push_back(std::move(w));
        ASSERT_EQ(mine.size(), 1u);
        EXPECT_EQ(mine[0].slug.size(), 36u);
        EXPECT_EQ(mine[0].branch, branch);
        EXPECT_EQ(mine[0].name, "Fix " + r.group.substr(4, 8));
        EXPECT_EQ(fs::path(mine[0].path), worktree);
        if (std::string_view(row.what) == "names") {
            EXPECT_EQ(mine[0].name, "Fix 89abcdef");
        }
    }
    ASSERT_EQ(accepted.size(), 9u);

    // The records: one per accepted row and no other, each holding its row's request.
    app->close_input();
    ASSERT_TRUE(app->wait_exit().has_value());
    ::setenv("VORLAN_ZORVA_SECRET_STORE", "file", 1);
    auto store = support::open_app_store(app->home());
    ASSERT_TRUE(store);
    auto keys = storage::local_store_list_keys(*store, "workspace", 1024);
    ASSERT_TRUE(keys);
    std::vector<std::string> records, expected;
    for (const std::string& key : keys->keys)
        if (key.starts_with("defect-resolution:v1:")) records.push_back(key.substr(21));
    for (const auto& [id, r] : accepted) expected.push_back(id);
    EXPECT_EQ(records, expected);
    for (const auto& [id, r] : accepted) {
        auto content = storage::local_store_read_content(*store, "workspace", "defect-resolution:v1:" + id);
        ASSERT_TRUE(content) << id;
        auto record = base::json::parse(base::as_text(content->content));
        ASSERT_TRUE(record) << id;
        std::vector<std::string> defects;
        for (const Value& d : record->find("defectIds")->as_array()) defects.push_back(d.as_string());
        EXPECT_EQ(defects, r.defects) << id;
        EXPECT_EQ(record->find("projectRef")->as_string(), r.project);
        EXPECT_EQ(record->find("repositoryFullName")->as_string(), r.fullName);
        const Value* review = record->find("reviewId");
        EXPECT_EQ(review && review->is_string() ? jq(review->as_string()) : "null", r.review.value_or("null")) << id;
    }
}

// What would stall git or fill its memory, planted in the worktree where git opens a file
// by name: a FIFO as an ignore file at the top and in a tracked folder, an 8 GiB sparse
// .gitignore, a nested repository whose HEAD or commondir is a FIFO or whose .git file
// names a git folder holding one, a FIFO .gitmodules beside a gitlink on the branch, a FIFO
// .gitattributes in a tracked folder of mode 0311. Every command that would have git read
// it answers at once with its own failure instead of waiting out git's deadline; an applied
// report naming an unrelated commit is not taken for the fix: nothing is posted and the
// worktree with the uncommitted fix stays. A discarding removal, which has git read nothing
// there, still removes the worktree.
TEST_F(PreparedResolution, AFifoAsAnIgnoreFileFailsEachCommandAtOnce) {
    // The program is held to the folders' modes even when the tests run as root: it starts
    // (from this thread) without the capabilities that pass over them.
    for (int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) (void)::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0);
    // The git the program finds on PATH notes the peak resident size of each real git run.
    const fs::path bin = git.root() / "peak-bin", peaks = git.root() / "peaks";
    fs::create_directories(bin);
    {
        std::ofstream script(bin / "git");
        script << "#!/bin/sh\nexec 3<&0\n'" << git.git_path().native() << "' \"$@\" <&3 3<&- &\npid=$!\n"
               << "while s=$(cat /proc/$pid/status 2>/dev/null) && ! printf '%s' \"$s\" | grep -q '^State:[[:space:]]*Z'; do\n"
               << "  printf '%s\\n' \"$s\" | sed -n 's/^VmHWM:[[:space:]]*\\([0-9]*\\).*/\\1/p' >> '" << peaks.native() << "'\n"
               << "  sleep 0.005\ndone\nwait $pid\n";
    }
    fs::permissions(bin / "git", fs::perms::owner_all);
    for (auto& [name, value] : options.env)
        if (name == "PATH") value = bin.string() + ":" + value;
    git.commit_file(checkout, "sub/keep.txt", "kept\n");
    const std::string id = start_and_prepare();
    ASSERT_FALSE(id.empty());
    const fs::path fix = worktree_of(id);
    ASSERT_FALSE(fix.empty());
    plane.defect_answer(support::kDefectsGetRoute, support::DefectAnswer::ok(
                                                       R"({"defectId":"d-1","tests":{"red":{"target":{"testFile":"tests/red.test"}}}})"));
    std::ofstream(fix / "tests/red.test") << "assert broken\n";
    // A gitlink on the fix's branch: git then reads the top .gitmodules.
    const std::string base(base::trim_white_space(git.git_ok(fix, {"rev-parse", "HEAD"})));
    git.git_ok(fix, {"update-index", "--add", "--cacheinfo", "160000," + base + ",mod"});
    git.git_ok(fix, {"commit", "-q", "-m", "a module"});
    // The real fix, uncommitted in the worktree; an unrelated commit in the checkout.
    std::ofstream(fix / "src/main.txt") << "fixed\n";
    const std::string unrelated(base::trim_white_space(git.commit_file(checkout, "docs/unrelated1.txt", "u\n")));
    const std::string resolution = fmt::format(R"({{"resolutionId":"{}"}})", id);
    const std::string status_args = fmt::format(R"({{{},"groupIds":["{}"]}})", scope(), kGroup);
    const std::string red = R"({"operation":"report_defect_result","defectId":"d-1","result":"red_fails_on_base"})";
    auto fifo = [](const fs::path& path) {
        fs::create_directories(path.parent_path());
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
    };
    auto nested = [&](const char* name) {
        git.git_ok(fix, {"init", "-q", "nested"});
        fs::remove(fix / "nested/.git" / name);
        fifo(fix / "nested/.git" / name);
    };
    struct Plant {
        const char* what;
        std::function<void()> plant;
        std::vector<std::string> planted;  // removed afterwards
    };
    const std::vector<Plant> plants = {
        {"a FIFO .gitignore", [&] { fifo(fix / ".gitignore"); }, {".gitignore"}},
        {"a FIFO sub/.gitignore", [&] { fifo(fix / "sub/.gitignore"); }, {"sub/.gitignore"}},
        {"an 8 GiB .gitignore", [&] { fs::resize_file((std::ofstream(fix / ".gitignore"), fix / ".gitignore"), std::uintmax_t{8} << 30); },
         {".gitignore"}},
        {"a nested repository's HEAD", [&] { nested("HEAD"); }, {"nested"}},
        {"a nested repository's commondir", [&] { nested("commondir"); }, {"nested"}},
        {"a .git file naming a git folder with a FIFO HEAD", [&] {
             fifo(fix / "gits/n/HEAD");
             fs::create_directories(fix / "nested");
             std::ofstream(fix / "nested/.git") << "gitdir: ../gits/n\n";
         }, {"nested", "gits"}},
        {"a FIFO .gitmodules", [&] { fifo(fix / ".gitmodules"); }, {".gitmodules"}},
        {"a FIFO .gitattributes in a folder of mode 0311", [&] {
             // A tracked file changed there: git looks up its attributes by name.
             std::ofstream(fix / "sub/keep.txt") << "changed\n";
             fifo(fix / "sub/.gitattributes");
             ASSERT_EQ(::chmod((fix / "sub").c_str(), 0311), 0);
         }, {"sub/.gitattributes"}},
    };
    const std::vector<std::pair<std::function<std::string()>, std::string>> commands = {
        {[&] { return call("zorva_defect_resolution_status", status_args); },
         R"(error: {"reason":"defect_resolution_status_unavailable"})"},
        {[&] { return defect_op(id, red); }, R"(ok: {"refusal":{"code":"red_not_on_old_code")"},
        {[&] { return call("zorva_defect_resolution_diff", resolution); },
         R"(error: {"reason":"defect_resolution_diff_unavailable"})"},
        {[&] { return call("zorva_defect_resolution_keep", fmt::format(R"({{"resolutionId":"{}","message":"m"}})", id)); },
         R"(error: {"reason":"defect_resolution_keep_failed"})"},
        {[&] { return call("zorva_defect_resolution_remove", fmt::format(R"({{"resolutionId":"{}","discard":false}})", id)); },
         R"(error: {"reason":"defect_resolution_remove_failed"})"},
        {[&] {
             return call("zorva_tirzo_resolve_applied",
                         fmt::format(R"({{"request":{{"resolutionId":"{}","outcome":"applied","commit":"{}","detail":"Applied it"}}}})",
                                     id, unrelated.substr(0, 7)));
         }, R"(error: {"reason":"defect_resolution_unavailable"})"},
    };
    for (const Plant& spot : plants) {
        spot.plant();
        for (const auto& [command, expected] : commands) {
            const auto started = std::chrono::steady_clock::now();
            const std::string reply = command();
            EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << spot.what << ": " << reply;
            EXPECT_TRUE(reply.starts_with(expected)) << spot.what << ": " << reply;
        }
        ::chmod((fix / "sub").c_str(), 0755);
        for (const std::string& planted : spot.planted) fs::remove_all(fix / planted);
    }
    std::size_t runs = 0, peak_kib = 0;
    std::ifstream noted(peaks);
    for (std::size_t kib = 0; noted >> kib; ++runs) peak_kib = std::max(peak_kib, kib);
    EXPECT_GT(runs, 0u);
    EXPECT_LT(peak_kib, std::size_t{100} << 10);
    EXPECT_EQ(plane.bodies("POST", support::kDefectsResultRoute), std::vector<std::string>{});
    EXPECT_TRUE(fs::exists(fix / "src/main.txt"));
    EXPECT_EQ(fix_worktrees(), 1u);
    // Without the FIFO the same worktree answers again, and the unrelated commit is refused
    // for what it is.
    EXPECT_TRUE(call("zorva_defect_resolution_status", status_args).starts_with(R"(ok: {"fixes":[{)"));
    EXPECT_TRUE(std::get<0>(commands.back())().starts_with(
        R"(ok: {"refusal":{"code":"defect_applied_refused","message":"Commit )" + unrelated.substr(0, 7) + " changes none of the fix's files"));
    ASSERT_EQ(::mkfifo((fix / "sub/.gitignore").c_str(), 0600), 0);
    EXPECT_EQ(call("zorva_defect_resolution_remove", fmt::format(R"({{"resolutionId":"{}","discard":true}})", id)),
              R"(ok: {"status":"removed"})");
    EXPECT_FALSE(fs::exists(fix));
}

// A repository that tracks its .gitignore as a link, which git (2.32 and later) reads as
// absent: every command works as in a plain repository, and the applied check compares the
// reported commit with the fix's files: an unrelated commit is refused, the fix's accepted.
TEST_F(PreparedResolution, ARepositoryTrackingItsIgnoreFileAsALink) {
    git.commit_file(checkout, "rules", "*.o\n");
    fs::create_symlink("rules", checkout / ".gitignore");
    git.git_ok(checkout, {"add", ".gitignore"});
    git.git_ok(checkout, {"commit", "-q", "-m", "Rules through a link"});
    const std::string id = start_and_prepare();
    ASSERT_FALSE(id.empty());
    const fs::path fix = worktree_of(id);
    ASSERT_FALSE(fix.empty());
    ASSERT_TRUE(fs::is_symlink(fix / ".gitignore"));
    using support::DefectAnswer;
    plane.defect_answer(support::kDefectsGetRoute,
                        DefectAnswer::ok(R"({"defectId":"d-1","tests":{"red":{"target":{"testFile":"tests/red.test"}}}})"));
    plane.defect_answers(support::kDefectsResultRoute,
                         {DefectAnswer::ok(R"({"recorded":true,"defectId":"d-1","status":"red_confirmed"})"),
                          DefectAnswer::ok(R"({"recorded":true,"defectId":"d-1","status":"fixed"})")});
    std::ofstream(fix / "tests/red.test") << "assert broken\n";
    EXPECT_TRUE(call("zorva_defect_resolution_status", fmt::format(R"({{{},"groupIds":["{}"]}})", scope(), kGroup))
                    .starts_with(R"(ok: {"fixes":[{)"));
    EXPECT_TRUE(defect_op(id, R"({"operation":"report_defect_result","defectId":"d-1","result":"red_fails_on_base"})")
                    .starts_with(R"(ok: {"answer":{"recorded":true,"defectId":"d-1","status":"red_confirmed"})"));
    std::ofstream(fix / "src/main.txt") << "fixed\n";
    const std::string diff = call("zorva_defect_resolution_diff", fmt::format(R"({{"resolutionId":"{}"}})", id));
    EXPECT_NE(diff.find(R"({"path":"src/main.txt","additions":1,"deletions":1})"), std::string::npos) << diff;

    auto applied = [&](const std::string& commit) {
        return call("zorva_tirzo_resolve_applied",
                    fmt::format(R"({{"request":{{"resolutionId":"{}","outcome":"applied","commit":"{}","detail":"Applied it"}}}})",
                                id, commit.substr(0, 7)));
    };
    const std::string unrelated(base::trim_white_space(git.commit_file(checkout, "docs/unrelated1.txt", "u\n")));
    EXPECT_TRUE(applied(unrelated).starts_with(R"(ok: {"refusal":{"code":"defect_applied_refused","message":"Commit )" +
                                              unrelated.substr(0, 7) + " changes none of the fix's files"))
        << applied(unrelated);
    EXPECT_TRUE(fs::exists(fix / "src/main.txt"));
    std::ofstream(checkout / "src/main.txt") << "fixed\n";
    git.git_ok(checkout, {"commit", "-q", "-am", "Apply the fix of d-1"});
    const std::string commit(base::trim_white_space(git.git_ok(checkout, {"rev-parse", "HEAD"})));
    const std::string answer = applied(commit);
    EXPECT_NE(answer.find(R"("worktreeRemoved":true)"), std::string::npos) << answer;
    const auto results = plane.bodies("POST", support::kDefectsResultRoute);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results.back(), R"({"commitSha":")" + commit + R"(","defectId":"d-1","result":"green_after_fix"})");
}

// A FIFO .gitignore in a folder of the user's own checkout that a fix's file lies in: the
// checkout changes fail at once, and an already_present report goes through at once with
// the uncommitted flag unset, as for any failure on the way.
TEST_F(PreparedResolution, AFifoInTheUsersCheckoutAnswersAtOnce) {
    const std::string id = start_and_prepare();
    ASSERT_FALSE(id.empty());
    const fs::path fix = worktree_of(id);
    ASSERT_FALSE(fix.empty());
    std::ofstream(fix / "src/main.txt") << "fixed\n";
    ASSERT_EQ(::mkfifo((checkout / "src/.gitignore").c_str(), 0600), 0);
    plane.defect_answer(support::kDefectsResultRoute,
                        support::DefectAnswer::ok(R"({"recorded":true,"defectId":"d-1","status":"fixed"})"));
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(call("zorva_defect_resolution_checkout_changes",
                   fmt::format(R"({{"resolutionId":"{}","files":["src/main.txt"]}})", id)),
              R"(error: {"reason":"defect_resolution_checkout_unavailable"})");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    started = std::chrono::steady_clock::now();
    const std::string answer = call(
        "zorva_tirzo_resolve_applied",
        fmt::format(R"({{"request":{{"resolutionId":"{}","outcome":"already_present","detail":"It was there"}}}})", id));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_TRUE(answer.starts_with(R"(ok: {"groupId":)")) << answer;
    const std::string head(base::trim_white_space(git.git_ok(checkout, {"rev-parse", "HEAD"})));
    EXPECT_EQ(plane.bodies("POST", support::kDefectsResultRoute),
              std::vector<std::string>{R"({"commitSha":")" + head + R"(","defectId":"d-1","result":"green_after_fix"})"});
}

TEST_F(PreparedResolution, SignedOutAndUnboundAnswers) {
    app.emplace(options);
    const std::string id = "dres_" + std::string(32, 'a');
    EXPECT_EQ(call("zorva_defect_resolution_status", R"({"projectId":"p","repositoryHandleId":"h","groupIds":[]})"),
              R"(error: {"reason":"defect_resolution_sign_in_required"})");
    EXPECT_EQ(call("zorva_defect_resolution_diff", fmt::format(R"({{"resolutionId":"{}"}})", id)),
              R"(error: {"reason":"defect_resolution_context_unavailable"})");
    EXPECT_EQ(call("zorva_defect_resolution_checkout_changes", fmt::format(R"({{"resolutionId":"{}","files":["a"]}})", id)),
              R"(error: {"reason":"defect_resolution_context_unavailable"})");
    EXPECT_EQ(call("zorva_defect_resolution_keep", R"({"resolutionId":"dres_x","message":"m"})"),
              R"(error: {"reason":"defect_resolution_invalid_request"})");
}


// The program killed at a chosen point of a defect resolution's git work, through the git
// the program finds on PATH (support/killing_git.hpp). The user's own branch and worktree
// stand beside it throughout.

class KilledResolution : public PreparedResolution, public ::testing::WithParamInterface<const char*> {
protected:
    KilledResolution() {
        fs::create_directories(bin);
        support::place_killing_git(bin / "git", git.git_path(), points.path());
        for (auto& [name, value] : options.env)
            if (name == "PATH") value = bin.string() + ":" + value;
        // The user's own work beside ours.
        git.git_ok(checkout, {"branch", "mine"});
        git.git_ok(checkout, {"worktree", "add", "-q", "-b", "theirs", theirs.string()});
        user_commit = git.commit_file(theirs, "theirs.txt", "their work\n");
    }

    void arm(const std::string& point) { std::ofstream(points.path() / "point") << point; }
    // Sends the command, and kills the program once the armed point is reached.
    void kill_at_point(std::string_view cmd, const std::string& args) {
        app->send(fmt::format(R"({{"id":{},"cmd":"{}","window":"main","args":{}}})", next++, cmd, args));
        bool reached = false;
        for (int i = 0; i < 6000 && !reached; ++i) {
            reached = fs::exists(points.path() / "reached");
            if (!reached) std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(reached) << "the kill point was never reached";
        fs::remove(points.path() / "point");
        fs::remove(points.path() / "reached");
        ::kill(app->pid(), SIGKILL);
        EXPECT_EQ(app->wait_exit(30s), 128 + SIGKILL);
        app.reset();
    }
    void restart() {
        app.emplace(options);
        ASSERT_EQ(defect_value_text(app->call(next++, "zorva_local_repository_setup_bind",
                                       fmt::format(R"({{"request":{{"accountRef":"co-1","deviceRef":"{}"}}}})", device))),
                  R"(ok: {"status":"bound"})");
    }
    // The user's repository works for the user, and nothing of ours holds it.
    void expect_the_repository_whole() {
        auto listed = git.git(checkout, {"worktree", "list", "--porcelain"});
        EXPECT_EQ(listed.status, 0) << listed.err;
        EXPECT_EQ(listed.out.find("quenox-provisioning"), std::string::npos) << listed.out;
        EXPECT_NE(listed.out.find("branch refs/heads/theirs"), std::string::npos) << listed.out;
        EXPECT_FALSE(fs::exists(checkout / ".git" / "packed-refs.lock"));
        EXPECT_EQ(git.git(checkout, {"branch", "-D", "mine"}).status, 0);
        EXPECT_EQ(git.git_ok(checkout, {"rev-parse", "refs/heads/theirs"}), user_commit);
        git.git_ok(checkout, {"branch", "mine"});
    }

    support::TempDir points{"zorva-kill-points"};
    fs::path bin = points.path() / "bin";
    fs::path theirs = git.root() / "theirs";
    std::string user_commit;
};

TEST_P(KilledResolution, APrepareKilledInItsCreationIsMadeOnRetry) {
    start();
    arm(GetParam());
    kill_at_point("zorva_defect_resolution_prepare", prepare_args());
    restart();
    const std::string prepared = prepare();
    ASSERT_TRUE(prepared.starts_with("ok: ")) << prepared;
    const std::string id = base::json::parse(prepared.substr(4))->find("resolutionId")->as_string();
    const fs::path fix = worktree_of(id);
    ASSERT_FALSE(fix.empty());
    EXPECT_EQ(support::read_text_file(fix / "src/main.txt"), "one\n");
    // The user's worktree and the fix's: no entry of ours left beside them.
    EXPECT_EQ(std::distance(fs::directory_iterator(checkout / ".git" / "worktrees"), fs::directory_iterator()), 2);
    expect_the_repository_whole();
    EXPECT_EQ(call("zorva_defect_resolution_remove", fmt::format(R"({{"resolutionId":"{}","discard":true}})", id)),
              R"(ok: {"status":"removed"})");
    EXPECT_TRUE(worktree_of(id).empty());
    expect_the_repository_whole();
}

// Creation notes written into the data folder by someone else, naming the user's branch at
// its tip and a folder of the user's outside our worktrees folder (holding only a stale
// ".git"): the next start acts on none of them. A note of ours beside them, settled and
// forgotten by that start, shows the settling ran.
TEST_F(KilledResolution, ForgedCreationNotesChangeNothingOfTheUsersAtTheNextStart) {
    const std::string id = start_and_prepare();
    ASSERT_FALSE(id.empty());
    const fs::path fix = worktree_of(id);
    const fs::path state = fix.parent_path().parent_path().parent_path().parent_path();
    const fs::path notes = state / "plan-worktrees" / "creations";
    ASSERT_TRUE(fs::is_directory(notes));
    app->close_input();
    ASSERT_TRUE(app->wait_exit().has_value());
    app.reset();

    const std::string tip = git.commit_file(checkout, "later.txt", "later\n");
    git.git_ok(checkout, {"branch", "feature", tip});
    git.git_ok(checkout, {"branch", "vorlan/feature", tip});
    const fs::path folder = git.root() / "their-folder";
    fs::create_directories(folder);
    const std::string common = fs::canonical(checkout / ".git").string();
    std::ofstream(folder / ".git") << "gitdir: " << common << "/worktrees/gone\n";
    const fs::path root = catalog_projects(home.path()).at(0).first;
    const auto hex = [](const std::string& text) {
        return base::hex_encode(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    };
    const auto note = [&](const std::string& branch, const std::string& commit, const fs::path& target) {
        const fs::path at = notes / base::digest_hex(base::framed_sha256({root.string(), branch}));
        std::ofstream(at) << branch << "\n" << commit << "\n" << hex(root.string()) << "\n" << hex(target) << "\n";
        return at;
    };
    const fs::path forged[] = {note("feature", tip, state / "projects" / "p0" / "worktrees" / "feature"),
                               note("vorlan/feature", tip, folder)};
    const fs::path ours = note("vorlan/settled", tip, state / "projects" / "p0" / "worktrees" / "settled");

    restart();
    for (int i = 0; i < 3000 && fs::exists(ours); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(fs::exists(ours));
    app->close_input();
    ASSERT_TRUE(app->wait_exit().has_value());
    app.reset();
    EXPECT_EQ(git.git_ok(checkout, {"rev-parse", "refs/heads/feature"}), tip);
    EXPECT_EQ(git.git_ok(checkout, {"rev-parse", "refs/heads/vorlan/feature"}), tip);
    EXPECT_EQ(support::read_text_file(folder / ".git"), "gitdir: " + common + "/worktrees/gone\n");
    for (const fs::path& at : forged) EXPECT_TRUE(fs::exists(at)) << at;
    expect_the_repository_whole();
}

INSTANTIATE_TEST_SUITE_P(Points, KilledResolution, ::testing::Values("entry", "commondir", "gitdir", "dotgit", "lock"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// A removal killed while its branch deletion holds packed-refs.lock: the deletion is let
// finish, so the lock goes with it; the retry removes the resolution. A lock file that is
// not of our run is never deleted by us: the removal fails and says so.
TEST_F(KilledResolution, ARemovalKilledWhileItsBranchDeletionHoldsTheLock) {
    start();
    const std::string prepared = prepare();
    ASSERT_TRUE(prepared.starts_with("ok: ")) << prepared;
    const std::string id = base::json::parse(prepared.substr(4))->find("resolutionId")->as_string();
    const std::string branch = base::json::parse(prepared.substr(4))->find("worktree")->find("branch")->as_string();
    arm("packed");
    kill_at_point("zorva_defect_resolution_remove", fmt::format(R"({{"resolutionId":"{}","discard":true}})", id));
    for (int i = 0; i < 3000 && !fs::exists(points.path() / "finished"); ++i) std::this_thread::sleep_for(10ms);
    for (int i = 0; i < 300 && fs::exists(checkout / ".git" / "packed-refs.lock"); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(git.git_ok(checkout, {"branch", "--list", branch}), "");
    expect_the_repository_whole();
    restart();
    EXPECT_EQ(call("zorva_defect_resolution_remove", fmt::format(R"({{"resolutionId":"{}","discard":true}})", id)),
              R"(ok: {"status":"removed"})");

    // Another program's lock in the user's repository, which git takes for every ref deletion.
    git.git_ok(checkout, {"pack-refs", "--all"});
    const std::string again = prepare();
    ASSERT_TRUE(again.starts_with("ok: ")) << again;
    const std::string second = base::json::parse(again.substr(4))->find("resolutionId")->as_string();
    std::ofstream(checkout / ".git" / "packed-refs.lock") << "another program's\n";
    EXPECT_EQ(call("zorva_defect_resolution_remove", fmt::format(R"({{"resolutionId":"{}","discard":true}})", second)),
              R"(error: {"reason":"defect_resolution_remove_failed"})");
    EXPECT_EQ(support::read_text_file(checkout / ".git" / "packed-refs.lock"), "another program's\n");
    fs::remove(checkout / ".git" / "packed-refs.lock");
    EXPECT_EQ(call("zorva_defect_resolution_remove", fmt::format(R"({{"resolutionId":"{}","discard":true}})", second)),
              R"(ok: {"status":"removed"})");
    expect_the_repository_whole();
}


// The long loops, outside ctest (tests/kill_stress names them): the program killed at a
// random moment of a defect prepare (ZORVA_KILL_STRESS_PREPARES kills, 200 unless told),
// and of a keep or a removal (ZORVA_KILL_STRESS_REMOVALS, 100), each command tried again
// after up to three starts. A group whose retries all fail is blocked for good; the
// figures are printed.
class KillStress : public KilledResolution {
protected:
    static size_t budget(const char* name, size_t fallback) {
        const char* asked = std::getenv(name);
        return asked ? std::strtoul(asked, nullptr, 10) : fallback;
    }
    std::string group(size_t i) const { return fmt::format("grp_{:032x}", i + 1); }
    std::string stress_args(size_t i) const { return prepare_args("proj-1", R"("reviewId":null)", group(i)); }
    // CMD killed after a moment of up to SPAN; true when the program had not answered first.
    bool kill_within(std::string_view cmd, const std::string& args, std::chrono::microseconds span) {
        const int id = next++;
        app->send(fmt::format(R"({{"id":{},"cmd":"{}","window":"main","args":{}}})", id, cmd, args));
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<long>(0, span.count())(random)));
        ::kill(app->pid(), SIGKILL);
        EXPECT_EQ(app->wait_exit(30s), 128 + SIGKILL);
        const bool answered = app->reply(id, 0ms).has_value();
        app.reset();
        return !answered;
    }
    // Tried again after a start, up to three times; the last answer.
    std::string retried(std::string_view cmd, const std::string& args, bool (*ok)(const std::string&)) {
        std::string answer;
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (!app) restart();
            answer = call(cmd, args);
            if (ok(answer)) break;
            app->close_input();
            (void)app->wait_exit(30s);
            app.reset();
        }
        return answer;
    }
    template <class F>
    std::chrono::microseconds timed(F body) {
        const auto started = std::chrono::steady_clock::now();
        body();
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    }

    std::mt19937 random{std::random_device{}()};
};

bool is_ok(const std::string& answer) { return answer.starts_with("ok: "); }
// A removal the kill let finish leaves no record: the retry finds none.
bool is_removed(const std::string& answer) {
    return answer == R"(ok: {"status":"removed"})" || answer == R"(error: {"reason":"defect_resolution_not_found"})";
}

TEST_F(KillStress, DISABLED_PrepareKeepAndRemove) {
    start();
    const size_t prepares = budget("ZORVA_KILL_STRESS_PREPARES", 200);
    const size_t removals = budget("ZORVA_KILL_STRESS_REMOVALS", 100);
    const auto span = timed([&] { ASSERT_TRUE(is_ok(call("zorva_defect_resolution_prepare", stress_args(0)))); });
    size_t kills = 0, blocked = 0, i = 1;
    for (; kills < prepares && i < 4 * prepares; ++i) {
        if (!app) restart();
        kills += kill_within("zorva_defect_resolution_prepare", stress_args(i), span);
        const std::string again = retried("zorva_defect_resolution_prepare", stress_args(i), is_ok);
        if (!is_ok(again)) {
            ADD_FAILURE() << "prepare " << i << ": " << again;
            ++blocked;
        }
    }
    std::printf("kill stress: defect prepare: %zu kills, %zu groups blocked for good\n", kills, blocked);
    EXPECT_EQ(blocked, 0u);

    size_t removal_kills = 0, removal_blocked = 0;
    for (size_t n = 0; removal_kills < removals && n < 4 * removals; ++n, ++i) {
        if (!app) restart();
        const std::string prepared = call("zorva_defect_resolution_prepare", stress_args(i));
        if (!is_ok(prepared)) {
            ADD_FAILURE() << "prepare " << n << ": " << prepared;
            ++removal_blocked;
            continue;
        }
        const std::string id = base::json::parse(prepared.substr(4))->find("resolutionId")->as_string();
        std::ofstream(worktree_of(id) / "src/main.txt") << "fixed " << n << "\n";
        const std::string keep = fmt::format(R"({{"resolutionId":"{}","message":"Fix {}"}})", id, n);
        const std::string remove = fmt::format(R"({{"resolutionId":"{}","discard":true}})", id);
        const bool keeping = n % 2 == 0;
        removal_kills += kill_within(keeping ? "zorva_defect_resolution_keep" : "zorva_defect_resolution_remove",
                                     keeping ? keep : remove, span);
        if (keeping) {
            const std::string kept = retried("zorva_defect_resolution_keep", keep, is_ok);
            if (!is_ok(kept)) {
                ADD_FAILURE() << "keep " << n << ": " << kept;
                ++removal_blocked;
            }
        }
        const std::string removed = retried("zorva_defect_resolution_remove", remove, is_removed);
        if (!is_removed(removed) || !worktree_of(id).empty()) {
            ADD_FAILURE() << "remove " << n << ": " << removed;
            ++removal_blocked;
        }
    }
    std::printf("kill stress: defect keep and remove: %zu kills, %zu groups blocked for good\n", removal_kills,
                removal_blocked);
    EXPECT_EQ(removal_blocked, 0u);
    if (!app) restart();
    expect_the_repository_whole();
}

}  // namespace
