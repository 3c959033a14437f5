// Draws the program's 32 x 32 icon (src/platform/resources/app-icon-32.png): a rounded amber tile
// with darker brindle stripes and a white play mark. Each pixel is the average of 8 x 8 samples, so
// the edges are smooth. Run with node; the optional argument is the output path, a second one a
// scale for an enlarged preview.
import { writeFileSync } from "node:fs";
import { deflateSync } from "node:zlib";

const size = 32;
const out = process.argv[2] ?? new URL("../src/platform/resources/app-icon-32.png", import.meta.url).pathname;
const scale = Number(process.argv[3] ?? 1);

const inRoundedSquare = (x, y) => {
  const lo = 1, hi = 31, r = 7;
  if (x < lo || x > hi || y < lo || y > hi) return false;
  const cx = Math.min(Math.max(x, lo + r), hi - r), cy = Math.min(Math.max(y, lo + r), hi - r);
  return (x - cx) ** 2 + (y - cy) ** 2 <= r * r;
};
// Stripes run from the top right down to the bottom left, bent a little like a coat's.
const onStripe = (x, y) => {
  const t = x + y * 0.8 + Math.sin(y / 5) * 2.2;
  const m = ((t % 9) + 9) % 9;
  return m < 2.6;
};
// The play mark, a triangle pointing right.
const inPlay = (x, y) => {
  const ax = 12.5, ay = 9, bx = 12.5, by = 23, cx = 23.5, cy = 16;
  const side = (px, py, qx, qy) => (qx - px) * (y - py) - (qy - py) * (x - px);
  const d1 = side(ax, ay, bx, by), d2 = side(bx, by, cx, cy), d3 = side(cx, cy, ax, ay);
  return (d1 <= 0 && d2 <= 0 && d3 <= 0) || (d1 >= 0 && d2 >= 0 && d3 >= 0);
};
const inShadow = (x, y) => inPlay(x - 0.8, y - 0.8);

const mix = (a, b, t) => a.map((v, i) => v + (b[i] - v) * t);
function sample(x, y) {
  if (!inRoundedSquare(x, y)) return [0, 0, 0, 0];
  let c = mix([236, 162, 58], [176, 96, 30], (y - 1) / 30);
  if (onStripe(x, y)) c = mix(c, [96, 50, 18], 0.55);
  if (inShadow(x, y)) c = mix(c, [60, 30, 10], 0.45);
  if (inPlay(x, y)) c = [255, 250, 240];
  return [...c, 255];
}

const n = 8;
const dim = size * scale;
const rows = [];
for (let py = 0; py < dim; py++) {
  const row = Buffer.alloc(1 + dim * 4);
  for (let px = 0; px < dim; px++) {
    const x0 = Math.floor(px / scale), y0 = Math.floor(py / scale);
    let r = 0, g = 0, b = 0, a = 0;
    for (let sy = 0; sy < n; sy++)
      for (let sx = 0; sx < n; sx++) {
        const [sr, sg, sb, sa] = sample(x0 + (sx + 0.5) / n, y0 + (sy + 0.5) / n);
        r += sr * sa; g += sg * sa; b += sb * sa; a += sa;
      }
    const o = 1 + px * 4;
    if (a > 0) {
      row[o] = Math.round(r / a); row[o + 1] = Math.round(g / a); row[o + 2] = Math.round(b / a);
    }
    row[o + 3] = Math.round(a / (n * n));
  }
  rows.push(row);
}

const crcTable = Array.from({ length: 256 }, (_, k) => {
  let c = k;
  for (let i = 0; i < 8; i++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
const crc32 = (buf) => {
  let c = 0xffffffff;
  for (const byte of buf) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
};
const chunk = (type, data) => {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
};
const header = Buffer.alloc(13);
header.writeUInt32BE(dim, 0);
header.writeUInt32BE(dim, 4);
header[8] = 8;  // bit depth
header[9] = 6;  // RGBA
writeFileSync(out, Buffer.concat([
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  chunk("IHDR", header),
  chunk("IDAT", deflateSync(Buffer.concat(rows), { level: 9 })),
  chunk("IEND", Buffer.alloc(0)),
]));
