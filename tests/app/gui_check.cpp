// The real binary with its GTK shell, run under a virtual display (ctest starts it through
// xvfb-run). The test probe loads the main page, tries an inline script, uses the page's
// command console and the bridge, emits an event, and writes a report and a screenshot.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/headless_app.hpp"
#include "zorva/base/json.hpp"

namespace {

using namespace std::chrono_literals;

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(GtkShell, MainWindowServesTheFrontEndUnderItsPolicy) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run through xvfb-run)";
    const std::filesystem::path prefix = std::filesystem::path(ZORVA_BUILD_DIR) / "gui-probe";
    std::filesystem::remove(prefix.string() + ".json");
    std::filesystem::remove(prefix.string() + ".png");

    support::AppOptions options;
    options.env = {{"VORLAN_ZORVA_SHELL", "gtk"}, {"VORLAN_ZORVA_TEST_PROBE", prefix.string()}};
    support::HeadlessApp app(options);
    ASSERT_EQ(app.wait_exit(60s), 0) << app.stderr_text();

    auto report = base::json::parse(read_all(prefix.string() + ".json"));
    ASSERT_TRUE(report) << report.error();
    auto field = [&](const char* key) {
        const base::json::Value* value = report->find(key);
        return value ? base::json::write(*value) : std::string("<absent>");
    };
    EXPECT_EQ(field("location"), R"("zorva://localhost/index.html")");
    EXPECT_EQ(field("title"), R"("Vorlan Zorva")");
    EXPECT_EQ(field("ready"), "true");          // the page's scripts ran (allowed by hash or 'self')
    EXPECT_EQ(field("inlineRan"), "false");     // an inline script did not: the policy header holds
    EXPECT_EQ(field("console"), R"("reply: {\n  \"held\": false\n}")");
    EXPECT_EQ(field("reply"), R"("{\"ok\":true,\"value\":{\"held\":false}}")");
    EXPECT_EQ(field("unknown"), R"("{\"ok\":false,\"error\":\"Command zorva_no_such_command not found\"}")");
    EXPECT_EQ(field("eventShown"), "true");

    std::string png = read_all(prefix.string() + ".png");
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    auto be32 = [&](size_t at) {
        return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
               (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
    };
    EXPECT_EQ(be32(16), 1440u);
    EXPECT_EQ(be32(20), 960u);
}

}  // namespace
