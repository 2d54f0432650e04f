#pragma once
// What git's reading of the user's global configuration rests on, and answers kept while
// that stands: asked once per process, and again only when it changes.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace base {

// The git PROGRAM that reads the configuration, the variables that place the global files
// (HOME, XDG_CONFIG_HOME, GIT_CONFIG_GLOBAL) and, for each file git reads as global, its
// identity (device, inode, size, modification and change times to the nanosecond) and a
// digest of its content, so a rewrite within one clock tick at the same size is seen too.
// Nothing when one of those files is there but is no regular file, or cannot be read: an
// answer resting on it is never kept then. Included files are not covered; callers that
// follow includes keep nothing when the configuration has one.
[[nodiscard]] std::optional<std::string> global_git_configuration_basis(
    const std::optional<std::filesystem::path>& program);

// One answer kept together with the basis it was made under, given again only while the
// basis a question hands in equals the kept one. Without a basis (nothing to compare a later
// question with) nothing is kept.
template <class T>
class KeptUnderBasis {
public:
    // The kept answer when it was made under BASIS.
    std::optional<T> find(const std::string& basis) {
        std::lock_guard lock(mutex_);
        if (kept_ && kept_->first == basis) return kept_->second;
        return std::nullopt;
    }
    // Keeps ANSWER as made under BASIS; without a basis the kept answer is dropped.
    void keep(std::optional<std::string> basis, T answer) {
        std::lock_guard lock(mutex_);
        if (basis) kept_.emplace(std::move(*basis), std::move(answer));
        else kept_.reset();
    }
    // find, else MAKE's answer, kept. MAKE runs outside the lock: two first questions at
    // once may both ask.
    template <class Make>
    T get(std::optional<std::string> basis, Make&& make) {
        if (basis)
            if (auto found = find(*basis)) return std::move(*found);
        T answer = make();
        keep(std::move(basis), answer);
        return answer;
    }

private:
    std::mutex mutex_;
    std::optional<std::pair<std::string, T>> kept_;
};

}  // namespace base
