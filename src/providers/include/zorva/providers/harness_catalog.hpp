#pragma once
// The harness catalog: one row per registered agent, with what is known of it. A read in
// two locked phases: the probe targets are collected under the broker lock, their files
// are hashed again with the lock released, and the rows are built under the lock again
// once the broker identity is found unchanged.
//
//   auto rows = TRY(providers::harness_catalog(state));      // at most 64 rows, by id

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zorva/base/json.hpp"
#include "zorva/broker/state.hpp"
#include "zorva/providers/registry.hpp"

namespace providers {

inline constexpr size_t kMaxCatalogEntries = 64;

enum class HarnessVersionOutcome : uint8_t { Unavailable, PinDrift, AssociationChanged, Unsupported };
[[nodiscard]] std::string_view harness_version_reason(HarnessVersionOutcome outcome);

enum class HarnessReadiness : uint8_t { Ready, AbsentCli, LoggedOut, UnsupportedVersion, Unknown };
constexpr auto json_words(HarnessReadiness) {
    using R = HarnessReadiness;
    return base::json::words<R>({{"ready", R::Ready},
                                 {"absent_cli", R::AbsentCli},
                                 {"logged_out", R::LoggedOut},
                                 {"unsupported_version", R::UnsupportedVersion},
                                 {"unknown", R::Unknown}});
}

struct HarnessProbeTarget {
    std::string entryId;
    std::filesystem::path program;  // the canonical path verification gave
    std::string digest;
    ExternalHarnessKind kind{};
};

struct HarnessProbeResult {
    std::string entryId;
    std::string digest;  // the target's, not the new hash
    HarnessVersionOutcome outcome{};
    ExternalHarnessKind kind{};
};

struct HarnessFact {
    bool known = false;
    std::optional<std::string> value;
    std::optional<std::string> reason;
};

struct HarnessModelOption {
    std::string wire;
    std::string label;
    std::optional<std::string> description;
};

struct HarnessExecution {
    bool eligible = false;
    std::string reason;
};

struct HarnessCatalogRow {
    uint32_t schemaVersion = 1;
    std::string harnessId;
    std::optional<ExternalHarnessKind> kind;
    ExecutableSource source{};
    std::string displayName;
    HarnessReadiness readiness = HarnessReadiness::Unknown;
    bool executableVerified = false;
    std::optional<std::string> executableDigestPrefix;
    HarnessFact version;
    HarnessFact auth;
    HarnessFact modelReadiness;
    std::vector<HarnessModelOption> models;
    std::optional<base::json::Value> controls;
    HarnessExecution execution;
};

constexpr auto json_record(const HarnessFact*) {
    namespace json = base::json;
    return json::record<HarnessFact>("struct HarnessFact", json::field("known", &HarnessFact::known),
                                     json::field("value", &HarnessFact::value),
                                     json::field("reason", &HarnessFact::reason))
        .with(kObjectsOnly);
}
constexpr auto json_record(const HarnessModelOption*) {
    namespace json = base::json;
    using R = HarnessModelOption;
    return json::record<R>("struct HarnessModelOption", json::field("wire", &R::wire), json::field("label", &R::label),
                           json::field("description", &R::description))
        .with(kObjectsOnly);
}
constexpr auto json_record(const HarnessExecution*) {
    namespace json = base::json;
    return json::record<HarnessExecution>("struct HarnessExecution",
                                          json::field("eligible", &HarnessExecution::eligible),
                                          json::field("reason", &HarnessExecution::reason))
        .with(kObjectsOnly);
}
constexpr auto json_record(const HarnessCatalogRow*) {
    namespace json = base::json;
    using R = HarnessCatalogRow;
    return json::record<R>(
               "struct HarnessCatalogRow", json::field("schemaVersion", &R::schemaVersion),
               json::field("harnessId", &R::harnessId), json::field("kind", &R::kind), json::field("source", &R::source),
               json::field("displayName", &R::displayName), json::field("readiness", &R::readiness),
               json::field("executableVerified", &R::executableVerified),
               json::field("executableDigestPrefix", &R::executableDigestPrefix), json::field("version", &R::version),
               json::field("auth", &R::auth), json::field("modelReadiness", &R::modelReadiness),
               json::field("models", &R::models), json::field("controls", &R::controls),
               json::field("execution", &R::execution))
        .with(kObjectsOnly);
}

// True for the start of an ELF, PE or Mach-O image; false for a "#!" script, anything
// shorter than 2 bytes and anything else; "registry_entry_unreadable" when the file cannot
// be opened (without blocking) as a regular file or read.
[[nodiscard]] base::Result<bool, RegistryError> is_native_executable(const std::filesystem::path& path);

[[nodiscard]] base::Result<std::vector<HarnessProbeTarget>, RegistryError> collect_harness_probe_targets(
    const AgentRegistry& registry);
// Without the broker lock: each target's file hashed again. Never fails as a whole.
[[nodiscard]] std::vector<HarnessProbeResult> verify_executable_pins(const std::vector<HarnessProbeTarget>& targets);
[[nodiscard]] base::Result<std::vector<HarnessCatalogRow>, RegistryError> build_harness_catalog_rows(
    const AgentRegistry& registry, const std::vector<HarnessProbeResult>& results);

// Where the catalog stands when the probe hook is called: with the lock released, before
// the files are hashed again and after.
enum class CatalogPhase : uint8_t { Unlocked, Rehashed };
using CatalogProbeHook = std::function<void(CatalogPhase)>;

struct HarnessCatalog {
    std::vector<HarnessCatalogRow> rows;
};
void write_json(base::json::Writer& w, const HarnessCatalog& catalog);

// The command's body: lock, identity, targets; unlock, re-hash; lock, identity again, rows.
[[nodiscard]] base::Result<HarnessCatalog, std::string> harness_catalog(broker::BrokerStateMutex& state,
                                                                        const CatalogProbeHook& hook = {});

}  // namespace providers
