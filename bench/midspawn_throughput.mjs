// Throughput of the midspawn add-on's output streaming:
//   node bench/midspawn_throughput.mjs build/midspawn/midspawn.node
// A child writes 1 GiB of zeros to its standard output; the onStdout
// callback only counts the bytes. Prints the rate in MiB/s and the host's
// peak resident set size (the queue is unlimited, so a host that falls
// behind holds the output in memory). Run it alone: the peak only grows.

import { createRequire } from 'node:module';
import { resolve } from 'node:path';

const addonPath = process.argv[2];
if (!addonPath) {
  console.error('usage: node bench/midspawn_throughput.mjs <path to midspawn.node>');
  process.exit(2);
}
const addon = createRequire(import.meta.url)(resolve(addonPath));

const total = 1024 * 1024 * 1024;
let received = 0;
let chunks = 0;
let exitCode;
const started = process.hrtime.bigint();
addon.spawnMediumIL('head', ['-c', String(total), '/dev/zero'], {}, {
  onStdout(buffer) {
    received += buffer.length;
    ++chunks;
  },
  onStderr() {},
  onExit(code) {
    exitCode = code;
  },
  onClose() {
    const seconds = Number(process.hrtime.bigint() - started) / 1e9;
    const mib = received / (1024 * 1024);
    const peakMib = process.resourceUsage().maxRSS / 1024;
    console.log(`midspawn_throughput: ${mib.toFixed(0)} MiB in ${chunks} chunks, ${seconds.toFixed(2)} s`);
    console.log(`  rate ${(mib / seconds).toFixed(0)} MiB/s, peak RSS ${peakMib.toFixed(1)} MiB, exit code ${exitCode}`);
    if (received !== total || exitCode !== 0) process.exitCode = 1;
  },
});
