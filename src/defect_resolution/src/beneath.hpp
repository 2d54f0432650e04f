#pragma once
// Opening a file the agent (or the user's checkout) names, below a folder we chose: the
// path may not climb out of that folder, through ".." or through a link, and a FIFO or a
// device never makes us wait. Only regular files are given back.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "zorva/base/unique_fd.hpp"

namespace zorva::defect_resolution::detail {

// A regular file at RELATIVE below the folder ROOT_FD, or none (missing, a link or ".."
// leading out, a folder, a FIFO, a device, no access). With `follow_links` false no link
// is followed at all, even one that stays inside.
[[nodiscard]] std::optional<base::UniqueFd> open_regular_beneath(int root_fd, std::string_view relative,
                                                                 bool follow_links);

// The folder at RELATIVE below ROOT_FD, reached through no link at all; none otherwise
// (errno tells why). With `listable` false the folder need only be one we may enter: the
// descriptor (O_PATH) serves to look names up in it, not to list it.
[[nodiscard]] std::optional<base::UniqueFd> open_folder_beneath(int root_fd, std::string_view relative,
                                                                bool listable = true);

// Reads at most MAX bytes + 1, so a caller can tell a file over its budget; none on error.
[[nodiscard]] std::optional<std::string> read_up_to(int fd, std::size_t max);

}  // namespace zorva::defect_resolution::detail
