// The command console's logic, kept free of the page so that it runs under node as well:
// filtering the catalogue, argument templates, the shape of an outcome, the call history.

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

// The calls made from this window, newest first, at most `limit` of them. An entry keeps
// the name and the argument text exactly as sent, so that it can be sent again.
export class CallHistory {
  constructor(limit = 50) {
    this.limit = limit;
    this.entries = [];
    this.nextId = 1;
  }

  record(cmd, argsText) {
    const entry = { id: this.nextId++, cmd: String(cmd), argsText: String(argsText), outcome: null };
    this.entries.unshift(entry);
    if (this.entries.length > this.limit) this.entries.length = this.limit;
    return entry;
  }

  settle(entry, outcome) {
    entry.outcome = outcome;
  }

  find(id) {
    return this.entries.find((entry) => entry.id === id) ?? null;
  }
}
