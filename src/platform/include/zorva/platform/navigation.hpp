#pragma once
// Where a page may go: pages stay on the app's own origin; web and mail links leave for the
// user's browser or mail program; everything else is dropped.
#include <string_view>

namespace platform {

enum class NavigationVerdict { stay, open_external, block };

NavigationVerdict classify_navigation(std::string_view uri, std::string_view app_origin);

// Whether `uri` is a page of `app_origin` (scheme://host followed by "/" or nothing more).
bool is_on_origin(std::string_view uri, std::string_view app_origin);

}  // namespace platform
