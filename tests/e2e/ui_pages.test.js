// The settings page and the flyout in headless Chromium, fed the messages the program sends, with
// the program's side of the message pipe stood in by a recorder. Screenshots go to the logs.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';

const source = process.env.KAVRI_E2E_SOURCE || join(import.meta.dirname, '..', '..');
const shots = join(process.env.KAVRI_E2E_LOGS || '/tmp', 'ui-pages');
let browser;

before(async () => {
  mkdirSync(shots, { recursive: true });
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox'] });
});
after(async () => browser && browser.close());

// A row pattern that is easy to check: the QR rows of a 21-module code with a dark border.
const rows = Array.from({ length: 21 }, (_, y) =>
  Array.from({ length: 21 }, (_, x) => (x === 0 || y === 0 || x === 20 || y === 20 || (x + y) % 3 === 0 ? '1' : '0')).join(''));

function stateMessage(changes = {}) {
  const base = {
    type: 'state', firstRun: false, sharing: true, running: true, connected: true, controlled: false,
    statusText: 'Pixel is viewing Screen 1 (main)', problem: '',
    share: { screen: true, minimized: false, name: 'Screen 1 (main)' },
    viewer: { device: 'Pixel', path: 'direct', rttMs: 23, fps: 30 },
    allowControl: true,
    account: { linked: true, name: 'Ana', pc: 'desk', pcDefault: 'desk', busy: false, method: '', code: '', error: '' },
    autostart: false, keepAwake: true, notifyConnect: true,
    link: 'http://127.0.0.1:8480/messaging-platform/apps/kavri-host/viewer/#pc=pc-7', qr: rows,
    events: [{ time: '09:41', text: 'Pixel connected (direct)' }, { time: '09:40', text: 'Sharing Screen 1 (main)' }],
    phones: [{ device: 'Pixel', seen: 'Now' }],
    power: { pending: '', secondsLeft: 0 },
  };
  return { ...base, ...changes };
}

async function openPage(name, width, height) {
  const page = await browser.newPage({ viewport: { width, height } });
  await page.addInitScript(() => {
    window.__sent = [];
    window.__listeners = [];
    window.kavriHost = {
      postMessage: (text) => window.__sent.push(JSON.parse(text)),
      addEventListener: (type, listener) => type === 'message' && window.__listeners.push(listener),
    };
  });
  await page.goto(pathToFileURL(join(source, 'ui', name)).href);
  page.deliver = (message) => page.evaluate((m) => window.__listeners.forEach((l) => l({ data: m })), message);
  page.sent = () => page.evaluate(() => window.__sent);
  return page;
}

test('the settings page shows the state and draws the QR rows module by module', async () => {
  const page = await openPage('index.html', 900, 620);
  assert.deepEqual(await page.sent(), [{ cmd: 'ready' }]);
  await page.deliver(stateMessage());
  assert.equal(await page.textContent('#statusText'), 'Pixel is viewing Screen 1 (main)');
  assert.equal(await page.getAttribute('#dot', 'class'), 'dot connected');
  assert.equal(await page.textContent('#viewerLine'), 'Pixel is viewing this PC (direct, 23 ms, 30 fps)');
  const modules = await page.evaluate((count) => {
    const canvas = document.getElementById('qr');
    const context = canvas.getContext('2d');
    const scale = Math.floor(canvas.width / (count + 8));
    const offset = Math.floor((canvas.width - scale * count) / 2);
    const dark = [];
    for (let y = 0; y < count; y++) {
      let row = '';
      for (let x = 0; x < count; x++) {
        const [r] = context.getImageData(offset + x * scale + scale / 2, offset + y * scale + scale / 2, 1, 1).data;
        row += r < 128 ? '1' : '0';
      }
      dark.push(row);
    }
    return dark;
  }, rows.length);
  assert.deepEqual(modules, rows);
  // Everything fits the smallest window: nothing runs off to the side.
  assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), true);
  await page.screenshot({ path: join(shots, 'index-900x620.png'), fullPage: true });
  await page.close();
});

test('outside text stays text', async () => {
  const page = await openPage('index.html', 900, 620);
  const hostile = '<img src=x onerror="window.__owned=1">';
  await page.deliver(stateMessage({
    events: [{ time: '09:41', text: hostile }],
    phones: [{ device: hostile, seen: 'Now' }],
    statusText: hostile,
  }));
  await page.deliver({ type: 'windows', list: [{ id: '16', title: hostile, detail: hostile }] });
  assert.equal(await page.locator('#events li .text').textContent(), hostile);
  assert.equal(await page.textContent('#statusText'), hostile);
  assert.equal(await page.locator('img[src="x"]').count(), 0);
  assert.equal(await page.evaluate(() => window.__owned), undefined);
  // Thumbnails take only JPEG data addresses.
  await page.deliver({ type: 'thumb', id: '16', thumb: 'javascript:alert(1)' });
  assert.equal(await page.locator('#sources img').getAttribute('src'), null);
  await page.close();
});

test('first run: signing in and picking a source from the keyboard', async () => {
  const page = await openPage('index.html', 900, 620);
  const unlinked = stateMessage({
    firstRun: true, sharing: false, running: false, connected: false, link: '', qr: [],
    statusText: 'Sign in to your Kavri account (Settings) to open this PC from your phone.',
    account: { linked: false, name: '', pc: 'desk', pcDefault: 'desk', busy: false, method: '', code: '', error: '' },
  });
  await page.deliver(unlinked);
  assert.equal(await page.isVisible('#passwordForm'), true);
  await page.focus('#email');
  await page.keyboard.type('ana@example.com');
  await page.keyboard.press('Tab');
  await page.keyboard.type('secret');
  await page.keyboard.press('Tab');
  await page.keyboard.type('Den');
  await page.keyboard.press('Enter');
  const sent = await page.sent();
  assert.deepEqual(sent.at(-1), { cmd: 'signInPassword', email: 'ana@example.com', password: 'secret', pcName: 'Den' });
  assert.equal(await page.inputValue('#password'), '');

  await page.deliver({ ...unlinked, account: { ...unlinked.account, busy: true, method: 'google', code: 'WXYZ-1234' } });
  assert.equal(await page.textContent('#signInCode'), 'WXYZ-1234');
  await page.deliver({ ...unlinked, share: { screen: false, minimized: false, name: '' }, account: { ...unlinked.account, linked: true } });
  // Linked but nothing chosen: the picker opens and asks for the sources.
  assert.deepEqual((await page.sent()).at(-1), { cmd: 'listWindows' });
  await page.deliver({ type: 'windows', list: [
    { id: 'screen', title: 'Screen 1 (main)', detail: '1920 × 1080' },
    { id: '16', title: 'Notes', detail: 'gedit' },
  ] });
  await page.focus('#sources button[data-id="16"]');
  await page.keyboard.press('Enter');
  assert.deepEqual((await page.sent()).at(-1), { cmd: 'pick', id: '16' });
  await page.screenshot({ path: join(shots, 'index-first-run.png'), fullPage: true });
  await page.close();
});

test('the flyout works from the keyboard at its size and offers to cancel a power timer', async () => {
  const page = await openPage('flyout.html', 360, 500);
  await page.deliver(stateMessage({ power: { pending: 'shutdown', secondsLeft: 95 } }));
  await page.deliver({ type: 'shown' });
  assert.equal(await page.evaluate(() => document.activeElement.id), 'stop');
  await page.keyboard.press('Enter');
  assert.deepEqual((await page.sent()).at(-1), { cmd: 'stop' });
  assert.equal(await page.textContent('#powerText'), 'shutdown in 1 min 35 s');
  await page.focus('#allowControl');
  await page.keyboard.press('Space');
  assert.deepEqual((await page.sent()).at(-1), { cmd: 'allowControl', on: false });
  await page.click('#cancelPower');
  assert.deepEqual((await page.sent()).at(-1), { cmd: 'cancelPower' });
  await page.keyboard.press('Escape');
  assert.deepEqual((await page.sent()).at(-1), { cmd: 'closeFlyout' });
  for (const id of ['#openMain', '#quit', '#sendFile']) {
    const box = await page.locator(id).boundingBox();
    assert.ok(box && box.y + box.height <= 500 && box.x + box.width <= 360, `${id} is inside the flyout`);
  }
  await page.screenshot({ path: join(shots, 'flyout-360x500.png') });
  await page.close();
});
