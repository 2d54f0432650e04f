// The front end's side of "zorva_local_execution_prepare": the plan id is checked before any
// call, a rejection becomes the message for its reason, and the reply is read by its schema
// before anything of it is used. Free of the page, so that it runs under node as well.
//
//   const result = await prepareLocalExecution(bridge.invoke, planId);
//   // {status:"ready", binding} | {status:"rejected", message} | {status:"unavailable", message}

const PLAN_ID = /^[A-Za-z0-9._:-]{1,128}$/;
const IDENTIFIER = /^[A-Za-z0-9._:-]{1,128}$/;
const DIGEST = /^sha256:[0-9a-f]{64}$/;

export const PLAN_UNAVAILABLE = "That plan isn’t available for local execution.";
export const COULD_NOT_START = "Local work couldn’t start. Try again from this plan.";
export const UNSAFE_RESULT = "Local execution preparation returned an unsafe result.";
export const OTHER_PLAN = "Local execution preparation returned another plan’s binding.";

const HALF_MADE =
  "An earlier start of this plan left its working folder half-made, and Vorlan won’t overwrite it, so nothing started. ";
export const REASON_MESSAGES = {
  plan_worktree_requires_captured_inputs:
    "This plan’s files no longer match its accepted snapshot, or include an unsupported file type. Review an updated draft before starting.",
  plan_worktree_commit_unavailable:
    "This plan was made against a commit your checkout doesn’t have, so its work didn’t start. Fetch or pull the repository in its folder, then send your message again.",
  plan_worktree_daemon_unavailable:
    "This project’s agent runtime isn’t running, so the plan’s work didn’t start. Open the project again, then send your message again.",
  plan_worktree_git_untrusted:
    "This checkout’s git folder points somewhere else, so Vorlan didn’t make a working folder from it. Open the repository’s own checkout, then send your message again.",
  plan_worktree_preserved_partial: HALF_MADE + "Tell Vorlan support “plan_worktree_preserved_partial”.",
  plan_worktree_partial_requires_repair: HALF_MADE + "Tell Vorlan support “plan_worktree_partial_requires_repair”.",
};

const BINDING_TEXTS = [
  "accountId",
  "deviceId",
  "planId",
  "acceptedRevisionId",
  "planWorkspaceId",
  "repositoryConnectionId",
  "repositoryHandleId",
  "directConversationId",
  "localRuntimeReleaseId",
];

const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
const hasExactly = (v, keys) => Object.keys(v).length === keys.length && keys.every((k) => Object.hasOwn(v, k));
// Length in characters (code points), as the schema counts them.
const chars = (s) => [...s].length;

function readBinding(v) {
  if (!isObject(v) || !hasExactly(v, ["dtoVersion", ...BINDING_TEXTS, "draftFingerprint"])) return null;
  if (v.dtoVersion !== 1) return null;
  for (const key of BINDING_TEXTS) if (typeof v[key] !== "string" || !IDENTIFIER.test(v[key])) return null;
  if (typeof v.draftFingerprint !== "string" || !DIGEST.test(v.draftFingerprint)) return null;
  return v;
}

function trimmedText(v, max) {
  if (typeof v !== "string") return null;
  const t = v.trim();
  return chars(t) >= 1 && chars(t) <= max ? t : null;
}

// The reply by its schema: "ready" with a binding, or "rejected" with its reason word and
// message; anything else is null.
export function readPrepareReply(reply) {
  if (!isObject(reply)) return null;
  if (reply.status === "ready") {
    if (!hasExactly(reply, ["status", "binding"])) return null;
    const binding = readBinding(reply.binding);
    return binding ? { status: "ready", binding } : null;
  }
  if (reply.status === "rejected") {
    const keys = Object.keys(reply);
    const allowed = ["status", "reasonCode", "safeMessage", "correlationId"];
    if (!keys.every((k) => allowed.includes(k))) return null;
    if (typeof reply.reasonCode !== "string" || !/^[a-z0-9_]{1,128}$/.test(reply.reasonCode)) return null;
    const safeMessage = trimmedText(reply.safeMessage, 512);
    if (safeMessage === null) return null;
    if (reply.correlationId !== undefined && trimmedText(reply.correlationId, 128) === null) return null;
    return { status: "rejected", reasonCode: reply.reasonCode, safeMessage };
  }
  return null;
}

export async function prepareLocalExecution(invoke, planId, warn = (...args) => console.warn(...args)) {
  if (typeof planId !== "string" || !PLAN_ID.test(planId)) return { status: "rejected", message: PLAN_UNAVAILABLE };
  let reply;
  try {
    reply = await invoke("zorva_local_execution_prepare", { planId });
  } catch (error) {
    const reason = isObject(error) && typeof error.reason === "string" ? error.reason : null;
    warn("zorva_local_execution_prepare", reason ?? error);
    const message = (reason !== null && Object.hasOwn(REASON_MESSAGES, reason) && REASON_MESSAGES[reason]) || COULD_NOT_START;
    return { status: "unavailable", message };
  }
  const read = readPrepareReply(reply);
  if (!read) return { status: "unavailable", message: UNSAFE_RESULT };
  if (read.status === "rejected") return { status: "rejected", message: read.safeMessage };
  if (read.binding.planId !== planId) return { status: "rejected", message: OTHER_PLAN };
  return { status: "ready", binding: read.binding };
}
