// Companion-app updates: this system offers none, so the check always answers "up to date".
export const APP_VERSION = '2.1.0'

export interface AppUpdateInfo {
  available: boolean
  currentVersion: string
  latestVersion: string
  downloadUrl?: string
}

export async function checkAppUpdate(): Promise<AppUpdateInfo> {
  return { available: false, currentVersion: APP_VERSION, latestVersion: APP_VERSION }
}

export async function downloadAppUpdate(
  _downloadUrl: string,
  _onProgress: (percent: number) => void,
): Promise<unknown> {
  throw new Error('Downloading the update package is not implemented for the mobile app')
}

export async function installAppUpdate(_downloaded: unknown): Promise<boolean> {
  throw new Error('Installing the update package is not implemented for the mobile app')
}
