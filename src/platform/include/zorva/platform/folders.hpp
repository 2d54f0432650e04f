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

// What keeps this user from using the folder tree at `root` as the program does (it enters
// every folder, reads and writes every file it made there, and writes new ones in
// `write_in`): the first entry it may not enter, read or write, something other than a
// folder, file, link or socket, or the file system refusing a write (a full disk, a file
// size limit). A git work tree inside (a plan worktree) is entered, not looked into. Nothing when no obstacle is seen. Looked at only once a start has failed,
// to say why; the write it tries is removed at once.
[[nodiscard]] std::optional<std::string> folder_trouble(const std::filesystem::path& root,
                                                        const std::filesystem::path& write_in);

}  // namespace platform
