// Files between the phone and the real PC: the viewer page in headless Chromium sends files to the
// real kavri-host (digest checked, free names, refusals, a browser dying mid-way), browses the PC's
// home folder and fetches a file whose digest the page checks, and asks the PC to show a received
// file in its file manager (a mock on a private session bus).

import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, readdirSync, symlinkSync, truncateSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe } from 'node:test';
import { World, controlMessages, sendControl, suiteSteps, until, viewerStats } from './harness.js';
import { productPaths, runToEnd, startDisplay, startFileManagerMock, startSessionBus, startSharingHost } from './product.js';

const PHONE = { viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true, deviceScaleFactor: 1, acceptDownloads: true };
const MiB = 1024 * 1024;

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

// The page's finished transfers of one direction and name, newest last.
function results(page, direction, name) {
  return page.evaluate(([d, n]) => window.kavriViewer.files.results.filter((r) => r.direction === d && r.name === n)
    .map(({ url, ...rest }) => rest), [direction, name]);
}

async function uploaded(page, name, count) {
  return until(async () => {
    const found = await results(page, 'up', name);
    // A saved file is complete once the PC named where it went.
    return found.length >= count && (found[count - 1].ok ? found[count - 1].savedAs : true) ? found[count - 1] : null;
  }, { what: `upload ${count} of ${name} to end`, timeoutMs: 60000 });
}

async function switchControl(page, host, on) {
  const infos = (await controlMessages(page, 'info')).length;
  const { code, output } = await runToEnd(productPaths.host, ['--control', on ? 'on' : 'off'], { env: host.env });
  assert.equal(code, 0, output);
  await until(async () => (await controlMessages(page, 'info')).slice(infos).some((m) => m.control === on),
    { what: `the phone told control is ${on ? 'on' : 'off'}` });
}

async function reply(page, type, message) {
  const before = (await controlMessages(page, type)).length;
  assert.ok(await sendControl(page, message));
  return until(async () => (await controlMessages(page, type))[before], { what: `the answer to ${type}` });
}

describe('files between the phone and the PC', { timeout: 240000 }, () => {
  let world;
  const suite = suiteSteps();
  const step = suite.step;
  let host;
  let browser;
  let page;
  let fileManager;
  let downloads;
  let home;

  const partFiles = () => (existsSync(downloads) ? readdirSync(downloads).filter((name) => name.endsWith('.part')) : []);

  before(async () => {
    world = new World('files');
    try {
      await world.startPlatform();
      const desktop = await startDisplay(world, { width: 1280, height: 720 });
      const bus = await startSessionBus(world);
      fileManager = await startFileManagerMock(world, bus);
      Object.assign(desktop.env, bus.env);
      host = await startSharingHost(world, desktop);
      home = host.env.HOME;
      downloads = join(home, 'Downloads', 'Kavri Host');
      browser = await world.launchBrowser();
      page = await world.openViewer(browser, {}, PHONE);
      await until(async () => (await viewerStats(page)).framesDecoded > 0, { what: 'a decoded picture', timeoutMs: 20000 });
      await until(() => page.evaluate(() => window.kavriViewer.session.control?.readyState === 'open'), { what: 'the control channel' });
    } catch (error) {
      suite.failed = true;
      throw error;
    }
  });

  after(() => world.teardown(suite.failed));

  step('a file from the phone lands whole, and the same name again gets the next free name', async () => {
    const data = randomBytes(5 * MiB);
    for (const [count, savedAs] of [[1, 'photo.jpg'], [2, 'photo (2).jpg']]) {
      await page.setInputFiles('#file-pick', { name: 'photo.jpg', mimeType: 'image/jpeg', buffer: data });
      const result = await uploaded(page, 'photo.jpg', count);
      assert.equal(result.ok, true, JSON.stringify(result));
      assert.equal(result.savedAs, savedAs);
      assert.equal(result.folder, 'Kavri Host');
      assert.equal(result.digest, sha256(data));
      assert.equal(sha256(readFileSync(join(downloads, savedAs))), sha256(data));
    }
    const saved = await controlMessages(page, 'file-saved');
    assert.deepEqual(saved.map((m) => m.name), ['photo.jpg', 'photo (2).jpg']);
    assert.deepEqual(partFiles(), []);
    await host.waitFor(/file: saved .*photo \(2\)\.jpg/);
  });

  step('a file whose digest does not match is discarded', async () => {
    const before = readdirSync(downloads).length;
    const answer = await page.evaluate(async () => {
      const viewer = window.kavriViewer;
      const channel = viewer.session.control;
      const id = 'forged01';
      const data = new Uint8Array(30000).fill(7);
      viewer.session.send({ __mpFile: true, phase: 'start', id, name: 'forged.bin', size: 3 * data.length, sha256: '0'.repeat(64) });
      const message = new Uint8Array(8 + data.length);
      message.set(new TextEncoder().encode(id));
      message.set(data, 8);
      for (let i = 0; i < 3; ++i) channel.send(message);
      viewer.session.send({ __mpFile: true, phase: 'end', id });
      for (let i = 0; i < 150; ++i) {
        const done = viewer.events.find((e) => e.kind === 'control' && e.detail?.phase === 'done' && e.detail.id === id);
        if (done) return done.detail;
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
      return null;
    });
    assert.deepEqual(answer, { __mpFile: true, phase: 'done', id: 'forged01', ok: false, reason: 'corrupt' });
    assert.equal(readdirSync(downloads).length, before);
    assert.deepEqual(partFiles(), []);
    await host.waitFor(/file: forged\.bin arrived corrupt; discarded/);
  });

  step('with control off the PC refuses files', async () => {
    await switchControl(page, host, false);
    await page.setInputFiles('#file-pick', { name: 'refused.txt', mimeType: 'text/plain', buffer: Buffer.from('no') });
    const result = await uploaded(page, 'refused.txt', 1);
    assert.equal(result.reason, 'view_only');
    assert.ok(!existsSync(join(downloads, 'refused.txt')));
    await switchControl(page, host, true);
  });

  step("the PC's folders: the starting list, 400 entries at most, nothing outside home", async () => {
    const start = await reply(page, 'files-ls', { t: 'files-ls', path: '' });
    assert.equal(start.title, 'This PC');
    assert.equal(start.parent, null);
    assert.ok(!('more' in start));
    assert.deepEqual(start.entries.at(-1), { name: 'Home folder', path: home, dir: true });
    assert.ok(start.entries.some((e) => e.name === 'Downloads'), JSON.stringify(start.entries));

    const many = join(home, 'many');
    mkdirSync(many);
    for (let i = 0; i < 450; ++i) writeFileSync(join(many, `file${String(i).padStart(3, '0')}.txt`), '');
    writeFileSync(join(many, '.hidden'), '');
    const listed = await reply(page, 'files-ls', { t: 'files-ls', path: many });
    assert.equal(listed.ok, true);
    assert.equal(listed.entries.length, 400);
    assert.equal(listed.more, 50);
    assert.equal(listed.parent, home);
    assert.equal(listed.entries[0].name, 'file000.txt');

    symlinkSync('/etc', join(home, 'etc-link'));
    const refused = await reply(page, 'files-ls', { t: 'files-ls', path: join(home, 'etc-link') });
    assert.deepEqual([refused.ok, refused.error], [false, 'That folder is not open to the phone.']);

    // The panel shows the same lists: the home folder and its folders, one tap away.
    await page.click('#files');
    await page.click('#folder-list button[data-path="' + home + '"]');
    await page.waitForSelector(`#folder-list button[data-path="${many}"]`);
  });

  step('a PC file reaches the phone byte for byte, its digest checked by the page', async () => {
    const data = randomBytes(3 * MiB);
    const path = join(home, 'fetch.bin');
    writeFileSync(path, data);
    const download = page.waitForEvent('download', { timeout: 60000 });
    const answer = await reply(page, 'files-get', { t: 'files-get', path });
    assert.deepEqual(answer, { t: 'files-get', ok: true, error: '', name: 'fetch.bin' });
    const saved = await download;
    assert.equal(saved.suggestedFilename(), 'fetch.bin');
    const copy = join(world.logDir, 'fetched.bin');
    await saved.saveAs(copy);
    assert.equal(sha256(readFileSync(copy)), sha256(data));
    const [result] = await results(page, 'down', 'fetch.bin');
    assert.deepEqual([result.ok, result.digest], [true, sha256(data)]);
    await host.waitFor(/file: fetch\.bin arrived on the phone/);

    const big = join(home, 'big.bin');
    writeFileSync(big, '');
    truncateSync(big, 300 * 1000 * 1000);
    const tooBig = await reply(page, 'files-get', { t: 'files-get', path: big });
    assert.deepEqual([tooBig.ok, tooBig.error], [false, 'Too big to send (over 256 MB).']);
  });

  step('"Show on the PC" opens the file manager at the received file', async () => {
    await page.click('#file-transfers button:text("Show on the PC")');
    await until(() => existsSync(fileManager.calls) && /ShowItems/.test(readFileSync(fileManager.calls, 'utf8')),
      { what: 'the file manager asked' });
    const call = readFileSync(fileManager.calls, 'utf8');
    assert.match(call, /file:\/\/[^"']*Kavri%20Host\/photo%20\(2\)\.jpg/);
  });

  step('a browser that dies mid-upload leaves no part file', async () => {
    const big = join(world.logDir, 'upload.bin');
    writeFileSync(big, '');
    truncateSync(big, 64 * MiB);
    await page.setInputFiles('#file-pick', big);
    // The page hashes the whole file before it sends any of it.
    await until(() => partFiles().length > 0, { what: 'the upload under way', timeoutMs: 90000, intervalMs: 20 });
    process.kill(browser.pid, 'SIGKILL');
    await until(() => partFiles().length === 0, { what: 'the part file removed', timeoutMs: 60000 });
    assert.ok(!existsSync(join(downloads, 'upload.bin')));
  });
});
