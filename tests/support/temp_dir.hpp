#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace support {

// A private folder (0700) under the system temporary folder, removed with everything
// in it when the object goes away.
class TempDir {
public:
    explicit TempDir(const std::string& tag = "zorva-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

    // Writes a file below the folder (creating parent folders) and returns its path.
    std::filesystem::path write(const std::string& relative, const std::string& content) const;

private:
    std::filesystem::path path_;
};

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// A file of NUL-ended pieces (an argv or environment a fake recorded) as its pieces.
std::vector<std::string> read_nul_separated(const std::filesystem::path& path);

// Puts the file FROM at TO (its folder made first): a hard link where the file system
// allows one, else a copy. For programs installed beside a test's copy of the binary; a
// test that rewrites the file copies it itself.
void place_file(const std::filesystem::path& from, const std::filesystem::path& to);

// The entries of a folder in name order (recorded calls are named by their sequence).
std::vector<std::filesystem::path> sorted_entries(const std::filesystem::path& folder);

}  // namespace support
