#include "zorva/base/checkout_deadline.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <limits>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "zorva/base/codec.hpp"
#include "zorva/base/unique_fd.hpp"

namespace base {
namespace {

constexpr size_t kHeaderBytes = 12;
// The smallest entry git writes: stat data, a SHA-1 object id and the flags (62 bytes)
// before the name. No index of N entries is smaller than N times this.
constexpr uint64_t kSmallestEntryBytes = 62;

std::mutex g_scale_mutex;
CheckoutDeadlineScale g_scale;

uint32_t big_endian(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// A split index names its shared part in its "link" extension; the shared part is
// "sharedindex.<id>" beside it. A split index larger than this is not read whole: its
// shared part is then judged by size.
constexpr std::string_view kSharedIndexPrefix = "sharedindex.";
constexpr off_t kLargestSplitIndex = 64 * 1024 * 1024;

// An index opened without following a link or waiting on a FIFO, with its size.
struct OpenIndex {
    UniqueFd fd;
    off_t size = 0;
};

std::optional<OpenIndex> open_index(const std::filesystem::path& path) {
    // Non-blocking, so that opening a FIFO put where the index belongs returns at once.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return std::nullopt;
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return OpenIndex{std::move(fd), st.st_size};
}

bool read_at(int fd, unsigned char* out, size_t length) {
    size_t got = 0;
    while (got < length) {
        const ssize_t n = ::pread(fd, out + got, length - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

struct Header {
    uint32_t version = 0;
    uint32_t entries = 0;
};

// The header at the start of an index file of SIZE bytes.
std::optional<Header> header_of(const unsigned char* header, uint64_t size) {
    if (size < kHeaderBytes) return std::nullopt;
    if (header[0] != 'D' || header[1] != 'I' || header[2] != 'R' || header[3] != 'C') return std::nullopt;
    const uint32_t version = big_endian(header + 4);
    if (version < 2 || version > 4) return std::nullopt;
    const uint32_t entries = big_endian(header + 8);
    if (uint64_t{entries} * kSmallestEntryBytes > size - kHeaderBytes) return std::nullopt;
    return Header{version, entries};
}

std::optional<Header> read_header(const OpenIndex& index) {
    std::array<unsigned char, kHeaderBytes> header{};
    if (!read_at(index.fd.get(), header.data(), header.size())) return std::nullopt;
    return header_of(header.data(), static_cast<uint64_t>(index.size));
}

uint64_t big_endian_64(const unsigned char* p) { return (uint64_t{big_endian(p)} << 32) | big_endian(p + 4); }

// The bits set in the EWAH bitmap at the start of BYTES (its bit count, its word count, the
// 64-bit words, the position of the last run word); nothing when it does not fit.
std::optional<uint64_t> ewah_ones(std::span<const unsigned char> bytes) {
    if (bytes.size() < 12) return std::nullopt;
    const uint64_t words = big_endian(bytes.data() + 4);
    if (words > (bytes.size() - 12) / 8) return std::nullopt;
    uint64_t ones = 0;
    for (uint64_t i = 0; i < words;) {
        // A run word: the run's bit, its length in words, then how many literal words follow.
        const uint64_t run = big_endian_64(bytes.data() + 8 + i * 8);
        if (run & 1) ones += ((run >> 1) & 0xffffffffu) * 64;
        const uint64_t literals = run >> 33;
        if (literals > words - i - 1) return std::nullopt;
        for (uint64_t j = 1; j <= literals; ++j) ones += std::popcount(big_endian_64(bytes.data() + 8 + (i + j) * 8));
        i += 1 + literals;
    }
    return ones;
}

// What an index file says of the shared part it is split from.
struct Link {
    std::string id;          // empty: the index is no split index
    uint32_t added = 0;      // its entries of its own (a replacing entry has no name)
    uint64_t deleted = 0;    // the shared part's entries it deletes
};

// The link of an index read with object ids of HASH bytes: nothing when its entries and
// extensions do not fill the file up to its checksum (the wrong id size, or no index of
// git's making).
std::optional<Link> link_of(std::span<const unsigned char> bytes, const Header& header, size_t hash) {
    if (bytes.size() < kHeaderBytes + hash) return std::nullopt;
    const size_t end = bytes.size() - hash;
    // Stat data (40 bytes), the object id and the flags; the extended flags after them.
    const size_t fixed = 40 + hash + 2;
    Link link;
    size_t at = kHeaderBytes;
    uint64_t previous_name = 0;
    for (uint32_t i = 0; i < header.entries; ++i) {
        if (end - at < fixed) return std::nullopt;
        const unsigned flags = (unsigned{bytes[at + fixed - 2]} << 8) | bytes[at + fixed - 1];
        size_t name = at + fixed + (header.version >= 3 && (flags & 0x4000) ? 2 : 0);
        if (name >= end) return std::nullopt;
        uint64_t strip = 0;
        if (header.version == 4) {
            // How much of the name before to drop (git's varint), then the rest of the name.
            strip = bytes[name] & 0x7f;
            while (bytes[name] & 0x80) {
                if (++name >= end || strip > (uint64_t{1} << 40)) return std::nullopt;
                strip = ((strip + 1) << 7) | (bytes[name] & 0x7f);
            }
            if (++name >= end || strip > previous_name) return std::nullopt;
        }
        const auto* nul = std::find(bytes.data() + name, bytes.data() + end, '\0');
        if (nul == bytes.data() + end) return std::nullopt;
        const auto suffix = static_cast<size_t>(nul - (bytes.data() + name));
        const uint64_t name_length = header.version == 4 ? previous_name - strip + suffix : suffix;
        previous_name = name_length;
        if (name_length > 0) ++link.added;
        // Versions 2 and 3 pad each entry with 1 to 8 NULs to a multiple of eight bytes.
        at = header.version == 4 ? name + suffix + 1 : at + (((name - at) + suffix + 8) & ~size_t{7});
        if (at > end) return std::nullopt;
    }
    while (end - at >= 8) {
        const uint32_t size = big_endian(bytes.data() + at + 4);
        if (size > end - at - 8) return std::nullopt;
        if (std::string_view(reinterpret_cast<const char*>(bytes.data() + at), 4) == "link") {
            if (size < hash) return std::nullopt;
            link.id = hex_encode(bytes.subspan(at + 8, hash));
            if (size > hash) link.deleted = ewah_ones(bytes.subspan(at + 8 + hash, size - hash)).value_or(0);
        }
        at += 8 + size;
    }
    if (at != end) return std::nullopt;
    return link;
}

// The link of the index held in BYTES, read with either object id size.
std::optional<Link> link_in(std::span<const unsigned char> bytes) {
    const auto header = header_of(bytes.data(), bytes.size());
    if (!header) return std::nullopt;
    for (size_t hash : {size_t{20}, size_t{32}})
        if (auto link = link_of(bytes, *header, hash)) return link;
    return std::nullopt;
}

// A shared index's entries judged by its size alone: no index of N entries is smaller than
// N of the smallest entries, so this is never below the true count.
uint32_t count_of_size(off_t size) {
    const uint64_t count = static_cast<uint64_t>(std::max<off_t>(size, 0)) / kSmallestEntryBytes;
    return static_cast<uint32_t>(std::min<uint64_t>(count, std::numeric_limits<uint32_t>::max()));
}

uint32_t sum_of(uint32_t a, uint32_t b) {
    return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{a} + b, std::numeric_limits<uint32_t>::max()));
}

// The entries of INDEX when it is a split index: those of the "sharedindex.<id>" its link
// names, less those it deletes, and its own that replace none; where the shared index
// cannot be read, as many as its size (the named one's, else the largest beside it) allows.
// Nothing when INDEX is not split: no shared index beside it, or no link in it.
std::optional<uint32_t> split_entries(const std::filesystem::path& index_file, const OpenIndex& index,
                                       const Header& header) {
    const std::filesystem::path folder = index_file.parent_path();
    std::optional<off_t> largest;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        if (!it->path().filename().string().starts_with(kSharedIndexPrefix)) continue;
        struct stat st{};
        const off_t size = ::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : 0;
        largest = std::max(largest.value_or(0), size);
    }
    if (!largest) return std::nullopt;

    std::optional<Link> link;
    if (index.size <= kLargestSplitIndex) {
        std::vector<unsigned char> bytes(static_cast<size_t>(index.size));
        if (read_at(index.fd.get(), bytes.data(), bytes.size())) link = link_in(bytes);
    }
    if (link && link->id.empty()) return std::nullopt;  // a plain index beside a shared one left from before
    if (link) {
        if (auto shared = open_index(folder / (std::string(kSharedIndexPrefix) + link->id))) {
            if (auto shared_header = read_header(*shared))
                return sum_of(link->added,
                              static_cast<uint32_t>(shared_header->entries - std::min<uint64_t>(link->deleted, shared_header->entries)));
            return sum_of(link->added, count_of_size(shared->size));
        }
    }
    return sum_of(header.entries, count_of_size(*largest));
}

}  // namespace

std::optional<std::string> shared_index_name(std::string_view index_bytes) {
    const auto link = link_in({reinterpret_cast<const unsigned char*>(index_bytes.data()), index_bytes.size()});
    if (!link || link->id.empty()) return std::nullopt;
    return std::string(kSharedIndexPrefix) + link->id;
}

std::optional<uint32_t> index_entry_count(const std::filesystem::path& index_file) {
    auto index = open_index(index_file);
    if (!index) return std::nullopt;
    auto header = read_header(*index);
    if (!header) return std::nullopt;
    if (auto split = split_entries(index_file, *index, *header)) return *split;
    return header->entries;
}

std::chrono::milliseconds grown_git_deadline(std::chrono::milliseconds flat, std::optional<uint32_t> entries) {
    const CheckoutDeadlineScale scale = checkout_deadline_scale();
    const std::chrono::milliseconds floor = scale.floor.value_or(flat);
    if (!entries) return floor;
    // In microseconds, so that a test's scale of a few milliseconds per entry is kept whole.
    const auto per_entry_us = std::chrono::duration_cast<std::chrono::microseconds>(scale.per_thousand_entries) / 1000.0;
    const auto share = std::chrono::ceil<std::chrono::milliseconds>(per_entry_us * static_cast<double>(*entries));
    return floor + std::max(share, std::chrono::milliseconds(0));
}

std::chrono::milliseconds checkout_git_deadline(std::chrono::milliseconds flat, const std::filesystem::path& index_file) {
    return grown_git_deadline(flat, index_entry_count(index_file));
}

CheckoutDeadlineScale checkout_deadline_scale() {
    std::lock_guard lock(g_scale_mutex);
    return g_scale;
}

void use_checkout_deadline_scale(CheckoutDeadlineScale scale) {
    std::lock_guard lock(g_scale_mutex);
    g_scale = scale;
}

}  // namespace base
