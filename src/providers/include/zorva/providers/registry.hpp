#pragma once
// The executable registry: the programs the broker may run, each pinned by the SHA-256 of
// its bytes when it was registered and proved again before every use. It lives in the
// broker state (behind broker::ExecutableRegistry) and is touched only under the broker lock.
//
//   auto registry = providers::register_bundled_executables(find_sidecar_host(), std::nullopt);
//   parts.executableRegistry = registry;
//   ...
//   providers::AgentRegistry copy = live;                       // every change on a copy
//   TRY(providers::register_user_executable(copy, request));
//
// Entries and harness associations are keyed by the exact bytes of the entry id; std::map
// keeps them in ascending byte order, which is the order every listing uses.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorva/base/json_record.hpp"
#include "zorva/base/result.hpp"
#include "zorva/broker/executable_pin.hpp"
#include "zorva/broker/registry_pin.hpp"
#include "zorva/broker/services.hpp"

namespace providers {

inline constexpr std::string_view kLocalAgentEntryId = "lae_a1c3e50000000001";
inline constexpr std::string_view kSidecarHostEntryId = "lae_bundled_sidecar_host";
inline constexpr std::string_view kLocalAgentDisplayName = "Bundled Vorlan Zorva local agent";
inline constexpr std::string_view kSidecarHostDisplayName = "Bundled Vorlan sidecar host";

enum class RegistryError : uint8_t {
    EntryInvalid,
    EntryUnreadable,
    SourceUnknown,
    EntryNotRegistered,
    HashPinMismatch,
    SigningPinMismatch,
    SettingsUnavailable,
};
[[nodiscard]] std::string_view registry_error_code(RegistryError error);

enum class ExecutableSource : uint8_t { Bundled, ByoApproved };
constexpr auto json_words(ExecutableSource) {
    return base::json::words<ExecutableSource>(
        {{"bundled", ExecutableSource::Bundled}, {"byo_approved", ExecutableSource::ByoApproved}});
}

enum class ExternalHarnessKind : uint8_t { ExternalAcp, Claude, Codex, Pi, Omp };
constexpr auto json_words(ExternalHarnessKind) {
    using K = ExternalHarnessKind;
    return base::json::words<K>(
        {{"external_acp", K::ExternalAcp}, {"claude", K::Claude}, {"codex", K::Codex}, {"pi", K::Pi}, {"omp", K::Omp}});
}
// "External ACP agent", "Claude Code", "Codex", "Pi", "OMP"; "Registered agent" for none.
[[nodiscard]] std::string_view harness_kind_label(std::optional<ExternalHarnessKind> kind);

// One entry, as the configured-agents document stores it.
struct RegisteredEntry {
    std::string entryId;
    ExecutableSource source = ExecutableSource::ByoApproved;
    std::string displayName;
    std::string program;  // exactly as registered, never canonicalised
    std::string sha256Pin;
    std::vector<std::string> allowedArguments;
    std::optional<broker::SigningPin> signingPin;
    bool operator==(const RegisteredEntry&) const = default;
};

inline constexpr base::json::RecordPolicy kObjectsOnly{.unknown_fields = base::json::UnknownFields::Refuse,
                                                       .array_form = false};

constexpr auto json_record(const RegisteredEntry*) {
    namespace json = base::json;
    using R = RegisteredEntry;
    return json::record<R>("struct RegisteredExecutable", json::field("entryId", &R::entryId),
                           json::field("source", &R::source), json::field("displayName", &R::displayName),
                           json::field("program", &R::program), json::field("sha256Pin", &R::sha256Pin),
                           json::field("allowedArguments", &R::allowedArguments),
                           json::field("signingPin", &R::signingPin).omit_empty())
        .with(kObjectsOnly);
}

// What "zorva_local_executable_register" sends.
struct RegisterExecutableRequest {
    std::string entryId;
    std::string source;
    std::optional<std::string> displayName;
    std::string executablePath;
    std::vector<std::string> allowedArguments;
};

constexpr auto json_record(const RegisterExecutableRequest*) {
    namespace json = base::json;
    using R = RegisterExecutableRequest;
    return json::record<R>("struct RegisterExecutableRequest", json::field("entryId", &R::entryId),
                           json::field("source", &R::source), json::field("displayName", &R::displayName),
                           json::field("executablePath", &R::executablePath),
                           json::defaulted("allowedArguments", &R::allowedArguments))
        .with(kObjectsOnly);
}

struct Registration {
    std::string entryId;
    ExecutableSource source = ExecutableSource::ByoApproved;
    std::string sha256Pin;
};

constexpr auto json_record(const Registration*) {
    namespace json = base::json;
    using R = Registration;
    return json::record<R>("struct Registration", json::field("entryId", &R::entryId),
                           json::field("source", &R::source), json::field("sha256Pin", &R::sha256Pin))
        .with(kObjectsOnly);
}

class AgentRegistry final : public broker::ExecutableRegistry {
public:
    std::map<std::string, RegisteredEntry> entries;
    std::map<std::string, ExternalHarnessKind> kinds;

    base::Result<void, std::string> verify_sidecar_host_pin() override;
    base::Result<broker::RegisteredProgram, std::string> sidecar_host_entry() const override;
    std::optional<broker::RegisteredExecutable> find_entry(std::string_view entry_id) const override;
    void retain_bundled_entries() override;
    // Loads the account's and device's saved agents into a copy, which replaces this
    // registry only when the load succeeded.
    base::Result<void, std::string> reload_configured_agents(storage::LocalStore* store, std::string_view account,
                                                            std::string_view device) override;
};

// The registry of the broker state as this module keeps it; nullptr for a stand-in.
[[nodiscard]] inline AgentRegistry* as_agent_registry(broker::ExecutableRegistry* registry) {
    return dynamic_cast<AgentRegistry*>(registry);
}

// A new registry with the built-in entries of the paths given; one that cannot be pinned
// is left out.
[[nodiscard]] std::shared_ptr<AgentRegistry> register_bundled_executables(
    const std::optional<std::filesystem::path>& sidecar_host, const std::optional<std::filesystem::path>& local_agent);

[[nodiscard]] bool is_reserved_entry_id(std::string_view id);
// 1 to 128 bytes of A-Z a-z 0-9 "-" "_".
[[nodiscard]] bool is_valid_entry_id(std::string_view id);
// An absolute path without a NUL: the system reads a path only up to its first NUL, so the
// text after one would name a file other than the one pinned and checked.
[[nodiscard]] bool is_valid_program_path(std::string_view path);

// Validates, pins and inserts one entry (replacing one of the same id, whose harness
// association is dropped).
[[nodiscard]] base::Result<Registration, RegistryError> register_executable(AgentRegistry& registry,
                                                                           const RegisterExecutableRequest& request);
// As register_executable, refusing the two reserved ids first.
[[nodiscard]] base::Result<Registration, RegistryError> register_user_executable(
    AgentRegistry& registry, const RegisterExecutableRequest& request);

struct VerifiedEntry {
    std::filesystem::path canonicalPath;
    std::string digest;
};
// The entry's file pinned again now and compared with its pin.
[[nodiscard]] base::Result<VerifiedEntry, RegistryError> verify_registered_executable(const AgentRegistry& registry,
                                                                                     std::string_view entry_id);
// Some user entry's program equals `path`, compared component by component on the texts.
[[nodiscard]] bool is_program_registered(const AgentRegistry& registry, const std::filesystem::path& path);
[[nodiscard]] base::Result<void, RegistryError> associate_harness_kind(AgentRegistry& registry,
                                                                      std::string_view entry_id,
                                                                      ExternalHarnessKind kind);
[[nodiscard]] base::Result<void, RegistryError> remove_registered_executable(AgentRegistry& registry,
                                                                            std::string_view entry_id);
void retain_bundled_registry_entries(AgentRegistry& registry);
[[nodiscard]] base::Result<void, RegistryError> verify_sidecar_host_pin(const AgentRegistry& registry);

// "sha256:" + 64 lowercase hex digits of the whole regular file; "registry_entry_unreadable"
// when it cannot be opened (without blocking) as one or read.
[[nodiscard]] base::Result<std::string, RegistryError> sha256_file_hex(const std::filesystem::path& path);

}  // namespace providers
