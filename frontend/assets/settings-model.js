// The settings view's state and the commands behind it, without any DOM. The
// view renders from `state` and calls the actions; every action sends its
// change to the core at once and reports which part of the page changed
// through `onChange(part)`. Switches and lists take the new value before the
// core answers and keep it when the call fails.

import { errorText } from "./shared.js";
import { buildCron, readCron, DEFAULT_CRON } from "./settings-cron.js";

export const DEFAULT_IDLE_THRESHOLD_MS = 1500;

export function initialState() {
  return {
    closeBehavior: "ask",
    targetMonitor: 0,
    notificationEnabled: true,
    scheduler: { enabled: false, pollIntervalSecs: 10 },
    collaboration: { enabled: false, idleThresholdMs: DEFAULT_IDLE_THRESHOLD_MS },
    monitors: [],
    skills: [],
    skillsLoading: false,
    skillsError: null,
    memories: [],
    memoriesLoading: false,
    memoriesError: null,
    tasks: [],
    policies: [],
    defaultPolicy: null,
    sandboxTools: [],
  };
}

// "显示器 2（D）（1920×1080，1920,0）": label (or "显示器 " and the index),
// the model or else the device in full-width parentheses, then the geometry.
export function monitorLabel(monitor) {
  const label = monitor.label ? String(monitor.label) : `显示器 ${monitor.index}`;
  const name = monitor.model || monitor.device;
  const named = name ? `（${name}）` : "";
  return `${label}${named}（${monitor.width}×${monitor.height}，${monitor.left},${monitor.top}）`;
}

// A decimal integer read from the start of the text, as the page's number
// fields are read; null when the text holds none.
function leadingInteger(text) {
  const value = Number.parseInt(String(text ?? ""), 10);
  return Number.isNaN(value) ? null : value;
}

export function parseMonitorIndex(text) {
  return leadingInteger(text) ?? 0;
}

// The idle threshold typed into its field: no number gives the default, a
// negative number gives 0.
export function parseIdleThreshold(text) {
  const value = leadingInteger(text);
  if (value === null) return DEFAULT_IDLE_THRESHOLD_MS;
  return Math.max(0, value);
}

function tagsOf(memory) {
  return Array.isArray(memory.tags) ? memory.tags : [];
}

// The text a memory search looks in, lower-cased.
export function memorySearchText(memory) {
  return `${memory.scope} ${memory.kind} ${memory.key} ${memory.value} ${tagsOf(memory).join(",")}`.toLowerCase();
}

export function normalizeQuery(query) {
  return String(query ?? "")
    .trim()
    .toLowerCase();
}

export function memoryMatches(memory, normalizedQuery) {
  return normalizedQuery === "" || memorySearchText(memory).includes(normalizedQuery);
}

export function filterMemories(memories, query) {
  const q = normalizeQuery(query);
  return q === "" ? memories : memories.filter((m) => memoryMatches(m, q));
}

export function memoryTagsText(memory) {
  const tags = tagsOf(memory);
  return tags.length ? `(tags: ${tags.join(",")})` : "";
}

// `updated_at` (seconds since the epoch) as local date and time; "-" when
// absent or 0. One formatter serves every row: making one costs far more
// than formatting with it.
let updatedAtFormat = null;
export function formatUpdatedAt(seconds) {
  if (!seconds) return "-";
  updatedAtFormat ??= new Intl.DateTimeFormat("zh-CN", {
    year: "numeric",
    month: "2-digit",
    day: "2-digit",
    hour: "2-digit",
    minute: "2-digit",
    hourCycle: "h23",
  });
  return updatedAtFormat.format(new Date(seconds * 1000));
}

// The names sent when the tools dialog is saved: the ticked tools in the order
// of the available list, then chosen names that list does not offer (they
// cannot be unticked here, so they are kept as they were).
export function orderedTools(available, chosen) {
  const picked = new Set(chosen);
  const offered = new Set(available);
  const inList = available.filter((tool) => picked.has(tool));
  const others = [...new Set(chosen)].filter((tool) => !offered.has(tool));
  return [...inList, ...others];
}

export class SettingsModel {
  // `invoke(name, args)` calls a window command; `offsetMinutes()` gives the
  // zone's current offset; `alert(text)` shows a message; `log` takes the
  // console's errors; `onChange(part)` tells the view what to redraw.
  constructor({ invoke, offsetMinutes, alert, log = console, onChange = () => {} }) {
    this.invoke = invoke;
    this.offsetMinutes = offsetMinutes;
    this.alert = alert;
    this.log = log;
    this.onChange = onChange;
    this.state = initialState();
    this.editor = null;
  }

  changed(part) {
    this.onChange(part);
  }

  // Starts every load together; each fills its part when it answers. The
  // promise settles once all have answered.
  load() {
    const call = (name, args, apply, part) =>
      this.invoke(name, args).then(
        (value) => {
          apply(value);
          this.changed(part);
        },
        (error) => this.log.error(`加载 ${name} 失败:`, error),
      );
    return Promise.all([
      call(
        "get_gui_config",
        undefined,
        (c) => {
          if (c && typeof c.close_behavior === "string") this.state.closeBehavior = c.close_behavior;
          this.state.targetMonitor = typeof c?.target_monitor_index === "number" ? c.target_monitor_index : 0;
        },
        "general",
      ),
      call("get_available_monitors", undefined, (m) => (this.state.monitors = Array.isArray(m) ? m : []), "general"),
      call("get_notification_enabled", undefined, (e) => (this.state.notificationEnabled = !!e), "notification"),
      call(
        "get_scheduler_config",
        undefined,
        (c) => {
          this.state.scheduler = {
            enabled: !!c?.enabled,
            pollIntervalSecs: c?.poll_interval_secs ?? this.state.scheduler.pollIntervalSecs,
          };
        },
        "tasks",
      ),
      call(
        "get_collaboration_config",
        undefined,
        (c) => {
          this.state.collaboration = {
            enabled: !!c?.enabled,
            idleThresholdMs: typeof c?.idle_threshold_ms === "number" ? c.idle_threshold_ms : DEFAULT_IDLE_THRESHOLD_MS,
          };
        },
        "collaboration",
      ),
      call(
        "get_available_sandbox_tools",
        undefined,
        (t) => (this.state.sandboxTools = Array.isArray(t) ? t : []),
        "sandboxTools",
      ),
      this.loadSkills(),
      this.loadMemories(),
      this.loadPolicies(),
      this.loadTasks(),
    ]);
  }

  // Loads a list shown with a loading state and a failure text: `key`
  // ("skills" or "memories") names the state fields and the part.
  async loadList(key, command, args, failure) {
    const state = this.state;
    state[`${key}Loading`] = true;
    state[`${key}Error`] = null;
    this.changed(key);
    try {
      const list = await this.invoke(command, args);
      state[key] = Array.isArray(list) ? list : [];
    } catch (error) {
      this.log.error(failure, error);
      state[key] = [];
      state[`${key}Error`] = errorText(error);
    }
    state[`${key}Loading`] = false;
    this.changed(key);
  }

  loadSkills() {
    return this.loadList("skills", "get_skills", undefined, "加载 Skills 失败:");
  }

  loadMemories() {
    return this.loadList("memories", "get_memories", { includeGlobal: true }, "加载 Memory 失败:");
  }

  async loadPolicies() {
    try {
      const answer = await this.invoke("get_sandbox_policies");
      this.state.policies = Array.isArray(answer?.policies) ? answer.policies : [];
      this.state.defaultPolicy = answer?.default_policy ?? null;
    } catch (error) {
      this.log.error("加载沙箱策略失败:", error);
    }
    this.changed("sandbox");
  }

  async loadTasks() {
    try {
      const tasks = await this.invoke("get_all_scheduled_tasks");
      this.state.tasks = Array.isArray(tasks) ? tasks : [];
    } catch (error) {
      this.log.error("加载定时任务失败:", error);
    }
    this.changed("tasks");
  }

  // A settings change: shown at once, sent, a failure only logged.
  async send(name, args, failure) {
    try {
      await this.invoke(name, args);
    } catch (error) {
      this.log.error(failure, error);
    }
  }

  setCloseBehavior(behavior) {
    this.state.closeBehavior = behavior;
    this.changed("general");
    return this.send("set_close_behavior", { behavior }, "保存关闭行为设置失败:");
  }

  setTargetMonitor(text) {
    const index = parseMonitorIndex(text);
    this.state.targetMonitor = index;
    this.changed("general");
    return this.send("set_target_monitor_index", { index }, "保存目标显示器设置失败:");
  }

  setNotificationEnabled(enabled) {
    this.state.notificationEnabled = enabled;
    this.changed("notification");
    return this.send("set_notification_enabled", { enabled }, "保存通知设置失败:");
  }

  setSchedulerEnabled(enabled) {
    this.state.scheduler = { ...this.state.scheduler, enabled };
    this.changed("tasks");
    return this.send(
      "set_scheduler_config",
      { enabled, pollIntervalSecs: this.state.scheduler.pollIntervalSecs },
      "保存调度器设置失败:",
    );
  }

  sendCollaboration() {
    const { enabled, idleThresholdMs } = this.state.collaboration;
    return this.send("set_collaboration_config", { enabled, idleThresholdMs }, "保存 Collaboration 设置失败:");
  }

  setCollaborationEnabled(enabled) {
    this.state.collaboration = { ...this.state.collaboration, enabled };
    this.changed("collaboration");
    return this.sendCollaboration();
  }

  setIdleThresholdText(text) {
    this.state.collaboration = { ...this.state.collaboration, idleThresholdMs: parseIdleThreshold(text) };
    this.changed("collaboration");
    return this.sendCollaboration();
  }

  // Deletes a memory and reloads the list; the caller closes its dialog
  // whatever the outcome.
  async deleteMemory(memory) {
    try {
      await this.invoke("delete_memory", { memoryId: memory.id });
    } catch (error) {
      this.log.error("删除 Memory 失败:", error);
      this.alert(`删除失败: ${errorText(error)}`);
      return false;
    }
    await this.loadMemories();
    return true;
  }

  // Opens the task editor for a new task: daily at 09:00, enabled; the
  // weekday keeps its last value.
  openNewTask() {
    this.editor = {
      id: undefined,
      name: "",
      prompt: "",
      cron: DEFAULT_CRON,
      enabled: true,
      mode: "daily",
      hour: "09",
      minute: "00",
      weekday: this.editor ? this.editor.weekday : "1",
    };
    return this.editor;
  }

  // Opens the task editor on a stored task, its cron read into the editor's
  // fields; fields the cron does not set keep their last values. The values
  // shown are kept beside the editor's, so that a save tells what the user
  // changed.
  openTask(task) {
    const last = this.editor ?? this.openNewTask();
    const cron = task.cron ?? "";
    this.editor = {
      ...last,
      id: task.id,
      name: task.name ?? "",
      prompt: task.prompt ?? "",
      cron,
      enabled: task.enabled !== false,
      ...readCron(cron, this.offsetMinutes()),
    };
    this.editor.shown = {
      name: this.editor.name,
      prompt: this.editor.prompt,
      cron,
      enabled: this.editor.enabled,
      built: buildCron(this.editor, this.offsetMinutes()),
    };
    return this.editor;
  }

  // Saves the editor's task; true when the dialog may close.
  // An edit sends the values shown beside the new ones: the core keeps what
  // the task file holds in every field the user left as shown. A schedule
  // left as shown is sent as the stored text.
  async saveTask(editor = this.editor) {
    const shown = editor.id !== undefined && editor.id !== null ? editor.shown : undefined;
    let cron = buildCron(editor, this.offsetMinutes());
    if (shown && cron === shown.built) cron = shown.cron;
    if (!editor.name.trim() || !editor.prompt.trim() || !cron.trim()) {
      this.alert("请填写完整信息");
      return false;
    }
    const args = { name: editor.name, prompt: editor.prompt, cron, enabled: editor.enabled };
    if (editor.id !== undefined && editor.id !== null) args.id = editor.id;
    if (shown) {
      args.shownName = shown.name;
      args.shownPrompt = shown.prompt;
      args.shownCron = shown.cron;
      args.shownEnabled = shown.enabled;
    }
    try {
      await this.invoke("upsert_scheduled_task", args);
    } catch (error) {
      this.alert(`保存失败: ${errorText(error)}`);
      return false;
    }
    await this.loadTasks();
    return true;
  }

  async deleteTask(id) {
    try {
      await this.invoke("delete_scheduled_task", { id });
    } catch (error) {
      this.log.error("删除任务失败:", error);
      return;
    }
    await this.loadTasks();
  }

  // A policy change: the command, then the policies reloaded; a failure is
  // shown in an alert after `failure`. True when it succeeded.
  async changePolicy(name, args, failure) {
    try {
      await this.invoke(name, args);
    } catch (error) {
      this.alert(`${failure}${errorText(error)}`);
      return false;
    }
    await this.loadPolicies();
    return true;
  }

  // Creates a policy with the trimmed name and network off; true when the
  // dialog may close.
  createPolicy(name) {
    const trimmed = String(name ?? "").trim();
    if (!trimmed) {
      this.alert("请填写策略名称");
      return Promise.resolve(false);
    }
    return this.changePolicy("create_sandbox_policy", { name: trimmed, networkEnabled: false }, "创建沙箱策略失败: ");
  }

  setPolicyNetwork(policyName, networkEnabled) {
    return this.changePolicy("update_sandbox_policy_network", { policyName, networkEnabled }, "更新网络设置失败: ");
  }

  removePolicyPath(policy, path) {
    return this.changePolicy("remove_sandbox_fs_path", { policy, path }, "删除路径失败: ");
  }

  // Adds a path to a policy; true when it was added (the view then empties
  // its field).
  addPolicyPath(policy, path, access, inherit) {
    const trimmed = String(path ?? "").trim();
    if (!trimmed) {
      this.alert("请填写路径");
      return Promise.resolve(false);
    }
    return this.changePolicy("add_sandbox_fs_path", { policy, path: trimmed, access, inherit }, "添加路径失败: ");
  }

  // The policy's chosen tools, or null (after the alert) when they cannot be
  // read.
  async policyTools(policy) {
    try {
      const tools = await this.invoke("get_sandbox_policy_tools", { policy });
      return Array.isArray(tools) ? tools : [];
    } catch (error) {
      this.alert(`加载工具列表失败: ${errorText(error)}`);
      return null;
    }
  }

  savePolicyTools(policy, chosen) {
    const tools = orderedTools(this.state.sandboxTools, chosen);
    return this.changePolicy("update_sandbox_policy_tools", { policy, tools }, "保存工具列表失败: ");
  }

  deletePolicy(name) {
    return this.changePolicy("delete_sandbox_policy", { name }, "删除沙箱策略失败: ");
  }
}
