// The add-on's argument checks: a wrong argument throws and starts nothing.

import { test } from 'node:test';
import assert from 'node:assert/strict';

import { addon, hostChildren, openDescriptors } from './support.mjs';

const noop = () => {};
const callbacks = () => ({ onExit: noop, onStdout: noop, onStderr: noop, onClose: noop });
const valid = () => ['sh', ['-c', 'exit 0'], {}, callbacks()];

function withArgument(index, value) {
  const args = valid();
  args[index] = value;
  return args;
}

function withCallback(name, value) {
  const set = callbacks();
  if (value === undefined) delete set[name];
  else set[name] = value;
  return withArgument(3, set);
}

const cases = [
  ['three arguments', valid().slice(0, 3), 'Expected 4 arguments: command, args, options, callbacks'],
  ['no arguments', [], 'Expected 4 arguments: command, args, options, callbacks'],
  ['a number as command', withArgument(0, 42), 'Expected string argument: command'],
  ['a string as args', withArgument(1, '-c'), 'Expected array of strings: args'],
  ['a number among args', withArgument(1, ['-c', 1]), 'Expected array of strings: args'],
  ['a hole among args', withArgument(1, ['-c', , 'x']), 'Expected array of strings: args'],
  ['null as options', withArgument(2, null), 'Expected object argument: options'],
  ['a string as options', withArgument(2, 'x'), 'Expected object argument: options'],
  ['a number as cwd', withArgument(2, { cwd: 5 }), 'Expected string: options.cwd'],
  ['a string as env', withArgument(2, { env: 'A=1' }), 'Expected object: options.env'],
  ['null as callbacks', withArgument(3, null), 'Expected object argument: callbacks'],
  ['no onExit', withCallback('onExit', undefined), 'Expected function: callbacks.onExit'],
  ['a number as onStdout', withCallback('onStdout', 1), 'Expected function: callbacks.onStdout'],
  ['a string as onStderr', withCallback('onStderr', 'f'), 'Expected function: callbacks.onStderr'],
  ['no onClose', withCallback('onClose', undefined), 'Expected function: callbacks.onClose'],
  ['a NUL in command', withArgument(0, 'sh\0x'), 'Expected a string without NUL characters: command'],
  ['a NUL in an argument', withArgument(1, ['-c', 'exit 0\0; touch x']), 'Expected a string without NUL characters: args[1]'],
  ['a NUL in cwd', withArgument(2, { cwd: '/tmp\0/x' }), 'Expected a string without NUL characters: options.cwd'],
  ['a NUL in an env value', withArgument(2, { env: { A: '1\0B=2' } }), 'Expected a string without NUL characters: options.env.A'],
  ['a NUL in an env name', withArgument(2, { env: { 'A\0B': '1' } }), 'Expected a string without NUL characters: options.env'],
];

for (const [name, args, message] of cases) {
  test(`${name} throws a TypeError and starts nothing`, () => {
    const before = hostChildren();
    assert.throws(() => addon.spawnMediumIL(...args), { name: 'TypeError', message });
    assert.equal(hostChildren(), before);
  });
}

test('an error thrown by a getter of the arguments comes through and starts nothing', () => {
  const before = hostChildren();
  const options = {
    get cwd() {
      throw new RangeError('no cwd today');
    },
  };
  assert.throws(() => addon.spawnMediumIL('sh', ['-c', 'exit 0'], options, callbacks()), {
    name: 'RangeError',
    message: 'no cwd today',
  });
  assert.equal(hostChildren(), before);
});

test('a working directory that does not exist throws the creation error and leaves no descriptor open', () => {
  const before = openDescriptors();
  assert.throws(
    () => addon.spawnMediumIL('sh', ['-c', 'exit 0'], { cwd: '/nonexistent/midspawn-test' }, callbacks()),
    { name: 'Error', message: 'posix_spawn failed (error 2)' },
  );
  assert.deepEqual(openDescriptors(), before);
});
