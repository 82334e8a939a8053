'use strict';
// createDecoder: PNG bytes in, in chunks of any size, bands of rows out.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const zlib = require('zlib');
const { pipeline } = require('stream/promises');
const { Readable } = require('stream');
const pixmill = require('..');
const { extra } = require('../lib/load');

// What decode and readInfo read from the whole file, beside libpng's
// metadata, which a stream does not give.
const WHOLE_FILE_ONLY = ['animation', 'cicp', 'masteringDisplay', 'contentLightLevel', 'chunks'];
const { buildPng, chunk, ihdr, SIGNATURE } = require('./helpers/png');

const SUITE = path.join(__dirname, 'fixtures', 'pngsuite');
const suite = fs.readdirSync(SUITE).filter((f) => f.endsWith('.png'));
const read = (name) => fs.readFileSync(path.join(SUITE, suite.find((f) => f.startsWith(name))));

// A deterministic random source, so that a failing split can be replayed.
function random(seed) {
  let x = seed >>> 0 || 1;
  return () => { x ^= x << 13; x >>>= 0; x ^= x >>> 17; x ^= x << 5; x >>>= 0; return x / 4294967296; };
}

// Splits `bytes` as `how` says: 'whole', 'bytes' (one at a time) or a seed.
function pieces(bytes, how) {
  if (how === 'whole') return [bytes];
  if (how === 'bytes') return Array.from(bytes, (_, i) => bytes.subarray(i, i + 1));
  const next = random(how);
  const out = [];
  for (let at = 0; at < bytes.length;) {
    const n = 1 + Math.floor(next() * 300);
    out.push(bytes.subarray(at, at + n));
    at += n;
  }
  return out;
}

// Runs a decoder over the pieces; resolves to what it gave out.
async function run(bytes, options, how = 'whole') {
  const decoder = pixmill.createDecoder(options);
  const seen = { bands: [], info: undefined, metadata: undefined, error: undefined, infoBeforeBand: undefined };
  decoder.on('info', (info) => { seen.info = info; });
  decoder.on('metadata', (m) => { seen.metadata = m; });
  decoder.on('data', (band) => {
    if (seen.infoBeforeBand === undefined) seen.infoBeforeBand = seen.info !== undefined;
    seen.bands.push(band);
  });
  try {
    await pipeline(Readable.from(pieces(bytes, how), { objectMode: false }), decoder);
  } catch (err) {
    seen.error = err;
  }
  seen.decoder = decoder;
  return seen;
}

function outcome(bytes, options) {
  try {
    return pixmill.decode(bytes, options);
  } catch (err) {
    return err;
  }
}

// The bands tile the image from the top, `rows` high but the last.
function checkBands(bands, height, rows, rowBytes) {
  let y = 0;
  for (const band of bands) {
    assert.strictEqual(band.y, y);
    assert.strictEqual(band.data.length, band.height * rowBytes);
    y += band.height;
    if (y < height) assert.strictEqual(band.height, rows);
  }
  return y;
}

test('every PngSuite file, raw, as rgba8 and as rgba16, in random chunks, equals decode band by band', async () => {
  let seed = 1;
  for (const name of suite) {
    const png = fs.readFileSync(path.join(SUITE, name));
    // rgb8 and bgra-premultiplied are libpng's rgba8 transforms with one more
    // step each; the cases below take them on a few files.
    for (const format of ['raw', 'rgba8', 'rgba16']) {
      const whole = outcome(png, { format });
      const seen = await run(png, { format, rows: 5 }, seed++);
      if (whole instanceof Error) {
        assert.ok(seen.error, `${name} ${format}: decode fails, so must the stream`);
        continue;
      }
      assert.ifError(seen.error);
      assert.strictEqual(seen.infoBeforeBand, true, name);
      const rowBytes = whole.rowBytes;
      assert.strictEqual(checkBands(seen.bands, whole.height, 5, rowBytes), whole.height, name);
      assert.deepStrictEqual(Buffer.concat(seen.bands.map((b) => b.data)), whole.data, `${name} ${format}`);
      const { data, format: f, decoder, ...rest } = whole;
      const metadata = { ...seen.metadata };
      for (const key of Object.keys(rest)) {
        if (['width', 'height', 'bitDepth', 'channels', 'colorType', 'rowBytes', ...WHOLE_FILE_ONLY].includes(key)) continue;
        assert.deepStrictEqual(metadata[key], rest[key], `${name} ${format}: ${key}`);
      }
      assert.deepStrictEqual(seen.info.output, { bitDepth: whole.bitDepth, channels: whole.channels, colorType: whole.colorType, rowBytes });
    }
  }
});

test('rgb8 and bgra-premultiplied bands equal decode', async () => {
  for (const name of ['basn3p04', 'tbrn2c08', 'basi6a16', 'basn4a08', 'tp1n3p08']) {
    const png = read(name);
    for (const format of ['rgb8', 'bgra-premultiplied']) {
      const seen = await run(png, { format, rows: 3 }, 9);
      assert.ifError(seen.error);
      assert.deepStrictEqual(Buffer.concat(seen.bands.map((b) => b.data)), pixmill.decode(png, { format }).data, `${name} ${format}`);
    }
  }
});

test("'info' carries what readInfo gives, and the stream keeps info and metadata", async () => {
  for (const name of ['basn3p04', 'ctzn0g04', 'basi6a16', 'exif2c08']) {
    const png = read(name);
    const seen = await run(png, { format: 'rgba8' });
    const info = pixmill.readInfo(png);
    for (const key of Object.keys(info)) {
      if (!WHOLE_FILE_ONLY.includes(key)) assert.deepStrictEqual(seen.info[key], info[key], `${name}: ${key}`);
    }
    assert.strictEqual(seen.decoder.info, seen.info);
    assert.strictEqual(seen.decoder.metadata, seen.metadata);
    assert.strictEqual(seen.metadata.complete, true);
  }
});

test('fed one byte at a time, whole, or in random chunks, the bands are the same', async () => {
  for (const name of ['basi0g01', 'basn2c16', 'ctzn0g04', 'oi9n2c16', 'basi3p02', 'f04n2c08']) {
    const png = read(name);
    const expected = pixmill.decode(png, { format: 'raw' });
    for (const how of ['bytes', 'whole', 7]) {
      const seen = await run(png, { rows: 4 }, how);
      assert.ifError(seen.error);
      assert.deepStrictEqual(Buffer.concat(seen.bands.map((b) => b.data)), expected.data, `${name} ${how}`);
      assert.deepStrictEqual(seen.metadata.text, expected.text);
    }
  }
});

test('the default band is about 1 MiB of rows; an interlaced image is held whole and cut into bands', async () => {
  const width = 3000;
  const height = 400;
  const rows = Array.from({ length: height }, (_, y) => Buffer.alloc(width * 3, y));
  for (const interlace of [0, 1]) {
    const { png } = buildPng({ width, height, colorType: 2, rows, interlace });
    const seen = await run(png, {}, 11);
    assert.ifError(seen.error);
    const step = Math.ceil((1 << 20) / (width * 3));
    checkBands(seen.bands, height, step, width * 3);
    assert.deepStrictEqual(Buffer.concat(seen.bands.map((b) => b.data)), Buffer.concat(rows));
  }
});

// Whole rows of the image, as decode gives them.
function rowsOf(png, count) {
  const whole = pixmill.decode(png);
  return whole.data.subarray(0, count * whole.rowBytes);
}

test('a truncated stream ends in an error after the rows that were whole, with a cause', async () => {
  const width = 64;
  const height = 64;
  const rows = Array.from({ length: height }, (_, y) => Buffer.from(Array.from({ length: width * 4 }, (_, x) => (x * 7 + y * 13) & 255)));
  const { png } = buildPng({ width, height, colorType: 6, rows, level: 0, idatParts: 4 });
  for (const cut of [5, 40, 200, Math.floor(png.length / 2), png.length - 40, png.length - 12, png.length - 1]) {
    const seen = await run(png.subarray(0, cut), { rows: 8 }, cut);
    const got = Buffer.concat(seen.bands.map((b) => b.data));
    const whole = seen.bands.reduce((n, b) => n + b.height, 0);
    assert.deepStrictEqual(got, rowsOf(png, whole), `cut at ${cut}`);
    if (cut >= png.length - 12) {
      // Cut after the image data: the rows are all there and the metadata says so, as decode's result does.
      assert.ifError(seen.error);
      assert.strictEqual(whole, height);
      assert.strictEqual(seen.metadata.complete, false);
      assert.strictEqual(pixmill.decode(png.subarray(0, cut)).complete, false);
      continue;
    }
    assert.ok(seen.error, `cut at ${cut}`);
    if (cut === 5) {
      assert.strictEqual(seen.error.message, 'Invalid PNG buffer: it ends after 5 of the 8 bytes of the PNG signature');
      continue;
    }
    assert.match(seen.error.message, new RegExp(`: ${whole}( of ${height})? rows were whole`));
    assert.strictEqual(typeof seen.error.cause, 'string');
    assert.ok(whole < height);
  }
});

test('damaged image data ends in an error after the whole rows; a damaged chunk after it leaves complete false', async () => {
  const width = 32;
  const height = 32;
  const rows = Array.from({ length: height }, (_, y) => Buffer.alloc(width * 3, y * 5));
  const { png } = buildPng({ width, height, colorType: 2, rows, level: 0, idatParts: 2 });
  // A zlib stream damaged in its middle.
  const at = png.indexOf('IDAT') + 4 + 1500;
  const broken = Buffer.from(png);
  broken[at] ^= 0xff;
  const seen = await run(broken, { rows: 4 }, 3);
  assert.ok(seen.error);
  assert.ok(outcome(broken) instanceof Error);
  const whole = seen.bands.reduce((n, b) => n + b.height, 0);
  assert.ok(whole > 0 && whole < height);
  assert.deepStrictEqual(Buffer.concat(seen.bands.map((b) => b.data)), rowsOf(png, whole));
  assert.match(seen.error.message, new RegExp(`${whole} of ${height} rows were whole`));
  assert.ok(seen.error.cause);

  // An unknown critical chunk after the image data.
  const tail = buildPng({ width, height, colorType: 2, rows, after: [chunk('tEXt', Buffer.from('Title\0ok', 'latin1')), chunk('QQQQ', Buffer.alloc(4))] }).png;
  const expected = pixmill.decode(tail);
  assert.strictEqual(expected.complete, false);
  const later = await run(tail, {}, 5);
  assert.ifError(later.error);
  assert.strictEqual(later.metadata.complete, false);
  assert.strictEqual(later.metadata.tailError, expected.tailError);
  assert.deepStrictEqual(later.metadata.text, expected.text);
});

test('a zlib stream that ends short, then more IDAT chunks: an error, as decode gives it', async () => {
  // Found by the stream decoder's fuzz target: libpng's progressive reader
  // takes the short stream with warnings, calls its info callback again for
  // the IDAT chunks after it (which once made a second image block) and
  // reaches IEND without the last row.
  const png = fs.readFileSync(path.join(__dirname, 'fixtures', 'streams', 'idat-after-image-data.png'));
  for (const format of ['raw', 'rgb8']) {
    assert.ok(outcome(png, { format }) instanceof Error);
    const seen = await run(png, { format }, 3);
    assert.ok(seen.error, format);
    assert.match(seen.error.message, /0 of 32 rows were whole/);
  }
  assert.strictEqual(extra.streamMemory(), 0);
});

test('no PNG is a TypeError and too many pixels a RangeError, as decode gives them', async () => {
  const notPng = await run(Buffer.from('GIF89a and more bytes'), {});
  assert.ok(notPng.error instanceof TypeError);
  assert.strictEqual(notPng.error.message, 'Invalid PNG buffer: this is a GIF image, not a PNG (it begins 47 49 46 38)');
  const png = read('basn6a08');
  const big = await run(png, { maxPixels: 1000 });
  assert.ok(big.error instanceof RangeError);
  assert.strictEqual(big.error.message, outcome(png, { maxPixels: 1000 }).message);
  assert.strictEqual(big.bands.length, 0);
  const empty = await run(Buffer.alloc(0), {});
  assert.ok(empty.error instanceof TypeError);
});

test('createDecoder refuses unknown options and bad values', () => {
  assert.throws(() => pixmill.createDecoder({ rowz: 4 }), /options\.rowz is not an option of createDecoder; did you mean options\.rows\?/);
  assert.throws(() => pixmill.createDecoder({ rows: 0 }), RangeError);
  assert.throws(() => pixmill.createDecoder({ format: 'cmyk' }), RangeError);
  assert.throws(() => pixmill.createDecoder({ signal: {} }), TypeError);
});

// A large, highly compressible image: a few hundred bytes of PNG per
// megabyte of rows.
function largePng(width, height) {
  const row = Buffer.alloc(width * 4, 0x40);
  const raw = Buffer.alloc((width * 4 + 1) * height);
  for (let y = 0; y < height; y++) row.copy(raw, y * (width * 4 + 1) + 1);
  const data = zlib.deflateSync(raw, { level: 9 });
  const d = Buffer.alloc(13);
  d.writeUInt32BE(width, 0); d.writeUInt32BE(height, 4); d[8] = 8; d[9] = 6;
  return Buffer.concat([SIGNATURE, chunk('IHDR', d), chunk('IDAT', data), chunk('IEND')]);
}

test('backpressure: a slow consumer holds the decoder back, even within one written chunk', async () => {
  const png = largePng(2048, 2048); // 16 MiB of rows in about 16 KiB of PNG
  const decoder = pixmill.createDecoder({ rows: 16 });
  decoder.end(png);
  let read = 0;
  let most = 0;
  const expectedRow = Buffer.alloc(2048 * 4, 0x40);
  for await (const band of decoder) {
    read += band.height;
    most = Math.max(most, decoder.readableLength);
    assert.deepStrictEqual(band.data.subarray(0, 2048 * 4), expectedRow);
    await new Promise((resolve) => setTimeout(resolve, 1));
  }
  assert.strictEqual(read, 2048);
  // The readable side's high-water mark (4 bands) and what one feed may
  // make past it: 2 MiB and at most 512 KiB more, of 128 KiB bands.
  assert.ok(most <= 4 + 21, `at most ${most} bands waited`);
});

test('destroy and abort mid-stream release the native memory at once', async () => {
  const png = largePng(4096, 1024);
  // What the open streams' native state holds, as they report it to V8.
  const external = () => extra.streamMemory();
  for (const how of ['destroy', 'abort']) {
    const controller = new AbortController();
    // One band of the whole image (32 MiB of rgba16 rows) fills in native memory.
    const decoder = pixmill.createDecoder({ format: 'rgba16', rows: 1024, signal: controller.signal });
    const errors = [];
    decoder.on('error', (e) => errors.push(e));
    const before = external();
    await new Promise((resolve) => decoder.write(png.subarray(0, png.length >> 1), resolve));
    const during = external();
    assert.ok(during - before >= 32 << 20, `the decoder holds ${during - before} bytes`);
    if (how === 'destroy') decoder.destroy();
    else controller.abort();
    // Freed in destroy() itself, not at the next collection.
    const after = external();
    assert.ok(during - after >= 32 << 20, `${how}: only ${during - after} bytes given back`);
    await new Promise((resolve) => decoder.once('close', resolve));
    if (how === 'abort') assert.strictEqual(errors[0].name, 'AbortError');
  }
});

test('destroy while a feed is on the pool frees the decoder when the feed returns', async () => {
  const png = largePng(4096, 1024);
  const before = extra.streamMemory();
  const decoder = pixmill.createDecoder({ format: 'rgba16', rows: 1024 });
  decoder.on('error', () => {});
  decoder.write(png);
  decoder.destroy();
  assert.ok(extra.streamMemory() > before, 'the feed on the pool keeps the decoder');
  for (let i = 0; i < 200 && extra.streamMemory() > before; i++) await new Promise((resolve) => setTimeout(resolve, 10));
  assert.strictEqual(extra.streamMemory(), before);
});

test('a decoder dropped without end or destroy frees its native state when collected', async () => {
  const png = largePng(1024, 256);
  const before = extra.streamMemory();
  (() => {
    const decoder = pixmill.createDecoder();
    decoder.write(png.subarray(0, 200));
  })();
  await new Promise((resolve) => setTimeout(resolve, 20));
  assert.ok(extra.streamMemory() > before);
  for (let i = 0; i < 10 && extra.streamMemory() > before; i++) {
    await new Promise((resolve) => setTimeout(resolve, 10));
    global.gc();
  }
  assert.strictEqual(extra.streamMemory(), before);
});

// A 256 x 64 RGB image without filters, cut in the middle of its image data.
function cutPng() {
  const rows = Array.from({ length: 64 }, (_, y) => Buffer.from(Array.from({ length: 256 * 3 }, (_, x) => (x * 5 + y * 3) & 255)));
  const { png } = buildPng({ width: 256, height: 64, colorType: 2, rows, level: 0 });
  return png.subarray(0, png.length >> 1);
}

test('read in paused mode, a cut-off stream ends in its error after the bands: for await, pipe, pipeline with backpressure', async () => {
  const png = cutPng();
  const slow = () => new Promise((resolve) => setTimeout(resolve, 1));
  const ways = {
    'for await': async (decoder, seen) => {
      decoder.end(png);
      for await (const band of decoder) { seen.push(band.height); await slow(); }
    },
    "the README's pipe": async (decoder, seen) => {
      for await (const band of Readable.from([png]).pipe(decoder)) seen.push(band.height);
    },
    'pipeline into a slow consumer': async (decoder, seen) => {
      const { Writable } = require('stream');
      await pipeline(Readable.from([png.subarray(0, 1000), png.subarray(1000)]), decoder,
        new Writable({ objectMode: true, highWaterMark: 1, write(band, e, cb) { seen.push(band.height); setTimeout(cb, 1); } }));
    },
  };
  for (const [name, way] of Object.entries(ways)) {
    for (const rows of [1, 8]) {
      const decoder = pixmill.createDecoder({ rows });
      const seen = [];
      const outcome = await Promise.race([
        way(decoder, seen).then(() => 'ended', (err) => err),
        new Promise((resolve) => setTimeout(() => resolve('hung'), 3000)),
      ]);
      assert.ok(outcome instanceof Error, `${name}, rows ${rows}: ${outcome}`);
      const whole = seen.reduce((a, b) => a + b, 0);
      assert.match(outcome.message, new RegExp(`: ${whole} of 64 rows were whole`), `${name}, rows ${rows}`);
      assert.ok(whole > 16 && whole < 64, `${name}: ${whole} rows`);
    }
  }
});

test("destroy() from an 'info' or 'data' listener while a written chunk still has bytes ends the stream quietly", async () => {
  const png = largePng(2048, 2048); // a feed stops at 2 MiB of bands, long before the chunk is read
  for (const event of ['info', 'data']) {
    const decoder = pixmill.createDecoder({ rows: 16 });
    const uncaught = [];
    const onUncaught = (err) => uncaught.push(err);
    process.on('uncaughtException', onUncaught);
    decoder.once(event, () => decoder.destroy());
    decoder.on('data', () => {});
    decoder.end(png);
    await new Promise((resolve) => decoder.once('close', resolve));
    await new Promise((resolve) => setTimeout(resolve, 50));
    process.off('uncaughtException', onUncaught);
    assert.deepStrictEqual(uncaught, [], event);
    assert.strictEqual(decoder.destroyed, true);
  }
  assert.strictEqual(extra.streamMemory(), 0);
});
