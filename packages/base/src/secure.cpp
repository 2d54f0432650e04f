#include "zorva/base/secure.hpp"

#include <sodium.h>

#include <atomic>
#include <mutex>

namespace base {

namespace {
std::atomic<test_hooks::WipeObserver> wipe_observer{nullptr};
}

Result<void> ensure_sodium() {
    static std::once_flag once;
    static int status = -1;
    std::call_once(once, [] { status = sodium_init(); });
    // 0: initialised now, 1: someone else (another library in the process) already did.
    if (status < 0) return fail(std::string("libsodium could not be initialised"));
    return {};
}

void secure_zero(void* data, std::size_t size) noexcept {
    if (data == nullptr || size == 0) return;
    (void)ensure_sodium();  // zeroing works either way; the library asks for init first
    sodium_memzero(data, size);
}

void wipe(std::string& text) noexcept {
    // Zero the whole capacity: bytes past size() may hold an older, longer secret.
    text.resize(text.capacity());
    secure_zero(text.data(), text.size());
    text.clear();
}

void wipe(std::vector<uint8_t>& bytes) noexcept {
    bytes.resize(bytes.capacity());
    secure_zero(bytes.data(), bytes.size());
    bytes.clear();
}

namespace detail {

void wipe_before_free(void* data, std::size_t size) noexcept {
    secure_zero(data, size);
    if (auto observer = wipe_observer.load(std::memory_order_acquire)) observer(data, size);
}

bool constant_time_equal(const void* a, const void* b, std::size_t size) {
    (void)ensure_sodium();
    return sodium_memcmp(a, b, size) == 0;
}

}  // namespace detail

namespace test_hooks {
void set_wipe_observer(WipeObserver observer) noexcept { wipe_observer.store(observer, std::memory_order_release); }
}  // namespace test_hooks

}  // namespace base
