// Catalog access of plan worktrees over real git and a real catalog file: the root,
// reservation and adoption, removal, the ready folder and the reveal.
#include "zorva/plan_worktrees/catalog.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "quenox/storage/workspaces.hpp"
#include "support/plan_worktree_world.hpp"
#include "zorva/plan_worktrees/probes.hpp"

namespace zorva::plan_worktrees {
namespace {

namespace fs = std::filesystem;
using support::PlanWorktreeWorld;
using Error = PlanWorktreeCatalogError;

// For tests that need the repository and catalog but want the worktree's path still free.
PlanWorktreeWorld::Options without_worktree() {
    PlanWorktreeWorld::Options options;
    options.make_worktree = false;
    return options;
}

// False for an error as well as for another outcome, so a failed reservation never passes as the
// expected one.
template <class T>
bool holds(const CatalogResult<ReservationOutcome>& outcome) {
    return outcome && std::holds_alternative<T>(*outcome);
}

bool git_lists(const PlanWorktreeWorld& world, const fs::path& path) {
    std::string listing = world.git(world.checkout(), {"worktree", "list", "--porcelain"});
    // Git's porcelain listing gives each path a line of its own. Matching up to the line's end
    // keeps "/w/plan" from being found in "/w/plan-2"; the second test covers a path on the last
    // line, where no newline follows.
    return listing.find("worktree " + path.string() + "\n") != std::string::npos ||
           listing.ends_with("worktree " + path.string());
}

// What a removal that must find the worktree clean answers; nothing when it removed it.
std::optional<Error> clean_removal_refusal(const PlanWorktreeWorld& world) {
    auto removed = remove_catalogued_worktree(world.root(), world.worktree(), world.checkout(), world.workspace_id(),
                                              RemovalMode::require_clean);
    if (removed) return std::nullopt;
    return removed.error();
}

TEST(PlanWorktreeRoot, RootTextsAndRefusals) {
    EXPECT_EQ(normalize_root_text("\\\\?\\C:\\Users\\me"), "C:\\Users\\me");
    // The prefix is dropped only before a drive path. Cut from this text, it would leave
    // "UNC\host\share", which no longer names a network share.
    EXPECT_EQ(normalize_root_text("\\\\?\\UNC\\host\\share"), "\\\\?\\UNC\\host\\share");
    EXPECT_EQ(normalize_root_text("/home/me"), "/home/me");
    EXPECT_EQ(make_repository_root("/r").catalog_base, "/r");

    support::TempDir dir{"zorva-plan-root"};
    const fs::path base = dir / "state";
    fs::create_directories(base);
    fs::create_directories(dir / "real");
    fs::create_symlink(dir / "real", dir / "link");
    fs::create_directories(dir / "repo" / ".git");
    fs::create_directories(dir / "gitfile");
    // Linked worktrees and submodules have a .git file instead of a folder, and a root below one
    // must be refused just the same.
    dir.write("gitfile/.git", "gitdir: /elsewhere\n");
    // An empty expected value means the root must be accepted.
    struct Case {
        const char* name;
        std::string base, folder;
        std::optional<Error> expected;
    };
    // Neither folder may contain the other, in either direction. The "same folder" row adds a
    // trailing slash, so a plain comparison of the two texts would miss it. The link is refused
    // with an error of its own, although its target is an ordinary folder.
    const Case cases[] = {
        {"apart", base.string(), (dir / "worktrees").string(), std::nullopt},
        {"relative", base.string(), "worktrees", Error::invalid},
        {"inside the catalog base", base.string(), (base / "worktrees").string(), Error::invalid},
        {"holding the catalog base", (dir / "worktrees" / "state").string(), (dir / "worktrees").string(),
         Error::invalid},
        {"same folder", base.string(), base.string() + "/", Error::invalid},
        {"a link", base.string(), (dir / "link").string(), Error::git_untrusted},
        {"below a repository", base.string(), (dir / "repo" / "sub" / "worktrees").string(), Error::invalid},
        {"the repository itself", base.string(), (dir / "repo").string(), Error::invalid},
        {"below a .git file", base.string(), (dir / "gitfile" / "w").string(), Error::invalid},
    };
    for (const Case& c : cases) {
        auto root = prepare_plan_worktrees_root(c.base, c.folder);
        ASSERT_EQ(root.has_value(), !c.expected) << c.name;
        if (c.expected) {
            EXPECT_EQ(root.error(), *c.expected) << c.name;
        } else {
            EXPECT_TRUE(fs::is_directory(root->worktrees_base)) << c.name;
            // The catalog base is handed back just as it was given.
            EXPECT_EQ(root->catalog_base, fs::path(c.base));
        }
    }
    // Folders made for plan worktrees are private whatever the umask.
    mode_t previous = ::umask(0);
    // With a umask of 0 nothing is masked off, so the mode checked below has to come from the code
    // itself. Three missing levels are asked for at once.
    auto made = prepare_plan_worktrees_root(base.string(), (dir / "deep" / "er" / "worktrees").string());
    ::umask(previous);
    ASSERT_TRUE(made);
    // Each level that was made is checked, not only the last, since an open parent would let
    // others reach or replace what lies below it.
    for (const fs::path& folder : {dir / "deep", dir / "deep" / "er", dir / "deep" / "er" / "worktrees"}) {
        struct stat st {};
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
    }
    // A link to nowhere is a link still, and is not followed to make its target.
    fs::path dangling = dir / "dangling";
    fs::create_symlink(dir / "nowhere", dangling);
    EXPECT_EQ(prepare_plan_worktrees_root(base.string(), dangling.string()).error(), Error::git_untrusted);
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    // A folder that cannot be made.
    dir.write("file", "");
    // A regular file stands where a parent folder is needed. The request is well formed, so the
    // answer is catalog_unavailable and not invalid.
    EXPECT_EQ(prepare_plan_worktrees_root(base.string(), (dir / "file" / "sub").string()).error(),
              Error::catalog_unavailable);
}

TEST(OpenPlanWorktreeCatalog, ItsFolderIsPrivateUnderAnyUmaskAndALinkInItsPlaceIsRefused) {
    support::TempDir dir{"zorva-plan-catalog"};
    // The state folder does not exist yet; opening the catalog has to make it along with the
    // private folder inside.
    PlanWorktreeRoot root = make_repository_root((dir / "state").string());
    mode_t previous = ::umask(0);
    auto db = open_plan_worktree_catalog(root);
    ::umask(previous);
    ASSERT_TRUE(db);
    struct stat st {};
    ASSERT_EQ(::lstat((dir / "state" / "plan-worktrees").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    fs::create_directories(dir / "elsewhere");
    fs::create_directories(dir / "linked");
    fs::create_symlink(dir / "elsewhere", dir / "linked" / "plan-worktrees");
    EXPECT_EQ(open_plan_worktree_catalog(make_repository_root((dir / "linked").string())).error(),
              Error::catalog_unavailable);
    // The refusal comes before any write, so no catalog was created through the link.
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

TEST(ReservePlanWorktree, VacantUnknownProjectAndMalformedRequests) {
    PlanWorktreeWorld world(without_worktree());
    EXPECT_TRUE(holds<ReservationVacant>(reserve_plan_worktree(world.root(), world.request())));
    PlanWorktreeCreateRequest unknown = world.request();
    // A repository the catalog does not know is no error: it has no rows that could claim the
    // path.
    unknown.repositoryRoot = world.sandbox().root() / "elsewhere";
    EXPECT_TRUE(holds<ReservationVacant>(reserve_plan_worktree(world.root(), unknown)));

    // Refused before any catalog is opened.
    PlanWorktreeRoot fresh{world.sandbox().root() / "fresh-state", world.root().worktrees_base};
    // Each change is applied to a fresh request, so exactly one thing is wrong at a time: a commit
    // id in capitals, one a digit short, a slug that reads like an option, a slug that would add a
    // folder level, and a path that is not valid UTF-8.
    for (auto change : std::initializer_list<std::function<void(PlanWorktreeCreateRequest&)>>{
             [](auto& r) {
                 for (char& c : r.baseCommit) c = static_cast<char>(std::toupper(c));
             },
             [](auto& r) { r.baseCommit.pop_back(); },
             [](auto& r) { r.slug = "-rf"; },
             [](auto& r) { r.slug = "a/b"; },
             [](auto& r) { r.repositoryRoot = "/tmp/\xFF"; },
         }) {
        PlanWorktreeCreateRequest request = world.request();
        change(request);
        EXPECT_EQ(reserve_plan_worktree(fresh, request).error(), Error::invalid);
    }
    // Even the catalog's folder was not created, which shows that the request is checked first.
    EXPECT_FALSE(fs::exists(fresh.catalog_base));
}

TEST(ReservePlanWorktree, AnExistingCleanWorktreeIsAdoptedWithAMintedRowAndOneUntrackedFileOccupiesIt) {
    PlanWorktreeWorld world(without_worktree());
    // Made by git alone, so the folder exists while the catalog has no row for it yet.
    world.git(world.checkout(), {"worktree", "add", "-q", "-b", world.branch(), world.worktree().string(),
                                 world.base_commit()});
    world.untracked("stray.txt", "mine\n");
    // One untracked file is enough to refuse adoption, since the folder then holds work that is
    // not in any commit.
    EXPECT_TRUE(holds<ReservationOccupied>(reserve_plan_worktree(world.root(), world.request())));
    fs::remove(world.worktree() / "stray.txt");

    auto outcome = reserve_plan_worktree(world.root(), world.request());
    ASSERT_TRUE(holds<PlanWorktreeReservation>(outcome));
    const auto& reservation = std::get<PlanWorktreeReservation>(*outcome);
    EXPECT_EQ(reservation.worktreePath, world.worktree().string());
    EXPECT_EQ(reservation.branch, world.branch());
    EXPECT_EQ(reservation.baseCommit, world.base_commit());
    EXPECT_EQ(reservation.repositoryRoot, world.checkout().string());
    auto row = lookup_catalog_workspace(world.root(), reservation.catalogWorkspaceId);
    ASSERT_TRUE(row && *row);
    // Adoption marks the branch as minted in the new row, although the branch was there before the
    // reservation.
    EXPECT_TRUE((*row)->branch_minted);
    EXPECT_EQ((*row)->worktree_path, world.worktree().string());
    EXPECT_EQ((*row)->project_id, world.project_id());

    // Now catalogued, the same folder is adopted again through its row.
    auto again = reserve_plan_worktree(world.root(), world.request());
    ASSERT_TRUE(holds<PlanWorktreeReservation>(again));
    // The same row id shows that the second reservation found the first row and did not add
    // another.
    EXPECT_EQ(std::get<PlanWorktreeReservation>(*again).catalogWorkspaceId, reservation.catalogWorkspaceId);
}

TEST(ReservePlanWorktree, OccupiedWhenTheCataloguedFolderIsGoneOrDiffersFromTheRequest) {
    {
        PlanWorktreeWorld world;
        auto adopted = reserve_plan_worktree(world.root(), world.request());
        ASSERT_TRUE(holds<PlanWorktreeReservation>(adopted));
        EXPECT_EQ(std::get<PlanWorktreeReservation>(*adopted).catalogWorkspaceId, world.workspace_id());
        PlanWorktreeCreateRequest other_base = world.request();
        // The request was copied before this commit and still names the base, while the folder's
        // head has now moved past it. A row alone is therefore not enough for adoption; the folder
        // must still match.
        world.commit_on_plan("moved.txt", "on\n");
        EXPECT_TRUE(holds<ReservationOccupied>(reserve_plan_worktree(world.root(), other_base)));
    }
    {
        PlanWorktreeWorld world;
        // Only the folder goes; the row stays and keeps the claim, so the answer is occupied
        // rather than vacant.
        world.remove_worktree_folder();
        EXPECT_TRUE(holds<ReservationOccupied>(reserve_plan_worktree(world.root(), world.request())));
    }
}

TEST(ReservePlanWorktree, OccupiedWhenTheFolderIsDirtyOrALink) {
    {
        PlanWorktreeWorld world;
        world.dirty("README", "changed\n");
        EXPECT_TRUE(holds<ReservationOccupied>(reserve_plan_worktree(world.root(), world.request())));
    }
    {
        // A link standing at the target path is never adopted.
        PlanWorktreeWorld world(without_worktree());
        fs::create_directories(world.worktree().parent_path());
        // The link leads to the main checkout, so following it would hand that checkout out as a
        // plan's worktree.
        fs::create_symlink(world.checkout(), world.worktree());
        EXPECT_TRUE(holds<ReservationOccupied>(reserve_plan_worktree(world.root(), world.request())));
    }
}

TEST(RemoveCataloguedWorktree, RequireCleanKeepsADirtyWorktreeAndItsRowDiscardRemovesBoth) {
    PlanWorktreeWorld world;
    world.dirty("README", "uncommitted\n");
    EXPECT_EQ(clean_removal_refusal(world), Error::preserved_partial);
    EXPECT_TRUE(fs::exists(world.worktree() / "README"));
    // Refusal keeps folder and row together. If the row went alone, the folder would remain with
    // nothing in the catalog pointing to it.
    EXPECT_TRUE(lookup_catalog_workspace(world.root(), world.workspace_id()).value());

    world.untracked("new.txt", "new\n");
    // Discard takes changed and untracked files alike, and the checks below cover all three places
    // that knew the worktree: the disk, the catalog and git's own list.
    ASSERT_TRUE(remove_catalogued_worktree(world.root(), world.worktree(), world.checkout(), world.workspace_id(),
                                           RemovalMode::discard));
    EXPECT_FALSE(fs::exists(world.worktree()));
    EXPECT_FALSE(lookup_catalog_workspace(world.root(), world.workspace_id()).value());
    EXPECT_FALSE(git_lists(world, world.worktree()));
}

TEST(RemoveCataloguedWorktree, AnUntrackedFileAloneKeepsTheWorktreeUnderRequireClean) {
    PlanWorktreeWorld world;
    // The file lies in a new folder, so the clean check must notice untracked content below the
    // top level too.
    world.untracked("notes/new.txt", "mine\n");
    EXPECT_EQ(clean_removal_refusal(world), Error::preserved_partial);
    EXPECT_TRUE(fs::exists(world.worktree() / "notes" / "new.txt"));
}

// A split index (core.splitIndex) holds a staged change that the worktree's file no
// longer shows: the clean check reads the index with its shared part, and the change
// keeps the worktree.
TEST(RemoveCataloguedWorktree, AStagedChangeInASplitIndexKeepsTheWorktree) {
    PlanWorktreeWorld world;
    // After this, the index file holds only differences from a separate shared file, so reading it
    // alone would give an incomplete picture.
    world.git(world.worktree(), {"update-index", "--split-index"});
    world.dirty("README", "staged\n");
    // Read through the sandbox because world.git drops the final newline, as the status comparison
    // below shows. Without that newline the restored file would differ from the commit.
    const std::string original = world.sandbox().git(world.checkout(), {"show", world.base_commit() + ":README"}).out;
    world.git(world.worktree(), {"add", "README"});
    world.dirty("README", original);
    // The first M says that the index differs from the commit, the second that the file differs
    // from the index. The file itself equals the commit again, so comparing only those two would
    // find nothing to keep.
    ASSERT_EQ(world.git(world.worktree(), {"status", "--porcelain"}), "MM README");
    EXPECT_EQ(clean_removal_refusal(world), Error::preserved_partial);
    EXPECT_TRUE(fs::exists(world.worktree() / "README"));
    EXPECT_TRUE(lookup_catalog_workspace(world.root(), world.workspace_id()).value());
}

TEST(RemoveCataloguedWorktree, AGoneFolderDeletesTheRowOnlyWhenGitCanLetItsEntryGo) {
    PlanWorktreeWorld world;
    // Locked, git keeps the entry of a folder that is gone (and never offers to prune it).
    world.git(world.checkout(), {"worktree", "lock", "--reason", "on a stick", world.worktree().string()});
    // With the folder gone there is nothing left to be dirty; the refusal below comes from the
    // lock alone. The row stays as long as git's entry does, so the two records of the worktree do
    // not drift apart.
    world.remove_worktree_folder();
    EXPECT_EQ(clean_removal_refusal(world), Error::preserved_partial);
    EXPECT_TRUE(lookup_catalog_workspace(world.root(), world.workspace_id()).value());
    // Unlocked, the entry is prunable: it is pruned and the row deleted.
    world.git(world.checkout(), {"worktree", "unlock", world.worktree().string()});
    ASSERT_TRUE(remove_catalogued_worktree(world.root(), world.worktree(), world.checkout(), world.workspace_id(),
                                           RemovalMode::require_clean));
    EXPECT_FALSE(lookup_catalog_workspace(world.root(), world.workspace_id()).value());
    EXPECT_EQ(world.git(world.checkout(), {"worktree", "list", "--porcelain"}).find(world.worktree().string()),
              std::string::npos);
    // No row and nothing on disk: still a success.
    EXPECT_TRUE(remove_catalogued_worktree(world.root(), world.worktree(), world.checkout(), world.workspace_id(),
                                           RemovalMode::require_clean));
}

TEST(RemoveCataloguedWorktree, APathWithASpaceAndANewlineAndMismatchedRows) {
    PlanWorktreeWorld world;
    // Each name would upset a different shortcut: a space splits an unquoted argument, a leading
    // dash can pass for an option, and a newline breaks parsing by lines. Their lengths of 10, 17
    // and 9 give the distinct branches b10, b17 and b9.
    for (const std::string name : {"with space", "-starts with dash", "line\nfeed"}) {
        fs::path path = world.root().worktrees_base / name;
        world.git(world.checkout(), {"worktree", "add", "-q", "-b", "b" + std::to_string(name.size()), path.string(),
                                     world.base_commit()});
        auto db = open_plan_worktree_catalog(world.root());
        ASSERT_TRUE(db);
        // Git alone made this worktree, and removal refuses a folder that has no row, so the row
        // is added by hand.
        auto row = quenox::create_workspace(*db, world.project_id(), name, "s" + std::to_string(name.size()),
                                            "b" + std::to_string(name.size()), path.string(), true);
        ASSERT_TRUE(row);
        ASSERT_TRUE(remove_catalogued_worktree(world.root(), path, world.checkout(), row->id,
                                               RemovalMode::require_clean))
            << name;
        EXPECT_FALSE(fs::exists(path)) << name;
        EXPECT_FALSE(lookup_catalog_workspace(world.root(), row->id).value()) << name;
    }
    // The row names another folder, or another repository: nothing is touched.
    EXPECT_EQ(remove_catalogued_worktree(world.root(), world.checkout(), world.checkout(), world.workspace_id(),
                                         RemovalMode::discard)
                  .error(),
              Error::catalog_mismatch);
    // Here the worktree is passed as the repository, which does not match the row's project. These
    // calls use discard, so a clean check cannot be what stops them; only the comparison with the
    // row keeps the folder.
    EXPECT_EQ(remove_catalogued_worktree(world.root(), world.worktree(), world.worktree(), world.workspace_id(),
                                         RemovalMode::discard)
                  .error(),
              Error::catalog_mismatch);
    // A folder with no row is not ours to remove.
    EXPECT_EQ(remove_catalogued_worktree(world.root(), world.worktree(), world.checkout(), "no-such-row",
                                         RemovalMode::discard)
                  .error(),
              Error::catalog_mismatch);
    EXPECT_TRUE(fs::exists(world.worktree() / "README"));
}

TEST(ReadyWorktreeDirectory, OnlyAReadyPublishedCataloguedRealFolder) {
    PlanWorktreeWorld world;
    EXPECT_EQ(ready_worktree_directory(world.record()), world.worktree().string());
    // Changes a copy of the ready record, so each line below tests a single departure from a
    // record that is known to pass.
    auto changed = [&](auto change) {
        PlanWorktreeRecordV1 record = world.record();
        change(record);
        return ready_worktree_directory(record);
    };
    // An empty id counts as no id, the same as the reset one on the next line.
    EXPECT_FALSE(changed([](auto& r) { r.physical.catalogWorkspaceId = ""; }));
    EXPECT_FALSE(changed([](auto& r) { r.physical.catalogWorkspaceId.reset(); }));
    EXPECT_FALSE(changed([](auto& r) { r.lifecycle = PlanWorktreeLifecycleState::integrating; }));
    // A publication must be present and also agree with the rest of the record; one for another
    // snapshot does not make the worktree ready.
    EXPECT_FALSE(changed([](auto& r) { r.sourcePublication->repositorySnapshotId = "other"; }));
    fs::path link = world.sandbox().root() / "link-to-worktree";
    fs::create_symlink(world.worktree(), link);
    // The link leads to the right worktree and is still refused: the recorded path itself has to
    // be a real folder.
    EXPECT_FALSE(changed([&](auto& r) { r.physical.worktreePath = link.string(); }));
    world.remove_worktree_folder();
    // The record is unchanged and says ready, yet the answer is nothing, because the disk is
    // looked at on each call.
    EXPECT_FALSE(ready_worktree_directory(world.record()));
}

TEST(GitOutputEquals, TrimsAndComparesExactly) {
    EXPECT_TRUE(git_output_equals(std::string(" plan/one\n"), "plan/one"));
    EXPECT_FALSE(git_output_equals(std::string("plan/One\n"), "plan/one"));
    // No output at all is not the same as empty output, so a git call that gave nothing cannot
    // match an empty expectation. The line after shows that a bare newline does match it.
    EXPECT_FALSE(git_output_equals(std::nullopt, ""));
    EXPECT_TRUE(git_output_equals(std::string("\n"), ""));
}

// Stands in for the platform's opener, so the test starts no program. The target is noted before
// the failure is returned, so a failed call is recorded too.
class RecordingOpener final : public platform::Opener {
public:
    explicit RecordingOpener(bool fail) : fail_(fail) {}
    base::Result<void> open(std::string_view target) override {
        targets.emplace_back(target);
        if (fail_) return base::fail(std::string("opener ended with status 3"));
        return {};
    }
    std::vector<std::string> targets;

private:
    bool fail_;
};

TEST(RevealInExplorer, TheFolderIsOneArgumentAndAFailedOpenerIsAFailure) {
    RecordingOpener good(false), bad(true);
    // The result is truthy when something went wrong, so false means that the folder was opened.
    EXPECT_FALSE(reveal_in_explorer(good, "/w/with space/-x"));
    // One entry with the whole path shows that the space did not split it and that "-x" was not
    // taken as an option.
    EXPECT_EQ(good.targets, std::vector<std::string>{"/w/with space/-x"});
    EXPECT_TRUE(reveal_in_explorer(bad, "/w"));
}

}  // namespace
}  // namespace zorva::plan_worktrees
