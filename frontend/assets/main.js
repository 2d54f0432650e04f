import * as bridge from "./bridge.js";
import { catalogue } from "./command_catalogue.js";
import { CallHistory, chooseFromFilter, describeOutcome, filterCommands, moveHighlight, templateFor } from "./console_logic.js";
import { el, describe } from "./dom.js";

const APP_NAME = "Vorlan Zorva";

function header(status, account) {
  const version = el("span", { class: "version" }, "");
  const node = el("header", { class: "app-header" }, el("h1", {}, APP_NAME), version, account.node, status);
  return { node, version };
}

// Signed in or not, with the account's e-mail, and the three sign-in buttons. They use the
// same commands as the console does.
function accountLine() {
  const text = el("span", { id: "account", class: "account" }, "Sign-in state unknown");
  const signIn = el("button", { id: "sign-in", type: "button" }, "Sign in");
  const cancel = el("button", { id: "sign-in-cancel", type: "button", class: "secondary" }, "Cancel sign-in");
  const signOut = el("button", { id: "sign-out", type: "button", class: "secondary" }, "Sign out");
  const show = (state, message) => {
    text.textContent = message;
    text.className = `account ${state}`;
    signIn.disabled = state !== "signed-out";
    cancel.disabled = state !== "signing-in";
    signOut.disabled = state !== "signed-in";
  };
  const refresh = async () => {
    try {
      const session = await bridge.invoke("zorva_native_auth_session");
      if (session?.status !== "ready") return show("signed-out", "Signed out");
      let email = null;
      try {
        email = await bridge.invoke("zorva_native_auth_account_email");
      } catch (err) {
        console.warn("account e-mail:", err);
      }
      show("signed-in", typeof email === "string" && email ? `Signed in as ${email}` : "Signed in (e-mail unknown)");
    } catch (err) {
      show("unknown", `Sign-in state unavailable: ${describe(err)}`);
    }
  };
  signIn.addEventListener("click", async () => {
    show("signing-in", "Signing in: finish in your browser…");
    try {
      await bridge.invoke("zorva_native_auth_begin");
    } catch (err) {
      show("signed-out", `Sign-in did not finish: ${describe(err)}`);
      return;
    }
    await refresh();
  });
  cancel.addEventListener("click", () => bridge.invoke("zorva_native_auth_cancel").catch((err) => console.warn(err)));
  signOut.addEventListener("click", async () => {
    try {
      await bridge.invoke("zorva_native_auth_sign_out");
    } catch (err) {
      show("signed-in", `Sign-out failed: ${describe(err)}`);
      return;
    }
    await refresh();
  });
  show("unknown", "Sign-in state unknown");
  signIn.disabled = true;
  return { node: el("div", { class: "account-line" }, text, signIn, cancel, signOut), refresh };
}

function eventLog() {
  const list = el("ol", { class: "events", "aria-live": "polite" });
  const add = (name, payload) => {
    const time = new Date().toISOString().slice(11, 23);
    list.prepend(el("li", {}, el("time", {}, time), el("code", {}, name), el("pre", {}, describe(payload))));
  };
  return { node: el("section", { class: "panel" }, el("h2", {}, "Events"), list), add };
}

// `afterCall(cmd)` runs once each call from the console has its outcome.
function commandConsole(entries, afterCall = () => {}) {
  const history = new CallHistory();
  const filter = el("input", {
    id: "filter", type: "search", autocomplete: "off", spellcheck: "false", placeholder: "Type to filter commands",
    "aria-label": "Filter commands", "aria-controls": "commands",
  });
  const list = el("ul", { id: "commands", class: "commands", role: "listbox", "aria-label": "Commands" });
  const count = el("p", { id: "command-count", class: "muted" }, "");
  const chosenName = el("code", { id: "chosen" }, "");
  const args = el("textarea", { id: "args", spellcheck: "false", rows: "10", "aria-label": "Arguments (JSON)" });
  const invokeButton = el("button", { id: "invoke", type: "submit" }, "Invoke");
  const shape = el("p", { id: "outcome-shape", class: "muted" }, "");
  const outcome = el("pre", { id: "outcome", class: "outcome" }, "");
  const historyList = el("ol", { id: "history", class: "history" });
  let matches = [];
  let highlighted = 0;
  let chosen = null;
  let latest = 0;

  const choose = (entry) => {
    if (!entry) return;
    chosen = entry;
    chosenName.textContent = entry.name;
    args.value = templateFor(entry);
  };
  const renderList = () => {
    matches = filterCommands(entries, filter.value);
    highlighted = Math.min(highlighted, Math.max(matches.length - 1, 0));
    list.replaceChildren(
      ...matches.map((entry, index) => {
        const item = el("li", { role: "option", "data-cmd": entry.name, class: index === highlighted ? "highlighted" : "" },
          entry.name);
        item.setAttribute("aria-selected", index === highlighted ? "true" : "false");
        item.addEventListener("click", () => {
          highlighted = index;
          choose(entry);
          renderList();
          args.focus();
        });
        return item;
      }),
    );
    count.textContent = `${matches.length} of ${entries.length} commands`;
  };
  const show = (result) => {
    outcome.className = `outcome ${result.label === "reply" ? "ok" : "rejected"}`;
    outcome.setAttribute("data-shape", result.shape);
    shape.textContent = result.label === "reply" ? "reply" : `${result.label} (${result.shape})`;
    outcome.textContent = result.text;
  };
  const renderHistory = () => {
    historyList.replaceChildren(
      ...history.entries.map((entry) => {
        const again = el("button", { type: "button", class: "secondary", "data-history": String(entry.id) }, "Run again");
        again.addEventListener("click", () => send(entry.cmd, entry.argsText));
        const label = entry.outcome ? `${entry.outcome.label}${entry.outcome.label === "reply" ? "" : ` (${entry.outcome.shape})`}` : "pending";
        return el("li", {}, el("code", {}, entry.cmd), el("span", { class: "muted" }, ` ${label} `), again,
          el("pre", {}, entry.argsText));
      }),
    );
  };
  const send = async (cmd, argsText) => {
    const sequence = ++latest;
    const entry = history.record(cmd, argsText);
    renderHistory();
    outcome.className = "outcome pending";
    outcome.setAttribute("data-shape", "");
    shape.textContent = "waiting";
    outcome.textContent = `${cmd} …`;
    let result;
    try {
      result = describeOutcome(true, await bridge.invokeText(cmd, argsText));
    } catch (err) {
      result = describeOutcome(false, err);
    }
    history.settle(entry, result);
    renderHistory();
    if (sequence === latest) show(result);
    afterCall(cmd);
  };

  filter.addEventListener("input", () => {
    highlighted = 0;
    renderList();
  });
  filter.addEventListener("keydown", (event) => {
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      highlighted = moveHighlight(highlighted, event.key === "ArrowDown" ? 1 : -1, matches.length);
      renderList();
    } else if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      if (chosen) send(chosen.name, args.value);
    } else if (event.key === "Enter") {
      event.preventDefault();
      const entry = chooseFromFilter(matches, highlighted, filter.value);
      if (entry) {
        choose(entry);
        args.focus();
      }
    }
  });
  args.addEventListener("keydown", (event) => {
    if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      if (chosen) send(chosen.name, args.value);
    }
  });
  const form = el("form", { class: "console" },
    el("div", { class: "picker" }, filter, count, list),
    el("div", { class: "editor" }, el("p", {}, "Command: ", chosenName), args,
      el("p", { class: "muted" }, invokeButton, " Ctrl+Enter invokes"), shape, outcome));
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    if (chosen) send(chosen.name, args.value);
  });
  renderList();
  choose(matches[0]);
  return el("section", { class: "panel console-panel" }, el("h2", {}, "Command console"), form,
    el("h3", {}, "History"), historyList);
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
  const account = accountLine();
  const head = header(status, account);
  const events = eventLog();
  // Sign-in commands sent from the console change what the status line shows.
  const signInCommands = new Set(["zorva_native_auth_begin", "zorva_native_auth_cancel", "zorva_native_auth_sign_out"]);
  const afterCall = (cmd) => {
    if (signInCommands.has(cmd) && bridge.available()) account.refresh();
  };
  root.append(head.node, el("main", {}, commandConsole(catalogue, afterCall), events.node));
  if (!bridge.available()) {
    status.textContent = "Native bridge unavailable: open this page in the Vorlan Zorva window.";
    status.className = "status error";
    return;
  }
  for (const name of bridge.knownEvents) await bridge.listen(name, (payload) => events.add(name, payload));
  account.refresh();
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
