// The PC's own actions from the phone, all within a thumb's reach: lock, sleep, restart or shut down
// (each confirmed, at once or after a timer; a pending timer shows its time left and can be
// cancelled), the speaker volume, a web link to open, a window to close, and a Mark mode in which
// touches on the picture draw on the PC's screen instead of moving its pointer. The PC's battery and
// whether its screen is usable show at the top.

import { pictureRect, round5, toNormalised } from './picture.js';

const POWER = {
  lock: { label: 'Lock', ask: 'Lock the PC?', doing: 'Locks' },
  sleep: { label: 'Sleep', ask: 'Put the PC to sleep?', doing: 'Sleeps' },
  restart: { label: 'Restart', ask: 'Restart the PC?', doing: 'Restarts' },
  shutdown: { label: 'Shut down', ask: 'Shut the PC down?', doing: 'Shuts down' },
};
const DELAYS = [
  [0, 'Now'], [60, 'In 1 minute'], [300, 'In 5 minutes'], [600, 'In 10 minutes'], [1800, 'In 30 minutes'],
  [3600, 'In 1 hour'], [7200, 'In 2 hours'], [14400, 'In 4 hours'], [43200, 'In 12 hours'], [86400, 'In 24 hours'],
];
const SCREEN = {
  locked: 'The PC\'s screen is locked.',
  secure: 'The PC shows a system prompt.',
  disconnected: 'The PC\'s session is not on its screen.',
};
const VOLUME_STEP = 10;
const MARK_SLOP_PX = 6; // a finger that moves less than this taps a dot

function element(tag, { className = '', text = '', attrs = {} } = {}, children = []) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text) node.textContent = text;
  for (const [name, value] of Object.entries(attrs)) node.setAttribute(name, value);
  node.append(...children);
  return node;
}

const button = (text, attrs = {}, className = '') => element('button', { text, className, attrs: { type: 'button', ...attrs } });

function clock(seconds) {
  const s = Math.max(0, Math.round(seconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const rest = String(s % 60).padStart(2, '0');
  return h ? `${h}:${String(m).padStart(2, '0')}:${rest}` : `${m}:${rest}`;
}

export class PcActionsPanel {
  // `stage` holds the picture (`video`); in Mark mode touches on it draw instead of steering.
  constructor({ panel, toggle, stage, video, send }) {
    Object.assign(this, { panel, toggle, stage, video, send });
    this.pending = null; // {action, until} of the PC's power timer
    this.volume = null; // {level, muted}
    this.marking = false;
    this.stroke = null; // the finger drawing in Mark mode
    this.build();
    toggle.addEventListener('click', () => this.open(panel.hidden));
    this.countdown = setInterval(() => this.showPending(), 1000);
    // In Mark mode the picture's touches are taken before the pointer input sees them.
    const around = stage.parentElement;
    for (const type of ['pointerdown', 'pointermove', 'pointerup', 'pointercancel']) {
      around.addEventListener(type, (e) => this.onPointer(e), { capture: true });
    }
  }

  build() {
    this.state = element('p', { className: 'pa-state', attrs: { role: 'status' } });
    this.powerRow = element('div', { className: 'pa-grid' },
      Object.entries(POWER).map(([action, { label }]) => {
        const b = button(label, { 'data-power': action });
        b.addEventListener('click', () => this.ask(action));
        return b;
      }));
    this.question = element('p', { className: 'pa-question' });
    this.delay = element('select', { attrs: { 'aria-label': 'When' } },
      DELAYS.map(([seconds, text]) => element('option', { text, attrs: { value: String(seconds) } })));
    this.confirmButton = button('', { 'data-confirm': '' }, 'pa-danger');
    this.confirmButton.addEventListener('click', () => this.confirm());
    const back = button('Back', { 'data-back': '' });
    back.addEventListener('click', () => this.showConfirm(null));
    this.confirmBox = element('div', { className: 'pa-confirm', attrs: { hidden: '' } },
      [this.question, this.delay, element('div', { className: 'pa-row' }, [back, this.confirmButton])]);
    this.pendingText = element('span', { className: 'pa-pending-text' });
    const cancel = button('Cancel', { 'data-cancel-timer': '' });
    cancel.addEventListener('click', () => this.request({ t: 'power', action: 'cancel' }));
    this.pendingBox = element('div', { className: 'pa-row pa-pending', attrs: { hidden: '' } }, [this.pendingText, cancel]);

    const down = button('−', { 'data-volume': 'down', 'aria-label': 'Volume down' });
    down.addEventListener('click', () => this.request({ t: 'volume', step: -VOLUME_STEP }));
    const up = button('+', { 'data-volume': 'up', 'aria-label': 'Volume up' });
    up.addEventListener('click', () => this.request({ t: 'volume', step: VOLUME_STEP }));
    this.muteButton = button('Mute', { 'data-volume': 'mute', 'aria-pressed': 'false' });
    this.muteButton.addEventListener('click', () => this.request({ t: 'volume', mute: this.volume?.muted ? 0 : 1 }));
    this.level = element('span', { className: 'pa-level', text: 'Volume', attrs: { 'aria-live': 'polite' } });
    const volumeRow = element('div', { className: 'pa-row' }, [down, this.level, up, this.muteButton]);

    this.link = element('input', { attrs: { type: 'url', inputmode: 'url', placeholder: 'https://…', 'aria-label': 'Web link', autocapitalize: 'off', autocomplete: 'off' } });
    const open = element('button', { text: 'Open on PC', attrs: { type: 'submit' } });
    const linkForm = element('form', { className: 'pa-row' }, [this.link, open]);
    linkForm.addEventListener('submit', (e) => {
      e.preventDefault();
      const url = this.link.value.trim();
      if (url) this.request({ t: 'open-url', url });
    });

    const listWindows = button('Close a window…', { 'data-list-windows': '' });
    listWindows.addEventListener('click', () => this.request({ t: 'windows' }, 'Asking the PC for its windows…'));
    this.windowList = element('ul', { className: 'pa-windows', attrs: { 'aria-label': 'Windows on the PC' } });

    this.markButton = button('Mark on screen', { 'data-mark': '', 'aria-pressed': 'false' });
    this.markButton.addEventListener('click', () => this.setMarking(!this.marking));
    const clear = button('Clear marks', { 'data-clear-marks': '' });
    clear.addEventListener('click', () => this.request({ t: 'mark', kind: 'clear' }, 'Marks cleared.'));
    const markRow = element('div', { className: 'pa-row' }, [this.markButton, clear]);

    this.hint = element('p', { className: 'pa-hint', attrs: { role: 'status' } });
    this.panel.replaceChildren(this.state, this.powerRow, this.confirmBox, this.pendingBox, volumeRow, linkForm,
      listWindows, this.windowList, markRow, this.hint);
    this.showState();
  }

  open(show) {
    this.panel.hidden = !show;
    this.toggle.setAttribute('aria-pressed', String(show));
    if (!show) return;
    // What the PC holds now: its timer and its volume.
    this.send({ t: 'power', action: 'status' });
    this.send({ t: 'volume', step: 0 });
  }

  say(words) {
    this.hint.textContent = words;
  }

  request(message, words = '') {
    let sent = false;
    try {
      sent = this.send(message);
    } catch {
      // a closing channel refuses: the same as not connected
    }
    this.say(sent ? words : 'Not connected.');
    return sent;
  }

  ask(action) {
    this.showConfirm(action);
  }

  showConfirm(action) {
    this.asking = action;
    this.confirmBox.hidden = !action;
    this.powerRow.hidden = Boolean(action);
    if (!action) return;
    this.question.textContent = POWER[action].ask;
    this.delay.value = '0';
    this.confirmButton.textContent = POWER[action].label;
  }

  confirm() {
    const action = this.asking;
    if (!action) return;
    this.showConfirm(null);
    this.request({ t: 'power', action, inSeconds: Number(this.delay.value) }, 'Asking the PC…');
  }

  showPending() {
    const pending = this.pending;
    this.pendingBox.hidden = !pending;
    if (!pending) return;
    const left = (pending.until - performance.now()) / 1000;
    const what = POWER[pending.action]?.doing ?? pending.action;
    this.pendingText.textContent = `${what} in ${clock(left)}`;
  }

  showVolume() {
    const v = this.volume;
    this.level.textContent = v ? `${v.muted ? 'Muted' : 'Volume'} ${v.level} %` : 'Volume';
    this.muteButton.setAttribute('aria-pressed', String(Boolean(v?.muted)));
    this.muteButton.textContent = v?.muted ? 'Unmute' : 'Mute';
  }

  showState() {
    const parts = [];
    if (this.battery) parts.push(`Battery ${this.battery.percent} %${this.battery.charging ? ', charging' : ''}`);
    if (this.screen && SCREEN[this.screen]) parts.push(SCREEN[this.screen]);
    this.state.textContent = parts.join(' · ');
    this.state.hidden = parts.length === 0;
  }

  showWindows(list) {
    const windows = list.filter((entry) => !String(entry.id).startsWith('screen'));
    this.windowList.replaceChildren(...windows.map((entry) => {
      const title = String(entry.title ?? '');
      const close = button('Close', { 'data-close-window': String(entry.id), 'aria-label': `Close ${title}` });
      close.addEventListener('click', () => {
        this.closing = title;
        this.request({ t: 'close-window', id: String(entry.id) }, `Asking “${title}” to close…`);
      });
      return element('li', {}, [element('span', { className: 'pa-title', text: title }), close]);
    }));
    this.say(windows.length ? '' : 'No windows are open on the PC.');
  }

  // Messages from the PC for this panel; true when it was one of them.
  onMessage(message) {
    switch (message?.t) {
      case 'power':
        if (typeof message.pending === 'string') {
          this.pending = message.pending
            ? { action: message.pending, until: performance.now() + Number(message.inSeconds || 0) * 1000 }
            : null;
          this.showPending();
        }
        if (!message.ok) this.say(String(message.error || 'The PC did not do it.'));
        else if (message.action === 'cancel') this.say('The timer is cancelled.');
        else if (message.action !== 'status' && !message.pending) this.say(`${POWER[message.action]?.doing ?? 'Done'} in about a second.`);
        else if (message.action !== 'status') this.say('The timer is set.');
        return true;
      case 'volume':
        if (message.ok) {
          this.volume = { level: Number(message.level), muted: Boolean(message.muted) };
          this.showVolume();
        } else {
          this.say(String(message.error || 'The volume could not be set.'));
        }
        return true;
      case 'open-url':
        this.say(message.ok ? 'Opened on the PC.' : String(message.error || 'The PC could not open it.'));
        return true;
      case 'close-window':
        this.say(message.ok ? `Asked “${this.closing ?? 'the window'}” to close.` : String(message.error || 'The window did not close.'));
        return true;
      case 'windows':
        // The share list takes the same listing: this one keeps its own copy.
        if (Array.isArray(message.list) && !this.panel.hidden) this.showWindows(message.list);
        return false;
      case 'battery':
        this.battery = { percent: Number(message.percent), charging: Boolean(message.charging) };
        this.showState();
        return true;
      case 'screen':
        this.screen = String(message.state);
        this.showState();
        return true;
      default:
        return false;
    }
  }

  setMarking(on) {
    this.marking = on;
    this.stroke = null;
    this.markButton.setAttribute('aria-pressed', String(on));
    this.stage.classList.toggle('marking', on);
    this.say(on ? 'Touches on the picture now draw on the PC\'s screen.' : '');
  }

  // The picture's point under a page point, or null beside the picture.
  pointAt(e) {
    const rect = pictureRect(this.video);
    const point = rect && toNormalised(rect, e.clientX, e.clientY);
    return point?.inside ? point : null;
  }

  mark(kind, point, extra = {}) {
    this.send({ t: 'mark', kind, x: round5(point.x), y: round5(point.y), ...extra });
  }

  // A tap leaves a dot; a finger that moves draws a line.
  onPointer(e) {
    if (!this.marking || !this.stage.contains(e.target) || e.target.closest('button')) return;
    e.stopPropagation();
    e.preventDefault();
    const stroke = this.stroke;
    if (e.type === 'pointerdown') {
      if (stroke) return; // one finger draws
      const point = this.pointAt(e);
      if (!point) return;
      this.stage.setPointerCapture?.(e.pointerId);
      this.stroke = { id: e.pointerId, x: e.clientX, y: e.clientY, point, drawing: false };
    } else if (stroke?.id !== e.pointerId) {
      // another finger, or none down
    } else if (e.type === 'pointermove') {
      const point = this.pointAt(e);
      if (!point) return;
      if (!stroke.drawing) {
        if (Math.hypot(e.clientX - stroke.x, e.clientY - stroke.y) < MARK_SLOP_PX) return;
        stroke.drawing = true;
        this.mark('line', stroke.point, { start: true });
      }
      this.mark('line', point);
    } else {
      if (e.type === 'pointerup' && !stroke.drawing) this.mark('dot', stroke.point);
      this.stroke = null;
    }
  }
}
