import { test } from "node:test";
import assert from "node:assert/strict";

import { mountFloating } from "../../frontend/assets/floating_view.js";
import { springSamples } from "../../frontend/assets/floating_logic.js";
import { FakeClock, MockBridge, RecordingConsole, click, deferred, flush, makeDocument, press, seen, type } from "./support.js";

// Sizes the test sets for the fitted element; `grow` reports a change as
// the browser's observer would.
class SizeSeam {
  constructor() {
    this.size = { width: 0, height: 0 };
    this.listeners = [];
  }
  observe(element, onChange) {
    this.listeners.push(onChange);
    return () => {};
  }
  measure() {
    return { ...this.size };
  }
  set(width, height) {
    this.size = { width, height };
    for (const listener of this.listeners) listener();
  }
}

async function openFloating(answers = {}) {
  const { doc, win, mount } = makeDocument("floating-root");
  const bridge = new MockBridge();
  for (const [name, script] of Object.entries(answers)) bridge.answer(name, script);
  const clock = new FakeClock();
  const log = new RecordingConsole();
  const sizer = new SizeSeam();
  const page = mountFloating(mount, { bridge, clock, log, sizer });
  await flush();
  const $ = (selector) => doc.querySelector(selector);
  return { doc, win, mount, bridge, clock, log, sizer, page, app: page.app, $ };
}

const idle = (session = "s1") => ({ isTaskRunning: false, sessionId: session });

test("the capsule shows the running step's first line, else the working text", async () => {
  const page = await openFloating();
  assert.equal(seen(page.$(".capsule")), "Zemra JUVO-GUI 工作中...");
  assert.ok(page.$(".capsule .icon-loader-circle"));
  page.bridge.fire("floating:substep_update", { id: "current_message", title: "读取文件\n第二行\n第三行", status: "running" });
  await flush();
  assert.equal(seen(page.$(".step-text")), "读取文件");
  assert.equal(page.$(".step-text").title, "读取文件\n第二行\n第三行");
  page.bridge.fire("floating:update", { isTaskRunning: true, currentTask: "task", taskSubSteps: [], sessionId: "s7" });
  await flush();
  assert.equal(seen(page.$(".step-text")), "Zemra JUVO-GUI 工作中...");
  assert.equal(page.app.root.get().currentSessionId, "s7");
  page.bridge.fire("floating:update", { isTaskRunning: true });
  await flush();
  assert.equal(page.app.root.get().currentSessionId, "s7", "kept when the update has none");
  assert.equal(page.app.root.get().currentTask, undefined);
  page.bridge.fire("floating:update", { isTaskRunning: false, sessionId: "s7" });
  await flush();
  assert.ok(page.$(".capsule-input"));
  assert.ok(page.$(".capsule .icon-bot"));
  assert.equal(page.$(".capsule-input").placeholder, "Ask Zemra JUVO...");
});

test("a quick question is trimmed, emitted with the session and shown as the running step", async () => {
  const page = await openFloating();
  page.bridge.fire("floating:update", idle("s3"));
  await flush();
  const input = page.$(".capsule-input");
  assert.equal(page.$(".send-button").disabled, true);
  type(page.win, input, "   ");
  press(page.win, input, "Enter");
  assert.deepEqual(page.bridge.emitted("floating:execute_command"), []);
  type(page.win, input, "  打开记事本  ");
  assert.equal(page.$(".send-button").disabled, false);
  press(page.win, input, "Enter");
  await flush();
  assert.deepEqual(page.bridge.emitted("floating:execute_command"), [{ command: "打开记事本", sessionId: "s3" }]);
  assert.equal(seen(page.$(".step-text")), "打开记事本");
  assert.equal(page.app.capsule.get().inputText, "");

  const fresh = await openFloating();
  fresh.bridge.fire("floating:update", { isTaskRunning: false });
  await flush();
  type(fresh.win, fresh.$(".capsule-input"), "hi");
  click(fresh.win, fresh.$(".send-button"));
  assert.deepEqual(fresh.bridge.emitted("floating:execute_command"), [{ command: "hi" }]);
});

test("focusing and leaving the input tells the main page", async () => {
  const page = await openFloating();
  page.bridge.fire("floating:update", idle());
  await flush();
  const input = page.$(".capsule-input");
  input.focus();
  input.blur();
  await flush();
  assert.deepEqual(page.bridge.emitted("floating:input_active"), [{ active: true }, { active: false }]);
});

test("stop calls stop_current_task with the known session and turns into a spinner until idle", async () => {
  const stop = deferred();
  const page = await openFloating({ stop_current_task: () => stop.promise });
  page.bridge.fire("floating:update", { isTaskRunning: true, currentTask: "t", taskSubSteps: [], sessionId: "s2" });
  await flush();
  click(page.win, page.$(".stop-button"));
  await flush();
  assert.deepEqual(page.bridge.calls("stop_current_task"), [{ sessionId: "s2" }]);
  assert.equal(page.$(".stop-button").disabled, true);
  assert.ok(page.$(".stop-button .icon-loader-circle"));
  stop.resolve(null);
  await flush();
  assert.ok(page.$(".capsule-input"), "input allowed: idle at once");
  assert.equal(page.app.capsule.get().stopping, false);

  const failing = await openFloating({ stop_current_task: () => Promise.reject("no task") });
  click(failing.win, failing.$(".stop-button"));
  await flush();
  assert.deepEqual(failing.bridge.calls("stop_current_task"), [undefined], "no session known: no arguments");
  assert.ok(failing.log.has("停止任务失败:", "error"));
  assert.ok(failing.$(".stop-button .icon-loader-circle"), "stays stopping until reported idle");
  failing.bridge.fire("floating:update", idle());
  await flush();
  assert.equal(failing.app.capsule.get().stopping, false);
});

test("floating-only mode never offers the input and keeps the spinner after a stop", async () => {
  const page = await openFloating({ stop_current_task: null });
  page.bridge.fire("floating:mode", { mode: "cli" });
  page.bridge.fire("floating:substep_update", { id: "current_message", title: "step one", status: "running" });
  await flush();
  click(page.win, page.$(".stop-button"));
  await flush();
  assert.deepEqual(page.bridge.calls("stop_current_task"), [undefined]);
  assert.equal(seen(page.$(".step-text")), "step one");
  assert.ok(page.$(".stop-button .icon-loader-circle"));
  page.bridge.fire("floating:update", { isTaskRunning: false });
  await flush();
  assert.equal(page.$(".capsule-input"), null);
  assert.equal(page.$(".send-button"), null);
  page.app.setInputText("typed");
  page.app.submit();
  assert.deepEqual(page.bridge.emitted("floating:execute_command"), []);
});

test("the idle capsule collapses after 5000 ms unless hovered, focused or holding text", async () => {
  const page = await openFloating();
  const fit = page.$(".floating-fit");
  await page.clock.advance(10000);
  assert.ok(page.$(".capsule"), "never collapses while running");
  page.bridge.fire("floating:update", idle());
  await flush();
  fit.dispatchEvent(new page.win.MouseEvent("mouseenter"));
  await page.clock.advance(10000);
  assert.ok(page.$(".capsule"), "the pointer rests on it");
  fit.dispatchEvent(new page.win.MouseEvent("mouseleave"));
  await page.clock.advance(4000);
  type(page.win, page.$(".capsule-input"), "a");
  await page.clock.advance(6000);
  assert.ok(page.$(".capsule"), "typing cancels the pending collapse");
  type(page.win, page.$(".capsule-input"), "ab");
  type(page.win, page.$(".capsule-input"), "");
  await page.clock.advance(4999);
  assert.ok(page.$(".capsule"));
  await page.clock.advance(1);
  assert.equal(page.$(".capsule"), null);
  const round = page.$(".round-button");
  assert.equal(round.title, "展开 Pelquarion");
  click(page.win, round);
  await flush();
  assert.ok(page.$(".capsule"));
  await page.clock.advance(5000);
  assert.equal(page.$(".capsule"), null, "collapses again after the click");
  page.bridge.fire("floating:substep_update", { id: "x", title: "new work", status: "running" });
  await flush();
  assert.equal(seen(page.$(".step-text")), "new work", "a running task expands it");

  const focused = await openFloating();
  focused.bridge.fire("floating:update", idle());
  await flush();
  focused.$(".capsule-input").focus();
  await focused.clock.advance(20000);
  assert.ok(focused.$(".capsule"));
});

test("the window fits the content: sizes rounded, at least 1, set again when the content grows", async () => {
  const page = await openFloating();
  page.bridge.failWindowOps = true;
  page.sizer.set(0, 0);
  page.sizer.set(360.4, 68.6);
  page.sizer.set(360.2, 68.9);
  page.sizer.set(420.5, 69);
  await flush();
  const sizes = page.bridge.windowOps.filter((op) => op.op === "set_size").map((op) => [op.width, op.height]);
  assert.deepEqual(sizes.slice(-3), [[1, 1], [360, 69], [421, 69]]);
});

test("a primary press drags the window except on the input and the buttons", async () => {
  const page = await openFloating();
  const down = (target, button = 0) => {
    const event = new page.win.MouseEvent("mousedown", { bubbles: true, cancelable: true, button });
    target.dispatchEvent(event);
    return event;
  };
  assert.equal(down(page.$(".capsule")).defaultPrevented, true);
  down(page.$(".capsule"), 2);
  down(page.$(".stop-button"));
  page.bridge.fire("floating:update", idle());
  await flush();
  down(page.$(".capsule-input"));
  await flush();
  assert.equal(page.bridge.windowOps.filter((op) => op.op === "start_dragging").length, 1);
});

test("the entrance spring settles at its end", () => {
  const samples = springSamples({ stiffness: 400, damping: 30 });
  assert.equal(samples[0].value, 0);
  assert.equal(samples.at(-1).value, 1);
  assert.ok(samples.some((point) => point.value > 1), "an underdamped spring overshoots");
});
