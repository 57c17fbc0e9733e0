// The viewer page: signs in to the account, lists its PCs, and for the chosen one joins the PC's
// channel, greets the host with an admission ticket, shows the PC and opens "control", over which
// touches, typing, shortcut keys and the clipboard reach the PC.
// A link …/viewer/#pc=<device id> opens that PC straight after sign-in.

import { AccountApi, AccountError, offlineText, tokenStore } from './account.js';
import { Channel } from './channel.js';
import { PcActionsPanel } from './actions.js';
import { PanCues } from './pan-cues.js';
import { PcList } from './pc-list.js';
import { PictureChoices } from './picture-choices.js';
import { ClipboardPanel } from './clipboard.js';
import { SourcePanel } from './sources.js';
import { FilesPanel } from './files.js';
import { CursorOverlay } from './cursor.js';
import { deviceName, storeDeviceName } from './device-name.js';
import { Keyboard } from './keyboard.js';
import { Layout } from './layout.js';
import { PointerInput } from './pointer.js';
import { Requests } from './requests.js';
import { ViewerSession, randomAgentName } from './session.js';
import { SoundControl } from './sound.js';
import { LiveView } from './stats.js';
import { StatusLine } from './status.js';

const HOST_AGENT = 'kavri-host';
const NO_ANSWER_MS = 15000;

const $ = (id) => document.getElementById(id);
const screens = { signIn: $('sign-in'), pcs: $('pcs'), viewing: $('viewing') };
const video = $('screen');
const status = new StatusLine({ line: $('status'), actions: $('actions'), take: $('take'), retry: $('retry') });
const sound = new SoundControl({ button: $('sound'), mark: $('sound-mark'), video, send: (message) => viewer.session?.send(message) });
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
const pcList = new PcList({
  list: $('pc-list'),
  message: $('pcs-message'),
  accountName: $('account-name'),
  api,
  open: (id) => openPc(id),
  failed: (error) => failed(error, 'pcs'),
});
let noAnswerTimer = 0;
let opening = 0; // counts PCs opened and left, so that a late answer for a PC left meanwhile is dropped

function showScreen(name) {
  for (const [key, element] of Object.entries(screens)) element.hidden = key !== name;
  viewer.screen = name;
  pcList.watch(name === 'pcs');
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

function onEvent(kind, detail) {
  if (watched) events.push({ kind, detail, at: performance.now() });
  switch (kind) {
    case 'hello':
      clearNoAnswer();
      noAnswerTimer = setTimeout(() => {
        if (connected() || status.held) return;  // a hello to a live connection needs no answer
        status.hold(`${viewer.pc?.name || 'The PC'} does not answer. Is Kavri Host sharing on it?`, { retry: true, back: true });
      }, NO_ANSWER_MS);
      break;
    case 'state':
      if (detail === 'connected') {
        clearNoAnswer();
        status.unhold();
        status.show('Connected.', { fade: true });
        status.offer();
        live.start();
      } else if (detail === 'failed' && !status.held) {
        // The words and "Try again" say it now; the PC's next offer, if one comes, clears them.
        clearNoAnswer();
        live.stop();
        status.hold('The connection to the PC failed.', { retry: true, back: true });
      } else if (!status.held && !live.stalled) {
        status.show('Connecting…');
      }
      break;
    case 'channel-error':
      // Only worth a word while there is no picture: a live connection does not need the channel.
      if (!connected() && !status.held) status.show('Reconnecting to Kavri…');
      break;
    case 'channel-back':
      if (!connected() && !status.held) status.show('Connecting…');
      break;
    case 'taken':
      clearNoAnswer();
      live.stop();
      status.hold(detail ? `This PC is in use on ${detail}.` : 'This PC is in use on another device.', { take: true, back: true });
      break;
    case 'absent':
      clearNoAnswer();
      status.hold(`${viewer.pc?.name || 'The PC'} is not connected to Kavri right now. Start Kavri Host on it, then try again.`,
        { retry: true, back: true });
      break;
    case 'refused':
      clearNoAnswer();
      live.stop();
      status.hold('The PC could not confirm your sign-in, so it did not let you in. Try again, or sign in again if it keeps happening.',
        { retry: true, back: true });
      break;
    case 'track':
      if (detail === 'audio') sound.enable();
      break;
    case 'sound-blocked':
      sound.blocked();
      break;
    case 'control-open':
      // The PC may still hold an earlier viewer's choice; one whose sound nobody hears need not send it.
      viewer.session?.send({ t: 'sound', on: sound.on });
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
        if (detail.control === false) status.show('Viewing only: control is off on the PC.');
        else if (detail.pc) status.show(`Connected to ${detail.pc}.`, { fade: true });
        else if (detail.control === true) status.show('Control is on.', { fade: true });
      } else if (detail?.t === 'cursor') {
        cursor.update(detail);
      } else if (detail?.t === 'unshared') {
        // The PC shares nothing (its window closed, or the one it was to share is missing): the
        // picture still on the page is not the PC's screen any more.
        stage.classList.add('unshared');
        status.show(String(detail.text ?? 'The PC shares nothing. Pick what to share.'));
        sources?.onMessage(detail);
      } else if (detail?.t === 'source') {
        stage.classList.remove('unshared');
        status.show(`Sharing ${detail.name}.`, { fade: true });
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
  pointer.zoom.holdSize = () => keyboard.typing;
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
    fillOffer: $('fill-offer'),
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
    status.unhold();
    status.offer();
    status.show('Connecting…');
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
    status.unhold();
    status.offer();
    status.show('Connecting…');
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
  addEventListener('pagehide', () => viewer.session?.bye('page closed'));
}

// A failed account call: an ended sign-in goes back to the sign-in form, anything else is shown.
function failed(error, where = 'viewing') {
  if (error instanceof AccountError && error.status === 401) {
    signedOut('Your sign-in has ended. Sign in again.', { keepLink: true });
    return;
  }
  const text = String(error?.message || error);
  if (where === 'pcs') pcList.say(text);
  else {
    status.show(text);
    status.offer({ retry: Boolean(viewer.session), back: true });
  }
}

// Leaves the PC on the page; `keepLink` keeps #pc=… so that the next sign-in comes back to it.
async function leavePc({ keepLink = false } = {}) {
  ++opening;
  clearNoAnswer();
  status.unhold();
  live.stop();
  requests.clear();
  const session = viewer.session;
  viewer.session = null;
  viewer.pc = null;
  if (!keepLink) setLinkedPc('');
  video.srcObject = null;
  cursor.update({ x: 0, y: 0, on: false });
  sound.disable();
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

async function openList(message = '') {
  showScreen('pcs');
  await pcList.refresh();
  if (message) pcList.say(message);
}

async function openPc(id) {
  await leavePc();
  showScreen('viewing');
  if (!history.state?.viewing) history.pushState({ viewing: true }, '');
  status.offer();
  status.show('Connecting…');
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
      status.show(`Could not open the PC: ${error.message || error}`);
      status.offer({ back: true });
    }
    return;
  }
  if (attempt !== opening) return;
  setLinkedPc(id);
  viewer.pc = { id, name: grant.name };
  choices.open(id);
  // A PC that is not online says so at once; "Try again" asks afresh.
  if (grant.online === false) {
    status.hold(offlineText(grant.name, grant.lastHeartbeatMs), { retry: true, back: true });
    return;
  }
  status.show(`Connecting to ${grant.name || 'the PC'}…`);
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
    storeDeviceName(device);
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
  // The app shell from the cache when the network is away; a browser without workers works as before.
  navigator.serviceWorker?.register('sw.js').catch(() => {});
  $('device-name').value = deviceName();
  $('sign-in-form').addEventListener('submit', signIn);
  $('refresh').addEventListener('click', () => pcList.refresh());
  $('sign-out').addEventListener('click', () => signOut());
  route();
}

main();
