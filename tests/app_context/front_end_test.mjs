// The front end's scripts under node, against a fake native handler and a minimal DOM:
// the bridge's message texts and reply handling, the console (filter, template, outcome
// shapes, pending and dismissed calls, history, keyboard, copying), the sign-in line, the
// events with their channels, and the console's logic on its own.
//   node --test tests/app_context/front_end_test.mjs
import { test } from "node:test";
import assert from "node:assert/strict";
import { copyFileSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

class FakeNode {
  constructor(tag) {
    this.tagName = tag;
    this.children = [];
    this.attributes = {};
    this.listeners = {};
    this.className = "";
    this.own = "";
    this.disabled = false;
  }
  append(...nodes) {
    this.children.push(...nodes.map(wrap));
  }
  prepend(...nodes) {
    this.children.unshift(...nodes.map(wrap));
  }
  replaceChildren(...nodes) {
    this.own = "";
    this.children = nodes.map(wrap);
  }
  setAttribute(key, value) {
    this.attributes[key] = String(value);
    if (key === "id") this.id = String(value);
  }
  removeAttribute(key) {
    delete this.attributes[key];
  }
  scrollIntoView() {
    scrolledTo = this;
  }
  addEventListener(type, fn) {
    (this.listeners[type] ??= []).push(fn);
  }
  focus() {
    focused = this;
  }
  async fire(type, fields = {}) {
    if (type === "click" && this.disabled) return;
    for (const fn of this.listeners[type] ?? []) await fn({ preventDefault() {}, ...fields });
  }
  get textContent() {
    return this.own + this.children.map((c) => c.textContent).join("");
  }
  set textContent(text) {
    this.own = String(text);
    this.children = [];
  }
  get value() {
    return this.picked ?? "";
  }
  set value(v) {
    this.picked = String(v);
  }
}
let focused = null;
let scrolledTo = null;

function wrap(node) {
  if (node instanceof FakeNode) return node;
  const text = new FakeNode("#text");
  text.own = String(node);
  return text;
}

function find(node, predicate) {
  if (predicate(node)) return node;
  for (const child of node.children) {
    const hit = find(child, predicate);
    if (hit) return hit;
  }
  return null;
}
const byId = (id) => find(root, (n) => n.id === id);
const settle = () => new Promise((resolve) => setTimeout(resolve, 20));

// The page's scripts beside a catalogue of our own: names that rank differently, keys whose
// order a script object would change, and an example with escapes.
const catalogue = [
  { name: "zorva_keep_awake_set", keys: ["request"], example: '{"request":{"awake":true}}', summary: "Keeps the computer awake." },
  { name: "zorva_native_auth_begin", keys: [], example: "{}" },
  { name: "zorva_native_auth_sign_out", keys: [], example: "{}" },
  { name: "zorva_native_auth_session", keys: [], example: "{}" },
  { name: "zorva_order_kept", keys: ["b", "2", "1"] },
  { name: "zorva_reason_reject", keys: ["x"], example: '{"x":"q\\"uote, [not] {structure}: \\u2028"}' },
  { name: "zorva_code_reject", keys: [] },
  { name: "zorva_secret_save", keys: ["request"], example: '{"request":{"key":"k"}}', carriesSecret: true },
  { name: "zorva_slow_command", keys: [], example: "{}" },
];
const folder = mkdtempSync(join(tmpdir(), "zorva-front-end-"));
const assets = fileURLToPath(new URL("../../frontend/assets/", import.meta.url));
for (const name of readdirSync(assets)) if (name.endsWith(".js")) copyFileSync(join(assets, name), join(folder, name));
writeFileSync(join(folder, "command_catalogue.js"), `export const catalogue = ${JSON.stringify(catalogue)};\n`);
process.on("exit", () => rmSync(folder, { recursive: true, force: true }));

const root = new FakeNode("div");
root.setAttribute("id", "root");
globalThis.window = globalThis;
const windowListeners = {};
globalThis.addEventListener = (type, fn) => (windowListeners[type] ??= []).push(fn);
const documentListeners = {};
globalThis.document = {
  createElement: (tag) => new FakeNode(tag),
  getElementById: (id) => (id === "root" ? root : null),
  addEventListener: (type, fn) => (documentListeners[type] ??= []).push(fn),
};
const pressOnPage = (fields) => {
  let prevented = false;
  for (const fn of documentListeners.keydown ?? []) fn({ preventDefault: () => (prevented = true), ...fields });
  return prevented;
};
const copied = [];
globalThis.navigator = { clipboard: { writeText: async (text) => copied.push(text) } };

const sent = [];
let nextListener = 41;
let signedIn = false;
let sessionUnreadable = false;
let finishSignIn = null;
let releaseSlow = null;
const nativeSide = {
  async postMessage(text) {
    sent.push(text);
    const { cmd, args } = JSON.parse(text);
    if (cmd === "plugin:event|listen") return { ok: true, value: nextListener++ };
    if (cmd === "plugin:event|unlisten") return { ok: true, value: null };
    if (cmd === "plugin:app|version") return { ok: true, value: "1.2.4" };
    // Some replies arrive as JSON text; the bridge reads both.
    if (cmd === "zorva_keep_awake_set") return JSON.stringify({ ok: true, value: { held: args.request.awake } });
    if (cmd === "zorva_native_auth_session" && sessionUnreadable) return { ok: false, error: { reason: "auth_token_invalid" } };
    if (cmd === "zorva_native_auth_session")
      return { ok: true, value: signedIn ? { status: "ready", accessToken: "t" } : { status: "account_required" } };
    if (cmd === "zorva_native_auth_account_email") return { ok: true, value: signedIn ? "user@example.com" : null };
    if (cmd === "zorva_native_auth_begin")
      return new Promise((resolve) => {
        finishSignIn = (ok) => {
          signedIn = ok;
          resolve(ok ? { ok: true, value: null } : { ok: false, error: { reason: "auth_cancelled" } });
        };
      });
    if (cmd === "zorva_native_auth_cancel") {
      finishSignIn?.(false);
      return { ok: true, value: null };
    }
    if (cmd === "zorva_native_auth_sign_out") {
      signedIn = false;
      return { ok: true, value: null };
    }
    if (cmd === "zorva_secret_save") return { ok: true, value: { saved: true } };
    if (cmd === "zorva_reason_reject") return { ok: false, error: { reason: "broker_context_unestablished" } };
    if (cmd === "zorva_slow_command") return new Promise((resolve) => (releaseSlow = () => resolve({ ok: true, value: "late" })));
    if (cmd === "zorva_code_reject") return { ok: false, error: { code: "not_allowed", message: "Only the main window." } };
    return { ok: false, error: `Command ${cmd} not found` };
  },
};
globalThis.webkit = { messageHandlers: { zorva: nativeSide } };

const bridge = await import(pathToFileURL(join(folder, "bridge.js")));
const logic = await import(pathToFileURL(join(folder, "console_logic.js")));
await import(pathToFileURL(join(folder, "main.js")));
await settle();

const listed = () => byId("commands").children.map((li) => li.attributes["data-cmd"]);
const typeFilter = async (text) => {
  byId("filter").value = text;
  await byId("filter").fire("input");
};
const key = (node, name, extra = {}) => node.fire("keydown", { key: name, ...extra });

test("the main page shows name, version, a ready status and the signed-out line", () => {
  const head = find(root, (n) => n.tagName === "header");
  assert.match(head.textContent, /^Vorlan Zorva/);
  assert.equal(find(root, (n) => n.className === "version").textContent, "version 1.2.4");
  assert.equal(byId("status").textContent, "Ready");
  assert.equal(byId("status").className, "status ok");
  assert.equal(byId("account").textContent, "Signed out");
  assert.deepEqual([byId("sign-in").disabled, byId("sign-in-cancel").disabled, byId("sign-out").disabled], [false, true, true]);
});

test("the filter has focus when the window opens and comes before any sign-in button", () => {
  assert.equal(focused, byId("filter"));
  // The first thing in the document that takes focus is the filter: the header follows the
  // console in the document and is only shown above it.
  const order = [];
  const walk = (n) => {
    if (["input", "textarea", "button"].includes(n.tagName)) order.push(n.id || n.textContent);
    n.children.forEach(walk);
  };
  walk(root);
  assert.equal(order[0], "filter");
  assert.ok(order.indexOf("sign-in") > order.indexOf("invoke"));
});

test("the page subscribes to each known event once", () => {
  const listens = sent.filter((t) => JSON.parse(t).cmd === "plugin:event|listen").map((t) => JSON.parse(t).args.event);
  assert.deepEqual(listens, bridge.knownEvents);
});

test("the console lists the whole catalogue, filters as one types and Enter chooses", async () => {
  assert.deepEqual(listed(), catalogue.map((c) => c.name));
  assert.equal(byId("command-count").textContent, `${catalogue.length} of ${catalogue.length} commands`);
  assert.equal(byId("chosen").textContent, "zorva_keep_awake_set");
  assert.equal(byId("args").value, '{\n  "request": {\n    "awake": true\n  }\n}');

  await typeFilter("AUTH  s");
  assert.deepEqual(listed(), ["zorva_native_auth_sign_out", "zorva_native_auth_session"]);
  await key(byId("filter"), "ArrowDown");
  await key(byId("filter"), "Enter");
  assert.equal(byId("chosen").textContent, "zorva_native_auth_session");
  assert.equal(byId("args").value, "{}");
  assert.equal(focused, byId("args"));

  // Keys without an example: each read with null, in the order read.
  await typeFilter("order");
  await key(byId("filter"), "Enter");
  assert.equal(byId("args").value, '{\n  "b": null,\n  "2": null,\n  "1": null\n}');

  // Nothing matches: a typed name is taken as it is; text that is no name is not.
  await typeFilter("plugin:app|version");
  assert.deepEqual(listed(), []);
  await key(byId("filter"), "Enter");
  assert.equal(byId("chosen").textContent, "plugin:app|version");
  await typeFilter("no such thing");
  await key(byId("filter"), "Enter");
  assert.equal(byId("chosen").textContent, "plugin:app|version");
});

test("Ctrl+Enter invokes the chosen command with the text as typed and shows each outcome's shape", async () => {
  const outcome = byId("outcome");
  const run = async (filterText, argsText) => {
    await typeFilter(filterText);
    await key(byId("filter"), "Enter");
    if (argsText !== undefined) byId("args").value = argsText;
    await key(byId("args"), "Enter", { ctrlKey: true });
    await settle();
    return [outcome.className, outcome.attributes["data-shape"], byId("outcome-shape").textContent, outcome.textContent];
  };
  assert.deepEqual(await run("keep_awake", '{"request": {"awake": false}}'),
                   ["outcome ok", "value", "reply", '{\n  "held": false\n}']);
  assert.equal(sent.at(-1), '{"cmd":"zorva_keep_awake_set","args":{"request": {"awake": false}}}');
  assert.deepEqual(await run("reason_reject"),
                   ["outcome rejected", "reason", "rejected (reason)", '{\n  "reason": "broker_context_unestablished"\n}']);
  assert.equal(JSON.parse(sent.at(-1)).args.x, 'q"uote, [not] {structure}: \u2028');
  assert.deepEqual((await run("code_reject")).slice(1, 3), ["code/message", "rejected (code/message)"]);
  assert.deepEqual(await run("zorva_nope_command", "{}"),
                   ["outcome rejected", "text", "rejected (text)", "Command zorva_nope_command not found"]);
  const before = sent.length;
  assert.deepEqual((await run("keep_awake", "[1, 2]")).slice(1, 3), ["local", "not sent (local)"]);
  assert.match(outcome.textContent, /arguments must be a JSON object/);
  assert.deepEqual((await run("keep_awake", "{oops")).slice(1, 2), ["local"]);
  assert.equal(sent.length, before, "nothing is sent for arguments that are not a JSON object");
});

test("the history keeps each call as sent, newest first, and runs it again", async () => {
  const history = byId("history");
  const first = history.children[0];
  assert.match(first.textContent, /^zorva_keep_awake_set · started \d\d:\d\d:\d\d · not sent \(local\) Run again\{oops$/);
  const awake = history.children.find((li) => li.textContent.includes('{"request": {"awake": false}}'));
  assert.ok(awake);
  const count = history.children.length;
  await find(awake, (n) => n.tagName === "button").fire("click");
  await settle();
  assert.equal(sent.at(-1), '{"cmd":"zorva_keep_awake_set","args":{"request": {"awake": false}}}');
  assert.equal(history.children.length, count + 1);
  assert.match(history.children[0].textContent, /^zorva_keep_awake_set · started \d\d:\d\d:\d\d · reply in \d+ ms Run again/);
  assert.equal(byId("outcome").textContent, '{\n  "held": false\n}');
});

test("Run again first shows the call it runs: filter, name and arguments, then a labelled outcome", async () => {
  await typeFilter("reason_reject");
  assert.equal(byId("chosen").textContent, "zorva_reason_reject");
  const history = byId("history");
  const awake = history.children.find((li) => li.textContent.includes('{"request": {"awake": false}}'));
  await find(awake, (n) => n.tagName === "button").fire("click");
  await settle();
  assert.equal(byId("filter").value, "zorva_keep_awake_set");
  assert.equal(byId("chosen").textContent, "zorva_keep_awake_set");
  assert.equal(byId("args").value, '{"request": {"awake": false}}');
  assert.deepEqual(listed(), ["zorva_keep_awake_set"]);
  assert.match(byId("outcome-call").textContent, /^zorva_keep_awake_set · started \d\d:\d\d:\d\d · took \d+ ms$/);
  assert.equal(sent.at(-1), '{"cmd":"zorva_keep_awake_set","args":{"request": {"awake": false}}}');
});

test("what runs is what is shown: the highlight moves the command, Ctrl+Enter in the filter runs it", async () => {
  await typeFilter("");
  await typeFilter("zorva_keep_awake_set");
  const edited = '{"request": {"awake": true}}';
  byId("args").value = edited;
  await byId("args").fire("input");
  // One match, highlighted: it is the command shown, and the one Ctrl+Enter runs.
  await typeFilter("session");
  assert.deepEqual(listed(), ["zorva_native_auth_session"]);
  assert.equal(byId("chosen").textContent, "zorva_native_auth_session");
  assert.equal(byId("args").value, "{}");
  const before = sent.length;
  await key(byId("filter"), "Enter", { ctrlKey: true });
  await settle();
  assert.equal(sent[before], '{"cmd":"zorva_native_auth_session","args":{}}');
  assert.match(byId("outcome-call").textContent, /^zorva_native_auth_session · /);
  // Arrows move the shown command with the highlight, keep it in view and name it to
  // assistive technology; the text edited for a command comes back with it.
  await typeFilter("zorva_");
  assert.equal(byId("chosen").textContent, "zorva_keep_awake_set");
  assert.equal(byId("args").value, edited);
  await key(byId("filter"), "ArrowDown");
  assert.equal(byId("chosen").textContent, "zorva_native_auth_begin");
  const item = find(byId("commands"), (n) => n.attributes["data-cmd"] === "zorva_native_auth_begin");
  assert.equal(byId("commands").attributes["aria-activedescendant"], item.id);
  assert.equal(byId("filter").attributes["aria-activedescendant"], item.id);
  assert.equal(item.attributes["aria-selected"], "true");
  assert.equal(scrolledTo, item);
  await key(byId("filter"), "ArrowUp");
  await key(byId("filter"), "ArrowUp");
  assert.equal(byId("chosen").textContent, "zorva_slow_command");
  // Escape clears the filter and keeps the command shown highlighted.
  await key(byId("filter"), "Escape");
  assert.equal(byId("filter").value, "");
  assert.equal(listed().length, catalogue.length);
  assert.equal(byId("chosen").textContent, "zorva_slow_command");
  assert.equal(byId("commands").attributes["aria-activedescendant"],
               find(byId("commands"), (n) => n.attributes["data-cmd"] === "zorva_slow_command").id);
  // Nothing matches: nothing is highlighted, and the command shown stays.
  await typeFilter("qqq");
  assert.equal(byId("commands").attributes["aria-activedescendant"], undefined);
  assert.equal(byId("chosen").textContent, "zorva_slow_command");
  // The one-line description stands beside the name.
  await typeFilter("keep_awake");
  assert.equal(byId("summary").textContent.trim(), "Keeps the computer awake.");
});

test("Ctrl+K, or / outside a text field, goes to the filter", () => {
  byId("args").focus();
  assert.equal(pressOnPage({ key: "k", ctrlKey: true, target: byId("args") }), true);
  assert.equal(focused, byId("filter"));
  byId("args").focus();
  assert.equal(pressOnPage({ key: "/", target: { tagName: "TEXTAREA" } }), false);
  assert.equal(focused, byId("args"));
  assert.equal(pressOnPage({ key: "/", target: { tagName: "BUTTON" } }), true);
  assert.equal(focused, byId("filter"));
});

test("a pending call says so and for how long, and can be dismissed while the native call runs on", async () => {
  await typeFilter("slow");
  await key(byId("filter"), "Enter", { ctrlKey: true });
  await settle();
  assert.equal(byId("outcome-shape").textContent, "pending");
  assert.match(byId("outcome-call").textContent, /^zorva_slow_command · started \d\d:\d\d:\d\d · waiting \d+ ms$/);
  assert.equal(byId("dismiss").hidden, false);
  assert.equal(byId("copy").hidden, true, "nothing to copy yet");
  assert.equal(byId("history").children[0].attributes["data-state"], "pending");
  await byId("dismiss").fire("click");
  assert.equal(byId("outcome-shape").textContent, "dismissed");
  assert.match(byId("outcome").textContent, /zorva_slow_command goes on running on the native side/);
  assert.equal(byId("dismiss").hidden, true);
  assert.match(byId("history").children[0].textContent, /dismissed after \d+ ms; still running on the native side/);
  releaseSlow();
  await settle();
  // The answer lands in the history, labelled; the view stays as the person left it.
  assert.equal(byId("history").children[0].attributes["data-state"], "answered");
  assert.match(byId("history").children[0].textContent, /zorva_slow_command · started .* · reply after \d+ ms, after it was dismissed/);
  assert.equal(byId("outcome-shape").textContent, "dismissed");
  // The history entry shows the reply itself.
  const shownReply = find(byId("history").children[0], (n) => n.className.startsWith("history-outcome"));
  assert.equal(shownReply?.textContent, '"late"');
  assert.equal(shownReply?.attributes["data-shape"], "value");
});

test("the history masks what may be a secret and Run again sends the text as typed", async () => {
  const run = async (filterText, argsText) => {
    await typeFilter(filterText);
    await key(byId("filter"), "Enter");
    byId("args").value = argsText;
    await key(byId("args"), "Enter", { ctrlKey: true });
    await settle();
    return byId("history").children[0];
  };
  const secret = '{"request": {"key": "sk-typed-0123456789", "label": "L"}}';
  const saved = await run("secret_save", secret);
  assert.equal(find(saved, (n) => n.className === "history-args").textContent,
               '{"request": {"key": "••••••", "label": "••••••"}}');
  assert.equal(sent.at(-1), `{"cmd":"zorva_secret_save","args":${secret}}`);
  // Members named as secrets are masked for any command, at any depth, whatever the outcome.
  const named = await run("keep_awake", '{"request": {"awake": true, "apiKey": "ak-1", "nested": {"refreshToken": "rt-1",' +
                                        ' "password": "pw-1", "token": "plain"}}}');
  assert.equal(find(named, (n) => n.className === "history-args").textContent,
               '{"request": {"awake": true, "apiKey": "••••••", "nested": {"refreshToken": "••••••", "password": "••••••",' +
               ' "token": "plain"}}}');
  // Text that is not JSON is masked as far as it reads.
  const broken = await run("keep_awake", '{"apiKey": "ak-2", "x": ');
  assert.equal(find(broken, (n) => n.className === "history-args").textContent, '{"apiKey": "••••••", "x": ');
  for (const text of ["sk-typed-0123456789", "ak-1", "rt-1", "pw-1", "ak-2"])
    assert.ok(!byId("history").textContent.includes(text), text);
  // Run again sends, and puts back in the editor, the real text.
  await find(saved, (n) => n.tagName === "button").fire("click");
  await settle();
  assert.equal(sent.at(-1), `{"cmd":"zorva_secret_save","args":${secret}}`);
  assert.equal(byId("args").value, secret);
  assert.equal(find(byId("history").children[0], (n) => n.className === "history-args").textContent,
               '{"request": {"key": "••••••", "label": "••••••"}}');
});

test("a reply is copied with one button, and a malformed argument object names where it breaks", async () => {
  await typeFilter("keep_awake");
  await key(byId("filter"), "Enter", { ctrlKey: true });
  await settle();
  await byId("copy").fire("click");
  assert.deepEqual(copied.at(-1), byId("outcome").textContent);
  assert.match(byId("copy-note").textContent, /Copied/);
  const before = sent.length;
  byId("args").value = '{\n  "request" {"awake": true}\n}';
  await key(byId("args"), "Enter", { ctrlKey: true });
  assert.equal(sent.length, before);
  assert.equal(byId("outcome").textContent,
               'The arguments are not valid JSON: expected ":" after the member name, found "{" at line 2, column 13.');
  assert.equal(byId("outcome-shape").textContent, "not sent (local)");
  assert.equal(byId("copy").hidden, true, "only what the native side said is offered for copying");
});

test("the sign-in line signs in through its buttons, can cancel, and signs out", async () => {
  const account = byId("account");
  const waiting = byId("sign-in").fire("click");  // the begin answers only when the sign-in ends
  await settle();
  assert.equal(account.textContent, "Signing in: finish in your browser…");
  assert.deepEqual([byId("sign-in").disabled, byId("sign-in-cancel").disabled], [true, false]);
  await byId("sign-in-cancel").fire("click");
  await waiting;
  assert.equal(account.textContent, "The sign-in was cancelled.");
  assert.equal(byId("sign-in").disabled, false);

  const clicked = byId("sign-in").fire("click");
  await settle();
  finishSignIn(true);
  await clicked;
  await settle();
  assert.equal(account.textContent, "Signed in as user@example.com");
  assert.deepEqual([byId("sign-in").disabled, byId("sign-in-cancel").disabled, byId("sign-out").disabled], [true, true, false]);
  assert.ok(!root.textContent.includes('"accessToken"'), "the status line shows no token");

  await byId("sign-out").fire("click");
  await settle();
  assert.equal(account.textContent, "Signed out");

  // A sign-in begun from the console shows on the status line at once, and its end too.
  await typeFilter("zorva_native_auth_begin");
  await key(byId("filter"), "Enter");
  const fromConsole = key(byId("args"), "Enter", { ctrlKey: true });
  await settle();
  assert.equal(account.textContent, "Signing in: finish in your browser…");
  assert.deepEqual([byId("sign-in").disabled, byId("sign-in-cancel").disabled], [true, false]);
  finishSignIn(true);
  await fromConsole;
  await settle();
  assert.equal(account.textContent, "Signed in as user@example.com");
  await typeFilter("zorva_native_auth_sign_out");
  await key(byId("filter"), "Enter");
  await key(byId("args"), "Enter", { ctrlKey: true });
  await settle();
  assert.equal(account.textContent, "Signed out");
  const names = sent.map((t) => JSON.parse(t).cmd);
  for (const cmd of ["zorva_native_auth_begin", "zorva_native_auth_cancel", "zorva_native_auth_sign_out"])
    assert.ok(names.includes(cmd), cmd);
});

test("the sign-in line follows the native side: a sign-in under way elsewhere, and focus", async () => {
  const account = byId("account");
  // A sign-in the page did not begin (one begun before a reload) is under way natively.
  const saved = nativeSide.postMessage;
  nativeSide.postMessage = async (text) =>
    JSON.parse(text).cmd === "zorva_native_auth_begin" ? { ok: false, error: { reason: "auth_in_progress" } } : saved(text);
  try {
    await byId("sign-in").fire("click");
    await settle();
  } finally {
    nativeSide.postMessage = saved;
  }
  assert.equal(account.textContent, "A sign-in is already under way: finish it in your browser, or cancel it.");
  assert.deepEqual([byId("sign-in").disabled, byId("sign-in-cancel").disabled], [true, false]);
  assert.ok(!account.textContent.includes("{"));
  await byId("sign-in-cancel").fire("click");
  await settle();
  assert.equal(account.textContent, "Signed out");
  // The session changed on the native side: the line learns it when the window gains focus.
  signedIn = true;
  for (const fn of windowListeners.focus ?? []) fn({});
  await settle();
  assert.equal(account.textContent, "Signed in as user@example.com");
  signedIn = false;
  for (const fn of windowListeners.focus ?? []) fn({});
  await settle();
  assert.equal(account.textContent, "Signed out");
});

test("a stored session that cannot be read leaves Sign in offered", async () => {
  sessionUnreadable = true;
  try {
    for (const fn of windowListeners.focus ?? []) fn({});
    await settle();
    assert.equal(byId("account").textContent, "Reading the sign-in state did not finish (auth token invalid).");
    assert.deepEqual([byId("sign-in").disabled, byId("sign-in-cancel").disabled, byId("sign-out").disabled], [false, true, true]);
  } finally {
    sessionUnreadable = false;
  }
  for (const fn of windowListeners.focus ?? []) fn({});
  await settle();
  assert.equal(byId("account").textContent, "Signed out");
});

test("events show up as they arrive, channel messages under their channel", () => {
  window.__zorvaEvent("zorva://pairing-link", { link: "vorlan-zorva://pair?x=1" });
  const events = find(root, (n) => n.className === "events");
  assert.equal(events.children.length, 1);
  assert.match(events.children[0].textContent, /zorva:\/\/pairing-link/);
  assert.match(events.children[0].textContent, /vorlan-zorva:\/\/pair\?x=1/);
  window.__zorvaEvent("zorva://channel", { channel: 7, message: { kind: "text", data: "hello" } });
  const shown = events.children[0];
  assert.equal(shown.attributes["data-event"], "zorva://channel");
  assert.equal(find(shown, (n) => n.tagName === "code").textContent, "channel 7");
  assert.equal(find(shown, (n) => n.tagName === "pre").textContent, '{\n  "kind": "text",\n  "data": "hello"\n}');
});

test("filter ranks an exact name, then prefixes, then the rest, each in catalogue order", () => {
  const entries = ["zorva_b_x", "zorva_a", "zorva_a_y", "zorva_c_a"].map((name) => ({ name, keys: [] }));
  const names = (q) => logic.filterCommands(entries, q).map((e) => e.name);
  assert.deepEqual(names("zorva_a"), ["zorva_a", "zorva_a_y"]);
  assert.deepEqual(names("_a"), ["zorva_a", "zorva_a_y", "zorva_c_a"]);
  assert.deepEqual(names(""), entries.map((e) => e.name));
  assert.deepEqual(names("  "), entries.map((e) => e.name));
  assert.deepEqual(names("x b"), ["zorva_b_x"]);
  assert.deepEqual(names("-"), []);
  assert.equal(logic.moveHighlight(0, -1, 3), 2);
  assert.equal(logic.moveHighlight(2, 1, 3), 0);
  assert.equal(logic.moveHighlight(5, 1, 0), 0);
  for (const bad of ["", " ", "a b", "x".repeat(129), "zorva_\u0000", "<script>"])
    assert.equal(logic.chooseFromFilter([], 0, bad), null, JSON.stringify(bad));
});

test("a secret member is masked in text that parses and in text that does not, escapes and all", () => {
  const M = "••••••";
  const cases = [
    // Escaped quotes and backslashes ending the strings before the secret.
    ['{"label": "a\\"", "password": "S3CRET1"}', `{"label": "a\\"", "password": "${M}"}`],
    ['{"label": "a\\\\", "password": "S3CRET2"}', `{"label": "a\\\\", "password": "${M}"}`],
    ['{"label": "\\\\\\"", "apiKey": "S3CRET3"}', `{"label": "\\\\\\"", "apiKey": "${M}"}`],
    ['{"la\\"bel": "x", "refreshToken": "S3CRET4"}', `{"la\\"bel": "x", "refreshToken": "${M}"}`],
    // Text that does not parse: a missing comma, bare or single-quoted names, no braces.
    ['{"a": 1 "password": "S3CRET5"}', `{"a": 1 "password": "${M}"}`],
    ['{apiKey: "S3CRET6", label: "L"}', `{apiKey: "${M}", label: "L"}`],
    ["{'password': 'S3CRET7'}", `{'password': '${M}'}`],
    ['"accessToken": "S3CRET8"', `"accessToken": "${M}"`],
    ['{"request": {"password": S3CRET9 }', `{"request": {"password": ${M} }`],
    // What is not a secret stays as written.
    ['{"token": "plain", "a": {"b": "c"}}', '{"token": "plain", "a": {"b": "c"}}'],
  ];
  for (const [input, expected] of cases) {
    const shown = logic.maskedArguments(input);
    assert.equal(shown, expected, input);
    assert.ok(!shown.includes("S3CRET"), input);
  }
});

test("JSON text is re-indented with member order and string contents untouched", () => {
  const cases = [
    ['{"2":1,"1":{"b":[],"a":{}}}', '{\n  "2": 1,\n  "1": {\n    "b": [],\n    "a": {}\n  }\n}'],
    ['["a,b", "c:{d}", "e\\"]f"]', '[\n  "a,b",\n  "c:{d}",\n  "e\\"]f"\n]'],
    ["  null ", "null"],
    ['{"a":"\\\\"}', '{\n  "a": "\\\\"\n}'],
    ["{not json", "{not json"],
  ];
  for (const [input, expected] of cases) assert.equal(logic.formatJsonText(input), expected, input);
  assert.equal(logic.templateFor(null), "{}");
  assert.equal(logic.templateFor({ name: "zorva_x", keys: ['we"ird'] }), '{\n  "we\\"ird": null\n}');
});

test("argument text that is not JSON is placed by line and column; JSON that parses is never refused", () => {
  const cases = [
    ['{"a":1,}', 1, 8, /member name/],
    ['{\n  "a" 1\n}', 2, 7, /expected ":"/],
    ["[1, 2", 1, 6, /the text ended/],
    ['{"a": tru}', 1, 7, /expected a value/],
    ['{"a": "x\ny"}', 1, 9, /control character/],
    ['{"a": "\\q"}', 1, 9, /escape/],
    ['{"a": "\\u12"}', 1, 9, /four hex digits/],
    ['{"a": 01}', 1, 7, /expected a value/],
    ["{} {}", 1, 4, /after the value/],
    ["", 1, 1, /the text ended/],
    ['{"a": "never closed', 1, 20, /not closed/],
  ];
  for (const [text, line, column, message] of cases) {
    assert.throws(() => JSON.parse(text), SyntaxError, text);
    const problem = logic.jsonProblem(text);
    assert.deepEqual([problem?.line, problem?.column], [line, column], text);
    assert.match(problem.message, message, text);
  }
  for (const text of ['{"a":[1,-2.5e+3,true,false,null,{"b":"\\u00e9\\n"}]}', " {} ", "[]", '"x"', "-0", "[".repeat(100) + "]".repeat(100)]) {
    JSON.parse(text);
    assert.equal(logic.jsonProblem(text), null, text);
  }
  assert.equal(logic.argumentsProblem("[1]"), "The arguments must be a JSON object, not an array.");
  assert.equal(logic.argumentsProblem("null"), "The arguments must be a JSON object, not null.");
  assert.equal(logic.argumentsProblem('{"a":1}'), null);
});

test("a call reads as its name, start time and duration in every state", () => {
  const history = new logic.CallHistory();
  const start = new Date(2026, 0, 2, 9, 5, 7).getTime();
  const entry = history.record("zorva_x_command", "{}", start);
  assert.equal(logic.describeCall(entry, start + 1500), "zorva_x_command · started 09:05:07 · pending for 1.5 s");
  assert.equal(logic.describeCall(entry, start + 125000), "zorva_x_command · started 09:05:07 · pending for 2 min 5 s");
  assert.equal(history.dismiss(entry), true);
  assert.equal(logic.callState(entry), "dismissed");
  assert.equal(logic.describeCall(entry, start + 30000),
               "zorva_x_command · started 09:05:07 · dismissed after 30 s; still running on the native side");
  history.settle(entry, logic.describeOutcome(false, { reason: "nope" }), start + 40000);
  assert.equal(logic.describeCall(entry), "zorva_x_command · started 09:05:07 · rejected (reason) after 40 s, after it was dismissed");
  assert.equal(logic.describeCall(entry, 0, false),
               "zorva_x_command · started 09:05:07 · answered after 40 s, after it was dismissed");
  const quick = history.record("zorva_y_command", "{}", start);
  history.settle(quick, logic.describeOutcome(true, 1), start + 12);
  assert.equal(history.dismiss(quick), false, "a settled call is not dismissed");
  assert.equal(logic.describeCall(quick), "zorva_y_command · started 09:05:07 · reply in 12 ms");
  assert.equal(logic.describeCall(quick, 0, false), "zorva_y_command · started 09:05:07 · took 12 ms");
  assert.deepEqual(history.pending(), []);
  assert.deepEqual(logic.describeEvent("zorva://channel", { channel: 3, message: null }), { label: "channel 3", body: null });
  assert.deepEqual(logic.describeEvent("zorva://channel", "odd"), { label: "zorva://channel", body: "odd" });
  assert.equal(logic.accountFailure("Sign-out", { reason: "auth_revoke_failed" }), "Sign-out did not finish (auth revoke failed).");
  assert.equal(logic.accountFailure("Sign-in", "Command zorva_native_auth_begin not found"),
               "Sign-in did not finish: Command zorva_native_auth_begin not found.");
});

test("the history keeps at most its limit, newest first", () => {
  const history = new logic.CallHistory(3);
  for (let i = 0; i < 5; i++) history.record("zorva_x", `{"i":${i}}`);
  assert.deepEqual(history.entries.map((e) => e.argsText), ['{"i":4}', '{"i":3}', '{"i":2}']);
  assert.equal(history.find(1), null);
  assert.equal(history.find(5).argsText, '{"i":4}');
});

test("listen and unlisten reach the native side once per event name", async () => {
  const seen = [];
  const before = sent.length;
  const stopA = await bridge.listen("custom-event", (p) => seen.push(["a", p]));
  const stopB = await bridge.listen("custom-event", (p) => seen.push(["b", p]));
  window.__zorvaEvent("custom-event", 7);
  assert.deepEqual(seen, [["a", 7], ["b", 7]]);
  await stopA();
  window.__zorvaEvent("custom-event", 8);
  await stopB();
  window.__zorvaEvent("custom-event", 9);
  assert.deepEqual(seen, [["a", 7], ["b", 7], ["b", 8]]);
  const calls = sent.slice(before).map((t) => JSON.parse(t));
  assert.equal(calls.length, 2);
  assert.deepEqual(calls[0], { cmd: "plugin:event|listen", args: { event: "custom-event" } });
  assert.equal(calls[1].cmd, "plugin:event|unlisten");
  assert.equal(calls[1].args.event, "custom-event");
  assert.equal(typeof calls[1].args.eventId, "number");
});

test("invoke resolves with the value and rejects with the error as sent", async () => {
  assert.equal(await bridge.invoke("plugin:app|version"), "1.2.4");
  await assert.rejects(bridge.invoke("zorva_nope", { a: 1 }), (e) => e === "Command zorva_nope not found");
  assert.equal(sent.at(-1), '{"cmd":"zorva_nope","args":{"a":1}}');
});

test("without the native handler every call fails plainly", async () => {
  const saved = globalThis.webkit;
  delete globalThis.webkit;
  try {
    assert.equal(bridge.available(), false);
    await assert.rejects(bridge.invoke("zorva_keep_awake_set", {}), bridge.BridgeUnavailable);
  } finally {
    globalThis.webkit = saved;
  }
});
