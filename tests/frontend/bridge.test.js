import { test } from "node:test";
import assert from "node:assert/strict";

// The page bridge over a message handler that answers as the window shell
// does: with the JSON text of {ok, value} or {ok, error}.
const answers = new Map();
globalThis.window = {
  webkit: {
    messageHandlers: {
      juvo: {
        postMessage: async (message) => (message.kind === "invoke" ? answers.get(message.name) : '{"ok":true,"value":null}'),
      },
    },
  },
};
globalThis.document = { readyState: "complete" };
const bridge = await import("../../frontend/assets/bridge.js");

test("an answer's objects keep their members in the order the program wrote them", async () => {
  answers.set("records", '{"ok":true,"value":[{"id":"1","name":"n","enabled":true,"cron":"* * * * *","inner":{"z":1,"a":2}}]}');
  const [record] = await bridge.invoke("records");
  assert.deepEqual(Object.keys(record), ["id", "name", "enabled", "cron", "inner"]);
  assert.deepEqual(Object.keys(record.inner), ["z", "a"]);
});

test("a failed request rejects with the error text, an unreadable answer with a general one", async () => {
  const cases = [
    { name: "failing", answer: '{"ok":false,"error":"任务失败: boom"}', rejected: "任务失败: boom" },
    { name: "not JSON", answer: "{ok", rejected: "request failed" },
    { name: "not text", answer: { ok: true, value: 1 }, rejected: "request failed" },
    { name: "no answer", answer: undefined, rejected: "request failed" },
    { name: "no error text", answer: '{"ok":false}', rejected: "request failed" },
  ];
  for (const { name, answer, rejected } of cases) {
    answers.set(name, answer);
    await assert.rejects(bridge.invoke(name), (error) => error === rejected, name);
  }
  answers.set("plain", '{"ok":true,"value":"二"}');
  assert.equal(await bridge.invoke("plain"), "二");
});
