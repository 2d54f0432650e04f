#include "zorva/plan_worktrees/leftovers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

#include "quenox/git/ref_names.hpp"
#include "quenox/storage/workspaces.hpp"
#include "quenox/worktree-ops/locations.hpp"
#include "zorva/base/codec.hpp"
#include "zorva/base/digest.hpp"
#include "zorva/base/files.hpp"
#include "zorva/base/text.hpp"
#include "zorva/git/command.hpp"
#include "zorva/git/scratch.hpp"
#include "zorva/plan_worktrees/creation.hpp"

namespace zorva::plan_worktrees {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNotesFolder = "creations";
// What the atomic write of a note names its temporary: ".<note>.tmp-XXXXXX".
constexpr std::string_view kTemporaryInfix = ".tmp-";
constexpr size_t kSmallFile = 64 * 1024;

std::mutex claims_mutex;
std::condition_variable claims_changed;
std::set<std::string> claimed_targets;

enum class Entry { absent, directory, other };

Entry examine(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return Entry::absent;
    return S_ISDIR(st.st_mode) ? Entry::directory : Entry::other;
}

std::string claim_key(const fs::path& target) { return target.lexically_normal().string(); }

std::string hex_of(const std::string& bytes) {
    return base::hex_encode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::string> text_of_hex(std::string_view hex) {
    auto bytes = base::hex_decode_lower(hex);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

std::optional<std::string> small_file(const fs::path& path) {
    auto text = base::read_file_bounded(path, kSmallFile, base::FollowLinks::No);
    if (!text) return std::nullopt;
    return std::move(*text);
}

bool same_place(const fs::path& a, const fs::path& b) {
    std::error_code ea, eb;
    fs::path ca = fs::weakly_canonical(a, ea), cb = fs::weakly_canonical(b, eb);
    if (ea || eb) return a.lexically_normal() == b.lexically_normal();
    return ca == cb;
}

// git names an entry after the folder's last component, with a number after it when that
// name is taken.
bool entry_named_for(std::string_view entry, std::string_view folder_name) {
    if (!entry.starts_with(folder_name)) return false;
    for (char c : entry.substr(folder_name.size()))
        if (c < '0' || c > '9') return false;
    return true;
}

// The entries under the checkout's worktrees folder that NOTE's creation made: locked with
// our provisioning reason for its branch, and naming the target (or nothing yet: git locks
// the entry before it writes where its folder is).
std::vector<fs::path> entries_of(const fs::path& common_dir, const CreationNote& note) {
    std::vector<fs::path> found;
    const std::string reason = quenox::provisioning_lock_reason(quenox::BranchSpec::new_branch(note.branch));
    std::error_code ec;
    fs::directory_iterator it(common_dir / "worktrees", ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path entry = it->path();
        if (examine(entry) != Entry::directory) continue;
        auto locked = small_file(entry / "locked");
        if (!locked || base::trim_white_space(*locked) != reason) continue;
        auto gitdir = small_file(entry / "gitdir");
        const std::string_view named = gitdir ? base::trim_white_space(*gitdir) : std::string_view();
        if (named.empty() ? entry_named_for(entry.filename().string(), note.target.filename().string())
                          : same_place(fs::path(std::string(named)).parent_path(), note.target))
            found.push_back(entry);
    }
    return found;
}

// The target folder holds only what git writes before it checks anything out: nothing, an
// empty ".git" file (git was killed writing it), or a ".git" file naming an entry that is
// gone or is one of ENTRIES.
bool only_gits_first_writing(const fs::path& target, const fs::path& common_dir, const std::vector<fs::path>& entries) {
    std::error_code ec;
    for (fs::directory_iterator it(target, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (it->path().filename() != ".git") return false;
        auto text = small_file(it->path());
        if (!text) return false;
        if (text->empty()) continue;
        std::string_view line = base::trim_white_space(*text);
        if (!line.starts_with("gitdir:")) return false;
        const fs::path named(std::string(base::trim_white_space(line.substr(7))));
        bool known = examine(named) == Entry::absent;
        for (const fs::path& entry : entries) known = known || same_place(named, entry);
        if (!known || !same_place(named.parent_path(), common_dir / "worktrees")) return false;
    }
    return !ec;
}

// The folder's ".git" names one of ENTRIES.
bool bound_to(const fs::path& target, const std::vector<fs::path>& entries) {
    auto text = small_file(target / ".git");
    if (!text) return false;
    std::string_view line = base::trim_white_space(*text);
    if (!line.starts_with("gitdir:")) return false;
    const fs::path named(std::string(base::trim_white_space(line.substr(7))));
    for (const fs::path& entry : entries)
        if (same_place(named, entry)) return true;
    return false;
}

bool run_ok(git::GitCommand command) {
    auto status = git::run_shared_state_write(std::move(command));
    return status && *status == 0;
}

bool settle_claimed(const quenox::Db& catalog, const CreationNote& note) {
    auto row = quenox::find_workspace_by_path(catalog, quenox::path_text(note.target));
    // A row names it: the creation got as far as its catalog row, and the worktree is
    // adopted, not removed. An unreadable catalog settles nothing.
    if (!row || *row) return false;
    auto layout = git::locate_repository_layout(note.checkout);
    if (!layout) return false;
    std::vector<fs::path> entries = entries_of(layout->git_dir, note);
    const Entry at_target = examine(note.target);
    if (at_target == Entry::other) return false;  // a file or a link: never ours to touch
    // A folder is ours when git made it for one of our entries (its ".git" names one), or
    // when it holds no more than git writes first.
    if (at_target == Entry::directory && !bound_to(note.target, entries) &&
        !only_gits_first_writing(note.target, layout->git_dir, entries))
        return false;
    if (entries.empty() && at_target == Entry::absent) return true;

    // Through git first: unlocked, then removed with its entry.
    const std::string target = note.target.string();
    (void)run_ok(git::git_command_with_dirs(*layout).append({"worktree", "unlock", "--", target}));
    (void)run_ok(git::git_command_with_dirs(*layout).append({"worktree", "remove", "--force", "--", target}));
    // What git could not read (no commondir, no HEAD, no gitdir yet) goes by hand: the
    // folder without following a link, then our entries alone, as a prune of them would.
    // They are the entries found before the unlock: once unlocked, an entry git could not
    // remove no longer carries our reason, and only this list still knows it is ours.
    if (examine(note.target) == Entry::directory && !quenox::remove_tree_no_follow(note.target)) return false;
    for (const fs::path& entry : entries)
        if (examine(entry) != Entry::absent && !quenox::remove_tree_no_follow(entry)) return false;
    for (const fs::path& entry : entries)
        if (examine(entry) != Entry::absent) return false;
    return examine(note.target) == Entry::absent && entries_of(layout->git_dir, note).empty();
}

}  // namespace

fs::path creation_note_path(const PlanWorktreeRoot& root, const fs::path& checkout, std::string_view branch) {
    const std::string digest = base::digest_hex(base::framed_sha256({checkout.string(), branch}));
    return root.catalog_base / kCatalogFolder / kNotesFolder / digest;
}

bool write_creation_note(const fs::path& path, const CreationNote& note) {
    if (!base::create_private_dirs(path.parent_path())) return false;
    // The paths as hexadecimal: a folder name may hold a line feed.
    const std::string text = note.branch + "\n" + note.baseCommit + "\n" + hex_of(note.checkout.string()) + "\n" +
                             hex_of(note.target.string()) + "\n";
    return base::write_file_atomic(path, text, 0600).has_value();
}

namespace {

// The note as a creation of ours writes it: filed under the digest of its own checkout and
// branch, for a branch of ours, its target a worktree place under ROOT's worktrees folder
// (projects/<id>/worktrees/<slug>, reached through no link). Anything else written there,
// by hand or by another program, could name the user's branch or the user's folder.
bool written_by_us(const PlanWorktreeRoot& root, const fs::path& path, const CreationNote& note) {
    if (path.lexically_normal() != creation_note_path(root, note.checkout, note.branch).lexically_normal())
        return false;
    if (!note.branch.starts_with(kOurBranchPrefix) || note.branch.size() == kOurBranchPrefix.size()) return false;
    if (!note.target.is_absolute() || note.target.lexically_normal() != note.target) return false;
    const fs::path place = note.target.lexically_relative(root.worktrees_base.lexically_normal());
    std::vector<std::string> parts;
    for (const fs::path& part : place) parts.push_back(part.string());
    if (parts.size() != 4 || parts[0] != "projects" || parts[2] != "worktrees") return false;
    if (parts[1].empty() || parts[1] == "." || parts[1] == ".." || !quenox::validate_branch_slug(parts[3]))
        return false;
    // No link between our worktrees folder and the target's folder.
    const fs::path folder = note.target.parent_path();
    std::error_code ea, eb;
    const fs::path real_folder = fs::weakly_canonical(folder, ea);
    const fs::path real_base = fs::weakly_canonical(root.worktrees_base, eb);
    return !ea && !eb && real_folder == real_base / "projects" / parts[1] / "worktrees";
}

}  // namespace

std::optional<CreationNote> read_creation_note(const PlanWorktreeRoot& root, const fs::path& path) {
    auto text = small_file(path);
    if (!text) return std::nullopt;
    std::vector<std::string_view> lines;
    std::string_view rest = *text;
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        if (end == std::string_view::npos) return std::nullopt;
        lines.push_back(rest.substr(0, end));
        rest.remove_prefix(end + 1);
    }
    if (lines.size() != 4 || !git::is_safe_revision(lines[0]) || !git::is_git_object_id(lines[1])) return std::nullopt;
    auto checkout = text_of_hex(lines[2]);
    auto target = text_of_hex(lines[3]);
    if (!checkout || !target || checkout->empty() || target->empty()) return std::nullopt;
    CreationNote note{std::string(lines[0]), std::string(lines[1]), fs::path(*checkout), fs::path(*target)};
    if (!written_by_us(root, path, note)) return std::nullopt;
    return note;
}

void forget_creation_note(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

TargetClaim::TargetClaim(TargetClaim&& other) noexcept : key_(std::exchange(other.key_, std::string())) {}

TargetClaim& TargetClaim::operator=(TargetClaim&& other) noexcept {
    if (this != &other) {
        TargetClaim dropped(std::move(*this));
        key_ = std::exchange(other.key_, std::string());
    }
    return *this;
}

TargetClaim::~TargetClaim() {
    if (key_.empty()) return;
    {
        std::lock_guard lock(claims_mutex);
        claimed_targets.erase(key_);
    }
    claims_changed.notify_all();
}

std::optional<TargetClaim> TargetClaim::wait_for(const fs::path& target, std::chrono::milliseconds limit) {
    std::string key = claim_key(target);
    if (key.empty()) return std::nullopt;
    std::unique_lock lock(claims_mutex);
    if (!claims_changed.wait_for(lock, limit, [&] { return !claimed_targets.contains(key); })) return std::nullopt;
    claimed_targets.insert(key);
    return TargetClaim(std::move(key));
}

std::optional<TargetClaim> TargetClaim::take(const fs::path& target) {
    std::string key = claim_key(target);
    if (key.empty()) return std::nullopt;
    std::lock_guard lock(claims_mutex);
    if (!claimed_targets.insert(key).second) return std::nullopt;
    return TargetClaim(std::move(key));
}

bool settle_creation_leftovers(const quenox::Db& catalog, const CreationNote& note, bool claimed) {
    if (claimed) return settle_claimed(catalog, note);
    auto claim = TargetClaim::wait_for(note.target, git::git_run_deadline());
    if (!claim) return false;
    return settle_claimed(catalog, note);
}

bool creation_left_nothing(const CreationNote& note) {
    if (examine(note.target) != Entry::absent) return false;
    auto layout = git::locate_repository_layout(note.checkout);
    if (!layout) return false;
    if (!entries_of(layout->git_dir, note).empty()) return false;
    auto shown = git::run_git_status(git::hardened_git_command(note.checkout)
                                         .append({"show-ref", "--verify", "--quiet", "refs/heads/" + note.branch}));
    return shown && *shown == 1;
}

void release_provisioning_lock_of(const fs::path& checkout, const fs::path& folder) {
    if (auto mark = quenox::provisioning_mark_path(folder)) ::unlink(mark->c_str());
    if (!quenox::provisioning_lock(folder)) return;
    auto layout = git::locate_repository_layout(checkout);
    if (!layout) return;
    (void)run_ok(git::git_command_with_dirs(*layout).append({"worktree", "unlock", "--", folder.string()}));
}

void settle_noted_creations(const PlanWorktreeRoot& root) {
    const fs::path folder = root.catalog_base / kCatalogFolder / kNotesFolder;
    std::error_code ec;
    std::vector<fs::path> notes;
    std::set<fs::path> written;  // the notes whose atomic write a kill may have cut short
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (const size_t infix = name.find(kTemporaryInfix); name.starts_with('.') && infix != std::string::npos)
            written.insert(folder / name.substr(1, infix - 1));
        else
            notes.push_back(it->path());
    }
    // Only the temporaries no write holds go: a creation may be writing its note now.
    for (const fs::path& note : written) (void)base::remove_stale_temporaries(note);
    if (notes.empty()) return;
    auto db = open_plan_worktree_catalog(root);
    if (!db) return;
    for (const fs::path& path : notes) {
        auto note = read_creation_note(root, path);
        if (!note) continue;
        auto claim = TargetClaim::take(note->target);
        if (!claim) continue;
        auto row = quenox::find_workspace_by_path(*db, quenox::path_text(note->target));
        if (!row) continue;
        if (*row) {
            // It got its row before the kill: an ordinary worktree from now on.
            release_provisioning_lock_of(note->checkout, note->target);
            forget_creation_note(path);
            continue;
        }
        if (!settle_claimed(*db, *note)) continue;
        (void)delete_branch_if_unused(note->checkout, note->branch, note->baseCommit, false);
        if (creation_left_nothing(*note)) forget_creation_note(path);
    }
}

}  // namespace zorva::plan_worktrees
