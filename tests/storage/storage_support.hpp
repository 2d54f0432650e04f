#pragma once
// Shared pieces of the storage tests: an in-memory root-secret backend that counts its
// calls and can be told to throw, raw file helpers, and a byte search.
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include "support/temp_dir.hpp"
#include "zorva/base/codec.hpp"
#include "zorva/platform/root_secret/backend.hpp"
#include "zorva/storage/native_state.hpp"

namespace storage_test {

class MemorySecretBackend final : public platform::RootSecretBackend {
public:
    base::Result<std::optional<base::SecureBytes>, platform::SecretBackendError> read(std::string_view account) override {
        count();
        if (fail_reads) return base::fail(platform::SecretBackendError{"reads refused"});
        std::lock_guard lock(mutex_);
        auto it = secrets_.find(std::string(account));
        if (it == secrets_.end()) return std::optional<base::SecureBytes>();
        return std::optional<base::SecureBytes>(base::SecureBytes(std::string_view(it->second)));
    }
    base::Result<void, platform::SecretBackendError> write(std::string_view account,
                                                           std::span<const uint8_t> secret) override {
        count();
        if (fail_writes) return base::fail(platform::SecretBackendError{"writes refused"});
        std::lock_guard lock(mutex_);
        secrets_[std::string(account)] = std::string(reinterpret_cast<const char*>(secret.data()), secret.size());
        return {};
    }
    base::Result<void, platform::SecretBackendError> erase(std::string_view account) override {
        count();
        std::lock_guard lock(mutex_);
        secrets_.erase(std::string(account));
        return {};
    }

    std::optional<std::string> secret_of(const std::string& account) {
        std::lock_guard lock(mutex_);
        auto it = secrets_.find(account);
        if (it == secrets_.end()) return std::nullopt;
        return it->second;
    }
    void set_raw(const std::string& account, std::string bytes) {
        std::lock_guard lock(mutex_);
        secrets_[account] = std::move(bytes);
    }
    size_t size() {
        std::lock_guard lock(mutex_);
        return secrets_.size();
    }

    std::optional<std::string_view> store_name() const override {
        if (!name) return std::nullopt;
        return *name;
    }

    std::atomic<int> calls{0};
    std::atomic<bool> throw_next{false};
    std::atomic<bool> fail_writes{false};
    std::atomic<bool> fail_reads{false};
    std::optional<std::string> name;  // the store it stands for; none records nothing

private:
    void count() {
        ++calls;
        if (throw_next.exchange(false)) throw std::runtime_error("backend interrupted");
    }
    std::mutex mutex_;
    std::map<std::string, std::string> secrets_;
};

inline std::string read_raw(const std::filesystem::path& path) { return support::read_file(path); }

inline void write_raw(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Every regular file below `dir` whose bytes contain `needle`.
inline std::vector<std::filesystem::path> files_containing(const std::filesystem::path& dir, std::string_view needle) {
    std::vector<std::filesystem::path> hits;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        if (read_raw(entry.path()).find(needle) != std::string::npos) hits.push_back(entry.path());
    }
    return hits;
}

inline std::vector<std::string> file_names(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Runs `body` as an unprivileged user, as a desktop user runs the program: in a child that
// gives up root when the tests run as root (the files it needs are handed to that user
// first), in this process otherwise. The result is body's, or -1 when the child failed.
inline int as_unprivileged_user(const std::filesystem::path& tree, const std::function<int()>& body) {
    if (::geteuid() != 0) return body();
    constexpr uid_t kNobody = 65534;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tree))
        if (::lchown(entry.path().c_str(), kNobody, kNobody) != 0) return -1;
    if (::lchown(tree.c_str(), kNobody, kNobody) != 0) return -1;
    pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(100);
        ::_exit(body());
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

inline std::string text_of(const std::optional<base::SecureBytes>& bytes) {
    return bytes ? std::string(base::as_text(bytes->view())) : std::string("<none>");
}

}  // namespace storage_test
