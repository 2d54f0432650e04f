#pragma once
// Bytes from the operating system's random generator (getrandom).
//
// On a Linux that has getrandom and a seeded pool, a read cannot fail; it can only be
// interrupted or short, and both are retried here. The result is still a Result, not an
// abort: a kernel without getrandom (ENOSYS) or a seccomp policy that forbids it is an
// environment fault that the caller reports, rather than a reason to kill the program.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "zorva/base/result.hpp"

namespace base {

// Fills `out` completely, or fails with a message naming the errno.
[[nodiscard]] Result<void> random_bytes(std::span<uint8_t> out);

// `prefix` followed by the 32 lowercase hexadecimal digits of 16 random bytes
// ("pwt_", "dres_", "lrx_" ...).
[[nodiscard]] Result<std::string> random_hex_id(std::string_view prefix);

// A random (version 4) UUID in its lowercase hyphenated text form.
[[nodiscard]] Result<std::string> random_uuid_v4();

}  // namespace base
