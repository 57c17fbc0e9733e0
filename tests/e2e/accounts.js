// Accounts and PCs on the world's kavri-platform, made the way their users make them: an account with
// `kavri-platform --add-user`, a PC registered through the account API (as a host's client does) or
// linked with `kavri-host --link`, and a viewer page that signs in and picks the PC.

import { randomBytes } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { paths } from './harness.js';
import { productPaths, runToEnd } from './product.js';

const ACCOUNT_PATH = '/messaging-platform/kavri-api/api';

// One POST to the account service; resolves with the status and the parsed answer (null when none).
export async function accountCall(world, path, body = {}, headers = {}) {
  const response = await fetch(world.baseUrl + ACCOUNT_PATH + path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', ...headers },
    body: JSON.stringify(body),
  });
  const text = await response.text();
  let answer = null;
  try {
    answer = JSON.parse(text);
  } catch {
    // not JSON: stays null
  }
  return { status: response.status, body: answer };
}

async function expectOk(what, call) {
  const { status, body } = await call;
  if (status !== 200) throw new Error(`${what} answered ${status}: ${JSON.stringify(body)}`);
  return body;
}

let accounts = 0;

// A local account ({email, password, name}) made with `kavri-platform --add-user` on the world's
// account store, the password on standard input.
export async function createAccount(world, { email, password, name = 'Ann' } = {}) {
  const n = ++accounts;
  email ??= `user${n}-${randomBytes(3).toString('hex')}@example.org`;
  password ??= `pw-${randomBytes(12).toString('base64url')}`;
  const { code, output } = await runToEnd(paths.platform, [...world.accountStore, '--add-user', email, '--name', name], {
    input: `${password}\n`,
  });
  writeFileSync(join(world.logDir, `add-user-${n}.log`), output);
  if (code !== 0) throw new Error(`kavri-platform --add-user ${email} failed (${code}): ${output}`);
  return { email, password, name };
}

// A session token of the account, as the viewer page gets one.
export async function signIn(world, account) {
  const body = await expectOk('sign-in', accountCall(world, '/auth/login', { email: account.email, password: account.password }));
  return body.token;
}

// A PC registered to the account as a host's client registers one, with its channel:
// {id, name, credential, channel, password, apiKey, token}.
export async function registerPc(world, account, name = 'Test PC') {
  const token = await signIn(world, account);
  const device = await expectOk('registration',
    accountCall(world, '/devices', { name, platform: 'linux' }, { Authorization: `Bearer ${token}` }));
  const credential = { 'X-Device-Credential': device.credential };
  const grant = await expectOk('channel fetch', accountCall(world, `/devices/${device.id}/connect`, {}, credential));
  // One heartbeat, so that the list shows it online as a running host would.
  await expectOk('heartbeat', accountCall(world, `/devices/${device.id}/heartbeat`, {}, credential));
  return { id: device.id, name, credential: device.credential, channel: grant.channel, password: grant.password,
    apiKey: grant.apiKey, token };
}

// What a viewer gets for one PC: {deviceId, name, channel, password, apiKey, ticket, …}.
export async function viewerGrant(world, token, pcId) {
  return expectOk('viewer connect',
    accountCall(world, `/viewer/devices/${encodeURIComponent(pcId)}/connect`, {}, { Authorization: `Bearer ${token}` }));
}

// The account's PCs as the viewer page lists them.
export async function viewerDevices(world, token) {
  return expectOk('viewer devices', accountCall(world, '/viewer/devices', {}, { Authorization: `Bearer ${token}` }));
}

// Links kavri-host (its environment `env`) to the account with `kavri-host --link`, e-mail and
// password on standard input; the world's viewers then pick that PC. Resolves with {id, output}.
export async function linkHost(world, env, account = world.account) {
  const { code, output } = await runToEnd(productPaths.host, ['--link'], {
    env,
    input: `${account.email}\n${account.password}\n`,
  });
  writeFileSync(join(world.logDir, 'link.log'), output);
  if (code !== 0) throw new Error(`kavri-host --link failed (${code}): ${output}`);
  const status = await runToEnd(productPaths.host, ['--status'], { env });
  writeFileSync(join(world.logDir, 'status.log'), status.output);
  const id = /#pc=([A-Za-z0-9_-]+)/.exec(status.output)?.[1];
  if (!id) throw new Error(`kavri-host --status names no PC: ${status.output}`);
  world.account ??= account;
  world.pc = { id, output };
  return world.pc;
}

// Signs the viewer page in (a page showing the sign-in form) as the phone `device` and, when the
// page does not open a PC by itself (a link with #pc=…), picks `pc` from the list.
export async function signInViewer(page, account, { device = 'Test phone', pc } = {}) {
  // A phone's page is tapped: mouse clicks there leave Chromium's touch handling such that a later
  // tap may bring no click.
  const touch = await page.evaluate(() => navigator.maxTouchPoints > 0);
  const press = (selector) => (touch ? page.tap(selector) : page.click(selector));
  await page.waitForSelector('#sign-in:not([hidden])');
  await page.fill('#email', account.email);
  await page.fill('#password', account.password);
  await page.fill('#device-name', device);
  await press('#sign-in-button');
  await page.waitForFunction(() => ['pcs', 'viewing'].includes(window.kavriViewer?.screen) || document.getElementById('sign-in-error').textContent);
  const error = await page.textContent('#sign-in-error');
  if (error) throw new Error(`the viewer page did not sign in: ${error}`);
  if (pc && (await page.evaluate(() => window.kavriViewer.screen)) === 'pcs') {
    await press(`#pc-list button[data-pc="${pc}"]`);
  }
}
