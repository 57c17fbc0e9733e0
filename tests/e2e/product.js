// The whole product under test: a private X server with a window manager, X clients that report what
// they receive, and the real kavri-host sharing that display through the world's kavri-platform.

import { spawn } from 'node:child_process';
import { chmodSync, chownSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createAccount, linkHost } from './accounts.js';
import { Process } from './harness.js';

const build = process.env.KAVRI_E2E_BUILD;

export const productPaths = {
  host: join(build, 'kavri-host'),
  xwindow: join(build, 'tests', 'e2e', 'kavri-e2e-xwindow'),
};

// Runs a program to its end; resolves with its exit code and output.
export function runToEnd(command, args, { env = {}, input, timeoutMs = 20000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, {
      env: { ...process.env, ...env },
      stdio: [input === undefined ? 'ignore' : 'pipe', 'pipe', 'pipe'],
    });
    let output = '';
    child.stdout.on('data', (chunk) => (output += chunk));
    child.stderr.on('data', (chunk) => (output += chunk));
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`${command} ${args.join(' ')} did not end within ${timeoutMs} ms:\n${output}`));
    }, timeoutMs);
    child.on('exit', (code) => {
      clearTimeout(timer);
      resolve({ code, output });
    });
    child.on('error', (error) => {
      clearTimeout(timer);
      reject(error);
    });
    if (input !== undefined) {
      // A program that ends without reading its input is not an error of ours.
      child.stdin.on('error', () => {});
      child.stdin.end(input);
    }
  });
}

// A private PostgreSQL cluster in a short temporary folder, reachable only on a Unix socket there, with
// nothing synced to disk; gives the libpq URL of its database `kavri`. PostgreSQL refuses root, so as
// root it runs as the `postgres` user (setpriv execs in place: the tracked process is the server).
export async function startPostgres(world) {
  const versions = readdirSync('/usr/lib/postgresql').filter((v) => existsSync(`/usr/lib/postgresql/${v}/bin/postgres`));
  if (!versions.length) throw new Error('PostgreSQL is missing (scripts/install-deps)');
  const bin = `/usr/lib/postgresql/${versions.sort((x, y) => Number(x) - Number(y)).at(-1)}/bin`;
  const dir = mkdtempSync(join(tmpdir(), 'kavri-pg-'));
  world.track({ stop: async () => rmSync(dir, { recursive: true, force: true }) });
  const as = [];
  if (process.getuid() === 0) {
    const entry = readFileSync('/etc/passwd', 'utf8').split('\n').find((line) => line.startsWith('postgres:'));
    if (!entry) throw new Error('no postgres user to run PostgreSQL as (scripts/install-deps)');
    const [uid, gid] = entry.split(':').slice(2, 4).map(Number);
    chmodSync(dir, 0o700);
    chownSync(dir, uid, gid);
    as.push('/usr/bin/setpriv', `--reuid=${uid}`, `--regid=${gid}`, '--clear-groups', '--');
  }
  const run = (program, args) => (as.length ? [as[0], [...as.slice(1), program, ...args]] : [program, args]);
  const initdb = await runToEnd(...run(`${bin}/initdb`, ['-D', join(dir, 'data'), '-U', 'postgres', '--auth=trust',
    '--no-sync', '-E', 'UTF8', '--locale=C']), { timeoutMs: 120000 });
  if (initdb.code !== 0) throw new Error(`initdb failed: ${initdb.output}`);
  const server = world.track(new Process('postgres', ...run(`${bin}/postgres`, ['-D', join(dir, 'data'), '-k', dir,
    '-h', '', '-p', '5432', '-c', 'fsync=off', '-c', 'synchronous_commit=off', '-c', 'full_page_writes=off']),
  { logDir: world.logDir }));
  await server.waitFor(/ready to accept connections/, { timeoutMs: 60000 });
  const created = await runToEnd(`${bin}/createdb`, ['-h', dir, '-p', '5432', '-U', 'postgres', 'kavri']);
  if (created.code !== 0) throw new Error(`createdb failed: ${created.output}`);
  return `postgresql:///kavri?host=${dir}&user=postgres`;
}

// A private Xvfb (3840x1080 split into two RandR monitors when `monitors` is 2, the left one primary)
// with openbox. Gives the display name and the environment X clients need.
export async function startDisplay(world, { monitors = 1, width = 1920, height = 1080 } = {}) {
  const screen = `${width * monitors}x${height}x24`;
  const xvfb = world.track(
    new Process('xvfb', '/usr/bin/Xvfb', ['-displayfd', '1', '-screen', '0', screen, '-nolisten', 'tcp', '-noreset',
      '+extension', 'RANDR', '+extension', 'Composite'], { logDir: world.logDir }),
  );
  const { line } = await xvfb.waitFor(/^\d+$/);
  const display = `:${line.trim()}`;
  const env = { DISPLAY: display };
  if (monitors === 2) {
    for (const args of [
      ['--setmonitor', '*LEFT', `${width}/508x${height}/286+0+0`, 'screen'],
      ['--setmonitor', 'RIGHT', `${width}/508x${height}/286+${width}+0`, 'none'],
    ]) {
      const { code, output } = await runToEnd('/usr/bin/xrandr', args, { env });
      if (code !== 0) throw new Error(`xrandr ${args.join(' ')} failed: ${output}`);
    }
  }
  const wm = world.track(new Process('openbox', '/usr/bin/openbox', ['--sm-disable'], { logDir: world.logDir, env }));
  // openbox owns the WM_S0 selection once it manages the screen; xprop on the root shows its check window.
  for (let i = 0; i < 100; ++i) {
    const { output } = await runToEnd('/usr/bin/xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { env });
    if (/window id/.test(output)) break;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return { display, env, xvfb, wm, width: width * monitors, height };
}

// A coloured window at a place of the screen; its process reports events ("xwindow: press 1 x y …").
// `child`, a shell command, runs as a child of the window's own process (e.g. a program playing sound
// for that window).
export async function startXWindow(world, desktop, { name = 'xwindow', x, y, width, height, color, title, child, env = {} }) {
  const args = ['--geometry', `${width}x${height}+${x}+${y}`, '--color', color, '--title', title ?? name];
  const [command, argv] = child
    ? ['/bin/sh', ['-c', `${child} & exec "$0" "$@"`, productPaths.xwindow, ...args]]
    : [productPaths.xwindow, args];
  const window = world.track(new Process(name, command, argv, { logDir: world.logDir, env: { ...desktop.env, ...env } }));
  const { line } = await window.waitFor(/xwindow: ready /);
  const [, id, w, h, rx, ry] = /ready (\d+) (\d+)x(\d+)\+(-?\d+)\+(-?\d+)/.exec(line);
  window.id = id;
  window.rect = { x: Number(rx), y: Number(ry), width: Number(w), height: Number(h) };
  return window;
}

// A private PulseAudio server whose default sink is a null sink, reachable without a cookie; gives
// the PULSE_SERVER value its clients need. Fails loudly when it does not start.
export async function startPulse(world) {
  // A short folder: the socket's path must fit a Unix socket address.
  const dir = mkdtempSync(join(tmpdir(), 'kavri-pulse-'));
  const socket = join(dir, 'native');
  // Taken down after the server (the world stops what it tracks last first).
  world.track({ stop: async () => rmSync(dir, { recursive: true, force: true }) });
  writeFileSync(join(dir, 'host.pa'), [
    `load-module module-native-protocol-unix auth-anonymous=1 socket=${socket}`,
    'load-module module-null-sink sink_name=host_null rate=48000 channels=2',
    'set-default-sink host_null',
    '',
  ].join('\n'));
  // Without DISPLAY it does not try to start a D-Bus session through X11.
  world.track(new Process('pulseaudio', '/usr/bin/pulseaudio',
    ['--daemonize=no', '-n', '-F', join(dir, 'host.pa'), '--exit-idle-time=-1', '--use-pid-file=no'],
    { logDir: world.logDir, env: { XDG_RUNTIME_DIR: dir, HOME: dir, DISPLAY: '' } }));
  const server = `unix:${socket}`;
  for (let i = 0; i < 200; ++i) {
    const { code } = await runToEnd('/usr/bin/pactl', ['info'], { env: { PULSE_SERVER: server } });
    if (code === 0) return { server };
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error('the private PulseAudio server did not start (see pulseaudio.log)');
}

// A private session bus; gives its address and the environment its clients need.
export async function startSessionBus(world) {
  // A short folder: the socket's path must fit a Unix socket address.
  const dir = mkdtempSync(join(tmpdir(), 'kavri-session-bus-'));
  world.track({ stop: async () => rmSync(dir, { recursive: true, force: true }) });
  const address = `unix:path=${join(dir, 'bus')}`;
  world.track(new Process('session-bus', '/usr/bin/dbus-daemon', ['--session', '--nofork', `--address=${address}`],
    { logDir: world.logDir }));
  for (let i = 0; i < 200 && !existsSync(join(dir, 'bus')); ++i) await new Promise((resolve) => setTimeout(resolve, 25));
  if (!existsSync(join(dir, 'bus'))) throw new Error('the private session bus did not start (see session-bus.log)');
  return { address, env: { DBUS_SESSION_BUS_ADDRESS: address } };
}

// A python3-dbusmock object on `bus` with `methods` ([name, in, out, code] as AddMethod takes them);
// every call is a line of the file it gives.
export async function startSessionMock(world, bus, { name, path, iface = name, methods = [], template }) {
  const calls = join(world.logDir, `${name}-calls.log`);
  const args = template ? ['-t', template] : [name, path, iface];
  world.track(new Process(name, '/usr/bin/python3', ['-m', 'dbusmock', '-l', calls, ...args],
    { logDir: world.logDir, env: bus.env }));
  const mock = ['--session', '--print-reply', `--dest=${name}`, path];
  for (let i = 0; ; ++i) {
    const { code, output } = await runToEnd('/usr/bin/dbus-send', [...mock, 'org.freedesktop.DBus.Mock.GetCalls'], { env: bus.env });
    if (code === 0) break;
    if (i === 200) throw new Error(`the mock ${name} did not start: ${output}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  for (const [method, input, output, code] of methods) {
    const added = await runToEnd('/usr/bin/dbus-send', [...mock, 'org.freedesktop.DBus.Mock.AddMethod',
      `string:${iface}`, `string:${method}`, `string:${input}`, `string:${output}`, `string:${code}`], { env: bus.env });
    if (added.code !== 0) throw new Error(`the mock ${name} did not take ${method}: ${added.output}`);
  }
  return { calls };
}

// A file manager on `bus` that answers FileManager1.ShowItems; every call is a line of the file
// `calls` ("… ShowItems "file:///…" …").
export function startFileManagerMock(world, bus) {
  return startSessionMock(world, bus, { name: 'org.freedesktop.FileManager1', path: '/org/freedesktop/FileManager1',
    methods: [['ShowItems', 'ass', '', '']] });
}

// Where kavri-host keeps its settings, log and runtime files in this world, and how it finds the
// world's services.
export function hostEnv(world, desktop) {
  const home = join(world.logDir, 'home');
  const runtime = join(home, 'runtime');
  mkdirSync(join(home, 'config', 'KavriHost'), { recursive: true });
  mkdirSync(runtime, { recursive: true, mode: 0o700 });
  return {
    ...desktop.env,
    HOME: home,
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_DATA_HOME: join(home, 'data'),
    XDG_RUNTIME_DIR: runtime,
    KAVRI_SERVICE_URL: world.baseUrl,
    KAVRI_ICE_LOCAL_ADDRESSES: '127.0.0.1',
    GST_DEBUG: process.env.GST_DEBUG || '',
    // The suites share the screen as a server does; the tray's own suite takes this out.
    KAVRI_HOST_HEADLESS: '1',
    // The host's GTK banner stays off the accessibility bus, which nothing here runs.
    NO_AT_BRIDGE: '1',
    GTK_A11Y: 'none',
  };
}

// The folder kavri-host writes host.log and settings.json to.
export function hostDataFolder(env) {
  return join(env.XDG_CONFIG_HOME, 'KavriHost');
}

// Starts kavri-host; resolves once it is on its channel.
export async function startHost(world, env, args = [], { name = 'host', ready = /host: ready on channel / } = {}) {
  const host = world.track(new Process(name, productPaths.host, args, { logDir: world.logDir, env }));
  if (ready) await host.waitFor(ready, { timeoutMs: 20000 });
  return host;
}


// kavri-host linked to the world's account (made on first use) and sharing `desktop`; the world's
// viewers open it with `world.openViewer`.
export async function startSharingHost(world, desktop, args = []) {
  const env = hostEnv(world, desktop);
  world.account ??= await createAccount(world);
  await linkHost(world, env, world.account);
  const host = await startHost(world, env, args);
  host.env = env;
  return host;
}

// A private bus standing in for the system bus (a system bus's configuration, in a temporary folder)
// with python3-dbusmock's logind on it, holding one active session "c1" of this user. Gives the
// environment kavri-host needs to find them, the mock's process (each method call it gets is an
// output line ending with the method's name) and `call(path, method, ...args)`, a dbus-send to the
// mock (arguments as dbus-send writes them: "boolean:true").
export async function startSystemBus(world) {
  const dir = mkdtempSync(join(tmpdir(), 'kavri-system-bus-'));
  world.track({ stop: async () => rmSync(dir, { recursive: true, force: true }) });
  const address = `unix:path=${join(dir, 'system_bus_socket')}`;
  writeFileSync(join(dir, 'system.conf'), [
    '<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"',
    ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">',
    '<busconfig>',
    '  <type>system</type>',
    `  <listen>${address}</listen>`,
    '  <auth>EXTERNAL</auth>',
    '  <policy context="default">',
    '    <allow user="*"/>',
    '    <allow own="*"/>',
    '    <allow send_destination="*"/>',
    '    <allow receive_sender="*"/>',
    '  </policy>',
    '</busconfig>',
    '',
  ].join('\n'));
  const bus = world.track(new Process('system-bus', '/usr/bin/dbus-daemon',
    ['--config-file', join(dir, 'system.conf'), '--nofork', '--nopidfile', '--print-address'], { logDir: world.logDir }));
  await bus.waitFor(/^unix:/);
  const env = { DBUS_SYSTEM_BUS_ADDRESS: address };
  // Debian's python has the module; a python3 earlier on PATH may not.
  const logind = world.track(new Process('logind', '/usr/bin/python3', ['-m', 'dbusmock', '--system', '-t', 'logind'],
    { logDir: world.logDir, env }));
  const call = (path, method, ...args) => runToEnd('/usr/bin/dbus-send',
    ['--system', '--print-reply', '--dest=org.freedesktop.login1', path, method, ...args], { env });
  const session = ['string:c1', 'string:seat0', `uint32:${process.getuid()}`, 'string:me', 'boolean:true'];
  for (let i = 0; ; ++i) {
    const { code, output } = await call('/org/freedesktop/login1', 'org.freedesktop.DBus.Mock.AddSession', ...session);
    if (code === 0) break;
    if (i === 100) throw new Error(`the logind mock did not start: ${output}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return { address, env: { ...env, XDG_SESSION_ID: 'c1' }, logind, call, sessionPath: '/org/freedesktop/login1/session/c1' };
}
