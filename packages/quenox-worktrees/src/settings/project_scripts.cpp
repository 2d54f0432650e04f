#include "quenox/settings/project_scripts.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <sstream>

#include "quenox/log/log.hpp"
#include "zorva/base/files.hpp"
#include "zorva/base/text.hpp"

namespace quenox {
namespace {

constexpr const char* kTarget = "quenox_settings::project_scripts";
// A lifecycle file is a few lines of shell; anything this large is not one, and reading it
// whole must not cost unbounded memory.
constexpr size_t kMaxScriptsFileBytes = 1 << 20;

struct Rejected {
    std::string reason;
};

// Reads one optional string key; anything but a string rejects the whole file.
bool read_string(const toml::table& table, std::string_view key, std::optional<std::string>& out,
                 Rejected& why) {
    const toml::node* node = table.get(key);
    if (node == nullptr) return true;
    if (const auto* s = node->as_string()) {
        out = s->get();
        return true;
    }
    why.reason = fmt::format("invalid type for key `{}`: expected a string", key);
    return false;
}

bool read_fields(const toml::table& table, ProjectScripts& out, Rejected& why) {
    if (!read_string(table, "setup", out.setup, why) || !read_string(table, "run", out.run, why) ||
        !read_string(table, "cleanup", out.cleanup, why))
        return false;
    if (const toml::node* node = table.get("auto_setup")) {
        const auto* b = node->as_boolean();
        if (b == nullptr) {
            why.reason = "invalid type for key `auto_setup`: expected a boolean";
            return false;
        }
        out.auto_setup = b->get();
    }
    if (const toml::node* node = table.get("default_tabs")) {
        const auto* array = node->as_array();
        if (array == nullptr) {
            why.reason = "invalid type for key `default_tabs`: expected an array of strings";
            return false;
        }
        for (const toml::node& element : *array) {
            const auto* s = element.as_string();
            if (s == nullptr) {
                why.reason = "invalid type in `default_tabs`: expected a string";
                return false;
            }
            out.default_tabs.push_back(s->get());
        }
    }
    return true;
}

// ROOT/.quenox/scripts.toml, with every component below ROOT opened without following a
// link: a ".quenox" that is a link to a folder outside the checkout is not our settings
// folder, whatever it holds. Nothing when the file cannot be used.
std::optional<std::string> read_scripts_file(const std::filesystem::path& root) {
    base::UniqueFd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top) return std::nullopt;
    base::UniqueFd folder(::openat(top.get(), ".quenox", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) return std::nullopt;
    base::UniqueFd file(
        ::openat(folder.get(), "scripts.toml", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) return std::nullopt;
    struct stat st{};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;  // a FIFO never blocks us
    if (static_cast<uint64_t>(st.st_size) > kMaxScriptsFileBytes) return std::nullopt;
    ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
    auto text = base::read_fd_bounded(file.get(), kMaxScriptsFileBytes, root / ".quenox" / "scripts.toml");
    if (!text) return std::nullopt;
    return std::move(*text);
}

ProjectScripts rejected(const std::filesystem::path& path, std::string err) {
    log::warn(kTarget, "scripts.toml parse failed; ignoring per-project lifecycle scripts",
              {{"path", path.string()}, {"err", std::move(err)}});
    return {};
}

}  // namespace

ProjectScripts load_project_scripts(const std::filesystem::path& root) {
    const auto path = root / ".quenox" / "scripts.toml";
    // The checkout is the user's: a link or a FIFO in its place is not a settings file.
    auto text = read_scripts_file(root);
    if (!text || !base::is_valid_utf8(*text)) return {};

    // The reader reports syntax errors (and repeated keys) by throwing; it stays inside here.
    toml::table table;
    try {
        table = toml::parse(*text, path.string());
    } catch (const toml::parse_error& e) {
        std::ostringstream err;
        err << e;
        return rejected(path, err.str());
    }
    ProjectScripts scripts;
    Rejected why;
    if (!read_fields(table, scripts, why)) return rejected(path, why.reason);
    return scripts;
}

std::optional<std::string_view> project_script(const ProjectScripts& scripts, LifecyclePhase phase) {
    const std::optional<std::string>* field = &scripts.setup;
    if (phase == LifecyclePhase::Run) field = &scripts.run;
    if (phase == LifecyclePhase::Cleanup) field = &scripts.cleanup;
    if (!field->has_value()) return std::nullopt;
    std::string_view trimmed = base::trim_white_space(**field);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

}  // namespace quenox
