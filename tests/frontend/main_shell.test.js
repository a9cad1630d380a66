import { test } from "node:test";
import assert from "node:assert/strict";

import { openMain, buttonByText } from "./main_support.js";
import { click, deferred, flush, press, seen, type } from "./support.js";

const rows = [
  { id: "s1", title: "一二三四五六七八九十", time: "10:00" },
  { id: "s2", title: "abcdefghijk", time: "昨天" },
];

test("the sidebar lists sessions under cut titles, highlights the current one and locks while a task runs", async () => {
  const answer = deferred();
  const page = await openMain({
    get_history_sessions: rows,
    get_scheduled_sessions: () => Promise.reject("no scheduler"),
    execute_question: () => answer.promise,
  });
  const rowNodes = page.$$(".session-row");
  assert.deepEqual(rowNodes.map((node) => seen(node)), ["一二三四五六七八九十 10:00", "abcdefghij... 昨天"]);
  assert.ok(rowNodes[0].classList.contains("current"));
  click(page.win, buttonByText(page.doc, "定时任务"));
  await flush();
  assert.equal(seen(page.$(".session-list")), "暂无定时任务", "a failed load shows an empty list");
  click(page.win, buttonByText(page.doc, "最近对话"));
  await flush();

  const loads = page.bridge.calls("get_history_sessions").length;
  page.app.send("go");
  await flush();
  assert.ok(page.bridge.calls("get_history_sessions").length > loads, "a send reloads the lists");
  assert.equal(seen(page.$(".list-status")), "执行中...");
  assert.ok(page.$$(".session-row").every((node) => node.disabled));
  assert.equal(buttonByText(page.doc, "新对话").disabled, true);
  await page.app.switchTo("s2");
  await page.app.newConversation();
  assert.equal(page.bridge.calls("switch_session").length, 0);
  assert.equal(page.bridge.calls("create_new_session").length, 1);
  assert.ok(page.log.has("任务执行中", "warn"));
  answer.resolve({ exit_reason: "Completed" });
  await flush();
  assert.equal(seen(page.$(".list-status")), "");

  click(page.win, page.$$(".session-row")[1]);
  await flush();
  assert.deepEqual(page.bridge.calls("switch_session"), [{ sessionId: "s2" }]);
  assert.equal(page.app.current(), "s2");
  assert.deepEqual(page.bridge.calls("get_current_messages").at(-1), { sessionId: "s2" });
  assert.ok(page.$$(".session-row")[1].classList.contains("current"));
});

test("deleting a session from its row menu; deleting the current one opens a new session", async () => {
  const page = await openMain({ get_history_sessions: rows, create_new_session: (args, n) => `new${n}` });
  await page.app.switchTo("s1");
  await flush();
  const open = (index) => {
    page.$$(".session-row")[index].dispatchEvent(new page.win.MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 30, clientY: 40 }));
  };
  open(1);
  assert.ok(page.$(".row-menu"));
  click(page.win, page.doc.body);
  assert.equal(page.$(".row-menu"), null, "a click elsewhere closes the menu");
  open(1);
  click(page.win, buttonByText(page.doc, "删除对话"));
  await flush();
  assert.deepEqual(page.bridge.calls("delete_session"), [{ sessionId: "s2" }]);
  assert.equal(page.app.current(), "s1");
  open(0);
  click(page.win, buttonByText(page.doc, "删除对话"));
  await flush();
  assert.deepEqual(page.bridge.calls("delete_session")[1], { sessionId: "s1" });
  assert.equal(page.app.current(), "new2");
  const menuEvent = new page.win.MouseEvent("contextmenu", { bubbles: true, cancelable: true });
  page.doc.body.dispatchEvent(menuEvent);
  assert.equal(menuEvent.defaultPrevented, true, "the web view's own menu is off");
});

test("leaving the chat with unsent text asks first; settings mounts its view", async () => {
  const page = await openMain();
  type(page.win, page.$(".chat-input"), "   ");
  click(page.win, buttonByText(page.doc, "设置"));
  assert.equal(page.$(".settings-page").hidden, false, "blank text does not ask");
  assert.ok(page.$(".settings-page .settings-view"));
  click(page.win, buttonByText(page.doc, "对话"));
  assert.equal(page.$(".settings-page .settings-view"), null);

  type(page.win, page.$(".chat-input"), "draft");
  click(page.win, buttonByText(page.doc, "设置"));
  const dialog = page.$("dialog.leave-dialog");
  assert.equal(seen(dialog.querySelector(".dialog-title")), "提示");
  assert.equal(seen(dialog.querySelector(".dialog-body")), "当前对话框有未发送的内容，切换页面后将会丢失。是否继续？");
  click(page.win, buttonByText(page.doc, "取消", dialog));
  assert.equal(page.$(".chat-page").hidden, false);
  assert.equal(page.$(".chat-input").value, "draft");
  click(page.win, buttonByText(page.doc, "设置"));
  click(page.win, buttonByText(page.doc, "继续", page.$("dialog.leave-dialog")));
  assert.equal(page.$(".chat-page").hidden, true);
  assert.equal(page.app.shell.get().chatInput, "");
  assert.ok(page.$(".nav-settings").classList.contains("active"));
  assert.equal(page.$(".list-area").hidden, true, "the lists show on the chat page only");
});

test("the close dialog answers with its action and the check box", async () => {
  for (const [label, action, remember] of [
    ["最小化到托盘", "minimize", false],
    ["退出程序", "exit", true],
  ]) {
    const page = await openMain({ handle_close_confirm: () => Promise.reject("busy") });
    page.bridge.fire("window:close_confirm", null);
    await flush();
    const dialog = page.$("dialog.close-dialog");
    assert.equal(seen(dialog), "关闭窗口 您想要最小化到系统托盘还是退出程序？ 下次不再提示 最小化到托盘 退出程序");
    const box = dialog.querySelector("input[type=checkbox]");
    assert.equal(box.checked, false);
    if (remember) click(page.win, box);
    click(page.win, buttonByText(page.doc, label, dialog));
    await flush();
    assert.deepEqual(page.bridge.calls("handle_close_confirm"), [{ action, remember }]);
    assert.equal(page.$("dialog.close-dialog"), null);
    assert.ok(page.log.has("处理关闭确认失败:", "error"));
    page.bridge.fire("window:close_confirm", null);
    await flush();
    assert.equal(page.$("dialog.close-dialog input[type=checkbox]").checked, false, "unchecked each time");
  }
});

test("the sandbox picker shows the session's policy and sends null for none", async () => {
  const page = await openMain({
    get_sandbox_policies: { policies: [{ name: "strict", network_enabled: false }, { name: "web", network_enabled: true }] },
    get_session_sandbox_policy: null,
    execute_question: () => new Promise(() => {}),
  });
  const picker = page.$(".sandbox-picker");
  assert.equal(picker.hidden, false);
  assert.equal(seen(page.$(".sandbox-face")), "未开启沙箱");
  const select = picker.querySelector("select");
  assert.deepEqual(Array.from(select.options).map((o) => o.textContent), ["不开启沙箱 (主进程运行)", "strict", "web 🌐"]);
  const choose = async (index) => {
    select.value = select.options[index].value;
    select.dispatchEvent(new page.win.Event("change"));
    await flush();
  };
  await choose(2);
  assert.equal(seen(page.$(".sandbox-face")), "沙箱: web");
  assert.ok(page.$(".sandbox-face .icon-shield-check"));
  await choose(0);
  assert.deepEqual(page.bridge.calls("set_session_sandbox_policy"), [
    { sessionId: "s1", policyName: "web" },
    { sessionId: "s1", policyName: null },
  ]);
  page.bridge.answer("set_session_sandbox_policy", () => Promise.reject("no such policy"));
  await choose(1);
  assert.equal(seen(page.$(".sandbox-face")), "未开启沙箱", "a failed choice keeps the face");
  assert.equal(select.selectedOptions[0].textContent, "不开启沙箱 (主进程运行)");
  assert.ok(page.log.has("设置沙箱策略失败:", "error"));
  page.app.send("run");
  await flush();
  assert.equal(select.disabled, true);

  const none = await openMain({ get_sandbox_policies: () => Promise.reject("broken") });
  assert.equal(none.$(".sandbox-picker").hidden, true);
  assert.ok(none.log.has("加载沙箱策略失败:", "error"));
});

test("the floating window shows while a task runs and hides 5000 ms after, unless its input has the focus", async () => {
  const answer = deferred();
  const page = await openMain({ execute_question: () => answer.promise });
  assert.deepEqual(page.bridge.emitted("floating:update")[0], { isTaskRunning: false });
  await page.clock.advance(5000);
  assert.equal(page.bridge.calls("hide_floating_window").length, 1, "hidden 5000 ms after start");

  page.app.send("task");
  await flush();
  assert.equal(page.bridge.calls("show_floating_window").length, 1);
  page.bridge.fire("floating:input_active", { active: true });
  answer.resolve({ exit_reason: "Completed" });
  await flush();
  // The task's end arms the hide; the focused floating input cancels it.
  page.bridge.fire("floating:input_active", { active: true });
  await page.clock.advance(20000);
  assert.equal(page.bridge.calls("hide_floating_window").length, 1, "kept while its input has the focus");
  page.bridge.fire("floating:input_active", { active: false });
  await page.clock.advance(4999);
  assert.equal(page.bridge.calls("hide_floating_window").length, 1);
  await page.clock.advance(1);
  assert.equal(page.bridge.calls("hide_floating_window").length, 2);
});

test("floating commands go to their session after 50 ms, and are dropped while settings show", async () => {
  const page = await openMain({ create_new_session: (args, n) => `n${n}`, execute_question: { exit_reason: "Completed" } });
  page.bridge.fire("floating:execute_command", { command: "   " });
  page.bridge.fire("floating:execute_command", { command: "hello", sessionId: "other" });
  await flush();
  assert.equal(page.app.current(), "other");
  await page.clock.advance(49);
  assert.equal(page.bridge.calls("execute_question").length, 0);
  await page.clock.advance(1);
  assert.deepEqual(page.bridge.calls("execute_question"), [{ question: "hello", sessionId: "other" }]);

  page.app.setPage("settings");
  page.bridge.fire("floating:execute_command", { command: "from capsule" });
  await page.clock.advance(50);
  assert.equal(page.bridge.calls("execute_question").length, 1);
  assert.ok(page.log.has("ChatPage sendRef 未就绪", "warn"));
});

test("a floating command before any session creates one; its failure drops the command", async () => {
  const page = await openMain({ create_new_session: (args, n) => (n === 1 ? Promise.reject("boom") : n === 2 ? "made" : Promise.reject("again")) });
  assert.equal(page.app.current(), null);
  page.bridge.fire("floating:execute_command", { command: "first" });
  await flush();
  await page.clock.advance(50);
  assert.equal(page.app.current(), "made");
  assert.deepEqual(page.bridge.calls("execute_question"), [{ question: "first", sessionId: "made" }]);

  const failing = await openMain({ create_new_session: () => Promise.reject("boom") });
  failing.bridge.fire("floating:execute_command", { command: "x" });
  await flush();
  await failing.clock.advance(100);
  assert.ok(failing.log.has("创建会话失败:", "error"));
  assert.equal(failing.bridge.calls("execute_question").length, 0);
});

test("new conversation opens a fresh session and returns to the chat; the example buttons send", async () => {
  const page = await openMain({ create_new_session: (args, n) => `s${n}`, execute_question: { exit_reason: "Completed" } });
  click(page.win, buttonByText(page.doc, "把系统改成深色模式"));
  await flush();
  assert.deepEqual(page.bridge.calls("execute_question"), [{ question: "把系统改成深色模式", sessionId: "s1" }]);
  page.app.setPage("settings");
  click(page.win, buttonByText(page.doc, "新对话"));
  await flush();
  assert.equal(page.app.current(), "s2");
  assert.equal(page.$(".chat-page").hidden, false);
  assert.match(seen(page.$(".chat-scroll")), /你好，我是 Quelvo助手 说出你想做的，AI帮你快速开始/);

  page.bridge.answer("create_new_session", () => Promise.reject("disk"));
  page.app.setPage("settings");
  click(page.win, buttonByText(page.doc, "新对话"));
  await flush();
  assert.equal(page.app.current(), "s2");
  assert.equal(page.$(".chat-page").hidden, false);
  assert.ok(page.log.has("❌ 创建新会话失败:", "error"));
});

test("agent logs go to the console; the start-up error shows above the input", async () => {
  const page = await openMain();
  page.bridge.fire("agent:log", { text: "hello", session_id: "s1" });
  page.bridge.fire("agent:log", { text: "global line", session_id: null });
  page.bridge.fire("agent:init_error", { error: "" });
  await flush();
  assert.ok(page.log.has("[s1] hello"));
  assert.ok(page.log.has("[global] global line"));
  assert.equal(page.$(".init-error").hidden, true);
  page.bridge.fire("agent:init_error", { error: "no api key" });
  await flush();
  assert.equal(seen(page.$(".init-error")), "初始化失败：no api key");
  page.page.unmount();
  assert.equal(page.bridge.listenerCount("agent:message"), 0);
  assert.equal(press(page.win, page.doc.body, "y"), true);
});
