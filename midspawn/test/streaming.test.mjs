// Output, exit and close of children started through the add-on.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';

import { addonPath, run } from './support.mjs';

test('a silent child gives onExit(0) then onClose(0) and no data', async () => {
  const result = await run('sh', ['-c', 'exit 0']);
  assert.deepEqual(result.kinds, ['exit', 'close']);
  assert.equal(result.exit, 0);
  assert.equal(result.close, 0);
});

test('200000 bytes arrive in order, in chunks of 1 to 65536 bytes, before onClose', async () => {
  const result = await run('sh', ['-c', 'yes 0123456789abcdef | head -c 200000']);
  const chunks = result.events.filter((e) => e.kind === 'stdout');
  for (const chunk of chunks) {
    assert.ok(Buffer.isBuffer(chunk.data));
    assert.ok(chunk.data.length >= 1 && chunk.data.length <= 65536, `chunk of ${chunk.data.length} bytes`);
  }
  assert.equal(result.stdout, '0123456789abcdef\n'.repeat(11765).slice(0, 200000));
  assert.equal(result.kinds.at(-1), 'close');
  assert.equal(result.close, 0);
});

test('standard error arrives apart from standard output', async () => {
  const result = await run('sh', ['-c', 'printf out; printf err >&2; exit 3']);
  assert.equal(result.stdout, 'out');
  assert.equal(result.stderr, 'err');
  assert.equal(result.exit, 3);
  assert.equal(result.close, 3);
});

test('onExit comes when the child ends, onClose when its grandchild lets go of the pipe', async () => {
  const result = await run('sh', ['-c', '(sleep 1; printf late) & exit 4']);
  assert.deepEqual(result.kinds, ['exit', 'stdout', 'close']);
  assert.equal(result.exit, 4);
  assert.equal(result.stdout, 'late');
  assert.equal(result.close, 4);
});

test('200 children in a row never give onClose before onExit or before a chunk', async () => {
  for (let i = 0; i < 200; ++i) {
    const script = i % 2 === 0 ? 'exit 0' : 'printf abc';
    const result = await run('sh', ['-c', script]);
    assert.equal(result.kinds.filter((k) => k === 'exit').length, 1, `child ${i}: ${result.kinds}`);
    assert.equal(result.kinds.indexOf('close'), result.kinds.length - 1, `child ${i}: ${result.kinds}`);
    assert.equal(result.stdout, i % 2 === 0 ? '' : 'abc');
  }
});

test('a child ended by a signal reports exit code 1', async () => {
  const result = await run('sh', ['-c', 'kill -TERM $$']);
  assert.equal(result.exit, 1);
  assert.equal(result.close, 1);
});

test('env replaces the environment with its string properties only', async () => {
  const result = await run('env', [], { env: { A: '1', B: 2 } });
  assert.equal(result.stdout, 'A=1\n');
});

test('env with no string property gives the host its own environment', async () => {
  const result = await run('env', [], { env: { B: 2, C: null } });
  assert.ok(result.stdout.split('\n').includes(`PATH=${process.env.PATH}`), result.stdout);
});

test('cwd sets the working directory and text is UTF-8', async () => {
  const result = await run('sh', ['-c', 'pwd; printf "%s" "$1"', 'sh', 'ünï ✓'], { cwd: '/tmp' });
  assert.equal(Buffer.from(result.stdout, 'latin1').toString('utf8'), '/tmp\nünï ✓');
});

// A share of the thread-safe function left held would keep the host's event
// loop alive for ever.
test('a host that starts one child ends by itself after onClose', () => {
  const script = `
    const addon = require(${JSON.stringify(addonPath)});
    addon.spawnMediumIL('sh', ['-c', 'printf x; printf y >&2'], {}, {
      onStdout() {}, onStderr() {}, onExit() {},
      onClose(code) { console.log('closed ' + code); },
    });`;
  const host = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 30000 });
  assert.equal(host.signal, null, 'the host had to be ended');
  assert.equal(host.status, 0, host.stderr);
  assert.equal(host.stdout, 'closed 0\n');
});

// Node ends a Worker's environment (and unloads an add-on only it loaded)
// while the Worker's children may still be writing: their readers must
// neither call into the torn-down function nor run unloaded code.
test('a Worker that ends while its children write leaves the host running', () => {
  const script = `
    const { Worker } = require('node:worker_threads');
    const worker = new Worker(\`
      const addon = require(process.env.MIDSPAWN_ADDON);
      const { parentPort } = require('node:worker_threads');
      let told = false;
      for (let i = 0; i < 2; ++i) {
        addon.spawnMediumIL('yes', [], {}, {
          onStdout() { if (!told) { told = true; parentPort.postMessage('streaming'); } },
          onStderr() {}, onExit() {}, onClose() {},
        });
      }\`, { eval: true });
    worker.once('message', () => worker.terminate());
    worker.once('exit', () => setTimeout(() => console.log('host alive'), 300));`;
  const host = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 60000 });
  assert.equal(host.signal, null, host.stderr);
  assert.equal(host.status, 0, host.stderr);
  assert.equal(host.stdout, 'host alive\n');
});
