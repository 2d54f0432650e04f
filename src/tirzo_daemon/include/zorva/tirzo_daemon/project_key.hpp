#pragma once
// Names of projects and of fresh objects.
#include <filesystem>
#include <string>
#include <string_view>

namespace tirzo_daemon {

// "pd_" and the first 32 hexadecimal digits of SHA-256 over the path's exact text (UTF-8;
// bytes that are not become U+FFFD). Nothing is normalised: the same folder written two
// ways has two keys.
[[nodiscard]] std::string project_key(const std::filesystem::path& path);

// PREFIX followed by 32 lowercase hexadecimal digits of 16 random bytes.
[[nodiscard]] std::string new_prefixed_id(std::string_view prefix);

}  // namespace tirzo_daemon
