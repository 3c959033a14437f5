// Reads the text chunks of a PNG file (the editor keeps its workflow there).
export async function getPngMetadata(file) {
  const bytes = new Uint8Array(await file.arrayBuffer());
  const out = {};
  const view = new DataView(bytes.buffer);
  let at = 8;
  const text = new TextDecoder();
  while (at + 8 <= bytes.length) {
    const len = view.getUint32(at);
    const type = text.decode(bytes.subarray(at + 4, at + 8));
    const data = bytes.subarray(at + 8, at + 8 + len);
    if (type === "tEXt") {
      const zero = data.indexOf(0);
      out[text.decode(data.subarray(0, zero))] = text.decode(data.subarray(zero + 1));
    }
    if (type === "IEND") break;
    at += 12 + len;
  }
  return out;
}
export async function getWebpMetadata() { return {}; }
