// How the picture is doing, read four times a second from the connection's statistics: a chip with a
// coloured dot and "RTT ms · fps" (tap for the path, size, codec and bit rate), and a picture that
// got no new frame for 1.5 s while it should be live is dimmed with a word, not left frozen.

const TICK_MS = 250;
export const STALL_MS = 1500;

// How the media travels, in words: through a relay, straight across the local network, or straight
// through an address translator.
function pathText(local, remote) {
  const protocol = String(local.protocol ?? '').toUpperCase();
  const how = local.candidateType === 'relay' || remote?.candidateType === 'relay' ? 'Relayed (TURN)'
    : local.candidateType === 'host' && remote?.candidateType === 'host' ? 'Direct, local network' : 'Direct, through NAT';
  return protocol ? `${how}, ${protocol}` : how;
}

// The figures of one statistics report against the previous ones.
export function readStats(report, previous, now) {
  const byId = new Map();
  let video = null;
  let pair = null;
  report.forEach((entry) => {
    byId.set(entry.id, entry);
    if (entry.type === 'inbound-rtp' && entry.kind === 'video') video = entry;
    if (entry.type === 'transport' && entry.selectedCandidatePairId) pair = entry.selectedCandidatePairId;
  });
  if (!pair) report.forEach((entry) => {
    if (entry.type === 'candidate-pair' && entry.nominated && entry.state === 'succeeded') pair = entry.id;
  });
  const chosen = byId.get(pair);
  const local = chosen && byId.get(chosen.localCandidateId);
  const remote = chosen && byId.get(chosen.remoteCandidateId);
  const seconds = previous ? (now - previous.at) / 1000 : 0;
  const frames = video?.framesDecoded ?? 0;
  const bytes = video?.bytesReceived ?? 0;
  const rate = (value, before) => (seconds > 0 && before !== undefined ? Math.max(0, (value - before) / seconds) : null);
  return {
    at: now,
    frames,
    bytes,
    rttMs: typeof chosen?.currentRoundTripTime === 'number' ? Math.round(chosen.currentRoundTripTime * 1000) : null,
    fps: typeof video?.framesPerSecond === 'number' ? Math.round(video.framesPerSecond) : rate(frames, previous?.frames),
    kbps: rate(bytes * 8 / 1000, previous ? previous.bytes * 8 / 1000 : undefined),
    width: video?.frameWidth ?? 0,
    height: video?.frameHeight ?? 0,
    codec: byId.get(video?.codecId)?.mimeType?.replace(/^video\//, '') ?? '',
    path: local ? pathText(local, remote) : '',
  };
}

export class LiveView {
  // `connection()` is the running peer connection or null; `onStall(stalled)` hears when the
  // picture stops and comes back.
  constructor({ chip, details, stage, connection, onStall = () => {} }) {
    Object.assign(this, { chip, details, stage, connection, onStall });
    this.last = null;
    this.lastFrameAt = 0;
    this.stalled = false;
    this.timer = 0;
    this.generation = 0; // a reading that was under way when the view stopped is dropped
    chip.addEventListener('click', () => {
      details.hidden = !details.hidden;
      chip.setAttribute('aria-expanded', String(!details.hidden));
    });
  }

  start() {
    this.stop();
    this.timer = setInterval(() => this.tick(), TICK_MS);
  }

  // Nothing is expected any more (the PC was left, or another device took it): no more stalls.
  stop() {
    ++this.generation;
    clearInterval(this.timer);
    this.timer = 0;
    this.last = null;
    this.lastFrameAt = 0;
    this.setStalled(false);
    this.chip.hidden = true;
    this.details.hidden = true;
  }

  async tick() {
    const pc = this.connection();
    if (!pc) return;
    const generation = this.generation;
    let report;
    try {
      report = await pc.getStats();
    } catch {
      return; // closed meanwhile
    }
    if (generation !== this.generation) return;
    const now = performance.now();
    const figures = readStats(report, this.last?.pc === pc ? this.last : null, now);
    figures.pc = pc;
    if (!this.last || this.last.pc !== pc || figures.frames > this.last.frames) {
      if (figures.frames > 0) this.lastFrameAt = now;
    }
    this.last = figures;
    // Only a picture that once moved can stall; one that never came is the status line's business.
    this.setStalled(this.lastFrameAt > 0 && now - this.lastFrameAt > STALL_MS);
    this.show(figures);
  }

  setStalled(stalled) {
    if (stalled === this.stalled) return;
    this.stalled = stalled;
    this.stage.classList.toggle('stalled', stalled);
    this.onStall(stalled);
  }

  show(f) {
    if (!f.frames) return;
    this.chip.hidden = false;
    // A still screen sends a picture a second: few frames alone are no bad sign, a slow path is.
    const good = !this.stalled && f.rttMs !== null && f.rttMs < 150;
    this.chip.dataset.health = this.stalled ? 'bad' : good ? 'good' : 'fair';
    const fps = f.fps === null ? '–' : Math.round(f.fps);
    this.chip.querySelector('.figures').textContent = `${f.rttMs ?? '–'} ms · ${this.stalled ? 0 : fps} fps`;
    if (this.details.hidden) return;
    const rows = [
      ['Path', f.path || 'unknown'],
      ['Picture', f.width ? `${f.width}×${f.height}` : 'unknown'],
      ['Codec', f.codec || 'unknown'],
      ['Bit rate', f.kbps === null ? '–' : `${Math.round(f.kbps)} kbit/s`],
    ];
    this.details.replaceChildren(...rows.map(([name, value]) => {
      const row = document.createElement('div');
      const term = document.createElement('span');
      term.textContent = name;
      const text = document.createElement('span');
      text.textContent = value;
      row.append(term, text);
      return row;
    }));
  }
}
