#pragma once
// The user's checkout around a fix: its uncommitted work on the fix's paths and on files
// added beside them, read through a private scratch repository (the user's index and
// settings stay untouched), with every part bounded.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorva/defect_resolution/replies.hpp"
#include "zorva/git/error.hpp"

namespace zorva::defect_resolution {

inline constexpr std::size_t kMaxCheckoutPaths = 201;
inline constexpr std::size_t kMaxCheckoutFiles = 400;
inline constexpr std::size_t kCheckoutBudget = 32'768;
inline constexpr std::size_t kMaxNewFiles = 20;

// 1 to 4,096 bytes; relative; no "\" or NUL; no empty, ".", ".." or ".git" segment.
[[nodiscard]] bool is_safe_relative_path(std::string_view path);

// None when nothing is uncommitted in scope. 1 to 201 paths, each safe, or `invalid` before
// anything runs. The patch is cut at a character boundary within 32,768 bytes; at most 20
// new files, each opened below the checkout without following a link, checked regular,
// and given its text only when it is UTF-8 without NUL within what the patch left.
[[nodiscard]] git::GitResult<std::optional<CheckoutChangesReply>> collect_checkout_changes(
    const std::filesystem::path& checkout, const std::vector<std::string>& paths);

}  // namespace zorva::defect_resolution
