#include <sys/stat.h>

#include <atomic>
#include <cstdlib>

#include "zorva/base/files.hpp"
#include "zorva/base/json_record.hpp"
#include "zorva/base/text.hpp"
#include "zorva/tirzo_daemon/runtime.hpp"
#include "internal.hpp"

namespace tirzo_daemon {
namespace {

constexpr std::string_view kManifestName = "bundled-runtime.json";
// A manifest names two paths; anything near this size is not one.
constexpr std::size_t kMaxManifestBytes = 1u << 20;

// Set once by the setup hook, then only read (from any thread, without a lock). The path it
// points to is never freed.
std::atomic<const std::filesystem::path*> g_recorded{nullptr};

struct ManifestVorlan {
    std::string node;
    std::string cli;
};
struct Manifest {
    ManifestVorlan vorlan;
};

constexpr base::json::RecordPolicy kIgnoreUnknown{base::json::UnknownFields::Ignore, true};

constexpr auto json_record(const ManifestVorlan*) {
    namespace bj = base::json;
    return bj::record<ManifestVorlan>("struct ManifestVorlan", bj::field("node", &ManifestVorlan::node),
                                      bj::field("cli", &ManifestVorlan::cli))
        .with(kIgnoreUnknown);
}
constexpr auto json_record(const Manifest*) {
    namespace bj = base::json;
    return bj::record<Manifest>("struct Manifest", bj::field("vorlan", &Manifest::vorlan)).with(kIgnoreUnknown);
}

bool is_absolute(const std::filesystem::path& path) { return !path.empty() && path.native().front() == '/'; }

// A regular file, links followed.
bool is_existing_file(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

CommandError home_missing_error() {
    return base::command_error("runtime_missing", "The app couldn't find your home folder.");
}

CommandError runtime_missing_error() {
    return base::command_error("runtime_missing",
                               "Vorlan's agent runtime isn't set up on this machine. Run \"vorlan setup runtime\", "
                               "then try again.");
}

// A verbatim drive path ("\\?\C:...") without its four prefix characters; anything else as
// it is. Such a prefix never begins a path here, but the rule costs nothing to keep.
std::string strip_verbatim_drive(std::string text) {
    if (base::is_valid_utf8(text) && base::scalar_count(text) >= 6 && text.starts_with("\\\\?\\")) {
        // The sixth character: the first five are ASCII here, so it is the sixth byte.
        if (text.size() >= 6 && text[5] == ':') text.erase(0, 4);
    }
    return text;
}

base::Result<std::filesystem::path, CommandError> home_folder() {
    const char* value = std::getenv("HOME");
    if (!value || value[0] != '/') return base::fail(home_missing_error());
    return std::filesystem::path(value);
}

bool record_bundled_runtime_manifest(const std::filesystem::path& resource_dir) {
    std::filesystem::path candidate(strip_verbatim_drive((resource_dir / "runtime" / kManifestName).native()));
    if (!is_absolute(candidate) || !is_existing_file(candidate)) return false;
    auto* owned = new std::filesystem::path(std::move(candidate));
    const std::filesystem::path* expected = nullptr;
    if (!g_recorded.compare_exchange_strong(expected, owned, std::memory_order_acq_rel)) {
        delete owned;
        return false;
    }
    return true;
}

const std::filesystem::path* recorded_manifest_path() { return g_recorded.load(std::memory_order_acquire); }

base::Result<RuntimeLocation, CommandError> locate_runtime(const std::filesystem::path& home) {
    return locate_runtime_with(recorded_manifest_path(), home);
}

base::Result<RuntimeLocation, CommandError> locate_runtime_with(const std::filesystem::path* recorded,
                                                                const std::filesystem::path& home) {
    // The per-user manifest is not a fallback: with a recorded one, only that file counts.
    std::filesystem::path manifest_path = recorded ? *recorded : home / ".vorlan" / "tools" / kManifestName;
    auto text = base::read_file_bounded(manifest_path, kMaxManifestBytes, base::FollowLinks::Yes);
    if (!text) return base::fail(runtime_missing_error());
    auto manifest = base::json::parse_as<Manifest>(*text);
    if (!manifest) return base::fail(runtime_missing_error());

    RuntimeLocation location{manifest->vorlan.node, manifest->vorlan.cli};
    if (recorded) {
        // Values of the shipped manifest are relative to its folder; absolute ones stand.
        std::filesystem::path folder = recorded->parent_path();
        if (!folder.empty()) {
            location.node = folder / location.node;
            location.cli = folder / location.cli;
        }
    }
    if (!is_absolute(location.node) || !is_absolute(location.cli) || !is_existing_file(location.node) ||
        !is_existing_file(location.cli))
        return base::fail(runtime_missing_error());
    return location;
}

}  // namespace tirzo_daemon
