// The page side of the window shell: named requests to the program, events
// between the program and every page, and the operations of the page's own
// window. Requests travel over the shell's "juvo" message handler; each answer
// is the JSON text of {ok, value} or {ok, error}, parsed here so that objects
// keep their members in the order the program wrote them, and a failed
// request rejects its promise with the error text as a string. Events the shell delivers before any listener
// exists are lost only if no page script listens by the time the document has
// loaded: the shell holds them until this bridge reports ready.

const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.juvo;

async function request(message) {
  if (!handler) throw "page bridge not available";
  const text = await handler.postMessage(message);
  let answer;
  try {
    answer = JSON.parse(text);
  } catch {
    throw "request failed";
  }
  if (answer && answer.ok) return answer.value;
  throw answer && typeof answer.error === "string" ? answer.error : "request failed";
}

const listeners = new Map();
let nextListenerId = 1;

function dispatch(message) {
  const byId = listeners.get(message.event);
  if (!byId) return;
  for (const callback of Array.from(byId.values())) {
    try {
      callback({ event: message.event, payload: message.payload });
    } catch (error) {
      console.error(error);
    }
  }
}

// Called by the shell with a JSON array text of {event, payload} messages,
// oldest first.
function deliver(batch) {
  for (const message of JSON.parse(batch)) dispatch(message);
  return true;
}

Object.defineProperty(window, "__juvoBridge", { value: Object.freeze({ deliver }), writable: false });

export function invoke(name, args = {}) {
  return request({ kind: "invoke", name, args });
}

// Calls `callback({event, payload})` for every `event`; resolves to a
// function that stops listening.
export async function listen(event, callback) {
  const id = nextListenerId++;
  if (!listeners.has(event)) listeners.set(event, new Map());
  listeners.get(event).set(id, callback);
  await request({ kind: "listen", event });
  return () => unlisten(event, id);
}

export async function unlisten(event, id) {
  const byId = listeners.get(event);
  if (byId) byId.delete(id);
  await request({ kind: "unlisten", event });
}

export function emit(event, payload = null) {
  return request({ kind: "emit", event, payload });
}

function windowOp(op, args = {}) {
  return request({ kind: "window", op, args });
}

// The operations of this page's own window.
export const currentWindow = Object.freeze({
  setSize: (width, height) => windowOp("set_size", { width, height }),
  startDragging: () => windowOp("start_dragging"),
  show: () => windowOp("show"),
  hide: () => windowOp("hide"),
  setSkipTaskbar: (skip) => windowOp("set_skip_taskbar", { skip }),
  setFocus: () => windowOp("set_focus"),
  destroy: () => windowOp("destroy"),
});

function ready() {
  request({ kind: "ready" }).catch(() => {});
}
if (document.readyState === "loading") {
  document.addEventListener("DOMContentLoaded", ready, { once: true });
} else {
  ready();
}
