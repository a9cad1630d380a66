// isElevated and killProcess.

import { test } from 'node:test';
import assert from 'node:assert/strict';

import { addon, run, start } from './support.mjs';

test('isElevated says whether the host runs as root', () => {
  assert.equal(addon.isElevated(), process.geteuid() === 0);
});

test('killProcess without a number throws a TypeError', () => {
  for (const args of [['1'], [], [null], [{}]]) {
    assert.throws(() => addon.killProcess(...args), {
      name: 'TypeError',
      message: 'Expected number argument: pid',
    });
  }
});

test('killProcess of a running child ends it: true, then onExit(1) and onClose(1)', async () => {
  const child = start('sleep', ['30']);
  assert.equal(addon.killProcess(child.pid), true);
  const result = await child.done;
  assert.deepEqual(result.kinds, ['exit', 'close']);
  assert.equal(result.exit, 1);
  assert.equal(result.close, 1);
});

// 0 would be the host's own process group, and 4294967295 (-1 as a process
// id) every process the host may signal: the host must survive both.
test('killProcess of an ended child, of 0 and of 4294967295 answers false', async () => {
  const child = start('sh', ['-c', 'exit 0']);
  await child.done;
  assert.equal(addon.killProcess(child.pid), false);
  assert.equal(addon.killProcess(0), false);
  assert.equal(addon.killProcess(4294967295), false);
  assert.equal(addon.killProcess(-1), false);
  const after = await run('sh', ['-c', 'printf alive']);
  assert.equal(after.stdout, 'alive');
});
