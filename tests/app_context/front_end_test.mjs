// The front end's scripts under node, against a fake native handler and a minimal DOM:
// the bridge's message texts and reply handling, the console (filter, template, outcome
// shapes, history, keyboard), the sign-in line, and the console's logic on its own.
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
  { name: "zorva_keep_awake_set", keys: ["request"], example: '{"request":{"awake":true}}' },
  { name: "zorva_native_auth_begin", keys: [], example: "{}" },
  { name: "zorva_native_auth_sign_out", keys: [], example: "{}" },
  { name: "zorva_native_auth_session", keys: [], example: "{}" },
  { name: "zorva_order_kept", keys: ["b", "2", "1"] },
  { name: "zorva_reason_reject", keys: ["x"], example: '{"x":"q\\"uote, [not] {structure}: \\u2028"}' },
  { name: "zorva_code_reject", keys: [] },
];
const folder = mkdtempSync(join(tmpdir(), "zorva-front-end-"));
const assets = fileURLToPath(new URL("../../frontend/assets/", import.meta.url));
for (const name of readdirSync(assets)) if (name.endsWith(".js")) copyFileSync(join(assets, name), join(folder, name));
writeFileSync(join(folder, "command_catalogue.js"), `export const catalogue = ${JSON.stringify(catalogue)};\n`);
process.on("exit", () => rmSync(folder, { recursive: true, force: true }));

const root = new FakeNode("div");
root.setAttribute("id", "root");
globalThis.window = globalThis;
globalThis.addEventListener = () => {};
globalThis.document = {
  createElement: (tag) => new FakeNode(tag),
  getElementById: (id) => (id === "root" ? root : null),
};

const sent = [];
let nextListener = 41;
let signedIn = false;
let finishSignIn = null;
const nativeSide = {
  async postMessage(text) {
    sent.push(text);
    const { cmd, args } = JSON.parse(text);
    if (cmd === "plugin:event|listen") return { ok: true, value: nextListener++ };
    if (cmd === "plugin:event|unlisten") return { ok: true, value: null };
    if (cmd === "plugin:app|version") return { ok: true, value: "1.2.4" };
    // Some replies arrive as JSON text; the bridge reads both.
    if (cmd === "zorva_keep_awake_set") return JSON.stringify({ ok: true, value: { held: args.request.awake } });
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
    if (cmd === "zorva_reason_reject") return { ok: false, error: { reason: "broker_context_unestablished" } };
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
  assert.match(root.textContent, /^Vorlan Zorva/);
  assert.equal(find(root, (n) => n.className === "version").textContent, "version 1.2.4");
  assert.equal(byId("status").textContent, "Ready");
  assert.equal(byId("status").className, "status ok");
  assert.equal(byId("account").textContent, "Signed out");
  assert.deepEqual([byId("sign-in").disabled, byId("sign-in-cancel").disabled, byId("sign-out").disabled], [false, true, true]);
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
  assert.match(first.textContent, /^zorva_keep_awake_set not sent \(local\) Run again\{oops$/);
  const awake = history.children.find((li) => li.textContent.includes('{"request": {"awake": false}}'));
  assert.ok(awake);
  const count = history.children.length;
  await find(awake, (n) => n.tagName === "button").fire("click");
  await settle();
  assert.equal(sent.at(-1), '{"cmd":"zorva_keep_awake_set","args":{"request": {"awake": false}}}');
  assert.equal(history.children.length, count + 1);
  assert.match(history.children[0].textContent, /^zorva_keep_awake_set reply Run again/);
  assert.equal(byId("outcome").textContent, '{\n  "held": false\n}');
});

test("the sign-in line signs in through its buttons, can cancel, and signs out", async () => {
  const account = byId("account");
  const waiting = byId("sign-in").fire("click");  // the begin answers only when the sign-in ends
  await settle();
  assert.equal(account.textContent, "Signing in: finish in your browser…");
  assert.deepEqual([byId("sign-in").disabled, byId("sign-in-cancel").disabled], [true, false]);
  await byId("sign-in-cancel").fire("click");
  await waiting;
  assert.match(account.textContent, /^Sign-in did not finish: \{\n  "reason": "auth_cancelled"\n\}$/);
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

  // A sign-in finished from the console shows on the status line as well.
  await typeFilter("zorva_native_auth_begin");
  await key(byId("filter"), "Enter");
  const fromConsole = key(byId("args"), "Enter", { ctrlKey: true });
  await settle();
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

test("events show up as they arrive", () => {
  window.__zorvaEvent("zorva://pairing-link", { link: "vorlan-zorva://pair?x=1" });
  const events = find(root, (n) => n.className === "events");
  assert.equal(events.children.length, 1);
  assert.match(events.children[0].textContent, /zorva:\/\/pairing-link/);
  assert.match(events.children[0].textContent, /vorlan-zorva:\/\/pair\?x=1/);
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
