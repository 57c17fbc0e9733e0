// The picture over a poor link: the viewer reaches the host only through the world's TURN server, and
// its leg to that server passes a relay on loopback that delays each packet by 25 ms each way (50 ms
// round trip) and loses 1 % each way, and whose packets to the viewer the kernel holds to 1 Mbit/s
// (tc htb, a queue of 30 packets). This kernel has no netem, so delay and loss are the relay's.
// After 10 s of settling: frames presented per second and glass-to-glass latency of a large area
// changing colour while a smaller one moves; then the rate limit goes and the bench waits for the
// host's bit rate to be the level's target again.
// Run: bench/latency/run <build folder> link.bench.js
//   KAVRI_LINK_SIZE (default 1280x720), KAVRI_LINK_SECONDS (default 20) of measuring.

import { test } from 'node:test';
import { execFileSync } from 'node:child_process';
import dgram from 'node:dgram';
import { join } from 'node:path';
import { Process, World, until, viewerStats } from '../../tests/e2e/harness.js';
import { startDisplay, startSharingHost } from '../../tests/e2e/product.js';
import { changeColours, installProbe, matchChanges, openMarkedViewer } from './viewer_probe.js';

const SIZE = process.env.KAVRI_LINK_SIZE || '1280x720';
const SECONDS = Number(process.env.KAVRI_LINK_SECONDS || 20);
const SETTLE_MS = 10000;
const ONE_WAY_MS = 25;
const LOSS = 0.01;
const RELAY_PORT = 3479;
const TURN_PORT = 3478;
const stimulusPath = join(process.env.KAVRI_E2E_BUILD, 'bench', 'latency', 'kavri-latency-stimulus');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A UDP relay between TURN clients and the TURN server: each client gets its own socket towards the
// server; every packet either way waits ONE_WAY_MS and is lost with probability LOSS.
function startLinkRelay() {
  const front = dgram.createSocket('udp4');
  const clients = new Map();
  const counts = { forwarded: 0, lost: 0 };
  const pass = (send) => {
    if (Math.random() < LOSS) {
      counts.lost += 1;
      return;
    }
    counts.forwarded += 1;
    setTimeout(send, ONE_WAY_MS);
  };
  front.on('message', (message, from) => {
    const key = `${from.address}:${from.port}`;
    let back = clients.get(key);
    if (!back) {
      back = dgram.createSocket('udp4');
      back.on('message', (answer) => pass(() => front.send(answer, from.port, from.address)));
      back.bind(0, '127.0.0.1');
      clients.set(key, back);
    }
    pass(() => back.send(message, TURN_PORT, '127.0.0.1'));
  });
  return new Promise((resolve) => front.bind(RELAY_PORT, '127.0.0.1', () => resolve({
    counts,
    stop: async () => {
      for (const socket of [front, ...clients.values()]) socket.close();
    },
  })));
}

const tc = (...args) => execFileSync('tc', args, { stdio: 'pipe' });

// Packets from the relay to the viewer at 1 Mbit/s; everything else on loopback unlimited.
function limitLink() {
  tc('qdisc', 'add', 'dev', 'lo', 'root', 'handle', '1:', 'htb', 'default', '10');
  tc('class', 'add', 'dev', 'lo', 'parent', '1:', 'classid', '1:10', 'htb', 'rate', '10gbit');
  tc('class', 'add', 'dev', 'lo', 'parent', '1:', 'classid', '1:20', 'htb', 'rate', '1mbit', 'ceil', '1mbit', 'burst', '15k');
  tc('qdisc', 'add', 'dev', 'lo', 'parent', '1:20', 'handle', '20:', 'pfifo', 'limit', '30');
  tc('filter', 'add', 'dev', 'lo', 'parent', '1:', 'protocol', 'ip', 'prio', '1', 'u32',
    'match', 'ip', 'protocol', '17', '0xff', 'match', 'ip', 'sport', String(RELAY_PORT), '0xffff', 'flowid', '1:20');
}

function liftLimit() {
  tc('qdisc', 'del', 'dev', 'lo', 'root');
}

// The receiver's repair counters for the video: what a lost packet cost.
async function repairs(page) {
  return page.evaluate(async () => {
    let out = {};
    (await window.kavriViewer.session.pc.getStats()).forEach((r) => {
      if (r.type === 'inbound-rtp' && r.kind === 'video') {
        out = { nacks: r.nackCount, plis: r.pliCount, keyFrames: r.keyFramesDecoded, freezes: r.freezeCount,
          packetsLost: r.packetsLost, framesDropped: r.framesDropped };
      }
    });
    return out;
  });
}

async function bytesReceived(page) {
  return page.evaluate(async () => {
    let bytes = 0;
    (await window.kavriViewer.session.pc.getStats()).forEach((r) => {
      if (r.type === 'inbound-rtp' && r.kind === 'video') bytes = r.bytesReceived;
    });
    return bytes;
  });
}

test('the picture over 1 Mbit/s, 50 ms round trip and 1 % loss, and its recovery', { timeout: 300000 }, () =>
  World.run('link', async (world) => {
    const [width, height] = SIZE.split('x').map(Number);
    const turn = await world.startTurn(TURN_PORT);
    const relay = await startLinkRelay();
    world.track(relay);
    const viaRelay = { ...turn.server, urls: [`turn:127.0.0.1:${RELAY_PORT}?transport=udp`] };
    await world.startPlatform(['--ice-servers', JSON.stringify([viaRelay]), '--turn-secret-file', turn.secretFile]);
    const desktop = await startDisplay(world, { width, height });
    const area = { x: Math.round(width * 0.1), y: Math.round(height * 0.1), w: Math.round(width * 0.5), h: Math.round(height * 0.8) };
    const stimulus = world.track(new Process('stimulus', stimulusPath, ['--geometry', `${area.w}x${area.h}+${area.x}+${area.y}`],
      { logDir: world.logDir, env: desktop.env }));
    await stimulus.waitFor(/stimulus: ready/);
    const moving = { w: Math.round(width * 0.25), h: Math.round(height * 0.25) };
    const animator = world.track(new Process('animator', stimulusPath,
      ['--geometry', `${moving.w}x${moving.h}+${Math.round(width * 0.65)}+${Math.round(height * 0.1)}`, '--animate'],
      { logDir: world.logDir, env: desktop.env }));
    await animator.waitFor(/stimulus: ready/);
    limitLink();
    world.track({ stop: async () => { try { liftLimit(); } catch { /* already lifted */ } } });

    const host = await startSharingHost(world, desktop);
    const browser = await world.launchBrowser();
    const page = await openMarkedViewer(world, browser, { relayOnly: true });
    const probeX = Math.floor((area.x + area.w / 2) / 16) * 16;
    const probeY = Math.floor((area.y + area.h / 2) / 16) * 16;
    await installProbe(page, probeX, probeY);
    await until(async () => (await viewerStats(page)).framesDecoded > 0, { what: 'a decoded picture', timeoutMs: 60000 });
    const path = host.lines.find((e) => /session: path /.test(e.line))?.line ?? '?';
    await sleep(SETTLE_MS);

    const repairsBefore = await repairs(page);
    const framesBefore = await page.evaluate(() => window.latencyProbe.frames);
    const bytesBefore = await bytesReceived(page);
    const from = Date.now();
    const changes = await changeColours(stimulus, { untilMs: SECONDS * 1000 });
    await sleep(1000);
    const seconds = (Date.now() - from) / 1000;
    const probe = await page.evaluate(() => window.latencyProbe);
    const kbpsLimited = (8 * ((await bytesReceived(page)) - bytesBefore)) / seconds / 1000;
    const { matched, figures: latency } = matchChanges(changes, probe.flips, 2000);
    const repairsAfter = await repairs(page);
    const repaired = Object.fromEntries(Object.entries(repairsAfter).map(([k, v]) => [k, v - (repairsBefore[k] ?? 0)]));
    const budgets = host.lines.filter((e) => /video: link budget/.test(e.line)).map((e) => e.line.replace(/^.*video: /, ''));

    // The limit goes: the host's budget climbs back to the level's target.
    const liftMark = host.mark();
    const liftedAt = performance.now();
    liftLimit();
    let recoveredMs = NaN;
    try {
      const { at } = await host.waitFor(/video: link budget 2500 kbps, 30 fps$/, { from: liftMark, timeoutMs: 30000 });
      recoveredMs = at - liftedAt;
    } catch {
      // Already at the target when lifted, or not within 30 s: the figure says which.
      if (budgets.length === 0 || /^link budget 2500 kbps, 30 fps$/.test(budgets.at(-1))) recoveredMs = 0;
    }
    const bytesLifted = await bytesReceived(page);
    await sleep(3000);
    const kbpsLifted = (8 * ((await bytesReceived(page)) - bytesLifted)) / 3 / 1000;

    const result = {
      size: SIZE,
      path,
      seconds: Math.round(seconds),
      framesPerSecond: (probe.frames - framesBefore) / seconds,
      ...latency,
      kbpsReceivedLimited: Math.round(kbpsLimited),
      kbpsReceivedLifted: Math.round(kbpsLifted),
      recoveredMs: Math.round(recoveredMs),
      relay: relay.counts,
      repaired,
      latencies: matched.map((m) => Math.round(m.latency)),
      budgets: budgets.slice(-12),
    };
    console.log(`link ${JSON.stringify(result)}`);
    console.log(`link ${SIZE}: ${result.framesPerSecond.toFixed(1)} frames presented per second, glass-to-glass p50 ` +
      `${result.p50?.toFixed(0)} ms, p95 ${result.p95?.toFixed(0)} ms over ${result.measured}/${result.changes} changes ` +
      `(${result.missed} missed), ${result.kbpsReceivedLimited} kbit/s received; limit lifted: budget at the target after ` +
      `${Number.isFinite(recoveredMs) ? (recoveredMs / 1000).toFixed(1) + ' s' : 'more than 30 s'}, ${result.kbpsReceivedLifted} kbit/s received`);
  }));
