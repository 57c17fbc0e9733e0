// The viewer's side of the messaging channel: join, pull, push, leave. Speaks the service's HTTP API
// under <origin>/messaging-platform/api/v1/messaging-service.

import { deriveChannelPassword } from '../shared/channel-password.js';
import { postJson } from './post-json.js';

const SERVICE_PATH = '/messaging-platform/api/v1/messaging-service';

export class ChannelError extends Error {
  constructor(message, status = 0) {
    super(message);
    this.status = status; // 0: no answer
  }
}

export class Channel {
  constructor({ origin = location.origin, apiKey = '' } = {}) {
    this.base = origin + SERVICE_PATH;
    this.apiKey = apiKey;
    this.sessionId = '';
    this.globalOffset = -1;
    this.localOffset = -1;
    this.iceServers = [];
  }

  async call(endpoint, body, { keepalive = false } = {}) {
    const headers = this.apiKey ? { 'X-Api-Key': this.apiKey } : {};
    const { ok, status, answer } = await postJson(`${this.base}/${endpoint}`, body, { headers, keepalive });
    if (!ok || !answer || !('data' in answer)) {
      throw new ChannelError(answer?.error || `${endpoint} failed (${status})`, status);
    }
    return answer.data;
  }

  // Joins the channel under `agentName`; the clear password never leaves this page.
  async join(channelName, channelPassword, agentName) {
    const derived = await deriveChannelPassword(channelName, channelPassword);
    const channel = await this.call('create-channel', { channelName, channelPassword: derived });
    const data = await this.call('connect', {
      agentName,
      agentContext: { agentType: 'WEB-VIEWER', descriptor: 'kavri-host viewer page' },
      channelId: channel.channelId,
      channelName,
      channelPassword: derived,
      enableWebrtcRelay: false,
      apiKeyScope: 'private',
    });
    this.sessionId = data.sessionId;
    this.globalOffset = data.globalOffset ?? -1;
    this.localOffset = data.localOffset ?? -1;
    this.iceServers = Array.isArray(data.iceServers) ? data.iceServers : [];
    return data;
  }

  // One pull: every message for this agent, ordinary ones first, then the ephemeral ones.
  async pull(limit = 100) {
    const data = await this.call('pull', {
      sessionId: this.sessionId,
      receiveConfig: { globalOffset: this.globalOffset, localOffset: this.localOffset, limit, pollSource: 'CACHE' },
    });
    if (typeof data.nextGlobalOffset === 'number') this.globalOffset = data.nextGlobalOffset;
    if (typeof data.nextLocalOffset === 'number') this.localOffset = data.nextLocalOffset;
    return [...(data.messages || []), ...(data.events || []), ...(data.ephemeralEvents || [])];
  }

  async signal(to, object, options = {}) {
    return this.call(
      'push',
      {
        sessionId: this.sessionId,
        type: 'webrtc-signaling',
        to,
        content: JSON.stringify(object),
        encrypted: false,
        ephemeral: true,
      },
      options,
    );
  }

  leave({ keepalive = false } = {}) {
    if (!this.sessionId) return Promise.resolve();
    const sessionId = this.sessionId;
    this.sessionId = '';
    return this.call('disconnect', { sessionId }, { keepalive }).catch(() => {});
  }
}
