'use strict';
const test = require('node:test');
const assert = require('node:assert');
const path = require('path');
const { spawnSync, execFile } = require('child_process');
const { PNG } = require('pngjs');
const pixmill = require('..');
const { parseChunks } = require('./helpers/png');
const { runChild, ROOT } = require('./helpers/native');

const KERNELS = ['nearest', 'box', 'linear', 'cubic', 'lanczos3'];

function random(seed) {
  return () => ((seed = (seed * 1103515245 + 12345) >>> 0) / 4294967296);
}

function randomBytes(n, seed) {
  const rnd = random(seed);
  return Buffer.from(Array.from({ length: n }, () => Math.floor(rnd() * 256)));
}

// An independent model of the filtering kernels in double precision: the
// weights of each output sample by input index (edges repeated), then one
// pass per axis over premultiplied samples.
const SUPPORT = { linear: 1, cubic: 2, lanczos3: 3 };
const sinc = (x) => (x === 0 ? 1 : Math.sin(Math.PI * x) / (Math.PI * x));
const SHAPE = {
  linear: (x) => Math.max(0, 1 - Math.abs(x)),
  cubic: (x) => {
    x = Math.abs(x);
    return x < 1 ? 1.5 * x ** 3 - 2.5 * x ** 2 + 1 : x < 2 ? -0.5 * x ** 3 + 2.5 * x ** 2 - 4 * x + 2 : 0;
  },
  lanczos3: (x) => (Math.abs(x) < 3 ? sinc(x) * sinc(x / 3) : 0),
};

function modelWeights(kernel, n, m) {
  return Array.from({ length: m }, (_, i) => {
    const w = new Map();
    const add = (k, v) => {
      const at = Math.min(Math.max(k, 0), n - 1);
      w.set(at, (w.get(at) || 0) + v);
    };
    if (n === m) {
      add(i, 1);
    } else if (kernel === 'box') {
      const lo = (i * n) / m, hi = ((i + 1) * n) / m;
      for (let k = Math.floor(lo); k < hi; k++) add(k, Math.min(hi, k + 1) - Math.max(lo, k));
    } else {
      const s = n / m, stretch = Math.max(s, 1), centre = (i + 0.5) * s, reach = SUPPORT[kernel] * stretch + 1;
      for (let k = Math.floor(centre - reach); k <= Math.ceil(centre + reach); k++) add(k, SHAPE[kernel]((k + 0.5 - centre) / stretch));
    }
    const sum = [...w.values()].reduce((a, b) => a + b, 0);
    return [...w].map(([k, v]) => [k, v / sum]);
  });
}

// Model of scaling 8-bit pixels of `channels` samples, alpha last when 2 or 4.
function modelScale(data, w, h, channels, ow, oh, kernel) {
  const alpha = channels === 2 || channels === 4;
  const px = (x, y) => {
    const at = (y * w + x) * channels;
    const a = alpha ? data[at + channels - 1] / 255 : 1;
    return Array.from({ length: channels }, (_, c) => (alpha && c < channels - 1 ? data[at + c] * a : data[at + c]));
  };
  const wx = modelWeights(kernel, w, ow), wy = modelWeights(kernel, h, oh);
  const rows = Array.from({ length: h }, (_, y) => wx.map((taps) => taps.reduce((s, [k, v]) => s.map((e, c) => e + v * px(k, y)[c]), new Array(channels).fill(0))));
  const out = Buffer.alloc(ow * oh * channels);
  const clamp = (v) => Math.min(255, Math.max(0, v));
  for (let y = 0; y < oh; y++) {
    for (let x = 0; x < ow; x++) {
      const v = wy[y].reduce((s, [k, wt]) => s.map((e, c) => e + wt * rows[k][x][c]), new Array(channels).fill(0));
      const a = alpha ? clamp(v[channels - 1]) : 255;
      for (let c = 0; c < channels; c++) {
        const value = alpha && c < channels - 1 ? (Math.round(a) === 0 ? 0 : (v[c] * 255) / a) : v[c];
        out[(y * ow + x) * channels + c] = Math.round(clamp(value));
      }
    }
  }
  return out;
}

function maxDifference(a, b) {
  let most = 0;
  for (let i = 0; i < a.length; i++) most = Math.max(most, Math.abs(a[i] - b[i]));
  return most;
}

const image = (data, width, height, extra = {}) => ({ data, width, height, ...extra });

test('every kernel on 1 x 1, 1 x N, N x 1 and up- and down-scaling matches a double-precision model', () => {
  const shapes = [
    ['1x1 to 1x1', 1, 1, 1, 1], ['1x1 to 5x3', 1, 1, 5, 3], ['1x9 to 1x4', 1, 9, 1, 4], ['1x4 to 1x11', 1, 4, 1, 11],
    ['9x1 to 4x1', 9, 1, 4, 1], ['4x1 to 13x1', 4, 1, 13, 1], ['7x5 up to 19x12', 7, 5, 19, 12], ['23x17 down to 8x6', 23, 17, 8, 6],
    ['30x3 to 7x9 (down and up)', 30, 3, 7, 9],
  ];
  for (const kernel of KERNELS) {
    for (const [name, w, h, ow, oh] of shapes) {
      for (const channels of [1, 3, 4]) {
        const data = randomBytes(w * h * channels, w * 31 + h * 7 + channels);
        const out = pixmill.scale(image(data, w, h, { channels }), { width: ow, height: oh, kernel });
        assert.strictEqual(out.data.length, ow * oh * channels, `${kernel} ${name}`);
        assert.deepStrictEqual([out.width, out.height, out.channels], [ow, oh, channels]);
        if (kernel === 'nearest') {
          for (let y = 0; y < oh; y++) {
            for (let x = 0; x < ow; x++) {
              const sx = Math.floor(((x + 0.5) * w) / ow), sy = Math.floor(((y + 0.5) * h) / oh);
              const got = out.data.subarray((y * ow + x) * channels, (y * ow + x + 1) * channels);
              assert.deepStrictEqual(got, data.subarray((sy * w + sx) * channels, (sy * w + sx + 1) * channels), `${name} at ${x}, ${y}`);
            }
          }
        } else {
          const d = maxDifference(out.data, modelScale(data, w, h, channels, ow, oh, kernel));
          assert.ok(d <= 1, `${kernel} ${name} ${channels} channels: off by ${d}`);
        }
      }
    }
  }
});

test('a flat image stays flat and an unchanged size gives the same bytes, for every kernel', () => {
  const flat = Buffer.alloc(13 * 9 * 4);
  for (let i = 0; i < flat.length; i += 4) flat.set([200, 17, 99, 255], i);
  const data = randomBytes(13 * 9 * 4, 3);
  for (const kernel of KERNELS) {
    for (const [ow, oh] of [[5, 4], [31, 20], [13, 2]]) {
      const out = pixmill.scale(image(flat, 13, 9), { width: ow, height: oh, kernel }).data;
      for (let i = 0; i < out.length; i += 4) assert.deepStrictEqual([...out.subarray(i, i + 4)], [200, 17, 99, 255], kernel);
    }
    assert.ok(pixmill.scale(image(data, 13, 9), { width: 13, height: 9, kernel }).data.equals(data), kernel);
  }
});

test('box halving: each output sample is the rounded mean of its 2 x 2 block', () => {
  const cases = [['gray', 1, 1], ['rgb', 3, 1], ['gray 16-bit', 1, 2], ['rgb 16-bit', 3, 2]];
  for (const [name, channels, bytes] of cases) {
    const w = 34, h = 22;
    const data = randomBytes(w * h * channels * bytes, channels + bytes);
    const out = pixmill.scale(image(data, w, h, { channels, bitDepth: 8 * bytes }), { width: w / 2, height: h / 2, kernel: 'box' }).data;
    const read = (buf, i) => (bytes === 1 ? buf[i] : buf.readUInt16BE(2 * i));
    for (let y = 0; y < h / 2; y++) {
      for (let x = 0; x < w / 2; x++) {
        for (let c = 0; c < channels; c++) {
          let sum = 0;
          for (const [dx, dy] of [[0, 0], [1, 0], [0, 1], [1, 1]]) sum += read(data, ((2 * y + dy) * w + 2 * x + dx) * channels + c);
          assert.strictEqual(read(out, (y * (w / 2) + x) * channels + c), Math.floor((sum + 2) / 4), `${name} at ${x}, ${y}`);
        }
      }
    }
  }
  // With alpha: alpha is the rounded mean, colours the alpha-weighted mean.
  const data = randomBytes(20 * 20 * 4, 9);
  const out = pixmill.scale(image(data, 20, 20, { format: 'rgba8' }), { width: 10, height: 10, kernel: 'box' }).data;
  for (let y = 0; y < 10; y++) {
    for (let x = 0; x < 10; x++) {
      const block = [[0, 0], [1, 0], [0, 1], [1, 1]].map(([dx, dy]) => ((2 * y + dy) * 20 + 2 * x + dx) * 4);
      const a = block.reduce((s, i) => s + data[i + 3], 0);
      const at = (y * 10 + x) * 4;
      assert.strictEqual(out[at + 3], Math.floor((a + 2) / 4));
      for (let c = 0; c < 3; c++) {
        const mean = a === 0 ? 0 : block.reduce((s, i) => s + data[i + c] * data[i + 3], 0) / a;
        assert.ok(Math.abs(out[at + c] - mean) <= 0.5 + 1e-9 || out[at + 3] === 0, `colour ${c} at ${x}, ${y}`);
      }
    }
  }
});

test('alpha edges: transparent pixels add no colour (no dark or foreign fringes)', () => {
  // Opaque red on the left, transparent green (and transparent black) on the right.
  for (const hidden of [[0, 255, 0, 0], [0, 0, 0, 0]]) {
    const w = 16, h = 6;
    const data = Buffer.alloc(w * h * 4);
    for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) data.set(x < 8 ? [250, 10, 10, 255] : hidden, (y * w + x) * 4);
    for (const kernel of KERNELS.filter((k) => k !== 'nearest')) {
      for (const [ow, oh] of [[5, 3], [37, 7]]) {
        const out = pixmill.scale(image(data, w, h, { format: 'rgba8' }), { width: ow, height: oh, kernel }).data;
        for (let i = 0; i < out.length; i += 4) {
          if (out[i + 3] === 0) {
            assert.deepStrictEqual([...out.subarray(i, i + 3)], [0, 0, 0], `${kernel}: a transparent pixel is all zeros`);
          } else {
            assert.ok(out[i] >= 245 && out[i + 1] <= 15 && out[i + 2] <= 15, `${kernel} ${ow}x${oh}: fringe ${[...out.subarray(i, i + 4)]}`);
          }
        }
      }
    }
  }
  // Premultiplied input stays premultiplied: no colour above its alpha.
  const bgra = randomBytes(24 * 10 * 4, 4);
  for (let i = 0; i < bgra.length; i += 4) for (let c = 0; c < 3; c++) bgra[i + c] = Math.min(bgra[i + c], bgra[i + 3]);
  for (const kernel of KERNELS) {
    const out = pixmill.scale(image(bgra, 24, 10, { format: 'bgra-premultiplied' }), { width: 11, height: 23, kernel }).data;
    for (let i = 0; i < out.length; i += 4) for (let c = 0; c < 3; c++) assert.ok(out[i + c] <= out[i + 3], kernel);
  }
});

test("every layout of the decoder comes back in its own layout, and encode writes it", async () => {
  const w = 21, h = 14;
  const rgba = randomBytes(w * h * 4, 11);
  for (let i = 3; i < rgba.length; i += 16) rgba[i] = 0;
  const cases = [
    ['raw gray', { colorType: 'gray-scale', bitDepth: 8 }, 1], ['raw gray 16', { colorType: 'gray-scale', bitDepth: 16 }, 2],
    ['raw gray-alpha', { colorType: 'gray-scale-alpha', bitDepth: 8 }, 2], ['raw rgb', { colorType: 'rgb', bitDepth: 8 }, 3],
    ['raw rgba 16', { colorType: 'rgba', bitDepth: 16 }, 8],
  ];
  for (const [name, opts, size] of cases) {
    const png = pixmill.encode(randomBytes(w * h * size, size), { width: w, height: h, ...opts });
    const decoded = pixmill.decode(png);
    const out = pixmill.scale(decoded, { width: 9 });
    assert.deepStrictEqual([out.format, out.colorType, out.bitDepth, out.channels, out.width, out.height], ['raw', decoded.colorType, decoded.bitDepth, decoded.channels, 9, 6], name);
    const again = pixmill.decode(pixmill.encode(out.data, out));
    assert.ok(again.data.equals(out.data), name);
  }
  const png = pixmill.encode(rgba, { width: w, height: h });
  for (const format of ['raw', 'rgba8', 'rgb8', 'rgba16', 'bgra-premultiplied']) {
    const decoded = pixmill.decode(png, { format });
    const out = await pixmill.scaleAsync(decoded, { width: 40, height: 9, kernel: 'cubic' });
    assert.deepStrictEqual([out.format, out.colorType, out.bitDepth, out.channels], [format, decoded.colorType, decoded.bitDepth, decoded.channels], format);
    assert.ok(pixmill.decode(pixmill.encode(out.data, out), { format }).data.equals(out.data), format);
  }
  // rgba16 is host order: the same values as the big-endian raw layout.
  const deep = pixmill.encode(randomBytes(w * h * 8, 5), { width: w, height: h, colorType: 'rgba', bitDepth: 16 });
  const host = pixmill.scale(pixmill.decode(deep, { format: 'rgba16' }), { width: 8, height: 30 }).data;
  const big = pixmill.scale(pixmill.decode(deep), { width: 8, height: 30 }).data;
  const values = new Uint16Array(host.buffer, host.byteOffset, host.length / 2);
  for (let i = 0; i < values.length; i++) assert.strictEqual(values[i], big.readUInt16BE(2 * i));
});

test('the result is the same whatever the thread count, and a one-side size keeps the aspect', async () => {
  const w = 700, h = 500;
  const data = randomBytes(w * h * 4, 21);
  for (const kernel of ['lanczos3', 'box']) {
    const one = pixmill.scale(image(data, w, h, { format: 'rgba8' }), { width: 600, height: 460, kernel });
    for (const threads of [1, 2, 3, 4, 7]) {
      const many = await pixmill.scaleAsync(image(data, w, h, { format: 'rgba8' }), { width: 600, height: 460, kernel, threads });
      assert.ok(many.data.equals(one.data), `${kernel} on ${threads} threads`);
    }
  }
  const out = pixmill.scale(image(data, w, h, { format: 'rgba8' }), { height: 100 });
  assert.deepStrictEqual([out.width, out.height], [140, 100]);
});

test('the scalar routines give the same bytes as the SIMD level in use', () => {
  const source = `
    const pixmill = require(${JSON.stringify(path.join(__dirname, '..'))});
    const hash = require('crypto').createHash('sha256');
    let seed = 5;
    const rnd = () => ((seed = (seed * 1103515245 + 12345) >>> 0) / 4294967296);
    const formats = [['rgba8', 4, 1], ['bgra-premultiplied', 4, 1], ['rgba16', 4, 2], ['rgb8', 3, 1], ['raw', 1, 1], ['raw', 2, 2]];
    for (let k = 0; k < 240; k++) {
      const [format, channels, bytes] = formats[k % formats.length];
      const w = 1 + Math.floor(rnd() * 45), h = 1 + Math.floor(rnd() * 30);
      const data = Buffer.alloc(w * h * channels * bytes);
      for (let i = 0; i < data.length; i++) data[i] = rnd() < 0.2 ? 0 : Math.floor(rnd() * 256);
      const img = { data, width: w, height: h, format, channels, bitDepth: bytes * 8 };
      const kernel = ['nearest', 'box', 'linear', 'cubic', 'lanczos3'][k % 5];
      hash.update(pixmill.scale(img, { width: 1 + Math.floor(rnd() * 70), height: 1 + Math.floor(rnd() * 50), kernel }).data);
    }
    console.log(pixmill.binaries && require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'load'))}).extra.scaleLevel(), hash.digest('hex'));
  `;
  const run = (env) => {
    const r = spawnSync(process.execPath, ['-e', source], { encoding: 'utf8', env: { ...process.env, ...env } });
    assert.strictEqual(r.status, 0, r.stderr);
    return r.stdout.trim().split(' ');
  };
  const [level, best] = run({});
  const [scalarLevel, scalar] = run({ PIXMILL_SIMD: 'scalar' });
  assert.strictEqual(scalarLevel, 'scalar');
  assert.ok(['scalar', 'avx2', 'neon'].includes(level));
  assert.strictEqual(scalar, best, `${level} and scalar differ`);
});

test('a constant image scales to itself at any ratio, on both SIMD levels, and many taps give the same bytes on both', async () => {
  // Run in a child for each level: [format, channels, bytes a sample, pixel, width, height, to width, to height, kernel].
  const source = `
    const pixmill = require(${JSON.stringify(path.join(__dirname, '..'))});
    const cases = [
      ['rgba8', 4, 1, [200, 77, 13, 255], 4000000, 1, 1, 1, 'box'],
      ['rgba8', 4, 1, [200, 77, 13, 255], 1, 2000000, 1, 1, 'box'],
      ['rgba8', 4, 1, [200, 77, 13, 128], 100000, 1, 3, 1, 'lanczos3'],
      ['raw', 1, 2, [50000], 1000000, 1, 1, 1, 'box'],
      ['rgba16', 4, 2, [50000, 3000, 65535, 40000], 1000000, 1, 1, 1, 'cubic'],
      ['rgba16', 4, 2, [65535, 1, 30001, 65535], 1, 1000000, 1, 2, 'linear'],
      ['raw', 2, 1, [9, 201], 1000000, 1, 2, 1, 'linear'],
      ['rgb8', 3, 1, [255, 254, 1], 2000, 1000, 1, 1, 'lanczos3'],
      ['bgra-premultiplied', 4, 1, [60, 70, 80, 160], 3000, 700, 2, 1, 'box'],
    ];
    const got = cases.map(([format, channels, bytes, pixel, w, h, ow, oh, kernel]) => {
      const one = Buffer.alloc(channels * bytes);
      // 16-bit raw samples are big-endian, rgba16 ones in host order.
      pixel.forEach((v, c) => (bytes === 1 ? one.writeUInt8(v, c) : format === 'raw' ? one.writeUInt16BE(v, 2 * c) : one.writeUInt16LE(v, 2 * c)));
      const data = Buffer.alloc(w * h * channels * bytes).fill(one);
      const out = pixmill.scale({ data, width: w, height: h, format, channels, bitDepth: bytes * 8 }, { width: ow, height: oh, kernel }).data;
      return out.equals(Buffer.alloc(ow * oh * channels * bytes).fill(one)) ? 'same' : Array.from(out.subarray(0, channels * bytes)).join(' ');
    });
    // Random pixels over more taps than one block, on both axes.
    const hash = require('crypto').createHash('sha256');
    let seed = 9;
    const rnd = () => ((seed = (seed * 1103515245 + 12345) >>> 0) / 4294967296);
    for (const [format, channels, bytes] of [['rgba8', 4, 1], ['rgba16', 4, 2], ['raw', 2, 1], ['rgb8', 3, 1]]) {
      for (const kernel of ['box', 'linear', 'cubic', 'lanczos3']) {
        const w = 2000 + Math.floor(rnd() * 100), h = 150 + Math.floor(rnd() * 50);
        const data = Buffer.alloc(w * h * channels * bytes);
        for (let i = 0; i < data.length; i++) data[i] = rnd() < 0.2 ? 0 : Math.floor(rnd() * 256);
        hash.update(pixmill.scale({ data, width: w, height: h, format, channels, bitDepth: bytes * 8 }, { width: 1 + Math.floor(rnd() * 9), height: 1 + Math.floor(rnd() * 3), kernel }).data);
      }
    }
    console.log(JSON.stringify({ level: require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'load'))}).extra.scaleLevel(), got, hash: hash.digest('hex') }));
  `;
  // Both children at once.
  const run = (env) => new Promise((resolve, reject) => {
    execFile(process.execPath, ['-e', source], { encoding: 'utf8', env: { ...process.env, ...env }, maxBuffer: 1 << 20 },
      (error, stdout, stderr) => (error ? reject(new Error(`${error.message}\n${stderr}`)) : resolve(JSON.parse(stdout))));
  });
  const [best, scalar] = await Promise.all([run({}), run({ PIXMILL_SIMD: 'scalar' })]);
  assert.strictEqual(scalar.level, 'scalar');
  for (const result of [best, scalar]) assert.deepStrictEqual(result.got, result.got.map(() => 'same'), result.level);
  assert.strictEqual(scalar.hash, best.hash, `${best.level} and scalar differ over many taps`);
});

test('scaleAsync: many jobs, cancellation behind a busy pool, a worker that ends with strips in flight', () => {
  const r = runChild(`
    const pixmill = require(${JSON.stringify(ROOT)});
    const { Worker } = require('worker_threads');
    const out = {};
    (async () => {
      const img = { data: Buffer.alloc(1500 * 1000 * 4, 7), width: 1500, height: 1000, format: 'rgba8' };
      const many = await Promise.all(Array.from({ length: 10 }, (_, i) => pixmill.scaleAsync(img, { width: 700, height: 500, threads: 1 + (i % 6) })));
      out.many = many.every((s) => s.data.equals(many[0].data));
      const busy = [0, 1, 2, 3].map(() => pixmill.scaleAsync(img, { width: 1499, height: 999 }));
      const c = new AbortController();
      const job = pixmill.scaleAsync(img, { width: 900, height: 600, threads: 4, signal: c.signal });
      c.abort();
      out.aborted = await job.then(() => 'resolved', (e) => e.name);
      await Promise.all(busy);
      const w = new Worker('const p = require(' + JSON.stringify(${JSON.stringify(ROOT)}) + ');' +
        'const img = { data: Buffer.alloc(1500 * 1000 * 4, 1), width: 1500, height: 1000, format: "rgba8" };' +
        'for (let i = 0; i < 6; i++) p.scaleAsync(img, { width: 1400, height: 900, threads: 4 });' +
        'require("worker_threads").parentPort.postMessage("queued");', { eval: true });
      await new Promise((resolve) => w.once('message', resolve));
      await w.terminate();
      out.after = (await pixmill.scaleAsync(img, { width: 3, threads: 2 })).width === 3;
      console.log(JSON.stringify(out));
    })();
  `, { timeout: 120000 });
  assert.strictEqual(r.status, 0, r.stdout + r.stderr);
  assert.deepStrictEqual(JSON.parse(r.stdout), { many: true, aborted: 'AbortError', after: true });
});

// Decodes a palette PNG with pngjs and checks its chunks.
function readPalettePng(png) {
  const chunks = parseChunks(png);
  const ihdr = chunks.find((c) => c.type === 'IHDR').data;
  return { bitDepth: ihdr[8], colorType: ihdr[9], types: chunks.map((c) => c.type), plte: chunks.find((c) => c.type === 'PLTE'), trns: chunks.find((c) => c.type === 'tRNS'), rgba: PNG.sync.read(png).data };
}

test('quantize: fewer colours than asked come back exactly, with no dithering noise', () => {
  const colours = [[255, 0, 0, 255], [0, 128, 255, 255], [10, 20, 30, 128], [250, 250, 250, 255], [90, 0, 90, 40]];
  const w = 30, h = 20;
  const data = Buffer.alloc(w * h * 4);
  const rnd = random(8);
  for (let i = 0; i < w * h; i++) data.set(colours[Math.floor(rnd() * colours.length)], i * 4);
  for (const dither of [0, 1]) {
    const q = pixmill.quantize(image(data, w, h, { format: 'rgba8' }), { colors: 16, dither });
    assert.strictEqual(q.exact, true);
    assert.strictEqual(q.palette.length, 5);
    assert.strictEqual(q.bitDepth, 4);
    // The entries below alpha 255 come first.
    assert.deepStrictEqual(q.palette.map((e) => e.alpha < 255), [true, true, false, false, false]);
    const file = readPalettePng(pixmill.encode(q.data, q));
    assert.deepStrictEqual([file.colorType, file.bitDepth, file.plte.data.length, file.trns.data.length], [3, 4, 15, 2]);
    assert.ok(file.rgba.equals(data), 'every pixel as it was');
  }
  // RGB input: no tRNS.
  const rgb = Buffer.alloc(8 * 8 * 3);
  for (let i = 0; i < 64; i++) rgb.set(i % 3 ? [1, 2, 3] : [200, 100, 0], i * 3);
  const q = pixmill.quantize(image(rgb, 8, 8, { format: 'rgb8' }), { colors: 2 });
  const file = readPalettePng(pixmill.encode(q.data, q));
  assert.deepStrictEqual([q.exact, q.bitDepth, file.bitDepth, file.trns], [true, 1, 1, undefined]);
});

test('quantize: encode takes the level it is given, and level 9 where none is', () => {
  const w = 300, h = 200;
  const data = Buffer.alloc(w * h * 4);
  const rnd = random(4);
  for (let i = 0; i < w * h; i++) data.set([(i % w) & 0xf0, rnd() < 0.3 ? 255 : 0, 90, 255], i * 4);
  const q = pixmill.quantize(image(data, w, h, { format: 'rgba8' }), { colors: 64 });
  assert.ok(!('level' in q));
  const nine = pixmill.encode(q.data, { ...q, level: 9 });
  assert.ok(pixmill.encode(q.data, q).equals(nine));
  // Level 9 of a palette image (libdeflate 11) is still smaller than zlib's.
  assert.ok(nine.length <= pixmill.encode(q.data, { ...q, level: 9, deflater: 'zlib' }).length);
  const two = pixmill.encode(q.data, { ...q, level: 2 });
  assert.ok(!two.equals(nine) && two.length > nine.length, `${two.length} against ${nine.length}`);
  // A palette image that is not a quantize result keeps the default level 6.
  const plain = { ...q };
  delete plain.exact;
  assert.ok(pixmill.encode(q.data, plain).equals(pixmill.encode(q.data, { ...plain, level: 6 })));
});

test('quantize: an all-transparent image is one entry (0, 0, 0, 0) at 1 bit', () => {
  const data = randomBytes(17 * 9 * 4, 2);
  for (let i = 3; i < data.length; i += 4) data[i] = 0;
  const q = pixmill.quantize(image(data, 17, 9, { format: 'rgba8' }));
  assert.deepStrictEqual(q.palette, [{ red: 0, green: 0, blue: 0, alpha: 0 }]);
  assert.strictEqual(q.bitDepth, 1);
  const file = readPalettePng(pixmill.encode(q.data, q));
  assert.deepStrictEqual([...file.trns.data], [0]);
  assert.ok(file.rgba.equals(Buffer.alloc(17 * 9 * 4)));
});

test('quantize: 2 colours, many colours, flat areas stay flat under full dithering', () => {
  const w = 96, h = 64;
  const data = Buffer.alloc(w * h * 4);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      // A gradient on the left, a flat panel of an odd colour on the right,
      // a translucent stripe at the bottom.
      const px = x < 48 ? [x * 5, y * 4, 255 - x * 5, 255] : [123, 77, 201, 255];
      if (y >= 56) px[3] = 100;
      data.set(px, (y * w + x) * 4);
    }
  }
  const img = image(data, w, h, { format: 'rgba8' });
  const two = pixmill.quantize(img, { colors: 2 });
  assert.ok(two.palette.length <= 2 && two.bitDepth === 1 && !two.exact);
  assert.strictEqual(readPalettePng(pixmill.encode(two.data, two)).bitDepth, 1);
  const psnr = (a, b) => 10 * Math.log10((255 * 255 * a.length) / a.reduce((s, v, i) => s + (v - b[i]) ** 2, 0));
  for (const colors of [8, 64, 256]) {
    for (const dither of [0, 0.5, 1]) {
      const q = pixmill.quantize(img, { colors, dither });
      assert.ok(q.palette.length <= colors);
      assert.strictEqual(q.bitDepth, q.palette.length <= 2 ? 1 : q.palette.length <= 4 ? 2 : q.palette.length <= 16 ? 4 : 8);
      const file = readPalettePng(pixmill.encode(q.data, q));
      // The flat panel (away from its edges) is one index.
      const panel = new Set();
      for (let y = 1; y < 55; y++) for (let x = 50; x < w - 1; x++) panel.add(file.rgba.readUInt32BE((y * w + x) * 4));
      assert.strictEqual(panel.size, 1, `${colors} colours, dither ${dither}`);
      if (colors === 256) assert.ok(psnr(file.rgba, data) > 38, `PSNR ${psnr(file.rgba, data)}`);
    }
  }
});

test('argument errors', async () => {
  const rgba = image(Buffer.alloc(4 * 4 * 4), 4, 4, { format: 'rgba8' });
  const cases = [
    ['no image', () => pixmill.scale(null, { width: 2 }), TypeError, /image must be an object/],
    ['data not a view', () => pixmill.scale({ data: [1], width: 1, height: 1 }, { width: 2 }), TypeError, /image.data must be a Buffer/],
    ['no options', () => pixmill.scale(rgba), TypeError, /options must be an object/],
    ['no size', () => pixmill.scale(rgba, {}), TypeError, /options.width or options.height must be given/],
    ['width 0', () => pixmill.scale(rgba, { width: 0, height: 2 }), RangeError, /options.width must be from 1/],
    ['height 1.5', () => pixmill.scale(rgba, { width: 2, height: 1.5 }), TypeError, /options.height must be an integer/],
    ['kernel', () => pixmill.scale(rgba, { width: 2, kernel: 'bicubic' }), RangeError, /options.kernel must be one of 'nearest', 'box', 'linear', 'cubic', 'lanczos3'/],
    ['unknown option', () => pixmill.scale(rgba, { width: 2, kernal: 'box' }), TypeError, /options.kernal is not an option of scale; did you mean options.kernel\?/],
    ['threads on the synchronous scale', () => pixmill.scale(rgba, { width: 2, threads: 2 }), TypeError, /options.threads is not an option of scale/],
    ['maxPixels', () => pixmill.scale(rgba, { width: 100, height: 100, maxPixels: 9999 }), RangeError, /10000 pixels, more than options.maxPixels \(9999\)/],
    ['huge by default', () => pixmill.scale(rgba, { width: 20000, height: 20000 }), RangeError, /more than options.maxPixels/],
    ['result too large', () => pixmill.scale({ data: Buffer.alloc(8), width: 1, height: 1, format: 'rgba16' }, { width: 16000, height: 16000 }), RangeError, /2048000000 bytes, more than a result can hold/],
    ['palette image', () => pixmill.scale({ data: Buffer.alloc(4), width: 2, height: 2, colorType: 'palette' }, { width: 1 }), RangeError, /palette image.*format: 'rgba8'/],
    ['4-bit', () => pixmill.scale({ data: Buffer.alloc(4), width: 2, height: 2, bitDepth: 4 }, { width: 1 }), RangeError, /bitDepth is 4/],
    ['short data', () => pixmill.scale({ data: Buffer.alloc(15), width: 2, height: 2, format: 'rgba8' }, { width: 1 }), RangeError, /holds 15 bytes; 2 x 2 pixels of 4 8-bit samples need 16/],
    ['no layout', () => pixmill.scale({ data: Buffer.alloc(10), width: 2, height: 1 }, { width: 1 }), RangeError, /no whole number of 1 to 4/],
    ['format', () => pixmill.scale({ data: Buffer.alloc(4), width: 1, height: 1, format: 'argb' }, { width: 1 }), RangeError, /image.format must be one of/],
    ['channels disagree', () => pixmill.scale({ data: Buffer.alloc(12), width: 1, height: 1, format: 'rgba8', channels: 3 }, { width: 1 }), RangeError, /image.channels is 3, but its layout has 4/],
    ['signal on the sync call', () => pixmill.scale(rgba, { width: 2, signal: AbortSignal.abort() }), TypeError, /options.signal is not an option of scale/],
    ['quantize gray', () => pixmill.quantize({ data: Buffer.alloc(4), width: 2, height: 2 }), RangeError, /RGB or RGBA pixels, not 1 8-bit samples a pixel/],
    ['quantize premultiplied', () => pixmill.quantize({ data: Buffer.alloc(4), width: 1, height: 1, format: 'bgra-premultiplied' }), RangeError, /format 'bgra-premultiplied'/],
    ['colors 1', () => pixmill.quantize(rgba, { colors: 1 }), RangeError, /options.colors must be from 2 to 256/],
    ['colors 257', () => pixmill.quantize(rgba, { colors: 257 }), RangeError, /options.colors must be from 2 to 256/],
    ['dither 2', () => pixmill.quantize(rgba, { dither: 2 }), RangeError, /options.dither must be a number from 0 to 1/],
    ['dither NaN', () => pixmill.quantize(rgba, { dither: NaN }), RangeError, /options.dither/],
    ['quantize option', () => pixmill.quantize(rgba, { colours: 8 }), TypeError, /options.colours is not an option of quantize; did you mean options.colors\?/],
  ];
  for (const [name, fn, Kind, message] of cases) {
    assert.throws(fn, (err) => err instanceof Kind && message.test(err.message), name);
  }
  // scaleAsync rejects with the same errors, and an aborted signal ends it.
  await assert.rejects(pixmill.scaleAsync(rgba, { width: 2, kernel: 'x' }), RangeError);
  await assert.rejects(pixmill.scaleAsync(rgba, { width: 2, signal: 1 }), /options.signal must be an AbortSignal/);
  await assert.rejects(pixmill.scaleAsync(rgba, { width: 2, signal: AbortSignal.abort() }), { name: 'AbortError' });
  // The native members refuse what does not describe memory that is there.
  const { extra } = require('../lib/load');
  assert.throws(() => extra.scale(Buffer.alloc(15), 2, 2, 4, 1, 4, 0, 1, 1, 4), /Invalid scale arguments/);
  assert.throws(() => extra.scale(Buffer.alloc(16), 2, 2, 5, 1, 4, 0, 1, 1, 4), /Invalid scale arguments/);
  assert.throws(() => extra.quantize(Buffer.alloc(15), 2, 2, 4, 256, 1), /Invalid quantize arguments/);
});
