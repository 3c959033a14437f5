// Every character the page itself puts on screen must be drawable with the fonts a plain Debian
// desktop has (DejaVu, no emoji or CJK font): a missing glyph shows as an empty button or a box.
// Icons that no such font has are drawn as SVG (components/icons.tsx).
import fs from 'node:fs'
import path from 'node:path'
import ts from 'typescript'
import { describe, expect, it } from 'vitest'

const SRC = path.resolve(__dirname, '../../src')
const CHARSET = path.resolve(__dirname, 'fixtures/dejavu-sans-charset.txt')

function coveredCodePoints(): (cp: number) => boolean {
  const ranges = fs
    .readFileSync(CHARSET, 'utf8')
    .split('\n')
    .filter((line) => !line.startsWith('#'))
    .join(' ')
    .split(/\s+/)
    .filter(Boolean)
    .map((r) => {
      const [lo, hi] = r.split('-').map((h) => parseInt(h, 16))
      return [lo!, hi ?? lo!] as const
    })
  return (cp) => ranges.some(([lo, hi]) => cp >= lo && cp <= hi)
}

/** The texts of a script that can reach the screen: string and template literals and JSX text, never comments. */
function scriptTexts(fileName: string, source: string): string[] {
  const file = ts.createSourceFile(fileName, source, ts.ScriptTarget.Latest, false, fileName.endsWith('.tsx') ? ts.ScriptKind.TSX : ts.ScriptKind.TS)
  const texts: string[] = []
  const visit = (node: ts.Node) => {
    if (ts.isStringLiteralLike(node) || ts.isJsxText(node) || ts.isTemplateLiteralToken(node)) texts.push(node.text)
    ts.forEachChild(node, visit)
  }
  visit(file)
  return texts
}

/** A style sheet without its comments, with CSS escapes (content: '\2715') decoded. */
function styleTexts(source: string): string[] {
  const code = source.replace(/\/\*[\s\S]*?\*\//g, '')
  return [code.replace(/\\([0-9a-fA-F]{1,6})\s?/g, (_, hex: string) => String.fromCodePoint(parseInt(hex, 16)))]
}

function shownTexts(fileName: string, source: string): string[] {
  return fileName.endsWith('.css') ? styleTexts(source) : scriptTexts(fileName, source)
}

function sourceFiles(dir: string): string[] {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const full = path.join(dir, entry.name)
    if (entry.isDirectory()) return sourceFiles(full)
    return /\.(tsx?|css)$/.test(entry.name) ? [full] : []
  })
}

function nonAscii(texts: string[]): number[] {
  const found = new Set<number>()
  for (const text of texts) for (const ch of text) if (ch.codePointAt(0)! > 0x7e) found.add(ch.codePointAt(0)!)
  return [...found]
}

const hex = (cp: number) => `U+${cp.toString(16).toUpperCase().padStart(4, '0')} ${String.fromCodePoint(cp)}`

describe('characters the page draws', () => {
  it.each([
    ['JSX text', 'a.tsx', 'const x = <b>Add ＋</b>', ['＋']],
    ['an attribute and a string', 'a.tsx', `const x = <i title="🔍" />; const y = '⏸ Pause'`, ['🔍', '⏸']],
    ['a template and an escape', 'a.ts', 'const x = `${1} 🖼`; const y = "\\uFF0B"', ['🖼', '＋']],
    ['no comment', 'a.ts', '// ＋ 🔍\n/* 🖼 */ const x = 1', []],
    ['a style sheet, escapes included, comments not', 'a.css', "/* 🔍 */ .a::before { content: '\\1F5BC'; } .b::after { content: '✕' }", ['🖼', '✕']],
  ])('finds what reaches the screen: %s', (_, name, source, expected) => {
    expect(nonAscii(shownTexts(name, source)).map((cp) => String.fromCodePoint(cp)).sort()).toEqual([...expected].sort())
  })

  it('reads a charset that has the common symbols and not the emoji', () => {
    const covered = coveredCodePoints()
    expect(['A', '✕', '✓', '…', '▶', '★'].every((c) => covered(c.codePointAt(0)!))).toBe(true)
    expect(['＋', '🔍', '🖼', '⏸'].some((c) => covered(c.codePointAt(0)!))).toBe(false)
  })

  it('has a glyph in the default desktop font for every character of the front end', () => {
    const covered = coveredCodePoints()
    const files = sourceFiles(SRC)
    expect(files).toContain(path.join(SRC, 'shell', 'TitleBar.tsx'))
    const missing: string[] = []
    for (const file of files) {
      for (const cp of nonAscii(shownTexts(file, fs.readFileSync(file, 'utf8'))))
        if (!covered(cp)) missing.push(`${path.relative(SRC, file)}: ${hex(cp)}`)
    }
    expect(missing).toEqual([])
  })
})
