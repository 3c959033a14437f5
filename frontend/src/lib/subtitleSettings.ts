// The subtitle settings as the page uses them: their defaults, the choices the page offers, and
// the look of generated subtitles in the video element.

export const SUBTITLE_DEFAULTS = {
  enabled: false,
  auto_generate: false,
  model_size: 'medium',
  language: 'ja',
  task: 'translate',
  chunk_duration: 30,
  beam_size: 8,
  device: 'auto',
  compute_type: 'auto',
  vad_filter: true,
  suppress_nst: true,
  cache_subtitles: true,
  subtitle_font: 'Trebuchet MS',
  subtitle_font_size: 1.3,
  subtitle_style: 'outline',
  subtitle_color: '#ffffff',
  subtitle_outline_color: '#000000',
  subtitle_bg_opacity: 0.75,
}

export type SubtitleSettings = typeof SUBTITLE_DEFAULTS

export const MODEL_SIZES = ['tiny', 'base', 'small', 'medium', 'large-v2', 'large-v3']
export const SUBTITLE_LANGUAGES: Array<{ value: string; label: string }> = [
  { value: 'ja', label: 'Japanese' },
  { value: 'en', label: 'English' },
  { value: 'zh', label: 'Chinese' },
  { value: 'ko', label: 'Korean' },
  { value: 'de', label: 'German' },
  { value: 'fr', label: 'French' },
  { value: 'es', label: 'Spanish' },
  { value: 'ru', label: 'Russian' },
  { value: '', label: 'Auto-detect' },
]
export const SUBTITLE_TASKS: Array<{ value: string; label: string }> = [
  { value: 'translate', label: 'Translate to English' },
  { value: 'transcribe', label: 'Transcribe (original language)' },
]
export const SUBTITLE_STYLES = ['outline', 'background', 'outline_background']
export const SUBTITLE_FONTS = ['Trebuchet MS', 'Arial', 'Helvetica', 'Verdana', 'Georgia', 'Times New Roman', 'Courier New', 'Comic Sans MS']

export const hasBackground = (style: unknown) => style === 'background' || style === 'outline_background'
export const hasOutline = (style: unknown) => style === 'outline' || style === 'outline_background'

/** The declarations of a subtitle cue in the given look (also the tab's preview). */
export function subtitleDeclarations(s: SubtitleSettings): Record<string, string> {
  const out: Record<string, string> = {
    background: hasBackground(s.subtitle_style) ? `rgba(0, 0, 0, ${s.subtitle_bg_opacity})` : 'transparent',
    color: s.subtitle_color,
    'font-size': `${s.subtitle_font_size}rem`,
    'line-height': '1.4',
    'font-family': `"${s.subtitle_font}", Arial, sans-serif`,
    'font-weight': '700',
  }
  if (hasOutline(s.subtitle_style)) {
    const c = s.subtitle_outline_color
    out['text-shadow'] = `-1px -1px 0 ${c}, 1px -1px 0 ${c}, -1px 1px 0 ${c}, 1px 1px 0 ${c}, 0 0 6px ${c}80`
  }
  return out
}

/** The one style rule for video cues. */
export function subtitleStyleRule(s: SubtitleSettings): string {
  const body = Object.entries(subtitleDeclarations(s))
    .map(([k, v]) => `${k}: ${v} !important;`)
    .join(' ')
  return `video::cue { ${body} }`
}
