#pragma once
// The folders the application keeps its state in and runs from.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zorva/base/result.hpp"

namespace platform {

// $XDG_DATA_HOME (default ~/.local/share) joined with the application identifier. Only an
// absolute XDG_DATA_HOME counts, as the base-directory rules say.
[[nodiscard]] base::Result<std::filesystem::path> local_data_dir(std::string_view identifier);

// The full path of the running executable.
std::optional<std::filesystem::path> executable_path();

// ../share/vorlan-zorva beside the executable when it exists, else the executable's folder.
std::optional<std::filesystem::path> resource_dir();

// $XDG_RUNTIME_DIR when set and absolute.
std::optional<std::filesystem::path> runtime_dir();

}  // namespace platform
