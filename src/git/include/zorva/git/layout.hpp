#pragma once
// The two repository contexts that git runs are built for: a user's main checkout with
// its git folder named explicitly, and a private scratch repository over a checkout.
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

namespace zorva::git {

// A main checkout whose ".git" is a real folder (not a linked worktree or submodule).
struct RepositoryLayout {
    std::filesystem::path root;     // exactly as the caller passed it
    std::filesystem::path git_dir;  // canonical path of root/.git
};

// A private git folder in the temporary folder that looks at a checkout's files, borrows
// its objects and carries its own HEAD, index and excludes. A one-off folder goes away
// with the value; nothing else refers to it. A kept one (made with a lease) stays for the
// next question about the same checkout, and the value hands it back when it goes.
class ScratchRepository {
public:
    ScratchRepository(std::filesystem::path git_dir, std::filesystem::path work_tree, std::string head_commit)
        : git_dir_(std::move(git_dir)), work_tree_(std::move(work_tree)), head_commit_(std::move(head_commit)) {}
    ScratchRepository(std::filesystem::path git_dir, std::filesystem::path work_tree, std::string head_commit,
                      std::shared_ptr<void> lease)
        : git_dir_(std::move(git_dir)),
          work_tree_(std::move(work_tree)),
          head_commit_(std::move(head_commit)),
          lease_(std::move(lease)) {}
    ~ScratchRepository();
    ScratchRepository(ScratchRepository&& other) noexcept;
    ScratchRepository& operator=(ScratchRepository&& other) noexcept;
    ScratchRepository(const ScratchRepository&) = delete;
    ScratchRepository& operator=(const ScratchRepository&) = delete;

    const std::filesystem::path& git_dir() const { return git_dir_; }
    const std::filesystem::path& work_tree() const { return work_tree_; }
    const std::string& head_commit() const { return head_commit_; }

private:
    void release();
    std::filesystem::path git_dir_;
    std::filesystem::path work_tree_;
    std::string head_commit_;
    std::shared_ptr<void> lease_;  // set for a kept folder: dropping it hands the folder back
};

// A private temporary folder ("vorlan-git-" + 32 hex digits, 0700) removed with
// everything in it when the value goes away, whatever the outcome of the operation that
// made it.
class ScratchFolder {
public:
    explicit ScratchFolder(std::filesystem::path path) : path_(std::move(path)) {}
    ~ScratchFolder();
    ScratchFolder(ScratchFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    ScratchFolder& operator=(ScratchFolder&&) = delete;
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Gives up ownership: the folder stays, and the caller removes it.
    std::filesystem::path release() { return std::exchange(path_, {}); }

private:
    std::filesystem::path path_;
};

}  // namespace zorva::git
