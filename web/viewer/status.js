// The line over the picture that says how the connection is doing, and the buttons that go with a
// state the user must act on ("Use this PC here", "Try again", "My PCs").
// A status that explains why there is no picture (in use elsewhere, refused, offline, failed) is
// held with its action until the user acts or the picture comes: later connection states do not
// bury it.

const FADE_MS = 4000;

export class StatusLine {
  constructor({ line, actions, take, retry }) {
    Object.assign(this, { line, actions, take, retry });
    this.held = false;
    this.fadeTimer = 0;
  }

  // A status that only says all is well fades after a while, so that it does not cover the picture.
  show(text, { fade = false } = {}) {
    this.line.textContent = text;
    this.line.classList.remove('faded');
    clearTimeout(this.fadeTimer);
    if (fade) this.fadeTimer = setTimeout(() => this.line.classList.add('faded'), FADE_MS);
  }

  // `take` when the PC is in use elsewhere, `retry` when it turned this page away or does not
  // answer; "My PCs" comes with either.
  offer({ take = false, retry = false, back = false } = {}) {
    this.take.hidden = !take;
    this.retry.hidden = !retry;
    this.actions.hidden = !take && !retry && !back;
  }

  hold(text, actions) {
    this.held = true;
    this.show(text);
    this.offer(actions);
  }

  unhold() {
    this.held = false;
  }
}
