// Result reports judged against a real worktree: one table of record x worktree x report,
// and every git-touching step over a hostile repository and environment, and over a FIFO
// where git reads a file.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "defect_resolution/defect_test_util.hpp"
#include "support/booby_trap.hpp"
#include "support/git_world.hpp"
#include "zorva/base/text.hpp"
#include "zorva/defect_resolution/applied.hpp"
#include "zorva/defect_resolution/checkout.hpp"
#include "zorva/defect_resolution/probes.hpp"
#include "zorva/defect_resolution/status.hpp"
#include "zorva/defect_resolution/reports.hpp"
#include "zorva/defect_resolution/worktree.hpp"
#include "zorva/git/command.hpp"

namespace {

using namespace defect_test;
namespace fs = std::filesystem;
using dr::ResultToken;
using Clock = std::chrono::steady_clock;

struct Resolution {
    support::GitWorld world;
    dr::DefectResolutionRecordV1 record;
    dr::DefectTests tests;  // what the review names, with the digests of the texts it supplied
    explicit Resolution(support::GitWorld::ObjectFormat format = support::GitWorld::Sha1) : world(format) {
        record = sample_record(world.worktree().native(), world.checkout().native(), world.base_commit());
    }
    const fs::path& wt() const { return world.worktree(); }
    std::string judge(ResultToken token) {
        auto outcome = dr::judge_result_report(record, wt(), tests, "d-1", token);
        if (const auto* refusal = std::get_if<dr::AgentRefusal>(&outcome)) return refusal->code;
        const auto& pass = std::get<dr::RedCheckPass>(outcome);
        if (pass.record) dr::record_red_report(record, "d-1", *pass.record);
        return "accepted";
    }
};

TEST(ReportChecks, RedGreenTable) {
    struct Case {
        const char* name;
        std::function<void(Resolution&)> setup;
        ResultToken token;
        std::string expected;
        std::function<void(Resolution&)> then = nullptr;
    };
    auto red_first = [](Resolution& r) {
        r.tests = {{"tests/red.c", std::nullopt}};
        r.world.write(r.wt(), "tests/red.c", "assert(fixed());\n");
        ASSERT_EQ(r.judge(ResultToken::red_fails_on_base), "accepted");
    };
    const std::vector<Case> cases = {
        {"a first red report records the test and a new support file", [&](Resolution& r) {
             r.tests = {{"tests/red.c", std::nullopt}};
             r.world.write(r.wt(), "tests/red.c", "assert(fixed());\n");
             r.world.write(r.wt(), "tests/helpers/support.h", "int helper;\n");
         }, ResultToken::red_fails_on_base, "accepted", [](Resolution& r) {
             EXPECT_EQ(r.record.redTests.at("tests/red.c"), dr::normalized_text_sha256("assert(fixed());\n"));
             EXPECT_EQ(r.record.redTests.at("tests/helpers/support.h"), dr::normalized_text_sha256("int helper;\n"));
         }},
        {"a red report with the code changed too", [&](Resolution& r) {
             r.tests = {{"tests/red.c", std::nullopt}};
             r.world.write(r.wt(), "tests/red.c", "t\n");
             r.world.write(r.wt(), "README.md", "changed\n");
         }, ResultToken::red_fails_on_base, "red_not_on_old_code"},
        {"a red report with the test committed", [&](Resolution& r) {
             r.tests = {{"tests/red.c", std::nullopt}};
             r.world.commit(r.wt(), "tests/red.c", "t\n");
         }, ResultToken::red_fails_on_base, "accepted"},
        {"a red test under a non-ASCII name, committed", [&](Resolution& r) {
             r.tests = {{"tests/pr\xc3\xbc" "fung.c", std::nullopt}};
             r.world.commit(r.wt(), "tests/pr\xc3\xbc" "fung.c", "t\n");
         }, ResultToken::red_fails_on_base, "accepted"},
        {"green after the fix, tests untouched", [&](Resolution& r) {
             red_first(r);
             r.world.commit(r.wt(), "src/fix.c", "fixed\n");
         }, ResultToken::green_after_fix, "accepted"},
        {"green after the red test was edited", [&](Resolution& r) {
             red_first(r);
             r.world.write(r.wt(), "tests/red.c", "assert(true);\n");
         }, ResultToken::green_after_fix, "red_test_changed"},
        {"green after a recorded support file was deleted", [&](Resolution& r) {
             r.tests = {{"tests/red.c", std::nullopt}};
             r.world.write(r.wt(), "tests/red.c", "t\n");
             r.world.write(r.wt(), "tests/support.h", "s\n");
             ASSERT_EQ(r.judge(ResultToken::red_fails_on_base), "accepted");
             fs::remove(r.wt() / "tests/support.h");
         }, ResultToken::green_after_fix, "red_test_changed"},
        {"green with no red report and no supplied text", [&](Resolution& r) {
             r.tests = {{"tests/b.c", std::nullopt}, {"tests/a.c", std::nullopt}};
         }, ResultToken::green_after_fix, "red_not_shown"},
        {"green: CRLF in the worktree equals the review's LF", [&](Resolution& r) {
             r.tests = {{"tests/red.c", dr::normalized_text_sha256("a\nb\n")}};
             r.world.write(r.wt(), "tests/red.c", "a\r\nb\r\n");
         }, ResultToken::green_after_fix, "accepted"},
        {"green: a changed binary test does not pass as unchanged", [&](Resolution& r) {
             r.tests = {{"tests/data.bin", std::nullopt}};
             r.world.write(r.wt(), "tests/data.bin", std::string("\xff\xfe\x00\x01", 4));
             ASSERT_EQ(r.judge(ResultToken::red_fails_on_base), "accepted");
             r.world.write(r.wt(), "tests/data.bin", std::string("\xff\xfe\x00\x02", 4));
         }, ResultToken::green_after_fix, "red_test_changed"},
        {"green: a test that is a link leading out reads as missing", [&](Resolution& r) {
             r.world.write(r.world.sandbox().root(), "outside/red.c", "a\n");
             r.tests = {{"tests/red.c", dr::normalized_text_sha256("a\n")}};
             r.world.link(r.wt(), "tests/red.c", (r.world.sandbox().root() / "outside/red.c").native());
         }, ResultToken::green_after_fix, "red_test_changed"},
        {"green: a link that stays inside is read", [&](Resolution& r) {
             r.world.write(r.wt(), "tests/real.c", "a\n");
             r.tests = {{"tests/red.c", dr::normalized_text_sha256("a\n")}};
             r.world.link(r.wt(), "tests/red.c", "real.c");
         }, ResultToken::green_after_fix, "accepted"},
        {"green: a FIFO as the test reads as missing without waiting", [&](Resolution& r) {
             r.tests = {{"tests/red.c", dr::normalized_text_sha256("a\n")}};
             fs::create_directories(r.wt() / "tests");
             ASSERT_EQ(::mkfifo((r.wt() / "tests/red.c").c_str(), 0600), 0);
         }, ResultToken::green_after_fix, "red_test_changed"},
        {"a second red report after an edit, unapproved", [&](Resolution& r) {
             red_first(r);
             r.world.write(r.wt(), "tests/red.c", "assert(better());\n");
         }, ResultToken::red_fails_on_base, "red_test_changed_unapproved"},
        {"a second red report after an edit, approved: the approval is used up", [&](Resolution& r) {
             red_first(r);
             r.record.correctedTestsApproved = {"d-1", "d_2"};
             r.world.write(r.wt(), "tests/red.c", "assert(better());\n");
         }, ResultToken::red_fails_on_base, "accepted", [](Resolution& r) {
             EXPECT_EQ(r.record.correctedTestsApproved, (std::set<std::string>{"d_2"}));
             EXPECT_EQ(r.record.redTests.at("tests/red.c"), dr::normalized_text_sha256("assert(better());\n"));
             r.world.write(r.wt(), "tests/red.c", "assert(best());\n");
             EXPECT_EQ(r.judge(ResultToken::red_fails_on_base), "red_test_changed_unapproved");
         }},
        {"a deleted test with nothing shown records missing", [&](Resolution& r) {
             r.tests = {{"tests/gone.c", std::nullopt}};
         }, ResultToken::red_fails_on_base, "accepted", [](Resolution& r) {
             EXPECT_EQ(r.record.redTests.at("tests/gone.c"), "missing");
         }},
    };
    for (const Case& c : cases) {
        Resolution r;
        c.setup(r);
        const auto started = Clock::now();
        EXPECT_EQ(r.judge(c.token), c.expected) << c.name;
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(60)) << c.name;
        if (c.then) c.then(r);
    }
}

// A file of SIZE bytes that holds no data blocks: made at once, however large.
void sparse_file(const fs::path& path, std::uint64_t size) {
    fs::create_directories(path.parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0) << path;
    ::close(fd);
}

// A test file's size is judged before a byte of it is read: past the bound it reads as
// missing at once, however large it claims to be; at the bound it is digested whole.
TEST(ReportChecks, TestFilesPastTheSizeBoundReadAsMissing) {
    constexpr std::uint64_t kHuge = std::uint64_t{64} << 30;
    {
        Resolution r;
        sparse_file(r.wt() / "tests/at.bin", dr::kMaxTestFileBytes);
        sparse_file(r.wt() / "tests/past.bin", dr::kMaxTestFileBytes + 1);
        sparse_file(r.wt() / "tests/huge.bin", kHuge);
        const auto digests = dr::test_file_digests(r.wt(), {"tests/at.bin", "tests/past.bin", "tests/huge.bin"}, {}, {});
        EXPECT_EQ(digests.at("tests/at.bin"), dr::normalized_text_sha256(std::string(dr::kMaxTestFileBytes, '\0')));
        EXPECT_EQ(digests.at("tests/past.bin"), "missing");
        EXPECT_EQ(digests.at("tests/huge.bin"), "missing");
    }
    // A red test of 64 GiB: both reports answer within a second; it was shown as missing
    // and is still missing, so the green one passes.
    Resolution r;
    r.tests = {{"tests/red.bin", std::nullopt}};
    sparse_file(r.wt() / "tests/red.bin", kHuge);
    for (ResultToken token : {ResultToken::red_fails_on_base, ResultToken::green_after_fix}) {
        const auto started = Clock::now();
        EXPECT_EQ(r.judge(token), "accepted");
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(1));
    }
    EXPECT_EQ(r.record.redTests.at("tests/red.bin"), "missing");
}

// Names a line listing quotes, whatever core.quotepath says, are judged as a plain one is:
// the red test as the only change passes, a change beside it under such a name does not.
TEST(ReportChecks, QuotedNamesJudgedAsPlainOnes) {
    for (const std::string name : {"q1.txt", "q\"1.txt", "q\\1.txt", "q\t1.txt", "q\n1.txt"}) {
        {
            Resolution r;
            r.tests = {{"tests/" + name, std::nullopt}};
            r.world.commit(r.wt(), "tests/" + name, "t\n");
            EXPECT_EQ(r.judge(ResultToken::red_fails_on_base), "accepted") << ::testing::PrintToString(name);
        }
        Resolution r;
        r.tests = {{"tests/red.c", std::nullopt}};
        r.world.commit(r.wt(), "tests/red.c", "t\n");
        r.world.commit(r.wt(), "src/" + name, "code\n");
        EXPECT_EQ(r.judge(ResultToken::red_fails_on_base), "red_not_on_old_code") << ::testing::PrintToString(name);
    }
}

// What git opens by name in the worktree and in the git folders it resolves: a FIFO, a
// folder or a file past the bound there makes the check fail; what git never opens, and a
// link where git reads one as absent, does not.
TEST(ReportChecks, IgnoreAndAttributeFilesGitWouldRead) {
    struct Case {
        const char* name;
        std::function<void(Resolution&)> plant;
        bool plain;
    };
    auto fifo = [](const fs::path& path) {
        fs::create_directories(path.parent_path());
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
    };
    auto sparse = [](const fs::path& path, std::uint64_t size) {
        fs::create_directories(path.parent_path());
        sparse_file(path, size);
    };
    // A nested repository as git makes one, its HEAD or commondir replaced by a FIFO.
    auto nested = [&](Resolution& r, const char* name) {
        r.world.git_ok(r.wt(), {"init", "-q", "nested"});
        fs::remove(r.wt() / "nested/.git" / name);
        fifo(r.wt() / "nested/.git" / name);
    };
    const std::vector<Case> cases = {
        {"nothing planted, ordinary ignore files", [](Resolution& r) {
             r.world.commit(r.wt(), ".gitignore", "*.o\n");
             r.world.commit(r.wt(), "sub/.gitattributes", "*.c text\n");
             r.world.git_ok(r.wt(), {"init", "-q", "nested"});
         }, true},
        {"a FIFO at the top .gitignore", [&](Resolution& r) { fifo(r.wt() / ".gitignore"); }, false},
        {"a FIFO at a tracked folder's .gitignore", [&](Resolution& r) {
             r.world.commit(r.wt(), "sub/keep.txt", "k\n");
             fifo(r.wt() / "sub/.gitignore");
         }, false},
        {"a FIFO as .gitattributes deep down", [&](Resolution& r) { fifo(r.wt() / "a/b/c/.gitattributes"); }, false},
        {"a FIFO at an untracked folder's .gitignore", [&](Resolution& r) { fifo(r.wt() / "new/.gitignore"); }, false},
        {"a link as .gitignore, to a file inside", [](Resolution& r) {
             r.world.write(r.wt(), "rules", "*.o\n");
             r.world.link(r.wt(), ".gitignore", "rules");
         }, true},
        {"a link as .gitattributes, to a FIFO", [&](Resolution& r) {
             fifo(r.wt() / "pipe");
             r.world.link(r.wt(), "sub/.gitattributes", "../pipe");
         }, true},
        {"a folder as .gitattributes", [](Resolution& r) { fs::create_directories(r.wt() / "sub/.gitattributes"); }, false},
        {"a FIFO at the checkout's info/exclude", [&](Resolution& r) {
             fs::remove(r.world.checkout() / ".git/info/exclude");
             fifo(r.world.checkout() / ".git/info/exclude");
         }, false},
        {"a FIFO at the checkout's info/attributes", [&](Resolution& r) {
             fifo(r.world.checkout() / ".git/info/attributes");
         }, false},
        {"a FIFO under another name", [&](Resolution& r) { fifo(r.wt() / "tests/pipe"); }, true},
        {"a FIFO .gitignore in a .git folder of a nested repository", [&](Resolution& r) {
             fifo(r.wt() / "nested/.git/.gitignore");
         }, true},
        {"a FIFO .gitignore reached only through a link to a folder", [&](Resolution& r) {
             fifo(r.world.sandbox().root() / "outside/.gitignore");
             r.world.link(r.wt(), "linked", (r.world.sandbox().root() / "outside").native());
         }, true},
        {"a .gitignore past the bound", [&](Resolution& r) {
             sparse(r.wt() / ".gitignore", dr::kMaxGitReadFileBytes + 1);
         }, false},
        {"a .gitattributes at the bound", [&](Resolution& r) {
             sparse(r.wt() / "sub/.gitattributes", dr::kMaxGitReadFileBytes);
         }, true},
        {"an 8 GiB .gitattributes", [&](Resolution& r) {
             sparse(r.wt() / "sub/.gitattributes", std::uint64_t{8} << 30);
         }, false},
        {"the checkout's info/exclude past the bound", [&](Resolution& r) {
             sparse(r.world.checkout() / ".git/info/exclude", dr::kMaxGitReadFileBytes + 1);
         }, false},
        {"a FIFO .gitmodules", [&](Resolution& r) { fifo(r.wt() / ".gitmodules"); }, false},
        {"a nested repository's HEAD a FIFO", [&](Resolution& r) { nested(r, "HEAD"); }, false},
        {"a nested repository's commondir a FIFO", [&](Resolution& r) { nested(r, "commondir"); }, false},
        {"a nested .git file naming a git folder whose HEAD is a FIFO", [&](Resolution& r) {
             fifo(r.world.sandbox().root() / "elsewhere/HEAD");
             r.world.write(r.wt(), "nested/.git", "gitdir: " + (r.world.sandbox().root() / "elsewhere").native() + "\n");
         }, false},
        {"a nested .git file naming a git folder by a relative path", [&](Resolution& r) {
             fifo(r.wt() / "gits/n/commondir");
             r.world.write(r.wt(), "nested/.git", "gitdir: ../gits/n\n");
         }, false},
        {"a FIFO as a nested .git itself, which git never opens", [&](Resolution& r) { fifo(r.wt() / "nested/.git"); }, true},
    };
    for (const Case& c : cases) {
        Resolution r;
        c.plant(r);
        EXPECT_EQ(dr::git_reads_only_plain_files(r.wt(), r.world.checkout()), c.plain) << c.name;
    }
    Resolution r;
    EXPECT_TRUE(dr::git_reads_only_plain_files(r.world.sandbox().root() / "gone", r.world.checkout()));
    // The common folder is the one the worktree's ".git" file and its commondir lead to.
    fifo(r.world.checkout() / ".git/info/attributes");
    EXPECT_FALSE(dr::git_reads_only_plain_files(r.wt(), r.wt()));
    fs::remove(r.world.checkout() / ".git/info/attributes");
    EXPECT_TRUE(dr::git_reads_only_plain_files(r.wt(), r.wt()));
    // A spent deadline ends the walk of a large worktree.
    for (int i = 0; i < 5000; ++i) r.world.write(r.wt(), "many/f" + std::to_string(i), "");
    auto spent = std::make_shared<zorva::git::GitDeadline>(std::chrono::milliseconds(0));
    spent->expire();
    EXPECT_TRUE(dr::git_reads_only_plain_files(r.wt(), r.world.checkout()));
    zorva::git::GitDeadlineScope scope(spent);
    EXPECT_FALSE(dr::git_reads_only_plain_files(r.wt(), r.world.checkout()));
}

// With a git older than 2.32, which follows a link as an in-tree ignore or attribute file,
// the link's target must lie below the worktree and be plain.
TEST(ReportChecks, AnOlderGitFollowsLinkedIgnoreFiles) {
    Resolution r;
    const fs::path older = r.world.sandbox().root() / "older-git";
    {
        std::ofstream script(older);
        script << "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = --version ] && { echo 'git version 2.31.8'; exit 0; }; done\n"
               << "exec '" << zorva::git::git_executable()->native() << "' \"$@\"\n";
    }
    fs::permissions(older, fs::perms::owner_all);
    const auto real = zorva::git::git_executable();
    zorva::git::use_git_executable(older);
    struct Case {
        const char* target;
        bool plain;
    };
    const fs::path outside = r.world.sandbox().root() / "outside-rules";
    r.world.write(r.world.sandbox().root(), "outside-rules", "*.o\n");
    r.world.write(r.wt(), "rules", "*.o\n");
    ASSERT_EQ(::mkfifo((r.wt() / "pipe").c_str(), 0600), 0);
    sparse_file(r.wt() / "huge", dr::kMaxGitReadFileBytes + 1);
    for (const Case& c : std::vector<Case>{{"rules", true}, {"pipe", false}, {"huge", false}, {"missing", false},
                                           {outside.c_str(), false}}) {
        fs::remove(r.wt() / ".gitattributes");
        r.world.link(r.wt(), ".gitattributes", c.target);
        EXPECT_EQ(dr::git_reads_only_plain_files(r.wt(), r.world.checkout()), c.plain) << c.target;
    }
    zorva::git::use_git_executable(real);
    EXPECT_TRUE(dr::git_reads_only_plain_files(r.wt(), r.world.checkout()));
}

// A tracked folder git may enter but not list (mode 0311): git still opens its ignore and
// attribute files by name, and those of the folders below it that the index names.
TEST(ReportChecks, AFolderThatCanBeEnteredButNotListed) {
    // Root, too, is held to the modes: on this thread (and the git runs started from it)
    // without the capabilities that pass over them.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2]{};
    ASSERT_EQ(::syscall(SYS_capget, &header, caps), 0);
    const auto saved = caps[0].effective;
    caps[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    ASSERT_EQ(::syscall(SYS_capset, &header, caps), 0);
    for (const char* spot : {"", "sub/.gitattributes", "sub/deeper/.gitignore", "sub/new/.gitignore"}) {
        Resolution r;
        r.world.commit(r.wt(), "sub/keep.txt", "k\n");
        r.world.commit(r.wt(), "sub/deeper/file.txt", "d\n");
        fs::create_directories(r.wt() / "sub/new");
        if (*spot) {
            ASSERT_EQ(::mkfifo((r.wt() / spot).c_str(), 0600), 0);
        }
        ASSERT_EQ(::chmod((r.wt() / "sub").c_str(), 0311), 0);
        // Only what the index names is looked up: git cannot find "new" either.
        const bool plain = !*spot || std::string_view(spot) == "sub/new/.gitignore";
        EXPECT_EQ(dr::git_reads_only_plain_files(r.wt(), r.world.checkout()), plain) << spot;
        ::chmod((r.wt() / "sub").c_str(), 0755);
    }
    caps[0].effective = saved;
    EXPECT_EQ(::syscall(SYS_capset, &header, caps), 0);
}

// Folders that vanish while the walk goes through them are folders git reads nothing in:
// the check of a worktree whose other folders are plain passes every time.
TEST(ReportChecks, FoldersVanishingDuringTheWalk) {
    Resolution r;
    constexpr int kFolders = 200;
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        while (!stop) {
            for (int i = 0; i < kFolders; ++i) ::mkdir((r.wt() / ("v" + std::to_string(i))).c_str(), 0755);
            for (int i = 0; i < kFolders; ++i) ::rmdir((r.wt() / ("v" + std::to_string(i))).c_str());
        }
    });
    int failed = 0;
    const auto until = Clock::now() + std::chrono::milliseconds(1500);
    while (Clock::now() < until)
        if (!dr::git_reads_only_plain_files(r.wt(), r.world.checkout())) ++failed;
    stop = true;
    churn.join();
    EXPECT_EQ(failed, 0);
}

// The applied commit's check against the fix's files never passes for want of a listing:
// a worktree git could not list fails the check; one tracking its ignore file as a link is
// checked as a plain one is.
TEST(ReportChecks, TheAppliedCommitIsCheckedAgainstTheFixWhateverItsIgnoreFiles) {
    auto verdict = [](Resolution& r, const std::string& commit) -> std::string {
        auto proof = dr::check_applied_commit(r.record, commit);
        if (!proof) return "failed";
        if (const auto* refusal = std::get_if<dr::AgentRefusal>(&*proof))
            return refusal->message.find("changes none of the fix's files (") != std::string::npos ? "none of the fix's files"
                                                                                                            : refusal->message;
        return "accepted";
    };
    {
        Resolution r;
        r.world.write(r.wt(), "src/fix.c", "fixed\n");
        ASSERT_EQ(::mkfifo((r.wt() / ".gitignore").c_str(), 0600), 0);
        const std::string unrelated = r.world.commit(r.world.checkout(), "docs/unrelated1.txt", "u\n");
        EXPECT_EQ(verdict(r, unrelated), "failed");
        fs::remove(r.wt() / ".gitignore");
        EXPECT_EQ(verdict(r, unrelated), "none of the fix's files");
    }
    Resolution r;
    r.world.write(r.wt(), "rules", "*.o\n");
    r.world.link(r.wt(), ".gitignore", "rules");
    r.world.git_ok(r.wt(), {"add", "rules", ".gitignore"});
    r.world.git_ok(r.wt(), {"commit", "-q", "-m", "rules"});
    r.world.write(r.wt(), "src/fix.c", "fixed\n");
    const std::string unrelated = r.world.commit(r.world.checkout(), "docs/unrelated1.txt", "u\n");
    EXPECT_EQ(verdict(r, unrelated), "none of the fix's files");
    const std::string applied = r.world.commit(r.world.checkout(), "src/fix.c", "fixed\n");
    EXPECT_EQ(verdict(r, applied), "accepted");
}

TEST(ReportChecks, Sha256RepositoriesAndProbes) {
    Resolution r(support::GitWorld::Sha256);
    ASSERT_EQ(r.world.base_commit().size(), 64u);
    r.record.baseCommit = r.world.base_commit();
    ASSERT_TRUE(dr::validate_defect_resolution_record(r.record));
    EXPECT_EQ(dr::resolution_worktree_on_branch(r.record), r.wt());
    r.tests = {{"tests/red.c", std::nullopt}};
    r.world.commit(r.wt(), "tests/red.c", "t\n");
    EXPECT_EQ(r.judge(ResultToken::red_fails_on_base), "accepted");
    // A 64-digit head is no commit a report may carry.
    auto head = dr::worktree_head_commit(r.wt());
    ASSERT_TRUE(head);
    auto op = *base::json::parse(R"({"operation":"report_defect_result","defectId":"d-1","result":"green_after_fix"})");
    EXPECT_TRUE(std::holds_alternative<dr::InvalidOperation>(
        dr::parse_defect_result_op(r.record, op, base::trim_white_space(*head), false)));

    EXPECT_FALSE(dr::has_tracked_changes(r.wt()));
    r.world.write(r.wt(), "untracked.txt", "u\n");
    EXPECT_FALSE(dr::has_tracked_changes(r.wt()));
    r.world.write(r.wt(), "README.md", "edited\n");
    EXPECT_TRUE(dr::has_tracked_changes(r.wt()));
    EXPECT_FALSE(dr::has_tracked_changes(r.world.sandbox().root() / "not-a-repository"));
    EXPECT_EQ(dr::untracked_files(r.wt()), (std::vector<std::string>{"untracked.txt"}));
    EXPECT_FALSE(dr::only_tests_changed(r.wt(), "HEAD", {"README.md"}));
    EXPECT_TRUE(dr::only_tests_changed(r.wt(), r.world.base_commit(), {"README.md", "tests/red.c"}));
    EXPECT_FALSE(dr::only_tests_changed(r.wt(), std::string(64, 'f'), {"README.md", "tests/red.c"}));
}

TEST(ReportChecks, UntrackedFilesStopAt500) {
    Resolution r;
    for (int i = 0; i < 520; ++i) r.world.write(r.wt(), "many/f" + std::to_string(1000 + i), "x");
    auto listed = dr::untracked_files(r.wt());
    EXPECT_EQ(listed.size(), 500u);
    EXPECT_EQ(listed.front(), "many/f1000");
}

// A helper under a name that is not UTF-8 is left out of the listing (the record cannot
// hold it); the helpers beside it are listed and recorded with the red report.
TEST(ReportChecks, UntrackedNamesThatAreNotUtf8AreLeftOut) {
    Resolution r;
    r.tests = {{"tests/red.c", std::nullopt}};
    r.world.write(r.wt(), "tests/red.c", "t\n");
    r.world.write(r.wt(), "tests/help.h", "h\n");
    r.world.write(r.wt(), "tests/bad\xff.h", "b\n");
    EXPECT_EQ(dr::untracked_files(r.wt()), (std::vector<std::string>{"tests/help.h", "tests/red.c"}));
    EXPECT_EQ(r.judge(ResultToken::red_fails_on_base), "accepted");
    EXPECT_EQ(r.record.redTests.count("tests/help.h"), 1u);
}

// Every git-touching step of these checks over a repository armed with hooks, filters,
// drivers and an fsmonitor, under an environment that names more of them.
TEST(ReportChecks, NothingOfTheRepositoryOrEnvironmentRuns) {
    Resolution r;
    const std::string fix = r.world.commit(r.world.checkout(), "tests/red.c", "t\n");  // the applied fix
    support::BoobyTrap trap(r.world.sandbox().root());
    trap.arm(r.world.sandbox(), r.world.checkout());
    trap.arm_filters(r.world.sandbox(), r.world.checkout());
    r.tests = {{"tests/red.c", std::nullopt}};
    r.world.write(r.wt(), "tests/red.c", "t\n");
    r.world.write(r.wt(), "README.md", "edited\n");
    {
        support::PollutedEnvironment polluted(trap);
        EXPECT_TRUE(dr::resolution_worktree_on_branch(r.record));
        EXPECT_TRUE(dr::has_tracked_changes(r.wt()));
        EXPECT_TRUE(dr::worktree_head_commit(r.wt()));
        EXPECT_EQ(dr::untracked_files(r.wt()), (std::vector<std::string>{"tests/red.c"}));
        EXPECT_FALSE(dr::only_tests_changed(r.wt(), r.world.base_commit(), {"tests/red.c"}));
        EXPECT_EQ(r.judge(ResultToken::red_fails_on_base), "red_not_on_old_code");
        // The user's checkout and the fix's status and proof, over the same armed repository.
        r.world.write(r.world.checkout(), "README.md", "the user's edit\n");
        EXPECT_TRUE(dr::collect_checkout_changes(r.world.checkout(), {"README.md"}));
        auto status = dr::apply_status(r.record);
        ASSERT_TRUE(status && *status);
        EXPECT_TRUE((*status)->uncommitted);
        EXPECT_TRUE(dr::current_left_out(r.record));
        auto proof = dr::check_applied_commit(r.record, fix);
        ASSERT_TRUE(proof);
        EXPECT_TRUE(std::holds_alternative<dr::AppliedCommit>(*proof));
        EXPECT_TRUE(dr::applied_fix_commit(r.record, dr::AppliedOutcome::already_present, std::nullopt));
        EXPECT_FALSE(polluted.decoys_touched());
    }
    EXPECT_EQ(trap.sprung(), std::vector<std::string>{});
}

// A FIFO wherever git reads a file: each step, under one deadline for all its git runs as
// its command would hold, answers within it; none waits for ever. One test a spot, so they
// run side by side.
class ReportChecksOverAFifo : public ::testing::TestWithParam<support::FifoSpot> {};

TEST_P(ReportChecksOverAFifo, NoStepWaits) {
    const std::chrono::milliseconds deadline{3000};
    Resolution r;
    r.tests = {{"tests/red.c", std::nullopt}};
    const fs::path git_dir = r.world.git_ok(r.wt(), {"rev-parse", "--absolute-git-dir"});
    support::PlantedFifo fifo(r.wt(), git_dir, GetParam());
    const std::vector<std::pair<const char*, std::function<void()>>> steps = {
        {"worktree on branch", [&] { (void)dr::resolution_worktree_on_branch(r.record); }},
        {"tracked changes", [&] { (void)dr::has_tracked_changes(r.wt()); }},
        {"head", [&] { (void)dr::worktree_head_commit(r.wt()); }},
        {"untracked", [&] { (void)dr::untracked_files(r.wt()); }},
        {"only tests", [&] { (void)dr::only_tests_changed(r.wt(), r.world.base_commit(), {}); }},
        {"judge red", [&] { (void)r.judge(ResultToken::red_fails_on_base); }},
        {"checkout changes", [&] { (void)dr::collect_checkout_changes(r.world.checkout(), {"README.md"}); }},
        {"status", [&] { (void)dr::apply_status(r.record); }},
        {"applied proof", [&] { (void)dr::check_applied_commit(r.record, r.world.base_commit()); }},
        {"already present", [&] { (void)dr::applied_fix_commit(r.record, dr::AppliedOutcome::already_present, {}); }},
    };
    for (const auto& [name, step] : steps) {
        zorva::git::GitDeadlineScope scope(std::make_shared<zorva::git::GitDeadline>(deadline));
        const auto started = Clock::now();
        step();
        EXPECT_LT(Clock::now() - started, deadline + std::chrono::seconds(20)) << GetParam() << " " << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Spots, ReportChecksOverAFifo, ::testing::ValuesIn(support::kFifoSpots));

}  // namespace
