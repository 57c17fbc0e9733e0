// The PC's clipboard from the phone: fetch it (and put it on the phone's clipboard where the browser
// allows), send text to it, optionally pasting at once, and a hint when it changes on the PC.

export class ClipboardPanel {
  constructor({ panel, toggle, text, paste, fetchButton, sendButton, hint, send }) {
    Object.assign(this, { panel, toggle, text, paste, hint, send });
    toggle.addEventListener('click', () => this.open(panel.hidden));
    fetchButton.addEventListener('click', () => this.request());
    sendButton.addEventListener('click', () => {
      const sent = this.send({ t: 'clipboard-set', s: text.value, paste: paste.checked });
      this.say(sent ? 'Sending…' : 'Not connected.');
    });
  }

  open(show) {
    this.panel.hidden = !show;
    this.toggle.setAttribute('aria-pressed', String(show));
    if (show) this.toggle.classList.remove('changed');
  }

  request() {
    this.say(this.send({ t: 'clipboard-get' }) ? 'Asking the PC…' : 'Not connected.');
  }

  say(words) {
    this.hint.textContent = words;
  }

  // Messages from the PC that concern the clipboard; true when it was one.
  onMessage(message) {
    switch (message?.t) {
      case 'clipboard':
        this.text.value = typeof message.text === 'string' ? message.text : '';
        this.copyToPhone();
        return true;
      case 'clipboard-set':
        if (message.ok) this.say(this.paste.checked ? 'Sent and pasted on the PC.' : 'Sent to the PC.');
        else this.say(message.error ? `The PC did not take it: ${message.error}` : 'The PC could not take it.');
        return true;
      case 'clipboard-changed':
        this.say('The PC copied something new. Tap “Get from PC” to see it.');
        if (this.panel.hidden) this.toggle.classList.add('changed');
        return true;
      default:
        return false;
    }
  }

  async copyToPhone() {
    const text = this.text.value;
    try {
      await navigator.clipboard.writeText(text);
      this.say(`Got ${text.length} character(s), copied to this phone.`);
    } catch {
      // Without a secure page or a fresh tap the browser keeps its clipboard shut: leave it selected.
      this.text.select();
      this.say(`Got ${text.length} character(s); copy them from the box.`);
    }
  }
}
