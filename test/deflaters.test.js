'use strict';
// The deflaters behind the encoder (zlib, libdeflate, ISA-L, and the level
// table's choice): every one decodes to the input at every level, colour
// type and depth, its stream inflates with zlib to libpng's own filtered
// rows, strips join at every boundary, each SIMD filter level gives libpng's
// rows, and deflater 'zlib' keeps libpng's bytes.
const test = require('node:test');
const assert = require('node:assert');
const zlib = require('zlib');
const crypto = require('crypto');
const path = require('path');
const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const { PNG } = require('pngjs');
const pixmill = require('..');
const { native } = require('./helpers/native');
const { parseChunks, referenceDecode } = require('./helpers/png');

const inflated = (png) => zlib.inflateSync(Buffer.concat(parseChunks(png).filter((c) => c.type === 'IDAT').map((c) => c.data)));
const DEFLATERS = [undefined, 'zlib', 'libdeflate', 'isal', 'rows'];
const TYPES = { 'gray-scale': [1, 2, 4, 8, 16], rgb: [8, 16], palette: [1, 2, 4, 8], 'gray-scale-alpha': [8, 16], rgba: [8, 16] };
const CHANNELS = { 'gray-scale': 1, rgb: 3, palette: 1, 'gray-scale-alpha': 2, rgba: 4 };

function pattern(n, seed) {
  const b = Buffer.alloc(n);
  let s = seed >>> 0;
  for (let i = 0; i < n; i++) {
    s = (s * 1103515245 + 12345) >>> 0;
    // Runs and noise, so that every filter and long matches both happen.
    b[i] = (i >> 5) % 3 === 0 ? (i >> 9) & 0xff : s >>> 24;
  }
  return b;
}

// Rows of `colorType` and `bitDepth` with the padding bits of packed rows
// zero, as a decoder gives them back.
function image(colorType, bitDepth, width, height, seed) {
  const rowBytes = Math.ceil((width * CHANNELS[colorType] * bitDepth) / 8);
  const data = pattern(rowBytes * height, seed);
  const used = (width * CHANNELS[colorType] * bitDepth) % 8;
  if (used) for (let y = 0; y < height; y++) data[(y + 1) * rowBytes - 1] &= 0xff << (8 - used);
  const palette = colorType === 'palette' ? Array.from({ length: 2 ** bitDepth }, (_, i) => ({ red: i, green: 255 - i, blue: i >> 1 })) : undefined;
  return { data, options: { width, height, colorType, bitDepth, palette } };
}

test('every deflater and level decodes to the input on every colour type and depth, with libpng\'s filtered rows', () => {
  for (const [colorType, depths] of Object.entries(TYPES)) {
    for (const bitDepth of depths) {
      const { data, options } = image(colorType, bitDepth, 37, 23, bitDepth * 7 + colorType.length);
      const libpng = inflated(pixmill.encode(data, { ...options, deflater: 'zlib' }));
      for (const deflater of DEFLATERS) {
        for (let level = 0; level <= 9; level++) {
          const name = `${colorType} ${bitDepth}, ${deflater || 'by level'} ${level}`;
          const png = pixmill.encode(data, { ...options, deflater, level });
          assert.ok(referenceDecode(png).data.equals(data), name);
          assert.ok(inflated(png).equals(libpng), `${name}: libpng's filtered rows`);
        }
      }
    }
  }
});

test('the photograph-sized paths: each deflater on one thread and in strips, against libpng and pngjs', async () => {
  // 256 KiB strips: a 4096-pixel RGBA row is 16385 filtered bytes, so 16 rows
  // make a strip; these heights put a cut before, at and after each place.
  for (const height of [1, 15, 16, 17, 33]) {
    const width = 4096;
    const data = pattern(width * height * 4, height);
    const libpng = inflated(pixmill.encode(data, { width, height, deflater: 'zlib' }));
    for (const deflater of DEFLATERS) {
      for (const level of height === 33 ? [1, 6, 9] : [1, 6]) {
        for (const threads of [1, 3]) {
          const name = `${width} x ${height}, ${deflater || 'by level'} ${level}, ${threads} threads`;
          const png = await pixmill.encodeAsync(data, { width, height, deflater, level, threads });
          assert.ok(inflated(png).equals(libpng), name);
          if (level === 6) assert.ok(Buffer.from(PNG.sync.read(png).data).equals(data), `${name}: pngjs`);
        }
      }
    }
  }
  // The decoder's formats and premultiplied input through the level table.
  const bgra = pattern(640 * 480 * 4, 9);
  const straight = pixmill.decode(pixmill.encode(bgra, { width: 640, height: 480, inputFormat: 'bgra-premultiplied', deflater: 'zlib' })).data;
  for (const threads of [1, 4]) {
    const png = await pixmill.encodeAsync(bgra, { width: 640, height: 480, inputFormat: 'bgra-premultiplied', threads });
    assert.ok(pixmill.decode(png).data.equals(straight), `premultiplied, ${threads} threads`);
  }
  const sixteen = pixmill.decode(pixmill.encode(pattern(300 * 200 * 8, 4), { width: 300, height: 200, colorType: 'rgba', bitDepth: 16 }), { format: 'rgba16' });
  assert.ok(pixmill.decode(pixmill.encode(sixteen.data, sixteen), { format: 'rgba16' }).data.equals(sixteen.data));
});

test("deflater 'zlib' keeps libpng's bytes; strategies choose zlib and are refused by the others", () => {
  const px = pattern(120 * 80 * 4, 5);
  for (const level of [0, 1, 6, 9]) {
    for (const alpha of [true, false]) {
      const n = 120 * 80 * (alpha ? 4 : 3);
      const seven = native.__native_encode(px.subarray(0, n), 120, 80, alpha, level, 0);
      assert.ok(pixmill.encode(px.subarray(0, n), { width: 120, height: 80, alpha, level, deflater: 'zlib' }).equals(seven), `level ${level}`);
    }
  }
  const rgb = { width: 120, height: 80, colorType: 'rgb' };
  const data = px.subarray(0, 120 * 80 * 3);
  assert.ok(pixmill.encode(data, { ...rgb, strategy: 'rle' }).equals(pixmill.encode(data, { ...rgb, strategy: 'rle', deflater: 'zlib' })));
  for (const deflater of ['libdeflate', 'isal', 'rows']) {
    assert.throws(() => pixmill.encode(data, { ...rgb, deflater, strategy: 'huffman' }),
      { name: 'RangeError', message: `options.strategy is zlib's; options.deflater '${deflater}' has none` });
  }
  assert.throws(() => pixmill.encode(data, { ...rgb, deflater: 'brotli' }), /options\.deflater must be one of 'zlib', 'libdeflate', 'isal', 'rows'/);
  assert.throws(() => pixmill.encode(data, { width: 120, height: 80, alpha: false, deflater: 'igzip' }), RangeError);
  // Interlaced images are libpng's whatever the deflater.
  const adam7 = { ...rgb, interlaceType: 'adam7' };
  for (const deflater of DEFLATERS) assert.ok(pixmill.encode(data, { ...adam7, deflater }).equals(pixmill.encode(data, { ...adam7, deflater: 'zlib' })));
});

// Built images of the three kinds the default levels tell apart.
function screenshotLike(width, height) {
  const data = Buffer.alloc(width * height * 4, 255);
  let seed = 5;
  const rnd = (n) => ((seed = (seed * 1103515245 + 12345) >>> 0) >>> 16) % n;
  const box = (x0, y0, w, h, rgba) => {
    for (let y = y0; y < Math.min(height, y0 + h); y++) for (let x = x0; x < Math.min(width, x0 + w); x++) data.set(rgba, (y * width + x) * 4);
  };
  box(0, 0, width, 30, [235, 235, 235, 255]);
  box(0, 30, 120, height - 30, [40, 40, 44, 255]);
  for (let y = 50; y < height - 12; y += 18) for (let x = 140; x < width - 20; x += 6 + rnd(8)) box(x, y + rnd(3), 4, 8 + rnd(3), [20, 20, 20, 255]);
  return { data, options: { width, height, colorType: 'rgba', bitDepth: 8 } };
}

function iconLike() {
  const data = Buffer.alloc(64 * 64 * 4);
  for (let y = 0; y < 64; y++) for (let x = 0; x < 64; x++) data.set([40 + x * 3, 90 + y * 2, 200, Math.hypot(x - 31.5, y - 31.5) < 28 ? 255 : 0], (y * 64 + x) * 4);
  return { data, options: { width: 64, height: 64, colorType: 'rgba', bitDepth: 8 } };
}

test("the level table: level 0 stores, level 9 is smaller than zlib's, smaller files as the level rises on each kind of image", () => {
  const kinds = { photo: image('rgba', 8, 500, 300, 11), screenshot: screenshotLike(600, 400), icon: iconLike() };
  for (const [kind, { data, options }] of Object.entries(kinds)) {
    const sizes = [];
    for (let level = 0; level <= 9; level++) sizes.push(pixmill.encode(data, { ...options, level }).length);
    assert.ok(pixmill.encode(data, { ...options, level: 0 }).equals(pixmill.encode(data, { ...options, level: 0, deflater: 'zlib' })), kind);
    assert.strictEqual(pixmill.encode(data, options).length, sizes[6], kind);
    // libdeflate's levels are not strictly ordered by size, but its highest
    // makes a smaller file than zlib's highest on the photograph.
    if (kind === 'photo') assert.ok(sizes[9] <= pixmill.encode(data, { ...options, level: 9, deflater: 'zlib' }).length, `${kind}: ${sizes}`);
    assert.ok(sizes[9] < sizes[1] && sizes[9] <= sizes[6] && sizes[6] <= sizes[2] && sizes[2] <= sizes[0], `${kind}: ${sizes}`);
  }
  // Off photographs the default stays near zlib's level 6.
  for (const kind of ['screenshot', 'icon']) {
    const { data, options } = kinds[kind];
    const zlib6 = pixmill.encode(data, { ...options, deflater: 'zlib' }).length;
    assert.ok(pixmill.encode(data, options).length <= zlib6 * 1.05, kind);
  }
});

test('the content rule: photograph-like rows take igzip at levels 2 to 6, flat rows and small images libdeflate, the same with threads', async () => {
  const kinds = {
    photo: [image('rgba', 8, 500, 300, 11), 'isal'],
    'photo, RGB': [image('rgb', 8, 700, 300, 12), 'isal'],
    screenshot: [screenshotLike(600, 400), 'libdeflate'],
    icon: [iconLike(), 'libdeflate'],
    // Under 256 KiB of filtered rows, noise is small too.
    'small noise': [image('rgba', 8, 200, 200, 13), 'libdeflate'],
  };
  // libdeflate's own level at each of the levels 2 to 6.
  const levels = { libdeflate: [1, 2, 4, 6, 7] };
  for (const [kind, [{ data, options }, library]] of Object.entries(kinds)) {
    for (let level = 2; level <= 6; level++) {
      // By name, 'isal' maps levels 2, 3 to 6 and 6 to its 1, 2 and 3.
      const named = library === 'isal' ? { 2: 2, 3: 2, 4: 3, 5: 3, 6: 6 }[level] : levels.libdeflate[level - 2];
      const own = pixmill.encode(data, { ...options, deflater: library, level: named });
      assert.ok(pixmill.encode(data, { ...options, level }).equals(own), `${kind} level ${level}: ${library}`);
    }
    // Several threads choose as one does: the same library (for igzip, the
    // strips are those of 'isal' named at the level), and so nearly the
    // one-thread size, with a dictionary across igzip's joins, on x64; on
    // arm64 ISA-L's strips come out several per cent larger. One thread is
    // asked for: the default, 'auto', cuts an image into strips.
    const one = await pixmill.encodeAsync(data, { ...options, threads: 1 });
    const four = await pixmill.encodeAsync(data, { ...options, threads: 4 });
    assert.ok(one.equals(pixmill.encode(data, options)), kind);
    if (library === 'isal') {
      assert.ok(four.equals(await pixmill.encodeAsync(data, { ...options, threads: 4, deflater: 'isal', level: 6 })), `${kind}: four threads take igzip`);
    }
    if (library !== 'isal' || process.arch === 'x64') {
      assert.ok(Math.abs(four.length - one.length) <= one.length * 0.01 + 64, `${kind}: ${four.length} against ${one.length}`);
    }
    assert.ok(referenceDecode(four).data.equals(data), kind);
  }
});

test('each SIMD filter level and the scalar filters give libpng\'s filtered rows', () => {
  // PIXMILL_SIMD caps the level chosen at first use, so each level runs in a
  // child of its own over the same random images; the digest is of the
  // inflated image data, which libpng's own encode gives in the parent.
  const source = (deflater) => `
    const pixmill = require(${JSON.stringify(path.join(__dirname, '..'))});
    const zlib = require('zlib');
    const { parseChunks } = require(${JSON.stringify(path.join(__dirname, 'helpers', 'png'))});
    const hash = require('crypto').createHash('sha256');
    let seed = 3;
    const rnd = () => ((seed = (seed * 1103515245 + 12345) >>> 0) / 4294967296);
    const types = [['gray-scale', 8, 1], ['gray-scale', 16, 2], ['rgb', 8, 3], ['rgb', 16, 6], ['gray-scale-alpha', 8, 2], ['rgba', 8, 4], ['rgba', 16, 8]];
    for (let k = 0; k < 300; k++) {
      const [colorType, bitDepth, bpp] = types[k % types.length];
      const width = 1 + Math.floor(rnd() * 90), height = 1 + Math.floor(rnd() * 5);
      const smooth = k % 3 === 0;
      const data = Buffer.from(Array.from({ length: width * height * bpp }, (_, i) => smooth ? (i * 3 + (i >> 4)) & 255 : Math.floor(rnd() * 256)));
      const png = pixmill.encode(data, { width, height, colorType, bitDepth, deflater: ${JSON.stringify(deflater)}, level: 1 });
      hash.update(zlib.inflateSync(Buffer.concat(parseChunks(png).filter((c) => c.type === 'IDAT').map((c) => c.data))));
    }
    console.log(hash.digest('hex'));
  `;
  const run = (level, deflater) => {
    const r = spawnSync(process.execPath, ['-e', source(deflater)], { encoding: 'utf8', env: { ...process.env, PIXMILL_SIMD: level } });
    assert.strictEqual(r.status, 0, r.stderr);
    return r.stdout.trim();
  };
  const libpng = run('avx2', 'zlib');
  for (const level of ['scalar', 'sse2', 'avx2']) assert.strictEqual(run(level, 'isal'), libpng, level);
  // The rows deflater's scan: its AVX2 and scalar builds make the same files.
  const files = (level) => {
    const r = spawnSync(process.execPath, ['-e', source('rows').replace('hash.update(zlib', 'hash.update(png), (zlib')], { encoding: 'utf8', env: { ...process.env, PIXMILL_SIMD: level } });
    assert.strictEqual(r.status, 0, r.stderr);
    return r.stdout.trim();
  };
  assert.strictEqual(files('scalar'), files('avx2'));
  assert.match(libpng, /^[0-9a-f]{64}$/);
  assert.ok(crypto.getHashes().includes('sha256'));
});

// libdeflate's and igzip's inflate of a zlib stream, by a small C program
// built for this run: [libdeflate's bytes, igzip's bytes].
function otherInflaters(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pixmill-inflate-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const exe = path.join(dir, 'inflate3');
  const built = spawnSync(process.env.CC || 'cc', ['-O1', path.join(__dirname, 'helpers', 'inflate3.c'), '-o', exe, '-ldeflate', '-lisal'], { encoding: 'utf8' });
  assert.strictEqual(built.status, 0, built.stderr);
  return (stream, size) => {
    const file = path.join(dir, 'stream');
    fs.writeFileSync(file, stream);
    const r = spawnSync(exe, [file, String(size)], { maxBuffer: 4 * size + 1024 });
    assert.strictEqual(r.status, 0, `refused by ${r.status === 1 ? 'libdeflate' : r.status === 2 ? 'igzip' : 'the harness'}`);
    return [r.stdout.subarray(0, size), r.stdout.subarray(size)];
  };
}

test('the rows deflater: its streams inflate to libpng\'s filtered rows with zlib, libdeflate and igzip, whole and in strips', async (t) => {
  const inflate = otherInflaters(t);
  const wide = 4096;
  const cases = {
    photo: image('rgba', 8, 500, 300, 11),
    screenshot: screenshotLike(600, 400),
    icon: iconLike(),
    'gray 1-bit': image('gray-scale', 1, 301, 40, 3),
    'palette 4-bit': image('palette', 4, 90, 33, 4),
    'rgb 16-bit': image('rgb', 16, 77, 51, 5),
    'one row': image('rgb', 8, 1000, 1, 6),
    'one column': image('gray-scale-alpha', 8, 1, 700, 7),
    // A row beyond the 32 KiB window: no match to the row above.
    'rows of 36 KiB': image('rgba', 8, 9000, 12, 8),
    // 3 strips of 16 rows and more on 3 threads: matches across the joins.
    strips: { data: pattern(wide * 40 * 4, 9), options: { width: wide, height: 40, colorType: 'rgba', bitDepth: 8 } },
    'flat strips': { data: Buffer.alloc(wide * 40 * 4, 7), options: { width: wide, height: 40, colorType: 'rgba', bitDepth: 8 } },
    // The histogram's sample (every 32nd of 2048 rows) all flat, the other
    // rows noise: the stream outgrows the block made for the sample's
    // estimate and is made again.
    'a misleading sample': (() => {
      const data = pattern(64 * 2048 * 4, 10);
      for (let y = 0; y < 2048; y += 32) data.fill(0, y * 256, y * 256 + 256);
      return { data, options: { width: 64, height: 2048, colorType: 'rgba', bitDepth: 8 } };
    })(),
  };
  for (const [name, { data, options }] of Object.entries(cases)) {
    const rows = inflated(pixmill.encode(data, { ...options, deflater: 'zlib' }));
    for (const threads of [1, 3]) {
      const png = await pixmill.encodeAsync(data, { ...options, deflater: 'rows', threads });
      const stream = Buffer.concat(parseChunks(png).filter((c) => c.type === 'IDAT').map((c) => c.data));
      const label = `${name}, ${threads} threads`;
      assert.ok(zlib.inflateSync(stream).equals(rows), `${label}: zlib`);
      const [libdeflate, isal] = inflate(stream, rows.length);
      assert.ok(libdeflate.equals(rows), `${label}: libdeflate`);
      assert.ok(isal.equals(rows), `${label}: igzip`);
      assert.ok(referenceDecode(png).data.equals(data), `${label}: decoded`);
      if (threads === 1) assert.ok(png.equals(pixmill.encode(data, { ...options, level: 1 })), `${label}: level 1 is the rows deflater`);
    }
  }
});
