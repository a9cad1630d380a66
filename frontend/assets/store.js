// Observable state for the pages. No DOM here.
//
// `Store` holds one state object; `set` replaces it with a new object (the
// old one is never changed), and every subscriber is called with the new and
// the previous state, so a view compares the parts it shows and redraws only
// those.
//
// `SessionStore` holds the chat's view state of each session, keyed by
// session id; every change replaces that session's record as a whole.

import { firstChars, newId, formatTime } from "./shared.js";

export class Store {
  constructor(initial) {
    this.state = initial;
    this.subscribers = new Set();
  }

  get() {
    return this.state;
  }

  // `patch` is an object merged into the state, or a function of the state
  // returning such an object.
  set(patch) {
    const previous = this.state;
    const changes = typeof patch === "function" ? patch(previous) : patch;
    if (!changes) return;
    let changed = false;
    for (const key of Object.keys(changes)) {
      if (!Object.is(previous[key], changes[key])) changed = true;
    }
    if (!changed) return;
    this.state = { ...previous, ...changes };
    for (const subscriber of Array.from(this.subscribers)) subscriber(this.state, previous);
  }

  // Calls `subscriber(state, previous)` after every change; returns the
  // function that ends the subscription.
  subscribe(subscriber) {
    this.subscribers.add(subscriber);
    return () => this.subscribers.delete(subscriber);
  }
}

export function defaultSessionView() {
  return {
    messages: [],
    executingStatus: "idle",
    streamingContent: "",
    streamingRole: "assistant_thought",
    confirmRequest: null,
  };
}

const FINAL_MATCH_PREFIX = 50;

// Whether a final answer replaces the thought before it: with both trimmed,
// either begins with the other's first 50 characters, or they are equal.
export function finalRepeatsThought(thought, final) {
  const a = String(thought).trim();
  const b = String(final).trim();
  return a === b || a.startsWith(firstChars(b, FINAL_MATCH_PREFIX)) || b.startsWith(firstChars(a, FINAL_MATCH_PREFIX));
}

export class SessionStore {
  // `clock` gives the time for the ids and times of streamed messages.
  constructor(clock) {
    this.clock = clock;
    this.sessions = new Map();
    this.subscribers = new Set();
  }

  // The session's record (its defaults when it has none yet).
  get(sessionId) {
    return this.sessions.get(sessionId) || defaultSessionView();
  }

  // Calls `subscriber(sessionId, record, previous)` after every change.
  subscribe(subscriber) {
    this.subscribers.add(subscriber);
    return () => this.subscribers.delete(subscriber);
  }

  update(sessionId, change) {
    if (sessionId === undefined || sessionId === null) return;
    const previous = this.get(sessionId);
    const patch = typeof change === "function" ? change(previous) : change;
    if (!patch) return;
    const record = { ...previous, ...patch };
    const sessions = new Map(this.sessions);
    sessions.set(sessionId, record);
    this.sessions = sessions;
    for (const subscriber of Array.from(this.subscribers)) subscriber(sessionId, record, previous);
  }

  addMessage(sessionId, message) {
    this.update(sessionId, (record) => {
      let messages = record.messages;
      const last = messages[messages.length - 1];
      if (message.role === "assistant_final" && last && last.role === "assistant_thought" && finalRepeatsThought(last.content, message.content)) {
        messages = messages.slice(0, -1);
      }
      return { messages: [...messages, message] };
    });
  }

  setMessages(sessionId, messages) {
    this.update(sessionId, { messages: messages.slice() });
  }

  appendStreamingContent(sessionId, text, role) {
    this.update(sessionId, (record) => ({ streamingContent: record.streamingContent + text, streamingRole: role }));
  }

  finalizeStream(sessionId) {
    this.update(sessionId, (record) => {
      const patch = { streamingContent: "" };
      if (record.streamingContent.trim() !== "") {
        const now = this.clock.now();
        patch.messages = [
          ...record.messages,
          { id: newId(this.clock), role: record.streamingRole, content: record.streamingContent, timestamp: formatTime(now) },
        ];
      }
      return patch;
    });
  }

  setConfirmRequest(sessionId, request) {
    this.update(sessionId, { confirmRequest: request || null });
  }

  setExecuting(sessionId, status) {
    this.update(sessionId, { executingStatus: status });
  }

  updateSession(sessionId, partial) {
    this.update(sessionId, { ...partial });
  }
}
