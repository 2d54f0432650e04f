// The front end's prepare adapter under node, against a fake invoke.
//   node --test tests/local_execution/prepare_adapter_test.mjs
import { test } from "node:test";
import assert from "node:assert/strict";

const adapter = await import(new URL("../../frontend/assets/local_execution.js", import.meta.url));

const binding = (planId = "plan-1") => ({
  dtoVersion: 1,
  accountId: "acct-1",
  deviceId: "device_0123",
  planId,
  acceptedRevisionId: "rev-1",
  planWorkspaceId: "pws-1",
  repositoryConnectionId: "conn-1",
  repositoryHandleId: "repo-1",
  directConversationId: "conv-1",
  localRuntimeReleaseId: "kelkel.local-driver.v1",
  draftFingerprint: "sha256:" + "a".repeat(64),
});

function fakeInvoke(answer) {
  const calls = [];
  const invoke = async (cmd, args) => {
    calls.push([cmd, args]);
    if (answer instanceof Error || (answer && answer.reject)) throw answer.reject ?? answer;
    return answer;
  };
  return { invoke, calls };
}

test("a plan id outside the pattern is refused without a call", async () => {
  for (const id of ["", "p".repeat(129), "plan/1", "plan 1", "-\u00e9", null, 7]) {
    const { invoke, calls } = fakeInvoke({ status: "ready", binding: binding() });
    assert.deepEqual(await adapter.prepareLocalExecution(invoke, id), { status: "rejected", message: adapter.PLAN_UNAVAILABLE });
    assert.equal(calls.length, 0);
  }
});

test("a ready reply of this plan gives its binding; of another plan, a refusal", async () => {
  const { invoke, calls } = fakeInvoke({ status: "ready", binding: binding() });
  const ready = await adapter.prepareLocalExecution(invoke, "plan-1");
  assert.deepEqual(ready, { status: "ready", binding: binding() });
  assert.deepEqual(calls, [["zorva_local_execution_prepare", { planId: "plan-1" }]]);
  const other = fakeInvoke({ status: "ready", binding: binding("plan-2") });
  assert.deepEqual(await adapter.prepareLocalExecution(other.invoke, "plan-1"), { status: "rejected", message: adapter.OTHER_PLAN });
});

test("rejections map their reasons to messages and are logged", async () => {
  for (const [reason, message] of [
    ["plan_worktree_daemon_unavailable", adapter.REASON_MESSAGES.plan_worktree_daemon_unavailable],
    ["plan_worktree_preserved_partial", adapter.REASON_MESSAGES.plan_worktree_preserved_partial],
    ["local_execution_admission_unavailable", adapter.COULD_NOT_START],
    ["constructor", adapter.COULD_NOT_START],
  ]) {
    const warned = [];
    const { invoke } = fakeInvoke({ reject: { reason } });
    const result = await adapter.prepareLocalExecution(invoke, "plan-1", (...args) => warned.push(args));
    assert.deepEqual(result, { status: "unavailable", message });
    assert.deepEqual(warned, [["zorva_local_execution_prepare", reason]]);
  }
  const { invoke } = fakeInvoke({ reject: "invalid args `planId` for command" });
  assert.deepEqual(await adapter.prepareLocalExecution(invoke, "plan-1", () => {}), {
    status: "unavailable",
    message: adapter.COULD_NOT_START,
  });
});

test("replies that fail the schema are unsafe", async () => {
  const bad = [
    null,
    "ready",
    { status: "ready" },
    { status: "ready", binding: binding(), extra: 1 },
    { status: "ready", binding: { ...binding(), dtoVersion: 2 } },
    { status: "ready", binding: { ...binding(), draftFingerprint: "sha256:" + "A".repeat(64) } },
    { status: "ready", binding: { ...binding(), planId: "plan/1" } },
    { status: "rejected", reasonCode: "r", safeMessage: "   " },
    { status: "rejected", reasonCode: "r", safeMessage: "x".repeat(513) },
    { status: "rejected", reasonCode: "r", safeMessage: "ok", correlationId: "" },
    { status: "unavailable" },
  ];
  for (const reply of bad) {
    const { invoke } = fakeInvoke(reply);
    assert.deepEqual(await adapter.prepareLocalExecution(invoke, "plan-1"), {
      status: "unavailable",
      message: adapter.UNSAFE_RESULT,
    }, JSON.stringify(reply));
  }
  const { invoke } = fakeInvoke({ status: "rejected", reasonCode: "plan_gone", safeMessage: "  Gone.  ", correlationId: "c-1" });
  assert.deepEqual(await adapter.prepareLocalExecution(invoke, "plan-1"), { status: "rejected", message: "Gone." });
});
