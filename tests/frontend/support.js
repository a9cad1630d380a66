// What the page tests share: a mocked page bridge that records invokes,
// emits and window operations, answers invokes from a script and fires
// events; a clock whose timers run only when a test advances it; a console
// that records what the pages write; and fresh jsdom documents.

import { JSDOM } from "jsdom";

export class MockBridge {
  constructor() {
    this.invokes = [];
    this.emits = [];
    this.windowOps = [];
    this.scripts = new Map();
    this.listeners = new Map();
    this.currentWindow = {
      setSize: (width, height) => this.windowOp("set_size", { width, height }),
      startDragging: () => this.windowOp("start_dragging", {}),
      show: () => this.windowOp("show", {}),
      hide: () => this.windowOp("hide", {}),
    };
    this.failWindowOps = false;
  }

  // How `name` answers: a function of (args, call number from 1) that
  // returns the value (or a promise of it) or throws the error text; or a
  // plain value. Unscripted commands answer null.
  answer(name, script) {
    this.scripts.set(name, script);
    return this;
  }

  async invoke(name, args) {
    const call = { name, args };
    this.invokes.push(call);
    const script = this.scripts.get(name);
    const count = this.invokes.filter((item) => item.name === name).length;
    if (typeof script === "function") return script(args, count);
    return script === undefined ? null : structuredClone(script);
  }

  // The invokes of `name`, as their argument objects.
  calls(name) {
    return this.invokes.filter((call) => call.name === name).map((call) => call.args);
  }

  async listen(event, callback) {
    if (!this.listeners.has(event)) this.listeners.set(event, new Set());
    const entry = (message) => callback(message);
    this.listeners.get(event).add(entry);
    return () => this.listeners.get(event).delete(entry);
  }

  listenerCount(event) {
    return this.listeners.has(event) ? this.listeners.get(event).size : 0;
  }

  // Emits go to every listener, the emitting page's included, as the shell
  // delivers them.
  async emit(event, payload = null) {
    this.emits.push({ event, payload });
    this.fire(event, payload);
  }

  emitted(event) {
    return this.emits.filter((item) => item.event === event).map((item) => item.payload);
  }

  // Delivers `event` to the listeners, as the core does.
  fire(event, payload) {
    for (const callback of Array.from(this.listeners.get(event) || [])) callback({ event, payload: structuredClone(payload) });
  }

  async windowOp(op, args) {
    this.windowOps.push({ op, ...args });
    if (this.failWindowOps) throw "window gone";
    return null;
  }
}

// A promise with its resolve and reject, for answers a test releases later.
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject };
}

export class FakeClock {
  constructor(start = Date.UTC(2026, 0, 2, 3, 4, 5)) {
    this.time = start;
    this.timers = new Map();
    this.nextHandle = 1;
  }

  now() {
    return this.time;
  }

  setTimeout(callback, ms) {
    const handle = this.nextHandle++;
    this.timers.set(handle, { at: this.time + Math.max(0, ms || 0), callback });
    return handle;
  }

  clearTimeout(handle) {
    this.timers.delete(handle);
  }

  pending() {
    return this.timers.size;
  }

  // Moves the time on by `ms`, running every timer that falls due in order
  // and letting promise callbacks settle after each.
  async advance(ms) {
    const end = this.time + ms;
    for (;;) {
      let next = null;
      for (const [handle, timer] of this.timers) {
        if (timer.at <= end && (next === null || timer.at < next[1].at)) next = [handle, timer];
      }
      if (!next) break;
      this.timers.delete(next[0]);
      this.time = next[1].at;
      next[1].callback();
      await flush();
    }
    this.time = end;
    await flush();
  }
}

// Lets every pending promise callback (and what they start) run.
export async function flush() {
  for (let i = 0; i < 20; i += 1) await new Promise((resolve) => setImmediate(resolve));
}

export class RecordingConsole {
  constructor() {
    this.lines = [];
  }
  record(level, args) {
    this.lines.push({ level, text: args.map((arg) => (typeof arg === "string" ? arg : JSON.stringify(arg))).join(" ") });
  }
  info(...args) {
    this.record("info", args);
  }
  log(...args) {
    this.record("info", args);
  }
  warn(...args) {
    this.record("warn", args);
  }
  error(...args) {
    this.record("error", args);
  }
  // Whether a line of `level` (any level when absent) contains `text`.
  has(text, level) {
    return this.lines.some((line) => line.text.includes(text) && (!level || line.level === level));
  }
}

// A fresh document with one mount element.
export function makeDocument(mountId = "root") {
  const dom = new JSDOM(`<!doctype html><html><body><div id="${mountId}"></div></body></html>`, { pretendToBeVisual: true });
  return { dom, doc: dom.window.document, win: dom.window, mount: dom.window.document.getElementById(mountId) };
}

// The text a user sees in `node` (hidden elements left out), blanks squeezed.
export function seen(node) {
  const parts = [];
  const walk = (item) => {
    if (item.nodeType === 3) parts.push(item.nodeValue);
    else if (item.nodeType === 1 && !item.hidden) for (const child of item.childNodes) walk(child);
  };
  if (node) walk(node);
  return parts.join(" ").replace(/\s+/g, " ").trim();
}

// Dispatches a key press on `target`; whether it was let through (not
// prevented).
export function press(win, target, key, options = {}) {
  const event = new win.KeyboardEvent("keydown", { key, bubbles: true, cancelable: true, ...options });
  return target.dispatchEvent(event);
}

export function click(win, target, options = {}) {
  target.dispatchEvent(new win.MouseEvent("click", { bubbles: true, cancelable: true, button: 0, ...options }));
}

// Sets a text field's value as typing does.
export function type(win, field, value) {
  field.value = value;
  field.dispatchEvent(new win.Event("input", { bubbles: true }));
}
