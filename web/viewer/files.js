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

// The hashing worker, one for the panel: requests carry a transfer id, answers come back under it.
class Hasher {
  constructor() {
    this.worker = new Worker(new URL('./files.worker.js', import.meta.url), { type: 'module' });
    this.waiting = new Map(); // id → { resolve, reject, progress }
    this.worker.addEventListener('message', ({ data }) => {
      const waiter = this.waiting.get(data.id);
      if (!waiter) return;
      if (data.op === 'progress') {
        waiter.progress?.(data.done);
        return;
      }
      this.waiting.delete(data.id);
      if (data.op === 'failed') waiter.reject(new Error(data.error));
      else waiter.resolve(data);
    });
  }

  request(id, message, transfer = [], progress = null) {
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve, reject, progress });
      this.worker.postMessage({ id, ...message }, transfer);
    });
  }

  // The digest of a file on the phone, read in the worker; `progress` gets the bytes hashed so far.
  async hashFile(id, file, progress) {
    return (await this.request(id, { op: 'hash-file', file }, [], progress)).hex;
  }

  start(id) {
    this.worker.postMessage({ id, op: 'start' });
  }

  // The piece behind the first `offset` bytes of `buffer`, which moves to the worker without a copy.
  piece(id, buffer, offset) {
    this.worker.postMessage({ id, op: 'piece', buffer, offset }, [buffer]);
  }

  // The digest of what arrived and, with `keep`, the file as one Blob.
  end(id, mime, keep) {
    return this.request(id, { op: 'end', mime, keep });
  }

  drop(id) {
    const waiter = this.waiting.get(id);
    this.waiting.delete(id);
    this.worker.postMessage({ id, op: 'drop' });
    waiter?.reject(new Error('cancelled'));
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
    this.hasher = new Hasher();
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
      this.hasher.drop(id);
    });
    try {
      row.progress(0, file.size, 'Checking');
      transfer.digest = await this.hasher.hashFile(id, file, (done) => row.progress(done, file.size, 'Checking'));
      if (transfer.cancelled) throw new Error('cancelled');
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
      received: 0, row, shownAt: 0, startedAt: performance.now(),
    });
    this.hasher.start(id);
    row.progress(0, size, 'Received');
  }

  onBinary(data) {
    if (data.byteLength < 8) return;
    const id = new TextDecoder().decode(new Uint8Array(data, 0, 8));
    const transfer = this.incoming.get(id);
    if (!transfer) return;
    transfer.received += data.byteLength - 8;
    this.hasher.piece(id, data, 8);
    const now = performance.now();
    if (now - transfer.shownAt > 200) {
      transfer.shownAt = now;
      transfer.row.progress(transfer.received, transfer.size, 'Received');
    }
  }

  async onEnd(message) {
    const transfer = this.incoming.get(message.id);
    if (!transfer) return;
    this.incoming.delete(message.id);
    const whole = transfer.received === transfer.size;
    let ended;
    try {
      ended = await this.hasher.end(transfer.id, transfer.mime, whole);
    } catch {
      return; // the channel closed meanwhile
    }
    let reason = null;
    if (!whole) reason = 'incomplete';
    else if (ended.hex !== transfer.sha256) reason = 'corrupt';
    this.send({ __mpFile: true, phase: 'done', id: transfer.id, ok: reason === null, reason });
    const { row } = transfer;
    if (reason) {
      row.say(REASONS[reason], 'failed');
      this.finish(transfer.id, { direction: 'down', name: transfer.name, ok: false, reason });
      return;
    }
    row.bar.value = 1;
    row.say(`Checked: ${sizeText(transfer.size)}, digest matches.`, 'done');
    const url = URL.createObjectURL(ended.blob);
    this.finish(transfer.id, { direction: 'down', name: transfer.name, ok: true, reason: null, digest: transfer.sha256, url, ms: performance.now() - transfer.startedAt });
    // The phone's own save dialog; the link stays for a phone that wants a tap first.
    row.link('Save', url, transfer.name).click();
  }

  // The channel closed: nothing under way can finish.
  onClosed() {
    for (const transfer of this.incoming.values()) {
      this.hasher.drop(transfer.id);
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
