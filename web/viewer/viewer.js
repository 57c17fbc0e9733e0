// The viewer page: signs in to the account, lists its PCs, and for the chosen one joins the PC's
// channel, greets the host with an admission ticket, shows the PC and opens "control", over which
// touches, typing, shortcut keys and the clipboard reach the PC.
// A link …/viewer/#pc=<device id> opens that PC straight after sign-in.

import { AccountApi, AccountError, offlineText, presenceText, tokenStore } from './account.js';
import { Channel } from './channel.js';
import { PcActionsPanel } from './actions.js';
import { PanCues } from './pan-cues.js';
import { PictureChoices } from './picture-choices.js';
import { ClipboardPanel } from './clipboard.js';
import { SourcePanel } from './sources.js';
import { FilesPanel } from './files.js';
import { CursorOverlay } from './cursor.js';
import { Keyboard } from './keyboard.js';
import { Layout } from './layout.js';
import { PointerInput } from './pointer.js';
import { Requests } from './requests.js';
import { ViewerSession, randomAgentName } from './session.js';
import { LiveView } from './stats.js';

const HOST_AGENT = 'kavri-host';
const DEVICE_KEY = 'kavri-viewer-device';
const LIST_REFRESH_MS = 20000;
const NO_ANSWER_MS = 15000;

const $ = (id) => document.getElementById(id);
const screens = { signIn: $('sign-in'), pcs: $('pcs'), viewing: $('viewing') };
const statusLine = $('status');
const actions = $('actions');
const soundButton = $('sound');
const soundMark = $('sound-mark');
const video = $('screen');
const stage = $('stage');
let cursor = null;
let clipboard = null;
let sources = null;
let keyboard = null;
let choices = null;
const requests = new Requests((message) => viewer.session?.send(message) ?? false);
const live = new LiveView({
  chip: $('chip'),
  details: $('chip-details'),
  stage,
  connection: () => viewer.session?.pc ?? null,
  onStall: (stalled) => {
    $('paused').hidden = !stalled;
    onEvent('stalled', stalled);
  },
});
let files = null;
let pcActions = null;

const events = [];
const viewer = { events, session: null, pc: null, screen: '' };
// End-to-end tests watch and drive the page through this state: they install the hook before the
// page loads. Without it (always, outside tests) no global reaches the session, its channel or its
// secrets, and no history of events grows over a long session.
const watched = typeof window.kavriTestHook === 'function';
if (watched) window.kavriTestHook(viewer);

const api = new AccountApi({ token: tokenStore.get() });
let fadeTimer = 0;
let listTimer = 0;
let noAnswerTimer = 0;
let opening = 0; // counts PCs opened and left, so that a late answer for a PC left meanwhile is dropped
// A status that explains why there is no picture (in use elsewhere, refused, offline, failed) stays
// with its action until the user acts or the picture comes: later connection states do not bury it.
let held = false;

function showScreen(name) {
  for (const [key, element] of Object.entries(screens)) element.hidden = key !== name;
  viewer.screen = name;
  clearInterval(listTimer);
  if (name === 'pcs') listTimer = setInterval(() => refreshPcs({ quiet: true }), LIST_REFRESH_MS);
}

// A status that only says all is well fades after a while, so that it does not cover the picture.
function show(text, { fade = false } = {}) {
  statusLine.textContent = text;
  statusLine.classList.remove('faded');
  clearTimeout(fadeTimer);
  if (fade) fadeTimer = setTimeout(() => statusLine.classList.add('faded'), 4000);
}

// The buttons over the picture: `take` when the PC is in use elsewhere, `retry` when it turned this
// page away or does not answer; "My PCs" comes with either.
function offer({ take = false, retry = false, back = false } = {}) {
  $('take').hidden = !take;
  $('retry').hidden = !retry;
  actions.hidden = !take && !retry && !back;
}

function defaultDeviceName() {
  const ua = navigator.userAgent;
  if (/iPhone/.test(ua)) return 'iPhone';
  if (/iPad/.test(ua)) return 'iPad';
  if (/Android/.test(ua)) return /Mobile/.test(ua) ? 'Android phone' : 'Android tablet';
  const browser = /Edg\//.test(ua) ? 'Edge' : /Firefox\//.test(ua) ? 'Firefox' : /Chrom(e|ium)\//.test(ua) ? 'Chrome'
    : /Safari\//.test(ua) ? 'Safari' : 'Browser';
  const system = /Windows/.test(ua) ? 'Windows' : /Mac OS X/.test(ua) ? 'Mac' : /CrOS/.test(ua) ? 'Chromebook'
    : /Linux/.test(ua) ? 'Linux' : '';
  return system ? `${browser} on ${system}` : browser;
}

function deviceName() {
  try {
    return localStorage.getItem(DEVICE_KEY) || defaultDeviceName();
  } catch {
    return defaultDeviceName();
  }
}

function linkedPc() {
  return new URLSearchParams(location.hash.slice(1)).get('pc') || '';
}

function setLinkedPc(id) {
  history.replaceState(history.state, '', id ? `#pc=${encodeURIComponent(id)}` : location.pathname + location.search);
}

function connected() {
  return viewer.session?.pc?.connectionState === 'connected';
}

function clearNoAnswer() {
  clearTimeout(noAnswerTimer);
  noAnswerTimer = 0;
}

// A state that stays with its action (see `held`).
function hold(text, actions) {
  held = true;
  show(text);
  offer(actions);
}

function unhold() {
  held = false;
}

function onEvent(kind, detail) {
  if (watched) events.push({ kind, detail, at: performance.now() });
  switch (kind) {
    case 'hello':
      clearNoAnswer();
      noAnswerTimer = setTimeout(() => {
        if (connected() || held) return;  // a hello to a live connection needs no answer
        hold(`${viewer.pc?.name || 'The PC'} does not answer. Is Kavri Host sharing on it?`, { retry: true, back: true });
      }, NO_ANSWER_MS);
      break;
    case 'state':
      if (detail === 'connected') {
        clearNoAnswer();
        unhold();
        show('Connected.', { fade: true });
        offer();
        live.start();
      } else if (detail === 'failed' && !held) {
        // The words and "Try again" say it now; the PC's next offer, if one comes, clears them.
        clearNoAnswer();
        live.stop();
        hold('The connection to the PC failed.', { retry: true, back: true });
      } else if (!held && !live.stalled) {
        show('Connecting…');
      }
      break;
    case 'channel-error':
      // Only worth a word while there is no picture: a live connection does not need the channel.
      if (!connected() && !held) show('Reconnecting to Kavri…');
      break;
    case 'channel-back':
      if (!connected() && !held) show('Connecting…');
      break;
    case 'taken':
      clearNoAnswer();
      live.stop();
      hold(detail ? `This PC is in use on ${detail}.` : 'This PC is in use on another device.', { take: true, back: true });
      break;
    case 'absent':
      clearNoAnswer();
      hold(`${viewer.pc?.name || 'The PC'} is not connected to Kavri right now. Start Kavri Host on it, then try again.`,
        { retry: true, back: true });
      break;
    case 'refused':
      clearNoAnswer();
      live.stop();
      hold('The PC could not confirm your sign-in, so it did not let you in. Try again, or sign in again if it keeps happening.',
        { retry: true, back: true });
      break;
    case 'track':
      if (detail === 'audio') {
        soundButton.disabled = false;
        showSound();
      }
      break;
    case 'sound-blocked':
      // Browsers allow sound only after a tap: the first one anywhere on the page turns it on.
      soundButton.disabled = false;
      showSound();
      addEventListener('pointerdown', () => setSound(true), { once: true, capture: true });
      viewer.session?.send({ t: 'sound', on: false });
      break;
    case 'control-open':
      // The PC may still hold an earlier viewer's choice; one whose sound nobody hears need not send it.
      viewer.session?.send({ t: 'sound', on: !video.muted });
      choices.sendQuality();
      break;
    case 'control-closed':
      requests.clear();
      files?.onClosed();
      break;
    case 'control':
      requests.onMessage(detail);
      pcActions?.onMessage(detail);
      if (detail?.t === 'info') {
        if (typeof detail.control === 'boolean') showControl(detail.control);
        if (detail.control === false) show('Viewing only: control is off on the PC.');
        else if (detail.pc) show(`Connected to ${detail.pc}.`, { fade: true });
        else if (detail.control === true) show('Control is on.', { fade: true });
      } else if (detail?.t === 'cursor') {
        cursor.update(detail);
      } else if (detail?.t === 'unshared') {
        // The PC shares nothing (its window closed, or the one it was to share is missing): the
        // picture still on the page is not the PC's screen any more.
        stage.classList.add('unshared');
        show(String(detail.text ?? 'The PC shares nothing. Pick what to share.'));
        sources?.onMessage(detail);
      } else if (detail?.t === 'source') {
        stage.classList.remove('unshared');
        show(`Sharing ${detail.name}.`, { fade: true });
        sources?.onMessage(detail);
      } else if (files?.onMessage(detail)) {
        // taken by the files panel
      } else if (!sources?.onMessage(detail)) {
        clipboard?.onMessage(detail);
      }
      break;
    default:
      break;
  }
}

// With control off the PC drops input: the controls that send it are greyed, with the reason.
function showControl(on) {
  screens.viewing.classList.toggle('control-off', !on);
  const note = $('control-off');
  note.hidden = on;
  note.textContent = on ? '' : 'Control is off on the PC: you can watch, but not type, click or share. The PC\'s user can switch it on.';
  for (const button of document.querySelectorAll('#controls [data-needs-control]')) button.disabled = !on;
}

// Input for the PC, wired once: it goes to whichever PC the page shows. Whatever the phone holds
// down is let go when the page is hidden or loses the focus, so that a key or button never stays
// stuck on the PC.
function wireControls() {
  const send = (message) => viewer.session?.send(message) ?? false;
  const ask = (message, answer, late) => requests.send(message, answer, late);
  const pointer = new PointerInput(stage, video, send, { fitButton: $('fit'), trackpadToggle: $('trackpad') });
  new Layout({ main: screens.viewing, handle: $('controls-handle'), fullScreen: $('full-screen') });
  keyboard = new Keyboard({ field: $('typing'), bar: $('keys'), toggle: $('keyboard'), barToggle: $('keys-toggle'), send });
  cursor = new CursorOverlay($('cursor'), stage, video, {
    follow: () => keyboard.typing,
    keepInView: (x, y) => pointer.zoom.keepInView(x, y),
  });
  new PanCues(stage, video, pointer.zoom);
  choices = new PictureChoices({
    qualityButton: $('quality'),
    qualityPanel: $('quality-panel'),
    qualityList: $('quality-list'),
    fillButton: $('fill'),
    zoom: pointer.zoom,
    pc: () => viewer.pc,
    send,
  });
  sources = new SourcePanel({
    panel: $('sources-panel'),
    toggle: $('sources'),
    list: $('source-list'),
    hint: $('source-hint'),
    restoreButton: $('source-restore'),
    send,
    ask,
  });
  files = new FilesPanel({
    panel: $('files-panel'),
    toggle: $('files'),
    picker: $('file-pick'),
    transfers: $('file-transfers'),
    folderTitle: $('folder-title'),
    upButton: $('folder-up'),
    folderList: $('folder-list'),
    hint: $('files-hint'),
    send,
    channel: () => viewer.session?.control,
  });
  viewer.files = files;
  pcActions = new PcActionsPanel({ panel: $('pc-actions-panel'), toggle: $('pc-actions'), stage, video, send });
  clipboard = new ClipboardPanel({
    panel: $('clipboard-panel'),
    toggle: $('clipboard'),
    text: $('clip-text'),
    paste: $('clip-paste'),
    fetchButton: $('clip-get'),
    sendButton: $('clip-send'),
    typeButton: $('clip-type'),
    hint: $('clip-hint'),
    send,
    ask,
    connection: () => viewer.session?.pc,
  });
  // Where the phone's keyboard only overlays the page (iOS), the controls move up above it.
  const fitKeyboard = () => {
    const view = window.visualViewport;
    screens.viewing.style.height = view && view.scale === 1 ? `${view.height}px` : '';
  };
  window.visualViewport?.addEventListener('resize', fitKeyboard);
  const releaseAll = () => {
    pointer.reset();
    send({ t: 'release-all' });
  };
  addEventListener('blur', releaseAll);
  addEventListener('pagehide', releaseAll);
  document.addEventListener('visibilitychange', () => {
    if (document.hidden) releaseAll();
  });
  $('take').addEventListener('click', () => {
    unhold();
    offer();
    show('Connecting…');
    viewer.session?.takeOver().catch((error) => failed(error));
  });
  $('retry').addEventListener('click', () => {
    const session = viewer.session;
    // A page that never got onto the PC's channel starts over (an offline PC's presence is asked
    // afresh); one that is on it greets again.
    if (!session?.running) {
      if (viewer.pc) openPc(viewer.pc.id);
      return;
    }
    unhold();
    offer();
    show('Connecting…');
    session.hello({ have: session.streamSessionId }).catch((error) => failed(error));
  });
  // The phone's back gesture leaves the PC for the list, as "My PCs" does, instead of the page.
  for (const id of ['back', 'leave']) {
    $(id).addEventListener('click', () => {
      if (history.state?.viewing) history.back();
      else leavePc().then(() => openList());
    });
  }
  addEventListener('popstate', () => {
    if (viewer.screen === 'viewing') leavePc().then(() => openList());
  });
  soundButton.addEventListener('click', (event) => {
    // The first tap's own listener may just have turned the sound on: this click is that tap.
    if (event.timeStamp - soundSetAt < 500) return;
    setSound(video.muted);
  });
  addEventListener('pagehide', () => viewer.session?.bye('page closed'));
}

let soundSetAt = -Infinity;

// Plays the PC's sound or not, and tells the PC, so that a muted phone costs it nothing.
function setSound(on) {
  if (soundButton.disabled || on !== video.muted) return;
  soundSetAt = performance.now();
  video.muted = !on;
  if (on) video.play().catch(() => {});
  viewer.session?.send({ t: 'sound', on });
  showSound();
}

// The button says the state the sound is in (pressed while it plays); while the sound is off a mark
// over the picture says so too.
function showSound() {
  const playing = !soundButton.disabled && !video.muted;
  soundButton.lastChild.textContent = soundButton.disabled ? 'none' : playing ? 'on' : 'muted';
  soundButton.setAttribute('aria-pressed', String(playing));
  soundMark.hidden = soundButton.disabled || !video.muted;
}

// A failed account call: an ended sign-in goes back to the sign-in form, anything else is shown.
function failed(error, where = 'viewing') {
  if (error instanceof AccountError && error.status === 401) {
    signedOut('Your sign-in has ended. Sign in again.', { keepLink: true });
    return;
  }
  const text = String(error?.message || error);
  if (where === 'pcs') $('pcs-message').textContent = text;
  else {
    show(text);
    offer({ retry: Boolean(viewer.session), back: true });
  }
}

// Leaves the PC on the page; `keepLink` keeps #pc=… so that the next sign-in comes back to it.
async function leavePc({ keepLink = false } = {}) {
  ++opening;
  clearNoAnswer();
  unhold();
  live.stop();
  requests.clear();
  const session = viewer.session;
  viewer.session = null;
  viewer.pc = null;
  if (!keepLink) setLinkedPc('');
  video.srcObject = null;
  cursor.update({ x: 0, y: 0, on: false });
  soundButton.disabled = true;
  showSound();
  showControl(true);
  if (session) await session.leave('left');
}

// Back to the sign-in form, with why (`note` for news that is no error).
function signedOut(message = '', { note = false, keepLink = false } = {}) {
  api.token = '';
  tokenStore.clear();
  leavePc({ keepLink });
  $('password').value = '';
  $('sign-in-error').textContent = message;
  $('sign-in-error').classList.toggle('note', note);
  showScreen('signIn');
}

function renderPcs(devices) {
  const list = $('pc-list');
  list.replaceChildren();
  for (const device of devices) {
    const item = document.createElement('li');
    const button = document.createElement('button');
    button.type = 'button';
    button.dataset.pc = device.id;
    if (device.online) button.classList.add('online');
    const dot = document.createElement('span');
    dot.className = 'dot';
    const what = document.createElement('span');
    what.className = 'what';
    const name = document.createElement('span');
    name.className = 'name';
    name.textContent = device.name || 'PC';
    const presence = document.createElement('span');
    presence.className = 'presence';
    presence.textContent = presenceText(device);
    what.append(name, presence);
    button.append(dot, what);
    button.addEventListener('click', () => openPc(device.id));
    item.append(button);
    list.append(item);
  }
}

async function refreshPcs({ quiet = false } = {}) {
  if (!quiet) $('pcs-message').textContent = 'Loading…';
  try {
    const { user, devices } = await api.devices();
    $('account-name').textContent = `Signed in as ${user.displayName || user.email || 'you'}`;
    renderPcs(devices);
    $('pcs-message').textContent = devices.length
      ? ''
      : 'No PC is linked to this account yet. On the PC, run "kavri-host --link" and sign in there.';
    return devices;
  } catch (error) {
    failed(error, 'pcs');
    return null;
  }
}

async function openList(message = '') {
  showScreen('pcs');
  await refreshPcs();
  if (message) $('pcs-message').textContent = message;
}

async function openPc(id) {
  await leavePc();
  showScreen('viewing');
  if (!history.state?.viewing) history.pushState({ viewing: true }, '');
  offer();
  show('Connecting…');
  const attempt = opening;
  const agentName = randomAgentName();
  let grant;
  try {
    grant = await api.connect(id, agentName);
  } catch (error) {
    if (attempt !== opening) return;
    if (error instanceof AccountError && error.status === 404) {
      await openList('That PC is not in your account (any more).');
    } else if (error instanceof AccountError && error.status === 401) {
      failed(error);
    } else {
      show(`Could not open the PC: ${error.message || error}`);
      offer({ back: true });
    }
    return;
  }
  if (attempt !== opening) return;
  setLinkedPc(id);
  viewer.pc = { id, name: grant.name };
  choices.open(id);
  // A PC that is not online says so at once; "Try again" asks afresh.
  if (grant.online === false) {
    hold(offlineText(grant.name, grant.lastHeartbeatMs), { retry: true, back: true });
    return;
  }
  show(`Connecting to ${grant.name || 'the PC'}…`);
  // The first hello uses the ticket that came with the channel; every later one asks for its own.
  let first = grant.ticket;
  const ticket = async () => {
    const ready = first;
    first = '';
    return ready || (await api.connect(id, agentName)).ticket || '';
  };
  const session = new ViewerSession({
    channel: new Channel({ apiKey: grant.apiKey }),
    hostAgent: HOST_AGENT,
    agentName,
    device: deviceName(),
    ticket,
    visitKey: `kavri-viewer-last:${id}`,
    video,
    onEvent,
    onBinary: (data) => files?.onBinary(data),
  });
  viewer.session = session;
  try {
    await session.start(grant.channel, grant.password);
  } catch (error) {
    if (viewer.session === session) failed(error);
  }
}

async function signIn(event) {
  event.preventDefault();
  const email = $('email').value.trim();
  const password = $('password').value;
  const device = $('device-name').value.trim().slice(0, 60);
  const error = $('sign-in-error');
  error.classList.remove('note');
  if (!email || !password) {
    error.textContent = 'Enter your e-mail address and password.';
    return;
  }
  const button = $('sign-in-button');
  button.disabled = true;
  button.textContent = 'Signing in…';
  error.textContent = '';
  try {
    const { token } = await api.signIn(email, password);
    tokenStore.set(token);
    try {
      localStorage.setItem(DEVICE_KEY, device || defaultDeviceName());
    } catch {
      // a private window may refuse storage; the name then stays the default
    }
    $('password').value = '';
    await route();
  } catch (caught) {
    error.textContent = String(caught.message || caught);
  } finally {
    button.disabled = false;
    button.textContent = 'Sign in';
  }
}

async function signOut() {
  await leavePc();
  await api.signOut();
  signedOut('You are signed out.', { note: true });
}

// Where a page with a sign-in goes: the linked PC, or the list.
async function route() {
  if (!api.token) {
    showScreen('signIn');
    return;
  }
  const id = linkedPc();
  if (id) await openPc(id);
  else await openList();
}

function main() {
  wireControls();
  showSound();
  // The app shell from the cache when the network is away; a browser without workers works as before.
  navigator.serviceWorker?.register('sw.js').catch(() => {});
  $('device-name').value = deviceName();
  $('sign-in-form').addEventListener('submit', signIn);
  $('refresh').addEventListener('click', () => refreshPcs());
  $('sign-out').addEventListener('click', () => signOut());
  route();
}

main();
