// The desktop app as its owner meets it: kavri-host on a private X desktop with its own session bus
// (a tray watcher, a notification daemon and a screen saver, all mocks) and a logind mock on a
// private system bus. The owner signs in by typing into the settings window, picks the screen and
// sends a file with the file chooser, all with XTest; a phone's browser views and controls the PC.

import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe } from 'node:test';
import { createAccount } from './accounts.js';
import { Process, World, controlMessages, sendControl, suiteSteps, until, viewerStats } from './harness.js';
import {
  hostDataFolder, hostEnv, productPaths, runToEnd, startDisplay, startSessionBus, startSessionMock, startSystemBus,
} from './product.js';

const SCREEN = { width: 1600, height: 1000 };
const COLOURS = { idle: '6e7687', sharing: '2459d8', viewed: '1e9650', controlled: 'c42828' };
const xshot = join(process.env.KAVRI_E2E_BUILD, 'tests', 'e2e', 'kavri-e2e-xshot');

// The icon's tooltip and the colour of its left edge, read over the session bus as a tray would.
const ICON_QUERY = `
import dbus, json, sys
item = dbus.SessionBus().get_object(sys.argv[1], '/StatusNotifierItem')
get = lambda name: item.Get('org.kde.StatusNotifierItem', name, dbus_interface='org.freedesktop.DBus.Properties')
width, height, data = get('IconPixmap')[0]
at = ((height // 2) * width + 1) * 4
print(json.dumps({'tooltip': str(get('ToolTip')[3]), 'colour': '%02x%02x%02x' % tuple(int(b) for b in data[at + 1:at + 4])}))
`;

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

describe('the tray app on a desktop', { timeout: 110000 }, () => {
  let world;
  const suite = suiteSteps();
  const step = suite.step;
  let desktop;
  let env;
  let host;
  let mocks;
  let account;
  let browser;
  let page;
  let item;

  const x = (...args) => runToEnd('/usr/bin/xdotool', args, { env: desktop.env });
  const keys = async (...names) => {
    const { code, output } = await x('key', '--delay', '60', ...names);
    assert.equal(code, 0, output);
  };
  const type = async (text) => {
    const { code, output } = await x('type', '--delay', '30', text);
    assert.equal(code, 0, output);
  };
  const settings = () => {
    try {
      return JSON.parse(readFileSync(join(hostDataFolder(env), 'settings.json'), 'utf8'));
    } catch {
      return {};  // nothing saved yet
    }
  };
  const screenshot = (name, window) => runToEnd(xshot, [join(world.logDir, `${name}.png`), ...(window ? [window] : [])],
    { env: desktop.env });
  const callsOf = (mock) => {
    try {
      return readFileSync(mock.calls, 'utf8');
    } catch {
      return '';
    }
  };
  const icon = async () => {
    const { code, output } = await runToEnd('/usr/bin/python3', ['-c', ICON_QUERY, item], { env: env });
    assert.equal(code, 0, output);
    return JSON.parse(output);
  };
  const iconBecomes = (colour, tooltip) =>
    until(async () => {
      const now = await icon();
      return now.colour === colour && (!tooltip || tooltip.test(now.tooltip)) ? now : null;
    }, { what: `the icon ${colour}${tooltip ? ` with ${tooltip}` : ''}`, timeoutMs: 20000 });
  // The visible window of that exact title, brought to the front with the keyboard focus.
  const activate = async (title) => {
    const found = await until(async () => {
      const { code, output } = await x('search', '--onlyvisible', '--name', `^${title}$`);
      return code === 0 && output.trim() ? output.trim().split('\n')[0] : null;
    }, { what: `the window "${title}"` });
    const { code, output } = await x('windowactivate', '--sync', found);
    assert.equal(code, 0, output);
    return found;
  };

  before(async () => {
    world = new World('tray');
    try {
      await world.startPlatform();
      desktop = await startDisplay(world, SCREEN);
      // Ctrl+Alt+F12 is the X server's own console switch unless its keys are turned off.
      const xkb = await runToEnd('/usr/bin/setxkbmap', ['-option', 'srvrkeys:none'], { env: desktop.env });
      assert.equal(xkb.code, 0, xkb.output);
      const bus = await startSessionBus(world);
      const system = await startSystemBus(world);
      mocks = {
        watcher: await startSessionMock(world, bus, { name: 'org.kde.StatusNotifierWatcher', path: '/StatusNotifierWatcher',
          methods: [['RegisterStatusNotifierItem', 's', '', '']] }),
        notifications: await startSessionMock(world, bus, { name: 'org.freedesktop.Notifications',
          path: '/org/freedesktop/Notifications', template: 'notification_daemon' }),
        screenSaver: await startSessionMock(world, bus, { name: 'org.freedesktop.ScreenSaver', path: '/org/freedesktop/ScreenSaver',
          methods: [['Inhibit', 'ss', 'u', 'ret = 42'], ['UnInhibit', 'u', '', '']] }),
        logind: system.logind,
      };
      env = { ...hostEnv(world, desktop), ...bus.env, ...system.env };
      delete env.KAVRI_HOST_HEADLESS;
      account = await createAccount(world, { name: 'Ann' });
      host = world.track(new Process('host', productPaths.host, [], { logDir: world.logDir, env }));
      browser = await world.launchBrowser();
    } catch (error) {
      suite.failed = true;
      throw error;
    }
  });

  after(() => world.teardown(suite.failed));

  step('an unlinked start shows the settings window and puts its grey icon in the tray', async () => {
    await host.waitFor(/tray: settings window shown/, { timeoutMs: 20000 });
    await host.waitFor(/webview: index\.html is up/, { timeoutMs: 30000 });
    const window = await activate('Kavri Host');
    const { output } = await x('getwindowgeometry', window);
    const [, width, height] = /Geometry: (\d+)x(\d+)/.exec(output).map(Number);
    assert.ok(width >= 900 && height >= 620, output);
    const registered = await until(() => /RegisterStatusNotifierItem "(org\.kde\.StatusNotifierItem-\d+-\d+)"/.exec(callsOf(mocks.watcher)),
      { what: 'the icon registered with the watcher' });
    item = registered[1];
    assert.deepEqual(await icon(), { colour: COLOURS.idle, tooltip: 'Kavri Host: Not sharing' });
    assert.equal(settings().deviceId ?? '', '');
  });

  step('signing in by typing into the page links the PC, and its QR code is the viewer link', async () => {
    await activate('Kavri Host');
    await keys('Tab');
    await type(account.email);
    await keys('Tab');
    await type(account.password);
    await keys('Return');
    await host.waitFor(/tray: event This PC is linked to Ann's Kavri account/, { timeoutMs: 20000 });
    const saved = settings();
    assert.ok(saved.deviceId && saved.deviceCredential, JSON.stringify(saved));
    assert.equal(saved.accountName, 'Ann');
    const status = await runToEnd(productPaths.host, ['--status'], { env });
    const link = /(http\S+#pc=[A-Za-z0-9_-]+)/.exec(status.output)?.[1];
    assert.ok(link, status.output);
    world.account = account;
    world.pc = { id: saved.deviceId };

    // What the window shows, decoded as a phone's camera would.
    const window = await activate('Kavri Host');
    const picture = join(world.logDir, 'settings-linked.png');
    const decoded = await until(async () => {
      const shot = await runToEnd(xshot, [picture, window], { env: desktop.env });
      assert.equal(shot.code, 0, shot.output);
      const { code, output } = await runToEnd('/usr/bin/zbarimg', ['--quiet', '--raw', picture]);
      // Its output also holds what it says about the buses it looks for.
      return code === 0 ? output.split('\n').find((line) => line.startsWith('http')) : null;
    }, { what: 'a QR code in the settings window' });
    assert.equal(decoded, link);
  });

  step('picking the screen shares it: blue icon, waiting for the phone', async () => {
    await activate('Kavri Host');
    const mark = host.mark();
    // Account page, Unlink, Start sharing, then "Choose what to share…".
    await keys('Tab', 'Tab', 'Tab', 'Tab', 'Return');
    // Then Refresh, Close and the list's first entry, the screen.
    await host.waitFor(/tray: sources listed: [1-9]/, { from: mark });
    await keys('Tab', 'Tab', 'Tab', 'Return');
    await host.waitFor(/tray: sharing /, { timeoutMs: 10000 });
    await host.waitFor(/host: ready on channel /, { timeoutMs: 20000 });
    await iconBecomes(COLOURS.sharing, /^Kavri Host: Sharing Entire screen\. Waiting for your phone$/);
    const saved = settings();
    assert.equal(saved.shareScreen, true);
    assert.equal(saved.shareOnStart, true);
  });

  step('a phone connects: green icon, its notification, the display kept awake', async () => {
    page = await world.openViewer(browser, { device: 'Pixel Tray' });
    await until(async () => (await viewerStats(page)).framesDecoded > 0, { what: 'a decoded picture', timeoutMs: 20000 });
    await iconBecomes(COLOURS.viewed, /Pixel Tray is viewing/);
    await until(() => callsOf(mocks.notifications).includes('Pixel Tray can now see and control this PC.'),
      { what: 'the connect notification' });
    await until(() => /Inhibit "Kavri Host"/.test(callsOf(mocks.screenSaver)) || / Inhibit /.test(callsOf(mocks.screenSaver)),
      { what: 'the screen saver inhibited' });
    assert.equal(mocks.logind.count(/ Inhibit "sleep:idle"/), 1, 'the logind idle inhibitor');
    await screenshot('settings-viewed', await activate('Kavri Host'));
  });

  step('pointer input from the phone turns the icon red and shows the banner', async () => {
    await until(() => page.evaluate(() => window.kavriViewer.session.control?.readyState === 'open'), { what: 'the control channel' });
    assert.ok(await sendControl(page, { t: 'move', x: 0.3, y: 0.6, b: 0 }));
    await host.waitFor(/tray: control banner shows Pixel Tray is controlling this PC/, { timeoutMs: 10000 });
    await iconBecomes(COLOURS.controlled, /Pixel Tray is controlling/);
  });

  step('"Send to your phone" with the file chooser: the phone receives the file, and the events name a file from it', async () => {
    const data = randomBytes(200000);
    const path = join(env.HOME, 'for-the-phone.bin');
    writeFileSync(path, data);
    await activate('Kavri Host');
    // From "Choose what to share…", where the pick left the focus: Copy link, Allow control, Send.
    await keys('Tab', 'Tab', 'Tab', 'Return');
    await activate('Send to your phone');
    await keys('ctrl+l');
    await type(path);
    await screenshot('chooser');
    await keys('Return');
    // The location entry may still be completing the path when Return comes: then it stays open.
    await until(async () => {
      if (host.count(/tray: files chosen to send: 1/)) return true;
      const { output } = await x('search', '--onlyvisible', '--name', '^Send to your phone$');
      if (output.trim()) await keys('Return');
      return false;
    }, { what: 'the chooser answered', intervalMs: 1000 });
    const received = await until(() => page.evaluate(() =>
      window.kavriViewer.files.results.find((r) => r.direction === 'down' && r.name === 'for-the-phone.bin')),
    { what: 'the file on the phone', timeoutMs: 30000 });
    assert.equal(received.ok, true, JSON.stringify(received));
    assert.equal(received.digest, sha256(data));
    await host.waitFor(/tray: event Sent for-the-phone\.bin to the phone/, { timeoutMs: 10000 });

    // And one the other way, which the events name with its folder.
    await page.setInputFiles('#file-pick', { name: 'from-the-phone.txt', mimeType: 'text/plain', buffer: Buffer.from('hello PC') });
    await host.waitFor(/tray: event Received from-the-phone\.txt in Downloads\/Kavri Host/, { timeoutMs: 20000 });
  });

  step('closing the window while sharing says so once, a second start reopens it, and a click on the icon opens the flyout beside it', async () => {
    const mark = host.mark();
    await activate('Kavri Host');
    await keys('alt+F4');
    await host.waitFor(/tray: notification Still sharing\. Kavri Host is in the tray\./, { from: mark });
    const again = await runToEnd(productPaths.host, [], { env });
    assert.equal(again.code, 0, again.output);
    await host.waitFor(/tray: settings window shown/, { from: mark });

    const activated = await runToEnd('/usr/bin/gdbus', ['call', '--session', '--dest', item, '--object-path', '/StatusNotifierItem',
      '--method', 'org.kde.StatusNotifierItem.Activate', '1000', '990'], { env });
    assert.equal(activated.code, 0, activated.output);
    await host.waitFor(/webview: flyout\.html is up/, { timeoutMs: 20000 });
    // Under the pointer's monitor, above a panel at the bottom: 360 × 500 with 12 px of margin.
    const flyout = await until(async () => {
      const { output } = await x('search', '--onlyvisible', '--name', '^Kavri Host$');
      for (const id of output.trim().split('\n')) {
        const geometry = (await x('getwindowgeometry', id)).output;
        if (/Geometry: 360x500/.test(geometry)) return geometry;
      }
      return null;
    }, { what: 'the flyout' });
    assert.match(flyout, /Position: 820,488/);
  });

  step('kavri-host --control off reaches the running tray, which saves it', async () => {
    const infos = (await controlMessages(page, 'info')).length;
    const { code, output } = await runToEnd(productPaths.host, ['--control', 'off'], { env });
    assert.equal(code, 0, output);
    await until(() => settings().allowControl === false, { what: 'control off saved' });
    await until(async () => (await controlMessages(page, 'info')).slice(infos).some((m) => m.control === false),
      { what: 'the phone told control is off' });
  });

  step('Ctrl+Alt+F12 stops sharing for good, and the tray\'s save keeps control off', async () => {
    const uninhibits = (callsOf(mocks.screenSaver).match(/UnInhibit/g) ?? []).length;
    await keys('ctrl+alt+F12');
    await host.waitFor(/tray: notification Sharing stopped\./, { timeoutMs: 10000 });
    await until(() => callsOf(mocks.notifications).includes('Sharing stopped.'), { what: 'the stop notification' });
    await iconBecomes(COLOURS.idle, /^Kavri Host: Not sharing$/);
    const saved = settings();
    assert.equal(saved.shareOnStart, false);
    assert.equal(saved.allowControl, false);
    await until(() => (callsOf(mocks.screenSaver).match(/UnInhibit/g) ?? []).length > uninhibits,
      { what: 'the screen saver released' });
    await until(async () => (await viewerStats(page)).state !== 'connected', { what: 'the phone disconnected', timeoutMs: 20000 });
  });
});
