// Soak: one phone's viewer page opens the real host's PC and leaves it again, KAVRI_SOAK_CYCLES
// times (default 1000). Each cycle waits for a decoded picture before leaving. The host's threads,
// file descriptors and resident memory are read while nobody watches, after the first cycle and
// after the last (and every 100 cycles on the way).
// Run: bench/soak/run <build folder> cycles

import { test } from 'node:test';
import { World, until, viewerStats } from '../../tests/e2e/harness.js';
import { startDisplay, startSharingHost, startXWindow } from '../../tests/e2e/product.js';
import { growth, holdings, sleep } from './figures.js';

const CYCLES = Number(process.env.KAVRI_SOAK_CYCLES || 1000);

test(`${CYCLES} viewer connect/disconnect cycles`, { timeout: Infinity }, () =>
  World.run('soak-cycles', async (world) => {
    await world.startPlatform();
    const desktop = await startDisplay(world);
    await startXWindow(world, desktop, { x: 300, y: 200, width: 640, height: 400, color: '2080c0', title: 'Soak window' });
    const host = await startSharingHost(world, desktop);
    const pid = host.child.pid;
    const browser = await world.launchBrowser();
    const page = await world.openViewer(browser);
    const pcButton = `#pc-list button[data-pc="${world.pc.id}"]`;

    // Idle: the viewer has left and the host has let go of its peer.
    const idleHoldings = async () => {
      await until(async () => (await page.evaluate(() => window.kavriViewer.screen)) === 'pcs', { what: 'the PC list' });
      await until(() => host.lines.some((l, i) => i >= leftMark && /session: closed|nobody watches/.test(l.line)),
        { what: 'the host letting go of the viewer', timeoutMs: 30000 });
      await sleep(3000);
      return holdings(pid);
    };
    let leftMark = 0;
    const samples = [];
    const started = Date.now();
    for (let cycle = 1; cycle <= CYCLES; ++cycle) {
      if (cycle > 1) {
        await until(async () => (await page.evaluate(() => window.kavriViewer.screen)) === 'pcs', { what: 'the PC list' });
        await page.waitForSelector(pcButton);
        await page.click(pcButton);
      }
      await until(async () => {
        const stats = await viewerStats(page);
        return stats.state === 'connected' && stats.framesDecoded > 0;
      }, { what: `a decoded picture in cycle ${cycle}`, timeoutMs: 60000 });
      leftMark = host.mark();
      await page.click('#leave');
      if (cycle === 1 || cycle % 100 === 0 || cycle === CYCLES) {
        const sample = { cycle, seconds: Math.round((Date.now() - started) / 1000), ...(await idleHoldings()) };
        samples.push(sample);
        console.log(`soak-cycles ${JSON.stringify(sample)}`);
      }
    }
    const first = samples[0];
    const last = samples[samples.length - 1];
    console.log(`soak-cycles ${CYCLES} cycles in ${last.seconds} s: start ${JSON.stringify(first)}, end ${JSON.stringify(last)}, ` +
      `growth ${JSON.stringify(growth(first, last))}`);
  }));
