// The PC's actions from the phone against the real kavri-host: its speaker volume on a private
// PulseAudio, lock and timed power through a logind mock on a private system bus, web links handed
// to a stand-in opener, a window asked to close, the battery of a fixture folder, marks drawn on
// the screen (seen in the phone's own decoded picture, with clicks still reaching the window
// beneath), and every action refused while control is off.

import assert from 'node:assert/strict';
import { after, before, describe } from 'node:test';
import { chmodSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { World, controlMessages, pagePointOf, sendControl, suiteSteps, touchFingers, until, videoColour, viewerStats } from './harness.js';
import {
  productPaths, runToEnd, startDisplay, startPulse, startSharingHost, startSystemBus, startXWindow,
} from './product.js';

const PHONE = { viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true, deviceScaleFactor: 1 };
const SCREEN = { width: 1280, height: 720 };
const RED = [255, 40, 40];
const CONTROL_OFF = 'Control is off on this PC.';
const WEB_LINK_ONLY = 'Only web links (http or https) open on the PC.';
// Characters a shell would act on: the opener must still get the link whole, as one argument.
const LINK = "https://example.test/a?b=1&c=$(touch${IFS}/tmp/kavri-pwned);d='e'|f`g`#frag";

const near = (actual, expected, tolerance = 30) => actual.every((value, i) => Math.abs(value - expected[i]) <= tolerance);

// The colour the picture shows at screen pixel (sx, sy), whatever size the video has.
async function screenColour(page, sx, sy) {
  const { width, height } = await page.evaluate(() => {
    const video = document.getElementById('screen');
    return { width: video.videoWidth, height: video.videoHeight };
  });
  return videoColour(page, Math.round((sx * (width - 1)) / (SCREEN.width - 1)), Math.round((sy * (height - 1)) / (SCREEN.height - 1)));
}

// The screen's centre, where a mark at (0.5, 0.5) lands (the pointer is kept away from it).
const CENTRE = { x: 640, y: 360 };

// Waits until the colour at a screen pixel is (or is no longer) red; the last colour read goes into
// the failure.
async function untilRed(page, sx, sy, red, what) {
  let colour;
  try {
    await until(async () => near((colour = await screenColour(page, sx, sy)), RED) === red, { intervalMs: 30 });
  } catch {
    throw new Error(`timed out waiting for ${what} (last colour ${colour})`);
  }
}

// Sends a request and waits for its reply (the first of its type after those seen so far).
async function ask(page, message) {
  const before = (await controlMessages(page, message.t)).length;
  assert.ok(await sendControl(page, message), `sending ${JSON.stringify(message)}`);
  return until(async () => (await controlMessages(page, message.t))[before], { what: `the reply to ${JSON.stringify(message)}` });
}

async function lastReply(page, type, count) {
  return until(async () => (await controlMessages(page, type))[count - 1], { what: `reply ${count} of "${type}"` });
}

// Switches Mark mode; the panel's text changes with it, and so the picture's place: aiming waits.
async function setMarking(page, on) {
  await page.tap('[data-mark]');
  await page.waitForSelector(`[data-mark][aria-pressed="${on}"]`);
  await page.waitForFunction((want) => document.querySelector('.pa-hint').textContent.startsWith('Touches') === want, on);
}

// The stand-in for xdg-open: writes its arguments, each ended by a NUL, to `file`.
function standInOpener(world) {
  const bin = join(world.logDir, 'bin');
  const file = join(world.logDir, 'opened');
  mkdirSync(bin, { recursive: true });
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\0' "$@" > '${file}'\n`);
  chmodSync(join(bin, 'xdg-open'), 0o755);
  return { bin, file };
}

// A power-supply folder of a laptop on battery, with a mouse's battery that must not count.
function batteryFixture(world) {
  const root = join(world.logDir, 'power_supply');
  const supply = (name, files) => {
    mkdirSync(join(root, name), { recursive: true });
    for (const [file, text] of Object.entries(files)) writeFileSync(join(root, name, file), `${text}\n`);
  };
  supply('AC', { type: 'Mains', online: '0' });
  supply('BAT0', { type: 'Battery', capacity: '57', status: 'Discharging' });
  supply('hidpp_battery_0', { type: 'Battery', scope: 'Device', capacity: '5' });
  return root;
}

describe('the PC\'s actions from the phone', { timeout: 120000 }, () => {
  let world;
  const suite = suiteSteps();
  const step = suite.step;
  let pulse;
  let bus;
  let opener;
  let host;
  let beneath;
  let closable;
  let page;

  before(async () => {
    world = new World('actions');
    try {
      await world.startPlatform();
      const desktop = await startDisplay(world, SCREEN);
      pulse = await startPulse(world);
      bus = await startSystemBus(world);
      opener = standInOpener(world);
      beneath = await startXWindow(world, desktop, { name: 'beneath', x: 440, y: 260, width: 400, height: 200, color: '2060c0' });
      closable = await startXWindow(world, desktop, { name: 'closable', x: 20, y: 20, width: 200, height: 100, color: '20a020', title: 'Close me' });
      host = await startSharingHost(world, {
        ...desktop,
        env: {
          ...desktop.env,
          ...bus.env,
          PULSE_SERVER: pulse.server,
          KAVRI_POWER_SUPPLY: batteryFixture(world),
          PATH: `${opener.bin}:${process.env.PATH}`,
        },
      });
      const browser = await world.launchBrowser();
      page = await world.openViewer(browser, {}, PHONE);
      await until(async () => (await viewerStats(page)).framesDecoded > 0, { what: 'a decoded picture', timeoutMs: 20000 });
      await until(() => page.evaluate(() => window.kavriViewer.session.control?.readyState === 'open'), { what: 'the control channel' });
      await page.tap('#pc-actions');
    } catch (error) {
      suite.failed = true;
      throw error;
    }
  });
  after(() => world?.teardown(suite.failed));

  step('the battery is reported as the power-supply folder has it, a mouse\'s battery left out', async () => {
    const battery = await until(async () => (await controlMessages(page, 'battery')).at(-1), { what: 'a battery report' });
    assert.deepEqual(battery, { t: 'battery', percent: 57, charging: false });
    await until(async () => (await page.textContent('.pa-state')).includes('Battery 57 %'), { what: 'the battery on the panel' });
  });

  step('volume down twice from full gives 80, as PulseAudio says too', async () => {
    await until(async () => (await page.textContent('.pa-level')) === 'Volume 100 %', { what: 'the level on the panel' });
    const count = (await controlMessages(page, 'volume')).length;
    await page.tap('[data-volume="down"]');
    await lastReply(page, 'volume', count + 1);
    await page.tap('[data-volume="down"]');
    const reply = await lastReply(page, 'volume', count + 2);
    assert.deepEqual(reply, { t: 'volume', ok: true, error: '', level: 80, muted: false });
    assert.equal(await page.textContent('.pa-level'), 'Volume 80 %');
    const { output } = await runToEnd('/usr/bin/pactl', ['get-sink-volume', 'host_null'], { env: { PULSE_SERVER: pulse.server } });
    assert.match(output, /\/\s+80%/, output);
  });

  step('lock reaches logind about a second later, and the screen report turns "locked" with the session', async () => {
    const from = bus.logind.mark();
    const asked = Date.now();
    await page.tap('[data-power="lock"]');
    await page.tap('[data-confirm]');
    const { line } = await bus.logind.waitFor(/ Lock$/, { from, timeoutMs: 10000 });
    const after = Number(line.split(' ')[0]) * 1000 - asked;
    assert.ok(after >= 500 && after < 5000, `logind was called ${after} ms after the tap`);
    const replies = await controlMessages(page, 'power');
    assert.deepEqual(replies.at(-1), { t: 'power', action: 'lock', ok: true, error: '', pending: '', inSeconds: 0 });
    // The screen locker's part: the session says it is locked.
    const { code, output } = await bus.call(bus.sessionPath, 'org.freedesktop.login1.Session.SetLockedHint', 'boolean:true');
    assert.equal(code, 0, output);
    await host.waitFor(/power: lock$/, { timeoutMs: 10000 });
    await until(async () => (await controlMessages(page, 'screen')).at(-1)?.state === 'locked', { what: 'the screen report "locked"' });
    assert.match(await page.textContent('.pa-state'), /screen is locked/);
    await bus.call(bus.sessionPath, 'org.freedesktop.login1.Session.SetLockedHint', 'boolean:false');
    await until(async () => (await controlMessages(page, 'screen')).at(-1)?.state === 'ok', { what: 'the screen report "ok" again' });
  });

  step('a restart in 600 s is pending with its time left until cancelled once', async () => {
    const count = (await controlMessages(page, 'power')).length;
    await page.tap('[data-power="restart"]');
    await page.selectOption('.pa-confirm select', '600');
    await page.tap('[data-confirm]');
    const set = await lastReply(page, 'power', count + 1);
    assert.equal(set.ok, true);
    assert.equal(set.pending, 'restart');
    assert.ok(set.inSeconds >= 595 && set.inSeconds <= 600, `${set.inSeconds} s left`);
    await until(async () => /^Restarts in (10:00|9:\d\d)$/.test(await page.textContent('.pa-pending-text')), { what: 'the pending timer on the panel' });
    const status = await ask(page, { t: 'power', action: 'status' });
    assert.equal(status.pending, 'restart');
    assert.ok(status.inSeconds > 0 && status.inSeconds <= set.inSeconds, `${status.inSeconds} s left`);

    await page.tap('[data-cancel-timer]');
    const cancelled = await lastReply(page, 'power', count + 3);
    assert.deepEqual(cancelled, { t: 'power', action: 'cancel', ok: true, error: '', pending: '', inSeconds: 0 });
    assert.ok(await page.isHidden('.pa-pending'));
    const again = await ask(page, { t: 'power', action: 'cancel' });
    assert.equal(again.error, 'No timer was set.');
    assert.ok(!bus.logind.lines.some(({ line }) => / Reboot$/.test(line)), 'no restart reached logind');
  });

  step('timers beyond 24 hours and negative ones are refused', async () => {
    for (const inSeconds of [90000, -1]) {
      const reply = await ask(page, { t: 'power', action: 'shutdown', inSeconds });
      assert.equal(reply.ok, false);
      assert.equal(reply.error, 'A timer runs for up to 24 hours.');
      assert.equal(reply.pending, '');
    }
  });

  step('a web link reaches the opener whole as one argument; other schemes are refused', async () => {
    await page.fill('.pa-row input[type="url"]', LINK);
    const count = (await controlMessages(page, 'open-url')).length;
    await page.tap('text=Open on PC');
    assert.deepEqual(await lastReply(page, 'open-url', count + 1), { t: 'open-url', ok: true, error: '' });
    await until(() => existsSync(opener.file), { what: 'the opener to run' });
    assert.deepEqual(readFileSync(opener.file, 'utf8').split('\0'), [LINK, '']);
    assert.ok(!existsSync('/tmp/kavri-pwned'), 'nothing ran the link as a command');
    assert.ok(!host.lines.some(({ line }) => line.includes('example.test')), 'the link stays out of the log');
    rmSync(opener.file);
    for (const url of ['javascript:alert(1)', 'file:///etc/passwd', 'ftp://example.test/x']) {
      const reply = await ask(page, { t: 'open-url', url });
      assert.equal(reply.error, WEB_LINK_ONLY, url);
    }
    assert.ok(!existsSync(opener.file), 'refused links never reach the opener');
  });

  step('closing a listed window asks it to close', async () => {
    await page.tap('[data-list-windows]');
    const close = `[data-close-window="${closable.id}"]`;
    await page.waitForSelector(close, { timeout: 15000 });
    const from = closable.mark();
    const count = (await controlMessages(page, 'close-window')).length;
    await page.tap(close);
    assert.deepEqual(await lastReply(page, 'close-window', count + 1), { t: 'close-window', ok: true, error: '' });
    await closable.waitFor(/xwindow: asked to close/, { from });
  });

  step('a dot shows in the phone\'s picture in red and is gone about 1.5 s later', async () => {
    // The pointer, drawn into the picture, would cover the centre.
    assert.ok(await sendControl(page, { t: 'move', x: 0.02, y: 0.02 }));
    await untilRed(page, CENTRE.x, CENTRE.y, false, 'the centre without red before the mark');
    const sent = Date.now();
    assert.ok(await sendControl(page, { t: 'mark', kind: 'dot', x: 0.5, y: 0.5 }));
    await untilRed(page, CENTRE.x, CENTRE.y, true, 'the dot at the centre');
    const shown = Date.now();
    await untilRed(page, CENTRE.x, CENTRE.y, false, 'the dot gone');
    const gone = Date.now() - sent;
    assert.ok(gone >= 1300 && gone < 6000, `the dot went ${gone} ms after it was sent (shown after ${shown - sent} ms)`);
  });

  step('in Mark mode a finger draws a line, and a tap through the marks still reaches the window beneath', async () => {
    await setMarking(page, true);
    const fingers = await touchFingers(page);
    const from = await pagePointOf(page, 560, CENTRE.y, SCREEN.width);
    const to = await pagePointOf(page, 720, CENTRE.y, SCREEN.width);
    await fingers('touchStart', [[from.x, from.y]]);
    for (let i = 1; i <= 8; ++i) await fingers('touchMove', [[from.x + ((to.x - from.x) * i) / 8, from.y]]);
    // The finger rests before it lifts: a finger lifted while moving flings, and the browser then
    // takes the next tap as the one that stops the fling.
    await new Promise((resolve) => setTimeout(resolve, 300));
    await fingers('touchMove', [[to.x, to.y]]);
    await fingers('touchEnd', []);
    await untilRed(page, CENTRE.x, CENTRE.y, true, 'the line through the centre');
    assert.equal(beneath.count(/xwindow: press/), 0, 'drawing clicks nothing');

    await setMarking(page, false);
    const at = beneath.mark();
    const centre = await pagePointOf(page, CENTRE.x, CENTRE.y, SCREEN.width);
    await page.touchscreen.tap(centre.x, centre.y);
    const { line } = await beneath.waitFor(/xwindow: press 1 /, { from: at });
    assert.match(line, /root 640 360$/);
    // Beside the pointer, now at the centre.
    assert.ok(near(await screenColour(page, 600, CENTRE.y), RED), 'the line was still shown when the tap went through');

    await page.tap('[data-clear-marks]');
    await untilRed(page, 600, CENTRE.y, false, 'the line cleared');
  });

  step('with control off every action is refused and marks are dropped', async () => {
    const { code, output } = await runToEnd(productPaths.host, ['--control', 'off'], { env: host.env });
    assert.equal(code, 0, output);
    await until(async () => (await controlMessages(page, 'info')).at(-1)?.control === false, { what: 'the phone told control is off' });
    for (const message of [
      { t: 'power', action: 'lock' },
      { t: 'open-url', url: 'https://example.test/' },
      { t: 'close-window', id: closable.id },
      { t: 'volume', step: 10 },
    ]) {
      assert.deepEqual(await ask(page, message), { t: message.t, ok: false, error: CONTROL_OFF }, message.t);
    }
    const from = bus.logind.mark();
    assert.ok(await sendControl(page, { t: 'mark', kind: 'dot', x: 0.5, y: 0.5 }));
    // Beside the pointer; a dot that got through would show within its 1.5 s.
    for (const end = Date.now() + 2000; Date.now() < end;) {
      assert.ok(!near(await screenColour(page, 634, CENTRE.y), RED), 'no mark while control is off');
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    assert.equal(bus.logind.count(/ Lock$/, from), 0);
  });
});
