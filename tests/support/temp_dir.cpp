/*
 * Gives a test a folder of its own that is deleted with the object, and small helpers that read,
 * split, place and list files. The constructor fixes the path that writes go below, and the
 * destructor widens permissions before it deletes the tree.
 */
#include "support/temp_dir.hpp"

#include <algorithm>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace support {

TempDir::TempDir(const std::string& tag) {
    std::string pattern = (std::filesystem::temp_directory_path() / (tag + "-XXXXXX")).string();
    // mkdtemp writes the chosen name over the X's, so it needs a writable, NUL-ended copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buffer.data();
}

TempDir::~TempDir() {
    // Errors are collected here and dropped, since a destructor must not throw.
    std::error_code ec;
    // Make read-only folders removable again before deleting them.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // is_directory follows links, so without the second test a link to a folder elsewhere
        // would have its target's permissions changed. An entry is visited before it is descended
        // into, so the folder is readable by then.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& relative, const std::string& content) const {
    auto file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
    return file;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> read_nul_separated(const std::filesystem::path& path) {
    const std::string bytes = read_file(path);
    std::vector<std::string> pieces;
    size_t start = 0;
    // "a", NUL, NUL, "b", NUL gives "a", "" and "b": empty pieces are kept, and the last NUL adds
    // none.
    while (start < bytes.size()) {
        size_t end = bytes.find('\0', start);
        if (end == std::string::npos) end = bytes.size();
        pieces.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

void place_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::filesystem::create_directories(to.parent_path());
    std::error_code ec;
    std::filesystem::create_hard_link(from, to, ec);
    // copy_file does not overwrite, so a TO that already exists ends in an exception.
    if (ec) std::filesystem::copy_file(from, to);
}

std::vector<std::filesystem::path> sorted_entries(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> entries;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) entries.push_back(entry.path());
    std::sort(entries.begin(), entries.end());
    return entries;
}

}  // namespace support
