/*
 * Sorts a URI that a navigation asks for into one of three outcomes: the app's own origin stays,
 * web and mail links open externally, and everything else is blocked.
 */
#include "zorva/platform/navigation.hpp"

#include <cctype>
#include <string>

namespace platform {
namespace {

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        // The cast matters because std::tolower is undefined for negative values, which a plain
        // char can hold for bytes above 127.
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

}  // namespace

bool is_on_origin(std::string_view uri, std::string_view app_origin) {
    if (!uri.starts_with(app_origin)) return false;
    std::string_view rest = uri.substr(app_origin.size());
    // The next character must end the authority: otherwise "zorva://localhost.evil" or
    // "zorva://localhost@evil" would pass a plain prefix test.
    return rest.empty() || rest.front() == '/';
}

NavigationVerdict classify_navigation(std::string_view uri, std::string_view app_origin) {
    // The origin test comes first, so an app origin that is itself http or https stays inside
    // instead of matching the external schemes below.
    if (is_on_origin(uri, app_origin)) return NavigationVerdict::stay;
    if (starts_with_nocase(uri, "https://") || starts_with_nocase(uri, "http://") ||
        starts_with_nocase(uri, "mailto:"))
        return NavigationVerdict::open_external;
    return NavigationVerdict::block;
}

}  // namespace platform
