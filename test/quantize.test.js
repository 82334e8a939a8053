'use strict';
// quantize and quantizeAsync: what the palette keeps (rare distinct colours,
// alpha), 16-bit input, determinism, the pool job. Each written file is read
// back with pngjs, not with pixmill's decoder.
const test = require('node:test');
const assert = require('node:assert');
const { PNG } = require('pngjs');
const pixmill = require('..');

function random(seed) {
  return () => ((seed = (seed * 1103515245 + 12345) >>> 0) / 4294967296);
}

const clamp = (v) => (v < 0 ? 0 : v > 255 ? 255 : Math.round(v));

// A gray photograph-like background: shading, texture and noise, with
// thousands of grays, RGBA.
function grayPhoto(w, h, seed = 1) {
  const rnd = random(seed);
  const px = Buffer.alloc(w * h * 4);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const v = 128 + 60 * Math.sin(x / 37 + y / 53) + 25 * Math.sin(x * 0.31) * Math.cos(y * 0.23) + (rnd() - 0.5) * 16;
      const i = (y * w + x) * 4;
      // A faint warm tint so that the background is not exactly gray.
      px[i] = clamp(v + 4);
      px[i + 1] = clamp(v);
      px[i + 2] = clamp(v - 4);
      px[i + 3] = 255;
    }
  }
  return px;
}

function paint(px, w, x0, y0, rw, rh, c) {
  for (let y = y0; y < y0 + rh; y++) for (let x = x0; x < x0 + rw; x++) px.set(c, (y * w + x) * 4);
}

// The quantised image as written by encode (at a fast level: the encoder is
// not under test), read back by pngjs: RGBA bytes.
function written(q) {
  return PNG.sync.read(pixmill.encode(q.data, { ...q, level: 1 })).data;
}

const rgba8 = (data, width, height) => ({ data, width, height, format: 'rgba8' });

test('quantize: small distinct colours on a large photograph survive at 64 and 24 colours', () => {
  const w = 320, h = 240;
  const px = grayPhoto(w, h);
  // Three marks, each well under 0.5 % of the pixels: a red logo, a blue and
  // a green square.
  const marks = [[20, 20, 16, 8, [220, 20, 30, 255]], [280, 200, 6, 6, [30, 60, 230, 255]], [150, 120, 5, 5, [20, 200, 40, 255]]];
  for (const [x, y, mw, mh, c] of marks) paint(px, w, x, y, mw, mh, c);
  for (const dither of [0, 1]) {
    for (const colors of [64, 24]) {
      const out = written(pixmill.quantize(rgba8(px, w, h), { colors, dither }));
      for (const [x0, y0, mw, mh, c] of marks) {
        let worst = 0;
        for (let y = y0 + 1; y < y0 + mh - 1; y++) {
          for (let x = x0 + 1; x < x0 + mw - 1; x++) {
            const i = (y * w + x) * 4;
            worst = Math.max(worst, Math.hypot(out[i] - c[0], out[i + 1] - c[1], out[i + 2] - c[2]));
          }
        }
        assert.ok(worst < 24, `${colors} colours, dither ${dither}: mark ${c} came out ${worst.toFixed(1)} away`);
      }
    }
  }
});

test('quantize: at most `colors` distinct colours is exact, one more is not', () => {
  const w = 64, h = 40;
  const rnd = random(5);
  // 255 colours with every kind of alpha, and fully transparent pixels of
  // many different RGB values, which all count as one colour.
  const colours = Array.from({ length: 255 }, (_, k) => [k, (k * 7) & 255, (k * 13) & 255, k < 60 ? 1 + k * 4 : 255]);
  const make = (extra) => {
    const px = Buffer.alloc(w * h * 4);
    for (let i = 0; i < w * h; i++) {
      if (i < 255) px.set(colours[i], i * 4);
      else if (i % 5 === 0) px.set([Math.floor(rnd() * 256), Math.floor(rnd() * 256), 9, 0], i * 4);
      else px.set(colours[Math.floor(rnd() * 255)], i * 4);
    }
    if (extra) px.set([1, 2, 3, 255], (w * h - 1) * 4);
    return px;
  };
  const px = make(false);
  const q = pixmill.quantize(rgba8(px, w, h), { colors: 256 });
  assert.strictEqual(q.exact, true);
  assert.strictEqual(q.palette.length, 256);
  const out = written(q);
  for (let i = 0; i < w * h; i++) {
    const want = px[i * 4 + 3] === 0 ? [0, 0, 0, 0] : [...px.subarray(i * 4, i * 4 + 4)];
    assert.deepStrictEqual([...out.subarray(i * 4, i * 4 + 4)], want, `pixel ${i}`);
  }
  const over = pixmill.quantize(rgba8(make(true), w, h), { colors: 256 });
  assert.strictEqual(over.exact, false);
  assert.ok(over.palette.length <= 256);
});

test('quantize: alpha — transparent stays transparent, opaque stays opaque, translucent entries first', () => {
  const w = 200, h = 120;
  const px = grayPhoto(w, h, 3);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const i = (y * w + x) * 4;
      // Left: transparent with stray colour values; middle: an alpha ramp;
      // right: opaque colour.
      if (x < 50) px.set([x * 5, y * 2, 77, 0], i);
      else if (x < 120) px[i + 3] = clamp(((x - 50) / 70) * 255);
      else px.set([clamp(x), 40, clamp(255 - y * 2), 255], i);
    }
  }
  for (const colors of [256, 64, 8]) {
    for (const dither of [0, 1]) {
      const q = pixmill.quantize(rgba8(px, w, h), { colors, dither });
      const alphas = q.palette.map((e) => e.alpha);
      const firstOpaque = alphas.indexOf(255);
      assert.ok(alphas.slice(firstOpaque).every((a) => a === 255), 'entries below alpha 255 first');
      assert.strictEqual(q.palette.filter((e) => e.alpha === 0).length, 1);
      assert.deepStrictEqual(q.palette.find((e) => e.alpha === 0), { red: 0, green: 0, blue: 0, alpha: 0 });
      const out = written(q);
      for (let y = 0; y < h; y++) {
        for (const x of [0, 25, 49, 122, 160, 199]) {
          const i = (y * w + x) * 4;
          if (x < 50) assert.deepStrictEqual([...out.subarray(i, i + 4)], [0, 0, 0, 0], `(${x}, ${y})`);
          else assert.strictEqual(out[i + 3], 255, `(${x}, ${y}) at ${colors} colours, dither ${dither}`);
        }
      }
    }
  }
});

test('quantize: 16-bit RGB and RGBA are rounded to 8 bits first (raw big-endian and rgba16)', async () => {
  const w = 90, h = 50;
  const rnd = random(9);
  const deep = new Uint16Array(w * h * 4);
  for (let i = 0; i < deep.length; i++) deep[i] = (i & 3) === 3 ? (i % 7 ? 65535 : Math.floor(rnd() * 65536)) : Math.floor(rnd() * 65536);
  // The 8-bit image, computed here: round(v / 257).
  const narrow = Buffer.from(Array.from(deep, (v) => Math.round(v / 257)));
  const want = pixmill.quantize(rgba8(narrow, w, h), { colors: 64 });
  const host = { data: Buffer.from(deep.buffer), width: w, height: h, format: 'rgba16' };
  const big = Buffer.alloc(deep.length * 2);
  deep.forEach((v, i) => big.writeUInt16BE(v, i * 2));
  const raw = { data: big, width: w, height: h, bitDepth: 16, colorType: 'rgba' };
  for (const img of [host, raw]) {
    assert.deepStrictEqual(pixmill.quantize(img, { colors: 64 }), want);
    assert.deepStrictEqual(await pixmill.quantizeAsync(img, { colors: 64 }), want);
  }
  // RGB, 16-bit raw.
  const rgb = Buffer.alloc(w * h * 6);
  const rgbNarrow = Buffer.alloc(w * h * 3);
  for (let i = 0; i < w * h * 3; i++) {
    const v = deep[i + Math.floor(i / 3)];
    rgb.writeUInt16BE(v, i * 2);
    rgbNarrow[i] = Math.round(v / 257);
  }
  assert.deepStrictEqual(pixmill.quantize({ data: rgb, width: w, height: h, bitDepth: 16, colorType: 'rgb' }, { colors: 16 }),
    pixmill.quantize({ data: rgbNarrow, width: w, height: h, format: 'rgb8' }, { colors: 16 }));
  // A decoded 16-bit file.
  const png = pixmill.encode(narrow, { width: w, height: h, format: 'rgba8' });
  const decoded16 = pixmill.decode(png, { format: 'rgba16' });
  assert.deepStrictEqual(pixmill.quantize(decoded16, { colors: 64 }), want);
});

test('quantize: the same bytes on every run, synchronous or on the pool, many at once', async () => {
  const w = 160, h = 100;
  const px = grayPhoto(w, h, 7);
  paint(px, w, 10, 10, 30, 20, [200, 30, 30, 120]);
  const img = rgba8(px, w, h);
  for (const options of [{ colors: 256 }, { colors: 37, dither: 0.5 }, { colors: 2, dither: 0 }]) {
    const want = pixmill.quantize(img, options);
    assert.deepStrictEqual(pixmill.quantize(img, options), want);
    const many = await Promise.all(Array.from({ length: 6 }, () => pixmill.quantizeAsync(img, options)));
    for (const got of many) assert.deepStrictEqual(got, want);
  }
});

test('quantizeAsync: argument errors reject, a signal ends it', async () => {
  const img = rgba8(Buffer.alloc(4 * 4 * 4), 4, 4);
  await assert.rejects(pixmill.quantizeAsync(img, { colors: 1 }), /options.colors must be from 2 to 256/);
  await assert.rejects(pixmill.quantizeAsync({ data: Buffer.alloc(4), width: 2, height: 2 }), RangeError);
  await assert.rejects(pixmill.quantizeAsync(img, { signal: 1 }), /options.signal must be an AbortSignal/);
  await assert.rejects(pixmill.quantizeAsync(img, { colours: 3 }), /options.colours is not an option of quantizeAsync; did you mean options.colors\?/);
  assert.throws(() => pixmill.quantize(img, { signal: AbortSignal.abort() }), /options.signal is not an option of quantize/);
  await assert.rejects(pixmill.quantizeAsync(img, { signal: AbortSignal.abort() }), { name: 'AbortError' });
  // Aborted while queued behind busy pool threads: rejects at once.
  const big = rgba8(grayPhoto(600, 400, 2), 600, 400);
  const busy = Array.from({ length: 4 }, () => pixmill.quantizeAsync(big));
  const c = new AbortController();
  const job = pixmill.quantizeAsync(big, { signal: c.signal });
  c.abort();
  await assert.rejects(job, { name: 'AbortError' });
  await Promise.all(busy);
  // The native member refuses what does not describe memory that is there.
  const { extra } = require('../lib/load');
  assert.throws(() => extra.quantizeAsync(Buffer.alloc(31), 2, 2, 4, 256, 1, 1, () => {}), /Invalid quantize arguments/);
  assert.throws(() => extra.quantize(Buffer.alloc(64), 2, 2, 4, 256, 1, 3), /Invalid quantize arguments/);
});
