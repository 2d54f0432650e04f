/*
 * Covers the driver's read-only questions about a repository and the small parsers and file
 * helpers under them. The first tests feed literal text or a temporary folder to one function
 * each; those on QueriesTest build real repositories and then bend links, config, index or gitdir
 * files to see which error or answer comes back. A plain "no" and a failure to find out are kept
 * apart throughout.
 */
#include "zorva/git/queries.hpp"

#include "git_test_util.hpp"
#include "support/temp_dir.hpp"
#include "zorva/git/scratch.hpp"

namespace zorva::git {
namespace {

using testing::write;
namespace fs = std::filesystem;

// The target is resolved from the link's own folder: a/b with ../x lands on x at the top and stays
// inside, while ../../x climbs one level too far. Backslashes and drive prefixes count as on
// Windows, whatever the platform running the test.
TEST(LinkTargetEscapes, Table) {
    struct Case { const char* link; const char* target; bool escapes; };
    const Case cases[] = {{"l", "../x", true},       {"a/b", "../x", false},  {"a/b", "../../x", true},
                          {"l", "a/../../x", true},  {"l", "/etc", true},     {"l", "\\etc", true},
                          {"l", "C:x", true},        {"l", "./y", false},     {"l", "", false},
                          {"a/l", "..\\..\\x", true}, {"l", "a/./b/..", false}};
    for (const auto& c : cases) EXPECT_EQ(link_target_escapes(c.link, c.target), c.escapes) << c.link << " -> " << c.target;
}

TEST(LeftRightCounts, Table) {
    EXPECT_EQ(parse_left_right_counts("3\t+4\n").value(), (std::pair<uint32_t, uint32_t>{3, 4}));
    // 4294967295 is the largest 32-bit count; one more, in the list below, must be refused rather
    // than wrap to 0.
    EXPECT_EQ(parse_left_right_counts("0 4294967295").value().second, 4294967295u);
    for (const char* bad : {"3", "1 2 3", "-1 2", "1 4294967296", "+ 1", "1 x", ""})
        EXPECT_FALSE(parse_left_right_counts(bad)) << bad;
}

TEST(Numstat, ParsesLines) {
    // Git prints dashes for binary files, which become 0 and 0. A line without tabs is dropped,
    // but a row with one unreadable count, such as x, is kept with that count at 0.
    auto changes = parse_numstat_lines("1\t2\ta b.txt\r\n-\t-\timg.png\nnot a line\n7\tx\tc\n");
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[0], (WorktreeFileChange{"a b.txt", 1, 2}));
    EXPECT_EQ(changes[1], (WorktreeFileChange{"img.png", 0, 0}));
    EXPECT_EQ(changes[2], (WorktreeFileChange{"c", 7, 0}));
}

TEST(PathsEqual, ComponentsCompareByteForByte) {
    EXPECT_TRUE(paths_equal("/a//b/", "/a/b"));
    EXPECT_TRUE(paths_equal("/a/./b", "/a/b"));
    EXPECT_FALSE(paths_equal("/a/B", "/a/b"));
    EXPECT_FALSE(paths_equal("a/b", "/a/b"));
    EXPECT_FALSE(paths_equal("\\\\?\\C:\\a", "C:\\a"));
}

TEST(NulPieces, SplitAndCollect) {
    using namespace std::string_literals;
    // The s suffix keeps the NUL bytes, where a plain literal would end at the first one. The
    // pieces are views into this string, so it has to outlive them.
    const std::string listing = "a\0\0b\0"s;
    auto pieces = split_nul_pieces(listing);
    EXPECT_EQ(pieces, (std::vector<std::string_view>{"a", "b"}));
    EXPECT_EQ(collect_member_pieces("c\0a\0x\0"s, {"a", "c"}), (std::set<std::string>{"a", "c"}));
    // The second argument caps how many entries are taken, in order.
    EXPECT_EQ(collect_map_entries({"a", "b", "c"}, 2), (std::vector<std::string>{"a", "b"}));
}

TEST(BoundedFiles, RefuseFoldersFifosAndLargeFiles) {
    support::TempDir dir;
    write(dir / "f", "12345");
    // The limit is inclusive: five bytes pass with 5 and are refused with 4.
    EXPECT_EQ(read_bounded_file(dir / "f", 5)->bytes, "12345");
    EXPECT_FALSE(read_bounded_file(dir / "f", 4));
    EXPECT_FALSE(read_bounded_file(dir.path(), 100));
    // Nobody ever writes to this fifo, so a reader that opened it in blocking mode would hang here
    // instead of failing.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(read_bounded_file(dir / "fifo", 100));
    timespec stamp{1'600'000'000, 0};
    EXPECT_TRUE(write_new_file_with_mtime(dir / "n", "x", stamp));
    EXPECT_FALSE(write_new_file_with_mtime(dir / "n", "y", stamp));
    EXPECT_EQ(read_bounded_file(dir / "n", 10)->modified.tv_sec, 1'600'000'000);
    write(dir / "index", "old");
    // A leftover from an interrupted replacement must neither block the next one nor survive it.
    write(dir / "index.vorlan", "stale");
    EXPECT_TRUE(replace_git_index(dir.path(), "new", stamp));
    EXPECT_EQ(support::read_file(dir / "index"), "new");
    EXPECT_FALSE(fs::exists(dir / "index.vorlan"));
}

class QueriesTest : public testing::GitTest {};

TEST_F(QueriesTest, GitdirFileMustLeadBackIntoTheRepository) {
    fs::path root = repo();
    fs::path worktree = add_worktree(root, "topic");
    fs::path common = fs::canonical(root / ".git");
    EXPECT_EQ(parse_gitdir_file(common, worktree).value(), common / "worktrees" / "wt-topic");
    EXPECT_EQ(parse_gitdir_file(common, root).error(), UntrustedGitError::git_untrusted);  // .git is a folder
    EXPECT_EQ(parse_gitdir_file(common, sandbox.root() / "none").error(), UntrustedGitError::catalog_unavailable);
    std::string original = support::read_file(worktree / ".git");
    // Swaps the final newline for a carriage return and newline, which is still accepted.
    write(worktree / ".git", original.substr(0, original.size() - 1) + "\r\n");
    EXPECT_TRUE(parse_gitdir_file(common, worktree));
    // The first 8 characters are "gitdir: ", so this writes the same path without the space, and
    // that is refused.
    write(worktree / ".git", "gitdir:" + original.substr(8));
    EXPECT_EQ(parse_gitdir_file(common, worktree).error(), UntrustedGitError::git_untrusted);
    // Newlines pad the file to exactly 4097 bytes while the path in it stays correct.
    write(worktree / ".git", original + std::string(4097 - original.size(), '\n'));
    EXPECT_EQ(parse_gitdir_file(common, worktree).error(), UntrustedGitError::git_untrusted);
    write(worktree / ".git", original);
    fs::path other = add_worktree(root, "other");
    // The worktree's own .git is intact again, but the entry it names now points back at a
    // different worktree. Both directions have to agree.
    write(common / "worktrees" / "wt-topic" / "gitdir", (other / ".git").string() + "\n");
    EXPECT_EQ(parse_gitdir_file(common, worktree).error(), UntrustedGitError::git_untrusted);
}

TEST_F(QueriesTest, AncestryAndBranches) {
    fs::path root = repo();
    std::string first = git(root, {"rev-parse", "HEAD"});
    sandbox.commit_file(root, "b", "b\n");
    EXPECT_TRUE(local_branch_exists(root, "main"));
    EXPECT_FALSE(local_branch_exists(root, "absent"));
    EXPECT_TRUE(commit_is_ancestor_of_head(root, first));
    std::string upper = first;
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    // Git itself reads upper-case hex, but this check wants the id in lower case.
    EXPECT_FALSE(commit_is_ancestor_of_head(root, upper));
    EXPECT_TRUE(check_ancestry(root, first, "HEAD").value());
    EXPECT_FALSE(check_ancestry(root, "HEAD", first).value());
    // An unknown commit is an error, not false, so callers cannot mistake it for "not an
    // ancestor".
    EXPECT_EQ(check_ancestry(root, std::string(40, 'e'), "HEAD").error(), UntrustedGitError::git_failed);
    EXPECT_EQ(check_ancestry(root, "--help", "HEAD").error(), UntrustedGitError::git_failed);
    EXPECT_EQ(resolve_common_git_dir(root).value(), fs::canonical(root / ".git"));
}

TEST_F(QueriesTest, CustomMergeDriver) {
    fs::path root = repo();
    auto layout = locate_repository_layout(root).value();
    EXPECT_FALSE(has_custom_merge_driver(layout).value());
    git(root, {"config", "merge.ours.driver", "true"});
    EXPECT_TRUE(has_custom_merge_driver(layout).value());
    // The layout found earlier is reused, so the config is read afresh on each call. A config git
    // cannot parse gives an error rather than "no custom driver".
    write(root / ".git" / "config", "[broken");
    EXPECT_EQ(has_custom_merge_driver(layout).error(), UntrustedGitError::git_failed);
}

TEST_F(QueriesTest, EscapingUntrackedLinks) {
    fs::path root = repo();
    write(root / ".gitignore", "ignored-link\n");
    commit_all(root, "ignore");
    write(root / "plain", "x");
    fs::create_symlink("README", root / "sibling");
    fs::create_symlink("/etc/passwd", root / "absolute");
    fs::create_symlink("../outside", root / "climbing");
    fs::create_symlink("/etc", root / "ignored-link");
    auto scratch = create_scratch_repository(root).value();
    // sibling stays inside and plain is no link, so neither is listed. ignored-link points outside
    // too, but .gitignore hides it from the untracked files.
    EXPECT_EQ(list_escaping_untracked_links(scratch).value(), (std::set<std::string>{"absolute", "climbing"}));
}

TEST_F(QueriesTest, DiffTreeEntriesClassifiesLinksAndListedPaths) {
    fs::path root = repo();
    fs::create_symlink("/etc", root / "gone");
    std::string base = commit_all(root, "base");
    fs::create_symlink("/etc/passwd", root / "out");
    fs::create_symlink("README", root / "in");
    write(root / "build" / "cache" / "x", "1");
    write(root / "dir" / "file", "1");
    fs::remove(root / "gone");
    std::string tip = commit_all(root, "tip");
    // A listed path matches in both directions: build covers everything below it, and
    // dir/file/deeper also catches dir/file, which stands where its parent folder would be. gone
    // is reported although the tip deletes it. out is not listed and counts only because its
    // target leaves the repository; in points inside and is absent.
    auto entries = diff_tree_entries(plain_git_command_builder(root), base, tip, {"build", "dir/file/deeper", "gone"});
    ASSERT_TRUE(entries);
    EXPECT_EQ(*entries, (LeftOutChanges{{"build/cache/x", LeftOutKind::ignored},
                                        {"dir/file", LeftOutKind::ignored},
                                        {"gone", LeftOutKind::ignored},
                                        {"out", LeftOutKind::link}}));
}

TEST_F(QueriesTest, ResetIndexPathsMatchesTheTreeLiterally) {
    fs::path root = repo();
    write(root / "a*", "star\n");
    write(root / "ab", "ab\n");
    std::string base = commit_all(root, "base");
    std::string tree = git(root, {"rev-parse", "HEAD^{tree}"});
    // extra is in the index but not in the tree, and a* is in the tree but no longer in the index.
    // One call has to drop the first and restore the second.
    write(root / "extra", "e\n");
    git(root, {"add", "extra"});
    git(root, {"rm", "-q", "--cached", "a*"});
    auto builder = plain_git_command_builder(root);
    ASSERT_TRUE(reset_index_paths(builder, tree, {"extra", "a*"}));
    EXPECT_EQ(git(root, {"ls-files"}), "README\na*\nab");
    EXPECT_TRUE(fs::exists(root / "extra"));  // the work tree is left alone
    // An empty path list must succeed, not turn into a reset of everything or an error.
    ASSERT_TRUE(reset_index_paths(builder, tree, {}));
}

TEST(UntrackedFilter, KeepsRegularFilesInside) {
    support::TempDir dir;
    write(dir / "a", "x");
    write(dir / "sub" / "b", "x");
    fs::create_symlink("a", dir / "link");
    using namespace std::string_literals;
    // The cap counts kept files, not names looked at: sub/b is the sixth name and still gets in
    // under a cap of 5. Absolute and climbing paths, links, folders and missing files are passed
    // over without an error.
    auto kept = filter_regular_untracked_files(dir.path(), "a\0/abs\0../up\0link\0sub\0sub/b\0missing\0"s, 5);
    EXPECT_EQ(kept, (std::vector<std::string>{"a", "sub/b"}));
    EXPECT_EQ(filter_regular_untracked_files(dir.path(), "a\0sub/b\0"s, 1).size(), 1u);
}

}  // namespace
}  // namespace zorva::git
