#include "guarded_memory.hpp"

#include <mutex>
#include <vector>

namespace storage {
namespace {

// Large blocks, whose pages cost more to map and lock than to decrypt into, and a few small
// ones: each small block is pages of its own too (a guard page on either side), and a vault
// maps one for its key at every open and unmaps it at every close.
constexpr size_t kPoolMinBlock = 64 * 1024;
constexpr size_t kPoolMaxBlocks = 4;
constexpr size_t kPoolMaxBytes = 64 * 1024 * 1024;
constexpr size_t kSmallPoolMaxBlock = 1024;
constexpr size_t kSmallPoolMaxBlocks = 8;

struct PooledBlock {
    uint8_t* data;
    size_t capacity;
};

struct Pool {
    std::mutex mutex;
    std::vector<PooledBlock> blocks;
    size_t bytes = 0;
    std::vector<PooledBlock> small;
};

Pool& pool() {
    static Pool* instance = new Pool;  // never destroyed: blocks may be returned during exit
    return *instance;
}

bool small_block(size_t capacity) { return capacity > 0 && capacity <= kSmallPoolMaxBlock; }

// A kept block of at least CAPACITY bytes and at most twice that, so that the guard page
// still sits close after the bytes in use.
uint8_t* take_from(std::vector<PooledBlock>& blocks, size_t capacity, size_t& actual) {
    for (auto it = blocks.begin(); it != blocks.end(); ++it) {
        if (it->capacity >= capacity && it->capacity <= 2 * capacity) {
            uint8_t* data = it->data;
            actual = it->capacity;
            blocks.erase(it);
            return data;
        }
    }
    return nullptr;
}

uint8_t* take_pooled(size_t capacity, size_t& actual) {
    if (capacity < kPoolMinBlock && !small_block(capacity)) return nullptr;
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    if (small_block(capacity)) return take_from(p.small, capacity, actual);
    uint8_t* data = take_from(p.blocks, capacity, actual);
    if (data) p.bytes -= actual;
    return data;
}

bool give_pooled(uint8_t* data, size_t capacity) {
    Pool& p = pool();
    if (small_block(capacity)) {
        std::lock_guard lock(p.mutex);
        if (p.small.size() >= kSmallPoolMaxBlocks) return false;
        p.small.push_back({data, capacity});
        return true;
    }
    if (capacity < kPoolMinBlock) return false;
    std::lock_guard lock(p.mutex);
    if (p.blocks.size() >= kPoolMaxBlocks || p.bytes + capacity > kPoolMaxBytes) return false;
    p.blocks.push_back({data, capacity});
    p.bytes += capacity;
    return true;
}

}  // namespace

GuardedMemory::GuardedMemory(size_t size, size_t capacity) : size_(size), capacity_(capacity) {
    if (capacity == 0) return;
    size_t actual = capacity;
    data_ = take_pooled(capacity, actual);
    if (data_) {
        capacity_ = actual;
        return;
    }
    data_ = static_cast<uint8_t*>(sodium_malloc(capacity));
    if (data_ == nullptr) throw std::bad_alloc();
}

void GuardedMemory::release() noexcept {
    if (data_) {
        sodium_mprotect_readwrite(data_);
        sodium_memzero(data_, capacity_);
        if (!give_pooled(data_, capacity_)) sodium_free(data_);  // zeroes again before unmapping
    }
    data_ = nullptr;
    size_ = capacity_ = 0;
}

}  // namespace storage
