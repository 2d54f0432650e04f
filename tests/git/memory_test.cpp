// Change collection over a huge untracked file must not pull it into our memory. The
// collection runs in a fresh child (this test binary started again on one hidden case),
// so our own peak does not count and git's does not either: the child reports its own.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "git_test_util.hpp"
#include "zorva/base/process.hpp"
#include "zorva/git/worktree.hpp"

namespace zorva::git {
namespace {

namespace fs = std::filesystem;

// The measured run: the test binary started again with the worktree in its environment does
// the collection before any test starts, so only the collection's own memory is counted.
const bool kPeakMemoryChild = [] {
    const char* worktree = std::getenv("ZORVA_GIT_PEAK_WORKTREE");
    if (!worktree) return false;
    auto changes = collect_worktree_changes(worktree, std::getenv("ZORVA_GIT_PEAK_BASE"));
    if (!changes) std::_Exit(3);
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("peak_kib=%ld truncated=%d patch=%zu additions=%u\n", usage.ru_maxrss, changes->truncated ? 1 : 0,
                changes->patch.size(), changes->files.empty() ? 0u : changes->files.back().additions);
    std::fflush(stdout);
    std::_Exit(0);
}();

class MemoryTest : public testing::GitTest {};

TEST_F(MemoryTest, HugeUntrackedFileKeepsPeakMemoryLow) {
    fs::path root = repo();
    std::string base = git(root, {"rev-parse", "HEAD"});
    fs::path worktree = add_worktree(root, "big");
    {
        std::ofstream out(worktree / "huge.txt", std::ios::binary);
        std::string line(99, 'x');
        line += '\n';
        // 60 MB of text: within the bytes git may read of new files, far past the patch cap.
        for (int i = 0; i < 600'000; ++i) out << line;
    }
    base::ProcessSpec spec;
    spec.program = fs::read_symlink("/proc/self/exe").string();
    spec.env_set = {{"ZORVA_GIT_PEAK_WORKTREE", worktree.string()}, {"ZORVA_GIT_PEAK_BASE", base}};
    spec.timeout = std::chrono::minutes(4);
    auto run = base::run_process(spec);
    ASSERT_TRUE(run);
    ASSERT_EQ(run->exit_code, 0) << run->out << run->err;
    long peak_kib = 0;
    int truncated = 0;
    size_t patch = 0;
    unsigned additions = 0;
    auto at = run->out.find("peak_kib=");
    ASSERT_NE(at, std::string::npos) << run->out;
    ASSERT_EQ(std::sscanf(run->out.c_str() + at, "peak_kib=%ld truncated=%d patch=%zu additions=%u", &peak_kib,
                          &truncated, &patch, &additions), 4);
    std::printf("peak memory of the collecting process: %ld KiB\n", peak_kib);
    EXPECT_EQ(truncated, 1);
    EXPECT_EQ(patch, kMaxPatchBytes);
    EXPECT_EQ(additions, 600'000u);
    EXPECT_LT(peak_kib, 64 * 1024);
    fs::remove(worktree / "huge.txt");
    EXPECT_TRUE(scratch_folders().empty());
}

}  // namespace
}  // namespace zorva::git
