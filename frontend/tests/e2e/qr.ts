// Reading the QR codes the page draws the way a phone would: from pixels, with zbarimg.
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import type { Locator } from 'playwright-core'
import { artifacts } from './harness'

/** Screenshots the element (kept as `name` among the artifacts) and returns the one QR text in it. */
export async function readQr(element: Locator, name: string): Promise<string> {
  fs.mkdirSync(artifacts, { recursive: true })
  const file = path.join(artifacts, name)
  await element.screenshot({ path: file })
  return readQrFile(file)
}

/** The one QR text in a picture file; throws when zbarimg finds none. */
export function readQrFile(file: string): string {
  // QR codes only: zbar's line-code readers can find a false one among the modules. --raw with
  // -Sbinary prints the payload's bytes alone: no charset guess, no added newline.
  const args = ['--quiet', '--raw', '-Sdisable', '-Sqrcode.enable', '-Sbinary', file]
  const out = execFileSync('zbarimg', args, { stdio: ['ignore', 'pipe', 'pipe'] })
  return out.toString('utf8')
}
