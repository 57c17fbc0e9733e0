// Accounts end to end with the real kavri-host on a private X server: it is linked with
// `kavri-host --link`, lets in only viewers whose admission ticket the account service confirms,
// reports itself alive, tells the user when its PC was removed, forgets its account with --unlink,
// and writes no secret anywhere.

import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { Channel } from '../../web/viewer/channel.js';
import { accountCall, createAccount, linkHost, registerPc, signIn, signInViewer, viewerDevices, viewerGrant } from './accounts.js';
import { World, until, viewerEvents, viewerStats } from './harness.js';
import { hostDataFolder, hostEnv, productPaths, runToEnd, startDisplay, startHost } from './product.js';

// Long enough for a busy machine to use the good tickets, short enough to wait one out.
const TICKET_LIFETIME_S = 15;
const HEARTBEAT_PERIOD_MS = 30000;
const REMOVED_TEXT = 'This PC was removed from your Kavri account. Sign in again in Settings.';

// A viewer without a page: joins the PC's channel from node and says hello with whatever ticket the
// test gives it, then reads what the host answers.
class BareViewer {
  constructor(world, grant, agentName) {
    this.world = world;
    this.grant = grant;
    this.agentName = agentName;
    this.channel = new Channel({ origin: world.baseUrl, apiKey: grant.apiKey });
    this.signals = [];
    this.streamSessionId = '';
  }

  async join() {
    await this.channel.join(this.grant.channel, this.grant.password, this.agentName);
    return this;
  }

  hello(ticket) {
    const hello = { type: 'kavri-host-hello', device: `node ${this.agentName}`, have: '' };
    if (ticket !== undefined) hello.ticket = ticket;
    return this.channel.signal('kavri-host', hello);
  }

  // The next signal of this type from the host (earlier ones of other types are kept).
  async next(type, timeoutMs = 15000) {
    return until(async () => {
      for (const message of await this.channel.pull()) {
        if (message.from !== 'kavri-host' || message.type !== 'webrtc-signaling') continue;
        const signal = JSON.parse(message.content);
        if (signal.type === 'offer') this.streamSessionId = signal.streamSessionId;
        this.signals.push(signal);
      }
      const index = this.signals.findIndex((signal) => signal.type === type);
      return index < 0 ? null : this.signals.splice(index, 1)[0];
    }, { timeoutMs, intervalMs: 50, what: `"${type}" for ${this.agentName}` });
  }

  // Says goodbye to the peer the host built for it, if any, so that the PC is free again.
  async leave() {
    if (this.streamSessionId) {
      await this.channel.signal('kavri-host', { type: 'bye', streamSessionId: this.streamSessionId, reason: 'done' });
    }
    await this.channel.leave();
  }
}

const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// The device's last heartbeat as the viewer list reports it.
async function lastHeartbeat(world, token, pcId) {
  const { devices } = await viewerDevices(world, token);
  return devices.find((device) => device.id === pcId)?.lastHeartbeatMs ?? null;
}

// Every file the test's programs wrote (their output, host.log), so they can be searched.
function everyLog(world, env) {
  const files = readdirSync(world.logDir)
    .filter((name) => name.endsWith('.log'))
    .map((name) => join(world.logDir, name));
  files.push(join(hostDataFolder(env), 'host.log'));
  return files.map((file) => ({ file, text: readFileSync(file, 'utf8') }));
}

test('a linked host admits only ticketed viewers, beats, notices its removal and unlinks', { timeout: 240000 }, () =>
  World.run('accounts', async (world) => {
    await world.startPlatform(['--ticket-lifetime', String(TICKET_LIFETIME_S)]);
    const ann = await createAccount(world, { name: 'Ann' });
    const bob = await createAccount(world, { name: 'Bob' });
    const bobsPc = await registerPc(world, bob, 'Bob PC');
    const desktop = await startDisplay(world);
    const env = hostEnv(world, desktop);

    const linked = await linkHost(world, env, ann);
    assert.match(linked.output, /This PC is linked to Ann's Kavri account\./);
    const annToken = await signIn(world, ann);
    const bobToken = await signIn(world, bob);
    const secrets = [ann.password, bob.password, annToken, bobToken, bobsPc.credential, bobsPc.token, bobsPc.apiKey];
    const grant = async (token = annToken, pc = linked.id) => {
      const answer = await viewerGrant(world, token, pc);
      secrets.push(answer.ticket, answer.apiKey, answer.password);
      return answer;
    };
    // Taken now, presented once it has expired.
    const lateGrant = await grant();
    const lateIssued = Date.now();

    let host = await startHost(world, env);
    const firstBeat = await until(() => lastHeartbeat(world, annToken, linked.id), { what: 'the first heartbeat' });

    // No ticket: refused, and told so. The same agent with a good ticket is let in as Ann; its third
    // hello is not checked again (the good ticket it carries stays unused, another agent gets in with it).
    const first = await grant();
    const a = await new BareViewer(world, first, 'viewer-a').join();
    await a.hello();
    await a.next('kavri-host-refused');
    await host.waitFor(/session: viewer-a refused \(no valid ticket\)/);
    await a.hello(first.ticket);
    await host.waitFor(/session: viewer-a admitted \(Ann\)/);
    await a.next('offer');
    const unused = await grant();
    await a.hello(unused.ticket);
    const b = await new BareViewer(world, unused, 'viewer-b').join();
    await b.hello(unused.ticket);
    await host.waitFor(/session: viewer-b admitted \(Ann\)/);
    await b.next('offer');
    assert.equal(host.count(/session: viewer-a (admitted|refused)/), 2);

    // A used ticket and a fresh one of another account's PC are refused at once; a ticket that was
    // never used is refused once it has expired.
    const refused = async (agent, ticket) => {
      const viewer = await new BareViewer(world, await grant(), agent).join();
      await viewer.hello(await ticket());
      await viewer.next('kavri-host-refused');
      await host.waitFor(new RegExp(`session: ${agent} refused \\(no valid ticket\\)`));
      await viewer.leave();
    };
    await refused('viewer-reused', async () => unused.ticket);
    await refused('viewer-bobs', async () => (await grant(bobToken, bobsPc.id)).ticket);
    await new Promise((resolve) => setTimeout(resolve, Math.max(0, lateIssued + TICKET_LIFETIME_S * 1000 + 500 - Date.now())));
    await refused('viewer-late', async () => lateGrant.ticket);
    await a.leave();
    await b.leave();

    // The page: signs in, lists the PC as online, picks it and is let in; a refused hello says so
    // and "Try again" asks for a new ticket.
    const browser = await world.launchBrowser();
    const page = await world.newPage(browser, { viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true });
    await page.route('**/viewer/devices/*/connect', async (route) => {
      const response = await route.fetch();
      const body = await response.json();
      secrets.push(body.ticket);
      await route.fulfill({ response, json: { ...body, ticket: 'f'.repeat(64) } });
    });
    await page.goto(world.viewerUrl({ pc: linked.id }));
    await signInViewer(page, ann, { device: 'Ann phone' });
    await until(async () => (await viewerEvents(page)).some((e) => e.kind === 'refused'), { what: 'the refusal on the page' });
    assert.match(await page.textContent('#status'), /did not let you in/);
    assert.ok(await page.isVisible('#retry'));
    await page.unroute('**/viewer/devices/*/connect');
    await page.tap('#retry');
    const agent = await page.evaluate(() => window.kavriViewer.session.agentName);
    await host.waitFor(new RegExp(`session: ${agent} admitted \\(Ann\\)`));
    await until(async () => (await viewerStats(page)).framesDecoded > 5, { what: 'the PC on the page' });
    secrets.push(await page.evaluate(() => sessionStorage.getItem('kavri-viewer-token')));
    await page.tap('#leave');
    await page.waitForSelector('#pc-list button.online');
    assert.match(await page.textContent('#pc-list'), /Online/);

    // About every 30 s: the next heartbeat after the first.
    const secondBeat = await until(async () => {
      const beat = await lastHeartbeat(world, annToken, linked.id);
      return beat !== firstBeat ? beat : null;
    }, { timeoutMs: HEARTBEAT_PERIOD_MS + 10000, intervalMs: 250, what: 'the second heartbeat' });
    const period = secondBeat - firstBeat;
    console.log(`e2e figure: heartbeat period ${period} ms`);
    assert.ok(period > HEARTBEAT_PERIOD_MS - 2000 && period < HEARTBEAT_PERIOD_MS + 3000, `heartbeat period ${period} ms`);

    // The PC is removed from the account: its channel fetch is refused and the host says why.
    assert.deepEqual((await accountCall(world, `/viewer/devices/${linked.id}/remove`, {}, { Authorization: `Bearer ${annToken}` })).body,
      { removed: true });
    await host.stop();
    host = await startHost(world, env, [], { name: 'host-removed', ready: new RegExp(`host: ${escape(REMOVED_TEXT)}`) });

    // Unlinked, the host has no account hooks: it fetches no channel and says it is not linked, the
    // running one at once.
    const unlinkMark = host.mark();
    const unlinked = await runToEnd(productPaths.host, ['--unlink'], { env });
    assert.equal(unlinked.code, 0);
    assert.match(unlinked.output, /This PC is no longer linked to a Kavri account\./);
    await host.waitFor(/tray: account changed/, { from: unlinkMark });
    await host.waitFor(/host: this PC is not linked to an account/, { from: unlinkMark });
    await host.stop();
    assert.match((await runToEnd(productPaths.host, ['--status'], { env })).output, /not linked/);
    const settings = JSON.parse(readFileSync(join(hostDataFolder(env), 'settings.json'), 'utf8'));
    assert.equal(settings.deviceId, '');
    assert.equal(settings.deviceCredential, '');
    host = await startHost(world, env, [], { name: 'host-unlinked', ready: /host: this PC is not linked to an account/ });
    await host.stop();
    assert.equal(host.count(/removed from your Kavri account/), 0);

    // Nothing secret in any output or log: not the known secrets, and no 64-hex-digit value at all
    // (the host's own device credential, which the test never sees, has that form).
    const logs = everyLog(world, env);
    assert.ok(logs.some(({ text }) => /session: viewer-a admitted \(Ann\)/.test(text)), 'the logs searched are the host\'s');
    for (const { file, text } of logs) {
      for (const secret of secrets.filter(Boolean)) assert.ok(!text.includes(secret), `${file} shows a secret`);
      assert.doesNotMatch(text, /[0-9a-f]{64}/i, `${file} shows a 64-hex-digit value`);
    }
  }));

test('the viewer page: sign-in errors, a link to a PC of another account, reload, sign-out', { timeout: 60000 }, () =>
  World.run('viewer-sign-in', async (world) => {
    await world.startPlatform();
    const ann = await createAccount(world, { name: 'Ann' });
    const bob = await createAccount(world, { name: 'Bob' });
    const den = await registerPc(world, ann, 'Den PC');
    const bobs = await registerPc(world, bob, 'Bob PC');
    const browser = await world.launchBrowser();
    const page = await world.newPage(browser, { viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true });
    const screen = () => page.evaluate(() => window.kavriViewer.screen);

    await page.goto(world.viewerUrl({ pc: bobs.id }));
    await assert.rejects(signInViewer(page, { ...ann, password: 'not-the-password' }), /Wrong e-mail or password\./);
    await signInViewer(page, ann);
    await until(async () => /not in your account/.test(await page.textContent('#pcs-message')), { what: 'the note on the list' });
    assert.equal(await screen(), 'pcs');
    assert.deepEqual(await page.$$eval('#pc-list button', (buttons) => buttons.map((b) => [b.dataset.pc, b.textContent])),
      [[den.id, 'Den PCOnline']]);
    assert.match(await page.textContent('#account-name'), /Signed in as Ann/);

    // A reload keeps the sign-in; another tab does not share it.
    const token = await page.evaluate(() => sessionStorage.getItem('kavri-viewer-token'));
    await page.reload();
    await page.waitForSelector('#pc-list button');
    const tab = await page.context().newPage();
    await tab.goto(world.viewerUrl());
    await tab.waitForSelector('#sign-in:not([hidden])');

    // A session that ended elsewhere sends the page back to the sign-in form.
    await accountCall(world, '/auth/logout', {}, { Authorization: `Bearer ${token}` });
    await page.tap('#refresh');
    await page.waitForSelector('#sign-in:not([hidden])');
    assert.equal(await page.textContent('#sign-in-error'), 'Your sign-in has ended. Sign in again.');
    await signInViewer(page, ann);
    await page.waitForSelector('#pc-list button');

    // Signing out ends the session on the server too.
    const second = await page.evaluate(() => sessionStorage.getItem('kavri-viewer-token'));
    assert.notEqual(second, token);
    await page.tap('#sign-out');
    await page.waitForSelector('#sign-in:not([hidden])');
    assert.equal(await page.textContent('#sign-in-error'), 'You are signed out.');
    assert.equal(await page.evaluate(() => sessionStorage.getItem('kavri-viewer-token')), null);
    assert.equal((await accountCall(world, '/viewer/devices', {}, { Authorization: `Bearer ${second}` })).status, 401);
  }));
