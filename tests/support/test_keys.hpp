#pragma once
// API keys for tests. Each carries one mark that nothing the program writes may ever hold:
// no reply, event, stage line or diagnostic. The headless driver looks for the mark in every
// line the program writes to stdout and stderr and fails the test that finds it, so every
// run of the real binary is a sweep for leaked keys.
#include <string>
#include <string_view>

namespace support {

inline constexpr std::string_view kTestKeyMark = "tkM4rk7q";

// "sk-TAG-tkM4rk7q0123456789": a valid provider key (printable ASCII, 16 bytes or more).
inline std::string test_api_key(std::string_view tag) {
    return "sk-" + std::string(tag) + "-" + std::string(kTestKeyMark) + "0123456789";
}

}  // namespace support
