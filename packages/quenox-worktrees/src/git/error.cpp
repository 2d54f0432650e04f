/*
 * Turns failed system calls and git runs into values that can be passed on and shown. Each factory
 * sets the kind and just the fields that kind uses; display() picks its text by the kind and reads
 * those same fields, so a new kind needs both a factory and a case there. A failed start travels
 * from an errno value through IoFailure::from_errno and git_spawn_error into a Spawn error, whose
 * io_kind can be tested without parsing text.
 */
#include "quenox/git/error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace quenox {

std::string_view io_error_kind_name(IoErrorKind kind) {
    switch (kind) {
        case IoErrorKind::NotFound: return "NotFound";
        case IoErrorKind::PermissionDenied: return "PermissionDenied";
        case IoErrorKind::AlreadyExists: return "AlreadyExists";
        case IoErrorKind::BrokenPipe: return "BrokenPipe";
        case IoErrorKind::TimedOut: return "TimedOut";
        case IoErrorKind::Interrupted: return "Interrupted";
        case IoErrorKind::InvalidInput: return "InvalidInput";
        case IoErrorKind::NotADirectory: return "NotADirectory";
        case IoErrorKind::OutOfMemory: return "OutOfMemory";
        case IoErrorKind::WouldBlock: return "WouldBlock";
        case IoErrorKind::Other: return "Other";
    }
    // Reached only by a value without a case above; with no default case, the compiler can warn
    // about an enumerator that has no name here.
    return "Other";
}

// Many values fold into Other, so the number is lost here; IoFailure::from_errno keeps it in its
// message. On Linux EWOULDBLOCK equals EAGAIN, so adding a case for it would not compile.
IoErrorKind io_error_kind_from_errno(int errno_value) {
    switch (errno_value) {
        case ENOENT: return IoErrorKind::NotFound;
        case EACCES:
        case EPERM: return IoErrorKind::PermissionDenied;
        case EEXIST: return IoErrorKind::AlreadyExists;
        case EPIPE: return IoErrorKind::BrokenPipe;
        case ETIMEDOUT: return IoErrorKind::TimedOut;
        case EINTR: return IoErrorKind::Interrupted;
        case EINVAL: return IoErrorKind::InvalidInput;
        case ENOTDIR: return IoErrorKind::NotADirectory;
        case ENOMEM: return IoErrorKind::OutOfMemory;
        case EAGAIN: return IoErrorKind::WouldBlock;
        default: return IoErrorKind::Other;
    }
}

// The text is formatted into the message at once, because strerror may reuse its buffer on the
// next call. On Linux, 2 (ENOENT) gives NotFound and "No such file or directory (os error 2)".
IoFailure IoFailure::from_errno(int errno_value) {
    return {io_error_kind_from_errno(errno_value),
            fmt::format("{} (os error {})", std::strerror(errno_value), errno_value)};
}

WorktreeGitError WorktreeGitError::not_a_repo(std::filesystem::path path) {
    WorktreeGitError e;
    e.kind = Kind::NotARepo;
    e.path = std::move(path);
    return e;
}

WorktreeGitError WorktreeGitError::not_installed() {
    WorktreeGitError e;
    e.kind = Kind::NotInstalled;
    return e;
}

WorktreeGitError WorktreeGitError::spawn(IoErrorKind kind, std::string msg) {
    WorktreeGitError e;
    e.kind = Kind::Spawn;
    e.io_kind = kind;
    e.msg = std::move(msg);
    return e;
}

// Whole seconds: run_git_once rounds down, so a limit of 1500 ms is reported as 1s.
WorktreeGitError WorktreeGitError::timeout(uint64_t secs) {
    WorktreeGitError e;
    e.kind = Kind::Timeout;
    e.secs = secs;
    return e;
}

// CODE can also be 128 plus a signal number, as exit_status_of builds it: a git killed by signal 9
// arrives as 137.
WorktreeGitError WorktreeGitError::non_zero(int32_t code, std::string stderr_text) {
    WorktreeGitError e;
    e.kind = Kind::NonZero;
    e.code = code;
    e.stderr_text = std::move(stderr_text);
    return e;
}

WorktreeGitError WorktreeGitError::parse(std::string reason) {
    WorktreeGitError e;
    e.kind = Kind::Parse;
    e.reason = std::move(reason);
    return e;
}

WorktreeGitError WorktreeGitError::invalid_input(std::string reason) {
    WorktreeGitError e;
    e.kind = Kind::InvalidInput;
    e.reason = std::move(reason);
    return e;
}

// display() shows this reason with no prefix, so it must read as a complete message by itself.
WorktreeGitError WorktreeGitError::unexpected_outcome(std::string reason) {
    WorktreeGitError e;
    e.kind = Kind::UnexpectedOutcome;
    e.reason = std::move(reason);
    return e;
}

std::string WorktreeGitError::display() const {
    switch (kind) {
        case Kind::NotARepo: return "not a git repository: " + path.string();
        case Kind::NotInstalled: return "git binary not found on PATH";
        case Kind::Spawn: return fmt::format("failed to spawn git: {}: {}", io_error_kind_name(io_kind), msg);
        case Kind::Timeout: return fmt::format("git command timed out after {}s", secs);
        case Kind::NonZero: return fmt::format("git exited with code {}: {}", code, stderr_text);
        case Kind::Parse: return "parse error: " + reason;
        case Kind::InvalidInput: return "invalid input: " + reason;
        case Kind::UnexpectedOutcome: return reason;
    }
    return reason;
}

WorktreeGitError git_spawn_error(const IoFailure& failure) {
    return WorktreeGitError::spawn(failure.kind, failure.message);
}

}  // namespace quenox
