// Pairing by QR code, as the server selection screen calls it. The camera reader and the desktop
// authorisation cryptography are built later; until then scanning fails with a clear message and no
// desktop pairing request is accepted.

export const DESKTOP_PAIRING_QR_TYPE = 'tessara-desktop-pairing'

export interface DesktopPairingRequest {
  type: typeof DESKTOP_PAIRING_QR_TYPE
  [field: string]: unknown
}

/** Reads one QR code and resolves with its text. */
export async function scanQrCode(_idPrefix: string): Promise<string> {
  throw new Error('QR scanning is not available in this build yet.')
}

/** Whether a desktop pairing QR passes every check (none does until desktop pairing is built). */
export async function validateDesktopPairingQr(_payload: unknown): Promise<boolean> {
  return false
}
