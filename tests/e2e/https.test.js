// The viewer page over HTTPS, as phones on a LAN reach it: kavri-platform serves a certificate of a
// local certificate authority made with mkcert (the way `make run-lan` makes one). Chromium that
// trusts that authority (through the NSS database of its HOME, where a phone's user would install
// it) gets a secure context, WebCrypto and a working sign-in; Chromium that does not trust it is
// refused before any page loads.

import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { createAccount, signInViewer } from './accounts.js';
import { World } from './harness.js';
import { runToEnd } from './product.js';

async function run(command, args, env = {}) {
  const { code, output } = await runToEnd(command, args, { env });
  if (code !== 0) throw new Error(`${command} ${args.join(' ')} failed (${code}): ${output}`);
}

// A local authority and a certificate it signed for this machine's loopback names.
async function makeCertificate(dir) {
  const caRoot = join(dir, 'ca');
  mkdirSync(caRoot, { recursive: true });
  const cert = join(dir, 'cert.pem');
  const key = join(dir, 'key.pem');
  await run('/usr/bin/mkcert', ['-cert-file', cert, '-key-file', key, '127.0.0.1', 'localhost'], { CAROOT: caRoot });
  return { ca: join(caRoot, 'rootCA.pem'), cert, key };
}

// A HOME whose NSS database trusts `ca` for web servers, as Chromium on Linux reads it.
async function homeTrusting(dir, ca) {
  const home = join(dir, 'home');
  const nssdb = join(home, '.pki', 'nssdb');
  mkdirSync(nssdb, { recursive: true });
  await run('/usr/bin/certutil', ['-N', '-d', `sql:${nssdb}`, '--empty-password']);
  await run('/usr/bin/certutil', ['-A', '-d', `sql:${nssdb}`, '-n', 'Kavri test authority', '-t', 'C,,', '-i', ca]);
  return home;
}

test('a browser trusting the local authority opens the viewer over HTTPS; one that does not is refused', async () => {
  await World.run('https viewer', async (world) => {
    const { ca, cert, key } = await makeCertificate(world.logDir);
    await world.startPlatform(['--cert', cert, '--key', key]);
    assert.match(world.baseUrl, /^https:\/\/127\.0\.0\.1:\d+$/);
    const account = await createAccount(world);

    const trusting = await world.launchBrowser({ env: { HOME: await homeTrusting(world.logDir, ca) } });
    const page = await world.newPage(trusting);
    await page.goto(world.viewerUrl());
    assert.equal(await page.evaluate(() => window.isSecureContext && typeof crypto.subtle?.digest === 'function'), true);
    // The sign-in posts JSON to the account service from the page's own origin, over the same TLS.
    await signInViewer(page, account, { device: 'LAN phone' });
    assert.equal(await page.evaluate(() => window.kavriViewer.screen), 'pcs');

    const emptyHome = join(world.logDir, 'untrusting-home');
    mkdirSync(emptyHome, { recursive: true });
    const untrusting = await world.launchBrowser({ env: { HOME: emptyHome } });
    const stranger = await world.newPage(untrusting);
    await assert.rejects(stranger.goto(world.viewerUrl()), /ERR_CERT_AUTHORITY_INVALID/);
  });
});
