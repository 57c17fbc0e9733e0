// Typing for the PC: a hidden text field brings up the phone's keyboard (its text goes out as
// "text", its editing keys as "key"), and a bar of shortcut keys sends "combo". Ctrl, Alt, Shift and
// Win on the bar are sticky: one tap holds them for the next key only, a quick second tap locks them
// until tapped again. The bar shows while the phone's keyboard is open, or when the Keys toggle asks.

const EDITING_KEYS = new Set([
  'Backspace', 'Enter', 'Tab', 'Escape', 'Delete', 'Home', 'End', 'PageUp', 'PageDown',
  'ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown',
]);

const MODIFIER_CODES = { ctrl: 'ControlLeft', alt: 'AltLeft', shift: 'ShiftLeft', super: 'MetaLeft' };
const LOCK_TAP_MS = 400;

// The key code of a character when it is typed with a held modifier (Ctrl+A and the like), and
// whether it needs Shift: a capital keeps it, so that sticky Ctrl and "V" is Ctrl+Shift+V.
export function keyOfCharacter(character) {
  if (/^[a-z]$/.test(character)) return { code: 'Key' + character.toUpperCase(), shift: false };
  if (/^[A-Z]$/.test(character)) return { code: 'Key' + character, shift: true };
  if (/^[0-9]$/.test(character)) return { code: 'Digit' + character, shift: false };
  if (character === ' ') return { code: 'Space', shift: false };
  return null;
}

export class Keyboard {
  constructor({ field, bar, toggle, barToggle = null, send }) {
    this.field = field;
    this.bar = bar;
    this.toggle = toggle;
    this.barToggle = barToggle;
    this.send = send;
    this.sticky = new Map(); // name → 'once' | 'locked'
    this.lastStickyTap = { name: '', at: -Infinity };
    this.composing = false;

    toggle.addEventListener('click', () => {
      if (document.activeElement === field) field.blur();
      else field.focus();
    });
    field.addEventListener('focus', () => {
      toggle.setAttribute('aria-pressed', 'true');
      this.showBar();
    });
    field.addEventListener('blur', () => {
      toggle.setAttribute('aria-pressed', 'false');
      this.showBar();
    });
    barToggle?.addEventListener('click', () => {
      barToggle.setAttribute('aria-pressed', String(barToggle.getAttribute('aria-pressed') !== 'true'));
      this.showBar();
    });
    field.addEventListener('keydown', (e) => this.onKeyDown(e));
    field.addEventListener('compositionstart', () => (this.composing = true));
    field.addEventListener('compositionend', (e) => {
      this.composing = false;
      this.typed(e.data || '');
      field.value = '';
    });
    field.addEventListener('input', (e) => this.onInput(e));

    for (const button of bar.querySelectorAll('button')) {
      // The bar must not take the focus from the field, or the phone's keyboard would close.
      button.addEventListener('pointerdown', (e) => e.preventDefault());
      button.addEventListener('mousedown', (e) => e.preventDefault());
      button.addEventListener('click', (e) => this.onBarButton(button, e.timeStamp));
    }
    this.showBar();
  }

  get typing() {
    return document.activeElement === this.field;
  }

  showBar() {
    this.bar.hidden = !this.typing && this.barToggle?.getAttribute('aria-pressed') !== 'true';
  }

  onBarButton(button, at) {
    const page = button.dataset.page;
    if (page) {
      for (const group of this.bar.querySelectorAll('[data-keys-page]')) group.hidden = group.dataset.keysPage !== page;
      return;
    }
    const sticky = button.dataset.sticky;
    if (sticky) return this.tapSticky(sticky, at);
    this.combo(button.dataset.keys.split('+'));
  }

  tapSticky(name, at) {
    const state = this.sticky.get(name);
    const quick = this.lastStickyTap.name === name && at - this.lastStickyTap.at < LOCK_TAP_MS;
    this.lastStickyTap = { name, at };
    if (!state) this.sticky.set(name, 'once');
    else if (state === 'once' && quick) this.sticky.set(name, 'locked');
    else this.sticky.delete(name);
    this.showSticky();
  }

  showSticky() {
    for (const button of this.bar.querySelectorAll('[data-sticky]')) {
      const state = this.sticky.get(button.dataset.sticky);
      button.setAttribute('aria-pressed', String(Boolean(state)));
      button.classList.toggle('locked', state === 'locked');
    }
  }

  // Keys with the sticky modifiers in front; one-shot modifiers let go afterwards, locked ones stay.
  combo(keys) {
    const held = [...this.sticky.keys()].map((name) => MODIFIER_CODES[name]).filter((code) => !keys.includes(code));
    this.send({ t: 'combo', keys: [...held, ...keys] });
    let changed = false;
    for (const [name, state] of this.sticky) {
      if (state === 'once') {
        this.sticky.delete(name);
        changed = true;
      }
    }
    if (changed) this.showSticky();
  }

  press(code) {
    if (this.sticky.size) return this.combo([code]);
    this.send({ t: 'key', code, down: true });
    this.send({ t: 'key', code, down: false });
  }

  onKeyDown(e) {
    if (e.isComposing || e.keyCode === 229) return;
    const modifiers = [];
    if (e.ctrlKey) modifiers.push('ControlLeft');
    if (e.altKey) modifiers.push('AltLeft');
    if (e.metaKey) modifiers.push('MetaLeft');
    // A hardware keyboard's shortcuts travel as shortcuts (Shift alone is left to the text).
    if (modifiers.length && e.code && !/^(Control|Alt|Meta|Shift)/.test(e.code)) {
      e.preventDefault();
      if (e.shiftKey) modifiers.push('ShiftLeft');
      this.combo([...modifiers, e.code]);
      return;
    }
    if (EDITING_KEYS.has(e.key)) {
      e.preventDefault();
      this.press(e.key);
    }
  }

  onInput(e) {
    if (this.composing || e.isComposing) return;
    switch (e.inputType) {
      case 'insertCompositionText':
      case 'deleteCompositionText':
        // Some browsers report the composition once more after it ended; compositionend sent it.
        return;
      case 'deleteContentBackward':
        this.press('Backspace');
        break;
      case 'deleteContentForward':
        this.press('Delete');
        break;
      case 'insertLineBreak':
      case 'insertParagraph':
        this.press('Enter');
        break;
      default:
        this.typed(e.data ?? this.field.value);
        break;
    }
    this.field.value = '';
  }

  typed(text) {
    if (!text) return;
    const key = this.sticky.size && [...text].length === 1 ? keyOfCharacter(text) : null;
    if (!key) {
      this.send({ t: 'text', s: text });
      return;
    }
    const shift = key.shift && !this.sticky.has('shift') ? ['ShiftLeft'] : [];
    this.combo([...shift, key.code]);
  }
}
