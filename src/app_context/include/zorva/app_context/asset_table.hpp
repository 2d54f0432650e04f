#pragma once
// The embedded front end as constant data: one brotli stream per file, found by a perfect
// hash of its path, plus the script hash sources that the pages' content security policy
// must allow. The asset packer (tools/asset_packer) generates the tables at build time and
// includes this header, so the hash below is the one both sides compute.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace app_context {

enum class HashSourceKind : std::uint8_t { script, style };

// A content-security-policy hash source such as 'sha256-<44 base64 characters>'.
struct PolicyHashSource {
    HashSourceKind kind;
    std::string_view text;
};

// One packed file. `decompressed_size` is what the packer fed the encoder; a stream that
// decodes to anything else is treated as damaged.
struct CompressedAsset {
    std::string_view path;
    std::span<const std::uint8_t> stream;
    std::size_t decompressed_size;
};

struct PageHashSources {
    std::string_view path;
    std::span<const PolicyHashSource> sources;
};

// Hash-and-displace: the path's hash names a bucket, the bucket's displacement names
// exactly one slot, and one comparison decides.
struct Displacement {
    std::uint32_t d1;
    std::uint32_t d2;
};

constexpr std::uint64_t perfect_hash(std::uint64_t seed, std::string_view key) {
    std::uint64_t h = 0xcbf29ce484222325ULL ^ (seed * 0x9e3779b97f4a7c15ULL);
    for (char c : key) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ULL;
    }
    // FNV alone spreads short common prefixes poorly; a splitmix finaliser fixes that.
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebULL;
    h ^= h >> 31;
    return h;
}

struct HashParts {
    std::uint64_t bucket;
    std::uint64_t f1;
    std::uint64_t f2;
};

constexpr HashParts split_hash(std::uint64_t h) {
    return {h >> 42, (h >> 21) & 0x1fffff, h & 0x1fffff};
}

constexpr std::size_t displaced_slot(const HashParts& parts, Displacement d, std::size_t slots) {
    return static_cast<std::size_t>((parts.f2 + parts.f1 * d.d1 + d.d2) % slots);
}

template <class Entry>
struct PerfectMap {
    std::uint64_t seed = 0;
    std::span<const Displacement> displacements;
    std::span<const Entry> slots;  // in slot order

    // Never scans and never allocates: one hash, one candidate, one comparison.
    constexpr const Entry* find(std::string_view key) const {
        if (slots.empty() || displacements.empty()) return nullptr;
        const HashParts parts = split_hash(perfect_hash(seed, key));
        const Displacement d = displacements[parts.bucket % displacements.size()];
        const Entry& candidate = slots[displaced_slot(parts, d, slots.size())];
        return candidate.path == key ? &candidate : nullptr;
    }
};

struct FrontEndAssetTable {
    PerfectMap<CompressedAsset> assets;
    std::span<const PolicyHashSource> script_hash_sources;  // ascending byte order of text
    PerfectMap<PageHashSources> page_hash_sources;
};

}  // namespace app_context
