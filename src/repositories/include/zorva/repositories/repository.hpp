#pragma once
// Connected repositories: a picked folder gets an opaque handle ("repo_" + 32 hex digits)
// whose mapping to the folder is a record of the account namespace, owned by one account
// and device. Every use goes through load_repository_mapping, which re-checks the folder on
// disk, so a handle stops working once its folder moves, becomes a link elsewhere or stops
// being a checkout.
//
//   auto picked = TRY(repositories::save_repository_mapping(store, context, "/home/me/widget"));
//   auto path = TRY(repositories::load_repository_mapping(store, context, picked.repositoryHandleId));
//   auto inspection = repositories::detect_project_languages(path);   // kinds and GitHub origin
//
// Discovery never runs git: it reads git's own pointer and config files, each a regular
// file (never through a link) below a small size bound.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorva/base/clock.hpp"
#include "zorva/base/json.hpp"
#include "zorva/base/result.hpp"
#include "zorva/broker/state.hpp"
#include "zorva/storage/local_store.hpp"

namespace repositories {

// Numbered as other subsystems know them (0 to 9).
enum class RepositoryError : uint8_t {
    SetupContextUnestablished = 0,
    SetupContextChanged = 1,
    SelectionInvalid = 2,
    SelectionNotGit = 3,
    HandleInvalid = 4,
    ContextMismatch = 5,
    MappingCorrupt = 6,
    PickerUnavailable = 7,
    CustodyUnavailable = 8,
    ManagedIdentityUnavailable = 9,
};

// "repository_setup_context_unestablished", ...
[[nodiscard]] std::string_view repository_error_code(RepositoryError error);

inline constexpr std::string_view kRepositoryMappingContract = "zorva-local.repository-mapping.v1";
inline constexpr std::string_view kRepositorySelectionKeyPrefix = "repository-selection:";
inline constexpr std::string_view kRepositoryNamespace = "account";
inline constexpr std::string_view kDefaultRepositoryLabel = "Local repository";
inline constexpr std::string_view kGitHubHost = "github.com";
inline constexpr size_t kRepositoryLabelChars = 96;
inline constexpr size_t kPointerFileLimit = 4096;        // ".git" and "commondir"
inline constexpr size_t kConfigFileLimit = 1'048'576;    // git's "config", "package.json"

// ---- handles and the stored mapping -----------------------------------------------------

// Exactly "repo_" and 32 characters of 0-9a-f (37 bytes).
[[nodiscard]] bool is_valid_repository_handle(std::string_view text);
// A new handle from 16 bytes of the system random generator.
[[nodiscard]] base::Result<std::string> mint_repository_handle();
// "repository-selection:" + handle.
[[nodiscard]] std::string repository_selection_key(std::string_view handle);

struct RepositorySelectionMapping {
    std::string contractVersion;
    std::string repositoryHandleId;
    std::string accountRef;
    std::string deviceRef;
    std::string canonicalPath;
    bool operator==(const RepositorySelectionMapping&) const = default;
};
// Compact, in field order.
[[nodiscard]] std::string write_repository_mapping(const RepositorySelectionMapping& mapping);
// Exactly the five string members, each once (or the array of five strings).
[[nodiscard]] base::Result<RepositorySelectionMapping, std::string> parse_repository_mapping(std::string_view json);

// ---- discovery ---------------------------------------------------------------------------

struct RepositoryOrigin {
    std::string owner;
    std::string name;
    bool operator==(const RepositoryOrigin&) const = default;
};
void write_json(base::json::Writer& w, const RepositoryOrigin& origin);

enum class ProjectLanguage : uint8_t { TypeScript, Rust };
[[nodiscard]] std::string_view project_language_name(ProjectLanguage language);  // "typescript", "rust"

struct RepositoryInspection {
    std::vector<ProjectLanguage> languages;  // typescript before rust, each at most once
    std::optional<RepositoryOrigin> origin;
    bool operator==(const RepositoryInspection&) const = default;
};
// {"origin": {...} or null, "languages": [...]}: also the inspect command's reply.
void write_json(base::json::Writer& w, const RepositoryInspection& inspection);

struct CheckedRepositoryFolder {
    std::filesystem::path canonicalPath;
    std::string label;
};

// Canonicalises, requires a folder holding a ".git" entry that is not a link, and a
// canonical path that is non-empty UTF-8; gives it with its display label.
// repository_selection_invalid or repository_selection_not_git.
[[nodiscard]] base::Result<CheckedRepositoryFolder, RepositoryError> check_repository_folder(
    const std::filesystem::path& folder);
// The label of a canonical path: its last component without control characters, cut to
// 96 characters; "Local repository" when that leaves nothing but white space.
[[nodiscard]] std::string repository_label(const std::filesystem::path& canonical);

// A regular file (not a link, not a folder) of at most LIMIT bytes, read whole.
[[nodiscard]] base::Result<std::string, RepositoryError> read_small_regular_file(const std::filesystem::path& path,
                                                                                 size_t limit);
// The first "url" of the section [remote "origin"] of a git config text, or nothing (no
// such url, an empty one, or a second one).
[[nodiscard]] std::optional<std::string> find_origin_url(std::string_view config);
// Owner and name of a GitHub remote URL in one of its three forms (scp-like, ssh://,
// https://), or nothing.
[[nodiscard]] std::optional<RepositoryOrigin> parse_github_remote_url(std::string_view url);
// 1 to 100 of A-Z a-z 0-9 - . _, and neither "." nor "..".
[[nodiscard]] bool is_valid_origin_part(std::string_view part);

// The GitHub origin of a checkout, from its git directory's (or, for a linked worktree,
// the common directory's) config. repository_managed_identity_unavailable on any failure.
[[nodiscard]] base::Result<RepositoryOrigin, RepositoryError> read_repository_origin(
    const std::filesystem::path& checkout);
// check_repository_folder, then read_repository_origin on the canonical path: the managed
// identity of a repository folder for plan worktrees and defect resolution.
[[nodiscard]] base::Result<RepositoryOrigin, RepositoryError> repository_origin_of_folder(
    const std::filesystem::path& folder);
// Project kinds and origin of a canonical checkout path. Never fails.
[[nodiscard]] RepositoryInspection detect_project_languages(const std::filesystem::path& checkout);

// Component by component, exact bytes; repeated separators and "." do not count.
[[nodiscard]] bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b);

// ---- saving and loading ------------------------------------------------------------------

struct PickedRepository {
    std::string repositoryHandleId;
    std::string label;
    std::vector<ProjectLanguage> languages;
    std::optional<RepositoryOrigin> origin;
};

// Checks the folder, mints a handle and stores the mapping under IDENTITY (the bound
// repository-setup context); nothing is stored on failure.
[[nodiscard]] base::Result<PickedRepository, RepositoryError> save_repository_mapping(
    storage::LocalStore& store, const broker::RepositorySetupContext& identity, const std::filesystem::path& folder,
    const base::Clock& clock = base::SystemClock::instance());

// The handle's folder, re-checked now: the canonical path computed afresh. A malformed
// handle is refused before the store is read.
[[nodiscard]] base::Result<std::filesystem::path, RepositoryError> load_repository_mapping(
    storage::LocalStore& store, const broker::RepositorySetupContext& identity, std::string_view handle);
// For callers that hold the context they asked under and the one now bound: the two must
// agree (repository_context_mismatch) before anything else is checked.
[[nodiscard]] base::Result<std::filesystem::path, RepositoryError> load_repository_mapping(
    storage::LocalStore& store, const broker::RepositorySetupContext& asking, const broker::RepositorySetupContext& expected,
    std::string_view handle);

// The same from a locked state: its repository-setup context and its record store (a
// state holding a stand-in store answers repository_custody_unavailable).
[[nodiscard]] base::Result<std::filesystem::path, std::string> load_repository_mapping_locked(
    broker::BrokerRuntimeState& state, std::string_view handle);

// Locks the state, requires the repository-setup context and loads the handle's folder;
// the lock is released before it returns. Errors are identifier texts.
[[nodiscard]] base::Result<std::filesystem::path, std::string> resolve_repository_checkout(broker::BrokerStateMutex& state,
                                                                                          std::string_view handle);

}  // namespace repositories
