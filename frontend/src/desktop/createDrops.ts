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

type Base64Decoder = (text: string) => Uint8Array

export function base64ToBytes(text: string): Uint8Array {
  // The engine's own decoder writes the bytes straight into the array: no byte string of the whole
  // file in between, and no loop in script over tens of millions of characters.
  const native = (Uint8Array as unknown as { fromBase64?: Base64Decoder }).fromBase64
  if (typeof native === 'function') return native.call(Uint8Array, text)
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
