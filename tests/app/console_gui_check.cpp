// The command console in the real WebKitGTK window, under a virtual display (ctest starts
// it through xvfb-run with a screen larger than the window). A probe in the page uses the
// console as a person would, by keys and buttons, at three window sizes, while this test
// plays the browser of the sign-in against the loopback issuer. The page's report, the
// window's placement and a screenshot per size (console-probe-<W>x<H>.png in the build
// folder) come back as files.
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/headless_app.hpp"
#include "support/sign_in_rig.hpp"
#include "support/test_keys.hpp"
#include "zorva/app/dispatcher.hpp"
#include "zorva/auth/session.hpp"
#include "zorva/base/json.hpp"

namespace {

using namespace std::chrono_literals;

// What every probe below uses the console with: waits with a deadline, keys, the filter, the
// history and the outcome as shown.
constexpr const char* kProbeHelpers = R"JS(
const until = async (check, ms = 10000) => {
  const end = Date.now() + ms;
  while (!check() && Date.now() < end) await new Promise((r) => setTimeout(r, 25));
  return check();
};
const $ = (id) => document.getElementById(id);
const key = (node, k, extra = {}) =>
  node.dispatchEvent(new KeyboardEvent('keydown', {key: k, bubbles: true, cancelable: true, ...extra}));
const type = (text) => {
  $('filter').focus();
  $('filter').value = text;
  $('filter').dispatchEvent(new Event('input'));
};
const pick = (text) => {
  type(text);
  key($('filter'), 'Enter');
};
const calls = () => document.querySelectorAll('#history li');
const now = () => ({chosen: $('chosen').textContent, filter: $('filter').value, call: $('outcome-call').textContent,
                    shape: $('outcome').dataset.shape, label: $('outcome-shape').textContent,
                    text: $('outcome').textContent});
// Ctrl+Enter on `node`, then the outcome once the call has one.
const invokeFrom = async (node) => {
  const n = calls().length;
  key(node, 'Enter', {ctrlKey: true});
  await until(() => calls().length > n && calls()[0].dataset.state === 'settled', 20000);
  return now();
};
)JS";

// Runs in the page, after the helpers and a first line that sets FULL (the whole walk,
// sign-ins included, or only what every window size must show). Every wait has a deadline;
// a step that does not come reports what it saw.
constexpr const char* kProbe = R"JS(
const report = {};
report.ready = await until(() => $('status')?.textContent === 'Ready');
report.filterFocusedAtOpen = document.activeElement === $('filter');
report.signedOutAtStart = await until(() => $('account')?.textContent === 'Signed out');
report.listed = [...document.querySelectorAll('#commands li')].map((li) => li.dataset.cmd);
report.viewport = [document.documentElement.clientWidth, innerHeight];
// The first Tab stop of the page, in document order.
report.firstTabStop = [...document.querySelectorAll('input, textarea, button, a[href], [tabindex]')]
  .find((n) => !n.disabled && n.tabIndex >= 0 && n.getClientRects().length > 0)?.id ?? null;

const filter = $('filter'), args = $('args'), outcome = $('outcome');

// Every control lies inside the window once scrolled to and is not covered by anything else
// (what is under its middle and both ends is the control itself), the page does not scroll
// sideways, no list name is cut, and the list, the editor and the events do not run into
// each other.
const layout = () => {
  const [vw, vh] = [document.documentElement.clientWidth, innerHeight];
  const problems = [];
  if (document.documentElement.scrollWidth > vw) problems.push(`the page is ${document.documentElement.scrollWidth} wide`);
  const box = (r) => `${Math.round(r.left)},${Math.round(r.top)} ${Math.round(r.width)}x${Math.round(r.height)}`;
  const name = (node) => node ? node.id || node.className || node.tagName : 'nothing';
  for (const selector of ['h1', '#account', '#sign-in', '#sign-in-cancel', '#sign-out', '#status', '#filter',
                          '#command-count', '#commands', '#chosen', '#summary', '#args', '#invoke', '#outcome-shape',
                          '#outcome-call', '#copy', '#outcome']) {
    const node = document.querySelector(selector);
    if (!node) {
      problems.push(`${selector} is missing`);
      continue;
    }
    node.scrollIntoView({block: 'nearest', inline: 'nearest'});
    const rects = [...node.getClientRects()];
    if (rects.length === 0) problems.push(`${selector} has no box`);
    for (const r of rects) {
      if (selector !== '#outcome' && (r.left < -0.5 || r.top < -0.5 || r.right > vw + 0.5 || r.bottom > vh + 0.5)) {
        problems.push(`${selector} at ${box(r)} leaves the ${vw}x${vh} window`);
        continue;
      }
      if (r.left < -0.5 || r.right > vw + 0.5) problems.push(`${selector} at ${box(r)} is wider than the window`);
      const y = Math.min(r.top + r.height / 2, vh - 1);
      for (const x of [r.left + 2, r.left + r.width / 2, r.right - 2]) {
        const hit = document.elementFromPoint(x, y);
        if (!hit || !node.contains(hit)) {
          problems.push(`${selector} is covered by ${name(hit)} at ${Math.round(x)},${Math.round(y)}`);
          break;
        }
      }
    }
  }
  // A name's text, as laid out, ends inside the list's visible width.
  const list = $('commands'), edge = list.getBoundingClientRect().left + list.clientLeft + list.clientWidth;
  if (list.scrollWidth > list.clientWidth) problems.push(`the list scrolls sideways (${list.scrollWidth} > ${list.clientWidth})`);
  for (const li of list.querySelectorAll('li')) {
    const text = document.createRange();
    text.selectNodeContents(li);
    if (text.getBoundingClientRect().right > edge + 0.5) problems.push(`${li.dataset.cmd} is cut`);
  }
  const apart = (a, b) => {
    const [p, q] = [document.querySelector(a).getBoundingClientRect(), document.querySelector(b).getBoundingClientRect()];
    if (p.left < q.right - 0.5 && q.left < p.right - 0.5 && p.top < q.bottom - 0.5 && q.top < p.bottom - 0.5)
      problems.push(`${a} at ${box(p)} runs into ${b} at ${box(q)}`);
  };
  for (const a of ['#filter', '#commands']) for (const b of ['.chosen-line', '#args', '#invoke']) apart(a, b);
  apart('.console-panel', '#events');
  apart('.app-header', 'main');
  return problems;
};

// The shortcuts to the filter.
args.focus();
key(args, 'k', {ctrlKey: true});
report.ctrlKFocusesFilter = document.activeElement === filter;
$('invoke').focus();
key($('invoke'), '/');
report.slashFocusesFilter = document.activeElement === filter;

// Arrow down 25 times from the top of the whole list: the highlighted item stays in view,
// is the list's active descendant and is the command shown.
type('');
for (let i = 0; i < 25; i++) key(filter, 'ArrowDown');
{
  const item = document.querySelector('#commands li.highlighted');
  const r = item.getBoundingClientRect(), list = $('commands').getBoundingClientRect();
  report.arrows = {index: [...document.querySelectorAll('#commands li')].indexOf(item),
                   visible: r.top >= list.top - 0.5 && r.bottom <= list.bottom + 0.5,
                   activeDescendant: $('commands').getAttribute('aria-activedescendant') === item.id,
                   shown: $('chosen').textContent === item.dataset.cmd};
}

// Ctrl+Enter after filtering runs the highlighted match, not the command shown before.
report.shownBeforeFiltering = $('chosen').textContent;
type('readiness');
report.ctrlEnterFromFilter = await invokeFrom(filter);
type('');  // the whole list, with the command run still shown
report.clipped = layout();

// A second call, then "Run again" on the first: the editor shows that call before it runs.
pick('zorva_local_broker_revoke_all');
report.reasonRejection = await invokeFrom(args);
{
  const first = [...calls()].find((li) => li.textContent.startsWith('zorva_local_readiness'));
  const n = calls().length;
  first.querySelector('button').click();
  await until(() => calls().length > n && calls()[0].dataset.state === 'settled', 20000);
  report.runAgain = now();
}

// A channel message shows in the events under its channel.
await window.webkit.messageHandlers.zorva.postMessage(JSON.stringify(
  {cmd: 'plugin:event|emit', args: {event: 'zorva://channel', payload: {channel: 1, message: {frame: 'console'}}}}));
await until(() => document.querySelector('#events li')?.dataset.event === 'zorva://channel');
report.channelMessage = document.querySelector('#events li code')?.textContent + ' ' +
                        document.querySelector('#events li pre')?.textContent.replace(/\s+/g, '');

// Text that is not an argument object is refused before it is sent, with where it breaks.
pick('zorva_keep_awake_set');
args.value = '{\n  "request" {"awake": true}\n}';
key(args, 'Enter', {ctrlKey: true});
report.malformed = now();

if (FULL) {
  pick('local_readiness');
  report.chosen = $('chosen').textContent;
  report.template = args.value;
  report.focusInEditor = document.activeElement === args;
  report.readiness = await invokeFrom(args);
  pick('zorva_no_such_command');
  report.textRejection = await invokeFrom(args);
  report.history = calls().length;

  // A sign-in begun from the editor: the header says so at once, then follows it through.
  pick('zorva_native_auth_begin');
  key(args, 'Enter', {ctrlKey: true});
  report.signingInFromEditor = await until(() => $('account').textContent.startsWith('Signing in'));
  report.signInDisabledMeanwhile = $('sign-in').disabled && !$('sign-in-cancel').disabled;
  // Meanwhile the call is pending and counts up; dismissed, the view says it runs on. The
  // test finishes this sign-in only once told so through the native side's log.
  report.pendingCountsUp = await until(() => $('outcome-shape').textContent === 'pending' &&
                                             / · waiting \d+(\.\d)? s$/.test($('outcome-call').textContent), 30000);
  report.pendingLine = $('outcome-call').textContent;
  report.dismissOffered = !$('dismiss').hidden;
  $('dismiss').click();
  report.dismissed = now();
  await window.webkit.messageHandlers.zorva.postMessage(JSON.stringify({cmd: 'zorva_render_failure_log',
    args: {request: {name: 'ConsoleProbe', message: 'pending sign-in dismissed', componentStack: ''}}}));
  await until(() => $('account').textContent.startsWith('Signed in'), 60000);
  report.signedInFromEditor = $('account').textContent;
  await until(() => calls()[0].dataset.state === 'answered');
  report.dismissedCall = calls()[0].dataset.state + ': ' + calls()[0].querySelector('.call-line').textContent;
  report.dismissedReply = calls()[0].querySelector('.history-outcome')?.textContent ?? '<none>';
  report.viewAfterAnswer = $('outcome-shape').textContent;
  $('sign-out').click();
  report.signedOutAfterEditor = await until(() => $('account').textContent === 'Signed out', 20000);

  // And through the header's own buttons.
  $('sign-in').click();
  await until(() => $('account').textContent.startsWith('Signed in'), 60000);
  report.signedIn = $('account').textContent;
  report.signOutEnabled = !$('sign-out').disabled;
  $('sign-out').click();
  report.signedOut = await until(() => $('account').textContent === 'Signed out', 20000);

  // Readable colours: the computed text colour of the console's parts against the panel.
  type('');
  const rgb = (text) => (text.match(/[\d.]+/g) || []).slice(0, 3).map(Number);
  const lum = ([r, g, b]) => [r, g, b].map((c) => c / 255).map((c) => (c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4))
    .reduce((sum, c, i) => sum + c * [0.2126, 0.7152, 0.0722][i], 0);
  const contrast = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
  const panel = rgb(getComputedStyle(document.querySelector('.panel')).backgroundColor);
  report.minContrast = Math.min(...['#commands li', '#filter', '#args', '#outcome', '#account', '#outcome-call', '#summary']
    .map((selector) => {
      const node = document.querySelector(selector);
      const style = getComputedStyle(node);
      const own = rgb(style.backgroundColor);
      const onto = style.backgroundColor === 'rgba(0, 0, 0, 0)' ? panel : own;
      return contrast(rgb(style.color), onto);
    }));
}
// The screenshot shows the console with its last outcome, from the top of the page.
window.scrollTo(0, 0);
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
return JSON.stringify(report);
)JS";

// The result is JSON text, not the bare value: a string keeps its quotes and escapes, so it is
// compared with literals such as R"("filter")". A missing member gives <absent>, which a failed
// comparison prints like any other value instead of a null being followed.
std::string field(const base::json::Value& report, const char* key) {
    const base::json::Value* value = report.find(key);
    return value ? base::json::write(*value) : std::string("<absent>");
}
// For results that are objects themselves, such as those `now()` returns in the page:
// `field(report->find("arrows"), "index")` needs no check of its own, since a missing outer object
// gives the same <absent> as a missing member.
std::string field(const base::json::Value* report, const char* key) {
    return report ? field(*report, key) : std::string("<absent>");
}

// One size of the walk. The two numbers serve four times: in the names of the files, in the size
// asked of the window, in the viewport the page must report and in the dimensions of the
// screenshot. With `full` unset the probe leaves out its sign-ins, so the test must not wait for
// them, and it stops after the screenshot.
struct WindowSize {
    int width;
    int height;
    bool full;  // the whole walk, sign-ins included
};

// The loopback issuer and browser of the sign-in, and the window run with a probe.
class ConsoleRig : protected support::SignInRig {
protected:
    // The files of a window run at this size: <prefix>.json, .png, .window.json, .probe.js.
    static std::filesystem::path probe_prefix(std::string_view name, int width, int height) {
        // The size is part of the name, so the runs of one test at several sizes do not overwrite
        // each other's files: 640 by 480 gives console-probe-640x480. The result has no extension;
        // users append theirs to the string.
        return std::filesystem::path(ZORVA_BUILD_DIR) / fmt::format("{}-{}x{}", name, width, height);
    }
    // Writes the probe (the helpers, then `body`) and starts the window that runs it.
    std::unique_ptr<support::HeadlessApp> open_window(const std::filesystem::path& prefix, int width, int height,
                                                      const std::string& body) {
        // What an earlier run left goes first. Otherwise a window that ended without writing its
        // report could be judged by the old one. Removing a file that is not there is no error.
        for (const char* ext : {".json", ".png", ".window.json", ".probe.js"})
            std::filesystem::remove(prefix.string() + ext);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the window that runs it starts. The helpers come first because they
        // are `const` definitions the body uses from its first lines on. The probes use `await`
        // and `return` at their top level, so they have to run as the body of an async function.
        std::ofstream(prefix.string() + ".probe.js") << kProbeHelpers << body;
        // A copy, so that the three variables reach the window alone. `options` itself is used
        // again for plain launches, such as the one that brings the redirect, and those must not
        // open a window or run the probe.
        support::AppOptions window_options = options;
        window_options.env.push_back({"VORLAN_ZORVA_SHELL", "gtk"});
        // The window gets the same prefix the probe was written under, without an extension. The
        // report, the screenshot and the window's placement are later read from beside it.
        window_options.env.push_back({"VORLAN_ZORVA_TEST_PROBE", prefix.string()});
        window_options.env.push_back({"VORLAN_ZORVA_TEST_WINDOW_SIZE", fmt::format("{}x{}", width, height)});
        return std::make_unique<support::HeadlessApp>(window_options);
    }

    // The person finishes in the browser the `nth` sign-in the page began: the issuer's page
    // was opened, the desktop hands its redirect to a second launch.
    void finish_sign_in(support::HeadlessApp& app, std::size_t nth) {
        // `nth` counts from 0 in the order the page begins its sign-ins, and an empty text means
        // that no page was opened in time. The ASSERTs here leave this function only: the calling
        // test goes on with its next line, and the failure stays recorded.
        const std::string authorize = browser.wait_opened(60s, nth);
        ASSERT_FALSE(authorize.empty()) << "sign-in " << nth << "\n" << app.stderr_text();
        ASSERT_TRUE(authorize.starts_with(issuer() + "/oauth2/authorize?")) << authorize;
        // The ID token has to carry the nonce of this very request, so it can be made only after
        // the authorize address is known, and anew for each sign-in.
        minted_id_token = id_token(support::query_value(authorize, "nonce"));
        // The token reply is scripted before the launch below delivers the code, because the
        // exchange can follow at once. The number keeps the tokens of two sign-ins apart:
        // console-access-0 and console-refresh-0, then console-access-1 and console-refresh-1.
        server.script("POST", "/api/vorlan-auth/oauth2/token",
                      {support::FakeReply{200, authtest::token_reply(fmt::format("console-access-{}", nth),
                                                                     minted_id_token,
                                                                     fmt::format("console-refresh-{}", nth))}});
        // The redirect repeats the `state` of the authorize request, which ties it to the sign-in
        // that is waiting. The code itself is made up here.
        support::AppOptions launch_options = options;
        launch_options.args = {fmt::format("vorlan-zorva://oauth/callback?code=console-code-{}&state={}", nth,
                                           support::query_value(authorize, "state"))};
        // A second process beside the running window. Its exit with 0 shows that it took the
        // redirect and ended, not that the window has finished signing in; the page waits for that
        // by itself, through the text of its header.
        support::HeadlessApp launch(launch_options);
        launch.close_input();
        EXPECT_EQ(launch.wait_exit(30s), 0) << launch.stderr_text();
    }
};

// The rig is a plain base and not a test, so this parameterized fixture and the single test
// further down can share it. A new fixture object is made for each size, and the sign-ins are
// counted from 0 again in each.
class ConsoleWindow : public ::testing::TestWithParam<WindowSize>, protected ConsoleRig {};

// The page and this test run at the same time and meet at two points only: the authorize page
// being opened, and a line in the program's error output. Everything else is judged after the
// window's process has ended, from the files it left. At the two smaller sizes there is nothing to
// meet for, and the test just waits for the end.
TEST_P(ConsoleWindow, FitsTheWindowRunsWhatItShowsAndFollowsTheSession) {
    // The skip returns from the test before a file is removed or a program started.
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run through xvfb-run)";
    const WindowSize size = GetParam();
    const std::filesystem::path prefix = probe_prefix("console-probe", size.width, size.height);
    // What a sign-out asks of the issuer. The replies are set before the window opens, since the
    // page signs out at moments this test does not control.
    server.script("POST", "/api/vorlan-auth/oauth2/revoke", {{200, "{}"}});
    server.script("GET", "/api/vorlan-auth/oauth2/end-session", {{200, ""}});
    // The first line becomes `const FULL = true;` or `const FULL = false;`. The probe is handed
    // over as an argument and not as part of the format string, because its many braces would be
    // read as replacement fields.
    auto running = open_window(prefix, size.width, size.height,
                               fmt::format("const FULL = {};\n{}", size.full ? "true" : "false", kProbe));
    support::HeadlessApp& app = *running;
    if (size.full) {
        // Begun from the editor: the page shows the call pending and dismisses it first.
        ASSERT_FALSE(browser.wait_opened(60s).empty()) << app.stderr_text();
        // The message comes from the page, which logs it through a command once it has seen the
        // call counting up and has dismissed it. Finishing the sign-in earlier could settle the
        // call before the page had seen it pending, and its checks of the waiting time and of the
        // dismissal would fail.
        ASSERT_TRUE(app.wait_stderr("pending sign-in dismissed", 60s)) << app.stderr_text();
        // These two calls follow the page's own order. The second blocks until the page has seen
        // the first sign-in through, signed out again and pressed the header's button, so they
        // cannot be swapped or run together.
        finish_sign_in(app, 0);
        finish_sign_in(app, 1);  // begun with the header's button
    }
    // Reading waits for the end of the process, so no file is caught half written. The output of
    // the program goes with the failure, as there may be no report to look at then.
    ASSERT_EQ(app.wait_exit(120s), 0) << app.stderr_text();
    auto report = base::json::parse(support::read_text_file(prefix.string() + ".json"));
    ASSERT_TRUE(report) << report.error();
    // Neither probe sets this member, so its presence means that the run did not end with an
    // ordinary report. Stopping here prints the report whole instead of a long row of <absent>
    // comparisons.
    ASSERT_EQ(report->find("probeError"), nullptr) << base::json::write(*report);
    // The comparisons of nested results below print this on failure, since one member seldom tells
    // what the page was showing.
    const std::string all = base::json::write(*report);

    // `until` returns its last check, so a deadline that passed shows as false here and not as a
    // missing member.
    EXPECT_EQ(field(*report, "ready"), "true");
    // At the smallest size this is [640,480]. The width is the document's `clientWidth`, which
    // leaves out a scroll bar that takes up room, so such a bar on the page would fail this line
    // too.
    EXPECT_EQ(field(*report, "viewport"), fmt::format("[{},{}]", size.width, size.height));
    EXPECT_EQ(field(*report, "filterFocusedAtOpen"), "true");
    // The page looks for the first enabled element with a box and a `tabIndex` of at least 0, in
    // document order. Moving another control ahead of the filter in the page changes this result,
    // even if it looks the same.
    EXPECT_EQ(field(*report, "firstTabStop"), R"("filter")");
    EXPECT_EQ(field(*report, "signedOutAtStart"), "true");
    // The expected names come from the program's own registration, so a new command needs no
    // change here. The order counts as well: the page has to list the names as the table returns
    // them. A report without the list leaves `listed` empty, which then differs from the table.
    commands::CommandTable table;
    app::register_all_commands(table);
    std::vector<std::string> listed;
    if (const base::json::Value* names = report->find("listed"))
        for (const auto& name : names->as_array()) listed.push_back(name.as_string());
    EXPECT_EQ(listed, table.names());

    // Nothing cut at this size.
    EXPECT_EQ(field(*report, "clipped"), "[]");
    // The page moves the focus to the editor before Ctrl+K and to the run button before the slash.
    // The filter has the focus from the start, so without those steps both checks would pass with
    // no shortcut at work.
    EXPECT_EQ(field(*report, "ctrlKFocusesFilter"), "true");
    EXPECT_EQ(field(*report, "slashFocusesFilter"), "true");
    // Clearing the filter highlights the first item, index 0, and each of the 25 key presses moves
    // on by one, which ends at index 25. The list therefore needs at least 26 commands for this to
    // hold.
    EXPECT_EQ(field(report->find("arrows"), "index"), "25") << all;
    // The item must lie within the top and bottom edges of the list, give or take half a pixel for
    // fractional layout. Twenty-five steps are meant to pass the end of what fits, so the list has
    // to scroll along.
    EXPECT_EQ(field(report->find("arrows"), "visible"), "true") << all;
    EXPECT_EQ(field(report->find("arrows"), "activeDescendant"), "true") << all;
    EXPECT_EQ(field(report->find("arrows"), "shown"), "true") << all;

    // What ran is what was shown: the highlighted match, under its name, with its time.
    EXPECT_NE(field(*report, "shownBeforeFiltering"), R"("zorva_local_readiness")");
    // The check above makes this one count: another command was shown before the filter was typed
    // into. The page presses Ctrl+Enter straight from the filter, without Enter first, so the
    // highlighted match has to become the chosen command as part of running it.
    const base::json::Value* filtered = report->find("ctrlEnterFromFilter");
    EXPECT_EQ(field(filtered, "chosen"), R"("zorva_local_readiness")") << all;
    EXPECT_EQ(field(filtered, "label"), R"("reply")") << all;
    // `now()` always writes `call` as a string, so it is enough to guard against the whole result
    // being absent.
    const std::string call_line = filtered ? filtered->find("call")->as_string() : "";
    // The start time and the duration differ from run to run, so only the fixed parts of the line
    // are compared.
    EXPECT_TRUE(call_line.starts_with("zorva_local_readiness · started ")) << call_line;
    EXPECT_NE(call_line.find(" · took "), std::string::npos) << call_line;

    // The revoke command ran in between and was the one shown. Its replacement in the editor, the
    // filter and the outcome is therefore the work of the "Run again" button.
    const base::json::Value* again = report->find("runAgain");
    EXPECT_EQ(field(again, "chosen"), R"("zorva_local_readiness")") << all;
    EXPECT_EQ(field(again, "filter"), R"("zorva_local_readiness")") << all;
    EXPECT_EQ(field(again, "label"), R"("reply")") << all;
    const std::string again_line = again ? again->find("call")->as_string() : "";
    EXPECT_TRUE(again_line.starts_with("zorva_local_readiness · started ")) << again_line;
    // The delimiter `x` is needed: the expected text has a closing bracket directly before its
    // quote, and that pair would end a plain R"( literal early. The same goes for "not sent
    // (local)" below.
    EXPECT_EQ(field(report->find("reasonRejection"), "label"), R"x("rejected (reason)")x");
    // The page joins the channel's label and the message with its white space taken out, so the
    // layout of the message does not matter. The backslashes are there because `field` writes the
    // text as JSON.
    EXPECT_EQ(field(*report, "channelMessage"), R"("channel 1 {\"frame\":\"console\"}")");
    EXPECT_EQ(field(report->find("malformed"), "label"), R"x("not sent (local)")x");
    EXPECT_EQ(field(report->find("malformed"), "text"),
              R"("The arguments are not valid JSON: expected \":\" after the member name, found \"{\" at line 2, column 13.")");

    // The size check comes first because the reads below index the bytes without one: the last of
    // them takes bytes 20 to 23. In a PNG the letters follow one leading byte, and the width and
    // height stand at offsets 16 and 20.
    std::string png = support::read_text_file(prefix.string() + ".png");
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    // Each byte is made unsigned before it is widened, as `char` may be signed. A width of 640 is
    // stored as 00 00 02 80, which gives 2 * 256 + 128; with the sign kept, the last byte would
    // count as -128 and fill the upper bits with ones.
    auto be32 = [&](size_t at) {
        return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
               (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
    };
    // The image has to be as large as the window in page pixels, so this holds at a display scale
    // of 1.
    EXPECT_EQ(be32(16), uint32_t(size.width));
    EXPECT_EQ(be32(20), uint32_t(size.height));
    // The probe skips its FULL block at these sizes, so none of the members read below are in
    // their reports.
    if (!size.full) return;

    // Only part of the name was typed, and Enter chose the match. Before that the editor held the
    // malformed text of another command, so the template and the focus checked next show that
    // choosing replaces the text and moves on to the editor.
    EXPECT_EQ(field(*report, "chosen"), R"("zorva_local_readiness")");
    EXPECT_EQ(field(*report, "template"), R"("{}")");
    EXPECT_EQ(field(*report, "focusInEditor"), "true");
    const base::json::Value* readiness = report->find("readiness");
    // An ASSERT, because the lines below dereference the result.
    ASSERT_TRUE(readiness);
    EXPECT_EQ(field(*readiness, "label"), R"("reply")") << base::json::write(*readiness);
    // The reply shown is the native side's value, formatted.
    auto shown = base::json::parse(readiness->find("text")->as_string());
    ASSERT_TRUE(shown && shown->is_object()) << base::json::write(*readiness);
    // The text is taken with `as_string` here, so this is a real line break followed by two spaces
    // and a quote: the first member stands indented on its own line.
    EXPECT_NE(readiness->find("text")->as_string().find("\n  \""), std::string::npos);
    // A command can be rejected with an object or with plain text, and the page shows the two
    // differently: the object formatted, the text as it is. In this raw literal each \n is a
    // backslash and a letter, as the JSON writer puts it.
    EXPECT_EQ(field(*report->find("reasonRejection"), "text"), R"("{\n  \"reason\": \"broker_context_unestablished\"\n}")");
    EXPECT_EQ(field(*report->find("textRejection"), "shape"), R"("text")");
    EXPECT_EQ(field(*report->find("textRejection"), "text"), R"("Command zorva_no_such_command not found")");
    // Readiness from the filter, the revoke, "Run again", the malformed text, readiness from the
    // editor and the unknown command make 6. Text that was refused before sending counts as a call
    // too; the channel message does not, since the page posted it without the console.
    EXPECT_EQ(field(*report, "history"), "6");

    EXPECT_EQ(field(*report, "signingInFromEditor"), "true");
    // True only if the header's sign-in button is off and its cancel button is on while the
    // sign-in waits, although it was begun from the editor and not from the header.
    EXPECT_EQ(field(*report, "signInDisabledMeanwhile"), "true");
    // The page accepts whole and decimal seconds, such as "· waiting 3 s" or "· waiting 0.4 s". On
    // failure the line it last saw is printed.
    EXPECT_EQ(field(*report, "pendingCountsUp"), "true") << field(*report, "pendingLine");
    EXPECT_EQ(field(*report, "dismissOffered"), "true");
    EXPECT_EQ(field(report->find("dismissed"), "label"), R"("dismissed")");
    EXPECT_EQ(field(report->find("dismissed"), "text"),
              R"("Dismissed from this view. zorva_native_auth_begin goes on running on the native side; its outcome will show in History.")");
    EXPECT_EQ(field(*report, "signedInFromEditor"), R"("Signed in as user@example.com")");
    // A dismissed call ends in the state `answered` and not `settled`, and its line says "reply
    // after" where others say "took". A wait for `settled`, as in `invokeFrom`, would run into its
    // deadline on such a call.
    const std::string dismissed_call = report->find("dismissedCall") ? report->find("dismissedCall")->as_string() : "";
    EXPECT_TRUE(dismissed_call.starts_with("answered: zorva_native_auth_begin · started ")) << dismissed_call;
    EXPECT_NE(dismissed_call.find(" · reply after "), std::string::npos) << dismissed_call;
    // Its history entry shows the reply that landed (the begin answers null).
    EXPECT_EQ(field(*report, "dismissedReply"), R"("null")");
    // The reply that came in later went to the history alone and left the view as it was. The page
    // reads this after the history entry has reached `answered`, so the reply had its chance to
    // replace the view.
    EXPECT_EQ(field(*report, "viewAfterAnswer"), R"("dismissed")");
    EXPECT_EQ(field(*report, "signedOutAfterEditor"), "true");
    EXPECT_EQ(field(*report, "signedIn"), R"("Signed in as user@example.com")");
    EXPECT_EQ(field(*report, "signOutEnabled"), "true");
    EXPECT_EQ(field(*report, "signedOut"), "true");
    // The page signs out twice, once after each sign-in. The bound is a lower one, so a sign-out
    // that sends more than one revocation passes as well.
    EXPECT_GE(server.count("POST", "/api/vorlan-auth/oauth2/revoke"), 2u);
    // The lowest ratio among seven parts of the console, so one unreadable part is enough to fail.
    // The ratio goes from 1 for equal colours to 21 for black on white, (1 + 0.05) / (0 + 0.05). A
    // part with a transparent background is measured against the panel behind it.
    const base::json::Value* contrast = report->find("minContrast");
    ASSERT_TRUE(contrast) << base::json::write(*report);
    EXPECT_GE(std::stod(base::json::write(*contrast)), 4.5) << base::json::write(*contrast);

    // Centred on its monitor, with the application's icon.
    auto window = base::json::parse(support::read_text_file(prefix.string() + ".window.json"));
    ASSERT_TRUE(window) << window.error();
    // Goes through the JSON text of the member and keeps whole pixels. A missing member gives
    // <absent>, on which `stoi` throws, and the test fails there.
    auto number = [&](const char* key) { return std::stoi(field(*window, key)); };
    EXPECT_EQ(field(*window, "icon"), "true");
    EXPECT_GT(number("iconWidth"), 0);
    // On a monitor no wider than the window the centred position would be 0, which a window that
    // was never centred can have too. This is why the virtual screen has to be larger than the
    // window.
    ASSERT_GT(number("monitorWidth"), number("width")) << base::json::write(*window);
    // On a monitor 1920 pixels wide, a window of 1440 has to start at (1920 - 1440) / 2 = 240,
    // within 2 pixels. No offset of the monitor is added, so the formula takes it to begin at 0,0.
    // The vertical check below is looser, at 40 pixels.
    EXPECT_NEAR(number("x"), (number("monitorWidth") - number("width")) / 2, 2) << base::json::write(*window);
    EXPECT_NEAR(number("y"), (number("monitorHeight") - number("height")) / 2, 40) << base::json::write(*window);
}

// Where the console meets what a person runs into: a stored session that cannot be read, the
// console's own example of a command, and an API key typed into it. KEY is set first.
constexpr const char* kEdgesProbe = R"JS(
const report = {};
report.ready = await until(() => $('status')?.textContent === 'Ready');
// The stored session cannot be read: the header says so and still offers a way out.
report.unreadable = await until(() => $('account').textContent.includes('did not finish'));
report.account = $('account').textContent;
report.buttons = ['sign-in', 'sign-in-cancel', 'sign-out'].map((id) => $(id).disabled);
$('sign-in').click();
await until(() => $('account').textContent.startsWith('Signed in'), 60000);
report.signedIn = $('account').textContent;

// The example the console offers is one its command takes.
pick('zorva_local_shell_lifecycle');
report.lifecycleTemplate = $('args').value;
report.lifecycle = await invokeFrom($('args'));

// An API key typed into the console: sent as typed, masked wherever the page shows it.
pick('zorva_local_repository_setup_bind');
report.bound = await invokeFrom($('args'));
const typed = JSON.stringify({request: {apiKey: KEY}});
pick('zorva_local_provider_openrouter_save');
$('args').value = typed;
report.saved = await invokeFrom($('args'));
report.savedArgs = calls()[0].querySelector('pre').textContent;
// Any command's member named as a secret is masked too.
pick('zorva_keep_awake_set');
$('args').value = `{"request":{"awake":false,"refreshToken":"${KEY}-r"}}`;
await invokeFrom($('args'));
report.namedArgs = calls()[0].querySelector('pre').textContent;
pick('zorva_local_provider_openrouter_delete');
report.deleted = await invokeFrom($('args'));
// Run again on the save sends the key itself once more.
{
  const save = [...calls()].find((li) => li.textContent.startsWith('zorva_local_provider_openrouter_save'));
  const n = calls().length;
  save.querySelector('button').click();
  await until(() => calls().length > n && calls()[0].dataset.state === 'settled', 20000);
  report.again = now();
  report.againSentAsTyped = $('args').value === typed;
}
report.historyHoldsKey = $('history').textContent.includes(KEY);
report.pageHoldsKey = document.body.innerText.includes(KEY);
return JSON.stringify(report);
)JS";

// Shares the rig but not the sizes: one window, and a probe with a walk of its own.
class ConsoleEdges : public ::testing::Test, protected ConsoleRig {};

// Three programs' worth of steps in a fixed order: a plain run that creates the data folder, a
// spoiled record written while nothing runs, then the window that has to cope with it. The blocks
// matter, as each ends the life of its program or its open state before the next step uses the
// folder.
TEST_F(ConsoleEdges, AnUnreadableSessionTheConsolesExamplesAndATypedKey) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run through xvfb-run)";
    // A data folder whose stored session cannot be read: its ID token is no token, and it is
    // not due for renewal. The program made the folder; the test wrote the record while no
    // program ran.
    {
        // The answer `account_required` shows that the folder starts without a session, so what
        // the window meets later is the record written below and nothing else.
        support::HeadlessApp first(options);
        ASSERT_EQ(support::reply_text(first.call(1, "zorva_native_auth_session")), R"(ok: {"status":"account_required"})");
        first.close_input();
        ASSERT_EQ(first.wait_exit(20s), 0);
    }
    {
        // Opened directly from the folder the first run left behind, which is why that run has to
        // have ended with 0 by now.
        auto state = support::open_sign_in_state(home.path());
        ASSERT_TRUE(state);
        const auto now = static_cast<std::int64_t>(std::time(nullptr));
        auth::StoredNativeSession spoiled;
        spoiled.access_token = base::SecureString("spoiled-access");
        spoiled.access_token_expires_at = now + 3600;
        spoiled.auth_time = now - 10;
        // Three parts between dots, as a signed token has, but they do not decode to the JSON such
        // a token carries. The rest of the record is filled with plausible values, so this field
        // is the one that spoils it.
        spoiled.id_token = base::SecureString("not.a.token");
        spoiled.id_token_expires_at = now + 3600;
        // The lease is counted from the time of the sign-in, `auth_time`, and not from now: both
        // use now - 10.
        spoiled.offline_lease_expires_at = now - 10 + auth::kOfflineLeaseSeconds;
        spoiled.refresh_token = base::SecureString("spoiled-refresh");
        spoiled.session_id = base::SecureString("sid");
        spoiled.subject = base::SecureString("sub");
        // The program's own writer makes the record, so its format is right and the reading gets
        // as far as the ID token.
        const base::SecureString text = auth::write_native_session(spoiled);
        ASSERT_TRUE(storage::native_state_put(*state, auth::kSessionKey,
                                              {reinterpret_cast<const uint8_t*>(text.data()), text.size()}));
        // The put is followed by a commit, and both must succeed before the state goes out of
        // scope and the window starts.
        ASSERT_TRUE(storage::native_state_commit(*state));
    }
    const std::string key = support::test_api_key("console");
    const std::filesystem::path prefix = probe_prefix("console-edges", 960, 720);
    // The key is quoted as a JSON string, which is also a valid string in the page's script. The
    // page needs the value itself: it types it, and it searches its own text for it at the end.
    auto running = open_window(prefix, 960, 720, fmt::format("const KEY = {};\n{}", support::json_quoted(key), kEdgesProbe));
    // No message has to be awaited first, unlike in the walk above: the page records the header
    // and its buttons before it presses the sign-in button, so finishing at once loses nothing.
    finish_sign_in(*running, 0);
    ASSERT_EQ(running->wait_exit(120s), 0) << running->stderr_text();
    auto report = base::json::parse(support::read_text_file(prefix.string() + ".json"));
    ASSERT_TRUE(report) << report.error();
    ASSERT_EQ(report->find("probeError"), nullptr) << base::json::write(*report);
    const std::string all = base::json::write(*report);

    EXPECT_EQ(field(*report, "unreadable"), "true") << all;
    // The page waits just for the words "did not finish"; the whole sentence, with the reason in
    // brackets, is compared here.
    EXPECT_EQ(field(*report, "account"), R"("Reading the sign-in state did not finish (auth token invalid).")");
    // Sign in offered; nothing to cancel or sign out of.
    EXPECT_EQ(field(*report, "buttons"), "[false,true,true]");
    // The unreadable record does not stand in the way of a new sign-in, so a person gets out of
    // this state with the page's own button.
    EXPECT_EQ(field(*report, "signedIn"), R"("Signed in as user@example.com")");

    // The probe sends this template unchanged, so an example that its command does not take would
    // show in the next two checks.
    EXPECT_EQ(field(*report, "lifecycleTemplate"), R"("{\n  \"event\": \"workspace_closed\"\n}")");
    // An absent result would pass this line as well, since the search would find nothing in it
    // either. The label checked next rules that out.
    EXPECT_EQ(field(report->find("lifecycle"), "text").find("lifecycle_event_unknown"), std::string::npos) << all;
    EXPECT_EQ(field(report->find("lifecycle"), "label"), R"("reply")") << all;

    // The page binds before it saves the key, so a failure of the binding shows here, ahead of the
    // checks on the key.
    EXPECT_EQ(field(report->find("bound"), "label"), R"("reply")") << all;
    EXPECT_EQ(field(report->find("saved"), "text"), R"("{\n  \"connected\": true\n}")") << all;
    // The mask has a fixed length of six dots. The value typed for the next check is two
    // characters longer, ending in -r, and shows the same six, so the mask does not give the
    // length away.
    EXPECT_EQ(field(*report, "savedArgs"), R"("{\"request\":{\"apiKey\":\"••••••\"}}")");
    // This command has nothing to do with keys: the value is masked because of its member's name,
    // while `awake` beside it stays readable.
    EXPECT_EQ(field(*report, "namedArgs"), R"("{\"request\":{\"awake\":false,\"refreshToken\":\"••••••\"}}")");
    // The deletion between the two saves gives the second `connected: true` its meaning: it comes
    // from the repeated call and is not left over from the first.
    EXPECT_EQ(field(report->find("deleted"), "text"), R"("{\n  \"connected\": false\n}")") << all;
    EXPECT_EQ(field(report->find("again"), "text"), R"("{\n  \"connected\": true\n}")") << all;
    // The history shows the mask, but "Run again" has to put back and send the text as it was
    // typed. An entry that kept just its masked text would fail here.
    EXPECT_EQ(field(*report, "againSentAsTyped"), "true");
    // `textContent` takes in parts of the history that are not displayed, while the page-wide
    // check below goes by the text as rendered.
    EXPECT_EQ(field(*report, "historyHoldsKey"), "false");
    EXPECT_EQ(field(*report, "pageHoldsKey"), "false");
    // Searches the report as a whole, so the key is also found in outcome texts and call lines
    // that no check above compares in full.
    EXPECT_EQ(all.find(key), std::string::npos) << "the report holds the key";
}

// The smallest window the console is made for, half of a 1920-pixel screen, and the window's
// own default size (with the whole walk).
INSTANTIATE_TEST_SUITE_P(Sizes, ConsoleWindow,
                         ::testing::Values(WindowSize{640, 480, false}, WindowSize{960, 1080, false},
                                           WindowSize{1440, 960, true}),
                         [](const auto& info) { return fmt::format("{}x{}", info.param.width, info.param.height); });

}  // namespace
