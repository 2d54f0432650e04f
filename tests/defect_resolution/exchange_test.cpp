// The exchange folder against a hostile agent's side: names, caps exact and one over, a
// link, a file or a FIFO at every level (never waiting on one), a level swapped between
// calls, rival writers, and no temporary file left behind.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/daemon_home.hpp"
#include "zorva/defect_resolution/exchange.hpp"

namespace {

namespace dr = zorva::defect_resolution;
namespace fs = std::filesystem;
using support::DaemonHome;
using namespace std::chrono_literals;

// Both overloads flatten a result to one string, so a test compares success and error texts the
// same way. A read gets the prefix "text:", which keeps an empty log ("text:") apart from a
// write's "ok" and from an error text.
std::string outcome(const base::Result<void, std::string>& r) { return r ? "ok" : r.error(); }
std::string outcome(const base::Result<std::string, std::string>& r) { return r ? "text:" + *r : r.error(); }

// Runs BODY on a thread of its own and gives its answer, or fails the test when it has not
// answered in a generous time; a FIFO it waits on is then opened for writing so it ends.
template <class F>
std::string within(F body, const std::vector<fs::path>& fifos = {}) {
    // The async policy forces a real thread. With the default policy the task could be deferred,
    // and wait_for would then report that at once instead of waiting.
    auto task = std::async(std::launch::async, body);
    if (task.wait_for(60s) != std::future_status::ready) {
        ADD_FAILURE() << "the exchange waited on something";
        for (const fs::path& fifo : fifos) {
            // O_NONBLOCK keeps this helper from hanging too: opening a FIFO for writing fails at
            // once when nobody is reading. When the stuck body is the reader, the open succeeds
            // and lets it go on, and the close then gives it end of file.
            int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
        }
    }
    // Blocks until the body has ended, even after a reported timeout, which is why the FIFOs are
    // released first.
    return task.get();
}

// A missing folder gives an empty list. The names are sorted because directory_iterator promises
// no order, and the tests compare the whole vector.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    if (!fs::exists(folder)) return out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A file that cannot be opened reads as an empty string, without an error; the rival writers test
// relies on this while the file is not there yet.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The home is missing on purpose, so the error tells how far a call got. A refused id answers
// request_invalid, while an accepted one goes on to the home and answers exchange_unavailable. The
// length limit is pinned from both sides: 128 characters pass and 129 do not.
TEST(Exchange, NamesAreCheckedBeforeAnythingIsTouched) {
    DaemonHome daemon;
    const fs::path gone = daemon.home() / "no-such-home";
    struct Case {
        std::string id;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"", "local_session_tirzo_request_invalid"},
        {std::string(129, 'a'), "local_session_tirzo_request_invalid"},
        {".", "local_session_tirzo_request_invalid"},
        {"dres_1.2", "local_session_tirzo_request_invalid"},
        {"..", "local_session_tirzo_request_invalid"},
        {"a/b", "local_session_tirzo_request_invalid"},
        {"-rf", "local_session_tirzo_exchange_unavailable"},  // allowed: the missing home answers
        {std::string(128, 'a'), "local_session_tirzo_exchange_unavailable"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outcome(dr::write_exchange_defects(gone, c.id, "{}")), c.expected) << c.id;
        EXPECT_EQ(outcome(dr::read_exchange_ops(gone, c.id)), c.expected) << c.id;
    }
    EXPECT_FALSE(fs::exists(gone));
}

TEST(Exchange, FoldersAreMadeOnWritesOnly) {
    DaemonHome daemon;
    // Reading before any write is not an error: with no folders there, the log counts as empty.
    EXPECT_EQ(outcome(dr::read_exchange_ops(daemon.home(), daemon.id())), "text:");
    EXPECT_FALSE(fs::exists(daemon.lanes()));
    // The star opens the result, so this checks the value inside: the call succeeds but holds no
    // path, because the folder is absent and false asks for none to be made.
    EXPECT_FALSE(*dr::exchange_dir(daemon.home(), daemon.id(), false));
    ::umask(0);  // a careless umask must not leave the folders or files open to others
    EXPECT_EQ(outcome(dr::write_exchange_defects(daemon.home(), daemon.id(), R"({"defects":[]})")), "ok");
    ::umask(022);
    EXPECT_EQ(read_file(daemon.resolution() / "defects.json"), R"({"defects":[]})");
    // With the umask at 0 nothing is masked off, so these owner-only modes (0700 for the folders,
    // 0600 for the file) have to come from the write itself.
    EXPECT_EQ(fs::status(daemon.lanes()).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(daemon.resolution()).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(daemon.resolution() / "defects.json").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(*dr::exchange_dir(daemon.home(), daemon.id(), false), daemon.resolution());
    // A second way to an empty log: the folder now exists, but ops.jsonl does not.
    EXPECT_EQ(outcome(dr::read_exchange_ops(daemon.home(), daemon.id())), "text:");

    daemon.write(daemon.resolution() / "ops.jsonl", "{\"op\":1}\n");
    EXPECT_EQ(outcome(dr::read_exchange_ops(daemon.home(), daemon.id())), "text:{\"op\":1}\n");
    // The log travels as one JSON string and is not parsed, so its quotes and its newline come out
    // escaped.
    EXPECT_EQ(dr::write_exchange_ops_reply("{\"op\":1}\n"), R"({"ops":"{\"op\":1}\n"})");
    // A missing home is never made.
    fs::remove_all(daemon.home());
    EXPECT_EQ(outcome(dr::write_exchange_defects(daemon.home(), daemon.id(), "{}")),
              "local_session_tirzo_exchange_unavailable");
    EXPECT_FALSE(fs::exists(daemon.home()));
}

// Sizes are in bytes: 1,048,576 is 1024 * 1024, the verdicts cap is half of that, and the log's
// cap of 262,144 is a quarter.
TEST(Exchange, CapsAreExactAndAnOversizedWriteMakesNoFolder) {
    struct Case {
        const char* name;
        std::size_t size;
        bool verdicts;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"defects at the cap", 1'048'576, false, "ok"},
        {"defects one over", 1'048'577, false, "local_session_tirzo_exchange_too_large"},
        {"verdicts at the cap", 524'288, true, "ok"},
        {"verdicts one over", 524'289, true, "local_session_tirzo_exchange_too_large"},
    };
    for (const Case& c : cases) {
        // A new home for each case, so a lanes folder found after a refused write could only come
        // from that write.
        DaemonHome daemon;
        const std::string content(c.size, 'x');
        auto r = c.verdicts ? dr::write_exchange_verdicts(daemon.home(), daemon.id(), content)
                            : dr::write_exchange_defects(daemon.home(), daemon.id(), content);
        EXPECT_EQ(outcome(r), c.expected) << c.name;
        if (c.expected == "ok")
            EXPECT_EQ(fs::file_size(daemon.resolution() / (c.verdicts ? "verdicts.json" : "defects.json")), c.size);
        else
            EXPECT_FALSE(fs::exists(daemon.lanes())) << c.name;
    }
    // The log: at the cap whole, one over refused, and not UTF-8 unreadable.
    DaemonHome daemon;
    // This write is here for its side effect: it makes the resolution folder that the log is then
    // placed in.
    ASSERT_TRUE(dr::write_exchange_defects(daemon.home(), daemon.id(), "{}"));
    const fs::path ops = daemon.resolution() / "ops.jsonl";
    daemon.write(ops, std::string(262'144, 'o'));
    auto whole = dr::read_exchange_ops(daemon.home(), daemon.id());
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->size(), 262'144u);
    daemon.write(ops, std::string(262'145, 'o'));
    EXPECT_EQ(outcome(dr::read_exchange_ops(daemon.home(), daemon.id())), "local_session_tirzo_exchange_too_large");
    // The byte 0xff never occurs in UTF-8. The log is far below the cap, so only its encoding can
    // be the reason for the refusal.
    daemon.write(ops, "{\"op\":\"\xff\"}\n");
    EXPECT_EQ(outcome(dr::read_exchange_ops(daemon.home(), daemon.id())), "local_session_tirzo_exchange_unreadable");
    // 262,143 bytes plus a two-byte character make 262,145, one over. Cut at the cap, the text
    // would end in half a character and look like bad UTF-8, so the answer has to be the size
    // error and not unreadable.
    daemon.write(ops, std::string(262'143, 'o') + "\xc3\xa9");  // a character across the cap
    EXPECT_EQ(outcome(dr::read_exchange_ops(daemon.home(), daemon.id())), "local_session_tirzo_exchange_too_large");
}

// Three levels times four kinds of thing give twelve cases, each tried with both writes and the
// read. Each call runs inside within, so an open that blocks on a FIFO becomes a failure and not a
// hung run.
TEST(Exchange, ALinkAFileOrAFifoAtAnyLevelIsUnsafeWithoutWaiting) {
    struct Case {
        DaemonHome::Level level;
        DaemonHome::Thing thing;
    };
    std::vector<Case> cases;
    for (auto level : {DaemonHome::Home, DaemonHome::Lanes, DaemonHome::Resolution})
        for (auto thing : {DaemonHome::Link, DaemonHome::LinkToFolder, DaemonHome::File, DaemonHome::Fifo})
            cases.push_back({level, thing});
    for (const Case& c : cases) {
        DaemonHome daemon;
        daemon.plant(c.level, c.thing);
        const fs::path at = daemon.path_of(c.level);
        const std::string label = at.filename().string() + " as thing " + std::to_string(c.thing);
        EXPECT_EQ(within([&] { return outcome(dr::write_exchange_defects(daemon.home(), daemon.id(), "{}")); }, {at}),
                  "local_session_tirzo_exchange_unsafe")
            << label;
        EXPECT_EQ(within([&] { return outcome(dr::write_exchange_verdicts(daemon.home(), daemon.id(), "{}")); }, {at}),
                  "local_session_tirzo_exchange_unsafe")
            << label;
        EXPECT_EQ(within([&] { return outcome(dr::read_exchange_ops(daemon.home(), daemon.id())); }, {at}),
                  "local_session_tirzo_exchange_unsafe")
            << label;
        // The error alone would not show that nothing was created by way of a link, so the outside
        // folder is counted too.
        EXPECT_EQ(daemon.outside_entries(), 0u) << label;
    }
    // The log itself: a folder, a link (to a file or a folder) or a FIFO.
    for (auto thing : {DaemonHome::Link, DaemonHome::LinkToFolder, DaemonHome::Fifo}) {
        DaemonHome daemon;
        // Makes proper folders first, so the planted log is the only thing the read can object to.
        ASSERT_TRUE(dr::write_exchange_defects(daemon.home(), daemon.id(), "{}"));
        const fs::path ops = daemon.resolution() / "ops.jsonl";
        // Gives the outside target real content, so a read that followed a link to it would return
        // text in place of the error.
        daemon.write(daemon.outside() / "target-file", "{\"secret\":1}\n");
        daemon.plant_at(ops, thing);
        EXPECT_EQ(within([&] { return outcome(dr::read_exchange_ops(daemon.home(), daemon.id())); }, {ops}),
                  "local_session_tirzo_exchange_unsafe")
            << thing;
    }
    DaemonHome daemon;
    fs::create_directories(daemon.resolution() / "ops.jsonl");
    EXPECT_EQ(outcome(dr::read_exchange_ops(daemon.home(), daemon.id())), "local_session_tirzo_exchange_unsafe");
}

TEST(Exchange, TheTargetFileItselfIsReplacedNeverWrittenThrough) {
    DaemonHome daemon;
    ASSERT_TRUE(dr::write_exchange_defects(daemon.home(), daemon.id(), "first"));
    const fs::path target = daemon.resolution() / "defects.json";
    daemon.write(daemon.outside() / "target-file", "outside");
    daemon.plant_at(target, DaemonHome::Link);
    // Unlike the log, which is refused when it is a link, the target of a write may be one: the
    // name is replaced, and the file the link points to keeps its content.
    EXPECT_EQ(outcome(dr::write_exchange_defects(daemon.home(), daemon.id(), "second")), "ok");
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(read_file(target), "second");
    EXPECT_EQ(read_file(daemon.outside() / "target-file"), "outside");
    // A FIFO in its place is replaced too, without being opened.
    daemon.plant_at(target, DaemonHome::Fifo);
    EXPECT_EQ(within([&] { return outcome(dr::write_exchange_defects(daemon.home(), daemon.id(), "third")); }, {target}),
              "ok");
    EXPECT_EQ(read_file(target), "third");
    // A folder in its place cannot be replaced: the write fails and leaves no temporary.
    fs::remove(target);
    // The inner folder makes the target a folder with something in it, which a rename of a file
    // cannot replace.
    fs::create_directories(target / "inner");
    EXPECT_EQ(outcome(dr::write_exchange_defects(daemon.home(), daemon.id(), "fourth")),
              "local_session_tirzo_exchange_unavailable");
    EXPECT_EQ(names_in(daemon.resolution()), (std::vector<std::string>{"defects.json"}));
}

TEST(Exchange, ALevelSwappedForALinkBetweenCallsWritesNothingOutside) {
    for (auto level : {DaemonHome::Lanes, DaemonHome::Resolution}) {
        DaemonHome daemon;
        ASSERT_TRUE(dr::write_exchange_defects(daemon.home(), daemon.id(), "first"));
        // The agent's side moves the level away and puts a link to a folder of its choosing there.
        fs::rename(daemon.path_of(level), daemon.home() / "moved");
        daemon.plant(level, DaemonHome::LinkToFolder);
        // With the lanes level swapped, the outside folder also gets a folder named after the id,
        // so a write that followed the link would find its next level ready. The refusal then
        // cannot be put down to a missing folder.
        if (level == DaemonHome::Lanes) fs::create_directories(daemon.outside() / daemon.id());
        // Counted after the set-up, so the folder made just above is not taken for a leak.
        std::size_t before = daemon.outside_entries();
        EXPECT_EQ(outcome(dr::write_exchange_defects(daemon.home(), daemon.id(), "second")),
                  "local_session_tirzo_exchange_unsafe");
        EXPECT_EQ(outcome(dr::read_exchange_ops(daemon.home(), daemon.id())), "local_session_tirzo_exchange_unsafe");
        EXPECT_EQ(daemon.outside_entries(), before);
    }
}

TEST(Exchange, RivalWritersLeaveOneWholeFileAndNoTemporary) {
    DaemonHome daemon;
    // Both contents are below the defects cap, so no write is refused for its size. They have the
    // same length but different letters, so a mixture would show up in the comparison although its
    // size looked right.
    const std::string a(300'000, 'a'), b(300'000, 'b');
    std::atomic<bool> go{false};
    std::atomic<int> failures{0};
    // Each thread spins until go is set, so both start writing at about the same time; each then
    // makes 20 writes. The lambda holds locals by reference, so both threads must be joined before
    // the test returns.
    auto writer = [&](const std::string& content) {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 20; ++i)
            if (!dr::write_exchange_defects(daemon.home(), daemon.id(), content)) ++failures;
    };
    std::thread one(writer, a), two(writer, b);
    // A reader meanwhile sees one whole file or the other, never a mixture.
    go = true;
    int seen = 0;
    for (int i = 0; i < 200; ++i) {
        std::string now = read_file(daemon.resolution() / "defects.json");
        // Empty means that the first write has not landed yet, so there is nothing to judge.
        if (now.empty()) continue;
        ++seen;
        EXPECT_TRUE(now == a || now == b) << now.size();
    }
    one.join();
    two.join();
    // Checked after both joins, when the count can no longer change. Rivals must not make each
    // other fail, so all 40 writes have to succeed.
    EXPECT_EQ(failures, 0);
    std::string last = read_file(daemon.resolution() / "defects.json");
    EXPECT_TRUE(last == a || last == b);
    EXPECT_EQ(names_in(daemon.resolution()), (std::vector<std::string>{"defects.json"}));
    (void)seen;
}

TEST(Exchange, AnUnwritableFolderFailsAndKeepsTheOldFile) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
    DaemonHome daemon;
    ASSERT_TRUE(dr::write_exchange_defects(daemon.home(), daemon.id(), "first"));
    // Without the write bit the folder can still be entered and listed, but no new entry can be
    // made in it, so the replacement cannot be put in place.
    fs::permissions(daemon.resolution(), fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(outcome(dr::write_exchange_defects(daemon.home(), daemon.id(), "second")),
              "local_session_tirzo_exchange_unavailable");
    // Gives the write bit back, without which the folder's entries could not be removed later.
    fs::permissions(daemon.resolution(), fs::perms::owner_all);
    EXPECT_EQ(read_file(daemon.resolution() / "defects.json"), "first");
}

}  // namespace
