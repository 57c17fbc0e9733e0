// What a finger did on the picture, shown where it did it: a ring that fades where a tap landed (on
// the first tap's point when a double-click snapped to it), and during a long press a ring that
// fills until the right click, with the word for what is coming.

export class TouchFeedback {
  constructor(stage) {
    this.stage = stage;
    this.ring = document.createElement('div');
    this.ring.className = 'touch-ring';
    this.ring.hidden = true;
    this.hint = document.createElement('span');
    this.hint.className = 'touch-hint';
    this.hint.textContent = 'Right-click';
    this.ring.append(this.hint);
    stage.append(this.ring);
    this.ring.addEventListener('animationend', () => {
      if (this.ring.classList.contains('tap')) this.ring.hidden = true;
    });
  }

  // Places the ring at page point (x, y) with the look `kind` ('tap' or 'press').
  place(x, y, kind) {
    const box = this.stage.getBoundingClientRect();
    this.ring.className = 'touch-ring';
    this.ring.style.transform = `translate(${x - box.left}px, ${y - box.top}px)`;
    this.ring.hidden = false;
    // A new class on the next frame restarts the animation even for the same kind twice in a row.
    void this.ring.offsetWidth;
    this.ring.classList.add(kind);
  }

  tap(x, y) {
    this.place(x, y, 'tap');
  }

  press(x, y) {
    this.place(x, y, 'press');
  }

  cancel() {
    this.ring.hidden = true;
    this.ring.className = 'touch-ring';
  }
}
