/*
 * Assembles the application's context from built-in constants and the embedded front end. The
 * configuration comes first because the asset provider takes its policy from it, and the provider
 * comes before the icon, which is fetched through it. A constant that does not parse ends the
 * build with a ContextBuildPanic, while a missing or damaged icon is only reported on stderr.
 */
#include "zorva/app_context/app_context.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace app_context {

namespace {

// For values without which there can be no context. panic_unwrap must not return, since the next
// step reads the value.
template <class T>
T unwrap(base::Result<T> result) {
    if (!result) detail::panic_unwrap(result.error());
    return std::move(*result);
}

AppConfiguration make_configuration(const detail::ParsedConstants& constants) {
    AppConfiguration c;
    c.product_name = std::string(kProductName);
    c.version = std::string(kVersionText);
    c.identifier = std::string(kIdentifier);
    c.app.windows.push_back(make_main_window());
    c.app.security.csp = content_security_policy();
    c.build.development_url = unwrap(base::parse_url(constants.development_url));
    c.build.front_end_dist = "../dist";
    c.bundle.icons = {"icons/icon.icns", "icons/icon.ico"};
    c.bundle.external_binaries = {std::string(kSidecarHostBinary)};
    c.plugins.emplace("deep-link", deep_link_plugin_settings());
    return c;
}

// The program's icon is the front end's PNG; without it the windows keep the toolkit's
// icon, which is no reason to refuse to start.
std::optional<WindowIcon> load_default_window_icon(const AssetProvider& assets) {
    // The lambda puts both failures, no asset and a bad PNG, into one Result, so they share the
    // report below.
    auto icon = [&]() -> base::Result<WindowIcon> {
        auto bytes = assets.fetch_asset(kWindowIconAsset);
        if (!bytes) return base::fail(fmt::format("no readable {} in the embedded front end", kWindowIconAsset));
        return read_png_icon(std::move(*bytes));
    }();
    if (icon) return std::move(*icon);
    std::fprintf(stderr, "failed to load the default window icon from the application icon resource: %s\n",
                 icon.error().c_str());
    return std::nullopt;
}

// PNG stores its integers highest byte first: 00 00 01 00 gives 256. The casts come before the
// shifts because a plain byte would be promoted to a signed int.
std::uint32_t big_endian32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

}  // namespace

base::Result<WindowIcon> read_png_icon(std::vector<std::uint8_t> png) {
    static constexpr std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // The 33 bytes are the signature (8), the chunk length (4), its type (4), the IHDR data (13)
    // and its checksum (4). Checking the size first keeps the fixed offsets below in bounds.
    if (png.size() < 33 || !std::equal(signature, signature + 8, png.begin()))
        return base::fail(std::string("the icon is not a PNG image"));
    if (big_endian32(&png[8]) != 13 || std::string_view(reinterpret_cast<const char*>(&png[12]), 4) != "IHDR")
        return base::fail(std::string("the icon's PNG header is damaged"));
    // Width and height are the first two fields of the IHDR data. They are read before png is
    // moved away; the icon keeps the whole file, still encoded.
    WindowIcon icon{{}, big_endian32(&png[16]), big_endian32(&png[20])};
    if (icon.width == 0 || icon.height == 0) return base::fail(std::string("the icon has no pixels"));
    icon.png = std::move(png);
    return icon;
}

namespace detail {

void panic_unwrap(std::string_view error) {
    throw ContextBuildPanic(fmt::format("called `Result::unwrap()` on an `Err` value: {}", error));
}

AppContext build_app_context(const FrontEndAssetTable& assets, const ParsedConstants& constants) {
    AppContext context;
    context.config = make_configuration(constants);
    // A reference into context.config, so the configuration must be assigned before it is used.
    const SecuritySettings& security = context.config.app.security;
    context.assets = std::make_shared<const AssetProvider>(assets, security.csp, security.policy_extension_allowed);
    context.default_window_icon = load_default_window_icon(*context.assets);
    context.package = PackageInfo{
        std::string(kProductName),
        unwrap(parse_semantic_version(constants.version_text)),
        "",
        "Vorlan Zorva native app",
        "vorlan-zorva",
    };
    context.access = std::make_shared<const AccessAuthority>(unwrap(build_access_control_table(constants.window_patterns)));
    return context;
}

}  // namespace detail

AppContext build_app_context(const FrontEndAssetTable& assets) {
    return detail::build_app_context(assets, detail::ParsedConstants{});
}

}  // namespace app_context
