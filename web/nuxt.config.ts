import { thirdPartyLicences } from './scripts/licences-plugin.mjs'

// The front end is generated ahead of time into static files: one page per route that has one,
// and the application page `200.html` (also `404.html`) that boots on any other path, such as a
// board's address.
const manualChapters = [
  'a-host-with-no-screen',
  'about-this-manual',
  'colophon',
  'custody-of-records',
  'dates-and-events',
  'error-messages',
  'finding-things',
  'glossary',
  'notation',
  'record-of-revisions',
  'records',
  'the-board',
  'the-cabinet',
  'the-first-session',
  'the-installation',
  'threads-and-pins',
  'when-something-is-wrong',
  'working-together',
]

const isFigure = (file: string) => /(^|\/)fig-[a-z0-9-]+\.webp$/.test(file)

const description = 'Boards, case files and an index for a group that organizes on its own local network'

export default defineNuxtConfig({
  compatibilityDate: '2026-03-01',
  ssr: true,
  devtools: { enabled: false },
  telemetry: false,
  modules: ['@pinia/nuxt'],
  css: ['~/assets/css/main.css'],
  app: {
    head: {
      title: 'Vardel',
      htmlAttrs: { lang: 'en' },
      meta: [
        { name: 'description', content: description },
        { name: 'viewport', content: 'width=device-width, initial-scale=1, maximum-scale=1, viewport-fit=cover' },
        { name: 'theme-color', content: '#0b0f14' },
        { name: 'mobile-web-app-capable', content: 'yes' },
        { name: 'apple-mobile-web-app-capable', content: 'yes' },
        { name: 'apple-mobile-web-app-status-bar-style', content: 'black-translucent' },
        { name: 'apple-mobile-web-app-title', content: 'Vardel' },
      ],
      link: [
        { rel: 'icon', href: '/favicon.ico', sizes: 'any' },
        { rel: 'icon', type: 'image/png', sizes: '32x32', href: '/favicon-32x32.png' },
        { rel: 'icon', type: 'image/png', sizes: '192x192', href: '/android-chrome-192x192.png' },
        { rel: 'icon', type: 'image/png', sizes: '512x512', href: '/android-chrome-512x512.png' },
        { rel: 'apple-touch-icon', sizes: '180x180', href: '/apple-touch-icon.png' },
        { rel: 'manifest', href: '/manifest.webmanifest' },
      ],
    },
  },
  experimental: {
    appManifest: true,
    checkOutdatedBuildInterval: 60 * 60 * 1000,
    payloadExtraction: true,
  },
  nitro: {
    preset: 'static',
    prerender: {
      crawlLinks: false,
      failOnError: true,
      routes: [
        '/',
        '/folders',
        '/cards',
        '/offices',
        '/manual',
        '/manual/print',
        ...manualChapters.map((c) => `/manual/${c}`),
      ],
    },
  },
  // No source maps are shipped, so no plugin needs to keep one.
  sourcemap: { client: false, server: false },
  vite: {
    // The editor's chunk is large; every device loads it from the host on its own network and
    // the offline cache keeps it, so the size warning says nothing useful here.
    build: {
      sourcemap: false,
      chunkSizeWarningLimit: 1500,
      // Nuxt prepends Vite's module-preload polyfill to the client entry without a source map when
      // maps are off, and its import tracing then asks for the entry's combined map, which Rollup
      // reports as broken. The polyfill only serves browsers that ignore <link rel="modulepreload">
      // (Safari before 17, Firefox before 115); those still load every module, just without the
      // early fetch, which costs little over a local network.
      modulePreload: { polyfill: false },
      // The manual's figures keep their names under manual/ (the offline cache keeps them apart by
      // that path) and are never inlined into the page, however small.
      assetsInlineLimit: (file: string) => (isFigure(file) ? false : undefined),
      rollupOptions: {
        output: {
          assetFileNames: (asset: { names?: string[] }) =>
            isFigure(asset.names?.[0] ?? '') ? '_nuxt/manual/[name].[hash][extname]' : '_nuxt/[name].[hash][extname]',
        },
      },
    },
    plugins: [thirdPartyLicences()],
  },
})
