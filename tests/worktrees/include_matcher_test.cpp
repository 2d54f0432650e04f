// The include matcher must answer exactly as git answers for ".gitignore" lines. The
// expected column of the table is not written down: git itself computes it, in this test,
// with `git check-ignore --no-index` over the same lines and the same folder tree.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quenox/worktree-ops/include_matcher.hpp"
#include "support/git_sandbox.hpp"
#include "zorva/base/process.hpp"

namespace {

namespace fs = std::filesystem;
using quenox::IncludeMatch;
using quenox::IncludeMatcher;

// The tree every pattern set is asked about; a trailing "/" marks a folder.
const std::vector<std::string> kTree = {
    "a.txt", "b.md", ".env", "foo", "foo.bak", "#notes", "!keep", "keep", "sp ace", "lit*x", "litx", "lit-x",
    "bracket", "br[a]cket", "back\\slash", "Upper.TXT", "Upper.txt", "x.bak", "dir/", "dir/a.txt", "dir/sub/",
    "dir/sub/deep.txt", "dir/sub/x.bak", "config/", "config/local.json", "config/x.bak", "config/nested/",
    "config/nested/y.json", "logs1/", "logs1/out.log", "certs/", "certs/a.pem", "certs/inner/",
    "certs/inner/b.pem", "a/", "a/b/", "a/b/c.txt", "a/x/", "a/x/b/", "a/x/b/c.txt", "foodir/", "foodir/f",
    "]x", "z.pem",
};

const std::vector<std::vector<std::string>> kPatternSets = {
    {"*.txt"}, {"*.txt", "!dir/*.txt"}, {"/a.txt"}, {"a.txt"}, {"dir/"}, {"dir"}, {"/dir/sub/"},
    {"**/c.txt"}, {"a/**/c.txt"}, {"a/**"}, {"**/b"}, {"**/b/"}, {"dir/**/*.bak"}, {"*.bak", "!x.bak"},
    {"config/", "!config/*.bak"}, {"config/*", "!config/*.bak"}, {"\\#notes"}, {"\\!keep"}, {"!keep"},
    {"keep", "!keep"}, {"[ab].txt"}, {"[!a].txt"}, {"[^a]*.md"}, {"[a-c]*"}, {"[[:upper:]]*"},
    {"[[:digit:]]*", "*[[:digit:]]"}, {"*.[tT][xX][tT]"}, {"Upper.txt"}, {"lit\\*x"}, {"lit*x"},
    {"br[a]cket"}, {"br\\[a\\]cket"}, {"sp\\ ace"}, {"a.txt   "}, {"a.txt\\ "}, {"foo*"}, {"foo**"},
    {"dir/**"}, {"dir/*"}, {"*/sub"}, {"*/"}, {"?.txt"}, {"a/*/b/c.txt"}, {"a/*/c.txt"}, {"**"},
    {"/**/deep.txt"}, {"certs/*.pem"}, {"*.pem", "!certs/inner/"}, {"*.pem", "!certs/inner/*"},
    {"cert[s"}, {"[z-a]*"}, {"[a-]*"}, {"[]]x"}, {"[!]]*"}, {"logs*/"}, {"**/inner/**"},
    {"a/b", "!a/b/c.txt"}, {"back\\\\slash"}, {"\\a.txt"}, {"#comment", "a.txt"},
    {"*.txt", "!*.txt", "dir/sub/*"}, {"[[:alpha:]].txt"}, {"[[:bogus:]]*"}, {"*[.]bak"},
    {"config/nested"}, {"/config/*/"}, {".env"}, {".*"}, {"*"}, {"!*"}, {"*", "!*/"}, {"**/"},
    {"a/**/b/"}, {"**/x/**/c.txt"}, {"d?r/"}, {"[[:lower:]][[:punct:]]*"}, {"[[:xdigit:]].*"},
    {"[[:space:]]*", "sp[[:blank:]]ace"}, {"/*.md"}, {"*/*.json"}, {"**/*.json", "!config/nested/**"},
    {"dir/sub"}, {"sub/deep.txt"}, {"deep.txt"}, {"/certs"}, {"certs/**/b.pem"}, {"*.txt/"},
    {"lit[*]x"}, {"lit?x"}, {"[l]it[-]x"}, {"foo/"}, {"*.bak", "!dir/", "dir/sub/x.bak"},
};

const char* name(IncludeMatch m) {
    switch (m) {
        case IncludeMatch::None: return "none";
        case IncludeMatch::Selected: return "selected";
        case IncludeMatch::Negated: return "negated";
    }
    return "?";
}

class MatcherAgainstGit : public ::testing::Test {
protected:
    void SetUp() override {
        repo_ = sandbox_.init_repo("tree");
        for (const auto& entry : kTree) {
            if (entry.ends_with('/')) fs::create_directories(repo_ / entry.substr(0, entry.size() - 1));
            else std::ofstream(repo_ / entry) << "x";
        }
    }

    support::GitSandbox sandbox_;
    fs::path repo_;
};

// Runs check-ignore with the paths on standard input (NUL-separated) and reads the answers.
std::vector<IncludeMatch> parse_check_ignore(const std::string& out, size_t count) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t i = 0; i < out.size(); ++i)
        if (out[i] == '\0') {
            fields.push_back(out.substr(start, i - start));
            start = i + 1;
        }
    std::vector<IncludeMatch> answers;
    for (size_t i = 0; i + 3 < fields.size() && answers.size() < count; i += 4) {
        const std::string& source = fields[i];
        const std::string& pattern = fields[i + 2];
        if (source.empty()) answers.push_back(IncludeMatch::None);
        else if (pattern.starts_with('!')) answers.push_back(IncludeMatch::Negated);
        else answers.push_back(IncludeMatch::Selected);
    }
    return answers;
}

TEST_F(MatcherAgainstGit, AgreesWithCheckIgnoreOnTheWholeTable) {
    std::string input;
    for (const auto& entry : kTree) {
        input += entry.ends_with('/') ? entry.substr(0, entry.size() - 1) : entry;
        input.push_back('\0');
    }
    size_t pairs = 0, selected = 0, negated = 0;
    for (const auto& lines : kPatternSets) {
        std::ofstream gitignore(repo_ / ".gitignore", std::ios::trunc);
        for (const auto& line : lines) gitignore << line << "\n";
        gitignore.close();

        base::ProcessSpec spec;
        spec.program = sandbox_.git_path().string();
        spec.argv0 = "git";
        spec.args = {"-c", "core.excludesFile=/dev/null", "check-ignore", "--no-index", "-v", "-n", "-z", "--stdin"};
        spec.cwd = repo_;
        spec.env_set = sandbox_.env();
        spec.stdin_data = input;
        spec.timeout = std::chrono::seconds(30);
        auto run = base::run_process(spec);
        ASSERT_TRUE(run) << run.error().message;
        ASSERT_TRUE(run->exit_code == 0 || run->exit_code == 1) << run->err;
        const auto expected = parse_check_ignore(run->out, kTree.size());
        ASSERT_EQ(expected.size(), kTree.size()) << run->out;

        IncludeMatcher matcher;
        for (const auto& line : lines) ASSERT_TRUE(matcher.add(line)) << line;
        for (size_t i = 0; i < kTree.size(); ++i) {
            const bool is_dir = kTree[i].ends_with('/');
            const std::string path = is_dir ? kTree[i].substr(0, kTree[i].size() - 1) : kTree[i];
            const IncludeMatch got = matcher.match_path_or_parents(path, is_dir);
            std::string shown;
            for (const auto& line : lines) shown += "[" + line + "]";
            EXPECT_EQ(name(got), name(expected[i])) << "patterns " << shown << " path " << path;
            ++pairs;
            selected += expected[i] == IncludeMatch::Selected;
            negated += expected[i] == IncludeMatch::Negated;
        }
    }
    EXPECT_GE(pairs, 200u);
    // The table must exercise all three answers, or agreeing would prove little.
    EXPECT_GE(selected, 300u);
    EXPECT_GE(negated, 20u);
    std::printf("%zu pairs: %zu selected, %zu negated\n", pairs, selected, negated);
}

TEST(IncludeMatcher, OwnPathOnlyIgnoresParentFolders) {
    IncludeMatcher matcher;
    ASSERT_TRUE(matcher.add("config/"));
    EXPECT_EQ(matcher.match("config", true), IncludeMatch::Selected);
    EXPECT_EQ(matcher.match("config/local.json", false), IncludeMatch::None);
    EXPECT_EQ(matcher.match_path_or_parents("config/local.json", false), IncludeMatch::Selected);
    // A folder pattern never answers for a file of that name.
    EXPECT_EQ(matcher.match("config", false), IncludeMatch::None);
}

TEST(IncludeMatcher, RefusesALineThatCanNeverMatch) {
    IncludeMatcher matcher;
    EXPECT_FALSE(matcher.add("secrets\\"));
    EXPECT_TRUE(matcher.add("secrets\\\\"));
    EXPECT_TRUE(matcher.add("# a comment"));
    EXPECT_TRUE(matcher.add("cert[s"));  // an unclosed bracket is allowed (it matches nothing)
    EXPECT_EQ(matcher.size(), 2u);
}

}  // namespace
