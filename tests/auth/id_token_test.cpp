/*
 * Checks how sign-in verifies an ID token, picks a key from a JWKS text and cleans an e-mail
 * claim. Token tests take claims that pass, change what the case is about, sign the result with
 * the fixture's key and verify it against that key, the expected issuer and a fixed time. Key set
 * tests build JSON text and ask it for one key id. Several limits are tested on both sides, so
 * moving one means changing a pair of tests.
 */
#include "auth_fixture.hpp"
#include "zorva/auth/id_token.hpp"
#include "zorva/base/codec.hpp"

#include "expect_error.hpp"

#include <gtest/gtest.h>

using namespace auth;
using authtest::Claims;
using authtest::signing_key;

namespace {

constexpr std::int64_t kNow = 1'800'000'000;
const std::string kIdTokenIssuer = "https://id.example/api/vorlan-auth";

// Same key pair as mint signs with. The id "k1" has to match the header's kid: a token minted with
// "k2" is refused although its signature is genuine.
IdTokenVerificationKey key() { return {signing_key().exponent(), "k1", signing_key().modulus()}; }

// Baseline that passes: 600 seconds of life, sign-in five seconds before issue, and sub and sid
// left at the fixture's defaults, which the first test reads back as user-1 and sid-1.
Claims good_claims() {
    Claims c;
    c.iss = kIdTokenIssuer;
    c.iat = kNow;
    c.exp = kNow + 600;
    c.auth_time = kNow - 5;
    c.nonce = "n-1";
    return c;
}

// Signs whatever header it is given, so a case with a strange alg or kid fails on the header and
// not on a broken signature.
std::string mint(const Claims& c, std::string header = authtest::rs256_header()) {
    return support::mint_rs256(signing_key(), header, c.json());
}

// A nonce of std::nullopt turns the nonce comparison off; the default equals the one in
// good_claims.
base::Result<VerifiedIdToken, AuthError> verify(const std::string& token, std::optional<std::string_view> nonce = "n-1") {
    return verify_id_token(token, key(), kIdTokenIssuer, nonce, kNow);
}

// The byte 0x81 has its top bit set, so the byte count is the true size: 256 bytes make a 2048-bit
// number. extra has to bring its own leading comma.
std::string jwks_with_n(std::size_t modulus_bytes, std::string extra = "") {
    std::string n = support::b64url(std::string(modulus_bytes, '\x81'));
    return fmt::format(R"({{"keys":[{{"kty":"RSA","alg":"RS256","kid":"k1","n":"{}","e":"AQAB"{}}}]}})", n, extra);
}

base::Result<IdTokenVerificationKey, AuthError> select(const std::string& body, std::string_view kid = "k1") {
    return select_jwks_key(base::as_bytes(body), kid);
}

}  // namespace

TEST(IdToken, GoodTokenVerifies) {
    auto verified = verify(mint(good_claims()));
    ASSERT_TRUE(verified);
    EXPECT_EQ(verified->sub.view(), "user-1");
    EXPECT_EQ(verified->sid.view(), "sid-1");
    EXPECT_EQ(verified->exp, kNow + 600);
}

TEST(IdToken, RefusalsTable) {
    auto with = [](auto change) {
        Claims c = good_claims();
        change(c);
        return mint(c);
    };
    std::string good = mint(good_claims());
    std::string payload = support::b64url(good_claims().json());
    std::string none_token = support::b64url(R"({"alg":"none","kid":"k1"})") + "." + payload + ".";
    std::string none_signed = support::b64url(R"({"alg":"none","kid":"k1"})") + "." + payload + ".AAAA";
    // The public key is no secret, so a verifier that let the header choose HMAC would accept this
    // token. The next one puts such a MAC under an RS256 header, which leaves the refusal to the
    // signature check.
    std::string hs256 = support::mint_hs256(signing_key().public_der(), R"({"alg":"HS256","kid":"k1"})", good_claims().json());
    std::string hs256_as_rs = support::mint_hs256(signing_key().public_der(), authtest::rs256_header(), good_claims().json());
    std::string tampered = good;
    // Flips one bit in the fifth character of the payload segment; header and signature stay as
    // they were, so the signature no longer fits.
    tampered[good.find('.') + 5] ^= 1;

    // No row sets nonce, so each is verified against n-1 and the two nonce rows vary the token
    // instead. Only the expired row expects TokenExpired: its exp equals kNow, so a token is
    // already dead in the second named by exp.
    struct Case {
        const char* name;
        std::string token;
        AuthError expected;
        std::optional<std::string_view> nonce = "n-1";
    } cases[] = {
        {"four segments", good + ".x", AuthError::TokenInvalid},
        {"empty signature", good.substr(0, good.rfind('.') + 1), AuthError::TokenInvalid},
        {"alg none without signature", none_token, AuthError::TokenInvalid},
        {"alg none with signature", none_signed, AuthError::TokenInvalid},
        {"HS256 with the public key as secret", hs256, AuthError::TokenInvalid},
        {"HMAC signature under an RS256 header", hs256_as_rs, AuthError::TokenInvalid},
        {"alg in other case", mint(good_claims(), R"({"alg":"rs256","kid":"k1"})"), AuthError::TokenInvalid},
        {"unknown kid", mint(good_claims(), authtest::rs256_header("k2")), AuthError::TokenInvalid},
        {"tampered payload", tampered, AuthError::TokenInvalid},
        {"wrong audience", with([](Claims& c) { c.aud = "\"someone-else\""; }), AuthError::TokenInvalid},
        {"two audiences", with([](Claims& c) { c.aud = R"(["vorlan-zorva-native","x"])"; }), AuthError::TokenInvalid},
        {"empty audience list", with([](Claims& c) { c.aud = "[]"; }), AuthError::TokenInvalid},
        {"audience number", with([](Claims& c) { c.aud = "5"; }), AuthError::TokenInvalid},
        {"issuer differs in case", with([](Claims& c) { c.iss = "https://ID.example/api/vorlan-auth"; }), AuthError::TokenInvalid},
        {"issuer with trailing slash", with([](Claims& c) { c.iss = kIdTokenIssuer + "/"; }), AuthError::TokenInvalid},
        {"iat now+61", with([](Claims& c) { c.iat = kNow + 61; c.exp = kNow + 600; c.auth_time = kNow; }), AuthError::TokenInvalid},
        {"exp-iat 901", with([](Claims& c) { c.exp = c.iat + 901; }), AuthError::TokenInvalid},
        {"exp equals iat", with([](Claims& c) { c.exp = c.iat; }), AuthError::TokenInvalid},
        {"auth_time after iat", with([](Claims& c) { c.auth_time = c.iat + 1; }), AuthError::TokenInvalid},
        {"blank sid", with([](Claims& c) { c.sid = "  "; }), AuthError::TokenInvalid},
        {"blank sub", with([](Claims& c) { c.sub = ""; }), AuthError::TokenInvalid},
        {"expired", with([](Claims& c) { c.iat = kNow - 600; c.exp = kNow; c.auth_time = kNow - 700; }), AuthError::TokenExpired},
        {"nonce missing", with([](Claims& c) { c.nonce.reset(); }), AuthError::TokenInvalid},
        {"nonce differs", with([](Claims& c) { c.nonce = "n-2"; }), AuthError::TokenInvalid},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(verify(c.token, c.nonce)), c.expected) << c.name;
}

TEST(IdToken, TimeBoundsThatPass) {
    auto ok = [](auto change) {
        Claims c = good_claims();
        change(c);
        return verify(mint(c)).has_value();
    };
    EXPECT_TRUE(ok([](Claims& c) { c.iat = kNow + 60; c.exp = kNow + 600; c.auth_time = kNow; }));
    EXPECT_TRUE(ok([](Claims& c) { c.exp = c.iat + 900; }));
    // Three edges at once: exp is one second away, the lifetime is 899 + 1 = 900, the longest
    // allowed, and auth_time equals iat.
    EXPECT_TRUE(ok([](Claims& c) { c.iat = kNow - 899; c.exp = kNow + 1; c.auth_time = c.iat; }));
    EXPECT_TRUE(ok([](Claims& c) { c.aud = R"(["vorlan-zorva-native"])"; }));
    // Without an expected nonce, any nonce passes.
    Claims c = good_claims();
    c.nonce = "whatever";
    EXPECT_TRUE(verify(mint(c), std::nullopt));
}

TEST(IdToken, MissingSidIsUnreadable) {
    // Written by hand to leave sid out. The nonce is absent too, so verify gets std::nullopt and
    // the missing sid is the only reason left to refuse.
    std::string payload = fmt::format(R"({{"iss":"{}","aud":"vorlan-zorva-native","sub":"u","iat":{},"exp":{},"auth_time":{}}})",
                                      kIdTokenIssuer, kNow, kNow + 60, kNow);
    EXPECT_EQ(verify(support::mint_rs256(signing_key(), authtest::rs256_header(), payload), std::nullopt).error(),
              AuthError::TokenInvalid);
}

// The call gets no verification key, so the id it returns is unproven and good only for choosing a
// key to verify with.
TEST(IdToken, KeyIdComesOnlyFromAnRs256Header) {
    EXPECT_EQ(id_token_key_id(mint(good_claims())), "k1");
    EXPECT_FALSE(id_token_key_id(mint(good_claims(), R"({"alg":"none","kid":"k1"})")));
    EXPECT_FALSE(id_token_key_id(mint(good_claims(), R"({"alg":"RS256","kid":" "})")));
}

// Both ends are inclusive: 256 to 1024 bytes, or 2048 to 8192 bits.
TEST(Jwks, ModulusSizes) {
    EXPECT_EQ(error_of(select(jwks_with_n(255))), AuthError::TokenInvalid);
    EXPECT_TRUE(select(jwks_with_n(256)));
    EXPECT_TRUE(select(jwks_with_n(1024)));
    EXPECT_EQ(error_of(select(jwks_with_n(1025))), AuthError::TokenInvalid);
}

TEST(Jwks, KeySetRefusals) {
    std::string n = signing_key().modulus();
    auto key_json = [&](std::string kid, std::string extra = R"("alg":"RS256","kty":"RSA")") {
        return fmt::format(R"({{{},"kid":"{}","n":"{}","e":"AQAB"}})", extra, kid, n);
    };
    std::string many = R"({"keys":[)";
    for (int i = 0; i < 33; ++i) many += (i ? "," : "") + key_json("k" + std::to_string(i + 10));
    many += "]}";
    // One bad key spoils the whole set: in the row with a second key lacking alg, k1 itself is
    // well formed and is still refused.
    struct Case {
        const char* name;
        std::string body;
    } cases[] = {
        {"empty body", ""},
        {"no keys", R"({"keys":[]})"},
        {"33 keys", many},
        {"two keys with the kid", "{\"keys\":[" + key_json("k1") + "," + key_json("k1") + "]}"},
        {"another key without alg", "{\"keys\":[" + key_json("k1") + "," + key_json("k2", R"("kty":"RSA")") + "]}"},
        {"no such kid", "{\"keys\":[" + key_json("k2") + "]}"},
        {"use enc", jwks_with_n(256, R"(,"use":"enc")")},
        {"kty EC", "{\"keys\":[" + key_json("k1", R"("alg":"RS256","kty":"EC")") + "]}"},
        {"alg RS512", "{\"keys\":[" + key_json("k1", R"("alg":"RS512","kty":"RSA")") + "]}"},
        {"trailing garbage", jwks_with_n(256) + "x"},
        {"repeated member", R"({"keys":[],"keys":[]})"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(select(c.body)), AuthError::TokenInvalid) << c.name;
    EXPECT_TRUE(select(jwks_with_n(256, R"(,"use":"sig")")));
    EXPECT_EQ(error_of(select(jwks_with_n(256), " ")), AuthError::TokenInvalid);
}

TEST(Email, Normalisation) {
    EXPECT_EQ(normalize_email_claim("  a@b.example "), "a@b.example");
    EXPECT_EQ(normalize_email_claim("no-at-sign"), std::nullopt);
    EXPECT_EQ(normalize_email_claim("a\t@b"), std::nullopt);
    // These two bytes are U+0085 in UTF-8, a control character that a test for bytes below 0x20
    // would miss.
    EXPECT_EQ(normalize_email_claim("a\xc2\x85@b"), std::nullopt);
    // 319 + 2 gives 321 bytes, one too many; the next line's 318 + 2 = 320 is the longest
    // accepted.
    EXPECT_EQ(normalize_email_claim(std::string(319, 'a') + "@b"), std::nullopt);
    EXPECT_EQ(normalize_email_claim(std::string(318, 'a') + "@b").value().size(), 320u);
    std::string body = R"({"sub":"user-1","email":" x@y "})";
    // The address counts only when the reply's sub equals the expected subject; user-2 gets
    // nothing from the same body.
    EXPECT_EQ(userinfo_email(base::as_bytes(body), "user-1"), "x@y");
    EXPECT_EQ(userinfo_email(base::as_bytes(body), "user-2"), std::nullopt);
}
