/*
 * Turns a request into a checked-out worktree with a catalog row, as one coroutine of ordered
 * steps: clear a leftover, find and perhaps freshen the default branch, add the worktree, mark it,
 * copy include files, run setup, store the row, clear the mark. git's lock and the mark stand
 * until the row exists, which is how a later run recognises a create that died midway. A failed
 * setup or row insert rolls the worktree back, or keeps it when owner_reconciliation is set.
 * Trouble with freshening, the mark or the include copy does not stop the run.
 */
#include "quenox/worktree-ops/provision.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <array>
#include <vector>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "quenox/git/ref_names.hpp"
#include "quenox/git/runner.hpp"
#include "quenox/log/log.hpp"
#include "quenox/settings/project_scripts.hpp"
#include "quenox/storage/workspaces.hpp"
#include "quenox/worktree-ops/freshen.hpp"
#include "quenox/worktree-ops/include_copy.hpp"
#include "quenox/worktree-ops/removal.hpp"
#include "quenox/worktree-ops/setup_review.hpp"
#include "quenox/worktree-ops/setup_run.hpp"
#include "text/utf8.hpp"
#include "zorva/base/runtime.hpp"

namespace quenox {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ProvisionResult = base::Result<WorkspaceRow, ProvisionError>;
constexpr const char* kTarget = "quenox_worktree_ops";

// Serves the failures up to and including the add; later ones fill in a ProvisionError with a
// setup run or a catalog error themselves.
std::unexpected<ProvisionError> failed(std::string message) {
    ProvisionError e;
    e.kind = ProvisionError::Kind::Failed;
    e.message = std::move(message);
    return base::fail(std::move(e));
}

void debug_event(std::string message, std::vector<log::Field> fields = {}) {
    log::emit({kTarget, log::Level::Debug, std::move(message), std::move(fields)});
}

bool exists_no_follow(const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0;
}

// --- step 6: the worktree itself --------------------------------------------------------

asio::awaitable<GitResult<void>> add_on_head(const WorktreeRepository& repo, const std::string& branch,
                                             const fs::path& path) {
    if (auto valid = validate_branch_name(branch); !valid) co_return base::fail(valid.error());
    WorktreeGitCommand add(repo.root);
    // git takes the lock as part of the add, so there is no gap between checkout and lock in which
    // a stopped run would leave a worktree without our reason on it.
    add.arg("worktree").arg("add").arg("--lock").arg("--reason").arg(provisioning_lock_reason(BranchSpec::new_branch(branch)));
    // No start point follows the path, so git bases the new branch on HEAD.
    add.arg("-b").arg(branch).arg("--").arg(path.native()).guard_repository_programs();
    add.with_checkout_timeout(repo.git_dir / "index");
    if (auto added = co_await run_git_checked(std::move(add)); !added) co_return base::fail(added.error());
    // A zero exit from git is not enough by itself: the path must also be found as a listed
    // worktree.
    if (auto listed = co_await find_listed_worktree(repo, path); !listed) co_return base::fail(listed.error());
    co_return GitResult<void>{};
}

asio::awaitable<GitResult<void>> add_on_default(const WorktreeRepository& repo, const std::string& branch,
                                                const fs::path& path, const std::optional<std::string>& main) {
    if (main) {
        // For a default branch "trunk" this tries "trunk", then "origin/trunk", and after both
        // comes HEAD. The local branch goes first, as it is the one named to the freshen step.
        const std::array<std::string, 2> candidates{*main, "origin/" + *main};
        for (const std::string& candidate : candidates) {
            auto found = co_await ref_exists(repo, candidate);
            if (!found) {
                log::warn(kTarget, "could not resolve a default-branch candidate",
                          {{"err", found.error().display()}, {"candidate", candidate}});
                continue;
            }
            if (!*found) continue;
            // The first candidate that exists decides: if the add fails on it, the error is
            // returned and no other base is tried.
            auto added = co_await add_worktree(repo, branch, path, candidate,
                                               provisioning_lock_reason(BranchSpec::new_branch(branch)));
            if (!added) co_return base::fail(added.error());
            co_return GitResult<void>{};
        }
        log::info(kTarget, "default branch resolves neither locally nor as a remote-tracking ref; basing on HEAD",
                  {{"default", *main}});
    }
    co_return co_await add_on_head(repo, branch, path);
}

asio::awaitable<GitResult<void>> add_existing(const WorktreeRepository& repo, const std::string& branch,
                                              const fs::path& path) {
    if (auto valid = validate_ref_name(branch); !valid) co_return base::fail(valid.error());
    // The full ref keeps a tag or a remote branch of the same name from matching. Given such a
    // name, git itself could detach HEAD at the tag or create a tracking branch, while the lock
    // reason would speak of a branch merely checked out.
    auto found = co_await ref_exists(repo, "refs/heads/" + branch);
    if (!found) co_return base::fail(found.error());
    if (!*found)
        co_return base::fail(WorktreeGitError::invalid_input(
            fmt::format("no local branch named {} (a remote-only branch or a tag needs `--from` instead)",
                        utf8::quoted(branch))));
    WorktreeGitCommand add(repo.root);
    // This reason says the branch was checked out, not created, so a later reclaim treats it as an
    // existing branch.
    add.arg("worktree").arg("add").arg("--lock").arg("--reason").arg(provisioning_lock_reason(BranchSpec::existing(branch)));
    add.arg("--").arg(path.native()).arg(branch).guard_repository_programs();
    add.with_checkout_timeout(repo.git_dir / "index");
    if (auto added = co_await run_git_checked(std::move(add)); !added) co_return base::fail(added.error());
    if (auto listed = co_await find_listed_worktree(repo, path); !listed) co_return base::fail(listed.error());
    co_return GitResult<void>{};
}

// git makes the missing folders above a new worktree with the process's umask; the ones
// under our data folder stay private whatever it is. A folder that cannot be made is left
// to git, which reports it.
void make_private_parents(const fs::path& path) {
    std::vector<fs::path> missing;
    // Walks up to the first folder that exists, deepest first: for /d/projects/p1/worktrees/fix
    // with only /d present it collects worktrees, p1 and projects. The last component, fix, is
    // left for git to make.
    for (fs::path p = path.parent_path(); !p.empty() && p != p.root_path() && !exists_no_follow(p); p = p.parent_path())
        missing.push_back(p);
    // Reverse order makes each parent before its child. EEXIST is fine, since another create may
    // have made the same folder meanwhile.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return;
}

asio::awaitable<GitResult<void>> create_worktree(const WorktreeRepository& repo, const BranchSpec& branch,
                                                 const fs::path& path, const std::optional<std::string>& main) {
    make_private_parents(path);
    if (!branch.is_new()) co_return co_await add_existing(repo, branch.branch, path);
    // An explicit base is used as given, with no fallback to the default branch or HEAD.
    if (branch.base) {
        auto added = co_await add_worktree(repo, branch.branch, path, *branch.base, provisioning_lock_reason(branch));
        if (!added) co_return base::fail(added.error());
        co_return GitResult<void>{};
    }
    co_return co_await add_on_default(repo, branch.branch, path, main);
}

// --- steps 7 and 12: the mark ------------------------------------------------------------

void write_mark(const fs::path& worktree) {
    const auto mark = provisioning_mark_path(worktree);
    if (!mark) {
        log::warn(kTarget, "no gitdir for the provisioning mark", {{"worktree", path_text(worktree)}});
        return;
    }
    // The file stays empty because the reclaim checks just that it exists. O_NOFOLLOW makes the
    // open fail if a link stands there, so no link target is truncated.
    const int fd = ::open(mark->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        log::warn(kTarget, "could not write the provisioning mark",
                  {{"err", IoFailure::from_errno(errno).message}, {"mark", path_text(*mark)}});
        return;
    }
    ::close(fd);
}

// The mark file, then git's lock with our reason: the worktree is an ordinary one after.
asio::awaitable<void> clear_mark(const WorktreeRepository& repo, const fs::path& worktree) {
    const auto mark = provisioning_mark_path(worktree);
    if (!mark) co_return;
    // A mark that was never written gives ENOENT and is no trouble. Other failures are logged and
    // the lock is still released; the row is already stored, and it keeps the reclaim away.
    if (::unlink(mark->c_str()) != 0 && errno != ENOENT)
        log::warn(kTarget, "could not clear the provisioning mark",
                  {{"err", IoFailure::from_errno(errno).message}, {"mark", path_text(*mark)}});
    if (auto released = co_await release_provisioning_lock(repo, worktree); !released)
        log::warn(kTarget, "could not clear the provisioning mark",
                  {{"err", released.error().display()}, {"mark", path_text(mark->parent_path() / "locked")}});
}

// --- step 8: include files, off the asynchronous workers --------------------------------

using CopyResult = base::Result<IncludeCopyReport, std::string>;

// Starts the copy on a thread of its own and completes on the awaiting coroutine's executor.
// (The initiation is a named object, not a temporary inside the co_await: g++ 12 destroys
// such temporaries twice.)
struct CopyOnThread {
    fs::path source, worktree;
    asio::any_io_executor executor;

    template <class Handler>
    void operator()(Handler handler) const {
        // While the copy runs, the executor may have nothing else to do; the guard keeps its
        // context from running out of work before the result is posted.
        auto work = asio::make_work_guard(executor);
        // The thread is detached, so it holds its own copies of the paths and owns the handler;
        // nothing in it refers back to this object.
        std::thread([source = source, worktree = worktree, executor = executor, work = std::move(work),
                     handler = std::move(handler)]() mutable {
            CopyResult out;
            // An exception that left the thread function would end the process, so both kinds
            // become an error result.
            try {
                out = copy_included_files(source, worktree);
            } catch (const std::exception& e) {
                out = base::fail(std::string(e.what()));
            } catch (...) {
                out = base::fail(std::string("the include copy ended with an unknown exception"));
            }
            // Posting moves the completion off the copy thread, so the coroutine resumes on its
            // own executor.
            asio::post(executor, [handler = std::move(handler), out = std::move(out)]() mutable {
                std::move(handler)(std::move(out));
            });
        }).detach();
    }
};

asio::awaitable<CopyResult> copy_on_own_thread(fs::path source, fs::path worktree) {
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    const CopyOnThread initiation{std::move(source), std::move(worktree), std::move(executor)};
    CopyResult result = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(CopyResult)>(
        initiation, asio::use_awaitable);
    co_return result;
}

asio::awaitable<CopyResult> copy_includes(fs::path source, fs::path worktree, base::Runtime* runtime) {
    if (runtime == nullptr) {
        CopyResult copied = co_await copy_on_own_thread(source, worktree);
        co_return copied;
    }
    // The lambda may capture by reference because the coroutine frame, which holds both paths,
    // stays alive until the await completes.
    auto copied = co_await runtime->run_blocking([&] { return copy_included_files(source, worktree); });
    // The outer result tells whether the blocking call itself went through, the inner one how the
    // copy went; both end up as one text error.
    if (!copied) co_return base::fail(copied.error().message);
    co_return std::move(*copied);
}

void report_includes(const IncludeCopyReport& report, const fs::path& worktree,
                     const std::optional<ProgressSender>& progress) {
    // Runs after the whole copy, so the events come in a batch: copied files first, then the
    // skipped ones.
    for (const auto& path : report.copied) send_progress(progress, {ProvisionEvent::IncludeCopied{path}});
    for (const auto& skip : report.skipped) {
        log::info(kTarget, "quenoxinclude skip", {{"worktree", path_text(worktree)}, {"skip", skip.display()}});
        send_progress(progress, {ProvisionEvent::IncludeSkipped{skip}});
    }
}

// --- the late failures ------------------------------------------------------------------

asio::awaitable<std::optional<std::string>> roll_back(const WorktreeRepository& repo, const fs::path& path,
                                                      const BranchSpec& branch) {
    // The result is the complaint, not the success: nothing means the removal went through, text
    // says what went wrong.
    auto removed = co_await remove_worktree(repo, path, branch);
    if (removed) co_return std::nullopt;
    co_return removed.error();
}

}  // namespace

std::string ProvisionError::debug() const {
    switch (kind) {
        case Kind::Failed: return fmt::format("Failed({})", utf8::quoted(message));
        case Kind::Catalog: return fmt::format("Catalog({})", error.debug());
        case Kind::CatalogKeptWorktree:
            return fmt::format("CatalogKeptWorktree({}, {})", error.debug(), utf8::quoted(note.value_or("")));
        case Kind::SetupFailed:
            return fmt::format("SetupFailed({}, {})", setup_exit_message(run.outcome),
                               note ? utf8::quoted(*note) : std::string("None"));
    }
    return "?";
}

asio::awaitable<ProvisionResult> provision_worktree(const Db& catalog, const ProjectRow& project,
                                                    const ProvisionRequest& request, BranchSpec branch,
                                                    ProvisionOptions options, base::Runtime* runtime) {
    // The empty hooks make step_done do nothing. They are passed by reference to a temporary that
    // lives until this await has finished.
    co_return co_await detail::provision_worktree(catalog, project, request, std::move(branch), std::move(options),
                                                  runtime, {});
}

asio::awaitable<ProvisionResult> detail::provision_worktree(const Db& catalog, const ProjectRow& project,
                                                            const ProvisionRequest& request, BranchSpec branch,
                                                            ProvisionOptions options, base::Runtime* runtime,
                                                            const ProvisionHooks& hooks) {
    // Hooks see the steps 6, 7, 8, 10, 11 and 12. Steps 8 and 10 are reported even if there was no
    // copy or no setup script to run.
    const auto step_done = [&](int step) {
        if (hooks.after_step) hooks.after_step(step);
    };
    const fs::path& path = request.worktree_path;
    const auto& progress = options.progress;

    auto opened = co_await discover_repository(fs::path(project.root_path));
    if (!opened) co_return failed("open project repo: " + opened.error().display());
    const WorktreeRepository repo = std::move(*opened);

    if (exists_no_follow(path)) {
        // When an owner reconciles, an occupied path is refused before anything on disk is
        // touched.
        if (options.owner_reconciliation) co_return failed(kOccupiedNeedsOwner);
        // Just the location the locator derives for this slug may be reclaimed. A folder elsewhere
        // is left as it is, and git's add then decides whether it can use the path.
        if (request.locator.owns_path(project, request.slug, path)) {
            auto reclaimed = co_await reclaim_occupied_path(repo, path, branch, catalog);
            if (!reclaimed) co_return failed(reclaimed.error());
        }
    }

    std::optional<std::string> main;
    if (auto found = co_await default_branch(repo); found)
        main = *found;
    else  // provisioning goes on without one, but a refused name is said, not swallowed
        log::warn(kTarget, "default branch unknown; going on without one", {{"err", found.error().display()}});

    // Settled before the freshening and before the checkout exists, but applied after the include
    // copy, where it decides whether the setup script may run.
    const SetupDecision decision = co_await review_setup_base(repo, options.setup, branch, main);

    // Comes before the add so that a branch based on the local default starts from the freshened
    // state. The outcome is reported but does not end the run.
    if (options.freshen) {
        if (main) {
            send_progress(progress, {ProvisionEvent::FreshenStarted{*main}});
            const FreshenOutcome outcome = co_await freshen_default_branch(repo, *main);
            debug_event("freshen default branch before create", {{"outcome", outcome.debug()}, {"default", *main}});
            send_progress(progress, {ProvisionEvent::FreshenFinished{freshen_outcome_text(outcome)}});
        } else {
            debug_event("freshen skipped: no default branch detected");
        }
    }

    if (auto created = co_await create_worktree(repo, branch, path, main); !created)
        co_return failed("add_worktree: " + created.error().display());
    step_done(6);

    // The mark needs the git folder that the add has just made; until it is written, the lock
    // alone identifies the worktree.
    write_mark(path);
    step_done(7);

    if (!options.skip_include_copy) {
        // If the copy fails, the report stays empty and provisioning goes on.
        IncludeCopyReport report;
        const fs::path source(project.root_path);
        CopyResult copied = co_await copy_includes(source, path, runtime);
        if (copied)
            report = std::move(*copied);
        else
            log::warn(kTarget, "quenoxinclude copy did not run", {{"err", copied.error()}});
        report_includes(report, path, progress);
    }
    step_done(8);

    // Read from the new worktree, not the project root, so the scripts are those found in this
    // checkout.
    const ProjectScripts scripts = load_project_scripts(path);
    const auto script = project_script(scripts, LifecyclePhase::Setup);
    if (decision.reason && script) {
        log::info(kTarget, "setup skipped: unreviewed base", {{"worktree", path_text(path)}, {"reason", *decision.reason}});
        send_progress(progress, {ProvisionEvent::SetupSkipped{*decision.reason}});
    }
    // Always runs any script there is, Auto runs it when the scripts ask for auto_setup, and Never
    // does not run it. A reason reported above does not block by itself; the policy in the
    // decision does.
    const bool run_setup = script && (decision.policy == SetupPolicy::Always ||
                                      (decision.policy == SetupPolicy::Auto && scripts.auto_setup));
    if (run_setup) {
        send_progress(progress, {ProvisionEvent::SetupStarted{std::string(*script)}});
        SetupRun run = co_await run_setup_script(path, std::string(*script), progress);
        send_progress(progress, {ProvisionEvent::SetupFinished{run.outcome}});
        if (run.outcome.kind != SetupOutcome::Kind::Succeeded) {
            log::warn(kTarget, "setup failed during provisioning; rolling back",
                      {{"worktree", path_text(path)}, {"outcome", setup_exit_message(run.outcome)}});
            ProvisionError e;
            e.kind = ProvisionError::Kind::SetupFailed;
            e.run = std::move(run);
            if (options.owner_reconciliation) {
                e.note = kKeptForOwnerNote;
            } else {
                // A clean rollback leaves the note empty; otherwise it carries the removal's error
                // text.
                std::optional<std::string> left = co_await roll_back(repo, path, branch);
                e.note = std::move(left);
            }
            co_return base::fail(std::move(e));
        }
    }
    step_done(10);

    // Stored after setup, so a failed setup leaves no row behind. From here on the reclaim refuses
    // this path, because a row names it.
    auto row = create_workspace(catalog, project.id, request.name, request.slug, branch.branch, path_text(path),
                                branch.is_new());
    if (!row) {
        ProvisionError e;
        e.error = row.error();
        if (options.owner_reconciliation) {
            e.kind = ProvisionError::Kind::CatalogKeptWorktree;
            e.note = kKeptForOwnerNote;
        } else {
            std::optional<std::string> left = co_await roll_back(repo, path, branch);
            // A rollback that failed means the worktree may still be there, so the kind changes to
            // CatalogKeptWorktree and the note says why; a clean one gives plain Catalog.
            e.kind = left ? ProvisionError::Kind::CatalogKeptWorktree : ProvisionError::Kind::Catalog;
            e.note = std::move(left);
        }
        co_return base::fail(std::move(e));
    }
    step_done(11);

    // Has to follow the row. Stopping between the two leaves mark and row, and the row protects
    // the worktree; the other way round would leave an unmarked worktree without a row, which the
    // reclaim takes for someone's own directory and refuses to clear.
    co_await clear_mark(repo, path);
    step_done(12);

    WorkspaceRow result = std::move(*row);
    if (request.linked_issue) {
        // The workspace is complete by now, so a failed link is logged and not returned as an
        // error; the result then keeps the value the row came with.
        if (auto linked = set_linked_issue(catalog, result.id, request.linked_issue); linked)
            result.linked_issue = request.linked_issue;
        else
            log::warn(kTarget, "set_linked_issue failed", {{"err", linked.error().debug()}, {"workspace_id", result.id}});
    }
    co_return result;
}

}  // namespace quenox
