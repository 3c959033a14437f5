// Reading a file dropped on the desktop window, for the creation studio. The process sends the
// bytes as Base64 text (an array of numbers is far too slow through the web view for large
// images); the studio gets them as a Uint8Array.
export interface CreateDropFile {
  name: string
  mime: string
  bytes: Uint8Array
}

interface CreateDropReply {
  name: string
  mime: string
  bytes: string
}

export function base64ToBytes(text: string): Uint8Array {
  const binary = atob(text)
  const out = new Uint8Array(binary.length)
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i)
  return out
}

/** One path of the latest drop; rejects with the process's text (each path reads once). */
export async function readCreateDropFile(path: string): Promise<CreateDropFile> {
  const core = await import('./shell/core')
  const reply = await core.invoke<CreateDropReply>('read_create_drop_file', { path })
  return { name: reply.name, mime: reply.mime, bytes: base64ToBytes(reply.bytes) }
}
