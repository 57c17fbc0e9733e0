// What every end-to-end test stands on: its own kavri-platform with an account and a PC on it, the
// host-side driver on that PC's channel, headless Chromium whose viewer page signs in and picks the
// PC, one log folder per test (kept only when the test fails) and every process ended by its PID when
// the test is over.

import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { createWriteStream, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { chromium } from 'playwright-core';
import { createAccount, registerPc, signInViewer } from './accounts.js';

const build = process.env.KAVRI_E2E_BUILD;
const source = process.env.KAVRI_E2E_SOURCE;
const logRoot = process.env.KAVRI_E2E_LOGS || join(build || '.', 'e2e-logs');
if (!build || !source) throw new Error('run the suites through tests/e2e/run <build folder>');

export const paths = {
  platform: join(build, 'server', 'kavri-platform'),
  driver: join(build, 'tests', 'e2e', 'kavri-session-driver'),
  web: join(source, 'web'),
};

export const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--allow-loopback-in-peer-connection',
  '--disable-features=WebRtcHideLocalIpsWithMdns',
  '--autoplay-policy=no-user-gesture-required',
];

// A started program whose output lines are kept, written to its log file and can be waited for.
export class Process {
  constructor(name, command, args, { logDir, env = {} } = {}) {
    this.name = name;
    this.lines = [];
    this.waiters = [];
    this.log = createWriteStream(join(logDir, `${name}.log`));
    this.child = spawn(command, args, { env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'pipe'] });
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve(code ?? signal)));
    for (const stream of [this.child.stdout, this.child.stderr]) {
      let rest = '';
      stream.on('data', (chunk) => {
        rest += chunk.toString();
        const parts = rest.split('\n');
        rest = parts.pop();
        for (const line of parts) this.onLine(line);
      });
    }
  }

  onLine(line) {
    const entry = { line, at: performance.now() };
    this.lines.push(entry);
    this.log.write(`${(entry.at / 1000).toFixed(3)} ${line}\n`);
    for (const waiter of [...this.waiters]) {
      if (waiter.index <= this.lines.length - 1 && waiter.pattern.test(line)) {
        this.waiters.splice(this.waiters.indexOf(waiter), 1);
        clearTimeout(waiter.timer);
        waiter.resolve(entry);
      }
    }
  }

  // The first line from index `from` on that matches; waits for it up to `timeoutMs`.
  waitFor(pattern, { from = 0, timeoutMs = 15000 } = {}) {
    const found = this.lines.slice(from).find((entry) => pattern.test(entry.line));
    if (found) return Promise.resolve(found);
    return new Promise((resolve, reject) => {
      const waiter = { pattern, index: from, resolve };
      waiter.timer = setTimeout(() => {
        this.waiters.splice(this.waiters.indexOf(waiter), 1);
        reject(new Error(`${this.name}: no line matching ${pattern} within ${timeoutMs} ms`));
      }, timeoutMs);
      this.waiters.push(waiter);
    });
  }

  count(pattern, from = 0) {
    return this.lines.slice(from).filter((entry) => pattern.test(entry.line)).length;
  }

  mark() {
    return this.lines.length;
  }

  send(line) {
    this.child.stdin.write(line + '\n');
  }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      process.kill(this.child.pid, 'SIGTERM');
      const timer = setTimeout(() => {
        if (this.child.exitCode === null && this.child.signalCode === null) process.kill(this.child.pid, 'SIGKILL');
      }, 3000);
      await this.exited;
      clearTimeout(timer);
    }
    await new Promise((resolve) => this.log.end(resolve));
  }
}

// One test's world. `run(fn)` hands fn the world and always takes it down; logs stay only on failure.
export class World {
  constructor(name) {
    this.name = name;
    this.logDir = join(logRoot, name.replace(/[^A-Za-z0-9._-]+/g, '-'));
    rmSync(this.logDir, { recursive: true, force: true });
    mkdirSync(this.logDir, { recursive: true });
    this.processes = [];
    this.browsers = [];
    this.database = join(this.logDir, 'platform.db');
    // How kavri-platform finds the accounts: a world on PostgreSQL puts its --postgres URL here.
    this.accountStore = ['--database', this.database];
    this.account = null; // the account viewers sign in with ({email, password, name})
    this.pc = null; // the PC they pick ({id, name, …})
  }

  async startPlatform(extraArgs = []) {
    const platform = this.track(
      new Process('platform', paths.platform,
        ['--listen', '127.0.0.1', '--port', '0', '--web-root', paths.web, ...this.accountStore, ...extraArgs], {
          logDir: this.logDir,
        }),
    );
    this.platform = platform;
    const { line } = await platform.waitFor(/platform: listening on /);
    this.baseUrl = line.slice(line.indexOf('http'));
    return platform;
  }

  // coturn on loopback taking only time-limited credentials made with a secret it shares with the
  // platform (use-auth-secret). Returns the ICE server entry that names it, without credentials (the
  // platform adds fresh ones to each connect answer), and the file of the secret (--turn-secret-file).
  async startTurn(port = 3478) {
    const secret = randomBytes(24).toString('hex');
    const secretFile = join(this.logDir, 'turn-secret');
    writeFileSync(secretFile, `${secret}\n`, { mode: 0o600 });
    const turn = this.track(
      new Process('turn', '/usr/bin/turnserver', [
        '-n', '--listening-ip=127.0.0.1', '--relay-ip=127.0.0.1', `--listening-port=${port}`,
        '--min-port=49152', '--max-port=49300', '--use-auth-secret', `--static-auth-secret=${secret}`,
        '--realm=kavri.test', '--no-tls', '--no-dtls', '--no-cli', '--allow-loopback-peers', '--fingerprint',
        '--log-file=stdout', '--simple-log', `--db=${join(this.logDir, 'turndb')}`,
      ], { logDir: this.logDir }),
    );
    await turn.waitFor(/Total General servers/);
    return { server: { urls: [`turn:127.0.0.1:${port}?transport=udp`] }, secretFile };
  }

  // The driver stands in for a PC registered to the world's account (both made on first use).
  async startDriver(extraArgs = []) {
    if (!this.pc) {
      this.account ??= await createAccount(this);
      this.pc = await registerPc(this, this.account, 'Test PC');
    }
    const driver = this.track(
      new Process(
        'driver',
        paths.driver,
        ['--base-url', this.baseUrl, '--channel', this.pc.channel, '--password', this.pc.password, '--api-key',
          this.pc.apiKey, ...extraArgs],
        { logDir: this.logDir, env: { KAVRI_ICE_LOCAL_ADDRESSES: '127.0.0.1', GST_DEBUG: process.env.GST_DEBUG || '' } },
      ),
    );
    await driver.waitFor(/driver: ready /);
    return driver;
  }

  // A browser of its own; `browser.pid` is its process, which a test may kill to make a viewer vanish.
  // `env` adds to its environment (HOME names where it finds the certificate authorities it trusts).
  async launchBrowser({ env = {} } = {}) {
    const server = await chromium.launchServer({
      executablePath: '/usr/bin/chromium',
      args: CHROMIUM_ARGS,
      headless: true,
      env: { ...process.env, ...env },
    });
    const browser = await chromium.connect(server.wsEndpoint());
    browser.pid = server.process().pid;
    browser.server = server;
    this.browsers.push(browser);
    return browser;
  }

  // The viewer page; with `pc` the link that opens that PC straight after sign-in.
  viewerUrl({ pc } = {}) {
    return `${this.baseUrl}/messaging-platform/apps/kavri-host/viewer/index.html${pc ? `#pc=${encodeURIComponent(pc)}` : ''}`;
  }

  // A page in a fresh browser context (its own storage, `contextOptions` such as a phone's viewport
  // and touch), whose console goes to the test's logs. Its viewer pages hand their state to the test
  // as window.kavriViewer (the page itself publishes nothing).
  async newPage(browser, contextOptions = {}) {
    const context = await browser.newContext(contextOptions);
    await context.addInitScript(() => {
      window.kavriTestHook = (viewer) => {
        window.kavriViewer = viewer;
      };
    });
    const page = await context.newPage();
    const log = createWriteStream(join(this.logDir, `page-${this.browsers.length}-${Date.now()}.log`));
    page.on('console', (message) => log.write(`${message.type()}: ${message.text()}\n`));
    page.on('pageerror', (error) => log.write(`pageerror: ${error.message}\n`));
    return page;
  }

  // The viewer page in a fresh context, signed in to the world's account (or `account`) as the phone
  // `device`, with the world's PC (or `pc`, a device id) picked from the list.
  async openViewer(browser, { device = 'Test phone', account = this.account, pc = this.pc?.id } = {}, contextOptions = {}) {
    const page = await this.newPage(browser, contextOptions);
    await page.goto(this.viewerUrl());
    await signInViewer(page, account, { device, pc });
    return page;
  }

  track(process) {
    this.processes.push(process);
    return process;
  }

  async teardown(failed) {
    for (const browser of this.browsers.reverse()) {
      await Promise.race([
        browser.close().then(() => browser.server.close()).catch(() => {}),
        new Promise((resolve) => setTimeout(resolve, 5000)),
      ]);
      try {
        process.kill(browser.pid, 'SIGKILL');
      } catch {
        // already gone
      }
    }
    for (const proc of this.processes.reverse()) await proc.stop();
    if (failed || process.env.KAVRI_E2E_KEEP_LOGS) {
      console.log(`e2e: logs of the failed test "${this.name}" are in ${this.logDir}`);
    } else {
      rmSync(this.logDir, { recursive: true, force: true });
    }
  }

  static async run(name, fn) {
    const world = new World(name);
    let failed = true;
    try {
      await fn(world);
      failed = false;
    } finally {
      await world.teardown(failed);
    }
  }
}

// The viewer's media and connection figures, read from its peer connection.
export async function viewerStats(page) {
  return page.evaluate(async () => {
    const pc = window.kavriViewer?.session?.pc;
    const out = { state: pc?.connectionState ?? 'none', framesDecoded: 0, keyFramesDecoded: 0, audioPackets: 0, pliCount: 0 };
    if (!pc) return out;
    const stats = await pc.getStats();
    stats.forEach((report) => {
      if (report.type !== 'inbound-rtp') return;
      if (report.kind === 'video') {
        out.framesDecoded = report.framesDecoded ?? 0;
        out.keyFramesDecoded = report.keyFramesDecoded ?? 0;
        out.pliCount = report.pliCount ?? 0;
      } else if (report.kind === 'audio') {
        out.audioPackets = report.packetsReceived ?? 0;
      }
    });
    return out;
  });
}

export async function until(condition, { timeoutMs = 15000, intervalMs = 100, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, intervalMs));
  }
}

// The page point at the centre of pixel (px, py) of what the picture shows, from where the page
// shows the picture, letterboxing included. `shownWidth` is the width of what the picture shows when
// that is not the picture's own (a screen the PC sends at a smaller size).
export async function pagePointOf(page, px, py, shownWidth = 0) {
  // Aiming needs the picture's size, which the video has only once its first frame is decoded.
  await page.waitForFunction(() => document.getElementById('screen')?.videoWidth > 0, null, { timeout: 15000 });
  const box = await page.evaluate(() => {
    const video = document.getElementById('screen');
    const r = video.getBoundingClientRect();
    return { left: r.left, top: r.top, width: r.width, height: r.height, vw: video.videoWidth, vh: video.videoHeight };
  });
  const scale = Math.min(box.width / box.vw, box.height / box.vh);
  const perPixel = shownWidth ? (scale * box.vw) / shownWidth : scale;
  return {
    x: box.left + (box.width - box.vw * scale) / 2 + (px + 0.5) * perPixel,
    y: box.top + (box.height - box.vh * scale) / 2 + (py + 0.5) * perPixel,
    box,
    scale,
    perPixel,
  };
}

// The colour of the decoded picture at (x, y) of the video's own pixels, averaged over a 5x5 block.
export async function videoColour(page, x, y) {
  return page.evaluate(([px, py]) => {
    const video = document.getElementById('screen');
    const canvas = document.createElement('canvas');
    canvas.width = video.videoWidth;
    canvas.height = video.videoHeight;
    const context = canvas.getContext('2d', { willReadFrequently: true });
    context.drawImage(video, 0, 0);
    const data = context.getImageData(px - 2, py - 2, 5, 5).data;
    const sum = [0, 0, 0];
    for (let i = 0; i < data.length; i += 4) for (let c = 0; c < 3; ++c) sum[c] += data[i + c];
    return sum.map((value) => Math.round(value / 25));
  }, [x, y]);
}

// Sends a control message from the page; true when the page's control channel took it.
export async function sendControl(page, message) {
  return page.evaluate((m) => window.kavriViewer.session.send(m), message);
}

// The control messages of one type that the page has received from the PC, in order.
export async function controlMessages(page, type) {
  return page.evaluate((t) => window.kavriViewer.events.filter((e) => e.kind === 'control' && e.detail?.t === t).map((e) => e.detail), type);
}

export function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

export function viewerEvents(page) {
  return page.evaluate(() => window.kavriViewer.events.map((e) => ({ kind: e.kind, detail: e.detail })));
}

// The tests of a suite that share one world, in order; `failed` tells the suite's teardown to keep
// the logs. The suite's `before` marks it too when the world cannot be made.
export function suiteSteps() {
  const suite = { failed: false };
  suite.step = (name, fn) =>
    test(name, async () => {
      try {
        await fn();
      } catch (error) {
        suite.failed = true;
        throw error;
      }
    });
  return suite;
}

// Everything the page sends from now on is also kept in window.sent, in order.
export async function recordSent(page) {
  await page.evaluate(() => {
    const session = window.kavriViewer.session;
    window.sent = [];
    const send = session.send.bind(session);
    session.send = (message) => {
      window.sent.push(message);
      return send(message);
    };
  });
}

export const sentSince = (page, from) => page.evaluate((n) => window.sent.slice(n), from);
export const sentCount = (page) => page.evaluate(() => window.sent.length);

// Fingers on the page through the browser's own touch input: fingers('touchMove', [[x, y], …]), each
// finger known by its place in the list.
export async function touchFingers(page) {
  const cdp = await page.context().newCDPSession(page);
  return (type, points) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints: points.map(([x, y], id) => ({ x, y, id })) });
}
