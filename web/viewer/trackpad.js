// Trackpad mode: the stage is a touchpad for the PC's pointer. One finger moves the pointer by how
// far it travels (faster strokes go farther), a tap clicks where the pointer is, a press held still
// and then moved drags with the left button; two fingers stay with the touch screen's gestures.

const HOLD_MS = 400;
const SLOP_PX = 8;
// Desktop pixels per page pixel: 1 for a slow, careful stroke, up to 3 for a fast one.
const SLOW_PX_PER_MS = 0.3;
const FAST_PX_PER_MS = 1.5;
const MAX_GAIN = 3;

export function gainFor(speed) {
  if (speed <= SLOW_PX_PER_MS) return 1;
  const t = Math.min(1, (speed - SLOW_PX_PER_MS) / (FAST_PX_PER_MS - SLOW_PX_PER_MS));
  return 1 + t * (MAX_GAIN - 1);
}

export class Trackpad {
  // `pointer(t, point, extra)` sends; `size()` is the picture's size in pixels or null.
  constructor({ pointer, size }) {
    Object.assign(this, { pointer, size });
    this.at = { x: 0.5, y: 0.5 }; // where the PC's pointer is, normalised
    this.gesture = null;
  }

  // The PC's pointer went here by other means (a mouse, a direct tap).
  follow(point) {
    this.at = { x: point.x, y: point.y };
  }

  down(x, y, time) {
    const gesture = { kind: 'pending', x, y, time, startX: x, startY: y };
    gesture.timer = setTimeout(() => {
      if (this.gesture === gesture) gesture.kind = 'held';
    }, HOLD_MS);
    this.gesture = gesture;
  }

  move(x, y, time) {
    const gesture = this.gesture;
    if (!gesture) return;
    if (gesture.kind === 'pending' || gesture.kind === 'held') {
      if (Math.hypot(x - gesture.startX, y - gesture.startY) < SLOP_PX) return;
      clearTimeout(gesture.timer);
      if (gesture.kind === 'held') this.pointer('down', this.at, { b: 0 });
      gesture.kind = gesture.kind === 'held' ? 'drag' : 'move';
    }
    const dx = x - gesture.x;
    const dy = y - gesture.y;
    const speed = Math.hypot(dx, dy) / Math.max(1, time - gesture.time);
    Object.assign(gesture, { x, y, time });
    const size = this.size();
    if (!size) return;
    const gain = gainFor(speed);
    const clamp = (v) => Math.min(1, Math.max(0, v));
    this.at = {
      x: clamp(this.at.x + (dx * gain) / Math.max(1, size.width - 1)),
      y: clamp(this.at.y + (dy * gain) / Math.max(1, size.height - 1)),
    };
    this.pointer('move', this.at);
  }

  up(cancelled) {
    const gesture = this.gesture;
    this.gesture = null;
    if (!gesture) return;
    clearTimeout(gesture.timer);
    if (gesture.kind === 'drag') this.pointer('up', this.at, { b: 0 });
    else if (!cancelled && (gesture.kind === 'pending' || gesture.kind === 'held')) this.pointer('click', this.at, { b: 0 });
  }

  // A second finger ends what one finger did; a drag lets its button go.
  cancel() {
    this.up(true);
  }
}
