// Soak: one viewer stays on the real host for KAVRI_SOAK_MINUTES (default 120) while typing a line
// every 2 s and setting and reading the PC's clipboard every 5 s; a small window animates so that
// pictures keep flowing. The host's threads, file descriptors and resident memory are printed once a
// minute ("soak-session {…}"), so a run stopped early still gives its figures.
// Run: bench/soak/run <build folder> session

import { test } from 'node:test';
import { World, sendControl, until, viewerStats } from '../../tests/e2e/harness.js';
import { startDisplay, startSharingHost, startXWindow } from '../../tests/e2e/product.js';
import { growth, holdings, sleep } from './figures.js';

const MINUTES = Number(process.env.KAVRI_SOAK_MINUTES || 120);

test(`a ${MINUTES}-minute session with typing and clipboard traffic`, { timeout: Infinity }, () =>
  World.run('soak-session', async (world) => {
    await world.startPlatform();
    const desktop = await startDisplay(world);
    const window = await startXWindow(world, desktop, { x: 300, y: 200, width: 320, height: 200, color: '2080c0', title: 'Soak window' });
    const host = await startSharingHost(world, desktop);
    const pid = host.child.pid;
    const browser = await world.launchBrowser();
    const page = await world.openViewer(browser);
    await until(async () => (await viewerStats(page)).framesDecoded > 0, { what: 'a decoded picture', timeoutMs: 60000 });
    await sleep(5000);
    const start = { minute: 0, ...holdings(pid) };
    console.log(`soak-session ${JSON.stringify(start)}`);

    const ends = Date.now() + MINUTES * 60000;
    let nextSample = Date.now() + 60000;
    let step = 0;
    let last = start;
    while (Date.now() < ends) {
      await sleep(1000);
      ++step;
      if (step % 2 === 0) await sendControl(page, { t: 'text', text: `soak line ${step} äöü €\n` });
      if (step % 5 === 0) {
        await sendControl(page, { t: 'clipboard-set', text: `soak clipboard ${step} `.repeat(1 + (step % 50)) });
        await sendControl(page, { t: 'clipboard-get' });
      }
      // Something on the screen changes now and then.
      if (step % 3 === 0) window.send(`fill ${step % 2 ? '2080c0' : 'c08020'}`);
      if (Date.now() >= nextSample) {
        nextSample += 60000;
        const stats = await viewerStats(page);
        last = { minute: Math.round((Date.now() - (ends - MINUTES * 60000)) / 60000), ...holdings(pid),
          connected: stats.state, framesDecoded: stats.framesDecoded };
        console.log(`soak-session ${JSON.stringify(last)}`);
      }
    }
    console.log(`soak-session ${MINUTES} minutes: start ${JSON.stringify(start)}, end ${JSON.stringify(last)}, ` +
      `growth ${JSON.stringify(growth(start, last))}`);
  }));
