'use strict';
// A PNG builder and an independent reference decoder for the tests. Both use
// only Node's zlib: nothing here goes through the addon.
const zlib = require('zlib');

const SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// One chunk: length, type, data, CRC over type and data.
function chunk(type, data = Buffer.alloc(0), { badCrc = false } = {}) {
  const typeBytes = Buffer.from(type, 'latin1');
  const head = Buffer.alloc(4);
  head.writeUInt32BE(data.length);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE((crc32(Buffer.concat([typeBytes, data])) ^ (badCrc ? 1 : 0)) >>> 0);
  return Buffer.concat([head, typeBytes, data, crc]);
}

function ihdr(width, height, bitDepth, colorType, interlace = 0) {
  const d = Buffer.alloc(13);
  d.writeUInt32BE(width, 0);
  d.writeUInt32BE(height, 4);
  d[8] = bitDepth;
  d[9] = colorType;
  d[12] = interlace;
  return chunk('IHDR', d);
}

const CHANNELS = { 0: 1, 2: 3, 3: 1, 4: 2, 6: 4 };

function rowBytesOf(width, bitDepth, colorType) {
  return Math.ceil((width * bitDepth * CHANNELS[colorType]) / 8);
}

// Adam7 passes: [x0, y0, dx, dy].
const ADAM7 = [
  [0, 0, 8, 8], [4, 0, 8, 8], [0, 4, 4, 8], [2, 0, 4, 4],
  [0, 2, 2, 4], [1, 0, 2, 2], [0, 1, 1, 2],
];

function getPixel(row, x, bpp) {
  if (bpp >= 8) return row.subarray((x * bpp) / 8, ((x + 1) * bpp) / 8);
  const bit = x * bpp;
  return (row[bit >> 3] >> (8 - bpp - (bit & 7))) & ((1 << bpp) - 1);
}

function setPixel(row, x, bpp, value) {
  if (bpp >= 8) return value.copy(row, (x * bpp) / 8);
  const bit = x * bpp;
  const shift = 8 - bpp - (bit & 7);
  row[bit >> 3] = (row[bit >> 3] & ~(((1 << bpp) - 1) << shift)) | (value << shift);
}

// Filters one row with PNG filter `type` (0 None ... 4 Paeth) against the
// unfiltered row above (`prev`, or null for the first row of a pass).
function filterRow(type, row, prev, bytesPerPixel) {
  const out = Buffer.alloc(row.length);
  for (let i = 0; i < row.length; i++) {
    const a = i >= bytesPerPixel ? row[i - bytesPerPixel] : 0;
    const b = prev ? prev[i] : 0;
    const c = prev && i >= bytesPerPixel ? prev[i - bytesPerPixel] : 0;
    const pred = [0, a, b, (a + b) >> 1, paeth(a, b, c)][type];
    out[i] = (row[i] - pred) & 0xff;
  }
  return out;
}

// Scanline data (a filter byte before each row) for an image whose rows are
// given unfiltered, interlaced with Adam7 when asked. `filters(i)` gives the
// filter of the i-th scanline written (default 0, None).
function scanlines(rows, width, bitDepth, colorType, interlace, filters = () => 0) {
  const bpp = bitDepth * CHANNELS[colorType];
  const bytesPerPixel = Math.max(1, bpp >> 3);
  let index = 0;
  const emit = (parts, line, prev) => {
    const type = filters(index++);
    parts.push(Buffer.from([type]), filterRow(type, line, prev, bytesPerPixel));
  };
  const parts = [];
  if (!interlace) {
    rows.forEach((r, y) => emit(parts, r, y > 0 ? rows[y - 1] : null));
    return Buffer.concat(parts);
  }
  for (const [x0, y0, dx, dy] of ADAM7) {
    const pw = Math.ceil((width - x0) / dx);
    if (pw <= 0) continue;
    let prev = null;
    for (let y = y0; y < rows.length; y += dy) {
      const out = Buffer.alloc(Math.ceil((pw * bpp) / 8));
      for (let i = 0, x = x0; x < width; x += dx, i++) setPixel(out, i, bpp, getPixel(rows[y], x, bpp));
      emit(parts, out, prev);
      prev = out;
    }
  }
  return Buffer.concat(parts);
}

// Builds a PNG. `rows` are unfiltered scanlines (Buffers of rowBytes each);
// without them the image is a deterministic pattern. `before` and `after`
// are chunks placed before the first IDAT chunk and after the last one;
// `idatParts` splits the compressed data; `iend: false` leaves IEND out.
function buildPng({
  width = 4, height = 3, bitDepth = 8, colorType = 2, interlace = 0, rows,
  before = [], after = [], idatParts = 1, iend = true, level = 6, filters,
} = {}) {
  const rb = rowBytesOf(width, bitDepth, colorType);
  if (!rows) {
    rows = [];
    for (let y = 0; y < height; y++) {
      const r = Buffer.alloc(rb);
      for (let i = 0; i < rb; i++) r[i] = (y * 31 + i * 7 + 3) & 0xff;
      rows.push(r);
    }
  }
  const z = zlib.deflateSync(scanlines(rows, width, bitDepth, colorType, interlace, filters), { level });
  const idat = [];
  const step = Math.ceil(z.length / idatParts);
  for (let i = 0; i < z.length; i += step) idat.push(chunk('IDAT', z.subarray(i, i + step)));
  return {
    png: Buffer.concat([
      SIGNATURE, ihdr(width, height, bitDepth, colorType, interlace), ...before, ...idat,
      ...after, iend ? chunk('IEND') : Buffer.alloc(0),
    ]),
    rows,
  };
}

// Splits a PNG file into chunks: { type, data, offset } (offset of the length
// field). Throws on a bad signature or a chunk that runs past the end.
function parseChunks(png) {
  if (!png.subarray(0, 8).equals(SIGNATURE)) throw new Error('no PNG signature');
  const chunks = [];
  let off = 8;
  while (off + 12 <= png.length) {
    const len = png.readUInt32BE(off);
    const type = png.toString('latin1', off + 4, off + 8);
    if (off + 12 + len > png.length) throw new Error('chunk runs past the end');
    const data = png.subarray(off + 8, off + 8 + len);
    const crc = png.readUInt32BE(off + 8 + len);
    if (crc !== crc32(png.subarray(off + 4, off + 8 + len))) throw new Error(`bad CRC in ${type}`);
    chunks.push({ type, data, offset: off });
    off += 12 + len;
    if (type === 'IEND') break;
  }
  return chunks;
}

function paeth(a, b, c) {
  const p = a + b - c;
  const pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

function unfilter(data, offset, height, rb, bytesPerPixel) {
  const rows = [];
  let prev = Buffer.alloc(rb);
  for (let y = 0; y < height; y++) {
    const type = data[offset];
    const line = Buffer.from(data.subarray(offset + 1, offset + 1 + rb));
    if (line.length !== rb) throw new Error('too little image data');
    offset += 1 + rb;
    for (let i = 0; i < rb; i++) {
      const a = i >= bytesPerPixel ? line[i - bytesPerPixel] : 0;
      const b = prev[i];
      const c = i >= bytesPerPixel ? prev[i - bytesPerPixel] : 0;
      let v = line[i];
      if (type === 1) v += a;
      else if (type === 2) v += b;
      else if (type === 3) v += (a + b) >> 1;
      else if (type === 4) v += paeth(a, b, c);
      else if (type !== 0) throw new Error(`bad filter type ${type}`);
      line[i] = v & 0xff;
    }
    rows.push(line);
    prev = line;
  }
  return { rows, offset };
}

// Decodes a PNG into its rows exactly as stored (packed samples, 16-bit
// big-endian, palette indices, de-interlaced), concatenated.
function referenceDecode(png) {
  const chunks = parseChunks(png);
  const h = chunks[0].data;
  const width = h.readUInt32BE(0), height = h.readUInt32BE(4);
  const bitDepth = h[8], colorType = h[9], interlace = h[12];
  const bpp = bitDepth * CHANNELS[colorType];
  const bytesPerPixel = Math.max(1, bpp >> 3);
  const rb = rowBytesOf(width, bitDepth, colorType);
  const raw = zlib.inflateSync(Buffer.concat(chunks.filter((c) => c.type === 'IDAT').map((c) => c.data)));
  let rows;
  if (!interlace) {
    rows = unfilter(raw, 0, height, rb, bytesPerPixel).rows;
  } else {
    rows = Array.from({ length: height }, () => Buffer.alloc(rb));
    let offset = 0;
    for (const [x0, y0, dx, dy] of ADAM7) {
      const pw = Math.ceil((width - x0) / dx), ph = Math.ceil((height - y0) / dy);
      if (pw <= 0 || ph <= 0) continue;
      const pass = unfilter(raw, offset, ph, Math.ceil((pw * bpp) / 8), bytesPerPixel);
      offset = pass.offset;
      pass.rows.forEach((line, j) => {
        for (let i = 0; i < pw; i++) setPixel(rows[y0 + j * dy], x0 + i * dx, bpp, getPixel(line, i, bpp));
      });
    }
  }
  return { width, height, bitDepth, colorType, interlace, rowBytes: rb, data: Buffer.concat(rows) };
}

// An ICC profile that libpng's checks accept: monitor class, RGB data, XYZ
// connection space, D50 illuminant, one tag of 200 bytes that do not
// compress (libpng wants more than 80 bytes of iCCP data).
function iccProfile() {
  const p = Buffer.alloc(344);
  p.writeUInt32BE(p.length, 0);
  p.writeUInt32BE(0x02100000, 8);
  p.write('mntrRGB XYZ ', 12, 'latin1');
  p.write('acsp', 36, 'latin1');
  [0xf6d6, 0x10000, 0xd32d].forEach((v, i) => p.writeUInt32BE(v, 68 + 4 * i));
  p.writeUInt32BE(1, 128);
  p.write('wtpt', 132, 'latin1');
  p.writeUInt32BE(144, 136);
  p.writeUInt32BE(200, 140);
  for (let i = 144; i < p.length; i++) p[i] = (i * 2654435761) >>> 25;
  return p;
}

module.exports = {
  iccProfile,
  SIGNATURE, crc32, chunk, ihdr, buildPng, parseChunks, referenceDecode, rowBytesOf, CHANNELS,
};
