// Repository mappings and discovery on real folders with real git.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "repositories/repository_fixture.hpp"
#include "zorva/base/codec.hpp"
#include "zorva/base/digest.hpp"
#include "zorva/repositories/repository_commands.hpp"

namespace repositories_test {
namespace {

using repositories::ProjectLanguage;
using repositories::RepositoryError;
using repositories::RepositoryOrigin;

void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Stores CONTENT under the handle's key as a mapping record would be stored.
void store_raw_mapping(storage::LocalStore& store, const std::string& handle, const std::string& content) {
    auto record = storage::make_store_record("account", repositories::repository_selection_key(handle),
                                             base::as_bytes(content), 0);
    ASSERT_TRUE(storage::local_store_write(store, record).has_value());
}

std::string mapping_json(const std::string& handle, const fs::path& path, const std::string& account = "acct-a",
                         const std::string& device = "dev-1") {
    return repositories::write_repository_mapping({std::string(repositories::kRepositoryMappingContract), handle, account, device,
                                             path.native()});
}

// ---- handles -------------------------------------------------------------------------------

TEST(RepositoryHandle, MalformedHandlesAreRefusedWithoutAnyStoreRead) {
    RepoFixture f;
    const std::string good = "repo_0123456789abcdef0123456789abcdef";
    struct Case {
        std::string handle;
        bool valid;
    } cases[] = {
        {good, true},
        {good.substr(0, 36), false},                         // 36 characters
        {good + "0", false},                                 // 38 characters
        {"repo_0123456789ABCDEF0123456789abcdef", false},    // upper-case digits
        {"repx_0123456789abcdef0123456789abcdef", false},    // another prefix
        {"repo_0123456789abcdef0123456789abcdeg", false},    // not hex
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.handle);
        EXPECT_EQ(repositories::is_valid_repository_handle(c.handle), c.valid);
        if (c.valid) continue;
        auto loaded = repositories::load_repository_mapping(*f.store, f.account_a, c.handle);
        ASSERT_FALSE(loaded.has_value());
        EXPECT_EQ(repositories::repository_error_code(loaded.error()), "repository_handle_invalid");
    }
    EXPECT_EQ(f.backend->calls.load(), 0) << "the store was opened for a malformed handle";

    // A well-formed handle that was never stored reads the store and is custody_unavailable.
    auto missing = repositories::load_repository_mapping(*f.store, f.account_a, good);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), RepositoryError::CustodyUnavailable);
    EXPECT_GT(f.backend->calls.load(), 0);
}

TEST(RepositoryHandle, ErrorCodesAreNumberedInOrder) {
    const char* expected[] = {"repository_setup_context_unestablished", "repository_setup_context_changed",
                              "repository_selection_invalid",           "repository_selection_not_git",
                              "repository_handle_invalid",              "repository_context_mismatch",
                              "repository_mapping_corrupt",             "repository_picker_unavailable",
                              "repository_custody_unavailable",         "repository_managed_identity_unavailable"};
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(repositories::repository_error_code(static_cast<RepositoryError>(i)), expected[i]);
}

// ---- saving and loading ---------------------------------------------------------------------

TEST(RepositoryMapping, SavedRecordHasItsExactFormAndLoadsBack) {
    RepoFixture f;
    fs::path repo = f.checkout("widget");
    auto picked = repositories::save_repository_mapping(*f.store, f.account_a, repo, *f.clock);
    ASSERT_TRUE(picked.has_value());
    EXPECT_TRUE(repositories::is_valid_repository_handle(picked->repositoryHandleId));
    EXPECT_EQ(picked->label, "widget");
    EXPECT_EQ(picked->origin, (RepositoryOrigin{"acme", "widget"}));

    std::string key = "repository-selection:" + picked->repositoryHandleId;
    EXPECT_EQ(key.size(), 58u);
    auto record = storage::local_store_read(*f.store, "account", key);
    ASSERT_TRUE(record.has_value());
    fs::path canonical = fs::canonical(repo);
    std::string expected = R"({"contractVersion":"zorva-local.repository-mapping.v1","repositoryHandleId":")" +
                           picked->repositoryHandleId +
                           R"(","accountRef":"acct-a","deviceRef":"dev-1","canonicalPath":")" + canonical.native() +
                           R"("})";
    EXPECT_EQ(record->ciphertextBase64, base::base64_encode_padded(base::as_bytes(expected)));
    EXPECT_EQ(record->contentHash, base::digest_text(base::sha256(expected)));
    EXPECT_EQ(record->revision, 0u);
    EXPECT_EQ(record->updatedAt, "2025-01-01T00:00:00.000Z");

    auto loaded = repositories::load_repository_mapping(*f.store, f.account_a, picked->repositoryHandleId);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, canonical);
}

TEST(RepositoryMapping, PickingOneFolderTwiceGivesTwoHandlesToTheSamePath) {
    RepoFixture f;
    fs::path repo = f.checkout("widget");
    auto first = repositories::save_repository_mapping(*f.store, f.account_a, repo);
    auto second = repositories::save_repository_mapping(*f.store, f.account_a, repo);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->repositoryHandleId, second->repositoryHandleId);
    EXPECT_EQ(repositories::load_repository_mapping(*f.store, f.account_a, first->repositoryHandleId).value(),
              repositories::load_repository_mapping(*f.store, f.account_a, second->repositoryHandleId).value());
}

TEST(RepositoryMapping, AnotherAccountOrDeviceGetsAMismatch) {
    RepoFixture f;
    auto picked = repositories::save_repository_mapping(*f.store, f.account_a, f.checkout("widget"));
    ASSERT_TRUE(picked.has_value());
    for (const broker::RepositorySetupContext& other :
         {f.account_b, broker::RepositorySetupContext{"acct-a", "dev-2"}, broker::RepositorySetupContext{"acct-A", "dev-1"}}) {
        auto loaded = repositories::load_repository_mapping(*f.store, other, picked->repositoryHandleId);
        ASSERT_FALSE(loaded.has_value());
        EXPECT_EQ(loaded.error(), RepositoryError::ContextMismatch);
    }
    // The two-context form refuses disagreeing contexts before it looks at the handle.
    auto asked = repositories::load_repository_mapping(*f.store, f.account_a, f.account_b, "not-a-handle");
    EXPECT_EQ(asked.error(), RepositoryError::ContextMismatch);
}

TEST(RepositoryMapping, StoredRecordsThatCannotBeTrusted) {
    RepoFixture f;
    fs::path repo = fs::canonical(f.checkout("widget"));
    const std::string handle = "repo_00000000000000000000000000000001";
    std::string good = mapping_json(handle, repo);
    struct Case {
        const char* name;
        std::string content;
        std::optional<RepositoryError> error;  // none: loads
    } cases[] = {
        {"exact", good, std::nullopt},
        {"array of five", R"(["zorva-local.repository-mapping.v1",")" + handle + R"(","acct-a","dev-1",")" + repo.native() + R"("])",
         std::nullopt},
        {"array of four", R"(["zorva-local.repository-mapping.v1",")" + handle + R"(","acct-a","dev-1"])",
         RepositoryError::MappingCorrupt},
        {"sixth key", good.substr(0, good.size() - 1) + R"(,"extra":"x"})", RepositoryError::MappingCorrupt},
        {"no canonicalPath",
         R"({"contractVersion":"zorva-local.repository-mapping.v1","repositoryHandleId":")" + handle +
             R"(","accountRef":"acct-a","deviceRef":"dev-1"})",
         RepositoryError::MappingCorrupt},
        {"repeated key", good.substr(0, good.size() - 1) + R"(,"deviceRef":"dev-1"})", RepositoryError::MappingCorrupt},
        {"number", R"({"contractVersion":"zorva-local.repository-mapping.v1","repositoryHandleId":")" + handle +
                       R"(","accountRef":"acct-a","deviceRef":1,"canonicalPath":"/"})",
         RepositoryError::MappingCorrupt},
        {"not JSON", "not json", RepositoryError::MappingCorrupt},
        {"other contract",
         repositories::write_repository_mapping({"zorva-local.repository-mapping.v2", handle, "acct-a", "dev-1", repo.native()}),
         RepositoryError::ContextMismatch},
        {"other handle", mapping_json("repo_00000000000000000000000000000002", repo), RepositoryError::ContextMismatch},
        {"path spelled differently", mapping_json(handle, repo.native() + "/./"), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store_raw_mapping(*f.store, handle, c.content);
        auto loaded = repositories::load_repository_mapping(*f.store, f.account_a, handle);
        if (c.error) {
            ASSERT_FALSE(loaded.has_value());
            EXPECT_EQ(loaded.error(), *c.error);
        } else {
            ASSERT_TRUE(loaded.has_value()) << repositories::repository_error_code(loaded.error());
            EXPECT_EQ(*loaded, repo);
        }
        ASSERT_TRUE(storage::local_store_remove(*f.store, "account", repositories::repository_selection_key(handle)));
    }
}

TEST(RepositoryMapping, AFolderThatChangedAfterThePickIsDetected) {
    RepoFixture f;
    fs::path repo = f.checkout("widget");
    fs::path other = f.checkout("other");
    auto picked = repositories::save_repository_mapping(*f.store, f.account_a, repo);
    ASSERT_TRUE(picked.has_value());
    auto load = [&] { return repositories::load_repository_mapping(*f.store, f.account_a, picked->repositoryHandleId); };

    fs::rename(repo / ".git", repo / "git-moved");
    EXPECT_EQ(load().error(), RepositoryError::SelectionNotGit);
    fs::rename(repo / "git-moved", repo / ".git");
    ASSERT_TRUE(load().has_value());

    fs::rename(repo, repo.parent_path() / "widget-moved");
    EXPECT_EQ(load().error(), RepositoryError::SelectionInvalid);

    // A link in its place leads to another checkout: another canonical path.
    fs::create_directory_symlink(other, repo);
    EXPECT_EQ(load().error(), RepositoryError::MappingCorrupt);
    fs::remove(repo);

    // The name changed in letter case only: a different path on this platform.
    fs::rename(repo.parent_path() / "widget-moved", repo.parent_path() / "Widget");
    EXPECT_EQ(load().error(), RepositoryError::SelectionInvalid);
}

TEST(RepositoryMapping, StoreFailuresAreCustodyUnavailable) {
    RepoFixture f;
    fs::path repo = f.checkout("widget");
    // A state folder that is a file: the store cannot open.
    support::TempDir broken_dir("zorva-repos-broken");
    write_file(broken_dir.path() / "state", "not a folder");
    auto broken = storage::new_local_store("install-test", broken_dir.path() / "state", f.backend);
    auto saved = repositories::save_repository_mapping(*broken, f.account_a, repo);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), RepositoryError::CustodyUnavailable);
    // A folder that fails its check is refused before the store is touched.
    auto not_git = repositories::save_repository_mapping(*broken, f.account_a, f.dir.path());
    EXPECT_EQ(not_git.error(), RepositoryError::SelectionNotGit);
}

// ---- folder check and labels ----------------------------------------------------------------

TEST(RepositoryFolder, CheckTable) {
    RepoFixture f;
    fs::path repo = f.checkout("widget");
    fs::path plain = f.dir.path() / "plain";
    fs::create_directories(plain);
    fs::path file = f.dir.path() / "file.txt";
    write_file(file, "x");
    fs::path linked_git = f.dir.path() / "linked-git";
    fs::create_directories(linked_git);
    fs::create_directory_symlink(repo / ".git", linked_git / ".git");
    fs::path pointer_git = f.dir.path() / "pointer-git";
    write_file(pointer_git / ".git", "gitdir: " + (repo / ".git").native() + "\n");
    fs::path link_to_repo = f.dir.path() / "link-to-repo";
    fs::create_directory_symlink(repo, link_to_repo);
    fs::path bad_name = f.dir.path() / std::string("bad\xff");
    fs::create_directories(bad_name);
    write_file(bad_name / ".git", "gitdir: x");

    struct Case {
        fs::path path;
        std::optional<RepositoryError> error;
    } cases[] = {
        {repo, std::nullopt},
        {link_to_repo, std::nullopt},  // resolved to the checkout itself
        {pointer_git, std::nullopt},   // a ".git" file (linked worktree or submodule)
        {plain, RepositoryError::SelectionNotGit},
        {linked_git, RepositoryError::SelectionNotGit},
        {file, RepositoryError::SelectionInvalid},
        {f.dir.path() / "missing", RepositoryError::SelectionInvalid},
        {bad_name, RepositoryError::SelectionInvalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.native());
        auto checked = repositories::check_repository_folder(c.path);
        if (c.error) {
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error(), *c.error);
        } else {
            ASSERT_TRUE(checked.has_value());
            EXPECT_EQ(checked->canonicalPath, fs::canonical(c.path));
        }
    }
    EXPECT_EQ(repositories::check_repository_folder(link_to_repo)->canonicalPath, fs::canonical(repo));
}

TEST(RepositoryFolder, LabelRules) {
    RepoFixture f;
    struct Case {
        std::string name;
        std::string label;
    } cases[] = {
        {"widget", "widget"},
        {"wid\tget", "widget"},
        {"   ", "Local repository"},
        {std::string(200, 'a'), std::string(96, 'a')},
        {" padded ", " padded "},           // white space at the ends is kept
        {"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},
        {"\x7f\xc2\x80\t", "Local repository"},  // nothing left but control characters
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path folder = f.dir.path() / c.name;
        fs::create_directories(folder / ".git");
        auto checked = repositories::check_repository_folder(folder);
        ASSERT_TRUE(checked.has_value());
        EXPECT_EQ(checked->label, c.label);
    }
    EXPECT_EQ(repositories::repository_label("/"), "Local repository");
}

// ---- origin ---------------------------------------------------------------------------------

TEST(RepositoryOrigin, UrlForms) {
    const std::optional<RepositoryOrigin> widget = RepositoryOrigin{"acme", "widget"};
    struct Case {
        std::string url;
        std::optional<RepositoryOrigin> origin;
    } cases[] = {
        {"git@github.com:acme/widget.git", widget},
        {"git@github.com:acme/widget", widget},
        {"git@github.com:acme/widget/", widget},
        {"git@GitHub.com:acme/widget.git", std::nullopt},  // the scp-like form is exact
        {"ssh://git@github.com/acme/widget.git", widget},
        {"ssh://GIT@GITHUB.COM/acme/widget", widget},
        {"ssh://git@github.com:22/acme/widget", std::nullopt},
        {"ssh://github.com/acme/widget", std::nullopt},
        {"https://github.com/acme/widget.git", widget},
        {"https://user:token@GitHub.COM/acme/widget/", widget},
        {"https://a@b@github.com/acme/widget", widget},  // up to the last "@" is dropped
        {"https://github.com:443/acme/widget", std::nullopt},
        {"https://gitlab.com/acme/widget", std::nullopt},
        {"https://github.com.evil.example/acme/widget", std::nullopt},
        {"HTTPS://github.com/acme/widget", std::nullopt},
        {"http://github.com/acme/widget", std::nullopt},
        {"https://github.com", std::nullopt},
        {"https://github.com/acme/widget/tree", std::nullopt},
        {"https://github.com/acme/..", std::nullopt},
        {"https://github.com/./widget", std::nullopt},
        {"https://github.com/acme/", std::nullopt},
        {"https://github.com/acme/.git", std::nullopt},
        {"https://github.com/acme/widget.git/", widget},
        {"https://github.com/acme/widget.GIT", RepositoryOrigin{"acme", "widget.GIT"}},
        {"https://github.com/acme/wid get", std::nullopt},
        {"https://github.com/acme/wid\xc2\xa0get", std::nullopt},  // no-break space
        {"  https://github.com/acme/widget  ", widget},
        {"https://github.com/" + std::string(101, 'o') + "/widget", std::nullopt},
        {"https://github.com/" + std::string(100, 'o') + "/widget", RepositoryOrigin{std::string(100, 'o'), "widget"}},
        {"https://github.com/acme/w.i-d_g3t", RepositoryOrigin{"acme", "w.i-d_g3t"}},
        {"https://github.com/ac+me/widget", std::nullopt},
        {"/srv/git/widget.git", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(repositories::parse_github_remote_url(c.url), c.origin);
    }
}

TEST(RepositoryOrigin, ConfigSections) {
    struct Case {
        const char* name;
        std::string config;
        std::optional<std::string> url;
    } cases[] = {
        {"plain", "[remote \"origin\"]\n\turl = git@github.com:acme/widget.git\n", "git@github.com:acme/widget.git"},
        {"capital Origin", "[Remote \"Origin\"]\nurl=u1\n", "u1"},
        {"CRLF and comments", "# c\r\n; d\r\n[remote \"origin\"]\r\n  URL = u1 \r\n", "u1"},
        {"upstream closes", "[remote \"origin\"]\nfetch = x\n[remote \"upstream\"]\nurl = u2\n", std::nullopt},
        {"origin after upstream", "[remote \"upstream\"]\nurl = u2\n[remote \"origin\"]\nurl = u1\n", "u1"},
        {"second url", "[remote \"origin\"]\nurl = u1\nurl = u2\n", std::nullopt},
        {"second url after reopen", "[remote \"origin\"]\nurl = u1\n[core]\n[remote \"origin\"]\nurl = u2\n", std::nullopt},
        {"empty url", "[remote \"origin\"]\nurl =\n", std::nullopt},
        {"no origin", "[core]\n\tbare = false\n", std::nullopt},
        {"pushurl is not url", "[remote \"origin\"]\npushurl = u3\n", std::nullopt},
        {"spaces in header", "[  remote \"origin\"  ]\nurl = u1\n", "u1"},
        {"two spaces between", "[remote  \"origin\"]\nurl = u1\n", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(repositories::find_origin_url(c.config), c.url);
    }
}

TEST(RepositoryOrigin, LinkedWorktreeResolvesToTheMainRepository) {
    RepoFixture f;
    fs::path repo = f.checkout("widget", "https://github.com/acme/widget.git");
    fs::path tree = f.git.root() / "widget-tree";
    f.git.git_ok(repo, {"worktree", "add", "-q", "-b", "side", tree.native()});
    std::string pointer = support::read_file(tree / ".git");
    ASSERT_TRUE(pointer.starts_with("gitdir: ")) << pointer;

    EXPECT_EQ(repositories::repository_origin_of_folder(tree).value(), (RepositoryOrigin{"acme", "widget"}));

    // The same with a relative "gitdir:" line.
    fs::path relative = fs::relative(repo / ".git" / "worktrees" / "widget-tree", tree);
    write_file(tree / ".git", "gitdir: " + relative.native() + "\n");
    EXPECT_EQ(repositories::read_repository_origin(tree).value(), (RepositoryOrigin{"acme", "widget"}));

    // A "commondir" that is a link is not read: no origin.
    fs::path commondir = repo / ".git" / "worktrees" / "widget-tree" / "commondir";
    std::string common = support::read_file(commondir);
    write_file(f.dir.path() / "commondir-target", common);
    fs::remove(commondir);
    fs::create_symlink(f.dir.path() / "commondir-target", commondir);
    EXPECT_EQ(repositories::read_repository_origin(tree).error(), RepositoryError::ManagedIdentityUnavailable);
}

TEST(RepositoryOrigin, FileBoundsAndLinks) {
    RepoFixture f;
    fs::path repo = f.checkout("widget");
    ASSERT_TRUE(repositories::read_repository_origin(repo).has_value());

    // ".git" pointer files: 4096 bytes are read, 4097 are not.
    fs::path pointer = f.dir.path() / "pointer";
    std::string line = "gitdir: " + (repo / ".git").native();
    write_file(pointer / ".git", line + std::string(4096 - line.size(), ' '));
    EXPECT_TRUE(repositories::read_repository_origin(pointer).has_value());
    write_file(pointer / ".git", line + std::string(4097 - line.size(), ' '));
    EXPECT_FALSE(repositories::read_repository_origin(pointer).has_value());
    write_file(pointer / ".git", "gitdir:");
    EXPECT_FALSE(repositories::read_repository_origin(pointer).has_value());
    write_file(pointer / ".git", "gitdir: /no/such/folder");
    EXPECT_FALSE(repositories::read_repository_origin(pointer).has_value());
    write_file(pointer / ".git", "GITDIR: " + (repo / ".git").native());
    EXPECT_FALSE(repositories::read_repository_origin(pointer).has_value());

    // A config of 1,048,577 bytes is not read; 1,048,576 is.
    fs::path config = repo / ".git" / "config";
    std::string text = support::read_file(config);
    write_file(config, text + "#" + std::string(1'048'576 - text.size() - 2, 'x') + "\n");
    EXPECT_TRUE(repositories::read_repository_origin(repo).has_value());
    write_file(config, text + "#" + std::string(1'048'577 - text.size() - 2, 'x') + "\n");
    EXPECT_FALSE(repositories::read_repository_origin(repo).has_value());

    // A config that is a link, or a FIFO, is not read (and the FIFO does not block us).
    write_file(f.dir.path() / "config-target", text);
    fs::remove(config);
    fs::create_symlink(f.dir.path() / "config-target", config);
    EXPECT_FALSE(repositories::read_repository_origin(repo).has_value());
    fs::remove(config);
    ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
    EXPECT_FALSE(repositories::read_repository_origin(repo).has_value());
}

// ---- project kinds --------------------------------------------------------------------------

TEST(RepositoryLanguages, DetectionTable) {
    RepoFixture f;
    const std::string ts_deps = R"({"dependencies":{"typescript":"^5"}})";
    const std::string ts_dev = R"({"devDependencies":{"typescript":"^5"}})";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;  // "dir:" prefix makes a folder
        std::vector<ProjectLanguage> languages;
    } cases[] = {
        {"none", {}, {}},
        {"both", {{"tsconfig.json", "{}"}, {"Cargo.toml", "[package]"}}, {ProjectLanguage::TypeScript, ProjectLanguage::Rust}},
        {"dev dependency only", {{"package.json", ts_dev}}, {ProjectLanguage::TypeScript}},
        {"dependency", {{"package.json", ts_deps}}, {ProjectLanguage::TypeScript}},
        {"other dependency", {{"package.json", R"({"dependencies":{"react":"1"}})"}}, {}},
        {"dependencies not an object", {{"package.json", R"({"dependencies":["typescript"]})"}}, {}},
        {"nested typescript", {{"package.json", R"({"dependencies":{"x":{"typescript":"1"}}})"}}, {}},
        {"unparsable package.json", {{"package.json", "{"}}, {}},
        {"tsconfig folder falls back", {{"dir:tsconfig.json", ""}, {"package.json", ts_dev}}, {ProjectLanguage::TypeScript}},
        {"tsconfig folder alone", {{"dir:tsconfig.json", ""}}, {}},
        {"Cargo.toml folder", {{"dir:Cargo.toml", ""}}, {}},
        {"oversized package.json",
         {{"package.json", ts_deps.substr(0, ts_deps.size() - 1) + std::string(1'048'576, ' ') + "}"}}, {}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path repo = f.dir.path() / ("kinds-" + std::to_string(n++));
        fs::create_directories(repo / ".git");
        for (const auto& [name, content] : c.files) {
            if (name.starts_with("dir:")) fs::create_directories(repo / name.substr(4));
            else write_file(repo / name, content);
        }
        EXPECT_EQ(repositories::detect_project_languages(repo).languages, c.languages);
    }
}

TEST(RepositoryLanguages, LinkedPackageJsonIsNotReadButLinkedMarkersCount) {
    RepoFixture f;
    fs::path repo = f.dir.path() / "linked";
    fs::create_directories(repo / ".git");
    write_file(f.dir.path() / "elsewhere" / "package.json", R"({"dependencies":{"typescript":"5"}})");
    fs::create_symlink(f.dir.path() / "elsewhere" / "package.json", repo / "package.json");
    EXPECT_TRUE(repositories::detect_project_languages(repo).languages.empty());
    // tsconfig.json and Cargo.toml count when, following links, they are not folders.
    write_file(f.dir.path() / "elsewhere" / "Cargo.toml", "");
    fs::create_symlink(f.dir.path() / "elsewhere" / "Cargo.toml", repo / "Cargo.toml");
    EXPECT_EQ(repositories::detect_project_languages(repo).languages, std::vector{ProjectLanguage::Rust});
}

TEST(RepositoryLanguages, InspectionJson) {
    repositories::RepositoryInspection none;
    base::json::Writer w;
    write_json(w, none);
    EXPECT_EQ(w.text(), R"({"origin":null,"languages":[]})");
    repositories::RepositoryInspection both{{ProjectLanguage::TypeScript, ProjectLanguage::Rust}, RepositoryOrigin{"acme", "widget"}};
    base::json::Writer w2;
    write_json(w2, both);
    EXPECT_EQ(w2.text(), R"({"origin":{"owner":"acme","name":"widget"},"languages":["typescript","rust"]})");
}

}  // namespace
}  // namespace repositories_test
