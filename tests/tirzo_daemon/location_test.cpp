// Finding the agent runtime: the home folder, the start-up manifest recorded once, the
// per-user manifest, and the manifest's strict format and path checks.
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/fake_tirzo_cli.hpp"
#include "support/temp_dir.hpp"
#include "zorva/tirzo_daemon/runtime.hpp"

namespace {

using support::FakeTirzoCli;
using support::TempDir;
using tirzo_daemon::locate_runtime_with;

// Every manifest failure gives this one text, whether the file is missing, malformed or names a
// path that fails the checks.
const std::string kNotSetUp =
    "Vorlan's agent runtime isn't set up on this machine. Run \"vorlan setup runtime\", then try again.";

// This changes HOME for the whole process and leaves it unset. The later tests pass their home
// folder explicitly and so don't depend on it.
TEST(HomeFolder, IsHomeWhenAbsoluteAndRefusedWhenEmptyRelativeOrUnset) {
    ASSERT_EQ(::setenv("HOME", "/home/u", 1), 0);
    auto home = tirzo_daemon::home_folder();
    ASSERT_TRUE(home);
    EXPECT_EQ(home->native(), "/home/u");
    // An empty value counts as no home folder, and relative ones are refused instead of being
    // resolved against the working directory.
    for (const char* bad : {"", "home/u", "./u"}) {
        ASSERT_EQ(::setenv("HOME", bad, 1), 0);
        auto refused = tirzo_daemon::home_folder();
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error().code, "runtime_missing");
        EXPECT_EQ(refused.error().message, "The app couldn't find your home folder.");
    }
    ASSERT_EQ(::unsetenv("HOME"), 0);
    EXPECT_FALSE(tirzo_daemon::home_folder());
}

// A resource folder with runtime/bundled-runtime.json and two files beside it.
struct Resources {
    TempDir dir{"zorva-resources"};
    std::filesystem::path runtime() const { return dir.path() / "runtime"; }
    std::filesystem::path manifest() const { return runtime() / "bundled-runtime.json"; }
    Resources() {
        dir.write("runtime/bin/node", "#!/bin/sh\n");
        dir.write("runtime/cli/main.js", "");
    }
};

TEST(Manifest, StartUpValuesAreRelativeToTheRuntimeFolderAndAbsoluteOnesStand) {
    Resources res;
    TempDir elsewhere;
    auto absolute_cli = elsewhere.write("cli.js", "");
    res.dir.write("runtime/bundled-runtime.json",
                  FakeTirzoCli::manifest_json("bin/node", absolute_cli.string()));
    // This home is empty, so a location can't have come from a per-user manifest.
    TempDir home;
    auto manifest = res.manifest();
    // A non-null first argument is the start-up manifest; null selects the per-user one under the
    // home folder. Here "bin/node" resolves against the folder holding the manifest, giving
    // runtime/bin/node, while the absolute cli path is taken as it is.
    auto location = locate_runtime_with(&manifest, home.path());
    ASSERT_TRUE(location) << location.error().message;
    EXPECT_EQ(location->node, res.runtime() / "bin/node");
    EXPECT_EQ(location->cli, absolute_cli);
}

TEST(Manifest, FormatAndPathTable) {
    TempDir home;
    auto tools = home.path() / ".vorlan" / "tools";
    std::filesystem::create_directories(tools);
    auto node = home.write("rt/node", "");
    auto cli = home.write("rt/cli.js", "");
    home.write(".vorlan/tools/node-rel", "");  // a relative value that would exist beside the manifest
    // The paths are pasted into the JSON unescaped, which works as long as the temporary folder's
    // name has no quote or backslash.
    std::string n = node.string(), c = cli.string();
    struct Case {
        const char* name;
        std::string text;
        bool ok;
    };
    // Unknown keys and white space after the object are accepted, but repeated keys and other
    // trailing text are not, even when both copies of a key agree. Both paths have to be absolute
    // here, unlike in a start-up manifest, and have to name existing files: a folder is refused,
    // and so is the cli path with ".gone" added.
    const std::vector<Case> cases = {
        {"plain", R"({"vorlan":{"node":")" + n + R"(","cli":")" + c + R"("}})", true},
        {"extra keys at both levels", R"({"v":1,"vorlan":{"x":[1],"node":")" + n + R"(","cli":")" + c + R"(","y":null}} )" "\n", true},
        {"trailing x", R"({"vorlan":{"node":")" + n + R"(","cli":")" + c + R"("}}x)", false},
        {"repeated node", R"({"vorlan":{"node":")" + n + R"(","node":")" + n + R"(","cli":")" + c + R"("}})", false},
        {"repeated vorlan", R"({"vorlan":{"node":")" + n + R"(","cli":")" + c + R"("},"vorlan":{}})", false},
        {"missing cli", R"({"vorlan":{"node":")" + n + R"("}})", false},
        {"cli not a string", R"({"vorlan":{"node":")" + n + R"(","cli":5}})", false},
        {"node a folder", R"({"vorlan":{"node":")" + home.path().string() + R"(","cli":")" + c + R"("}})", false},
        {"cli missing on disk", R"({"vorlan":{"node":")" + n + R"(","cli":")" + c + R"(.gone"}})", false},
        {"per-user relative node", R"({"vorlan":{"node":"node-rel","cli":")" + c + R"("}})", false},
        {"per-user relative cli", R"({"vorlan":{"node":")" + n + R"(","cli":"node-rel"}})", false},
        {"empty node", R"({"vorlan":{"node":"","cli":")" + c + R"("}})", false},
        {"invalid UTF-8", "{\"vorlan\":{\"node\":\"" + n + "\xff\",\"cli\":\"" + c + "\"}}", false},
        {"not JSON", "vorlan", false},
        {"empty", "", false},
    };
    for (const Case& test : cases) {
        // Overwrites the same file for each case, so the lookup has to read it afresh each time.
        home.write(".vorlan/tools/bundled-runtime.json", test.text);
        auto location = locate_runtime_with(nullptr, home.path());
        EXPECT_EQ(bool(location), test.ok) << test.name;
        // The EXPECT above doesn't stop the test, so these guards keep a wrong outcome from
        // reading a value or an error that isn't there.
        if (test.ok && location) {
            EXPECT_EQ(location->node, node);
            EXPECT_EQ(location->cli, cli);
        }
        if (!test.ok && !location) {
            EXPECT_EQ(location.error().code, "runtime_missing") << test.name;
            EXPECT_EQ(location.error().message, kNotSetUp) << test.name;
        }
    }
}

TEST(Manifest, AFifoOrAFolderInItsPlaceIsRefusedWithoutBlocking) {
    TempDir home;
    auto tools = home.path() / ".vorlan" / "tools";
    std::filesystem::create_directories(tools);
    ASSERT_EQ(::mkfifo((tools / "bundled-runtime.json").c_str(), 0600), 0);
    // Called directly, so an open that waited for a writer would hang the test here and not return
    // a refusal.
    EXPECT_FALSE(locate_runtime_with(nullptr, home.path()));
    std::filesystem::remove(tools / "bundled-runtime.json");
    std::filesystem::create_directories(tools / "bundled-runtime.json");
    EXPECT_FALSE(locate_runtime_with(nullptr, home.path()));
}

// The process-wide record: set once, never replaced, and no fallback once set.
TEST(RecordedManifest, IsSetOnceAndADeletedOneFailsWithoutFallingBackToThePerUserOne) {
    // The record lasts as long as the process and can't be reset, so this test needs to be the
    // first to set it.
    ASSERT_EQ(tirzo_daemon::recorded_manifest_path(), nullptr);
    TempDir no_manifest;
    EXPECT_FALSE(tirzo_daemon::record_bundled_runtime_manifest(no_manifest.path()));
    // A folder with the manifest's name doesn't count as a manifest, so the existence of the path
    // is not enough.
    std::filesystem::create_directories(no_manifest.path() / "runtime" / "bundled-runtime.json");  // a folder
    EXPECT_FALSE(tirzo_daemon::record_bundled_runtime_manifest(no_manifest.path()));
    EXPECT_FALSE(tirzo_daemon::record_bundled_runtime_manifest("relative/resources"));
    // The failed attempts left no record, so a later valid folder can still be recorded.
    ASSERT_EQ(tirzo_daemon::recorded_manifest_path(), nullptr);

    Resources res;
    res.dir.write("runtime/bundled-runtime.json", FakeTirzoCli::manifest_json("bin/node", "cli/main.js"));
    Resources other;
    other.dir.write("runtime/bundled-runtime.json", FakeTirzoCli::manifest_json("bin/node", "cli/main.js"));
    EXPECT_TRUE(tirzo_daemon::record_bundled_runtime_manifest(res.dir.path()));
    // The second folder is just as valid, so it is refused only because a record already exists.
    EXPECT_FALSE(tirzo_daemon::record_bundled_runtime_manifest(other.dir.path()));
    ASSERT_NE(tirzo_daemon::recorded_manifest_path(), nullptr);
    EXPECT_EQ(*tirzo_daemon::recorded_manifest_path(), res.manifest());

    // A working per-user manifest is there all along.
    FakeTirzoCli fake;
    TempDir home;
    fake.install_for_user(home.path());
    // Shows that the per-user manifest works when asked for directly; without this, the failure at
    // the end could have another cause.
    ASSERT_TRUE(locate_runtime_with(nullptr, home.path()));

    // Unlike locate_runtime_with, this takes the manifest from the process-wide record, and that
    // one wins over the per-user manifest in home.
    auto located = tirzo_daemon::locate_runtime(home.path());
    ASSERT_TRUE(located);
    EXPECT_EQ(located->node, res.runtime() / "bin/node");
    // Only the file goes; the recorded path stays. The next lookup reads the manifest again, finds
    // nothing and fails without turning to the per-user one.
    std::filesystem::remove(res.manifest());
    auto gone = tirzo_daemon::locate_runtime(home.path());
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message, kNotSetUp);
}

}  // namespace
