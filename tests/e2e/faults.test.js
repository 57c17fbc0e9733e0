// Faults with the real processes: the service goes silent while the host waits on it, the PC's
// channel password is rotated on the server, and a viewer's packets stop without a word.

import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { Channel } from '../../web/viewer/channel.js';
import { signIn, viewerGrant } from './accounts.js';
import { Process, World, paths, until, viewerStats } from './harness.js';
import { productPaths, runToEnd, startDisplay, startSharingHost } from './product.js';

const rotateTool = join(process.env.KAVRI_E2E_BUILD, 'tests', 'e2e', 'kavri-e2e-rotate-channel-password');

// A process and every process below it (Chromium's renderers and network service run apart).
function processTree(pid) {
  const children = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent).push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  const all = [pid];
  for (let i = 0; i < all.length; ++i) all.push(...(children.get(all[i]) ?? []));
  return all;
}

function signalTree(pids, signal) {
  for (const pid of pids) {
    try {
      process.kill(pid, signal);
    } catch {
      // gone meanwhile
    }
  }
}

test('--quit ends a host waiting on a silent service in under 2 s', { timeout: 90000 }, () =>
  World.run('silent-service-quit', async (world) => {
    const platform = await world.startPlatform();
    const desktop = await startDisplay(world);
    const host = await startSharingHost(world, desktop);
    const from = host.mark();
    // Stopped, the service keeps its connections open and answers nothing: every request waits.
    platform.child.kill('SIGSTOP');
    try {
      // Into the wait of a pull (the loop pulls several times a second).
      await new Promise((resolve) => setTimeout(resolve, 1500));
      const started = performance.now();
      const { code, output } = await runToEnd(productPaths.host, ['--quit'], { env: host.env, timeoutMs: 15000 });
      const took = performance.now() - started;
      console.log(`e2e figure: --quit with a silent service took ${Math.round(took)} ms`);
      assert.equal(code, 0, output);
      assert.ok(took < 2000, `--quit took ${Math.round(took)} ms`);
      assert.ok(host.count(/tray: quit/, from) >= 1);
    } finally {
      platform.child.kill('SIGCONT');
    }
  }));

test('a host whose channel password was rotated on the server joins again with the new one', { timeout: 150000 }, () =>
  World.run('rotated-password', async (world) => {
    const platform = await world.startPlatform();
    const port = new URL(world.baseUrl).port;
    const desktop = await startDisplay(world);
    const host = await startSharingHost(world, desktop);
    const token = await signIn(world, world.account);
    const before = await viewerGrant(world, token, world.pc.id);

    const from = host.mark();
    await platform.stop();
    const rotated = await runToEnd(rotateTool, [world.database, world.pc.id, `rotated-${Date.now()}`]);
    assert.equal(rotated.code, 0, rotated.output);
    const again = world.track(new Process('platform-again', paths.platform,
      ['--listen', '127.0.0.1', '--port', port, '--web-root', paths.web, '--database', world.database], { logDir: world.logDir }));
    await again.waitFor(/platform: listening on /);

    // The old session is gone with the restart; the watchdog asks the account service again.
    await host.waitFor(/host: no answer from the channel for \d+ s; joining again/, { from, timeoutMs: 30000 });
    await host.waitFor(/^host: connected$/, { from, timeoutMs: 60000 });
    const after = await viewerGrant(world, token, world.pc.id);
    assert.notEqual(after.password, before.password);

    // A viewer on the channel as it is now reaches the host: its hello is answered with an offer.
    const channel = new Channel({ origin: world.baseUrl, apiKey: after.apiKey });
    await channel.join(after.channel, after.password, 'viewer-rotated');
    await channel.signal('kavri-host', { type: 'kavri-host-hello', device: 'node', have: '', ticket: after.ticket });
    await until(async () => (await channel.pull()).some((message) =>
      message.from === 'kavri-host' && JSON.parse(message.content).type === 'offer'), { what: 'an offer', timeoutMs: 20000 });
    await channel.leave();
  }));

test('a viewer whose packets stop without a word is noticed within 5 s', { timeout: 120000 }, () =>
  World.run('silent-viewer', async (world) => {
    await world.startPlatform();
    const driver = await world.startDriver();
    const browser = await world.launchBrowser();
    const page = await world.openViewer(browser);
    await until(async () => (await viewerStats(page)).framesDecoded > 30, { what: 'a viewer that watches', timeoutMs: 30000 });

    // Stopped processes send nothing, not even an SCTP abort: to the host the network went quiet.
    const tree = processTree(browser.pid);
    const from = driver.mark();
    const stoppedAt = performance.now();
    signalTree(tree, 'SIGSTOP');
    try {
      const lost = await driver.waitFor(/session: pc disconnected/, { from, timeoutMs: 20000 });
      const after = lost.at - stoppedAt;
      console.log(`e2e figure: a silent viewer was noticed after ${Math.round(after)} ms`);
      assert.ok(after < 5000, `noticed after ${Math.round(after)} ms`);
    } finally {
      signalTree(tree, 'SIGCONT');
    }
  }));
