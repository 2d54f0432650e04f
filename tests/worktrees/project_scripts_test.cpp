#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "quenox/log/log.hpp"
#include "quenox/settings/project_scripts.hpp"
#include "support/temp_dir.hpp"

namespace {

using quenox::LifecyclePhase;
using quenox::ProjectScripts;
using quenox::load_project_scripts;
using quenox::project_script;

constexpr const char* kTarget = "quenox_settings::project_scripts";
constexpr const char* kWarning = "scripts.toml parse failed; ignoring per-project lifecycle scripts";

class Scripts : public ::testing::Test {
protected:
    void write(const std::string& bytes) { dir_.write(".quenox/scripts.toml", bytes); }
    size_t warnings() { return capture_.sink().events_with(kTarget, kWarning).size(); }

    support::TempDir dir_;
    quenox::log::ScopedCapture capture_;
};

TEST_F(Scripts, MissingFolderGivesTheDefaultSilently) {
    EXPECT_EQ(load_project_scripts(dir_.path()), ProjectScripts{});
    EXPECT_EQ(warnings(), 0u);
}

TEST_F(Scripts, ReadsEveryKeyAndTrimsScripts) {
    write("setup = \"  npm ci\\n\"\nrun = '''\nmake\nmake test\n'''\ncleanup = \" \\n \"\nauto_setup = true\n"
          "default_tabs = [\"a\", \"b\"]\nother = 3\n[nested]\nsetup = 1\n");
    const ProjectScripts scripts = load_project_scripts(dir_.path());
    EXPECT_TRUE(scripts.auto_setup);
    EXPECT_EQ(scripts.default_tabs, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(project_script(scripts, LifecyclePhase::Setup), "npm ci");
    EXPECT_EQ(project_script(scripts, LifecyclePhase::Run), "make\nmake test");
    EXPECT_EQ(project_script(scripts, LifecyclePhase::Cleanup), std::nullopt);  // blank counts as absent
    EXPECT_EQ(warnings(), 0u);
}

TEST_F(Scripts, AutoSetupWithoutASetupScript) {
    write("auto_setup = true\n");
    const ProjectScripts scripts = load_project_scripts(dir_.path());
    EXPECT_TRUE(scripts.auto_setup);
    EXPECT_EQ(project_script(scripts, LifecyclePhase::Setup), std::nullopt);
}

TEST_F(Scripts, AWrongTypeOrSyntaxRejectsTheWholeFileWithOneWarning) {
    for (const char* text : {"setup = [\"a\"]\n", "setup = \"ok\"\nauto_setup = 1\n",
                             "setup = \"ok\"\ndefault_tabs = [\"a\", 2]\n", "setup = \"ok\"\nsetup = \"again\"\n",
                             "setup = \"unterminated\n", "default_tabs = \"a\"\n"}) {
        capture_.sink().clear();
        write(text);
        EXPECT_EQ(load_project_scripts(dir_.path()), ProjectScripts{}) << text;
        ASSERT_EQ(warnings(), 1u) << text;
        const auto event = capture_.sink().events_with(kTarget, kWarning).front();
        EXPECT_EQ(event.level, quenox::log::Level::Warn);
        EXPECT_EQ(event.field("path"), (dir_.path() / ".quenox" / "scripts.toml").string());
        EXPECT_FALSE(event.field("err").empty());
    }
}

TEST_F(Scripts, BytesThatAreNotUtf8CountAsAMissingFile) {
    write(std::string("\xff\xfes\0e\0t\0", 8));
    EXPECT_EQ(load_project_scripts(dir_.path()), ProjectScripts{});
    EXPECT_EQ(warnings(), 0u);
}

TEST_F(Scripts, ALinkOrAFolderInPlaceOfTheFileIsNotRead) {
    const auto outside = dir_.write("outside.toml", "setup = \"evil\"\n");
    std::filesystem::create_directories(dir_.path() / ".quenox");
    std::filesystem::create_symlink(outside, dir_.path() / ".quenox" / "scripts.toml");
    EXPECT_EQ(load_project_scripts(dir_.path()), ProjectScripts{});
}


// Every component below the root is opened without following links: a ".quenox" that is a
// link to a folder elsewhere, or a "scripts.toml" that is one, is not read.
TEST_F(Scripts, LinksBelowTheRootAreNotFollowed) {
    support::TempDir outside;
    outside.write("scripts.toml", "setup = \"touch pwned\"\nauto_setup = true\n");
    std::filesystem::create_symlink(outside.path(), dir_.path() / ".quenox");
    EXPECT_EQ(load_project_scripts(dir_.path()), ProjectScripts{});

    std::filesystem::remove(dir_.path() / ".quenox");
    std::filesystem::create_directories(dir_.path() / ".quenox");
    std::filesystem::create_symlink(outside.path() / "scripts.toml", dir_.path() / ".quenox" / "scripts.toml");
    EXPECT_EQ(load_project_scripts(dir_.path()), ProjectScripts{});
    EXPECT_EQ(warnings(), 0u);

    // The root itself may be reached through a link.
    std::filesystem::remove(dir_.path() / ".quenox" / "scripts.toml");
    write("setup = \"make\"\n");
    const auto linked = outside.path() / "linked-root";
    std::filesystem::create_symlink(dir_.path(), linked);
    EXPECT_EQ(project_script(load_project_scripts(linked), LifecyclePhase::Setup), "make");
}

}  // namespace
