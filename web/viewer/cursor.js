// The PC's pointer ("cursor" messages) drawn over the picture: only where the picture is on the
// stage, at a size that follows the picture's, and redrawn whenever anything moves the picture (a
// resized page, the phone's keyboard, a panel, a rotation, the zoom). While the user types on a
// zoomed picture, the view follows the pointer, which is where the text is going.

import { fromNormalised, pictureRect } from './picture.js';


export class CursorOverlay {
  // `follow()` tells whether the view should keep the pointer in sight; `keepInView(x, y)` pans.
  constructor(marker, stage, video, { follow = () => false, keepInView = () => {} } = {}) {
    Object.assign(this, { marker, stage, video, follow, keepInView });
    this.last = null;
    this.frame = 0;
    const later = () => this.drawSoon();
    addEventListener('resize', later);
    window.visualViewport?.addEventListener('resize', later);
    video.addEventListener('resize', later);
    stage.addEventListener('picturemove', () => this.draw());
    new ResizeObserver(later).observe(stage);
  }

  update(message) {
    if (typeof message.x !== 'number' || typeof message.y !== 'number') return;
    const moved = !this.last || this.last.x !== message.x || this.last.y !== message.y;
    this.last = { x: message.x, y: message.y, on: message.on === true };
    if (moved && this.last.on && this.follow()) {
      const rect = pictureRect(this.video);
      if (rect) {
        const at = fromNormalised(rect, this.last.x, this.last.y, this.stage.getBoundingClientRect());
        this.keepInView(at.left, at.top);
      }
    }
    this.draw();
  }

  // Layout changes come in bursts (a keyboard sliding in): one drawing per frame is enough.
  drawSoon() {
    if (this.frame) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.draw();
    });
  }

  draw() {
    const rect = pictureRect(this.video);
    if (!this.last || !this.last.on || !rect) {
      this.marker.hidden = true;
      return;
    }
    const at = fromNormalised(rect, this.last.x, this.last.y, this.stage.getBoundingClientRect());
    // A zoomed or filled picture may hold the pointer beyond the view's edges (under the top bar of
    // an upright phone, too): then there is nothing to draw.
    const view = this.video;
    if (at.left < view.offsetLeft || at.top < view.offsetTop || at.left > view.offsetLeft + view.offsetWidth ||
        at.top > view.offsetTop + view.offsetHeight) {
      this.marker.hidden = true;
      return;
    }
    const size = Math.min(1.5, Math.max(0.6, rect.scale * 1.5));
    this.marker.style.transform = `translate(${at.left}px, ${at.top}px) scale(${size})`;
    this.marker.dataset.scale = String(size);
    this.marker.hidden = false;
  }
}
