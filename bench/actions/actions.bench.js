// Figures of the PC's actions with the real kavri-host (not part of `make test`; run by hand):
//   tests/e2e/run build ../../bench/actions/actions.bench.js
// - power → logind: from the page sending {"t":"power","action":"sleep"} to the logind mock's log of
//   Suspend (p50/max over KAVRI_FIGURES_POWER requests; the host waits 800 ms on purpose first);
// - mark → picture: from the page sending a dot at the centre to the first decoded frame that shows
//   it red, timed by the page (p50/p95 over KAVRI_FIGURES_MARKS dots);
// - the overlay thread's CPU while nothing is shown and while a stroke is shown (10 s each).

import { test } from 'node:test';
import { readFileSync, readdirSync } from 'node:fs';
import { World, percentile, sendControl, until, viewerStats } from '../../tests/e2e/harness.js';
import { startDisplay, startSharingHost, startSystemBus } from '../../tests/e2e/product.js';

const SCREEN = { width: 1280, height: 720 };
const POWERS = Number(process.env.KAVRI_FIGURES_POWER || 10);
const MARKS = Number(process.env.KAVRI_FIGURES_MARKS || 30);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// CPU seconds used so far by the host's thread named `name`.
function threadCpu(pid, name) {
  const ticks = 100; // USER_HZ on Linux
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    if (readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim() !== name) continue;
    const fields = readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8').split(') ')[1].split(' ');
    return (Number(fields[11]) + Number(fields[12])) / ticks;
  }
  throw new Error(`no thread ${name} in ${pid}`);
}

async function cpuOver(pid, seconds) {
  const before = threadCpu(pid, 'kavri-marks');
  await sleep(seconds * 1000);
  return ((threadCpu(pid, 'kavri-marks') - before) / seconds) * 100;
}

// Whether the decoded picture's centre is red now.
function centreRed(page) {
  return page.evaluate(() => {
    const video = document.getElementById('screen');
    const canvas = document.createElement('canvas');
    canvas.width = video.videoWidth;
    canvas.height = video.videoHeight;
    const context = canvas.getContext('2d');
    context.drawImage(video, 0, 0);
    const [r, g, b] = context.getImageData(Math.round((canvas.width - 1) / 2), Math.round((canvas.height - 1) / 2), 1, 1).data;
    return r > 200 && g < 90 && b < 90;
  });
}

// In the page: sends a dot and times the first presented frame whose centre is red.
function timeDot(page) {
  return page.evaluate(() => new Promise((resolve, reject) => {
    const video = document.getElementById('screen');
    const canvas = document.createElement('canvas');
    canvas.width = video.videoWidth;
    canvas.height = video.videoHeight;
    const context = canvas.getContext('2d', { willReadFrequently: true });
    const red = () => {
      context.drawImage(video, 0, 0);
      const [r, g, b] = context.getImageData(Math.round((canvas.width - 1) / 2), Math.round((canvas.height - 1) / 2), 1, 1).data;
      return r > 200 && g < 90 && b < 90;
    };
    const sent = performance.now();
    window.kavriViewer.session.send({ t: 'mark', kind: 'dot', x: 0.5, y: 0.5 });
    const timer = setTimeout(() => reject(new Error('the dot never showed')), 10000);
    const frame = () => {
      if (red()) {
        clearTimeout(timer);
        resolve(performance.now() - sent);
      } else {
        video.requestVideoFrameCallback(frame);
      }
    };
    video.requestVideoFrameCallback(frame);
  }));
}

test('actions figures', { timeout: 600000 }, () =>
  World.run('actions-figures', async (world) => {
    await world.startPlatform();
    const desktop = await startDisplay(world, SCREEN);
    const bus = await startSystemBus(world);
    const host = await startSharingHost(world, { ...desktop, env: { ...desktop.env, ...bus.env } });
    const browser = await world.launchBrowser();
    const page = await world.openViewer(browser, {}, { viewport: { width: 1280, height: 860 } });
    await until(async () => (await viewerStats(page)).framesDecoded > 0, { what: 'a decoded picture', timeoutMs: 20000 });
    await until(() => page.evaluate(() => window.kavriViewer.session.control?.readyState === 'open'), { what: 'the control channel' });

    // The pointer, drawn into the picture, would cover the centre.
    await sendControl(page, { t: 'move', x: 0.02, y: 0.02 });
    const idle = await cpuOver(host.child.pid, 10);

    const power = [];
    for (let i = 0; i < POWERS; ++i) {
      const from = bus.logind.mark();
      const sent = Date.now();
      await sendControl(page, { t: 'power', action: 'sleep' });
      const { line } = await bus.logind.waitFor(/ Suspend /, { from, timeoutMs: 10000 });
      power.push(Number(line.split(' ')[0]) * 1000 - sent);
      await sleep(200);
    }

    const marks = [];
    for (let i = 0; i < MARKS; ++i) {
      await until(async () => !(await centreRed(page)), { what: 'the centre without the last dot' });
      marks.push(await timeDot(page));
      await sendControl(page, { t: 'mark', kind: 'clear' });
    }

    await sendControl(page, { t: 'mark', kind: 'line', x: 0.2, y: 0.2, start: true });
    await sendControl(page, { t: 'mark', kind: 'line', x: 0.8, y: 0.8 });
    const shown = await cpuOver(host.child.pid, 10);
    await sendControl(page, { t: 'mark', kind: 'clear' });

    const ms = (value) => `${value.toFixed(0)} ms`;
    console.log(`power → logind call: p50 ${ms(percentile(power, 50))}, max ${ms(Math.max(...power))} over ${power.length}`);
    console.log(`mark → first decoded frame: p50 ${ms(percentile(marks, 50))}, p95 ${ms(percentile(marks, 95))} over ${marks.length}`);
    console.log(`overlay thread CPU: ${idle.toFixed(2)} % idle, ${shown.toFixed(2)} % with a stroke shown`);
  }));
