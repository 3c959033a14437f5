// The tagger model controls of the Auto Tagger tab: one radio per tagger model, usable once the model
// is on disk, and a download button that follows the download until it ends.
import { useEffect, useRef, useState } from 'react'
import { downloadModel, getModels } from '../../api/routes'

export const MODEL_POLL_MS = 1_000
export const TAGGER_MODELS = ['vit-v3', 'eva02-large-v3', 'swinv2-v3'] as const

export interface TaggerModel {
  name: string
  display_name?: string
  status?: string
  [key: string]: unknown
}

/** The tagger models of a model list answer (the age model is not chosen here). */
export function taggerModels(data: unknown): TaggerModel[] {
  const models = (data as { models?: unknown } | null)?.models
  if (!Array.isArray(models)) return []
  return models.filter(
    (m): m is TaggerModel =>
      typeof m === 'object' && m !== null && (TAGGER_MODELS as readonly string[]).includes((m as TaggerModel).name),
  )
}

export interface TaggerModelSectionProps {
  models: TaggerModel[]
  onModels(models: TaggerModel[]): void
  /** The auto-tagger settings' `model`. */
  chosen: unknown
  onChoose(name: string): void
}

export default function TaggerModelSection({ models, onModels, chosen, onChoose }: TaggerModelSectionProps) {
  const [pending, setPending] = useState<ReadonlySet<string>>(new Set())
  const alive = useRef(true)
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>())
  useEffect(() => {
    alive.current = true
    const owned = timers.current
    return () => {
      alive.current = false
      for (const t of owned) clearTimeout(t)
      owned.clear()
    }
  }, [])

  const release = (name: string) =>
    setPending((current) => {
      const next = new Set(current)
      next.delete(name)
      return next
    })

  const poll = (name: string) => {
    const timer = setTimeout(async () => {
      timers.current.delete(timer)
      if (!alive.current) return
      let status: string | undefined = 'downloading'
      try {
        const list = taggerModels(await getModels())
        if (!alive.current) return
        onModels(list)
        status = list.find((m) => m.name === name)?.status
      } catch (error) {
        console.error('Failed to load Auto Tagger models:', error)
      }
      if (status === 'downloading') poll(name)
      else release(name)
    }, MODEL_POLL_MS)
    timers.current.add(timer)
  }

  const download = async (name: string) => {
    setPending((current) => new Set(current).add(name))
    try {
      await downloadModel({ model_name: name })
    } catch (error) {
      console.error('Failed to download Auto Tagger model:', error)
      release(name)
      return
    }
    if (alive.current) poll(name)
  }

  return (
    <fieldset className="tagger-models">
      <legend>Model</legend>
      {models.map((m) => {
        const downloaded = m.status === 'downloaded'
        const busy = pending.has(m.name)
        return (
          <div key={m.name} className="tagger-model-row" data-model={m.name}>
            <label>
              <input
                type="radio"
                name="tagger-model"
                value={m.name}
                checked={chosen === m.name}
                disabled={!downloaded}
                onChange={() => onChoose(m.name)}
              />
              {m.display_name ?? m.name}
            </label>
            <span className={`badge${downloaded ? ' success' : ''}`}>{downloaded ? 'Downloaded' : (m.status ?? '')}</span>
            {!downloaded && (
              <button type="button" disabled={busy} onClick={() => void download(m.name)}>
                {busy ? 'Downloading...' : 'Download'}
              </button>
            )}
          </div>
        )
      })}
    </fieldset>
  )
}
