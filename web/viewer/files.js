// Files between the phone and the PC: files picked on the phone go to the PC's downloads folder with
// a progress bar each, the PC's folders can be browsed and a file fetched, and a file only counts as
// arrived when its SHA-256 digest matches the one announced before it.

const PIECE_BYTES = 65528 - 8; // with the 8-byte id each message stays under 64 KiB
const READ_BYTES = 1 << 20;
const MAX_BUFFERED = 4 << 20;
const LOW_BUFFERED = 1 << 20;
const ID_ALPHABET = 'abcdefghijklmnopqrstuvwxyz0123456789';

const REASONS = {
  view_only: 'Control is off on the PC.',
  too_large: 'Too big for the PC (over 1 GB).',
  no_space: 'Not enough room on the PC.',
  cannot_write: 'The PC could not save it.',
  incomplete: 'It did not arrive whole.',
  corrupt: 'It arrived damaged.',
  cancelled: 'Cancelled.',
};

// SHA-256 fed piece by piece: WebCrypto only hashes a whole buffer, and a phone should not hold a
// whole large file in memory just to check it.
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
      this.compress(this.block, 0);
      this.filled = 0;
    }
    for (; i + 64 <= bytes.length; i += 64) this.compress(bytes, i);
    if (i < bytes.length) {
      this.block.set(bytes.subarray(i), 0);
      this.filled = bytes.length - i;
    }
  }

  compress(bytes, at) {
    const w = this.w;
    for (let t = 0; t < 16; ++t) {
      const j = at + t * 4;
      w[t] = (bytes[j] << 24) | (bytes[j + 1] << 16) | (bytes[j + 2] << 8) | bytes[j + 3];
    }
    for (let t = 16; t < 64; ++t) {
      const a = w[t - 15];
      const b = w[t - 2];
      const s0 = ((a >>> 7) | (a << 25)) ^ ((a >>> 18) | (a << 14)) ^ (a >>> 3);
      const s1 = ((b >>> 17) | (b << 15)) ^ ((b >>> 19) | (b << 13)) ^ (b >>> 10);
      w[t] = (w[t - 16] + s0 + w[t - 7] + s1) | 0;
    }
    // Int32 arithmetic throughout: values above 2^31 in a Uint32Array would leave the fast path.
    const s = this.h;
    let a = s[0];
    let b = s[1];
    let c = s[2];
    let d = s[3];
    let e = s[4];
    let f = s[5];
    let g = s[6];
    let h = s[7];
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
    s[0] = (s[0] + a) | 0;
    s[1] = (s[1] + b) | 0;
    s[2] = (s[2] + c) | 0;
    s[3] = (s[3] + d) | 0;
    s[4] = (s[4] + e) | 0;
    s[5] = (s[5] + f) | 0;
    s[6] = (s[6] + g) | 0;
    s[7] = (s[7] + h) | 0;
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

function transferId() {
  const random = crypto.getRandomValues(new Uint8Array(8));
  return Array.from(random, (value) => ID_ALPHABET[value % 36]).join('');
}

function sizeText(bytes) {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(0)} KB`;
  if (bytes < 1024 ** 3) return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
  return `${(bytes / 1024 ** 3).toFixed(2)} GB`;
}

// One file's line: its name, a progress bar, the speed and time left, and its buttons.
class TransferRow {
  constructor(list, name) {
    this.item = document.createElement('li');
    this.item.className = 'transfer';
    const title = document.createElement('span');
    title.className = 'name';
    title.textContent = name;
    this.bar = document.createElement('progress');
    this.bar.max = 1;
    this.bar.value = 0;
    this.detail = document.createElement('span');
    this.detail.className = 'detail';
    this.buttons = document.createElement('span');
    this.buttons.className = 'buttons';
    this.item.append(title, this.bar, this.detail, this.buttons);
    list.prepend(this.item);
    this.startedAt = performance.now();
  }

  say(words, state = '') {
    this.detail.textContent = words;
    if (state) this.item.dataset.state = state;
  }

  progress(done, total, verb) {
    this.bar.value = total ? done / total : 1;
    const seconds = (performance.now() - this.startedAt) / 1000;
    const speed = seconds > 0 ? done / seconds : 0;
    const left = speed > 0 ? Math.ceil((total - done) / speed) : 0;
    this.say(`${verb} ${sizeText(done)} of ${sizeText(total)} · ${sizeText(Math.round(speed))}/s · ${left} s left`);
  }

  button(label, onClick) {
    const button = document.createElement('button');
    button.type = 'button';
    button.textContent = label;
    button.addEventListener('click', onClick);
    this.buttons.append(button);
    return button;
  }

  link(label, url, fileName) {
    const link = document.createElement('a');
    link.href = url;
    link.download = fileName;
    link.textContent = label;
    this.buttons.append(link);
    return link;
  }

  clearButtons() {
    this.buttons.replaceChildren();
  }
}

export class FilesPanel {
  // `channel` gives the current control data channel (or nothing); `send` sends one JSON message.
  constructor({ panel, toggle, picker, transfers, folderTitle, upButton, folderList, hint, send, channel }) {
    Object.assign(this, { panel, toggle, transfers, folderTitle, upButton, folderList, hint, send, channel });
    this.outgoing = new Map(); // id → the phone's file on its way to the PC
    this.incoming = new Map(); // id → a PC file on its way here
    this.results = []; // every finished transfer, newest last, for whoever watches the page
    this.saving = new Map(); // id → the row of a file the PC took, until it names where it saved it
    this.parent = null;
    toggle.addEventListener('click', () => this.open(panel.hidden));
    picker.addEventListener('change', () => {
      for (const file of picker.files) this.upload(file);
      picker.value = '';
    });
    upButton.addEventListener('click', () => this.browse(this.parent ?? ''));
  }

  open(show) {
    this.panel.hidden = !show;
    this.toggle.setAttribute('aria-pressed', String(show));
    if (show) this.browse('');
  }

  say(words) {
    this.hint.textContent = words;
  }

  browse(path) {
    this.say(this.send({ t: 'files-ls', path }) ? 'Asking the PC…' : 'Not connected.');
  }

  // True when the message was about files.
  onMessage(message) {
    if (message?.__mpFile) {
      if (message.phase === 'done') this.onDone(message);
      else if (message.phase === 'start') this.onStart(message);
      else if (message.phase === 'end') this.onEnd(message);
      return true;
    }
    switch (message?.t) {
      case 'files-ls':
        this.showFolder(message);
        return true;
      case 'files-get':
        this.say(message.ok ? `Fetching ${message.name}…` : String(message.error ?? 'The PC could not send it.'));
        return true;
      case 'file-saved':
        this.onSaved(message);
        return true;
      default:
        return false;
    }
  }

  showFolder(reply) {
    if (!reply.ok) {
      this.say(String(reply.error ?? 'That folder cannot be opened.'));
      return;
    }
    this.say(reply.more ? `${reply.more} more not shown.` : '');
    this.folderTitle.textContent = String(reply.title ?? '');
    this.parent = reply.parent;
    this.upButton.hidden = reply.parent === null || reply.parent === undefined;
    this.folderList.replaceChildren(
      ...(reply.entries ?? []).map((entry) => {
        const item = document.createElement('li');
        const button = document.createElement('button');
        button.type = 'button';
        button.className = entry.dir ? 'folder' : 'file';
        button.dataset.path = String(entry.path);
        const name = document.createElement('span');
        name.className = 'name';
        name.textContent = String(entry.name);
        button.append(name);
        if (!entry.dir && typeof entry.size === 'number') {
          const size = document.createElement('span');
          size.className = 'detail';
          size.textContent = sizeText(entry.size);
          button.append(size);
        }
        button.addEventListener('click', () => {
          if (entry.dir) this.browse(String(entry.path));
          else this.say(this.send({ t: 'files-get', path: String(entry.path) }) ? `Asking for ${entry.name}…` : 'Not connected.');
        });
        item.append(button);
        return item;
      }),
    );
  }

  finish(id, record) {
    this.results.push({ id, ...record });
  }

  // The phone's file to the PC: hashed first (the digest goes ahead of the data), then sent in pieces
  // while the channel's buffer has room.
  async upload(file) {
    const row = new TransferRow(this.transfers, file.name);
    const id = transferId();
    const transfer = { id, name: file.name, row, cancelled: false, answered: false };
    this.outgoing.set(id, transfer);
    const cancel = row.button('Cancel', () => {
      transfer.cancelled = true;
      cancel.disabled = true;
    });
    try {
      const hash = new Sha256();
      const reader = file.stream().getReader();
      let hashed = 0;
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        if (transfer.cancelled) throw new Error('cancelled');
        hash.update(value);
        hashed += value.length;
        row.progress(hashed, file.size, 'Checking');
      }
      transfer.digest = hash.hex();
      const channel = this.channel();
      if (!channel || channel.readyState !== 'open') throw new Error('not connected');
      this.send({ __mpFile: true, phase: 'start', id, name: file.name, size: file.size, sha256: transfer.digest, mime: file.type || 'application/octet-stream' });
      row.startedAt = performance.now();
      transfer.sentAt = row.startedAt;
      const idBytes = new TextEncoder().encode(id);
      for (let offset = 0; offset < file.size && !transfer.cancelled && !transfer.answered;) {
        const block = new Uint8Array(await file.slice(offset, offset + READ_BYTES).arrayBuffer());
        for (let at = 0; at < block.length && !transfer.cancelled && !transfer.answered; at += PIECE_BYTES) {
          await this.room(channel);
          const piece = block.subarray(at, at + PIECE_BYTES);
          const message = new Uint8Array(8 + piece.length);
          message.set(idBytes);
          message.set(piece, 8);
          channel.send(message);
          offset += piece.length;
        }
        row.progress(offset, file.size, 'Sent');
      }
      // After a cancel the PC is told the end too: it then drops what it has.
      this.send({ __mpFile: true, phase: 'end', id });
      if (transfer.cancelled) throw new Error('cancelled');
      if (!transfer.answered) row.say('Checking on the PC…');
    } catch (error) {
      this.outgoing.delete(id);
      row.clearButtons();
      const reason = error.message === 'cancelled' ? 'cancelled' : 'not_connected';
      row.say(REASONS[reason] ?? 'Not connected.', 'failed');
      this.finish(id, { direction: 'up', name: file.name, ok: false, reason });
    }
  }

  // Waits while the channel holds more than it should: the PC's video shares the connection.
  room(channel) {
    if (channel.readyState !== 'open') return Promise.reject(new Error('not connected'));
    if (channel.bufferedAmount <= MAX_BUFFERED) return Promise.resolve();
    channel.bufferedAmountLowThreshold = LOW_BUFFERED;
    return new Promise((resolve, reject) => {
      const done = () => {
        channel.removeEventListener('bufferedamountlow', low);
        channel.removeEventListener('close', closed);
      };
      const low = () => {
        done();
        resolve();
      };
      const closed = () => {
        done();
        reject(new Error('not connected'));
      };
      channel.addEventListener('bufferedamountlow', low);
      channel.addEventListener('close', closed);
    });
  }

  onDone(message) {
    const transfer = this.outgoing.get(message.id);
    if (!transfer) return;
    transfer.answered = true;
    this.outgoing.delete(message.id);
    transfer.row.clearButtons();
    if (message.ok) {
      transfer.row.bar.value = 1;
      transfer.row.say('Saved on the PC.', 'done');
      // "file-saved" follows with the name the PC gave it.
      this.finish(message.id, { direction: 'up', name: transfer.name, ok: true, reason: null, digest: transfer.digest, ms: performance.now() - transfer.sentAt });
      this.saving.set(message.id, transfer.row);
    } else {
      const reason = String(message.reason ?? '');
      transfer.row.say(REASONS[reason] ?? `The PC refused it (${reason}).`, 'failed');
      this.finish(message.id, { direction: 'up', name: transfer.name, ok: false, reason });
    }
  }

  onSaved(message) {
    const record = this.results.find((r) => r.id === message.id && r.direction === 'up');
    if (record) Object.assign(record, { savedAs: message.name, folder: message.folder });
    const row = this.saving.get(message.id);
    if (!row) return;
    this.saving.delete(message.id);
    row.say(`Saved on the PC as ${message.name} in ${message.folder}.`, 'done');
    row.button('Show on the PC', () => this.send({ t: 'file-show', name: String(message.name) }));
  }

  // A PC file on its way here: kept in pieces and hashed as they come.
  onStart(message) {
    const id = String(message.id ?? '');
    if (id.length !== 8) return;
    const size = Number(message.size);
    const row = new TransferRow(this.transfers, String(message.name ?? 'file'));
    this.incoming.set(id, {
      id, name: String(message.name ?? 'file'), size, sha256: String(message.sha256 ?? ''), mime: String(message.mime ?? 'application/octet-stream'),
      pieces: [], received: 0, hash: new Sha256(), row, shownAt: 0, startedAt: performance.now(),
    });
    row.progress(0, size, 'Received');
  }

  onBinary(data) {
    if (data.byteLength < 8) return;
    const id = new TextDecoder().decode(new Uint8Array(data, 0, 8));
    const transfer = this.incoming.get(id);
    if (!transfer) return;
    const piece = new Uint8Array(data, 8);
    transfer.hash.update(piece);
    transfer.pieces.push(piece);
    transfer.received += piece.length;
    const now = performance.now();
    if (now - transfer.shownAt > 200) {
      transfer.shownAt = now;
      transfer.row.progress(transfer.received, transfer.size, 'Received');
    }
  }

  onEnd(message) {
    const transfer = this.incoming.get(message.id);
    if (!transfer) return;
    this.incoming.delete(message.id);
    let reason = null;
    if (transfer.received !== transfer.size) reason = 'incomplete';
    else if (transfer.hash.hex() !== transfer.sha256) reason = 'corrupt';
    this.send({ __mpFile: true, phase: 'done', id: transfer.id, ok: reason === null, reason });
    const { row } = transfer;
    if (reason) {
      transfer.pieces = [];
      row.say(REASONS[reason], 'failed');
      this.finish(transfer.id, { direction: 'down', name: transfer.name, ok: false, reason });
      return;
    }
    row.bar.value = 1;
    row.say(`Checked: ${sizeText(transfer.size)}, digest matches.`, 'done');
    const url = URL.createObjectURL(new Blob(transfer.pieces, { type: transfer.mime }));
    transfer.pieces = [];
    this.finish(transfer.id, { direction: 'down', name: transfer.name, ok: true, reason: null, digest: transfer.sha256, url, ms: performance.now() - transfer.startedAt });
    // The phone's own save dialog; the link stays for a phone that wants a tap first.
    row.link('Save', url, transfer.name).click();
  }

  // The channel closed: nothing under way can finish.
  onClosed() {
    for (const transfer of this.incoming.values()) {
      transfer.row.say('The connection closed.', 'failed');
      this.finish(transfer.id, { direction: 'down', name: transfer.name, ok: false, reason: 'closed' });
    }
    this.incoming.clear();
    for (const transfer of this.outgoing.values()) {
      // A file fully sent waits for an answer that cannot come now; one still sending fails on its own.
      if (transfer.answered) continue;
      transfer.answered = true;
      transfer.cancelled = true;
    }
  }
}
