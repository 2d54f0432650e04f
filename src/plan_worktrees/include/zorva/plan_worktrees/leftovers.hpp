#pragma once
// What a creation of ours that was cut short left in the user's repository: the program
// killed inside git's worktree add (which is not let finish: it can run for minutes on a
// large checkout), or between the add and the catalog row, or a creation whose git run
// failed half-way.
//
// A creation notes itself before the engine runs: the note names the checkout, the branch
// the creation makes, its base commit and the target folder, and it goes once the creation
// has ended with nothing of it left in the way. A note that outlived its creation tells what
// may be ours: an entry under the checkout's worktrees folder locked with our provisioning
// reason for that branch, the target folder at our standard place, the branch at its base.
// A note is believed only as a creation of ours writes it (filed under the digest of its
// checkout and branch, the branch ours, the target in our worktrees folder): the data
// folder's files can be written by others, and a note is what makes a start delete.
// While no catalog row names the folder nothing of it was ever handed out, so it holds
// nothing of the user's: the worktree is unlocked and removed through git, its entry pruned
// (by hand where git cannot read it: a commondir git died writing makes every worktree
// command of the repository fail), and the next creation makes it all again. The user's
// branches, commits, folders and other worktrees are never touched; a lock file git left
// (a ref's ".lock") is never deleted: it may be another program's.
//
// Settled at the next start for every note (settle_noted_creations) and again at the next
// use (reservation and creation).
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quenox/storage/db.hpp"
#include "zorva/plan_worktrees/catalog.hpp"

namespace zorva::plan_worktrees {

struct CreationNote {
    std::string branch;
    std::string baseCommit;
    std::filesystem::path checkout;
    std::filesystem::path target;
    bool operator==(const CreationNote&) const = default;
};

// Every branch a creation of ours makes starts with it (a plan's, a defect fix's).
inline constexpr std::string_view kOurBranchPrefix = "vorlan/";

// ROOT's catalog folder / "creations" / <digest of the checkout and the branch>.
[[nodiscard]] std::filesystem::path creation_note_path(const PlanWorktreeRoot& root,
                                                       const std::filesystem::path& checkout, std::string_view branch);
[[nodiscard]] bool write_creation_note(const std::filesystem::path& path, const CreationNote& note);
// Nothing when the file is missing or not of the note's shape, or when it is no note of ours
// for ROOT: not filed under the digest of its checkout and branch, its branch without our
// prefix, or its target not a worktree place in ROOT's worktrees folder.
[[nodiscard]] std::optional<CreationNote> read_creation_note(const PlanWorktreeRoot& root,
                                                             const std::filesystem::path& path);
void forget_creation_note(const std::filesystem::path& path);

// While a claim on a target folder is held in this process, no settling touches that
// folder: a creation holds it from before its note until it has ended.
class TargetClaim {
public:
    TargetClaim(TargetClaim&& other) noexcept;
    TargetClaim& operator=(TargetClaim&& other) noexcept;
    TargetClaim(const TargetClaim&) = delete;
    TargetClaim& operator=(const TargetClaim&) = delete;
    ~TargetClaim();
    // Nothing when another holds it.
    [[nodiscard]] static std::optional<TargetClaim> take(const std::filesystem::path& target);
    // Waits up to LIMIT for another to let it go.
    [[nodiscard]] static std::optional<TargetClaim> wait_for(const std::filesystem::path& target,
                                                             std::chrono::milliseconds limit);

private:
    explicit TargetClaim(std::string key) : key_(std::move(key)) {}
    std::string key_;
};

// NOTE's leftovers at its target, while no catalog row names the target: true when nothing
// of them is left (nothing was there, or it was all removed). A folder that is not ours
// (no entry of ours, something more than git writes first) is left, and so is false.
// CLAIMED: the caller already holds the claim on NOTE's target; otherwise it is waited for
// (within the git run deadline), so a settling or a creation of the place under way ends
// first.
[[nodiscard]] bool settle_creation_leftovers(const quenox::Db& catalog, const CreationNote& note,
                                             bool claimed = false);

// True when nothing NOTE's creation makes is there: the target folder, an entry of ours and
// the branch are all gone.
[[nodiscard]] bool creation_left_nothing(const CreationNote& note);

// Takes our provisioning lock and mark off the worktree at FOLDER of CHECKOUT (a lock of
// anybody else's stays); an adopted or removed worktree never keeps one of ours.
void release_provisioning_lock_of(const std::filesystem::path& checkout, const std::filesystem::path& folder);

// At start: every note of ROOT settled; a note goes once its creation left nothing (the
// branch deleted while still at its base and held by no worktree), or once its worktree got
// its catalog row (it is then only unlocked). The temporaries of notes whose write a kill
// cut short go too. Blocks on git runs.
void settle_noted_creations(const PlanWorktreeRoot& root);

}  // namespace zorva::plan_worktrees
