// The account's PCs, each with whether it is online and when it was last seen, kept fresh while the
// list shows; a tap opens one.

import { presenceText } from './account.js';

const REFRESH_MS = 20000;

export class PcList {
  // `open(id)` opens a PC; `failed(error)` handles a failed account call.
  constructor({ list, message, accountName, api, open, failed }) {
    Object.assign(this, { list, message, accountName, api, open, failed });
    this.timer = 0;
  }

  // Presence changes while the list is on the screen: it asks again now and then.
  watch(on) {
    clearInterval(this.timer);
    if (on) this.timer = setInterval(() => this.refresh({ quiet: true }), REFRESH_MS);
  }

  say(text) {
    this.message.textContent = text;
  }

  async refresh({ quiet = false } = {}) {
    if (!quiet) this.say('Loading…');
    try {
      const { user, devices } = await this.api.devices();
      this.accountName.textContent = `Signed in as ${user.displayName || user.email || 'you'}`;
      this.render(devices);
      this.say(devices.length ? '' : 'No PC is linked to this account yet. On the PC, run "kavri-host --link" and sign in there.');
      return devices;
    } catch (error) {
      this.failed(error);
      return null;
    }
  }

  render(devices) {
    this.list.replaceChildren();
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
      button.addEventListener('click', () => this.open(device.id));
      item.append(button);
      this.list.append(item);
    }
  }
}
