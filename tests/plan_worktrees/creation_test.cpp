// Creation of plan worktrees with real git and the real catalog: the request's checks come
// before any git run, an untrusted source is refused, an occupied target is left alone, the
// project's setup script and include files have no effect, and a failed attempt removes
// only the branch it made itself.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "quenox/storage/projects.hpp"
#include "quenox/worktree-ops/locations.hpp"
#include "support/booby_trap.hpp"
#include "support/git_sandbox.hpp"
#include "support/live_processes.hpp"
#include "zorva/base/codec.hpp"
#include "zorva/base/runtime.hpp"
#include "zorva/git/command.hpp"
#include "zorva/plan_worktrees/creation.hpp"
#include "zorva/plan_worktrees/leftovers.hpp"
#include "quenox/storage/workspaces.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorva::plan_worktrees;
using zorva::git::UntrustedGitError;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class PlanWorktreeCreation : public ::testing::Test {
protected:
    PlanWorktreeCreation() {
        ::umask(0);  // the worst the user can have
        tmp = sandbox.root() / "tmp";
        fs::create_directories(tmp);
        ::setenv("TMPDIR", tmp.c_str(), 1);
        zorva::git::use_git_executable(sandbox.git_path());
        repo = sandbox.init_repo("checkout");
        sandbox.commit_file(repo, ".quenox/scripts.toml", "setup = \"touch SETUP_RAN\"\nauto_setup = true\n");
        sandbox.commit_file(repo, ".quenoxinclude", "secret.env\n");
        base = sandbox.commit_file(repo, "README", "hello\n");
        std::ofstream(repo / "secret.env") << "TOKEN=1\n";
        root = {sandbox.root() / "state", sandbox.root() / "home"};
    }
    ~PlanWorktreeCreation() override {
        ::unsetenv("TMPDIR");
        ::umask(022);
    }

    PlanWorktreeCreateRequest request(std::string slug = "plan-one", std::string branch = "vorlan/plan-one") const {
        return {repo, "owner/repo", "main", "Plan one", std::move(slug), std::move(branch), base};
    }
    CatalogResult<PlanWorktreeReservation> create(PlanWorktreeCreateRequest req) {
        return runtime.block_on(create_plan_worktree(root, std::move(req), &runtime));
    }
    std::string project_id() {
        auto db = open_plan_worktree_catalog(root);
        auto project = quenox::open_or_create_project(*db, "owner/repo", repo.string(), "main");
        return project->id;
    }
    int project_rows() {
        sqlite3* db = nullptr;
        int count = -1;
        if (sqlite3_open((root.catalog_base / "plan-worktrees" / "quenox-workspaces.db").c_str(), &db) == SQLITE_OK) {
            sqlite3_stmt* stmt = nullptr;
            sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM projects", -1, &stmt, nullptr);
            if (stmt && sqlite3_step(stmt) == SQLITE_ROW) count = sqlite3_column_int(stmt, 0);
            sqlite3_finalize(stmt);
        }
        sqlite3_close(db);
        return count;
    }
    bool has_branch(const std::string& branch) const {
        return sandbox.git(repo, {"rev-parse", "--verify", "--quiet", "refs/heads/" + branch}).status == 0;
    }

    support::GitSandbox sandbox;
    base::Runtime runtime;
    fs::path tmp, repo;
    std::string base;
    PlanWorktreeRoot root;
};

TEST_F(PlanWorktreeCreation, AnExactCheckoutOfTheBaseInTheWorktreesBaseCataloguedUnderTheCatalogBase) {
    auto made = create(request());
    ASSERT_TRUE(made.has_value()) << error_identifier(made.error());
    fs::path expected = quenox::workspace_worktree_path(root.worktrees_base, project_id(), "plan-one");
    EXPECT_EQ(made->worktreePath, expected.string());
    EXPECT_EQ(made->branch, "vorlan/plan-one");
    EXPECT_EQ(made->baseCommit, base);
    EXPECT_EQ(made->repositoryRoot, repo.string());
    EXPECT_FALSE(made->catalogWorkspaceId.empty());
    EXPECT_EQ(sandbox.git_ok(expected, {"rev-parse", "HEAD"}), base);
    // No setup script ran, no include file was copied, and the engine's lock is off.
    EXPECT_FALSE(fs::exists(expected / "SETUP_RAN"));
    EXPECT_FALSE(fs::exists(expected / "secret.env"));
    EXPECT_FALSE(quenox::provisioning_lock(expected).has_value());
    EXPECT_TRUE(fs::exists(root.catalog_base / "plan-worktrees" / "quenox-workspaces.db"));
    EXPECT_FALSE(fs::exists(root.worktrees_base / "plan-worktrees"));
    auto row = lookup_catalog_workspace(root, made->catalogWorkspaceId);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->worktree_path, expected.string());
    EXPECT_EQ(project_rows(), 1);

    // A second plan of the same root reuses its project.
    auto second = create(request("plan-two", "vorlan/plan-two"));
    ASSERT_TRUE(second.has_value()) << error_identifier(second.error());
    EXPECT_EQ(project_rows(), 1);
}

TEST_F(PlanWorktreeCreation, MalformedRequestsAreRefusedBeforeAnyGitRuns) {
    support::BoobyTrap trap(sandbox.root());
    const std::string lower40 = std::string(40, 'a');
    struct Case {
        std::string slug, base;
    } cases[] = {
        {"plan-one", std::string(39, 'a')},  {"plan-one", std::string(41, 'a')},
        {"plan-one", std::string(40, 'A')},  {"plan-one", std::string(63, 'a')},
        {"plan-one", ""},                    {"../escape", lower40},
        {"-plan", lower40},                  {"plan/one", lower40},
    };
    zorva::git::use_git_executable(trap.program("git"));
    for (const Case& c : cases) {
        auto req = request(c.slug);
        req.baseCommit = c.base;
        auto made = create(req);
        ASSERT_FALSE(made.has_value()) << c.slug << " " << c.base;
        EXPECT_EQ(made.error(), UntrustedGitError::invalid) << c.slug << " " << c.base;
    }
    zorva::git::use_git_executable(sandbox.git_path());
    EXPECT_TRUE(trap.sprung().empty());
    EXPECT_FALSE(fs::exists(root.catalog_base / "plan-worktrees"));
}

TEST_F(PlanWorktreeCreation, ALinkedWorktreeOrACommondirIsNotTrusted) {
    fs::path linked = sandbox.root() / "linked";
    sandbox.git_ok(repo, {"worktree", "add", "-q", "-b", "side", linked.string(), base});
    auto req = request();
    req.repositoryRoot = linked;
    auto from_linked = create(req);
    ASSERT_FALSE(from_linked.has_value());
    EXPECT_EQ(from_linked.error(), UntrustedGitError::git_untrusted);

    std::ofstream(repo / ".git" / "commondir") << "../elsewhere\n";
    auto with_commondir = create(request());
    ASSERT_FALSE(with_commondir.has_value());
    EXPECT_EQ(with_commondir.error(), UntrustedGitError::git_untrusted);

    fs::path link = sandbox.root() / "link-to-checkout";
    fs::remove(repo / ".git" / "commondir");
    fs::create_directory_symlink(repo, link);
    req.repositoryRoot = link;
    auto through_link = create(req);
    ASSERT_FALSE(through_link.has_value());
    EXPECT_EQ(through_link.error(), UntrustedGitError::git_untrusted);
}

TEST_F(PlanWorktreeCreation, AFolderAtTheTargetIsPreservedMarkedOrNot) {
    fs::path target = quenox::workspace_worktree_path(root.worktrees_base, project_id(), "plan-one");
    // Someone's own folder.
    fs::create_directories(target);
    std::ofstream(target / "mine.txt") << "keep me\n";
    testing::internal::CaptureStderr();
    auto made = create(request());
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error(), UntrustedGitError::preserved_partial);
    EXPECT_EQ(read_text(target / "mine.txt"), "keep me\n");
    EXPECT_EQ(err.find(kCreateLogPrefix), std::string::npos);

    // A worktree an interrupted provisioning left behind, with the engine's own lock.
    fs::remove_all(target);
    sandbox.git_ok(repo, {"worktree", "add", "-q", "--lock", "--reason",
                          quenox::provisioning_lock_reason(quenox::BranchSpec::new_branch("vorlan/plan-one")), "-b",
                          "vorlan/plan-one", target.string(), base});
    std::ofstream(target / "half.txt") << "work\n";
    auto marked = create(request());
    ASSERT_FALSE(marked.has_value());
    EXPECT_EQ(marked.error(), UntrustedGitError::preserved_partial);
    EXPECT_EQ(read_text(target / "half.txt"), "work\n");
    EXPECT_TRUE(has_branch("vorlan/plan-one"));
}

TEST_F(PlanWorktreeCreation, AFailedAttemptLogsOneLineAndDeletesOnlyTheBranchItMade) {
    // A base that does not exist: git never makes the branch.
    auto req = request();
    req.baseCommit = std::string(40, 'e');
    testing::internal::CaptureStderr();
    auto missing = create(req);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), UntrustedGitError::git_failed);
    ASSERT_TRUE(err.starts_with(kCreateLogPrefix)) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_FALSE(has_branch("vorlan/plan-one"));

    // A base whose checkout fails after git made the branch (a file name no file system
    // takes): the branch this attempt made goes again.
    fs::path empty = sandbox.root() / "empty.txt";
    std::ofstream(empty).flush();
    std::string empty_blob = sandbox.git_ok(repo, {"hash-object", "-w", empty.string()});
    fs::path index = sandbox.root() / "long.index";
    ::setenv("GIT_INDEX_FILE", index.c_str(), 1);
    sandbox.git_ok(repo, {"update-index", "--add", "--cacheinfo", "100644," + empty_blob + "," + std::string(300, 'x')});
    std::string long_tree = sandbox.git_ok(repo, {"write-tree"});
    ::unsetenv("GIT_INDEX_FILE");
    std::string broken = sandbox.git_ok(repo, {"commit-tree", "-p", base, "-m", "unwritable", long_tree});
    req.baseCommit = broken;
    testing::internal::CaptureStderr();
    auto unwritable = create(req);
    err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(unwritable.has_value());
    EXPECT_EQ(unwritable.error(), UntrustedGitError::git_failed);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_FALSE(has_branch("vorlan/plan-one"));

    // A branch that was there before is never deleted.
    sandbox.git_ok(repo, {"branch", "vorlan/plan-one", base});
    req.baseCommit = base;
    auto taken = create(req);
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error(), UntrustedGitError::git_failed);
    EXPECT_TRUE(has_branch("vorlan/plan-one"));
}

TEST(DeleteBranchIfUnused, OnlyAnUnheldBranchMadeByTheAttemptAtItsBase) {
    support::GitSandbox sandbox;
    zorva::git::use_git_executable(sandbox.git_path());
    fs::path repo = sandbox.init_repo("r");
    std::string one = sandbox.commit_file(repo, "a", "1\n");
    std::string two = sandbox.commit_file(repo, "a", "2\n");
    auto exists = [&](const std::string& b) {
        return sandbox.git(repo, {"rev-parse", "--verify", "--quiet", "refs/heads/" + b}).status == 0;
    };
    sandbox.git_ok(repo, {"branch", "made", one});
    EXPECT_FALSE(delete_branch_if_unused(repo, "made", one, true));
    EXPECT_FALSE(delete_branch_if_unused(repo, "made", std::string(40, 'A'), false));
    EXPECT_FALSE(delete_branch_if_unused(repo, "made", two, false));  // moved on since
    EXPECT_TRUE(exists("made"));
    sandbox.git_ok(repo, {"worktree", "add", "-q", (sandbox.root() / "held").string(), "made"});
    EXPECT_FALSE(delete_branch_if_unused(repo, "made", one, false));
    EXPECT_TRUE(exists("made"));
    sandbox.git_ok(repo, {"worktree", "remove", "--force", (sandbox.root() / "held").string()});
    EXPECT_TRUE(delete_branch_if_unused(repo, "made", one, false));
    EXPECT_FALSE(exists("made"));
}

TEST(EscapeLogText, ControlCharactersBackslashesAndInvalidBytesBecomeEscapes) {
    EXPECT_EQ(escape_log_text("fatal: x\nerror: y\r\t"), "fatal: x\\x0aerror: y\\x0d\\x09");
    EXPECT_EQ(escape_log_text(std::string("a\0b", 3)), "a\\x00b");
    EXPECT_EQ(escape_log_text("c:\\path \xff\xfe \u00e9 \u0085"), "c:\\\\path \\xff\\xfe \u00e9 \\xc2\\x85");
}

}  // namespace

namespace {

// A branch the user made, with the plan branch's name and at its base: creation refuses
// it, and leaves it where it was.
TEST_F(PlanWorktreeCreation, AUsersBranchWithThePlanBranchsNameIsRefusedNeverDeleted) {
    sandbox.git_ok(repo, {"branch", "vorlan/plan-one", base});
    auto made = create(request());
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), UntrustedGitError::git_failed);
    EXPECT_TRUE(has_branch("vorlan/plan-one"));
    EXPECT_EQ(sandbox.git_ok(repo, {"rev-parse", "vorlan/plan-one"}), base);
    auto again = create(request());
    ASSERT_FALSE(again);
    EXPECT_TRUE(has_branch("vorlan/plan-one"));
}


// What a creation of ours that was cut short leaves, each state from a small fixture of
// its own: real git where git makes it, the files git writes first by hand where a kill
// stopped git between two of them. The user's own branch and a worktree of the user's
// stand beside it throughout.
enum class Leftover {
    half_checked_out,
    entry_without_branch,
    locked_without_commondir,
    entry_before_folder,
    no_commondir,   // killed before git wrote the commondir: unlocked, git's remove refuses it
    empty_dot_git,  // killed while git wrote the folder's ".git"
};

struct LeftoverCase {
    const char* name;
    Leftover state;
};

class CreationLeftovers : public PlanWorktreeCreation, public ::testing::WithParamInterface<LeftoverCase> {
protected:
    fs::path target() { return quenox::workspace_worktree_path(root.worktrees_base, project_id(), "plan-one"); }
    fs::path entry() const { return repo / ".git" / "worktrees" / "plan-one"; }

    void leave(Leftover state) {
        const fs::path at = target();
        const std::string reason = quenox::provisioning_lock_reason(quenox::BranchSpec::new_branch("vorlan/plan-one"));
        ASSERT_TRUE(write_creation_note(creation_note_path(root, repo, "vorlan/plan-one"),
                                        {"vorlan/plan-one", base, repo, at}));
        if (state == Leftover::half_checked_out) {
            sandbox.git_ok(repo, {"worktree", "add", "-q", "--lock", "--reason", reason, "-b", "vorlan/plan-one",
                                  at.string(), base});
            // Part of the checkout written: the folder holds files of git's beside its ".git".
            fs::remove(at / "README");
            ASSERT_TRUE(fs::exists(at / ".quenoxinclude"));
            fs::remove(entry() / "index");
            return;
        }
        // git makes the branch first, then the entry, locked before anything else.
        sandbox.git_ok(repo, {"branch", "vorlan/plan-one", base});
        fs::create_directories(entry());
        std::ofstream(entry() / "locked") << reason << "\n";
        if (state == Leftover::entry_before_folder) return;
        fs::create_directories(at);
        std::ofstream(entry() / "gitdir") << fs::canonical(at).string() << "/.git\n";
        std::ofstream dot_git(at / ".git");
        if (state != Leftover::empty_dot_git) dot_git << "gitdir: " << fs::canonical(entry()).string() << "\n";
        if (state == Leftover::no_commondir || state == Leftover::empty_dot_git) return;
        std::ofstream(entry() / "commondir") << (state == Leftover::locked_without_commondir ? "" : "../..\n");
        if (state == Leftover::entry_without_branch)
            std::ofstream(entry() / "HEAD") << std::string(40, '0') << "\n";
    }

    // The user's repository works for the user: worktrees listed, the user's branch
    // deleted, the user's commit and worktree still there, no lock of ours anywhere.
    void expect_the_repository_whole(const std::string& user_commit) {
        auto listed = sandbox.git(repo, {"worktree", "list", "--porcelain"});
        EXPECT_EQ(listed.status, 0) << listed.err;
        EXPECT_EQ(listed.out.find(quenox::kProvisioningLockPrefix), std::string::npos) << listed.out;
        EXPECT_NE(listed.out.find("branch refs/heads/theirs"), std::string::npos) << listed.out;
        EXPECT_EQ(sandbox.git_ok(repo, {"rev-parse", "refs/heads/mine"}), user_commit);
        EXPECT_EQ(sandbox.git(repo, {"branch", "-D", "mine"}).status, 0);
        EXPECT_EQ(sandbox.git(repo, {"cat-file", "-t", user_commit}).out, "commit\n");
    }

    std::string users_own_work() {
        sandbox.git_ok(repo, {"branch", "mine", base});
        sandbox.git_ok(repo, {"worktree", "add", "-q", "-b", "theirs", (sandbox.root() / "theirs").string(), base});
        return sandbox.commit_file(sandbox.root() / "theirs", "theirs.txt", "their work\n");
    }
};

TEST_P(CreationLeftovers, TheNextUseSettlesItAndMakesThePlanWorktreeAgain) {
    const std::string user_commit = users_own_work();
    sandbox.git_ok(repo, {"branch", "-f", "mine", user_commit});
    leave(GetParam().state);
    auto reserved = reserve_plan_worktree(root, request());
    ASSERT_TRUE(reserved);
    EXPECT_TRUE(std::holds_alternative<ReservationVacant>(*reserved)) << reserved->index();
    auto made = create(request());
    ASSERT_TRUE(made) << error_identifier(made.error());
    EXPECT_EQ(read_text(target() / "README"), "hello\n");
    EXPECT_EQ(sandbox.git_ok(target(), {"symbolic-ref", "--short", "HEAD"}), "vorlan/plan-one");
    EXPECT_FALSE(fs::exists(creation_note_path(root, repo, "vorlan/plan-one")));
    // The user's worktree and the new one: no entry of ours left beside them.
    EXPECT_EQ(std::distance(fs::directory_iterator(repo / ".git" / "worktrees"), fs::directory_iterator()), 2);
    expect_the_repository_whole(user_commit);
}

TEST_P(CreationLeftovers, TheNextStartSettlesItAndForgetsTheNote) {
    const std::string user_commit = users_own_work();
    sandbox.git_ok(repo, {"branch", "-f", "mine", user_commit});
    leave(GetParam().state);
    settle_noted_creations(root);
    EXPECT_FALSE(fs::exists(target()));
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_FALSE(has_branch("vorlan/plan-one"));
    EXPECT_FALSE(fs::exists(creation_note_path(root, repo, "vorlan/plan-one")));
    expect_the_repository_whole(user_commit);
}

INSTANTIATE_TEST_SUITE_P(States, CreationLeftovers,
                         ::testing::Values(LeftoverCase{"HalfCheckedOut", Leftover::half_checked_out},
                                           LeftoverCase{"EntryWithoutBranch", Leftover::entry_without_branch},
                                           LeftoverCase{"LockedWithoutCommondir", Leftover::locked_without_commondir},
                                           LeftoverCase{"EntryBeforeFolder", Leftover::entry_before_folder},
                                           LeftoverCase{"NoCommondir", Leftover::no_commondir},
                                           LeftoverCase{"EmptyDotGit", Leftover::empty_dot_git}),
                         [](const ::testing::TestParamInfo<LeftoverCase>& info) { return info.param.name; });

// A worktree whose provisioning was killed after git's add, with our lock still on it:
// adopted, and unlocked, with or without its catalog row; a removal after that is never
// held by a lock of ours.
TEST_F(PlanWorktreeCreation, ALockedWorktreeIsAdoptedUnlocked) {
    for (bool with_row : {false, true}) {
        SCOPED_TRACE(with_row);
        const fs::path at = quenox::workspace_worktree_path(root.worktrees_base, project_id(), "plan-one");
        sandbox.git_ok(repo, {"worktree", "add", "-q", "--lock", "--reason",
                              quenox::provisioning_lock_reason(quenox::BranchSpec::new_branch("vorlan/plan-one")),
                              "-b", "vorlan/plan-one", at.string(), base});
        if (with_row) {
            auto db = open_plan_worktree_catalog(root);
            ASSERT_TRUE(quenox::create_workspace(*db, project_id(), "Plan one", "plan-one", "vorlan/plan-one",
                                                 at.string(), true));
        }
        auto reserved = reserve_plan_worktree(root, request());
        ASSERT_TRUE(reserved);
        ASSERT_TRUE(std::holds_alternative<PlanWorktreeReservation>(*reserved));
        EXPECT_EQ(sandbox.git_ok(repo, {"worktree", "list", "--porcelain"}).find("locked"), std::string::npos);
        const auto& adopted = std::get<PlanWorktreeReservation>(*reserved);
        ASSERT_TRUE(remove_catalogued_worktree(root, at, repo, adopted.catalogWorkspaceId, RemovalMode::discard));
        EXPECT_FALSE(fs::exists(at));
        sandbox.git_ok(repo, {"branch", "-D", "vorlan/plan-one"});
    }
}

// A note does not make a folder ours: one holding anything git did not write is left.
TEST_F(PlanWorktreeCreation, ANotedPlaceHoldingSomeonesFolderIsLeftAlone) {
    const fs::path at = quenox::workspace_worktree_path(root.worktrees_base, project_id(), "plan-one");
    ASSERT_TRUE(write_creation_note(creation_note_path(root, repo, "vorlan/plan-one"),
                                    {"vorlan/plan-one", base, repo, at}));
    fs::create_directories(at);
    std::ofstream(at / "mine.txt") << "keep me\n";
    auto reserved = reserve_plan_worktree(root, request());
    ASSERT_TRUE(reserved);
    EXPECT_TRUE(std::holds_alternative<ReservationOccupied>(*reserved));
    settle_noted_creations(root);
    auto made = create(request());
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), UntrustedGitError::preserved_partial);
    EXPECT_EQ(read_text(at / "mine.txt"), "keep me\n");
}

// A note is believed only as a creation of ours writes it. Each forged note below fails one
// of the checks (the start would otherwise delete the user's branch or folder named in it);
// the start leaves everything of the user's as it was.
TEST_F(PlanWorktreeCreation, AForgedNoteChangesNothingOfTheUsers) {
    const std::string tip = sandbox.commit_file(repo, "later.txt", "later\n");
    const fs::path ours = quenox::workspace_worktree_path(root.worktrees_base, project_id(), "plan-one");
    // A folder of the user's holding only a stale ".git" that names a worktree entry gone.
    const fs::path theirs = sandbox.root() / "their-folder";
    const auto stale_folder = [&](const fs::path& at) {
        fs::create_directories(at);
        std::ofstream(at / ".git") << "gitdir: " << fs::canonical(repo / ".git").string() << "/worktrees/gone\n";
    };
    const struct {
        const char* what;
        std::string branch;  // the user's, at TIP
        std::string filed_for;
        fs::path target;
        bool linked = false;  // our project's worktrees folder a link to the user's folder
    } cases[] = {
        {"a branch without our prefix", "feature", "feature", ours},
        {"a target outside our worktrees folder", "vorlan/plan-one", "vorlan/plan-one", theirs / "plan-one"},
        {"filed under another note's name", "vorlan/plan-one", "vorlan/plan-two", ours},
        {"a target reached through a link", "vorlan/plan-one", "vorlan/plan-one", ours, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(theirs);
        fs::remove_all(ours.parent_path());
        stale_folder(theirs / "plan-one");
        if (c.linked) {
            fs::create_directories(ours.parent_path().parent_path());
            fs::create_directory_symlink(theirs, ours.parent_path());
        }
        sandbox.git_ok(repo, {"branch", "-f", c.branch, tip});
        const fs::path note = creation_note_path(root, repo, c.filed_for);
        fs::create_directories(note.parent_path());
        std::ofstream(note) << c.branch << "\n"
                            << tip << "\n"
                            << base::hex_encode(std::span(reinterpret_cast<const uint8_t*>(repo.c_str()),
                                                                 repo.string().size()))
                            << "\n"
                            << base::hex_encode(std::span(reinterpret_cast<const uint8_t*>(c.target.c_str()),
                                                                 c.target.string().size()))
                            << "\n";
        EXPECT_FALSE(read_creation_note(root, note));
        settle_noted_creations(root);
        EXPECT_EQ(sandbox.git_ok(repo, {"rev-parse", "refs/heads/" + c.branch}), tip);
        EXPECT_TRUE(fs::exists(theirs / "plan-one" / ".git"));
        EXPECT_TRUE(fs::exists(note));
        fs::remove(note);
        sandbox.git_ok(repo, {"branch", "-D", c.branch});
    }
}

// A note's write cut short leaves its temporary: the start takes it, and only it (a note
// written whole, or a temporary a write still holds, stays).
TEST_F(PlanWorktreeCreation, TheStartTakesTheTemporaryOfANoteWrittenHalfWay) {
    const fs::path note = creation_note_path(root, repo, "vorlan/plan-one");
    const fs::path at = quenox::workspace_worktree_path(root.worktrees_base, project_id(), "plan-one");
    fs::create_directories(note.parent_path());
    const fs::path left = note.parent_path() / ("." + note.filename().string() + ".tmp-Ab12Cd");
    const fs::path held = note.parent_path() / ("." + note.filename().string() + ".tmp-Xy34Zw");
    std::ofstream(left).flush();
    std::ofstream(held).flush();
    const int fd = ::open(held.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);
    settle_noted_creations(root);
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(fs::exists(held));
    ::close(fd);
    // The plan is made, and its note goes with the creation as ever.
    auto made = create(request());
    ASSERT_TRUE(made) << error_identifier(made.error());
    EXPECT_TRUE(fs::exists(at / "README"));
    EXPECT_FALSE(fs::exists(note));
}

// What a settling must leave, each beside a note of ours: a worktree that got its catalog
// row is the user's plan worktree now (adopted at the start, so unlocked, never removed); a
// note that still names what is there is never overwritten by a new creation of the plan.
TEST_F(PlanWorktreeCreation, ACataloguedWorktreeIsAdoptedUnlockedByTheStartAndNeverRemoved) {
    const fs::path at = quenox::workspace_worktree_path(root.worktrees_base, project_id(), "plan-one");
    const CreationNote noted{"vorlan/plan-one", base, repo, at};
    for (bool at_start : {true, false}) {
        SCOPED_TRACE(at_start ? "the start's settling" : "a settling at the next use");
        ASSERT_TRUE(write_creation_note(creation_note_path(root, repo, "vorlan/plan-one"), noted));
        sandbox.git_ok(repo, {"worktree", "add", "-q", "--lock", "--reason",
                              quenox::provisioning_lock_reason(quenox::BranchSpec::new_branch("vorlan/plan-one")),
                              "-b", "vorlan/plan-one", at.string(), base});
        auto db = open_plan_worktree_catalog(root);
        auto row = quenox::create_workspace(*db, project_id(), "Plan one", "plan-one", "vorlan/plan-one", at.string(),
                                            true);
        ASSERT_TRUE(row);
        if (at_start) {
            settle_noted_creations(root);
            EXPECT_EQ(sandbox.git_ok(repo, {"worktree", "list", "--porcelain"}).find("locked"), std::string::npos);
            EXPECT_FALSE(fs::exists(creation_note_path(root, repo, "vorlan/plan-one")));
        } else {
            EXPECT_FALSE(settle_creation_leftovers(*db, noted));
        }
        EXPECT_EQ(read_text(at / "README"), "hello\n");
        EXPECT_TRUE(has_branch("vorlan/plan-one"));
        auto kept = quenox::find_workspace_by_path(*db, at.string());
        ASSERT_TRUE(kept && *kept);
        sandbox.git_ok(repo, {"worktree", "remove", "--force", "--force", at.string()});
        sandbox.git_ok(repo, {"branch", "-D", "vorlan/plan-one"});
        ASSERT_TRUE(quenox::delete_workspace(*db, (*kept)->id));
        forget_creation_note(creation_note_path(root, repo, "vorlan/plan-one"));
    }
}

TEST_F(PlanWorktreeCreation, AnEarlierNoteThatStillNamesSomethingIsNotOverwritten) {
    // The earlier creation's place (another project folder of ours) holds a folder that is
    // not git's first writing: the settling leaves it, and its note stays for the next.
    const fs::path earlier_at = quenox::workspace_worktree_path(root.worktrees_base, "earlier-project", "plan-one");
    const CreationNote earlier{"vorlan/plan-one", base, repo, earlier_at};
    ASSERT_TRUE(write_creation_note(creation_note_path(root, repo, "vorlan/plan-one"), earlier));
    fs::create_directories(earlier_at);
    std::ofstream(earlier_at / "mine.txt") << "keep me\n";
    auto made = create(request());
    ASSERT_TRUE(made) << error_identifier(made.error());
    EXPECT_EQ(read_creation_note(root, creation_note_path(root, repo, "vorlan/plan-one")), earlier);
    EXPECT_EQ(read_text(earlier_at / "mine.txt"), "keep me\n");
}

struct CreationKills {
    size_t kills = 0;
    size_t blocked = 0;  // retries that made no worktree
};

size_t count_lines_equal(const std::string& text, const std::string& line) {
    size_t n = 0, start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (text.compare(start, end - start, line) == 0) ++n;
        start = end + 1;
    }
    return n;
}

// Creations killed at a random moment in a forked child, each retried here as local
// execution retries one (the catalog asked first, then a new creation).
CreationKills creation_kill_loop(size_t kill_budget, const std::string& tag) {
    CreationKills report;
    support::GitSandbox sandbox;
    const fs::path tmp = sandbox.root() / "tmp";
    fs::create_directories(tmp);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    zorva::git::use_git_executable(sandbox.git_path());
    const fs::path repo = sandbox.init_repo("checkout");
    const std::string base = sandbox.commit_file(repo, "README", "hello\n");
    const PlanWorktreeRoot root{sandbox.root() / "state", sandbox.root() / "home"};
    auto create_in_child = [&](const PlanWorktreeCreateRequest& request) {
        const pid_t child = ::fork();
        if (child == 0) {
            base::Runtime own;
            (void)own.block_on(create_plan_worktree(root, request, &own));
            ::_exit(0);
        }
        return child;
    };
    // The kills land anywhere in a creation as long as this machine takes for one, so the
    // count of kills does not depend on how fast the machine is.
    int creation_us = 0;
    {
        const std::string slug = "kill-" + tag + "-timing";
        const auto start = std::chrono::steady_clock::now();
        const pid_t child = create_in_child({repo, "owner/repo", "main", "Plan", slug, "vorlan/" + slug, base});
        ::waitpid(child, nullptr, 0);
        creation_us = static_cast<int>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
    }
    std::mt19937 random(std::random_device{}());
    for (size_t i = 0; report.kills < kill_budget && i < 8 * kill_budget; ++i) {
        const std::string slug = "kill-" + tag + "-" + std::to_string(i);
        const PlanWorktreeCreateRequest request{repo, "owner/repo", "main", "Plan", slug, "vorlan/" + slug, base};
        const auto pause = std::chrono::microseconds(std::uniform_int_distribution<int>(0, creation_us)(random));
        const pid_t child = create_in_child(request);
        std::this_thread::sleep_for(pause);
        if (::kill(child, SIGKILL) == 0) {
            int status = 0;
            ::waitpid(child, &status, 0);
            if (WIFSIGNALED(status)) ++report.kills;
        } else {
            ::waitpid(child, nullptr, 0);
        }
        // What git was doing for it goes on to its end first, as it would after our exit.
        for (int wait = 0; wait < 3000 && support::live_processes_naming(slug) > 0; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));

        base::Runtime runtime;
        std::optional<PlanWorktreeReservation> made;
        auto reserved = reserve_plan_worktree(root, request);
        EXPECT_TRUE(reserved) << slug;
        if (reserved && std::holds_alternative<PlanWorktreeReservation>(*reserved))
            made = std::get<PlanWorktreeReservation>(*reserved);
        EXPECT_FALSE(reserved && std::holds_alternative<ReservationOccupied>(*reserved)) << slug;
        if (!made) {
            auto created = runtime.block_on(create_plan_worktree(root, request, &runtime));
            EXPECT_TRUE(created) << slug << " " << (created ? "" : error_identifier(created.error()));
            if (created) made = *created;
        }
        if (!made) {
            ++report.blocked;
            continue;
        }
        const std::string listed = sandbox.git_ok(repo, {"worktree", "list", "--porcelain"});
        EXPECT_EQ(count_lines_equal(listed, "worktree " + made->worktreePath), 1u) << slug;
        EXPECT_EQ(count_lines_equal(listed, "branch refs/heads/vorlan/" + slug), 1u) << slug;
        EXPECT_EQ(sandbox.git_ok(repo, {"rev-parse", "refs/heads/vorlan/" + slug}), base);
        sqlite3* db = nullptr;
        int rows = -1;
        if (sqlite3_open((root.catalog_base / "plan-worktrees" / "quenox-workspaces.db").c_str(), &db) == SQLITE_OK) {
            sqlite3_stmt* stmt = nullptr;
            sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM workspaces WHERE worktree_path = ?", -1, &stmt, nullptr);
            if (stmt) sqlite3_bind_text(stmt, 1, made->worktreePath.c_str(), -1, SQLITE_TRANSIENT);
            if (stmt && sqlite3_step(stmt) == SQLITE_ROW) rows = sqlite3_column_int(stmt, 0);
            sqlite3_finalize(stmt);
        }
        sqlite3_close(db);
        EXPECT_EQ(rows, 1) << slug;
    }
    ::unsetenv("TMPDIR");
    return report;
}

// WORKERS processes share the kills, each starting before any thread of the test exists.
CreationKills kill_loop_in_workers(size_t worker_count, size_t kills_each) {
    std::vector<std::pair<pid_t, int>> workers;
    for (size_t i = 0; i < worker_count; ++i) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        const pid_t pid = ::fork();
        EXPECT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            CreationKills report = creation_kill_loop(kills_each, std::to_string(::getpid()));
            const std::string line = std::to_string(report.kills) + " " + std::to_string(report.blocked) + "\n";
            (void)!::write(fds[1], line.data(), line.size());
            ::_exit(::testing::Test::HasFailure() ? 1 : 0);
        }
        ::close(fds[1]);
        workers.emplace_back(pid, fds[0]);
    }
    CreationKills total;
    for (auto [pid, fd] : workers) {
        std::string text;
        char buffer[64];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
        ::close(fd);
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a worker found faults (above)";
        size_t split = text.find(' ');
        if (split == std::string::npos) continue;
        total.kills += std::stoul(text.substr(0, split));
        total.blocked += std::stoul(text.substr(split + 1));
    }
    return total;
}

// A kill at any moment of a creation: every retry succeeds, with one worktree, one branch
// and one catalog row.
TEST(PlanWorktreeCreationKills, EveryRetryAfterAKillSucceeds) {
    ::umask(0);
    CreationKills total = kill_loop_in_workers(4, 25);
    ::umask(022);
    EXPECT_GE(total.kills, 100u);
    EXPECT_EQ(total.blocked, 0u);
}

// The long loop, outside ctest (tests/kill_stress names it): ZORVA_KILL_STRESS_CREATIONS
// kills (200 unless told), with the figures printed.
TEST(PlanWorktreeCreationKills, DISABLED_Stress) {
    const char* asked = std::getenv("ZORVA_KILL_STRESS_CREATIONS");
    const size_t kills = asked ? std::strtoul(asked, nullptr, 10) : 200;
    ::umask(0);
    CreationKills total = kill_loop_in_workers(4, (kills + 3) / 4);
    ::umask(022);
    std::printf("kill stress: plan worktree creation: %zu kills, %zu blocked for good\n", total.kills, total.blocked);
    EXPECT_EQ(total.blocked, 0u);
}

}  // namespace
