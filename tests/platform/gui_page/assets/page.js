import { invoke, listen, emit, currentWindow } from "/assets/bridge.js";

window.received = [];
window.probe = { invoke, listen, emit, currentWindow };
listen("test:event", (e) => window.received.push(e.payload));
window.clicks = 0;
document.addEventListener("mousedown", () => window.clicks++);
// Stream events are counted, with each sender's order checked.
window.streamed = 0;
window.streamOrderKept = true;
const nextOfSender = new Map();
listen("agent:message_stream", (e) => {
  const expected = nextOfSender.get(e.payload.t) || 0;
  if (e.payload.i !== expected) window.streamOrderKept = false;
  nextOfSender.set(e.payload.t, expected + 1);
  window.streamed++;
});
