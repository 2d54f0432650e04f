#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include "quenox/worktree-ops/include_copy.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using quenox::IncludeCopyReport;
using quenox::IncludeSkip;
using SkipKind = quenox::IncludeSkip::Kind;

class IncludeCopy : public ::testing::Test {
protected:
    fs::path src() const { return dir_.path() / "src"; }
    fs::path dst() const { return dir_.path() / "wt"; }
    void SetUp() override {
        fs::create_directories(src());
        fs::create_directories(dst());
    }
    void source(const std::string& rel, const std::string& content = "x") { dir_.write("src/" + rel, content); }
    void include(const std::string& text) { dir_.write("src/.quenoxinclude", text); }
    IncludeCopyReport copy(quenox::detail::IncludeCopyHooks hooks = {}) {
        return quenox::detail::copy_included_files(src(), dst(), hooks);
    }

    support::TempDir dir_;
};

std::vector<fs::path> paths(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

TEST_F(IncludeCopy, NoIncludeFileCopiesNothing) {
    source(".env");
    EXPECT_EQ(copy(), IncludeCopyReport{});
}

TEST_F(IncludeCopy, CopiesSelectedFilesInPathOrderAndNeverOverwrites) {
    source(".env", "SECRET=1");
    source("config/local.json", "{}");
    source("tracked.txt", "new");
    dir_.write("wt/tracked.txt", "checked out");
    include("# local files\n\n  config/local.json  \r\n.env\ntracked.txt\n.env\n");
    const auto report = copy();
    EXPECT_EQ(report.copied, paths({".env", "config/local.json"}));
    ASSERT_EQ(report.skipped.size(), 1u);
    EXPECT_EQ(report.skipped[0], (IncludeSkip{SkipKind::AlreadyInWorktree, "tracked.txt", {}}));
    EXPECT_EQ(report.skipped[0].display(), "tracked.txt: already in the worktree (tracked file wins)");
    EXPECT_EQ(support::read_file(dst() / ".env"), "SECRET=1");
    EXPECT_EQ(support::read_file(dst() / "tracked.txt"), "checked out");
}

TEST_F(IncludeCopy, LinesThatLeaveTheRootOrSayNothing) {
    source("b");
    include("../secrets.env\na/../b\n\\#notes\n///\n   \n");
    const auto report = copy();
    EXPECT_TRUE(report.copied.empty());
    EXPECT_EQ(report.skipped, (std::vector<IncludeSkip>{{SkipKind::LeavesProjectRoot, "../secrets.env", {}},
                                                        {SkipKind::LeavesProjectRoot, "a/../b", {}},
                                                        {SkipKind::LeavesProjectRoot, "\\#notes", {}}}));
    EXPECT_EQ(report.skipped[0].display(), "../secrets.env: leaves the project root; refused");
}

TEST_F(IncludeCopy, AFolderLineCopiesItsFilesUnlessNegated) {
    source("config/a.json");
    source("config/deep/b.json");
    source("config/old.bak");
    source("logs1/out.log");
    include("config/\n!config/*.bak\nlogs*/\n");
    const auto report = copy();
    EXPECT_EQ(report.copied, paths({"config/a.json", "config/deep/b.json"}));
    EXPECT_EQ(report.skipped, (std::vector<IncludeSkip>{{SkipKind::MatchedNothing, "logs*/", {}}}));
    EXPECT_FALSE(fs::exists(dst() / "config/old.bak"));
}

TEST_F(IncludeCopy, GitFoldersAreNeverWalked) {
    source(".git/config");
    source("nested/.git/HEAD");
    source("nested/ok.txt");
    include(".git/config\nnested/.git/HEAD\nnested/*\n");
    const auto report = copy();
    EXPECT_EQ(report.copied, paths({"nested/ok.txt"}));
    EXPECT_EQ(report.skipped, (std::vector<IncludeSkip>{{SkipKind::MatchedNothing, ".git/config", {}},
                                                        {SkipKind::MatchedNothing, "nested/.git/HEAD", {}}}));
}

TEST_F(IncludeCopy, ABadPatternIsReportedAndTheOtherLinesStillCopy) {
    source(".env");
    include("secrets\\\n.env\n");
    const auto report = copy();
    EXPECT_EQ(report.copied, paths({".env"}));
    ASSERT_GE(report.skipped.size(), 1u);
    EXPECT_EQ(report.skipped[0].kind, SkipKind::Failed);
    EXPECT_EQ(report.skipped[0].path, "secrets\\");
    EXPECT_TRUE(report.skipped[0].message.starts_with("bad pattern: ")) << report.skipped[0].message;
}

TEST_F(IncludeCopy, TheScanBudgetStopsARootGlobButNotAnAnchoredOne) {
    for (int i = 0; i < 30; ++i) source("bulk/f" + std::to_string(i) + ".txt");
    source("certs/a.pem");
    source("z.pem");
    include("*.pem\ncerts/*.pem\n");
    quenox::detail::IncludeCopyHooks hooks;
    hooks.scan_budget = 10;
    const auto report = copy(hooks);
    ASSERT_EQ(report.skipped.size(), 1u);
    EXPECT_EQ(report.skipped[0], (IncludeSkip{SkipKind::ScanLimitReached, "*.pem", {}}));
    EXPECT_EQ(report.skipped[0].display(),
              "*.pem: scan hit 100000 entries and stopped; anchor the pattern to a directory (e.g. `certs/*.pem`) "
              "instead of the repo root");
    EXPECT_NE(std::find(report.copied.begin(), report.copied.end(), fs::path("certs/a.pem")), report.copied.end());
}

TEST_F(IncludeCopy, LinksAreNeitherCopiedNorWrittenThrough) {
    const fs::path outside = dir_.path() / "outside";
    dir_.write("outside/secret", "outside");
    source("real/c.txt", "c");
    fs::create_symlink(outside / "secret", src() / "link.env");
    fs::create_symlink(outside, src() / "linkdir");
    // The worktree already holds "real" as a link to a folder of its own choosing.
    fs::create_directories(dir_.path() / "elsewhere");
    fs::create_symlink(dir_.path() / "elsewhere", dst() / "real");
    include("link.env\nlinkdir/secret\nreal/c.txt\n");
    const auto report = copy();
    EXPECT_TRUE(report.copied.empty());
    EXPECT_EQ(report.skipped, (std::vector<IncludeSkip>{{SkipKind::SourceIsSymlink, "link.env", {}},
                                                        {SkipKind::MatchedNothing, "link.env", {}},
                                                        {SkipKind::SourceIsSymlink, "linkdir", {}},
                                                        {SkipKind::MatchedNothing, "linkdir/secret", {}},
                                                        {SkipKind::DestinationCrossesSymlink, dst() / "real", {}}}));
    EXPECT_FALSE(fs::exists(dir_.path() / "elsewhere" / "c.txt"));
}

// The source is swapped for links after the walk picked it: the copy opens every folder and
// the file itself without following links, so nothing outside the root is read.
TEST_F(IncludeCopy, ASourceSwappedForALinkAfterTheWalkCopiesNothingFromOutside) {
    dir_.write("outside/env", "outside");
    dir_.write("outside/d/f.txt", "outside");
    source("env", "inside");
    source("d/f.txt", "inside");
    include("env\nd/f.txt\n");
    quenox::detail::IncludeCopyHooks hooks;
    hooks.after_walk = [&](const std::vector<fs::path>& candidates) {
        ASSERT_EQ(candidates, paths({"d/f.txt", "env"}));
        fs::remove(src() / "env");
        fs::create_symlink(dir_.path() / "outside" / "env", src() / "env");
        fs::remove_all(src() / "d");
        fs::create_symlink(dir_.path() / "outside" / "d", src() / "d");
    };
    const auto report = copy(hooks);
    EXPECT_TRUE(report.copied.empty());
    ASSERT_EQ(report.skipped.size(), 2u);
    EXPECT_EQ(report.skipped[0].kind, SkipKind::Failed);  // the folder on the way is a link now
    EXPECT_EQ(report.skipped[0].path, "d/f.txt");
    EXPECT_EQ(report.skipped[1], (IncludeSkip{SkipKind::SourceIsSymlink, "env", {}}));
    EXPECT_FALSE(fs::exists(dst() / "env"));
    EXPECT_FALSE(fs::exists(dst() / "d" / "f.txt"));
}

TEST_F(IncludeCopy, AFifoIsNotCopiedAndDoesNotBlock) {
    ASSERT_EQ(::mkfifo((src() / "pipe").c_str(), 0600), 0);
    include("pipe\n");
    const auto report = copy();
    EXPECT_TRUE(report.copied.empty());
    ASSERT_EQ(report.skipped.size(), 1u);
    EXPECT_EQ(report.skipped[0].kind, SkipKind::Failed);
    EXPECT_FALSE(fs::exists(dst() / "pipe"));
}


// The project's folder itself may be reached through a link: root-level lines still walk
// and copy beneath it, and a link found beneath it is still refused.
TEST_F(IncludeCopy, ASourceRootReachedThroughALinkStillCopiesItsOwnFiles) {
    dir_.write("outside/stolen.pem", "outside");
    source("a.pem", "a");
    source("certs/b.pem", "b");
    fs::create_symlink(dir_.path() / "outside" / "stolen.pem", src() / "z.pem");
    include("*.pem\n");
    const fs::path linked = dir_.path() / "linked-src";
    fs::create_symlink(src(), linked);
    const auto report = quenox::copy_included_files(linked, dst());
    EXPECT_EQ(report.copied, paths({"a.pem", "certs/b.pem"}));
    EXPECT_EQ(report.skipped, (std::vector<IncludeSkip>{{SkipKind::SourceIsSymlink, "z.pem", {}}}));
    EXPECT_FALSE(fs::exists(dst() / "z.pem"));
}

// git's way to name a file ending in a blank is an escaped trailing blank; the line is
// trimmed to a dangling backslash, which the matcher refuses, and a refused line selects
// nothing (neither "x" nor "x ").
TEST_F(IncludeCopy, ALineReportedBadCopiesNothing) {
    source("x", "wrong file");
    source("x ", "blank");
    source("keep.env", "k");
    include("x\\ \nkeep.env\n");
    const auto report = copy();
    EXPECT_EQ(report.copied, paths({"keep.env"}));
    ASSERT_EQ(report.skipped.size(), 1u);
    EXPECT_EQ(report.skipped[0].kind, SkipKind::Failed);
    EXPECT_EQ(report.skipped[0].path, "x\\");
    EXPECT_TRUE(report.skipped[0].message.starts_with("bad pattern: ")) << report.skipped[0].message;
    EXPECT_FALSE(fs::exists(dst() / "x"));
    EXPECT_FALSE(fs::exists(dst() / "x "));
}

// A folder of the worktree turned into a link after the walk: the copy opens the
// destination's folders without following links, so nothing is written through it.
TEST_F(IncludeCopy, ADestinationFolderSwappedForALinkAfterTheWalkIsNotWrittenThrough) {
    fs::create_directories(dir_.path() / "outside");
    source("certs/a.pem", "a");
    include("certs/a.pem\n");
    quenox::detail::IncludeCopyHooks hooks;
    hooks.after_walk = [&](const std::vector<fs::path>&) {
        fs::create_symlink(dir_.path() / "outside", dst() / "certs");
    };
    const auto report = copy(hooks);
    EXPECT_TRUE(report.copied.empty());
    EXPECT_EQ(report.skipped, (std::vector<IncludeSkip>{{SkipKind::DestinationCrossesSymlink, dst() / "certs", {}}}));
    EXPECT_FALSE(fs::exists(dir_.path() / "outside" / "a.pem"));
}

}  // namespace
