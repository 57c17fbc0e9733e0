// The session end to end: the host-side driver (real session, signalling and channel client, x264
// pictures and an Opus tone) and the viewer page in headless Chromium, through kavri-platform.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { World, until, viewerEvents, viewerStats } from './harness.js';

async function connectedViewer(world, browser, options) {
  const page = await world.openViewer(browser, options);
  await until(async () => (await viewerStats(page)).state === 'connected', { what: 'the viewer to connect' });
  return page;
}

test('a viewer sees and hears the PC, and control messages flow both ways', { timeout: 90000 }, () =>
  World.run('media-and-control', async (world) => {
    await world.startPlatform();
    const driver = await world.startDriver();
    const browser = await world.launchBrowser();
    const page = await world.openViewer(browser, { device: 'Pixel test' });

    await driver.waitFor(/session: build #1 for viewer-[0-9a-f]+ \(hello\)/);
    await driver.waitFor(/session: offer sent/);
    await driver.waitFor(/session: answer applied/);
    await driver.waitFor(/session: pc connected/);
    await driver.waitFor(/session: path host\/(host|prflx) via 127\.0\.0\.1/);

    const stats = await until(
      async () => {
        const s = await viewerStats(page);
        return s.framesDecoded >= 30 && s.keyFramesDecoded >= 1 && s.audioPackets >= 20 ? s : null;
      },
      { what: 'decoded frames and audio packets' },
    );
    assert.ok(stats.keyFramesDecoded >= 1);

    // Host → viewer: "info" on open, then whatever the host sends.
    await until(async () =>
      (await viewerEvents(page)).some((e) => e.kind === 'control' && e.detail.t === 'info' && e.detail.pc === 'Test PC'),
    );
    driver.send('control {"t":"clipboard","text":"hello phone"}');
    await until(async () => (await viewerEvents(page)).some((e) => e.kind === 'control' && e.detail.text === 'hello phone'));

    // Viewer → host: text as JSON, binary as bytes, broken JSON dropped.
    await page.evaluate(() => {
      const s = window.kavriViewer.session;
      s.send('{not json');
      s.send({ t: 'move', x: 0.5, y: 0.25 });
      s.control.send(new Uint8Array(1000));
    });
    await driver.waitFor(/driver: control message \{"t":"move","x":0\.5,"y":0\.25\}/);
    await driver.waitFor(/driver: control binary 1000/);
    assert.equal(driver.count(/driver: control message \{not/), 0);

    driver.send('stats');
    const { line } = await driver.waitFor(/driver: stats /);
    assert.match(line, /connected=1 busy=1 viewer=viewer-[0-9a-f]+ device=Pixel test path=direct rtt=/);
  }));
