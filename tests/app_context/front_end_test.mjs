// The front end's scripts under node, against a fake native handler and a minimal DOM:
// the bridge's message texts and reply handling, and the main page's console.
//   node --test tests/app_context/front_end_test.mjs
import { test } from "node:test";
import assert from "node:assert/strict";

class FakeNode {
  constructor(tag) {
    this.tagName = tag;
    this.children = [];
    this.attributes = {};
    this.listeners = {};
    this.className = "";
    this.own = "";
  }
  append(...nodes) {
    this.children.push(...nodes.map(wrap));
  }
  prepend(...nodes) {
    this.children.unshift(...nodes.map(wrap));
  }
  setAttribute(key, value) {
    this.attributes[key] = String(value);
    if (key === "id") this.id = String(value);
  }
  addEventListener(type, fn) {
    (this.listeners[type] ??= []).push(fn);
  }
  async fire(type) {
    for (const fn of this.listeners[type] ?? []) await fn({ preventDefault() {} });
  }
  get textContent() {
    return this.own + this.children.map((c) => c.textContent).join("");
  }
  set textContent(text) {
    this.own = String(text);
    this.children = [];
  }
  get value() {
    if (this.picked !== undefined) return this.picked;
    return this.tagName === "select" ? this.children[0]?.attributes.value : "";
  }
  set value(v) {
    this.picked = v;
  }
}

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
const nativeSide = {
  async postMessage(text) {
    sent.push(text);
    const { cmd, args } = JSON.parse(text);
    if (cmd === "plugin:event|listen") return { ok: true, value: nextListener++ };
    if (cmd === "plugin:event|unlisten") return { ok: true, value: null };
    if (cmd === "plugin:app|version") return { ok: true, value: "1.2.4" };
    // Some replies arrive as JSON text; the bridge reads both.
    if (cmd === "zorva_keep_awake_set") return JSON.stringify({ ok: true, value: { held: args.request.awake } });
    return { ok: false, error: `Command ${cmd} not found` };
  },
};
globalThis.webkit = { messageHandlers: { zorva: nativeSide } };

const bridge = await import("../../frontend/assets/bridge.js");
await import("../../frontend/assets/main.js");
const settle = () => new Promise((resolve) => setTimeout(resolve, 20));
await settle();

test("the main page shows name, version and a ready status", () => {
  assert.match(root.textContent, /^Vorlan Zorva/);
  assert.equal(find(root, (n) => n.className === "version").textContent, "version 1.2.4");
  const status = find(root, (n) => n.id === "status");
  assert.equal(status.textContent, "Ready");
  assert.equal(status.className, "status ok");
});

test("the page subscribes to each known event once", () => {
  const listens = sent.filter((t) => JSON.parse(t).cmd === "plugin:event|listen").map((t) => JSON.parse(t).args.event);
  assert.deepEqual(listens, bridge.knownEvents);
});

test("the console invokes the picked command with its edited arguments as typed", async () => {
  const picker = find(root, (n) => n.tagName === "select");
  assert.deepEqual(
    picker.children.map((o) => o.attributes.value),
    bridge.offeredCommands.map((c) => c.cmd),
  );
  for (const required of [
    "zorva_keep_awake_set",
    "zorva_render_failure_log",
    "zorva_native_auth_custody_set_aside_take",
  ]) {
    assert.ok(bridge.offeredCommands.some((c) => c.cmd === required), required);
  }
  const args = find(root, (n) => n.tagName === "textarea");
  const form = find(root, (n) => n.tagName === "form");
  const outcome = find(root, (n) => n.id === "outcome");

  args.value = '{"request": {"awake": false}}';
  await form.fire("submit");
  assert.equal(sent.at(-1), '{"cmd":"zorva_keep_awake_set","args":{"request": {"awake": false}}}');
  assert.equal(outcome.className, "outcome ok");
  assert.match(outcome.textContent, /^reply: \{\n  "held": false\n\}$/);

  picker.value = "zorva_native_auth_custody_set_aside_take";
  await picker.fire("change");
  assert.equal(args.value, "{}");
  await form.fire("submit");
  assert.equal(outcome.className, "outcome rejected");
  assert.equal(outcome.textContent, "rejected: Command zorva_native_auth_custody_set_aside_take not found");

  args.value = "[1, 2]";
  await form.fire("submit");
  assert.equal(outcome.className, "outcome rejected");
  assert.match(outcome.textContent, /arguments must be a JSON object/);
});

test("events show up as they arrive", () => {
  window.__zorvaEvent("zorva://pairing-link", { link: "vorlan-zorva://pair?x=1" });
  const events = find(root, (n) => n.tagName === "ol");
  assert.equal(events.children.length, 1);
  assert.match(events.children[0].textContent, /zorva:\/\/pairing-link/);
  assert.match(events.children[0].textContent, /vorlan-zorva:\/\/pair\?x=1/);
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
