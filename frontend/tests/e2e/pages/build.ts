// Bundles a test-only page entry into one script at test time, outside the shipped bundle.
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { build } from 'vite'

/** The entry's script as one self-contained text. */
export async function bundlePage(entry: string): Promise<string> {
  const out = fs.mkdtempSync(path.join(os.tmpdir(), 'brindlehub-e2e-page-'))
  try {
    await build({
      configFile: false,
      logLevel: 'warn',
      // library mode leaves these to a bundler downstream; the page runs as it is
      define: { 'process.env.NODE_ENV': JSON.stringify('production') },
      build: {
        outDir: out,
        emptyOutDir: true,
        minify: false,
        lib: { entry, formats: ['iife'], name: 'TestPage', fileName: () => 'page.js' },
      },
    })
    return fs.readFileSync(path.join(out, 'page.js'), 'utf8')
  } finally {
    fs.rmSync(out, { recursive: true, force: true })
  }
}
