// Where the view is on a picture larger than it: a shaded arrow at each edge with more of the
// picture beyond it, and while the view moves (fingers, the followed pointer, a new way of resting)
// a small map of the whole picture with the part in view outlined. Neither takes a touch, so they
// never stand between a finger and the PC.

const MAP_PX = 96; // the map's longer side
const MAP_SHOWN_MS = 1500;
const MAP_DRAW_MS = 500; // how stale the map's picture may get while it shows

export class PanCues {
  constructor(stage, video, zoom) {
    Object.assign(this, { stage, video, zoom });
    this.box = document.createElement('div');
    this.box.className = 'pan-cues';
    this.edges = {};
    for (const edge of ['left', 'right', 'top', 'bottom']) {
      const cue = document.createElement('div');
      cue.className = `edge-cue ${edge}`;
      cue.hidden = true;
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
    this.box.setAttribute('aria-hidden', 'true');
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
