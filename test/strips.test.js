'use strict';
// One image encoded on several threads: the strips joined into one zlib
// stream decode to the input with pixmill and with independent decoders,
// and with one strip the filtered rows are libpng's own.
const test = require('node:test');
const assert = require('node:assert');
const zlib = require('zlib');
const { spawnSync } = require('child_process');
const { PNG } = require('pngjs');
const pixmill = require('..');
const { runChild, ROOT } = require('./helpers/native');
const { parseChunks, referenceDecode } = require('./helpers/png');

const pngcheck = spawnSync('pngcheck', ['-h']).error ? null : 'pngcheck';
const inflated = (png) => zlib.inflateSync(Buffer.concat(parseChunks(png).filter((c) => c.type === 'IDAT').map((c) => c.data)));

function pattern(n, seed) {
  const b = Buffer.alloc(n);
  for (let i = 0; i < n; i++) b[i] = (((i * 2654435761) >>> 23) ^ (i >> 9) ^ seed) & 0xff;
  return b;
}

test('sizes from 1 x 1 to strip boundaries at every row count near a split', async () => {
  // 256 KiB strips: a 4096-pixel RGBA row is 16385 filtered bytes, so 16 rows
  // make a strip; heights around 16, 32 and 48 put a boundary at every place.
  // Rows of 280,001 and 208,001 bytes make strips of one and two rows, whose
  // last row alone fills the dictionary; 32,761 bytes take it from two rows.
  const sizes = [[1, 1], [1, 300], [300, 1], [7, 5], [70000, 3], [52000, 4], [8190, 20], [4096, 15], [4096, 16], [4096, 17], [4096, 31], [4096, 32], [4096, 33], [4096, 47], [4096, 49]];
  for (const [width, height] of sizes) {
    const px = pattern(width * height * 4, width + height);
    for (const threads of [2, 3, 8]) {
      const png = await pixmill.encodeAsync(px, { width, height, threads });
      assert.ok(referenceDecode(png).data.equals(px), `${width} x ${height}, ${threads} threads`);
      assert.ok(Buffer.from(PNG.sync.read(png).data).equals(px), `${width} x ${height}: pngjs`);
      if (pngcheck && threads === 3) assert.strictEqual(spawnSync(pngcheck, ['-q', '-'], { input: png }).status, 0);
    }
    // The filter bytes and rows are libpng's whatever the strips.
    const single = pixmill.encode(px, { width, height, deflater: 'zlib' });
    assert.ok(inflated(await pixmill.encodeAsync(px, { width, height, threads: 4 })).equals(inflated(single)), `${width} x ${height}: libpng's filtered rows`);
  }
});

test('every colour type and depth, the decoder\'s formats and premultiplied input, with metadata', async () => {
  const types = { 'gray-scale': [1, 2, 4, 8, 16], rgb: [8, 16], palette: [1, 2, 4, 8], 'gray-scale-alpha': [8, 16], rgba: [8, 16] };
  const channels = { 'gray-scale': 1, rgb: 3, palette: 1, 'gray-scale-alpha': 2, rgba: 4 };
  for (const [colorType, depths] of Object.entries(types)) {
    for (const bitDepth of depths) {
      const width = 1000, height = 700;
      const rowBytes = Math.ceil((width * channels[colorType] * bitDepth) / 8);
      let px = pattern(rowBytes * height, bitDepth);
      const palette = colorType === 'palette' ? Array.from({ length: 2 ** bitDepth }, (_, i) => ({ red: i, green: 255 - i, blue: i >> 1 })) : undefined;
      if (bitDepth < 8) px = Buffer.from(px.map((v, i) => ((i + 1) % rowBytes === 0 ? 0 : v)));
      const options = { width, height, colorType, bitDepth, palette, text: [{ keyword: 'Note', text: 'strips' }], dpi: 72 };
      const png = await pixmill.encodeAsync(px, { ...options, threads: 4 });
      const name = `${colorType} ${bitDepth}`;
      const back = pixmill.decode(png);
      assert.ok(back.data.equals(pixmill.decode(pixmill.encode(px, options)).data), name);
      assert.deepStrictEqual([back.colorType, back.bitDepth, back.text[0].text, back.pixelsPerMeterX], [colorType, bitDepth, 'strips', 2835], name);
      assert.ok(inflated(png).equals(inflated(pixmill.encode(px, { ...options, deflater: 'zlib' }))), `${name}: libpng's filtered rows`);
    }
  }
  // The formats a decode gives, and premultiplied BGRA.
  const photo = pixmill.decode(pixmill.encode(pattern(800 * 600 * 4, 3), { width: 800, height: 600 }));
  for (const format of ['rgba8', 'rgb8', 'rgba16', 'bgra-premultiplied']) {
    const img = pixmill.decode(pixmill.encode(photo.data, { width: 800, height: 600 }), { format });
    const png = await pixmill.encodeAsync(img.data, { ...img, threads: 3 });
    assert.ok(png.equals(pixmill.encode(img.data, img)) || pixmill.decode(png, { format }).data.equals(img.data), format);
    assert.ok(pixmill.decode(png, { format }).data.equals(img.data), format);
  }
  const bgra = pattern(640 * 480 * 4, 9);
  const a = await pixmill.encodeAsync(bgra, { width: 640, height: 480, inputFormat: 'bgra-premultiplied', threads: 4 });
  assert.ok(pixmill.decode(a).data.equals(pixmill.decode(pixmill.encode(bgra, { width: 640, height: 480, inputFormat: 'bgra-premultiplied' })).data));
});

test('file size tracks the single-thread encoder; interlaced and one-thread encodes are unchanged', async () => {
  const w = 1500, h = 1000;
  const px = Buffer.alloc(w * h * 3);
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) { const o = (y * w + x) * 3; px[o] = x & 255; px[o + 1] = (x * y) >> 8 & 255; px[o + 2] = (y * 3) & 255; }
  const one = pixmill.encode(px, { width: w, height: h, alpha: false });
  const four = await pixmill.encodeAsync(px, { width: w, height: h, alpha: false, threads: 4 });
  assert.ok(four.length <= one.length * 1.005, `${four.length} against ${one.length}`);
  assert.ok((await pixmill.encodeAsync(px, { width: w, height: h, alpha: false, threads: 1 })).equals(one));
  const interlaced = { width: w, height: h, colorType: 'rgb', interlaceType: 'adam7' };
  assert.ok((await pixmill.encodeAsync(px, { ...interlaced, threads: 8 })).equals(pixmill.encode(px, interlaced)));
});

test('failures, cancellation, a busy pool and a worker that ends with strips in flight', () => {
  const r = runChild(`
    const pixmill = require(${JSON.stringify(ROOT)});
    const { Worker } = require('worker_threads');
    const out = {};
    (async () => {
      // The messages of the single-thread encoder.
      const message = (threads) => pixmill.encodeAsync(Buffer.alloc(10), { width: 100, height: 100, colorType: 'rgb', threads }).catch((e) => e.constructor.name + ': ' + e.message);
      out.short = (await message(4)) === (await message(1));
      const big = Buffer.alloc(3000 * 2000 * 4, 5);
      // More strips than pool threads, many jobs at once: all complete.
      const many = await Promise.all(Array.from({ length: 12 }, () => pixmill.encodeAsync(big, { width: 3000, height: 2000, threads: 8, level: 1 })));
      out.many = many.every((png) => png.equals(many[0]));
      // Aborted while its strips wait behind others.
      const busy = [0, 1, 2, 3].map(() => pixmill.encodeAsync(big, { width: 3000, height: 2000, level: 9 }));
      const c = new AbortController();
      const job = pixmill.encodeAsync(big, { width: 3000, height: 2000, threads: 4, signal: c.signal });
      c.abort();
      out.aborted = await job.then(() => 'resolved', (e) => e.name);
      await Promise.all(busy);
      // A worker terminated with strip jobs in flight.
      const w = new Worker('const p = require(' + JSON.stringify(${JSON.stringify(ROOT)}) + '); const b = Buffer.alloc(3000 * 2000 * 4, 1);' +
        'for (let i = 0; i < 6; i++) p.encodeAsync(b, { width: 3000, height: 2000, threads: 4, level: 9 });' +
        'require("worker_threads").parentPort.postMessage("queued");', { eval: true });
      await new Promise((resolve) => w.once('message', resolve));
      await w.terminate();
      out.after = (await pixmill.encodeAsync(Buffer.alloc(12), { width: 2, height: 2, colorType: 'rgb', threads: 2 })).length > 0;
      console.log(JSON.stringify(out));
    })();
  `, { timeout: 120000 });
  assert.strictEqual(r.status, 0, r.stdout + r.stderr);
  assert.deepStrictEqual(JSON.parse(r.stdout), {
    short: true, many: true, aborted: 'AbortError', after: true,
  });
});

test('pixels that script changes while the strips run still give a valid PNG', async () => {
  // Each strip's dictionary holds the rows before it: they must be the bytes
  // the strip before it deflated, or the joined stream does not inflate.
  const width = 1024, height = 1024;
  const px = Buffer.alloc(width * height * 4);
  const tiles = Array.from({ length: 8 }, (_, t) => Buffer.from(Array.from({ length: 4099 }, (_, i) => ((i * 7) ^ (i >> 5) ^ (t * 37)) & 0x3f)));
  // A job may end before script has changed the pixels twice (a fast level on
  // idle cores): such rounds prove nothing and are not counted.
  let exercised = 0;
  for (let round = 0; round < 40 && exercised < 4; round++) {
    px.fill(tiles[0]);
    let done = false;
    const job = pixmill.encodeAsync(px, { width, height, threads: 4, level: round % 2 ? 6 : 1 }).finally(() => { done = true; });
    let changes = 0;
    while (!done) {
      px.fill(tiles[++changes % 8]);
      await new Promise((resolve) => setImmediate(resolve));
    }
    const png = await job;
    if (changes > 1) exercised++;
    assert.strictEqual(inflated(png).length, (width * 4 + 1) * height, `round ${round}: zlib`);
    assert.strictEqual(PNG.sync.read(png).data.length, px.length, `round ${round}: pngjs`);
    assert.strictEqual(pixmill.decode(png, { decoder: 'libpng' }).warnings.length, 0);
  }
  assert.ok(exercised > 0, 'the pixels changed while a job ran');
});

test('the native strip encode refuses a plan it cannot encode: an error to the callback, no hang', () => {
  const { BINARIES } = require('./helpers/native');
  const r = runChild(`
    const x = require(${JSON.stringify(BINARIES.extra)});
    const plans = {
      noRows: { width: 4, height: 0, bitDepth: 8, colorType: 6, layout: 0, level: 6 },
      noColumns: { width: 0, height: 4, bitDepth: 8, colorType: 6, layout: 0, level: 6 },
      interlaced: { width: 4, height: 4, bitDepth: 8, colorType: 6, layout: 0, level: 6, interlace: 1 },
      short: { width: 400, height: 400, bitDepth: 8, colorType: 6, layout: 0, level: 6 },
    };
    const out = {};
    let left = Object.keys(plans).length;
    for (const [name, plan] of Object.entries(plans)) {
      x.encodeStripsAsync(Buffer.alloc(64), plan, 4, (err, png) => {
        out[name] = err ? err.message : 'written ' + png.length;
        if (--left === 0) console.log(JSON.stringify(out));
      });
    }
  `, { timeout: 10000 });
  assert.strictEqual(r.signal, null, 'the child hung');
  assert.strictEqual(r.status, 0, r.stderr);
  assert.deepStrictEqual(JSON.parse(r.stdout), {
    noRows: 'The strip encoder takes images of at least one row and column.',
    noColumns: 'The strip encoder takes images of at least one row and column.',
    interlaced: 'The strip encoder takes only non-interlaced images.',
    short: 'Pixel buffer is too small for the given width and height.',
  });
});
