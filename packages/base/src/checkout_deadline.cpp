#include "zorva/base/checkout_deadline.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>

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

}  // namespace

std::optional<uint32_t> index_entry_count(const std::filesystem::path& index_file) {
    // Non-blocking, so that opening a FIFO put where the index belongs returns at once.
    UniqueFd fd(::open(index_file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return std::nullopt;
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::array<unsigned char, kHeaderBytes> header{};
    size_t got = 0;
    while (got < header.size()) {
        const ssize_t n = ::pread(fd.get(), header.data() + got, header.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        got += static_cast<size_t>(n);
    }
    if (header[0] != 'D' || header[1] != 'I' || header[2] != 'R' || header[3] != 'C') return std::nullopt;
    const uint32_t version = big_endian(header.data() + 4);
    if (version < 2 || version > 4) return std::nullopt;
    const uint32_t entries = big_endian(header.data() + 8);
    if (uint64_t{entries} * kSmallestEntryBytes > static_cast<uint64_t>(st.st_size) - kHeaderBytes) return std::nullopt;
    return entries;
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
