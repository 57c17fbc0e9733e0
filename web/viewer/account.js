// The viewer's side of the account service: sign in, the user's PCs, and for one PC its channel and a
// fresh admission ticket. Speaks the service's HTTP API under
// <origin>/messaging-platform/kavri-api/api.

import { postJson } from './post-json.js';

const ACCOUNT_PATH = '/messaging-platform/kavri-api/api';
const TOKEN_KEY = 'kavri-viewer-token';

export class AccountError extends Error {
  constructor(message, status) {
    super(message);
    this.status = status;
  }
}

// The session token lives in sessionStorage: a reload or a link opened in the same tab keeps the
// sign-in, but it ends with the tab, so a borrowed or shared phone does not stay signed in to PCs
// that the token can open.
export const tokenStore = {
  get() {
    try {
      return sessionStorage.getItem(TOKEN_KEY) || '';
    } catch {
      return '';
    }
  },
  set(token) {
    sessionStorage.setItem(TOKEN_KEY, token);
  },
  clear() {
    sessionStorage.removeItem(TOKEN_KEY);
  },
};

export class AccountApi {
  constructor({ origin = location.origin, token = '' } = {}) {
    this.base = origin + ACCOUNT_PATH;
    this.token = token;
  }

  async call(path, body = {}) {
    const headers = this.token ? { Authorization: `Bearer ${this.token}` } : {};
    let reply;
    try {
      reply = await postJson(this.base + path, body, { headers, cache: 'no-store' });
    } catch {
      throw new AccountError('Could not reach Kavri. Check the connection.', 0);
    }
    const { ok, status, answer } = reply;
    if (!ok || !answer) {
      const text = typeof answer?.error === 'string' && answer.error ? answer.error : `Kavri said no (${status}).`;
      throw new AccountError(text, status);
    }
    return answer;
  }

  async signIn(email, password) {
    const answer = await this.call('/auth/login', { email, password });
    if (typeof answer.token !== 'string' || !answer.token) throw new AccountError('Kavri did not return a session.', 200);
    this.token = answer.token;
    return { token: answer.token, user: answer.user || {} };
  }

  // Ends the session on the server too; a failure there does not keep anyone signed in here.
  async signOut() {
    if (!this.token) return;
    try {
      await this.call('/auth/logout');
    } catch {
      // the token is dropped on this side either way
    }
    this.token = '';
  }

  // {user: {displayName, email}, devices: [{id, name, platform, lastHeartbeatMs, online}]}
  async devices() {
    const answer = await this.call('/viewer/devices');
    return { user: answer.user || {}, devices: Array.isArray(answer.devices) ? answer.devices : [] };
  }

  // {deviceId, name, channel, password, apiKey, ticket, ticketExpiresInSeconds, online, lastHeartbeatMs};
  // the ticket admits only the channel agent named `agentName`.
  async connect(deviceId, agentName) {
    const answer = await this.call(`/viewer/devices/${encodeURIComponent(deviceId)}/connect`, agentName ? { agentName } : {});
    if (typeof answer.channel !== 'string' || !answer.channel) throw new AccountError('Kavri sent no channel.', 200);
    return answer;
  }
}

// How long ago a PC's last heartbeat was: "just now", "5 min ago", …; empty when it never came.
export function lastSeenText(lastHeartbeatMs, now = Date.now()) {
  if (typeof lastHeartbeatMs !== 'number') return '';
  const minutes = Math.max(0, Math.round((now - lastHeartbeatMs) / 60000));
  if (minutes < 1) return 'just now';
  if (minutes < 60) return `${minutes} min ago`;
  const hours = Math.round(minutes / 60);
  if (hours < 48) return `${hours} h ago`;
  return `${Math.round(hours / 24)} days ago`;
}

// "Online", "Offline · seen 5 min ago", …: how a PC's last heartbeat reads in the list.
export function presenceText(device, now = Date.now()) {
  if (device.online) return 'Online';
  const seen = lastSeenText(device.lastHeartbeatMs, now);
  return seen ? `Offline · seen ${seen}` : 'Offline · never connected';
}

// What opening a PC that is not online says at once, instead of waiting for an answer.
export function offlineText(name, lastHeartbeatMs, now = Date.now()) {
  const seen = lastSeenText(lastHeartbeatMs, now);
  return `${name || 'This PC'} is offline (${seen ? `last seen ${seen}` : 'never connected'}). Start Kavri Host on it.`;
}
