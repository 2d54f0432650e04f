// The command console's logic, kept free of the page so that it runs under node as well:
// filtering the catalogue, argument templates, where argument text stops being JSON, the
// shape of an outcome, the call history with its pending and dismissed calls, how events
// and sign-in failures read.

const NAME_PATTERN = /^[A-Za-z0-9_:|.\-]{1,128}$/;

// Entries whose name holds every word of `query`, ignoring case: an exact name first, then
// names that begin with the query, then the rest, each group in catalogue order.
export function filterCommands(catalogue, query) {
  const wanted = String(query ?? "").trim().toLowerCase();
  const words = wanted.split(/\s+/).filter(Boolean);
  const rank = (name) => (name === wanted ? 0 : name.startsWith(wanted) ? 1 : 2);
  return catalogue
    .map((entry, index) => ({ entry, index, name: String(entry.name).toLowerCase() }))
    .filter(({ name }) => words.every((word) => name.includes(word)))
    .sort((a, b) => rank(a.name) - rank(b.name) || a.index - b.index)
    .map(({ entry }) => entry);
}

// What Enter in the filter chooses: the highlighted match, else the first match, else the
// typed text itself when it can be a command name (the shell's own "plugin:…" commands are
// not in the catalogue, and a name the native side does not know is answered as such).
export function chooseFromFilter(matches, highlighted, typed) {
  if (matches.length > 0) return matches[Math.min(Math.max(highlighted, 0), matches.length - 1)];
  const name = String(typed ?? "").trim();
  return NAME_PATTERN.test(name) ? { name, keys: [] } : null;
}

// Moves the highlight by `step` within `count` matches, wrapping around.
export function moveHighlight(highlighted, step, count) {
  if (count <= 0) return 0;
  return (((highlighted + step) % count) + count) % count;
}

// Re-indents JSON text without parsing it into an object, so member order stays exactly as
// written. Text that is not JSON comes back as it was.
export function formatJsonText(text) {
  try {
    JSON.parse(text);
  } catch {
    return text;
  }
  let out = "";
  let depth = 0;
  let inString = false;
  const newline = () => "\n" + "  ".repeat(depth);
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (inString) {
      out += c;
      if (c === "\\") out += text[++i];
      else if (c === '"') inString = false;
      continue;
    }
    if (c === " " || c === "\t" || c === "\n" || c === "\r") continue;
    if (c === '"') {
      inString = true;
      out += c;
    } else if (c === "{" || c === "[") {
      const close = c === "{" ? "}" : "]";
      let j = i + 1;
      while (j < text.length && /\s/.test(text[j])) j++;
      if (text[j] === close) {
        out += c + close;
        i = j;
      } else {
        depth++;
        out += c + newline();
      }
    } else if (c === "}" || c === "]") {
      depth--;
      out += newline() + c;
    } else if (c === ",") {
      out += "," + newline();
    } else if (c === ":") {
      out += ": ";
    } else {
      out += c;
    }
  }
  return out;
}

// Where `text` stops being JSON: null when it is one JSON value, else
// { message, line, column } with the 1-based line and column of the first offending
// character (or of the end of the text). The engine's own parse error names no position.
export function jsonProblem(text) {
  const s = String(text);
  let i = 0;
  const fail = (message) => {
    const before = s.slice(0, i);
    const line = before.split("\n").length;
    const column = i - (before.lastIndexOf("\n") + 1) + 1;
    return { message, line, column };
  };
  const space = () => {
    while (i < s.length && (s[i] === " " || s[i] === "\t" || s[i] === "\n" || s[i] === "\r")) i++;
  };
  const found = () => (i < s.length ? `found ${JSON.stringify(s[i])}` : "the text ended");
  const string = () => {
    i++;
    while (i < s.length && s[i] !== '"') {
      const c = s.charCodeAt(i);
      if (c < 0x20) return fail("a control character must be escaped inside a string");
      if (s[i] === "\\") {
        i++;
        if (s[i] === "u") {
          if (!/^[0-9a-fA-F]{4}$/.test(s.slice(i + 1, i + 5))) return fail("\\u must be followed by four hex digits");
          i += 5;
          continue;
        }
        if (i >= s.length || !'"\\/bfnrt'.includes(s[i])) return fail("not a valid escape in a string");
      }
      i++;
    }
    if (i >= s.length) return fail("a string is not closed");
    i++;
    return null;
  };
  const value = (depth) => {
    space();
    if (depth > 512) return fail("nested too deeply");
    const c = s[i];
    if (c === "{" || c === "[") {
      const close = c === "{" ? "}" : "]";
      i++;
      space();
      if (s[i] === close) {
        i++;
        return null;
      }
      for (;;) {
        if (c === "{") {
          space();
          if (s[i] !== '"') return fail(`expected a member name in double quotes, ${found()}`);
          const problem = string();
          if (problem) return problem;
          space();
          if (s[i] !== ":") return fail(`expected ":" after the member name, ${found()}`);
          i++;
        }
        const problem = value(depth + 1);
        if (problem) return problem;
        space();
        if (s[i] === ",") {
          i++;
          continue;
        }
        if (s[i] === close) {
          i++;
          return null;
        }
        return fail(`expected "," or "${close}", ${found()}`);
      }
    }
    if (c === '"') return string();
    const literal = /^(?:true|false|null|-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?)/.exec(s.slice(i, i + 400));
    if (literal && !/[A-Za-z0-9_.]/.test(s[i + literal[0].length] ?? "")) {
      i += literal[0].length;
      return null;
    }
    return fail(`expected a value, ${found()}`);
  };
  const problem = value(0);
  if (problem) return problem;
  space();
  return i < s.length ? fail(`unexpected text after the value, ${found()}`) : null;
}

// Why argument text cannot be sent, as a sentence, or null when it is a JSON object.
export function argumentsProblem(text) {
  const problem = jsonProblem(text);
  if (problem) return `The arguments are not valid JSON: ${problem.message} at line ${problem.line}, column ${problem.column}.`;
  let parsed;
  try {
    parsed = JSON.parse(text);
  } catch (err) {
    return `The arguments are not valid JSON: ${err.message}`;
  }
  if (parsed === null || typeof parsed !== "object" || Array.isArray(parsed)) {
    const what = Array.isArray(parsed) ? "an array" : parsed === null ? "null" : `a ${typeof parsed}`;
    return `The arguments must be a JSON object, not ${what}.`;
  }
  return null;
}

// The argument object to start from: the module's example, else every key read with null.
export function templateFor(entry) {
  if (!entry) return "{}";
  if (typeof entry.example === "string" && entry.example !== "") return formatJsonText(entry.example);
  const keys = Array.isArray(entry.keys) ? entry.keys : [];
  if (keys.length === 0) return "{}";
  return "{\n" + keys.map((key) => `  ${JSON.stringify(String(key))}: null`).join(",\n") + "\n}";
}

function isPlainObject(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

// How an outcome is shown: `label` (reply, rejected or not sent), the rejection's `shape`
// ("reason", "code/message", "text" for a plain text, "other"), and the text to show.
export function describeOutcome(ok, value) {
  if (ok) return { label: "reply", shape: "value", text: JSON.stringify(value ?? null, null, 2) };
  if (value instanceof Error) return { label: "not sent", shape: "local", text: `${value.name}: ${value.message}` };
  if (typeof value === "string") return { label: "rejected", shape: "text", text: value };
  if (isPlainObject(value)) {
    const keys = Object.keys(value).sort();
    if (keys.length === 1 && keys[0] === "reason") return { label: "rejected", shape: "reason", text: JSON.stringify(value, null, 2) };
    if (keys.length === 2 && keys[0] === "code" && keys[1] === "message")
      return { label: "rejected", shape: "code/message", text: JSON.stringify(value, null, 2) };
  }
  return { label: "rejected", shape: "other", text: JSON.stringify(value ?? null, null, 2) };
}

// "850 ms", "4.2 s", "12 s", "3 min 5 s": how long a call took or has been waiting.
export function formatDuration(ms) {
  const n = Math.max(0, Math.round(Number(ms) || 0));
  if (n < 1000) return `${n} ms`;
  if (n < 10000) return `${(Math.floor(n / 100) / 10).toFixed(1)} s`;
  const seconds = Math.floor(n / 1000);
  if (seconds < 60) return `${seconds} s`;
  return `${Math.floor(seconds / 60)} min ${seconds % 60} s`;
}

// The wall-clock time of `ms` (milliseconds since the epoch) as HH:MM:SS, local time.
export function formatClock(ms) {
  const d = new Date(ms);
  return [d.getHours(), d.getMinutes(), d.getSeconds()].map((n) => String(n).padStart(2, "0")).join(":");
}

// The calls made from this window, newest first, at most `limit` of them. An entry keeps
// the name and the argument text exactly as sent, so that it can be sent again, when it
// started and ended, its outcome, and whether the person dismissed it from the view while
// it was pending (the native side goes on with it; its outcome still lands here).
export class CallHistory {
  constructor(limit = 50) {
    this.limit = limit;
    this.entries = [];
    this.nextId = 1;
  }

  record(cmd, argsText, startedAt = Date.now()) {
    const entry = {
      id: this.nextId++, cmd: String(cmd), argsText: String(argsText), startedAt, endedAt: null, outcome: null,
      dismissed: false,
    };
    this.entries.unshift(entry);
    if (this.entries.length > this.limit) this.entries.length = this.limit;
    return entry;
  }

  settle(entry, outcome, endedAt = Date.now()) {
    entry.outcome = outcome;
    entry.endedAt = endedAt;
  }

  // Only a pending call can be dismissed.
  dismiss(entry) {
    if (entry.outcome) return false;
    entry.dismissed = true;
    return true;
  }

  pending() {
    return this.entries.filter((entry) => !entry.outcome);
  }

  find(id) {
    return this.entries.find((entry) => entry.id === id) ?? null;
  }
}

const MASK = "••••••";
const SECRET_MEMBER = (name) => name === "apiKey" || name === "password" || /Token$/.test(name);

// Argument text as the history shows it: the values of members named apiKey, password or
// ending in "Token" masked, and every value when the command's arguments may carry a secret
// (`carriesSecret` in the catalogue). The text is scanned rather than parsed, so member order
// and layout stay as written. A name is whatever string or bare word a ":" follows, so text
// that is not JSON (a comma missing, names unquoted or in single quotes, no braces) still has
// its secrets masked: a value is masked from its member's name onwards until another name.
export function maskedArguments(text, carriesSecret = false) {
  const s = String(text);
  const frames = [{ hidden: carriesSecret, key: null }];  // the text itself is the outermost
  const top = () => frames[frames.length - 1];
  const hiddenHere = () => top().hidden || SECRET_MEMBER(top().key);
  const namesAMember = (end) => {
    let k = end;
    while (k < s.length && /\s/.test(s[k])) k++;
    return s[k] === ":";
  };
  let out = "";
  for (let i = 0; i < s.length;) {
    const c = s[i];
    if (c === '"' || c === "'") {
      let j = i + 1;
      while (j < s.length && s[j] !== c) j += s[j] === "\\" ? 2 : 1;
      const token = s.slice(i, Math.min(j + 1, s.length));
      i = j + 1;
      if (namesAMember(i)) {
        try {
          top().key = c === '"' ? JSON.parse(token) : token.slice(1, -1);
        } catch {
          top().key = token.slice(1, -1);
        }
        out += token;
      } else {
        out += hiddenHere() ? `${c}${MASK}${c}` : token;
      }
      continue;
    }
    if (c === "{" || c === "[") {
      frames.push({ hidden: hiddenHere(), key: null });
      out += c;
    } else if (c === "}" || c === "]") {
      if (frames.length > 1) frames.pop();
      out += c;
    } else if (/[\s:,]/.test(c)) {
      out += c;
    } else {
      // A bare word or number, up to the next delimiter.
      let j = i;
      while (j < s.length && !/[\s,:{}\[\]"']/.test(s[j])) j++;
      const word = s.slice(i, j);
      i = j;
      if (namesAMember(i)) {
        top().key = word;
        out += word;
      } else {
        out += hiddenHere() && !["true", "false", "null"].includes(word) ? MASK : word;
      }
      continue;
    }
    i++;
  }
  return out;
}

// "pending", "dismissed" (pending, no longer watched), "answered" (settled after it was
// dismissed) or "settled".
export function callState(entry) {
  if (!entry.outcome) return entry.dismissed ? "dismissed" : "pending";
  return entry.dismissed ? "answered" : "settled";
}

// The outcome's label as shown: "reply", "rejected (reason)", "not sent (local)".
export function outcomeLabel(outcome) {
  return outcome.label === "reply" ? "reply" : `${outcome.label} (${outcome.shape})`;
}

// One line on a call: what it is, when it started, and how long it took or has waited.
// With `labelled` false the outcome's label is left to whoever shows it beside the line.
export function describeCall(entry, now = Date.now(), labelled = true) {
  const head = `${entry.cmd} · started ${formatClock(entry.startedAt)}`;
  const label = labelled && entry.outcome ? `${outcomeLabel(entry.outcome)} ` : "";
  switch (callState(entry)) {
    case "pending":
      return `${head} · ${labelled ? "pending for" : "waiting"} ${formatDuration(now - entry.startedAt)}`;
    case "dismissed":
      return `${head} · dismissed after ${formatDuration(now - entry.startedAt)}; still running on the native side`;
    case "answered":
      return `${head} · ${label}${labelled ? "after" : "answered after"} ${formatDuration(entry.endedAt - entry.startedAt)}, after it was dismissed`;
    default:
      if (entry.outcome.shape === "local") return labelled ? `${head} · ${outcomeLabel(entry.outcome)}` : head;
      return `${head} · ${labelled ? `${label}in` : "took"} ${formatDuration(entry.endedAt - entry.startedAt)}`;
  }
}

// How an event is listed: a channel message under its channel, any other event under its name.
export function describeEvent(name, payload) {
  if (name === "zorva://channel" && payload !== null && typeof payload === "object" && "channel" in payload)
    return { label: `channel ${payload.channel}`, body: payload.message };
  return { label: String(name), body: payload };
}

const SIGN_IN_FAILURES = {
  auth_in_progress: "A sign-in is already under way: finish it in your browser, or cancel it.",
  auth_cancelled: "The sign-in was cancelled.",
  auth_browser_unavailable: "The browser could not be opened for the sign-in.",
  auth_callback_state_mismatch: "The browser returned from a different sign-in; please sign in again.",
  auth_callback_rejected: "The sign-in was refused in the browser.",
  auth_exchange_failed: "The sign-in could not be completed with the server; please try again.",
  control_plane_unavailable: "The server could not be reached; please try again.",
};

// A sign-in, sign-out or session failure as a sentence for the header. `what` names the
// step ("Sign-in", "Sign-out", "The sign-in state").
export function accountFailure(what, error) {
  const reason = error !== null && typeof error === "object" ? error.reason ?? error.code : null;
  if (what === "Sign-in" && typeof reason === "string" && SIGN_IN_FAILURES[reason]) return SIGN_IN_FAILURES[reason];
  if (typeof reason === "string") return `${what} did not finish (${reason.replace(/_/g, " ")}).`;
  if (error instanceof Error) return `${what} did not finish: ${error.message}`;
  if (typeof error === "string" && error) return `${what} did not finish: ${error.replace(/\.?$/, ".")}`;
  return `${what} did not finish.`;
}
