// The control banner on the real kavri-host: a phone with control moves the pointer and the banner
// names it at the top of the primary monitor — on the PC and in the picture the phone decodes —,
// hides about 3 s after the last input, follows Xft.dpi, and a click on Stop stops sharing while the
// window the user works in keeps the focus.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { World, sendControl, until, videoColour, viewerStats } from './harness.js';
import { runToEnd, startDisplay, startSharingHost, startXWindow } from './product.js';

const SCREEN = { width: 1280, height: 720 };
const BANNER_RED = [179, 47, 52];

// The banner's window as the X server has it: its place and size while viewable, else null.
async function bannerWindow(env) {
  const { code, output } = await runToEnd('/usr/bin/xwininfo', ['-name', 'Kavri Host'], { env });
  if (code !== 0 || !/Map State: IsViewable/.test(output)) return null;
  const value = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(output)[1]);
  return { x: value('Absolute upper-left X'), y: value('Absolute upper-left Y'), width: value('Width'), height: value('Height') };
}

async function activeWindow(env) {
  const { output } = await runToEnd('/usr/bin/xprop', ['-root', '_NET_ACTIVE_WINDOW'], { env });
  const match = /window id # (0x[0-9a-f]+)/.exec(output);
  return match ? Number(match[1]) : 0;
}

const near = (actual, expected, tolerance = 24) => actual.every((value, i) => Math.abs(value - expected[i]) <= tolerance);

// A pointer message aimed at screen pixel (x, y).
const at = (t, x, y) => ({ t, x: x / (SCREEN.width - 1), y: y / (SCREEN.height - 1), b: 0 });

test('the banner shows while the phone controls the PC and its Stop button stops sharing', { timeout: 150000 }, () =>
  World.run('banner', async (world) => {
    await world.startPlatform();
    const desktop = await startDisplay(world, SCREEN);
    const work = await startXWindow(world, desktop, { name: 'work', x: 100, y: 200, width: 500, height: 300, color: '2050a0', title: 'Work' });
    const host = await startSharingHost(world, desktop);
    const browser = await world.launchBrowser();
    const page = await world.openViewer(browser, { device: 'Pixel Banner' });
    await until(async () => (await viewerStats(page)).framesDecoded > 0, { what: 'a decoded picture', timeoutMs: 20000 });
    await host.waitFor(/session: control open/);
    assert.equal(await bannerWindow(desktop.env), null, 'no banner before any input');

    // The phone moves the pointer: the banner names it, centred 12 px below the top, in its red.
    assert.ok(await sendControl(page, at('move', 300, 400)));
    const lastInput = Date.now();
    await host.waitFor(/tray: control banner shows Pixel Banner is controlling this PC/, { timeoutMs: 10000 });
    const shown = await until(() => bannerWindow(desktop.env), { what: 'the banner window' });
    assert.deepEqual(shown, { x: (SCREEN.width - 560) / 2, y: 12, width: 560, height: 48 });
    let colour;
    await until(async () => near((colour = await videoColour(page, shown.x + 12, shown.y + 24)), BANNER_RED),
      { what: `the banner's red in the phone's picture (last ${colour})` });

    // About 3 s after the last input it hides (the status ticks every half second).
    await until(async () => (await bannerWindow(desktop.env)) === null, { what: 'the banner hidden', timeoutMs: 15000 });
    const hiddenAfter = Date.now() - lastInput;
    assert.ok(hiddenAfter >= 2500 && hiddenAfter < 8000, `hidden ${hiddenAfter} ms after the last input`);

    // At 144 dots per inch it is half as large again.
    const xrdb = await runToEnd('/usr/bin/xrdb', ['-merge'], { env: desktop.env, input: 'Xft.dpi: 144\n' });
    assert.equal(xrdb.code, 0, xrdb.output);
    work.send('raise');
    await until(async () => (await activeWindow(desktop.env)) === Number(work.id), { what: 'the work window active' });
    assert.ok(await sendControl(page, at('move', 350, 450)));
    const large = await until(() => bannerWindow(desktop.env), { what: 'the banner again' });
    assert.deepEqual(large, { x: (SCREEN.width - 840) / 2, y: 18, width: 840, height: 72 });

    // A click on Stop (its button is the banner's last 80 logical pixels but 8) stops sharing; the
    // work window stays the active one.
    const stop = { x: large.x + large.width - 66, y: large.y + large.height / 2 };
    assert.ok(await sendControl(page, at('click', stop.x, stop.y)));
    await host.waitFor(/host: sharing stopped/, { timeoutMs: 15000 });
    await until(async () => (await bannerWindow(desktop.env)) === null, { what: 'the banner gone with sharing' });
    assert.equal(await activeWindow(desktop.env), Number(work.id));
    await until(async () => (await viewerStats(page)).state !== 'connected', { what: 'the phone disconnected', timeoutMs: 20000 });
  }));
