// A data folder keeps the secret store it was made with, through the real binary and
// tools/start-app against a real keyring (ctest runs this inside with_secret_service.sh: a
// private session bus with an unlocked gnome-keyring). A start with the other store, by
// hand or by the start script's choice, is refused with the store the state needs; nothing
// is set aside, and the same installation and repository handle answer before and after.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>

#include "support/git_sandbox.hpp"
#include "support/headless_app.hpp"
#include "support/temp_dir.hpp"
#include "zorva/platform/root_secret/backend.hpp"
#include "zorva/storage/installation_identity.hpp"
#include "zorva/storage/local_store.hpp"

namespace {

namespace fs = std::filesystem;
using base::json::Value;
using namespace std::chrono_literals;

constexpr const char* kIdentifier = "com.vorlanzorva.app";

std::string compact(const std::optional<Value>& line) { return line ? base::json::write(*line) : "<no line>"; }

std::string value_of(const std::optional<Value>& line) {
    const Value* ok = line ? line->find("ok") : nullptr;
    if (!ok || !ok->as_bool()) return "<refused> " + compact(line);
    return base::json::write(*line->find("value"));
}

// The binary and the sidecar host stand-in beside it (the repository inspect runs it).
struct Installation {
    support::TempDir dir{"zorva-install"};
    fs::path binary = dir.path() / "vorlan-zorva";
    Installation() {
        support::place_file(support::app_binary(), binary);
        support::place_file(ZORVA_FAKE_SIDECAR_HOST, dir.path() / "vorlan-zorva-sidecar-host");
    }
};

// Every path under the data folder with its size, and the quarantined snapshots among them.
std::vector<std::string> tree(const fs::path& dir) {
    std::vector<std::string> names;
    if (!fs::exists(dir)) return names;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        std::string name = fs::relative(entry.path(), dir).string();
        if (entry.is_regular_file()) name += fmt::format(" {}", entry.file_size());
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

size_t set_aside(const fs::path& dir) {
    size_t count = 0;
    for (const auto& name : tree(dir)) count += name.find(".unreadable-") != std::string::npos;
    return count;
}

class SecretStores : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("ZORVA_SECRET_SERVICE_EXPECTED")) {
            const char* why = std::getenv("ZORVA_SECRET_SERVICE_SKIP");
            GTEST_SKIP() << "no private Secret Service here: "
                         << (why ? why : "this runs inside tests/storage/with_secret_service.sh "
                                         "(ctest -R app.secret_store_keyring)");
        }
        repo = git.init_repo("widget");
        git.commit_file(repo, "tsconfig.json", "{}\n");
        git.add_remote(repo, "origin", "https://github.com/acme/widget.git");
    }

    fs::path data() const { return home.path() / "data" / kIdentifier; }

    // The program started directly with `store`, on the keyring's bus.
    support::AppOptions direct(const std::string& store) const {
        support::AppOptions options;
        options.home = home.path();
        options.binary = install.binary;
        options.env = {{"VORLAN_ZORVA_SECRET_STORE", store}, {"DBUS_SESSION_BUS_ADDRESS", bus}};
        return options;
    }
    // The program started by tools/start-app with no choice made: headless, and with or
    // without the session bus.
    support::AppOptions by_start_script(bool with_bus) const {
        support::AppOptions options;
        options.home = home.path();
        options.binary = ZORVA_START_APP;
        options.args = {install.binary.string()};
        options.unset_env = {"VORLAN_ZORVA_SECRET_STORE", "DISPLAY", "WAYLAND_DISPLAY"};
        if (with_bus) options.env = {{"DBUS_SESSION_BUS_ADDRESS", bus}};
        else options.unset_env.push_back("DBUS_SESSION_BUS_ADDRESS");
        return options;
    }

    // First session: the repository is connected; its handle comes back.
    std::string connect(const support::AppOptions& options) {
        support::HeadlessApp app(options);
        EXPECT_EQ(value_of(bind(app)), R"({"status":"bound"})");
        int id = next++;
        app.send(fmt::format(R"({{"id":{},"cmd":"zorva_local_repository_pick","window":"main","args":{{}}}})", id));
        auto dialog = app.event("headless-file-dialog", 30s);
        EXPECT_TRUE(dialog) << app.stderr_text();
        if (!dialog) return {};
        std::string path;
        base::json::write_string(path, repo.native());
        app.send(fmt::format(R"({{"fileDialog":{},"path":{}}})", *dialog->find("payload")->find("dialog")->as_u64(), path));
        auto picked = app.reply(id, 30s);
        const Value* value = picked ? picked->find("value") : nullptr;
        const Value* handle = value ? value->find("repositoryHandleId") : nullptr;
        EXPECT_TRUE(handle) << compact(picked);
        app.close_input();
        EXPECT_EQ(app.wait_exit(30s), 0) << app.stderr_text();
        return handle ? handle->as_string() : std::string();
    }

    // A later session: no custody was set aside, and the handle answers.
    void answers(const support::AppOptions& options, const std::string& handle, const std::string& what) {
        support::HeadlessApp app(options);
        EXPECT_EQ(value_of(app.call(next++, "zorva_native_auth_custody_set_aside_take", "{}", "main", 30s)), "false")
            << what << "\n" << app.stderr_text();
        EXPECT_EQ(value_of(bind(app)), R"({"status":"bound"})") << what;
        EXPECT_EQ(value_of(app.call(next++, "zorva_local_repository_inspect",
                                    R"({"repository_handle_id":")" + handle + "\"}", "main", 30s)),
                  R"({"origin":{"owner":"acme","name":"widget"},"languages":["typescript"]})")
            << what;
        app.close_input();
        EXPECT_EQ(app.wait_exit(30s), 0) << what;
    }

    // A start that must be refused: status 1, the line that says why, and nothing changed
    // but (for a folder that had none) the record of its store, and the data folder's lock,
    // which every start that takes it stamps with its own pid.
    void refused(const support::AppOptions& options, const std::string& said, const std::string& what) {
        auto without_record = [](std::vector<std::string> names) {
            std::erase_if(names, [](const std::string& name) {
                return name.starts_with("state/root-secret-store") || name.starts_with("state/instance.lock");
            });
            return names;
        };
        const auto before = without_record(tree(data()));
        support::HeadlessApp app(options);
        app.close_input();
        EXPECT_EQ(app.wait_exit(30s), 1) << what;
        std::string err = app.stderr_until_closed();
        EXPECT_NE(err.find(said), std::string::npos) << what << "\n" << err;
        EXPECT_EQ(without_record(tree(data())), before) << what;
    }

    std::optional<Value> bind(support::HeadlessApp& app) {
        return app.call(next++, "zorva_local_repository_setup_bind",
                        R"({"request":{"accountRef":"acct-a","deviceRef":"dev-1"}})", "main", 30s);
    }

    std::string installation_id(const std::string& store) const {
        auto backend = store == "file" ? platform::make_file_secret_backend(platform::file_secret_folder(data()))
                                       : platform::make_secret_service_backend(kIdentifier);
        auto bootstrap = storage::new_local_store(std::string(storage::kBootstrapStoreLabel), data() / "state", backend);
        auto identity = storage::ensure_installation_identity(*bootstrap);
        return identity ? identity->installation_id : "<unreadable>";
    }

    support::GitSandbox git;
    fs::path repo;
    Installation install;
    support::TempDir home{"zorva-stores"};
    std::string bus = std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
    int next = 1;
};

constexpr const char* kNeedsKeyring = "this state's root secrets are in the desktop keyring (Secret Service), but this "
                                      "start uses the file store (VORLAN_ZORVA_SECRET_STORE=file)";
constexpr const char* kNeedsFile = "this state's root secrets are in the file store (VORLAN_ZORVA_SECRET_STORE=file), "
                                   "but this start uses the desktop keyring";
constexpr const char* kScriptRefuses = "keeps its root secrets in the desktop keyring: start from the desktop session";

TEST_F(SecretStores, AKeyringFolderIsNeverOpenedWithTheFileStore) {
    const std::string handle = connect(direct("secret-service"));
    ASSERT_FALSE(handle.empty());
    EXPECT_EQ(support::read_file(data() / "state" / "root-secret-store"), "secret-service\n");
    const std::string id = installation_id("secret-service");
    ASSERT_EQ(id.size(), 32u);

    refused(direct("file"), kNeedsKeyring, "the file store by hand");
    refused(by_start_script(false), kScriptRefuses, "the file store by the start script's choice");
    answers(direct("secret-service"), handle, "the keyring again");
    answers(by_start_script(true), handle, "the start script with the session bus");
    EXPECT_EQ(installation_id("secret-service"), id);
    EXPECT_EQ(set_aside(data()), 0u);
    EXPECT_FALSE(fs::exists(platform::file_secret_folder(data())));
}

TEST_F(SecretStores, AFileStoreFolderIsNeverOpenedWithTheKeyring) {
    const std::string handle = connect(direct("file"));
    ASSERT_FALSE(handle.empty());
    EXPECT_EQ(support::read_file(data() / "state" / "root-secret-store"), "file\n");
    const std::string id = installation_id("file");

    refused(direct("secret-service"), kNeedsFile, "the keyring by hand");
    refused(by_start_script(true), kNeedsFile, "the start script with the session bus (the keyring by default)");
    answers(by_start_script(false), handle, "the file store by the start script's choice");
    answers(direct("file"), handle, "the file store again");
    EXPECT_EQ(installation_id("file"), id);
    EXPECT_EQ(set_aside(data()), 0u);
}

TEST_F(SecretStores, AFolderFromBeforeTheRecordIsRecordedWhereItsSecretsAre) {
    // Made with the keyring by a program that kept no record.
    const std::string handle = connect(direct("secret-service"));
    ASSERT_FALSE(handle.empty());
    fs::remove(data() / "state" / "root-secret-store");
    refused(direct("file"), kNeedsKeyring, "the file store, the secrets being in the keyring");
    EXPECT_EQ(support::read_file(data() / "state" / "root-secret-store"), "secret-service\n");
    answers(direct("secret-service"), handle, "the keyring");

    // Neither store holds the secrets any more: as before there were records, the
    // unreadable identity is set aside once and a new one made.
    fs::remove(data() / "state" / "root-secret-store");
    for (const std::string& id : tree(data() / "state"))
        if (id.starts_with("v1_") && id.find('/') == std::string::npos) (void)platform::make_secret_service_backend(kIdentifier)->erase(id);
    support::HeadlessApp app(direct("file"));
    EXPECT_EQ(value_of(app.call(1, "zorva_native_auth_custody_set_aside_take", "{}", "main", 30s)), "true")
        << app.stderr_text();
    app.close_input();
    EXPECT_EQ(app.wait_exit(30s), 0);
    EXPECT_EQ(set_aside(data()), 1u);
    EXPECT_EQ(support::read_file(data() / "state" / "root-secret-store"), "file\n");
}

}  // namespace
