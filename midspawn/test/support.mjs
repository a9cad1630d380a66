// Shared by the add-on's tests: loads the add-on named by MIDSPAWN_ADDON and
// runs children through it, collecting their callbacks in the order they
// came.

import { createRequire } from 'node:module';
import { readdirSync, readFileSync } from 'node:fs';

const require = createRequire(import.meta.url);

if (!process.env.MIDSPAWN_ADDON) {
  throw new Error('MIDSPAWN_ADDON must name the built midspawn.node');
}
export const addonPath = process.env.MIDSPAWN_ADDON;
export const addon = require(addonPath);

export function callbacksInto(events, onClose = () => {}) {
  return {
    onStdout: (buffer) => events.push({ kind: 'stdout', data: buffer }),
    onStderr: (buffer) => events.push({ kind: 'stderr', data: buffer }),
    onExit: (code) => events.push({ kind: 'exit', code }),
    onClose: (code) => {
      events.push({ kind: 'close', code });
      onClose(code);
    },
  };
}

// Starts a child; `done` settles at onClose with every event in order.
export function start(command, args, options = {}) {
  const events = [];
  let settle;
  const done = new Promise((resolve) => {
    settle = resolve;
  });
  const { pid } = addon.spawnMediumIL(command, args, options, callbacksInto(events, () => settle(summary(events))));
  return { pid, events, done };
}

export function run(command, args, options = {}) {
  return start(command, args, options).done;
}

export function summary(events) {
  const bytes = (kind) => Buffer.concat(events.filter((e) => e.kind === kind).map((e) => e.data));
  return {
    events,
    kinds: events.map((e) => e.kind),
    stdout: bytes('stdout').toString('latin1'),
    stderr: bytes('stderr').toString('latin1'),
    exit: events.find((e) => e.kind === 'exit')?.code,
    close: events.find((e) => e.kind === 'close')?.code,
  };
}

// The host's children, as the kernel lists them for its main thread (the
// thread that starts every child of the add-on).
export function hostChildren() {
  return readFileSync(`/proc/${process.pid}/task/${process.pid}/children`, 'utf8').trim();
}

export function openDescriptors() {
  return readdirSync('/proc/self/fd').sort();
}
