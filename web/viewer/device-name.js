// The name this phone goes by on the PC ("This PC is in use on …"): the user's own, kept on the
// device, or one that comes from the device itself rather than a bare "Browser".

const DEVICE_KEY = 'kavri-viewer-device';

export function defaultDeviceName() {
  const ua = navigator.userAgent;
  if (/iPhone/.test(ua)) return 'iPhone';
  if (/iPad/.test(ua)) return 'iPad';
  if (/Android/.test(ua)) return /Mobile/.test(ua) ? 'Android phone' : 'Android tablet';
  const browser = /Edg\//.test(ua) ? 'Edge' : /Firefox\//.test(ua) ? 'Firefox' : /Chrom(e|ium)\//.test(ua) ? 'Chrome'
    : /Safari\//.test(ua) ? 'Safari' : 'Browser';
  const system = /Windows/.test(ua) ? 'Windows' : /Mac OS X/.test(ua) ? 'Mac' : /CrOS/.test(ua) ? 'Chromebook'
    : /Linux/.test(ua) ? 'Linux' : '';
  return system ? `${browser} on ${system}` : browser;
}

export function deviceName() {
  try {
    return localStorage.getItem(DEVICE_KEY) || defaultDeviceName();
  } catch {
    return defaultDeviceName();
  }
}

export function storeDeviceName(name) {
  try {
    localStorage.setItem(DEVICE_KEY, name || defaultDeviceName());
  } catch {
    // a private window may refuse storage; the name then stays the default
  }
}
