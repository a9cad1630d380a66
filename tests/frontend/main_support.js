// A main page mounted in a fresh document against the mocked bridge.

import { mountMain } from "../../frontend/assets/main_view.js";
import { FakeClock, MockBridge, RecordingConsole, flush, makeDocument } from "./support.js";

// Scroll sizes the test sets; records the scrolls to the end and the holds
// at the end (each {held, messagesAtStart}; the test ends one as the user
// would with `userLeaves()`).
export class ScrollSeam {
  constructor() {
    this.metrics = { scrollTop: 0, clientHeight: 500, scrollHeight: 500 };
    this.scrolls = 0;
    this.holds = [];
  }
  measure() {
    return { ...this.metrics };
  }
  scrollToEnd() {
    this.scrolls += 1;
    this.metrics.scrollTop = Math.max(0, this.metrics.scrollHeight - this.metrics.clientHeight);
  }
  holdAtEnd(scroller) {
    // The messages already drawn when the hold began.
    const hold = { held: true, messagesAtStart: scroller.querySelectorAll(".msg").length };
    this.holds.push(hold);
    this.metrics.scrollTop = Math.max(0, this.metrics.scrollHeight - this.metrics.clientHeight);
    return { holding: () => hold.held, release: () => (hold.held = false) };
  }
  userLeaves() {
    for (const hold of this.holds) hold.held = false;
  }
  contentHeight() {
    return 40;
  }
}

// `answers`: {command: script} for MockBridge.answer. A current session "s1"
// unless answers say otherwise.
export async function openMain(answers = {}) {
  const { doc, win, mount, dom } = makeDocument("root");
  const bridge = new MockBridge();
  bridge.answer("create_new_session", "s1").answer("get_current_messages", []).answer("get_sandbox_policies", { policies: [] });
  for (const [name, script] of Object.entries(answers)) bridge.answer(name, script);
  const clock = new FakeClock();
  const log = new RecordingConsole();
  const scroll = new ScrollSeam();
  const page = mountMain(mount, { bridge, clock, log, scroll });
  await flush();
  const $ = (selector) => doc.querySelector(selector);
  const $$ = (selector) => Array.from(doc.querySelectorAll(selector));
  return { doc, win, dom, mount, bridge, clock, log, scroll, page, app: page.app, $, $$ };
}

export function buttonByText(doc, text, scope) {
  return Array.from((scope || doc).querySelectorAll("button")).find((item) => item.textContent.trim() === text);
}

export { flush };
