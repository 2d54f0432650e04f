/*
 * Turns a chosen folder into a stored mapping under a random handle, and turns such a handle back
 * into a checked path. Saving checks the folder, writes a record that ties the canonical path to
 * an account and a device, and then inspects the checkout for its origin and languages. Loading
 * reads the record, compares its identity with the caller's, and repeats the folder check, because
 * the disk may have changed since. The origin comes from reading git's own files: the ".git" entry
 * leads to the git directory, that to the common directory, and that to the config.
 */
#include "zorva/repositories/repository.hpp"

#include <sys/stat.h>

#include <array>
#include <limits>
#include <system_error>

#include "zorva/base/codec.hpp"
#include "zorva/base/files.hpp"
#include "zorva/base/json_record.hpp"
#include "zorva/base/random.hpp"
#include "zorva/base/text.hpp"
#include "zorva/base/validators.hpp"
#include "zorva/broker/record_store.hpp"

namespace repositories {
namespace fs = std::filesystem;

// The enumerator's value is the index into the table, so the codes must stay in the order of
// RepositoryError. A new error needs its code at the same position and a larger array.
std::string_view repository_error_code(RepositoryError error) {
    static constexpr std::array<std::string_view, 10> kCodes = {
        "repository_setup_context_unestablished",
        "repository_setup_context_changed",
        "repository_selection_invalid",
        "repository_selection_not_git",
        "repository_handle_invalid",
        "repository_context_mismatch",
        "repository_mapping_corrupt",
        "repository_picker_unavailable",
        "repository_custody_unavailable",
        "repository_managed_identity_unavailable",
    };
    return kCodes[static_cast<size_t>(error)];
}

// ---- handles and records -------------------------------------------------------------------

bool is_valid_repository_handle(std::string_view text) {
    // 37 is the five characters of "repo_" plus 32 more. The exact length keeps shorter or longer
    // ids out of the store key.
    return text.size() == 37 && base::is_prefixed_hex_id(text, "repo_");
}

base::Result<std::string> mint_repository_handle() { return base::random_hex_id("repo_"); }

std::string repository_selection_key(std::string_view handle) {
    return std::string(kRepositorySelectionKeyPrefix) + std::string(handle);
}

namespace json = base::json;

// The pointer is unnamed and serves just to select the overload for this type. The same field
// table drives both write_repository_mapping and parse_repository_mapping, so renaming a field
// here makes records already stored unreadable.
constexpr auto json_record(const RepositorySelectionMapping*) {
    using R = RepositorySelectionMapping;
    return json::record<R>("struct RepositorySelectionMapping", json::field("contractVersion", &R::contractVersion),
                           json::field("repositoryHandleId", &R::repositoryHandleId),
                           json::field("accountRef", &R::accountRef), json::field("deviceRef", &R::deviceRef),
                           json::field("canonicalPath", &R::canonicalPath));
}

std::string write_repository_mapping(const RepositorySelectionMapping& m) { return json::to_json(m); }

base::Result<RepositorySelectionMapping, std::string> parse_repository_mapping(std::string_view text) {
    return json::parse_as<RepositorySelectionMapping>(text);
}

// ---- writers -------------------------------------------------------------------------------

constexpr std::array<std::string_view, 2> kLanguageNames = {"typescript", "rust"};

constexpr auto json_record(const RepositoryOrigin*) {
    return json::record<RepositoryOrigin>("struct RepositoryOrigin", json::field("owner", &RepositoryOrigin::owner),
                                          json::field("name", &RepositoryOrigin::name));
}

constexpr auto json_record(const RepositoryInspection*) {
    using R = RepositoryInspection;
    return json::record<R>("struct RepositoryInspection", json::field("origin", &R::origin),
                           json::field("languages", &R::languages, json::words(kLanguageNames)));
}

void write_json(json::Writer& w, const RepositoryOrigin& origin) { json::write_record(w, origin); }

// The enumerator's value indexes kLanguageNames, which the JSON record for RepositoryInspection
// uses too. The names must therefore keep the order of ProjectLanguage.
std::string_view project_language_name(ProjectLanguage language) {
    return kLanguageNames[static_cast<size_t>(language)];
}

void write_json(json::Writer& w, const RepositoryInspection& inspection) { json::write_record(w, inspection); }

// ---- folder checks -------------------------------------------------------------------------

namespace {

// Resolves links and dot segments against the disk, so the path must exist. The error_code
// overload turns a missing or unreadable path into a result instead of an exception.
base::Result<fs::path, std::error_code> canonical_path(const fs::path& path) {
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (ec) return base::fail(ec);
    return canonical;
}

// Uses stat, so a link to a directory counts as one. A path that cannot be queried counts as no
// directory.
bool is_directory_following_links(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The entry's own metadata (a link is not followed), or nothing when it cannot be read.
std::optional<struct stat> entry_metadata(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return st;
}

// An absolute name stands alone; a relative one is taken from base_dir, not from the process's
// working directory. With base "/src/a", the text "../main/.git" gives "/src/a/../main/.git",
// which the caller then makes canonical.
fs::path resolve_against(const fs::path& base_dir, std::string_view text) {
    fs::path named{std::string(text)};
    return named.is_absolute() ? named : base_dir / named;
}

// A canonical directory named by a pointer file's text, or nothing.
std::optional<fs::path> pointed_directory(const fs::path& base_dir, std::string_view text) {
    auto canonical = canonical_path(resolve_against(base_dir, text));
    if (!canonical || !is_directory_following_links(*canonical)) return std::nullopt;
    return *canonical;
}

}  // namespace

// Falls back to the default label in three cases: the path has no last component (as for "/"), the
// name is not valid UTF-8, or nothing but white space is left after sanitizing. The last test
// comes after sanitizing because that step can change the text.
std::string repository_label(const fs::path& canonical) {
    std::string last = canonical.filename().string();
    if (last.empty() || !base::is_valid_utf8(last)) return std::string(kDefaultRepositoryLabel);
    std::string label = base::sanitize_display_text(last, kRepositoryLabelChars);
    if (base::trim_white_space(label).empty()) return std::string(kDefaultRepositoryLabel);
    return label;
}

// The folder is made canonical first, so the later checks and the stored path all concern the real
// directory and not a link to it. Loading a mapping calls this again, which means a rule added
// here also applies to mappings saved earlier.
base::Result<CheckedRepositoryFolder, RepositoryError> check_repository_folder(const fs::path& folder) {
    auto canonical = canonical_path(folder);
    if (!canonical) return base::fail(RepositoryError::SelectionInvalid);
    if (!is_directory_following_links(*canonical)) return base::fail(RepositoryError::SelectionInvalid);
    // The ".git" entry may be a directory or a file, since a linked worktree has a file there. A
    // link is refused, and the contents are not examined at this point.
    auto git_entry = entry_metadata(*canonical / ".git");
    if (!git_entry || S_ISLNK(git_entry->st_mode)) return base::fail(RepositoryError::SelectionNotGit);
    // The path is later written into a JSON record as text, so a name that is not valid UTF-8 is
    // refused here instead of being stored.
    const std::string& text = canonical->native();
    if (text.empty() || !base::is_valid_utf8(text)) return base::fail(RepositoryError::SelectionInvalid);
    return CheckedRepositoryFolder{*canonical, repository_label(*canonical)};
}

// A file of exactly limit bytes passes the size test and one byte more fails. A missing file, a
// directory, a link and a failed read all give the same error, so callers cannot tell them apart.
base::Result<std::string, RepositoryError> read_small_regular_file(const fs::path& path, size_t limit) {
    auto st = entry_metadata(path);
    if (!st || S_ISDIR(st->st_mode) || S_ISLNK(st->st_mode) || static_cast<uint64_t>(st->st_size) > limit)
        return base::fail(RepositoryError::ManagedIdentityUnavailable);
    // The open refuses a link and anything but a regular file on the descriptor itself, so a
    // swap after the metadata query cannot make us follow a link or block on a FIFO.
    auto bytes = base::read_file_bounded(path, limit, base::FollowLinks::No);
    if (!bytes) return base::fail(RepositoryError::ManagedIdentityUnavailable);
    return std::move(*bytes);
}

// ---- origin --------------------------------------------------------------------------------

namespace {

// Folds ASCII letters alone and ignores the locale; other bytes must match exactly.
bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (base::ascii_lower(a[i]) != base::ascii_lower(b[i])) return false;
    return true;
}

bool holds_white_space(std::string_view text) {
    while (!text.empty()) {
        base::Utf8Step step = base::decode_scalar(text);
        if (step.valid && base::is_white_space(step.scalar)) return true;
        // An undecodable sequence is stepped over, and a length of zero still advances by one
        // byte, so the loop ends on malformed text too.
        text.remove_prefix(step.length ? step.length : 1);
    }
    return false;
}

bool is_origin_section(std::string_view header) {
    constexpr std::string_view kOrigin = "remote \"origin\"";
    return iequals_ascii(base::trim_white_space(header), kOrigin);
}

// Order matters: one trailing slash goes first, then ".git". "acme/app.git/" becomes
// "acme/app.git", then "acme/app", and splits into "acme" and "app". Exactly one slash may remain,
// so "acme/group/app" gives nothing, and "acme/.git" is refused because its name ends up empty.
std::optional<RepositoryOrigin> parse_repository_path(std::string_view path) {
    if (path.ends_with('/')) path.remove_suffix(1);
    if (path.size() >= 4 && path.ends_with(".git")) path.remove_suffix(4);
    size_t slash = path.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view owner = path.substr(0, slash);
    std::string_view name = path.substr(slash + 1);
    if (name.find('/') != std::string_view::npos) return std::nullopt;
    if (!is_valid_origin_part(owner) || !is_valid_origin_part(name)) return std::nullopt;
    return RepositoryOrigin{std::string(owner), std::string(name)};
}

}  // namespace

// Accepts 1 to 100 ASCII letters, digits, "-", "." and "_". "." and ".." pass the character test,
// so they are excluded by name to keep them from acting as path segments.
bool is_valid_origin_part(std::string_view part) {
    if (part.empty() || part.size() > 100 || part == "." || part == "..") return false;
    for (char c : part) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Walks the config line by line and remembers whether the latest section header was the origin's.
// The url found is kept across sections, so a second one in a later origin section also leads to
// no origin: an ambiguous config is refused, not settled by picking one.
std::optional<std::string> find_origin_url(std::string_view config) {
    bool in_origin = false;
    std::optional<std::string> url;
    while (!config.empty()) {
        size_t end = config.find('\n');
        std::string_view line = config.substr(0, end);
        // The line is cut off before any check, so each "continue" below still moves on. A last
        // line without a newline consumes the rest.
        config.remove_prefix(end == std::string_view::npos ? config.size() : end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = base::trim_white_space(line);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
            in_origin = is_origin_section(line.substr(1, line.size() - 2));
            continue;
        }
        if (!in_origin) continue;
        // The split is at the first "=", so a value may itself contain one. The key is compared as
        // a whole, which keeps "pushurl" from counting as "url".
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        if (!iequals_ascii(base::trim_white_space(line.substr(0, eq)), "url")) continue;
        std::string_view value = base::trim_white_space(line.substr(eq + 1));
        if (value.empty() || url) return std::nullopt;  // an empty or a second url: no origin
        url = std::string(value);
    }
    return url;
}

std::optional<RepositoryOrigin> parse_github_remote_url(std::string_view url) {
    url = base::trim_white_space(url);
    if (url.empty() || holds_white_space(url)) return std::nullopt;
    const std::string scp_prefix = "git@" + std::string(kGitHubHost) + ":";
    if (url.starts_with(scp_prefix)) return parse_repository_path(url.substr(scp_prefix.size()));

    // Splits at the first slash and leaves that slash out of both halves. Without a slash there is
    // no path, hence no repository.
    auto authority_and_path = [](std::string_view rest) -> std::optional<std::pair<std::string_view, std::string_view>> {
        size_t slash = rest.find('/');
        if (slash == std::string_view::npos) return std::nullopt;
        return std::pair{rest.substr(0, slash), rest.substr(slash + 1)};
    };
    if (url.starts_with("ssh://")) {
        auto parts = authority_and_path(url.substr(6));
        // User and host are compared as one piece, so another user, a missing user or an added
        // port does not match.
        if (!parts || !iequals_ascii(parts->first, "git@" + std::string(kGitHubHost))) return std::nullopt;
        return parse_repository_path(parts->second);
    }
    if (url.starts_with("https://")) {
        auto parts = authority_and_path(url.substr(8));
        if (!parts) return std::nullopt;
        std::string_view host = parts->first;
        // User information is dropped up to the last "@": "user@host/acme/app" splits into
        // "user@host" and "acme/app", and "host" is what gets compared. A port stays part of the
        // text and makes the comparison fail.
        if (size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
        if (!iequals_ascii(host, kGitHubHost)) return std::nullopt;
        return parse_repository_path(parts->second);
    }
    return std::nullopt;
}

namespace {

// The git directory of a checkout: ".git" itself, or the folder its "gitdir:" line names.
std::optional<fs::path> git_directory(const fs::path& checkout) {
    fs::path dot_git = checkout / ".git";
    auto st = entry_metadata(dot_git);
    if (!st || S_ISLNK(st->st_mode)) return std::nullopt;
    // An ordinary checkout has a real directory here. Anything else goes on to be read as a small
    // pointer file.
    if (S_ISDIR(st->st_mode)) {
        auto canonical = canonical_path(dot_git);
        if (!canonical) return std::nullopt;
        return *canonical;
    }
    auto text = read_small_regular_file(dot_git, kPointerFileLimit);
    if (!text) return std::nullopt;
    std::string_view pointer = base::trim_white_space(*text);
    // "gitdir:" is seven characters long, which is where the target starts. A file holding just
    // that word passes this line and is refused below for its empty target.
    if (pointer.size() <= 6 || !pointer.starts_with("gitdir:")) return std::nullopt;
    std::string_view target = base::trim_white_space(pointer.substr(7));
    if (target.empty()) return std::nullopt;
    return pointed_directory(checkout, target);
}

// The common directory: the git directory, or what its "commondir" names.
std::optional<fs::path> common_directory(const fs::path& git_dir) {
    fs::path commondir = git_dir / "commondir";
    struct stat st {};
    // Without a "commondir" the git directory serves both roles. When the file exists but cannot
    // be read or names no directory, the result is nothing, not a fallback to git_dir. For a
    // linked worktree, "../.." seen from "/src/main/.git/worktrees/a" leads to "/src/main/.git".
    if (::stat(commondir.c_str(), &st) != 0) return git_dir;
    auto text = read_small_regular_file(commondir, kPointerFileLimit);
    if (!text) return std::nullopt;
    std::string_view target = base::trim_white_space(*text);
    if (target.empty()) return std::nullopt;
    return pointed_directory(git_dir, target);
}

}  // namespace

// Linked worktrees share the config of their main checkout, so it is read from the common
// directory and not from the worktree's own git directory. Each step needs the one before it, and
// a failure at any of them gives the same error, a missing or ambiguous origin included.
base::Result<RepositoryOrigin, RepositoryError> read_repository_origin(const fs::path& checkout) {
    constexpr auto kUnavailable = RepositoryError::ManagedIdentityUnavailable;
    auto git_dir = git_directory(checkout);
    if (!git_dir) return base::fail(kUnavailable);
    auto common_dir = common_directory(*git_dir);
    if (!common_dir) return base::fail(kUnavailable);
    std::string config = TRY(read_small_regular_file(*common_dir / "config", kConfigFileLimit));
    auto url = find_origin_url(config);
    if (!url) return base::fail(kUnavailable);
    auto origin = parse_github_remote_url(*url);
    if (!origin) return base::fail(kUnavailable);
    return std::move(*origin);
}

// For a folder that has not been checked yet: the folder check runs first, so its own errors, such
// as a selection without git, reach the caller before the origin is looked for.
base::Result<RepositoryOrigin, RepositoryError> repository_origin_of_folder(const fs::path& folder) {
    CheckedRepositoryFolder checked = TRY(check_repository_folder(folder));
    return read_repository_origin(checked.canonicalPath);
}

// ---- project kinds -------------------------------------------------------------------------

namespace {

// Follows links, so a link to a file counts as the file, while a directory of the same name does
// not.
bool exists_as_non_directory(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Tests for the key alone; its value may be anything, null included. A section that is missing or
// not an object counts as not holding it.
bool has_member_object_with(const base::json::Value& top, std::string_view member, std::string_view key) {
    const base::json::Value* section = top.find(member);
    return section && section->is_object() && section->find(key) != nullptr;
}

// A package.json that is missing, too large or not a JSON object means "not named" and not an
// error, so a broken file cannot fail the inspection.
bool package_json_names_typescript(const fs::path& checkout) {
    auto bytes = read_small_regular_file(checkout / "package.json", kConfigFileLimit);
    if (!bytes) return false;
    auto parsed = base::json::parse(*bytes);
    if (!parsed || !parsed->is_object()) return false;
    return has_member_object_with(*parsed, "dependencies", "typescript") ||
           has_member_object_with(*parsed, "devDependencies", "typescript");
}

}  // namespace

// Has no failing outcome: an origin that cannot be read stays empty and the languages are still
// looked for. TypeScript comes before Rust when both are found, and just the top folder of the
// checkout is examined.
RepositoryInspection detect_project_languages(const fs::path& checkout) {
    RepositoryInspection inspection;
    if (auto origin = read_repository_origin(checkout)) inspection.origin = std::move(*origin);
    if (exists_as_non_directory(checkout / "tsconfig.json") || package_json_names_typescript(checkout))
        inspection.languages.push_back(ProjectLanguage::TypeScript);
    if (exists_as_non_directory(checkout / "Cargo.toml")) inspection.languages.push_back(ProjectLanguage::Rust);
    return inspection;
}

// Compares the components as text without touching the disk. "/a/./b/" equals "/a/b" because "."
// and the empty part after the trailing slash are skipped. ".." is not resolved, so "/a/x/../b"
// differs from "/a/b".
bool paths_equal(const fs::path& a, const fs::path& b) {
    auto significant = [](const fs::path& p) {
        std::vector<std::string> parts;
        for (const fs::path& part : p)
            if (!part.empty() && part != ".") parts.push_back(part.native());
        return parts;
    };
    return significant(a) == significant(b);
}

// ---- saving and loading --------------------------------------------------------------------

base::Result<PickedRepository, RepositoryError> save_repository_mapping(storage::LocalStore& store,
                                                                        const broker::RepositorySetupContext& identity,
                                                                        const fs::path& folder,
                                                                        const base::Clock& clock) {
    // The folder check comes before any handle is minted or record written, so a refused folder
    // leaves nothing in the store.
    CheckedRepositoryFolder checked = TRY(check_repository_folder(folder));
    // Each call mints its own handle and does not look for an earlier mapping of the folder, so
    // saving the same folder twice through here writes two records.
    auto handle = mint_repository_handle();
    if (!handle) return base::fail(RepositoryError::CustodyUnavailable);
    std::string content = write_repository_mapping(RepositorySelectionMapping{
        .contractVersion = std::string(kRepositoryMappingContract),
        .repositoryHandleId = *handle,
        .accountRef = identity.accountRef,
        .deviceRef = identity.deviceRef,
        .canonicalPath = checked.canonicalPath.native(),
    });
    std::string key = repository_selection_key(*handle);

    // A key that is not in the store starts at revision 0; an existing record is followed by its
    // revision plus one, so 4 becomes 5. The largest value is refused because adding one would
    // wrap to 0. A read error other than "not found" stops the save, since the right revision is
    // then unknown.
    uint64_t revision = 0;
    auto stored = storage::local_store_read(store, kRepositoryNamespace, key);
    if (stored) {
        if (stored->revision == std::numeric_limits<uint64_t>::max())
            return base::fail(RepositoryError::CustodyUnavailable);
        revision = stored->revision + 1;
    } else if (stored.error() != storage::LocalStoreError::RecordNotFound) {
        return base::fail(RepositoryError::CustodyUnavailable);
    }
    auto record = storage::make_store_record(kRepositoryNamespace, key, base::as_bytes(content), revision, clock);
    if (!storage::local_store_write(store, record)) return base::fail(RepositoryError::CustodyUnavailable);

    // Runs after the write has succeeded. What it finds goes to the caller alone and is not part
    // of the stored mapping, so a missing origin does not undo the save.
    RepositoryInspection inspection = detect_project_languages(checked.canonicalPath);
    return PickedRepository{std::move(*handle), std::move(checked.label), std::move(inspection.languages),
                            std::move(inspection.origin)};
}

base::Result<fs::path, RepositoryError> load_repository_mapping(storage::LocalStore& store,
                                                                const broker::RepositorySetupContext& identity,
                                                                std::string_view handle) {
    // The handle's form is checked before it becomes part of a store key.
    if (!is_valid_repository_handle(handle)) return base::fail(RepositoryError::HandleInvalid);
    auto record = storage::local_store_read(store, kRepositoryNamespace, repository_selection_key(handle));
    // A well-formed handle with no record ends here too, with the same error as a store that
    // cannot be read.
    if (!record) return base::fail(RepositoryError::CustodyUnavailable);
    auto content = storage::decode_store_ciphertext(record->ciphertextBase64);
    if (!content) return base::fail(RepositoryError::MappingCorrupt);
    auto mapping = parse_repository_mapping(base::as_text(*content));
    if (!mapping) return base::fail(RepositoryError::MappingCorrupt);
    // The record must repeat the handle it was looked up by and belong to the asking account and
    // device. A record copied under another key, or one left from another account, is refused even
    // though it parses.
    if (mapping->contractVersion != kRepositoryMappingContract || mapping->repositoryHandleId != handle ||
        mapping->accountRef != identity.accountRef || mapping->deviceRef != identity.deviceRef)
        return base::fail(RepositoryError::ContextMismatch);
    // The folder may have been moved or lost its ".git" since it was saved, so the errors of a
    // fresh selection can also come from a load.
    CheckedRepositoryFolder checked = TRY(check_repository_folder(fs::path(mapping->canonicalPath)));
    // The stored path was canonical when saved, so resolving it again must give the same path. If
    // "/src/app" has since become a link to "/mnt/app", the two differ and the mapping is refused
    // instead of silently leading to another folder.
    if (!paths_equal(checked.canonicalPath, fs::path(mapping->canonicalPath)))
        return base::fail(RepositoryError::MappingCorrupt);
    return std::move(checked.canonicalPath);
}

base::Result<fs::path, RepositoryError> load_repository_mapping(storage::LocalStore& store,
                                                                const broker::RepositorySetupContext& asking,
                                                                const broker::RepositorySetupContext& expected,
                                                                std::string_view handle) {
    // The whole contexts must be equal, and this is tested before the store is read. A caller
    // whose context has changed gets a mismatch whatever the handle is.
    if (asking != expected) return base::fail(RepositoryError::ContextMismatch);
    return load_repository_mapping(store, expected, handle);
}

base::Result<fs::path, std::string> load_repository_mapping_locked(broker::BrokerRuntimeState& state,
                                                                   std::string_view handle) {
    auto fail_with = [](RepositoryError e) { return base::fail(std::string(repository_error_code(e))); };
    // For callers that already hold the broker lock, since it works on the bare state. The
    // identity comes from the state itself and not from the caller, so without an established
    // context no handle can be resolved.
    if (!state.repositorySetupContext) return fail_with(RepositoryError::SetupContextUnestablished);
    // A malformed handle is refused before anything else, the store included.
    if (!is_valid_repository_handle(handle)) return fail_with(RepositoryError::HandleInvalid);
    // The store may be absent, which is reported as custody being unavailable, like a failed read.
    storage::LocalStore* store = record_store(state);
    if (!store) return fail_with(RepositoryError::CustodyUnavailable);
    auto loaded = load_repository_mapping(*store, *state.repositorySetupContext, handle);
    if (!loaded) return fail_with(loaded.error());
    return std::move(*loaded);
}

base::Result<fs::path, std::string> resolve_repository_checkout(broker::BrokerStateMutex& mutex, std::string_view handle) {
    // For callers that do not hold the lock. The guard lives until the return, so the context and
    // the store stay under one lock for the whole load, disk checks included. The result is a path
    // of its own and remains usable after the release, though the folder can change from then on.
    auto guard = TRY(lock_broker_state(mutex));
    return load_repository_mapping_locked(*guard, handle);
}

}  // namespace repositories
