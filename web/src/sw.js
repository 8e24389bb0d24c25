// Service worker of the hosted messenger: network first, the cache only stands in when offline.
'use strict';

/** The one cache this worker uses; a new name retires the old cache on activation. */
const CACHE_NAME = 'quillmar-v1';
/** Stored at install, relative to this worker ("app" is the messenger under its alias). */
const CORE_FILES = ['app', 'manifest.webmanifest', 'icon-192.png', 'icon-512.png'];

self.addEventListener('install', (event) => {
  // A new worker takes over without waiting for old pages to close.
  self.skipWaiting();
  event.waitUntil(
    // addAll stores all four or none; a failure must not fail the install.
    caches
      .open(CACHE_NAME)
      .then((cache) => cache.addAll(CORE_FILES))
      .catch(() => undefined)
  );
});

self.addEventListener('activate', (event) => {
  event.waitUntil(
    caches
      .keys()
      .then((names) => Promise.all(names.filter((n) => n !== CACHE_NAME).map((n) => caches.delete(n))))
      .then(() => self.clients.claim())
  );
});

/**
 * Answers a same-origin GET: from the network when it answers, storing
 * successes; otherwise from the cache, or with the cached messenger for a
 * navigation.
 * @param {FetchEvent} event
 * @returns {Promise<Response>}
 */
async function networkFirst(event) {
  const request = event.request;
  let response;
  try {
    response = await fetch(request);
  } catch (networkError) {
    const cached = await caches.match(request, { cacheName: CACHE_NAME });
    if (cached) return cached;
    if (request.mode === 'navigate') {
      const app = await caches.match(new URL('app', self.location.href).href, { cacheName: CACHE_NAME });
      if (app) return app;
    }
    throw networkError;
  }
  if (response.status >= 200 && response.status <= 299) {
    const copy = response.clone();
    event.waitUntil(
      caches
        .open(CACHE_NAME)
        .then((cache) => cache.put(request, copy))
        .catch(() => undefined)
    );
  }
  return response;
}

self.addEventListener('fetch', (event) => {
  const request = event.request;
  if (request.method !== 'GET') return;
  if (new URL(request.url).origin !== self.location.origin) return;
  event.respondWith(networkFirst(event));
});

// A message notification brings the conversation forward: the open messenger page, or a new one.
self.addEventListener('notificationclick', (event) => {
  event.notification.close();
  event.waitUntil(
    self.clients.matchAll({ type: 'window', includeUncontrolled: true }).then((pages) => {
      const app = pages.find((p) => /\/app(?:\.html)?$/.test(new URL(p.url).pathname) && 'focus' in p);
      if (app) return app.focus();
      return self.clients.openWindow ? self.clients.openWindow('app') : undefined;
    })
  );
});
