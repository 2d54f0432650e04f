// A state survives being killed at any moment, and a damaged or foreign snapshot is
// recognised and set aside, never read as data.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "storage_support.hpp"
#include "zorva/base/digest.hpp"
#include "zorva/storage/native_state.hpp"

// POSIX leaves the declaration of environ to the program; posix_spawn needs it to hand this
// process's environment to the child.
extern char** environ;

namespace {

using namespace storage;
using storage_test::text_of;

// The helper is looked up beside the running test binary, so the working directory doesn't matter
// but the build has to put both programs in the same folder.
std::filesystem::path helper_path() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "storage_commit_child";
}

// A pid of -1 means that nothing was started. Otherwise the caller owns both members and has to
// reap the process and close the descriptor.
struct Child {
    pid_t pid = -1;
    int out = -1;
};

Child spawn_child(const std::filesystem::path& state_root, const std::filesystem::path& secrets) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate on stdout doesn't inherit close-on-exec, so it survives the exec while both
    // original pipe ends close in the child. Once the parent closes its own write end, the child
    // holds the last one, and its death shows up as end of file.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::string helper = helper_path().string(), root = state_root.string(), folder = secrets.string();
    char* argv[] = {helper.data(), root.data(), folder.data(), nullptr};
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, helper.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        return {};
    }
    return {pid, fds[0]};
}

// Reads what the child printed until `stop` says so or the pipe closes.
void read_lines(int fd, std::string& seen, bool until_first_line) {
    char buffer[4096];
    for (;;) {
        // With until_first_line set, reading stops as soon as one whole line is there, though seen
        // may hold more by then. Otherwise it goes on to the end of the pipe.
        if (until_first_line && seen.find('\n') != std::string::npos) return;
        pollfd p{fd, POLLIN, 0};
        // The 20 seconds apply to each wait, not to the whole call. A timeout or error returns
        // quietly, and the caller judges by what was collected.
        if (::poll(&p, 1, 20'000) <= 0) return;
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return;
        seen.append(buffer, static_cast<size_t>(n));
    }
}

// Only lines that end in a newline count, because the kill may cut the last one short: "7\n8\n9"
// gives 8. With no complete line at all the result is otherwise.
uint64_t last_number(const std::string& lines, uint64_t otherwise) {
    size_t end = lines.rfind('\n');
    if (end == std::string::npos) return otherwise;
    size_t start = lines.rfind('\n', end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    return std::stoull(lines.substr(start, end - start));
}

TEST(CrashSafety, SigkillAtRandomMomentsLosesAtMostTheCommitInFlight) {
    ASSERT_TRUE(std::filesystem::exists(helper_path())) << helper_path();
    support::TempDir temp("zorva-crash");
    const auto state_root = temp.path() / "state";
    const auto secrets = temp.path() / "root-secrets";
    auto root = native_state_root(state_root, platform::make_file_secret_backend(secrets));
    {
        // The child exits with 4 if there is no counter, so one is committed before the first
        // spawn. The inner scope lets go of this process's state before a child opens it.
        auto state = open_native_state_once(root, "crash", "commit-loop");
        ASSERT_TRUE(state);
        ASSERT_TRUE(native_state_put(**state, "counter", base::as_bytes(std::string_view("0"))));
        ASSERT_TRUE(native_state_put(**state, "payload", base::as_bytes(std::string_view("0"))));
        ASSERT_TRUE(native_state_commit(**state));
    }
    const auto dir = state_root / base::native_state_id("crash", "commit-loop");

    const unsigned seed = std::random_device{}();
    // The seed brings back the same choices and delays in a later run, but not the same
    // scheduling, so a failure may still take several attempts to repeat.
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    uint64_t committed = 0;
    for (int kill = 0; kill < 200; ++kill) {
        Child child = spawn_child(state_root, secrets);
        ASSERT_GT(child.pid, 0);
        std::string printed;
        // Half of the kills come only once the loop runs; the others may hit the open.
        if (rng() % 2) read_lines(child.out, printed, true);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 5000));
        ::kill(child.pid, SIGKILL);
        int status = 0;
        ::waitpid(child.pid, &status, 0);
        // Lines the child wrote before dying stay in the pipe and can be read after it is reaped.
        // They are needed to know the last commit it reported.
        read_lines(child.out, printed, false);
        ::close(child.out);
        // A normal exit means that the child hit one of its own error returns, 2 to 6, and then
        // this round tested no kill.
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself, status " << status;

        // A child killed before its first full line has reported nothing, so the number found in
        // the previous round is what must still be there.
        const uint64_t reported = last_number(printed, committed);
        auto state = open_native_state_once(root, "crash", "commit-loop");
        ASSERT_TRUE(state) << "kill " << kill << ": " << native_state_error_name(state.error());
        // The open took away what the killed commit left: nobody holds its temporary now.
        for (const auto& name : storage_test::file_names(dir)) ASSERT_EQ(name.find(".tmp-"), std::string::npos) << name;
        const uint64_t found = std::stoull(text_of(*native_state_get(**state, "counter")));
        // The child prints a number only after its commit returned. If 41 was the last line, a
        // kill during the next commit may leave 41 or 42, and one between commit and print leaves
        // 42. Less than 41 would be a lost commit, and more than 42 can't happen because 42 would
        // have been printed first.
        ASSERT_TRUE(found == reported || found == reported + 1) << "kill " << kill << ": reported " << reported
                                                                << ", found " << found;
        // Both entries come from one commit.
        const std::string payload = text_of(*native_state_get(**state, "payload"));
        // The child writes the counter over the start of the payload, so at 12 the payload begins
        // with "12". A different number there would mean that the two entries came from different
        // commits.
        ASSERT_EQ(payload.substr(0, std::to_string(found).size()), std::to_string(found));
        // The next child goes on counting from what is stored, not from what was printed.
        committed = found;
    }
    for (const auto& name : storage_test::file_names(dir)) EXPECT_EQ(name.find(".unreadable-"), std::string::npos) << name;
    // If every child had died before its first commit, the checks above would all have passed on
    // the initial 0.
    EXPECT_GT(committed, 0u);
}

// ---- Damaged and foreign snapshots ---------------------------------------------------------

class TamperedSnapshot : public ::testing::Test {
protected:
    std::shared_ptr<storage_test::MemorySecretBackend> backend = std::make_shared<storage_test::MemorySecretBackend>();
    support::TempDir temp{"zorva-tamper"};
    // Members are initialised in the order they are declared, so root has to stay below the
    // backend and the temporary folder it is built from.
    NativeStateRoot root = native_state_root(temp.path() / "state", backend);

    std::filesystem::path snapshot_of(std::string_view label) const {
        return root.dir / base::native_state_id(label, "p") / snapshot_file_name;
    }
    // The state is released on return, so the tests alter the snapshot file while nobody has it
    // open. A failed ASSERT leaves only this helper, not the test that called it.
    void commit_entry(std::string_view label, std::string_view value) {
        auto state = open_native_state_once(root, label, "p");
        ASSERT_TRUE(state);
        ASSERT_TRUE(native_state_put(**state, "k", base::as_bytes(value)));
        ASSERT_TRUE(native_state_commit(**state));
    }
};

TEST_F(TamperedSnapshot, IsDetectedQuarantinedAndNeverRead) {
    struct Case {
        const char* name;
        std::function<std::string(std::string good, std::string foreign)> tamper;
    };
    // The bit flips use XOR with a nonzero mask, which changes the byte whatever it held. The
    // offsets are tied to the snapshot's layout and have to move with it.
    const Case cases[] = {
        {"one bit flipped in the body", [](std::string s, std::string) { s[s.size() / 2] ^= 0x10; return s; }},
        {"one bit flipped in the tag", [](std::string s, std::string) { s.back() ^= 0x01; return s; }},
        {"one bit flipped in the header", [](std::string s, std::string) { s[3] ^= 0x01; return s; }},
        {"one bit flipped in the nonce", [](std::string s, std::string) { s[20] ^= 0x01; return s; }},
        {"format version 2", [](std::string s, std::string) { s[11] = 2; return s; }},
        {"truncated by one byte", [](std::string s, std::string) { s.pop_back(); return s; }},
        {"empty file", [](std::string, std::string) { return std::string(); }},
        {"sealed under another secret", [](std::string, std::string foreign) { return foreign; }},
    };
    commit_entry("other", "foreign value");
    // This snapshot is undamaged but belongs to another state, which has a secret of its own.
    const std::string foreign = storage_test::read_raw(snapshot_of("other"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A label per case gives each one its own folder and secret, so files set aside by an
        // earlier case can't upset the count of two below.
        const std::string label = std::string("victim-") + c.name;
        commit_entry(label, "real value");
        const std::string secret = *backend->secret_of(base::native_state_id(label, "p"));
        const std::string bad = c.tamper(storage_test::read_raw(snapshot_of(label)), foreign);
        storage_test::write_raw(snapshot_of(label), bad);

        // The plain open has to be tried first, because open_native_state moves the bad file away
        // and there would be nothing left to refuse.
        auto once = open_native_state_once(root, label, "p");
        ASSERT_FALSE(once);
        EXPECT_EQ(once.error(), NativeStateError::SnapshotUnreadable);
        EXPECT_EQ(storage_test::read_raw(snapshot_of(label)), bad);  // the plain open changes nothing

        auto recovered = open_native_state(root, label, "p");
        ASSERT_TRUE(recovered);
        EXPECT_TRUE(recovered->reset);
        EXPECT_FALSE(*native_state_get(*recovered->state, "k"));  // neither real nor foreign data
        EXPECT_EQ(*backend->secret_of(base::native_state_id(label, "p")), secret);  // same secret reused
        const auto names = storage_test::file_names(snapshot_of(label).parent_path());
        ASSERT_EQ(names.size(), 2u);
        // The indexes need the names in sorted order, where the new snapshot comes first because
        // its name is a prefix of the other. The file set aside must still hold the damaged bytes
        // exactly.
        EXPECT_EQ(names[0], "native-state.vault");
        EXPECT_TRUE(names[1].starts_with("native-state.vault.unreadable-"));
        EXPECT_EQ(storage_test::read_raw(snapshot_of(label).parent_path() / names[1]), bad);
    }
}

TEST_F(TamperedSnapshot, SymbolicLinkInPlaceOfTheSnapshotIsNotFollowed) {
    commit_entry("linked", "v");
    commit_entry("target", "target value");
    // create_symlink fails if the name exists, so the real snapshot goes first. The link then
    // leads to an intact snapshot, which means that damage can't be the reason for the refusal.
    std::filesystem::remove(snapshot_of("linked"));
    std::filesystem::create_symlink(snapshot_of("target"), snapshot_of("linked"));
    auto once = open_native_state_once(root, "linked", "p");
    ASSERT_FALSE(once);
    EXPECT_EQ(once.error(), NativeStateError::SnapshotUnreadable);
}

}  // namespace
