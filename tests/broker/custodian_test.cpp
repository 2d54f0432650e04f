/*
 * Runs shell lifecycle events against a broker state and checks both the report and what is left
 * behind. Tests first put contexts, grants, child processes, browser sessions or a stored roster
 * in place, then send an event in, either as a command word through shell_lifecycle_command or as
 * an enum value through run_shell_lifecycle. The roster checks read the store directly, so they
 * see the bytes at rest and not just the broker's answer. The state sits behind a lock, and guards
 * taken for setup or inspection are dropped before the next event runs on that same state.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "store_state_fixture.hpp"
#include "zorva/broker/browser_session.hpp"
#include "zorva/broker/custodian.hpp"

namespace {

namespace fs = std::filesystem;
using broker::LifecycleEvent;

// Goes through write_json so that comparisons cover the key order and exact text as well as the
// values.
std::string report_json(const broker::CustodianEventReport& report) {
    base::json::Writer w;
    broker::write_json(w, report);
    return std::move(w).take();
}

// The child must never return into the test code: if exec fails, _exit(127) ends it at once,
// without running exit handlers or flushing buffers copied from the parent. The pid comes back
// unreaped, so whoever receives it has to kill and wait for it.
pid_t spawn_sleep() {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

// Gives back either the decoded roster or the store's error code in angle brackets, so one string
// comparison covers both outcomes. The revision is written only when a record was read; after an
// error the caller's variable keeps its old value.
std::string stored_roster(storage::LocalStore& store, uint64_t* revision = nullptr) {
    auto record = storage::local_store_read(store, "sessions", "agent-process-roster");
    if (!record) return "<" + std::string(storage::custody_error_code(record.error())) + ">";
    if (revision) *revision = record->revision;
    auto bytes = storage::decode_store_ciphertext(record->ciphertextBase64);
    return std::string(base::as_text(*bytes));
}

// Puts bytes in the roster's place without going through the roster writer, so malformed content
// can be stored. ASSERT_TRUE needs a function returning void, and a failure here leaves only this
// helper, not the calling test.
void write_raw_roster(storage::LocalStore& store, std::string_view content) {
    auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(content.data()), content.size());
    ASSERT_TRUE(storage::local_store_write(store, storage::make_store_record("sessions", "agent-process-roster", bytes, 0)));
}

// Matching is exact: case is not folded and spaces are not trimmed. "sign_out" is refused as a
// command word although it is the reason stored on grants revoked by that event.
TEST(LifecycleEvents, OnlyTheFourCommandWordsAreKnown) {
    broker_test::StoreStateFixture f;
    f.bind();
    for (const char* word : {"workspace_close", "sign_out", "Signed_out", "signed_out ", "", "crash-recovered"})
        EXPECT_EQ(broker::shell_lifecycle_command(*f.state, word).error(), "lifecycle_event_unknown") << word;
    auto guard = f.state->lock();
    EXPECT_TRUE((*guard)->brokerContext.has_value());  // nothing changed
}

// One event goes by different spellings: "workspace_closed" is the command word and
// "workspace-close" the name in the report.
TEST(LifecycleEvents, QuietEventGivesTheGoldenReportAndClearsBothContexts) {
    broker_test::StoreStateFixture f;
    f.bind();
    f.bind_setup();
    auto report = broker::shell_lifecycle_command(*f.state, "workspace_closed");
    ASSERT_TRUE(report) << report.error();
    // With nothing to clean up, the counts are written as 0 and the lists as [], so no key is left
    // out.
    EXPECT_EQ(report_json(*report),
              R"({"event":"workspace-close","revokedGrants":0,"supervision":{"terminatedPids":[],"survivedPids":[]},)"
              R"("erasedNamespaceKeys":[],"sweptOrphanPids":[],"browserSessionsClosed":0,"browserCleanupFailures":[]})");
    auto guard = f.state->lock();
    EXPECT_FALSE((*guard)->brokerContext);
    EXPECT_FALSE((*guard)->repositorySetupContext);

    for (auto [word, name] : {std::pair{"signed_out", "sign-out"}, {"crash_recovered", "crash-recovery"}})
        EXPECT_EQ(broker::lifecycle_report_name(*broker::parse_lifecycle_event(word)), name);
}

TEST(LifecycleEvents, GrantsAreRevokedWithTheEventsName) {
    broker_test::StoreStateFixture f;
    f.bind();
    auto grant = f.issue("repository_read", "repository", "repo-1");
    f.issue("repository_read", "repository", "repo-2");
    auto report = broker::run_shell_lifecycle(*f.state, LifecycleEvent::SignOut);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->revokedGrants, 2u);
    EXPECT_EQ(f.live_grants(), 0u);
    {
        auto guard = f.state->lock();
        auto authority = (*guard)->authority->lock();
        // Revoking keeps the record in the ledger; at() would throw if the event had erased it.
        // The reason uses an underscore, unlike the hyphenated report name.
        EXPECT_EQ((*authority)->ledger.grantsById.at(grant.grantId).revocationReason, "sign_out");
    }
    // A second event counts 0 because grants that are already revoked are not counted again.
    EXPECT_EQ(broker::shell_lifecycle_command(*f.state, "workspace_closed")->revokedGrants, 0u);
}

// A child that has exited but is not reaped yet: still in the process table as ours.
pid_t spawn_exited() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    siginfo_t info{};
    // WNOWAIT waits for the exit but leaves the child unreaped, so its pid stays reserved and the
    // code under test can still collect it. A plain wait would remove it from the process table.
    // Only an interrupted call is retried.
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    return pid;
}

// "Survived" describes a child that was still running when the event looked at it, not one alive
// afterwards: a and b are listed as survivors, yet they are gone by the time the event returns.
TEST(LifecycleEvents, SupervisedChildrenAreSplitByExitThenEndedAndReapedBeforeTheReply) {
    broker_test::StoreStateFixture f;
    pid_t a = spawn_sleep(), b = spawn_sleep(), gone = spawn_exited();
    {
        auto guard = f.state->lock();
        (*guard)->supervisor.children.push_back(std::make_unique<broker::SupervisedProcess>(a));
        (*guard)->supervisor.children.push_back(std::make_unique<broker::SupervisedProcess>(gone));
        (*guard)->supervisor.children.push_back(std::make_unique<broker::SupervisedProcess>(b, std::vector<uint32_t>{9}));
    }
    auto report = broker::run_shell_lifecycle(*f.state, LifecycleEvent::WorkspaceClose);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->supervision.terminatedPids, (std::vector<uint32_t>{static_cast<uint32_t>(gone)}));
    // The order follows the supervisor's list, and the extra id 9 attached to b comes directly
    // after b.
    EXPECT_EQ(report->supervision.survivedPids,
              (std::vector<uint32_t>{static_cast<uint32_t>(a), static_cast<uint32_t>(b), 9}));
    for (pid_t pid : {a, b, gone}) {
        // Cleared so that an ESRCH left from an earlier pass cannot satisfy the check. Signal 0
        // only probes, and an unreaped child would still be found, so ESRCH shows it was reaped
        // too.
        errno = 0;
        EXPECT_EQ(::kill(pid, 0), -1);  // gone from the process table: killed and reaped
        EXPECT_EQ(errno, ESRCH);
    }
    auto guard = f.state->lock();
    EXPECT_TRUE((*guard)->supervisor.children.empty());
    EXPECT_FALSE((*guard)->supervisor.terminated);
}

// terminate() does nothing and reports failure, which forces the termination_unconfirmed result
// without touching a real process.
struct UnconfirmedProcess final : broker::ManagedBrowserProcess {
    pid_t process_id() const override { return 1; }
    bool terminate() override { return false; }
};

TEST(LifecycleEvents, BrowserCleanupFailuresAreListedNotFatal) {
    broker_test::StoreStateFixture f;
    support::TempDir profiles;
    // A profile folder that cannot be removed even by root: its parent is a regular file.
    std::ofstream(profiles.path() / "plain") << "x";
    {
        auto guard = f.state->lock();
        (*guard)->browserSessions["sess_bad"] = std::make_unique<broker::BrowserSession>(
            profiles.path() / "plain" / "p1", "d", std::make_unique<UnconfirmedProcess>());
    }
    auto report = broker::run_shell_lifecycle(*f.state, LifecycleEvent::WorkspaceClose);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->browserSessionsClosed, 0u);
    // One session can give two entries, each in the form key:code. The profile removal is still
    // tried after the termination failed, and its failure is appended second.
    EXPECT_EQ(report->browserCleanupFailures,
              (std::vector<std::string>{"sess_bad:termination_unconfirmed", "sess_bad:browser_profile_cleanup_failed"}));
    auto guard = f.state->lock();
    // The failed session is dropped from the map as well, although it was not counted as closed.
    EXPECT_TRUE((*guard)->browserSessions.empty());
}

TEST(LifecycleEvents, CrashRecoveryDeletesTheRosterAndEndsNothingItDoesNotOwn) {
    broker_test::StoreStateFixture f;
    // A live process that is not ours to end: its id is in the stored roster.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t stranger = ::fork();
    if (stranger == 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(ready[0]);
    ::close(ready[1]);
    // The stranger is listed in the roster but never handed to the supervisor. That difference is
    // what the test relies on: a roster entry alone must not get a process killed.
    ASSERT_TRUE(broker::report_agent_roster(*f.state, {static_cast<uint32_t>(stranger), 9}));

    auto report = broker::run_shell_lifecycle(*f.state, LifecycleEvent::CrashRecovery);
    ASSERT_TRUE(report) << report.error();
    EXPECT_TRUE(report->sweptOrphanPids.empty());
    EXPECT_EQ(stored_roster(*f.store), "<custody_record_not_found>");
    EXPECT_EQ(::kill(stranger, 0), 0);  // still running
    ::kill(stranger, SIGKILL);
    ::waitpid(stranger, nullptr, 0);

    // No roster at all is no failure.
    EXPECT_TRUE(broker::run_shell_lifecycle(*f.state, LifecycleEvent::CrashRecovery));
}

TEST(LifecycleEvents, InvalidRosterFailsTheEventAfterTheCleanup) {
    // In turn: an unknown extra key, the array form, a negative id, and text after the closing
    // brace.
    for (std::string_view content : {R"({"pids":[7],"extra":1})", R"([[7]])", R"({"pids":[-1]})", R"({"pids":[7]} x)"}) {
        broker_test::StoreStateFixture f;
        f.bind();
        f.bind_setup();
        f.issue("repository_read", "repository", "repo-1");
        write_raw_roster(*f.store, content);
        // The error is returned only after the cleanup has run, so the checks below find no live
        // grants and no contexts despite the failure.
        EXPECT_EQ(broker::run_shell_lifecycle(*f.state, LifecycleEvent::CrashRecovery).error(), "custody_invalid_record")
            << content;
        EXPECT_EQ(f.live_grants(), 0u);
        auto guard = f.state->lock();
        EXPECT_FALSE((*guard)->brokerContext) << content;
        EXPECT_FALSE((*guard)->repositorySetupContext) << content;
        EXPECT_NE(stored_roster(*f.store), "<custody_record_not_found>");  // the record stays
    }
}

TEST(LifecycleEvents, DeviceRevocationErasesEveryNativeStateSorted) {
    broker_test::StoreStateFixture f;
    ASSERT_TRUE(broker::report_agent_roster(*f.state, {3}));
    // A second store under the same root and backend that the broker state was never given. Its
    // folder must go too, so the erase has to cover the whole state root.
    auto other = storage::new_local_store("install-0", f.stateRoot, f.backend);
    ASSERT_TRUE(broker::save_agent_process_roster(*other, {{1}}));
    auto report = broker::run_shell_lifecycle(*f.state, LifecycleEvent::DeviceRevocation);
    ASSERT_TRUE(report) << report.error();
    std::vector<std::string> expected = {storage::local_store_state_dir(*f.store).filename().string(),
                                         storage::local_store_state_dir(*other).filename().string()};
    // The folder names are not known in advance, so the expected list is sorted to match the
    // report's order.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(report->event, "device-revocation");
    EXPECT_EQ(report->erasedNamespaceKeys, expected);
    // is_empty throws for a path that does not exist, so the root folder itself has to remain.
    EXPECT_TRUE(fs::is_empty(f.stateRoot));
    EXPECT_EQ(stored_roster(*f.store), "<custody_record_not_found>");
}

TEST(AgentRoster, ReportsAreStoredWithGrowingRevisions) {
    broker_test::StoreStateFixture f;
    // Reporting an empty list when nothing is stored succeeds and creates no record.
    EXPECT_TRUE(broker::report_agent_roster(*f.state, {}));
    EXPECT_EQ(stored_roster(*f.store), "<custody_record_not_found>");
    // Starts at a value that neither check expects, so the 0 below must have come from the stored
    // record.
    uint64_t revision = 99;
    ASSERT_TRUE(broker::report_agent_roster(*f.state, {3, 4}));
    EXPECT_EQ(stored_roster(*f.store, &revision), R"({"pids":[3,4]})");
    EXPECT_EQ(revision, 0u);
    // Duplicates and order are kept as reported, and replacing the record raises its revision from
    // 0 to 1.
    ASSERT_TRUE(broker::report_agent_roster(*f.state, {7, 7, 3}));
    EXPECT_EQ(stored_roster(*f.store, &revision), R"({"pids":[7,7,3]})");
    EXPECT_EQ(revision, 1u);
    // An empty list deletes the record instead of storing an empty array.
    ASSERT_TRUE(broker::report_agent_roster(*f.state, {}));
    EXPECT_EQ(stored_roster(*f.store), "<custody_record_not_found>");

    EXPECT_TRUE(broker::parse_agent_process_roster(R"( {"pids":[]} )"));
    // Refused are a missing key, a repeated key, the array form, and 4294967296, which is 2^32 and
    // so one more than a 32-bit id can hold.
    for (const char* bad : {R"({})", R"({"pids":[1],"pids":[2]})", R"({"pids":[4294967296]})", R"([[1]])"})
        EXPECT_FALSE(broker::parse_agent_process_roster(bad)) << bad;
}

}  // namespace
