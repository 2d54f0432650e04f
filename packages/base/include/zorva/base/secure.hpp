#pragma once
// Buffers for secrets (keys, tokens, passwords) that leave no copy behind in freed memory.
//
// Every byte of storage they ever owned is zeroed before it goes back to the heap: on
// destruction, when growth moves the bytes to a larger block, and when they shrink or are
// cleared. That is why they keep their own storage instead of a std::string, whose
// small-string buffer and reallocations leave stray copies nobody wipes. WipingAllocator
// does the same for a std::vector of plain bytes (but a vector's clear() and shrinking
// resize() keep stale bytes until the block is freed).
//
// They are move-only; a copy of a secret is made on purpose, with clone().

#include "zorva/base/result.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace base {

// Initialises libsodium once per process; safe from any thread.
[[nodiscard]] Result<void> ensure_sodium();

// Zeroes size bytes at data in a way the compiler cannot drop.
void secure_zero(void* data, std::size_t size) noexcept;

// Zero a plain buffer's whole storage (its capacity, not just its size) and empty it.
void wipe(std::string& text) noexcept;
void wipe(std::vector<uint8_t>& bytes) noexcept;

namespace detail {
void wipe_before_free(void* data, std::size_t size) noexcept;
}

// An allocator whose blocks are zeroed before they are freed.
template <class T>
struct WipingAllocator {
    static_assert(std::is_trivially_copyable_v<T>, "only plain bytes are wiped");
    using value_type = T;
    using propagate_on_container_move_assignment = std::true_type;
    using is_always_equal = std::true_type;

    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        detail::wipe_before_free(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    friend bool operator==(const WipingAllocator&, const WipingAllocator&) noexcept { return true; }
};

namespace detail {

// The storage shared by SecureBytes and SecureString: a block of its own (no std::vector,
// so nothing but this code ever copies or frees the bytes). With Terminated, a NUL follows
// the content so that C interfaces can take it without another copy.
template <class Byte, bool Terminated>
class SecureBuffer {
public:
    SecureBuffer() = default;
    SecureBuffer(SecureBuffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    SecureBuffer& operator=(SecureBuffer&& other) noexcept {
        if (this != &other) {
            clear();
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
            capacity_ = std::exchange(other.capacity_, 0);
        }
        return *this;
    }
    SecureBuffer(const SecureBuffer&) = delete;
    SecureBuffer& operator=(const SecureBuffer&) = delete;
    ~SecureBuffer() { clear(); }

    [[nodiscard]] std::size_t size() const { return size_; }
    [[nodiscard]] bool empty() const { return size_ == 0; }
    [[nodiscard]] const Byte* data() const { return data_; }
    [[nodiscard]] Byte* data() { return data_; }

    void append(const void* bytes, std::size_t count) {
        if (count == 0) return;
        std::size_t old = size_;
        grow_to(old + count);
        std::memcpy(data_ + old, bytes, count);
    }

    // Growing adds zero bytes; shrinking zeroes the bytes given up.
    void resize(std::size_t count) {
        if (count == 0) return clear();
        std::size_t old = size_;
        if (count < old) {
            secure_zero(data_ + count, old - count);
            size_ = count;
            terminate();
            return;
        }
        grow_to(count);
        std::memset(data_ + old, 0, count - old);
    }

    // Zeroes and releases all storage.
    void clear() noexcept {
        if (data_) WipingAllocator<Byte>().deallocate(data_, capacity_);
        data_ = nullptr;
        size_ = capacity_ = 0;
    }

    // Constant-time comparison for equal lengths; only the length can leak.
    [[nodiscard]] bool equals(const void* other, std::size_t count) const;

private:
    static constexpr std::size_t kExtra = Terminated ? 1 : 0;

    // Makes room for count bytes (plus the terminator) and sets the size; new bytes are
    // left for the caller to fill. A block given up is wiped on its way out.
    void grow_to(std::size_t count) {
        if (count > kMaxSize) throw std::length_error("secure buffer too large");
        if (count + kExtra > capacity_) {
            std::size_t capacity = std::max(count + kExtra, std::min(kMaxSize, 2 * capacity_));
            Byte* block = WipingAllocator<Byte>().allocate(capacity);
            if (size_) std::memcpy(block, data_, size_);
            if (data_) WipingAllocator<Byte>().deallocate(data_, capacity_);
            data_ = block;
            capacity_ = capacity;
        }
        size_ = count;
        terminate();
    }
    void terminate() {
        if constexpr (Terminated) data_[size_] = Byte{};
    }

    static constexpr std::size_t kMaxSize = std::size_t{1} << 40;
    Byte* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

[[nodiscard]] bool constant_time_equal(const void* a, const void* b, std::size_t size);

template <class Byte, bool Terminated>
bool SecureBuffer<Byte, Terminated>::equals(const void* other, std::size_t count) const {
    if (count != size()) return false;
    if (count == 0) return true;
    return constant_time_equal(data(), other, count);
}

}  // namespace detail

class SecureBytes : public detail::SecureBuffer<uint8_t, false> {
public:
    SecureBytes() = default;
    // Copies the bytes in; wiping the source stays the caller's job.
    explicit SecureBytes(std::span<const uint8_t> bytes) { append(bytes); }
    explicit SecureBytes(std::string_view bytes) { append(bytes); }
    // count zero bytes, to be filled in place (keys, random output).
    [[nodiscard]] static SecureBytes zeroed(std::size_t count) {
        SecureBytes out;
        out.resize(count);
        return out;
    }

    [[nodiscard]] SecureBytes clone() const { return SecureBytes(view()); }
    [[nodiscard]] std::span<const uint8_t> view() const { return {data(), size()}; }
    [[nodiscard]] std::span<uint8_t> mutable_view() { return {data(), size()}; }

    using SecureBuffer::append;
    void append(std::span<const uint8_t> bytes) { append(bytes.data(), bytes.size()); }
    void append(std::string_view bytes) { append(bytes.data(), bytes.size()); }

    using SecureBuffer::equals;
    [[nodiscard]] bool equals(std::span<const uint8_t> other) const { return equals(other.data(), other.size()); }
    [[nodiscard]] bool equals(const SecureBytes& other) const { return equals(other.view()); }
};

class SecureString : public detail::SecureBuffer<char, true> {
public:
    SecureString() = default;
    // Copies the text in; wiping the source stays the caller's job.
    explicit SecureString(std::string_view text) { append(text); }

    [[nodiscard]] SecureString clone() const { return SecureString(view()); }
    [[nodiscard]] std::string_view view() const { return {data(), size()}; }
    // NUL-terminated, for C interfaces; valid until the next change.
    [[nodiscard]] const char* c_str() const { return data() ? data() : ""; }

    using SecureBuffer::append;
    void append(std::string_view text) { append(text.data(), text.size()); }

    using SecureBuffer::equals;
    [[nodiscard]] bool equals(std::string_view other) const { return equals(other.data(), other.size()); }
    [[nodiscard]] bool equals(const SecureString& other) const { return equals(other.view()); }
};

namespace test_hooks {
// Called with every block the wiping allocator zeroes, after zeroing and before freeing,
// so a test can see that the bytes are gone while the memory is still valid.
using WipeObserver = void (*)(const void* data, std::size_t size);
void set_wipe_observer(WipeObserver observer) noexcept;
}  // namespace test_hooks

}  // namespace base
