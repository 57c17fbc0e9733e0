// The viewer page: joins the PC's channel, greets the host, shows the PC and opens "control", over
// which touches, typing, shortcut keys and the clipboard reach the PC.
// Until accounts exist, the channel comes from the address's fragment
// (#channel=NAME&password=TEXT[&host=AGENT][&device=NAME]) and only when the page is served from
// this machine (loopback), so a page on the network never takes secrets from a link.

import { Channel } from './channel.js';
import { ClipboardPanel } from './clipboard.js';
import { CursorOverlay } from './cursor.js';
import { Keyboard } from './keyboard.js';
import { PointerInput } from './pointer.js';
import { ViewerSession } from './session.js';

const statusLine = document.getElementById('status');
const takeBox = document.getElementById('actions');
const soundButton = document.getElementById('sound');
const video = document.getElementById('screen');
const stage = document.getElementById('stage');
const cursor = new CursorOverlay(document.getElementById('cursor'), stage, video);
let clipboard = null;

const events = [];
const viewer = { events, session: null };
window.kavriViewer = viewer;

let fadeTimer = 0;

// A status that only says all is well fades after a while, so that it does not cover the picture.
function show(text, { fade = false } = {}) {
  statusLine.textContent = text;
  statusLine.classList.remove('faded');
  clearTimeout(fadeTimer);
  if (fade) fadeTimer = setTimeout(() => statusLine.classList.add('faded'), 4000);
}

function isLoopback(hostname) {
  return hostname === '127.0.0.1' || hostname === 'localhost' || hostname === '[::1]' || hostname === '::1';
}

function developmentChannel() {
  if (!isLoopback(location.hostname)) return null;
  const params = new URLSearchParams(location.hash.slice(1));
  const channel = params.get('channel');
  const password = params.get('password');
  if (!channel || !password) return null;
  return {
    channel,
    password,
    host: params.get('host') || 'kavri-host',
    device: params.get('device') || defaultDeviceName(),
  };
}

function defaultDeviceName() {
  const ua = navigator.userAgent;
  if (/iPhone/.test(ua)) return 'iPhone';
  if (/iPad/.test(ua)) return 'iPad';
  if (/Android/.test(ua)) return 'Android phone';
  return 'Browser';
}

function onEvent(kind, detail) {
  events.push({ kind, detail, at: performance.now() });
  switch (kind) {
    case 'state':
      show(detail === 'connected' ? 'Connected.' : detail === 'failed' ? 'The connection failed.' : 'Connecting…', {
        fade: detail === 'connected',
      });
      if (detail === 'connected') takeBox.hidden = true;
      break;
    case 'taken':
      show(detail ? `This PC is in use on ${detail}.` : 'This PC is in use on another device.');
      takeBox.hidden = false;
      break;
    case 'refused':
      show('This PC did not let you in.');
      break;
    case 'track':
      if (detail === 'audio') {
        soundButton.hidden = false;
        soundButton.textContent = video.muted ? 'Sound on' : 'Sound off';
      }
      break;
    case 'sound-blocked':
      soundButton.hidden = false;
      soundButton.textContent = 'Sound on';
      break;
    case 'control':
      if (detail?.t === 'info') {
        if (detail.control === false) show('Viewing only: control is off on the PC.');
        else if (detail.pc) show(`Connected to ${detail.pc}.`, { fade: true });
        else if (detail.control === true) show('Control is on.', { fade: true });
      } else if (detail?.t === 'cursor') {
        cursor.update(detail);
      } else {
        clipboard?.onMessage(detail);
      }
      break;
    default:
      break;
  }
}

// Input for the PC. Whatever the phone holds down is let go when the page is hidden or loses the
// focus, so that a key or button never stays stuck on the PC.
function wireControls(session) {
  const send = (message) => session.send(message);
  const pointer = new PointerInput(stage, video, send);
  new Keyboard({
    field: document.getElementById('typing'),
    bar: document.getElementById('keys'),
    toggle: document.getElementById('keyboard'),
    send,
  });
  clipboard = new ClipboardPanel({
    panel: document.getElementById('clipboard-panel'),
    toggle: document.getElementById('clipboard'),
    text: document.getElementById('clip-text'),
    paste: document.getElementById('clip-paste'),
    fetchButton: document.getElementById('clip-get'),
    sendButton: document.getElementById('clip-send'),
    hint: document.getElementById('clip-hint'),
    send,
  });
  // Where the phone's keyboard only overlays the page (iOS), the controls move up above it.
  const fitKeyboard = () => {
    const view = window.visualViewport;
    document.querySelector('main').style.height = view && view.scale === 1 ? `${view.height}px` : '';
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
}

async function main() {
  const settings = developmentChannel();
  if (!settings) {
    show('Open this page from the link your PC shows.');
    return;
  }
  const session = new ViewerSession({
    channel: new Channel(),
    hostAgent: settings.host,
    device: settings.device,
    video,
    onEvent,
  });
  viewer.session = session;
  wireControls(session);
  document.getElementById('take').addEventListener('click', () => {
    takeBox.hidden = true;
    show('Connecting…');
    session.takeOver().catch((error) => show(String(error.message || error)));
  });
  soundButton.addEventListener('click', () => {
    video.muted = !video.muted;
    video.play().catch(() => {});
    soundButton.textContent = video.muted ? 'Sound on' : 'Sound off';
  });
  addEventListener('pagehide', () => session.bye('page closed'));
  show('Connecting…');
  try {
    await session.start(settings.channel, settings.password);
  } catch (error) {
    show(`Could not reach the PC: ${error.message || error}`);
  }
}

main();
