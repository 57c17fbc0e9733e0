// What the PC can share, picked from the phone: the PC's monitors and windows as a list with small
// pictures that arrive after it; a tap shares that one. A minimised window is opened on the PC first.

import { NO_ANSWER } from './requests.js';

export class SourcePanel {
  // `ask(message, answerType, late)` sends a request that expects an answer.
  constructor({ panel, toggle, list, hint, restoreButton, send, ask }) {
    Object.assign(this, { panel, toggle, list, hint, restoreButton, send, ask });
    this.pictures = new Map(); // id → picture, also for entries that arrive after their picture
    toggle.addEventListener('click', () => this.open(panel.hidden));
    restoreButton.addEventListener('click', () => {
      this.say(this.send({ t: 'restore' }) ? 'Bringing the shared window to the front…' : 'Not connected.');
    });
  }

  open(show) {
    this.panel.hidden = !show;
    this.toggle.setAttribute('aria-pressed', String(show));
    if (!show) return;
    this.pictures.clear();
    this.list.replaceChildren();
    this.say(this.ask({ t: 'windows' }, 'windows', () => this.say(NO_ANSWER)) ? 'Asking the PC…' : 'Not connected.');
  }

  say(words) {
    this.hint.textContent = words;
  }

  // Bringing to the front means something only while a window is shared.
  markCurrent(isCurrent) {
    let windowShared = false;
    for (const button of this.list.querySelectorAll('button')) {
      const current = isCurrent(button);
      button.className = current ? 'current' : '';
      button.setAttribute('aria-pressed', String(current));
      if (current && !button.dataset.source.startsWith('screen')) windowShared = true;
    }
    this.restoreButton.hidden = !windowShared;
  }

  show(entries) {
    this.say(entries.length ? '' : 'Nothing to share.');
    this.list.replaceChildren(
      ...entries.map((entry) => {
        const button = document.createElement('button');
        button.type = 'button';
        button.dataset.source = String(entry.id);
        const picture = document.createElement('img');
        picture.alt = '';
        const known = this.pictures.get(String(entry.id));
        if (known) picture.src = known;
        const title = document.createElement('span');
        title.className = 'title';
        title.textContent = String(entry.title ?? '');
        const detail = document.createElement('span');
        detail.className = 'detail';
        detail.textContent = String(entry.detail ?? '');
        button.append(picture, title, detail);
        button.addEventListener('click', () => this.pick(entry));
        return button;
      }),
    );
    const current = new Set(entries.filter((entry) => entry.current).map((entry) => String(entry.id)));
    this.markCurrent((button) => current.has(button.dataset.source));
  }

  pick(entry) {
    const late = () => this.say(NO_ANSWER);
    this.say(this.ask({ t: 'pick', id: String(entry.id) }, 'source', late) ? `Switching to ${entry.title}…` : 'Not connected.');
  }

  // Messages from the PC that concern its sources; true when it was one.
  onMessage(message) {
    switch (message?.t) {
      case 'windows':
        if (Array.isArray(message.list)) this.show(message.list);
        return true;
      case 'thumb': {
        // Only pictures the PC made: a data URL of a JPEG, nothing the page would fetch.
        if (typeof message.thumb !== 'string' || !message.thumb.startsWith('data:image/jpeg;base64,')) return true;
        const id = String(message.id);
        this.pictures.set(id, message.thumb);
        for (const button of this.list.querySelectorAll('button')) {
          if (button.dataset.source === id) button.querySelector('img').src = message.thumb;
        }
        return true;
      }
      case 'source':
        this.say(`Sharing ${message.name}.`);
        this.markCurrent((button) => button.querySelector('.title').textContent === message.name);
        return true;
      case 'unshared':
        this.say(String(message.text ?? ''));
        this.markCurrent(() => false);
        return true;
      default:
        return false;
    }
  }
}
