// The viewer page as a phone's app, with the real kavri-host: installable without a failed request,
// a live chip and a dimmed picture the moment the PC stops sending, the same phone taking over its
// own earlier page, the back gesture, the quality remembered per PC, an offline PC said at once.
// With KAVRI_E2E_SCREENSHOTS set to a folder, the suite leaves its screenshots there.

import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { offlineText } from '../../web/viewer/account.js';
import { accountCall, registerPc, signIn, signInViewer } from './accounts.js';
import { World, suiteSteps, until, viewerStats } from './harness.js';
import { startDisplay, startSharingHost, startXWindow } from './product.js';

const PHONE = { viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true, deviceScaleFactor: 1 };
const SCREEN = { width: 1280, height: 720 };

const screenshot = (page, name) =>
  process.env.KAVRI_E2E_SCREENSHOTS && page.screenshot({ path: join(process.env.KAVRI_E2E_SCREENSHOTS, `${name}.png`) });

// A screenshot of the phone on its side, when screenshots are asked for; the phone stands up again.
async function onItsSide(page, name) {
  if (!process.env.KAVRI_E2E_SCREENSHOTS) return;
  await page.setViewportSize({ width: 844, height: 390 });
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  await screenshot(page, name);
  await page.setViewportSize(PHONE.viewport);
}

const live = (page) => until(async () => (await viewerStats(page)).framesDecoded > 0, { what: 'a decoded picture', timeoutMs: 20000 });
const status = (page) => page.textContent('#status');
const eventKinds = (page) => page.evaluate(() => window.kavriViewer.events.map((e) => e.kind));

describe('the viewer as the phone\'s app', { timeout: 120000 }, () => {
  let world;
  const suite = suiteSteps();
  const step = suite.step;
  let host;
  let browser;
  let page;
  // Every answer of 400 or more that any page of the suite got.
  const failures = [];
  const watch = (p) => p.on('response', (response) => {
    if (response.status() >= 400) failures.push(`${response.status()} ${response.url()}`);
  });

  before(async () => {
    world = new World('viewer-app');
    try {
      await world.startPlatform();
      const desktop = await startDisplay(world, SCREEN);
      await startXWindow(world, desktop, { name: 'xwindow', x: 0, y: 0, width: SCREEN.width, height: SCREEN.height, color: '20a060' });
      host = await startSharingHost(world, desktop);
      browser = await world.launchBrowser();
    } catch (error) {
      suite.failed = true;
      throw error;
    }
  });

  after(() => world.teardown(suite.failed));

  step('the page is an installable app, names the device, and none of its requests fails', async () => {
    const context = await browser.newContext();
    await context.addInitScript(() => {
      window.kavriTestHook = (viewer) => {
        window.kavriViewer = viewer;
      };
    });
    const desktopPage = await context.newPage();
    watch(desktopPage);
    await desktopPage.goto(world.viewerUrl());
    await desktopPage.waitForSelector('#sign-in:not([hidden])');
    // The default name comes from the device, not "Browser".
    assert.equal(await desktopPage.inputValue('#device-name'), 'Chrome on Linux');
    await desktopPage.evaluate(() => navigator.serviceWorker.ready);
    const cdp = await context.newCDPSession(desktopPage);
    const manifest = await cdp.send('Page.getAppManifest');
    assert.deepEqual(manifest.errors, []);
    const parsed = JSON.parse(manifest.data);
    assert.equal(parsed.display, 'standalone');
    assert.deepEqual(parsed.icons.map((icon) => icon.sizes).sort(), ['192x192', '512x512']);
    // A test's browser context is always private, which alone keeps Chromium from offering it.
    const { installabilityErrors } = await cdp.send('Page.getInstallabilityErrors');
    assert.deepEqual(installabilityErrors.map((error) => error.errorId).filter((id) => id !== 'in-incognito'), []);
    // The shell comes from the worker's cache when the server does not answer.
    await until(() => desktopPage.evaluate(() => navigator.serviceWorker.controller !== null), { what: 'the page under its worker' });
    // Every script and style sheet the page loaded, so that an offline page misses none of its modules.
    const uncached = await desktopPage.evaluate(async () => {
      const loaded = performance.getEntriesByType('resource').map((entry) => entry.name)
        .filter((url) => /\.(js|css)$/.test(new URL(url).pathname) && !url.endsWith('/sw.js'));
      const missing = [];
      for (const url of loaded) if (!(await caches.match(url))) missing.push(url);
      return { loaded: loaded.length, missing };
    });
    assert.ok(uncached.loaded >= 10, `${uncached.loaded} files loaded`);
    assert.deepEqual(uncached.missing, [], 'files of the page missing from the app shell cache');
    await context.close();

    const android = await browser.newContext({
      ...PHONE,
      userAgent: 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Mobile Safari/537.36',
    });
    const androidPage = await android.newPage();
    await androidPage.goto(world.viewerUrl());
    assert.equal(await androidPage.inputValue('#device-name'), 'Android phone');
    await android.close();

    page = await world.newPage(browser, PHONE);
    watch(page);
    await page.goto(world.viewerUrl());
    await signInViewer(page, world.account, { pc: world.pc.id });
    await live(page);
    assert.deepEqual(failures, []);
  });

  step('a chip says the connection is live, with its details on a tap', async () => {
    await page.waitForSelector('#chip:not([hidden])');
    await until(async () => /^\d+ ms · \d+ fps$/.test(await page.textContent('#chip .figures')), { what: 'the figures' });
    await page.tap('#chip');
    await until(async () => /H264/i.test(await page.textContent('#chip-details')), { what: 'the details' });
    const details = await page.textContent('#chip-details');
    assert.match(details, /Picture1280×720/);
    assert.match(details, /PathDirect, (local network|through NAT), UDP/);
    assert.match(details, /Bit rate\d+ kbit\/s/);
    await screenshot(page, 'portrait-live-details');
    await page.tap('#chip');
    assert.ok(await page.isHidden('#chip-details'));
  });

  step('a PC that stops sending is dimmed and said paused within 2 s, and comes back', async () => {
    const stoppedAt = await page.evaluate(() => performance.now());
    process.kill(host.child.pid, 'SIGSTOP');
    try {
      await page.waitForSelector('#paused:not([hidden])', { timeout: 10000 });
      // When the page showed it, by its own clock: the test's polling adds nothing.
      const shownAt = await page.evaluate(() => window.kavriViewer.events.findLast((e) => e.kind === 'stalled' && e.detail).at);
      assert.ok(shownAt - stoppedAt <= 2000, `paused shown ${Math.round(shownAt - stoppedAt)} ms after the stop`);
      assert.equal(await page.textContent('#paused'), 'Picture paused — reconnecting…');
      assert.ok(await page.evaluate(() => document.getElementById('stage').classList.contains('stalled')));
      await screenshot(page, 'portrait-paused');
      await onItsSide(page, 'landscape-paused');
    } finally {
      process.kill(host.child.pid, 'SIGCONT');
    }
    await page.waitForSelector('#paused', { state: 'hidden', timeout: 20000 });
  });

  step('the same phone opening the PC again takes over its own page without asking', async () => {
    const again = await page.context().newPage();
    watch(again);
    await again.goto(world.viewerUrl());
    await signInViewer(again, world.account, { pc: world.pc.id });
    await live(again);
    assert.ok(!(await eventKinds(again)).includes('taken'));
    assert.doesNotMatch(await status(again), /in use/);
    await page.close();
    page = again;

    // Another device is asked; taking over leaves this page with the reason and the way back, which
    // the end of its connection does not replace.
    const other = await world.openViewer(browser, { device: 'Other phone' }, PHONE);
    await until(async () => /in use on Test phone/.test(await status(other)), { what: 'the other device told' });
    assert.ok(await other.isVisible('#take'));
    await other.tap('#take');
    await live(other);
    await until(async () => /in use on Other phone/.test(await status(page)), { what: 'this page told' });
    await until(() => page.evaluate(() => window.kavriViewer.events.some((e, i, all) =>
      e.kind === 'state' && all.slice(0, i).some((t) => t.kind === 'taken'))), { what: 'the end of the taken connection', timeoutMs: 30000 });
    assert.match(await status(page), /This PC is in use on Other phone\./);
    assert.ok(await page.isVisible('#take'));
    assert.ok(await page.isHidden('#paused'), 'a page that was taken over waits for nothing');
    await screenshot(page, 'portrait-taken');
    await onItsSide(page, 'landscape-taken');
    await page.tap('#take');
    await live(page);
    await page.waitForSelector('#chip:not([hidden])', { timeout: 5000 });
    await other.context().close();
  });

  step('the quality and Fill are chosen, sent to the PC and remembered for it', async () => {
    await page.waitForSelector('#chip:not([hidden])', { timeout: 5000 });
    const mark = host.mark();
    await page.tap('#quality');
    await page.tap('#quality-list [data-quality="sharp"]');
    await host.waitFor(/video: quality 30 fps, 6000 kbps$/, { from: mark });
    assert.equal(await page.getAttribute('#quality-list [data-quality="sharp"]', 'aria-checked'), 'true');
    assert.equal(await page.textContent('#quality small'), 'Sharp text');
    await screenshot(page, 'portrait-quality');
    await page.tap('#quality');
    await page.tap('#fill');
    // Opened again, the page asks the PC for it by itself, and the picture fills the view again.
    const reload = host.mark();
    await page.reload(); // the tab keeps its sign-in and the PC's link
    await live(page);
    await host.waitFor(/video: quality 30 fps, 6000 kbps$/, { from: reload });
    assert.equal(await page.textContent('#quality small'), 'Sharp text');
    assert.equal(await page.getAttribute('#fill', 'aria-pressed'), 'true');
    const heights = () => page.evaluate(() => {
      const video = document.getElementById('screen');
      const box = video.getBoundingClientRect();
      return { picture: video.videoHeight * Math.min(box.width / video.videoWidth, box.height / video.videoHeight), view: video.offsetHeight };
    });
    await until(async () => {
      const { picture, view } = await heights();
      return Math.abs(picture - view) <= 1;
    }, { what: 'the picture filling the view\'s height' });
    await page.tap('#fill');

    // Where storage is refused (a private window), the choice still holds for the visit.
    await page.evaluate(() => {
      window.keptSetItem = Storage.prototype.setItem;
      Storage.prototype.setItem = () => {
        throw new DOMException('refused', 'QuotaExceededError');
      };
    });
    const refused = host.mark();
    await page.tap('#quality');
    await page.tap('#quality-list [data-quality="data"]');
    await host.waitFor(/video: quality 15 fps, 700 kbps/, { from: refused });
    assert.equal(await page.textContent('#quality small'), 'Data saver');
    await page.tap('#quality');
    await page.evaluate(() => {
      Storage.prototype.setItem = window.keptSetItem;
    });
  });

  step('the back gesture returns to the list of PCs', async () => {
    const url = page.url();
    await page.goBack();
    await until(() => page.evaluate(() => window.kavriViewer.screen === 'pcs'), { what: 'the list' });
    assert.equal(new URL(page.url()).pathname, new URL(url).pathname, 'still the viewer page');
    assert.equal(await page.evaluate(() => window.kavriViewer.session), null, 'the PC was left');
  });

  step('a PC that is not running says so at once', async () => {
    const token = await signIn(world, world.account);
    const { status: code } = await accountCall(world, '/devices', { name: 'Attic PC', platform: 'linux' }, { Authorization: `Bearer ${token}` });
    assert.equal(code, 200);
    await page.tap('#refresh');
    const attic = page.locator('#pc-list button', { hasText: 'Attic PC' });
    await attic.waitFor();
    await attic.tap();
    await until(async () => /offline/.test(await status(page)), { what: 'the offline word', timeoutMs: 3000 });
    assert.equal(await status(page), 'Attic PC is offline (never connected). Start Kavri Host on it.');
    assert.ok(await page.isVisible('#retry'));
    await screenshot(page, 'portrait-offline');
    await onItsSide(page, 'landscape-offline');
    await page.tap('#retry');
    await until(async () => /Attic PC is offline/.test(await status(page)), { what: 'the offline word again' });
    assert.deepEqual(failures, []);

    // A PC that reported in a moment ago but whose host is not on its channel is not waited for
    // either: the channel's answer to the greeting (no such agent) says so.
    await registerPc(world, world.account, 'Den PC');
    await page.tap('#back');
    const den = page.locator('#pc-list button', { hasText: 'Den PC' });
    await den.waitFor();
    await den.tap();
    await until(async () => /Den PC is not connected to Kavri right now/.test(await status(page)), { what: 'the host missing', timeoutMs: 5000 });
    assert.ok(await page.isVisible('#retry'));
  });
});

test('an offline PC is said with how long ago it was last seen', () => {
  const now = Date.UTC(2026, 0, 10, 12, 0, 0);
  const minutes = (n) => now - n * 60000;
  for (const [seen, words] of [
    [undefined, 'never connected'],
    [minutes(0.4), 'last seen just now'],
    [minutes(2), 'last seen 2 min ago'],
    [minutes(59), 'last seen 59 min ago'],
    [minutes(150), 'last seen 3 h ago'],
    [minutes(60 * 72), 'last seen 3 days ago'],
  ]) {
    assert.equal(offlineText('Den', seen, now), `Den is offline (${words}). Start Kavri Host on it.`);
  }
  assert.equal(offlineText('', null, now), 'This PC is offline (never connected). Start Kavri Host on it.');
});
