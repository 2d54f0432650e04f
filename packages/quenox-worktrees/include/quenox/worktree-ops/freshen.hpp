#pragma once
// Brings the default branch up to date from "origin" before a worktree is based on it. It
// only ever fast-forwards, and every reason not to is an outcome, never an error.
#include <boost/asio/awaitable.hpp>

#include <string>

#include "quenox/git/queries.hpp"

namespace quenox {

struct FreshenSkip {
    enum class Kind {
        Disabled,
        NoDefaultBranch,
        FetchFailed,  // text: the git error
        NoRemoteCounterpart,
        AlreadyCurrent,
        LocalOnlyCommits,
        WorkingTreeDirty,
        Refused,  // text: the git error
    };
    Kind kind = Kind::Disabled;
    std::string text;
    bool operator==(const FreshenSkip&) const = default;
};

struct FreshenOutcome {
    enum class Kind { FastForwarded, Skipped };
    Kind kind = Kind::Skipped;
    std::string branch;  // FastForwarded
    std::string to;      // FastForwarded: the remote commit after the fetch
    FreshenSkip skip;    // Skipped

    static FreshenOutcome fast_forwarded(std::string branch, std::string to) {
        return {Kind::FastForwarded, std::move(branch), std::move(to), {}};
    }
    static FreshenOutcome skipped(FreshenSkip::Kind kind, std::string text = {}) {
        return {Kind::Skipped, {}, {}, {kind, std::move(text)}};
    }
    // `FastForwarded { branch: "main", to: "…" }` or `Skipped(FetchFailed("…"))`.
    [[nodiscard]] std::string debug() const;
    bool operator==(const FreshenOutcome&) const = default;
};

[[nodiscard]] boost::asio::awaitable<FreshenOutcome> freshen_default_branch(const WorktreeRepository& repo,
                                                                           std::string branch);

[[nodiscard]] std::string freshen_outcome_text(const FreshenOutcome& outcome);

}  // namespace quenox
