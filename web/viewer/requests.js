// Requests to the PC that expect an answer: each one waits at most 5 s for a message of its answer
// type, after which the asker hears of it, so that no panel says "Asking the PC…" for ever.

export const ANSWER_MS = 5000;
export const NO_ANSWER = 'The PC did not answer.';

export class Requests {
  constructor(send) {
    this.sendRaw = send;
    this.waiting = new Map(); // answer type → {timer, late}
  }

  // Sends `message` and calls `late()` unless a message of type `answer` arrives within 5 s; false
  // when the message could not go out at all.
  send(message, answer, late) {
    let sent = false;
    try {
      sent = this.sendRaw(message);
    } catch {
      // a channel that is closing refuses: the same as not connected
    }
    if (!sent) return false;
    this.settle(answer);
    const timer = setTimeout(() => {
      this.waiting.delete(answer);
      late();
    }, ANSWER_MS);
    this.waiting.set(answer, { timer });
    return true;
  }

  settle(answer) {
    const entry = this.waiting.get(answer);
    if (!entry) return;
    clearTimeout(entry.timer);
    this.waiting.delete(answer);
  }

  // Every message from the PC passes here; one of a type awaited answers its request.
  onMessage(message) {
    if (typeof message?.t === 'string') this.settle(message.t);
  }

  // The PC was left or its connection replaced: nothing asked before will be answered.
  clear() {
    for (const { timer } of this.waiting.values()) clearTimeout(timer);
    this.waiting.clear();
  }
}
