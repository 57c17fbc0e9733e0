// The channel password as every agent of a channel sends it: the clear password never leaves the
// device. Must give exactly what the host computes (src/cloud/channel_password.h holds the same
// constants; a unit test compares both). Works in browsers and in node (WebCrypto).

export const CHANNEL_PASSWORD_SALT = 'kavri-channel-salt'; // 18 ASCII characters
export const CHANNEL_PASSWORD_KEY_PREFIX = 'kavri.v1'; // 8 ASCII characters
export const CHANNEL_PASSWORD_ITERATIONS = 100000;

const encoder = new TextEncoder();

function base64UrlWithoutPadding(bytes) {
  let binary = '';
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

function hex(bytes) {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

// PBKDF2-HMAC-SHA-256(name + password) → URL-safe Base64 behind the prefix → HMAC-SHA-256 key over the
// clear password → 64 lower-case hex digits. An empty password stays empty.
export async function deriveChannelPassword(channelName, channelPassword) {
  if (!channelPassword) return '';
  const subtle = globalThis.crypto.subtle;
  const secret = await subtle.importKey('raw', encoder.encode(channelName + channelPassword), 'PBKDF2', false, [
    'deriveBits',
  ]);
  const stretched = new Uint8Array(
    await subtle.deriveBits(
      { name: 'PBKDF2', hash: 'SHA-256', salt: encoder.encode(CHANNEL_PASSWORD_SALT), iterations: CHANNEL_PASSWORD_ITERATIONS },
      secret,
      256,
    ),
  );
  const macKey = await subtle.importKey(
    'raw',
    encoder.encode(CHANNEL_PASSWORD_KEY_PREFIX + base64UrlWithoutPadding(stretched)),
    { name: 'HMAC', hash: 'SHA-256' },
    false,
    ['sign'],
  );
  return hex(new Uint8Array(await subtle.sign('HMAC', macKey, encoder.encode(channelPassword))));
}
