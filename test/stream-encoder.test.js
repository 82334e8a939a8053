'use strict';
// createEncoder: rows in, any number a write, PNG bytes out as they are made.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { pipeline } = require('stream/promises');
const { Readable, Writable } = require('stream');
const pixmill = require('..');
const { extra } = require('../lib/load');
const { referenceDecode, parseChunks, iccProfile } = require('./helpers/png');

const SUITE = path.join(__dirname, 'fixtures', 'pngsuite');

// Deterministic pseudo-random bytes and splits.
function random(seed) {
  let x = seed >>> 0 || 1;
  return () => { x ^= x << 13; x >>>= 0; x ^= x >>> 17; x ^= x << 5; x >>>= 0; return x / 4294967296; };
}

function image(bytes, seed) {
  const next = random(seed);
  const out = Buffer.alloc(bytes);
  // Runs of repeated bytes and noise, so that deflate has work of both kinds.
  for (let i = 0; i < bytes;) {
    const run = 1 + Math.floor(next() * 40);
    const v = Math.floor(next() * 256);
    for (let k = 0; k < run && i < bytes; k++, i++) out[i] = next() < 0.5 ? v : (v + i) & 255;
  }
  return out;
}

// The rows in writes of `split` rows: a number, 'one' or a seed for random counts.
function writes(pixels, rowBytes, height, split) {
  const next = random(typeof split === 'number' ? split : 7);
  const out = [];
  for (let y = 0; y < height;) {
    const n = split === 'one' ? 1 : split === 'whole' ? height : 1 + Math.floor(next() * 50);
    out.push(pixels.subarray(y * rowBytes, Math.min(height, y + n) * rowBytes));
    y += n;
  }
  return out;
}

async function encodeStream(parts, options) {
  const out = [];
  const encoder = pixmill.createEncoder(options);
  await pipeline(Readable.from(parts, { objectMode: true }), encoder, new Writable({ write(c, e, cb) { out.push(c); cb(); } }));
  return { png: Buffer.concat(out), encoder, pieces: out.length };
}

const CASES = [
  // name, options, bytes a row, writes
  ['RGBA 8', { width: 300, height: 200 }, 1200, 'one'],
  ['RGB 8 on four threads', { width: 800, height: 500, alpha: false, threads: 4 }, 2400, 3],
  ['one row', { width: 17, height: 1 }, 68, 'whole'],
  ['rgba16 in host order', { width: 1200, height: 200, format: 'rgba16' }, 9600, 5],
  ['gray 1-bit', { width: 33, height: 20, colorType: 'gray-scale', bitDepth: 1 }, 5, 'one'],
  ['palette 4-bit', { width: 50, height: 40, colorType: 'palette', bitDepth: 4, palette: Array.from({ length: 16 }, (_, i) => ({ red: i * 16, green: 0, blue: 255 - i * 16 })) }, 25, 9],
  ['premultiplied BGRA, level 1, filters up', { width: 256, height: 512, inputFormat: 'bgra-premultiplied', level: 1, filters: 'up' }, 1024, 11],
  ['interlaced (held whole)', { width: 64, height: 64, interlaceType: 'adam7' }, 256, 13],
  ['libdeflate by name', { width: 300, height: 900, deflater: 'libdeflate' }, 1200, 'one'],
  ['ISA-L by name', { width: 300, height: 900, deflater: 'isal', threads: 2 }, 1200, 40],
  ['metadata', { width: 40, height: 30, text: [{ keyword: 'Title', text: 'streamed' }], iccProfile: { data: iccProfile() }, time: { year: 2026, month: 12, day: 23, hour: 14, minute: 0, second: 0 } }, 160, 4],
];

for (const [name, options, rowBytes, split] of CASES) {
  test(`createEncoder: ${name}, decoded by the reference decoder as encode's file is`, async () => {
    let pixels = image(rowBytes * options.height, rowBytes);
    if (options.colorType === 'palette') pixels = pixels.map((b) => b & 0x33 | 0x44 & b);
    if (options.inputFormat === 'bgra-premultiplied') {
      for (let i = 0; i < pixels.length; i += 4) for (let c = 0; c < 3; c++) pixels[i + c] = Math.min(pixels[i + c], pixels[i + 3]);
    }
    const { png, encoder } = await encodeStream(writes(pixels, rowBytes, options.height, split), options);
    assert.strictEqual(encoder.rowBytes, rowBytes);
    const { threads, ...plain } = options;
    const whole = pixmill.encode(pixels, plain);
    assert.deepStrictEqual(referenceDecode(png).data, referenceDecode(whole).data);
    const format = options.format || 'raw';
    assert.deepStrictEqual(pixmill.decode(png, { format }).data, pixmill.decode(whole, { format }).data);
    // The chunks other than the image data are the whole-file encoder's.
    const others = (file) => parseChunks(file).filter((c) => c.type !== 'IDAT').map((c) => `${c.type}:${c.data.toString('hex')}`);
    assert.deepStrictEqual(others(png), others(whole));
  });
}

test("createEncoder takes the level table's deflater for the content of its first strip, as encode does for the image", async () => {
  const next = random(11);
  // Photograph-like rows (smooth, with noise: few zero bytes once filtered) and flat ones.
  const photo = (w, h) => Buffer.from(Array.from({ length: w * h * 3 }, (_, i) => 128 + 60 * Math.sin((i % (w * 3)) / 29) + 40 * next()));
  const flat = (w, h) => Buffer.from(Array.from({ length: w * h * 3 }, (_, i) => (Math.floor((i % (w * 3)) / 300) * 40) & 255));
  const cases = [
    // name, pixels, width, height, the file of deflater 'isal' at the same level?
    ['a photograph of several strips', photo(800, 600), 800, 600, true],
    ['a photograph of one strip', photo(400, 300), 400, 300, true],
    ['flat rows', flat(800, 600), 800, 600, false],
    ['a small photograph (below 256 KiB)', photo(200, 100), 200, 100, false],
  ];
  for (const [name, pixels, width, height, isal] of cases) {
    const parts = writes(pixels, width * 3, height, 7);
    const options = { width, height, alpha: false };
    const { png } = await encodeStream(parts, options);
    const named = (await encodeStream(parts, { ...options, deflater: 'isal' })).png;
    assert.strictEqual(png.equals(named), isal, name);
    // What encode's own rule chose for the whole image: the same deflater.
    assert.strictEqual(pixmill.encode(pixels, options).equals(pixmill.encode(pixels, { ...options, deflater: 'isal' })), isal, `${name}, encode`);
    assert.deepStrictEqual(pixmill.decode(png).data, pixels, name);
  }
});

test('createEncoder: bytes come out as strips are made, before the last row is written', async () => {
  const width = 2000;
  const height = 400; // about 3 MiB of RGBA rows: several strips
  const pixels = image(width * 4 * height, 3);
  const encoder = pixmill.createEncoder({ width, height, threads: 2 });
  const seen = [];
  encoder.on('data', (c) => seen.push(c));
  for (let y = 0; y < height - 1; y += 50) {
    await new Promise((resolve) => encoder.write(pixels.subarray(y * width * 4, Math.min(height - 1, y + 50) * width * 4), resolve));
  }
  for (let i = 0; i < 500 && seen.length < 3; i++) await new Promise((resolve) => setTimeout(resolve, 10));
  assert.ok(seen.length >= 3, `${seen.length} pieces before the last row`);
  encoder.end(pixels.subarray((height - 1) * width * 4));
  await new Promise((resolve) => encoder.on('end', resolve));
  assert.deepStrictEqual(pixmill.decode(Buffer.concat(seen)).data, pixels);
});

test('createEncoder: partial rows, too many and too few rows are RangeErrors naming the count', async () => {
  const options = { width: 10, height: 4, alpha: false };
  const row = Buffer.alloc(30);
  const cases = [
    [[Buffer.alloc(45)], /whole rows of 30 bytes; a write of 45 bytes holds 1 rows and 15 bytes of a row/],
    [[row, row, row, Buffer.alloc(60)], /given 5 rows, more than options\.height \(4\)/],
    [[row, row, row], /given 3 rows of options\.height \(4\)/],
    [[], /given 0 rows of options\.height \(4\)/],
  ];
  for (const [parts, message] of cases) {
    await assert.rejects(encodeStream(parts, options), (err) => err instanceof RangeError && message.test(err.message));
  }
  await assert.rejects(encodeStream(['text'], options), TypeError);
  await assert.rejects(encodeStream([Buffer.alloc(40, 9)], { width: 10, height: 4, colorType: 'palette', bitDepth: 8, palette: [{ red: 0, green: 0, blue: 0 }] }), /palette index 9/);
  assert.throws(() => pixmill.createEncoder({ width: 10, height: 4, treads: 2 }), /did you mean options\.threads\?/);
  assert.throws(() => pixmill.createEncoder({ width: 0, height: 4 }), RangeError);
});

test("createEncoder takes a decoder's bands: PngSuite files through createDecoder into createEncoder", async () => {
  for (const name of ['basn6a08.png', 'basi2c16.png', 'tbrn2c08.png']) {
    const file = fs.readFileSync(path.join(SUITE, name));
    const info = pixmill.readInfo(file);
    const out = [];
    await pipeline(Readable.from([file]), pixmill.createDecoder({ format: 'rgba8', rows: 7 }),
      pixmill.createEncoder({ width: info.width, height: info.height, format: 'rgba8' }),
      new Writable({ write(c, e, cb) { out.push(c); cb(); } }));
    assert.deepStrictEqual(pixmill.decode(Buffer.concat(out), { format: 'rgba8' }).data, pixmill.decode(file, { format: 'rgba8' }).data);
  }
});

test('createEncoder: backpressure holds the writer while nobody reads the PNG bytes', async () => {
  const width = 1024;
  const height = 2048; // 8 MiB of rows
  const before = extra.streamMemory();
  const encoder = pixmill.createEncoder({ width, height, threads: 2 });
  const row = image(width * 4 * 16, 5);
  let written = 0;
  let blocked = false;
  for (let y = 0; y < height && !blocked; y += 16) {
    const more = encoder.write(row);
    written += 16;
    if (!more) {
      blocked = await Promise.race([new Promise((resolve) => encoder.once('drain', () => resolve(false))), new Promise((resolve) => setTimeout(() => resolve(true), 500))]);
    }
  }
  assert.ok(blocked, 'the writes stopped draining');
  // Strips of about 1 MiB: two in flight, the readable side's first pieces and the writable buffer.
  assert.ok(written * width * 4 < 6 << 20, `${written} rows were taken`);
  encoder.destroy();
  // The strips on the pool free the encoder when they come back.
  for (let i = 0; i < 500 && extra.streamMemory() > before; i++) await new Promise((resolve) => setTimeout(resolve, 10));
  assert.strictEqual(extra.streamMemory(), before);
});

test('createEncoder: destroy and abort mid-stream free the native state', async () => {
  for (const how of ['destroy', 'abort']) {
    const before = extra.streamMemory();
    const controller = new AbortController();
    const encoder = pixmill.createEncoder({ width: 4096, height: 1024, signal: controller.signal });
    const errors = [];
    encoder.on('error', (e) => errors.push(e));
    // Nobody reads: the rows wait in native memory.
    encoder.write(image(4096 * 4 * 100, 1));
    assert.ok(extra.streamMemory() - before > 1 << 20, 'the encoder holds rows');
    if (how === 'destroy') encoder.destroy();
    else controller.abort();
    for (let i = 0; i < 200 && extra.streamMemory() > before; i++) await new Promise((resolve) => setTimeout(resolve, 10));
    assert.strictEqual(extra.streamMemory(), before);
    if (how === 'abort') assert.strictEqual(errors[0].name, 'AbortError');
  }
});

const others = (file) => parseChunks(file).filter((c) => c.type !== 'IDAT').map((c) => `${c.type}:${c.data.toString('hex')}`);

test("createEncoder takes what encode takes: a decode result, and a decoder's 'info' for its bands", async () => {
  for (const name of ['basn3p04.png', 'basi2c16.png', 'tbrn2c08.png', 'basn0g16.png', 'ccwn2c08.png']) {
    const file = fs.readFileSync(path.join(SUITE, name));
    for (const format of ['raw', 'rgba8', 'rgba16', 'bgra-premultiplied', 'rgb8']) {
      const img = pixmill.decode(file, { format });
      const whole = pixmill.encode(img.data, img);
      const fromImage = await encodeStream(writes(img.data, img.rowBytes, img.height, 5), img);
      // The decoder's 'info' comes before its first band.
      const decoder = pixmill.createDecoder({ format, rows: 3 });
      const encoder = new Promise((resolve) => decoder.once('info', (info) => resolve(pixmill.createEncoder(info))));
      decoder.end(file);
      const out = [];
      await pipeline(decoder, await encoder, new Writable({ write(c, e, cb) { out.push(c); cb(); } }));
      const fromInfo = Buffer.concat(out);
      for (const [how, png] of [['decode result', fromImage.png], ["decoder's info", fromInfo]]) {
        assert.deepStrictEqual(referenceDecode(png).data, referenceDecode(whole).data, `${name} ${format}: ${how}`);
        assert.deepStrictEqual(others(png), others(whole), `${name} ${format}: ${how}`);
      }
    }
  }
});

test('createEncoder with adam7 copies each write: a writer may reuse its buffer once the callback has run', async () => {
  const width = 40;
  const height = 30;
  const pixels = image(width * 4 * height, 17);
  const encoder = pixmill.createEncoder({ width, height, interlaceType: 'adam7' });
  const out = [];
  encoder.on('data', (c) => out.push(c));
  const reused = Buffer.alloc(width * 4 * 3);
  for (let y = 0; y < height; y += 3) {
    pixels.copy(reused, 0, y * width * 4, (y + 3) * width * 4);
    await new Promise((resolve) => encoder.write(reused, resolve));
  }
  reused.fill(0);
  encoder.end();
  await new Promise((resolve) => encoder.on('end', resolve));
  assert.deepStrictEqual(referenceDecode(Buffer.concat(out)).data, pixels);
});

test('createEncoder with bitDepth 16 reads a Uint16Array in host order, as encode does; bytes as the PNG stores them', async () => {
  const width = 9;
  const height = 6;
  const samples = new Uint16Array(width * height * 3).map((_, i) => (i * 2654435761) >>> 16);
  const options = { width, height, bitDepth: 16, alpha: false };
  const whole = pixmill.encode(samples, options);
  for (const interlaceType of ['none', 'adam7']) {
    const parts = [];
    for (let y = 0; y < height; y += 2) parts.push(samples.subarray(y * width * 3, (y + 2) * width * 3));
    const { png } = await encodeStream(parts, { ...options, interlaceType });
    assert.deepStrictEqual(referenceDecode(png).data, referenceDecode(whole).data, interlaceType);
  }
  // The same samples as big-endian bytes.
  const bytes = Buffer.from(samples.buffer.slice(0)).swap16();
  const { png } = await encodeStream([bytes], options);
  assert.deepStrictEqual(referenceDecode(png).data, referenceDecode(whole).data);
});

test('createEncoder checks the plan with libpng before the stream starts: a refused ICC profile throws at once', () => {
  const options = { width: 4, height: 4, iccProfile: { data: Buffer.alloc(200, 7) } };
  let expected;
  try { pixmill.encode(Buffer.alloc(64), options); } catch (err) { expected = err; }
  assert.ok(expected instanceof TypeError);
  assert.throws(() => pixmill.createEncoder(options), (err) => err.constructor === expected.constructor && err.message === expected.message);
});
