/*
 * Replaces the program's global operator new and delete with malloc and free, and has each delete
 * search its block for the watched bytes first. The constructor fills a global needle and then
 * publishes its size, and the destructor sets the size back to zero to stop the search. The state
 * is global because operator delete has no watch object to ask.
 */
#include "support/freed_bytes_watch.hpp"

#include <malloc.h>
#include <string.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <stdexcept>

namespace support {
namespace {

constexpr std::size_t kMaxNeedle = 256;
char g_needle[kMaxNeedle];
std::atomic<std::size_t> g_needle_size{0};  // 0: not watching
std::atomic<std::size_t> g_hits{0};

void look_before_free(void* block) noexcept {
    // Pairs with the release store in the constructor: a thread that sees a size other than 0 also
    // sees the needle's bytes.
    std::size_t size = g_needle_size.load(std::memory_order_acquire);
    if (size == 0 || block == nullptr) return;
    // The usable size can exceed the size asked for, so the search covers the block's tail too.
    std::size_t length = ::malloc_usable_size(block);
    if (::memmem(block, length, g_needle, size) != nullptr) g_hits.fetch_add(1, std::memory_order_relaxed);
}

void* allocate(std::size_t size) {
    // malloc(0) may return null, which would look like exhausted memory here.
    void* block = std::malloc(size ? size : 1);
    if (!block) throw std::bad_alloc();
    return block;
}

void release(void* block) noexcept {
    look_before_free(block);
    std::free(block);
}

}  // namespace

FreedBytesWatch::FreedBytesWatch(std::string_view needle) {
    if (needle.size() < 16 || needle.size() > kMaxNeedle)
        throw std::invalid_argument("a needle of 16 to 256 bytes (shorter ones sit inside string objects)");
    ::memcpy(g_needle, needle.data(), needle.size());
    // Reset before the size is published, so hits of an earlier watch are not counted.
    g_hits.store(0);
    g_needle_size.store(needle.size(), std::memory_order_release);
}

FreedBytesWatch::~FreedBytesWatch() { g_needle_size.store(0, std::memory_order_release); }

std::size_t FreedBytesWatch::hits() const { return g_hits.load(); }

}  // namespace support

void* operator new(std::size_t size) { return support::allocate(size); }
void* operator new[](std::size_t size) { return support::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size ? size : 1); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size ? size : 1); }
void operator delete(void* block) noexcept { support::release(block); }
void operator delete[](void* block) noexcept { support::release(block); }
void operator delete(void* block, std::size_t) noexcept { support::release(block); }
void operator delete[](void* block, std::size_t) noexcept { support::release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { support::release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { support::release(block); }
