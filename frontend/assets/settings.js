// The settings view of the main page.
//
// mountSettings(container, context) -> { unmount(), loaded }
//   container: the element the view fills (emptied by the caller before and
//              after; the view owns its children while mounted).
//   context:   { doc,        the page's document
//                bridge,     { invoke(name, args), listen(event, cb), emit(event, payload) }
//                clock,      { now(), setTimeout(cb, ms), clearTimeout(handle) }
//                log,        console-like { info, warn, error }
//                offsetMinutes, optional: () => the zone's offset from universal
//                            time in minutes (east positive); the current zone's
//                            offset when absent
//                alert }     optional: (text) => shows a message; the window's
//                            alert when absent
// Called each time the user opens "设置"; unmount() is called when the user
// leaves it. `loaded` settles when every load has answered and its card is
// drawn.
//
// The view loads everything when it is mounted and forgets it when it is
// left. Every change goes to the core at once through its command; the
// state and the commands live in settings-model.js, the schedule conversion
// in settings-cron.js.

import { h, clear, button, selectBox, switchBox, checkBox, icon } from "./shared.js";
import { settingsIcon } from "./settings-icons.js";
import { SettingsModel, monitorLabel, memorySearchText, normalizeQuery, memoryTagsText, formatUpdatedAt } from "./settings-model.js";
import { WEEKDAYS, describeCron, localOffsetMinutes, pad2 } from "./settings-cron.js";

const STYLE_HREF = "/assets/settings.css";

const CLOSE_OPTIONS = [
  { value: "ask", label: "每次询问" },
  { value: "minimize", label: "最小化到托盘" },
  { value: "exit", label: "退出程序" },
];

const MODE_OPTIONS = [
  { value: "hourly", label: "每小时" },
  { value: "daily", label: "每天" },
  { value: "weekly", label: "每周" },
  { value: "custom", label: "自定义 (Cron)" },
];

// The memory list draws only the rows in view of its scroll box (and a few
// beyond each edge): a keystroke of the search then restyles a few dozen
// rows instead of hundreds. Every row is one line of one height, so a row's
// place in the list follows from its index.
const MEMORY_ROW_HEIGHT = 41;
const MEMORY_VIEW_ROWS = 12;
const MEMORY_EXTRA_ROWS = 4;

const HOURS = Array.from({ length: 24 }, (_, i) => pad2(i));
const MINUTES = Array.from({ length: 12 }, (_, i) => pad2(i * 5));

// Makes sure the view's style sheet is part of the page.
function ensureStyle(doc) {
  if (!doc.head || doc.querySelector(`link[data-settings-style]`)) return;
  doc.head.appendChild(h(doc, "link", { attrs: { rel: "stylesheet", href: STYLE_HREF, "data-settings-style": "" } }));
}

export function mountSettings(container, context) {
  const view = new SettingsView(container, context);
  return { unmount: () => view.unmount(), loaded: view.loaded };
}

class SettingsView {
  constructor(container, context) {
    this.doc = context.doc;
    this.log = context.log || console;
    const offsetMinutes = context.offsetMinutes || (() => localOffsetMinutes());
    this.offsetMinutes = offsetMinutes;
    const alert = context.alert || ((text) => this.doc.defaultView.alert(text));
    this.dialogs = new Set();
    this.mounted = true;
    this.editPolicy = null;
    this.toolsDialog = null;
    this.model = new SettingsModel({
      invoke: (name, args) => context.bridge.invoke(name, args),
      offsetMinutes,
      alert,
      log: this.log,
      onChange: (part) => {
        if (this.mounted) this.render(part);
      },
    });
    ensureStyle(this.doc);
    this.root = h(this.doc, "div", { class: "settings-view" });
    this.build();
    container.appendChild(this.root);
    // The page and its tests see when every card is filled.
    this.loaded = this.model.load().then(() => {
      if (this.mounted) this.root.dataset.loaded = "true";
    });
  }

  unmount() {
    this.mounted = false;
    for (const dialog of Array.from(this.dialogs)) dialog.close();
    this.root.remove();
  }

  render(part) {
    const renderers = {
      general: () => this.renderGeneral(),
      notification: () => this.renderNotification(),
      skills: () => this.renderSkills(),
      memories: () => this.renderMemories(),
      tasks: () => this.renderTasks(),
      sandbox: () => this.renderSandbox(),
      sandboxTools: () => this.renderToolsDialog(),
      collaboration: () => this.renderCollaboration(),
    };
    const renderer = renderers[part];
    if (renderer) renderer();
  }

  // ---- building blocks ----

  el(tag, props, ...children) {
    return h(this.doc, tag, props, ...children);
  }

  card(iconName, title, { hint, actions, name } = {}) {
    const body = this.el("div", { class: "settings-card-body" });
    const card = this.el(
      "section",
      { class: "settings-card", data: name ? { card: name } : undefined },
      this.el(
        "div",
        { class: "settings-card-head" },
        this.el("div", { class: "settings-card-title" }, settingsIcon(this.doc, iconName), this.el("h2", { text: title })),
        actions || null,
      ),
      hint ? this.el("p", { class: "settings-hint", text: hint }) : null,
      body,
    );
    this.root.appendChild(card);
    return body;
  }

  row(label, hint, control) {
    return this.el(
      "div",
      { class: "settings-row" },
      this.el("div", { class: "settings-row-text" }, this.el("div", { class: "settings-row-label", text: label }), hint ? this.el("div", { class: "settings-hint", text: hint }) : null),
      control,
    );
  }

  table(headers, rows, className = "") {
    return this.el(
      "table",
      { class: `settings-table${className ? ` ${className}` : ""}` },
      this.el("thead", {}, this.el("tr", {}, headers.map((text) => this.el("th", { text })))),
      this.el("tbody", {}, rows),
    );
  }

  badge(text, color) {
    return this.el("span", { class: `settings-badge settings-badge-${color}`, text });
  }

  setBusy(btn, busy, text) {
    btn.disabled = busy;
    const svg = btn.querySelector("svg");
    if (svg) svg.classList.toggle("spin", busy);
    if (text !== undefined) {
      const label = btn.querySelector(".btn-text");
      if (label) label.textContent = text;
    }
  }

  // A modal dialog that stays open until `close()`: a title, a line under
  // it, a body and a row of buttons. Escape closes it.
  dialog({ title, description, body, buttons, className = "" }) {
    const footer = this.el("div", { class: "dialog-buttons" }, buttons);
    const dialog = this.el(
      "dialog",
      { class: `dialog settings-dialog${className ? ` ${className}` : ""}` },
      this.el("h2", { class: "dialog-title", text: title }),
      description ? this.el("p", { class: "dialog-description", text: description }) : null,
      body || null,
      footer,
    );
    const handle = {
      dialog,
      title: dialog.querySelector(".dialog-title"),
      close: () => {
        if (!this.dialogs.delete(handle)) return;
        if (dialog.open && typeof dialog.close === "function") dialog.close();
        dialog.remove();
      },
    };
    dialog.addEventListener("cancel", (event) => {
      event.preventDefault();
      handle.close();
    });
    this.dialogs.add(handle);
    this.doc.body.appendChild(dialog);
    if (typeof dialog.showModal === "function") dialog.showModal();
    else dialog.setAttribute("open", "");
    return handle;
  }

  // A confirmation with "取消" and a red "删除"; `onConfirm(handle)` runs the
  // deletion and closes the dialog when it is done.
  confirmDelete(title, body, onConfirm) {
    const cancel = button(this.doc, { text: "取消", onClick: () => handle.close() });
    const confirm = button(this.doc, { text: "删除", variant: "danger", onClick: () => onConfirm(handle, cancel, confirm) });
    const handle = this.dialog({ title, body: typeof body === "string" ? this.el("p", { class: "dialog-body", text: body }) : body, buttons: [cancel, confirm], className: "settings-confirm" });
    return handle;
  }

  // A dialog with "取消" and "保存"; `save()` resolves to whether the dialog
  // may close ("保存" waits for it, disabled).
  saveDialog({ title, description, body, className, save }) {
    const cancel = button(this.doc, { text: "取消", onClick: () => handle.close() });
    const confirm = button(this.doc, {
      text: "保存",
      variant: "primary",
      onClick: async () => {
        confirm.disabled = true;
        const saved = await save();
        confirm.disabled = false;
        if (saved) handle.close();
      },
    });
    const handle = this.dialog({ title, description, body, buttons: [cancel, confirm], className });
    return handle;
  }

  // ---- the page ----

  build() {
    const doc = this.doc;
    this.root.appendChild(
      this.el(
        "header",
        { class: "settings-head" },
        this.el("div", { class: "settings-head-icon" }, icon(doc, "settings")),
        this.el("div", {}, this.el("h1", { text: "设置" }), this.el("p", { class: "settings-hint", text: "配置Quelvo助手的行为" })),
      ),
    );
    this.buildGeneral();
    this.buildNotification();
    this.buildSkills();
    this.buildMemories();
    this.buildTasks();
    this.buildSandbox();
    this.buildCollaboration();
  }

  buildGeneral() {
    const body = this.card("monitor", "常规设置", { name: "general" });
    this.closeSelect = selectBox(this.doc, {
      options: CLOSE_OPTIONS,
      value: this.model.state.closeBehavior,
      onChange: (value) => this.model.setCloseBehavior(value),
    });
    this.monitorSelect = selectBox(this.doc, {
      options: this.monitorOptions(),
      value: this.model.state.targetMonitor,
      onChange: (value) => this.model.setTargetMonitor(String(value)),
    });
    body.append(
      this.row("关闭窗口时", "点击窗口关闭按钮时的行为", this.closeSelect),
      this.row("Windows 自动化目标显示器", "默认使用主显示器。选择后会影响截图/点击/拖拽等 Windows 自动化工具。", this.monitorSelect),
    );
  }

  monitorOptions() {
    return [{ value: 0, label: "主显示器（默认）" }, ...this.model.state.monitors.map((m) => ({ value: m.index, label: monitorLabel(m) }))];
  }

  renderGeneral() {
    this.closeSelect.setValue(this.model.state.closeBehavior);
    this.monitorSelect.setOptions(this.monitorOptions(), this.model.state.targetMonitor);
  }

  buildNotification() {
    const body = this.card("bell", "通知设置", { name: "notification" });
    this.notificationSwitch = switchBox(this.doc, {
      checked: this.model.state.notificationEnabled,
      onChange: (checked) => this.model.setNotificationEnabled(checked),
    });
    body.append(this.row("任务完成通知", "非活动窗口时推送通知", this.notificationSwitch));
  }

  renderNotification() {
    this.notificationSwitch.input.checked = this.model.state.notificationEnabled;
  }

  buildSkills() {
    this.skillsRefresh = button(this.doc, { text: "刷新", iconName: "refresh-cw", onClick: () => this.model.loadSkills() });
    this.skillsBody = this.card("folder", "Skill 管理", {
      name: "skills",
      hint: "查看当前可用的内置/用户 Skills，并定位对应的 `SKILL.md`。",
      actions: this.skillsRefresh,
    });
  }

  renderSkills() {
    const { skills, skillsLoading, skillsError } = this.model.state;
    this.setBusy(this.skillsRefresh, skillsLoading);
    const body = this.skillsBody;
    clear(body);
    if (skillsLoading && skills.length === 0) {
      body.appendChild(this.el("p", { class: "settings-empty", text: "加载中..." }));
    } else if (skillsError !== null) {
      body.appendChild(this.el("p", { class: "settings-error", text: `加载失败：${skillsError}` }));
    } else if (skills.length === 0) {
      body.appendChild(this.el("p", { class: "settings-empty", text: "当前未检测到任何 Skill。你可以在 %LOCALAPPDATA%/juvo/skills 下添加或编辑 Skill 目录。" }));
    } else {
      const rows = skills.map((skill) =>
        this.el(
          "tr",
          {},
          this.el("td", { text: skill.name }),
          this.el("td", { class: "settings-cut", text: skill.description, title: skill.description }),
          this.el("td", {}, skill.source === "builtin" ? this.badge("内置", "blue") : this.badge("用户", "green")),
          this.el("td", { class: "settings-mono", text: skill.path ? skill.path : "-" }),
        ),
      );
      body.appendChild(this.table(["名称", "描述", "来源", "SKILL.md 路径"], rows, "settings-skills"));
    }
  }

  buildMemories() {
    this.memoriesRefresh = button(this.doc, { text: "刷新", iconName: "refresh-cw", onClick: () => this.model.loadMemories() });
    const body = this.card("brain", "Memory 管理", {
      name: "memories",
      hint: "查看当前工作区与 global 的所有记忆（最多各 200 条），并支持删除。",
      actions: this.memoriesRefresh,
    });
    this.memoryCount = this.el("span", { class: "settings-count" });
    this.memorySearch = this.el("input", {
      type: "search",
      class: "settings-input settings-search",
      placeholder: "搜索 kind / key / value / tags",
      on: { input: () => this.filterMemoryRows(this.memorySearch.value) },
    });
    this.memoryBody = this.el("div", {});
    body.append(this.el("div", { class: "settings-toolbar" }, this.memoryCount, this.memorySearch), this.memoryBody);
    this.memoryRows = [];
    this.memoryMatches = [];
    this.memoryScroll = null;
    this.memoryTop = 0;
  }

  renderMemories() {
    const { memories, memoriesLoading, memoriesError } = this.model.state;
    this.setBusy(this.memoriesRefresh, memoriesLoading);
    // A reload (after a deletion, say) keeps the list where it was scrolled.
    const keepTop = this.memoryScroll ? this.memoryTop : 0;
    clear(this.memoryBody);
    this.memoryRows = [];
    this.memoryEmpty = null;
    this.memoryScroll = null;
    this.memoryList = null;
    this.memoryTop = 0;
    if (memoriesLoading && memories.length === 0) {
      this.memoryBody.appendChild(this.el("p", { class: "settings-empty", text: "加载中..." }));
    } else if (memoriesError !== null) {
      this.memoryBody.appendChild(this.el("p", { class: "settings-error", text: `加载失败：${memoriesError}` }));
    } else {
      this.memoryTemplate = this.memoryRowTemplate();
      this.memoryRows = memories.map((memory, index) => ({ text: memorySearchText(memory), memory, index, node: null }));
      this.memoryEmpty = this.el("p", { class: "settings-empty", text: "暂无 Memory" });
      const table = this.table(["Kind", "Key", "Value", "Scope", "更新时间", "操作"], [], "settings-memories");
      // One handler serves every row's bin button.
      table.addEventListener("click", (event) => {
        const bin = event.target.closest("button[data-row]");
        if (bin) this.askDeleteMemory(memories[Number(bin.dataset.row)]);
      });
      this.memoryList = table.tBodies[0];
      this.memoryScroll = this.el("div", { class: "settings-memory-scroll", on: { scroll: () => this.scrollMemoryRows() } }, table);
      this.memoryScroll.style.setProperty("--settings-memory-row", `${MEMORY_ROW_HEIGHT}px`);
      this.memoryBody.append(this.memoryScroll, this.memoryEmpty);
    }
    this.filterMemoryRows(this.memorySearch.value, keepTop);
  }

  // Rows are clones of one built row, filled with text: hundreds of rows are
  // drawn without building each icon anew.
  memoryRowTemplate() {
    return this.el(
      "tr",
      {},
      this.el("td", {}),
      this.el("td", { class: "settings-mono" }),
      this.el("td", { class: "settings-cut" }, this.el("span", {}), this.el("span", { class: "settings-tags" })),
      this.el("td", {}, this.el("span", {})),
      this.el("td", { class: "settings-nowrap" }),
      this.el("td", {}, button(this.doc, { iconName: "trash", variant: "icon", className: "settings-danger-icon", title: "删除" })),
    );
  }

  memoryRow(template, memory, index) {
    const row = template.cloneNode(true);
    const [kind, key, value, scope, updated, action] = row.cells;
    kind.textContent = memory.kind;
    kind.title = memory.kind;
    key.textContent = memory.key;
    key.title = memory.key;
    value.title = memory.value;
    value.firstChild.textContent = memory.value;
    const tags = memoryTagsText(memory);
    if (tags) value.lastChild.textContent = tags;
    else value.lastChild.remove();
    const global = memory.scope === "global";
    scope.firstChild.className = `settings-badge settings-badge-${global ? "purple" : "grey"}`;
    scope.firstChild.textContent = global ? "global" : "workspace";
    updated.textContent = formatUpdatedAt(memory.updated_at);
    action.firstChild.dataset.row = String(index);
    return row;
  }

  // Lists the rows whose text holds the query, from the top (or from `top`
  // pixels down, when a reload keeps the place).
  filterMemoryRows(query, top = 0) {
    const q = normalizeQuery(query);
    this.memoryMatches = q === "" ? this.memoryRows : this.memoryRows.filter((row) => row.text.includes(q));
    const shown = this.memoryMatches.length;
    if (this.memoryEmpty) this.memoryEmpty.hidden = shown !== 0;
    this.memoryCount.textContent = `共 ${shown} 条`;
    if (!this.memoryScroll) return;
    this.memoryDrawn = null;
    this.drawMemoryRows(top);
    // Scrolled after drawing, so that the list is already as tall as it will
    // be; the scroll event that follows draws again if the box clamped `top`.
    if (this.memoryTop !== top) this.memoryScroll.scrollTop = top;
    this.memoryTop = top;
  }

  scrollMemoryRows() {
    this.memoryTop = this.memoryScroll.scrollTop;
    this.drawMemoryRows(this.memoryTop);
  }

  // Puts in the list the matching rows in view at `top` pixels down; the
  // list's padding stands for the rows above and below, so the box scrolls
  // over all of them. Each row is built when first drawn and kept.
  drawMemoryRows(top) {
    const matches = this.memoryMatches;
    const start = Math.max(0, Math.min(Math.floor(top / MEMORY_ROW_HEIGHT), matches.length - MEMORY_VIEW_ROWS));
    const first = Math.max(0, start - MEMORY_EXTRA_ROWS);
    const last = Math.min(matches.length, start + MEMORY_VIEW_ROWS + MEMORY_EXTRA_ROWS);
    if (this.memoryDrawn && this.memoryDrawn.first === first && this.memoryDrawn.last === last) return;
    this.memoryDrawn = { first, last };
    const list = this.memoryList;
    // The box is as tall as its rows up to MEMORY_VIEW_ROWS (plus the head
    // row), set here so that its height never waits on its content.
    const boxHeight = `${(Math.min(matches.length, MEMORY_VIEW_ROWS) + 1) * MEMORY_ROW_HEIGHT}px`;
    if (this.memoryScroll.style.height !== boxHeight) this.memoryScroll.style.height = boxHeight;
    list.style.paddingTop = `${first * MEMORY_ROW_HEIGHT}px`;
    list.style.paddingBottom = `${(matches.length - last) * MEMORY_ROW_HEIGHT}px`;
    const nodes = [];
    for (let i = first; i < last; i++) {
      const row = matches[i];
      if (!row.node) row.node = this.memoryRow(this.memoryTemplate, row.memory, row.index);
      nodes.push(row.node);
    }
    // Rows already in place (a keystroke that keeps the same matches) stay.
    const drawn = list.children;
    if (drawn.length !== nodes.length || nodes.some((node, i) => drawn[i] !== node)) list.replaceChildren(...nodes);
  }

  askDeleteMemory(memory) {
    const body = this.el(
      "div",
      { class: "dialog-body" },
      this.el("p", { text: "确定要删除这条 Memory 吗？此操作不可撤销。" }),
      this.el("p", { class: "settings-mono", text: `[${memory.kind}:${memory.key}]` }),
      this.el("p", { class: "settings-memory-value", text: memory.value }),
    );
    const cancel = button(this.doc, { text: "取消", onClick: () => handle.close() });
    const confirm = button(this.doc, {
      text: "删除",
      variant: "danger",
      onClick: async () => {
        cancel.disabled = true;
        this.setBusy(confirm, true, "删除中...");
        await this.model.deleteMemory(memory);
        handle.close();
      },
    });
    const handle = this.dialog({ title: "删除 Memory", body, buttons: [cancel, confirm], className: "settings-confirm" });
  }

  buildTasks() {
    this.newTaskButton = button(this.doc, { text: "新增任务", iconName: "plus", variant: "primary", onClick: () => this.openTaskDialog(this.model.openNewTask()) });
    const body = this.card("calendar", "定时任务设置 (BETA)", { name: "tasks", actions: this.newTaskButton });
    this.schedulerSwitch = switchBox(this.doc, {
      checked: this.model.state.scheduler.enabled,
      onChange: (checked) => this.model.setSchedulerEnabled(checked),
    });
    this.tasksBody = this.el("div", {});
    body.append(this.row("启用定时任务", "开启后将按设定间隔执行下表中的任务", this.schedulerSwitch), this.tasksBody);
    this.renderTasks();
  }

  renderTasks() {
    const { scheduler, tasks } = this.model.state;
    this.schedulerSwitch.input.checked = scheduler.enabled;
    this.newTaskButton.disabled = !scheduler.enabled;
    this.newTaskButton.title = scheduler.enabled ? "" : "请先启用定时任务";
    clear(this.tasksBody);
    if (!scheduler.enabled) return;
    const offset = this.offsetMinutes();
    const rows = tasks.length
      ? tasks.map((task) =>
          this.el(
            "tr",
            {},
            this.el("td", { text: task.name }),
            this.el("td", { text: describeCron(task.cron, offset) }),
            this.el("td", {}, task.enabled ? this.badge("启用", "green") : this.badge("禁用", "grey")),
            this.el(
              "td",
              { class: "settings-actions" },
              button(this.doc, { iconName: "pencil", variant: "icon", title: "编辑", onClick: () => this.openTaskDialog(this.model.openTask(task)) }),
              button(this.doc, { iconName: "trash", variant: "icon", className: "settings-danger-icon", title: "删除", onClick: () => this.askDeleteTask(task) }),
            ),
          ),
        )
      : [this.el("tr", {}, this.el("td", { class: "settings-empty", attrs: { colspan: "4" }, text: "暂无定时任务" }))];
    this.tasksBody.appendChild(this.table(["名称", "执行周期", "状态", "操作"], rows, "settings-tasks"));
  }

  askDeleteTask(task) {
    this.confirmDelete("确认删除", "确定要删除这个定时任务吗？此操作不可撤销。", async (handle) => {
      handle.close();
      await this.model.deleteTask(task.id);
    });
  }

  openTaskDialog(editor) {
    const doc = this.doc;
    const field = (label, control) => this.el("label", { class: "settings-field" }, this.el("span", { class: "settings-field-label", text: label }), control);
    const name = this.el("input", { class: "settings-input", value: editor.name, placeholder: "例如：每日天气预报", on: { input: () => (editor.name = name.value) } });
    const prompt = this.el("textarea", { class: "settings-input settings-textarea", value: editor.prompt, placeholder: "需要执行的操作信息", on: { input: () => (editor.prompt = prompt.value) } });
    const enabled = switchBox(doc, { checked: editor.enabled, onChange: (checked) => (editor.enabled = checked) });
    const schedule = this.el("div", { class: "settings-schedule" });
    const minuteSelect = (withUnit) =>
      selectBox(doc, {
        options: MINUTES.map((m) => ({ value: m, label: withUnit ? `${m}分` : m })),
        value: editor.minute,
        onChange: (value) => (editor.minute = value),
      });
    const hourSelect = () => selectBox(doc, { options: HOURS.map((hh) => ({ value: hh, label: hh })), value: editor.hour, onChange: (value) => (editor.hour = value) });
    const drawSchedule = () => {
      clear(schedule);
      switch (editor.mode) {
        case "hourly":
          schedule.append(field("分钟 (0-55)", minuteSelect(true)), this.el("p", { class: "settings-hint", text: "例如：选择“10分”表示每小时的第10分钟执行一次。" }));
          break;
        case "daily":
          schedule.append(field("小时 (0-23)", hourSelect()), field("分钟 (0-55)", minuteSelect(false)));
          break;
        case "weekly":
          schedule.append(
            field("重复日期", selectBox(doc, { options: WEEKDAYS.map((d) => ({ value: d.value, label: d.option })), value: editor.weekday, onChange: (value) => (editor.weekday = value) })),
            field("小时", hourSelect()),
            field("分钟", minuteSelect(false)),
          );
          break;
        default: {
          const cron = this.el("input", { class: "settings-input settings-mono", value: editor.cron, placeholder: "例如：0 9 * * * (每天早上9点)", on: { input: () => (editor.cron = cron.value) } });
          schedule.append(field("Cron 表达式 (分 时 日 月 周)", cron));
        }
      }
    };
    drawSchedule();
    const mode = selectBox(doc, {
      options: MODE_OPTIONS,
      value: editor.mode,
      onChange: (value) => {
        editor.mode = value;
        drawSchedule();
      },
    });
    const body = this.el(
      "div",
      { class: "settings-form" },
      field("任务名称", name),
      field("执行周期", mode),
      schedule,
      field("任务指令", prompt),
      this.el("div", { class: "settings-row" }, this.el("span", { class: "settings-field-label", text: "是否启用" }), enabled),
    );
    this.saveDialog({
      title: editor.id !== undefined && editor.id !== null ? "修改定时任务" : "新增定时任务",
      description: "设置任务名称、执行周期及任务指令。",
      body,
      className: "settings-task-dialog",
      save: () => this.model.saveTask(editor),
    });
  }

  buildSandbox() {
    const create = button(this.doc, { text: "新建策略", iconName: "plus", variant: "primary", onClick: () => this.openNewPolicyDialog() });
    this.sandboxBody = this.card("package", "安全沙箱 (ALPHA)", {
      name: "sandbox",
      hint: "为高风险工具启用 AppContainer 沙箱，仅允许访问指定路径。",
      actions: create,
    });
    this.renderSandbox();
  }

  renderSandbox() {
    const { policies, defaultPolicy } = this.model.state;
    const body = this.sandboxBody;
    clear(body);
    if (policies.length === 0) {
      body.appendChild(this.el("p", { class: "settings-empty", text: "目前还没有配置任何沙箱策略，可以点击右上角“新建策略”创建一个。" }));
    } else {
      if (defaultPolicy) {
        body.appendChild(this.el("p", { class: "settings-default-policy" }, "当前默认策略：", this.el("span", { class: "settings-mono", text: defaultPolicy })));
      }
      body.appendChild(this.el("div", { class: "settings-policy-grid" }, policies.map((policy) => this.policyCard(policy, defaultPolicy))));
    }
    this.renderEditPolicy();
  }

  policyCard(policy, defaultPolicy) {
    const doc = this.doc;
    const paths = Array.isArray(policy.fs_allow) ? policy.fs_allow : [];
    return this.el(
      "div",
      { class: "settings-policy", data: { policy: policy.name } },
      this.el("div", { class: "settings-policy-name" }, this.el("span", { text: policy.name }), policy.name === defaultPolicy ? this.badge("默认", "purple") : null),
      this.el("div", { class: "settings-hint", text: `网络：${policy.network_enabled ? "已开启" : "已关闭"}` }),
      this.el("div", { class: "settings-hint", text: `允许路径：${paths.length} 个` }),
      this.el(
        "div",
        { class: "settings-policy-buttons" },
        button(doc, { text: "编辑配置", onClick: () => this.openEditPolicyDialog(policy.name) }),
        button(doc, { text: "工具", onClick: () => this.openToolsDialog(policy.name) }),
        button(doc, { text: "删除", variant: "danger", onClick: () => this.askDeletePolicy(policy.name) }),
      ),
    );
  }

  openNewPolicyDialog() {
    const name = this.el("input", { class: "settings-input", placeholder: "例如：default-shell-sandbox" });
    this.saveDialog({
      title: "新建沙箱策略",
      description: "创建一个新的沙箱策略，用于限制高风险工具的文件访问范围。",
      body: this.el("label", { class: "settings-field" }, this.el("span", { class: "settings-field-label", text: "策略名称" }), name),
      save: () => this.model.createPolicy(name.value),
    });
  }

  openEditPolicyDialog(policyName) {
    const doc = this.doc;
    const edit = { name: policyName, networkBusy: false, removing: null };
    const network = switchBox(doc, {
      onChange: async (checked) => {
        edit.networkBusy = true;
        network.input.disabled = true;
        await this.model.setPolicyNetwork(policyName, checked);
        edit.networkBusy = false;
        network.input.disabled = false;
      },
    });
    const paths = this.el("div", { class: "settings-paths" });
    const path = this.el("input", { class: "settings-input settings-mono", placeholder: "请输入绝对路径，例如：C:\\Users\\User\\Documents" });
    const access = selectBox(doc, {
      options: [
        { value: "rw", label: "读写" },
        { value: "ro", label: "只读" },
      ],
      value: "rw",
    });
    const inherit = checkBox(doc, { checked: true, label: "继承" });
    const add = button(doc, {
      text: "添加",
      iconName: "plus",
      variant: "primary",
      onClick: async () => {
        this.setBusy(add, true, "添加中...");
        const added = await this.model.addPolicyPath(policyName, path.value, JSON.parse(access.value), inherit.input.checked);
        this.setBusy(add, false, "添加");
        if (added) {
          path.value = "";
          inherit.input.checked = true;
        }
      },
    });
    const body = this.el(
      "div",
      { class: "settings-form" },
      this.el("p", {}, "策略名称：", this.el("span", { class: "settings-mono", text: policyName })),
      this.row("网络访问", "开启后，沙箱中的工具可以访问外网。修改后会重启沙箱进程以应用新设置。", network),
      this.el("h3", { class: "settings-subtitle", text: "允许访问的路径列表" }),
      paths,
      this.el("h3", { class: "settings-subtitle", text: "新增允许访问路径" }),
      this.el("div", { class: "settings-add-path" }, path, access, inherit, add),
      this.el("p", { class: "settings-hint" }, "仅支持绝对路径。勾选", '"继承"', "时，路径下的子目录会一并授权；不勾选时，仅授权该目录本身。非法路径或无权限目录会在保存时提示错误。"),
    );
    const handle = this.dialog({
      title: `编辑沙箱策略：${policyName}`,
      description: "管理该策略的网络访问权限和允许访问的路径。",
      body,
      buttons: [button(doc, { text: "取消", onClick: () => handle.close() })],
      className: "settings-policy-dialog",
    });
    const close = handle.close;
    handle.close = () => {
      if (this.editPolicy === edit) this.editPolicy = null;
      close();
    };
    Object.assign(edit, { handle, network, paths });
    this.editPolicy = edit;
    this.renderEditPolicy();
  }

  // Shows the edited policy's current state in its dialog.
  renderEditPolicy() {
    const edit = this.editPolicy;
    if (!edit) return;
    const policy = this.model.state.policies.find((p) => p.name === edit.name);
    if (!policy) return;
    if (!edit.networkBusy) edit.network.input.checked = !!policy.network_enabled;
    const entries = Array.isArray(policy.fs_allow) ? policy.fs_allow : [];
    clear(edit.paths);
    if (entries.length === 0) {
      edit.paths.appendChild(this.el("p", { class: "settings-empty", text: "当前策略未配置任何允许访问路径，沙箱内的工具将无法访问本地文件系统。" }));
      return;
    }
    const rows = entries.map((entry) => {
      const remove = button(this.doc, {
        iconName: "trash",
        variant: "icon",
        className: "settings-danger-icon",
        title: "删除",
        onClick: async () => {
          this.setBusy(remove, true);
          await this.model.removePolicyPath(edit.name, entry.path);
          this.setBusy(remove, false);
        },
      });
      return this.el(
        "tr",
        {},
        this.el("td", { class: "settings-mono settings-wrap", text: entry.path }),
        this.el("td", { text: String(entry.access).toLowerCase() === "ro" ? "只读" : "读写" }),
        this.el("td", { text: entry.inherit === false ? "否" : "是" }),
        this.el("td", {}, remove),
      );
    });
    edit.paths.appendChild(this.table(["路径", "权限", "继承", "操作"], rows, "settings-path-table"));
  }

  async openToolsDialog(policyName) {
    const chosen = await this.model.policyTools(policyName);
    if (chosen === null || !this.mounted) return;
    const picked = new Set(chosen);
    const list = this.el("div", { class: "settings-tools" });
    const handle = this.saveDialog({
      title: `编辑工具：${policyName}`,
      description: "选择该沙箱策略中允许运行的工具。仅在此处勾选的工具才能在该沙箱中执行。",
      body: list,
      className: "settings-tools-dialog",
      save: () => this.model.savePolicyTools(policyName, [...picked]),
    });
    const close = handle.close;
    handle.close = () => {
      if (this.toolsDialog && this.toolsDialog.handle === handle) this.toolsDialog = null;
      close();
    };
    this.toolsDialog = { handle, list, picked };
    this.renderToolsDialog();
  }

  renderToolsDialog() {
    const tools = this.toolsDialog;
    if (!tools) return;
    clear(tools.list);
    const available = this.model.state.sandboxTools;
    if (available.length === 0) {
      tools.list.appendChild(this.el("p", { class: "settings-empty", text: "加载工具列表中..." }));
      return;
    }
    for (const tool of available) {
      tools.list.appendChild(
        checkBox(this.doc, {
          checked: tools.picked.has(tool),
          label: tool,
          onChange: (checked) => (checked ? tools.picked.add(tool) : tools.picked.delete(tool)),
        }),
      );
    }
  }

  askDeletePolicy(name) {
    this.confirmDelete("删除沙箱策略", "确定要删除该沙箱策略吗？此操作会尝试撤销相关 ACL 设置且不可撤销。", async (handle) => {
      await this.model.deletePolicy(name);
      handle.close();
    });
  }

  buildCollaboration() {
    const body = this.card("handshake", "协作模式 (ALPHA)", { name: "collaboration" });
    this.collabSwitch = switchBox(this.doc, {
      checked: this.model.state.collaboration.enabled,
      onChange: (checked) => this.model.setCollaborationEnabled(checked),
    });
    this.idleField = this.el("input", {
      type: "number",
      class: "settings-input settings-number",
      attrs: { min: "0", step: "100" },
      value: String(this.model.state.collaboration.idleThresholdMs),
      on: { change: () => this.model.setIdleThresholdText(this.idleField.value) },
    });
    body.append(
      this.row("启用", "Windows 交互类工具执行前，会优先等待用户空闲，避免与用户抢鼠标键盘。", this.collabSwitch),
      this.row("空闲阈值 (ms)", "当用户空闲时间达到该阈值后，才允许执行 Windows 点击/输入等交互动作。默认 1500。", this.idleField),
    );
  }

  renderCollaboration() {
    const { enabled, idleThresholdMs } = this.model.state.collaboration;
    this.collabSwitch.input.checked = enabled;
    this.idleField.value = String(idleThresholdMs);
  }
}
