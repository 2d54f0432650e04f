/*
 * Maintains a table of runnable programs, each tied to the file hash taken when it was registered.
 * Registration checks the request, pins the file and then writes the entry; verification goes
 * through the broker, whose text codes are turned back into RegistryError. Harness kinds sit in a
 * second map under the same ids, so code that replaces or removes an entry must deal with its kind
 * as well. No lock is taken here, so callers have to serialise access. The AgentRegistry methods
 * at the end offer the same operations to the broker, with errors as text.
 */
#include "zorva/providers/registry.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "zorva/providers/configured_agents.hpp"

namespace providers {

namespace {

// The order has to follow RegistryError: registry_error_code uses the enumerator's value as an
// index, and verify_registered_executable casts a found index back. The enumerator with value 4,
// for instance, reads as registry_hash_pin_mismatch, so a text inserted in the middle would shift
// the meaning of those after it.
constexpr std::array<std::string_view, 7> kRegistryErrorTexts = {
    "registry_entry_invalid",        "registry_entry_unreadable",     "registry_source_unknown",
    "registry_entry_not_registered", "registry_hash_pin_mismatch",    "registry_signing_pin_mismatch",
    "registry_settings_unavailable",
};

// Indexed by the value of ExternalHarnessKind, so a new kind needs its label at the matching
// position.
constexpr std::array<std::string_view, 5> kKindLabels = {"External ACP agent", "Claude Code", "Codex", "Pi", "OMP"};

// Both limits are inclusive: 64 arguments pass and 65 are refused.
constexpr size_t kMaxAllowedArguments = 64;
// Counted in bytes, not characters; with the limit above, one entry carries at most 64 * 256 =
// 16384 bytes of argument text.
constexpr size_t kMaxAllowedArgumentBytes = 256;

// Plain ASCII ranges keep the answer independent of the locale; a dot, a slash or a byte of 0x80
// and above fails.
bool is_id_byte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::string_view registry_error_code(RegistryError error) { return kRegistryErrorTexts[static_cast<size_t>(error)]; }

// An entry without an associated kind gets the general label instead of an error.
std::string_view harness_kind_label(std::optional<ExternalHarnessKind> kind) {
    return kind ? kKindLabels[static_cast<size_t>(*kind)] : std::string_view("Registered agent");
}

// These two ids belong to the programs registered at start-up. User registration and removal
// refuse them, and retain_bundled_registry_entries keeps exactly them.
bool is_reserved_entry_id(std::string_view id) { return id == kLocalAgentEntryId || id == kSidecarHostEntryId; }

// Accepts 1 to 128 bytes. The emptiness test is needed because all_of is true for an empty range.
bool is_valid_entry_id(std::string_view id) {
    return !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), is_id_byte);
}

// Checks the form alone, not whether the file exists. A NUL has to be refused because c_str()
// callers such as lstat would stop at it and look at a shorter path than the one stored.
bool is_valid_program_path(std::string_view path) {
    return path.starts_with('/') && path.find('\0') == std::string_view::npos;
}

base::Result<std::string, RegistryError> sha256_file_hex(const std::filesystem::path& path) {
    auto digest = broker::regular_file_sha256(path);
    if (!digest) return base::fail(RegistryError::EntryUnreadable);
    return std::move(*digest);
}

// ---- registering ---------------------------------------------------------------------------

base::Result<Registration, RegistryError> register_executable(AgentRegistry& registry,
                                                              const RegisterExecutableRequest& request) {
    // The checks that need no file access come first, and the registry is touched after the last
    // possible refusal, so a failed registration leaves an existing entry and its kind as they
    // were.
    if (!is_valid_entry_id(request.entryId)) return base::fail(RegistryError::EntryInvalid);
    if (request.allowedArguments.size() > kMaxAllowedArguments) return base::fail(RegistryError::EntryInvalid);
    // An argument holding a NUL could never be passed to a program: it would only fail
    // every start.
    for (const std::string& argument : request.allowedArguments)
        if (argument.size() > kMaxAllowedArgumentBytes || argument.find('\0') != std::string::npos)
            return base::fail(RegistryError::EntryInvalid);
    ExecutableSource source{};
    // The words are matched exactly, including case; anything else is SourceUnknown.
    if (request.source == "bundled") source = ExecutableSource::Bundled;
    else if (request.source == "byo_approved") source = ExecutableSource::ByoApproved;
    else return base::fail(RegistryError::SourceUnknown);
    if (!is_valid_program_path(request.executablePath)) return base::fail(RegistryError::EntryInvalid);
    // A link in the program's own place could be pointed elsewhere later; verification
    // refuses one, so registration does too.
    struct stat st{};
    // lstat looks at the last path component itself, where stat would follow a link and hide it. A
    // missing file and a link both end as EntryUnreadable.
    if (::lstat(request.executablePath.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
        return base::fail(RegistryError::EntryUnreadable);
    auto pin = broker::pin_executable(request.executablePath);
    if (!pin) return base::fail(RegistryError::EntryUnreadable);

    // Registering a known id replaces its program, and the old kind described the old program. It
    // is dropped here, so the kind has to be associated again afterwards.
    registry.kinds.erase(request.entryId);
    // Without a display name the id serves as one. The hash is copied here because the returned
    // Registration takes the original by move below.
    RegisteredEntry entry{request.entryId,
                          source,
                          request.displayName.value_or(request.entryId),
                          request.executablePath,
                          pin->sha256,
                          request.allowedArguments,
                          pin->signingPin};
    registry.entries.insert_or_assign(request.entryId, std::move(entry));
    return Registration{request.entryId, source, std::move(pin->sha256)};
}

base::Result<Registration, RegistryError> register_user_executable(AgentRegistry& registry,
                                                                   const RegisterExecutableRequest& request) {
    // register_executable overwrites an entry of the same id, so without this test a user's
    // program could take the place of a bundled one.
    if (is_reserved_entry_id(request.entryId)) return base::fail(RegistryError::EntryInvalid);
    return register_executable(registry, request);
}

std::shared_ptr<AgentRegistry> register_bundled_executables(const std::optional<std::filesystem::path>& sidecar_host,
                                                            const std::optional<std::filesystem::path>& local_agent) {
    // A program whose path is absent or whose registration fails is left out, and start-up goes
    // on; looking up its id later reports it as not registered.
    auto registry = std::make_shared<AgentRegistry>();
    auto add = [&](std::string_view id, std::string_view name, const std::filesystem::path& path) {
        RegisterExecutableRequest request{std::string(id), "bundled", std::string(name), path.native(), {}};
        (void)register_executable(*registry, request);  // an entry that cannot be pinned stays out
    };
    if (sidecar_host) add(kSidecarHostEntryId, kSidecarHostDisplayName, *sidecar_host);
    if (local_agent) add(kLocalAgentEntryId, kLocalAgentDisplayName, *local_agent);
    return registry;
}

// ---- verifying -----------------------------------------------------------------------------

base::Result<VerifiedEntry, RegistryError> verify_registered_executable(const AgentRegistry& registry,
                                                                        std::string_view entry_id) {
    auto verified = broker::verify_registered_executable(registry, entry_id, broker::PinnedBytes::File);
    if (!verified) {
        // The broker reports failures as text. The position of that text in the table gives the
        // enumerator: registry_source_unknown is found at index 2 and becomes the RegistryError
        // with value 2.
        const std::string& code = verified.error();
        for (size_t i = 0; i < kRegistryErrorTexts.size(); ++i)
            if (kRegistryErrorTexts[i] == code) return base::fail(static_cast<RegistryError>(i));
        // A code outside the table still has to become some RegistryError.
        return base::fail(RegistryError::EntryUnreadable);
    }
    return VerifiedEntry{std::move(verified->canonicalPath), std::move(verified->digest)};
}

// Bundled entries do not count. Paths are compared element by element without touching the disk:
// /opt//a equals /opt/a, but /opt/./a does not, and links are not resolved.
bool is_program_registered(const AgentRegistry& registry, const std::filesystem::path& path) {
    return std::any_of(registry.entries.begin(), registry.entries.end(), [&](const auto& item) {
        return item.second.source == ExecutableSource::ByoApproved && std::filesystem::path(item.second.program) == path;
    });
}

base::Result<void, RegistryError> associate_harness_kind(AgentRegistry& registry, std::string_view entry_id,
                                                         ExternalHarnessKind kind) {
    // A malformed id is reported as not registered, since register_executable would not have
    // stored it.
    if (!is_valid_entry_id(entry_id)) return base::fail(RegistryError::EntryNotRegistered);
    auto entry = registry.entries.find(std::string(entry_id));
    if (entry == registry.entries.end()) return base::fail(RegistryError::EntryNotRegistered);
    if (entry->second.source != ExecutableSource::ByoApproved) return base::fail(RegistryError::EntryInvalid);
    // The program must still pass verification before a kind is attached to it.
    TRY(verify_registered_executable(registry, entry_id));
    // try_emplace leaves a kind already present alone, so repeating the same kind succeeds and a
    // different one is refused. To change the kind, the program has to be registered again, which
    // clears it.
    auto [existing, added] = registry.kinds.try_emplace(entry->first, kind);
    if (!added && existing->second != kind) return base::fail(RegistryError::EntryInvalid);
    return {};
}

base::Result<void, RegistryError> remove_registered_executable(AgentRegistry& registry, std::string_view entry_id) {
    auto entry = registry.entries.find(std::string(entry_id));
    // Tested before the reserved ids, so a bundled program that was left out at start-up gives
    // EntryNotRegistered here, not EntryInvalid.
    if (entry == registry.entries.end()) return base::fail(RegistryError::EntryNotRegistered);
    if (is_reserved_entry_id(entry_id)) return base::fail(RegistryError::EntryInvalid);
    // The kind goes first because the key is read through the iterator, which the next erase
    // invalidates.
    registry.kinds.erase(entry->first);
    registry.entries.erase(entry);
    return {};
}

void retain_bundled_registry_entries(AgentRegistry& registry) {
    // Entries are kept by id, not by source. They must be trimmed before the kinds, since the
    // second pass drops each kind whose entry is gone.
    std::erase_if(registry.entries, [](const auto& item) { return !is_reserved_entry_id(item.first); });
    std::erase_if(registry.kinds, [&](const auto& item) { return !registry.entries.contains(item.first); });
}

base::Result<void, RegistryError> verify_sidecar_host_pin(const AgentRegistry& registry) {
    auto entry = registry.entries.find(std::string(kSidecarHostEntryId));
    if (entry == registry.entries.end()) return base::fail(RegistryError::EntryNotRegistered);
    if (entry->second.source != ExecutableSource::Bundled) return base::fail(RegistryError::EntryInvalid);
    // The file is hashed anew on each call, so a change made since registration shows up as
    // HashPinMismatch.
    std::string digest = TRY(sha256_file_hex(entry->second.program));
    if (digest != entry->second.sha256Pin) return base::fail(RegistryError::HashPinMismatch);
    return {};
}

// ---- the broker's view -----------------------------------------------------------------------

base::Result<void, std::string> AgentRegistry::verify_sidecar_host_pin() {
    // The qualified name is needed: inside the class, the unqualified one would find this member
    // function, which takes no argument.
    auto verified = providers::verify_sidecar_host_pin(*this);
    if (!verified) return base::fail(std::string(registry_error_code(verified.error())));
    return {};
}

// A lookup only: it returns the recorded path and pin without opening the file.
base::Result<broker::RegisteredProgram, std::string> AgentRegistry::sidecar_host_entry() const {
    auto entry = entries.find(std::string(kSidecarHostEntryId));
    if (entry == entries.end()) return base::fail(std::string(registry_error_code(RegistryError::EntryNotRegistered)));
    if (entry->second.source != ExecutableSource::Bundled)
        return base::fail(std::string(registry_error_code(RegistryError::EntryInvalid)));
    return broker::RegisteredProgram{entry->second.program, entry->second.sha256Pin};
}

std::optional<broker::RegisteredExecutable> AgentRegistry::find_entry(std::string_view entry_id) const {
    auto entry = entries.find(std::string(entry_id));
    if (entry == entries.end()) return std::nullopt;
    const RegisteredEntry& e = entry->second;
    // The signing pin is passed on merely as present or not.
    return broker::RegisteredExecutable{e.entryId, e.program, e.sha256Pin, e.allowedArguments, e.signingPin.has_value()};
}

void AgentRegistry::retain_bundled_entries() { retain_bundled_registry_entries(*this); }

base::Result<void, std::string> AgentRegistry::reload_configured_agents(storage::LocalStore* store,
                                                                       std::string_view account,
                                                                       std::string_view device) {
    // Loading works on a copy of the present registry, so a load that fails halfway leaves this
    // one unchanged.
    AgentRegistry copy = *this;
    auto loaded = load_configured_agents(copy, store, account, device);
    if (!loaded) return base::fail(std::string(registry_error_code(loaded.error())));
    *this = std::move(copy);
    return {};
}

}  // namespace providers
