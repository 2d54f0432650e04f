/*
 * Keeps an automatic setup policy or turns it into Never with a reason, depending on how the
 * branch's starting point relates to the default branch. Answers that need no repository access
 * come first, then a ref lookup, then the ancestry check. A lookup that fails or finds nothing
 * leaves the decision to ancestry, while a failed ancestry check means Never.
 */
#include "quenox/worktree-ops/setup_review.hpp"

#include <fmt/format.h>

#include "quenox/git/ref_names.hpp"
#include "quenox/log/log.hpp"

namespace quenox {
namespace {

constexpr const char* kTarget = "quenox_worktree_ops::create_base";

SetupDecision skip(std::string reason) { return {SetupPolicy::Never, std::move(reason)}; }

std::string unverified(std::string_view candidate, std::string_view why) {
    return fmt::format("Setup skipped: could not verify `{}` against the default branch ({}). Review the branch, then "
                       "Run setup.",
                       candidate, why);
}

}  // namespace

std::optional<std::string> tracking_ref_remote(std::string_view ref, std::string_view branch) {
    if (ref.size() <= branch.size() || !ref.ends_with(branch)) return std::nullopt;
    // Matching from the end lets branch names contain slashes. For `refs/remotes/origin/main` and
    // `main` the slash is at 24 - 4 - 1 = 19, and dropping the 13-byte prefix leaves `origin`.
    const size_t slash = ref.size() - branch.size() - 1;
    if (ref[slash] != '/') return std::nullopt;
    std::string_view remote = ref.substr(0, slash);
    if (remote.size() > 12 && remote.starts_with("refs/remotes/")) remote.remove_prefix(13);
    if (remote.empty() || remote.find('/') != std::string_view::npos) return std::nullopt;
    return std::string(remote);
}

boost::asio::awaitable<SetupDecision> review_setup_base(const WorktreeRepository& repo, SetupPolicy policy,
                                                        const BranchSpec& branch,
                                                        std::optional<std::string> default_branch) {
    if (policy != SetupPolicy::Auto) co_return SetupDecision{policy, std::nullopt};
    if (branch.is_new() && !branch.base) co_return SetupDecision{SetupPolicy::Auto, std::nullopt};

    // A new branch is judged by its base, which the return above guarantees is set here; an
    // existing branch is judged by itself.
    const std::string candidate = branch.is_new() ? *branch.base : branch.branch;
    if (!validate_ref_name(candidate))
        co_return skip(fmt::format("Setup skipped: `{}` is not a usable ref name.", candidate));
    if (!default_branch) {
        log::info(kTarget, "setup guard: no default branch to compare against", {{"base", candidate}});
        co_return skip(unverified(candidate, "this repository has no default branch"));
    }
    const std::string& main = *default_branch;
    if (candidate == main) co_return SetupDecision{SetupPolicy::Auto, std::nullopt};
    if (auto remote = tracking_ref_remote(candidate, main)) {
        // The spelling alone proves nothing: a local branch `fix/main` also parses, with `fix` as
        // the remote, so the tracking ref has to exist.
        auto tracked = co_await ref_exists(repo, fmt::format("refs/remotes/{}/{}", *remote, main));
        if (tracked && *tracked) co_return SetupDecision{SetupPolicy::Auto, std::nullopt};
    }
    // A candidate even one commit ahead of the default branch is no ancestor of it and ends in
    // Never.
    auto contained = co_await is_ancestor(repo, candidate, main);
    if (!contained) {
        log::warn(kTarget, "ancestry check failed; skipping setup",
                  {{"err", contained.error().display()}, {"base", candidate}, {"default", main}});
        co_return skip(unverified(candidate, "the ancestry check failed"));
    }
    if (*contained) co_return SetupDecision{SetupPolicy::Auto, std::nullopt};
    co_return skip(fmt::format("Setup skipped: `{}` is not based on `{}`. Review the branch, then Run setup.",
                               candidate, main));
}

}  // namespace quenox
