#pragma once
// SHA-256 for the snapshot: the same digests, framing and crypto library as the base
// package's, with the library loaded the first time a digest is made. Most runs (a file
// tree, a file's lines, a catalog) make none, and loading and relocating the library at
// every start of the host costs each of them about two milliseconds.
#include <cstdint>
#include <string>
#include <string_view>

#include "zorva/base/digest.hpp"

namespace sidecar {

[[nodiscard]] base::Sha256Digest sha256(std::string_view bytes);
// The 64 lowercase hexadecimal digits.
[[nodiscard]] std::string digest_hex(const base::Sha256Digest& digest);

// SHA-256 over bytes given in pieces, so a file's digest needs none of it kept.
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;

    Sha256Stream& update(std::string_view bytes);
    // The digest; the object starts again with nothing given.
    [[nodiscard]] base::Sha256Digest finish();

private:
    void* ctx_;
};

// As base::FramedSha256: the domain tag and one 0x00 byte, then each part preceded by its
// length as an unsigned 64-bit big-endian integer.
class FramedSha256 {
public:
    explicit FramedSha256(std::string_view domain_tag);

    FramedSha256& add(std::string_view part);
    // The digest; the object starts again from its tag.
    [[nodiscard]] base::Sha256Digest finish();

private:
    void begin();
    std::string tag_;
    Sha256Stream stream_;
};

}  // namespace sidecar
