#pragma once
// The small values that steer provisioning: which branch the worktree checks out, the
// caller's options and the setup policy.
#include <optional>
#include <string>

#include "quenox/worktree-ops/progress.hpp"

namespace quenox {

// A New branch is created by provisioning (and deleted again when its worktree is removed);
// an Existing one is a local branch that is only checked out.
struct BranchSpec {
    enum class Kind { New, Existing };
    Kind kind = Kind::New;
    std::string branch;
    std::optional<std::string> base;  // New only: the start point; none = default branch or HEAD

    static BranchSpec new_branch(std::string branch, std::optional<std::string> base = std::nullopt) {
        return {Kind::New, std::move(branch), std::move(base)};
    }
    static BranchSpec existing(std::string branch) { return {Kind::Existing, std::move(branch), std::nullopt}; }
    [[nodiscard]] bool is_new() const { return kind == Kind::New; }
    bool operator==(const BranchSpec&) const = default;
};

// Always: run the setup script whenever the worktree has one. Never: never. Auto: only when
// the project's scripts ask for it and the base passed the review.
enum class SetupPolicy { Always, Never, Auto };

[[nodiscard]] const char* setup_policy_name(SetupPolicy policy);

struct ProvisionOptions {
    std::optional<ProgressSender> progress;
    SetupPolicy setup = SetupPolicy::Auto;
    bool freshen = false;
    bool skip_include_copy = false;
    // Never clear an occupied folder and never remove a worktree after a late failure.
    bool owner_reconciliation = false;
};

}  // namespace quenox
