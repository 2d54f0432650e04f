import * as bridge from "./bridge.js";
import { catalogue } from "./command_catalogue.js";
import {
  CallHistory, accountFailure, argumentsProblem, callState, chooseFromFilter, describeCall, describeEvent, describeOutcome,
  filterCommands, maskedArguments, moveHighlight, outcomeLabel, templateFor,
} from "./console_logic.js";
import { el, describe } from "./dom.js";

const APP_NAME = "Vorlan Zorva";
const SIGNING_IN = "Signing in: finish in your browser…";

function header(status, account) {
  const version = el("span", { class: "version" }, "");
  const node = el("header", { class: "app-header" }, el("h1", {}, APP_NAME), version, account.node, status);
  return { node, version };
}

// Signed in or not, with the account's e-mail, and the three sign-in buttons. They use the
// same commands as the console does, and the line follows the session as the native side
// reports it: after every sign-in command, wherever it was sent from, and when the window
// gains focus.
function accountLine() {
  const text = el("span", { id: "account", class: "account", role: "status" }, "Sign-in state unknown");
  const signIn = el("button", { id: "sign-in", type: "button" }, "Sign in");
  const cancel = el("button", { id: "sign-in-cancel", type: "button", class: "secondary" }, "Cancel sign-in");
  const signOut = el("button", { id: "sign-out", type: "button", class: "secondary" }, "Sign out");
  let begins = 0;           // sign-ins begun from this page and not answered yet
  let underWay = false;     // the native side said a sign-in is under way that this page did not begin
  let generation = 0;       // a newer refresh wins over an older one still waiting
  // "unreadable": the stored session could not be read; signing in again replaces it.
  const show = (state, message) => {
    text.textContent = message;
    text.className = `account ${state}`;
    signIn.disabled = state !== "signed-out" && state !== "unreadable";
    cancel.disabled = state !== "signing-in";
    signOut.disabled = state !== "signed-in";
  };
  // `note` replaces "Signed out" when the session turns out not to be there.
  const refresh = async (note = null) => {
    const mine = ++generation;
    try {
      const session = await bridge.invoke("zorva_native_auth_session");
      if (session?.status === "ready") {
        underWay = false;
        let email = null;
        try {
          email = await bridge.invoke("zorva_native_auth_account_email");
        } catch (err) {
          console.warn("account e-mail:", err);
        }
        if (mine !== generation) return;
        show("signed-in", typeof email === "string" && email ? `Signed in as ${email}` : "Signed in (e-mail unknown)");
      } else if (mine !== generation) {
        return;
      } else if (begins > 0 || underWay) {
        show("signing-in", underWay && begins === 0 ? accountFailure("Sign-in", { reason: "auth_in_progress" }) : SIGNING_IN);
      } else {
        show("signed-out", note ?? "Signed out");
      }
    } catch (err) {
      if (mine === generation) show("unreadable", accountFailure("Reading the sign-in state", err));
    }
  };
  // What a call of `cmd` means for the line, before it is sent and once it is answered
  // (`outcome` is {ok, value} or {ok, error}).
  const before = (cmd) => {
    if (cmd !== "zorva_native_auth_begin") return;
    begins++;
    show("signing-in", SIGNING_IN);
  };
  const after = (cmd, outcome) => {
    if (!cmd.startsWith("zorva_native_auth_")) return;
    let note = null;
    if (cmd === "zorva_native_auth_begin") {
      begins = Math.max(0, begins - 1);
      if (!outcome.ok && outcome.error?.reason === "auth_in_progress") underWay = true;
      else if (!outcome.ok) note = accountFailure("Sign-in", outcome.error);
    } else if (cmd === "zorva_native_auth_cancel" && outcome.ok) {
      underWay = false;
    } else if (cmd === "zorva_native_auth_sign_out" && !outcome.ok) {
      note = accountFailure("Sign-out", outcome.error);
    }
    return refresh(note);
  };
  const call = async (cmd) => {
    before(cmd);
    let outcome;
    try {
      outcome = { ok: true, value: await bridge.invoke(cmd) };
    } catch (error) {
      outcome = { ok: false, error };
    }
    await after(cmd, outcome);
  };
  signIn.addEventListener("click", () => call("zorva_native_auth_begin"));
  cancel.addEventListener("click", () => call("zorva_native_auth_cancel"));
  signOut.addEventListener("click", () => call("zorva_native_auth_sign_out"));
  show("unknown", "Sign-in state unknown");
  return { node: el("div", { class: "account-line" }, text, signIn, cancel, signOut), refresh, before, after };
}

function eventLog(limit = 200) {
  const list = el("ol", { id: "events", class: "events", "aria-live": "polite" });
  const add = (name, payload) => {
    const time = new Date().toISOString().slice(11, 23);
    const { label, body } = describeEvent(name, payload);
    list.prepend(el("li", { "data-event": name }, el("time", {}, time), el("code", {}, label), el("pre", {}, describe(body))));
    while (list.lastElementChild && list.childElementCount > limit) list.lastElementChild.remove();
  };
  return { node: el("section", { class: "panel" }, el("h2", {}, "Events"), list), add };
}

// A command's name with a break opportunity after each "_", so that a long name wraps at its
// words in a narrow column.
function nameNodes(name) {
  const parts = String(name).split("_");
  return parts.flatMap((part, i) => (i < parts.length - 1 ? [`${part}_`, el("wbr")] : [part]));
}

async function copyText(text) {
  try {
    await globalThis.navigator.clipboard.writeText(text);
    return true;
  } catch {
    // Older engines, or a clipboard the page may not write to: copy through a selection.
  }
  if (typeof document.execCommand !== "function" || !document.body) return false;
  const area = el("textarea", { class: "offscreen", "aria-hidden": "true" });
  area.value = text;
  document.body.append(area);
  area.select();
  let copied = false;
  try {
    copied = document.execCommand("copy");
  } finally {
    area.remove();
  }
  return copied;
}

const isTextField = (node) => node && (node.tagName === "INPUT" || node.tagName === "TEXTAREA" || node.isContentEditable);

// The console shows one command at a time, by its name, description and argument text, and
// that is the command a key or button runs. The highlighted match in the list is the command
// shown. `hooks.before(cmd)` runs before a call is sent, `hooks.after(cmd, outcome)` once it
// has its outcome.
function commandConsole(entries, hooks) {
  const byName = new Map(entries.map((entry) => [entry.name, entry]));
  const history = new CallHistory();
  const drafts = new Map();  // command name -> the argument text last edited for it
  const filter = el("input", {
    id: "filter", type: "search", autocomplete: "off", spellcheck: "false", placeholder: "Type to filter commands (Ctrl+K)",
    role: "combobox", "aria-expanded": "true", "aria-autocomplete": "list", "aria-label": "Filter commands",
    "aria-controls": "commands", autofocus: "",
  });
  const list = el("ul", { id: "commands", class: "commands", role: "listbox", "aria-label": "Commands" });
  const count = el("p", { id: "command-count", class: "muted" }, "");
  const chosenName = el("code", { id: "chosen" }, "");
  const summary = el("span", { id: "summary", class: "muted" }, "");
  const args = el("textarea", { id: "args", spellcheck: "false", rows: "10", "aria-label": "Arguments (JSON)" });
  const invokeButton = el("button", { id: "invoke", type: "submit" }, "Invoke");
  const shape = el("strong", { id: "outcome-shape" }, "");
  const callLine = el("span", { id: "outcome-call", class: "muted" }, "");
  const dismiss = el("button", { id: "dismiss", type: "button", class: "secondary" }, "Dismiss");
  const copy = el("button", { id: "copy", type: "button", class: "secondary" }, "Copy reply");
  const copyNote = el("span", { id: "copy-note", class: "muted", "aria-live": "polite" }, "");
  const outcome = el("pre", { id: "outcome", class: "outcome", "aria-live": "polite" }, "");
  const historyList = el("ol", { id: "history", class: "history" });
  const historyLines = new Map();  // history entry id -> its status line
  let matches = [];
  let highlighted = 0;
  let chosen = null;
  let shown = null;  // the history entry whose outcome the console shows
  let ticker = null;

  const choose = (entry) => {
    if (!entry) return;
    chosen = entry;
    chosenName.replaceChildren(...nameNodes(entry.name));
    summary.textContent = entry.summary ? ` ${entry.summary}` : "";
    args.value = drafts.get(entry.name) ?? templateFor(entry);
  };
  const optionId = (index) => `command-option-${index}`;
  const renderList = () => {
    matches = filterCommands(entries, filter.value);
    highlighted = Math.min(highlighted, Math.max(matches.length - 1, 0));
    let current = null;
    list.replaceChildren(
      ...matches.map((entry, index) => {
        const on = index === highlighted;
        const item = el("li", { id: optionId(index), role: "option", "data-cmd": entry.name, class: on ? "highlighted" : "" },
          ...nameNodes(entry.name));
        if (entry.summary) item.setAttribute("title", entry.summary);
        item.setAttribute("aria-selected", on ? "true" : "false");
        item.addEventListener("click", () => {
          highlighted = index;
          renderList();
          choose(entry);
          args.focus();
        });
        if (on) current = item;
        return item;
      }),
    );
    for (const node of [list, filter]) {
      if (current) node.setAttribute("aria-activedescendant", current.id);
      else node.removeAttribute?.("aria-activedescendant");
    }
    current?.scrollIntoView?.({ block: "nearest" });
    count.textContent = `${matches.length} of ${entries.length} commands`;
  };
  // The filter changed: the best match is highlighted and shown; with the filter cleared,
  // the command shown stays highlighted.
  const filterChanged = () => {
    highlighted = 0;
    renderList();
    if (filter.value.trim() === "" && matches.includes(chosen)) {
      highlighted = matches.indexOf(chosen);
      renderList();
    }
    if (matches.length > 0) choose(matches[highlighted]);
  };

  const renderShown = (now = Date.now()) => {
    copy.hidden = true;
    dismiss.hidden = true;
    if (!shown) {
      outcome.className = "outcome";
      outcome.setAttribute("data-shape", "");
      callLine.textContent = "";
      shape.textContent = "";
      outcome.textContent = "";
      return;
    }
    callLine.textContent = describeCall(shown, now, false);
    copyNote.textContent = "";
    const state = callState(shown);
    if (state === "pending") {
      outcome.className = "outcome pending";
      outcome.setAttribute("data-shape", "");
      shape.textContent = "pending";
      outcome.textContent = `Waiting for ${shown.cmd} to answer…`;
      dismiss.hidden = false;
    } else if (state === "dismissed" || state === "answered") {
      outcome.className = "outcome dismissed";
      outcome.setAttribute("data-shape", "");
      shape.textContent = "dismissed";
      outcome.textContent = `Dismissed from this view. ${shown.cmd} goes on running on the native side; its outcome will show in History.`;
    } else {
      const result = shown.outcome;
      outcome.className = `outcome ${result.label === "reply" ? "ok" : "rejected"}`;
      outcome.setAttribute("data-shape", result.shape);
      shape.textContent = outcomeLabel(result);
      outcome.textContent = result.text;
      copy.hidden = result.shape === "local";  // a reply or a rejection, not a text of our own
    }
  };
  const renderHistory = (now = Date.now()) => {
    historyLines.clear();
    historyList.replaceChildren(
      ...history.entries.map((entry) => {
        const again = el("button", { type: "button", class: "secondary", "data-history": String(entry.id) }, "Run again");
        again.addEventListener("click", () => runAgain(entry));
        const line = el("span", { class: "muted call-line" }, describeCall(entry, now));
        historyLines.set(entry.id, line);
        // Shown masked where they may hold a secret; "Run again" sends the text as it was.
        const shownArgs = maskedArguments(entry.argsText, byName.get(entry.cmd)?.carriesSecret === true);
        const item = el("li", { "data-state": callState(entry) }, line, " ", again, el("pre", { class: "history-args" }, shownArgs));
        // A call dismissed from the view shows its outcome here once it lands.
        if (callState(entry) === "answered") {
          item.append(el("pre", { class: `history-outcome ${entry.outcome.label === "reply" ? "ok" : "rejected"}`,
            "data-shape": entry.outcome.shape }, entry.outcome.text));
        }
        return item;
      }),
    );
  };
  // While a call is pending, its waiting time counts up once a second.
  const tick = () => {
    const waiting = history.pending();
    if (waiting.length === 0) {
      clearInterval(ticker);
      ticker = null;
      return;
    }
    const now = Date.now();
    for (const entry of waiting) {
      const line = historyLines.get(entry.id);
      if (line) line.textContent = describeCall(entry, now);
    }
    if (shown && !shown.outcome) callLine.textContent = describeCall(shown, now, false);
  };
  const send = async (cmd, argsText) => {
    const entry = history.record(cmd, argsText);
    shown = entry;
    const problem = argumentsProblem(argsText);
    if (problem) {
      history.settle(entry, { label: "not sent", shape: "local", text: problem }, entry.startedAt);
      renderHistory();
      renderShown();
      return;
    }
    hooks.before(cmd);
    renderHistory();
    renderShown();
    ticker ??= setInterval(tick, 1000);
    let result;
    let reply;
    try {
      const value = await bridge.invokeText(cmd, argsText);
      reply = { ok: true, value };
      result = describeOutcome(true, value);
    } catch (error) {
      reply = { ok: false, error };
      result = describeOutcome(false, error);
    }
    history.settle(entry, result);
    renderHistory();
    if (shown === entry) renderShown();
    await hooks.after(cmd, reply);
  };
  const run = () => {
    if (chosen) send(chosen.name, args.value);
  };
  // Shows the call in the editor (filter, name, arguments as sent), then sends it.
  const runAgain = (entry) => {
    filter.value = entry.cmd;
    highlighted = 0;
    renderList();
    chosen = byName.get(entry.cmd) ?? { name: entry.cmd, keys: [] };
    choose(chosen);
    args.value = entry.argsText;
    drafts.set(entry.cmd, entry.argsText);
    return send(entry.cmd, entry.argsText);
  };

  filter.addEventListener("input", filterChanged);
  filter.addEventListener("keydown", (event) => {
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      highlighted = moveHighlight(highlighted, event.key === "ArrowDown" ? 1 : -1, matches.length);
      renderList();
      if (matches.length > 0) choose(matches[highlighted]);
    } else if (event.key === "Escape") {
      if (filter.value === "") return;
      event.preventDefault();
      filter.value = "";
      filterChanged();
    } else if (event.key === "Enter") {
      event.preventDefault();
      const entry = chooseFromFilter(matches, highlighted, filter.value);
      if (!entry) return;
      choose(entry);
      if (event.ctrlKey || event.metaKey) run();
      else args.focus();
    }
  });
  args.addEventListener("input", () => {
    if (chosen) drafts.set(chosen.name, args.value);
  });
  args.addEventListener("keydown", (event) => {
    if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      run();
    }
  });
  dismiss.addEventListener("click", () => {
    if (shown && history.dismiss(shown)) {
      renderShown();
      renderHistory();
    }
  });
  copy.addEventListener("click", async () => {
    if (!shown?.outcome) return;
    copyNote.textContent = (await copyText(shown.outcome.text)) ? " Copied." : " Could not copy: select the text instead.";
  });
  const form = el("form", { class: "console" },
    el("div", { class: "picker" }, filter, count, list),
    el("div", { class: "editor" }, el("p", { class: "chosen-line" }, "Command: ", chosenName, summary), args,
      el("p", { class: "actions" }, invokeButton, el("span", { class: "muted" }, " Ctrl+Enter invokes")),
      el("div", { class: "outcome-head" }, el("p", { class: "outcome-title" }, shape, " ", callLine),
        el("p", { class: "actions" }, dismiss, copy, copyNote)),
      outcome));
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    run();
  });
  renderList();
  choose(matches[0]);
  renderShown();
  // Ctrl+K, or "/" outside a text field, goes to the filter.
  const focusFilter = () => {
    filter.focus();
    filter.select?.();
  };
  const onKey = (event) => {
    if (((event.ctrlKey || event.metaKey) && String(event.key).toLowerCase() === "k") ||
        (event.key === "/" && !event.ctrlKey && !event.metaKey && !event.altKey && !isTextField(event.target))) {
      event.preventDefault();
      focusFilter();
    }
  };
  const node = el("section", { class: "panel console-panel" }, el("h2", {}, "Command console"), form,
    el("h3", {}, "History"), historyList);
  return { node, focusFilter, onKey };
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
  const commandPanel = commandConsole(catalogue, {
    before: (cmd) => account.before(cmd),
    after: (cmd, outcome) => (bridge.available() ? account.after(cmd, outcome) : undefined),
  });
  // The console comes first in the document, so that the first Tab stop is the filter and not
  // a sign-in button; the style sheet shows the header above it.
  root.append(el("main", {}, commandPanel.node, events.node), head.node);
  document.addEventListener("keydown", commandPanel.onKey);
  commandPanel.focusFilter();
  if (!bridge.available()) {
    status.textContent = "Native bridge unavailable: open this page in the Vorlan Zorva window.";
    status.className = "status error";
    return;
  }
  window.addEventListener("focus", () => account.refresh());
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
