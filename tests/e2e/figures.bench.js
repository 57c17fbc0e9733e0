// Session figures against headless Chromium (not part of `make test`; run by hand):
//   tests/e2e/run build figures.bench.js
// build → connected for the first and later peers, hello → first decoded frame, and the control
// channel's throughput for 64 MiB sent as 8 + 16384-byte binary messages with at most 1 MiB queued.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { World, until, viewerStats } from './harness.js';

const LATER_PEERS = Number(process.env.KAVRI_FIGURES_PEERS || 6);
const FLOOD_BYTES = 64 * 1024 * 1024;
const FLOOD_QUEUE = Number(process.env.KAVRI_FIGURES_QUEUE || 1024 * 1024);
const MEDIA = process.env.KAVRI_FIGURES_MEDIA || 'on';

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

// Installs a first-frame probe and returns hello → first presented frame in ms, from the page's clock.
async function helloToFirstFrame(page) {
  await page.evaluate(() => {
    const video = document.getElementById('screen');
    window.firstFrameAt = 0;
    video.requestVideoFrameCallback((now) => {
      window.firstFrameAt = now;
    });
  });
  await until(() => page.evaluate(() => window.firstFrameAt > 0), { what: 'the first frame', timeoutMs: 20000 });
  return page.evaluate(() => {
    const hello = window.kavriViewer.events.find((e) => e.kind === 'hello');
    return window.firstFrameAt - hello.at;
  });
}

async function buildToConnected(driver, buildNumber) {
  const build = await driver.waitFor(new RegExp(`session: build #${buildNumber} `), { timeoutMs: 20000 });
  const connected = await driver.waitFor(/session: pc connected/, { from: driver.lines.indexOf(build), timeoutMs: 20000 });
  return connected.at - build.at;
}

test('session figures', { timeout: 300000 }, () =>
  World.run('figures', async (world) => {
    await world.startPlatform();
    const driver = await world.startDriver(['--media', MEDIA]);
    const browser = await world.launchBrowser();
    const page = await world.openViewer(browser);
    const firstConnect = await buildToConnected(driver, 1);
    const firstFrame = MEDIA === 'on' ? await helloToFirstFrame(page) : NaN;

    const connects = [];
    const frames = [];
    for (let i = 0; i < LATER_PEERS; ++i) {
      await page.reload();
      connects.push(await buildToConnected(driver, i + 2));
      if (MEDIA === 'on') frames.push(await helloToFirstFrame(page));
    }
    await until(async () => (await viewerStats(page)).state === 'connected');
    await until(() => page.evaluate(() => window.kavriViewer.session.control?.readyState === 'open'));

    const start = performance.now();
    driver.send(`flood ${FLOOD_BYTES} ${FLOOD_QUEUE}`);
    await until(() => page.evaluate((total) => window.kavriViewer.session.binaryBytes >= total, FLOOD_BYTES), {
      timeoutMs: 120000,
      intervalMs: 50,
      what: 'all flooded bytes',
    });
    const seconds = (performance.now() - start) / 1000;
    assert.equal(await page.evaluate(() => window.kavriViewer.session.binaryBytes), FLOOD_BYTES);

    console.log(`figure: build → connected, first peer: ${firstConnect.toFixed(0)} ms`);
    console.log(`figure: build → connected, later peers: median ${median(connects).toFixed(0)} ms of [${connects.map((v) => v.toFixed(0)).join(', ')}]`);
    if (MEDIA === 'on') {
      console.log(`figure: hello → first decoded frame, first peer: ${firstFrame.toFixed(0)} ms`);
      console.log(`figure: hello → first decoded frame, later peers: median ${median(frames).toFixed(0)} ms`);
    }
    console.log(`figure: 64 MiB over "control" as 16392-byte messages, ≤ ${FLOOD_QUEUE} bytes queued, media ${MEDIA}: ${seconds.toFixed(2)} s = ${(64 / seconds).toFixed(2)} MiB/s`);
  }));
