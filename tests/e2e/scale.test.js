// The service as a provider runs it: nginx (deploy/nginx.conf.in) in front of two kavri-platform
// instances sharing their channels through Redis and their accounts through PostgreSQL, with the real
// kavri-host and the viewer page in Chromium. Channel requests go to either instance, so the host's and
// the viewer's requests land on both. The test's nginx also steers the viewer's sign-in and ticket to
// instance A and the host's ticket check to B, each with the other as its fallback, so the ticket is
// taken on the instance that did not issue it. Then B is killed in the middle of the session: the
// host, the page and a second page carry on through A, and a counted stream of messages pushed across
// the kill arrives whole, at consecutive offsets.

import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { Channel } from '../../web/viewer/channel.js';
import { signIn, viewerGrant } from './accounts.js';
import { Process, World, paths, until, viewerStats } from './harness.js';
import { startDisplay, startPostgres, startSharingHost } from './product.js';

const source = process.env.KAVRI_E2E_SOURCE;

async function freePort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// Redis on a Unix socket in a short folder of its own.
async function startRedis(world) {
  const dir = mkdtempSync(join(tmpdir(), 'kavri-redis-'));
  world.track({ stop: async () => rmSync(dir, { recursive: true, force: true }) });
  const redis = world.track(new Process('redis', '/usr/bin/redis-server', ['--port', '0', '--unixsocket',
    join(dir, 'redis.sock'), '--unixsocketperm', '700', '--save', '', '--appendonly', 'no', '--dir', dir],
  { logDir: world.logDir }));
  await redis.waitFor(/ready to accept connections/i);
  return `unix://${join(dir, 'redis.sock')}`;
}

async function startInstance(world, name, redisUrl) {
  const instance = world.track(new Process(name, paths.platform, ['--port', '0', '--web-root', paths.web,
    '--redis', redisUrl, ...world.accountStore, '--trusted-proxy', '127.0.0.1', '--connections-per-address', '4096'],
  { logDir: world.logDir }));
  const { line } = await instance.waitFor(/platform: listening on /);
  instance.port = Number(line.slice(line.lastIndexOf(':') + 1));
  return instance;
}

const accountApi = '/messaging-platform/kavri-api/api';

// Routes the sample configuration spreads over both instances, pinned here so that which instance
// answers is known: the viewer's sign-in and ticket on `first`, the host's ticket check on `second`,
// each falling back to the other when its own is gone.
function pinnedAccountRoutes(first, second) {
  const pinned = (name, primary, backup) => `    upstream ${name} {
        server 127.0.0.1:${primary} max_fails=1 fail_timeout=5s;
        server 127.0.0.1:${backup} backup;
    }
`;
  return {
    upstreams: pinned('kavri_viewer_side', first, second) + pinned('kavri_host_side', second, first),
    locations: `        location = ${accountApi}/auth/login { proxy_pass http://kavri_viewer_side; }
        location ~ ^${accountApi}/viewer/devices/[^/]+/connect$ { proxy_pass http://kavri_viewer_side; }
        location ~ ^${accountApi}/devices/[^/]+/verify$ { proxy_pass http://kavri_host_side; }
`,
  };
}

// nginx with the sample deployment's configuration, filled in for this world, plus `pinnedAccountRoutes`.
async function startNginx(world, a, b) {
  const port = await freePort();
  const template = readFileSync(join(source, 'deploy', 'nginx.conf.in'), 'utf8');
  const { upstreams, locations } = pinnedAccountRoutes(a.port, b.port);
  assert.match(template, /\n    server \{\n/);
  assert.match(template, /\n        location \/ \{\n/);
  const config = template.replace('\n    server {\n', `\n${upstreams}\n    server {\n`)
    .replace('\n        location / {\n', `\n${locations}        location / {\n`)
    .replaceAll('@DIR@', world.logDir).replaceAll('@PORT_A@', a.port).replaceAll('@PORT_B@', b.port)
    .replaceAll('@PORT@', port);
  writeFileSync(join(world.logDir, 'nginx.conf'), config);
  world.track(new Process('nginx', '/usr/sbin/nginx', ['-p', world.logDir, '-c', join(world.logDir, 'nginx.conf'),
    '-g', `daemon off;${process.getuid() === 0 ? ' user root;' : ''}`], { logDir: world.logDir }));
  const url = `http://127.0.0.1:${port}`;
  await until(async () => (await fetch(`${url}/messaging-platform/health`).catch(() => null))?.ok,
    { what: 'nginx in front of the instances' });
  return url;
}

// The requests nginx logged ({path, status, port}), `port` the instance that answered (the last one
// tried).
function servedRequests(world) {
  const served = [];
  for (const line of readFileSync(join(world.logDir, 'nginx-access.log'), 'utf8').split('\n')) {
    const match = /"[A-Z]+ (\S+)" (\d+) .* 127\.0\.0\.1:(\d+)$/.exec(line);
    if (match) served.push({ path: match[1], status: Number(match[2]), port: Number(match[3]) });
  }
  return served;
}

// Which instance (by port) answered channel requests.
function channelRequestsByPort(world) {
  const counts = new Map();
  for (const { path, status, port } of servedRequests(world)) {
    if (status === 200 && path.includes('/messaging-service/')) counts.set(port, (counts.get(port) ?? 0) + 1);
  }
  return counts;
}

// The ports that answered account requests matching `pattern` (after the API's path) with 200, in order.
function accountPorts(world, pattern) {
  return servedRequests(world)
    .filter((r) => r.status === 200 && r.path.startsWith(accountApi) && pattern.test(r.path.slice(accountApi.length)))
    .map((r) => r.port);
}

const signIns = /^\/auth\/login$/;
const viewerTickets = /^\/viewer\/devices\/[^/]+\/connect$/;
const ticketChecks = /^\/devices\/[^/]+\/verify$/;

function assertAllOn(ports, instance, what) {
  assert.ok(ports.length > 0 && ports.every((port) => port === instance.port),
    `${what} answered by ${ports.join(', ') || 'none'}, expected ${instance.name} (${instance.port})`);
}

// Pushes `content` to `reader` until an instance takes it: a request lost with a killed instance is
// sent again (an instance killed after storing it but before answering makes a second copy).
async function pushCounted(writer, content) {
  for (let tries = 0; ; ++tries) {
    try {
      return await writer.call('push', { sessionId: writer.sessionId, type: 'CUSTOM', to: 'reader', content });
    } catch (error) {
      if (tries === 60) throw error;
      await new Promise((resolve) => setTimeout(resolve, 250));
    }
  }
}

test('two instances behind nginx on Redis and PostgreSQL carry a session, and one killed mid-session loses nothing', { timeout: 240000 }, () =>
  World.run('scale', async (world) => {
    const redisUrl = await startRedis(world);
    world.accountStore = ['--postgres', await startPostgres(world)];
    const a = await startInstance(world, 'platform-a', redisUrl);
    const b = await startInstance(world, 'platform-b', redisUrl);
    world.baseUrl = await startNginx(world, a, b);

    const desktop = await startDisplay(world);
    const host = await startSharingHost(world, desktop);
    const browser = await world.launchBrowser();
    const page = await world.openViewer(browser);
    await until(async () => (await viewerStats(page)).framesDecoded > 0, { what: 'a decoded picture', timeoutMs: 30000 });
    const served = channelRequestsByPort(world);
    assert.ok(served.get(a.port) > 0 && served.get(b.port) > 0, `channel requests by instance: ${[...served]}`);
    // The viewer signed in (as did the host's link) and got its ticket on A; the host had it checked,
    // and taken, on B.
    assertAllOn(accountPorts(world, signIns), a, 'sign-ins');
    assertAllOn(accountPorts(world, viewerTickets), a, 'viewer tickets');
    assertAllOn(accountPorts(world, ticketChecks), b, 'ticket checks');

    // A counted stream on the PC's channel, read by a reader that keeps its own offsets.
    const grant = await viewerGrant(world, await signIn(world, world.account), world.pc.id);
    const writer = new Channel({ origin: world.baseUrl, apiKey: grant.apiKey });
    const reader = new Channel({ origin: world.baseUrl, apiKey: grant.apiKey });
    await reader.join(grant.channel, grant.password, 'reader');
    await writer.join(grant.channel, grant.password, 'counter');
    const received = [];
    const pullAll = async () => {
      for (;;) {
        const messages = await reader.pull(100).catch(() => null);
        if (!messages) continue;  // a pull lost with the killed instance: asked again from the same offsets
        received.push(...messages.filter((m) => m.from === 'counter' && m.globalOffset >= 0));
        if (!messages.length) return;
      }
    };
    const count = 40;
    for (let i = 0; i < count / 2; ++i) await pushCounted(writer, String(i));
    await pullAll();
    const framesBefore = (await viewerStats(page)).framesDecoded;
    const checksBefore = accountPorts(world, ticketChecks).length;
    b.child.kill('SIGKILL');
    for (let i = count / 2; i < count; ++i) await pushCounted(writer, String(i));
    await pullAll();

    const contents = new Set(received.map((m) => m.content));
    assert.equal(contents.size, count, `received ${[...contents]}`);
    const offsets = received.map((m) => m.globalOffset);
    for (let i = 1; i < offsets.length; ++i) assert.equal(offsets[i], offsets[i - 1] + 1, `offsets ${offsets}`);

    // The session goes on; its page leaves (its goodbye reaches the host through the instance left),
    // and a second phone meets the host there.
    await until(async () => (await viewerStats(page)).framesDecoded > framesBefore + 10, { what: 'the first page still decoding' });
    const mark = host.mark();
    await page.close({ runBeforeUnload: true });
    await host.waitFor(/session: viewer said bye/, { from: mark, timeoutMs: 20000 });
    const second = await world.openViewer(browser, { device: 'Second phone' });
    await until(async () => (await viewerStats(second)).framesDecoded > 0, { what: 'a picture on the second page', timeoutMs: 30000 });
    // Its ticket, with B gone, was checked on A.
    assertAllOn(accountPorts(world, ticketChecks).slice(checksBefore), a, 'ticket checks with B gone');
    assert.equal(host.count(/host: .*(crash|fatal)/i), 0);
  }),
);
