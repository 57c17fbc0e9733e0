// Input figures of the whole product (not part of `make test`; run by hand from tests/e2e):
//   tests/e2e/run build ../../bench/input/input.bench.js
// The viewer page in headless Chromium moves the mouse over the picture of the real kavri-host's
// private X desktop; an X client stamps each event it receives with the wall clock. Reports the
// latency viewer event → X event received (p50/p95 over 200 moves; both stamps on this machine's
// clock) and the typing rate of long "text" messages into the X client.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { Process, World, percentile, until, viewerStats } from '../../tests/e2e/harness.js';
import { productPaths, startDisplay, startSharingHost } from '../../tests/e2e/product.js';

const SCREEN = { width: 1280, height: 720 };
const MOVES = Number(process.env.KAVRI_FIGURES_MOVES || 200);
const WINDOW = { x: 100, y: 60, width: 1000, height: 560 };

// The X client with plain motion reported and every line stamped.
async function startStampingWindow(world, desktop) {
  const window = world.track(new Process('xwindow', productPaths.xwindow, [
    '--geometry', `${WINDOW.width}x${WINDOW.height}+${WINDOW.x}+${WINDOW.y}`, '--color', '3060c0', '--title', 'stamps',
    '--motion', '--stamp',
  ], { logDir: world.logDir, env: desktop.env }));
  const { line } = await window.waitFor(/xwindow: ready /);
  const [, w, h, rx, ry] = /ready \d+ (\d+)x(\d+)\+(-?\d+)\+(-?\d+)/.exec(line).map(Number);
  window.rect = { x: rx, y: ry, width: w, height: h };
  return window;
}

const stampOf = (line) => Number(/ at (\d+\.\d+)$/.exec(line)[1]);

// The page point showing screen pixel (sx, sy), by the page's own picture geometry.
function pagePointOf(page, sx, sy) {
  return page.evaluate(async ([x, y]) => {
    const { fromNormalised, pictureRect } = await import('./picture.js');
    const at = fromNormalised(pictureRect(document.getElementById('screen')), x, y, { left: 0, top: 0 });
    return { x: at.left, y: at.top };
  }, [sx / (SCREEN.width - 1), sy / (SCREEN.height - 1)]);
}

test('input figures', { timeout: 300000 }, () =>
  World.run('input-figures', async (world) => {
    await world.startPlatform();
    const desktop = await startDisplay(world, SCREEN);
    const xwin = await startStampingWindow(world, desktop);
    await startSharingHost(world, desktop);
    const browser = await world.launchBrowser();
    const page = await world.openViewer(browser, {}, { viewport: { width: 1280, height: 860 } });
    await until(async () => (await viewerStats(page)).framesDecoded > 0, { what: 'a decoded picture', timeoutMs: 20000 });
    await until(() => page.evaluate(() => window.kavriViewer.session.control?.readyState === 'open'), { what: 'the control channel' });
    // When the page saw each mouse move and when it sent its message, on the wall clock.
    await page.evaluate(() => {
      window.moves = [];
      document.getElementById('stage').addEventListener('pointermove', (e) => {
        window.moves.push({ event: performance.timeOrigin + e.timeStamp });
      }, { capture: true });
      const session = window.kavriViewer.session;
      const send = session.send.bind(session);
      session.send = (message) => {
        if (message.t === 'move' && window.moves.length) window.moves.at(-1).sent = performance.timeOrigin + performance.now();
        return send(message);
      };
    });

    const fromEvent = [];
    const fromSend = [];
    for (let i = 0; i < MOVES; ++i) {
      // A walk over the window, a new pixel each time.
      const sx = xwin.rect.x + 20 + ((i * 37) % (xwin.rect.width - 40));
      const sy = xwin.rect.y + 20 + ((i * 23) % (xwin.rect.height - 40));
      const at = await pagePointOf(page, sx, sy);
      const mark = xwin.mark();
      await page.mouse.move(at.x, at.y);
      const { line } = await xwin.waitFor(/xwindow: motion /, { from: mark, timeoutMs: 5000 });
      const move = await page.evaluate(() => window.moves.at(-1));
      fromEvent.push(stampOf(line) - move.event);
      fromSend.push(stampOf(line) - move.sent);
    }

    // Typing: long texts into the X client, which has the focus.
    xwin.send('raise');
    await xwin.waitFor(/xwindow: did raise/);
    const rates = [];
    // Each within the 1024 UTF-16 units one "text" message may carry.
    const samples = [
      ['prose with accents and emoji', 'The quick brown fox jumps over the lazy dog; héllo wörld, 5 € and 😀! '.repeat(14)],
      ['200 distinct characters', Array.from({ length: 200 }, (_, i) => String.fromCodePoint(0x4e00 + i)).join('')],
    ];
    for (const [what, text] of samples) {
      const characters = [...text].length;
      const mark = xwin.mark();
      const start = await page.evaluate((s) => {
        const at = performance.timeOrigin + performance.now();
        window.kavriViewer.session.send({ t: 'text', s });
        return at;
      }, text);
      // Modifier presses are key-downs too, without text: the wait is for the text itself.
      const downs = () => xwin.lines.slice(mark).filter(({ line }) => /xwindow: keydown /.test(line));
      const typedText = () => downs().map(({ line }) => JSON.parse(/text (".*") at /.exec(line)[1])).join('');
      await until(() => [...typedText()].length >= characters, { what: `${what} typed`, timeoutMs: 60000, intervalMs: 20 });
      const typed = typedText();
      assert.equal(typed, text, `${what} arrived exactly`);
      const seconds = (stampOf(downs().at(-1).line) - start) / 1000;
      rates.push([what, characters, seconds]);
    }

    const ms = (v) => v.toFixed(1);
    console.log(`figure: mouse move, viewer event → X event: p50 ${ms(percentile(fromEvent, 50))} ms, p95 ${ms(percentile(fromEvent, 95))} ms over ${MOVES} moves`);
    console.log(`figure: mouse move, message sent → X event: p50 ${ms(percentile(fromSend, 50))} ms, p95 ${ms(percentile(fromSend, 95))} ms`);
    for (const [what, characters, seconds] of rates) {
      console.log(`figure: "text" of ${characters} characters (${what}): ${seconds.toFixed(2)} s = ${(characters / seconds).toFixed(0)} characters/s`);
    }
  }));
