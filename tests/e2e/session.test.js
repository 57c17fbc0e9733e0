// The session end to end: the host-side driver (real session, signalling and channel client, x264
// pictures and an Opus tone) and the viewer page in headless Chromium, through kavri-platform.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { Channel } from '../../web/viewer/channel.js';
import { World, until, viewerEvents, viewerStats } from './harness.js';

async function connectedViewer(world, browser, options) {
  const page = await world.openViewer(browser, options);
  await until(async () => (await viewerStats(page)).state === 'connected', { what: 'the viewer to connect' });
  return page;
}

test('a viewer sees and hears the PC, and control messages flow both ways', { timeout: 90000 }, () =>
  World.run('media-and-control', async (world) => {
    await world.startPlatform();
    const driver = await world.startDriver();
    const browser = await world.launchBrowser();
    const page = await world.openViewer(browser, { device: 'Pixel test' });

    await driver.waitFor(/session: build #1 for viewer-[0-9a-f]+ \(hello\)/);
    await driver.waitFor(/session: offer sent/);
    await driver.waitFor(/session: answer applied/);
    await driver.waitFor(/session: pc connected/);
    await driver.waitFor(/session: path host\/(host|prflx) via 127\.0\.0\.1/);

    const stats = await until(
      async () => {
        const s = await viewerStats(page);
        return s.framesDecoded >= 30 && s.keyFramesDecoded >= 1 && s.audioPackets >= 20 ? s : null;
      },
      { what: 'decoded frames and audio packets' },
    );
    assert.ok(stats.keyFramesDecoded >= 1);

    // Host → viewer: "info" on open, then whatever the host sends.
    await until(async () =>
      (await viewerEvents(page)).some((e) => e.kind === 'control' && e.detail.t === 'info' && e.detail.pc === 'Test PC'),
    );
    driver.send('control {"t":"clipboard","text":"hello phone"}');
    await until(async () => (await viewerEvents(page)).some((e) => e.kind === 'control' && e.detail.text === 'hello phone'));

    // Viewer → host: text as JSON, binary as bytes, broken JSON dropped.
    await page.evaluate(() => {
      const s = window.kavriViewer.session;
      s.send('{not json');
      s.send({ t: 'move', x: 0.5, y: 0.25 });
      s.control.send(new Uint8Array(1000));
    });
    await driver.waitFor(/driver: control message \{"t":"move","x":0\.5,"y":0\.25\}/);
    await driver.waitFor(/driver: control binary 1000/);
    assert.equal(driver.count(/driver: control message \{not/), 0);

    driver.send('stats');
    const { line } = await driver.waitFor(/driver: stats /);
    assert.match(line, /connected=1 busy=1 viewer=viewer-[0-9a-f]+ device=Pixel test path=direct rtt=/);
  }));

test('a picture loss report from the viewer reaches the key frame request', { timeout: 90000 }, () =>
  World.run('picture-loss', async (world) => {
    await world.startPlatform();
    const driver = await world.startDriver();
    const browser = await world.launchBrowser();
    const page = await connectedViewer(world, browser);
    await until(async () => (await viewerStats(page)).keyFramesDecoded >= 1, { what: 'a first key frame' });
    const before = (await viewerStats(page)).keyFramesDecoded;
    const mark = driver.mark();
    for (let i = 0; i < 5 && driver.count(/driver: keyframe request/, mark) === 0; ++i) {
      driver.send('corrupt');
      await new Promise((resolve) => setTimeout(resolve, 1000));
    }
    await driver.waitFor(/driver: keyframe request/, { from: mark });
    const after = await until(async () => {
      const s = await viewerStats(page);
      return s.keyFramesDecoded > before && s.pliCount >= 1 ? s : null;
    }, { what: 'the key frame that answers the loss report' });
    assert.ok(after.pliCount >= 1);
  }));

test('a reloaded page takes over with "was", a second device is told the PC is in use', { timeout: 120000 }, () =>
  World.run('take-over', async (world) => {
    await world.startPlatform();
    const driver = await world.startDriver();
    const browser = await world.launchBrowser();
    const first = await connectedViewer(world, browser, { device: 'Phone A' });
    const firstAgent = await first.evaluate(() => window.kavriViewer.session.agentName);
    const firstStream = await first.evaluate(() => window.kavriViewer.session.streamSessionId);

    // Reload: the old page says bye, the new one (a new agent name) says hello with was = the old one.
    const mark = driver.mark();
    await first.reload();
    const reloadedAgent = await until(() => first.evaluate(() => window.kavriViewer?.session?.agentName));
    assert.notEqual(reloadedAgent, firstAgent);
    await driver.waitFor(new RegExp(`session: build #2 for ${reloadedAgent} \\(hello, viewer lost ${firstStream}\\)`), { from: mark });
    await until(async () => (await viewerStats(first)).framesDecoded > 10, { what: 'frames after the reload' });
    assert.equal(driver.count(/session: told .* the PC is in use/, mark), 0);

    // A second device that does not ask to take over is turned away with the holder's device name.
    const second = await world.openViewer(browser, { device: 'Tablet B' });
    const secondAgent = await until(() => second.evaluate(() => window.kavriViewer?.session?.agentName));
    await driver.waitFor(new RegExp(`session: told ${secondAgent} the PC is in use \\(Phone A\\)`));
    await until(async () => (await viewerEvents(second)).some((e) => e.kind === 'taken' && e.detail === 'Phone A'));
    assert.equal((await viewerStats(first)).state, 'connected');

    // It may take over on purpose; then the first viewer learns who has the PC now.
    await second.click('#take');
    await until(async () => (await viewerStats(second)).framesDecoded > 10, { what: 'frames on the second device' });
    await until(async () => (await viewerEvents(first)).some((e) => e.kind === 'taken' && e.detail === 'Tablet B'));
    await driver.waitFor(new RegExp(`session: told ${reloadedAgent} the PC is in use \\(Tablet B\\)`));
  }));

test('a bye closes the peer; a vanished viewer leads to a rebuild', { timeout: 120000 }, () =>
  World.run('bye-and-vanish', async (world) => {
    await world.startPlatform();
    const driver = await world.startDriver();
    const browser = await world.launchBrowser();
    const page = await connectedViewer(world, browser);
    let mark = driver.mark();
    await page.close({ runBeforeUnload: true });
    await driver.waitFor(/session: viewer said bye \(page closed\)/, { from: mark });
    await driver.waitFor(/session: closed/, { from: mark });
    driver.send('stats');
    assert.match((await driver.waitFor(/driver: stats /, { from: mark })).line, /builds=1 connected=0 busy=0/);

    // A viewer whose browser dies says nothing: the host notices and rebuilds for it.
    const doomed = await world.launchBrowser();
    const vanishing = await connectedViewer(world, doomed);
    const agent = await vanishing.evaluate(() => window.kavriViewer.session.agentName);
    await driver.waitFor(/session: build #2 /);
    await driver.waitFor(/session: pc connected/, { from: mark });
    await until(async () => (await viewerStats(vanishing)).framesDecoded > 30, { what: 'a viewer that watches' });
    mark = driver.mark();
    const killedAt = performance.now();
    process.kill(doomed.pid, 'SIGKILL');
    const lost = await driver.waitFor(/session: pc disconnected/, { from: mark, timeoutMs: 20000 });
    const rebuilt = await driver.waitFor(new RegExp(`session: build #3 for ${agent} \\(reconnect: pc disconnected\\)`), {
      from: mark,
      timeoutMs: 20000,
    });
    console.log(
      `e2e figure: vanished viewer noticed after ${Math.round(lost.at - killedAt)} ms, rebuilt after ${Math.round(rebuilt.at - killedAt)} ms`,
    );
  }));

test('relay only: the host reaches the viewer through the TURN server the channel names, with time-limited credentials', { timeout: 90000 }, () =>
  World.run('relay-only', async (world) => {
    const turn = await world.startTurn();
    await world.startPlatform(['--ice-servers', JSON.stringify([turn.server]), '--turn-secret-file', turn.secretFile]);
    const driver = await world.startDriver(['--relay-only', 'on', '--media', 'on']);
    await driver.waitFor(/ice: 1 server\(s\), relay only/);
    const browser = await world.launchBrowser();
    const page = await connectedViewer(world, browser);
    const { line } = await driver.waitFor(/session: path /);
    assert.match(line, /session: path relay\/\w+ via 127\.0\.0\.1/);
    await until(async () => (await viewerStats(page)).framesDecoded > 10, { what: 'frames through the relay' });
    driver.send('stats');
    assert.match((await driver.waitFor(/driver: stats /)).line, / path=relay /);
  }));

test('a page whose channel session is gone joins again and still hears the PC', { timeout: 90000 }, () =>
  World.run('channel-rejoin', async (world) => {
    await world.startPlatform();
    await world.startDriver();
    const browser = await world.launchBrowser();
    const first = await connectedViewer(world, browser, { device: 'Phone A' });
    const agent = await first.evaluate(() => window.kavriViewer.session.agentName);

    // The page's channel session ends (as it does when a phone sleeps past the session time-out; no
    // one else can take over its name) and the page joins again under that name.
    const ender = new Channel({ origin: world.baseUrl, apiKey: world.pc.apiKey });
    ender.sessionId = await first.evaluate(() => window.kavriViewer.session.channel.sessionId);
    await ender.leave();
    await until(async () => (await viewerEvents(first)).some((e) => e.kind === 'rejoined'), { what: 'the page to join again' });
    assert.equal(await first.evaluate(() => window.kavriViewer.session.agentName), agent);
    assert.equal((await viewerStats(first)).state, 'connected');

    // The PC's signals reach the page on its new session: another device takes over and it is told.
    const second = await world.openViewer(browser, { device: 'Tablet B' });
    await until(async () => (await viewerEvents(second)).some((e) => e.kind === 'taken'), { what: 'the second device turned away' });
    await second.click('#take');
    await until(async () => (await viewerEvents(first)).some((e) => e.kind === 'taken' && e.detail === 'Tablet B'),
      { what: 'the first page told of the take-over' });
  }));
