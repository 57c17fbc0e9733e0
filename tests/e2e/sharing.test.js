// The real kavri-host sharing a private two-monitor X desktop with a phone's viewer page: what the
// viewer decodes is what the PC shows, and picking another source, the quality, the control switch
// and a restarted channel service do what the user sees on the phone.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { Process, World, controlMessages, paths, sendControl, until, videoColour, viewerStats } from './harness.js';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { hostDataFolder, productPaths, runToEnd, startDisplay, startSharingHost, startXWindow } from './product.js';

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

// The centre colour of a JPEG data URL, decoded by the page.
async function thumbColour(page, url) {
  return page.evaluate(async (src) => {
    const image = new Image();
    image.src = src;
    await image.decode();
    const canvas = document.createElement('canvas');
    canvas.width = image.width;
    canvas.height = image.height;
    const context = canvas.getContext('2d');
    context.drawImage(image, 0, 0);
    const d = context.getImageData(Math.floor(image.width / 2), Math.floor(image.height / 2), 1, 1).data;
    return [d[0], d[1], d[2]];
  }, url);
}

const RED = [0xe0, 0x20, 0x20];
const BLUE = [0x20, 0x40, 0xe0];

test('the phone sees the PC\'s primary monitor, picks a window, changes quality and is refused actions while control is off', { timeout: 120000 }, () =>
  World.run('sharing', async (world) => {
    await world.startPlatform();
    const desktop = await startDisplay(world, { monitors: 2 });
    const red = await startXWindow(world, desktop, { name: 'red', x: 200, y: 150, width: 480, height: 320, color: 'e02020', title: 'Red window' });
    const blue = await startXWindow(world, desktop, { name: 'blue', x: 2400, y: 300, width: 640, height: 400, color: '2040e0', title: 'Blue window' });
    const host = await startSharingHost(world, desktop);

    const browser = await world.launchBrowser();
    const page = await world.openViewer(browser);
    await until(async () => (await viewerStats(page)).framesDecoded > 0, { what: 'a decoded picture', timeoutMs: 20000 });
    assert.deepEqual(await videoSize(page), { width: 1920, height: 1080 });
    const inside = { x: red.rect.x + red.rect.width / 2, y: red.rect.y + red.rect.height / 2 };
    await waitForColour(page, inside.x, inside.y, RED, 'the red window in the picture');
    assert.ok(!near(await videoColour(page, red.rect.x - 20, red.rect.y + 20), RED), 'red outside the window');
    await host.waitFor(/session: control open/);

    // The source list: both monitors (the primary first), then the windows, each with a thumbnail.
    await page.click('#sources');
    const [list] = await until(async () => {
      const lists = await controlMessages(page, 'windows');
      return lists.length ? lists : null;
    }, { what: 'the source list' });
    const entry = (title) => list.list.find((e) => e.title === title);
    assert.deepEqual(list.list.slice(0, 2).map((e) => [e.id, e.title, e.detail, e.current]), [
      ['screen', 'Screen 1 (main)', '1920 × 1080', true],
      ['screen:2', 'Screen 2', '1920 × 1080', false],
    ]);
    assert.ok(entry('Red window') && entry('Blue window'), JSON.stringify(list.list));
    assert.equal(entry('Red window').detail, 'kavri-e2e-xwindow');
    assert.equal(entry('Red window').id, red.id);
    const thumbs = await until(async () => {
      const got = await controlMessages(page, 'thumb');
      const ids = new Set(got.map((m) => m.id));
      return ['screen', 'screen:2', red.id, blue.id].every((id) => ids.has(id)) ? got : null;
    }, { what: 'thumbnails of both monitors and both windows' });
    const thumbOf = (id) => thumbs.find((m) => m.id === id).thumb;
    assert.match(thumbOf(red.id), /^data:image\/jpeg;base64,/);
    assert.ok(near(await thumbColour(page, thumbOf(red.id)), RED), 'the red window\'s thumbnail is red');
    assert.ok(near(await thumbColour(page, thumbOf(blue.id)), BLUE), 'the blue window\'s thumbnail is blue');

    // The page shows them with their pictures; picking the blue window (on the other monitor)
    // shares it alone.
    await page.waitForFunction((id) => document.querySelector(`#source-list button[data-source="${id}"] img`)?.complete &&
      document.querySelector(`#source-list button[data-source="${id}"] img`).naturalWidth > 0, blue.id);
    assert.equal(await page.textContent(`#source-list button[data-source="${red.id}"] .title`), 'Red window');
    assert.equal(await page.getAttribute('#source-list button[data-source="screen"]', 'aria-pressed'), 'true');
    await page.click(`#source-list button[data-source="${blue.id}"]`);
    await until(async () => (await controlMessages(page, 'source')).some((m) => m.name === 'Blue window'), { what: 'the source message' });
    await until(async () => {
      const size = await videoSize(page);
      return size.width === blue.rect.width && size.height === blue.rect.height;
    }, { what: 'the picture to take the window\'s size' });
    await waitForColour(page, blue.rect.width / 2, blue.rect.height / 2, BLUE, 'the blue window filling the picture');
    await host.waitFor(/source: now sharing Blue window/);
    await until(async () => (await page.getAttribute(`#source-list button[data-source="${blue.id}"]`, 'aria-pressed')) === 'true',
      { what: 'the page marking the shared window' });
    // The pick is kept for the next start.
    const saved = () => JSON.parse(readFileSync(join(hostDataFolder(host.env), 'settings.json'), 'utf8'));
    await until(() => saved().windowTitle === 'Blue window', { what: 'the picked window saved' });
    assert.equal(saved().shareScreen, false);
    assert.equal(saved().windowExe, 'kavri-e2e-xwindow');

    // Back to the primary monitor, then the "data" quality halves the 1920-wide picture.
    await sendControl(page, { t: 'pick', id: 'screen' });
    await until(async () => (await videoSize(page)).width === 1920, { what: 'the monitor again' });
    await until(() => saved().shareScreen === true, { what: 'the picked monitor saved' });
    await sendControl(page, { t: 'quality', level: 'data' });
    await until(async () => (await videoSize(page)).width === 960, { what: 'the halved picture' });
    assert.equal((await videoSize(page)).height, 540);
    await waitForColour(page, inside.x / 2, inside.y / 2, RED, 'the red window in the halved picture');

    // A shared window that closes is not shown frozen: the page says it is gone.
    await sendControl(page, { t: 'pick', id: red.id });
    await until(async () => (await controlMessages(page, 'source')).some((m) => m.name === 'Red window'), { what: 'the red window shared' });
    await red.stop();
    const gone = '\u201cRed window\u201d is gone. Pick what to share.';
    await until(async () => (await page.textContent('#status')) === gone, { what: 'the page telling the window is gone' });
    assert.ok(await page.evaluate(() => document.getElementById('stage').classList.contains('unshared')));
    await host.waitFor(/host: .Red window. is gone/);

    // Control off on the PC: the phone is told once, and its actions and source requests are refused.
    const infosBefore = (await controlMessages(page, 'info')).length;
    const off = await runToEnd(productPaths.host, ['--control', 'off'], { env: host.env });
    assert.equal(off.code, 0, off.output);
    await until(async () => (await controlMessages(page, 'info')).length > infosBefore, { what: 'the info update' });
    await sendControl(page, { t: 'power', action: 'lock' });
    const [refusal] = await until(async () => {
      const got = await controlMessages(page, 'power');
      return got.length ? got : null;
    }, { what: 'the refused action' });
    assert.deepEqual(refusal, { t: 'power', ok: false, error: 'Control is off on this PC.' });
    const listsBefore = (await controlMessages(page, 'windows')).length;
    await sendControl(page, { t: 'windows' });
    await new Promise((resolve) => setTimeout(resolve, 1500));
    assert.equal((await controlMessages(page, 'windows')).length, listsBefore, 'no source list while control is off');
    const infos = (await controlMessages(page, 'info')).slice(infosBefore);
    assert.deepEqual(infos, [{ t: 'info', control: false }]);
  }));

test('a stopped and restarted channel service is joined again with growing pauses, and the viewer comes back', { timeout: 150000 }, () =>
  World.run('channel-restart', async (world) => {
    const firstPlatform = await world.startPlatform();
    const port = new URL(world.baseUrl).port;
    const desktop = await startDisplay(world);
    const red = await startXWindow(world, desktop, { name: 'red', x: 300, y: 200, width: 400, height: 300, color: 'e02020', title: 'Red window' });
    const host = await startSharingHost(world, desktop);
    const browser = await world.launchBrowser();
    const page = await world.openViewer(browser);
    await until(async () => (await viewerStats(page)).framesDecoded > 0, { what: 'a decoded picture', timeoutMs: 20000 });

    const from = host.mark();
    await firstPlatform.stop();
    // Quiet for 10 s, then joins every 2, 4, 8 … s while nobody answers.
    await host.waitFor(/host: no answer from the channel for \d+ s; joining again/, { from, timeoutMs: 20000 });
    await host.waitFor(/host: could not join \(.*\); next try in 2 s/, { from, timeoutMs: 10000 });
    await host.waitFor(/host: could not join \(.*\); next try in 4 s/, { from, timeoutMs: 10000 });
    const restarted = world.track(new Process('platform-again', paths.platform,
      ['--listen', '127.0.0.1', '--port', port, '--web-root', paths.web, '--database', world.database], { logDir: world.logDir }));
    await restarted.waitFor(/platform: listening on /);
    assert.equal(host.count(/next try in 2 s/, from), 1, 'the pause grows after each failed join');

    // The page finds its channel session gone, joins again and hears the PC again.
    await until(() => page.evaluate(() => window.kavriViewer.events.some((e) => e.kind === 'channel-back')),
      { what: 'the page back on the channel', timeoutMs: 30000 });
    // The stream breaks: the PC builds a new one and offers it through the restarted service, and
    // the page answers through it.
    const builds = host.count(/session: build #/);
    await page.evaluate(() => window.kavriViewer.session.pc.close());
    await until(() => host.count(/session: build #/) > builds, { what: 'a new stream for the viewer', timeoutMs: 30000 });
    await until(async () => (await viewerStats(page)).framesDecoded > 0, { what: 'pictures of the new stream', timeoutMs: 30000 });
    await waitForColour(page, red.rect.x + 200, red.rect.y + 150, RED, 'the red window after the restart');
  }));
