// The PC's pointer ("cursor" messages) drawn over the picture, kept in place when the page resizes.

import { fromNormalised, pictureRect } from './picture.js';

export class CursorOverlay {
  constructor(marker, stage, video) {
    Object.assign(this, { marker, stage, video });
    this.last = null;
    addEventListener('resize', () => this.draw());
    video.addEventListener('resize', () => this.draw());
    stage.addEventListener('picturemove', () => this.draw());
  }

  update(message) {
    if (typeof message.x !== 'number' || typeof message.y !== 'number') return;
    this.last = { x: message.x, y: message.y, on: message.on === true };
    this.draw();
  }

  draw() {
    const rect = pictureRect(this.video);
    if (!this.last || !this.last.on || !rect) {
      this.marker.hidden = true;
      return;
    }
    const at = fromNormalised(rect, this.last.x, this.last.y, this.stage.getBoundingClientRect());
    this.marker.style.transform = `translate(${at.left}px, ${at.top}px)`;
    this.marker.hidden = false;
  }
}
