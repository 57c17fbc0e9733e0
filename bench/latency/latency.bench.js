// Glass-to-glass latency of the whole product on one machine: a large area of a private X screen
// changes between black and white at random intervals of 600–800 ms; the stimulus notes the
// wall-clock time right after XSync, the viewer page (headless Chromium) the wall-clock time of the
// first video frame that shows the new colour (requestVideoFrameCallback, a 16x16 block read with
// VideoFrame.copyTo). Also hello → first decoded frame, and where the time goes on the viewer's side.
// Run: bench/latency/run <build folder>

import { test } from 'node:test';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { Process, World, percentile, until, viewerStats } from '../../tests/e2e/harness.js';
import { startDisplay, startSharingHost } from '../../tests/e2e/product.js';
import { changeColours, installProbe, matchChanges, openMarkedViewer } from './viewer_probe.js';

const CHANGES = Number(process.env.KAVRI_LATENCY_CHANGES || 70);
const SIZES = (process.env.KAVRI_LATENCY_SIZES || '1920x1080 1280x720').split(/\s+/).filter(Boolean);
const RUNS = Number(process.env.KAVRI_LATENCY_RUNS || 2);
const stimulusPath = join(process.env.KAVRI_E2E_BUILD, 'bench', 'latency', 'kavri-latency-stimulus');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Where hello → first frame went: wall-clock ms of each step after the page's hello, from the host's
// log lines (as the harness received them) and the page's own marks.
async function setupBreakdown(page, host) {
  const pageSide = await page.evaluate(() => {
    const hello = window.kavriViewer.events.find((e) => e.kind === 'hello');
    const connected = window.kavriViewer.events.find((e) => e.kind === 'state' && e.detail === 'connected');
    const wall = (at) => performance.timeOrigin + at;
    return {
      hello: hello ? wall(hello.at) : NaN,
      connected: connected ? wall(connected.at) : NaN,
      firstFrame: wall(window.latencyProbe.firstFrameAt),
      ...window.setupMarks,
    };
  });
  const hostLine = (pattern) => {
    const entry = host.lines.find((e) => pattern.test(e.line));
    return entry ? performance.timeOrigin + entry.at : NaN;
  };
  const steps = [
    ['ticket check asked', hostLine(/session: checking the ticket/)],
    ['admitted', hostLine(/ admitted \(/)],
    ['peer built', hostLine(/session: build #1 /)],
    ['offer sent', hostLine(/session: offer sent/)],
    ['page has offer', pageSide.offerReceived],
    ['page answered', pageSide.answerMade],
    ['answer applied', hostLine(/session: answer applied/)],
    ['host connected', hostLine(/session: pc connected/)],
    ['page connected', pageSide.connected],
    ["first key frame out", hostLine(/video: first key frame out/)],
    ['first frame shown', pageSide.firstFrame],
  ];
  const breakdown = {};
  let previous = pageSide.hello;
  for (const [name, at] of steps) {
    if (!Number.isFinite(at)) continue;
    breakdown[name] = Math.round(at - previous);
    previous = at;
  }
  return breakdown;
}

async function receiverFigures(page) {
  return page.evaluate(async () => {
    const stats = await window.kavriViewer.session.pc.getStats();
    let out = {};
    stats.forEach((r) => {
      if (r.type === 'inbound-rtp' && r.kind === 'video') {
        const n = r.framesDecoded || 1;
        out = {
          jitterBufferMs: (1000 * (r.jitterBufferDelay || 0)) / (r.jitterBufferEmittedCount || 1),
          decodeMs: (1000 * (r.totalDecodeTime || 0)) / n,
          processingMs: (1000 * (r.totalProcessingDelay || 0)) / n,
          framesDecoded: r.framesDecoded,
          framesDropped: r.framesDropped,
          decoder: r.decoderImplementation,
        };
      }
    });
    return out;
  });
}

async function measure(size, run) {
  const [width, height] = size.split('x').map(Number);
  let result;
  await World.run(`latency-${size}-${run}`, async (world) => {
    await world.startPlatform();
    const desktop = await startDisplay(world, { width, height });
    // Most of the screen: the block the page reads lies in its middle.
    const area = { x: Math.round(width * 0.1), y: Math.round(height * 0.1), w: Math.round(width * 0.8), h: Math.round(height * 0.8) };
    const stimulus = world.track(new Process('stimulus', stimulusPath, ['--geometry', `${area.w}x${area.h}+${area.x}+${area.y}`],
      { logDir: world.logDir, env: desktop.env }));
    await stimulus.waitFor(/stimulus: ready/);
    const host = await startSharingHost(world, desktop);
    const browser = await world.launchBrowser();
    const setupFrom = Date.now();
    const page = await openMarkedViewer(world, browser);
    await installProbe(page, Math.floor(width / 2 / 16) * 16, Math.floor(height / 2 / 16) * 16);
    await until(async () => (await viewerStats(page)).framesDecoded > 0, { what: 'a decoded picture', timeoutMs: 30000 });
    await until(() => page.evaluate(() => window.latencyProbe.frames > 0), { what: 'the probe', timeoutMs: 10000 });
    const helloToFirst = await page.evaluate(() => {
      const hello = window.kavriViewer.events.find((e) => e.kind === 'hello');
      return hello ? window.latencyProbe.firstFrameAt - hello.at : NaN;
    });
    const setup = await setupBreakdown(page, host);
    await sleep(1500);

    const changes = await changeColours(stimulus, { count: CHANGES });
    await sleep(500);
    const probe = await page.evaluate(() => window.latencyProbe);
    const figures = await receiverFigures(page);
    const { matched, figures: latency } = matchChanges(changes, probe.flips, 600);
    const hostSide = [];
    const viewerSide = [];
    for (const { change, flip } of matched) {
      if (flip.receivedAt) {
        hostSide.push(flip.receivedAt - change.at);
        viewerSide.push(flip.shownAt - flip.receivedAt);
      }
    }
    result = {
      size,
      run,
      ...latency,
      stimulusToReceivedP50: percentile(hostSide, 50),
      receivedToShownP50: percentile(viewerSide, 50),
      helloToFirstFrameMs: helloToFirst,
      frames: probe.frames,
      probeErrors: probe.errors,
      ...figures,
      setup,
      setupMs: Date.now() - setupFrom,
    };
  });
  return result;
}

test('glass-to-glass latency', { timeout: 1800000 }, async () => {
  const results = [];
  for (const size of SIZES) {
    for (let run = 1; run <= RUNS; ++run) {
      const result = await measure(size, run);
      results.push(result);
      console.log(`latency ${JSON.stringify(result)}`);
    }
  }
  for (const r of results) {
    console.log(`latency ${r.size} run ${r.run}: p50 ${r.p50.toFixed(1)} ms, p95 ${r.p95.toFixed(1)} ms, max ${r.max.toFixed(1)} ms ` +
      `over ${r.measured}/${r.changes} changes; stimulus→received p50 ${r.stimulusToReceivedP50?.toFixed(1)} ms, ` +
      `received→shown p50 ${r.receivedToShownP50?.toFixed(1)} ms (jitter buffer ${r.jitterBufferMs?.toFixed(1)} ms, ` +
      `decode ${r.decodeMs?.toFixed(1)} ms); hello→first frame ${r.helloToFirstFrameMs.toFixed(0)} ms ` +
      `(${Object.entries(r.setup).map(([step, ms]) => `+${ms} ${step}`).join(', ')})`);
  }
});

// CPU time (ms) the process used so far, and its resident memory (kB) now and at most.
function processUse(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  const ticks = Number(fields[11]) + Number(fields[12]); // utime + stime, in 1/100 s
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (name) => Number(new RegExp(`${name}:\\s+(\\d+)`).exec(status)[1]);
  return { cpuMs: ticks * 10, rssKb: kb('VmRSS'), peakKb: kb('VmHWM') };
}

async function cpuPercent(pid, seconds) {
  const before = processUse(pid);
  const started = Date.now();
  await sleep(seconds * 1000);
  const after = processUse(pid);
  return { percent: (100 * (after.cpuMs - before.cpuMs)) / (Date.now() - started), ...after };
}

test('host CPU and memory at 1920x1080, still and with a 640x360 region animating', { timeout: 300000 }, () =>
  World.run('host-load', async (world) => {
    await world.startPlatform();
    const desktop = await startDisplay(world, { width: 1920, height: 1080 });
    const host = await startSharingHost(world, desktop);
    const browser = await world.launchBrowser();
    const page = await world.openViewer(browser);
    await until(async () => (await viewerStats(page)).framesDecoded > 0, { what: 'a decoded picture', timeoutMs: 30000 });
    await sleep(3000);
    const pid = host.child.pid;
    const still = await cpuPercent(pid, 15);
    const animator = world.track(new Process('animator', stimulusPath, ['--geometry', '640x360+640+360', '--animate'],
      { logDir: world.logDir, env: desktop.env }));
    await animator.waitFor(/stimulus: ready/);
    await sleep(2000);
    const framesBefore = (await viewerStats(page)).framesDecoded;
    const busy = await cpuPercent(pid, 15);
    const framesAfter = (await viewerStats(page)).framesDecoded;
    console.log(`host-load ${JSON.stringify({ still, busy, viewerFps: (framesAfter - framesBefore) / 15 })}`);
    console.log(`host-load: still screen ${still.percent.toFixed(1)} % of one core, RSS ${(still.rssKb / 1024).toFixed(1)} MiB; ` +
      `640x360 animating ${busy.percent.toFixed(1)} % of one core at ${((framesAfter - framesBefore) / 15).toFixed(1)} fps seen, ` +
      `RSS ${(busy.rssKb / 1024).toFixed(1)} MiB (peak ${(busy.peakKb / 1024).toFixed(1)} MiB)`);
  }));
