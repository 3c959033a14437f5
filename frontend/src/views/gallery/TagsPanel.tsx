// The image gallery's tags panel: tag search with suggestions, the active tag filters and the most
// used tags by category. It owns no filter: every choice is handed to the gallery as a tag text.
import { useEffect, useRef, useState, type KeyboardEvent } from 'react'
import { searchTags } from '../../api/routes'
import { SearchIcon } from '../../components/icons'

export interface PanelTag {
  name: string
  category?: string | null
  post_count?: number | null
  id?: number
}

export const TAG_CATEGORIES = ['artist', 'character', 'copyright', 'general', 'meta'] as const
export const CATEGORY_COLORS: Record<string, string> = {
  artist: '#FF62A4',
  character: '#84FFD3',
  copyright: '#FA00FF',
  general: '#00FFA3',
  meta: '#78909c',
}
const DEBOUNCE_MS = 150
const PER_CATEGORY = 30
const SHOWN_SUGGESTIONS = 8

const shown = (name: string) => name.replace(/_/g, ' ')
const stripMinus = (text: string) => {
  const t = text.trim()
  return (t.startsWith('-') ? t.slice(1) : t).trim()
}

/** What Enter sends when no suggestion is taken: lower case, white space runs as "_". */
export function normalizeTagText(text: string): string {
  return stripMinus(text).toLowerCase().replace(/\s+/g, '_')
}

/** At most 30 tags per category, in the fixed category order; a tag without one is general. */
export function groupTags(tags: PanelTag[]): Array<{ category: string; tags: PanelTag[] }> {
  return TAG_CATEGORIES.map((category) => ({
    category,
    tags: tags.filter((t) => (t.category || 'general') === category).slice(0, PER_CATEGORY),
  })).filter((g) => g.tags.length > 0)
}

function suggestionsOf(answer: unknown): PanelTag[] {
  const list = Array.isArray(answer)
    ? answer
    : answer && typeof answer === 'object' && Array.isArray((answer as { tags?: unknown }).tags)
      ? (answer as { tags: unknown[] }).tags
      : []
  return list.filter((t): t is PanelTag => !!t && typeof t === 'object' && typeof (t as PanelTag).name === 'string')
}

export interface TagsPanelProps {
  tags: PanelTag[]
  /** The gallery's tag filter, each entry trimmed; "-" marks an excluded tag. */
  activeTags: string[]
  onTagClick(tag: string): void
}

export default function TagsPanel({ tags, activeTags, onTagClick }: TagsPanelProps) {
  const [text, setText] = useState('')
  const [debounced, setDebounced] = useState('')
  const [highlight, setHighlight] = useState(-1)
  const [suggestions, setSuggestions] = useState<PanelTag[]>([])
  const activeKey = activeTags.join(',')
  const activeRef = useRef(activeTags)
  activeRef.current = activeTags

  useEffect(() => {
    const timer = setTimeout(() => setDebounced(text), DEBOUNCE_MS)
    return () => clearTimeout(timer)
  }, [text])

  useEffect(() => {
    const term = stripMinus(debounced)
    if (term.length < 2) {
      setSuggestions([])
      return
    }
    let live = true
    const minus = debounced.trim().startsWith('-') ? '-' : ''
    searchTags(term, 10)
      .then((answer) => {
        if (!live) return
        const active = new Set(activeRef.current)
        setSuggestions(suggestionsOf(answer).filter((s) => !active.has(minus + s.name)).slice(0, SHOWN_SUGGESTIONS))
      })
      .catch((error) => {
        if (!live) return
        console.error('Tag search failed:', error)
        setSuggestions([])
      })
    return () => {
      live = false
    }
  }, [debounced, activeKey])

  const clear = () => {
    // the settled text goes too, so typing the same term again asks again
    setText('')
    setDebounced('')
    setHighlight(-1)
    setSuggestions([])
  }
  const excluding = text.trim().startsWith('-')
  const choose = (name: string) => {
    onTagClick(excluding ? `-${name}` : name)
    clear()
  }

  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    const count = suggestions.length
    if (e.key === 'ArrowDown') {
      e.preventDefault()
      if (count > 0) setHighlight((h) => (h + 1) % count)
    } else if (e.key === 'ArrowUp') {
      e.preventDefault()
      if (count > 0) setHighlight((h) => (h <= 0 ? count - 1 : h - 1))
    } else if (e.key === 'Enter') {
      if (!text.trim()) return
      const normalized = normalizeTagText(text)
      const candidates = debounced.trim() === text.trim() ? suggestions : []
      const chosen =
        candidates[highlight] ?? candidates.find((s) => s.name === normalized) ?? candidates[0] ?? { name: normalized }
      choose(chosen.name)
    } else if (e.key === 'Escape') {
      clear()
    }
  }

  const activePlain = new Set(activeTags.filter((t) => !t.startsWith('-')))
  return (
    <div className="tags-panel">
      <section className="tags-search">
        <h3>Tags</h3>
        <div className="tags-search-box">
          <SearchIcon size={14} />
          <input
            placeholder="Search tag or -tag..."
            aria-label="Search tags"
            value={text}
            onChange={(e) => {
              setText(e.target.value)
              setHighlight(-1)
            }}
            onKeyDown={onKey}
          />
          {text !== '' && (
            <button className="tags-search-clear" aria-label="Clear tag search" onClick={clear}>
              ×
            </button>
          )}
        </div>
        {suggestions.length > 0 && (
          <ul className="tag-suggestions" role="listbox">
            {suggestions.map((s, i) => (
              <li
                key={s.name}
                role="option"
                aria-selected={i === highlight}
                className={i === highlight ? 'selected' : undefined}
                style={{ color: CATEGORY_COLORS[s.category || 'general'] }}
                onClick={() => choose(s.name)}
              >
                {`${excluding ? '-' : ''}${shown(s.name)} (${s.post_count ?? 0})`}
              </li>
            ))}
          </ul>
        )}
      </section>
      {activeTags.length > 0 && (
        <section className="tags-active">
          <h3>Active Filters</h3>
          {activeTags.map((tag) => {
            const excluded = tag.startsWith('-')
            const name = shown(excluded ? tag.slice(1) : tag)
            return (
              <button
                key={tag}
                className={`tag-chip active${excluded ? ' excluded' : ''}`}
                title={excluded ? 'Remove excluded tag' : 'Remove tag filter'}
                aria-label={`Remove ${excluded ? 'excluded ' : ''}tag ${name}`}
                onClick={() => onTagClick(tag)}
              >
                {name} ×
              </button>
            )
          })}
        </section>
      )}
      {groupTags(tags).map((group) => (
        <section key={group.category} className="tags-category">
          <h3 style={{ color: CATEGORY_COLORS[group.category] }}>{group.category}</h3>
          {group.tags.map((tag) => (
            <button
              key={tag.name}
              className={`tag-chip${activePlain.has(tag.name) ? ' active' : ''}`}
              style={{ color: CATEGORY_COLORS[group.category] }}
              onClick={() => onTagClick(tag.name)}
            >
              {`${shown(tag.name)} (${tag.post_count ?? 0})`}
            </button>
          ))}
        </section>
      ))}
    </div>
  )
}
