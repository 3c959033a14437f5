// Ordering of the lightbox's adjustment requests and the page-side look of unsaved values.
// Every render, clear, apply, slider move and item change takes a new generation; an answer changes
// the screen only while its token's generation is still the current one.
import type { AdjustmentValues } from '../../api/routes'
import type { ItemAddress } from './itemActions'

export const ZERO_ADJUSTMENT: AdjustmentValues = { brightness: 0, contrast: 0, gamma: 0 }

export interface PreviewToken {
  generation: number
  locator: ItemAddress
  values: AdjustmentValues
}

export interface ApplyToken {
  locator: ItemAddress
  values: AdjustmentValues
  expectedFileHash: string
}

export class AdjustmentCoordinator {
  private generation = 0
  private apply: ApplyToken | null = null

  beginPreview(locator: ItemAddress, values: AdjustmentValues): PreviewToken {
    this.generation++
    return { generation: this.generation, locator, values: { ...values } }
  }

  invalidatePreview(): void {
    this.generation++
  }

  ownsPreview(token: PreviewToken): boolean {
    return token.generation === this.generation
  }

  beginApply(locator: ItemAddress, values: AdjustmentValues, expectedFileHash: string): ApplyToken | null {
    if (this.apply) return null
    this.apply = { locator, values: { ...values }, expectedFileHash }
    return this.apply
  }

  finishApply(token: ApplyToken): void {
    if (this.apply === token) this.apply = null
  }

  isApplyInFlight(): boolean {
    return this.apply !== null
  }
}

export function isZeroAdjustment(v: AdjustmentValues): boolean {
  return v.brightness === 0 && v.contrast === 0 && v.gamma === 0
}

/** The CSS filter for brightness and contrast, or null when both are 0. */
export function cssAdjustmentFilter(v: AdjustmentValues): string | null {
  if (v.brightness === 0 && v.contrast === 0) return null
  const b = Math.max(0, 1 + v.brightness / 100)
  const c = (v.contrast + 100) / 100
  return `brightness(${b}) contrast(${c})`
}

/** The exponent of the SVG gamma transfer: 3^(-gamma/100), 1 at 0. */
export function gammaExponent(gamma: number): number {
  return gamma === 0 ? 1 : Math.pow(3, -gamma / 100)
}

export function withTimestamp(url: string, now: number): string {
  return `${url}${url.includes('?') ? '&' : '?'}t=${now}`
}
