/*
 * Turns folder paths into text that can be stored, and decides whether two texts mean the same
 * folder. Comparison goes through realpath, so links and relative parts are resolved against the
 * file system as it is at that moment.
 */
#include "zorva/tirzo_lanes/folders.hpp"

#include <climits>
#include <cstdlib>
#include <vector>

#include "zorva/base/text.hpp"

namespace tirzo_lanes {

namespace {

std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at <= path.size()) {
        // Empty and "." parts are dropped, so "/a//b/." gives "a" and "b". The views point into
        // `path`, which must outlive them.
        std::size_t slash = path.find('/', at);
        if (slash == std::string_view::npos) slash = path.size();
        std::string_view part = path.substr(at, slash - at);
        if (!part.empty() && part != ".") out.push_back(part);
        at = slash + 1;
    }
    return out;
}

bool same_components(std::string_view a, std::string_view b) {
    // Both are absolute after realpath; the root is the one component-free prefix.
    if (a.starts_with('/') != b.starts_with('/')) return false;
    return components(a) == components(b);
}

}  // namespace

base::Result<std::string, std::string> lane_cwd_text(const std::filesystem::path& path) {
    std::string text = path.native();
    // Strips the Windows verbatim prefix before a drive only: `\\?\C:\work` becomes `C:\work`,
    // while `\\?\UNC\host` stays, its sixth character being "N". The count of 6 keeps the five
    // steps below within the text.
    if (base::is_valid_utf8(text) && base::scalar_count(text) >= 6 && text.starts_with("\\\\?\\")) {
        auto it = base::Scalars(text).begin();
        for (int i = 0; i < 5; ++i) ++it;
        if (*it == U':') text.erase(0, 4);
    }
    if (text.empty() || text.size() > kMaxCwdBytes || !base::is_valid_utf8(text))
        return base::fail(std::string(kCwdUnavailable));
    return text;
}

std::optional<std::string> canonical_folder(std::string_view text) {
    // A NUL inside the text would cut it short at c_str, and another path would be resolved.
    if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
    std::string owned(text);
    char* resolved = ::realpath(owned.c_str(), nullptr);
    if (!resolved) return std::nullopt;
    std::string out(resolved);
    std::free(resolved);
    return out;
}

bool same_canonical_folder(std::string_view a, std::string_view b) {
    auto ca = canonical_folder(a);
    if (!ca) return false;
    auto cb = canonical_folder(b);
    if (!cb) return false;
    return same_components(*ca, *cb);
}

bool same_folder(std::string_view a, std::string_view b) {
    // Equal texts match even when the folder no longer exists; otherwise both must resolve.
    if (a == b) return true;
    return same_canonical_folder(a, b);
}

}  // namespace tirzo_lanes
