#include "zorva/plan_worktrees/interrupted.hpp"

#include <dirent.h>

#include <array>
#include <cctype>
#include <set>
#include <system_error>

#include "zorva/base/files.hpp"
#include "zorva/base/random.hpp"
#include "zorva/base/text.hpp"
#include "zorva/git/command.hpp"
#include "zorva/git/scratch.hpp"
#include "zorva/plan_worktrees/catalog.hpp"
#include "zorva/plan_worktrees/cut_merge.hpp"
#include "zorva/plan_worktrees/plan_access.hpp"

namespace zorva::plan_worktrees {
namespace {

namespace fs = std::filesystem;
using State = PlanWorktreeIntentState;
using Kind = PlanWorktreeIntentKind;

constexpr std::string_view kFolder = "integrations";
constexpr size_t kFileLimit = 4096;
// What a merge that was cut short, or never began, is recorded as having ended with.
const std::string kInterrupted = "plan_worktree_git_failed";

constexpr std::array<std::string_view, 7> kKeys = {"planWorktreeId", "startedAt",    "checkout", "targetBranch",
                                                   "targetHead",     "sourceCommit", "marker"};
// The line after those, once the merge step knows what it merges.
constexpr std::string_view kMergedKey = "mergedCommit";

std::array<std::string*, 7> fields(IntegrationExpectation& e) {
    return {&e.planWorktreeId, &e.startedAt, &e.checkout, &e.targetBranch, &e.targetHead, &e.sourceCommit, &e.marker};
}

bool is_lower_hex(std::string_view text, size_t length) {
    if (text.size() != length) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool is_well_formed(const IntegrationExpectation& e) {
    return is_plan_worktree_id(e.planWorktreeId) && !e.startedAt.empty() && !e.checkout.empty() &&
           git::is_safe_revision(e.targetBranch) && is_sha1_hex(e.targetHead) && is_sha1_hex(e.sourceCommit) &&
           is_lower_hex(e.marker, 32) && (!e.mergedCommit || is_sha1_hex(*e.mergedCommit));
}

// A run in the checkout whose exit status the caller judges; nothing on a git failure.
std::optional<git::GitOutput> run_in(const git::RepositoryLayout& layout, const git::GitArgs& args) {
    auto output = git::run_git_command(git::git_command_with_dirs(layout).append(args));
    if (!output || !base::is_valid_utf8(output->out)) return std::nullopt;
    return std::move(*output);
}

std::optional<std::string> trimmed_ok(const git::RepositoryLayout& layout, const git::GitArgs& args) {
    auto output = run_in(layout, args);
    if (!output || !output->exited_zero()) return std::nullopt;
    return git::into_trimmed_string(output->out);
}

std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    size_t at = 0;
    while (at < line.size()) {
        size_t end = line.find(' ', at);
        if (end == std::string_view::npos) end = line.size();
        if (end > at) words.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    return words;
}

// The merge commit the expectation names: on the target branch, after the expected head,
// whose first parent is that head and whose second parent is the source commit or the
// commit made on top of it without the left-out paths. Nothing when there is none; an
// outer nothing when git cannot tell.
std::optional<std::optional<std::string>> find_merge_commit(const git::RepositoryLayout& layout,
                                                            const IntegrationExpectation& e) {
    auto listed = run_in(layout, {"rev-list", "--parents", "--merges", "--end-of-options",
                                  "refs/heads/" + e.targetBranch, "^" + e.targetHead});
    if (!listed) return std::nullopt;
    if (!listed->exited_zero()) {
        // The branch is gone: whatever became of the merge, it is not there to find.
        return std::optional<std::string>();
    }
    for (std::string_view rest = listed->out; !rest.empty();) {
        size_t end = rest.find('\n');
        std::vector<std::string_view> words = words_of(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (words.size() != 3 || words[1] != e.targetHead) continue;
        const std::string second(words[2]);
        if (second == e.sourceCommit) return std::optional<std::string>(std::string(words[0]));
        auto parent = trimmed_ok(layout, {"rev-parse", "--verify", "--quiet", "--end-of-options", second + "^1"});
        if (!parent) continue;
        if (*parent == e.sourceCommit) return std::optional<std::string>(std::string(words[0]));
    }
    return std::optional<std::string>();
}

// The state files a merge leaves while it runs, in the checkout's git folder.
void remove_merge_state(const fs::path& git_dir) {
    std::error_code ec;
    for (std::string_view name : {"MERGE_HEAD", "MERGE_MSG", "MERGE_MODE"}) fs::remove(git_dir / name, ec);
}

std::optional<std::string> read_merge_head(const fs::path& git_dir) {
    auto text = base::read_file_bounded(git_dir / "MERGE_HEAD", kFileLimit, base::FollowLinks::No);
    if (!text) return std::nullopt;
    return git::into_trimmed_string(*text);
}

// Whether the checkout holds what a merge cut part-way leaves when nothing names it: nothing
// at MERGE_HEAD's place, HEAD on the target branch, the branch where the merge began, and a
// change against HEAD (tracked or not) at a path the merge changes. Integrate refuses a
// merge that would overwrite local work, so a change at such a path is the merge's; one
// elsewhere is the user's own. Nothing when git cannot tell now.
std::optional<bool> shows_cut_merge(const git::RepositoryLayout& layout, const IntegrationExpectation& e,
                                    const std::string& merged) {
    std::error_code ec;
    if (fs::symlink_status(layout.git_dir / "MERGE_HEAD", ec).type() != fs::file_type::not_found) return false;
    const std::string branch = "refs/heads/" + e.targetBranch;
    auto on = run_in(layout, {"symbolic-ref", "--quiet", "HEAD"});
    if (!on || !on->exit_code || (*on->exit_code != 0 && *on->exit_code != 1)) return std::nullopt;
    if (*on->exit_code != 0 || git::into_trimmed_string(on->out) != branch) return false;  // 1: detached
    auto tip = run_in(layout, {"rev-parse", "--verify", "--quiet", "--end-of-options", branch});
    if (!tip) return std::nullopt;
    if (!tip->exited_zero() || git::into_trimmed_string(tip->out) != e.targetHead) return false;

    // Path names are bytes: neither listing need be UTF-8.
    auto changed = git::run_git_command_bytes(git::git_command_with_dirs(layout).append(
        {"diff", "--name-only", "-z", "--no-renames", "--ignore-submodules=all", "--end-of-options", e.targetHead,
         merged}));
    if (!changed) return std::nullopt;
    const std::vector<std::string_view> pieces = git::split_nul_pieces(*changed);
    const std::set<std::string_view> merge_paths(pieces.begin(), pieces.end());
    // The status of a private copy of the checkout's index: the checkout's own is not touched.
    auto scratch = git::kept_scratch_repository(layout.root);
    if (!scratch) return std::nullopt;
    auto status = git::run_scratch_git(
        *scratch, {"status", "--porcelain=v1", "-z", "--untracked-files=all", "--ignore-submodules=all"});
    if (!status || !status->exit_code || *status->exit_code != 0) return std::nullopt;
    bool source_next = false;
    for (std::string_view entry : git::split_nul_pieces(status->out)) {
        // "XY path", and after a rename or copy the path it came from.
        std::string_view path = entry;
        if (!source_next) {
            if (entry.size() < 4 || entry[2] != ' ') return std::nullopt;
            source_next = entry[0] == 'R' || entry[0] == 'C' || entry[1] == 'R' || entry[1] == 'C';
            path = entry.substr(3);
        } else {
            source_next = false;
        }
        if (merge_paths.contains(path)) return true;
    }
    return false;
}

}  // namespace

fs::path integration_expectation_path(const fs::path& worktree_root, std::string_view plan_worktree_id) {
    return worktree_root / kCatalogFolder / kFolder / std::string(plan_worktree_id);
}

std::optional<IntegrationExpectation> new_integration_expectation(std::string_view plan_worktree_id,
                                                                  std::string_view started_at,
                                                                  std::string_view checkout,
                                                                  std::string_view target_branch,
                                                                  std::string_view target_head,
                                                                  std::string_view source_commit) {
    auto marker = base::random_hex_id("");
    if (!marker) return std::nullopt;
    return IntegrationExpectation{std::string(plan_worktree_id), std::string(started_at),   std::string(checkout),
                                  std::string(target_branch),   std::string(target_head), std::string(source_commit),
                                  std::move(*marker)};
}

bool write_integration_expectation(const fs::path& worktree_root, const IntegrationExpectation& expectation) {
    if (!is_well_formed(expectation)) return false;
    IntegrationExpectation copy = expectation;
    std::string text;
    auto values = fields(copy);
    for (size_t i = 0; i < kKeys.size(); ++i) {
        // One line each: a value holding a line feed could not be read back.
        if (values[i]->find('\n') != std::string::npos) return false;
        text += std::string(kKeys[i]) + " " + *values[i] + "\n";
    }
    if (expectation.mergedCommit) text += std::string(kMergedKey) + " " + *expectation.mergedCommit + "\n";
    const fs::path path = integration_expectation_path(worktree_root, expectation.planWorktreeId);
    if (!base::create_private_dirs(path.parent_path())) return false;
    return base::write_file_atomic(path, text, 0600).has_value();
}

std::optional<IntegrationExpectation> read_integration_expectation(const fs::path& worktree_root,
                                                                   std::string_view plan_worktree_id) {
    if (!is_plan_worktree_id(plan_worktree_id)) return std::nullopt;
    auto text = base::read_file_bounded(integration_expectation_path(worktree_root, plan_worktree_id), kFileLimit,
                                        base::FollowLinks::No);
    if (!text) return std::nullopt;
    IntegrationExpectation expectation;
    auto values = fields(expectation);
    std::string_view rest = *text;
    // The value of the next line, which must be KEY's.
    auto next_value = [&rest](std::string_view key) -> std::optional<std::string> {
        size_t end = rest.find('\n');
        if (end == std::string_view::npos) return std::nullopt;
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ' ') return std::nullopt;
        return std::string(line.substr(key.size() + 1));
    };
    for (size_t i = 0; i < kKeys.size(); ++i) {
        auto value = next_value(kKeys[i]);
        if (!value) return std::nullopt;
        *values[i] = std::move(*value);
    }
    // Written before the merge step knew the merged commit, the file ends here.
    if (!rest.empty()) {
        expectation.mergedCommit = next_value(kMergedKey);
        if (!expectation.mergedCommit) return std::nullopt;
    }
    if (!rest.empty() || !is_well_formed(expectation) || expectation.planWorktreeId != plan_worktree_id)
        return std::nullopt;
    return expectation;
}

void remove_integration_expectation(const fs::path& worktree_root, std::string_view plan_worktree_id) {
    if (!is_plan_worktree_id(plan_worktree_id)) return;
    std::error_code ec;
    fs::remove(integration_expectation_path(worktree_root, plan_worktree_id), ec);
}

bool merge_run_alive(std::string_view marker) {
    if (marker.empty()) return false;
    const std::string needle = std::string(kMergeMarkerKey) + "=" + std::string(marker);
    DIR* proc = ::opendir("/proc");
    if (!proc) return false;
    bool found = false;
    while (!found) {
        dirent* entry = ::readdir(proc);
        if (!entry) break;
        std::string_view name(entry->d_name);
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name.front()))) continue;
        auto cmdline = base::read_file_bounded(fs::path("/proc") / std::string(name) / "cmdline", size_t{1} << 20,
                                               base::FollowLinks::Yes);
        // The arguments are NUL-separated: the setting is one whole argument.
        if (!cmdline) continue;
        for (std::string_view arg : git::split_nul_pieces(*cmdline))
            if (arg == needle) found = true;
    }
    ::closedir(proc);
    return found;
}

std::optional<InterruptedMergeEnd> inspect_interrupted_merge(const IntegrationExpectation& e) {
    if (merge_run_alive(e.marker)) return std::nullopt;
    auto layout = git::locate_repository_layout(e.checkout);
    // A checkout that is gone or no longer a plain one holds no merge of ours to wait for.
    if (!layout) return InterruptedMergeEnd{State::failed, kInterrupted};
    auto found = find_merge_commit(*layout, e);
    if (!found) return std::nullopt;
    std::optional<std::string> merge_head = read_merge_head(layout->git_dir);
    if (*found) {
        // A git that made the commit and died before it cleared its merging state leaves
        // MERGE_HEAD naming the merged commit; a later commit would make a second merge.
        auto head = trimmed_ok(*layout, {"rev-parse", "--verify", "HEAD"});
        auto second = trimmed_ok(*layout, {"rev-parse", "--verify", "--end-of-options", **found + "^2"});
        if (merge_head && head && second && *head == **found && *merge_head == *second)
            remove_merge_state(layout->git_dir);
        return InterruptedMergeEnd{State::applied, std::nullopt};
    }
    if (merge_head) {
        auto unmerged = trimmed_ok(*layout, {"diff", "--name-only", "--diff-filter=U", "--ignore-submodules=all"});
        if (!unmerged) return std::nullopt;
        if (!unmerged->empty()) return InterruptedMergeEnd{State::failed, "plan_worktree_integration_conflict"};
    } else if (e.mergedCommit) {
        // Ended by its watchdog after we were gone, the merge left what it wrote without the
        // state that names it: left now as for a merge cut while we ran, so that git and the
        // user see a merge under way that `git merge --abort` ends.
        auto cut = shows_cut_merge(*layout, e, *e.mergedCommit);
        if (!cut) return std::nullopt;
        // What stands in its way (a FIFO, a lock, a folder at MERGE_HEAD) gets nothing written.
        if (*cut) (void)leave_cut_merge_state(*layout, e.targetBranch, e.targetHead, *e.mergedCommit);
    }
    return InterruptedMergeEnd{State::failed, kInterrupted};
}

base::Result<PlanWorktreeRecordV1, std::string> settle_interrupted_integration(RecordStore& store,
                                                                              const fs::path& worktree_root,
                                                                              PlanWorktreeRecordV1 record) {
    const PlanKeyParts parts = plan_key_parts(record);
    auto loaded = load_plan_worktree_intent(store, parts, Kind::integrate);
    if (!loaded) return base::fail(plan_error_text(loaded.error()));
    const std::optional<PlanWorktreeIntentV1>& intent = *loaded;
    const bool pending = intent && intent->state == State::pending && intent->planWorktreeId == record.planWorktreeId;
    if (!pending && record.lifecycle != PlanWorktreeLifecycleState::integrating) return record;

    const std::string now = plan_time_text_now();
    if (pending) {
        InterruptedMergeEnd end{State::failed, kInterrupted};
        auto expectation = read_integration_expectation(worktree_root, record.planWorktreeId);
        // Written after the intent and before the merge: without it the merge never began.
        if (expectation && expectation->startedAt == intent->createdAt) {
            auto seen = inspect_interrupted_merge(*expectation);
            if (!seen) return record;
            end = std::move(*seen);
        }
        auto saved = save_plan_worktree_intent(store, parts, Kind::integrate, end.state, end.reason, now);
        if (!saved) return base::fail(plan_error_text(saved.error()));
    }
    if (record.lifecycle == PlanWorktreeLifecycleState::integrating) {
        record.lifecycle = PlanWorktreeLifecycleState::ready;
        record.updatedAt = now;
        if (auto saved = save_plan_worktree_record(store, record); !saved)
            return base::fail(plan_error_text(saved.error()));
    }
    remove_integration_expectation(worktree_root, record.planWorktreeId);
    return record;
}

}  // namespace zorva::plan_worktrees
