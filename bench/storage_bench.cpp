// The record store's two costs that users feel, each against the least any store could do
// with the same bytes, in one run:
//   - put + commit of one 1 KiB record into a store of 1,024 records, against a plain
//     write + fsync + rename of a file of the same size as the snapshot (target <= 1.5);
//   - opening that store, against reading the snapshot file and decrypting it with
//     libsodium directly (target <= 1.3).
#include <benchmark/benchmark.h>

#include "ratio_reporter.hpp"
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "zorva/base/digest.hpp"
#include "zorva/base/files.hpp"
#include "zorva/storage/local_store.hpp"

namespace {

constexpr const char* kLabel = "0123456789abcdef0123456789abcdef";

struct Fixture {
    std::filesystem::path dir;
    std::shared_ptr<platform::RootSecretBackend> backend;
    std::shared_ptr<storage::LocalStore> store;
    std::filesystem::path snapshot;
    std::string secret;
    uint64_t revision = 1;

    Fixture() {
        char pattern[] = "/tmp/zorva-storage-bench-XXXXXX";
        dir = ::mkdtemp(pattern);
        backend = platform::make_file_secret_backend(dir / "root-secrets");
        auto root = storage::native_state_root(dir / "state", backend);
        auto state = storage::open_native_state_once(root, kLabel, storage::kLocalStorePurpose);
        if (!state) std::abort();
        // 1,024 records of 1 KiB, committed at once.
        storage::NamespaceManifest manifest;
        std::string content(1024, '\0');
        for (int i = 0; i < 1024; ++i) {
            randombytes_buf(content.data(), content.size());
            std::string key = "record-" + std::to_string(i);
            auto record = storage::make_store_record("account", key, base::as_bytes(content), 1);
            if (!storage::native_state_put(**state, "record:account:" + key, base::as_bytes(storage::write_store_record(record))))
                std::abort();
            manifest.keys.push_back(key);
        }
        if (!storage::native_state_put(**state, "manifest:account",
                                       base::as_bytes(storage::write_namespace_manifest_json(manifest))) ||
            !storage::native_state_commit(**state))
            std::abort();
        store = storage::new_local_store(kLabel, dir / "state", backend);
        snapshot = storage::local_store_state_dir(*store) / storage::snapshot_file_name;
        auto key = backend->read(base::native_state_id(kLabel, storage::kLocalStorePurpose));
        if (!key || !*key) std::abort();
        secret.assign(base::as_text((*key)->view()));
    }
    ~Fixture() { std::filesystem::remove_all(dir); }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_StorePutCommit(benchmark::State& state) {
    Fixture& f = fixture();
    std::string content(1024, '\0');
    for (auto _ : state) {
        randombytes_buf(content.data(), content.size());
        auto record = storage::make_store_record("account", "record-17", base::as_bytes(content), ++f.revision);
        if (!storage::local_store_write(*f.store, record)) state.SkipWithError("write failed");
    }
}

// `sync_folder`: also fsync the folder after the rename, as a durable replace must (and
// as the store's commit does): without it the rename itself may be lost on power failure.
void plain_replace(benchmark::State& state, bool sync_folder) {
    Fixture& f = fixture();
    std::string bytes(std::filesystem::file_size(f.snapshot), '\0');
    randombytes_buf(bytes.data(), bytes.size());
    const auto target = f.dir / "plain.bin";
    const auto temp = f.dir / "plain.bin.tmp";
    for (auto _ : state) {
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0)
            state.SkipWithError("write failed");
        ::close(fd);
        if (::rename(temp.c_str(), target.c_str()) != 0) state.SkipWithError("rename failed");
        if (sync_folder) {
            int folder = ::open(f.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (folder < 0 || ::fsync(folder) != 0) state.SkipWithError("folder fsync failed");
            ::close(folder);
        }
    }
    state.counters["bytes"] = static_cast<double>(bytes.size());
}

void BM_PlainWriteFsyncRename(benchmark::State& state) { plain_replace(state, false); }
void BM_PlainWriteFsyncRenameFsyncFolder(benchmark::State& state) { plain_replace(state, true); }

void BM_StoreOpen(benchmark::State& state) {
    Fixture& f = fixture();
    auto root = storage::native_state_root(f.dir / "state", f.backend);
    for (auto _ : state) {
        auto opened = storage::open_native_state_once(root, kLabel, storage::kLocalStorePurpose);
        if (!opened) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(opened);
    }
}

// The least any reader can do: one read into one buffer, decrypted in place.
void BM_ReadAndDecryptDirect(benchmark::State& state) {
    Fixture& f = fixture();
    constexpr size_t kPrefix = 16 + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
    for (auto _ : state) {
        int fd = ::open(f.snapshot.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) state.SkipWithError("open failed");
        std::vector<unsigned char> bytes(static_cast<size_t>(st.st_size));
        if (::read(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) state.SkipWithError("read failed");
        ::close(fd);
        unsigned long long size = 0;
        if (crypto_aead_xchacha20poly1305_ietf_decrypt(bytes.data() + kPrefix, &size, nullptr, bytes.data() + kPrefix,
                                                       bytes.size() - kPrefix, bytes.data(), 16, bytes.data() + 16,
                                                       reinterpret_cast<const unsigned char*>(f.secret.data())) != 0)
            state.SkipWithError("decrypt failed");
        benchmark::DoNotOptimize(bytes.data());
    }
}

// Repetitions interleaved at random, and ratios of their medians: each side sees the drift
// of a busy or virtual machine alike.
BENCHMARK(BM_StorePutCommit)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(9);
BENCHMARK(BM_PlainWriteFsyncRename)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(9);
BENCHMARK(BM_PlainWriteFsyncRenameFsyncFolder)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(9);
BENCHMARK(BM_StoreOpen)->Unit(benchmark::kMillisecond)->MinTime(0.3)->Repetitions(15);
BENCHMARK(BM_ReadAndDecryptDirect)->Unit(benchmark::kMillisecond)->MinTime(0.3)->Repetitions(15);


}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) return 1;
    std::printf("snapshot: %ju bytes\n", static_cast<uintmax_t>(std::filesystem::file_size(fixture().snapshot)));
    return run_printing_ratios(
        argc, argv,
        {{"put + commit / write + fsync + rename", "BM_StorePutCommit", "BM_PlainWriteFsyncRename", "1.5"},
         {"put + commit / write + fsync + rename + folder fsync", "BM_StorePutCommit",
          "BM_PlainWriteFsyncRenameFsyncFolder", "1.5"},
         {"store open / read + decrypt", "BM_StoreOpen", "BM_ReadAndDecryptDirect", "1.3"}},
        true);
}
