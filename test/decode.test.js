'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const zlib = require('zlib');
const { native, runChild, callsInChild, ROOT } = require('./helpers/native');
const { SIGNATURE, chunk, ihdr, buildPng, referenceDecode } = require('./helpers/png');

const { __native_PngImage: PngImage, __native_isPng: isPng } = native;
const SUITE = path.join(__dirname, 'fixtures', 'pngsuite');
const suite = fs.readdirSync(SUITE).filter((f) => f.endsWith('.png'));
const read = (name) => fs.readFileSync(path.join(SUITE, name));

const PROPERTIES = [
  'bitDepth', 'channels', 'colorType', 'height', 'width', 'interlaceType', 'rowBytes', 'offsetX',
  'offsetY', 'pixelsPerMeterX', 'pixelsPerMeterY', 'time', 'backgroundColor', 'palette', 'gamma',
];
const COLOR_NAMES = { 0: 'gray-scale', 2: 'rgb', 3: 'palette', 4: 'gray-scale-alpha', 6: 'rgba' };

// Decodes each buffer with the seven-member module in a child process whose
// standard error, where libpng's default handlers print, is captured: one
// { outcome, data, stderr } a buffer, outcome 'decoded' or the error as
// 'TypeError: message', data the rows of a decoded image, stderr the lines.
const decodeInChild = (buffers) => callsInChild((m, buf) => {
  try {
    return { outcome: 'decoded', data: new m.__native_PngImage(buf).data };
  } catch (err) {
    return { outcome: `${err.constructor.name}: ${err.message}` };
  }
}, buffers).map(({ value, stderr }) => ({ ...value, stderr }));
const READ_PAST_END = 'libpng error: Read past the end of the PNG buffer';
const u32 = (...v) => { const b = Buffer.alloc(4 * v.length); v.forEach((x, i) => b.writeUInt32BE(x >>> 0, 4 * i)); return b; };

test('isPng looks at the first eight bytes only', () => {
  const pattern = buildPng().png;
  const inner = Buffer.concat([Buffer.from([1, 2, 3]), SIGNATURE]);
  const cases = [
    ['empty buffer', Buffer.alloc(0), false],
    ['seven signature bytes', SIGNATURE.subarray(0, 7), false],
    ['exactly the signature', Buffer.from(SIGNATURE), true],
    ['a complete PNG', pattern, true],
    ['first byte 0x88', Buffer.concat([Buffer.from([0x88]), pattern.subarray(1)]), false],
    ['last signature byte 0x0B', Buffer.concat([SIGNATURE.subarray(0, 7), Buffer.from([0x0b])]), false],
    ['signature at offset 3', inner, false],
    ['view starting inside a larger block', inner.subarray(3), true],
    ['Uint8Array view', new Uint8Array(inner.buffer, inner.byteOffset + 3, 8), true],
    ['DataView', new DataView(inner.buffer, inner.byteOffset + 3, 8), true],
    ['plain object', {}, false],
    ['string', '\x89PNG\r\n\x1a\n', false],
    ['ArrayBuffer (not a view)', new Uint8Array(SIGNATURE).buffer, false],
    ['undefined', undefined, false],
    ['null', null, false],
  ];
  for (const [name, input, expected] of cases) assert.strictEqual(isPng(input), expected, name);
  assert.strictEqual(isPng(), false, 'no argument');
});

test('bad input is refused with "Invalid PNG buffer.", with or without new', () => {
  const bad = [Buffer.alloc(0), SIGNATURE.subarray(0, 7), Buffer.from('not a png at all'),
    Buffer.concat([Buffer.from([0x89 ^ 1]), buildPng().png.subarray(1)]), {}, 'x', 12, null, undefined];
  for (const input of bad) {
    assert.throws(() => new PngImage(input), { name: 'TypeError', message: 'Invalid PNG buffer.' });
    assert.throws(() => PngImage(input), { name: 'TypeError', message: 'Invalid PNG buffer.' });
  }
  assert.throws(() => new PngImage(), { name: 'TypeError', message: 'Invalid PNG buffer.' });
});

test('every PngSuite image decodes to the rows an independent decoder finds', () => {
  const good = suite.filter((f) => !f.startsWith('x'));
  assert.ok(good.length >= 160);
  for (const name of good) {
    const file = read(name);
    const ref = referenceDecode(file);
    const img = new PngImage(file);
    assert.ok(img.data.equals(ref.data), `${name}: data`);
    assert.strictEqual(img.data.length, img.rowBytes * img.height, `${name}: length`);
    assert.deepStrictEqual(
      [img.width, img.height, img.bitDepth, img.colorType, img.interlaceType, img.rowBytes],
      [ref.width, ref.height, ref.bitDepth, COLOR_NAMES[ref.colorType], ref.interlace ? 'adam7' : 'none', ref.rowBytes],
      name);
  }
});

test('interlaced images give the data of the same image stored plainly', () => {
  const pairs = suite.filter((f) => /^basi/.test(f));
  assert.ok(pairs.length >= 15);
  for (const name of pairs) {
    const plain = new PngImage(read(name.replace('basi', 'basn')));
    const inter = new PngImage(read(name));
    assert.strictEqual(inter.interlaceType, 'adam7');
    assert.strictEqual(plain.interlaceType, 'none');
    assert.ok(inter.data.equals(plain.data), name);
  }
});

test('the corrupt PngSuite files are refused with the TypeError their damage calls for, and libpng says why on stderr', () => {
  // The files whose signature is damaged never reach libpng.
  const signatureDamage = new Set(['xcrn0g04.png', 'xlfn0g04.png', 'xs1n0g01.png', 'xs2n0g01.png', 'xs4n0g01.png', 'xs7n0g01.png']);
  const badDepth = 'libpng warning: Invalid bit depth in IHDR';
  const badPair = 'libpng warning: Invalid color type/bit depth combination in IHDR';
  const badHeader = 'libpng error: Invalid IHDR data';
  const stderr = {
    'xc1n0g08.png': ['libpng warning: Invalid color type in IHDR', badHeader],
    'xc9n2c08.png': ['libpng warning: Invalid color type in IHDR', badHeader],
    'xcsn0g01.png': ['libpng error: IDAT: CRC error'],
    'xd0n2c08.png': [badDepth, badPair, badHeader],
    'xd3n2c08.png': [badDepth, badPair, badHeader],
    'xd9n2c08.png': [badDepth, badHeader],
    'xdtn0g01.png': ['libpng error: IEND: out of place'],
    'xhdn0g08.png': ['libpng error: IHDR: CRC error'],
  };
  const corrupt = suite.filter((f) => f.startsWith('x'));
  assert.strictEqual(corrupt.length, 14);
  decodeInChild(corrupt.map(read)).forEach((result, i) => {
    const name = corrupt[i];
    const expected = signatureDamage.has(name) ? 'Invalid PNG buffer.' : 'Error decoding PNG buffer.';
    assert.strictEqual(result.outcome, `TypeError: ${expected}`, name);
    assert.deepStrictEqual(result.stderr, stderr[name] || [], name);
  });
});

test('truncations, damaged tails and data after the image', () => {
  const { png, rows } = buildPng({ width: 16, height: 16, colorType: 6, idatParts: 3 });
  const iendAt = png.length - 12;
  const expectedData = Buffer.concat(rows);
  const cases = [
    ['only the signature', png.subarray(0, 8), 'TypeError: Error decoding PNG buffer.'],
    ['cut inside IHDR', png.subarray(0, 20), 'TypeError: Error decoding PNG buffer.'],
    ['cut inside the image data', png.subarray(0, iendAt - 30), 'TypeError: Error decoding PNG buffer.'],
    ['IEND missing', png.subarray(0, iendAt), 'decoded'],
    ['IEND damaged', Buffer.concat([png.subarray(0, iendAt), Buffer.from('garbage!garbage!')]), 'decoded'],
    ['garbage after IEND', Buffer.concat([png, Buffer.alloc(100, 0xab)]), 'decoded'],
  ];
  // Every cut before the last byte of the image data fails; none reads past the end.
  for (let cut = 8; cut < iendAt - 4; cut += 7) {
    cases.push([`cut ${cut}`, Buffer.from(png.subarray(0, cut)), 'TypeError: Error decoding PNG buffer.']);
  }
  decodeInChild(cases.map((c) => c[1])).forEach((result, i) => {
    const [name, , expected] = cases[i];
    assert.strictEqual(result.outcome, expected, name);
    if (expected === 'decoded') assert.ok(result.data.equals(expectedData), name);
    // A damaged tail costs libpng nothing to say; a cut before it is an error.
    assert.deepStrictEqual(result.stderr, expected === 'decoded' ? [] : [READ_PAST_END], name);
  });
});

test('sample layouts: 16-bit, packed bits, palette indices', () => {
  const rgba16 = buildPng({ width: 2, height: 1, bitDepth: 16, colorType: 6,
    rows: [Buffer.from([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16])] });
  const img16 = new PngImage(rgba16.png);
  assert.deepStrictEqual([...img16.data], [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16]);
  assert.deepStrictEqual([img16.bitDepth, img16.channels, img16.colorType], [16, 4, 'rgba']);

  const gray1 = new PngImage(buildPng({ width: 10, height: 2, bitDepth: 1, colorType: 0,
    rows: [Buffer.from([0xff, 0xc0]), Buffer.from([0x55, 0x40])] }).png);
  assert.strictEqual(gray1.rowBytes, 2);
  assert.deepStrictEqual([...gray1.data], [0xff, 0xc0, 0x55, 0x40]);

  const plte = chunk('PLTE', Buffer.from([255, 0, 0, 0, 0, 255]));
  const pal = new PngImage(buildPng({ width: 3, height: 1, colorType: 3, before: [plte], rows: [Buffer.from([1, 0, 1])] }).png);
  assert.deepStrictEqual([...pal.data], [1, 0, 1]);
  assert.deepStrictEqual(pal.palette, [{ red: 255, green: 0, blue: 0 }, { red: 0, green: 0, blue: 255 }]);
  assert.deepStrictEqual(Object.keys(pal.palette[0]), ['red', 'green', 'blue']);

  const pal4 = new PngImage(read('basn3p04.png'));
  assert.deepStrictEqual([pal4.bitDepth, pal4.channels, pal4.colorType], [4, 1, 'palette']);
});

test('the unused bits at the end of packed rows are always zero', () => {
  // Fill the allocator with freed blocks of ones first, so that stale heap
  // memory would show in the padding.
  const rb = 126; // 1001 pixels at 1 bit
  const dirty = buildPng({ width: rb, height: 100, colorType: 0, rows: Array.from({ length: 100 }, () => Buffer.alloc(rb, 0xff)) }).png;
  const sparse = buildPng({ width: 1001, height: 100, bitDepth: 1, colorType: 0,
    rows: Array.from({ length: 100 }, () => { const r = Buffer.alloc(rb, 0xff); r[rb - 1] = 0x80; return r; }) }).png;
  for (let i = 0; i < 50; i++) {
    new PngImage(dirty);
    if (global.gc) global.gc();
    const img = new PngImage(sparse);
    for (let y = 0; y < 100; y++) assert.strictEqual(img.data[y * rb + rb - 1], 0x80);
  }
});

test('properties from ancillary chunks, before and after the image data', () => {
  const time = chunk('tIME', Buffer.from([0x07, 0xd0, 1, 1, 0, 0, 0]));
  const cases = [
    ['no chunks', {}, { pixelsPerMeterX: 0, pixelsPerMeterY: 0, offsetX: 0, offsetY: 0, time: undefined, backgroundColor: undefined, palette: undefined, gamma: undefined }],
    ['pHYs in metres', { before: [chunk('pHYs', Buffer.concat([u32(2835, 3780), Buffer.from([1])]))] }, { pixelsPerMeterX: 2835, pixelsPerMeterY: 3780 }],
    ['pHYs aspect only', { before: [chunk('pHYs', Buffer.concat([u32(2, 3), Buffer.from([0])]))] }, { pixelsPerMeterX: 0, pixelsPerMeterY: 0 }],
    ['oFFs in pixels', { before: [chunk('oFFs', Buffer.concat([u32(-5, 7), Buffer.from([0])]))] }, { offsetX: -5, offsetY: 7 }],
    ['oFFs in micrometres', { before: [chunk('oFFs', Buffer.concat([u32(-5, 7), Buffer.from([1])]))] }, { offsetX: 0, offsetY: 0 }],
    ['tIME before the data', { before: [time] }, { time: { year: 2000, month: 1, day: 1, hour: 0, minute: 0, second: 0 } }],
    ['tIME after the data', { after: [time] }, { time: undefined }],
    ['gAMA 45455', { before: [chunk('gAMA', u32(45455))] }, { gamma: 0.45455 }],
    ['gAMA 24 (a product, not a quotient)', { before: [chunk('gAMA', u32(24))] }, { gamma: 24 * 0.00001 }],
    ['sRGB implies a gamma', { before: [chunk('sRGB', Buffer.from([0]))] }, { gamma: 0.45455 }],
    ['white bKGD, 16-bit rgb', { bitDepth: 16, before: [chunk('bKGD', Buffer.from([255, 255, 255, 255, 255, 255]))] }, { backgroundColor: { red: 65535, green: 65535, blue: 65535 } }],
    ['bKGD of a gray-scale-alpha image', { colorType: 4, before: [chunk('bKGD', Buffer.from([0, 9]))] }, { backgroundColor: { gray: 9 } }],
    ['bKGD of a palette image', { colorType: 3, before: [chunk('PLTE', Buffer.alloc(6)), chunk('bKGD', Buffer.from([1]))] }, { backgroundColor: { index: 1 } }],
    ['suggested palette of an rgb image', { before: [chunk('PLTE', Buffer.from([1, 2, 3]))] }, { palette: [{ red: 1, green: 2, blue: 3 }] }],
    ['bad CRC in an ancillary chunk is skipped', { before: [chunk('gAMA', u32(45455), { badCrc: true })] }, { gamma: undefined },
      ['libpng warning: gAMA: CRC error']],
  ];
  const files = cases.map(([, options]) => {
    const opts = { width: 2, height: 2, ...options };
    if (opts.colorType === 3) opts.rows = [Buffer.from([0, 1]), Buffer.from([1, 0])];
    return buildPng(opts).png;
  });
  // Decoded in a child, which captures libpng's warning on standard error.
  const results = callsInChild((m, file) => {
    const img = new m.__native_PngImage(file);
    const names = ['pixelsPerMeterX', 'pixelsPerMeterY', 'offsetX', 'offsetY', 'time', 'backgroundColor', 'palette', 'gamma'];
    return Object.fromEntries(names.map((key) => [key, img[key]]));
  }, files);
  results.forEach((result, i) => {
    const [name, , expected, stderr = []] = cases[i];
    assert.ok(result.value, `${name}: ${result.error}`);
    for (const [key, value] of Object.entries(expected)) assert.deepStrictEqual(result.value[key], value, `${name}: ${key}`);
    assert.deepStrictEqual(result.stderr, stderr, name);
  });
  const timed = new PngImage(buildPng({ before: [time] }).png);
  assert.notStrictEqual(timed.time, timed.time);
  assert.deepStrictEqual(Object.keys(timed.time), ['year', 'month', 'day', 'hour', 'minute', 'second']);
});

test('an image has the fifteen read-only accessors and a data property', () => {
  const img = new PngImage(read('basn2c08.png'));
  for (const key of PROPERTIES) assert.ok(key in img, key);
  assert.ok(Object.prototype.hasOwnProperty.call(img, 'data'));
  const width = img.width;
  img.width = 99;
  img.palette = [];
  assert.strictEqual(img.width, width);
  assert.strictEqual(img.palette, undefined);
  const child = Object.create(img);
  assert.strictEqual(child.width, 32);
  assert.strictEqual(child.colorType, 'rgb');
  const called = PngImage(read('basn2c08.png'));
  assert.ok(called instanceof PngImage);
  assert.ok(called.data.equals(img.data));
  assert.strictEqual(PngImage.name, '__native_PngImage');
});

test('images larger than a Buffer can hold are refused before any large allocation', () => {
  const tiny = (w, h, depth, type) => Buffer.concat([SIGNATURE, ihdr(w, h, depth, type), chunk('IDAT', zlib.deflateSync(Buffer.alloc(10)))]);
  const cases = [
    tiny(1000000, 1000000, 16, 6),
    tiny(20000, 20000, 8, 6),
    tiny(1000000, 1074, 8, 0), // 1,074,000,000 bytes: just over the limit
  ];
  // A big image within the limit whose data is missing fails as damaged.
  const [missing, ...tooLarge] = decodeInChild([tiny(10000, 10000, 8, 0), ...cases]);
  tooLarge.forEach((result, i) => {
    assert.ok(cases[i].length < 100);
    // Refused by the module before libpng has anything to say.
    assert.deepStrictEqual([result.outcome, result.stderr], ['TypeError: PNG image is too large to decode.', []]);
  });
  assert.deepStrictEqual([missing.outcome, missing.stderr], ['TypeError: Error decoding PNG buffer.', ['libpng error: Not enough image data']]);
});

test('huge declared text and other unread chunks do not make the decoder allocate', () => {
  const r = runChild(`
    const { SIGNATURE, chunk, ihdr } = require(${JSON.stringify(path.join(__dirname, 'helpers', 'png'))});
    const out = {};
    for (const type of ['tEXt', 'zTXt', 'iTXt', 'sPLT', 'sCAL', 'pCAL', 'eXIf', 'hIST', 'sBIT', 'sTER']) {
      const head = Buffer.alloc(8); head.writeUInt32BE(0x3fff0000); head.write(type, 4, 'latin1');
      const file = Buffer.concat([SIGNATURE, ihdr(1, 1, 8, 2), head, Buffer.from('k\\0')]);
      const before = process.memoryUsage().rss;
      let msg = 'decoded';
      try { new m.__native_PngImage(file); } catch (e) { msg = e.message; }
      out[type] = { msg, len: file.length };
    }
    out.maxRSS = peakRssKiB();
    console.log(JSON.stringify(out));
  `);
  assert.strictEqual(r.status, 0, r.stderr);
  const out = JSON.parse(r.stdout);
  for (const [type, v] of Object.entries(out)) {
    if (type === 'maxRSS') continue;
    assert.ok(v.len < 60, type);
    assert.strictEqual(v.msg, 'Error decoding PNG buffer.', type);
  }
  assert.ok(out.maxRSS < 200 * 1024, `peak resident memory ${out.maxRSS} KiB`);
});

test('collected images release their structures; a kept data Buffer stays valid', () => {
  const r = runChild(`
    const file = require('fs').readFileSync(${JSON.stringify(path.join(SUITE, 'basn6a16.png'))});
    const bad = Buffer.from(file); bad.writeUInt32BE(0, bad.length - 30);
    const kept = new m.__native_PngImage(file).data;
    const copy = Buffer.from(kept);
    const rss = () => process.memoryUsage().rss;
    const round = () => { for (let i = 0; i < 5000; i++) { new m.__native_PngImage(file); try { new m.__native_PngImage(bad.subarray(0, 200)); } catch {} } global.gc(); };
    round(); round();
    const start = rss();
    for (let k = 0; k < 5; k++) round();
    console.log(JSON.stringify({ growth: rss() - start, same: kept.equals(copy) }));
  `, { args: ['--expose-gc'], quiet: true });
  assert.strictEqual(r.status, 0, r.stderr);
  const out = JSON.parse(r.stdout);
  assert.ok(out.same);
  assert.ok(out.growth < 24 * 1024 * 1024, `resident memory grew by ${out.growth} bytes over 50,000 decodes`);
});

test('live images report the memory libpng holds for them, so that dropped ones are collected in time', (t) => {
  if (/asan/.test(process.env.LD_PRELOAD || '')) return t.skip('the sanitizer allocator keeps freed memory');
  const r = runChild(`
    const zlib = require('zlib');
    // A 250000 x 1 RGBA image: 1 MB of pixels, and libpng keeps two rows more.
    const head = Buffer.alloc(13); head.writeUInt32BE(250000, 0); head.writeUInt32BE(1, 4); head[8] = 8; head[9] = 6;
    const crc = (b) => { let c = ~0; for (const x of b) { c ^= x; for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1; } return ~c >>> 0; };
    const chunk = (t, d) => { const l = Buffer.alloc(4); l.writeUInt32BE(d.length); const td = Buffer.concat([Buffer.from(t), d]); const c = Buffer.alloc(4); c.writeUInt32BE(crc(td)); return Buffer.concat([l, td, c]); };
    const file = Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 13, 10, 26, 10]), chunk('IHDR', head),
      chunk('IDAT', zlib.deflateSync(Buffer.alloc(1 + 250000 * 4))), chunk('IEND', Buffer.alloc(0))]);
    let peak = 0;
    for (let round = 0; round < 30; round++) {
      let kept = [];
      for (let i = 0; i < 100; i++) kept.push(new m.__native_PngImage(file));
      peak = Math.max(peak, process.memoryUsage().rss);
      kept = null;
    }
    console.log(peak);
  `);
  assert.strictEqual(r.status, 0, r.stdout + r.stderr);
  // 100 live images hold about 300 MiB; unreported, the dropped rounds
  // linger until the collector runs for other reasons (about 540 MiB here).
  const peak = Number(r.stdout) / 2 ** 20;
  assert.ok(peak < 470, `peak resident memory ${peak.toFixed(0)} MiB over rounds of 100 live images`);
});

test('decoding in worker threads at once, and in the main thread after they exit', async () => {
  const { Worker } = require('worker_threads');
  const file = path.join(SUITE, 'basn3p08.png');
  const expected = new PngImage(fs.readFileSync(file)).data;
  const source = `
    const { parentPort, workerData } = require('worker_threads');
    const m = require(workerData.root).native;
    const buf = require('fs').readFileSync(workerData.file);
    let last;
    for (let i = 0; i < 200; i++) last = m.__native_PngImage(buf);
    parentPort.postMessage({ own: last instanceof m.__native_PngImage, data: last.data, width: last.width });
  `;
  const results = await Promise.all(Array.from({ length: 6 }, () => new Promise((resolve, reject) => {
    const w = new Worker(source, { eval: true, workerData: { root: ROOT, file } });
    w.once('message', resolve);
    w.once('error', reject);
  })));
  for (const r of results) {
    assert.ok(r.own);
    assert.strictEqual(r.width, 32);
    assert.ok(Buffer.from(r.data).equals(expected));
  }
  await new Promise((resolve) => setTimeout(resolve, 50));
  const after = PngImage(fs.readFileSync(file));
  assert.ok(after instanceof PngImage);
  assert.ok(after.data.equals(expected));
});
