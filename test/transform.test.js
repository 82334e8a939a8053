'use strict';
// rotate, flip, flop and composite against models written here: pixels
// moved by index (packed pixels bit by bit) and 'over' by its exact formula.
const test = require('node:test');
const assert = require('node:assert');
const os = require('os');
const pixmill = require('..');

function random(seed) {
  return () => ((seed = (seed * 1103515245 + 12345) >>> 0) / 4294967296);
}
const bytes = (n, seed) => { const rnd = random(seed); return Buffer.from(Array.from({ length: n }, () => Math.floor(rnd() * 256))); };

// Every layout a decode gives, by its pixel size in bits: [name, image fields, bits].
const LAYOUTS = [
  ['rgba8', { format: 'rgba8' }, 32],
  ['rgb8', { format: 'rgb8' }, 24],
  ['rgba16', { format: 'rgba16' }, 64],
  ['bgra-premultiplied', { format: 'bgra-premultiplied' }, 32],
  ['raw gray 1-bit', { format: 'raw', colorType: 'gray-scale', bitDepth: 1 }, 1],
  ['raw gray 2-bit', { format: 'raw', colorType: 'gray-scale', bitDepth: 2 }, 2],
  ['raw palette 4-bit', { format: 'raw', colorType: 'palette', bitDepth: 4 }, 4],
  ['raw palette 8-bit', { format: 'raw', colorType: 'palette', bitDepth: 8 }, 8],
  ['raw gray 16-bit', { format: 'raw', colorType: 'gray-scale', bitDepth: 16 }, 16],
  ['raw gray-alpha 8-bit', { format: 'raw', colorType: 'gray-scale-alpha', bitDepth: 8 }, 16],
  ['raw rgb 16-bit', { format: 'raw', colorType: 'rgb', bitDepth: 16 }, 48],
  ['raw rgba 16-bit', { format: 'raw', colorType: 'rgba', bitDepth: 16 }, 64],
];

const rowBytes = (w, bits) => Math.ceil((w * bits) / 8);
function getPixel(data, w, bits, x, y) {
  const row = y * rowBytes(w, bits);
  if (bits >= 8) return data.subarray(row + x * bits / 8, row + (x + 1) * bits / 8).toString('hex');
  const bit = x * bits;
  return (data[row + (bit >> 3)] >> (8 - bits - (bit & 7))) & ((1 << bits) - 1);
}
function setPixel(data, w, bits, x, y, v) {
  const row = y * rowBytes(w, bits);
  if (bits >= 8) return Buffer.from(v, 'hex').copy(data, row + x * bits / 8);
  const bit = x * bits, shift = 8 - bits - (bit & 7);
  data[row + (bit >> 3)] |= v << shift;
}
// The model: where input pixel (x, y) of a w x h image goes.
const MOVES = {
  90: (x, y, w, h) => [h - 1 - y, x],
  180: (x, y, w, h) => [w - 1 - x, h - 1 - y],
  270: (x, y) => [y, 0], // filled in below (needs w)
  flip: (x, y, w, h) => [x, h - 1 - y],
  flop: (x, y, w) => [w - 1 - x, y],
};
MOVES[270] = (x, y, w) => [y, w - 1 - x];
function model(image, bits, op) {
  const { width: w, height: h } = image;
  const turn = op === 90 || op === 270;
  const [ow, oh] = turn ? [h, w] : [w, h];
  const out = Buffer.alloc(rowBytes(ow, bits) * oh);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const [tx, ty] = MOVES[op](x, y, w, h);
      setPixel(out, ow, bits, tx, ty, getPixel(image.data, w, bits, x, y));
    }
  }
  return { data: out, width: ow, height: oh };
}
// An image of random pixels whose unused bits at the end of packed rows are zero.
function imageOf(fields, bits, w, h, seed) {
  const data = bytes(rowBytes(w, bits) * h, seed);
  const clean = Buffer.alloc(data.length);
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) setPixel(clean, w, bits, x, y, getPixel(data, w, bits, x, y));
  return { ...fields, data: clean, width: w, height: h, rowBytes: rowBytes(w, bits) };
}

test('rotate, flip and flop move every pixel as the model does, on every layout (and tiles past 32 pixels)', async () => {
  const calls = [
    [90, (i) => pixmill.rotate(i, 90)], [180, (i) => pixmill.rotate(i, -180)], [270, (i) => pixmill.rotate(i, 630)],
    ['flip', pixmill.flip], ['flop', pixmill.flop],
  ];
  for (const [name, fields, bits] of LAYOUTS) {
    for (const [w, h] of [[1, 1], [7, 5], [70, 37]]) {
      const image = imageOf(fields, bits, w, h, w * 31 + bits);
      for (const [op, call] of calls) {
        const want = model(image, bits, op);
        const got = call(image);
        const what = `${name} ${w} x ${h} ${op}`;
        assert.deepStrictEqual([got.width, got.height, got.rowBytes], [want.width, want.height, rowBytes(want.width, bits)], what);
        assert.ok(got.data.equals(want.data), what);
        assert.strictEqual(got.format, image.format, what);
      }
      const async = await pixmill.rotateAsync(image, 90);
      assert.ok(async.data.equals(model(image, bits, 90).data), `${name} rotateAsync`);
      assert.ok((await pixmill.flopAsync(image)).data.equals(model(image, bits, 'flop').data), `${name} flopAsync`);
    }
  }
  const image = imageOf({ format: 'rgba8' }, 32, 3, 2, 1);
  const same = pixmill.rotate(image, 360);
  assert.ok(same.data.equals(image.data) && same.data !== image.data, 'a whole turn is a copy');
});

test('rotate and friends refuse what they cannot move, before any pixel', async () => {
  const image = imageOf({ format: 'rgba8' }, 32, 3, 2, 1);
  const cases = [
    ['angle 45', () => pixmill.rotate(image, 45), RangeError, /multiple of 90/],
    ['angle string', () => pixmill.rotate(image, '90'), RangeError, /multiple of 90/],
    ['short data', () => pixmill.flip({ ...image, data: image.data.subarray(1) }), RangeError, /need 24/],
    ['unknown format', () => pixmill.flop({ ...image, format: 'rgb565' }), RangeError, /format must be one of/],
    ['2-channel 4-bit', () => pixmill.flip({ data: Buffer.alloc(4), width: 2, height: 2, bitDepth: 4, channels: 2 }), RangeError, /packed samples/],
  ];
  for (const [name, call, Kind, message] of cases) assert.throws(call, (e) => e instanceof Kind && message.test(e.message), name);
  await assert.rejects(pixmill.rotateAsync(image, 10), RangeError);
});

// 'over' by its formula, in exact rational arithmetic rounded half up.
const div = (n, m) => Math.floor((2 * n + m) / (2 * m));
function overModel(target, source, w, h, sw, sh, left, top, channels, max, premultiplied, read, write) {
  const out = Buffer.from(target);
  const a = channels - 1;
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const sx = x - left, sy = y - top;
      if (sx < 0 || sy < 0 || sx >= sw || sy >= sh) continue;
      const d = [], s = [];
      for (let k = 0; k < channels; k++) {
        d.push(read(target, (y * w + x) * channels + k));
        s.push(read(source, (sy * sw + sx) * channels + k));
      }
      const res = [];
      if (premultiplied) {
        for (let k = 0; k < channels; k++) res.push(s[k] + div(d[k] * (max - s[a]), max));
      } else {
        const A = s[a] * max + d[a] * (max - s[a]);
        for (let k = 0; k < a; k++) res.push(A === 0 ? 0 : div(s[k] * s[a] * max + d[k] * d[a] * (max - s[a]), A));
        res.push(A === 0 ? 0 : div(A, max));
      }
      res.forEach((v, k) => write(out, (y * w + x) * channels + k, v));
    }
  }
  return out;
}

test('composite lays an image over another exactly as the over formula says, clipped, on straight and premultiplied layouts', async () => {
  const host = os.endianness() === 'LE';
  const r8 = (b, i) => b[i], w8 = (b, i, v) => { b[i] = v; };
  const r16h = (b, i) => (host ? b.readUInt16LE(i * 2) : b.readUInt16BE(i * 2));
  const w16h = (b, i, v) => (host ? b.writeUInt16LE(v, i * 2) : b.writeUInt16BE(v, i * 2));
  const r16 = (b, i) => b.readUInt16BE(i * 2), w16 = (b, i, v) => b.writeUInt16BE(v, i * 2);
  // Premultiplied pixels keep each colour at most its alpha.
  const premultiply = (b) => { for (let i = 0; i < b.length; i += 4) for (let k = 0; k < 3; k++) b[i + k] = Math.min(b[i + k], b[i + 3]); return b; };
  const layouts = [
    ['rgba8', { format: 'rgba8' }, 4, 1, false, r8, w8],
    ['rgba16 (host order)', { format: 'rgba16' }, 4, 2, false, r16h, w16h],
    ['raw rgba 16-bit', { colorType: 'rgba', bitDepth: 16 }, 4, 2, false, r16, w16],
    ['raw gray-alpha 8-bit', { colorType: 'gray-scale-alpha', bitDepth: 8 }, 2, 1, false, r8, w8],
    ['bgra-premultiplied', { format: 'bgra-premultiplied' }, 4, 1, true, r8, w8],
  ];
  const places = [[0, 0], [3, 2], [-4, -1], [9, 6], [20, 20], [-30, 0]];
  for (const [name, fields, channels, sb, premultiplied, read, write] of layouts) {
    const [w, h, sw, sh] = [11, 8, 6, 5];
    let target = bytes(w * h * channels * sb, 5), source = bytes(sw * sh * channels * sb, 9);
    // Alpha at both ends too: fully transparent and fully opaque pixels.
    for (const [buf, every] of [[target, 3], [source, 4]]) {
      for (let p = 0; p < buf.length / (channels * sb); p += every) write(buf, p * channels + channels - 1, p % 2 ? 0 : sb === 2 ? 65535 : 255);
    }
    if (premultiplied) { premultiply(target); premultiply(source); }
    const image = { ...fields, data: target, width: w, height: h };
    const overlay = { ...fields, data: source, width: sw, height: sh };
    for (const [left, top] of places) {
      const want = overModel(target, source, w, h, sw, sh, left, top, channels, sb === 2 ? 65535 : 255, premultiplied, read, write);
      const got = pixmill.composite(image, [{ input: overlay, left, top, blend: 'over' }]);
      assert.ok(got.data.equals(want), `${name} at ${left}, ${top}`);
      assert.ok((await pixmill.compositeAsync(image, [{ input: overlay, left, top }])).data.equals(want), `${name} async at ${left}, ${top}`);
    }
    // Overlays in turn; the input is left alone.
    const before = Buffer.from(target);
    const twice = pixmill.composite(image, [{ input: overlay, left: 1, top: 1 }, { input: overlay, left: 2, top: 2 }]);
    const first = overModel(target, source, w, h, sw, sh, 1, 1, channels, sb === 2 ? 65535 : 255, premultiplied, read, write);
    assert.ok(twice.data.equals(overModel(first, source, w, h, sw, sh, 2, 2, channels, sb === 2 ? 65535 : 255, premultiplied, read, write)), `${name} twice`);
    assert.ok(target.equals(before), `${name}: the input is not written`);
  }
});

test('composite refuses layouts it cannot blend, naming the reason', async () => {
  const rgba = { format: 'rgba8', data: Buffer.alloc(16), width: 2, height: 2 };
  const cases = [
    ['no alpha', () => pixmill.composite({ format: 'rgb8', data: Buffer.alloc(12), width: 2, height: 2 }, []), /alpha channel/],
    ['another layout', () => pixmill.composite(rgba, [{ input: { format: 'bgra-premultiplied', data: Buffer.alloc(4), width: 1, height: 1 } }]), /the image's layout/],
    ['another blend', () => pixmill.composite(rgba, [{ input: rgba, blend: 'multiply' }]), /blend must be 'over'/],
    ['a typo', () => pixmill.composite(rgba, [{ input: rgba, lfet: 1 }]), /lfet is not an option of composite/],
  ];
  for (const [name, call, message] of cases) assert.throws(call, message, name);
  await assert.rejects(pixmill.compositeAsync(rgba, [{ input: rgba, top: 1.5 }]), /top/);
});

test('an aborted signal rejects compositeAsync at once, with overlays or none', async () => {
  const base = { data: Buffer.alloc(4 * 4 * 4, 9), width: 4, height: 4 };
  const aborted = AbortSignal.abort(new Error('gone'));
  for (const overlays of [[], [{ input: { data: Buffer.alloc(16, 200), width: 2, height: 2 }, left: 1, top: 1 }]]) {
    await assert.rejects(pixmill.compositeAsync(base, overlays, { signal: aborted }), /gone/, `${overlays.length} overlays`);
  }
});
