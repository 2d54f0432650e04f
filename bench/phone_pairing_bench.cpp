// Sealing project envelopes for 64 phones and 256 running projects (16,384 envelopes, each a
// sealed box and a signature) through the whole seal, against a bare libsodium loop of
// crypto_box_seal and crypto_sign_detached over the same plaintexts. Peak memory is the
// process's resident high-water mark after both.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "zorva/base/runtime.hpp"
#include "zorva/phone_pairing/seal.hpp"
#include "zorva/platform/root_secret/backend.hpp"

namespace {

namespace fs = std::filesystem;
using namespace phone_pairing;

// Sets up phones, project folders and daemon entries, then runs the full seal and a plain
// libsodium loop in turn and compares the medians. World approves the phones, writes the files of
// each project and prepares the plaintext of each project and phone pair. The bare loop finds the
// right phone key from a plaintext's position, so the order in which World adds them matters.
// main() starts libsodium before anything else, because World already makes keys.
constexpr unsigned kPhones = 64, kProjects = 256;
const std::string kDevice = "device_" + std::string(32, 'd');
// The endpoint and TLS flag appear again as text in each config.json below. The file, this value
// and the prepared plaintexts have to agree, or the two sides would encrypt different contents.
const tirzo_daemon::RelayTarget kRelay{"relay.example.test:443", true};
const std::string kDaemonKey = base::base64_encode_padded(std::vector<std::uint8_t>(32, 9));

std::vector<double> g_seal, g_bare;
std::size_t g_envelopes = 0;

// Sorts its own copy; with five samples the result is the third smallest, and an empty list gives
// 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

struct World {
    fs::path root = fs::temp_directory_path() / ("zorva-phone-bench-" + std::to_string(::getpid()));
    base::Runtime runtime;
    std::shared_ptr<PhonePairingState> state;
    std::shared_ptr<tirzo_daemon::TirzoDaemons> daemons = std::make_shared<tirzo_daemon::TirzoDaemons>();
    SealRequest request;
    std::vector<std::array<std::uint8_t, 32>> phone_secrets;
    std::vector<std::string> plaintexts;  // per project and phone, as the seal writes them
    std::vector<PublicKey> phone_keys;
    base::ManualClock clock{1734400000123};

    World() {
        fs::create_directories(root / "secrets");
        state = new_phone_pairing_state(root / "state", platform::make_file_secret_backend(root / "secrets"),
                                        std::string(32, 'c'));
        for (unsigned p = 0; p < kPhones; ++p) {
            PublicKey key{};
            std::array<std::uint8_t, 32> secret{};
            crypto_box_keypair(key.data(), secret.data());
            std::string id = fmt::format("phone_{:032x}", p);
            // The phone is approved under the same id and key that the request then names. A
            // refusal ends the bench, since the full number of envelopes could no longer be
            // reached.
            if (!approve_phone(*state, kDevice, id, key)) std::abort();
            // The request carries the key as base64url text, while phone_keys keeps the raw bytes
            // for crypto_box_seal.
            request.phones.push_back({id, base::base64url_encode_unpadded(key)});
            phone_keys.push_back(key);
            phone_secrets.push_back(secret);
        }
        for (unsigned j = 0; j < kProjects; ++j) {
            // One key names the project's folder, its daemon entry and its place in the request,
            // which ties the three together.
            std::string key = fmt::format("pd_{:032x}", j);
            fs::path daemon = root / "daemons" / key;
            write_file(daemon / "home" / "config.json",
                       R"({"daemon":{"relay":{"enabled":true,"endpoint":"relay.example.test:443","useTls":true}}})");
            // The file ends with a line break, but the plaintext below has the id without it:
            // project 5 is srv-5 in both.
            write_file(daemon / "home" / "server-id", fmt::format("srv-{}\n", j));
            write_file(daemon / "home" / "daemon-keypair.json", R"({"publicKeyB64":")" + kDaemonKey + R"("})");
            tirzo_daemon::DaemonEntry entry;
            entry.clientsDir = daemon / "clients";
            // The number is padded to four digits, so all passwords are 65 characters long and the
            // plaintexts do not vary in size because of them.
            entry.password = base::SecureString(fmt::format("password-of-project-{:04}-{}", j, std::string(40, 'x')));
            entry.listen = "127.0.0.1:4100";
            std::string project_id = fmt::format("Project {:03}", j);
            // Phones form the inner loop, so the plaintext of project j and phone p lies at index
            // j * 64 + p. Project 2 and phone 5 give 133.
            for (unsigned p = 0; p < kPhones; ++p) {
                PhoneEnvelope e;
                e.phoneId = request.phones[p].phoneId;
                e.deviceId = kDevice;
                e.projectId = project_id;
                e.serverId = fmt::format("srv-{}", j);
                e.daemonPublicKeyB64 = kDaemonKey;
                e.relayEndpoint = kRelay.endpoint;
                e.relayUseTls = kRelay.tls;
                // The envelope needs its own password, because the entry is moved into the daemon
                // map once this loop is done.
                e.password = entry.password.clone();
                // The same instant as the manual clock that the seal is given, so the prepared
                // plaintexts carry its issue time.
                e.issuedAt = 1734400000123;
                base::json::Writer w;
                base::json::write_value(w, e);
                plaintexts.push_back(std::move(w).take());
            }
            daemons->daemons.emplace(key, std::move(entry));
            request.projects.push_back(SealProject{std::nullopt, key, project_id});
        }
    }
    ~World() { fs::remove_all(root); }

    // The result holds bare pointers to this World's runtime and clock, so it must not outlive the
    // World.
    SealServices services() {
        SealServices s;
        s.runtime = &runtime;
        s.custody = state;
        // The coroutine lambda captures nothing and reads a constant of this file, so it does not
        // depend on the lambda object staying alive.
        s.device_id = []() -> boost::asio::awaitable<base::Result<std::string, CommandError>> { co_return kDevice; };
        s.daemons = daemons;
        s.relay = [] { return std::optional(kRelay); };
        s.clock = &clock;
        return s;
    }
};

void BM_SealAgainstBareLibsodium(benchmark::State& state) {
    World world;
    // Only the success of this call is used. It comes before the clock starts, and the bare loop
    // signs with a key pair of its own, made below.
    auto identity = get_desktop_identity(*world.state);
    if (!identity) return state.SkipWithError("no identity");
    std::vector<std::uint8_t> secret(crypto_sign_SECRETKEYBYTES), public_key(crypto_sign_PUBLICKEYBYTES);
    crypto_sign_keypair(public_key.data(), secret.data());
    for (auto _ : state) {
        SealServices services = world.services();
        auto start = std::chrono::steady_clock::now();
        auto reply = world.runtime.block_on(seal_phone_envelopes("main", world.request, services));
        g_seal.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        // A seal that skipped pairs would have done less work than the bare loop, so the full
        // 16,384 envelopes and an empty skip list are required.
        if (!reply || reply->envelopes.size() != kPhones * kProjects || !reply->skipped.empty())
            return state.SkipWithError("the seal did not make every envelope");
        g_envelopes = reply->envelopes.size();

        start = std::chrono::steady_clock::now();
        std::size_t made = 0;
        for (std::size_t i = 0; i < world.plaintexts.size(); ++i) {
            const std::string& plain = world.plaintexts[i];
            // A sealed box is longer than its plaintext by a fixed amount, for the one-time public
            // key and the authentication tag. The buffer is allocated anew for each envelope, and
            // that is part of the bare time.
            std::vector<std::uint8_t> sealed(plain.size() + crypto_box_SEALBYTES);
            // The remainder recovers the phone from the position: index 133 gives 133 % 64 = 5.
            crypto_box_seal(sealed.data(), reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                            world.phone_keys[i % kPhones].data());
            unsigned char signature[crypto_sign_BYTES];
            // The signature covers the sealed bytes, not the plaintext. Its length is fixed, so no
            // length is asked for.
            crypto_sign_detached(signature, nullptr, sealed.data(), sealed.size(), secret.data());
            // This is no count: it folds a byte of each signature into a value that is used after
            // the loop, so the compiler cannot drop the work.
            made += signature[0] | 1;
        }
        benchmark::DoNotOptimize(made);
        g_bare.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.counters["ratio"] = median(g_seal) / median(g_bare);
}
// Each iteration runs both sides, so the library's own time is their sum. The ratio comes from the
// separate samples.
BENCHMARK(BM_SealAgainstBareLibsodium)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // A negative result means failure; 0 and 1 both mean that the library is ready.
    if (sodium_init() < 0) return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Linux reports the peak in KiB, so 204,800 prints as 200.0 MiB. The peak covers the whole
    // process, including the plaintexts and files prepared by World.
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // Without samples, as when a filter leaves the benchmark out, nothing is printed.
    if (!g_seal.empty())
        std::printf("seal of %zu envelopes (%u phones x %u projects): median %.1f ms, bare crypto_box_seal + "
                    "crypto_sign_detached %.1f ms, ratio %.3f (target <= 1.2); peak resident memory %.1f MiB\n",
                    g_envelopes, kPhones, kProjects, median(g_seal) * 1e3, median(g_bare) * 1e3,
                    median(g_seal) / median(g_bare), static_cast<double>(usage.ru_maxrss) / 1024.0);
    return 0;
}
