// Where the PC's picture lies inside the video element (object-fit: contain letterboxes it), and the
// conversion between page points and the picture's normalised coordinates: 0,0 is the centre of the
// top-left pixel and 1,1 the centre of the bottom-right one, as the host maps them.

export function pictureRect(video) {
  const vw = video.videoWidth;
  const vh = video.videoHeight;
  if (!vw || !vh) return null;
  const box = video.getBoundingClientRect();
  if (box.width <= 0 || box.height <= 0) return null;
  const scale = Math.min(box.width / vw, box.height / vh);
  const width = vw * scale;
  const height = vh * scale;
  return {
    left: box.left + (box.width - width) / 2,
    top: box.top + (box.height - height) / 2,
    width,
    height,
    scale,
    vw,
    vh,
  };
}

function clamp01(value) {
  return Math.min(1, Math.max(0, value));
}

// `inside` tells whether the point lies on the picture; x and y are clamped to it either way.
export function toNormalised(rect, clientX, clientY) {
  const px = (clientX - rect.left) / rect.scale - 0.5;
  const py = (clientY - rect.top) / rect.scale - 0.5;
  const inside =
    clientX >= rect.left && clientX <= rect.left + rect.width && clientY >= rect.top && clientY <= rect.top + rect.height;
  return {
    x: rect.vw > 1 ? clamp01(px / (rect.vw - 1)) : 0,
    y: rect.vh > 1 ? clamp01(py / (rect.vh - 1)) : 0,
    inside,
  };
}

// The page point (relative to `origin`, a DOMRect) at the centre of the pixel that x, y names.
export function fromNormalised(rect, x, y, origin) {
  return {
    left: rect.left - origin.left + (x * (rect.vw - 1) + 0.5) * rect.scale,
    top: rect.top - origin.top + (y * (rect.vh - 1) + 0.5) * rect.scale,
  };
}

// Rounds to what matters for a pointer (a 4K picture needs about four decimals) so messages stay short.
export function round5(value) {
  return Math.round(value * 1e5) / 1e5;
}
