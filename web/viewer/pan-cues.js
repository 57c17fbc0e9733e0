// Where the view is on a picture larger than it: a shaded edge with an arrow on each side that has
// more of the picture beyond it, and while the view moves (fingers, the followed pointer, a new way of
// resting) a small map of the whole picture with the part in view outlined. The map and the shading
// take no touch; the arrows do, and step the view that way by most of its size: one finger then
// pans, while a one-finger drag on the picture stays a drag on the PC. An arrow shows only where there
// is more picture, so what lies under it can always be brought out from under it.

const MAP_PX = 96; // the map's longer side
const MAP_SHOWN_MS = 1500;
const MAP_DRAW_MS = 500; // how stale the map's picture may get while it shows
const STEP = 0.8; // of the view's size, so that a little of what was in view stays for orientation
const EDGES = {
  left: { dx: 1, dy: 0, label: 'Show more on the left' },
  right: { dx: -1, dy: 0, label: 'Show more on the right' },
  top: { dx: 0, dy: 1, label: 'Show more above' },
  bottom: { dx: 0, dy: -1, label: 'Show more below' },
};

export class PanCues {
  constructor(stage, video, zoom) {
    Object.assign(this, { stage, video, zoom });
    this.box = document.createElement('div');
    this.box.className = 'pan-cues';
    this.edges = {};
    for (const [edge, { dx, dy, label }] of Object.entries(EDGES)) {
      const cue = document.createElement('div');
      cue.className = `edge-cue ${edge}`;
      cue.hidden = true;
      const step = document.createElement('button');
      step.type = 'button';
      step.className = 'edge-step';
      step.setAttribute('aria-label', label);
      step.addEventListener('click', () => {
        const g = zoom.geometry();
        if (g) zoom.panBy(dx * g.width * STEP, dy * g.height * STEP);
      });
      cue.append(step);
      this.edges[edge] = cue;
      this.box.append(cue);
    }
    this.map = document.createElement('div');
    this.map.className = 'pan-map';
    this.map.hidden = true;
    this.canvas = document.createElement('canvas');
    this.window = document.createElement('div');
    this.window.className = 'pan-window';
    this.map.append(this.canvas, this.window);
    this.box.append(this.map);
    this.map.setAttribute('aria-hidden', 'true');
    stage.append(this.box);
    this.last = '';
    this.hideTimer = 0;
    this.drawnAt = -Infinity;
    stage.addEventListener('picturemove', () => this.update());
  }

  update() {
    const g = this.zoom.geometry();
    const seen = g && this.zoom.visible();
    const more = seen && {
      left: seen.left > 0.002,
      right: seen.right < 0.998,
      top: seen.top > 0.002,
      bottom: seen.bottom < 0.998,
    };
    for (const [edge, cue] of Object.entries(this.edges)) cue.hidden = !more?.[edge];
    if (!more || !Object.values(more).some(Boolean)) {
      this.last = '';
      this.hideMap();
      return;
    }
    Object.assign(this.box.style, { left: `${g.left}px`, top: `${g.top}px`, width: `${g.width}px`, height: `${g.height}px` });
    const key = [seen.left, seen.right, seen.top, seen.bottom].map((v) => v.toFixed(4)).join(' ');
    if (key === this.last) return;
    this.last = key;
    this.showMap(seen);
  }

  showMap(seen) {
    const vw = this.video.videoWidth;
    const vh = this.video.videoHeight;
    const scale = MAP_PX / Math.max(vw, vh);
    const width = Math.max(1, Math.round(vw * scale));
    const height = Math.max(1, Math.round(vh * scale));
    if (this.canvas.width !== width || this.canvas.height !== height) Object.assign(this.canvas, { width, height });
    if (performance.now() - this.drawnAt > MAP_DRAW_MS) {
      this.canvas.getContext('2d').drawImage(this.video, 0, 0, width, height);
      this.drawnAt = performance.now();
    }
    Object.assign(this.window.style, {
      left: `${seen.left * width}px`,
      top: `${seen.top * height}px`,
      width: `${(seen.right - seen.left) * width}px`,
      height: `${(seen.bottom - seen.top) * height}px`,
    });
    this.map.hidden = false;
    clearTimeout(this.hideTimer);
    this.hideTimer = setTimeout(() => this.hideMap(), MAP_SHOWN_MS);
  }

  hideMap() {
    clearTimeout(this.hideTimer);
    this.map.hidden = true;
  }
}
