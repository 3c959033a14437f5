// The simple view's controls, drawn from the studio snapshot's field descriptors by their kind. Text
// and numbers are sent when the field is left (one patch per finished edit, not per key); choices
// and switches at once.
import { useEffect, useState } from 'react'
import { DROP_REFERENCE_ATTRIBUTE } from './studioDrops'

export interface FieldDescriptor {
  value?: unknown
  kind?: string | null
  options?: unknown
  min?: number | null
  max?: number | null
  step?: number | null
  available?: boolean
}

export type StudioMode = 'create' | 'edit' | 'finalize'

/** The fields each mode offers, in the order they are shown. */
export const MODE_FIELDS: Record<StudioMode, readonly string[]> = {
  create: [
    'prompt',
    'stylePrompt',
    'negativePrompt',
    'aspectRatio',
    'resolutionMode',
    'width',
    'height',
    'megapixels',
    'batchSize',
    'steps',
    'guidance',
    'sampler',
    'scheduler',
    'model',
    'seed',
    'seedMode',
  ],
  edit: [
    'editPrompt',
    'referenceA',
    'useReferenceB',
    'referenceB',
    'inpaint',
    'maskFeather',
    'geometryMode',
    'outputCanvas',
    'editLora',
    'editLoraStrength',
    'seed',
    'seedMode',
  ],
  finalize: [
    'upscale1',
    'upscale1Scale',
    'upscale1Denoise',
    'upscale2',
    'upscale2Scale',
    'upscale2Denoise',
    'postUpscale',
    'postUpscaleScale',
    'faceDetail',
    'faceDenoise',
    'maxFaces',
    'toneStrength',
  ],
}

const LABELS: Record<string, string> = {
  prompt: 'Prompt',
  stylePrompt: 'Style',
  negativePrompt: 'Negative prompt',
  editPrompt: 'Edit instruction',
  aspectRatio: 'Aspect ratio',
  guidance: 'Guidance',
  seedMode: 'After generation',
  referenceA: 'Reference A',
  referenceB: 'Reference B',
  useReferenceB: 'Use reference B',
  inpaint: 'Edit only the masked area',
}

const LONG_TEXT = new Set(['prompt', 'stylePrompt', 'negativePrompt', 'facePrompt', 'editPrompt'])
const REFERENCES = new Set(['referenceA', 'referenceB', 'guidanceReferenceA', 'guidanceReferenceB'])

export function fieldLabel(name: string): string {
  if (LABELS[name]) return LABELS[name]
  const words = name.replace(/([A-Z])/g, ' $1').replace(/(\d+)/g, ' $1').trim()
  return words.charAt(0).toUpperCase() + words.slice(1).toLowerCase()
}

const finite = (value: unknown): number | undefined =>
  typeof value === 'number' && Number.isFinite(value) ? value : undefined

interface ControlProps {
  name: string
  field: FieldDescriptor
  disabled: boolean
  onChange(name: string, value: unknown): void
  onUpload(name: string, file: File): void
}

function Control({ name, field, disabled, onChange, onUpload }: ControlProps) {
  const label = fieldLabel(name)
  const id = `studio-field-${name}`
  const shown = field.value === null || field.value === undefined ? '' : String(field.value)
  const [draft, setDraft] = useState(shown)
  // A new value from the studio replaces the draft; the draft is the user's only while editing.
  useEffect(() => setDraft(shown), [shown])

  if (REFERENCES.has(name)) {
    return (
      <div className="studio-reference" {...{ [DROP_REFERENCE_ATTRIBUTE]: name }}>
        <span>{label}</span>
        <span className="studio-reference-state">{shown ? 'Image set' : 'Drop an image here'}</span>
        <label className="studio-reference-pick">
          Choose…
          <input
            type="file"
            accept="image/png,image/jpeg,image/webp,image/gif,image/bmp,image/tiff"
            aria-label={`Upload ${label}`}
            disabled={disabled}
            onChange={(e) => {
              const file = e.target.files?.[0]
              e.target.value = ''
              if (file) onUpload(name, file)
            }}
          />
        </label>
      </div>
    )
  }
  if (field.kind === 'boolean') {
    return (
      <label className="studio-field studio-toggle" htmlFor={id}>
        <input id={id} type="checkbox" checked={field.value === true} disabled={disabled} onChange={(e) => onChange(name, e.target.checked)} />
        {label}
      </label>
    )
  }
  if (field.kind === 'select') {
    const options = Array.isArray(field.options) ? field.options.map(String) : []
    if (shown && !options.includes(shown)) options.unshift(shown)
    return (
      <div className="studio-field">
        <label htmlFor={id}>{label}</label>
        <select id={id} value={shown} disabled={disabled} onChange={(e) => onChange(name, e.target.value)}>
          {options.map((option) => (
            <option key={option} value={option}>
              {option}
            </option>
          ))}
        </select>
      </div>
    )
  }
  if (field.kind === 'number') {
    const commit = () => {
      const value = Number(draft)
      if (draft.trim() === '' || !Number.isFinite(value)) setDraft(shown)
      else if (draft !== shown) onChange(name, value)
    }
    return (
      <div className="studio-field">
        <label htmlFor={id}>{label}</label>
        <input
          id={id}
          type="number"
          value={draft}
          min={finite(field.min)}
          max={finite(field.max)}
          step={finite(field.step) ?? 'any'}
          disabled={disabled}
          onChange={(e) => setDraft(e.target.value)}
          onBlur={commit}
          onKeyDown={(e) => e.key === 'Enter' && commit()}
        />
      </div>
    )
  }
  if (field.kind === 'text') {
    const commit = () => {
      if (draft !== shown) onChange(name, draft)
    }
    return (
      <div className="studio-field">
        <label htmlFor={id}>{label}</label>
        {LONG_TEXT.has(name) ? (
          <textarea id={id} rows={name === 'prompt' || name === 'editPrompt' ? 4 : 2} value={draft} disabled={disabled} onChange={(e) => setDraft(e.target.value)} onBlur={commit} />
        ) : (
          <input id={id} type="text" value={draft} disabled={disabled} onChange={(e) => setDraft(e.target.value)} onBlur={commit} />
        )}
      </div>
    )
  }
  return null
}

export interface StudioControlsProps {
  mode: StudioMode
  fields: Record<string, FieldDescriptor>
  disabled: boolean
  onChange(name: string, value: unknown): void
  onUpload(name: string, file: File): void
}

export default function StudioControls({ mode, fields, disabled, onChange, onUpload }: StudioControlsProps) {
  const names = MODE_FIELDS[mode].filter((name) => fields[name]?.available === true)
  if (names.length === 0) return <p className="studio-empty">The studio has no controls for this mode yet.</p>
  return (
    <div className="studio-controls">
      {names.map((name) => (
        <Control key={name} name={name} field={fields[name]!} disabled={disabled} onChange={onChange} onUpload={onUpload} />
      ))}
    </div>
  )
}
