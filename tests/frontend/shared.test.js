import { test } from "node:test";
import assert from "node:assert/strict";

import { h, fold, selectBox, cutText, openDialog, newId, formatTime } from "../../frontend/assets/shared.js";
import { SessionStore, Store } from "../../frontend/assets/store.js";
import { FakeClock, makeDocument, click } from "./support.js";

test("text reaches the page as text: markup in it creates no element", () => {
  const { doc } = makeDocument();
  const node = h(doc, "div", { title: '"><img src=x onerror=alert(1)>' }, "<img src=x onerror=alert(1)>", ["<b>x</b>"]);
  assert.equal(node.querySelector("img, b"), null);
  assert.equal(node.textContent, "<img src=x onerror=alert(1)><b>x</b>");
});

test("a fold builds its body on first opening and flips its chevron", () => {
  const { doc, win } = makeDocument();
  let built = 0;
  const item = fold(doc, { header: "head", body: () => (built++, h(doc, "pre", { text: "body" })) });
  assert.equal(item.isOpen(), false);
  assert.equal(built, 0);
  assert.ok(item.querySelector(".icon-chevron-down"));
  click(win, item.querySelector(".fold-header"));
  assert.equal(item.isOpen(), true);
  assert.ok(item.querySelector(".icon-chevron-up"));
  click(win, item.querySelector(".fold-header"));
  click(win, item.querySelector(".fold-header"));
  assert.equal(built, 1);
  assert.equal(item.querySelector(".fold-body").textContent, "body");
});

test("a select hands back its options' own values, null included", () => {
  const { doc, win } = makeDocument();
  const chosen = [];
  const select = selectBox(doc, { options: [{ value: null, label: "none" }, { value: "p1", label: "P1" }], value: null, onChange: (v) => chosen.push(v) });
  assert.equal(select.selectedOptions[0].textContent, "none");
  select.value = select.options[1].value;
  select.dispatchEvent(new win.Event("change"));
  select.value = select.options[0].value;
  select.dispatchEvent(new win.Event("change"));
  assert.deepEqual(chosen, ["p1", null]);
});

test("a dialog answers with the clicked button's value and goes away", () => {
  const { doc, win } = makeDocument();
  const answers = [];
  openDialog(doc, { title: "T", body: "a\nb", buttons: [{ text: "继续", value: "go" }, { text: "取消", value: "stay" }], onChoose: (v) => answers.push(v) });
  const dialog = doc.querySelector("dialog");
  assert.ok(dialog.hasAttribute("open"));
  click(win, Array.from(dialog.querySelectorAll("button")).find((b) => b.textContent === "继续"));
  assert.deepEqual(answers, ["go"]);
  assert.equal(doc.querySelector("dialog"), null);
});

test("cut texts, ids and times follow the pages' formats", () => {
  assert.equal(cutText("a".repeat(50), 50), "a".repeat(50));
  assert.equal(cutText("a".repeat(51), 50), `${"a".repeat(50)}...`);
  assert.equal(cutText("一二三四五六七八九十", 10), "一二三四五六七八九十");
  assert.equal(cutText("一二三四五六七八九十十", 10), "一二三四五六七八九十...");
  const clock = new FakeClock(1700000000123);
  assert.match(newId(clock), /^1700000000123_[0-9a-z]{6}$/);
  const local = new Date(2026, 0, 2, 7, 5).getTime();
  assert.equal(formatTime(local), "07:05");
});

test("a final answer replaces the thought that announced it", () => {
  const long = "x".repeat(60);
  const cases = [
    // thought, final, replaced
    ["  the answer is 42  ", "the answer is 42", true],
    [`${long} and more thinking`, `${long} final words`, true],
    ["short", "short and then the rest of the final answer", true],
    ["the full final answer with a tail", "  the full final", true],
    ["I will look at the files", "The desktop holds three files", false],
    [`${"y".repeat(49)}a`, `${"y".repeat(49)}b`, false],
  ];
  for (const [thought, final, replaced] of cases) {
    const store = new SessionStore(new FakeClock());
    store.addMessage("s", { id: "1", role: "assistant_thought", content: thought });
    store.addMessage("s", { id: "2", role: "assistant_final", content: final });
    assert.deepEqual(
      store.get("s").messages.map((m) => m.id),
      replaced ? ["2"] : ["1", "2"],
      `${thought} / ${final}`,
    );
  }
});

test("a stream becomes one message of its last role; a blank one leaves nothing", () => {
  const store = new SessionStore(new FakeClock());
  store.appendStreamingContent("s", "  \n", "assistant_thought");
  store.finalizeStream("s");
  assert.deepEqual(store.get("s").messages, []);
  assert.equal(store.get("s").streamingContent, "");
  store.appendStreamingContent("s", "Hel", "assistant_thought");
  store.appendStreamingContent("s", "lo", "assistant_reasoning");
  store.finalizeStream("s");
  const [message] = store.get("s").messages;
  assert.equal(message.role, "assistant_reasoning");
  assert.equal(message.content, "Hello");
  assert.match(message.timestamp, /^\d\d:\d\d$/);
});

test("every change replaces the record and tells the subscribers", () => {
  const store = new SessionStore(new FakeClock());
  const seenRecords = [];
  store.subscribe((id, record, previous) => seenRecords.push([id, record, previous]));
  store.setExecuting("a", "running");
  const first = store.get("a");
  store.updateSession("a", { streamingRole: "x" });
  assert.notEqual(store.get("a"), first);
  assert.equal(first.streamingRole, "assistant_thought");
  assert.equal(seenRecords.length, 2);
  assert.equal(store.get("b").executingStatus, "idle");

  const plain = new Store({ a: 1 });
  let calls = 0;
  plain.subscribe(() => calls++);
  plain.set({ a: 1 });
  plain.set({ a: 2 });
  assert.equal(calls, 1);
});
