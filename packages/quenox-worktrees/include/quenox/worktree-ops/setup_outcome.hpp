#pragma once
// How a project's setup script ended, and what it printed.
#include <cstdint>
#include <optional>
#include <string>

namespace quenox {

struct SetupOutcome {
    enum class Kind { Succeeded, Exited, TimedOut, Failed };
    Kind kind = Kind::Succeeded;
    std::optional<int32_t> status;  // Exited: the exit status; none when a signal ended it
    std::string error;              // Failed: why it could not start or be waited for

    static SetupOutcome succeeded() { return {}; }
    static SetupOutcome exited(std::optional<int32_t> status) { return {Kind::Exited, status, {}}; }
    static SetupOutcome timed_out() { return {Kind::TimedOut, std::nullopt, {}}; }
    static SetupOutcome failed(std::string error) { return {Kind::Failed, std::nullopt, std::move(error)}; }
    bool operator==(const SetupOutcome&) const = default;
};

struct SetupRun {
    std::string script;  // as run (already trimmed)
    std::string output;  // both streams' lines in arrival order, each ending in "\n", bounded
    SetupOutcome outcome;
    bool operator==(const SetupRun&) const = default;
};

// The outcome as a sentence fragment for people ("setup exited 3", ...).
[[nodiscard]] std::string setup_exit_message(const SetupOutcome& outcome);

}  // namespace quenox
