// The PC's clipboard from the phone: fetch it (and put it on the phone's clipboard where the browser
// allows), send text to it (optionally pressing Ctrl+V after), type the text on the PC as keystrokes
// (what a terminal needs, where Ctrl+V does not paste), and a hint when it changes on the PC. What
// the hint says is what happened: a request that the PC does not answer says so after 5 s.

import { NO_ANSWER } from './requests.js';

const encoder = new TextEncoder();

// The largest message the control channel takes, as the connection `pc` agreed it.
function channelLimit(pc) {
  const size = pc?.sctp?.maxMessageSize;
  return typeof size === 'number' && size > 0 ? size : 65536;
}

// The longest start of `text` (whole characters) whose message `wrap` makes fits in `limit` bytes.
export function fittingStart(text, wrap, limit) {
  const fits = (part) => encoder.encode(JSON.stringify(wrap(part))).length <= limit;
  if (fits(text)) return text;
  const characters = [...text];
  let low = 0;
  let high = characters.length;
  while (low < high) {
    const middle = Math.ceil((low + high) / 2);
    if (fits(characters.slice(0, middle).join(''))) low = middle;
    else high = middle - 1;
  }
  return characters.slice(0, low).join('');
}

export class ClipboardPanel {
  // `connection()` is the running peer connection (or null), whose message size limit applies.
  // `send` goes out without an answer; `ask(message, answerType, late)` expects one.
  constructor({ panel, toggle, text, paste, fetchButton, sendButton, typeButton, hint, send, ask, connection }) {
    Object.assign(this, { panel, toggle, text, paste, hint, send, ask, connection });
    this.cut = 0; // characters of the last text sent when it was cut to fit, else 0
    this.pasted = false; // whether the last text sent asked the PC to press Ctrl+V
    toggle.addEventListener('click', () => this.open(panel.hidden));
    fetchButton.addEventListener('click', () => this.request());
    sendButton.addEventListener('click', () => this.sendText());
    typeButton.addEventListener('click', () => this.typeText());
  }

  open(show) {
    this.panel.hidden = !show;
    this.toggle.setAttribute('aria-pressed', String(show));
    if (show) this.toggle.classList.remove('changed');
  }

  // A text longer than the channel takes in one message goes as its start, and the user is told.
  sendText() {
    const wrap = (s) => ({ t: 'clipboard-set', s, paste: this.paste.checked });
    const whole = this.text.value;
    const part = fittingStart(whole, wrap, channelLimit(this.connection()));
    this.cut = part.length < whole.length ? [...part].length : 0;
    this.pasted = this.paste.checked;
    const sent = this.ask(wrap(part), 'clipboard-set', () => this.say(NO_ANSWER));
    this.say(sent ? 'Sending…' : 'Not connected.');
  }

  request() {
    this.say(this.ask({ t: 'clipboard-get' }, 'clipboard', () => this.say(NO_ANSWER)) ? 'Asking the PC…' : 'Not connected.');
  }

  // Types the text where the PC's focus is: each line as text, Enter between lines. A line longer
  // than one message takes goes in several.
  typeText() {
    const lines = this.text.value.replace(/\r\n?/g, '\n').split('\n');
    const limit = channelLimit(this.connection());
    const wrap = (s) => ({ t: 'text', s });
    let characters = 0;
    try {
      lines.forEach((line, index) => {
        if (index > 0 && !this.send({ t: 'combo', keys: ['Enter'] })) throw new Error('closed');
        for (let rest = line; rest; ) {
          const part = fittingStart(rest, wrap, limit);
          if (!part || !this.send(wrap(part))) throw new Error('closed');
          characters += [...part].length;
          rest = rest.slice(part.length);
        }
      });
    } catch {
      this.say(characters ? `The connection ended after ${characters} character(s) were sent.` : 'Not connected.');
      return;
    }
    // The PC does not confirm typing: say what was sent, not what it did with it.
    const breaks = lines.length - 1;
    this.say(`Sent ${characters} character(s)${breaks ? ` and ${breaks} Enter key(s)` : ''} for the PC to type where its focus is.`);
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
        if (message.ok && this.cut) this.say(`Sent the first ${this.cut} characters to the PC: that is as much as one message takes.`);
        else if (message.ok) this.say(this.pasted ? 'Put on the PC\'s clipboard, then Ctrl+V pressed there.' : 'Put on the PC\'s clipboard.');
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
