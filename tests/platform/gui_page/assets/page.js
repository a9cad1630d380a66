import { invoke, listen, emit, currentWindow } from "/assets/bridge.js";

window.received = [];
window.probe = { invoke, listen, emit, currentWindow };
listen("test:event", (e) => window.received.push(e.payload));
window.clicks = 0;
document.addEventListener("mousedown", () => window.clicks++);
