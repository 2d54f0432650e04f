// The packer as the build runs it: a real child process on a real folder.
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <unistd.h>

// POSIX leaves this declaration to the program; pack passes it on so the child gets the test's
// environment.
extern char** environ;

namespace {

// status is the raw value from waitpid, not an exit code. When the spawn fails it stays -1, which
// does not read as a normal exit, so succeeded reports false.
struct PackRun {
    int status = -1;
    std::string output;
};

// The generated source, blob and log go beside src rather than into it, so a second run on the
// same folder does not pack the first run's output.
PackRun pack(const support::TempDir& dir, bool allow_inline = false) {
    std::vector<std::string> args{ZORVA_ASSET_PACKER, "--source", (dir / "src").string(), "--out-cpp",
                                  (dir / "out.cpp").string(), "--out-blob", (dir / "out.bin").string(),
                                  "--symbol", "probe_assets"};
    if (allow_inline) args.emplace_back("--allow-inline-scripts");
    std::vector<char*> argv;
    // argv borrows the buffers of the strings in args, so args must be complete before this loop:
    // a later emplace_back could reallocate and leave these pointers dangling.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string log = (dir / "log.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Actions run in the order they are added. Stdout goes to the log first and stderr then
    // becomes a copy of it, sharing one file offset; in the other order stderr would keep the
    // test's own stdout.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    PackRun run;
    // posix_spawn returns an error number, so 0 means started. Waiting before the log is read
    // makes the output complete.
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) waitpid(pid, &run.status, 0);
    posix_spawn_file_actions_destroy(&actions);
    run.output = support::read_file(log);
    return run;
}

bool succeeded(const PackRun& r) { return WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0; }

TEST(AssetPacker, PacksAFolderIntoATableSource) {
    support::TempDir dir;
    dir.write("src/index.html", R"(<html><head><script type="module" src="/a/main.js"></script>
<link rel="stylesheet" href="a/site.css"></head><body><div id="root"></div></body></html>)");
    // A static import relative to the script and a dynamic one from the root both name /a/lib.js,
    // so both forms must resolve.
    dir.write("src/a/main.js", "import { x } from \"./lib.js\";\nimport(\"/a/lib.js\");\nx();\n");
    dir.write("src/a/lib.js", "export function x() {}\n");
    dir.write("src/a/site.css", "body{}\n");
    dir.write("src/.editor-swap", "ignored");
    PackRun r = pack(dir);
    ASSERT_TRUE(succeeded(r)) << r.output;
    const std::string cpp = support::read_file(dir / "out.cpp");
    EXPECT_NE(cpp.find("constinit const FrontEndAssetTable probe_assets{"), std::string::npos);
    for (auto path : {"\"/index.html\"", "\"/a/main.js\"", "\"/a/lib.js\"", "\"/a/site.css\""})
        EXPECT_NE(cpp.find(path), std::string::npos) << path;
    // The dot file is skipped, which is why the summary counts 4 files and not 5.
    EXPECT_EQ(cpp.find("editor-swap"), std::string::npos);
    EXPECT_NE(r.output.find("4 files, 2 scripts, 1 pages"), std::string::npos) << r.output;
}

TEST(AssetPacker, RefusesPagesThePolicyWouldBreak) {
    struct Case {
        const char* page;
        const char* complaint;
    } cases[] = {
        {"<html><script>alert(1)</script></html>", "inline <script> element"},
        {"<html><SCRIPT type=module>go()</SCRIPT></html>", "inline <script> element"},
        {"<html><body onload=\"go()\"></body></html>", "inline event handler onload"},
        {"<html><a href=\"javascript:go()\">x</a></html>", "javascript: address"},
        {"<html><style>p{}</style></html>", "inline <style> element"},
        {"<html><p style=\"color:red\">x</p></html>", "inline style attribute"},
        {"<html><script type=\"module\" src=\"/missing.js\"></script></html>", "refers to missing /missing.js"},
        {"<html><link rel=\"icon\" href=\"icon.png\"></html>", "refers to missing icon.png"},
    };
    for (const auto& c : cases) {
        support::TempDir dir;
        dir.write("src/index.html", c.page);
        PackRun r = pack(dir);
        EXPECT_FALSE(succeeded(r)) << c.page;
        // The message is checked as well as the status, so a page refused for a different reason
        // still fails the test.
        EXPECT_NE(r.output.find(c.complaint), std::string::npos) << c.page << "\n" << r.output;
    }
}

TEST(AssetPacker, RefusesScriptsWithUnresolvableImports) {
    // The first import is a bare package name with no path to look up; the second is a relative
    // path with no file behind it.
    for (auto script : {"import x from \"lodash\";\n", "import \"./gone.js\";\n"}) {
        support::TempDir dir;
        dir.write("src/index.html", R"(<script type="module" src="/main.js"></script>)");
        dir.write("src/main.js", script);
        PackRun r = pack(dir);
        EXPECT_FALSE(succeeded(r)) << script << r.output;
    }
}

TEST(AssetPacker, CommentsAndExternalAddressesAreNotInlineCode) {
    support::TempDir dir;
    dir.write("src/index.html", "<html><!-- <script>old()</script> --><a href=\"https://x.test/\">x</a>"
                                "<a href=\"#top\">top</a><script type=\"module\" src=\"/m.js\"></script></html>");
    dir.write("src/m.js", "export {};\n");
    PackRun r = pack(dir);
    EXPECT_TRUE(succeeded(r)) << r.output;
}

TEST(AssetPacker, InlineScriptsPassOnlyWithTheTestFlagAndAreNotHashed) {
    support::TempDir dir;
    dir.write("src/index.html", "<html><script>window.ran = true;</script></html>");
    // The same folder is refused without the flag and accepted with it, so the flag alone makes
    // the difference.
    EXPECT_FALSE(succeeded(pack(dir)));
    PackRun r = pack(dir, true);
    ASSERT_TRUE(succeeded(r)) << r.output;
    EXPECT_EQ(support::read_file(dir / "out.cpp").find("sha256-"), std::string::npos);
    // Inline styles stay refused: the flag is about proving the script policy.
    dir.write("src/index.html", "<html><style>p{}</style></html>");
    EXPECT_FALSE(succeeded(pack(dir, true)));
}

TEST(AssetPacker, RefusesSymbolicLinks) {
    support::TempDir dir;
    dir.write("src/index.html", "<html></html>");
    // The link's target lies outside the source folder.
    std::filesystem::create_symlink("/etc/passwd", dir / "src/passwd");
    PackRun r = pack(dir);
    EXPECT_FALSE(succeeded(r));
    EXPECT_NE(r.output.find("symbolic link"), std::string::npos) << r.output;
}

}  // namespace
