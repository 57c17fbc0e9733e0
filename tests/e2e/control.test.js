// The phone controls the real PC: the viewer page in headless Chromium (a phone's viewport and touch)
// drives the real kavri-host sharing a private X desktop, and X clients report what the X server
// hands them: taps land on the aimed pixel, a drag draws, two fingers scroll, typed text arrives
// exactly in an Xlib and a GTK client, shortcuts hold their modifiers, held input is let go when
// the viewer vanishes or asks while control is off, and the clipboard goes both ways.

import assert from 'node:assert/strict';
import { after, before, describe } from 'node:test';
import { join } from 'node:path';
import {
  Process, World, controlMessages, pagePointOf, recordSent, sendControl, sentCount, sentSince, suiteSteps, touchFingers, until, viewerStats,
} from './harness.js';
import { productPaths, runToEnd, startDisplay, startSharingHost, startXWindow } from './product.js';

const PHONE = { viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true, deviceScaleFactor: 1 };
const SCREEN = { width: 1280, height: 720 };
const TYPED = 'héllo €😀';

// The GTK client (tests/e2e/gtk_entry.cpp), kept off every bus and input method server.
async function startGtkEntry(world, desktop, { x, y, width, height }) {
  const entry = world.track(
    new Process('gtk', join(process.env.KAVRI_E2E_BUILD, 'tests', 'e2e', 'kavri-e2e-gtk-entry'),
      ['--geometry', `${width}x${height}+${x}+${y}`, '--title', 'GTK entry'], {
        logDir: world.logDir,
        env: {
          ...desktop.env,
          NO_AT_BRIDGE: '1',
          GTK_A11Y: 'none',
          GSETTINGS_BACKEND: 'memory',
          GTK_IM_MODULE: 'gtk-im-context-simple',
          DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(world.logDir, 'no-bus')}`,
        },
      }),
  );
  const { line } = await entry.waitFor(/gtk: ready /);
  const [, w, h, rx, ry] = /ready (\d+)x(\d+)\+(-?\d+)\+(-?\d+)/.exec(line).map(Number);
  entry.rect = { x: rx, y: ry, width: w, height: h };
  return entry;
}

// The page point that shows screen pixel (sx, sy) of the shared monitor.
const screenPointOf = (page, sx, sy) => pagePointOf(page, sx, sy, SCREEN.width);

// The screen pixel the host aims a normalised message at.
function aimed(message, screen = SCREEN) {
  return { x: Math.round((screen.width - 1) * message.x), y: Math.round((screen.height - 1) * message.y) };
}

// Parsed event lines of the X client from index `from` on.
function xEvents(window, from) {
  const events = [];
  for (const { line } of window.lines.slice(from)) {
    let m;
    if ((m = /xwindow: (press|release) (\d+) (-?\d+) (-?\d+) root (-?\d+) (-?\d+)/.exec(line))) {
      events.push({ kind: m[1], button: Number(m[2]), x: Number(m[3]), y: Number(m[4]), rootX: Number(m[5]), rootY: Number(m[6]) });
    } else if ((m = /xwindow: drag (-?\d+) (-?\d+)/.exec(line))) {
      events.push({ kind: 'drag', x: Number(m[1]), y: Number(m[2]) });
    } else if ((m = /xwindow: (keydown|keyup) (\S+) state (\d+) text (".*")$/.exec(line))) {
      events.push({ kind: m[1], keysym: m[2], state: Number(m[3]), text: JSON.parse(m[4]) });
    }
  }
  return events;
}

function typedText(events) {
  return events.filter((e) => e.kind === 'keydown').map((e) => e.text).join('');
}

async function controlEvents(page, type) {
  return (await controlMessages(page, type)).length;
}

async function send(page, message) {
  assert.ok(await sendControl(page, message), `sending ${JSON.stringify(message)}`);
}

async function focusTypingField(page) {
  if (await page.evaluate(() => document.activeElement?.id === 'typing')) return;
  await page.tap('#keyboard');
  await until(() => page.evaluate(() => document.activeElement?.id === 'typing'), { what: 'the typing field focused' });
}

// Switches control in the running host as its user would, and waits until the phone is told.
async function switchControl(page, host, on) {
  const infos = await controlEvents(page, 'info');
  const { code, output } = await runToEnd(productPaths.host, ['--control', on ? 'on' : 'off'], { env: host.env });
  assert.equal(code, 0, output);
  await until(() => page.evaluate(([n, state]) => window.kavriViewer.events
    .filter((e) => e.kind === 'control' && e.detail?.t === 'info').slice(n).some((e) => e.detail.control === state), [infos, on]),
  { what: `the phone told control is ${on ? 'on' : 'off'}` });
}

async function tapScreen(page, sx, sy) {
  const at = await screenPointOf(page, sx, sy);
  await page.touchscreen.tap(at.x, at.y);
  return at;
}

describe('the phone controls the PC', { timeout: 90000 }, () => {
  let world;
  const suite = suiteSteps();
  const step = suite.step;
  let desktop;
  let xwin;
  let gtk;
  let host;
  let browser;
  let page;
  let fingers;

  before(async () => {
    world = new World('control');
    try {
      await world.startPlatform();
      desktop = await startDisplay(world, SCREEN);
      xwin = await startXWindow(world, desktop, { name: 'xwindow', x: 100, y: 80, width: 500, height: 300, color: 'e02020' });
      gtk = await startGtkEntry(world, desktop, { x: 700, y: 120, width: 420, height: 60 });
      host = await startSharingHost(world, desktop);
      browser = await world.launchBrowser();
      page = await world.openViewer(browser, {}, PHONE);
      await until(async () => (await viewerStats(page)).framesDecoded > 0, { what: 'a decoded picture', timeoutMs: 20000 });
      await until(() => page.evaluate(() => window.kavriViewer.session.control?.readyState === 'open'), { what: 'the control channel' });
      await recordSent(page);
      fingers = await touchFingers(page);
    } catch (error) {
      suite.failed = true;
      throw error;
    }
  });

  after(() => world.teardown(suite.failed));

  step('a tap clicks the window at the aimed pixel', async () => {
    for (const [dx, dy] of [[123, 77], [4, 290]]) {
      const mark = xwin.mark();
      const sentMark = await sentCount(page);
      const target = { x: xwin.rect.x + dx, y: xwin.rect.y + dy };
      const at = await tapScreen(page, target.x, target.y);
      await xwin.waitFor(/xwindow: release 1 /, { from: mark });
      const [click] = (await sentSince(page, sentMark)).filter((m) => m.t === 'click');
      assert.equal(click?.b, 0);
      const [press, release] = xEvents(xwin, mark).filter((e) => e.kind === 'press' || e.kind === 'release');
      assert.deepEqual([press.kind, press.button, release.kind, release.button], ['press', 1, 'release', 1]);
      const expected = aimed(click);
      assert.ok(Math.abs(press.rootX - expected.x) <= 1 && Math.abs(press.rootY - expected.y) <= 1,
        `click at ${press.rootX},${press.rootY}, aimed at ${expected.x},${expected.y}`);
      assert.equal(press.rootX - xwin.rect.x, press.x, 'window and root positions agree');
      // The tap itself is only as fine as a page pixel of the phone.
      const slack = 1 / at.perPixel + 1;
      assert.ok(Math.abs(press.rootX - target.x) <= slack && Math.abs(press.rootY - target.y) <= slack,
        `tap for ${target.x},${target.y} clicked ${press.rootX},${press.rootY}`);
      assert.deepEqual([release.rootX, release.rootY], [press.rootX, press.rootY]);
    }
  });

  step('a one-finger drag draws with the left button held along the path', async () => {
    const mark = xwin.mark();
    const from = await screenPointOf(page, xwin.rect.x + 60, xwin.rect.y + 60);
    const to = await screenPointOf(page, xwin.rect.x + 400, xwin.rect.y + 200);
    await fingers('touchStart', [[from.x, from.y]]);
    const steps = 8;
    for (let i = 1; i <= steps; ++i) {
      await fingers('touchMove', [[from.x + ((to.x - from.x) * i) / steps, from.y + ((to.y - from.y) * i) / steps]]);
    }
    await fingers('touchEnd', []);
    await xwin.waitFor(/xwindow: release 1 /, { from: mark });
    const events = xEvents(xwin, mark);
    assert.equal(events[0].kind, 'press');
    assert.equal(events.at(-1).kind, 'release');
    const drags = events.filter((e) => e.kind === 'drag');
    assert.ok(drags.length >= steps - 1, `only ${drags.length} drag events`);
    // Along the line from start to end, in order.
    const slope = (200 - 60) / (400 - 60);
    for (const [i, d] of drags.entries()) {
      assert.ok(Math.abs(d.y - (60 + (d.x - 60) * slope)) <= 6, `drag point ${d.x},${d.y} off the line`);
      if (i > 0) assert.ok(d.x >= drags[i - 1].x && d.y >= drags[i - 1].y, 'the drag goes one way');
    }
    assert.ok(Math.abs(drags.at(-1).x - 400) <= 4 && Math.abs(drags.at(-1).y - 200) <= 4, `ends at ${drags.at(-1).x},${drags.at(-1).y}`);
    assert.ok(Math.abs(events[0].x - 60) <= 4 && Math.abs(events[0].y - 60) <= 4, `starts at ${events[0].x},${events[0].y}`);
  });

  step('two fingers turn the wheel: 200 units down are two clicks of button 5', async () => {
    const mark = xwin.mark();
    const a = await screenPointOf(page, xwin.rect.x + 150, xwin.rect.y + 150);
    const b = await screenPointOf(page, xwin.rect.x + 350, xwin.rect.y + 150);
    await fingers('touchStart', [[a.x, a.y], [b.x, b.y]]);
    for (let i = 1; i <= 8; ++i) await fingers('touchMove', [[a.x, a.y - 10 * i], [b.x, b.y - 10 * i]]);
    await fingers('touchEnd', []);
    await until(() => xEvents(xwin, mark).filter((e) => e.kind === 'release' && e.button === 5).length >= 2, { what: 'two wheel clicks' });
    // Anything later would come at once with the rest: a click sent afterwards marks the end.
    await tapScreen(page, xwin.rect.x + 20, xwin.rect.y + 20);
    await xwin.waitFor(/xwindow: release 1 /, { from: mark });
    const presses = xEvents(xwin, mark).filter((e) => e.kind === 'press');
    assert.deepEqual(presses.map((e) => e.button), [5, 5, 1]);
    // The wheel turns where the fingers came down, not wherever they went.
    for (const wheel of presses.slice(0, 2)) assert.ok(Math.abs(wheel.x - 250) <= 4 && Math.abs(wheel.y - 150) <= 4, `wheel at ${wheel.x},${wheel.y}`);
  });

  step('typed text arrives exactly in an Xlib client', async () => {
    await tapScreen(page, xwin.rect.x + 250, xwin.rect.y + 150); // the window has the focus
    await focusTypingField(page);
    const mark = xwin.mark();
    await page.keyboard.type('héllo');
    await page.keyboard.insertText(' €😀');
    await until(() => typedText(xEvents(xwin, mark)).length >= TYPED.length, { what: 'the typed text' });
    // Backspace then goes as a key of its own.
    await page.keyboard.press('Backspace');
    await xwin.waitFor(/xwindow: keyup BackSpace /, { from: mark });
    assert.equal(typedText(xEvents(xwin, mark)), TYPED + '\b');
  });

  step('typed text arrives exactly in a GTK entry, and Ctrl+A from the shortcut bar selects it all', async () => {
    const entry = { x: gtk.rect.x + gtk.rect.width / 2, y: gtk.rect.y + gtk.rect.height / 2 };
    // Typing starts at once: the keys must still come after the click that moves the focus.
    await tapScreen(page, entry.x, entry.y);
    await focusTypingField(page);
    let mark = gtk.mark();
    await page.keyboard.type('héllo');
    await page.keyboard.insertText(' €😀');
    await gtk.waitFor(new RegExp(`gtk: text ${JSON.stringify(TYPED)}$`), { from: mark });

    mark = gtk.mark();
    await page.tap('#keys [data-sticky="ctrl"]');
    await page.waitForSelector('#keys [data-sticky="ctrl"][aria-pressed="true"]');
    await page.keyboard.type('a');
    await gtk.waitFor(/gtk: selection 0 8$/, { from: mark });
    const keyA = gtk.lines.slice(mark).find(({ line }) => /gtk: keydown a /.test(line));
    assert.ok(keyA && (Number(/state (\d+)/.exec(keyA.line)[1]) & 4), `A with Control held: ${keyA?.line}`);
    // The selected text is replaced by the next character.
    await page.keyboard.type('x');
    await gtk.waitFor(/gtk: text "x"$/, { from: mark });
  });

  step('the clipboard goes both ways, cut to 65536 bytes, and only outside copies are reported once', async () => {
    await page.tap('#clipboard');
    await page.waitForSelector('#clipboard-panel:not([hidden])');
    // One message on the channel takes at most 65536 bytes: the page sends as much of the text as
    // fits and says so; the PC holds exactly that and gives it back.
    if (await page.isChecked('#clip-paste')) await page.tap('#clip-paste');
    const sentMark = await sentCount(page);
    await page.fill('#clip-text', 'a'.repeat(70000));
    await page.tap('#clip-send');
    await until(async () => /^Sent the first \d+ characters/.test(await page.textContent('#clip-hint')), { what: 'the set confirmed' });
    const [set] = await sentSince(page, sentMark);
    assert.equal(set.t, 'clipboard-set');
    assert.ok(set.s.length > 65000 && set.s.length < 65536 && /^a+$/.test(set.s), `sent ${set.s.length} characters`);
    assert.ok((await page.textContent('#clip-hint')).includes(String(set.s.length)));
    const read = await runToEnd('/usr/bin/xclip', ['-o', '-selection', 'clipboard'], { env: desktop.env });
    assert.equal(read.code, 0);
    assert.equal(read.output, set.s, 'another program reads what the phone set');
    await page.fill('#clip-text', '');
    await page.tap('#clip-get');
    await until(async () => (await page.inputValue('#clip-text')).length > 0, { what: 'the PC\'s clipboard on the phone' });
    assert.equal(await page.inputValue('#clip-text'), set.s);

    // Another program copies 70000 characters: the phone hears of it once and gets their start.
    const copyElsewhere = (name, text) => {
      const copy = world.track(new Process(name, '/usr/bin/xclip', ['-selection', 'clipboard', '-quiet'],
        { logDir: world.logDir, env: desktop.env }));
      copy.child.stdin.end(text);
    };
    // The pointer moved by the phone is reported on a later status tick than any change seen so far.
    const laterTick = async (x) => {
      const cursors = await controlEvents(page, 'cursor');
      await send(page, { t: 'move', x, y: 0.9 });
      await until(async () => (await controlEvents(page, 'cursor')) > cursors, { what: 'a later pointer report' });
    };
    copyElsewhere('xclip-1', 'b'.repeat(69999) + '✓');
    await until(async () => (await controlEvents(page, 'clipboard-changed')) > 0, { what: 'clipboard-changed' });
    await laterTick(0.3);
    assert.equal(await controlEvents(page, 'clipboard-changed'), 1, 'one change, one word; none for our own set');
    await page.tap('#clip-get');
    await until(async () => (await page.inputValue('#clip-text')).startsWith('b'), { what: 'the outside copy on the phone' });
    // At most 65536 bytes of text, and no more than one channel message takes with its envelope.
    const got = await page.inputValue('#clip-text');
    assert.ok(/^b+$/.test(got) && got.length > 65500 && got.length <= 65536, `got ${got.length} characters`);

    // Send with "Paste": the GTK entry gets the text through Ctrl+V.
    await tapScreen(page, gtk.rect.x + gtk.rect.width / 2, gtk.rect.y + gtk.rect.height / 2);
    gtk.send('clear');
    await gtk.waitFor(/gtk: did clear/);
    const mark = gtk.mark();
    await page.fill('#clip-text', 'pasted ✓ 😀');
    await page.tap('#clip-paste');
    await page.tap('#clip-send');
    await gtk.waitFor(/gtk: text "pasted ✓ 😀"$/, { from: mark });
    // The PC's answer may reach the page after the entry already shows the text.
    await until(async () => /Ctrl\+V pressed/.test(await page.textContent('#clip-hint')), { what: 'the answer to Send' });

    // "Type on PC" types the text where the focus is, each line ended by Enter, as a terminal needs
    // it (Ctrl+V pastes nothing there).
    await page.tap('#clip-paste');
    await tapScreen(page, xwin.rect.x + 250, xwin.rect.y + 150);
    const typedMark = xwin.mark();
    await page.fill('#clip-text', 'echo ✓ one\necho two');
    await page.tap('#clip-type');
    const lines = 'echo ✓ one\recho two';
    await until(() => typedText(xEvents(xwin, typedMark)).length >= lines.length, { what: 'the typed lines' });
    assert.equal(typedText(xEvents(xwin, typedMark)), lines);
    assert.ok(xEvents(xwin, typedMark).some((e) => e.kind === 'keydown' && e.keysym === 'Return'));
    assert.equal(await page.textContent('#clip-hint'), 'Sent 18 character(s) and 1 Enter key(s) for the PC to type where its focus is.');
    if (process.env.KAVRI_E2E_SCREENSHOTS) await page.screenshot({ path: join(process.env.KAVRI_E2E_SCREENSHOTS, 'portrait-clipboard.png') });
    // The next copy elsewhere is told once more; the phone's own set in between never.
    copyElsewhere('xclip-2', 'second copy');
    await until(async () => (await controlEvents(page, 'clipboard-changed')) > 1, { what: 'the second clipboard-changed' });
    await laterTick(0.6);
    assert.equal(await controlEvents(page, 'clipboard-changed'), 2);
    await page.tap('#clipboard');
  });

  step('with control off nothing is injected, but release-all still lets go', async () => {
    const mark = xwin.mark();
    await tapScreen(page, xwin.rect.x + 250, xwin.rect.y + 150); // focus for the key
    await xwin.waitFor(/xwindow: release 1 /, { from: mark });
    await send(page, { t: 'key', code: 'ShiftLeft', down: true });
    await xwin.waitFor(/xwindow: keydown Shift_L /, { from: mark });
    await switchControl(page, host, false);
    // The phone shows why its input controls are grey.
    assert.match(await page.textContent('#control-off'), /Control is off on the PC/);
    for (const id of ['#keyboard', '#keys-toggle', '#sources', '#clip-send', '#clip-type']) {
      assert.ok(await page.isDisabled(id), `${id} greyed`);
    }
    assert.ok(await page.isEnabled('#quality'), 'the quality needs no control');
    if (process.env.KAVRI_E2E_SCREENSHOTS) await page.screenshot({ path: join(process.env.KAVRI_E2E_SCREENSHOTS, 'portrait-control-off.png') });

    const refused = xwin.mark();
    await tapScreen(page, xwin.rect.x + 30, xwin.rect.y + 30);
    await send(page, { t: 'text', s: 'nope' });
    await send(page, { t: 'key', code: 'KeyQ', down: true });
    await send(page, { t: 'release-all' });
    await xwin.waitFor(/xwindow: keyup Shift_L /, { from: refused });
    // The channel keeps its order: all of the above was handled before the release.
    assert.deepEqual(xEvents(xwin, refused).map((e) => `${e.kind} ${e.keysym ?? e.button}`), ['keyup Shift_L']);

    await switchControl(page, host, true);
    assert.ok(await page.isHidden('#control-off'));
    assert.ok(await page.isEnabled('#keyboard'));
    const again = xwin.mark();
    await tapScreen(page, xwin.rect.x + 30, xwin.rect.y + 30);
    await xwin.waitFor(/xwindow: release 1 /, { from: again });
  });

  step('what the phone holds is let go when its browser dies', async () => {
    const mark = xwin.mark();
    await send(page, { t: 'down', x: (xwin.rect.x + 250) / (SCREEN.width - 1), y: (xwin.rect.y + 150) / (SCREEN.height - 1), b: 0 });
    await xwin.waitFor(/xwindow: press 1 /, { from: mark });
    await send(page, { t: 'key', code: 'ShiftLeft', down: true });
    await xwin.waitFor(/xwindow: keydown Shift_L /, { from: mark });
    // No page hide, no goodbye: the host finds the viewer gone on its own.
    process.kill(browser.pid, 'SIGKILL');
    await xwin.waitFor(/xwindow: keyup Shift_L /, { from: mark, timeoutMs: 20000 });
    await xwin.waitFor(/xwindow: release 1 /, { from: mark, timeoutMs: 5000 });
    await host.waitFor(/input: released 2 held input\(s\)/);
  });
});
