#pragma once
// The application context the shell takes when it is built: configuration, package
// information, default window icon, access authority and asset provider.

#include "zorva/app_context/access_control.hpp"
#include "zorva/app_context/asset_table.hpp"
#include "zorva/app_context/assets.hpp"
#include "zorva/app_context/config.hpp"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_context {

// The program's icon: a PNG the shell decodes for its windows.
struct WindowIcon {
    std::vector<std::uint8_t> png;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

inline constexpr std::string_view kWindowIconAsset = "/icon.png";

struct AppContext {
    AppConfiguration config;
    PackageInfo package;
    std::optional<WindowIcon> app_icon;  // none: the windows use the default icon
    std::optional<WindowIcon> default_window_icon;
    std::shared_ptr<const AccessAuthority> access;
    std::shared_ptr<const AssetProvider> assets;
    std::vector<std::string> plugin_scripts;  // none
};

// Builds the whole context from constants and the caller's asset table. A constant that
// does not parse is a broken build: it throws ContextBuildPanic, which the context thread
// turns into exit status 101.
AppContext build_app_context(const FrontEndAssetTable& assets);

struct ContextBuildPanic : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Wraps PNG bytes with the width and height from their header; an error when they are no PNG.
[[nodiscard]] base::Result<WindowIcon> read_png_icon(std::vector<std::uint8_t> png);

namespace detail {

// The constants that the builder parses, replaceable so tests can see a failing parse.
struct ParsedConstants {
    std::string_view development_url = kDevelopmentUrl;
    std::string_view version_text = kVersionText;
    std::vector<std::string_view> window_patterns = {"main", "mcp-human_*"};
};

AppContext build_app_context(const FrontEndAssetTable& assets, const ParsedConstants& constants);

// The panic of a failed parse: "called `Result::unwrap()` on an `Err` value: <error>".
[[noreturn]] void panic_unwrap(std::string_view error);

}  // namespace detail

}  // namespace app_context
