// The viewer's peer session: says hello to the PC, answers its offer, trickles candidates, shows the
// media and opens the "control" channel. Events go to `onEvent(kind, detail)`.

const RELOAD_KEY = 'kavri-viewer-last';

export function randomAgentName() {
  const bytes = crypto.getRandomValues(new Uint8Array(6));
  return 'viewer-' + Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

// The PC's host is not on the channel (its PC is off, or Kavri Host is not running): the service
// answers a push to it with 404 too, but joining again would not help.
const hostAbsent = (error) => error.status === 404 && /^no agent named/.test(error.message);

// The service no longer knows this page's channel session: only a new join helps.
const channelSessionGone = (error) => (error.status === 404 && !hostAbsent(error)) || error.status === 401;

export class ViewerSession {
  // `ticket` gives the admission ticket for each hello (a PC that has not let this page in yet needs
  // a fresh one every time: a ticket is good for one check only).
  // `agentName` is this page's name on the channel; the PC admits a ticket only for the name it was asked for.
  constructor({ channel, hostAgent = 'kavri-host', agentName = randomAgentName(), device = '', ticket = async () => '', visitKey = RELOAD_KEY, video, onEvent = () => {}, onBinary = () => {} }) {
    this.channel = channel;
    this.hostAgent = hostAgent;
    this.device = device;
    this.ticket = ticket;
    this.visitKey = visitKey;
    this.video = video;
    this.onEvent = onEvent;
    this.onBinary = onBinary;
    this.agentName = agentName;
    this.streamSessionId = '';
    this.pc = null;
    this.control = null;
    this.remoteCandidates = [];
    this.running = false;
    this.stream = new MediaStream();
    this.binaryBytes = 0;
  }

  // What this device's next page for the PC should say in its hello: the agent name it had and the
  // stream it held. Kept on the device, not in the tab, so that a new tab or the reopened app takes
  // over this device's own earlier session instead of being told the PC is in use.
  lastVisit() {
    try {
      return JSON.parse(localStorage.getItem(this.visitKey) || '{}');
    } catch {
      return {};
    }
  }

  remember() {
    try {
      localStorage.setItem(this.visitKey, JSON.stringify({ was: this.agentName, have: this.streamSessionId }));
    } catch {
      // a private window may refuse storage: the next page then asks before taking over
    }
  }

  async start(channelName, channelPassword) {
    const last = this.lastVisit();
    this.channelName = channelName;
    this.channelPassword = channelPassword;
    await this.channel.join(channelName, channelPassword, this.agentName);
    this.streamSessionId = last.have || '';
    this.remember();
    this.running = true;
    this.pullLoop();
    await this.hello({ take: false, was: last.was, have: last.have });
  }

  async hello({ take = false, was, have } = {}) {
    const hello = { type: 'kavri-host-hello', device: this.device, have: have || '', take };
    if (was) hello.was = was;
    const ticket = await this.ticket();
    if (ticket) hello.ticket = ticket;
    this.onEvent('hello', { ...hello, ticket: ticket ? '…' : '' });
    try {
      await this.channel.signal(this.hostAgent, hello);
    } catch (error) {
      if (hostAbsent(error)) {
        this.onEvent('absent', '');
        return;
      }
      // The channel session is gone (the service restarted, the phone slept): join again and greet.
      if (!this.running || !channelSessionGone(error)) throw error;
      await this.joinAgain();
      await this.channel.signal(this.hostAgent, hello);
    }
  }

  async joinAgain() {
    await this.channel.join(this.channelName, this.channelPassword, this.agentName);
    this.onEvent('rejoined', '');
  }

  async rejoin() {
    try {
      await this.joinAgain();
      if (!this.running) return;
      await this.hello({ have: this.streamSessionId });
    } catch (error) {
      this.onEvent('channel-error', String(error.message || error));
    }
  }

  takeOver() {
    return this.hello({ take: true, have: this.streamSessionId });
  }

  // Pulls the host's signals. A channel session that is gone (the phone slept past its time-out, the
  // service restarted) or that keeps failing is joined again, and the PC greeted again, so that the
  // page still hears the PC when the peer connection needs signalling.
  async pullLoop() {
    let failures = 0;
    while (this.running) {
      let messages = [];
      try {
        messages = await this.channel.pull();
      } catch (error) {
        ++failures;
        this.onEvent('channel-error', String(error.message || error));
        if (channelSessionGone(error) || failures % 5 === 0) await this.rejoin();
        await new Promise((resolve) => setTimeout(resolve, Math.min(5000, 500 * failures)));
        continue;
      }
      if (failures) this.onEvent('channel-back', '');
      failures = 0;
      for (const message of messages) {
        if (message.type !== 'webrtc-signaling' && message.type !== 'CHAT_WEBRTC_SIGNAL') continue;
        if (message.from !== this.hostAgent) continue;
        let signal;
        try {
          signal = JSON.parse(message.content);
        } catch {
          continue;
        }
        try {
          await this.onSignal(signal);
        } catch (error) {
          this.onEvent('error', String(error.message || error));
        }
      }
      await new Promise((resolve) => setTimeout(resolve, messages.length ? 0 : 40));
    }
  }

  async onSignal(signal) {
    switch (signal?.type) {
      case 'offer':
        return this.onOffer(signal);
      case 'ice-candidate':
        if (signal.streamSessionId !== this.streamSessionId || !signal.candidate?.candidate) return;
        if (this.pc?.remoteDescription) {
          await this.pc.addIceCandidate({ candidate: signal.candidate.candidate, sdpMid: signal.candidate.sdpMid, sdpMLineIndex: 0 });
        } else {
          this.remoteCandidates.push(signal.candidate);
        }
        return;
      case 'kavri-host-taken':
        this.onEvent('taken', signal.by || '');
        return;
      case 'kavri-host-refused':
        this.onEvent('refused', '');
        return;
      default:
        return;
    }
  }

  async onOffer(signal) {
    this.closePeer();
    this.streamSessionId = signal.streamSessionId || '';
    this.remember();
    const pc = new RTCPeerConnection({ iceServers: this.channel.iceServers, bundlePolicy: 'max-bundle' });
    this.pc = pc;
    this.stream = new MediaStream();
    pc.onicecandidate = (event) => {
      if (!event.candidate || !event.candidate.candidate || pc !== this.pc) return;
      this.channel
        .signal(this.hostAgent, {
          type: 'ice-candidate',
          streamSessionId: this.streamSessionId,
          candidate: { candidate: event.candidate.candidate, sdpMid: event.candidate.sdpMid, sdpMLineIndex: event.candidate.sdpMLineIndex },
        })
        .catch(() => {});
    };
    pc.onconnectionstatechange = () => {
      if (pc === this.pc) this.onEvent('state', pc.connectionState);
    };
    pc.ontrack = (event) => {
      this.stream.addTrack(event.track);
      if (this.video.srcObject !== this.stream) this.video.srcObject = this.stream;
      if (event.track.kind === 'audio') this.video.muted = false;
      // Browsers may refuse sound without a tap: then play muted and let the page offer the sound.
      this.video.play().catch(() => {
        this.video.muted = true;
        this.video.play().catch(() => {});
        this.onEvent('sound-blocked', '');
      });
      this.onEvent('track', event.track.kind);
    };
    pc.ondatachannel = (event) => {
      if (event.channel.label !== 'control') return;
      const channel = event.channel;
      channel.binaryType = 'arraybuffer';
      this.control = channel;
      channel.onopen = () => this.onEvent('control-open', '');
      channel.onclose = () => this.onEvent('control-closed', '');
      channel.onmessage = (message) => {
        if (typeof message.data === 'string') {
          let parsed = null;
          try {
            parsed = JSON.parse(message.data);
          } catch {
            return;
          }
          this.onEvent('control', parsed);
        } else {
          this.binaryBytes += message.data.byteLength;
          this.onBinary(message.data);
        }
      };
      if (channel.readyState === 'open') this.onEvent('control-open', '');
    };
    await pc.setRemoteDescription({ type: 'offer', sdp: signal.sdp });
    const answer = await pc.createAnswer();
    await pc.setLocalDescription(answer);
    await this.channel.signal(this.hostAgent, { type: 'answer', sdp: pc.localDescription.sdp, streamSessionId: this.streamSessionId });
    for (const candidate of this.remoteCandidates.splice(0)) {
      await pc.addIceCandidate({ candidate: candidate.candidate, sdpMid: candidate.sdpMid, sdpMLineIndex: 0 }).catch(() => {});
    }
  }

  send(message) {
    if (this.control?.readyState !== 'open') return false;
    this.control.send(typeof message === 'string' ? message : JSON.stringify(message));
    return true;
  }

  closePeer() {
    if (this.control) this.control.onmessage = null;
    this.control = null;
    if (this.pc) this.pc.close();
    this.pc = null;
    this.remoteCandidates = [];
  }

  // Leaves the PC for good (the user picked another or signed out): the goodbye first, then the
  // channel.
  async leave(reason = 'left') {
    if (!this.running) return;
    this.running = false;
    if (this.streamSessionId) {
      await this.channel.signal(this.hostAgent, { type: 'bye', streamSessionId: this.streamSessionId, reason }).catch(() => {});
    }
    this.closePeer();
    await this.channel.leave();
  }

  // Says goodbye to the PC; keepalive lets the request finish while the page goes away. The channel
  // session is left to expire: a disconnect sent alongside could overtake the goodbye.
  bye(reason = 'page closed') {
    if (!this.running) return;
    this.running = false;
    if (this.streamSessionId) {
      this.channel.signal(this.hostAgent, { type: 'bye', streamSessionId: this.streamSessionId, reason }, { keepalive: true }).catch(() => {});
    }
    this.closePeer();
  }
}
