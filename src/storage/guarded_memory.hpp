#pragma once
// A block of libsodium guarded memory: its own pages between guard pages, locked out of
// swap where the system allows, zeroed when freed. The vault keeps its key and every
// decrypted byte here.
//
// Mapping and locking fresh pages costs more than decrypting into them, so a few freed
// large blocks are kept, zeroed, for the next snapshot of about their size (a state that
// is reopened after a reset, the next open of the same store).
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <utility>

namespace storage {

class GuardedMemory {
public:
    GuardedMemory() = default;
    // Throws std::bad_alloc like any other allocation that cannot be served.
    explicit GuardedMemory(size_t size) : GuardedMemory(size, size) {}
    // A block of `capacity` bytes of which the first `size` are in use (see resize).
    GuardedMemory(size_t size, size_t capacity);
    GuardedMemory(GuardedMemory&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    GuardedMemory& operator=(GuardedMemory&& other) noexcept {
        if (this != &other) {
            release();
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
            capacity_ = std::exchange(other.capacity_, 0);
        }
        return *this;
    }
    GuardedMemory(const GuardedMemory&) = delete;
    GuardedMemory& operator=(const GuardedMemory&) = delete;
    ~GuardedMemory() { release(); }

    [[nodiscard]] uint8_t* data() { return data_; }
    [[nodiscard]] const uint8_t* data() const { return data_; }
    [[nodiscard]] size_t size() const { return size_; }
    [[nodiscard]] size_t capacity() const { return capacity_; }
    // Uses the first `size` bytes of the block; the caller keeps size <= capacity.
    void resize(size_t size) { size_ = size; }
    // Zeroes the bytes in use, for a block kept for reuse.
    void wipe() {
        if (data_) sodium_memzero(data_, size_);
    }
    [[nodiscard]] std::span<const uint8_t> view() const { return {data_, size_}; }

    // Page protection, for blocks that are touched only now and then (the key).
    void no_access() {
        if (data_) sodium_mprotect_noaccess(data_);
    }
    void read_only() {
        if (data_) sodium_mprotect_readonly(data_);
    }
    void read_write() {
        if (data_) sodium_mprotect_readwrite(data_);
    }

private:
    void release() noexcept;

    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

}  // namespace storage
