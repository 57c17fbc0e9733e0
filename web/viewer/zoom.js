// The picture's own zoom: the video element is scaled and shifted inside its box (transform-origin
// at its top-left corner), so pictureRect, which reads the transformed box, maps touches through the
// zoomed picture with no further arithmetic. The page itself never zooms.
// The picture rests in one of two ways, chosen per PC: "fit" shows all of it; "fill" covers the
// whole view, so that a wide desktop on an upright phone takes the full height and is panned
// sideways instead of leaving black bands above and below a thin strip.

export const MAX_ZOOM = 6;

export class PictureZoom {
  constructor(stage, video, fitButton) {
    Object.assign(this, { stage, video, fitButton });
    this.fill = false;
    this.scale = 1; // 1 is the whole picture fitted into the view
    this.x = 0; // shift of the video's top-left corner, in page pixels
    this.y = 0;
    // What a new view size keeps: the zoom over the resting one and the picture's point at the
    // view's centre (normalised), so that a rotation or a keyboard does not lose the user's place.
    this.kept = null;
    this.full = { width: 0, height: 0 }; // the view's size before the keyboard opened
    this.holdSize = () => false; // whether the phone's keyboard is open
    video.style.transformOrigin = '0 0';
    fitButton?.addEventListener('click', () => this.reset());
    // A new picture size, a rotated phone or an opened panel moves the picture's edges: keep it
    // within them (and the pointer's marker redrawn).
    new ResizeObserver(() => this.apply()).observe(stage);
    video.addEventListener('resize', () => this.apply());
  }

  // The video's own box inside the stage (its place before the transform) and the picture at rest
  // in it: `sw`×`sh` fitted, `base` the scale the chosen way of resting puts it at.
  geometry() {
    const video = this.video;
    const width = video.offsetWidth;
    const height = video.offsetHeight;
    const vw = video.videoWidth;
    const vh = video.videoHeight;
    if (!width || !height || !vw || !vh) return null;
    // The phone's keyboard shortens the view for a while: a filled picture keeps the size the full
    // height gave it, so the text being typed does not shrink under the fingers. Any other change of
    // height (full screen, the browser's address bar, a panel) is the view's new size.
    if (width !== this.full.width || !this.holdSize()) this.full = { width, height };
    this.full.height = Math.max(this.full.height, height);
    const fit = Math.min(width / vw, height / vh);
    const cover = Math.max(width / vw, this.full.height / vh);
    return {
      left: video.offsetLeft,
      top: video.offsetTop,
      width,
      height,
      sw: vw * fit,
      sh: vh * fit,
      base: this.fill ? Math.max(1, cover / fit) : 1,
    };
  }

  // Whether the picture reaches beyond the view across (x) and up and down (y): only there can it pan.
  overflow() {
    const g = this.geometry();
    if (!g) return { x: false, y: false };
    return { x: g.sw * this.scale > g.width + 0.5, y: g.sh * this.scale > g.height + 0.5 };
  }

  // The part of the picture in view, normalised (0 to 1 across and down), or null with no picture.
  visible() {
    const g = this.geometry();
    if (!g) return null;
    const at = (s, shift, size, shown) => ((s - shift) / this.scale - (size - shown) / 2) / shown;
    const clamp = (v) => Math.min(1, Math.max(0, v));
    return {
      left: clamp(at(0, this.x, g.width, g.sw)),
      right: clamp(at(g.width, this.x, g.width, g.sw)),
      top: clamp(at(0, this.y, g.height, g.sh)),
      bottom: clamp(at(g.height, this.y, g.height, g.sh)),
    };
  }

  // Fill or fit, around the picture's point at the view's centre, at the resting zoom.
  setFill(on) {
    this.fill = on;
    this.reset();
  }

  // View coordinates (the video's box) of a page point.
  local(g, clientX, clientY) {
    const box = this.stage.getBoundingClientRect();
    return { x: clientX - box.left - g.left, y: clientY - box.top - g.top };
  }

  // Scales by `factor` and carries the content under page point `from` to page point `to` (the
  // fingers' midpoint before and after a movement).
  zoomAt(factor, from, to = from) {
    const g = this.geometry();
    if (!g) return;
    const a = this.local(g, from.x, from.y);
    const b = this.local(g, to.x, to.y);
    const scale = Math.min(Math.max(MAX_ZOOM, g.base), Math.max(1, this.scale * factor));
    const ratio = scale / this.scale;
    this.x = b.x - (a.x - this.x) * ratio;
    this.y = b.y - (a.y - this.y) * ratio;
    this.scale = scale;
    this.apply();
  }

  panBy(dx, dy) {
    this.x += dx;
    this.y += dy;
    this.apply();
  }

  // Pans the least that brings stage point (x, y) at least `margin` pixels inside the view.
  keepInView(x, y, margin = 32) {
    const g = this.geometry();
    const overflow = this.overflow();
    if (!g || (!overflow.x && !overflow.y)) return;
    const shift = (at, size) => (at < margin ? margin - at : at > size - margin ? size - margin - at : 0);
    const dx = overflow.x ? shift(x - g.left, g.width) : 0;
    const dy = overflow.y ? shift(y - g.top, g.height) : 0;
    if (dx || dy) this.panBy(dx, dy);
  }

  // Back to the resting zoom of the chosen way (all of the picture, or the filled view), keeping
  // the place in view.
  reset() {
    const g = this.geometry();
    this.kept = { ...(g ? this.centre(g) : { u: 0.5, v: 0.5 }), ratio: 1, key: '' };
    this.apply();
  }

  get atRest() {
    const g = this.geometry();
    return !g || Math.abs(this.scale - g.base) < 1e-3;
  }

  // The normalised picture point at the view's centre.
  centre(g) {
    const at = (size, shift, shown) => ((size / 2 - shift) / this.scale - (size - shown) / 2) / shown;
    return { u: at(g.width, this.x, g.sw), v: at(g.height, this.y, g.sh) };
  }

  // A view of another size (or a picture of another size, or the other way of resting): the same
  // zoom over the resting one, around the same point.
  restore(g) {
    const { ratio, u, v } = this.kept ?? { ratio: 1, u: 0.5, v: 0.5 };
    this.scale = Math.min(Math.max(MAX_ZOOM, g.base), Math.max(1, ratio * g.base));
    this.x = g.width / 2 - ((g.width - g.sw) / 2 + u * g.sw) * this.scale;
    this.y = g.height / 2 - ((g.height - g.sh) / 2 + v * g.sh) * this.scale;
  }

  // Keeps the picture covering the view where it is larger than the view, and centred where it is
  // smaller, so that panning never shows more black than at rest.
  clamp(g) {
    this.scale = Math.min(Math.max(MAX_ZOOM, g.base), Math.max(1, this.scale));
    const span = (size, shown, offset) => {
      const start = (size - shown) / 2;
      const scaled = shown * this.scale;
      if (scaled <= size) return (size - scaled) / 2 - start * this.scale;
      return Math.min(-start * this.scale, Math.max(size - (start + shown) * this.scale, offset));
    };
    this.x = span(g.width, g.sw, this.x);
    this.y = span(g.height, g.sh, this.y);
  }

  apply() {
    const g = this.geometry();
    if (g) {
      const key = [g.width, g.height, g.sw, g.sh, g.base].join(' ');
      if (this.kept?.key !== key) this.restore(g);
      this.clamp(g);
      this.kept = { ...this.centre(g), ratio: this.scale / g.base, key };
    }
    const moved = this.scale !== 1 || Math.abs(this.x) > 1e-6 || Math.abs(this.y) > 1e-6;
    this.video.style.transform = moved ? `translate(${this.x}px, ${this.y}px) scale(${this.scale})` : '';
    if (this.fitButton) {
      this.fitButton.hidden = this.atRest;
      this.fitButton.textContent = this.fill ? 'Fill' : 'Fit';
      this.fitButton.setAttribute('aria-label', this.fill ? 'Back to the filled picture' : 'Fit the picture to the screen');
    }
    this.stage.dispatchEvent(new Event('picturemove'));
  }
}
