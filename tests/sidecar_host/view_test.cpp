// The real sidecar host's repository view, through the app's own run and checks, on
// repositories of our own, hostile ones included.
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "sidecar_host/view_rig.hpp"
#include "support/booby_trap.hpp"
#include "zorva/base/digest.hpp"
#include "zorva/repositories/repository_view.hpp"

namespace host_test {
namespace {

TEST(HostView, EveryOperationAnswersWithinTheAppsChecks) {
    ViewRig rig;
    json::Value o = rig.projection(overview());
    EXPECT_EQ(o.find("head")->as_string(), rig.head);
    EXPECT_EQ(o.find("branch")->as_string(), "main");
    // The five are README.md, package.json, run.sh, src/main.cpp and src/util/strings.hpp. Folders
    // don't count here, although the tree lists src as an entry.
    EXPECT_EQ(o.find("trackedFiles")->as_u64(), 5u);
    EXPECT_EQ(o.find("changedFiles")->as_u64(), 0u);
    const std::string& id = o.find("snapshotId")->as_string();
    // The prefix has 12 characters and a SHA-256 in hex has 64, which makes 76.
    EXPECT_TRUE(id.starts_with("repo_sha256_") && id.size() == 76) << id;

    EXPECT_EQ(rig.names(tree(std::nullopt, 10)),
              (std::vector<std::string>{"README.md:file", "package.json:file", "run.sh:file", "src:directory"}));
    // The limit is honoured and says so.
    json::Value two = rig.projection(tree(std::nullopt, 2));
    EXPECT_EQ(two.find("entries")->as_array().size(), 2u);
    // The total is taken before the limit applies: four top entries exist, two are returned, and
    // truncated reports the difference.
    EXPECT_EQ(two.find("totalEntries")->as_u64(), 4u);
    EXPECT_TRUE(two.find("truncated")->as_bool());
    // A folder by the handle its parent's listing gave.
    json::Value root = rig.projection(tree(std::nullopt, 10));
    // Index 3 relies on the listing's byte order, in which the uppercase README.md comes first and
    // src last, as the names checked above show.
    std::string src = root.find("entries")->as_array()[3].find("handle")->as_string();
    EXPECT_EQ(rig.names(tree(src, 10)), (std::vector<std::string>{"main.cpp:file", "util:directory"}));

    // The cursor is the number of lines to skip. Starting at 1 with a limit of 2 gives the second
    // and third lines, and the next cursor is 1 + 2 = 3, which leaves the fourth line for another
    // call.
    json::Value window = rig.projection(content("README.md", 1, 2));
    EXPECT_EQ(lines_of(window), (std::vector<std::string>{"two", "three"}));
    EXPECT_EQ(window.find("totalLines")->as_u64(), 4u);
    EXPECT_EQ(window.find("nextCursor")->as_u64(), 3u);

    // Neither write is staged. One changes a tracked file and the other adds an untracked one, and
    // the overview further down counts both, so changedFiles goes from 0 to 2.
    write_file(rig.root / "README.md", "one\ntwo\nthree\nfour\nfive\n");
    write_file(rig.root / "notes/new.txt", "fresh\n");
    std::vector<std::string> changed = lines_of(rig.projection(diff("README.md")));
    EXPECT_NE(std::find(changed.begin(), changed.end(), "+five"), changed.end());
    // The whole answer is compared here: an untracked file is shown as added from /dev/null, with
    // its text straight after the two header lines and no hunk line between them.
    EXPECT_EQ(lines_of(rig.projection(diff("notes/new.txt"))),
              (std::vector<std::string>{"--- /dev/null", "+++ b/notes/new.txt", "+fresh"}));
    EXPECT_EQ(rig.projection(overview()).find("changedFiles")->as_u64(), 2u);

    json::Value map = rig.projection(system_map());
    const json::Value& manifest = map.find("manifests")->as_array().at(0);
    EXPECT_EQ(manifest.find("path")->as_string(), "package.json");
    EXPECT_EQ(manifest.find("dependencies")->as_array().at(0).find("name")->as_string(), "left-pad");
}

TEST(HostView, TheTreeShowsUntrackedFilesButNotIgnoredOnes) {
    ViewRig rig;
    write_file(rig.root / ".gitignore", "*.log\nbuild/\n");
    write_file(rig.root / "debug.log", "noise\n");
    write_file(rig.root / "build/out.o", "obj");
    write_file(rig.root / "fresh.txt", "new\n");
    write_file(rig.root / "src/extra/new.cpp", "\n");
    // The build folder is missing as well as debug.log, since the one file in it is ignored and
    // nothing else would make the folder worth listing.
    EXPECT_EQ(rig.names(tree(std::nullopt, 100)),
              (std::vector<std::string>{".gitignore:file", "README.md:file", "fresh.txt:file", "package.json:file",
                                        "run.sh:file", "src:directory"}));
    // The entry is copied out because the projection it belongs to is a temporary that ends with
    // this statement. Taking the last entry works because src sorts after the other names.
    json::Value src = rig.projection(tree(std::nullopt, 100)).find("entries")->as_array().back();
    EXPECT_EQ(rig.names(tree(src.find("handle")->as_string(), 100)),
              (std::vector<std::string>{"extra:directory", "main.cpp:file", "util:directory"}));
    // An untracked folder is reached by its handle too.
    EXPECT_EQ(rig.names(tree(handle('d', "src/extra"), 100)), std::vector<std::string>{"new.cpp:file"});
}

// A top folder of many thousands of names (on ext4 large enough to be read in hash ranges
// at once, with git's listing digested while it arrives): every name counted once, the
// first ones in order, the private and ignored ones left out, and an unsafe name anywhere
// among them still refuses the tree.
TEST(HostView, ALargeTopFolderIsCountedExactly) {
    ViewRig rig;
    // These five are the names that exist besides the generated ones. With 6,000 tracked and 9,000
    // untracked files added, expected ends at 15,005.
    std::vector<std::string> expected = {".gitignore", "README.md", "package.json", "run.sh", "src"};
    write_file(rig.root / ".gitignore", "*.log\n");
    for (int i = 0; i < 6'000; ++i) {
        std::string name = "tracked-file-number-" + std::to_string(i) + ".txt";
        write_file(rig.root / name, "t\n");
        expected.push_back(name);
    }
    // This file is committed with the others but deliberately kept out of expected: being tracked
    // does not make a private name visible or let it count towards the total.
    write_file(rig.root / "id_rsa", "tracked but private\n");
    // The commit has to come between the two loops, since it decides which generated files are
    // tracked; whatever is written after it stays untracked.
    rig.sandbox.git_ok(rig.root, {"add", "-A"});
    rig.sandbox.git_ok(rig.root, {"commit", "-qm", "many"});
    for (int i = 0; i < 9'000; ++i) {
        std::string name = "untracked-file-number-" + std::to_string(i) + ".txt";
        write_file(rig.root / name, "u\n");
        expected.push_back(name);
    }
    for (int i = 0; i < 300; ++i) write_file(rig.root / ("ignored-" + std::to_string(i) + ".log"), "i\n");
    write_file(rig.root / ".env.local", "TOKEN=secret\n");
    write_file(rig.root / "server.key", "key\n");
    // Plain string order is the order the host must answer in, so the numbers sort as text: 1.txt,
    // 10.txt, 100.txt, and 2.txt only much later.
    std::sort(expected.begin(), expected.end());

    json::Value page = rig.projection(tree(std::nullopt, 100));
    EXPECT_EQ(page.find("totalEntries")->as_u64(), expected.size());
    EXPECT_TRUE(page.find("truncated")->as_bool());
    std::vector<std::string> shown;
    for (const json::Value& e : page.find("entries")->as_array()) shown.push_back(e.find("name")->as_string());
    // The page holds the five fixed names and then 95 tracked files, so no untracked file appears
    // on it; those are covered by the total alone.
    EXPECT_EQ(shown, std::vector<std::string>(expected.begin(), expected.begin() + 100));

    // The names hold a control byte, a lone DEL, and a UTF-8 lead byte followed by a dot instead
    // of a continuation byte. All three sort beyond the first 100 entries, so the refusal shows
    // that names outside the returned page are checked too.
    for (const char* unsafe : {"untracked-file-number-4500\x01.txt", "\x7f", "untracked-\xc3.txt"}) {
        write_file(rig.root / unsafe, "x");
        EXPECT_EQ(rig.view(tree(std::nullopt, 100)).error(), host_reason("unsafe_path")) << unsafe;
        // The file has to go before the next round, or that round would be refused because of this
        // name and prove nothing about its own.
        fs::remove(rig.root / unsafe);
    }
    // With the unsafe names gone the tree answers again, and a limit of 1 still reports the full
    // count.
    EXPECT_EQ(rig.projection(tree(std::nullopt, 1)).find("totalEntries")->as_u64(), expected.size());
}

TEST(HostView, TheRepositoryPathNeverLeavesTheHost) {
    ViewRig rig;
    write_file(rig.root / "paths.txt", "built in " + rig.canonical.string() + "/out\n");
    EXPECT_EQ(lines_of(rig.projection(content("paths.txt"))), std::vector<std::string>{"built in <repository>/out"});
    // The file is untracked, so its diff ends with its only text line, and the root's path must be
    // replaced there just as in the content view.
    EXPECT_EQ(lines_of(rig.projection(diff("paths.txt"))).back(), "+built in <repository>/out");
    // A path inside that spells the repository's path out cannot be redacted without
    // breaking its handle: that view is withheld.
    std::string spelled = "copy" + rig.canonical.string() + "/x.txt";
    // The canonical root starts with a slash, so a root of /tmp/r would give the relative path
    // copy/tmp/r/x.txt, nested folders inside the repository that contain the root's full
    // spelling.
    write_file(rig.root / spelled, "x\n");
    EXPECT_EQ(rig.view(content(spelled)).error(), kUnavailable);
}

TEST(HostView, UnsafeTypesNamesAndPrivatePathsAreRefused) {
    ViewRig rig;
    // A name beginning with "-" is only a name.
    write_file(rig.root / "-rf", "dash\n");
    EXPECT_EQ(lines_of(rig.projection(content("-rf"))), std::vector<std::string>{"dash"});
    // A link inside is shown as a link; its target is its content.
    fs::create_symlink("src/main.cpp", rig.root / "inner");
    // In byte order "-" comes before "." and before letters, so a limit of 1 returns exactly this
    // entry.
    EXPECT_EQ(rig.names(tree(std::nullopt, 1)).at(0), "-rf:file");
    EXPECT_EQ(lines_of(rig.projection(content("inner"))), std::vector<std::string>{"src/main.cpp"});
    fs::remove(rig.root / "inner");

    // Private files are neither listed nor shown; the git folder has no handle at all.
    write_file(rig.root / ".env", "TOKEN=secret\n");
    write_file(rig.root / "deploy.pem", "-----BEGIN-----\n");
    for (const std::string& name : rig.names(tree(std::nullopt, 100)))
        EXPECT_TRUE(!name.starts_with(".env") && !name.starts_with("deploy.pem")) << name;
    // A handle made from the path gets no further than the listing did: the private file is
    // refused with a reason of its own, for content and for diff alike.
    EXPECT_EQ(rig.view(content(".env")).error(), host_reason("excluded_private_path"));
    EXPECT_EQ(rig.view(diff("deploy.pem")).error(), host_reason("excluded_private_path"));
    EXPECT_EQ(rig.view(content(".git/config")).error(), kUnavailable);
    EXPECT_EQ(rig.view(tree(handle('d', ".git"), 10)).error(), kUnavailable);

    struct Case {
        const char* what;
        // One rig serves all the cases, so undo has to remove what make left. A leftover would
        // have the next case refused for the previous one's reason.
        std::function<void(const fs::path&)> make, undo;
        LocalRepositoryViewError error;
    };
    const fs::path outside = rig.sandbox.root() / "outside";
    write_file(outside / "secret.txt", "outside\n");
    const std::vector<Case> cases = {
        {"a link out", [&](const fs::path& r) { fs::create_symlink(outside, r / "out"); },
         [](const fs::path& r) { fs::remove(r / "out"); }, host_reason("unsafe_file_type")},
        {"a link climbing out", [](const fs::path& r) { fs::create_symlink("../../outside/secret.txt", r / "up"); },
         [](const fs::path& r) { fs::remove(r / "up"); }, host_reason("unsafe_file_type")},
        {"a FIFO where a tracked file was",
         [](const fs::path& r) {
             // mkfifo fails with EEXIST on a name that is taken, so the regular file is removed
             // first.
             fs::remove(r / "README.md");
             ASSERT_EQ(::mkfifo((r / "README.md").c_str(), 0600), 0);
         },
         [](const fs::path& r) {
             fs::remove(r / "README.md");
             write_file(r / "README.md", "one\ntwo\nthree\nfour\n");
         },
         host_reason("unsafe_file_type")},
        {"a control byte in a name", [](const fs::path& r) { write_file(r / "bad\x01name", "x"); },
         [](const fs::path& r) { fs::remove(r / "bad\x01name"); }, host_reason("unsafe_path")},
        {"a name that is not UTF-8", [](const fs::path& r) { write_file(r / "bad\xff", "x"); },
         [](const fs::path& r) { fs::remove(r / "bad\xff"); }, host_reason("unsafe_path")},
    };
    for (const Case& c : cases) {
        c.make(rig.root);
        EXPECT_EQ(rig.view(tree(std::nullopt, 100)).error(), c.error) << c.what;
        c.undo(rig.root);
    }
    // A FIFO in place of a viewed file does not hold the host either.
    fs::remove(rig.root / "README.md");
    // Opening a FIFO for reading normally blocks until a writer appears, and nothing here writes
    // to it, so a host that simply opened the file would hang instead of answering.
    ASSERT_EQ(::mkfifo((rig.root / "README.md").c_str(), 0600), 0);
    EXPECT_EQ(rig.view(content("README.md")).error(), host_reason("unsafe_file_type"));
    EXPECT_EQ(rig.view(diff("README.md")).error(), host_reason("unsafe_file_type"));
    EXPECT_TRUE(no_children_left());
}

TEST(HostView, ABoobyTrappedRepositoryRunsNothingOfItsOwn) {
    ViewRig rig;
    support::BoobyTrap trap(rig.sandbox.root());
    trap.arm(rig.sandbox, rig.root);
    trap.arm_filters(rig.sandbox, rig.root);
    // Both files are changed after the traps are armed, so that the diffs below have real
    // differences to work out.
    write_file(rig.root / "README.md", "changed\n");
    write_file(rig.root / "src/main.cpp", "int main() { return 1; }\n");
    {
        support::PollutedEnvironment polluted(trap);
        // Success is required of every operation because a host that refused them all would also
        // run nothing, and the trap checks would then pass without meaning anything.
        for (const auto& op : {overview(), tree(std::nullopt, 10), content("README.md"), diff("README.md"),
                               diff("src/main.cpp"), system_map()})
            EXPECT_TRUE(rig.view(op).has_value()) << static_cast<int>(op.kind);
        // This is asked while the polluted environment is still in force; the traps themselves are
        // checked after it has ended.
        EXPECT_FALSE(polluted.decoys_touched());
    }
    EXPECT_EQ(trap.sprung(), std::vector<std::string>{});
}

// A tracked folder absent from disk (deleted by the user, or outside a sparse cone) is no
// unsafe file: its tracked children are missing files, however deep. A link in its place is
// still refused.
TEST(HostView, ATrackedFolderAbsentFromDiskShowsItsFilesMissing) {
    ViewRig rig;
    fs::remove_all(rig.root / "src/util");
    // The deleted folder keeps its place in the parent's listing with the type missing, because a
    // tracked file still lies under it.
    EXPECT_EQ(rig.names(tree(handle('d', "src"), 10)), (std::vector<std::string>{"main.cpp:file", "util:missing"}));
    EXPECT_EQ(rig.names(tree(handle('d', "src/util"), 10)), std::vector<std::string>{"strings.hpp:missing"});
    fs::remove_all(rig.root / "src");
    // Nothing of src is left on disk, so these names can only come from what git tracks.
    EXPECT_EQ(rig.names(tree(handle('d', "src"), 10)), (std::vector<std::string>{"main.cpp:missing", "util:missing"}));
    EXPECT_EQ(rig.names(tree(handle('d', "src/util"), 10)), std::vector<std::string>{"strings.hpp:missing"});
    // The two changes are the deleted main.cpp and strings.hpp; the folders that went with them
    // are not counted.
    EXPECT_EQ(rig.projection(overview()).find("changedFiles")->as_u64(), 2u);
    // The link's target really contains a util folder, so following the link would find something
    // to list. The refusal is therefore about src, a parent of the requested folder, being a link.
    fs::create_directories(rig.sandbox.root() / "elsewhere/util");
    fs::create_symlink(rig.sandbox.root() / "elsewhere", rig.root / "src");
    EXPECT_EQ(rig.view(tree(handle('d', "src/util"), 10)).error(), host_reason("unsafe_file_type"));
}

TEST(HostView, EightConcurrentRunsAnswerAlike) {
    ViewRig rig;
    write_file(rig.root / "README.md", "changed\n");
    // This answer, taken before any thread starts, is the reference. The full text is compared, so
    // the snapshot id has to match as well.
    const std::string first = *rig.view(overview());
    // The vector gets its full size up front and each thread writes only its own element, so no
    // lock is needed; the elements are read after all the joins.
    std::vector<std::string> answers(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < answers.size(); ++i)
        threads.emplace_back([&, i] {
            auto answer = rig.view(overview());
            // A failed run leaves a word that can't equal the reference answer, so it shows up in
            // the comparison below.
            answers[i] = answer ? *answer : "failed";
        });
    for (auto& thread : threads) thread.join();
    for (const std::string& answer : answers) EXPECT_EQ(answer, first);
}

}  // namespace
}  // namespace host_test
