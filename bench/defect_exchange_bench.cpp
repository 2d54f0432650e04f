// Handing the agent a 1 MiB "defects.json": the exchange write (each folder level opened
// without following links, a new temporary file created exclusively, written, flushed,
// renamed over the target, the folder flushed) against a bare write + fsync + rename of
// the same bytes in the same folder. Both run in one process; the ratio of their medians
// prints at the end.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "ratio_reporter.hpp"
#include "zorva/defect_resolution/exchange.hpp"

namespace fs = std::filesystem;
namespace dr = zorva::defect_resolution;

namespace {

const std::string kId = "dres_0123456789abcdef0123456789abcdef";

struct World {
    fs::path dir, home;
    std::string content;
    World() {
        std::string pattern = (fs::temp_directory_path() / "zorva-exchange-bench-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
        home = dir / "home";
        fs::create_directories(home / "vorlan-lanes" / kId);
        // JSON-looking text of exactly the cap.
        content.reserve(dr::kDefectsCap);
        while (content.size() + 64 < dr::kDefectsCap) content += R"({"id":"defect-0001","title":"a defect of the review"},)";
        content.append(dr::kDefectsCap - content.size(), ' ');
    }
    ~World() { fs::remove_all(dir); }
};

World& world() {
    static World instance;
    return instance;
}

void BM_BareWriteFsyncRename(benchmark::State& state) {
    World& w = world();
    const fs::path folder = w.home / "vorlan-lanes" / kId;
    const std::string tmp = (folder / ".defects.json.bare.tmp").string(), target = (folder / "defects.json").string();
    for (auto _ : state) {
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) state.SkipWithError("open");
        std::size_t done = 0;
        while (done < w.content.size()) {
            ssize_t n = ::write(fd, w.content.data() + done, w.content.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::fsync(fd);
        ::close(fd);
        if (::rename(tmp.c_str(), target.c_str()) != 0) state.SkipWithError("rename");
    }
}

void BM_ExchangeWriteDefects(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        if (!dr::write_exchange_defects(w.home, kId, w.content)) state.SkipWithError("write failed");
    }
}

BENCHMARK(BM_BareWriteFsyncRename)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_ExchangeWriteDefects)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
    return run_printing_ratios(argc, argv,
                               {{"defects.json write / bare write + fsync + rename", "BM_ExchangeWriteDefects",
                                 "BM_BareWriteFsyncRename", "1.2"}});
}
