// The app shell for an installed viewer: its own files come from the network when it answers (so a
// new version shows at once) and from the cache when it does not. Nothing else passes through here:
// the account and channel calls, the media and the PC's pictures always go to the network.

const CACHE = 'kavri-viewer-shell-3';
// Every file the page loads: one missing here leaves an offline page without a module it imports.
const SHELL = [
  './', 'index.html', 'viewer.css', 'files.css', 'actions.css', 'viewer.js', 'account.js', 'actions.js',
  'channel.js', 'clipboard.js', 'cursor.js', 'device-name.js', 'feedback.js', 'files.js', 'files.worker.js', 'keyboard.js',
  'layout.js', 'pan-cues.js', 'pc-list.js', 'picture-choices.js', 'picture.js', 'pointer.js', 'post-json.js',
  'requests.js', 'session.js', 'sound.js', 'sources.js', 'stats.js', 'status.js', 'trackpad.js', 'zoom.js',
  'manifest.webmanifest', 'icon-192.png', 'icon-512.png', '../shared/channel-password.js',
];

self.addEventListener('install', (event) => {
  // A file missing from the server must not keep the worker from installing: cache what there is.
  event.waitUntil(caches.open(CACHE).then((cache) => Promise.all(SHELL.map((file) => cache.add(file).catch(() => {})))));
  self.skipWaiting();
});

self.addEventListener('activate', (event) => {
  event.waitUntil(
    caches.keys().then((names) => Promise.all(names.filter((name) => name !== CACHE).map((name) => caches.delete(name))))
      .then(() => self.clients.claim()),
  );
});

const shellUrls = new Set(SHELL.map((file) => new URL(file, self.registration.scope).href));

self.addEventListener('fetch', (event) => {
  const request = event.request;
  const url = new URL(request.url);
  url.hash = '';
  if (request.method !== 'GET' || !shellUrls.has(url.href.split('?')[0])) return;
  event.respondWith(
    fetch(request)
      .then((response) => {
        if (response.ok) {
          const copy = response.clone();
          caches.open(CACHE).then((cache) => cache.put(request, copy)).catch(() => {});
        }
        return response;
      })
      .catch(() => caches.match(request, { ignoreSearch: true }).then((cached) => cached || Response.error())),
  );
});
