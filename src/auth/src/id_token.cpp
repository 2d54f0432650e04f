/*
 * Checks RS256-signed ID tokens and picks the public key they need from a JWKS document.
 * id_token_key_id reads the key id from a token's header, select_jwks_key finds that key in a key
 * set, and verify_id_token checks the signature before it reads the claims. RSA verifiers built
 * from key texts are shared through one mutex-guarded cache, which hands out copies. The email
 * readers stand apart: they take an address from a token or a userinfo body and check no
 * signature.
 */
#include "zorva/auth/id_token.hpp"

#include "zorva/base/codec.hpp"
#include "zorva/base/json_wipe.hpp"
#include "zorva/base/text.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <array>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

namespace auth {
namespace json = base::json;

namespace {

bool is_blank(std::string_view text) { return base::trim_white_space(text).empty(); }

// Decoded bytes that are wiped when they go.
struct WipedBytes {
    base::Bytes bytes;
    // Declaring the destructor suppresses the implicit move, so handing one of these into an
    // optional copies the bytes and the temporary wipes its own copy.
    ~WipedBytes() { base::wipe(bytes); }
};

// Token segments are decoded with the table reader: the JSON lexer reads the same bytes with
// data-dependent branches right after, so a constant-time decode would hide nothing.
std::optional<WipedBytes> decode_segment(std::string_view segment) {
    auto bytes = base::base64url_decode_unpadded_public(segment);
    if (!bytes) return std::nullopt;
    return WipedBytes{std::move(*bytes)};
}

struct ParsedJson {
    json::Value value;
    ~ParsedJson() { json::wipe_document(value); }
};

std::optional<ParsedJson> parse_segment_json(std::string_view segment) {
    auto bytes = decode_segment(segment);
    if (!bytes) return std::nullopt;
    auto value = json::parse(base::as_text(bytes->bytes));
    if (!value) return std::nullopt;
    return ParsedJson{std::move(*value)};
}

// The token's and the key set's members beyond these are the issuer's own.
constexpr json::RecordPolicy kSkipUnknown{.unknown_fields = json::UnknownFields::Ignore};

struct IdTokenHeader {
    std::string alg;
    std::string kid;
};

// The unnamed pointer carries no data; its type alone selects this overload.
constexpr auto json_record(const IdTokenHeader*) {
    using R = IdTokenHeader;
    return json::record<R>("struct IdTokenHeader", json::field("alg", &R::alg), json::field("kid", &R::kid))
        .with(kSkipUnknown);
}

// One string, or an array of strings; nothing else.
using AudienceClaim = std::variant<std::string, std::vector<std::string>>;

// Fills the variant according to the JSON type it finds. An array is gathered in a local list
// first, so one non-string element fails the read and leaves out untouched. An empty array is read
// without error here and refused later by audience_is_native_client.
json::Status read_audience(const json::Value& v, AudienceClaim& out) {
    if (v.is_string()) {
        out = v.as_string();
        return {};
    }
    if (v.is_array()) {
        std::vector<std::string> list;
        for (const auto& element : v.as_array()) {
            if (!element.is_string()) return base::fail(std::string("data did not match any variant of untagged enum AudienceClaim"));
            list.push_back(element.as_string());
        }
        out = std::move(list);
        return {};
    }
    return base::fail(std::string("data did not match any variant of untagged enum AudienceClaim"));
}

struct IdTokenClaims {
    AudienceClaim aud;
    std::int64_t auth_time = 0;
    std::int64_t exp = 0;
    std::int64_t iat = 0;
    std::string iss;
    std::optional<std::string> nonce;
    std::string sid;
    std::string sub;
    // The plain strings are wiped here; verify_id_token has put sid and sub into secure strings
    // before this runs.
    ~IdTokenClaims() {
        base::wipe(sid);
        base::wipe(sub);
        if (nonce) base::wipe(*nonce);
    }
};

// Only read: the claims come from the issuer's token.
constexpr auto json_record(const IdTokenClaims*) {
    using R = IdTokenClaims;
    return json::record<R>("struct IdTokenClaims", json::field("aud", &R::aud, json::read_by(read_audience)),
                           json::field("auth_time", &R::auth_time), json::field("exp", &R::exp),
                           json::field("iat", &R::iat), json::field("iss", &R::iss), json::field("nonce", &R::nonce),
                           json::field("sid", &R::sid), json::field("sub", &R::sub))
        .with(kSkipUnknown);
}

struct JwksKey {
    std::string alg;
    std::string kid;
    std::string e;
    std::string kty;
    std::string n;
    std::optional<std::string> use;
};

constexpr auto json_record(const JwksKey*) {
    using R = JwksKey;
    return json::record<R>("struct JwksKey", json::field("alg", &R::alg), json::field("kid", &R::kid),
                           json::field("e", &R::e), json::field("kty", &R::kty), json::field("n", &R::n),
                           json::field("use", &R::use))
        .with(kSkipUnknown);
}

struct JwksDocument {
    std::vector<JwksKey> keys;
};

constexpr auto json_record(const JwksDocument*) {
    return json::record<JwksDocument>("struct JwksDocument", json::field("keys", &JwksDocument::keys))
        .with(kSkipUnknown);
}

struct EmailClaim {
    std::optional<std::string> email;
};

constexpr auto json_record(const EmailClaim*) {
    return json::record<EmailClaim>("struct EmailClaim", json::field("email", &EmailClaim::email)).with(kSkipUnknown);
}

// The audience must be this client alone: a bare string equal to the id, or a list with that one
// entry. A list that names the client and a second audience is refused.
bool audience_is_native_client(const AudienceClaim& aud) {
    constexpr std::string_view kClient = "vorlan-zorva-native";
    if (const auto* one = std::get_if<std::string>(&aud)) return *one == kClient;
    const auto& list = std::get<std::vector<std::string>>(aud);
    return list.size() == 1 && list[0] == kClient;
}

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Builds an OpenSSL public key from big-endian modulus and exponent bytes. The condition chain
// stops at the first step that fails, and the frees below accept null, so one exit path serves
// success and failure. The result is null on failure.
PkeyPtr rsa_public_key(std::span<const uint8_t> modulus, std::span<const uint8_t> exponent) {
    BIGNUM* n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
    BIGNUM* e = BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr);
    OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    EVP_PKEY_CTX* ctx = nullptr;
    EVP_PKEY* key = nullptr;
    if (n && e && builder && OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_N, n) &&
        OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_E, e) && (params = OSSL_PARAM_BLD_to_param(builder)) &&
        (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) && EVP_PKEY_fromdata_init(ctx) == 1) {
        if (EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) key = nullptr;
    }
    // The parameter builder keeps pointers to n and e until OSSL_PARAM_BLD_to_param has copied
    // them, so the numbers may be freed only after that call.
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(builder);
    BN_free(n);
    BN_free(e);
    return PkeyPtr(key);
}

struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// SHA-256, fetched from the provider once instead of by name on every verification.
const EVP_MD* sha256() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

// A verification context of one key set up for RS256 (PKCS #1 v1.5 padding, SHA-256
// DigestInfo); each verification works on a copy of it. Nothing when the key is not an RSA
// key of 2,048 to 8,192 bits.
PkeyCtxPtr rs256_verifier(EVP_PKEY* key) {
    const int bits = EVP_PKEY_get_bits(key);
    // The upper bound matches the 1,024-byte signature buffer in verify_id_token, as 8,192 bits
    // are 1,024 bytes. A missing digest is refused here, so once a verifier exists rs256_verify
    // can count on sha256() too.
    if (bits < 2048 || bits > 8192 || !sha256()) return nullptr;
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), sha256()) != 1)
        return nullptr;
    return ctx;
}

// Verifiers built from key-set texts, kept so that verifying again with a known key does
// not import it, set up its arithmetic and fetch its algorithms afresh (together more than
// the RSA operation itself costs). Keys are public; a handful of entries covers an
// issuer's rotation.
class VerifierCache {
public:
    // Compares the base64url texts, so a hit needs no decoding. The caller gets a duplicate that
    // it can use after the lock is released. Null means a miss or a failed duplicate; verifier_for
    // builds the key afresh in both cases.
    PkeyCtxPtr find(std::string_view modulus, std::string_view exponent) {
        std::lock_guard lock(mutex_);
        for (auto& entry : entries_)
            if (entry.modulus == modulus && entry.exponent == exponent)
                return PkeyCtxPtr(EVP_PKEY_CTX_dup(entry.verifier.get()));
        return nullptr;
    }
    // Takes ownership of the verifier and returns a copy for the caller, null if copying fails.
    // The lock is not held between find and add, so two threads can add the same key; find then
    // returns the earlier entry.
    PkeyCtxPtr add(std::string_view modulus, std::string_view exponent, PkeyCtxPtr verifier) {
        std::lock_guard lock(mutex_);
        // Entries stand in order of insertion, so the front one is the oldest added, however
        // recently it was used: with eight held, a ninth pushes out the first.
        if (entries_.size() >= kEntries) entries_.erase(entries_.begin());
        // Copied before the move below, which leaves verifier null.
        PkeyCtxPtr copy(EVP_PKEY_CTX_dup(verifier.get()));
        entries_.push_back(Entry{std::string(modulus), std::string(exponent), std::move(verifier)});
        return copy;
    }

private:
    static constexpr std::size_t kEntries = 8;
    struct Entry {
        std::string modulus, exponent;
        PkeyCtxPtr verifier;
    };
    std::mutex mutex_;
    std::vector<Entry> entries_;
};

VerifierCache& verifier_cache() {
    static VerifierCache cache;
    return cache;
}

// Looks the key up by its texts and, on a miss, decodes, imports and caches it. A key that fails a
// step is not stored, so it is tried from the start next time.
base::Result<PkeyCtxPtr, AuthError> verifier_for(const IdTokenVerificationKey& key) {
    if (auto cached = verifier_cache().find(key.modulus, key.exponent)) return cached;
    auto modulus = base::base64url_decode_unpadded_public(key.modulus);
    auto exponent = base::base64url_decode_unpadded_public(key.exponent);
    if (!modulus || !exponent || modulus->empty() || exponent->empty()) return base::fail(AuthError::TokenInvalid);
    PkeyPtr pkey = rsa_public_key(*modulus, *exponent);
    if (!pkey) return base::fail(AuthError::TokenInvalid);
    // The verifier holds its own reference to the key, so pkey may be released on return while the
    // cached entry lives on.
    PkeyCtxPtr verifier = rs256_verifier(pkey.get());
    if (!verifier) return base::fail(AuthError::TokenInvalid);
    PkeyCtxPtr copy = verifier_cache().add(key.modulus, key.exponent, std::move(verifier));
    if (!copy) return base::fail(AuthError::TokenInvalid);
    return copy;
}

bool rs256_verify(EVP_PKEY_CTX* verifier, std::string_view signed_part, std::span<const uint8_t> signature) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    if (EVP_Digest(signed_part.data(), signed_part.size(), digest, &digest_size, sha256(), nullptr) != 1) return false;
    // OpenSSL returns 0 for a mismatch and a negative number for other errors, so exactly 1 is
    // required.
    return EVP_PKEY_verify(verifier, signature.data(), signature.size(), digest, digest_size) == 1;
}

}  // namespace

void write_verification_key(json::Writer& writer, const IdTokenVerificationKey& key) {
    json::write_record(writer, key);
}

// Splits at exactly two dots into views of token, whose text must outlive the result. In
// "aa.bbb.c" the dots are at 2 and 6, which gives substr(0, 2) as header, substr(3, 3) as payload
// and substr(7) as signature. An empty part is refused.
base::Result<JwtSegments, AuthError> split_compact_jwt(std::string_view token) {
    auto first = token.find('.');
    if (first == std::string_view::npos) return base::fail(AuthError::TokenInvalid);
    auto second = token.find('.', first + 1);
    if (second == std::string_view::npos) return base::fail(AuthError::TokenInvalid);
    if (token.find('.', second + 1) != std::string_view::npos) return base::fail(AuthError::TokenInvalid);
    JwtSegments out{token.substr(0, first), token.substr(first + 1, second - first - 1), token.substr(second + 1)};
    if (out.header.empty() || out.payload.empty() || out.signature.empty()) return base::fail(AuthError::TokenInvalid);
    return out;
}

namespace {

base::Result<IdTokenHeader, AuthError> decode_id_token_header(std::string_view segment) {
    auto parsed = parse_segment_json(segment);
    if (!parsed) return base::fail(AuthError::TokenInvalid);
    auto header = json::decode<IdTokenHeader>(parsed->value);
    if (!header) return base::fail(AuthError::TokenInvalid);
    return std::move(*header);
}

}  // namespace

// The signature is not checked here, so the id serves to choose a key and proves nothing about the
// token.
base::Result<std::string, AuthError> id_token_key_id(std::string_view token) {
    JwtSegments segments = TRY(split_compact_jwt(token));
    IdTokenHeader header = TRY(decode_id_token_header(segments.header));
    if (header.alg != "RS256" || is_blank(header.kid)) return base::fail(AuthError::TokenInvalid);
    return header.kid;
}

base::Result<IdTokenVerificationKey, AuthError> select_jwks_key(std::span<const uint8_t> body, std::string_view kid) {
    if (body.empty() || body.size() > kMaxJwksBytes || is_blank(kid)) return base::fail(AuthError::TokenInvalid);
    auto document = json::parse_as<JwksDocument>(base::as_text(body));
    if (!document) return base::fail(AuthError::TokenInvalid);
    auto& keys = document->keys;
    if (keys.empty() || keys.size() > kMaxJwksKeys) return base::fail(AuthError::TokenInvalid);
    JwksKey* match = nullptr;
    // The scan goes on after a match, so that two keys with the same kid are refused instead of
    // the first one winning.
    for (auto& key : keys) {
        if (key.kid != kid) continue;
        if (match) return base::fail(AuthError::TokenInvalid);
        match = &key;
    }
    if (!match) return base::fail(AuthError::TokenInvalid);
    // These checks apply to the matching key alone, so they do not reject a set for holding keys
    // of other kinds beside it. An absent use is accepted.
    if (match->alg != "RS256" || match->kty != "RSA" || (match->use && *match->use != "sig") || match->n.empty() ||
        match->e.empty())
        return base::fail(AuthError::TokenInvalid);
    // Only the decoded sizes matter here (a text decoding to more than fits is refused);
    // the bytes are public and land on the stack.
    std::array<uint8_t, 1024> n;
    // Five bytes hold an exponent of up to 40 bits; the common 65537 takes three.
    std::array<uint8_t, 5> e;
    auto n_size = base::base64url_decode_unpadded_public_into(match->n, n);
    auto e_size = base::base64url_decode_unpadded_public_into(match->e, e);
    // 256 bytes are 2,048 bits. Leading zero bytes count here, so rs256_verifier measures the bits
    // of the imported number again.
    if (!n_size || *n_size < 256) return base::fail(AuthError::TokenInvalid);
    if (!e_size || *e_size == 0) return base::fail(AuthError::TokenInvalid);
    return IdTokenVerificationKey{std::move(match->e), std::move(match->kid), std::move(match->n)};
}

base::Result<VerifiedIdToken, AuthError> verify_id_token(std::string_view token, const IdTokenVerificationKey& key,
                                                         std::string_view issuer,
                                                         std::optional<std::string_view> expected_nonce,
                                                         std::int64_t now) {
    JwtSegments segments = TRY(split_compact_jwt(token));
    IdTokenHeader header = TRY(decode_id_token_header(segments.header));
    if (header.alg != "RS256") return base::fail(AuthError::TokenInvalid);
    // The key must be the one the header names, so a key chosen for another token is refused
    // before the RSA work.
    if (is_blank(header.kid) || header.kid != key.key_id) return base::fail(AuthError::TokenInvalid);

    // Signatures are as long as the modulus, at most 8,192 bits; a longer one cannot verify.
    std::array<uint8_t, 1024> signature;
    auto signature_size = base::base64url_decode_unpadded_public_into(segments.signature, signature);
    if (!signature_size) return base::fail(AuthError::TokenInvalid);
    PkeyCtxPtr verifier = TRY(verifier_for(key));
    // The signature covers the encoded header, the dot and the encoded payload, so the text is cut
    // from the token itself. For "aa.bbb.c" that is 2 + 1 + 3 = 6 characters, "aa.bbb".
    std::string_view signed_part = token.substr(0, segments.header.size() + 1 + segments.payload.size());
    if (!rs256_verify(verifier.get(), signed_part, std::span(signature).first(*signature_size)))
        return base::fail(AuthError::TokenInvalid);

    // The payload is parsed only after the signature has held.
    auto parsed = parse_segment_json(segments.payload);
    if (!parsed) return base::fail(AuthError::TokenInvalid);
    IdTokenClaims claims;
    if (!json::read(parsed->value, claims)) return base::fail(AuthError::TokenInvalid);

    if (claims.iss != issuer) return base::fail(AuthError::TokenInvalid);
    if (!audience_is_native_client(claims.aud)) return base::fail(AuthError::TokenInvalid);
    if (is_blank(claims.sub) || is_blank(claims.sid)) return base::fail(AuthError::TokenInvalid);
    // now + 60 and exp - iat are formed without overflow.
    bool iat_ok = now > INT64_MAX - 60 || claims.iat <= now + 60;
    // Requires auth_time <= iat < exp, with iat at most 60 seconds ahead of now: at now = 1000 an
    // iat of 1060 passes and 1061 does not. When now is within 60 of the largest value, no iat can
    // exceed the limit, so the sum is skipped.
    if (!iat_ok || claims.auth_time > claims.iat || claims.iat >= claims.exp) return base::fail(AuthError::TokenInvalid);
    // The lifetime is at most 900 seconds: iat 1000 with exp 1900 passes, exp 1901 does not. A
    // very negative iat with a large exp would overflow 64 bits, hence the 128-bit subtraction;
    // the result is positive because iat < exp holds by now.
    if (static_cast<unsigned __int128>(static_cast<__int128>(claims.exp) - claims.iat) > 900)
        return base::fail(AuthError::TokenInvalid);
    // Signature, issuer, audience and time order have passed by now, so TokenExpired means a
    // genuine token that came too late. The nonce is compared afterwards, so an expired token with
    // a wrong nonce is reported as expired. now equal to exp already counts as expired.
    if (now >= claims.exp) return base::fail(AuthError::TokenExpired);
    // Without an expected nonce the claim is not looked at; with one, a token that lacks the claim
    // fails just as a differing one does.
    if (expected_nonce && (!claims.nonce || *claims.nonce != *expected_nonce)) return base::fail(AuthError::TokenInvalid);

    return VerifiedIdToken{base::SecureString(claims.sid), base::SecureString(claims.sub), claims.auth_time, claims.exp};
}

std::optional<std::string> normalize_email_claim(std::string_view text) {
    std::string_view trimmed = base::trim_white_space(text);
    // The limit of 320 counts bytes, after trimming. An '@' at any place is enough, so this is a
    // plausibility check and not a check of address syntax.
    if (trimmed.empty() || trimmed.size() > 320 || trimmed.find('@') == std::string_view::npos) return std::nullopt;
    if (!base::is_valid_utf8(trimmed)) return std::nullopt;
    // Refuses control characters, including DEL and the range 0x80 to 0x9F. The loop reads code
    // points, which is why the encoding is checked first.
    for (char32_t c : base::Scalars(trimmed))
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return std::nullopt;
    return std::string(trimmed);
}

// Checks no signature, issuer or expiry, so the caller must have verified the token before relying
// on the address. A malformed token and a missing email both give nullopt.
std::optional<std::string> id_token_email(std::string_view token) {
    auto segments = split_compact_jwt(token);
    if (!segments) return std::nullopt;
    auto parsed = parse_segment_json(segments->payload);
    if (!parsed) return std::nullopt;
    EmailClaim claim;
    auto status = json::read(parsed->value, claim);
    if (!status || !claim.email) return std::nullopt;
    return normalize_email_claim(*claim.email);
}

std::optional<std::string> userinfo_email(std::span<const uint8_t> body, std::string_view expected_subject) {
    auto value = json::parse(base::as_text(body));
    if (!value || !value->is_object()) return std::nullopt;
    // Wrapped before the lookups, so that the pointers from find refer to the document in its
    // final place and it is wiped on the returns below.
    ParsedJson parsed{std::move(*value)};
    const json::Value* sub = parsed.value.find("sub");
    const json::Value* email = parsed.value.find("email");
    // The body must be about the expected subject, so an address from another account's reply is
    // not taken.
    if (!sub || !sub->is_string() || sub->as_string() != expected_subject) return std::nullopt;
    if (!email || !email->is_string()) return std::nullopt;
    return normalize_email_claim(email->as_string());
}

}  // namespace auth
