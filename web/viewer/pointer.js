// Touch and mouse on the picture become pointer messages for the PC. A mouse speaks as it is; on a
// touch screen a tap is a left click (a second one soon after and close by lands on the first one's
// point, so that a finger can double-click), a three-finger tap a middle click, a long press a right
// click, a one-finger drag a left-button drag, and a two-finger drag turns the wheel, or pans the
// picture where it reaches beyond the view. Two fingers moving apart or together zoom the picture on
// the phone only; a quick second two-finger tap puts it back at rest. Which of the two a two-finger
// gesture is gets decided once, when the fingers have moved enough: a change of their distance
// larger than the movement of their midpoint is a pinch.

import { fromNormalised, pictureRect, round5, toNormalised } from './picture.js';
import { TouchFeedback } from './feedback.js';
import { Trackpad } from './trackpad.js';
import { PictureZoom } from './zoom.js';

const LONG_PRESS_MS = 550;
const DRAG_SLOP_PX = 10; // a finger wobbles this much during a tap
const WHEEL_PER_PX = 2.5; // 40 px of finger travel is one wheel notch (100)
const LINE_PX = 40;
const PINCH_SLOP_PX = 16; // fingers resting together still drift apart a little
const PAN_SLOP_PX = 8;
const DOUBLE_TAP_MS = 400;
const DOUBLE_CLICK_MS = 300;
const DOUBLE_CLICK_PX = 8;
const TRACKPAD_KEY = 'kavri-trackpad'; // remembered on the device

export class PointerInput {
  constructor(surface, video, send, { fitButton = null, trackpadToggle = null } = {}) {
    this.surface = surface;
    this.video = video;
    this.send = send;
    this.zoom = new PictureZoom(surface, video, fitButton);
    this.feedback = new TouchFeedback(surface);
    this.trackpad = new Trackpad({
      pointer: (t, point, extra) => {
        this.pointer(t, point, extra);
        // The zoomed picture follows the pointer that the fingers move.
        const rect = pictureRect(video);
        if (rect) {
          const at = fromNormalised(rect, point.x, point.y, surface.getBoundingClientRect());
          this.zoom.keepInView(at.left, at.top);
        }
      },
      size: () => {
        const rect = pictureRect(video);
        return rect && { width: rect.vw, height: rect.vh };
      },
    });
    this.trackpadToggle = trackpadToggle;
    this.setTrackpad(localStorage.getItem(TRACKPAD_KEY) === 'on');
    trackpadToggle?.addEventListener('click', () => {
      this.setTrackpad(!this.trackpadOn);
      localStorage.setItem(TRACKPAD_KEY, this.trackpadOn ? 'on' : 'off');
    });
    this.lastTwoFingerTap = -Infinity;
    this.lastTap = null; // {time, x, y, point} of the last one-finger tap
    this.touches = new Map(); // pointerId → {x, y} in page pixels
    this.gesture = null;
    this.mouseButtons = new Set();
    this.wheelRest = { dx: 0, dy: 0 };
    surface.addEventListener('pointerdown', (e) => this.onDown(e));
    surface.addEventListener('pointermove', (e) => this.onMove(e));
    surface.addEventListener('pointerup', (e) => this.onUp(e, false));
    surface.addEventListener('pointercancel', (e) => this.onUp(e, true));
    surface.addEventListener('wheel', (e) => this.onWheel(e), { passive: false });
    surface.addEventListener('contextmenu', (e) => e.preventDefault());
  }

  // The normalised point of a page point, or null when there is no picture yet.
  at(clientX, clientY) {
    const rect = pictureRect(this.video);
    return rect ? toNormalised(rect, clientX, clientY) : null;
  }

  pointer(t, point, extra = {}) {
    this.send({ t, x: round5(point.x), y: round5(point.y), ...extra });
    this.trackpad.follow(point);
  }

  setTrackpad(on) {
    this.trackpadOn = on;
    // The PC's pointer is drawn only on a touchpad: under a finger on the picture it only hides.
    this.surface.classList.toggle('trackpad-mode', on);
    this.trackpadToggle?.setAttribute('aria-pressed', String(on));
  }

  onDown(e) {
    // The buttons over the picture are the page's own: a tap on them is no touch for the PC.
    if (e.target.closest?.('button, #chip-details, #top-bar')) return;
    if (e.pointerType === 'mouse') return this.mouseDown(e);
    e.preventDefault();
    this.touches.set(e.pointerId, { x: e.clientX, y: e.clientY });
    this.surface.setPointerCapture?.(e.pointerId);
    if (this.touches.size === 1 && this.trackpadOn) {
      this.trackpad.down(e.clientX, e.clientY, e.timeStamp);
      this.gesture = { kind: 'trackpad' };
    } else if (this.touches.size === 1) {
      const point = this.at(e.clientX, e.clientY);
      // A touch that starts beside the picture (on the black bars) does nothing.
      if (!point || !point.inside) {
        this.gesture = { kind: 'ignored' };
        return;
      }
      const gesture = { kind: 'pending', startX: e.clientX, startY: e.clientY, point };
      this.feedback.press(e.clientX, e.clientY);
      gesture.timer = setTimeout(() => {
        if (this.gesture !== gesture) return;
        this.pointer('click', point, { b: 2 });
        this.showLanded(point);
        navigator.vibrate?.(20);
        this.gesture = { kind: 'done' };
      }, LONG_PRESS_MS);
      this.gesture = gesture;
    } else if (this.touches.size === 2) {
      this.endGesture();
      const mid = this.midpoint();
      const spread = this.spread();
      // The wheel turns where the fingers came down, as under a touchpad's pointer: following the
      // fingers would carry it onto whatever lies beyond (another window, a title bar).
      // On a touchpad the wheel turns under the pointer.
      const wheelAt = this.trackpadOn ? this.trackpad.at : null;
      this.gesture = { kind: 'two', x: mid.x, y: mid.y, at: mid, start: spread, last: { mid, spread }, fingers: 2, wheelAt };
      this.wheelRest = { dx: 0, dy: 0 };
    } else if (this.touches.size === 3 && this.gesture?.kind === 'two') {
      this.gesture.fingers = 3;
      this.gesture.third = this.midpoint();
    }
  }

  onMove(e) {
    if (e.pointerType === 'mouse') return this.mouseMove(e);
    if (!this.touches.has(e.pointerId)) return;
    e.preventDefault();
    this.touches.set(e.pointerId, { x: e.clientX, y: e.clientY });
    const gesture = this.gesture;
    if (!gesture) return;
    if (gesture.kind === 'trackpad') {
      if (this.touches.size === 1) this.trackpad.move(e.clientX, e.clientY, e.timeStamp);
      return;
    }
    if (gesture.kind === 'pending') {
      if (Math.hypot(e.clientX - gesture.startX, e.clientY - gesture.startY) < DRAG_SLOP_PX) return;
      clearTimeout(gesture.timer);
      this.feedback.cancel();
      this.pointer('down', gesture.point, { b: 0 });
      this.gesture = { kind: 'drag', last: gesture.point };
    }
    if (this.gesture.kind === 'drag') {
      const point = this.at(e.clientX, e.clientY);
      if (!point) return;
      this.pointer('move', point);
      this.gesture.last = point;
    } else if (this.touches.size >= 2) {
      this.twoFingers(this.gesture);
    }
  }

  twoFingers(gesture) {
    const mid = this.midpoint();
    const spread = this.spread();
    if (gesture.kind === 'two') {
      const stretch = Math.abs(spread - gesture.start);
      const travel = Math.hypot(mid.x - gesture.at.x, mid.y - gesture.at.y);
      if (stretch > PINCH_SLOP_PX && stretch > travel) gesture.kind = 'pinch';
      else if (travel > PAN_SLOP_PX) {
        // Along a side where the picture reaches beyond the view the fingers pan it; along one where
        // all of it is in view (a filled picture's height) they still turn the PC's wheel.
        const overflow = this.zoom.overflow();
        const across = Math.abs(mid.x - gesture.at.x) >= Math.abs(mid.y - gesture.at.y);
        gesture.kind = (across ? overflow.x : overflow.y) ? 'pan' : 'scroll';
      }
    }
    if (gesture.kind === 'pinch' || gesture.kind === 'pan') {
      const factor = gesture.kind === 'pinch' && gesture.last.spread > 0 ? spread / gesture.last.spread : 1;
      this.zoom.zoomAt(factor, gesture.last.mid, mid);
      gesture.last = { mid, spread };
    } else if (gesture.kind === 'scroll') {
      // Fingers move the content: dragging up scrolls down, as on the phone itself.
      this.scrollBy(-(mid.x - gesture.x) * WHEEL_PER_PX, -(mid.y - gesture.y) * WHEEL_PER_PX, gesture.at, gesture.wheelAt);
      gesture.x = mid.x;
      gesture.y = mid.y;
    }
  }

  onUp(e, cancelled) {
    if (e.pointerType === 'mouse') return this.mouseUp(e);
    if (!this.touches.delete(e.pointerId)) return;
    e.preventDefault();
    const gesture = this.gesture;
    if (gesture?.kind === 'trackpad') {
      this.trackpad.up(cancelled);
      this.gesture = { kind: 'done' };
    } else if (gesture?.kind === 'pending') {
      clearTimeout(gesture.timer);
      if (!cancelled) this.tap(gesture);
      else this.feedback.cancel();
      this.gesture = { kind: 'done' };
    } else if (gesture?.kind === 'drag') {
      const point = cancelled ? gesture.last : this.at(e.clientX, e.clientY) || gesture.last;
      this.pointer('up', point, { b: 0 });
      this.gesture = { kind: 'done' };
    } else if (gesture?.kind === 'two' && gesture.fingers === 3 && this.touches.size === 0 && !cancelled) {
      const point = this.at(gesture.third.x, gesture.third.y);
      if (point?.inside) this.pointer('click', point, { b: 1 });
    } else if (gesture?.kind === 'two' && gesture.wheelAt && this.touches.size === 0 && !cancelled) {
      this.pointer('click', this.trackpad.at, { b: 2 }); // a two-finger tap on a touchpad
    } else if (gesture?.kind === 'two' && this.touches.size === 0 && !cancelled) {
      // Two fingers that came down and went up without moving: the second such tap fits the picture.
      const now = performance.now();
      if (now - this.lastTwoFingerTap < DOUBLE_TAP_MS) {
        this.zoom.reset();
        this.lastTwoFingerTap = -Infinity;
      } else {
        this.lastTwoFingerTap = now;
      }
    }
    if (this.touches.size === 0) this.gesture = null;
  }

  // A finger never comes down twice on the same spot: a second tap soon after the first and close to
  // it aims at the first one's point, or the PC would not take the two for a double click.
  tap(gesture) {
    const now = performance.now();
    const last = this.lastTap;
    const again = last && now - last.time < DOUBLE_CLICK_MS &&
      Math.hypot(gesture.startX - last.x, gesture.startY - last.y) < DOUBLE_CLICK_PX;
    const point = again ? last.point : gesture.point;
    this.pointer('click', point, { b: 0 });
    this.showLanded(point);
    this.lastTap = again ? null : { time: now, x: gesture.startX, y: gesture.startY, point };
  }

  // The ring goes where the click landed on the picture, which a snapped second tap moves.
  showLanded(point) {
    const rect = pictureRect(this.video);
    if (!rect) return this.feedback.cancel();
    const at = fromNormalised(rect, point.x, point.y, { left: 0, top: 0 });
    this.feedback.tap(at.left, at.top);
  }

  // A second finger turns a pending tap or a drag into a scroll; a drag lets its button go first.
  endGesture() {
    const gesture = this.gesture;
    if (gesture?.kind === 'trackpad') this.trackpad.cancel();
    if (gesture?.kind === 'pending') clearTimeout(gesture.timer);
    this.feedback.cancel();
    if (gesture?.kind === 'drag') this.pointer('up', gesture.last, { b: 0 });
    this.gesture = null;
  }

  midpoint() {
    let x = 0;
    let y = 0;
    for (const touch of this.touches.values()) {
      x += touch.x;
      y += touch.y;
    }
    return { x: x / this.touches.size, y: y / this.touches.size };
  }

  // The distance between the first two fingers.
  spread() {
    const [a, b] = this.touches.values();
    return a && b ? Math.hypot(a.x - b.x, a.y - b.y) : 0;
  }

  // The PC turns the wheel only for whole units; the rest waits for the next movement.
  scrollBy(dx, dy, at, point = null) {
    this.wheelRest.dx += dx;
    this.wheelRest.dy += dy;
    const wholeX = Math.trunc(this.wheelRest.dx);
    const wholeY = Math.trunc(this.wheelRest.dy);
    if (!wholeX && !wholeY) return;
    this.wheelRest.dx -= wholeX;
    this.wheelRest.dy -= wholeY;
    const where = point ?? this.at(at.x, at.y);
    if (where) this.pointer('wheel', where, { dx: wholeX, dy: wholeY });
  }

  mouseDown(e) {
    const point = this.at(e.clientX, e.clientY);
    if (!point || !point.inside) return;
    e.preventDefault();
    this.surface.setPointerCapture?.(e.pointerId);
    const b = Math.min(e.button, 2);
    this.mouseButtons.add(b);
    this.pointer('down', point, { b });
  }

  mouseMove(e) {
    const point = this.at(e.clientX, e.clientY);
    // Beside the picture the mouse only counts while it holds a button (clamped to the edge).
    if (!point || (!point.inside && this.mouseButtons.size === 0)) return;
    this.pointer('move', point);
  }

  mouseUp(e) {
    const b = Math.min(e.button, 2);
    if (!this.mouseButtons.delete(b)) return;
    const point = this.at(e.clientX, e.clientY);
    if (point) this.pointer('up', point, { b });
  }

  onWheel(e) {
    const point = this.at(e.clientX, e.clientY);
    if (!point || !point.inside) return;
    e.preventDefault();
    const unit = e.deltaMode === 1 ? LINE_PX : e.deltaMode === 2 ? this.surface.clientHeight : 1;
    this.scrollBy(e.deltaX * unit, e.deltaY * unit, { x: e.clientX, y: e.clientY });
  }

  // Forgets held buttons and gestures; the page sends "release-all" alongside.
  reset() {
    if (this.gesture?.timer) clearTimeout(this.gesture.timer);
    this.feedback.cancel();
    if (this.gesture?.kind === 'trackpad') this.trackpad.cancel();
    this.gesture = null;
    this.touches.clear();
    this.mouseButtons.clear();
  }
}
