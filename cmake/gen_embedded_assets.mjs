// Writes the C++ source of the desktop window's asset table from the built front end:
//   node gen_embedded_assets.mjs <dist folder> <output .cpp>
// Every file is Brotli-compressed (quality 11, window 22); every .js file gets its SHA-256 script
// hash; HTML pages are re-serialised (upper-case doctype, every attribute with a quoted value) and
// their inline scripts hashed. The output is rewritten only when its content changes.
import crypto from 'node:crypto'
import fs from 'node:fs'
import path from 'node:path'
import zlib from 'node:zlib'

const [distDir, outFile] = process.argv.slice(2)
if (!distDir || !outFile) {
  console.error('usage: gen_embedded_assets.mjs <dist folder> <output .cpp>')
  process.exit(2)
}
if (!fs.existsSync(path.join(distDir, 'index.html'))) {
  console.error(`gen_embedded_assets: ${distDir} has no index.html`)
  process.exit(1)
}

function walk(dir, prefix = '') {
  const out = []
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const rel = prefix ? `${prefix}/${entry.name}` : entry.name
    const full = path.join(dir, entry.name)
    if (entry.isDirectory()) out.push(...walk(full, rel))
    else if (entry.isFile()) out.push(rel)
  }
  return out
}

const TYPES = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.mjs': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
  '.json': 'application/json',
  '.ico': 'image/x-icon',
  '.jpg': 'image/jpeg',
  '.jpeg': 'image/jpeg',
  '.gif': 'image/gif',
  '.webp': 'image/webp',
  '.woff': 'font/woff',
  '.woff2': 'font/woff2',
  '.wasm': 'application/wasm',
  '.txt': 'text/plain',
}
const PNG_MAGIC = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])

function contentType(name, bytes) {
  if (bytes.subarray(0, 8).equals(PNG_MAGIC)) return 'image/png'
  return TYPES[path.extname(name).toLowerCase()] ?? 'application/octet-stream'
}

function scriptHash(bytes) {
  return `'sha256-${crypto.createHash('sha256').update(bytes).digest('base64')}'`
}

function escapeAttr(value) {
  return value.replace(/&(?!#?\w+;)/g, '&amp;').replace(/"/g, '&quot;')
}

// Rewrites the attributes of one start tag with quoted values.
function rewriteTag(tag) {
  const m = /^<([A-Za-z][\w:-]*)([\s\S]*?)(\/?)>$/.exec(tag)
  if (!m) return tag
  const [, name, attrText, selfClose] = m
  const attrs = []
  const re = /([^\s"'>\/=]+)(?:\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s"'=<>`]+)))?/g
  let a
  while ((a = re.exec(attrText)) !== null) {
    const value = a[2] ?? a[3] ?? a[4] ?? ''
    attrs.push(` ${a[1]}="${escapeAttr(value)}"`)
  }
  return `<${name}${attrs.join('')}${selfClose ? ' /' : ''}>`
}

function reserializeHtml(text) {
  const inlineHashes = []
  let html = text.replace(/^\uFEFF?\s*<!doctype\s+html\s*>/i, '<!DOCTYPE html>')
  // Raw-text elements keep their content untouched; everything else gets its start tags rewritten.
  const parts = html.split(/(<(script|style)\b[^>]*>[\s\S]*?<\/\2\s*>)/i)
  const out = []
  for (let i = 0; i < parts.length; i++) {
    const part = parts[i]
    if (i % 3 === 2) continue // the captured element name
    if (i % 3 === 1) {
      const m = /^(<(script|style)\b[^>]*>)([\s\S]*?)(<\/\2\s*>)$/i.exec(part)
      const open = rewriteTag(m[1])
      if (m[2].toLowerCase() === 'script' && !/\ssrc\s*=/i.test(m[1]) && m[3].length > 0) {
        inlineHashes.push(scriptHash(Buffer.from(m[3], 'utf8')))
      }
      out.push(open + m[3] + m[4].toLowerCase().replace(/\s+/g, ''))
      continue
    }
    out.push(part.replace(/<[A-Za-z][^<>]*>/g, rewriteTag))
  }
  return { html: out.join(''), inlineHashes }
}

// A C++ string literal: printable ASCII as is, everything else as three-digit octal escapes.
function cppLiteral(bytes) {
  const lines = []
  let line = ''
  for (const b of bytes) {
    if (b >= 0x20 && b < 0x7f && b !== 0x22 && b !== 0x5c && b !== 0x3f) line += String.fromCharCode(b)
    else line += '\\' + b.toString(8).padStart(3, '0')
    if (line.length >= 120) {
      lines.push(`"${line}"`)
      line = ''
    }
  }
  if (line || lines.length === 0) lines.push(`"${line}"`)
  return lines.join('\n    ')
}

function cppString(text) {
  return JSON.stringify(text) // keys and hashes are plain ASCII
}

const files = walk(distDir).sort()
const assets = []
const scriptHashes = []
const pageHashes = []
for (const rel of files) {
  const key = `/${rel}`
  let bytes = fs.readFileSync(path.join(distDir, rel))
  if (rel.endsWith('.html')) {
    const { html, inlineHashes } = reserializeHtml(bytes.toString('utf8'))
    bytes = Buffer.from(html, 'utf8')
    pageHashes.push({ key, hashes: inlineHashes })
  }
  if (rel.endsWith('.js') || rel.endsWith('.mjs')) scriptHashes.push(scriptHash(bytes))
  const brotli = zlib.brotliCompressSync(bytes, {
    params: {
      [zlib.constants.BROTLI_PARAM_QUALITY]: 11,
      [zlib.constants.BROTLI_PARAM_LGWIN]: 22,
      [zlib.constants.BROTLI_PARAM_SIZE_HINT]: bytes.length,
    },
  })
  assets.push({ key, size: bytes.length, brotli, type: contentType(rel, bytes) })
}
assets.sort((a, b) => (Buffer.from(a.key) < Buffer.from(b.key) ? -1 : 1))

let cpp = `// Generated from the front-end build by cmake/gen_embedded_assets.mjs. Do not edit.
#include "platform/embedded_assets.h"

namespace tessara::platform {
namespace {

`
assets.forEach((a, i) => {
  cpp += `// ${a.key}: ${a.size} bytes, ${a.brotli.length} compressed\nconstexpr char kBody${i}[] =\n    ${cppLiteral(a.brotli)};\n\n`
})
cpp += 'constexpr EmbeddedAsset kAssets[] = {\n'
assets.forEach((a, i) => {
  cpp += `    {${cppString(a.key)}, std::string_view(kBody${i}, sizeof(kBody${i}) - 1), ${a.size}u, ${cppString(a.type)}},\n`
})
cpp += '};\n\n'
cpp += `constexpr std::string_view kScriptHashes[] = {\n${scriptHashes.map((h) => `    ${cppString(h)},\n`).join('')}    ""};\n\n`
pageHashes.forEach((p, i) => {
  cpp += `constexpr std::string_view kPageHashes${i}[] = {\n${p.hashes.map((h) => `    ${cppString(h)},\n`).join('')}    ""};\n`
})
cpp += '\nconstexpr PageScriptHashes kPages[] = {\n'
pageHashes.forEach((p, i) => {
  cpp += `    {${cppString(p.key)}, std::span<const std::string_view>(kPageHashes${i}, ${p.hashes.length})},\n`
})
cpp += `};

}  // namespace

const EmbeddedAssetTable& embedded_asset_table() {
  static const EmbeddedAssetTable table{
      std::span<const EmbeddedAsset>(kAssets),
      std::span<const std::string_view>(kScriptHashes, ${scriptHashes.length}),
      std::span<const PageScriptHashes>(kPages),
  };
  return table;
}

}  // namespace tessara::platform
`

fs.mkdirSync(path.dirname(outFile), { recursive: true })
const previous = fs.existsSync(outFile) ? fs.readFileSync(outFile, 'utf8') : null
if (previous !== cpp) {
  fs.writeFileSync(`${outFile}.tmp`, cpp)
  fs.renameSync(`${outFile}.tmp`, outFile)
}
const total = assets.reduce((n, a) => n + a.brotli.length, 0)
console.log(`gen_embedded_assets: ${assets.length} files, ${total} bytes compressed`)
