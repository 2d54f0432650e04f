#pragma once
// A lane's working folder as text, and whether two folder texts name one folder.
//
// Two texts name one folder when they are byte-equal (same_folder only), or when both
// resolve (every link followed, by realpath) to paths whose components are equal byte for
// byte: only "/" separates, letter case counts, repeated and trailing separators and "."
// do not. A text holding a NUL byte never resolves.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zorva/base/result.hpp"

namespace tirzo_lanes {

inline constexpr std::string_view kCwdUnavailable = "local_session_tirzo_cwd_unavailable";
inline constexpr std::size_t kMaxCwdBytes = 4096;

// The folder's text: UTF-8 of 1 to 4,096 bytes (a "\\?\X:" drive prefix dropped), else
// kCwdUnavailable.
[[nodiscard]] base::Result<std::string, std::string> lane_cwd_text(const std::filesystem::path& path);

[[nodiscard]] bool same_folder(std::string_view a, std::string_view b);
[[nodiscard]] bool same_canonical_folder(std::string_view a, std::string_view b);

// The text resolved by realpath, or none.
[[nodiscard]] std::optional<std::string> canonical_folder(std::string_view text);

}  // namespace tirzo_lanes
