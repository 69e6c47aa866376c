// The page's service worker: every file of the page kept in the browser's
// cache once loaded, so that it opens and converts with no network. The
// network is asked first (a new build is taken at once); without it, the
// cache answers.
const CACHE = "tavrel-page";
const FILES = ["./", "index.html", "page.css", "page.js", "options.js", "worker.js",
  "room_worker.js", "zip_worker.js", "fflate.js", "tavrel.js", "tavrel.wasm"];

self.addEventListener("install", (event) => {
  event.waitUntil(caches.open(CACHE).then((cache) => cache.addAll(FILES))
    .then(() => self.skipWaiting()));
});

self.addEventListener("activate", (event) => {
  event.waitUntil(self.clients.claim());
});

self.addEventListener("fetch", (event) => {
  if (event.request.method !== "GET") return;
  event.respondWith(fetch(event.request).then((response) => {
    if (response.ok && new URL(event.request.url).origin === self.location.origin) {
      const copy = response.clone();
      caches.open(CACHE).then((cache) => cache.put(event.request, copy));
    }
    return response;
  }).catch(() => caches.match(event.request, { ignoreSearch: true })
    .then((cached) => cached || Response.error())));
});
