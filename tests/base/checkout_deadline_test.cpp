/*
 * Checks how the entry count of a Git index turns into a time limit for git. The count is read
 * from the file's header, with nullopt for a file that is not accepted; a share per entry is then
 * added to a flat time, and checkout_git_deadline does both steps from a path. The share and the
 * floor live in a process-wide scale, so a test that changes them holds a ScaleGuard.
 */
#include "zorva/base/checkout_deadline.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An index header (signature, version, entry count, all big-endian) and BODY bytes after it.
std::string index_bytes(const std::string& signature, uint32_t version, uint32_t entries, size_t body) {
    std::string out = signature;
    // The version goes first, then the count, each from its high byte down: 3 becomes 00 00 00 03.
    // With a four-byte signature the header is 12 bytes.
    for (uint32_t word : {version, entries})
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((word >> shift) & 0xff));
    out.append(body, '\0');
    return out;
}

// Restores the process-wide scale on the way out.
struct ScaleGuard {
    // Read when the guard is built, so the guard must stand before the first change of the scale.
    base::CheckoutDeadlineScale saved = base::checkout_deadline_scale();
    ~ScaleGuard() { base::use_checkout_deadline_scale(saved); }
};

TEST(IndexEntryCount, ReadsTheHeaderOfAPlainFileAndRefusesEverythingElse) {
    support::TempDir dir;
    const auto good = dir.write("good", index_bytes("DIRC", 2, 3, 3 * 62 + 20));
    // Accepted with 64 bytes after the header, fewer than the 62 + 20 that the version 2 files
    // here would give one entry.
    const auto v4 = dir.write("v4", index_bytes("DIRC", 4, 1, 64));
    EXPECT_EQ(base::index_entry_count(good), 3u);
    EXPECT_EQ(base::index_entry_count(v4), 1u);
    EXPECT_EQ(base::index_entry_count(dir.write("empty-index", index_bytes("DIRC", 2, 0, 20))), 0u);

    fs::create_symlink(good, dir / "link");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_directories(dir / "folder");
    const std::string full = index_bytes("DIRC", 2, 3, 3 * 62 + 20);
    const struct {
        const char* what;
        fs::path path;
    } refused[] = {
        {"missing", dir / "missing"},
        {"a link to a good index", dir / "link"},
        {"a FIFO with no writer", dir / "fifo"},
        {"a folder", dir / "folder"},
        {"empty", dir.write("empty", "")},
        {"short header", dir.write("short", full.substr(0, 11))},
        {"bad signature", dir.write("sig", index_bytes("DIRX", 2, 3, 3 * 62 + 20))},
        {"version 1", dir.write("v1", index_bytes("DIRC", 1, 3, 3 * 62 + 20))},
        {"version 5", dir.write("v5", index_bytes("DIRC", 5, 3, 3 * 62 + 20))},
        {"more entries than the file holds", dir.write("huge", index_bytes("DIRC", 2, 0xffffffffu, 100))},
        {"one entry too many", dir.write("tight", index_bytes("DIRC", 2, 4, 3 * 62 + 20))},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(base::index_entry_count(c.path), std::nullopt);
        // A plain open of a FIFO for reading waits for a writer, and none ever comes here.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    }
}

TEST(GrownGitDeadline, AddsTheShareOfEachEntryToTheFlatFigure) {
    ScaleGuard guard;
    base::use_checkout_deadline_scale({});
    EXPECT_EQ(base::grown_git_deadline(10s, std::nullopt), 10s);
    EXPECT_EQ(base::grown_git_deadline(10s, 0u), 10s);
    // The default scale adds 1 ms per entry: 10 s + 400 s.
    EXPECT_EQ(base::grown_git_deadline(10s, 400'000u), 410s);  // the 400,000-file checkout
    EXPECT_EQ(base::grown_git_deadline(120s, 1'500u), 121'500ms);
    EXPECT_EQ(base::grown_git_deadline(10s, 0xffffffffu), 10s + 4'294'967'295ms);  // never wraps

    // A test's scale: a floor of its own and seconds per entry.
    base::use_checkout_deadline_scale({.per_thousand_entries = 2'000'000ms, .floor = 1500ms});
    EXPECT_EQ(base::grown_git_deadline(10s, std::nullopt), 1500ms);
    // The floor replaces the 10 s passed in, and 2,000,000 ms per thousand is 2 s an entry: 1.5 s
    // + 2 * 2 s.
    EXPECT_EQ(base::grown_git_deadline(10s, 2u), 5500ms);

    support::TempDir dir;
    const auto index = dir.write("index", index_bytes("DIRC", 3, 2, 2 * 62 + 20));
    EXPECT_EQ(base::checkout_git_deadline(10s, index), 5500ms);
    EXPECT_EQ(base::checkout_git_deadline(10s, dir / "missing"), 1500ms);
}

}  // namespace
