import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { describe, expect, test } from 'vitest'
import { precacheList } from '../../../scripts/service-worker.mjs'

// A web root with one file of every kind the build writes, and every kind it must leave out.
function fixtureRoot(): string {
  const root = mkdtempSync(join(tmpdir(), 'vardel-precache-'))
  const files = [
    'index.html', '200.html', '404.html', 'folders/index.html', 'manual/index.html',
    'manual/print/index.html', 'manual/the-board/index.html',
    '_payload.json', 'folders/_payload.json', 'manual/the-board/_payload.json',
    'favicon.ico', 'favicon-32x32.png', 'apple-touch-icon.png', 'android-chrome-192x192.png',
    'android-chrome-512x512.png', 'board/veneer.webp', 'board/pin.webp',
    'assets/fonts/caveat/Caveat-Variable-latin.woff2', 'assets/fonts/caveat/Caveat-Variable-cyrillic.woff2',
    'assets/fonts/caveat/OFL.txt', '_nuxt/Abc123.js', '_nuxt/entry.Def456.css',
    '_nuxt/builds/latest.json', '_nuxt/builds/meta/0f0e.json', 'manifest.webmanifest',
    'site.webmanifest', 'robots.txt', 'sw.js', 'workbox-1234abcd.js',
    'manual/Vardel-Field-Manual-1.7.1.pdf', '_nuxt/manual/fig-cabinet.a1b2c3.webp', 'manual/fig-board.webp',
  ]
  for (const f of files) {
    mkdirSync(dirname(join(root, f)), { recursive: true })
    writeFileSync(join(root, f), `contents of ${f}`)
  }
  return root
}

describe('the precache list of a built web root', () => {
  test('holds every group under the paths the host answers, and leaves the rest out', async () => {
    const list = await precacheList(fixtureRoot())
    const byUrl = new Map(list.map((e: { url: string; revision: string | null }) => [e.url, e.revision]))
    expect([...byUrl.keys()].sort()).toEqual(
      [
        '/', '200', 'folders', 'manual', 'manual/print', 'manual/the-board',
        '_payload.json', 'folders/_payload.json', 'manual/the-board/_payload.json',
        'favicon.ico', 'favicon-32x32.png', 'apple-touch-icon.png', 'android-chrome-192x192.png',
        'android-chrome-512x512.png', 'board/veneer.webp', 'board/pin.webp',
        'assets/fonts/caveat/Caveat-Variable-latin.woff2', '_nuxt/Abc123.js', '_nuxt/entry.Def456.css',
        '_nuxt/builds/latest.json', '_nuxt/builds/meta/0f0e.json', 'manifest.webmanifest',
      ].sort(),
    )
    // names that carry their own hash need no revision; everything else is revised by content
    for (const hashed of ['_nuxt/Abc123.js', '_nuxt/entry.Def456.css', '_nuxt/builds/meta/0f0e.json']) {
      expect(byUrl.get(hashed)).toBeNull()
    }
    for (const revised of ['/', '200', 'board/pin.webp', '_nuxt/builds/latest.json', 'manifest.webmanifest']) {
      expect(byUrl.get(revised)).toMatch(/^[0-9a-f]{32}$/)
    }
  })
})
