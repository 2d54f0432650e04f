#pragma once
// A checkout after a merge cut part-way: the README's way back to where it was before the
// merge, and what a test compares before and after it.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace support {

// Runs the README's commands in CHECKOUT's top folder with the git of GIT_FOLDER first on
// PATH: the merge's commit read from MERGE_HEAD, `git merge --abort`, then the files the
// merge added removed and those it changed or removed restored. Gives the shell's status.
inline int undo_cut_merge(const std::filesystem::path& checkout, const std::filesystem::path& git_folder) {
    const std::string back =
        "cd '" + checkout.string() + "' && PATH='" + git_folder.string() +
        "':\"$PATH\" && merged=$(git rev-parse MERGE_HEAD) && git merge --abort && "
        "git diff -z --name-only --no-renames --diff-filter=A HEAD \"$merged\" | xargs -0 -r rm -f -- && "
        "git diff -z --name-only --no-renames --diff-filter=a HEAD \"$merged\" | "
        "GIT_LITERAL_PATHSPECS=1 xargs -0 -r git restore --source=HEAD --worktree --";
    return std::system(back.c_str());
}

// Every entry below CHECKOUT with its bytes (a folder or another kind of file by its kind);
// its .git folder too unless WITH_GIT_FOLDER is false.
inline std::map<std::string, std::string> checkout_bytes(const std::filesystem::path& checkout,
                                                         bool with_git_folder = true) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> bytes;
    for (auto it = fs::recursive_directory_iterator(checkout); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = fs::relative(it->path(), checkout).string();
        if (!with_git_folder && it.depth() == 0 && it->path().filename() == ".git") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_symlink() || !it->is_regular_file()) {
            bytes[name] = it->is_directory() ? "<folder>" : "<other>";
            continue;
        }
        std::ifstream in(it->path(), std::ios::binary);
        bytes[name] = std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    return bytes;
}

// The lock files anywhere below FOLDER.
inline std::vector<std::string> lock_files(const std::filesystem::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.path().extension() == ".lock") found.push_back(entry.path().string());
    return found;
}

}  // namespace support
