/*
 * Turns bytes into SHA-256 digests: in one call, in pieces, or as length-framed parts. All three
 * go through one table of function pointers, filled on first use and shared until the process
 * ends. The framed form feeds the streaming one, which owns a library context and readies it again
 * after each digest. A failure in the library ends the process, so callers have no error to check.
 */
#include "digest.hpp"

#include <dlfcn.h>
#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "zorva/base/codec.hpp"

namespace sidecar {

namespace {

// The crypto library's digest calls, bound once. It is opened by the absolute path of the
// system library folder the build found it in, under its fixed soname, never looked up
// along a search path (libcurl, loaded later by the catalog, needs the same one and gets
// it).
struct Crypto {
    decltype(&EVP_MD_fetch) md_fetch;
    decltype(&EVP_MD_CTX_new) ctx_new;
    decltype(&EVP_MD_CTX_free) ctx_free;
    decltype(&EVP_DigestInit_ex2) init;
    decltype(&EVP_DigestUpdate) update;
    decltype(&EVP_DigestFinal_ex) final;
    decltype(&EVP_Digest) digest;
    EVP_MD* sha256;
};

[[noreturn]] void crypto_failure(const char* what) {
    std::fprintf(stderr, "vorlan-zorva-sidecar-host: %s failed in the crypto library\n", what);
    std::abort();
}

// F is deduced from the field, whose type comes from the library's own header, so the cast
// restores the right signature. A missing symbol stops the process here, not at a later call
// through a null pointer.
template <class F>
void bind(void* library, const char* name, F& out) {
    out = reinterpret_cast<F>(::dlsym(library, name));
    if (!out) crypto_failure(name);
}

// A local static is initialised once even when threads race to the first call; later calls just
// return the filled table.
const Crypto& crypto() {
    static const Crypto loaded = [] {
        void* library = ::dlopen(ZORVA_LIBCRYPTO_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!library) crypto_failure("loading");
        Crypto c{};
        bind(library, "EVP_MD_fetch", c.md_fetch);
        bind(library, "EVP_MD_CTX_new", c.ctx_new);
        bind(library, "EVP_MD_CTX_free", c.ctx_free);
        bind(library, "EVP_DigestInit_ex2", c.init);
        bind(library, "EVP_DigestUpdate", c.update);
        bind(library, "EVP_DigestFinal_ex", c.final);
        bind(library, "EVP_Digest", c.digest);
        c.sha256 = c.md_fetch(nullptr, "SHA256", nullptr);
        if (!c.sha256) crypto_failure("fetching SHA-256");
        return c;  // the library stays loaded until the process ends
    }();
    return loaded;
}

EVP_MD_CTX* context(void* ctx) { return static_cast<EVP_MD_CTX*>(ctx); }

}  // namespace

base::Sha256Digest sha256(std::string_view bytes) {
    const Crypto& c = crypto();
    base::Sha256Digest out{};
    if (c.digest(bytes.data(), bytes.size(), out.data(), nullptr, c.sha256, nullptr) != 1) crypto_failure("SHA-256");
    return out;
}

std::string digest_hex(const base::Sha256Digest& digest) { return base::hex_encode(digest); }

Sha256Stream::Sha256Stream() : ctx_(crypto().ctx_new()) {
    if (!ctx_) crypto_failure("SHA-256 context allocation");
    if (crypto().init(context(ctx_), crypto().sha256, nullptr) != 1) crypto_failure("SHA-256 init");
}

Sha256Stream::~Sha256Stream() { crypto().ctx_free(context(ctx_)); }

Sha256Stream& Sha256Stream::update(std::string_view bytes) {
    // An empty view may hold a null pointer, and no bytes leave the digest unchanged, so the
    // library is not called.
    if (!bytes.empty() && crypto().update(context(ctx_), bytes.data(), bytes.size()) != 1)
        crypto_failure("SHA-256 update");
    return *this;
}

base::Sha256Digest Sha256Stream::finish() {
    base::Sha256Digest out{};
    if (crypto().final(context(ctx_), out.data(), nullptr) != 1) crypto_failure("SHA-256 final");
    // A finalised context takes no more updates until it is initialised again.
    if (crypto().init(context(ctx_), crypto().sha256, nullptr) != 1) crypto_failure("SHA-256 init");
    return out;
}

FramedSha256::FramedSha256(std::string_view domain_tag) : tag_(domain_tag) { begin(); }

void FramedSha256::begin() {
    static constexpr char kTerminator = 0x00;
    // The length is explicit because a view made from a C string would stop at the zero byte and
    // add nothing.
    stream_.update(tag_).update(std::string_view(&kTerminator, 1));
}

FramedSha256& FramedSha256::add(std::string_view part) {
    std::array<char, 8> length{};
    uint64_t n = part.size();
    // Fills from the last byte backwards: a part of 258 bytes gives six zero bytes, then 0x01 and
    // 0x02.
    for (int i = 7; i >= 0; --i, n >>= 8) length[static_cast<std::size_t>(i)] = static_cast<char>(n & 0xFF);
    stream_.update(std::string_view(length.data(), length.size())).update(part);
    return *this;
}

base::Sha256Digest FramedSha256::finish() {
    base::Sha256Digest out = stream_.finish();
    begin();
    return out;
}

}  // namespace sidecar
