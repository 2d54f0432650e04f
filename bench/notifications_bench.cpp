// Saving a maximal notification metadata document (256 records and 4,096 seen ids, every
// text at its limit) against a bare record-store write of the same bytes. The save reads the
// stored document back, validates both, applies the one-way rules and then writes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "zorva/base/clock.hpp"
#include "zorva/notifications/custody.hpp"
#include "zorva/platform/root_secret/backend.hpp"

namespace {

namespace fs = std::filesystem;
using namespace notifications;

// Saves the largest metadata document and writes a bare record of the same size in turn within one
// benchmark loop, and compares the medians. The World of a run holds the document and a new store,
// and two counters supply the rising revision numbers for the two kinds of write. The samples are
// kept in these two lists, outside the World, so main() can still print them after the store is
// gone.
std::vector<double> g_save, g_bare;

// Takes a copy, so sorting leaves the caller's samples in order. For 20 samples it gives index 10,
// the upper of the two middle values, and for none it gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

Metadata maximal_document() {
    Metadata m;
    m.contractVersion = std::string(kMetadataContractVersion);
    m.revision = 1;
    for (size_t i = 0; i < kCategoryTexts.size(); ++i) m.preferences.categories[static_cast<Category>(i)] = true;
    for (int i = 0; i < 256; ++i) {
        // Quotation marks double in the written text: the largest record there is.
        std::string text(250, '"');
        // Numbers from 1000 to 1255 have four digits each, so every text is 254 characters long
        // and still differs from record to record.
        text += std::to_string(1000 + i);
        Record r;
        r.scope = {text, text, text};
        r.category = Category::ActionableFailure;
        r.source.variant = ReceiptSource{text, text};
        r.delivery = Delivery::Unavailable;
        // The id is computed from the record, so the fields have to be filled first. Account and
        // device are those the save is called with.
        r.id = notification_record_id("acct-1", "dev-1", r);
        m.records.push_back(std::move(r));
    }
    for (int i = 0; i < 4096; ++i) {
        // 64 hex digits and the closing zero byte. The number is padded on the left, so 255
        // becomes 62 zeros and ff, and the ids are distinct and ascending.
        char hex[65];
        std::snprintf(hex, sizeof hex, "%064x", i);
        m.seen.push_back(std::string("sha256:") + hex);
    }
    return m;
}

struct World {
    fs::path root = fs::temp_directory_path() / ("zorva-notifications-bench-" + std::to_string(::getpid()));
    std::shared_ptr<storage::LocalStore> store;
    Metadata doc = maximal_document();
    World() {
        // The secrets folder is made before the backend that is given its path.
        fs::create_directories(root / "secrets");
        store = storage::new_local_store("bench", root / "store", platform::make_file_secret_backend(root / "secrets"));
    }
    ~World() { fs::remove_all(root); }
};

void BM_SaveAgainstBareWrite(benchmark::State& state) {
    // A new World means an empty store, which fits the revision counters starting at 0 below.
    World world;
    const std::string text = serialize_notification_metadata(world.doc);
    // The span only points into text, which has to stay alive and unchanged for the whole loop.
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    const std::string bare_key = "notification-metadata:" + std::string(64, '0');
    uint64_t revision = 0, bare_revision = 0;
    for (auto _ : state) {
        // The request names the revision it builds on and carries the next one, so the first save
        // goes from 0 to 1. It is built before the clock starts.
        SaveRequest request{world.doc, revision};
        request.metadata.revision = revision + 1;
        auto start = std::chrono::steady_clock::now();
        auto saved = save_notification_metadata(*world.store, "acct-1", "dev-1", request, "2026-01-01T00:00:00.000Z");
        g_save.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        // There are two levels to check: the call can fail, or it can succeed and report that
        // nothing was saved.
        if (!saved || !*saved) state.SkipWithError("save refused");
        ++revision;

        // The bare write starts from the bytes too: the record made of them, then written.
        start = std::chrono::steady_clock::now();
        // The bare record has its own key and revision counter, so it does not disturb the
        // revision that the next save builds on.
        auto record = storage::make_store_record("account", bare_key, bytes, ++bare_revision, base::SystemClock::instance());
        auto written = storage::local_store_write(*world.store, record);
        g_bare.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!written) state.SkipWithError("bare write failed");
    }
    state.counters["bytes"] = static_cast<double>(text.size());
    state.counters["ratio"] = median(g_save) / median(g_bare);
}
// One iteration contains both writes, so the time the library reports is their sum; the medians
// taken inside the loop tell them apart.
BENCHMARK(BM_SaveAgainstBareWrite)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // A filter can leave the benchmark out, and then there are no medians to divide.
    if (!g_save.empty())
        std::printf("notification metadata save of %zu bytes: median %.1f ms, bare record-store write %.1f ms, "
                    "ratio %.3f (target <= 1.5)\n",
                    serialize_notification_metadata(maximal_document()).size(), median(g_save) * 1e3,
                    median(g_bare) * 1e3, median(g_save) / median(g_bare));
    return 0;
}
