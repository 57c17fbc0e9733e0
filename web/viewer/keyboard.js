// Typing for the PC: a hidden text field brings up the phone's keyboard (its text goes out as
// "text", its editing keys as "key"), and a bar of shortcut keys sends "combo". Ctrl and Alt on the
// bar stick until the next key, which then goes out together with them.

const EDITING_KEYS = new Set([
  'Backspace', 'Enter', 'Tab', 'Escape', 'Delete', 'Home', 'End', 'PageUp', 'PageDown',
  'ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown',
]);

const MODIFIER_CODES = { ctrl: 'ControlLeft', alt: 'AltLeft' };

// The key code of a character when it is typed with a held modifier (Ctrl+A and the like).
function codeOfCharacter(character) {
  if (/^[a-z]$/i.test(character)) return 'Key' + character.toUpperCase();
  if (/^[0-9]$/.test(character)) return 'Digit' + character;
  if (character === ' ') return 'Space';
  return '';
}

export class Keyboard {
  constructor({ field, bar, toggle, send }) {
    this.field = field;
    this.bar = bar;
    this.toggle = toggle;
    this.send = send;
    this.sticky = new Set();
    this.composing = false;

    toggle.addEventListener('click', () => {
      if (document.activeElement === field) field.blur();
      else field.focus();
    });
    field.addEventListener('focus', () => toggle.setAttribute('aria-pressed', 'true'));
    field.addEventListener('blur', () => toggle.setAttribute('aria-pressed', 'false'));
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
      button.addEventListener('click', () => this.onBarButton(button));
    }
  }

  onBarButton(button) {
    const sticky = button.dataset.sticky;
    if (sticky) {
      if (this.sticky.has(sticky)) this.sticky.delete(sticky);
      else this.sticky.add(sticky);
      this.showSticky();
      return;
    }
    this.combo(button.dataset.keys.split('+'));
  }

  showSticky() {
    for (const button of this.bar.querySelectorAll('[data-sticky]')) {
      button.setAttribute('aria-pressed', String(this.sticky.has(button.dataset.sticky)));
    }
  }

  // Keys with the sticky modifiers in front; the modifiers let go afterwards.
  combo(keys) {
    const held = [...this.sticky].map((name) => MODIFIER_CODES[name]).filter((code) => !keys.includes(code));
    this.send({ t: 'combo', keys: [...held, ...keys] });
    if (this.sticky.size) {
      this.sticky.clear();
      this.showSticky();
    }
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
    const code = this.sticky.size && [...text].length === 1 ? codeOfCharacter(text) : '';
    if (code) this.combo([code]);
    else this.send({ t: 'text', s: text });
  }
}
