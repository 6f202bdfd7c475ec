// The offline cache: the service worker the build writes into the web root, and the list of the
// build's own files it keeps on the device. Workbox generates the worker; this module only says
// what goes into it, so the list can be checked without a build.
import { generateSW, getManifest } from 'workbox-build'

// Globs relative to the web root, one line per group of files the device keeps.
export const precacheGlobs = [
  // route pages: the application page and every prerendered route
  '200.html',
  '**/index.html',
  // icons
  'favicon.ico',
  'favicon-32x32.png',
  'apple-touch-icon.png',
  'android-chrome-192x192.png',
  'android-chrome-512x512.png',
  // board textures
  'board/*.webp',
  // fonts (Latin subsets only)
  'assets/fonts/**/*-latin.woff2',
  // scripts and styles of the build
  '_nuxt/*.js',
  '_nuxt/*.css',
  // route data
  '**/_payload.json',
  // build identity and metadata
  '_nuxt/builds/latest.json',
  '_nuxt/builds/meta/*.json',
  // web-app manifest
  'manifest.webmanifest',
]

// Never kept: the worker itself and its toolkit, the error page by its own name, the second
// manifest, robots.txt, the manual's print copy and its figures (those have their own cache).
export const precacheIgnores = [
  'sw.js',
  'workbox-*.js',
  '404.html',
  'site.webmanifest',
  'robots.txt',
  '**/*.pdf',
  '**/fig-*',
]

// Script and style names already carry a content hash, and so does the build metadata's name.
const hashedName = /^_nuxt\/(?:[^/]+\.(?:js|css)|builds\/meta\/[^/]+\.json)$/

/** Route pages are asked for by their paths, as the host serves them: `/`, `200`, `cards`. */
export function routeEntries(entries) {
  const manifest = entries.map((entry) => {
    let url = entry.url
    if (url === 'index.html') url = '/'
    else if (url === '200.html') url = '200'
    else if (url.endsWith('/index.html')) url = url.slice(0, -'/index.html'.length)
    return { ...entry, url, revision: hashedName.test(entry.url) ? null : entry.revision }
  })
  return { manifest, warnings: [] }
}

const precacheOptions = (webRoot) => ({
  globDirectory: webRoot,
  globPatterns: precacheGlobs,
  globIgnores: precacheIgnores,
  manifestTransforms: [routeEntries],
  maximumFileSizeToCacheInBytes: 8 * 1024 * 1024,
})

/** The precache list of a built web root, as the worker will hold it. */
export async function precacheList(webRoot) {
  const { manifestEntries } = await getManifest(precacheOptions(webRoot))
  return manifestEntries
}

/** Writes `sw.js` and its toolkit script into the web root. */
export async function writeServiceWorker(webRoot) {
  return generateSW({
    ...precacheOptions(webRoot),
    swDest: `${webRoot}/sw.js`,
    mode: 'production',
    sourcemap: false,
    inlineWorkboxRuntime: false,
    // A new worker waits until no page uses the old one: a page in the middle of an edit is
    // never swapped under the person using it.
    skipWaiting: false,
    clientsClaim: false,
    cleanupOutdatedCaches: true,
    navigateFallback: '/200',
    navigateFallbackDenylist: [/^\/api\//, /^\/media\//, /\.pdf$/],
    // Each matcher is written out whole: the toolkit copies its source text into the worker.
    runtimeCaching: [
      {
        // By prefix, not "contains": no API path can ever land in this cache.
        urlPattern: ({ url, sameOrigin }) => sameOrigin && url.pathname.startsWith('/media/folders/'),
        handler: 'NetworkFirst',
        method: 'GET',
        options: {
          cacheName: 'vardel-media',
          expiration: { maxEntries: 500 },
          cacheableResponse: { statuses: [0, 200] },
          rangeRequests: true,
        },
      },
      {
        urlPattern: ({ url, sameOrigin }) => sameOrigin && url.pathname.includes('/api/'),
        handler: 'NetworkOnly',
        method: 'GET',
      },
      {
        urlPattern: ({ url, sameOrigin }) => sameOrigin && /\/manual\/fig-[^/]+\.webp$/.test(url.pathname),
        handler: 'CacheFirst',
        method: 'GET',
        options: {
          cacheName: 'vardel-manual-figures',
          expiration: { maxEntries: 60, maxAgeSeconds: 31536000 },
          cacheableResponse: { statuses: [0, 200] },
        },
      },
    ],
  })
}
