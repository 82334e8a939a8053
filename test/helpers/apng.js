'use strict';
// Animated PNG files built by hand for the tests, and an independent
// compositor of frames given as RGBA. Nothing here goes through the addon.
const zlib = require('zlib');
const { SIGNATURE, chunk, ihdr, rowBytesOf } = require('./png');

const u32 = (...values) => {
  const b = Buffer.alloc(4 * values.length);
  values.forEach((v, i) => b.writeUInt32BE(v >>> 0, 4 * i));
  return b;
};

function fctl(seq, f) {
  const d = Buffer.alloc(26);
  d.writeUInt32BE(seq, 0);
  d.writeUInt32BE(f.width, 4);
  d.writeUInt32BE(f.height, 8);
  d.writeUInt32BE(f.x || 0, 12);
  d.writeUInt32BE(f.y || 0, 16);
  d.writeUInt16BE(f.delayNum === undefined ? 1 : f.delayNum, 20);
  d.writeUInt16BE(f.delayDen === undefined ? 10 : f.delayDen, 22);
  d[24] = f.dispose || 0;
  d[25] = f.blend || 0;
  return d;
}

// Filter bytes (None) before each unfiltered row, deflated.
function compress(rows) {
  return zlib.deflateSync(Buffer.concat(rows.flatMap((r) => [Buffer.from([0]), r])));
}

function split(data, parts) {
  const step = Math.ceil(data.length / parts);
  const out = [];
  for (let i = 0; i < data.length; i += step) out.push(data.subarray(i, i + step));
  return out;
}

// An animated PNG. `frames` are { rows, width, height, x, y, dispose, blend,
// delayNum, delayDen, parts } (rows unfiltered, `parts` fdAT chunks);
// `defaultImage` is 'frame' (frame 0 is the IDAT image) or { rows } (a
// default image outside the animation). `before` holds chunks (PLTE, tRNS)
// placed before the image data. `edit(chunks)` may change the list of
// { type, data } before it is written; `declared` overrides acTL's count.
function buildApng({
  width, height, bitDepth = 8, colorType = 6, frames, defaultImage = 'frame', plays = 0,
  before = [], declared, edit, idatParts = 1,
}) {
  const list = [{ type: 'acTL', data: u32(declared === undefined ? frames.length : declared, plays) }];
  let seq = 0;
  const rest = defaultImage === 'frame' ? frames.slice(1) : frames;
  if (defaultImage === 'frame') list.push({ type: 'fcTL', data: fctl(seq++, frames[0]) });
  const idatRows = defaultImage === 'frame' ? frames[0].rows : defaultImage.rows;
  for (const part of split(compress(idatRows), idatParts)) list.push({ type: 'IDAT', data: part });
  for (const f of rest) {
    list.push({ type: 'fcTL', data: fctl(seq++, f) });
    for (const part of split(compress(f.rows), f.parts || 1)) {
      list.push({ type: 'fdAT', data: Buffer.concat([u32(seq++), part]) });
    }
  }
  if (edit) edit(list);
  const head = [SIGNATURE, ihdr(width, height, bitDepth, colorType)];
  const firstIdat = list.findIndex((c) => c.type === 'IDAT');
  const body = list.map((c, i) => Buffer.concat([...(i === firstIdat ? before : []), chunk(c.type, c.data, c)]));
  return Buffer.concat([...head, ...body, chunk('IEND')]);
}

// Rows of an 8-bit RGBA region filled by `pixel(x, y)` -> [r, g, b, a].
function rgbaRows(width, height, pixel) {
  const rows = [];
  for (let y = 0; y < height; y++) {
    const r = Buffer.alloc(width * 4);
    for (let x = 0; x < width; x++) r.set(pixel(x, y), 4 * x);
    rows.push(r);
  }
  return rows;
}

// Composites frames given as 8-bit RGBA regions ({ rgba, width, height, x, y,
// dispose, blend }) as a viewer shows them, in floating point rounded at the
// end of each blend. Returns one canvas (Buffer) a frame.
function composite(width, height, frames) {
  let canvas = Buffer.alloc(width * height * 4);
  const out = [];
  frames.forEach((g, n) => {
    const f = { x: 0, y: 0, ...g };
    const dispose = n === 0 && f.dispose === 2 ? 1 : f.dispose || 0;
    const before = Buffer.from(canvas);
    for (let y = 0; y < f.height; y++) {
      for (let x = 0; x < f.width; x++) {
        const s = f.rgba.subarray((y * f.width + x) * 4, (y * f.width + x) * 4 + 4);
        const at = ((f.y + y) * width + f.x + x) * 4;
        const d = canvas.subarray(at, at + 4);
        if (!f.blend) { d.set(s); continue; }
        // A clear source pixel leaves the canvas as it was, colour included.
        if (s[3] === 0) continue;
        const sa = s[3] / 255, da = d[3] / 255;
        const oa = sa + da * (1 - sa);
        for (let c = 0; c < 3; c++) d[c] = Math.round((s[c] * sa + d[c] * da * (1 - sa)) / oa);
        d[3] = Math.round(oa * 255);
      }
    }
    out.push(Buffer.from(canvas));
    if (dispose === 1) {
      for (let y = 0; y < f.height; y++) canvas.fill(0, ((f.y + y) * width + f.x) * 4, ((f.y + y) * width + f.x + f.width) * 4);
    } else if (dispose === 2) {
      canvas = before;
    }
  });
  return out;
}

module.exports = { buildApng, fctl, rgbaRows, composite, u32, rowBytesOf };
