// A small stand-in for libFuzzer's driver: replays every file of a seed folder, then
// runs a fixed number of random mutations of those seeds through the same entry point.
// The fuzz targets keep libFuzzer's entry signature so they run under it unchanged
// where a compiler that builds this code with coverage instrumentation is available.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<Bytes> read_seeds(const std::filesystem::path& dir) {
    std::vector<Bytes> seeds;
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
        if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (seeds.empty()) seeds.emplace_back();
    return seeds;
}

// Tokens that matter to text formats: quotes, brackets, escapes, separators, odd bytes.
const char* const kTokens[] = {"\"", "{", "}", "[", "]", ":", ",", "\\", "\\u", "\\ud800", "%",
                               "%2F", "://", "/", "?", "#", "@", "0", "-", "1e999", ".", "e",
                               "true", "null", "\xff", "\xc3\xa9", "\xe2\x80\xa8", "\x00", "[::1]"};

void mutate(Bytes& data, const std::vector<Bytes>& seeds, std::mt19937_64& rng) {
    auto pick = [&](size_t n) { return n == 0 ? size_t{0} : size_t(rng() % n); };
    int rounds = 1 + int(rng() % 4);
    for (int r = 0; r < rounds; ++r) {
        switch (rng() % 7) {
            case 0:  // flip a bit
                if (!data.empty()) data[pick(data.size())] ^= uint8_t(1u << (rng() % 8));
                break;
            case 1:  // set a random byte
                if (!data.empty()) data[pick(data.size())] = uint8_t(rng());
                break;
            case 2: {  // erase a range
                if (data.empty()) break;
                size_t at = pick(data.size());
                size_t len = 1 + pick(std::min<size_t>(16, data.size() - at));
                data.erase(data.begin() + long(at), data.begin() + long(at + len));
                break;
            }
            case 3: {  // insert a token
                const char* token = kTokens[pick(std::size(kTokens))];
                size_t len = token[0] == 0 ? 1 : std::strlen(token);
                data.insert(data.begin() + long(pick(data.size() + 1)), token, token + len);
                break;
            }
            case 4: {  // duplicate a range
                if (data.empty() || data.size() > 1 << 16) break;
                size_t at = pick(data.size());
                size_t len = 1 + pick(std::min<size_t>(64, data.size() - at));
                Bytes piece(data.begin() + long(at), data.begin() + long(at + len));
                data.insert(data.begin() + long(pick(data.size() + 1)), piece.begin(), piece.end());
                break;
            }
            case 5: {  // splice with another seed
                const Bytes& other = seeds[pick(seeds.size())];
                if (other.empty()) break;
                size_t from = pick(other.size());
                data.resize(pick(data.size() + 1));
                data.insert(data.end(), other.begin() + long(from), other.end());
                break;
            }
            case 6:  // truncate
                data.resize(pick(data.size() + 1));
                break;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    long iterations = 10000;
    uint64_t seed = 0x5eed;
    std::vector<std::filesystem::path> dirs;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.starts_with("--iterations=")) iterations = std::atol(arg.c_str() + 13);
        else if (arg.starts_with("--seed=")) seed = std::strtoull(arg.c_str() + 7, nullptr, 0);
        else dirs.emplace_back(arg);
    }
    std::vector<Bytes> seeds;
    for (const auto& dir : dirs) {
        auto more = read_seeds(dir);
        seeds.insert(seeds.end(), more.begin(), more.end());
    }
    if (seeds.empty()) seeds.emplace_back();
    for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());

    std::mt19937_64 rng(seed);
    for (long i = 0; i < iterations; ++i) {
        Bytes data = seeds[size_t(rng() % seeds.size())];
        mutate(data, seeds, rng);
        LLVMFuzzerTestOneInput(data.data(), data.size());
    }
    std::printf("fuzz: %zu seeds replayed, %ld mutations run, no crash\n", seeds.size(), iterations);
    return 0;
}
