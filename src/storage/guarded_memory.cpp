#include "guarded_memory.hpp"

#include <mutex>
#include <vector>

namespace storage {
namespace {

// Only blocks worth keeping: small ones are cheap to map, and the pool stays small.
constexpr size_t kPoolMinBlock = 64 * 1024;
constexpr size_t kPoolMaxBlocks = 4;
constexpr size_t kPoolMaxBytes = 64 * 1024 * 1024;

struct PooledBlock {
    uint8_t* data;
    size_t capacity;
};

struct Pool {
    std::mutex mutex;
    std::vector<PooledBlock> blocks;
    size_t bytes = 0;
};

Pool& pool() {
    static Pool* instance = new Pool;  // never destroyed: blocks may be returned during exit
    return *instance;
}

uint8_t* take_pooled(size_t capacity, size_t& actual) {
    if (capacity < kPoolMinBlock) return nullptr;
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    for (auto it = p.blocks.begin(); it != p.blocks.end(); ++it) {
        if (it->capacity >= capacity && it->capacity <= 2 * capacity) {
            uint8_t* data = it->data;
            actual = it->capacity;
            p.bytes -= it->capacity;
            p.blocks.erase(it);
            return data;
        }
    }
    return nullptr;
}

bool give_pooled(uint8_t* data, size_t capacity) {
    if (capacity < kPoolMinBlock) return false;
    Pool& p = pool();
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
