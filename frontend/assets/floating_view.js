// The floating capsule's view: the running step or the quick-question input,
// the stop and send buttons, the round button it collapses to, the window
// fitted to the content and dragging.

import { FloatingApp, RUNNING_FALLBACK, runningLine, springSamples } from "./floating_logic.js";
import { clear, h, icon } from "./shared.js";

// How the view learns its size changes and reads its size; tests replace it,
// since jsdom has no layout and no ResizeObserver.
export const domSizer = {
  observe(element, onChange) {
    const View = element.ownerDocument.defaultView;
    if (!View.ResizeObserver) return () => {};
    const observer = new View.ResizeObserver(() => onChange());
    observer.observe(element);
    return () => observer.disconnect();
  },
  measure: (element) => ({ width: element.scrollWidth, height: element.scrollHeight }),
};

// The capsule's entrance: from 90 % scale, transparent and blurred, on the
// spring; the round button's from 80 % scale. None without a compositing
// manager, where the window is cut to what the page paints.
function animateIn(node, fromScale, blur) {
  if (typeof node.animate !== "function" || node.ownerDocument.documentElement.dataset.compositing === "off") return;
  const frames = springSamples().map(({ t, value }) => {
    const frame = { offset: t, transform: `scale(${fromScale + (1 - fromScale) * value})`, opacity: Math.min(1, Math.max(0, value)) };
    if (blur) frame.filter = `blur(${Math.max(0, blur * (1 - value))}px)`;
    return frame;
  });
  node.animate(frames, { duration: 400, easing: "linear" });
}

// Mounts the floating page into `root`. context: {bridge, clock, log, sizer}.
// Returns {app, unmount()}; the app is started.
export function mountFloating(root, { bridge, clock, log = console, sizer = domSizer } = {}) {
  const doc = root.ownerDocument;
  const app = new FloatingApp({ bridge, clock, log });
  const cleanups = [];
  const on = (target, event, handler) => {
    target.addEventListener(event, handler);
    cleanups.push(() => target.removeEventListener(event, handler));
  };
  const stopPress = (node) => on(node, "mousedown", (event) => event.stopPropagation());

  const fit = h(doc, "div", { class: "floating-fit", attrs: { "data-drag-region": "" } });
  root.appendChild(fit);

  // The running line.
  const stepText = h(doc, "span", { class: "step-text" });
  const runningMiddle = h(doc, "div", { class: "capsule-middle running" }, h(doc, "span", { class: "dot pulse" }), stepText);
  const stopButton = h(doc, "button", { type: "button", class: "capsule-button stop-button", title: "停止任务" });
  on(stopButton, "click", () => app.stopTask());
  stopPress(stopButton);

  // The idle input.
  const input = h(doc, "input", { type: "text", class: "capsule-input", placeholder: "Ask Zemra JUVO...", attrs: { autocomplete: "off" } });
  const sendButton = h(doc, "button", { type: "button", class: "capsule-button send-button", title: "发送" }, icon(doc, "send"));
  on(input, "input", () => app.setInputText(input.value));
  on(input, "keydown", (event) => {
    if (event.key === "Enter" && !event.isComposing) {
      event.preventDefault();
      app.submit();
    }
  });
  on(input, "focus", () => app.setFocused(true));
  on(input, "blur", () => app.setFocused(false));
  on(sendButton, "click", () => app.submit());
  stopPress(input);
  stopPress(sendButton);

  const left = h(doc, "span", { class: "capsule-left" });
  const middle = h(doc, "div", { class: "capsule-middle-slot" });
  const right = h(doc, "span", { class: "capsule-right" });
  const capsule = h(doc, "div", { class: "capsule" }, left, middle, right);
  const roundButton = h(doc, "button", { type: "button", class: "round-button", title: "展开 Pelquarion" }, icon(doc, "sparkles"));
  on(roundButton, "click", () => app.expand());
  stopPress(roundButton);

  on(fit, "mouseenter", () => app.setHovered(true));
  on(fit, "mouseleave", () => app.setHovered(false));

  // A primary press anywhere else drags the window.
  on(doc, "mousedown", (event) => {
    if (event.button !== 0) return;
    event.preventDefault();
    event.stopPropagation();
    bridge.currentWindow.startDragging().catch(() => {});
  });

  let shown = { mode: null, line: null, expanded: null };

  function render() {
    const state = app.root.get();
    const cap = app.capsule.get();
    if (input.value !== cap.inputText) input.value = cap.inputText;
    sendButton.disabled = cap.inputText.trim() === "";
    capsule.classList.toggle("hovered", cap.hovered);
    capsule.classList.toggle("focused", cap.focused);

    if (cap.expanded !== shown.expanded) {
      clear(fit);
      fit.appendChild(cap.expanded ? capsule : roundButton);
      animateIn(cap.expanded ? capsule : roundButton, cap.expanded ? 0.9 : 0.8, cap.expanded ? 4 : 0);
      shown.expanded = cap.expanded;
    }

    // While stopping, the running face stays until the task is reported idle.
    const mode = state.isTaskRunning || cap.stopping ? "running" : app.inputAllowed() ? "input" : "empty";
    capsule.className = `capsule ${mode}${cap.hovered ? " hovered" : ""}${cap.focused ? " focused" : ""}`;
    if (mode !== shown.mode) {
      clear(left);
      clear(middle);
      clear(right);
      if (mode === "running") {
        left.appendChild(icon(doc, "loader-circle", "spin running-icon"));
        middle.appendChild(runningMiddle);
        right.appendChild(stopButton);
      } else {
        left.appendChild(h(doc, "span", { class: "bot-badge" }, icon(doc, "bot")));
        if (mode === "input") {
          middle.appendChild(input);
          right.appendChild(sendButton);
        }
      }
      shown.mode = mode;
      shown.line = null;
    }
    if (mode === "running") {
      const step = runningLine(state.taskSubSteps);
      const line = step ? step.line : RUNNING_FALLBACK;
      if (line !== shown.line) {
        stepText.textContent = line;
        stepText.title = step ? step.full : "";
        if (typeof stepText.animate === "function") {
          stepText.animate([{ opacity: 0, transform: "translateY(4px)" }, { opacity: 1, transform: "translateY(0)" }], { duration: 200, easing: "ease-out" });
        }
        shown.line = line;
      }
      clear(stopButton);
      stopButton.disabled = cap.stopping;
      stopButton.appendChild(cap.stopping ? icon(doc, "loader-circle", "spin") : icon(doc, "circle-stop"));
    }
    resize();
  }

  let lastSize = null;
  function resize() {
    const size = sizer.measure(fit);
    const width = Math.max(1, Math.round(size.width || 0));
    const height = Math.max(1, Math.round(size.height || 0));
    if (lastSize && lastSize.width === width && lastSize.height === height) return;
    lastSize = { width, height };
    bridge.currentWindow.setSize(width, height).catch(() => {});
  }

  cleanups.push(app.root.subscribe(render), app.capsule.subscribe(render), sizer.observe(fit, resize));
  render();
  app.start();

  return {
    app,
    unmount() {
      app.stop();
      for (const cleanup of cleanups.splice(0)) cleanup();
      fit.remove();
    },
  };
}
