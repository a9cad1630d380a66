// The chat's end hold (domScroll.holdAtEnd) against a scroller whose layout
// the test drives: its content's height, the resizes a layout engine would
// report, and the animation frames. The view must reach the end whenever the
// layout comes and whatever element the content is in, until the user
// scrolls.

import { test } from "node:test";
import assert from "node:assert/strict";

import { domScroll } from "../../frontend/assets/main_view.js";
import { flush, makeDocument } from "./support.js";

// A scroller of 500 px whose scroll height is the sum of the heights the
// test gives the elements in it (data-h). Each frame runs the animation
// frame callbacks, then the layout: a ResizeObserver reports each observed
// element whose size changed since it last reported (the scroller's own
// box stays 500 px high), as a layout engine does.
function layoutWorld() {
  const { doc, win } = makeDocument("root");
  const frames = [];
  win.requestAnimationFrame = (callback) => frames.push(callback);
  const observers = new Set();
  const scroller = doc.createElement("div");
  const sizeOf = (node) => (node === scroller ? 500 : Array.from(node.querySelectorAll("[data-h]")).reduce((sum, item) => sum + Number(item.dataset.h), Number(node.dataset.h || 0)));
  win.ResizeObserver = class {
    constructor(callback) {
      this.callback = callback;
      this.sizes = new Map();
      observers.add(this);
    }
    observe(target) {
      this.sizes.set(target, undefined);
    }
    disconnect() {
      this.sizes.clear();
    }
  };
  doc.body.appendChild(scroller);
  let top = 0;
  Object.defineProperty(scroller, "clientHeight", { get: () => 500 });
  Object.defineProperty(scroller, "scrollHeight", {
    get: () => Math.max(500, Array.from(scroller.children).reduce((sum, node) => sum + sizeOf(node), 0)),
  });
  Object.defineProperty(scroller, "scrollTop", {
    get: () => top,
    set: (value) => {
      top = Math.max(0, Math.min(value, scroller.scrollHeight - 500));
    },
  });
  scroller.scrollTo = ({ top: to }) => {
    scroller.scrollTop = to;
  };
  const layout = () => {
    for (const observer of observers) {
      let changed = false;
      for (const [target, size] of observer.sizes) {
        const now = sizeOf(target);
        if (now !== size) {
          observer.sizes.set(target, now);
          changed = true;
        }
      }
      if (changed) observer.callback([]);
    }
  };
  return {
    doc,
    win,
    scroller,
    // An element of `h` px under `parent`.
    add(parent, h) {
      const node = doc.createElement("div");
      node.dataset.h = String(h);
      parent.appendChild(node);
      return node;
    },
    // A layout that changes a height without the element being changed in
    // the document (a font arriving, an item laid out as it comes into view).
    grow(node, h) {
      const before = top;
      node.dataset.h = String(Number(node.dataset.h) + h);
      top = before;
    },
    async runFrames(n) {
      for (let i = 0; i < n; ++i) {
        for (const callback of frames.splice(0)) callback();
        layout();
        await flush();
      }
    },
    atEnd: () => scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight <= 1,
  };
}

test("the end is held whenever the layout comes and whatever element holds the content, until the user scrolls", async () => {
  const cases = [
    {
      name: "the content comes after the hold began, into the list",
      run: async (w, list) => {
        for (let i = 0; i < 2000; ++i) w.add(list, 58);
        await flush();
      },
    },
    {
      name: "a layout that comes long after the height held for many frames",
      run: async (w, list) => {
        const item = w.add(list, 58);
        await flush();
        await w.runFrames(40);
        w.grow(item, 100000);
      },
    },
    {
      name: "the content put into a new element of the scroller",
      run: async (w) => {
        const other = w.doc.createElement("section");
        w.scroller.appendChild(other);
        for (let i = 0; i < 2000; ++i) w.add(other, 58);
        await flush();
        await w.runFrames(40);
        // Laid out later still.
        w.grow(other.lastChild, 5000);
      },
    },
    {
      name: "a scroll that is not the user's moves the view off the end",
      run: async (w, list) => {
        for (let i = 0; i < 50; ++i) w.add(list, 58);
        await flush();
        w.scroller.scrollTop = 0;
        w.scroller.dispatchEvent(new w.win.Event("scroll"));
      },
    },
  ];
  for (const c of cases) {
    const w = layoutWorld();
    const list = w.doc.createElement("div");
    w.scroller.appendChild(list);
    w.add(list, 100);
    const hold = domScroll.holdAtEnd(w.scroller);
    await c.run(w, list);
    await w.runFrames(3);
    assert.ok(hold.holding(), c.name);
    assert.ok(w.atEnd(), `${c.name}: ${w.scroller.scrollTop} of ${w.scroller.scrollHeight}`);

    // The user turns the wheel: what comes after leaves the view where it is.
    w.scroller.dispatchEvent(new w.win.Event("wheel"));
    assert.equal(hold.holding(), false, c.name);
    w.scroller.scrollTop -= 300;
    const top = w.scroller.scrollTop;
    w.add(list, 400);
    await flush();
    await w.runFrames(3);
    assert.equal(w.scroller.scrollTop, top, c.name);
  }
});

test("a key that scrolls ends the hold outside a text field, and release() ends it", async () => {
  for (const end of ["key", "key in a field", "release"]) {
    const w = layoutWorld();
    const list = w.doc.createElement("div");
    w.scroller.appendChild(list);
    w.add(list, 2000);
    const field = w.doc.createElement("textarea");
    w.doc.body.appendChild(field);
    const hold = domScroll.holdAtEnd(w.scroller);
    if (end === "release") hold.release();
    else (end === "key" ? w.doc.body : field).dispatchEvent(new w.win.KeyboardEvent("keydown", { key: "PageUp", bubbles: true }));
    assert.equal(hold.holding(), end === "key in a field", end);
  }
});
