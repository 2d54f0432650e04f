// The defect-resolution status and diff commands through the real binary's headless shell,
// signed in against the loopback control plane, against the git commands they stand for run
// by hand: the status of 50 resolutions (each prepared through the binary, on its fix branch
// with a commit) against each resolution's git runs, and the diff of a resolution with 200
// changed files against a bare "git diff --numstat" and "git diff" from its base. Each pair
// runs in one process; the ratios of their medians print at the end.
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "bench_repository.hpp"
#include "ratio_reporter.hpp"
#include "support/fake_control_plane.hpp"
#include "support/headless_app.hpp"
#include "support/sign_in_rig.hpp"

namespace fs = std::filesystem;
using base::json::Value;

namespace {

// World's constructor talks to the app through JSON messages: it signs in, resolves the company,
// binds the device, picks the repository and prepares the resolutions, each step relying on the
// ones before it. Main builds that world first, and the four benchmarks then share it. The by-hand
// pair starts git itself on the stored worktrees, while the headless pair sends a stored request
// and waits for the reply. A failed setup step or a rejected call ends the process, so no ratio is
// printed from it.
constexpr int kResolutions = 50;

// Being noreturn lets worktree_of end in it without a return value, and lets callers dereference
// right after their check.
[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "defect_headless_bench: %s\n", why.c_str());
    std::exit(1);
}

// Zero-pads the number to 32 characters, so group(7) is "grp_", 31 zeros and "7". An int has at
// most 11 characters, so the subtraction cannot wrap.
std::string group(int n) {
    std::string digits = std::to_string(n);
    return "grp_" + std::string(32 - digits.size(), '0') + digits;
}

// The by-hand status needs the worktree and branch, the by-hand diff the worktree and base; the id
// goes into the headless diff request.
struct Resolution {
    std::string id, branch, base;
    fs::path worktree;
};

// A signed-in app with the repository picked and 51 resolutions prepared through it.
struct World : support::SignInRig, bench::BenchRepository {
    // The server is inherited, and bases are constructed before members, so it exists when this
    // initializer runs.
    support::FakeControlPlane plane{server};
    // Stays empty until the constructor has configured the plane. Declared after the plane, it is
    // also destroyed before it.
    std::optional<support::HeadlessApp> app;
    std::string handle;
    // Every request takes a fresh id from here, which is how a reply is matched to its request.
    int next = 1;
    std::vector<Resolution> resolutions;
    Resolution diffed;
    // Arguments are formatted once during setup, so the timed loops do not pay for building them.
    std::string status_call, diff_call;

    World() : BenchRepository("zorva-defect-headless-bench") {
        plane.companies(200, support::companies_json({"co-1"}));
        plane.checkout_bindings();
        app.emplace(options);
        if (!sign_in(*app, next++, {"bench-access", "bench-refresh", "bench-code"})) die("sign-in failed");
        call("zorva_native_companies_resolve", "{}");
        auto session = app->call(next++, "zorva_native_auth_session");
        const Value* value = session ? session->find("value") : nullptr;
        if (!value || !value->find("deviceId")) die("no session: " + support::line_text(session));
        std::string device = value->find("deviceId")->as_string();
        call("zorva_local_repository_setup_bind",
             fmt::format(R"({{"request":{{"accountRef":"co-1","deviceRef":"{}"}}}})", device));
        // The pick cannot finish until its dialog is answered, so it is sent without waiting and
        // its id is kept. The order is fixed: send, wait for the dialog event, answer with that
        // dialog's number, then wait for the reply to this id.
        int id = next++;
        app->send(fmt::format(R"({{"id":{},"cmd":"zorva_local_repository_pick","window":"main","args":{{}}}})", id));
        auto dialog = app->event("headless-file-dialog");
        if (!dialog) die("no file dialog");
        app->send(fmt::format(R"({{"fileDialog":{},"path":{}}})", *dialog->find("payload")->find("dialog")->as_u64(),
                              support::json_quoted(repo.native())));
        auto picked = app->reply(id);
        if (!picked || !picked->find("value")) die("pick failed: " + support::line_text(picked));
        handle = picked->find("value")->find("repositoryHandleId")->as_string();

        std::vector<std::string> groups;
        // The bound is inclusive: rounds 0 to 49 make the resolutions for the status, and round 50
        // makes the one for the diff.
        for (int i = 0; i <= kResolutions; ++i) {
            Value prepared = call("zorva_defect_resolution_prepare",
                                  fmt::format(R"({{"projectId":"proj-1","repositoryHandleId":"{}","groupId":"{}",)"
                                              R"("defectIds":["d-1"],"repositoryFullName":"vorlan/widget","reviewId":null}})",
                                              handle, group(i)));
            Resolution r;
            r.id = prepared.find("resolutionId")->as_string();
            r.branch = prepared.find("worktree")->find("branch")->as_string();
            r.base = head(repo);
            r.worktree = worktree_of(r.id);
            // These edits stay uncommitted, and the early continue keeps this resolution out of
            // both lists, so the status pair covers exactly 50.
            if (i == kResolutions) {
                for (int f = 0; f < 200; ++f) write(r.worktree / "src" / ("file" + std::to_string(f) + ".txt"), "fixed\n", 40);
                diffed = r;
                continue;
            }
            write(r.worktree / "src" / ("file" + std::to_string(i) + ".txt"), "fixed\n", 40);
            // The -a flag stages tracked files only, so src/file0.txt to src/file49.txt must
            // already be in the base commit. One commit per branch gives the "ahead":1 checked
            // below.
            run(r.worktree, {"commit", "-q", "-am", "fix"});
            resolutions.push_back(r);
            groups.push_back(support::json_quoted(group(i)));
        }
        status_call = fmt::format(R"({{"projectId":"proj-1","repositoryHandleId":"{}","groupIds":[{}]}})", handle,
                                  fmt::join(groups, ","));
        diff_call = fmt::format(R"({{"resolutionId":"{}"}})", diffed.id);
        // An untimed call that checks the content once, because the timed loop only checks that
        // the call was accepted. A single match anywhere in the reply is enough.
        std::string status = base::json::write(call("zorva_defect_resolution_status", status_call));
        if (status.find(R"("ahead":1)") == std::string::npos) die("unexpected status: " + status.substr(0, 400));
    }

    // The reply's value; any rejection ends the benchmark.
    Value call(std::string_view cmd, const std::string& args) {
        auto line = app->call(next++, cmd, args, "main", std::chrono::seconds(120));
        // A missing reply, a reply without "ok" and a false "ok" all end the same way.
        const Value* ok = line ? line->find("ok") : nullptr;
        if (!ok || !ok->as_bool()) die(std::string(cmd) + " failed: " + support::line_text(line));
        return *line->find("value");
    }

    // Finds the worktree by its folder name: for "dres_01ab", substr(5) leaves "01ab" and the
    // folder sought is "fix-01ab". Later entries are matched with their leading newline, so
    // "worktree " inside a path is not taken for an entry. The path runs to the end of the line,
    // which keeps any spaces in it.
    fs::path worktree_of(const std::string& id) {
        std::string list = run(repo, {"worktree", "list", "--porcelain"});
        for (size_t at = list.find("worktree "); at != std::string::npos; at = list.find("\nworktree ", at + 1)) {
            size_t start = list.find(' ', at) + 1, end = list.find('\n', start);
            fs::path p = list.substr(start, end - start);
            if (p.filename() == "fix-" + id.substr(5)) return p;
        }
        die("no worktree for " + id);
    }
};

World& world() {
    static World instance;
    return instance;
}

// One iteration walks all 50 resolutions in turn, to match the single request that names the same
// 50 groups.
void BM_StatusOf50ByHand(benchmark::State& state) {
    World& w = world();
    for (auto _ : state)
        for (const Resolution& r : w.resolutions) bench::defect_status_by_hand(w, r.worktree, r.branch);
}

// Times the whole round trip: sending the request, the app's work and reading the reply.
void BM_StatusOf50Headless(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) benchmark::DoNotOptimize(w.call("zorva_defect_resolution_status", w.status_call));
}

void BM_DiffByHand(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) bench::defect_diff_by_hand(w, w.diffed.worktree, w.diffed.base);
}

void BM_DiffHeadless(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) benchmark::DoNotOptimize(w.call("zorva_defect_resolution_diff", w.diff_call));
}

// The work happens in other processes, whose CPU time this process's clock would miss, so wall
// time is used. Five repetitions give the median its samples.
BENCHMARK(BM_StatusOf50ByHand)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_StatusOf50Headless)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_DiffByHand)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_DiffHeadless)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    world();  // prepared before any timing
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // The command comes first and the work by hand second, as in the label, so a value above 1
    // means the binary is slower.
    reporter.print_median_ratio("status of 50 resolutions through the binary / their git commands by hand",
                                "BM_StatusOf50Headless", "BM_StatusOf50ByHand", "1.3");
    reporter.print_median_ratio("diff through the binary / git diff --numstat and git diff by hand", "BM_DiffHeadless",
                                "BM_DiffByHand", "1.5");
    return 0;
}
