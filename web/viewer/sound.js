// The PC's sound on the phone: the Sound button says the state the sound is in (pressed while it
// plays, "none" without a sound track) and a mark over the picture says when it is muted. The PC is
// told, so that a muted phone costs it nothing.

export class SoundControl {
  // `send(message)` reaches the PC, if one is on the page.
  constructor({ button, mark, video, send }) {
    Object.assign(this, { button, mark, video, send });
    this.setAt = -Infinity;
    button.addEventListener('click', (event) => {
      // The first tap's own listener may just have turned the sound on: this click is that tap.
      if (event.timeStamp - this.setAt < 500) return;
      this.set(video.muted);
    });
    this.show();
  }

  // The PC's sound track arrived.
  enable() {
    this.button.disabled = false;
    this.show();
  }

  // Browsers allow sound only after a tap: the first one anywhere on the page turns it on.
  blocked() {
    this.enable();
    addEventListener('pointerdown', () => this.set(true), { once: true, capture: true });
    this.send({ t: 'sound', on: false });
  }

  // No PC on the page, so no sound.
  disable() {
    this.button.disabled = true;
    this.show();
  }

  get on() {
    return !this.video.muted;
  }

  set(on) {
    if (this.button.disabled || on !== this.video.muted) return;
    this.setAt = performance.now();
    this.video.muted = !on;
    if (on) this.video.play().catch(() => {});
    this.send({ t: 'sound', on });
    this.show();
  }

  show() {
    const playing = !this.button.disabled && !this.video.muted;
    this.button.lastChild.textContent = this.button.disabled ? 'none' : playing ? 'on' : 'muted';
    this.button.setAttribute('aria-pressed', String(playing));
    this.mark.hidden = this.button.disabled || !this.video.muted;
  }
}
