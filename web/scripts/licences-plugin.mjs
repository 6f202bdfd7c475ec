// Writes the licence texts of every npm package whose code ends up in the browser bundle to
// `_nuxt/third-party-licences.txt`, since minifying drops the notices from the scripts.
import { existsSync, readdirSync, readFileSync } from 'node:fs'
import { dirname, join, sep } from 'node:path'

function packageRoot(id) {
  const clean = id.replace(/^\0/, '').split('?')[0]
  const marker = `${sep}node_modules${sep}`
  const at = clean.lastIndexOf(marker)
  if (at < 0) return null
  const rest = clean.slice(at + marker.length).split(sep)
  const name = rest[0].startsWith('@') ? `${rest[0]}/${rest[1]}` : rest[0]
  return { name, dir: join(clean.slice(0, at + marker.length), ...name.split('/')) }
}

function licenceText(dir) {
  if (!existsSync(dir)) return null
  const file = readdirSync(dir).find((f) => /^(licen[cs]e|copying)(\.md|\.txt)?$/i.test(f))
  return file ? readFileSync(join(dir, file), 'utf8').trim() : null
}

export function thirdPartyLicences() {
  return {
    name: 'vardel:third-party-licences',
    apply: 'build',
    generateBundle(options, bundle) {
      if (this.environment && this.environment.name !== 'client') return
      if (!this.environment && options.ssr) return
      const packages = new Map()
      for (const chunk of Object.values(bundle)) {
        if (chunk.type !== 'chunk') continue
        for (const id of Object.keys(chunk.modules)) {
          const root = packageRoot(id)
          if (root && !packages.has(root.name)) packages.set(root.name, root.dir)
        }
      }
      const sections = []
      for (const [name, dir] of [...packages].sort(([a], [b]) => a.localeCompare(b))) {
        let version = ''
        let licence = ''
        try {
          const meta = JSON.parse(readFileSync(join(dir, 'package.json'), 'utf8'))
          version = meta.version ?? ''
          licence = typeof meta.license === 'string' ? meta.license : ''
        } catch {
          // a package without metadata still gets its name listed
        }
        const text = licenceText(dir) ?? licenceText(dirname(dir)) ?? `Licence: ${licence || 'see the package'}`
        sections.push(`${name} ${version} (${licence})\n\n${text}\n`)
      }
      this.emitFile({
        type: 'asset',
        fileName: '_nuxt/third-party-licences.txt',
        source: `Software packed into this front end, with its licences.\n\n${sections.join('\n' + '-'.repeat(72) + '\n\n')}`,
      })
    },
  }
}
