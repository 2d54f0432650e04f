// ID-token verification as a sign-in does it (key-set parse, key choice, RS256 check and
// claim rules on a 2,048-bit key) against OpenSSL's bare EVP_DigestVerify of the same
// signature with a key already built. Target: at most 1.3 times the bare verify.
#include "zorva/auth/id_token.hpp"
#include "zorva/base/codec.hpp"

#include <benchmark/benchmark.h>

#include "ratio_reporter.hpp"
#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

// Signs one token with a freshly generated RSA key and times its verification, whole and in parts.
// fixture() makes the key, the token and a two-entry key set on first use, and the four benchmarks
// only read them. The full benchmark chooses the key and verifies the token in each iteration,
// while the bare one hands OpenSSL the same signed bytes and the raw signature. main() prints the
// ratio of these two; the remaining pair shows how the full time divides.
constexpr std::int64_t kNow = 1'800'000'000;
// The same string goes into the payload and to the verifier as the expected issuer, so the two
// cannot drift apart.
const std::string kIssuer = "https://id.example/api/vorlan-auth";

std::string b64url(std::string_view bytes) { return base::base64url_encode_unpadded(base::as_bytes(bytes)); }

std::string bn_b64(EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    // With bn null on entry OpenSSL allocates the number, so it has to be freed below. BN_bn2bin
    // writes it big-endian without leading zeros, as a JWK wants it: 256 bytes for a 2,048-bit
    // modulus.
    EVP_PKEY_get_bn_param(key, name, &bn);
    std::string bytes(static_cast<size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
    BN_free(bn);
    return b64url(bytes);
}

struct Fixture {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
    std::string jwks, token, signed_part, signature;

    Fixture() {
        std::string header = R"({"alg":"RS256","kid":"k1","typ":"JWT"})";
        // The times are relative to the fixed kNow that the benchmarks also pass as the current
        // time, so the token stays within its 600 seconds however late the bench runs.
        std::string payload = fmt::format(
            R"({{"iss":"{}","aud":"vorlan-zorva-native","sub":"user-1","sid":"sid-1","iat":{},"exp":{},"auth_time":{},"email":"u@example.com"}})",
            kIssuer, kNow, kNow + 600, kNow - 10);
        // A JWS signature covers the encoded header, the dot and the encoded payload, not the JSON
        // itself. This string is therefore also what the bare benchmark verifies.
        signed_part = b64url(header) + "." + b64url(payload);
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        size_t length = 0;
        EVP_DigestSignInit_ex(ctx, nullptr, "SHA256", nullptr, nullptr, key, nullptr);
        // With a null buffer this call only reports the space a signature needs; the second call
        // writes it. The raw bytes stay in signature for the bare benchmark, and the token carries
        // them in base64url.
        EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size());
        signature.resize(length);
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size());
        EVP_MD_CTX_free(ctx);
        token = signed_part + "." + b64url(signature);
        // Both entries hold the same modulus and exponent and differ only in kid. The wanted k1
        // comes second, so the choice has to be made by kid. Doubled braces are literal ones to
        // fmt, and {0} and {1} are each used twice.
        jwks = fmt::format(
            R"({{"keys":[{{"kty":"RSA","alg":"RS256","use":"sig","kid":"k0","n":"{0}","e":"{1}"}},{{"kty":"RSA","alg":"RS256","use":"sig","kid":"k1","n":"{0}","e":"{1}"}}]}})",
            bn_b64(key, OSSL_PKEY_PARAM_RSA_N), bn_b64(key, OSSL_PKEY_PARAM_RSA_E));
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_VerifyIdToken(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        // The choice stays inside the loop because its cost counts towards the ratio that main()
        // prints.
        auto key = auth::select_jwks_key(base::as_bytes(f.jwks), "k1");
        auto verified = auth::verify_id_token(f.token, *key, kIssuer, std::nullopt, kNow);
        if (!verified) state.SkipWithError("verification failed");
        benchmark::DoNotOptimize(verified);
    }
}

void BM_BareDigestVerify(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        // A context serves one verification, so making and freeing it belongs to the bare cost.
        // The key is the only thing reused between iterations.
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestVerifyInit_ex(ctx, nullptr, "SHA256", nullptr, nullptr, f.key, nullptr);
        int ok = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(f.signature.data()), f.signature.size(),
                                  reinterpret_cast<const unsigned char*>(f.signed_part.data()), f.signed_part.size());
        EVP_MD_CTX_free(ctx);
        // OpenSSL returns 1 for a match, 0 for a mismatch and possibly a negative number for other
        // errors, so a plain truth test would let an error pass.
        if (ok != 1) state.SkipWithError("bare verification failed");
        benchmark::DoNotOptimize(ok);
    }
}

// The two halves of BM_VerifyIdToken, to see where its time goes.
void BM_SelectOnly(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(auth::select_jwks_key(base::as_bytes(f.jwks), "k1"));
}

void BM_VerifyOnly(benchmark::State& state) {
    auto& f = fixture();
    // Chosen once ahead of the loop, which leaves only the token's own verification in the timing.
    auto key = *auth::select_jwks_key(base::as_bytes(f.jwks), "k1");
    for (auto _ : state) benchmark::DoNotOptimize(auth::verify_id_token(f.token, key, kIssuer, std::nullopt, kNow));
}

BENCHMARK(BM_VerifyIdToken)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_BareDigestVerify)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_SelectOnly)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_VerifyOnly)->Unit(benchmark::kMicrosecond)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
    return run_printing_ratios(argc, argv,
                               {{"verify_id_token with its key-set choice / bare EVP_DigestVerify", "BM_VerifyIdToken",
                                 "BM_BareDigestVerify", "1.3"}});
}
