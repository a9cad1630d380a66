import { test } from "node:test";
import assert from "node:assert/strict";

import { openMain, buttonByText } from "./main_support.js";
import { click, deferred, flush, press, seen, type } from "./support.js";
import { SLASH_COMMANDS } from "../../frontend/assets/chat_rules.js";

const NOT_READY = "应用尚未初始化";

test("start-up retries create_new_session 200 ms apart while the app is not initialised, 50 attempts at most", async () => {
  const late = await openMain({ create_new_session: (args, n) => (n < 50 ? Promise.reject(NOT_READY) : "s50") });
  assert.equal(seen(late.$(".chat-scroll")), "正在初始化会话...");
  await late.clock.advance(200 * 48);
  assert.equal(late.bridge.calls("create_new_session").length, 49);
  assert.equal(late.app.current(), null);
  await late.clock.advance(200);
  assert.equal(late.bridge.calls("create_new_session").length, 50);
  assert.equal(late.app.current(), "s50");
  assert.match(seen(late.$(".chat-scroll")), /你好，我是 Quelvo助手/);
  assert.deepEqual(late.bridge.calls("notify_frontend_ready"), [undefined]);
  assert.deepEqual(late.bridge.calls("check_update"), [undefined]);

  const never = await openMain({ create_new_session: () => Promise.reject(NOT_READY) });
  await never.clock.advance(200 * 60);
  assert.equal(never.bridge.calls("create_new_session").length, 50);
  assert.ok(never.log.has("创建初始会话失败，已达到最大重试次数:", "error"));
  assert.equal(never.clock.pending() <= 1, true, "no retry is left armed");

  const broken = await openMain({ create_new_session: () => Promise.reject("disk full") });
  await broken.clock.advance(1000);
  assert.equal(broken.bridge.calls("create_new_session").length, 1);
  assert.ok(broken.log.has("创建初始会话失败:", "error"));
});

test("a send shows the bubble, runs the question in its session and ends by the result's reason", async () => {
  const cases = [
    // exit_reason, can_continue, final added, banner button, notification title
    ["Completed", false, null, null, "任务已完成"],
    ["ToolLoopDetected", false, "loop result", null, "任务执行结束"],
    ["AbortedByUser", false, null, null, "任务执行结束"],
    ["LlmError", true, "llm broke", "重试任务", "任务执行结束"],
    ["MaxIterationsReached", true, "too many", "继续任务", "任务执行结束"],
    ["MaxIterationsReached", false, "too many", null, "任务执行结束"],
  ];
  for (const [reason, canContinue, final, banner, title] of cases) {
    const answer = deferred();
    const page = await openMain({ execute_question: (args, n) => (n === 1 ? answer.promise : new Promise(() => {})) });
    const input = page.$(".chat-input");
    type(page.win, input, "list my files");
    press(page.win, input, "Enter");
    await flush();
    assert.equal(input.value, "");
    assert.deepEqual(page.bridge.calls("execute_question"), [{ question: "list my files", sessionId: "s1" }]);
    assert.equal(seen(page.$(".msg-user .bubble")), "list my files");
    assert.match(seen(page.$(".state-line")), /思考中/);
    assert.equal(page.$(".send-control").title, "停止当前任务");
    assert.equal(page.bridge.calls("show_floating_window").length, 1);
    const update = page.bridge.emitted("floating:update").at(-1);
    assert.deepEqual(update, { isTaskRunning: true, currentTask: "list my files", taskSubSteps: [], sessionId: "s1" });

    answer.resolve({ content: final || "whatever", exit_reason: reason, can_continue: canContinue });
    await flush();
    const finals = page.$$(".msg-assistant_final").map((node) => seen(node.querySelector(".final-text")));
    assert.deepEqual(finals, final ? [final] : [], reason);
    assert.equal(page.$(".state-line").hidden, true);
    assert.deepEqual(page.bridge.calls("send_task_notification"), [{ title, body: "list my files", success: reason === "Completed" }]);
    assert.equal(page.app.currentView().executingStatus, "idle");
    assert.deepEqual(page.bridge.emitted("floating:update").at(-1), { isTaskRunning: false, sessionId: "s1" });
    const bannerBox = page.$(".continue-banner");
    assert.equal(bannerBox.hidden, !banner, reason);
    if (banner) {
      click(page.win, buttonByText(page.doc, banner));
      await flush();
      const expected = reason === "LlmError" ? "请重试刚才的任务" : "请继续执行未完成的任务";
      assert.equal(page.bridge.calls("execute_question")[1].question, expected);
      assert.equal(page.$(".continue-banner").hidden, true);
    }
  }
});

test("the summary slash command sends its prompt; notification bodies are cut after 50 characters", async () => {
  const page = await openMain({ execute_question: { exit_reason: "Completed" } });
  await page.app.send(" /SUMMARY-SKILL ");
  await page.app.send("a".repeat(50));
  await page.app.send("b".repeat(51));
  assert.deepEqual(
    page.bridge.calls("execute_question").map((args) => args.question),
    [SLASH_COMMANDS[0].prompt, "a".repeat(50), "b".repeat(51)],
  );
  assert.deepEqual(
    page.bridge.calls("send_task_notification").map((args) => args.body),
    [`${SLASH_COMMANDS[0].prompt.slice(0, 50)}...`, "a".repeat(50), `${"b".repeat(50)}...`],
  );
});

test("the slash list offers, moves through and fills in commands", async () => {
  const page = await openMain();
  const input = page.$(".chat-input");
  type(page.win, input, "/SU");
  assert.equal(page.$(".slash-list").hidden, false);
  assert.match(seen(page.$(".slash-list")), /\/summary-skill - 参考当前对话历史/);
  assert.ok(page.$(".slash-item.highlighted"));
  press(page.win, input, "ArrowDown");
  press(page.win, input, "ArrowUp");
  assert.ok(page.$(".slash-item.highlighted"));
  press(page.win, input, "Tab");
  assert.equal(input.value, "/summary-skill");
  assert.equal(page.$(".slash-list").hidden, true);
  type(page.win, input, "/x");
  assert.equal(page.$(".slash-list").hidden, true);
  type(page.win, input, "/");
  press(page.win, input, "Escape");
  assert.equal(page.$(".slash-list").hidden, true);
  assert.equal(page.bridge.calls("execute_question").length, 0);
});

test("a failed run shows the error as the final message; a send while the session runs is dropped", async () => {
  const answer = deferred();
  const page = await openMain({ execute_question: (args, n) => (n === 1 ? answer.promise : Promise.reject("会话已有任务在执行: s1")) });
  await page.app.setChatInput("first");
  page.app.send();
  await flush();
  const input = page.$(".chat-input");
  type(page.win, input, "second");
  press(page.win, input, "Enter");
  await flush();
  assert.equal(page.bridge.calls("execute_question").length, 1);
  assert.equal(input.value, "second", "the dropped text stays in the input");
  assert.equal(page.$$(".msg-user").length, 1);
  assert.ok(page.log.has("已有任务在执行", "warn"));

  // Stop ends the page's running state at once; the core may still be ending
  // its run and refuse the next one.
  page.bridge.answer("stop_current_task", null);
  click(page.win, page.$(".send-control"));
  await flush();
  assert.deepEqual(page.bridge.calls("stop_current_task"), [{ sessionId: "s1" }]);
  assert.ok(page.log.has("✅ 已发送停止信号 (session: s1"));
  assert.equal(page.app.currentView().executingStatus, "idle");
  await page.app.send("third");
  assert.deepEqual(
    page.$$(".msg-assistant_final").map((node) => seen(node.querySelector(".final-text"))),
    ["执行失败: 会话已有任务在执行: s1"],
  );
  assert.deepEqual(page.bridge.calls("send_task_notification").at(-1), { title: "任务执行失败", body: "third", success: false });
  answer.resolve({ exit_reason: "AbortedByUser", content: "" });
  await flush();
  assert.equal(page.$$(".msg-assistant_final").length, 1, "the aborted run adds nothing");
});

test("the stop button turns grey while stopping and the session is idle after the stop call, whatever it answered", async () => {
  const stop = deferred();
  const page = await openMain({ execute_question: () => new Promise(() => {}), stop_current_task: () => stop.promise });
  page.app.send("long task");
  await flush();
  click(page.win, page.$(".send-control"));
  await flush();
  assert.equal(page.$(".send-control").disabled, true);
  assert.equal(page.$(".send-control").title, "正在停止任务...");
  assert.match(seen(page.$(".state-line")), /停止中/);
  stop.reject("no task");
  await flush();
  assert.equal(page.app.currentView().executingStatus, "idle");
  assert.deepEqual(page.app.shell.get().taskCards, []);
  assert.equal(page.$(".send-control").title, "发送");
});

test("streamed text shows as one item, becomes a message when closed, and a final answer replaces the thought it repeats", async () => {
  const page = await openMain();
  const fire = (payload) => page.bridge.fire("agent:message_stream", { session_id: "s1", stopped: null, ...payload });
  fire({ content: "  ", msg_type: "assistant_thought" });
  fire({ content: "\n", msg_type: "assistant_thought" });
  await flush();
  fire({ stopped: true, content: "" });
  await flush();
  assert.equal(page.$$(".messages .msg").length, 0, "a blank stream leaves nothing");

  fire({ content: "I think the answer ", msg_type: "assistant_thought" });
  await flush();
  const streamed = page.$(".stream-slot .msg");
  fire({ content: "is 42", msg_type: "assistant_thought" });
  await flush();
  assert.equal(page.$(".stream-slot .msg"), streamed, "a chunk updates the streamed item in place");
  assert.equal(seen(streamed.querySelector(".thought-text")), "I think the answer is 42");
  fire({ stopped: true, content: "" });
  await flush();
  assert.equal(page.$(".stream-slot .msg"), null);
  assert.deepEqual(page.$$(".messages .msg").map((node) => node.dataset.role), ["assistant_thought"]);
  const kept = page.$(".messages .msg");

  page.bridge.fire("agent:message", { session_id: "s1", msg_type: "tool_plan", msg_content: "执行指令: ls" });
  await flush();
  assert.equal(page.$(".messages .msg"), kept, "new messages are appended, not redrawn");
  page.bridge.fire("agent:message", { session_id: "s1", msg_type: "assistant_thought", msg_content: "The answer is 42." });
  page.bridge.fire("agent:message", { session_id: "s1", msg_type: "assistant_final", msg_content: "  The answer is 42.  " });
  page.bridge.fire("agent:message", { session_id: "s1", msg_type: "assistant_final", msg_content: "" });
  page.bridge.fire("agent:message", { msg_type: "assistant_final", msg_content: "no session" });
  await flush();
  assert.deepEqual(page.$$(".messages .msg").map((node) => node.dataset.role), ["assistant_thought", "tool_plan", "assistant_final"]);
});

test("agent and tool text is shown as text, never as markup", async () => {
  const page = await openMain();
  const evil = '<img src=x onerror="window.hit=1"><script>window.hit=2</script>';
  for (const role of ["user", "assistant_thought", "assistant_final", "tool_plan", "tool_result", "other"]) {
    page.bridge.fire("agent:message", { session_id: "s1", msg_type: role, msg_content: `${evil}\nsecond ${evil}` });
  }
  page.bridge.fire("agent:message_stream", { session_id: "s1", msg_type: "assistant_thought", content: evil });
  page.bridge.fire("agent:confirm_request", { id: "c1", prompt: evil, kind: "yn", session_id: "s1" });
  page.bridge.fire("agent:init_error", { error: evil });
  page.app.shell.set({ historySessions: [{ id: "h1", title: evil, time: evil }] });
  await flush();
  for (const folded of page.$$(".fold-header")) click(page.win, folded);
  assert.equal(page.doc.querySelector("#root img, #root script"), null);
  assert.equal(page.win.hit, undefined);
  assert.ok(seen(page.$(".msg-user")).includes('<img src=x onerror="window.hit=1">'));
  assert.ok(seen(page.$(".init-error")).startsWith("初始化失败：<img"));
});

test("tool plans and results fold by their kind", async () => {
  const page = await openMain();
  const add = (role, content, success) => page.bridge.fire("agent:message", { session_id: "s1", msg_type: role, msg_content: content, success });
  add("tool_plan", `执行指令: ${"a".repeat(240)}\nhidden line`);
  add("tool_plan", `执行指令:  ${"b".repeat(241)}`);
  add("tool_plan", "请求激活 Cheatsheet: git\nmore");
  add("tool_plan", "读取文件\n   path: /tmp/x   \n");
  add("tool_result", "Cheatsheet: git basics", true);
  add("tool_result", "工具 shell 参数: ls\noutput", true);
  add("tool_result", "file text", false);
  await flush();
  const items = page.$$(".messages .msg");
  assert.equal(items[0].querySelector(".fold"), null, "240 characters stay on one line");
  assert.equal(seen(items[0]).includes("hidden line"), false);
  assert.ok(seen(items[0]).includes(`执行指令: ${"a".repeat(240)}`));
  const long = items[1].querySelector(".fold");
  assert.ok(long, "241 characters fold");
  assert.ok(seen(long).includes(`${"b".repeat(240)}...(点击展开)`));
  click(page.win, long.querySelector(".fold-header"));
  assert.equal(long.querySelector(".command-full").textContent, "b".repeat(241));
  assert.equal(seen(items[2]).startsWith("请求激活 Cheatsheet: git"), true);
  assert.equal(seen(items[2]).includes("more"), false);
  assert.equal(items[3].querySelector(".fold-body").hidden, true, "folds start closed");
  assert.ok(items[3].querySelector(".icon-chevron-down"));
  click(page.win, items[3].querySelector(".fold-header"));
  assert.equal(items[3].querySelector(".plan-body").textContent, "path: /tmp/x");
  assert.ok(items[3].querySelector(".icon-parentheses"));
  assert.equal(items[4].querySelector(".fold"), null);
  assert.equal(seen(items[5].querySelector(".fold-header")), "执行完成");
  click(page.win, items[5].querySelector(".fold-header"));
  assert.ok(items[5].querySelector(".result-body.mono"));
  assert.equal(seen(items[6].querySelector(".fold-header")), "执行结果");
  assert.ok(items[6].querySelector(".icon-x"));
  assert.ok(items[5].querySelector(".icon-check"));
});

test("confirmations: buttons and Y/N/Q keys outside fields answer; typing in a field types", async () => {
  const page = await openMain();
  page.bridge.fire("agent:confirm_request", { id: "c1", prompt: "删除文件?", session_id: "s1" });
  await flush();
  assert.equal(seen(page.$(".confirm-bar")), "删除文件? 确认 取消");
  // Q answers a "yn" question too.
  assert.equal(press(page.win, page.doc.body, "Q"), false, "the key press is swallowed");
  await flush();
  assert.deepEqual(page.bridge.calls("submit_user_confirmation"), [{ id: "c1", input: "q" }]);
  assert.equal(page.$(".confirm-bar").hidden, true);

  page.bridge.fire("agent:confirm_request", { id: "c2", prompt: "运行?", kind: "ynq", session_id: "s1" });
  await flush();
  assert.equal(seen(page.$(".confirm-bar")), "运行? 确认 取消 退出");
  const input = page.$(".chat-input");
  input.focus();
  assert.equal(press(page.win, input, "y"), true, "y typed into the input is not taken");
  await flush();
  assert.equal(page.bridge.calls("submit_user_confirmation").length, 1);
  input.blur();
  press(page.win, page.doc.body, "y", { ctrlKey: true });
  await flush();
  assert.equal(page.bridge.calls("submit_user_confirmation").length, 1);
  assert.equal(press(page.win, page.doc.body, "y"), false);
  await flush();
  assert.deepEqual(page.bridge.calls("submit_user_confirmation")[1], { id: "c2", input: "y" });

  page.bridge.answer("submit_user_confirmation", () => Promise.reject("gone"));
  page.bridge.fire("agent:confirm_request", { id: "c3", prompt: "", kind: "ynq", session_id: "s1" });
  await flush();
  click(page.win, buttonByText(page.doc, "退出", page.$(".confirm-bar")));
  await flush();
  assert.deepEqual(page.bridge.calls("submit_user_confirmation")[2], { id: "c3", input: "q" });
  assert.equal(page.$(".confirm-bar").hidden, true, "cleared once the answer call ended, failed or not");
  page.bridge.fire("agent:confirm_request", { prompt: "no id", session_id: "s1" });
  await flush();
  assert.equal(page.$(".confirm-bar").hidden, true);
});

test("a security prompt's leading mark is drawn as a line icon, not left to the fonts", async () => {
  const page = await openMain();
  const cases = [
    ["\u26a0\ufe0f 高风险安全提示：删除文件", "alert-triangle", "高风险安全提示：删除文件"],
    ["\u26a0 安全提示：x", "alert-triangle", "安全提示：x"],
    ["\u2139\ufe0f 安全提示：y", "info", "安全提示：y"],
    ["\u26d4 严重安全提示：rm -rf /", "no-entry", "严重安全提示：rm -rf /"],
    ["文件已存在，将被覆盖\n是否继续？", null, "文件已存在，将被覆盖\n是否继续？"],
    ["✅ 不是安全标记", null, "✅ 不是安全标记"],
    ["", null, ""],
  ];
  for (const [index, [prompt, iconName, text]] of cases.entries()) {
    page.bridge.fire("agent:confirm_request", { id: `c${index}`, prompt, kind: "yn", session_id: "s1" });
    await flush();
    const shown = page.$(".confirm-prompt");
    const icons = Array.from(shown.querySelectorAll("svg")).map((svg) => svg.getAttribute("class"));
    assert.deepEqual(icons, iconName ? [`icon icon-${iconName} confirm-mark confirm-mark-${{ "alert-triangle": "warning", info: "info", "no-entry": "danger" }[iconName]}`] : [], prompt);
    assert.equal(shown.textContent, text, prompt);
    if (iconName) assert.ok(shown.querySelector("svg").childElementCount > 0, `${iconName} draws shapes`);
  }
});

test("a confirmation without a session opens the update modal", async () => {
  const page = await openMain();
  page.bridge.fire("agent:confirm_request", { id: "u1", prompt: "发现新版本\n是否更新?", kind: "yn", session_id: null });
  await flush();
  const modal = page.$("dialog.update-modal");
  assert.ok(modal);
  assert.equal(seen(modal.querySelector(".dialog-title")), "更新检查");
  assert.equal(modal.querySelector(".dialog-body").textContent, "发现新版本\n是否更新?");
  assert.equal(press(page.win, page.doc.body, "y"), true, "the keys answer the bar, not the modal");
  click(page.win, buttonByText(page.doc, "取消", modal));
  await flush();
  assert.deepEqual(page.bridge.calls("submit_user_confirmation"), [{ id: "u1", input: "n" }]);
  assert.equal(page.$("dialog.update-modal"), null);
});

test("results and events of a session that is no longer current are kept for it", async () => {
  const answer = deferred();
  const page = await openMain({
    execute_question: () => answer.promise,
    create_new_session: (args, n) => `s${n}`,
    get_current_messages: (args) => (args.sessionId === "s1" ? [{ id: "m1", role: "user", content: "from core", timestamp: "09:00", extra: 1 }] : []),
  });
  page.app.send("slow one");
  await flush();
  // The page refuses to leave a running session; another window's floating
  // command can still move it.
  page.bridge.fire("floating:execute_command", { command: "elsewhere", sessionId: "s9" });
  await flush();
  assert.equal(page.app.current(), "s9");
  assert.deepEqual(page.app.shell.get().taskCards, []);
  page.bridge.fire("agent:message", { session_id: "s1", msg_type: "assistant_thought", msg_content: "working on s1" });
  page.bridge.fire("agent:message_stream", { session_id: "s1", msg_type: "assistant_thought", content: "streaming s1" });
  await flush();
  assert.equal(seen(page.$(".messages")).includes("working on s1"), false);
  answer.resolve({ exit_reason: "ToolLoopDetected", content: "looped", can_continue: false });
  await flush();
  assert.equal(page.app.sessions.get("s1").executingStatus, "idle");
  assert.equal(page.app.sessions.get("s1").streamingContent, "");
  assert.equal(page.app.sessions.get("s1").messages.some((m) => m.content === "looped"), false, "the result adds no final to a session no longer shown");
  assert.equal(page.bridge.calls("send_task_notification").length, 1);

  // Back to s1, idle now: its messages reload from the core.
  await page.app.switchTo("s1");
  await flush();
  assert.deepEqual(page.app.currentView().messages, [{ id: "m1", role: "user", content: "from core", timestamp: "09:00" }]);
  assert.equal(seen(page.$(".messages")), "from core 09:00");
});

test("a running session's messages stay in memory when it becomes current again", async () => {
  const page = await openMain({ execute_question: () => new Promise(() => {}) });
  page.app.send("long");
  await flush();
  page.bridge.fire("floating:execute_command", { command: "x", sessionId: "s2" });
  await flush();
  page.bridge.fire("agent:message", { session_id: "s1", msg_type: "assistant_thought", msg_content: "still going" });
  page.bridge.fire("floating:execute_command", { command: "y", sessionId: "s1" });
  await flush();
  assert.equal(page.app.current(), "s1");
  assert.equal(page.bridge.calls("get_current_messages").filter((args) => args.sessionId === "s1").length, 1, "no reload while it runs");
  assert.deepEqual(page.app.shell.get().taskCards.map((card) => card.title), ["任务执行中"]);
  assert.match(seen(page.$(".messages")), /long .*still going/);
});

test("the chat sticks to its end unless the user scrolled up", async () => {
  const page = await openMain();
  const { scroll } = page;
  const add = (text) => page.bridge.fire("agent:message", { session_id: "s1", msg_type: "assistant_thought", msg_content: text });
  // The hold of the session's loading ends as a scroll of the user's ends it.
  assert.equal(scroll.holds.length, 1);
  scroll.userLeaves();
  scroll.metrics = { scrollTop: 500, clientHeight: 500, scrollHeight: 1000 };
  add("one");
  await flush();
  const atStart = scroll.scrolls;
  // A long item at the end: the content grew by 900 px; still stuck.
  scroll.metrics.scrollHeight = 1900;
  add("long");
  await flush();
  assert.equal(scroll.scrolls, atStart + 1);
  // The user scrolls 400 px up; a small item does not pull the view down.
  scroll.metrics.scrollTop -= 400;
  scroll.metrics.scrollHeight += 30;
  add("small");
  await flush();
  assert.equal(scroll.scrolls, atStart + 1);
});

test("a loaded session is held at its end from its loading until the user leaves it; meanwhile no smooth scroll runs", async () => {
  const page = await openMain({
    get_current_messages: (args) => (args.sessionId === "s1" ? [{ id: "m1", role: "user", content: "hi", timestamp: "10:00" }] : []),
  });
  const { scroll, clock } = page;
  // Held as the messages came, before any timer ran; the scroll 100 ms
  // later leaves the end to the hold.
  assert.equal(scroll.holds.length, 1);
  assert.equal(scroll.holds[0].held, true);
  assert.equal(scroll.holds[0].messagesAtStart, 0, "held before the messages were drawn");
  assert.ok(page.$$(".messages .msg").length > 0);
  const atLoad = scroll.scrolls;
  await clock.advance(100);
  assert.equal(scroll.holds.length, 1);
  assert.equal(scroll.scrolls, atLoad);

  // Held: new content and the scroll after a send leave the end to the hold.
  const before = scroll.scrolls;
  scroll.metrics.scrollHeight = 2600;
  page.bridge.fire("agent:message", { session_id: "s1", msg_type: "assistant_thought", msg_content: "more" });
  await flush();
  page.app.send("go");
  await clock.advance(50);
  assert.equal(scroll.scrolls, before);

  // Once the user has left the end, the usual rules apply again.
  scroll.userLeaves();
  scroll.metrics.scrollTop = 2100;
  page.bridge.fire("agent:message", { session_id: "s1", msg_type: "assistant_thought", msg_content: "again" });
  await flush();
  assert.equal(scroll.scrolls, before + 1);

  // Switching sessions releases a hold still in force; the new load starts its own.
  await clock.advance(0);
  const released = scroll.holds.length;
  scroll.holds.forEach((hold) => (hold.held = true));
  await page.app.switchTo("s2");
  await flush();
  assert.ok(scroll.holds.slice(0, released).every((hold) => !hold.held));
  assert.equal(scroll.holds.length, released + 1);
  assert.equal(scroll.holds.at(-1).held, true);

  // Opened again, a conversation whose messages are in memory is held from
  // before they are drawn, and its load keeps that hold.
  scroll.userLeaves();
  await page.app.switchTo("s1");
  assert.equal(scroll.holds.length, released + 2);
  assert.equal(scroll.holds.at(-1).messagesAtStart, 0);
  await flush();
  assert.ok(page.$$(".messages .msg").length > 0);
  assert.equal(scroll.holds.length, released + 2);
  assert.equal(scroll.holds.at(-1).held, true);
});
