// The floating capsule's behaviour without its view: the page state fed by
// the core's and the main page's events, submitting a quick question,
// stopping, and when the capsule collapses to its round button. No DOM here;
// timers come from the injected clock.

import { Store } from "./store.js";
import { errorText } from "./shared.js";

export const COLLAPSE_MS = 5000;
export const RUNNING_FALLBACK = "Zemra JUVO-GUI 工作中...";

// The first line of the running sub-step's title, with the full title, or
// null when no sub-step runs.
export function runningLine(subSteps) {
  const step = (subSteps || []).find((item) => item && item.status === "running");
  if (!step) return null;
  const title = String(step.title ?? "");
  return { line: title.split(/\r?\n/)[0], full: title };
}

// A spring (mass 1) from 0 to 1, sampled: [{t (0..1 of duration), value}].
export function springSamples({ stiffness = 400, damping = 30, duration = 400, samples = 24 } = {}) {
  const omega = Math.sqrt(stiffness);
  const zeta = damping / (2 * omega);
  const seconds = duration / 1000;
  const at = (t) => {
    if (zeta < 1) {
      const omegaD = omega * Math.sqrt(1 - zeta * zeta);
      return 1 - Math.exp(-zeta * omega * t) * (Math.cos(omegaD * t) + ((zeta * omega) / omegaD) * Math.sin(omegaD * t));
    }
    return 1 - Math.exp(-omega * t) * (1 + omega * t);
  };
  const points = [];
  for (let i = 0; i <= samples; i += 1) {
    const t = i / samples;
    points.push({ t, value: i === samples ? 1 : at(t * seconds) });
  }
  return points;
}

export class FloatingApp {
  constructor({ bridge, clock, log = console }) {
    this.bridge = bridge;
    this.clock = clock;
    this.log = log;
    this.root = new Store({ isTaskRunning: true, currentTask: undefined, taskSubSteps: undefined, currentSessionId: undefined, floatingMode: undefined });
    this.capsule = new Store({ expanded: true, hovered: false, inputText: "", focused: false, stopping: false });
    this.collapseTimer = null;
    this.collapseKey = null;
    this.unlisteners = [];
    this.root.subscribe((state, previous) => {
      if (!state.isTaskRunning && previous.isTaskRunning && this.capsule.get().stopping) this.capsule.set({ stopping: false });
      this.reviewCollapse();
    });
    this.capsule.subscribe(() => this.reviewCollapse());
    this.reviewCollapse();
  }

  inputAllowed() {
    return this.root.get().floatingMode !== "cli";
  }

  async start() {
    const handlers = {
      "floating:substep_update": (payload) => this.onSubstep(payload || {}),
      "floating:update": (payload) => this.onUpdate(payload || {}),
      "floating:mode": (payload) => this.root.set({ floatingMode: payload ? payload.mode : undefined }),
    };
    await Promise.all(
      Object.entries(handlers).map(async ([event, handler]) => {
        try {
          this.unlisteners.push(await this.bridge.listen(event, (message) => handler(message.payload)));
        } catch (error) {
          this.log.warn(`监听 ${event} 失败:`, errorText(error));
        }
      }),
    );
  }

  stop() {
    for (const unlisten of this.unlisteners.splice(0)) unlisten();
    this.cancelCollapse();
  }

  onSubstep(payload) {
    const step = { id: payload.id, title: payload.title, status: payload.status };
    const patch = { isTaskRunning: true, taskSubSteps: [step] };
    if (payload.session_id) patch.currentSessionId = payload.session_id;
    this.root.set(patch);
  }

  onUpdate(payload) {
    const patch = { isTaskRunning: Boolean(payload.isTaskRunning), currentTask: payload.currentTask ?? undefined };
    if (Array.isArray(payload.taskSubSteps)) patch.taskSubSteps = payload.taskSubSteps;
    if (payload.sessionId) patch.currentSessionId = payload.sessionId;
    this.root.set(patch);
  }

  setInputText(text) {
    this.capsule.set({ inputText: text });
  }

  setHovered(hovered) {
    this.capsule.set({ hovered });
  }

  setFocused(focused) {
    if (this.capsule.get().focused === focused) return;
    this.capsule.set({ focused });
    this.bridge.emit("floating:input_active", { active: focused }).catch((error) => this.log.warn("floating:input_active 发送失败:", errorText(error)));
  }

  // The round button's click; the collapse timer starts afresh.
  expand() {
    this.collapseKey = null;
    this.capsule.set({ expanded: true });
    this.reviewCollapse();
  }

  // Hands the input's trimmed text to the main page as a new task.
  submit() {
    if (!this.inputAllowed()) return;
    const command = this.capsule.get().inputText.trim();
    if (command === "") return;
    this.root.set({ isTaskRunning: true, taskSubSteps: [{ id: "user_command", title: command, status: "running" }] });
    const payload = { command };
    const sessionId = this.root.get().currentSessionId;
    if (sessionId) payload.sessionId = sessionId;
    this.bridge.emit("floating:execute_command", payload).catch((error) => this.log.warn("floating:execute_command 发送失败:", errorText(error)));
    this.capsule.set({ inputText: "" });
  }

  async stopTask() {
    if (this.capsule.get().stopping) return;
    this.capsule.set({ stopping: true });
    const sessionId = this.root.get().currentSessionId;
    try {
      if (sessionId) await this.bridge.invoke("stop_current_task", { sessionId });
      else await this.bridge.invoke("stop_current_task");
    } catch (error) {
      this.log.error("停止任务失败:", errorText(error));
      return;
    }
    if (this.inputAllowed()) this.root.set({ isTaskRunning: false, taskSubSteps: [] });
  }

  // The capsule stays expanded while a task runs or the input holds text; it
  // collapses 5000 ms after it is idle, not hovered, not focused and empty.
  reviewCollapse() {
    const root = this.root.get();
    const capsule = this.capsule.get();
    const hasText = capsule.inputText !== "";
    if ((root.isTaskRunning || hasText) && !capsule.expanded) {
      this.capsule.set({ expanded: true });
      return;
    }
    const key = `${root.isTaskRunning}|${capsule.hovered}|${capsule.focused}|${hasText}`;
    if (key === this.collapseKey) return;
    this.collapseKey = key;
    this.cancelCollapse();
    if (!root.isTaskRunning && !capsule.hovered && !capsule.focused && !hasText) {
      this.collapseTimer = this.clock.setTimeout(() => {
        this.collapseTimer = null;
        this.capsule.set({ expanded: false });
      }, COLLAPSE_MS);
    }
  }

  cancelCollapse() {
    if (this.collapseTimer !== null) this.clock.clearTimeout(this.collapseTimer);
    this.collapseTimer = null;
  }
}
