/*
 * Builds the list of registered harnesses with what can be said of each: its kind, source, whether
 * its executable verifies, and a reason code for every fact that stays unknown. The work runs in
 * two passes under the broker lock with file hashing between them. The first pass gathers targets
 * from the registry, the hashing step turns them into results that own their data, and the second
 * pass reads the registry afresh and joins the results to it by entry id. Because the registry may
 * change while unlocked, the second pass starts only if the broker identity is still the same, and
 * it checks each result again before using its outcome.
 */
#include "zorva/providers/harness_catalog.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "locked.hpp"

namespace providers {

namespace {

// Indexed by the numeric value of HarnessVersionOutcome, so the order here must follow that enum;
// a new outcome needs its text at the matching place.
constexpr std::array<std::string_view, 4> kVersionReasons = {
    "harness_version_unavailable", "harness_version_pin_drift", "harness_version_association_changed",
    "harness_version_unsupported"};

HarnessFact unknown(std::string_view reason) { return HarnessFact{false, std::nullopt, std::string(reason)}; }

std::optional<ExternalHarnessKind> kind_of(const AgentRegistry& registry, const std::string& id) {
    auto kind = registry.kinds.find(id);
    if (kind == registry.kinds.end()) return std::nullopt;
    return kind->second;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::optional<std::string> digest_prefix(std::string_view digest) {
    // 71 is the 7 characters of "sha256:" plus 64 hex digits; the result is the first 12 of those
    // digits, without the tag.
    if (digest.size() != 71 || !digest.starts_with("sha256:") || !std::all_of(digest.begin() + 7, digest.end(), is_hex))
        return std::nullopt;
    return std::string(digest.substr(7, 12));
}

// Absent only when asking for its metadata fails because nothing is there.
bool program_absent(const std::string& program) {
    struct stat st{};
    // stat follows symbolic links, so a dangling link counts as absent, while a denied permission
    // (EACCES) does not.
    return ::stat(program.c_str(), &st) != 0 && errno == ENOENT;
}

base::Result<void, RegistryError> bounded(const AgentRegistry& registry) {
    if (registry.entries.size() > kMaxCatalogEntries) return base::fail(RegistryError::EntryInvalid);
    return {};
}

}  // namespace

std::string_view harness_version_reason(HarnessVersionOutcome outcome) {
    return kVersionReasons[static_cast<size_t>(outcome)];
}

base::Result<bool, RegistryError> is_native_executable(const std::filesystem::path& path) {
    base::UniqueFd fd = broker::open_regular_file(path);
    if (!fd) return base::fail(RegistryError::EntryUnreadable);
    unsigned char head[4] = {};
    ssize_t n;
    do n = ::read(fd.get(), head, sizeof head);
    while (n < 0 && errno == EINTR);
    if (n < 0) return base::fail(RegistryError::EntryUnreadable);
    // An empty or one-byte file is not native, and neither is a script with a "#!" line. The size
    // test comes first so that unread bytes are never judged.
    if (n < 2 || (head[0] == '#' && head[1] == '!')) return false;
    if (head[0] == 'M' && head[1] == 'Z') return true;
    if (n < 4) return false;
    // ELF, then the Mach-O thin and universal magics, each in both byte orders since the bytes are
    // compared as they lie in the file.
    static constexpr unsigned char kMagics[][4] = {
        {0x7F, 'E', 'L', 'F'},    {0xFE, 0xED, 0xFA, 0xCE}, {0xFE, 0xED, 0xFA, 0xCF}, {0xCE, 0xFA, 0xED, 0xFE},
        {0xCF, 0xFA, 0xED, 0xFE}, {0xCA, 0xFE, 0xBA, 0xBE}, {0xCA, 0xFE, 0xBA, 0xBF}, {0xBE, 0xBA, 0xFE, 0xCA},
        {0xBF, 0xBA, 0xFE, 0xCA},
    };
    return std::any_of(std::begin(kMagics), std::end(kMagics),
                       [&](const unsigned char (&magic)[4]) { return std::memcmp(head, magic, 4) == 0; });
}

base::Result<std::vector<HarnessProbeTarget>, RegistryError> collect_harness_probe_targets(
    const AgentRegistry& registry) {
    TRY(bounded(registry));
    std::vector<HarnessProbeTarget> targets;
    for (const auto& [id, entry] : registry.entries) {
        if (is_reserved_entry_id(id)) continue;
        auto kind = kind_of(registry, id);
        if (!kind) continue;
        auto verified = verify_registered_executable(registry, id);
        if (!verified) continue;
        // An entry that fails verification is merely skipped, but a file that cannot be read here
        // ends the whole collection with an error.
        if (!TRY(is_native_executable(verified->canonicalPath))) continue;
        targets.push_back({id, std::move(verified->canonicalPath), std::move(verified->digest), *kind});
    }
    return targets;
}

std::vector<HarnessProbeResult> verify_executable_pins(const std::vector<HarnessProbeTarget>& targets) {
    std::vector<HarnessProbeResult> results;
    results.reserve(targets.size());
    for (const HarnessProbeTarget& target : targets) {
        auto digest = sha256_file_hex(target.program);
        // A matching digest still yields Unsupported: the program is only hashed, not run, so no
        // version is learned.
        HarnessVersionOutcome outcome = !digest                    ? HarnessVersionOutcome::Unavailable
                                        : *digest != target.digest ? HarnessVersionOutcome::PinDrift
                                                                   : HarnessVersionOutcome::Unsupported;
        // Carries the digest from collection, not the one just computed, so that the row builder
        // can tell whether the entry has changed since.
        results.push_back({target.entryId, target.digest, outcome, target.kind});
    }
    return results;
}

base::Result<std::vector<HarnessCatalogRow>, RegistryError> build_harness_catalog_rows(
    const AgentRegistry& registry, const std::vector<HarnessProbeResult>& results) {
    TRY(bounded(registry));
    std::vector<HarnessCatalogRow> rows;
    for (const auto& [id, entry] : registry.entries) {
        if (is_reserved_entry_id(id)) continue;
        HarnessCatalogRow row;
        row.harnessId = id;
        row.kind = kind_of(registry, id);
        row.source = entry.source;
        row.displayName = std::string(harness_kind_label(row.kind));
        auto verified = verify_registered_executable(registry, id);
        row.executableVerified = verified.has_value();
        // AbsentCli needs both a known kind and a missing program; any other case is Unknown, even
        // when the executable verifies.
        row.readiness = row.kind && program_absent(entry.program) ? HarnessReadiness::AbsentCli : HarnessReadiness::Unknown;
        // When verification fails the prefix comes from the registered pin, so it does not by
        // itself show what is on disk.
        row.executableDigestPrefix = digest_prefix(verified ? verified->digest : entry.sha256Pin);

        std::string_view reason = harness_version_reason(HarnessVersionOutcome::Unavailable);
        if (row.kind && verified) {
            auto probed = std::find_if(results.begin(), results.end(),
                                       [&](const HarnessProbeResult& r) { return r.entryId == id; });
            if (probed != results.end()) {
                // The probe's own outcome counts only if digest and kind still match the registry.
                // For example, a result for digest A when the entry now verifies as B reports
                // drift, whatever the probe found.
                if (probed->digest != verified->digest)
                    reason = harness_version_reason(HarnessVersionOutcome::PinDrift);
                else if (probed->kind != *row.kind)
                    reason = harness_version_reason(HarnessVersionOutcome::AssociationChanged);
                else
                    reason = harness_version_reason(probed->outcome);
            } else {
                // No result exists for a script, which collection leaves out, or for an entry that
                // became eligible after it. The first reads as Unsupported, the second as
                // Unavailable.
                bool native = TRY(is_native_executable(verified->canonicalPath));
                reason = harness_version_reason(native ? HarnessVersionOutcome::Unavailable
                                                       : HarnessVersionOutcome::Unsupported);
            }
        }
        row.version = unknown(reason);
        row.auth = unknown("harness_auth_unavailable");
        row.modelReadiness = unknown("harness_model_discovery_unavailable");
        row.execution = HarnessExecution{false, "harness_readiness_unknown"};
        rows.push_back(std::move(row));
    }
    return rows;
}

void write_json(base::json::Writer& w, const HarnessCatalog& catalog) { base::json::write_value(w, catalog.rows); }

base::Result<HarnessCatalog, std::string> harness_catalog(broker::BrokerStateMutex& state, const CatalogProbeHook& hook) {
    broker::BrokerIdentity identity;
    std::vector<HarnessProbeTarget> targets;
    {
        // This scope ends the lock before the hashing, so only copies may leave it; the registry
        // pointer must not.
        auto guard = TRY(broker::lock_broker_state(state));
        identity = TRY(detail::identity_of(*guard));
        AgentRegistry* registry = TRY(detail::registry_of(*guard));
        targets = TRY(detail::texted(collect_harness_probe_targets(*registry)));
    }
    if (hook) hook(CatalogPhase::Unlocked);
    std::vector<HarnessProbeResult> results = verify_executable_pins(targets);
    if (hook) hook(CatalogPhase::Rehashed);
    auto guard = TRY(broker::lock_broker_state(state));
    // Must precede any use of the results: a changed identity refuses the request. The registry is
    // then looked up again under the new lock.
    TRY(detail::same_identity(*guard, identity));
    AgentRegistry* registry = TRY(detail::registry_of(*guard));
    return HarnessCatalog{TRY(detail::texted(build_harness_catalog_rows(*registry, results)))};
}

}  // namespace providers
