import { test } from "node:test";
import assert from "node:assert/strict";
import {
  SettingsModel,
  monitorLabel,
  parseIdleThreshold,
  parseMonitorIndex,
  filterMemories,
  formatUpdatedAt,
  orderedTools,
} from "../../frontend/assets/settings-model.js";

// A core that answers from a table of handlers and records every call.
function fakeCore(handlers = {}) {
  const calls = [];
  const invoke = async (name, args) => {
    calls.push({ name, args });
    const handler = handlers[name];
    if (handler === undefined) return null;
    return typeof handler === "function" ? handler(args) : handler;
  };
  return { calls, invoke, named: (name) => calls.filter((c) => c.name === name) };
}

function model(core, offset = 480) {
  const alerts = [];
  const errors = [];
  const m = new SettingsModel({
    invoke: core.invoke,
    offsetMinutes: () => offset,
    alert: (text) => alerts.push(text),
    log: { error: (...parts) => errors.push(parts) },
  });
  return { m, alerts, errors };
}

test("monitor entries, number fields and dates read as the page shows them", () => {
  assert.equal(
    monitorLabel({ index: 2, label: "", model: null, device: "D", width: 1920, height: 1080, left: 1920, top: 0 }),
    "显示器 2（D）（1920×1080，1920,0）",
  );
  assert.equal(
    monitorLabel({ index: 1, label: "主显示器", model: "DELL", device: "D", width: 800, height: 600, left: -800, top: 0 }),
    "主显示器（DELL）（800×600，-800,0）",
  );
  assert.equal(monitorLabel({ index: 3, width: 1, height: 2, left: 3, top: 4 }), "显示器 3（1×2，3,4）");
  for (const [text, ms] of [["", 1500], ["-5", 0], ["abc", 1500], ["2500", 2500], ["12ms", 12], ["0", 0]]) {
    assert.equal(parseIdleThreshold(text), ms, `threshold ${JSON.stringify(text)}`);
  }
  for (const [text, index] of [["2", 2], ["", 0], ["x", 0], ["0", 0]]) assert.equal(parseMonitorIndex(text), index);
  assert.equal(formatUpdatedAt(0), "-");
  assert.equal(formatUpdatedAt(undefined), "-");
  const shown = formatUpdatedAt(Date.UTC(2026, 0, 5, 3, 7) / 1000);
  assert.match(shown, /^2026\/01\/0[45] \d\d:07$/);
});

test("the memory search looks in scope, kind, key, value and tags, ignoring case", () => {
  const memories = [
    { id: 1, scope: "global", kind: "fact", key: "k1", value: "Coffee", tags: ["tag1", "x"] },
    { id: 2, scope: "/home/u/proj", kind: "pref", key: "K2", value: "tea" },
    { id: 3, scope: "/home/u/proj", kind: "note", key: "k3", value: "v", tags: [] },
  ];
  const ids = (q) => filterMemories(memories, q).map((m) => m.id);
  assert.deepEqual(ids("TAG1"), [1]);
  assert.deepEqual(ids("  "), [1, 2, 3]);
  assert.deepEqual(ids(" coffee "), [1]);
  assert.deepEqual(ids("GLOBAL"), [1]);
  assert.deepEqual(ids("k2 tea"), [2]);
  assert.deepEqual(ids("tag1,x"), [1]);
  assert.deepEqual(ids("proj pref"), [2]);
  assert.deepEqual(ids("nothing"), []);
});

test("loads fill the state; setting changes go out at once and stay after a failure", async () => {
  const core = fakeCore({
    get_gui_config: { close_behavior: "exit", target_monitor_index: "2" },
    get_scheduler_config: { enabled: false, poll_interval_secs: 1 },
    get_collaboration_config: { enabled: 1, idle_threshold_ms: null },
    get_notification_enabled: false,
    set_scheduler_config: () => Promise.reject("磁盘已满"),
    set_collaboration_config: () => Promise.reject("no"),
  });
  const { m, errors } = model(core);
  await m.load();
  assert.equal(m.state.closeBehavior, "exit");
  assert.equal(m.state.targetMonitor, 0);
  assert.deepEqual(m.state.collaboration, { enabled: true, idleThresholdMs: 1500 });
  assert.equal(m.state.notificationEnabled, false);
  assert.deepEqual(core.named("get_memories")[0].args, { includeGlobal: true });

  await m.setSchedulerEnabled(true);
  assert.deepEqual(core.named("set_scheduler_config")[0].args, { enabled: true, pollIntervalSecs: 1 });
  assert.equal(m.state.scheduler.enabled, true);
  assert.deepEqual(errors.at(-1), ["保存调度器设置失败:", "磁盘已满"]);

  await m.setIdleThresholdText("-5");
  await m.setCollaborationEnabled(false);
  assert.deepEqual(
    core.named("set_collaboration_config").map((c) => c.args),
    [
      { enabled: true, idleThresholdMs: 0 },
      { enabled: false, idleThresholdMs: 0 },
    ],
  );
  assert.equal(m.state.collaboration.enabled, false);
  assert.deepEqual(errors.at(-1), ["保存 Collaboration 设置失败:", "no"]);
});

test("the task editor saves complete tasks only, and keeps the dialog on failure", async () => {
  let fail = null;
  const core = fakeCore({
    upsert_scheduled_task: () => (fail ? Promise.reject(fail) : "id-1"),
  });
  const { m, alerts } = model(core, 480);

  const editor = m.openNewTask();
  editor.name = "天气";
  assert.equal(await m.saveTask(), false);
  assert.deepEqual(alerts, ["请填写完整信息"]);
  assert.equal(core.named("upsert_scheduled_task").length, 0);

  editor.prompt = "查天气";
  assert.equal(await m.saveTask(), true);
  assert.deepEqual(core.named("upsert_scheduled_task")[0].args, {
    name: "天气",
    prompt: "查天气",
    cron: "0 1 * * *",
    enabled: true,
  });
  assert.equal(core.named("get_all_scheduled_tasks").length, 1);

  const weekly = m.openTask({ id: "t1", name: "n", prompt: "p", cron: "0 19 * * 1", enabled: false });
  assert.deepEqual([weekly.mode, weekly.weekday, weekly.hour, weekly.minute], ["weekly", "2", "03", "00"]);
  assert.equal(m.openNewTask().weekday, "2");
  const custom = m.openTask({ id: "t2", name: "n", prompt: "p", cron: "0 9 1 * *" });
  assert.equal(custom.mode, "custom");
  fail = "写入失败";
  assert.equal(await m.saveTask(), false);
  assert.equal(alerts.at(-1), "保存失败: 写入失败");
  assert.deepEqual(core.named("upsert_scheduled_task").at(-1).args, {
    id: "t2",
    name: "n",
    prompt: "p",
    cron: "0 9 1 * *",
    enabled: true,
    shownName: "n",
    shownPrompt: "p",
    shownCron: "0 9 1 * *",
    shownEnabled: true,
  });
});

// An edit sends the values shown beside the new ones, so that the core keeps
// every field the user left as shown as the task file holds it; a schedule
// left as shown goes as the stored text, even one the editor would write
// otherwise (leading zeros), and a changed schedule as the editor writes it.
test("an edit sends the shown values beside the new ones", async () => {
  const core = fakeCore({ upsert_scheduled_task: () => "t3" });
  const { m } = model(core, 0);
  const cases = [
    { name: "renamed only", edit: (e) => (e.name = "新名"), cron: "00 09 * * *" },
    { name: "hour changed", edit: (e) => (e.hour = "10"), cron: "0 10 * * *" },
    { name: "nothing changed", edit: () => {}, cron: "00 09 * * *" },
  ];
  for (const c of cases) {
    const editor = m.openTask({ id: "t3", name: "旧名", prompt: "P0", cron: "00 09 * * *", enabled: true });
    c.edit(editor);
    assert.equal(await m.saveTask(), true, c.name);
    const args = core.named("upsert_scheduled_task").at(-1).args;
    assert.equal(args.cron, c.cron, c.name);
    assert.deepEqual(
      [args.shownName, args.shownPrompt, args.shownCron, args.shownEnabled],
      ["旧名", "P0", "00 09 * * *", true],
      c.name,
    );
  }
  m.openNewTask();
  m.editor.name = "新";
  m.editor.prompt = "p";
  assert.equal(await m.saveTask(), true);
  assert.equal("shownName" in core.named("upsert_scheduled_task").at(-1).args, false);
});

test("sandbox changes send trimmed names and paths, and alert on failure", async () => {
  const failing = new Set();
  const answer = (name, value) => (args) => (failing.has(name) ? Promise.reject(`${name} failed`) : value);
  const core = fakeCore({
    get_available_sandbox_tools: ["shell", "write_file", "web_fetch"],
    create_sandbox_policy: answer("create_sandbox_policy", null),
    add_sandbox_fs_path: answer("add_sandbox_fs_path", null),
    update_sandbox_policy_tools: answer("update_sandbox_policy_tools", null),
    get_sandbox_policy_tools: answer("get_sandbox_policy_tools", ["web_fetch", "shell"]),
    delete_sandbox_policy: answer("delete_sandbox_policy", null),
  });
  const { m, alerts } = model(core);
  await m.load();

  assert.equal(await m.createPolicy("   "), false);
  assert.equal(await m.createPolicy("  p1  "), true);
  assert.deepEqual(core.named("create_sandbox_policy")[0].args, { name: "p1", networkEnabled: false });
  assert.equal(await m.addPolicyPath("p1", " ", "rw", true), false);
  assert.equal(await m.addPolicyPath("p1", "  /data/x ", "ro", false), true);
  assert.deepEqual(core.named("add_sandbox_fs_path")[0].args, { policy: "p1", path: "/data/x", access: "ro", inherit: false });
  assert.deepEqual(alerts, ["请填写策略名称", "请填写路径"]);

  const chosen = await m.policyTools("p1");
  assert.deepEqual(chosen, ["web_fetch", "shell"]);
  await m.savePolicyTools("p1", [...chosen, "write_file"]);
  assert.deepEqual(core.named("update_sandbox_policy_tools")[0].args, {
    policy: "p1",
    tools: ["shell", "write_file", "web_fetch"],
  });

  for (const name of ["create_sandbox_policy", "add_sandbox_fs_path", "get_sandbox_policy_tools", "update_sandbox_policy_tools", "delete_sandbox_policy"]) {
    failing.add(name);
  }
  assert.equal(await m.createPolicy("p2"), false);
  assert.equal(await m.addPolicyPath("p1", "/y", "rw", true), false);
  assert.equal(await m.policyTools("p1"), null);
  assert.equal(await m.savePolicyTools("p1", []), false);
  assert.equal(await m.deletePolicy("p1"), false);
  assert.deepEqual(alerts.slice(2), [
    "创建沙箱策略失败: create_sandbox_policy failed",
    "添加路径失败: add_sandbox_fs_path failed",
    "加载工具列表失败: get_sandbox_policy_tools failed",
    "保存工具列表失败: update_sandbox_policy_tools failed",
    "删除沙箱策略失败: delete_sandbox_policy failed",
  ]);
});

test("tools the list does not offer are kept after the offered ones", () => {
  assert.deepEqual(orderedTools(["a", "b", "c"], ["zz", "c", "a", "c"]), ["a", "c", "zz"]);
  assert.deepEqual(orderedTools(["a", "b"], []), []);
});
