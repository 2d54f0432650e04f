/*
 * Checks the application context that build_app_context puts together from fixed constants and a
 * front-end table. Most tests read one shared context built from the shipped assets and compare
 * its window, identity, security, plugin, icon and asset parts with expected values. Tests that
 * alter the context or need other assets build their own. The failure cases show two outcomes: a
 * missing icon leaves a usable context and a warning, while a constant that does not parse throws
 * ContextBuildPanic.
 */
#include "app_context/test_front_end.hpp"
#include "support/temp_dir.hpp"
#include "zorva/app_context/app_context.hpp"
#include "zorva/app_context/front_end.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace app_context;

namespace {

const AppContext& shipped() {
    // Built at the first call and then shared, const so that no test can change what another
    // reads. If the build throws, the next call tries again.
    static const AppContext context = build_app_context(front_end_assets);
    return context;
}

TEST(AppContext, OpensExactlyTheMainWindow) {
    const auto& windows = shipped().config.app.windows;
    // Ends the test before windows[0] is read from an empty list.
    ASSERT_EQ(windows.size(), 1u);
    const WindowSettings& w = windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url.kind, WindowUrl::Kind::app);
    EXPECT_EQ(w.url.value, "index.html");
    EXPECT_EQ(w.title, "Vorlan Zorva");
    EXPECT_EQ(w.width, 1440.0);
    EXPECT_EQ(w.height, 960.0);
    EXPECT_TRUE(w.center && w.resizable && w.decorations && w.shadow && w.create_at_start && w.visible);
    EXPECT_EQ(w.title_bar_style, TitleBarStyle::overlay);
    EXPECT_TRUE(w.hidden_title && w.accept_first_mouse);
    // Has to hold before the position is dereferenced in the next checks.
    ASSERT_TRUE(w.traffic_light_position);
    EXPECT_EQ(w.traffic_light_position->x, 16.0);
    EXPECT_EQ(w.traffic_light_position->y, 22.0);
    EXPECT_FALSE(w.fullscreen || w.maximized || w.always_on_top || w.transparent || w.javascript_disabled);
    EXPECT_FALSE(w.x || w.y || w.min_width || w.max_width || w.user_agent || w.parent || w.theme);
}

TEST(AppContext, IdentityPackageAndBuildSettings) {
    const AppContext& c = shipped();
    EXPECT_EQ(c.config.product_name, "Vorlan Zorva");
    EXPECT_EQ(c.config.version, "1.2.4");
    EXPECT_EQ(c.config.identifier, "com.vorlanzorva.app");
    EXPECT_EQ(c.package.name, "Vorlan Zorva");
    EXPECT_EQ(c.package.version, (SemanticVersion{1, 2, 4, "", ""}));
    // Ties the parsed version to the configured text: the numbers 1, 2 and 4 give "1.2.4", and the
    // two empty parts must add nothing to it.
    EXPECT_EQ(c.package.version.to_string(), c.config.version);
    EXPECT_EQ(c.package.description, "Vorlan Zorva native app");
    EXPECT_EQ(c.package.crate_name, "vorlan-zorva");
    EXPECT_EQ(c.package.authors, "");
    EXPECT_EQ(c.config.build.development_url.href(), "http://localhost:5422/");
    EXPECT_EQ(c.config.build.development_url.port(), 5422);
    EXPECT_EQ(c.config.build.front_end_dist, "../dist");
    EXPECT_EQ(c.config.bundle.icons, (std::vector<std::string>{"icons/icon.icns", "icons/icon.ico"}));
    EXPECT_EQ(c.config.bundle.external_binaries, std::vector<std::string>{"binaries/vorlan-zorva-sidecar-host"});
    EXPECT_FALSE(c.app_icon);
    EXPECT_FALSE(c.config.app.tray_icon);
    EXPECT_TRUE(c.plugin_scripts.empty());
    // Both are dereferenced by tests, so a null one stops this test here.
    ASSERT_TRUE(c.access && c.assets);
    EXPECT_EQ(c.access->table().allowed_commands.size(), 93u);
}

TEST(AppContext, SecuritySettings) {
    const SecuritySettings& s = shipped().config.app.security;
    ASSERT_TRUE(s.csp);
    EXPECT_EQ(*s.csp, content_security_policy());
    EXPECT_FALSE(s.dev_csp);
    EXPECT_TRUE(s.headers.empty() && s.capabilities.empty() && s.asset_protocol_scope.empty());
    EXPECT_TRUE(s.policy_extension_allowed);
    EXPECT_FALSE(s.asset_protocol_enabled || s.isolation_pattern || s.freeze_prototype);
}

TEST(AppContext, PolicyTextHasSixDirectivesAndFourteenConnectSources) {
    const std::string csp = content_security_policy();
    EXPECT_TRUE(csp.starts_with("default-src 'self'; object-src 'none'; base-uri 'self'; frame-ancestors 'none'; "
                                "worker-src 'self' blob:; connect-src 'self' http://localhost:7220"))
        << csp;
    // This host closes the text, so it has no blank after it and is left out of the loop below,
    // which looks for one.
    EXPECT_TRUE(csp.ends_with(" wss://" + std::string(kProductionRelayHost))) << csp;
    // Five semicolons separate six directives, with none at the end.
    EXPECT_EQ(std::count(csp.begin(), csp.end(), ';'), 5);
    const std::string connect = csp.substr(csp.find("connect-src"));
    // connect-src is the last directive, so the cut runs to the end of the text. One blank stands
    // before each source, so 14 blanks mean 14 sources.
    EXPECT_EQ(std::count(connect.begin(), connect.end(), ' '), 14);
    EXPECT_EQ(csp.find("script-src"), std::string::npos);
    EXPECT_EQ(csp.find(";;"), std::string::npos);
    // Remote sources are bare scheme and host.
    for (std::string_view host : {kEvaluationEdgeHost, kStagingControlPlaneHost, kStagingRealtimeHost,
                                  kProductionControlPlaneHost, kProductionRealtimeHost, kStagingRelayHost}) {
        // The scheme separator before and the blank after make sure the whole host is matched,
        // with no port or path behind it.
        EXPECT_NE(csp.find("://" + std::string(host) + " "), std::string::npos) << host;
        EXPECT_EQ(host.find_first_of(":/"), std::string_view::npos) << host;
    }
}

TEST(AppContext, DeepLinkSettingsAreTheOnlyPluginSettings) {
    const auto& plugins = shipped().config.plugins;
    ASSERT_EQ(plugins.size(), 1u);
    const std::string& text = plugins.at("deep-link");
    // Compared as raw text, so the order of the keys and the lack of blanks count too.
    EXPECT_EQ(text, R"({"desktop":{"schemes":["vorlan-zorva"]},"mobile":[{"appLink":false,"scheme":["vorlan-zorva"]}]})");
    auto json = nlohmann::json::parse(text);
    // The parsed value must be the boolean false; the string "false" would not be equal to it.
    EXPECT_EQ(json["mobile"][0]["appLink"], false);
}

TEST(AppContext, PagesAreServedThroughTheProviderWithThePolicy) {
    auto page = shipped().assets->serve("/");
    ASSERT_TRUE(page);
    ASSERT_TRUE(page->content_security_policy);
    // The text goes on past the opening of a hash, so at least one script source has reached the
    // served policy.
    EXPECT_TRUE(page->content_security_policy->starts_with(content_security_policy() + "; script-src 'self' 'sha256-"));
}

TEST(AppContext, TheDefaultWindowIconIsTheProgramsPng) {
    const auto& icon = shipped().default_window_icon;
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->width, 64u);
    EXPECT_EQ(icon->height, 64u);
    const std::string file = support::read_file(std::string(ZORVA_FRONTEND_DIR) + "/icon.png");
    // The icon keeps the encoded file and not decoded pixels, so it can be compared with the file
    // byte for byte.
    EXPECT_EQ(std::string(icon->png.begin(), icon->png.end()), file);
}

TEST(AppContext, WithoutAnIconTheBuildGoesOnWithAWarning) {
    // Capturing has to start before the build, since the warning is written during it, and it ends
    // when the text is fetched.
    testing::internal::CaptureStderr();
    AppContext context = build_app_context(test_front_end_assets);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(context.default_window_icon);
    // Just the fixed start is compared; the reason after the colon is left open.
    EXPECT_TRUE(err.starts_with("failed to load the default window icon from the application icon resource: ")) << err;
    EXPECT_EQ(context.config.app.windows.size(), 1u);
}

TEST(AppContext, AnEmptiedWindowListIsAllACallbackLaunchChanges) {
    // A context of its own, because the shared one is const. Clearing the windows must leave the
    // assets usable.
    AppContext context = build_app_context(front_end_assets);
    context.config.app.windows.clear();
    EXPECT_TRUE(context.config.app.windows.empty());
    EXPECT_TRUE(context.assets->fetch_asset("/index.html"));
}

TEST(AppContext, ReadPngIconRefusesWhatIsNoPng) {
    EXPECT_FALSE(read_png_icon({}));
    EXPECT_FALSE(read_png_icon(std::vector<std::uint8_t>(64, 0)));
    // A copy, so the shared icon stays whole. In a PNG file an 8-byte signature and a 4-byte
    // length come first, which puts the chunk type at bytes 12 to 15.
    auto png = shipped().default_window_icon->png;
    png[12] = 'X';  // chunk type no longer IHDR
    EXPECT_FALSE(read_png_icon(png));
}

TEST(AppContext, AConstantThatDoesNotParsePanics) {
    // Each case spoils one constant and keeps the other two valid, so the panic can be traced to
    // it. "1.2", for example, ends where the third number should follow.
    struct Case {
        detail::ParsedConstants constants;
        std::string_view message_start;
    } cases[] = {
        {{"http://local host:5422/", "1.2.4", {"main", "mcp-human_*"}}, "called `Result::unwrap()` on an `Err` value: "},
        {{"not a url", "1.2.4", {"main", "mcp-human_*"}}, "called `Result::unwrap()` on an `Err` value: "},
        {{"http://localhost:5422/", "1.2", {"main", "mcp-human_*"}},
         "called `Result::unwrap()` on an `Err` value: unexpected end of input while parsing minor version number"},
        {{"http://localhost:5422/", "1.2.4", {"main", "mcp-[human_*"}},
         "called `Result::unwrap()` on an `Err` value: Pattern syntax error"},
    };
    for (const auto& c : cases) {
        try {
            (void)detail::build_app_context(front_end_assets, c.constants);
            // Reached only if nothing was thrown. An exception of another type is not caught here
            // and fails the test by itself.
            ADD_FAILURE() << "built with " << c.constants.development_url << " " << c.constants.version_text;
        } catch (const ContextBuildPanic& panic) {
            EXPECT_TRUE(std::string_view(panic.what()).starts_with(c.message_start)) << panic.what();
        }
    }
}

}  // namespace
