// The real sidecar host against plain git, in the same run:
//   the plan-source snapshot of a 20,000-file repository with 100 changed files, against
//   `git status --porcelain=v2 -z` followed by `git diff --binary HEAD | sha256sum`;
//   the file tree of a root holding 50,000 files, against `git ls-files -z`;
//   the overview, the top file tree and the snapshot of the 400,000-file checkout (4,000
//   folders of 100), against `git ls-files -z` and `git status --porcelain=v2 -z`, with the
//   peak memory of each side printed after the ratios.
// Both sides are started the same way (one process run each), so the ratio is what the
// host's checks, its extra git runs and its hashing cost.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_repository.hpp"
#include "ratio_reporter.hpp"
#include "zorva/base/process.hpp"
#include "zorva/git/command.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path kHost = ZORVA_BENCH_SIDECAR_HOST;

std::string git_path() { return zorva::git::git_executable().value().string(); }

base::ProcessResult run(const std::string& program, std::vector<std::string> args, const fs::path& cwd,
                        std::string input = {}) {
    base::ProcessSpec spec;
    spec.program = program;
    spec.args = std::move(args);
    spec.cwd = cwd;
    spec.stdin_data = std::move(input);
    spec.stderr_null = true;
    spec.timeout = std::chrono::minutes(5);
    auto ran = base::run_process(spec);
    if (!ran || ran->exit_code != 0) std::abort();
    return std::move(*ran);
}

void git(const fs::path& dir, std::vector<std::string> args) {
    std::vector<std::string> all = {"-c", "user.name=bench", "-c", "user.email=bench@example.com"};
    all.insert(all.end(), args.begin(), args.end());
    run(git_path(), all, dir);
}

// A repository of FILES files in FOLDERS folders (one folder: all at the root), committed.
fs::path make_repository(const std::string& name, int files, int folders) {
    fs::path root = fs::temp_directory_path() / ("zorva-capture-bench-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(root);
    fs::create_directories(root);
    root = fs::canonical(root);
    git(root, {"init", "-q"});
    git(root, {"config", "gc.auto", "0"});
    for (int i = 0; i < files; ++i) {
        fs::path dir = folders > 1 ? root / ("dir" + std::to_string(i % folders)) : root;
        fs::create_directories(dir);
        std::ofstream(dir / ("file" + std::to_string(i) + ".txt")) << "line one of " << i << "\nline two\n";
    }
    git(root, {"add", "-A"});
    git(root, {"commit", "-qm", "start"});
    return root;
}

std::string planning_request(const fs::path& root) {
    return R"({"contractVersion":"zorva-local-plan-source-host.v1","requestId":"local-map-bench","repositoryPath":")" +
           root.string() +
           R"(","accountId":"a","repositoryHandleId":"h","planWorkspaceId":"w","acceptedRevisionId":"r",)"
           R"("acceptedAt":"t","draft":{},"draftFingerprint":"d","planningEvidence":{"world":{"repositorySnapshotId":"x"}},)"
           R"("planningEvidenceFingerprint":"e"})"
           "\n";
}

std::string view_request(const fs::path& root, const std::string& operation) {
    return R"({"contractVersion":"zorva-local-repository-view-host.v1","requestId":"bench","repositoryPath":")" +
           root.string() + R"(","accountId":"a","repositoryHandleId":"h","operation":)" + operation + "}\n";
}

std::string tree_request(const fs::path& root) {
    return view_request(root, R"({"kind":"file_tree","rootHandle":null,"limit":100})");
}

std::string overview_request(const fs::path& root) { return view_request(root, R"({"kind":"overview"})"); }

fs::path& snapshot_repo() {
    static fs::path root = [] {
        fs::path r = make_repository("snapshot", 20'000, 200);
        for (int i = 0; i < 100; ++i)
            std::ofstream(r / ("dir" + std::to_string(i % 200)) / ("file" + std::to_string(i) + ".txt"), std::ios::app)
                << "changed\n";
        return r;
    }();
    return root;
}

fs::path& tree_repo() {
    static fs::path root = make_repository("tree", 50'000, 1);
    return root;
}

// The large checkout the scale rows share, committed and clean.
fs::path& large_repo() {
    static fs::path root = [] {
        fs::path r = fs::temp_directory_path() / ("zorva-capture-bench-" + std::to_string(::getpid()) + "-large");
        fs::remove_all(r);
        fs::create_directories(r);
        r = fs::canonical(r);
        git(r, {"init", "-q"});
        git(r, {"config", "gc.auto", "0"});
        git(r, {"config", "user.name", "bench"});
        git(r, {"config", "user.email", "bench@example.com"});
        bench::fill_large_checkout(git_path(), r);
        return r;
    }();
    return root;
}

// The peak resident memory of one run of PROGRAM, in KiB, as the system's time tool reads it.
long peak_kib(const std::string& program, std::vector<std::string> args, const fs::path& cwd, std::string input = {}) {
    const fs::path out = fs::temp_directory_path() / ("zorva-capture-bench-" + std::to_string(::getpid()) + "-peak");
    args.insert(args.begin(), {"-f", "%M", "-o", out.string(), program});
    run("/usr/bin/time", std::move(args), cwd, std::move(input));
    std::ifstream in(out);
    long kib = 0;
    in >> kib;
    fs::remove(out);
    return kib;
}

void BM_HostSnapshot(benchmark::State& state) {
    const fs::path& root = snapshot_repo();
    std::string request = planning_request(root);
    for (auto _ : state) {
        auto out = run(kHost.string(), {"--local-plan-source"}, root, request);
        if (out.out.find("\"unavailable\"") == std::string::npos) std::abort();
    }
}
BENCHMARK(BM_HostSnapshot)->Repetitions(7)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_GitStatusAndDiffDigest(benchmark::State& state) {
    const fs::path& root = snapshot_repo();
    std::string script = "\"$0\" status --porcelain=v2 -z >/dev/null && \"$0\" diff --binary HEAD | sha256sum >/dev/null";
    for (auto _ : state) run("/bin/sh", {"-c", script, git_path()}, root);
}
BENCHMARK(BM_GitStatusAndDiffDigest)->Repetitions(7)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_HostFileTree(benchmark::State& state) {
    const fs::path& root = tree_repo();
    std::string request = tree_request(root);
    for (auto _ : state) {
        auto out = run(kHost.string(), {"--local-repository-view"}, root, request);
        if (out.out.find("\"ready\"") == std::string::npos) std::abort();
    }
}
BENCHMARK(BM_HostFileTree)->Repetitions(7)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_GitLsFiles(benchmark::State& state) {
    const fs::path& root = tree_repo();
    for (auto _ : state) run(git_path(), {"ls-files", "-z"}, root);
}
BENCHMARK(BM_GitLsFiles)->Repetitions(7)->UseRealTime()->Unit(benchmark::kMillisecond);

// One run of the host per iteration over the large checkout, which must answer STATUS.
void time_large_host(benchmark::State& state, const char* flag, const std::string& request, const char* status) {
    const fs::path& root = large_repo();
    const std::string expected = std::string("\"") + status + "\"";
    for (auto _ : state) {
        auto out = run(kHost.string(), {flag}, root, request);
        if (out.out.find(expected) == std::string::npos) std::abort();
    }
}

// One plain git run per iteration over the large checkout.
void time_large_git(benchmark::State& state, std::vector<std::string> args) {
    const fs::path& root = large_repo();
    for (auto _ : state) run(git_path(), args, root);
}

void BM_HostOverviewLarge(benchmark::State& state) {
    time_large_host(state, "--local-repository-view", overview_request(large_repo()), "ready");
}
void BM_HostTopTreeLarge(benchmark::State& state) {
    time_large_host(state, "--local-repository-view", tree_request(large_repo()), "ready");
}
// The plan source of a world it does not match: the whole snapshot is taken, then refused.
void BM_HostSnapshotLarge(benchmark::State& state) {
    time_large_host(state, "--local-plan-source", planning_request(large_repo()), "unavailable");
}
void BM_GitLsFilesLarge(benchmark::State& state) { time_large_git(state, {"ls-files", "-z"}); }
void BM_GitStatusLarge(benchmark::State& state) { time_large_git(state, {"status", "--porcelain=v2", "-z"}); }
void BM_GitLsFilesAndStatusLarge(benchmark::State& state) {
    const fs::path& root = large_repo();
    std::string script = "\"$0\" ls-files -z >/dev/null && \"$0\" status --porcelain=v2 -z >/dev/null";
    for (auto _ : state) run("/bin/sh", {"-c", script, git_path()}, root);
}
BENCHMARK(BM_HostOverviewLarge)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostTopTreeLarge)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostSnapshotLarge)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitLsFilesLarge)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitStatusLarge)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitLsFilesAndStatusLarge)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_median_ratio("snapshot of 20,000 files with 100 changes, host / git status + diff digest",
                                "BM_HostSnapshot", "BM_GitStatusAndDiffDigest", "1.5");
    reporter.print_median_ratio("file tree of a 50,000-file root, host / git ls-files", "BM_HostFileTree",
                                "BM_GitLsFiles", "2");
    reporter.print_median_ratio("overview of 400,000 files, host / git ls-files + git status", "BM_HostOverviewLarge",
                                "BM_GitLsFilesAndStatusLarge", "2");
    reporter.print_median_ratio("top file tree of 400,000 files, host / git ls-files", "BM_HostTopTreeLarge",
                                "BM_GitLsFilesLarge", "2");
    reporter.print_median_ratio("snapshot of 400,000 files, host / git status", "BM_HostSnapshotLarge",
                                "BM_GitStatusLarge", "2");
    const fs::path& large = large_repo();
    // A run's peak is the largest of the process and the children it waited for (git's own).
    std::printf("peak RSS over 400,000 files, git children included (KiB): host overview %ld, top file tree %ld, "
                "snapshot %ld; "
                "git ls-files %ld, git status %ld\n",
                peak_kib(kHost.string(), {"--local-repository-view"}, large, overview_request(large)),
                peak_kib(kHost.string(), {"--local-repository-view"}, large, tree_request(large)),
                peak_kib(kHost.string(), {"--local-plan-source"}, large, planning_request(large)),
                peak_kib(git_path(), {"ls-files", "-z"}, large), peak_kib(git_path(), {"status", "--porcelain=v2", "-z"}, large));
    std::fflush(stdout);
    std::error_code ignored;  // a background git of the setup may still be at work in them
    fs::remove_all(snapshot_repo(), ignored);
    fs::remove_all(tree_repo(), ignored);
    fs::remove_all(large_repo(), ignored);
    benchmark::Shutdown();
    return 0;
}
