#pragma once
// The one error type of the engine's git layer. Its display texts are what callers log
// and pass on, so they are fixed sentences (lower case, no final full stop).
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "zorva/base/result.hpp"

namespace quenox {

// The category of an operating-system failure, named the way the display texts show it.
enum class IoErrorKind {
    NotFound,
    PermissionDenied,
    AlreadyExists,
    BrokenPipe,
    TimedOut,
    Interrupted,
    InvalidInput,
    NotADirectory,
    OutOfMemory,
    WouldBlock,
    Other,
};

[[nodiscard]] std::string_view io_error_kind_name(IoErrorKind kind);
[[nodiscard]] IoErrorKind io_error_kind_from_errno(int errno_value);

// A failure of the operating system: its category and its own message.
struct IoFailure {
    IoErrorKind kind = IoErrorKind::Other;
    std::string message;

    // "<strerror> (os error N)", the way a failed system call is usually shown.
    static IoFailure from_errno(int errno_value);
};

struct WorktreeGitError {
    enum class Kind {
        NotARepo,
        NotInstalled,
        Spawn,
        Timeout,
        NonZero,
        Parse,
        InvalidInput,
        UnexpectedOutcome,
    };

    Kind kind = Kind::UnexpectedOutcome;
    std::filesystem::path path;           // NotARepo
    IoErrorKind io_kind = IoErrorKind::Other;  // Spawn
    std::string msg;                      // Spawn
    uint64_t secs = 0;                    // Timeout
    int32_t code = 0;                     // NonZero
    std::string stderr_text;              // NonZero
    std::string reason;                   // Parse, InvalidInput, UnexpectedOutcome

    static WorktreeGitError not_a_repo(std::filesystem::path path);
    static WorktreeGitError not_installed();
    static WorktreeGitError spawn(IoErrorKind kind, std::string msg);
    static WorktreeGitError timeout(uint64_t secs);
    static WorktreeGitError non_zero(int32_t code, std::string stderr_text);
    static WorktreeGitError parse(std::string reason);
    static WorktreeGitError invalid_input(std::string reason);
    static WorktreeGitError unexpected_outcome(std::string reason);

    [[nodiscard]] std::string display() const;
    bool operator==(const WorktreeGitError&) const = default;
};

template <class T>
using GitResult = base::Result<T, WorktreeGitError>;

// `Spawn` with the failure's category and its display text.
[[nodiscard]] WorktreeGitError git_spawn_error(const IoFailure& failure);

}  // namespace quenox
