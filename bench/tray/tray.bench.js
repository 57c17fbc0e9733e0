// The tray app's figures on a private desktop (not part of `make test`; run by hand):
//   tests/e2e/run build ../../bench/tray/tray.bench.js
// start → the settings window shown and → its page up (KAVRI_TRAY_STARTS starts, median), then its
// CPU use and memory while idle (nothing shared, window open) over KAVRI_TRAY_IDLE_SECONDS,
// counting kavri-host and every process under it (WebKit's web and network processes).

import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { test } from 'node:test';
import { Process, World } from '../../tests/e2e/harness.js';
import { hostEnv, productPaths, runToEnd, startDisplay, startSessionBus } from '../../tests/e2e/product.js';

const STARTS = Number(process.env.KAVRI_TRAY_STARTS || 5);
const IDLE_SECONDS = Number(process.env.KAVRI_TRAY_IDLE_SECONDS || 30);
const TICKS_PER_SECOND = 100;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// The process and all below it, with their CPU ticks so far and proportional memory (kB).
function tree(root) {
  const parents = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      parents.set(Number(name), { ppid: Number(fields[1]), ticks: Number(fields[11]) + Number(fields[12]) });
    } catch {
      // ended meanwhile
    }
  }
  const members = [root];
  for (let i = 0; i < members.length; ++i)
    for (const [pid, { ppid }] of parents) if (ppid === members[i]) members.push(pid);
  let ticks = 0;
  let pss = 0;
  for (const pid of members) {
    ticks += parents.get(pid)?.ticks ?? 0;
    try {
      pss += Number(/Pss:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'))[1]);
    } catch {
      // ended meanwhile, or a kernel without the rollup
    }
  }
  return { processes: members.length, ticks, pss };
}

test('tray figures', { timeout: 600000 }, () =>
  World.run('tray-figures', async (world) => {
    const desktop = await startDisplay(world, { width: 1600, height: 1000 });
    const bus = await startSessionBus(world);
    const env = { ...hostEnv(world, desktop), ...bus.env };
    delete env.KAVRI_HOST_HEADLESS;
    const shown = [];
    const up = [];
    let host;
    for (let i = 0; i < STARTS; ++i) {
      const began = performance.now();
      host = world.track(new Process(`host-${i}`, productPaths.host, [], { logDir: world.logDir, env }));
      shown.push((await host.waitFor(/tray: settings window shown/, { timeoutMs: 30000 })).at - began);
      up.push((await host.waitFor(/webview: index\.html is up/, { timeoutMs: 30000 })).at - began);
      if (i + 1 < STARTS) {
        const { code } = await runToEnd(productPaths.host, ['--quit'], { env });
        assert.equal(code, 0);
        await host.exited;
      }
    }
    // Idle: the window open, nothing shared; settled first.
    await new Promise((resolve) => setTimeout(resolve, 3000));
    const before = tree(host.child.pid);
    const from = performance.now();
    await new Promise((resolve) => setTimeout(resolve, IDLE_SECONDS * 1000));
    const after = tree(host.child.pid);
    const seconds = (performance.now() - from) / 1000;
    const cpu = ((after.ticks - before.ticks) / TICKS_PER_SECOND / seconds) * 100;
    console.log(`tray: start → settings window shown: median ${median(shown).toFixed(0)} ms (${shown.map((v) => v.toFixed(0)).join(', ')})`);
    console.log(`tray: start → settings page up: median ${median(up).toFixed(0)} ms (${up.map((v) => v.toFixed(0)).join(', ')})`);
    console.log(`tray: idle CPU ${cpu.toFixed(2)} % of one core over ${seconds.toFixed(0)} s, ${after.processes} processes`);
    console.log(`tray: idle memory (PSS, all processes) ${(after.pss / 1024).toFixed(1)} MiB`);
  }));
