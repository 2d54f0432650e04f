// The readiness report: broker, record store custody, managed browser and agent host.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>

#include "zorva/base/digest.hpp"
#include "zorva/base/files.hpp"
#include "zorva/base/json_record.hpp"
#include "zorva/broker/browser_session.hpp"
#include "zorva/broker/grant_commands.hpp"

namespace broker {
namespace {

bool names_regular_file(const std::filesystem::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Which file a digest was read from: device, inode, size and the modification and change
// times (a write moves the change time, which no caller can set back).
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    bool operator==(const FileIdentity& o) const {
        return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
               modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
               changed.tv_nsec == o.changed.tv_nsec;
    }
};

FileIdentity identity_of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }

// The whole file's digest, read from one descriptor that is checked to be a regular file
// (a FIFO named like a browser must not block), with the identity of what was read.
std::optional<std::string> hash_regular_file(const std::filesystem::path& path, FileIdentity* read = nullptr) {
    // Opened without blocking and checked on the descriptor: a FIFO under a candidate's
    // name cannot stall the caller.
    auto fd = base::open_regular_file(path, base::FollowLinks::Yes);
    if (!fd) return std::nullopt;
    if (read) {
        struct stat st{};
        if (::fstat(fd->get(), &st) != 0) return std::nullopt;
        *read = identity_of(st);
    }
    base::Sha256 hash;
    std::array<uint8_t, 64 * 1024> buffer;
    for (;;) {
        ssize_t n = ::read(fd->get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        hash.update(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)));
    }
    return base::digest_text(hash.finish());
}

ReadinessPart custody_part(BrokerStore& store) {
    if (!names_regular_file(store.snapshot_path())) return {ReadinessStatus::Unavailable, std::nullopt};
    auto keys = store.list_keys("device", 1);
    if (keys) return {ReadinessStatus::Ready, std::nullopt};
    if (keys.error() == kStoreUnavailable) return {ReadinessStatus::Unavailable, std::nullopt};
    return {ReadinessStatus::Unavailable, keys.error()};
}

// The browser part: the search of find_installed_browser, whose digest of an unchanged
// file is not read again. The report is asked for often and the browser is hundreds of
// megabytes; a launch still hashes the file it starts afresh.
ReadinessPart browser_part(const std::vector<std::filesystem::path>& candidates) {
    struct Found {
        std::filesystem::path path;
        FileIdentity identity;
    };
    static std::mutex mutex;
    static std::optional<Found> last;
    for (const auto& candidate : candidates) {
        struct stat st{};
        if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        {
            std::lock_guard lock(mutex);
            if (last && last->path == candidate && last->identity == identity_of(st))
                return {ReadinessStatus::Ready, std::nullopt};
        }
        FileIdentity read;
        if (hash_regular_file(candidate, &read)) {
            std::lock_guard lock(mutex);
            last = Found{candidate, read};
            return {ReadinessStatus::Ready, std::nullopt};
        }
    }
    return {ReadinessStatus::SetupRequired, std::string("browser_discovery_failed")};
}

ReadinessPart agent_host_part(ExecutableRegistry* registry) {
    auto verified = registry ? registry->verify_sidecar_host_pin()
                             : base::Result<void, std::string>(base::fail(std::string("registry_entry_not_registered")));
    if (verified) return {ReadinessStatus::Ready, std::nullopt};
    if (verified.error() == "registry_entry_not_registered") return {ReadinessStatus::SetupRequired, verified.error()};
    return {ReadinessStatus::Unavailable, verified.error()};
}

}  // namespace

std::string_view readiness_status_name(ReadinessStatus status) {
    switch (status) {
        case ReadinessStatus::Ready: return "ready";
        case ReadinessStatus::SetupRequired: return "setup_required";
        case ReadinessStatus::Unavailable: return "unavailable";
    }
    return "unavailable";
}

constexpr auto json_record(const ReadinessPart*) {
    using R = ReadinessPart;
    namespace json = base::json;
    return json::record<R>("struct ReadinessPart",
                           json::field("status", &R::status, json::word_by(readiness_status_name)),
                           json::field("reasonCode", &R::reasonCode).omit_empty());
}

constexpr auto json_record(const ReadinessReport*) {
    using R = ReadinessReport;
    namespace json = base::json;
    return json::record<R>("struct ReadinessReport", json::field("contractVersion", &R::contractVersion),
                           json::field("overall", &R::overall, json::word_by(readiness_status_name)),
                           json::field("broker", &R::broker), json::field("custody", &R::custody),
                           json::field("browser", &R::browser), json::field("agentHost", &R::agentHost));
}

void write_json(base::json::Writer& w, const ReadinessPart& part) { base::json::write_record(w, part); }

void write_json(base::json::Writer& w, const ReadinessReport& r) { base::json::write_record(w, r); }

std::vector<std::filesystem::path> browser_candidates() {
    // Readiness looks where a managed session would launch from.
    return managed_browser_candidates();
}

base::Result<InstalledBrowser, std::string> find_installed_browser(const std::vector<std::filesystem::path>& candidates) {
    for (const auto& candidate : candidates) {
        if (!names_regular_file(candidate)) continue;
        if (auto digest = hash_regular_file(candidate)) return InstalledBrowser{candidate, std::move(*digest)};
    }
    return base::fail(std::string("browser_discovery_failed"));
}

base::Result<ReadinessReport, std::string> local_readiness(BrokerStateMutex& state) {
    return local_readiness(state, browser_candidates());
}

base::Result<ReadinessReport, std::string> local_readiness(BrokerStateMutex& mutex,
                                                           const std::vector<std::filesystem::path>& candidates) {
    // The browser is looked for before the lock: it reads no state, and a first look reads
    // the whole browser.
    ReadinessPart browser = browser_part(candidates);
    auto guard = TRY(lock_broker_state(mutex));
    ReadinessReport report;
    report.custody = custody_part(*guard->localStore);
    report.browser = std::move(browser);
    report.agentHost = agent_host_part(guard->executableRegistry.get());
    report.overall = std::max({report.custody.status, report.browser.status, report.agentHost.status});
    return report;
}

}  // namespace broker
