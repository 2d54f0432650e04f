// The command console in the real WebKitGTK window, under a virtual display (ctest starts
// it through xvfb-run with a screen larger than the window). A probe in the page uses the
// console as a person would, by keys and buttons, while this test plays the browser of the
// sign-in against the loopback issuer. The page's report, the window's placement and a
// screenshot (console-probe.png in the build folder) come back as files.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/headless_app.hpp"
#include "support/sign_in_rig.hpp"
#include "zorva/app/dispatcher.hpp"
#include "zorva/base/json.hpp"

namespace {

using namespace std::chrono_literals;

// Runs in the page. Every wait has a deadline; a step that does not come reports what it saw.
constexpr const char* kProbe = R"JS(
const until = async (check, ms = 10000) => {
  const end = Date.now() + ms;
  while (!check() && Date.now() < end) await new Promise((r) => setTimeout(r, 25));
  return check();
};
const $ = (id) => document.getElementById(id);
const report = {};
report.ready = await until(() => $('status')?.textContent === 'Ready');
report.signedOutAtStart = await until(() => $('account')?.textContent === 'Signed out');
report.listed = [...document.querySelectorAll('#commands li')].map((li) => li.dataset.cmd);

const filter = $('filter'), args = $('args'), outcome = $('outcome');
const key = (node, k, extra = {}) =>
  node.dispatchEvent(new KeyboardEvent('keydown', {key: k, bubbles: true, cancelable: true, ...extra}));
const pick = (text) => {
  filter.focus();
  filter.value = text;
  filter.dispatchEvent(new Event('input'));
  key(filter, 'Enter');
};
let previous = '';
const invoke = async () => {
  const before = outcome.textContent;
  key(args, 'Enter', {ctrlKey: true});
  await until(() => /\b(ok|rejected)\b/.test(outcome.className) && outcome.textContent !== before, 20000);
  return {shape: outcome.dataset.shape, label: $('outcome-shape').textContent, text: outcome.textContent};
};

pick('local_readiness');
report.chosen = $('chosen').textContent;
report.template = args.value;
report.focusInEditor = document.activeElement === args;
report.readiness = await invoke();
pick('zorva_local_broker_revoke_all');
report.reasonRejection = await invoke();
pick('zorva_no_such_command');
report.textRejection = await invoke();
report.history = document.querySelectorAll('#history li').length;

$('sign-in').click();
await until(() => $('account').textContent.startsWith('Signed in'), 60000);
report.signedIn = $('account').textContent;
report.signOutEnabled = !$('sign-out').disabled;
$('sign-out').click();
report.signedOut = await until(() => $('account').textContent === 'Signed out', 20000);

// Readable colours: the computed text colour of the console's parts against the panel.
filter.value = '';
filter.dispatchEvent(new Event('input'));
const rgb = (text) => (text.match(/[\d.]+/g) || []).slice(0, 3).map(Number);
const lum = ([r, g, b]) => [r, g, b].map((c) => c / 255).map((c) => (c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4))
  .reduce((sum, c, i) => sum + c * [0.2126, 0.7152, 0.0722][i], 0);
const contrast = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
const panel = rgb(getComputedStyle(document.querySelector('.panel')).backgroundColor);
report.minContrast = Math.min(...['#commands li', '#filter', '#args', '#outcome', '#account'].map((selector) => {
  const node = document.querySelector(selector);
  const style = getComputedStyle(node);
  const own = rgb(style.backgroundColor);
  const onto = style.backgroundColor === 'rgba(0, 0, 0, 0)' ? panel : own;
  return contrast(rgb(style.color), onto);
}));
return JSON.stringify(report);
)JS";

std::string field(const base::json::Value& report, const char* key) {
    const base::json::Value* value = report.find(key);
    return value ? base::json::write(*value) : std::string("<absent>");
}

class ConsoleWindow : public ::testing::Test, protected support::SignInRig {};

TEST_F(ConsoleWindow, ListsEveryCommandInvokesShowsShapesAndSignsInThroughItsButtons) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run through xvfb-run)";
    const std::filesystem::path prefix = std::filesystem::path(ZORVA_BUILD_DIR) / "console-probe";
    for (const char* ext : {".json", ".png", ".window.json", ".probe.js"})
        std::filesystem::remove(prefix.string() + ext);
    std::ofstream(prefix.string() + ".probe.js") << kProbe;
    server.script("POST", "/api/vorlan-auth/oauth2/revoke", {{200, "{}"}, {200, "{}"}});
    server.script("GET", "/api/vorlan-auth/oauth2/end-session", {{200, ""}});

    support::AppOptions window_options = options;
    window_options.env.push_back({"VORLAN_ZORVA_SHELL", "gtk"});
    window_options.env.push_back({"VORLAN_ZORVA_TEST_PROBE", prefix.string()});
    support::HeadlessApp app(window_options);

    // The person pressed "Sign in": the browser is asked to open the issuer's page. The user
    // logs in there and the desktop hands the redirect to a second launch.
    const std::string authorize = browser.wait_opened(60s);
    ASSERT_FALSE(authorize.empty()) << app.stderr_text();
    ASSERT_TRUE(authorize.starts_with(issuer() + "/oauth2/authorize?")) << authorize;
    minted_id_token = id_token(support::query_value(authorize, "nonce"));
    server.script("POST", "/api/vorlan-auth/oauth2/token",
                  {support::FakeReply{200, authtest::token_reply("console-access", minted_id_token, "console-refresh")}});
    support::AppOptions launch_options = options;
    launch_options.args = {fmt::format("vorlan-zorva://oauth/callback?code=console-code&state={}",
                                       support::query_value(authorize, "state"))};
    support::HeadlessApp launch(launch_options);
    launch.close_input();
    EXPECT_EQ(launch.wait_exit(30s), 0) << launch.stderr_text();

    ASSERT_EQ(app.wait_exit(120s), 0) << app.stderr_text();
    auto report = base::json::parse(support::read_text_file(prefix.string() + ".json"));
    ASSERT_TRUE(report) << report.error();
    ASSERT_EQ(report->find("probeError"), nullptr) << base::json::write(*report);

    EXPECT_EQ(field(*report, "ready"), "true");
    EXPECT_EQ(field(*report, "signedOutAtStart"), "true");
    commands::CommandTable table;
    app::register_all_commands(table);
    std::vector<std::string> listed;
    if (const base::json::Value* names = report->find("listed"))
        for (const auto& name : names->as_array()) listed.push_back(name.as_string());
    EXPECT_EQ(listed, table.names());

    EXPECT_EQ(field(*report, "chosen"), R"("zorva_local_readiness")");
    EXPECT_EQ(field(*report, "template"), R"("{}")");
    EXPECT_EQ(field(*report, "focusInEditor"), "true");
    const base::json::Value* readiness = report->find("readiness");
    ASSERT_TRUE(readiness);
    EXPECT_EQ(field(*readiness, "label"), R"("reply")") << base::json::write(*readiness);
    // The reply shown is the native side's value, formatted.
    auto shown = base::json::parse(readiness->find("text")->as_string());
    ASSERT_TRUE(shown && shown->is_object()) << base::json::write(*readiness);
    EXPECT_NE(readiness->find("text")->as_string().find("\n  \""), std::string::npos);

    EXPECT_EQ(field(*report->find("reasonRejection"), "label"), R"x("rejected (reason)")x");
    EXPECT_EQ(field(*report->find("reasonRejection"), "text"), R"("{\n  \"reason\": \"broker_context_unestablished\"\n}")");
    EXPECT_EQ(field(*report->find("textRejection"), "shape"), R"("text")");
    EXPECT_EQ(field(*report->find("textRejection"), "text"), R"("Command zorva_no_such_command not found")");
    EXPECT_EQ(field(*report, "history"), "3");

    EXPECT_EQ(field(*report, "signedIn"), R"("Signed in as user@example.com")");
    EXPECT_EQ(field(*report, "signOutEnabled"), "true");
    EXPECT_EQ(field(*report, "signedOut"), "true");
    EXPECT_GE(server.count("POST", "/api/vorlan-auth/oauth2/revoke"), 1u);
    const base::json::Value* contrast = report->find("minContrast");
    ASSERT_TRUE(contrast) << base::json::write(*report);
    EXPECT_GE(std::stod(base::json::write(*contrast)), 4.5) << base::json::write(*contrast);

    // Centred on its monitor, with the application's icon.
    auto window = base::json::parse(support::read_text_file(prefix.string() + ".window.json"));
    ASSERT_TRUE(window) << window.error();
    auto number = [&](const char* key) { return std::stoi(field(*window, key)); };
    EXPECT_EQ(field(*window, "icon"), "true");
    EXPECT_GT(number("iconWidth"), 0);
    ASSERT_GT(number("monitorWidth"), number("width")) << base::json::write(*window);
    EXPECT_NEAR(number("x"), (number("monitorWidth") - number("width")) / 2, 2) << base::json::write(*window);
    EXPECT_NEAR(number("y"), (number("monitorHeight") - number("height")) / 2, 40) << base::json::write(*window);

    std::string png = support::read_text_file(prefix.string() + ".png");
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
}

}  // namespace
