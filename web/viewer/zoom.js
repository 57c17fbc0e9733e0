// The picture's own zoom: the video element is scaled and shifted inside the stage (transform-origin
// at its top-left corner), so pictureRect, which reads the transformed box, maps touches through the
// zoomed picture with no further arithmetic. The page itself never zooms.

export const MAX_ZOOM = 6;

export class PictureZoom {
  constructor(stage, video, fitButton) {
    Object.assign(this, { stage, video, fitButton });
    this.scale = 1;
    this.x = 0; // shift of the video's top-left corner, in stage pixels
    this.y = 0;
    video.style.transformOrigin = '0 0';
    fitButton?.addEventListener('click', () => this.reset());
    // A new picture size, a rotated phone or an opened panel moves the picture's edges: keep it
    // within them (and the pointer's marker redrawn).
    new ResizeObserver(() => this.apply()).observe(stage);
    video.addEventListener('resize', () => this.apply());
  }

  get zoomed() {
    return this.scale > 1;
  }

  // Stage coordinates of a page point.
  local(clientX, clientY) {
    const box = this.stage.getBoundingClientRect();
    return { x: clientX - box.left, y: clientY - box.top };
  }

  // Scales by `factor` and carries the content under page point `from` to page point `to` (the
  // fingers' midpoint before and after a movement).
  zoomAt(factor, from, to = from) {
    const a = this.local(from.x, from.y);
    const b = this.local(to.x, to.y);
    const scale = Math.min(MAX_ZOOM, Math.max(1, this.scale * factor));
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

  // Pans the least that brings stage point (x, y) at least `margin` pixels inside the stage.
  keepInView(x, y, margin = 32) {
    if (!this.zoomed) return;
    const width = this.stage.clientWidth;
    const height = this.stage.clientHeight;
    const shift = (at, size) => (at < margin ? margin - at : at > size - margin ? size - margin - at : 0);
    const dx = shift(x, width);
    const dy = shift(y, height);
    if (dx || dy) this.panBy(dx, dy);
  }

  reset() {
    this.scale = 1;
    this.x = 0;
    this.y = 0;
    this.apply();
  }

  // Keeps the picture covering the stage where it is larger than the stage, and centred where it
  // is smaller, so that panning never shows more black than at 1×.
  clamp() {
    const width = this.stage.clientWidth;
    const height = this.stage.clientHeight;
    const vw = this.video.videoWidth;
    const vh = this.video.videoHeight;
    if (this.scale <= 1 || !vw || !vh || !width || !height) {
      Object.assign(this, { scale: 1, x: 0, y: 0 });
      return;
    }
    // The picture inside the unzoomed video (object-fit: contain).
    const fit = Math.min(width / vw, height / vh);
    const span = (size, shown, offset) => {
      const start = (size - shown) / 2;
      const scaled = shown * this.scale;
      if (scaled <= size) return (size - scaled) / 2 - start * this.scale;
      return Math.min(-start * this.scale, Math.max(size - (start + shown) * this.scale, offset));
    };
    this.x = span(width, vw * fit, this.x);
    this.y = span(height, vh * fit, this.y);
  }

  apply() {
    this.clamp();
    this.video.style.transform = this.zoomed ? `translate(${this.x}px, ${this.y}px) scale(${this.scale})` : '';
    if (this.fitButton) this.fitButton.hidden = !this.zoomed;
    this.stage.dispatchEvent(new Event('picturemove'));
  }
}
