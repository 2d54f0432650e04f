#pragma once
// The console reporter every ratio benchmark uses: it keeps each benchmark's figures so that
// main() can print the ratio of two of them measured in the same run.
#include <cstdio>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Real time of a single run, or of the mean when repetitions are asked for.
    std::map<std::string, double> times;
    // Medians of repetitions: real time and CPU time.
    std::map<std::string, double> medians;
    std::map<std::string, double> cpu_medians;

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const std::string& name = run.run_name.function_name;
            if (run.run_type == Run::RT_Iteration || run.aggregate_name == "mean") times[name] = run.GetAdjustedRealTime();
            if (run.aggregate_name == "median") {
                medians[name] = run.GetAdjustedRealTime();
                cpu_medians[name] = run.GetAdjustedCPUTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Prints "WHAT: OURS / BASE" of the medians, with the target when one is given, once
    // both benchmarks have run.
    void print_median_ratio(const char* what, const std::string& ours, const std::string& base,
                            const char* target = nullptr) const {
        auto o = medians.find(ours), b = medians.find(base);
        if (o == medians.end() || b == medians.end()) return;
        if (target) std::printf("%s: %.3f (target <= %s)\n", what, o->second / b->second, target);
        else std::printf("%s: %.3f\n", what, o->second / b->second);
    }
};

// One ratio of medians for run_printing_ratios to print: WHAT, OURS / BASE, against TARGET.
struct MedianRatio {
    const char* what;
    std::string ours;
    std::string base;
    const char* target = nullptr;
};

// benchmark::Initialize with the repetitions of every benchmark interleaved at random, so
// that the drift of a busy or virtual machine hits both sides of a ratio alike.
inline void initialize_interleaved(int argc, char** argv) {
    static std::string interleave = "--benchmark_enable_random_interleaving=true";
    static std::vector<char*> args;
    args.assign(argv, argv + argc);
    args.insert(args.begin() + 1, interleave.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
}

// The whole main() of a benchmark program that only prints ratios of medians; INTERLEAVED
// as initialize_interleaved.
inline int run_printing_ratios(int argc, char** argv, std::initializer_list<MedianRatio> ratios,
                               bool interleaved = false) {
    if (interleaved) initialize_interleaved(argc, argv);
    else benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    for (const MedianRatio& ratio : ratios) reporter.print_median_ratio(ratio.what, ratio.ours, ratio.base, ratio.target);
    return 0;
}
