// Product conversations: persisting and loading a conversation record near the store's
// 1 MiB limit against a bare record-store write and read of the same record; and reading
// the source-state view of a 700 KiB state document against nlohmann's DOM parse of it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "ratio_reporter.hpp"
#include "zorva/base/codec.hpp"
#include "zorva/base/digest.hpp"
#include "zorva/conversations/state.hpp"
#include "zorva/conversations/store.hpp"
#include "zorva/platform/root_secret/backend.hpp"

namespace {

namespace fs = std::filesystem;
using namespace conversations;

std::string digest_of(std::string_view text) { return base::digest_text(base::sha256(text)); }

// A state document of about TARGET bytes: drafts with nested evidence and long texts.
std::string state_document(size_t target) {
    std::string drafts;
    // Stops once the drafts alone reach TARGET, so the document is larger than asked by up to one
    // draft and the fields around it.
    for (int i = 0; drafts.size() < target; ++i) {
        if (i) drafts += ',';
        drafts += R"({"attachmentId":"att-)" + std::to_string(i) + R"(","sourceCursor":)" + std::to_string(i + 1) +
                  R"(,"draft":{"title":"Plan )" + std::to_string(i) + R"(","steps":[")" + std::string(400, 's') +
                  R"(",{"n":1.5,"k":[true,null,-3]}]},"draftFingerprint":"sha256:)" + std::string(64, 'd') +
                  R"(","planningEvidence":{"z":"\u00e9\n","a":[1,2,3,{"b":"x"}]},"createdAt":1})";
    }
    // The cursor of 99999 stays above every sourceCursor: a draft is over 464 bytes, so even 760
    // KiB takes fewer than 1,700 of them.
    return R"({"contractVersion":"zorva-product-conversation.v1","conversationRef":"plan-chat-1","repositoryHandleId":"repo_1",)"
           R"("cursor":99999,"revision":1,"settledTurns":[],"draftAttachments":[)" +
           drafts + R"(],"updatedAt":1})";
}

// Built once and returned by reference. main() calls it first to print the size, so no timed loop
// pays for building it.
const std::string& state_700k() {
    static const std::string doc = state_document(700 * 1024);
    return doc;
}

// The folder name depends only on the process id, so two of these alive at once would share a
// folder, and the first to go would delete the other's files. Each benchmark run holds just one,
// for its own length.
struct World {
    fs::path root = fs::temp_directory_path() / ("zorva-conversations-bench-" + std::to_string(::getpid()));
    std::shared_ptr<storage::LocalStore> store;
    ConversationRecord record;
    World() {
        fs::create_directories(root / "secrets");
        store = storage::new_local_store("bench", root / "store", platform::make_file_secret_backend(root / "secrets"));
        // Base64 grows the state by a third; about 760 KiB of state keeps the record under 1 MiB.
        std::string state = state_document(760 * 1024);
        record.contractVersion = std::string(kConversationContract);
        record.conversationRef = "plan-chat-1";
        record.repositoryHandleId = "repo_1";
        record.sourceCursor = 1;
        record.revision = 0;
        // The field takes the JSON as plain base64, and 760 KiB becomes about 1,013 KiB. That
        // leaves under 11 KiB for the other fields; a state of 768 KiB would fill the 1 MiB by
        // itself.
        record.stateCiphertextBase64 =
            base::base64_encode_padded({reinterpret_cast<const uint8_t*>(state.data()), state.size()});
        // The hash covers the JSON text itself, not its base64 form.
        record.stateContentHash = digest_of(state);
        record.draftFingerprint = record.planningEvidenceFingerprint = "sha256:" + std::string(64, 'e');
        record.updatedAt = "2026-01-01T00:00:00.000Z";
    }
    ~World() { fs::remove_all(root); }
};

void BM_PersistAndLoad(benchmark::State& state) {
    World world;
    zorva::plan_worktrees::LocalStoreRecords records(*world.store);
    state.counters["record_bytes"] = double(serialize_conversation_record(world.record).size());
    for (auto _ : state) {
        // Raised before the write, so the first record stored has revision 1 and each round writes
        // a record that differs from the last.
        ++world.record.revision;
        if (!persist_conversation_record(records, "acct-1", "dev-1", world.record)) state.SkipWithError("persist");
        auto loaded = load_conversation_record(records, "acct-1", "dev-1", "plan-chat-1");
        if (!loaded) state.SkipWithError("load");
        benchmark::DoNotOptimize(loaded);
    }
}

void BM_BareWriteAndRead(benchmark::State& state) {
    World world;
    // Serialised once, before the loop, so the baseline does not include that work. The span below
    // only views this string, which therefore has to outlive the loop.
    const std::string text = serialize_conversation_record(world.record);
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    // One key for all rounds, so each read asks for the record just written.
    const std::string key = "product-conversation:" + std::string(64, '0');
    uint64_t revision = 0;
    for (auto _ : state) {
        // Encoding and hashing the bytes happen inside the loop, so they are part of the
        // baseline's time.
        storage::EncryptedStoreRecord record{std::string(storage::kStoreContractVersion), "account", key,
                                             storage::encode_store_ciphertext(bytes), storage::store_content_hash(bytes),
                                             "2026-01-01T00:00:00.000Z", ++revision};
        if (!storage::local_store_write(*world.store, record)) state.SkipWithError("write");
        auto read = storage::local_store_read(*world.store, "account", key);
        if (!read) state.SkipWithError("read");
        benchmark::DoNotOptimize(read);
    }
}

void BM_ParseSourceState(benchmark::State& state) {
    for (auto _ : state) {
        // The view is destroyed at the end of each iteration, so its release is timed, as is that
        // of the temporary DOM in the benchmark below.
        auto view = deserialize_source_state(state_700k());
        if (!view) state.SkipWithError("view");
        benchmark::DoNotOptimize(view);
    }
}

void BM_NlohmannDomParse(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(state_700k()));
}

// Repetitions interleaved at random (see main), ratios of their medians.
BENCHMARK(BM_PersistAndLoad)->Unit(benchmark::kMillisecond)->MinTime(0.3)->Repetitions(11);
// An odd number of repetitions makes the median a measured value, the sixth of 11. Four benchmarks
// with 11 repetitions of about 0.3 s take some 13 s in all.
BENCHMARK(BM_BareWriteAndRead)->Unit(benchmark::kMillisecond)->MinTime(0.3)->Repetitions(11);
BENCHMARK(BM_ParseSourceState)->Unit(benchmark::kMillisecond)->MinTime(0.3)->Repetitions(11);
BENCHMARK(BM_NlohmannDomParse)->Unit(benchmark::kMillisecond)->MinTime(0.3)->Repetitions(11);

}  // namespace

int main(int argc, char** argv) {
    std::printf("state document: %zu bytes\n", state_700k().size());
    // Each row names the benchmark above the line, then the one below it, then the target. The
    // names have to stay equal to those of the registered functions.
    return run_printing_ratios(
        argc, argv,
        {{"persist + load / bare write + read", "BM_PersistAndLoad", "BM_BareWriteAndRead", "1.3"},
         {"source-state view / nlohmann DOM parse", "BM_ParseSourceState", "BM_NlohmannDomParse", "1.5"}},
        true);
}
