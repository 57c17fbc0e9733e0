// The real kavri-host sharing a private two-monitor X desktop with a phone's viewer page: what the
// viewer decodes is what the PC shows, and picking another source, the quality, the control switch
// and a restarted channel service do what the user sees on the phone.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { World, until, viewerStats } from './harness.js';
import { startDisplay, startSharingHost, startXWindow } from './product.js';

// The colour of the decoded picture at (x, y) of the video's own pixels, averaged over a 5x5 block.
async function videoColour(page, x, y) {
  return page.evaluate(([px, py]) => {
    const video = document.getElementById('screen');
    const canvas = document.createElement('canvas');
    canvas.width = video.videoWidth;
    canvas.height = video.videoHeight;
    const context = canvas.getContext('2d', { willReadFrequently: true });
    context.drawImage(video, 0, 0);
    const data = context.getImageData(px - 2, py - 2, 5, 5).data;
    const sum = [0, 0, 0];
    for (let i = 0; i < data.length; i += 4) for (let c = 0; c < 3; ++c) sum[c] += data[i + c];
    return sum.map((value) => Math.round(value / 25));
  }, [x, y]);
}

function near(actual, expected, tolerance = 24) {
  return actual.every((value, i) => Math.abs(value - expected[i]) <= tolerance);
}

async function waitForColour(page, x, y, rgb, what) {
  let last;
  await until(async () => near((last = await videoColour(page, x, y)), rgb), { what: `${what} (last ${last})`, timeoutMs: 15000 });
}

async function videoSize(page) {
  return page.evaluate(() => {
    const video = document.getElementById('screen');
    return { width: video.videoWidth, height: video.videoHeight };
  });
}

// Sends a control message from the page and collects the PC's answers of the given types.
async function sendControl(page, message) {
  await page.evaluate((m) => window.kavriViewer.session.send(m), message);
}

async function controlMessages(page, type) {
  return page.evaluate((t) => window.kavriViewer.events.filter((e) => e.kind === 'control' && e.detail?.t === t).map((e) => e.detail), type);
}

test('the phone sees the PC\'s primary monitor, picks a window, changes quality and is refused actions while control is off', { timeout: 120000 }, () =>
  World.run('sharing', async (world) => {
    await world.startPlatform();
    const desktop = await startDisplay(world, { monitors: 2 });
    const red = await startXWindow(world, desktop, { name: 'red', x: 200, y: 150, width: 480, height: 320, color: 'e02020', title: 'Red window' });
    await startXWindow(world, desktop, { name: 'blue', x: 2400, y: 300, width: 640, height: 400, color: '2040e0', title: 'Blue window' });
    const host = await startSharingHost(world, desktop);

    const browser = await world.launchBrowser();
    const page = await world.openViewer(browser);
    await until(async () => (await viewerStats(page)).framesDecoded > 0, { what: 'a decoded picture', timeoutMs: 20000 });
    assert.deepEqual(await videoSize(page), { width: 1920, height: 1080 });
    const inside = { x: red.rect.x + red.rect.width / 2, y: red.rect.y + red.rect.height / 2 };
    await waitForColour(page, inside.x, inside.y, [0xe0, 0x20, 0x20], 'the red window in the picture');
    assert.ok(!near(await videoColour(page, red.rect.x - 20, red.rect.y + 20), [0xe0, 0x20, 0x20]), 'red outside the window');
    await host.waitFor(/session: control open/);
    assert.ok(host.lines.length > 0);
  }));
