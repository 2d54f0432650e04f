// The page's only way to the native side.
//
// Calls: window.webkit.messageHandlers.zorva.postMessage(text) with text
//   {"cmd":"zorva_…","args":{…}}  or  {"cmd":"plugin:event|listen","args":{…}}
// resolves with {"ok":true,"value":…} or {"ok":false,"error":…} (a JSON value, or the same
// as JSON text). Object key order does not survive the bridge, so callers whose arguments
// must keep their order pass JSON text (invokeText).
// Events: the shell calls window.__zorvaEvent(name, payload).

// "zorva://channel" carries the messages of every channel a call from this page passed:
// {"channel": id, "message": …}.
export const knownEvents = ["zorva://pairing-link", "zorva-billing-updated", "zorva-notification-activated", "zorva://channel"];

export class BridgeUnavailable extends Error {
  constructor() {
    super("The native bridge is not available in this page.");
    this.name = "BridgeUnavailable";
  }
}

function handler() {
  return window.webkit?.messageHandlers?.zorva ?? null;
}

export function available() {
  return handler() !== null;
}

function unwrap(reply) {
  const r = typeof reply === "string" ? JSON.parse(reply) : reply;
  if (r && r.ok === true) return r.value;
  throw r && "error" in r ? r.error : { message: "malformed reply from the native side" };
}

// Sends `argsText` (JSON text of an object) as it is, so its key order reaches the native side.
export async function invokeText(cmd, argsText) {
  const h = handler();
  if (!h) throw new BridgeUnavailable();
  const parsed = JSON.parse(argsText);
  if (parsed === null || typeof parsed !== "object" || Array.isArray(parsed)) {
    throw new TypeError("arguments must be a JSON object");
  }
  return unwrap(await h.postMessage(`{"cmd":${JSON.stringify(cmd)},"args":${argsText}}`));
}

export async function invoke(cmd, args = {}) {
  return invokeText(cmd, JSON.stringify(args));
}

const listeners = new Map(); // event name -> Set of callbacks
const nativeIds = new Map(); // event name -> id the native side gave its subscription

window.__zorvaEvent = (name, payload) => {
  for (const cb of [...(listeners.get(name) ?? [])]) {
    try {
      cb(payload, name);
    } catch (err) {
      console.error(err);
    }
  }
};

// Calls `cb(payload, name)` for every event `name`; resolves with a function that stops it.
export async function listen(name, cb) {
  if (!listeners.has(name)) listeners.set(name, new Set());
  const set = listeners.get(name);
  const first = set.size === 0;
  set.add(cb);
  if (first && available()) {
    try {
      nativeIds.set(name, await invoke("plugin:event|listen", { event: name }));
    } catch (err) {
      console.warn(`listen ${name}:`, err);
    }
  }
  return () => unlisten(name, cb);
}

export async function unlisten(name, cb) {
  const set = listeners.get(name);
  if (!set || !set.delete(cb) || set.size > 0) return;
  listeners.delete(name);
  if (nativeIds.has(name) && available()) {
    const eventId = nativeIds.get(name);
    nativeIds.delete(name);
    await invoke("plugin:event|unlisten", { event: name, eventId }).catch((err) => console.warn(err));
  }
}
