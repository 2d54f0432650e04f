#pragma once
// Catches copies of a secret that reach the heap's free lists unwiped. While a watch lives,
// every block handed back through operator delete (which std::string, std::vector and the
// rest of the standard containers use) is searched for its needle before it is freed.
//
//   support::FreedBytesWatch watch(secret);   // secret: more than 15 bytes, not on the heap
//   ... code that reads, writes and drops the secret ...
//   EXPECT_EQ(watch.hits(), 0u);
//
// Linking this file replaces the global operator new and delete of the test binary with
// plain malloc and free (which the sanitizers still check). One watch at a time.
#include <cstddef>
#include <string_view>

namespace support {

class FreedBytesWatch {
public:
    explicit FreedBytesWatch(std::string_view needle);  // copied into static storage
    ~FreedBytesWatch();
    FreedBytesWatch(const FreedBytesWatch&) = delete;
    FreedBytesWatch& operator=(const FreedBytesWatch&) = delete;

    // Freed blocks that held the needle so far.
    [[nodiscard]] std::size_t hits() const;
};

}  // namespace support
