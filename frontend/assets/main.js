import * as bridge from "./bridge.js";
import { el, describe } from "./dom.js";

const APP_NAME = "Vorlan Zorva";

function header(status) {
  const version = el("span", { class: "version" }, "");
  const node = el("header", { class: "app-header" }, el("h1", {}, APP_NAME), version, status);
  return { node, version };
}

function eventLog() {
  const list = el("ol", { class: "events", "aria-live": "polite" });
  const add = (name, payload) => {
    const time = new Date().toISOString().slice(11, 23);
    list.prepend(el("li", {}, el("time", {}, time), el("code", {}, name), el("pre", {}, describe(payload))));
  };
  return { node: el("section", { class: "panel" }, el("h2", {}, "Events"), list), add };
}

function commandConsole(commands) {
  const picker = el("select", { id: "command", "aria-label": "Command" });
  for (const c of commands) picker.append(el("option", { value: c.cmd }, c.cmd));
  const args = el("textarea", { id: "args", spellcheck: "false", rows: "8", "aria-label": "Arguments (JSON)" });
  const outcome = el("pre", { id: "outcome", class: "outcome" }, "");
  const button = el("button", { type: "submit" }, "Invoke");
  const pick = () => {
    const chosen = commands.find((c) => c.cmd === picker.value);
    args.value = JSON.stringify(chosen?.args ?? {}, null, 2);
  };
  picker.addEventListener("change", pick);
  pick();
  const form = el("form", { class: "console" }, picker, args, button, outcome);
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    outcome.className = "outcome pending";
    outcome.textContent = `${picker.value} …`;
    try {
      const value = await bridge.invokeText(picker.value, args.value);
      outcome.className = "outcome ok";
      outcome.textContent = `reply: ${describe(value ?? null)}`;
    } catch (err) {
      outcome.className = "outcome rejected";
      outcome.textContent = `rejected: ${describe(err)}`;
    }
  });
  return el("section", { class: "panel" }, el("h2", {}, "Command console"), form);
}

// Rendering failures go to the native side's log, where they outlive the page.
function reportFailures() {
  window.addEventListener("error", (event) => {
    if (!bridge.available()) return;
    const request = { name: event.error?.name ?? "Error", message: String(event.message), componentStack: "" };
    bridge.invoke("zorva_render_failure_log", { request }).catch(() => {});
  });
}

async function main() {
  reportFailures();
  const root = document.getElementById("root");
  const status = el("p", { id: "status", class: "status", role: "status" }, "Starting…");
  const head = header(status);
  const events = eventLog();
  root.append(head.node, el("main", {}, commandConsole(await bridge.commands()), events.node));
  if (!bridge.available()) {
    status.textContent = "Native bridge unavailable: open this page in the Vorlan Zorva window.";
    status.className = "status error";
    return;
  }
  for (const name of bridge.knownEvents) await bridge.listen(name, (payload) => events.add(name, payload));
  try {
    head.version.textContent = `version ${await bridge.invoke("plugin:app|version")}`;
    status.textContent = "Ready";
    status.className = "status ok";
  } catch (err) {
    status.textContent = `Connected; version unavailable (${describe(err)})`;
    status.className = "status error";
  }
}

main();
