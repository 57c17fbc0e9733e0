// The picture on the phone: fingers driven through the browser's own touch input on a phone's
// viewport pinch the picture of the real kavri-host around their midpoint without a word to the PC,
// pan it while zoomed, fit it back, and a tap on the zoomed picture still clicks the aimed pixel; a
// phone on its side gives the picture the whole screen, with the controls behind a handle.
// With KAVRI_E2E_SCREENSHOTS set to a folder, the suite leaves its screenshots there.

import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe } from 'node:test';
import { World, pagePointOf, recordSent, sendControl, sentCount, sentSince, suiteSteps, touchFingers, until, viewerStats } from './harness.js';
import { startDisplay, startSharingHost, startXWindow } from './product.js';

const PHONE = { viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true, deviceScaleFactor: 1 };
const SCREEN = { width: 1280, height: 720 };

const screenshot = (page, name) =>
  process.env.KAVRI_E2E_SCREENSHOTS && page.screenshot({ path: join(process.env.KAVRI_E2E_SCREENSHOTS, `${name}.png`) });

const screenPointOf = (page, sx, sy) => pagePointOf(page, sx, sy, SCREEN.width);

// How many page pixels one screen pixel takes, and how far the page itself is zoomed.
const scales = (page) => page.evaluate(() => {
  const video = document.getElementById('screen');
  const box = video.getBoundingClientRect();
  return { perPixel: Math.min(box.width / video.videoWidth, box.height / video.videoHeight), page: visualViewport.scale };
});

describe('the picture on the phone', { timeout: 90000 }, () => {
  let world;
  const suite = suiteSteps();
  const step = suite.step;
  let xwin;
  let page;
  let fingers;
  let fitPerPixel;

  before(async () => {
    world = new World('picture');
    try {
      await world.startPlatform();
      const desktop = await startDisplay(world, SCREEN);
      xwin = await startXWindow(world, desktop, { name: 'xwindow', x: 0, y: 0, width: SCREEN.width, height: SCREEN.height, color: '2060e0' });
      await startSharingHost(world, desktop);
      const browser = await world.launchBrowser();
      page = await world.openViewer(browser, {}, PHONE);
      await until(async () => (await viewerStats(page)).framesDecoded > 0, { what: 'a decoded picture', timeoutMs: 20000 });
      await until(() => page.evaluate(() => window.kavriViewer.session.control?.readyState === 'open'), { what: 'the control channel' });
      await recordSent(page);
      fingers = await touchFingers(page);
      fitPerPixel = (await scales(page)).perPixel;
    } catch (error) {
      suite.failed = true;
      throw error;
    }
  });

  after(() => world.teardown(suite.failed));

  // Two fingers `from` apart around (x, y) moving to `to` apart, shifted by (dx, dy) on the way, each
  // finger at most 10 px a step as at a finger's frame rate: the page hears each finger on its own,
  // and one finger far ahead of the other is a change of their distance, a pinch.
  async function twoFingers(x, y, from, to, { dx = 0, dy = 0 } = {}) {
    const steps = Math.max(10, Math.ceil(Math.max(Math.abs(dx), Math.abs(dy), Math.abs(to - from) / 2) / 10));
    await fingers('touchStart', [[x - from / 2, y], [x + from / 2, y]]);
    for (let i = 1; i <= steps; ++i) {
      const half = (from + ((to - from) * i) / steps) / 2;
      const cx = x + (dx * i) / steps;
      const cy = y + (dy * i) / steps;
      await fingers('touchMove', [[cx - half, cy], [cx + half, cy]]);
    }
    await fingers('touchEnd', []);
  }

  step('a pinch zooms three times around the fingers and sends the PC nothing', async () => {
    const mark = await sentCount(page);
    // Level with the picture's middle, so that keeping the picture on the stage moves nothing.
    const aim = await screenPointOf(page, 400, 360);
    await twoFingers(aim.x, aim.y, 60, 180);
    const zoomed = await scales(page);
    assert.ok(Math.abs(zoomed.perPixel / fitPerPixel - 3) < 0.05, `zoomed ${zoomed.perPixel / fitPerPixel}×`);
    assert.equal(zoomed.page, 1, 'the page itself does not zoom');
    // A 15 px terminal font becomes readable.
    assert.ok(zoomed.perPixel * 15 >= 9, `a 15 px font is ${zoomed.perPixel * 15} px tall`);
    // The pixel under the fingers stays under them.
    const after = await screenPointOf(page, 400, 360);
    assert.ok(Math.abs(after.x - aim.x) <= 1 && Math.abs(after.y - aim.y) <= 1,
      `moved from ${aim.x},${aim.y} to ${after.x},${after.y}`);
    assert.deepEqual(await sentSince(page, mark), []);
    assert.ok(await page.isVisible('#fit'));
    await screenshot(page, 'portrait-zoomed-3x');
  });

  step('a tap on the zoomed picture clicks the aimed pixel', async () => {
    for (const target of [{ x: 371, y: 283 }, { x: 437, y: 322 }]) {
      const mark = xwin.mark();
      const at = await screenPointOf(page, target.x, target.y);
      await page.touchscreen.tap(at.x, at.y);
      const { line } = await xwin.waitFor(/xwindow: press 1 /, { from: mark });
      const [, rootX, rootY] = /root (-?\d+) (-?\d+)/.exec(line).map(Number);
      assert.ok(Math.abs(rootX - target.x) <= 1 && Math.abs(rootY - target.y) <= 1, `aimed at ${target.x},${target.y}, clicked ${rootX},${rootY}`);
    }
  });

  // The ring's centre on the page, or null while none shows.
  const ring = (kind) => page.evaluate((k) => {
    const element = document.querySelector(`#stage .touch-ring.${k}`);
    if (!element || !element.checkVisibility()) return null;
    const box = element.getBoundingClientRect();
    return { x: box.x + box.width / 2, y: box.y + box.height / 2, hint: element.querySelector('.touch-hint').checkVisibility() };
  }, kind);

  step('a ring shows where a tap landed, and a long press fills one with the right click it becomes', async () => {
    const at = await screenPointOf(page, 420, 330);
    await page.touchscreen.tap(at.x, at.y);
    const landed = await until(() => ring('tap'), { what: 'the tap ring' });
    assert.ok(Math.abs(landed.x - at.x) <= 1 && Math.abs(landed.y - at.y) <= 1, `ring at ${landed.x},${landed.y}, tap landed at ${at.x},${at.y}`);

    const mark = xwin.mark();
    await fingers('touchStart', [[at.x, at.y]]);
    const pressing = await until(() => ring('press'), { what: 'the filling ring' });
    assert.ok(Math.abs(pressing.x - at.x) <= 1 && Math.abs(pressing.y - at.y) <= 1);
    await until(async () => (await ring('press'))?.hint, { what: 'the right-click hint' });
    await screenshot(page, 'portrait-long-press');
    const { line } = await xwin.waitFor(/xwindow: press 3 /, { from: mark });
    await fingers('touchEnd', []);
    const [, rootX, rootY] = /root (-?\d+) (-?\d+)/.exec(line).map(Number);
    assert.ok(Math.abs(rootX - 420) <= 1 && Math.abs(rootY - 330) <= 1, `right click at ${rootX},${rootY}`);
    await until(async () => (await ring('press')) === null, { what: 'the press ring gone' });
  });

  step('while typing, the zoomed picture follows the PC\'s pointer', async () => {
    await page.tap('#keyboard');
    await until(() => page.evaluate(() => document.activeElement?.id === 'typing'), { what: 'the typing field focused' });
    const stage = await page.locator('#stage').boundingBox();
    // The caret's pointer goes far to the right, out of the zoomed view.
    const target = { x: 1100, y: 360 };
    assert.ok((await screenPointOf(page, target.x, target.y)).x > stage.x + stage.width, 'the target starts out of view');
    await sendControl(page, { t: 'move', x: target.x / (SCREEN.width - 1), y: target.y / (SCREEN.height - 1) });
    await until(async () => {
      const seen = await screenPointOf(page, target.x, target.y);
      return seen.x >= stage.x && seen.x <= stage.x + stage.width && seen.y >= stage.y && seen.y <= stage.y + stage.height;
    }, { what: 'the pointer in view' });
    await page.evaluate(() => document.getElementById('typing').blur());
  });

  step('a two-finger drag pans the zoomed picture without turning the wheel', async () => {
    const mark = await sentCount(page);
    // The keyboard closing at the end of the step before may still be moving the picture.
    let last = null;
    const before = await until(async () => {
      const seen = await screenPointOf(page, 400, 300);
      const still = last && seen.x === last.x && seen.y === last.y;
      last = seen;
      return still ? seen : null;
    }, { intervalMs: 250, what: 'the picture at rest' });
    await twoFingers(195, 300, 120, 120, { dx: -60 });
    const after = await screenPointOf(page, 400, 300);
    assert.ok(Math.abs(after.x - (before.x - 60)) <= 1 && Math.abs(after.y - before.y) <= 1,
      `panned from ${before.x},${before.y} to ${after.x},${after.y}`);
    assert.deepEqual(await sentSince(page, mark), []);
    // Panning stops at the picture's edge: no black beyond the left edge of the desktop.
    for (let i = 0; i < 4; ++i) await twoFingers(100, 300, 60, 60, { dx: 250 });
    const edge = await screenPointOf(page, 0, 300);
    assert.ok(Math.abs(edge.x - edge.perPixel / 2) <= 1, `the left edge at ${edge.x - edge.perPixel / 2}`);
  });

  step('a double two-finger tap, or Fit, returns to the whole picture', async () => {
    const tapTwo = async () => {
      await fingers('touchStart', [[150, 300], [230, 300]]);
      await fingers('touchEnd', []);
    };
    const mark = await sentCount(page);
    await tapTwo();
    await tapTwo();
    await until(async () => Math.abs((await scales(page)).perPixel - fitPerPixel) < 1e-6, { what: 'the picture fitted again' });
    assert.ok(await page.isHidden('#fit'));
    assert.deepEqual(await sentSince(page, mark), []);

    const aim = await screenPointOf(page, 640, 360);
    await twoFingers(aim.x, aim.y, 40, 280);
    assert.ok(Math.abs((await scales(page)).perPixel / fitPerPixel - 6) < 1e-3, 'the zoom stops at 6×');
    await page.tap('#fit');
    await until(async () => Math.abs((await scales(page)).perPixel - fitPerPixel) < 1e-6, { what: 'Fit' });
  });

  step('pinching the controls leaves the page at its size', async () => {
    const bar = await page.locator('#toolbar').boundingBox();
    await twoFingers(bar.x + bar.width / 2, bar.y + bar.height / 2, 40, 200);
    // Give a page zoom, if any, its frames to happen.
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    assert.equal((await scales(page)).page, 1);
    assert.ok(Math.abs((await scales(page)).perPixel - fitPerPixel) < 1e-6, 'nor does the picture zoom');
  });

  // Root positions of the X client's button presses from `mark` on.
  const presses = (mark) => xwin.lines.slice(mark).map(({ line }) => /xwindow: press (\d+) -?\d+ -?\d+ root (-?\d+) (-?\d+)/.exec(line))
    .filter(Boolean).map((m) => ({ button: Number(m[1]), x: Number(m[2]), y: Number(m[3]) }));

  step('a quick second tap close by lands on the first one, and three fingers click the middle button', async () => {
    await page.evaluate(() => {
      window.downs = [];
      document.getElementById('stage').addEventListener('pointerdown', (e) => window.downs.push(e.timeStamp), { capture: true });
    });
    const at = await screenPointOf(page, 500, 400);
    let snapped = null;
    // A loaded machine may take longer between the taps than a finger would: then try again.
    for (let attempt = 0; attempt < 5 && !snapped; ++attempt) {
      const mark = xwin.mark();
      const downs = await page.evaluate(() => window.downs.length);
      await page.touchscreen.tap(at.x, at.y);
      await page.touchscreen.tap(at.x + 5, at.y + 2);
      await until(() => presses(mark).length >= 2, { what: 'two clicks' });
      const [first, second] = await page.evaluate((n) => window.downs.slice(n), downs);
      if (second - first < 250) snapped = presses(mark);
      await new Promise((resolve) => setTimeout(resolve, 400));
    }
    assert.ok(snapped, 'no two taps within 250 ms');
    assert.deepEqual(snapped[1], snapped[0], 'the second tap lands on the first');
    assert.ok(Math.abs(snapped[0].x - 500) <= 1 && Math.abs(snapped[0].y - 400) <= 1, `clicked ${snapped[0].x},${snapped[0].y}`);

    // Farther apart they are two clicks of their own.
    let mark = xwin.mark();
    await page.touchscreen.tap(at.x, at.y);
    await page.touchscreen.tap(at.x + 20, at.y);
    await until(() => presses(mark).length >= 2, { what: 'two clicks apart' });
    const [a, b] = presses(mark);
    assert.ok(b.x - a.x >= 20 / at.perPixel - 2, `clicks at ${a.x} and ${b.x}`);

    mark = xwin.mark();
    const mid = await screenPointOf(page, 300, 200);
    await fingers('touchStart', [[mid.x - 30, mid.y], [mid.x, mid.y - 20], [mid.x + 30, mid.y + 20]]);
    await fingers('touchEnd', []);
    await until(() => presses(mark).length >= 1, { what: 'the middle click' });
    const [middle] = presses(mark);
    assert.equal(middle.button, 2);
    assert.ok(Math.abs(middle.x - 300) <= 1 && Math.abs(middle.y - 200) <= 1, `middle click at ${middle.x},${middle.y}`);
  });

  step('as a touchpad a slow stroke moves the pointer as far, a tap clicks there, two fingers right-click', async () => {
    let mark = xwin.mark();
    const start = await screenPointOf(page, 500, 400);
    await page.touchscreen.tap(start.x, start.y);
    await until(() => presses(mark).length >= 1, { what: 'the click that puts the pointer in place' });
    await page.tap('#trackpad');
    assert.equal(await page.getAttribute('#trackpad', 'aria-pressed'), 'true');
    assert.equal(await page.evaluate(() => localStorage.getItem('kavri-trackpad')), 'on', 'remembered on the device');

    // 100 page pixels to the right, slowly, starting far from where the pointer is.
    await fingers('touchStart', [[100, 250]]);
    for (let i = 1; i <= 20; ++i) {
      await new Promise((resolve) => setTimeout(resolve, 40));
      await fingers('touchMove', [[100 + 5 * i, 250]]);
    }
    await fingers('touchEnd', []);
    mark = xwin.mark();
    await fingers('touchStart', [[300, 200]]);
    await fingers('touchEnd', []);
    await until(() => presses(mark).length >= 1, { what: 'the click at the pointer' });
    const [click] = presses(mark);
    assert.equal(click.button, 1);
    assert.ok(Math.abs(click.x - 600) <= 12 && Math.abs(click.y - 400) <= 1, `the pointer went to ${click.x},${click.y}`);

    mark = xwin.mark();
    await fingers('touchStart', [[150, 300], [230, 300]]);
    await fingers('touchEnd', []);
    await until(() => presses(mark).length >= 1, { what: 'the right click' });
    const [right] = presses(mark);
    assert.deepEqual([right.button, right.x, right.y], [3, click.x, click.y]);

    // Held still, then moved: a drag with the left button from the pointer.
    mark = xwin.mark();
    await fingers('touchStart', [[200, 300]]);
    await new Promise((resolve) => setTimeout(resolve, 700));
    for (let i = 1; i <= 10; ++i) {
      await new Promise((resolve) => setTimeout(resolve, 40));
      await fingers('touchMove', [[200, 300 + 5 * i]]);
    }
    await fingers('touchEnd', []);
    await xwin.waitFor(/xwindow: release 1 /, { from: mark });
    const [grab] = presses(mark);
    assert.deepEqual([grab.button, grab.x, grab.y], [1, click.x, click.y]);
    const drags = xwin.lines.slice(mark).filter(({ line }) => /xwindow: drag /.test(line));
    assert.ok(drags.length >= 5, `${drags.length} drag events`);
    const release = xwin.lines.slice(mark).find(({ line }) => /xwindow: release 1 /.test(line)).line;
    const [, endX, endY] = /root (-?\d+) (-?\d+)/.exec(release).map(Number);
    assert.ok(endX === click.x && Math.abs(endY - (click.y + 50)) <= 8, `the drag ended at ${endX},${endY}; ${drags.map((d) => d.line).join(', ')}`);

    // Zoomed in, the picture follows the pointer the fingers move out of view.
    const pointerAt = await screenPointOf(page, endX, endY);
    await twoFingers(pointerAt.x, 300, 60, 180);
    const slowStroke = async (dx) => {
      await fingers('touchStart', [[100, 250]]);
      for (let i = 1; i <= 10; ++i) {
        await new Promise((resolve) => setTimeout(resolve, 40));
        await fingers('touchMove', [[100 + (dx * i) / 10, 250]]);
      }
      await fingers('touchEnd', []);
    };
    for (let i = 0; i < 2; ++i) await slowStroke(150);
    mark = xwin.mark();
    await fingers('touchStart', [[300, 200]]);
    await fingers('touchEnd', []);
    await until(() => presses(mark).length >= 1, { what: 'the click at the moved pointer' });
    const [moved] = presses(mark);
    assert.ok(moved.x >= endX + 250, `the pointer went from ${endX} to ${moved.x}`);
    const seen = await screenPointOf(page, moved.x, moved.y);
    const stage = await page.locator('#stage').boundingBox();
    assert.ok(seen.x >= stage.x && seen.x <= stage.x + stage.width, `the pointer at ${seen.x} is out of view`);
    await page.tap('#fit');

    await page.tap('#trackpad');
    assert.equal(await page.evaluate(() => localStorage.getItem('kavri-trackpad')), 'off');
  });

  // The view the picture is shown in (the video's box before any zoom) and the picture's box on the
  // page, in page pixels.
  const layout = () => page.evaluate(() => {
    const video = document.getElementById('screen');
    const stage = document.getElementById('stage').getBoundingClientRect();
    const box = video.getBoundingClientRect();
    const scale = Math.min(box.width / video.videoWidth, box.height / video.videoHeight);
    const width = video.videoWidth * scale;
    const height = video.videoHeight * scale;
    const left = box.left + (box.width - width) / 2;
    const top = box.top + (box.height - height) / 2;
    const edges = [...document.querySelectorAll('.edge-cue')].filter((cue) => cue.checkVisibility()).map((cue) => cue.classList[1]);
    return {
      view: { left: stage.left + video.offsetLeft, top: stage.top + video.offsetTop, width: video.offsetWidth, height: video.offsetHeight },
      picture: { left, top, width, height, right: left + width, bottom: top + height },
      perPixel: scale,
      edges: edges.sort(),
      topBar: document.getElementById('top-bar').getBoundingClientRect().bottom,
    };
  });
  const near = (a, b, what) => assert.ok(Math.abs(a - b) <= 1, `${what}: ${a} against ${b}`);
  // Layout settles over a frame or two after a resize.
  const settled = async (check, what) => {
    await until(async () => {
      try {
        check(await layout());
        return true;
      } catch {
        return false;
      }
    }, { what });
    return layout();
  };
  const filled = (at) => {
    near(at.picture.height, at.view.height, 'picture height');
    near(at.picture.top, at.view.top, 'picture top');
  };

  step('upright, Fill gives the picture the free height, pans sideways, and taps land on their pixel', async () => {
    const fit = await layout();
    near(fit.picture.width, 390, 'fitted width');
    assert.ok(fit.picture.top >= fit.topBar, 'the top bar lies above the picture, not over it');
    // The black band under the fitted picture offers Fill.
    const offer = await page.locator('#fill-offer').boundingBox();
    assert.ok(offer && offer.y >= fit.picture.bottom && offer.y + offer.height <= fit.view.top + fit.view.height,
      `the offer at ${JSON.stringify(offer)}, the picture ends at ${fit.picture.bottom}`);
    await page.tap('#fill-offer');
    assert.equal(await page.getAttribute('#fill', 'aria-pressed'), 'true');
    assert.ok(await page.isHidden('#fill-offer'));
    const pc = await page.evaluate(() => window.kavriViewer.pc.id);
    assert.equal(await page.evaluate((id) => localStorage.getItem(`kavri-view:${id}`), pc), 'fill', 'remembered for the PC');
    const fill = await settled(filled, 'the picture filling the height');
    assert.ok(fill.picture.height >= 3 * fit.picture.height, `filled ${fill.picture.height} px tall, fitted ${fit.picture.height}`);
    assert.ok(fill.view.top >= fill.topBar - 0.01, `nothing over the filled picture: the top bar ends at ${fill.topBar}, the view starts at ${fill.view.top}`);
    near(fill.picture.width, (SCREEN.width * fill.view.height) / SCREEN.height, 'filled width');
    // Centred at first: more of it either side, and the map of where the view is.
    assert.deepEqual(fill.edges, ['left', 'right']);
    assert.ok(await page.isVisible('.pan-map'));
    assert.ok(await page.isHidden('#fit'), 'at rest');
    console.log(`portrait 390x844: fit ${fit.picture.width.toFixed(0)}x${fit.picture.height.toFixed(0)}, ` +
      `fill ${fill.picture.width.toFixed(0)}x${fill.picture.height.toFixed(0)} in a ${fill.view.width}x${fill.view.height} view`);
    await screenshot(page, 'portrait-fill');

    // A tap on an edge's arrow steps the view that way, up to the picture's edge, where the arrow
    // goes; sideways two fingers pan it; up and down they still turn the wheel.
    let mark = await sentCount(page);
    await page.tap('.edge-cue.right .edge-step');
    near((await layout()).picture.left, fill.picture.left - 0.8 * fill.view.width, 'stepped by an arrow');
    await page.tap('.edge-cue.right .edge-step');
    const panned = await layout();
    near(panned.picture.right, panned.view.left + panned.view.width, 'the right edge');
    assert.deepEqual(panned.edges, ['left']);
    await twoFingers(200, 400, 60, 60, { dx: 100 });
    near((await layout()).picture.left, panned.picture.left + 100, 'panned by two fingers');
    await twoFingers(200, 400, 60, 60, { dx: -100 });
    near((await layout()).picture.left, panned.picture.left, 'panned back');
    assert.deepEqual(await sentSince(page, mark), []);
    mark = await sentCount(page);
    await twoFingers(195, 400, 120, 120, { dy: -100 });
    assert.ok((await sentSince(page, mark)).some((m) => m.t === 'wheel' && m.dy > 0), 'an upward drag scrolls the PC');
    near((await layout()).picture.top, panned.picture.top, 'the picture stays');

    // A tap on a known point of the view: the picture's right edge is at the view's right edge, its
    // top at the view's top, one desktop pixel is view height / desktop height page pixels.
    const perPixel = panned.view.height / SCREEN.height;
    const tapAt = { x: panned.view.left + 300, y: panned.view.top + 400 };
    const expected = {
      x: SCREEN.width - (panned.view.left + panned.view.width - tapAt.x) / perPixel - 0.5,
      y: (tapAt.y - panned.view.top) / perPixel - 0.5,
    };
    mark = xwin.mark();
    await page.touchscreen.tap(tapAt.x, tapAt.y);
    const { line } = await xwin.waitFor(/xwindow: press 1 /, { from: mark });
    const [, rootX, rootY] = /root (-?\d+) (-?\d+)/.exec(line).map(Number);
    assert.ok(Math.abs(rootX - expected.x) <= 1 && Math.abs(rootY - expected.y) <= 1,
      `tapped ${tapAt.x},${tapAt.y}, expected ${expected.x.toFixed(1)},${expected.y.toFixed(1)}, clicked ${rootX},${rootY}`);
    await screenshot(page, 'portrait-fill-panned');
  });

  step('a filled picture keeps its size while the keyboard is open and follows the caret, and turns with the phone', async () => {
    const before = await layout();
    await page.tap('#keyboard');
    await until(() => page.evaluate(() => document.activeElement?.id === 'typing'), { what: 'the typing field focused' });
    // The phone's keyboard takes the lower part of the page.
    await page.setViewportSize({ width: 390, height: 520 });
    // The edge cues follow the view a frame later than its size: wait for both.
    const typing = await settled((at) => {
      assert.ok(at.view.height < before.view.height - 100);
      assert.ok(at.edges.includes('bottom') || at.edges.includes('top'));
    }, 'a shorter view with more above or below');
    assert.ok(Math.abs(typing.perPixel - before.perPixel) < 1e-3, `the picture kept its size: ${typing.perPixel} against ${before.perPixel}`);
    assert.ok(typing.edges.includes('bottom') || typing.edges.includes('top'), `more above or below: ${typing.edges}`);
    // The caret's pointer goes to the bottom left, out of the view: the view follows it.
    const target = { x: 60, y: 690 };
    await sendControl(page, { t: 'move', x: target.x / (SCREEN.width - 1), y: target.y / (SCREEN.height - 1) });
    await until(async () => {
      const seen = await screenPointOf(page, target.x, target.y);
      const { view } = await layout();
      return seen.x >= view.left && seen.x <= view.left + view.width && seen.y >= view.top && seen.y <= view.top + view.height;
    }, { what: 'the caret in view' });
    await screenshot(page, 'portrait-fill-keyboard');
    await page.evaluate(() => document.getElementById('typing').blur());
    await page.setViewportSize(PHONE.viewport);
    await settled(filled, 'the height filled again');
    // Without the keyboard a shorter page (the browser's address bar, full screen left) is the
    // view's new height, filled as well.
    await page.setViewportSize({ width: 390, height: 780 });
    await settled((at) => {
      assert.ok(at.view.height < before.view.height - 50);
      filled(at);
    }, 'the shorter height filled');
    await page.setViewportSize(PHONE.viewport);
    await settled(filled, 'the full height filled again');

    // On its side the picture covers the wider view; upright again it fills the height again.
    await page.setViewportSize({ width: 844, height: 390 });
    const side = await settled((at) => {
      near(at.picture.width, at.view.width, 'width');
      assert.deepEqual(at.edges.filter((edge) => edge === 'left' || edge === 'right'), []);
    }, 'the picture covering the wide view');
    assert.ok(side.picture.top <= side.view.top && side.picture.bottom >= side.view.top + side.view.height, 'no black above or below');
    assert.deepEqual(side.edges.filter((edge) => edge === 'left' || edge === 'right'), []);
    console.log(`landscape 844x390: fill ${side.picture.width.toFixed(0)}x${side.picture.height.toFixed(0)} in a ${side.view.width}x${side.view.height} view`);
    await screenshot(page, 'landscape-fill');
    await page.setViewportSize(PHONE.viewport);
    await settled(filled, 'upright, the height filled again');

    // Fit again: all of the picture across the width.
    await page.tap('#fill');
    assert.equal(await page.getAttribute('#fill', 'aria-pressed'), 'false');
    await settled((at) => near(at.picture.width, 390, 'fitted width'), 'the picture fitted again');
  });

  step('on its side the picture takes the whole screen, the controls come over it from a handle', async () => {
    await screenshot(page, 'portrait');
    await page.setViewportSize({ width: 844, height: 390 });
    const picture = () => page.evaluate(() => {
      const video = document.getElementById('screen');
      const box = video.getBoundingClientRect();
      const scale = Math.min(box.width / video.videoWidth, box.height / video.videoHeight);
      return { width: video.videoWidth * scale, height: video.videoHeight * scale };
    });
    await until(async () => (await picture()).width >= 690, { what: 'a wide picture' });
    assert.ok((await picture()).height >= 388, `picture ${JSON.stringify(await picture())}`);
    const { width, height } = await picture();
    console.log(`landscape 844x390: fit ${width.toFixed(0)}x${height.toFixed(0)}`);
    assert.ok(await page.isHidden('#toolbar'));
    assert.ok(await page.isHidden('#fill-offer'), 'no band to offer Fill in');
    await screenshot(page, 'landscape');

    await page.tap('#controls-handle');
    await page.waitForSelector('#toolbar', { state: 'visible' });
    assert.ok((await picture()).width >= 690, 'the controls lie over the picture, not beside it');
    await screenshot(page, 'landscape-controls');
    await page.tap('#controls-handle');
    await page.waitForSelector('#toolbar', { state: 'hidden' });

    await page.tap('#full-screen');
    await until(() => page.evaluate(() => document.fullscreenElement !== null), { what: 'full screen' });
    await page.waitForSelector('#full-screen[aria-pressed="true"]');
    assert.ok((await picture()).width >= 690 && (await picture()).height >= 388);
    await page.tap('#full-screen');
    await until(() => page.evaluate(() => document.fullscreenElement === null), { what: 'full screen left' });
    await page.setViewportSize(PHONE.viewport);
    await page.waitForSelector('#toolbar', { state: 'visible' });
  });
});
