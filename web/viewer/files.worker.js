// The Files panel's hashing, off the page's main thread: SHA-256 fed piece by piece (WebCrypto only
// hashes a whole buffer, and a phone should not hold a whole large file just to check it). The page
// hands over the file to send, or each arriving piece without a copy; a fetched file's pieces stay
// here until its end, when they leave as one Blob.

const K = new Int32Array([
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5, 0xd807aa98, 0x12835b01,
  0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc,
  0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147,
  0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
  0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116, 0x1e376c08,
  0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208,
  0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
]);

export class Sha256 {
  constructor() {
    this.h = new Int32Array([0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19]);
    this.w = new Int32Array(64);
    this.block = new Uint8Array(64);
    this.filled = 0;
    this.length = 0;
  }

  update(bytes) {
    this.length += bytes.length;
    let i = 0;
    if (this.filled) {
      const take = Math.min(64 - this.filled, bytes.length);
      this.block.set(bytes.subarray(0, take), this.filled);
      this.filled += take;
      i = take;
      if (this.filled < 64) return;
      this.compress(this.block, 0, 64);
      this.filled = 0;
    }
    const whole = i + ((bytes.length - i) & ~63);
    if (whole > i) this.compress(bytes, i, whole);
    if (whole < bytes.length) {
      this.block.set(bytes.subarray(whole), 0);
      this.filled = bytes.length - whole;
    }
  }

  // Every 64-byte block from `from` to `to` in one call, the state in locals: calling once per block
  // and reading the state through `this` made hashing the slowest step of a transfer.
  compress(bytes, from, to) {
    const w = this.w;
    const s = this.h;
    let h0 = s[0];
    let h1 = s[1];
    let h2 = s[2];
    let h3 = s[3];
    let h4 = s[4];
    let h5 = s[5];
    let h6 = s[6];
    let h7 = s[7];
    for (let at = from; at < to; at += 64) {
      for (let t = 0, j = at; t < 16; ++t, j += 4) w[t] = (bytes[j] << 24) | (bytes[j + 1] << 16) | (bytes[j + 2] << 8) | bytes[j + 3];
      for (let t = 16; t < 64; ++t) {
        const x = w[t - 15];
        const y = w[t - 2];
        const s0 = ((x >>> 7) | (x << 25)) ^ ((x >>> 18) | (x << 14)) ^ (x >>> 3);
        const s1 = ((y >>> 17) | (y << 15)) ^ ((y >>> 19) | (y << 13)) ^ (y >>> 10);
        w[t] = (w[t - 16] + s0 + w[t - 7] + s1) | 0;
      }
      // Int32 arithmetic throughout: values above 2^31 would leave the engine's fast path.
      let a = h0;
      let b = h1;
      let c = h2;
      let d = h3;
      let e = h4;
      let f = h5;
      let g = h6;
      let h = h7;
      for (let t = 0; t < 64; ++t) {
        const s1 = ((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7));
        const t1 = (h + s1 + ((e & f) ^ (~e & g)) + K[t] + w[t]) | 0;
        const s0 = ((a >>> 2) | (a << 30)) ^ ((a >>> 13) | (a << 19)) ^ ((a >>> 22) | (a << 10));
        const t2 = (s0 + ((a & b) ^ (a & c) ^ (b & c))) | 0;
        h = g;
        g = f;
        f = e;
        e = (d + t1) | 0;
        d = c;
        c = b;
        b = a;
        a = (t1 + t2) | 0;
      }
      h0 = (h0 + a) | 0;
      h1 = (h1 + b) | 0;
      h2 = (h2 + c) | 0;
      h3 = (h3 + d) | 0;
      h4 = (h4 + e) | 0;
      h5 = (h5 + f) | 0;
      h6 = (h6 + g) | 0;
      h7 = (h7 + h) | 0;
    }
    s[0] = h0;
    s[1] = h1;
    s[2] = h2;
    s[3] = h3;
    s[4] = h4;
    s[5] = h5;
    s[6] = h6;
    s[7] = h7;
  }

  hex() {
    const bits = this.length * 8;
    const tail = new Uint8Array(this.filled < 56 ? 64 - this.filled : 128 - this.filled);
    tail[0] = 0x80;
    const view = new DataView(tail.buffer);
    view.setUint32(tail.length - 8, Math.floor(bits / 2 ** 32));
    view.setUint32(tail.length - 4, bits >>> 0);
    this.update(tail);
    return Array.from(this.h, (word) => (word >>> 0).toString(16).padStart(8, '0')).join('');
  }
}

const PROGRESS_BYTES = 4 << 20;

// id → a fetched file on its way: its digest so far and its pieces.
const incoming = new Map();
// ids of files being read for sending, and those of them whose reading the page called off.
const reading = new Set();
const dropped = new Set();

async function hashFile(id, file) {
  reading.add(id);
  try {
    await readAndHash(id, file);
  } finally {
    reading.delete(id);
    dropped.delete(id);
  }
}

async function readAndHash(id, file) {
  const hash = new Sha256();
  const reader = file.stream().getReader();
  let done = 0;
  let shown = 0;
  for (;;) {
    const next = await reader.read();
    if (next.done) break;
    if (dropped.has(id)) {
      reader.cancel().catch(() => {});
      return;
    }
    hash.update(next.value);
    done += next.value.length;
    if (done - shown >= PROGRESS_BYTES) {
      shown = done;
      self.postMessage({ id, op: 'progress', done });
    }
  }
  self.postMessage({ id, op: 'digest', hex: hash.hex() });
}

function onMessage({ data }) {
  const { id, op } = data;
  switch (op) {
    case 'hash-file':
      hashFile(id, data.file).catch((error) => self.postMessage({ id, op: 'failed', error: String(error?.message ?? error) }));
      break;
    case 'drop':
      if (reading.has(id)) dropped.add(id);
      incoming.delete(id);
      break;
    case 'start':
      incoming.set(id, { hash: new Sha256(), pieces: [] });
      break;
    case 'piece': {
      const transfer = incoming.get(id);
      if (!transfer) break;
      const piece = new Uint8Array(data.buffer, data.offset);
      transfer.hash.update(piece);
      transfer.pieces.push(piece);
      break;
    }
    case 'end': {
      const transfer = incoming.get(id);
      if (!transfer) break;
      incoming.delete(id);
      const hex = transfer.hash.hex();
      const blob = data.keep ? new Blob(transfer.pieces, { type: data.mime }) : null;
      self.postMessage({ id, op: 'ended', hex, blob });
      break;
    }
    default:
      break;
  }
}

if (typeof WorkerGlobalScope !== 'undefined' && self instanceof WorkerGlobalScope) self.addEventListener('message', onMessage);
