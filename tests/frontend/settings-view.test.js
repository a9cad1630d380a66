import { test } from "node:test";
import assert from "node:assert/strict";

import { mountSettings } from "../../frontend/assets/settings.js";
import { MockBridge, FakeClock, RecordingConsole, makeDocument, click, type, flush, deferred, seen } from "./support.js";

const TOOLS = ["shell", "read_file_by_lines", "write_file", "web_fetch"];

// A core with one of everything, eight hours east of universal time.
function scriptedBridge() {
  return new MockBridge()
    .answer("get_gui_config", { close_behavior: "ask", target_monitor_index: 0 })
    .answer("get_available_monitors", [
      { index: 1, label: "主显示器", device: "\\\\.\\DISPLAY1", model: null, width: 1920, height: 1080, left: 0, top: 0 },
      { index: 2, label: "", device: "D", model: null, width: 1920, height: 1080, left: 1920, top: 0 },
    ])
    .answer("get_notification_enabled", true)
    .answer("get_scheduler_config", { enabled: false, poll_interval_secs: 30 })
    .answer("get_collaboration_config", { enabled: true, idle_threshold_ms: 2000 })
    .answer("get_available_sandbox_tools", TOOLS)
    .answer("get_skills", [
      { name: "pdf", description: "Reads PDF files", source: "builtin", path: "/s/pdf/SKILL.md" },
      { name: "mine", description: "Mine", source: "user", path: "" },
    ])
    .answer("get_memories", [
      { id: 1, scope: "global", kind: "fact", key: "coffee", value: "likes coffee", tags: ["tag1"], updated_at: 0 },
      { id: 2, scope: "/w", kind: "pref", key: "tea", value: "<b>no</b> tea", tags: [], updated_at: 1767225600 },
      { id: 3, scope: "/w", kind: "note", key: "k3", value: "v3" },
    ])
    .answer("get_sandbox_policies", { default_policy: "p1", policies: [{ name: "p1", network_enabled: false, fs_allow: [{ path: "/data", access: "RO", inherit: false }] }] })
    .answer("get_all_scheduled_tasks", [
      { id: "a", name: "daily", cron: "0 1 * * *", prompt: "p", enabled: true },
      { id: "b", name: "hourly", cron: "5 * * * *", prompt: "p", enabled: false },
      { id: "c", name: "monthly", cron: "0 9 1 * *", prompt: "p", enabled: true },
      { id: "d", name: "odd", cron: "7 1 * * *", prompt: "p", enabled: true },
    ]);
}

async function open(bridge = scriptedBridge(), offset = 480) {
  const page = makeDocument();
  const log = new RecordingConsole();
  const alerts = [];
  const view = mountSettings(page.mount, {
    doc: page.doc,
    bridge,
    clock: new FakeClock(),
    log,
    offsetMinutes: () => offset,
    alert: (text) => alerts.push(text),
  });
  await view.loaded;
  await flush();
  const card = (name) => page.doc.querySelector(`[data-card="${name}"]`);
  const buttonIn = (root, text) => Array.from(root.querySelectorAll("button")).find((b) => seen(b) === text);
  const dialog = () => page.doc.querySelector("dialog.settings-dialog");
  const choose = (select, label) => {
    const option = Array.from(select.options).find((o) => o.textContent === label);
    assert.ok(option, `option ${label}`);
    select.value = option.value;
    select.dispatchEvent(new page.win.Event("change"));
  };
  const toggle = (input) => {
    input.checked = !input.checked;
    input.dispatchEvent(new page.win.Event("change"));
  };
  return { ...page, bridge, log, alerts, view, card, buttonIn, dialog, choose, toggle };
}

test("opening loads every card, and settings changes go out at once", async () => {
  const p = await open();
  const names = ["get_gui_config", "get_available_monitors", "get_notification_enabled", "get_scheduler_config", "get_collaboration_config", "get_available_sandbox_tools", "get_skills", "get_memories", "get_sandbox_policies", "get_all_scheduled_tasks"];
  for (const name of names) assert.equal(p.bridge.calls(name).length, 1, name);
  assert.deepEqual(p.bridge.calls("get_memories")[0], { includeGlobal: true });
  assert.deepEqual(
    Array.from(p.doc.querySelectorAll(".settings-card h2")).map((n) => n.textContent),
    ["常规设置", "通知设置", "Skill 管理", "Memory 管理", "定时任务设置 (BETA)", "安全沙箱 (ALPHA)", "协作模式 (ALPHA)"],
  );

  const [closeSelect, monitorSelect] = p.card("general").querySelectorAll("select");
  assert.deepEqual(
    Array.from(monitorSelect.options).map((o) => o.textContent),
    ["主显示器（默认）", "主显示器（\\\\.\\DISPLAY1）（1920×1080，0,0）", "显示器 2（D）（1920×1080，1920,0）"],
  );
  p.choose(closeSelect, "最小化到托盘");
  p.choose(monitorSelect, "显示器 2（D）（1920×1080，1920,0）");
  p.bridge.answer("set_notification_enabled", () => Promise.reject("写入失败"));
  const notification = p.card("notification").querySelector("input");
  p.toggle(notification);
  await flush();
  assert.deepEqual(p.bridge.calls("set_close_behavior"), [{ behavior: "minimize" }]);
  assert.deepEqual(p.bridge.calls("set_target_monitor_index"), [{ index: 2 }]);
  assert.deepEqual(p.bridge.calls("set_notification_enabled"), [{ enabled: false }]);
  assert.equal(notification.checked, false, "a failed call leaves the switch as the user set it");
  assert.ok(p.log.has("保存通知设置失败: 写入失败", "error"));
  assert.deepEqual(p.alerts, []);
});

test("skills show their states, sources and paths", async () => {
  const pending = deferred();
  const bridge = scriptedBridge().answer("get_skills", () => pending.promise);
  const page = makeDocument();
  const view = mountSettings(page.mount, { doc: page.doc, bridge, clock: new FakeClock(), log: new RecordingConsole(), offsetMinutes: () => 480, alert: () => {} });
  const skills = page.doc.querySelector('[data-card="skills"]');
  const refresh = skills.querySelector("button");
  assert.equal(seen(skills.querySelector(".settings-card-body")), "加载中...");
  assert.equal(refresh.disabled, true);
  pending.resolve([{ name: "pdf", description: "Reads PDF files", source: "builtin", path: "/s/pdf/SKILL.md" }, { name: "mine", description: "Mine", source: "user", path: "" }]);
  await view.loaded;
  const rows = Array.from(skills.querySelectorAll("tbody tr")).map((r) => Array.from(r.cells).map((c) => c.textContent));
  assert.deepEqual(rows, [
    ["pdf", "Reads PDF files", "内置", "/s/pdf/SKILL.md"],
    ["mine", "Mine", "用户", "-"],
  ]);
  assert.equal(skills.querySelector("td[title]").title, "Reads PDF files");
  assert.equal(refresh.disabled, false);

  bridge.answer("get_skills", () => Promise.reject("registry locked"));
  click(page.win, refresh);
  await flush();
  assert.equal(seen(skills.querySelector(".settings-card-body")), "加载失败：registry locked");
  bridge.answer("get_skills", []);
  click(page.win, refresh);
  await flush();
  assert.match(seen(skills.querySelector(".settings-card-body")), /^当前未检测到任何 Skill。/);
});

test("the memory search filters the rows; a deletion shows its progress, alerts on failure and closes", async () => {
  const p = await open();
  const memories = p.card("memories");
  const search = memories.querySelector("input");
  const visible = () => Array.from(memories.querySelectorAll("tbody tr")).filter((r) => !r.hidden).map((r) => r.cells[1].textContent);
  assert.equal(seen(memories.querySelector(".settings-count")), "共 3 条");
  assert.equal(memories.querySelector("b"), null, "values are text");
  const firstRow = memories.querySelector("tbody tr");
  assert.equal(firstRow.cells[5].querySelector("button svg").getAttribute("class"), "icon icon-trash");
  assert.doesNotMatch(p.mount.outerHTML, /data:/);
  assert.equal(firstRow.cells[2].textContent, "likes coffee(tags: tag1)");
  assert.equal(firstRow.cells[3].textContent, "global");
  assert.equal(firstRow.cells[4].textContent, "-");
  assert.equal(memories.querySelectorAll("tbody tr")[2].cells[3].textContent, "workspace");
  type(p.win, search, " TAG1 ");
  assert.deepEqual(visible(), ["coffee"]);
  assert.equal(seen(memories.querySelector(".settings-count")), "共 1 条");
  type(p.win, search, "zzz");
  assert.deepEqual(visible(), []);
  assert.ok(Array.from(memories.querySelectorAll(".settings-empty")).some((n) => !n.hidden && n.textContent === "暂无 Memory"));
  type(p.win, search, "");

  const pending = deferred();
  p.bridge.answer("delete_memory", () => pending.promise);
  click(p.win, firstRow.querySelector("button"));
  const dialog = p.dialog();
  assert.match(seen(dialog), /确定要删除这条 Memory 吗？此操作不可撤销。 \[fact:coffee\] likes coffee 取消 删除$/);
  click(p.win, p.buttonIn(dialog, "删除"));
  const busy = p.buttonIn(dialog, "删除中...");
  assert.ok(busy && busy.disabled);
  assert.ok(p.buttonIn(dialog, "取消").disabled);
  pending.reject("database is locked");
  await flush();
  assert.deepEqual(p.bridge.calls("delete_memory"), [{ memoryId: 1 }]);
  assert.deepEqual(p.alerts, ["删除失败: database is locked"]);
  assert.equal(p.dialog(), null);

  p.bridge.answer("delete_memory", true).answer("get_memories", []);
  click(p.win, memories.querySelector("tbody tr button"));
  click(p.win, p.buttonIn(p.dialog(), "删除"));
  await flush();
  assert.equal(p.dialog(), null);
  assert.equal(p.bridge.calls("get_memories").length, 2);
  assert.equal(seen(memories.querySelector(".settings-count")), "共 0 条");
});

test("a long memory list draws the rows in view; scrolling, deleting and searching keep to the whole list", async () => {
  const many = Array.from({ length: 200 }, (_, i) => ({ id: i + 1, scope: "/w", kind: "fact", key: `key-${i}`, value: `value ${i}`, tags: [] }));
  const p = await open(scriptedBridge().answer("get_memories", many));
  const memories = p.card("memories");
  const box = () => memories.querySelector(".settings-memory-scroll");
  const rowHeight = parseFloat(box().style.getPropertyValue("--settings-memory-row"));
  const rows = () => Array.from(memories.querySelectorAll("tbody tr"));
  const keys = () => rows().map((r) => r.cells[1].textContent);
  const scrollTo = (top) => {
    Object.defineProperty(box(), "scrollTop", { value: top, writable: true, configurable: true });
    box().dispatchEvent(new p.win.Event("scroll"));
  };
  const listHeight = () => {
    const list = memories.querySelector("tbody");
    return parseFloat(list.style.paddingTop) + parseFloat(list.style.paddingBottom) + rows().length * rowHeight;
  };
  assert.equal(seen(memories.querySelector(".settings-count")), "共 200 条");
  assert.equal(keys()[0], "key-0");
  assert.ok(rows().length < 50, `${rows().length} rows drawn`);
  assert.equal(listHeight(), 200 * rowHeight);

  scrollTo(100 * rowHeight);
  assert.ok(keys().includes("key-100") && !keys().includes("key-0"), keys().join());
  assert.equal(listHeight(), 200 * rowHeight);
  scrollTo(1e6);
  assert.equal(keys().at(-1), "key-199");

  // A row drawn after scrolling deletes its own memory, and the reload keeps the place.
  scrollTo(100 * rowHeight);
  p.bridge.answer("delete_memory", true).answer("get_memories", many.filter((m) => m.id !== 101));
  click(p.win, rows().find((r) => r.cells[1].textContent === "key-100").querySelector("button"));
  assert.match(seen(p.dialog()), /\[fact:key-100\]/);
  click(p.win, p.buttonIn(p.dialog(), "删除"));
  await flush();
  assert.deepEqual(p.bridge.calls("delete_memory"), [{ memoryId: 101 }]);
  assert.equal(seen(memories.querySelector(".settings-count")), "共 199 条");
  assert.ok(keys().includes("key-101") && !keys().includes("key-100"), keys().join());

  // A search lists every match from the top.
  type(p.win, memories.querySelector("input"), "KEY-19");
  assert.deepEqual(keys(), ["key-19", ...Array.from({ length: 10 }, (_, i) => `key-19${i}`)]);
  assert.equal(seen(memories.querySelector(".settings-count")), "共 11 条");
  assert.equal(listHeight(), 11 * rowHeight);
});

test("the scheduler switch sends the loaded interval and shows the tasks in local time", async () => {
  const p = await open();
  const tasks = p.card("tasks");
  const add = p.buttonIn(tasks, "新增任务");
  assert.equal(add.disabled, true);
  assert.equal(add.title, "请先启用定时任务");
  assert.equal(tasks.querySelector("table"), null);

  p.bridge.answer("set_scheduler_config", () => Promise.reject("busy"));
  p.toggle(tasks.querySelector("input"));
  await flush();
  assert.deepEqual(p.bridge.calls("set_scheduler_config"), [{ enabled: true, pollIntervalSecs: 30 }]);
  assert.equal(tasks.querySelector("input").checked, true);
  assert.equal(add.disabled, false);
  const rows = Array.from(tasks.querySelectorAll("tbody tr")).map((r) => Array.from(r.cells).slice(0, 3).map((c) => c.textContent));
  assert.deepEqual(rows, [
    ["daily", "每天 09:00", "启用"],
    ["hourly", "每小时 (05分)", "禁用"],
    ["monthly", "自定义: 0 9 1 * *", "启用"],
    ["odd", "每天 09:07", "启用"],
  ]);
  // Each row's buttons draw their icons as inline <svg> elements: the pages'
  // content security policy allows no data: images.
  for (const row of tasks.querySelectorAll("tbody tr")) {
    const icons = Array.from(row.querySelectorAll("button")).map((b) => {
      const svg = b.querySelector("svg");
      return `${b.title}: ${svg ? `${svg.getAttribute("class")} ${svg.childElementCount}` : "none"}`;
    });
    assert.deepEqual(icons, ["编辑: icon icon-pencil 2", "删除: icon icon-trash 5"]);
  }
  assert.doesNotMatch(p.mount.outerHTML, /data:/);
});

test("the task dialog hides cron syntax and converts local times", async () => {
  const bridge = scriptedBridge().answer("get_scheduler_config", { enabled: true, poll_interval_secs: 10 });
  const p = await open(bridge);
  const tasks = p.card("tasks");
  click(p.win, p.buttonIn(tasks, "新增任务"));
  let dialog = p.dialog();
  assert.equal(dialog.querySelector(".dialog-title").textContent, "新增定时任务");
  const [name] = dialog.querySelectorAll("input");
  type(p.win, name, "周报");
  click(p.win, p.buttonIn(dialog, "保存"));
  await flush();
  assert.deepEqual(p.alerts, ["请填写完整信息"]);
  assert.equal(p.bridge.calls("upsert_scheduled_task").length, 0);
  assert.ok(p.dialog(), "the dialog stays");

  type(p.win, dialog.querySelector("textarea"), "写周报");
  p.choose(dialog.querySelector("select"), "每周");
  const [, weekday, hour] = dialog.querySelectorAll("select");
  assert.deepEqual(Array.from(weekday.options).map((o) => o.textContent), ["每周一", "每周二", "每周三", "每周四", "每周五", "每周六", "每周日"]);
  p.choose(weekday, "每周日");
  p.choose(hour, "03");
  click(p.win, p.buttonIn(dialog, "保存"));
  await flush();
  assert.deepEqual(p.bridge.calls("upsert_scheduled_task"), [{ name: "周报", prompt: "写周报", cron: "0 19 * * 7", enabled: true }]);
  assert.equal(p.dialog(), null);
  assert.equal(p.bridge.calls("get_all_scheduled_tasks").length, 2);

  // An hourly task opens on its minute; a minute the list lacks is kept.
  const editOf = (row) => click(p.win, tasks.querySelectorAll("tbody tr")[row].querySelector("button"));
  editOf(1);
  dialog = p.dialog();
  assert.equal(dialog.querySelector(".dialog-title").textContent, "修改定时任务");
  const minute = dialog.querySelectorAll("select")[1];
  assert.equal(minute.selectedOptions[0].textContent, "05分");
  assert.equal(dialog.querySelector("input[role=switch]").checked, false);
  click(p.win, p.buttonIn(dialog, "取消"));
  editOf(3);
  dialog = p.dialog();
  assert.equal(dialog.querySelectorAll("select")[2].selectedIndex, -1);
  p.bridge.answer("upsert_scheduled_task", () => Promise.reject("磁盘已满"));
  click(p.win, p.buttonIn(dialog, "保存"));
  await flush();
  assert.deepEqual(p.bridge.calls("upsert_scheduled_task").at(-1), {
    id: "d",
    name: "odd",
    prompt: "p",
    cron: "7 1 * * *",
    enabled: true,
    shownName: "odd",
    shownPrompt: "p",
    shownCron: "7 1 * * *",
    shownEnabled: true,
  });
  assert.equal(p.alerts.at(-1), "保存失败: 磁盘已满");
  assert.ok(p.dialog());
  click(p.win, p.buttonIn(dialog, "取消"));

  // A custom schedule is sent as typed.
  editOf(2);
  dialog = p.dialog();
  assert.equal(dialog.querySelector("select").selectedOptions[0].textContent, "自定义 (Cron)");
  assert.equal(dialog.querySelector("input.settings-mono").value, "0 9 1 * *");
  click(p.win, p.buttonIn(dialog, "取消"));

  click(p.win, tasks.querySelector("tbody tr").querySelectorAll("button")[1]);
  assert.equal(seen(p.dialog().querySelector(".dialog-body")), "确定要删除这个定时任务吗？此操作不可撤销。");
  click(p.win, p.buttonIn(p.dialog(), "删除"));
  await flush();
  assert.deepEqual(p.bridge.calls("delete_scheduled_task"), [{ id: "a" }]);
});

test("sandbox policies: trimmed names and paths, tools in list order, an alert for each failure", async () => {
  const p = await open();
  const sandbox = p.card("sandbox");
  assert.equal(seen(sandbox.querySelector(".settings-default-policy")), "当前默认策略： p1");
  assert.match(seen(sandbox.querySelector(".settings-policy")), /^p1 默认 网络：已关闭 允许路径：1 个/);

  click(p.win, p.buttonIn(sandbox, "新建策略"));
  const name = p.dialog().querySelector("input");
  click(p.win, p.buttonIn(p.dialog(), "保存"));
  await flush();
  assert.equal(p.alerts.at(-1), "请填写策略名称");
  type(p.win, name, "  shell-box  ");
  p.bridge.answer("create_sandbox_policy", () => Promise.reject("Policy 'shell-box' already exists"));
  click(p.win, p.buttonIn(p.dialog(), "保存"));
  await flush();
  assert.equal(p.alerts.at(-1), "创建沙箱策略失败: Policy 'shell-box' already exists");
  p.bridge.answer("create_sandbox_policy", null);
  click(p.win, p.buttonIn(p.dialog(), "保存"));
  await flush();
  assert.deepEqual(p.bridge.calls("create_sandbox_policy").at(-1), { name: "shell-box", networkEnabled: false });
  assert.equal(p.dialog(), null);

  // The edit dialog follows the policy's reloaded state.
  let policy = { name: "p1", network_enabled: false, fs_allow: [{ path: "/data", access: "RO", inherit: false }] };
  p.bridge.answer("get_sandbox_policies", () => ({ default_policy: "p1", policies: [structuredClone(policy)] }));
  click(p.win, p.buttonIn(sandbox, "编辑配置"));
  const dialog = p.dialog();
  assert.equal(dialog.querySelector(".dialog-title").textContent, "编辑沙箱策略：p1");
  assert.deepEqual(Array.from(dialog.querySelectorAll("tbody td")).slice(0, 3).map((c) => c.textContent), ["/data", "只读", "否"]);
  const path = dialog.querySelector("input.settings-mono");
  const inherit = dialog.querySelector(".checkbox input");
  click(p.win, p.buttonIn(dialog, "添加"));
  await flush();
  assert.equal(p.alerts.at(-1), "请填写路径");
  type(p.win, path, "  /srv/work ");
  inherit.checked = false;
  p.bridge.answer("add_sandbox_fs_path", (args) => {
    policy.fs_allow.push({ path: args.path, access: args.access, inherit: args.inherit });
    return null;
  });
  click(p.win, p.buttonIn(dialog, "添加"));
  await flush();
  assert.deepEqual(p.bridge.calls("add_sandbox_fs_path"), [{ policy: "p1", path: "/srv/work", access: "rw", inherit: false }]);
  assert.equal(path.value, "");
  assert.equal(inherit.checked, true);
  assert.equal(dialog.querySelectorAll("tbody tr").length, 2);

  p.bridge.answer("update_sandbox_policy_network", (args) => {
    policy.network_enabled = args.networkEnabled;
    return null;
  });
  p.toggle(dialog.querySelector("input[role=switch]"));
  await flush();
  assert.deepEqual(p.bridge.calls("update_sandbox_policy_network"), [{ policyName: "p1", networkEnabled: true }]);
  assert.match(seen(sandbox.querySelector(".settings-policy")), /网络：已开启 允许路径：2 个/);

  p.bridge.answer("remove_sandbox_fs_path", () => Promise.reject("Path '/data' not found in policy"));
  click(p.win, dialog.querySelector("tbody tr button"));
  await flush();
  assert.deepEqual(p.bridge.calls("remove_sandbox_fs_path"), [{ policy: "p1", path: "/data" }]);
  assert.equal(p.alerts.at(-1), "删除路径失败: Path '/data' not found in policy");
  p.bridge.answer("update_sandbox_policy_network", () => Promise.reject("策略 'p1' 不存在"));
  p.toggle(dialog.querySelector("input[role=switch]"));
  await flush();
  assert.equal(p.alerts.at(-1), "更新网络设置失败: 策略 'p1' 不存在");
  assert.equal(dialog.querySelector("input[role=switch]").checked, false, "not turned back");
  click(p.win, p.buttonIn(dialog, "取消"));

  // Tools: the ticked names go out in the list's order.
  p.bridge.answer("get_sandbox_policy_tools", ["web_fetch", "shell"]);
  click(p.win, p.buttonIn(sandbox, "工具"));
  await flush();
  const tools = p.dialog();
  assert.equal(tools.querySelector(".dialog-title").textContent, "编辑工具：p1");
  const boxes = Array.from(tools.querySelectorAll(".checkbox"));
  assert.deepEqual(boxes.map((b) => [b.textContent, b.querySelector("input").checked]), [["shell", true], ["read_file_by_lines", false], ["write_file", false], ["web_fetch", true]]);
  p.toggle(boxes[2].querySelector("input"));
  p.toggle(boxes[0].querySelector("input"));
  p.toggle(boxes[0].querySelector("input"));
  click(p.win, p.buttonIn(tools, "保存"));
  await flush();
  assert.deepEqual(p.bridge.calls("update_sandbox_policy_tools"), [{ policy: "p1", tools: ["shell", "write_file", "web_fetch"] }]);
  assert.equal(p.dialog(), null);

  p.bridge.answer("get_sandbox_policy_tools", () => Promise.reject("策略 'p1' 不存在"));
  click(p.win, p.buttonIn(sandbox, "工具"));
  await flush();
  assert.equal(p.alerts.at(-1), "加载工具列表失败: 策略 'p1' 不存在");
  assert.equal(p.dialog(), null);

  p.bridge.answer("delete_sandbox_policy", () => Promise.reject("access denied"));
  click(p.win, p.buttonIn(sandbox, "删除"));
  assert.equal(seen(p.dialog().querySelector(".dialog-body")), "确定要删除该沙箱策略吗？此操作会尝试撤销相关 ACL 设置且不可撤销。");
  click(p.win, p.buttonIn(p.dialog(), "删除"));
  await flush();
  assert.deepEqual(p.bridge.calls("delete_sandbox_policy"), [{ name: "p1" }]);
  assert.equal(p.alerts.at(-1), "删除沙箱策略失败: access denied");
  assert.equal(p.dialog(), null);
});

test("the idle threshold is read as an integer and sent with the switch's state", async () => {
  const p = await open();
  const collaboration = p.card("collaboration");
  const field = collaboration.querySelector("input[type=number]");
  assert.equal(field.value, "2000");
  for (const [typed, sent] of [["", 1500], ["-5", 0], ["2500", 2500]]) {
    field.value = typed;
    field.dispatchEvent(new p.win.Event("change"));
    assert.equal(field.value, String(sent));
  }
  p.toggle(collaboration.querySelector("input[role=switch]"));
  await flush();
  assert.deepEqual(p.bridge.calls("set_collaboration_config"), [
    { enabled: true, idleThresholdMs: 1500 },
    { enabled: true, idleThresholdMs: 0 },
    { enabled: true, idleThresholdMs: 2500 },
    { enabled: false, idleThresholdMs: 2500 },
  ]);
});

test("leaving the view closes its dialogs", async () => {
  const p = await open();
  click(p.win, p.buttonIn(p.card("sandbox"), "新建策略"));
  assert.ok(p.dialog());
  p.view.unmount();
  assert.equal(p.dialog(), null);
  assert.equal(p.mount.children.length, 0);
});
