// The encrypted local state of the real binary: the secret store it is told to use, the
// installation identity across restarts, and the broker's record store.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/headless_app.hpp"
#include "support/temp_dir.hpp"
#include "zorva/base/codec.hpp"
#include "zorva/base/digest.hpp"
#include "zorva/platform/root_secret/backend.hpp"
#include "zorva/storage/installation_identity.hpp"
#include "zorva/storage/local_store.hpp"

namespace {

using support::HeadlessApp;
using namespace std::chrono_literals;

// Runs the real binary in temporary homes and judges it from outside, by its reply lines, exit
// status, standard error and the files it leaves. DataFolder opens those files through the storage
// library, so a test can compare what a run left or prepare what the next one finds. Runs that
// share a home follow one another, and the files are changed between runs, not during one. For a
// data folder that cannot be used, expect_cause_named takes a BadFolder, spoils the folder of a
// good run, starts again and looks for the expected lines.
constexpr const char* kIdentifier = "com.vorlanzorva.app";
constexpr const char* kFailedToStart = "Vorlan Zorva failed to start.\n";

std::string state_line_text(const std::optional<base::json::Value>& line) {
    // A missing reply becomes text too, so a comparison fails with a readable message instead of
    // reading an empty optional.
    return line ? base::json::write(*line) : std::string("<no line>");
}

// The application's data folder inside a driver home, and the file secret store there.
struct DataFolder {
    explicit DataFolder(const std::filesystem::path& home) : dir(home / "data" / kIdentifier) {}
    std::filesystem::path state() const { return dir / "state"; }
    std::shared_ptr<platform::RootSecretBackend> secrets() const {
        return platform::make_file_secret_backend(platform::file_secret_folder(dir));
    }
    std::string installation_id() const {
        auto bootstrap = storage::new_local_store(std::string(storage::kBootstrapStoreLabel), state(), secrets());
        auto identity = storage::ensure_installation_identity(*bootstrap);
        // A failure comes back as an empty string. Two failures would compare equal, so the
        // restart test first asserts a length of 32.
        return identity ? identity->installation_id : std::string();
    }
    std::filesystem::path dir;
};

// Starts the app in `home`, waits until it answers, and ends it.
std::string run_and_stop(const std::filesystem::path& home) {
    support::AppOptions options;
    options.home = home;
    HeadlessApp app(options);
    auto reply = state_line_text(app.call(1, "zorva_native_auth_custody_set_aside_take"));
    // The app ends when its input closes, so this has to come before the wait.
    app.close_input();
    EXPECT_EQ(app.wait_exit(10s), 0);
    return reply;
}

TEST(LocalState, TheFileStoreIsAnnouncedAndTheIdentitySurvivesARestart) {
    support::TempDir home("zorva-state");
    support::AppOptions options;
    options.home = home.path();
    {
        HeadlessApp app(options);
        EXPECT_EQ(state_line_text(app.call(1, "zorva_native_auth_custody_set_aside_take")), R"({"id":1,"ok":true,"value":false})");
        app.close_input();
        EXPECT_EQ(app.wait_exit(10s), 0);
        std::string err = app.stderr_until_closed();
        EXPECT_NE(err.find("VORLAN_ZORVA_SECRET_STORE=file: root secrets are kept unencrypted in files under"),
                  std::string::npos)
            << err;
    }
    DataFolder data(home.path());
    const std::string id = data.installation_id();
    ASSERT_EQ(id.size(), 32u);
    // The secrets sit in the data folder's file store, one private file each.
    auto folder = platform::file_secret_folder(data.dir);
    ASSERT_TRUE(std::filesystem::is_directory(folder));
    // Masked to the nine permission bits: the folder must be exactly 0700, open to its owner and
    // nobody else.
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);

    // A second start neither resets nor replaces the identity.
    EXPECT_EQ(run_and_stop(home.path()), R"({"id":1,"ok":true,"value":false})");
    EXPECT_EQ(data.installation_id(), id);
}

TEST(LocalState, ReadinessSeesTheMainRecordStoreOfTheInstallation) {
    support::TempDir home("zorva-state");
    support::AppOptions options;
    options.home = home.path();
    // Starts a fresh app for each look, so the second answer comes from what is on disk and not
    // from a process that saw the store empty.
    auto custody = [&] {
        HeadlessApp app(options);
        auto reply = app.call(1, "zorva_local_readiness");
        const base::json::Value* value = reply ? reply->find("value") : nullptr;
        const base::json::Value* part = value ? value->find("custody") : nullptr;
        return part ? base::json::write(*part) : state_line_text(reply);
    };
    // No record written yet: the store has no snapshot.
    EXPECT_EQ(custody(), R"({"status":"unavailable"})");

    // A record in the store labelled with the installation id, made the way every
    // subsystem writes one; the app must find exactly that store.
    DataFolder data(home.path());
    auto store = storage::new_local_store(data.installation_id(), data.state(), data.secrets());
    std::string content = "device record";
    ASSERT_TRUE(storage::local_store_write(*store, storage::make_store_record("device", "d1", base::as_bytes(content), 1)));
    EXPECT_EQ(custody(), R"({"status":"ready"})");
}

TEST(LocalState, AnUnreadableIdentityIsSetAsideAndReportedOnce) {
    support::TempDir home("zorva-state");
    EXPECT_EQ(run_and_stop(home.path()), R"({"id":1,"ok":true,"value":false})");
    DataFolder data(home.path());
    const std::string old_id = data.installation_id();
    // The store's folder name is derived from its label and purpose, so this path leads to the
    // same vault that installation_id opens.
    auto snapshot = data.state() / base::native_state_id(storage::kBootstrapStoreLabel, storage::kLocalStorePurpose) /
                    std::string(storage::snapshot_file_name);
    ASSERT_TRUE(std::filesystem::is_regular_file(snapshot));
    // Overwritten in place: the file must exist but not open as a vault. Deleting it would test a
    // missing identity, not an unreadable one.
    std::ofstream(snapshot, std::ios::binary | std::ios::trunc) << "not a vault";

    support::AppOptions options;
    options.home = home.path();
    HeadlessApp app(options);
    EXPECT_EQ(state_line_text(app.call(1, "zorva_native_auth_custody_set_aside_take")), R"({"id":1,"ok":true,"value":true})");
    EXPECT_EQ(state_line_text(app.call(2, "zorva_native_auth_custody_set_aside_take")), R"({"id":2,"ok":true,"value":false})");
    app.close_input();
    EXPECT_EQ(app.wait_exit(10s), 0);
    EXPECT_NE(data.installation_id(), old_id);
}

TEST(LocalState, ASecretStoreThatCannotBeUsedEndsStartUp) {
    // Never a silent fallback: a store that names nothing, or a keyring without a bus, keeps
    // the state closed, and start-up cannot go on without the installation identity.
    const std::vector<std::pair<std::string, std::string>> cases[] = {
        {{"VORLAN_ZORVA_SECRET_STORE", "files"}},
        {{"VORLAN_ZORVA_SECRET_STORE", "secret-service"},
         {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zorva-bus"},
         {"DISPLAY", ""}},
    };
    for (const auto& env : cases) {
        auto run = support::run_app_once({}, env);
        EXPECT_EQ(run.status, 1) << env[0].second;
        EXPECT_NE(run.err.find(kFailedToStart), std::string::npos) << run.err;
        // The file store announces itself with this word, so its absence shows that the app did
        // not fall back to it.
        EXPECT_EQ(run.err.find("unencrypted"), std::string::npos) << run.err;
    }
    // The unreachable keyring is named, with the remedy, in one line before the fixed one.
    auto run = support::run_app_once({}, cases[1]);
    // Each variable part stops at a line break, and the pattern ends at the end of the output: the
    // keyring line must be directly followed by the fixed line, and nothing may come after it.
    const std::regex said("(^|\\n)vorlan-zorva: the desktop keyring could not be reached \\([^\\n]*\\); "
                          "VORLAN_ZORVA_SECRET_STORE=file keeps root secrets in 0600 files under [^\\n]*root-secrets "
                          "instead\\nVorlan Zorva failed to start\\.\\n$");
    EXPECT_TRUE(std::regex_search(run.err, said)) << run.err;
}

// A plan worktree is a checkout of the user's repository, with whatever the repository and
// its tools put there: after a start that failed for another reason (a secret store that
// names nothing), none of it is blamed as the data folder's trouble.
TEST(LocalState, APlanWorktreesFilesAreNotTheDataFoldersTrouble) {
    support::TempDir home("zorva-worktree-files");
    // A good run first, so that the data folder is complete and the later failure comes from the
    // store name alone.
    ASSERT_EQ(run_and_stop(home.path()), R"({"id":1,"ok":true,"value":false})");
    DataFolder data(home.path());
    const auto worktree = data.state() / "projects" / "p-1" / "worktrees" / "fix";
    std::filesystem::create_directories(worktree);
    std::ofstream(worktree / ".git") << "gitdir: /elsewhere/.git/worktrees/fix\n";
    std::ofstream(worktree / "README") << "read only\n";
    ::chmod((worktree / "README").c_str(), 0444);
    // A FIFO at the lock file's path is reported in ABadDataFolderNamesItsCause; below a worktree
    // it must go unmentioned. Opening one for reading can block until a writer comes, so a search
    // that opened it could also miss the exit wait.
    ASSERT_EQ(::mkfifo((worktree / "a-pipe").c_str(), 0600), 0);
    support::AppOptions options;
    options.home = home.path();
    options.env = {{"VORLAN_ZORVA_SECRET_STORE", "files"}};
    HeadlessApp app(options);
    app.close_input();
    EXPECT_EQ(app.wait_exit(20s), 1);
    const std::string err = app.stderr_until_closed();
    EXPECT_NE(err.find(kFailedToStart), std::string::npos) << err;
    EXPECT_EQ(err.find("the data folder cannot be used"), std::string::npos) << err;
}

TEST(LocalState, TheStartScriptChoosesTheFileStoreWhereNoSessionBusAnswers) {
    // A fresh headless machine: no display, no session bus, no choice made by the user.
    support::AppOptions options;
    options.binary = ZORVA_START_APP;
    options.args = {support::app_binary().string()};
    // Removed, not emptied, so that the desktop session or settings of whoever runs the tests
    // cannot make the choice for the script.
    options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "VORLAN_ZORVA_SHELL", "VORLAN_ZORVA_SECRET_STORE",
                         "DBUS_SESSION_BUS_ADDRESS"};
    HeadlessApp app(options);
    EXPECT_EQ(state_line_text(app.call(1, "zorva_native_auth_session", "{}", "main", 20s)),
              R"({"id":1,"ok":true,"value":{"status":"account_required"}})");
    app.close_input();
    EXPECT_EQ(app.wait_exit(10s), 0);
    std::string err = app.stderr_until_closed();
    EXPECT_NE(err.find("run: no session bus answers, so there is no keyring; using VORLAN_ZORVA_SECRET_STORE=file"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("no display; running the headless shell"), std::string::npos) << err;
}

TEST(LocalState, AnInvalidIssuerOverrideEndsStartUp) {
    auto run = support::run_app_once({}, {{"VORLAN_ZORVA_AUTH_ISSUER", "http://127.0.0.1:1/api/vorlan-auth"}});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(kFailedToStart), std::string::npos) << run.err;
}

}  // namespace

TEST(LocalState, EveryFolderOfTheStateTreeIsPrivateUnderAnOpenUmask) {
    support::TempDir home("zorva-umask");
    // The umask is inherited by the app started below. At 0 it takes nothing away from a requested
    // mode, so a folder made with 0777 stays 0777 and fails the check. It is put back right after
    // the run, because it would otherwise hold for later tests in this process.
    const mode_t old_umask = ::umask(0);
    {
        support::AppOptions options;
        options.home = home.path();
        HeadlessApp app(options);
        EXPECT_EQ(state_line_text(app.call(1, "zorva_native_auth_session")),
                  R"({"id":1,"ok":true,"value":{"status":"account_required"}})");
        app.close_input();
        EXPECT_EQ(app.wait_exit(10s), 0);
    }
    ::umask(old_umask);
    const std::filesystem::path data = home.path() / "data";
    // The iterator does not yield its own starting folder, so that one is put in by hand.
    std::vector<std::filesystem::path> folders{data};
    // is_directory follows links, so links are excluded separately; a target may lie outside the
    // tree.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(data))
        if (entry.is_directory() && !entry.is_symlink()) folders.push_back(entry.path());
    EXPECT_GE(folders.size(), 5u);  // data home, data folder, secrets, state, the states
    bool lock_seen = false;
    for (const auto& folder : folders) {
        struct stat st {};
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
        // 07777 keeps the set-user, set-group and sticky bits in view, so 02700 fails as well as
        // 0755.
        EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
        // Set once a folder with this lock file turns up, so the test cannot pass on a tree in
        // which the sign-in state was never created.
        lock_seen = lock_seen || std::filesystem::exists(folder / "operation.lock");
    }
    EXPECT_TRUE(lock_seen) << "the sign-in state folder was not made";
}

// A data folder the program cannot use ends start-up with a line naming what is in the way,
// before the fixed one. The full disk is a file size limit the start inherits, with the
// signal that would kill it ignored, so that a write answers "File too large" as a full
// disk answers "No space left".
struct BadFolder {
    const char* what;
    std::function<void(const std::filesystem::path& data)> spoil;
    // Called after the failed start. It returns the whole line with its line break, and may also
    // check what the start left behind.
    std::function<std::string(const std::filesystem::path& data)> cause;
    // Without a value the binary is started directly; 1 allows files of 512 bytes, and 0 allows no
    // file to receive a byte.
    std::optional<unsigned> size_limit_blocks;  // in 512-byte blocks
};

std::filesystem::path bootstrap_vault(const std::filesystem::path& data) {
    return data / "state" / base::native_state_id(storage::kBootstrapStoreLabel, storage::kLocalStorePurpose) /
           std::string(storage::snapshot_file_name);
}

void expect_cause_named(const BadFolder& c) {
    support::TempDir home("zorva-bad-folder");
    // ASSERT returns from this function only, so the caller's loop goes on to the next case.
    ASSERT_EQ(run_and_stop(home.path()), R"({"id":1,"ok":true,"value":false})") << c.what;
    DataFolder data(home.path());
    c.spoil(data.dir);
    support::AppOptions options;
    options.home = home.path();
    support::TempDir scripts("zorva-limited");
    if (c.size_limit_blocks) {
        const auto wrapper = scripts.path() / "limited";
        // An ignored signal stays ignored across exec and the limit is inherited too, so both
        // reach the app. exec also replaces the shell, so the process waited for, and its exit
        // status, are the app's own.
        std::ofstream(wrapper) << fmt::format("#!/bin/sh\ntrap '' XFSZ\nulimit -f {}\nexec '{}' \"$@\"\n",
                                              *c.size_limit_blocks, support::app_binary().string());
        std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
        options.binary = wrapper;
    }
    {
        HeadlessApp app(options);
        // No call is sent. If start-up succeeded after all, the closed input would end the app
        // with status 0, which the next check refuses.
        app.close_input();
        EXPECT_EQ(app.wait_exit(20s), 1) << c.what;
        const std::string err = app.stderr_until_closed();
        // The two texts are joined before the search, so the cause must stand directly before the
        // fixed line; each of the two being somewhere in the output is not enough.
        EXPECT_NE(err.find(c.cause(data.dir) + kFailedToStart), std::string::npos) << c.what << "\n" << err;
    }
    // Modes back, so that the folder can be removed.
    for (const auto& path : {data.dir / "state", data.dir / "root-secrets", bootstrap_vault(data.dir)})
        if (std::filesystem::exists(path)) ::chmod(path.c_str(), std::filesystem::is_directory(path) ? 0700 : 0600);
}

std::string not_a_folder(const std::filesystem::path& data) {
    // One text serves both cases that use it: whether the file stands at the data folder or at
    // state, it is the creation of state that fails.
    return fmt::format("Vorlan Zorva: cannot use the data folder {}: create folder {}: Not a directory\n", data.string(),
                       (data / "state").string());
}

TEST(LocalState, ABadDataFolderNamesItsCause) {
    const BadFolder cases[] = {
        {"a file where the data folder belongs",
         [](const auto& data) {
             std::filesystem::remove_all(data);
             std::ofstream(data) << "x";
         },
         not_a_folder},
        {"a file where the state folder belongs",
         [](const auto& data) {
             std::filesystem::remove_all(data / "state");
             std::ofstream(data / "state") << "x";
         },
         not_a_folder},
        {"a FIFO where the lock file belongs",
         [](const auto& data) {
             std::filesystem::remove(data / "state" / "instance.lock");
             // mkfifo fails if the path exists, which is why the lock file of the good run is
             // removed first.
             ASSERT_EQ(::mkfifo((data / "state" / "instance.lock").c_str(), 0600), 0);
         },
         [](const auto& data) {
             return fmt::format("Vorlan Zorva: cannot use the data folder {}: {} is not a plain file of this user\n",
                                data.string(), (data / "state" / "instance.lock").string());
         }},
        {"a hard link to another file where the lock file belongs",
         [](const auto& data) {
             std::filesystem::remove(data / "state" / "instance.lock");
             std::ofstream(data / "elsewhere") << "the user's own text\n";
             std::filesystem::create_hard_link(data / "elsewhere", data / "state" / "instance.lock");
         },
         [](const auto& data) {
             // Evaluated after the start, so it also shows that the app refused the link without
             // writing through it: the lock file and elsewhere are one file under two names.
             EXPECT_EQ(support::read_file(data / "elsewhere"), "the user's own text\n");
             return fmt::format("Vorlan Zorva: cannot use the data folder {}: {} has other hard links; remove it and "
                                "start again\n",
                                data.string(), (data / "state" / "instance.lock").string());
         }},
        {"a full disk at the first vault", [](const auto& data) { std::filesystem::remove_all(data); },
         [](const auto& data) {
             // With 512 bytes the start gets past the lock file, and the first write that is too
             // large is the one in the state folder. The tree was removed beforehand so that
             // everything has to be written anew.
             return fmt::format("Vorlan Zorva: the data folder cannot be used: cannot write in {}: File too large\n",
                                (data / "state").string());
         },
         1u},
        {"a full disk at the first write", [](const auto& data) { std::filesystem::remove_all(data); },
         [](const auto& data) {
             // With 0 blocks not even one byte fits, so the start already stops at the lock file,
             // earlier than in the case above.
             return fmt::format("Vorlan Zorva: cannot use the data folder {}: cannot write {}: File too large\n",
                                data.string(), (data / "state" / "instance.lock").string());
         },
         0u},
    };
    for (const BadFolder& c : cases) expect_cause_named(c);
}

TEST(LocalState, AnUnreadableDataFolderNamesItsCause) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads and writes whatever the mode";
    const BadFolder cases[] = {
        {"a vault of mode 000", [](const auto& data) { ::chmod(bootstrap_vault(data).c_str(), 0); },
         [](const auto& data) {
             return fmt::format("Vorlan Zorva: the data folder cannot be used: cannot read and write (mode 000) {}: "
                                "Permission denied\n",
                                bootstrap_vault(data).string());
         }},
        {"root-secrets of mode 000", [](const auto& data) { ::chmod((data / "root-secrets").c_str(), 0); },
         [](const auto& data) {
             return fmt::format("Vorlan Zorva: the data folder cannot be used: cannot use the folder (mode 000) {}: "
                                "Permission denied\n",
                                (data / "root-secrets").string());
         }},
        {"a state folder of mode 000", [](const auto& data) { ::chmod((data / "state").c_str(), 0); },
         [](const auto& data) {
             // Without search permission on state nothing below it can be opened. The lock file is
             // what the start stumbles on, so the line names that path and not the folder whose
             // mode is at fault.
             return fmt::format("Vorlan Zorva: cannot use the data folder {}: cannot open {}: Permission denied\n",
                                data.string(), (data / "state" / "instance.lock").string());
         }},
    };
    for (const BadFolder& c : cases) expect_cause_named(c);
}
