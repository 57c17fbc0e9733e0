// File throughput of the whole product on one machine: the viewer page (headless Chromium) sends a
// file of random bytes to the real kavri-host and fetches one back, both SHA-256 checked at the far
// end, with the shared screen's video playing or with nothing shared. Prints MiB/s each way, the
// host's CPU time per MiB (from /proc), the page's decoded frame rate during the transfer, the
// kernel's UDP receive-buffer drops (RcvbufErrors, this namespace only) and the ratio to 30 MiB/s.
// Run: bench/files/run <build folder>

import { createHash, randomBytes } from 'node:crypto';
import { closeSync, openSync, readFileSync, writeFileSync, writeSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { createAccount, linkHost } from '../../tests/e2e/accounts.js';
import { World, controlMessages, sendControl, until, viewerStats } from '../../tests/e2e/harness.js';
import { hostDataFolder, hostEnv, startDisplay, startHost, startXWindow } from '../../tests/e2e/product.js';

const SIZES = (process.env.KAVRI_FILES_SIZES || '64 256').split(/\s+/).filter(Boolean).map(Number);
const VIDEO = (process.env.KAVRI_FILES_VIDEO || 'on off').split(/\s+/).filter(Boolean);
const GOAL = 30;
const MiB = 1024 * 1024;

// A file of random bytes, written in pieces; gives its digest.
function randomFile(path, mib) {
  const fd = openSync(path, 'w');
  const hash = createHash('sha256');
  for (let i = 0; i < mib; ++i) {
    const piece = randomBytes(MiB);
    hash.update(piece);
    writeSync(fd, piece);
  }
  closeSync(fd);
  return hash.digest('hex');
}

function cpuSeconds(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

function rcvbufErrors() {
  const lines = readFileSync('/proc/net/snmp', 'utf8').split('\n').filter((l) => l.startsWith('Udp:'));
  const names = lines[0].split(/\s+/);
  return Number(lines[1].split(/\s+/)[names.indexOf('RcvbufErrors')]);
}

async function measure(page, host, direction, run) {
  const cpu = cpuSeconds(host.child.pid);
  const drops = rcvbufErrors();
  const frames = (await viewerStats(page)).framesDecoded;
  const result = await run();
  const spent = cpuSeconds(host.child.pid) - cpu;
  const fps = ((await viewerStats(page)).framesDecoded - frames) / (result.ms / 1000);
  return { direction, result, spent, fps, drops: rcvbufErrors() - drops };
}

async function world(video) {
  const w = new World(`files-bench-${video}`);
  await w.startPlatform();
  const desktop = await startDisplay(w, { width: 1280, height: 720 });
  await startXWindow(w, desktop, { x: 100, y: 100, width: 600, height: 400, color: '3060c0', title: 'Busy' });
  const env = hostEnv(w, desktop);
  w.account = await createAccount(w);
  await linkHost(w, env, w.account);
  if (video === 'off') {
    // A window that is not there: the host shares nothing and sends no pictures.
    const file = join(hostDataFolder(env), 'settings.json');
    const settings = JSON.parse(readFileSync(file, 'utf8'));
    Object.assign(settings, { shareScreen: false, windowTitle: 'No such window', windowExe: 'none' });
    writeFileSync(file, JSON.stringify(settings));
  }
  const host = await startHost(w, env);
  host.env = env;
  const browser = await w.launchBrowser();
  const page = await w.openViewer(browser, {}, { viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true, acceptDownloads: true });
  await until(() => page.evaluate(() => window.kavriViewer.session.control?.readyState === 'open'), { what: 'the control channel', timeoutMs: 30000 });
  if (video === 'on') await until(async () => (await viewerStats(page)).framesDecoded > 0, { what: 'a decoded picture', timeoutMs: 20000 });
  return { w, host, page, env };
}

test('file throughput', { timeout: 3600000 }, async () => {
  const rows = [];
  for (const video of VIDEO) {
    const { w, host, page, env } = await world(video);
    try {
      for (const mib of SIZES) {
        const up = join(w.logDir, `up-${mib}.bin`);
        const upDigest = randomFile(up, mib);
        rows.push({ video, mib, ...(await measure(page, host, 'phone→PC', async () => {
          await page.setInputFiles('#file-pick', up);
          const name = `up-${mib}.bin`;
          const record = await until(() => page.evaluate((n) => window.kavriViewer.files.results.find((r) => r.name === n && r.direction === 'up'), name),
            { what: 'the upload', timeoutMs: 1800000, intervalMs: 250 });
          if (!record.ok || record.digest !== upDigest) throw new Error(`upload failed: ${JSON.stringify(record)}`);
          return record;
        })) });
        const down = join(env.HOME, `down-${mib}.bin`);
        const downDigest = randomFile(down, Math.min(mib, 255));
        rows.push({ video, mib: Math.min(mib, 255), ...(await measure(page, host, 'PC→phone', async () => {
          const name = `down-${mib}.bin`;
          const before = (await controlMessages(page, 'files-get')).length;
          await sendControl(page, { t: 'files-get', path: down });
          await until(async () => (await controlMessages(page, 'files-get')).length > before, { what: 'files-get answered' });
          const record = await until(() => page.evaluate((n) => window.kavriViewer.files.results.find((r) => r.name === n && r.direction === 'down'), name),
            { what: 'the download', timeoutMs: 1800000, intervalMs: 250 });
          if (!record.ok || record.digest !== downDigest) throw new Error(`download failed: ${JSON.stringify(record)}`);
          // The page keeps the file for its save link: let it go before the next one.
          await page.evaluate((n) => {
            for (const r of window.kavriViewer.files.results) if (r.name === n && r.url) URL.revokeObjectURL(r.url);
          }, name);
          return record;
        })) });
      }
    } finally {
      await w.teardown(false);
    }
  }
  console.log('\nvideo  size     direction   MiB/s   ratio to 30   host CPU ms/MiB   fps   UDP drops');
  for (const row of rows) {
    const rate = row.mib / (row.result.ms / 1000);
    console.log(`${row.video.padEnd(6)} ${String(row.mib).padStart(3)} MiB  ${row.direction.padEnd(10)} ${rate.toFixed(1).padStart(6)}   ${(rate / GOAL).toFixed(2).padStart(11)}   ${((row.spent * 1000) / row.mib).toFixed(1).padStart(15)}   ${row.fps.toFixed(0).padStart(3)}   ${String(row.drops).padStart(9)}`);
  }
});
