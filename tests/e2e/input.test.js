// The viewer page as a remote control: touches, the mouse, typing, shortcut keys and the clipboard
// become control messages with the picture's normalised coordinates (a 640×360 picture letterboxed
// on a 390×844 phone), and what the PC sends back (pointer, clipboard) shows on the page.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { join } from 'node:path';
import { World, pagePointOf, until, viewerStats } from './harness.js';

const PHONE = { viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true, deviceScaleFactor: 1 };
const PICTURE = { width: 640, height: 360 };

// Control messages the driver received from index `from` on, parsed.
function received(driver, from) {
  return driver.lines
    .slice(from)
    .map((entry) => /driver: control message (.*)$/.exec(entry.line))
    .filter(Boolean)
    .map((match) => JSON.parse(match[1]));
}

async function nextMessages(driver, from, count, what) {
  return until(() => {
    const messages = received(driver, from);
    return messages.length >= count ? messages : null;
  }, { what, timeoutMs: 5000, intervalMs: 20 });
}

// Within `pixels` picture pixels (the default allows only for the rounding of the message).
function assertAt(message, px, py, pixels = 0.05) {
  const x = px / (PICTURE.width - 1);
  const y = py / (PICTURE.height - 1);
  assert.ok(Math.abs(message.x - x) * (PICTURE.width - 1) < pixels && Math.abs(message.y - y) * (PICTURE.height - 1) < pixels,
    `${JSON.stringify(message)} is not at pixel ${px},${py} (${x.toFixed(5)},${y.toFixed(5)})`);
}

test('touches, mouse, typing, shortcuts and the clipboard reach the PC as control messages', { timeout: 90000 }, () =>
  World.run('viewer-input', async (world) => {
    await world.startPlatform();
    const driver = await world.startDriver(['--size', `${PICTURE.width}x${PICTURE.height}`]);
    const browser = await world.launchBrowser();
    const page = await world.openViewer(browser, {}, PHONE);
    await until(async () => (await viewerStats(page)).framesDecoded > 0, { what: 'a decoded picture' });
    await until(() => page.evaluate(() => document.getElementById('screen').videoWidth === 640), { what: 'the picture size' });
    await driver.waitFor(/driver: control open/);
    const touch = await page.context().newCDPSession(page);
    const fingers = (type, points) =>
      touch.send('Input.dispatchTouchEvent', { type, touchPoints: points.map(([x, y], id) => ({ x, y, id })) });

    // The picture is letterboxed: narrower than the video element is tall.
    const centre = await pagePointOf(page, 160, 90);
    assert.ok(centre.box.height > PICTURE.height * centre.scale + 100, 'the picture should be letterboxed');

    // A tap on the black bar above the picture does nothing; a tap on the picture clicks there.
    let mark = driver.mark();
    await page.touchscreen.tap(centre.x, centre.box.top + 100);
    await page.touchscreen.tap(centre.x, centre.y);
    let [click] = await nextMessages(driver, mark, 1, 'the click of a tap');
    assert.equal(click.t, 'click');
    assert.equal(click.b, 0);
    assertAt(click, 160, 90);

    // A long press is a right click.
    mark = driver.mark();
    const corner = await pagePointOf(page, 639, 359);
    await fingers('touchStart', [[corner.x, corner.y]]);
    await nextMessages(driver, mark, 1, 'the right click of a long press');
    await fingers('touchEnd', []);
    [click] = received(driver, mark);
    assert.deepEqual({ t: click.t, b: click.b }, { t: 'click', b: 2 });
    assertAt(click, 639, 359);

    // One finger drags with the left button held; past the picture's edge it stays on the edge.
    mark = driver.mark();
    const from = await pagePointOf(page, 100, 100);
    const to = await pagePointOf(page, 300, 200);
    await fingers('touchStart', [[from.x, from.y]]);
    await fingers('touchMove', [[(from.x + to.x) / 2, (from.y + to.y) / 2]]);
    await fingers('touchMove', [[to.x, to.y]]);
    await fingers('touchMove', [[to.x, to.box.top + 2]]);
    await fingers('touchEnd', []);
    let drag = await until(() => {
      const messages = received(driver, mark);
      return messages.at(-1)?.t === 'up' ? messages : null;
    }, { what: 'the end of the drag' });
    assert.deepEqual(drag.map((m) => m.t), ['down', 'move', 'move', 'move', 'up']);
    assertAt(drag[0], 100, 100);
    assert.equal(drag[0].b, 0);
    assertAt(drag[2], 300, 200);
    assertAt(drag[3], 300, 0);
    assertAt(drag[4], 300, 0);

    // Two fingers scroll: 80 px upwards is 200 wheel units downwards, in whole units.
    mark = driver.mark();
    const a = await pagePointOf(page, 250, 150);
    const b = await pagePointOf(page, 350, 150);
    await fingers('touchStart', [[a.x, a.y], [b.x, b.y]]);
    for (let step = 1; step <= 8; ++step) {
      await fingers('touchMove', [[a.x, a.y - 10 * step], [b.x, b.y - 10 * step]]);
    }
    await fingers('touchEnd', []);
    const wheels = await until(() => {
      const messages = received(driver, mark);
      return messages.reduce((sum, m) => sum + (m.dy || 0), 0) >= 200 ? messages : null;
    }, { what: 'the wheel of a two-finger drag' });
    assert.ok(wheels.every((m) => m.t === 'wheel' && m.dx === 0 && Number.isInteger(m.dy)), JSON.stringify(wheels));
    assert.equal(wheels.reduce((sum, m) => sum + m.dy, 0), 200);

    // The mouse speaks as it is: buttons, moves and the wheel.
    mark = driver.mark();
    await page.mouse.move(centre.x, centre.y);
    await page.mouse.down({ button: 'right' });
    await page.mouse.up({ button: 'right' });
    await page.mouse.wheel(0, 100);
    const mouse = await nextMessages(driver, mark, 4, 'the mouse');
    assert.deepEqual(mouse.map((m) => [m.t, m.b ?? m.dy]), [['move', undefined], ['down', 2], ['up', 2], ['wheel', 100]]);
    // (Chromium hands a wheel event whole page pixels: one is 1.64 picture pixels here.)
    for (const message of mouse) assertAt(message, 160, 90, message.t === 'wheel' ? 1 / centre.scale : undefined);

    // The keyboard button focuses the field that brings the phone's keyboard; text goes out as
    // typed, editing keys as key presses.
    mark = driver.mark();
    // (A tap's click comes after the touch, when the browser has ruled out a gesture. A tap that
    // lands while the two-finger drag above still flings only stops the fling, as on a phone, where
    // the user taps again.)
    const typingFocused = () => page.evaluate(() => document.activeElement.id === 'typing');
    for (let taps = 0; taps < 3 && !(await typingFocused()); ++taps) {
      await page.tap('#keyboard');
      await until(typingFocused, { what: 'the typing field focused', timeoutMs: 1500 }).catch(() => {});
    }
    assert.ok(await typingFocused(), 'the keyboard button focuses the typing field');
    await page.keyboard.type('héllo');
    await page.keyboard.insertText(' €😀');
    await page.keyboard.press('Backspace');
    await page.keyboard.press('ArrowLeft');
    const typed = await nextMessages(driver, mark, 10, 'the typing');
    assert.equal(typed.filter((m) => m.t === 'text').map((m) => m.s).join(''), 'héllo €😀');
    assert.deepEqual(typed.filter((m) => m.t === 'key'), [
      { t: 'key', code: 'Backspace', down: true },
      { t: 'key', code: 'Backspace', down: false },
      { t: 'key', code: 'ArrowLeft', down: true },
      { t: 'key', code: 'ArrowLeft', down: false },
    ]);

    // Shortcut keys, and a sticky Ctrl that goes with the next key (a typed letter too) only.
    mark = driver.mark();
    await page.tap('#keys [data-keys="ControlLeft+KeyC"]');
    await page.tap('#keys [data-keys="AltLeft+Tab"]');
    await page.tap('#keys [data-sticky="ctrl"]');
    await page.tap('#keys [data-keys="Tab"]');
    await page.tap('#keys [data-sticky="ctrl"]');
    await page.waitForSelector('#keys [data-sticky="ctrl"][aria-pressed="true"]');
    await page.keyboard.type('a');
    // A capital keeps its Shift; a quick second tap locks Ctrl for several keys until tapped again.
    await page.tap('#keys [data-sticky="ctrl"]');
    await page.keyboard.type('V');
    // Two taps straight through the browser's touch input, as close as a finger's; a loaded machine
    // that spaced them too far apart leaves Ctrl off again: then once more.
    const ctrl = await page.locator('#keys [data-sticky="ctrl"]').boundingBox();
    const ctrlAt = [[ctrl.x + ctrl.width / 2, ctrl.y + ctrl.height / 2]];
    await page.evaluate(() => {
      window.ctrlTaps = 0;
      document.querySelector('#keys [data-sticky="ctrl"]').addEventListener('click', () => ++window.ctrlTaps);
    });
    for (let attempt = 0; attempt < 5 && !(await page.isVisible('#keys [data-sticky="ctrl"].locked')); ++attempt) {
      for (let i = 0; i < 2; ++i) {
        await fingers('touchStart', ctrlAt);
        await fingers('touchEnd', []);
      }
      await until(() => page.evaluate((n) => window.ctrlTaps >= n, 2 * (attempt + 1)), { what: 'the two taps handled' });
    }
    await page.waitForSelector('#keys [data-sticky="ctrl"].locked', { timeout: 1000 });
    await page.keyboard.type('b');
    await page.tap('#keys [data-keys="ArrowLeft"]');
    await page.tap('#keys [data-sticky="ctrl"]');
    assert.equal(await page.getAttribute('#keys [data-sticky="ctrl"]', 'aria-pressed'), 'false');
    // Sticky Shift and Win, and the second page's keys.
    await page.tap('#keys [data-sticky="shift"]');
    await page.tap('#keys [data-sticky="super"]');
    await page.keyboard.type('e');
    if (process.env.KAVRI_E2E_SCREENSHOTS) await page.screenshot({ path: join(process.env.KAVRI_E2E_SCREENSHOTS, 'portrait-keys.png') });
    await page.tap('#keys [data-page="2"]');
    await page.tap('#keys [data-keys="F5"]');
    await page.tap('#keys [data-keys="ControlLeft+ShiftLeft+KeyV"]');
    await page.tap('#keys [data-keys="MetaLeft"]');
    if (process.env.KAVRI_E2E_SCREENSHOTS) await page.screenshot({ path: join(process.env.KAVRI_E2E_SCREENSHOTS, 'portrait-keys-more.png') });
    await page.tap('#keys [data-page="1"]');
    const combos = await nextMessages(driver, mark, 11, 'the shortcuts');
    assert.deepEqual(combos.map((m) => m.keys), [
      ['ControlLeft', 'KeyC'], ['AltLeft', 'Tab'], ['ControlLeft', 'Tab'], ['ControlLeft', 'KeyA'],
      ['ControlLeft', 'ShiftLeft', 'KeyV'], ['ControlLeft', 'KeyB'], ['ControlLeft', 'ArrowLeft'],
      ['ShiftLeft', 'MetaLeft', 'KeyE'], ['F5'], ['ControlLeft', 'ShiftLeft', 'KeyV'], ['MetaLeft'],
    ]);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'typing', 'the bar keeps the keyboard open');

    // The clipboard both ways, and the hint of a change on the PC.
    mark = driver.mark();
    await page.tap('#clipboard');
    await page.fill('#clip-text', 'from the phone ✓');
    await page.tap('#clip-paste');
    await until(() => page.isChecked('#clip-paste'), { what: 'the paste box ticked' });
    await page.tap('#clip-send');
    const [set] = await nextMessages(driver, mark, 1, 'the clipboard-set');
    assert.deepEqual(set, { t: 'clipboard-set', s: 'from the phone ✓', paste: true });
    driver.send('control {"t":"clipboard-set","ok":true}');
    // The PC only pressed Ctrl+V: the hint says so, never that something was pasted.
    await until(async () => /Ctrl\+V pressed/.test(await page.textContent('#clip-hint')), { what: 'the set to be confirmed' });
    assert.doesNotMatch(await page.textContent('#clip-hint'), /pasted/);
    await page.tap('#clip-get');
    await until(() => received(driver, mark).some((m) => m.t === 'clipboard-get'), { what: 'the clipboard-get' });
    driver.send('control {"t":"clipboard","text":"from the PC"}');
    await until(async () => (await page.inputValue('#clip-text')) === 'from the PC', { what: 'the PC\'s clipboard' });
    driver.send('control {"t":"clipboard-changed"}');
    await until(async () => /copied something new/.test(await page.textContent('#clip-hint')), { what: 'the change hint' });

    // A request that the PC leaves unanswered says so after 5 s instead of waiting for ever.
    const asked = Date.now();
    await page.tap('#sources');
    assert.equal(await page.textContent('#source-hint'), 'Asking the PC…');
    await until(async () => (await page.textContent('#source-hint')) === 'The PC did not answer.', { what: 'the unanswered request', timeoutMs: 10000 });
    assert.ok(Date.now() - asked >= 5000, 'not before 5 s');
    await page.tap('#sources');

    // The PC's pointer is drawn only on a touchpad (a finger on the picture is where it goes), at its
    // place on the picture, moved with the picture when the layout changes, and hidden when it leaves.
    const marker = () => page.evaluate(() => {
      const element = document.getElementById('cursor');
      return element.checkVisibility() ? element.getBoundingClientRect() : null;
    });
    const assertDrawn = async (what) => {
      const drawn = await until(marker, { what });
      const expected = await pagePointOf(page, 0.25 * 639, 0.25 * 359);
      assert.ok(Math.abs(drawn.x - expected.x) < 1 && Math.abs(drawn.y - expected.y) < 1,
        `${what} at ${drawn.x},${drawn.y}, expected ${expected.x},${expected.y}`);
    };
    driver.send('control {"t":"cursor","x":0.25,"y":0.25,"on":true}');
    await until(() => page.evaluate(() => !document.getElementById('cursor').hidden), { what: 'the pointer placed' });
    assert.equal(await marker(), null, 'no pointer drawn in direct touch');
    await page.tap('#trackpad');
    await assertDrawn('the pointer drawn');
    const before = await marker();
    await page.tap('#clipboard'); // the panel closes: the stage grows and the picture moves
    await until(async () => (await marker())?.y !== before.y, { what: 'the pointer moved with the picture' });
    await assertDrawn('the pointer after the panel closed');
    driver.send('control {"t":"cursor","x":0,"y":0,"on":false}');
    await until(async () => (await marker()) === null, { what: 'the pointer hidden' });
    await page.tap('#trackpad');

    // Whatever is held is let go when the page loses the focus or is hidden.
    mark = driver.mark();
    await page.evaluate(() => dispatchEvent(new Event('blur')));
    const [release] = await nextMessages(driver, mark, 1, 'the release');
    assert.deepEqual(release, { t: 'release-all' });
  }));
