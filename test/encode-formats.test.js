'use strict';
// The full encoder: every colour type and depth, interlace, palettes and
// transparency, filters and strategies, metadata, and the refusals.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const zlib = require('zlib');
const { spawnSync } = require('child_process');
const { PNG } = require('pngjs');
const pixmill = require('..');
const { parseChunks, referenceDecode, iccProfile, buildPng, chunk } = require('./helpers/png');

const SUITE = path.join(__dirname, 'fixtures', 'pngsuite');
const valid = fs.readdirSync(SUITE).filter((f) => f.endsWith('.png') && !f.startsWith('x'));
const read = (name) => fs.readFileSync(path.join(SUITE, name));
const pngcheck = spawnSync('pngcheck', ['-h']).error ? null : 'pngcheck';

// What an encode must keep: the header, the palette and transparency and
// every metadata property (the text in file order, wherever it stood).
const KEPT = ['width', 'height', 'bitDepth', 'colorType', 'interlaceType', 'palette', 'transparency', 'backgroundColor',
  'gamma', 'chromaticities', 'srgbIntent', 'iccProfile', 'significantBits', 'pixelsPerMeterX', 'pixelsPerMeterY',
  'offsetX', 'offsetY', 'time', 'exif', 'text'];
const kept = (img) => Object.fromEntries(KEPT.map((k) => [k, img[k]]));

// The chunks of a PNG read by hand: text of every kind and the ICC profile.
function chunksByHand(png) {
  const text = [];
  let icc;
  for (const c of parseChunks(png)) {
    const d = c.data;
    const nul = d.indexOf(0);
    if (c.type === 'tEXt') text.push([d.toString('latin1', 0, nul), d.toString('latin1', nul + 1)]);
    if (c.type === 'zTXt') text.push([d.toString('latin1', 0, nul), zlib.inflateSync(d.subarray(nul + 2)).toString('latin1')]);
    if (c.type === 'iTXt') {
      const lang = d.indexOf(0, nul + 3);
      const trans = d.indexOf(0, lang + 1);
      const body = d.subarray(trans + 1);
      text.push([d.toString('latin1', 0, nul), (d[nul + 1] ? zlib.inflateSync(body) : body).toString('utf8')]);
    }
    if (c.type === 'iCCP') icc = zlib.inflateSync(d.subarray(nul + 2));
  }
  return { text, icc };
}

test('every valid PngSuite file written back from its decode: same header, rows, palette, transparency and metadata', () => {
  for (const name of valid) {
    const file = read(name);
    const img = pixmill.decode(file);
    const png = pixmill.encode(img.data, img);
    const back = pixmill.decode(png);
    assert.deepStrictEqual(kept(back), kept(img), name);
    assert.ok(back.data.equals(img.data), `${name}: rows`);
    // Independent decoders: the reference one for the stored rows, pngjs for RGBA.
    assert.ok(referenceDecode(png).data.equals(img.data), `${name}: reference decoder`);
    assert.ok(Buffer.from(PNG.sync.read(png).data).equals(Buffer.from(PNG.sync.read(file).data)), `${name}: pngjs`);
    assert.deepStrictEqual(chunksByHand(png).text, img.text.map((t) => [t.keyword, t.text]), `${name}: text read by hand`);
  }
});

test('converted decode results are written as their data holds them, with the metadata that still applies', () => {
  for (const name of ['basn3p04.png', 'tbbn3p08.png', 'basn0g16.png', 'basi6a16.png', 'tbrn2c08.png', 'ctzn0g04.png']) {
    for (const format of ['rgba8', 'rgb8', 'rgba16', 'bgra-premultiplied']) {
      const img = pixmill.decode(read(name), { format });
      const png = pixmill.encode(img.data, img);
      const back = pixmill.decode(png, { format });
      assert.ok(back.data.equals(img.data), `${name} ${format}`);
      assert.deepStrictEqual([back.source.colorType, back.source.bitDepth], [img.colorType, img.bitDepth], `${name} ${format}`);
      assert.deepStrictEqual(back.text, img.text);
      assert.strictEqual(back.gamma, img.gamma);
      // tRNS belongs to the file's own layout: kept only where data has it.
      const same = img.source.colorType === img.colorType && img.source.bitDepth === img.bitDepth;
      assert.deepStrictEqual(back.transparency, same ? img.transparency : undefined, `${name} ${format}`);
    }
  }
});

test('a format given by name takes tRNS, bKGD and sBIT as its colour type does: written, or refused naming the option', async () => {
  const { Writable } = require('stream');
  const { pipeline } = require('stream/promises');
  // The chunks' bytes read by hand: [tRNS, bKGD, sBIT] as arrays (undefined when absent).
  const written = (png) => ['tRNS', 'bKGD', 'sBIT'].map((t) => { const c = parseChunks(png).find((k) => k.type === t); return c && Array.from(c.data); });
  const rgb = { transparency: { red: 1, green: 2, blue: 3 }, backgroundColor: { red: 4, green: 5, blue: 6 }, significantBits: { red: 5, green: 6, blue: 5 } };
  const cases = [
    // format, bytes a pixel, options, chunk bytes, or the refusal
    ['rgb8', 3, rgb, [[0, 1, 0, 2, 0, 3], [0, 4, 0, 5, 0, 6], [5, 6, 5]]],
    ['rgba8', 4, { backgroundColor: rgb.backgroundColor, significantBits: { ...rgb.significantBits, alpha: 1 } }, [undefined, [0, 4, 0, 5, 0, 6], [5, 6, 5, 1]]],
    ['bgra-premultiplied', 4, { backgroundColor: rgb.backgroundColor, significantBits: { ...rgb.significantBits, alpha: 8 } }, [undefined, [0, 4, 0, 5, 0, 6], [5, 6, 5, 8]]],
    ['rgba16', 8, { backgroundColor: { red: 40000, green: 5, blue: 6 }, significantBits: { red: 12, green: 16, blue: 10, alpha: 16 } }, [undefined, [156, 64, 0, 5, 0, 6], [12, 16, 10, 16]]],
    ['rgba8', 4, { transparency: rgb.transparency }, /options\.transparency is for gray-scale, rgb and palette images/],
    ['rgba8', 4, { significantBits: rgb.significantBits }, /options\.significantBits\.alpha must be an integer/],
    ['rgb8', 3, { significantBits: { ...rgb.significantBits, alpha: 8 } }, /options\.significantBits\.alpha is not for an rgb image/],
    ['rgb8', 3, { transparency: { gray: 3 } }, /options\.transparency\.gray is not for an rgb image, which takes \{ red, green, blue \}/],
    ['rgba16', 8, { backgroundColor: { red: 70000, green: 0, blue: 0 } }, /options\.backgroundColor\.red must be from 0 to 65535/],
  ];
  for (const [format, bytes, extra, expected] of cases) {
    const options = { width: 3, height: 2, format, ...extra };
    const pixels = Buffer.alloc(6 * bytes, 200);
    const what = `${format} ${JSON.stringify(extra)}`;
    if (expected instanceof RegExp) {
      assert.throws(() => pixmill.encode(pixels, options), (e) => e instanceof Error && expected.test(e.message), what);
      assert.throws(() => pixmill.createEncoder(options), (e) => e instanceof Error && expected.test(e.message), what);
      continue;
    }
    const png = pixmill.encode(pixels, options);
    assert.deepStrictEqual(written(png), expected, what);
    assert.deepStrictEqual(written(await pixmill.encodeAsync(pixels, { ...options, threads: 2 })), expected, what);
    const out = [];
    await pipeline(async function* rows() { yield pixels; }, pixmill.createEncoder(options), new Writable({ write(c, e, cb) { out.push(c); cb(); } }));
    assert.deepStrictEqual(written(Buffer.concat(out)), expected, `${what}, streamed`);
  }
  // As with colorType 'rgb': the same bytes.
  const pixels = Buffer.alloc(18, 9);
  assert.ok(pixmill.encode(pixels, { width: 3, height: 2, format: 'rgb8', ...rgb }).equals(pixmill.encode(pixels, { width: 3, height: 2, colorType: 'rgb', ...rgb })));
});

test('each colour type and depth from raw rows, interlaced or not, against the reference decoder and pngjs', () => {
  const types = { 'gray-scale': [1, 2, 4, 8, 16], rgb: [8, 16], palette: [1, 2, 4, 8], 'gray-scale-alpha': [8, 16], rgba: [8, 16] };
  const channels = { 'gray-scale': 1, rgb: 3, palette: 1, 'gray-scale-alpha': 2, rgba: 4 };
  for (const [colorType, depths] of Object.entries(types)) {
    for (const bitDepth of depths) {
      for (const interlaceType of ['none', 'adam7']) {
        const width = 13, height = 7;
        const rowBytes = Math.ceil((width * channels[colorType] * bitDepth) / 8);
        const data = Buffer.alloc(rowBytes * height);
        const entries = Math.min(2 ** bitDepth, 16);
        for (let y = 0; y < height; y++) {
          for (let x = 0; x < width * channels[colorType]; x++) {
            const v = (x * 7 + y * 3) % (colorType === 'palette' ? entries : 2 ** bitDepth);
            if (bitDepth === 16) data.writeUInt16BE((v * 997) & 0xffff, y * rowBytes + 2 * x);
            else if (bitDepth === 8) data[y * rowBytes + x] = v;
            else data[y * rowBytes + ((x * bitDepth) >> 3)] |= v << (8 - bitDepth - ((x * bitDepth) & 7));
          }
        }
        const palette = colorType === 'palette' ? Array.from({ length: entries }, (_, i) => ({ red: i * 16, green: 255 - i, blue: i, alpha: i < 3 ? i * 100 : 255 })) : undefined;
        const png = pixmill.encode(data, { width, height, colorType, bitDepth, interlaceType, palette });
        const name = `${colorType} ${bitDepth} ${interlaceType}`;
        const back = pixmill.decode(png);
        assert.deepStrictEqual([back.colorType, back.bitDepth, back.interlaceType], [colorType, bitDepth, interlaceType], name);
        assert.ok(back.data.equals(data), name);
        assert.ok(referenceDecode(png).data.equals(data), `${name}: reference decoder`);
        const rgba = Buffer.from(PNG.sync.read(png).data);
        assert.ok(rgba.equals(pixmill.decode(png, { format: 'rgba8' }).data), `${name}: pngjs`);
        if (palette) assert.deepStrictEqual(back.transparency, { alphas: [0, 100, 200].slice(0, entries) });
        if (pngcheck) assert.strictEqual(spawnSync(pngcheck, ['-q', '-'], { input: png }).status, 0, `${name}: pngcheck`);
      }
    }
  }
});

test('every filter and strategy writes the same pixels; none at level 0 stores them', () => {
  const width = 64, height = 32;
  const data = Buffer.alloc(width * height * 3);
  for (let i = 0; i < data.length; i++) data[i] = (i * 31 + (i >> 7)) & 0xff;
  const sizes = {};
  for (const filters of ['none', 'sub', 'up', 'average', 'paeth', 'adaptive', ['sub', 'paeth']]) {
    for (const strategy of ['default', 'filtered', 'huffman', 'rle', 'fixed']) {
      const png = pixmill.encode(data, { width, height, colorType: 'rgb', filters, strategy, level: 9 });
      assert.ok(referenceDecode(png).data.equals(data), `${filters} ${strategy}`);
      sizes[`${filters} ${strategy}`] = png.length;
    }
  }
  // One filter named means every row uses it.
  const raw = zlib.inflateSync(Buffer.concat(parseChunks(pixmill.encode(data, { width, height, colorType: 'rgb', filters: 'paeth' })).filter((c) => c.type === 'IDAT').map((c) => c.data)));
  for (let y = 0; y < height; y++) assert.strictEqual(raw[y * (width * 3 + 1)], 4);
  assert.ok(pixmill.encode(data, { width, height, colorType: 'rgb', filters: 'none', level: 0 }).length > data.length);
  assert.ok(Object.values(sizes).length === 35);
});

test('metadata read back by hand, by fast-png and by pngcheck', async () => {
  const { decode: fastPng } = await import('fast-png');
  const data = Buffer.alloc(4 * 4 * 2 * 2, 0x40);
  const json = JSON.stringify({ shapes: [{ id: 1, label: 'Grüße ☃' }] });
  const png = pixmill.encode(data, {
    width: 4, height: 4, colorType: 'gray-scale-alpha', bitDepth: 16, dpi: 300, srgbIntent: 'perceptual', gamma: 0.45455,
    time: { year: 2026, month: 12, day: 22, hour: 9, minute: 5, second: 0 }, offsetX: -3, offsetY: 7,
    backgroundColor: { gray: 1000 }, significantBits: { gray: 12, alpha: 16 },
    chromaticities: { whiteX: 0.3127, whiteY: 0.329, redX: 0.64, redY: 0.33, greenX: 0.3, greenY: 0.6, blueX: 0.15, blueY: 0.06 },
    exif: Buffer.from('MM\0*\0\0\0\x08\0\0', 'latin1'),
    text: [
      { keyword: 'Title', text: 'A caf\u00e9' },
      { keyword: 'Comment', text: 'x'.repeat(5000) },
      { keyword: 'mxfile', text: json },
      { keyword: 'Source', text: 'https://example.org/a.png', language: 'en', translatedKeyword: 'Quelle', compressed: true },
    ],
  });
  const img = pixmill.decode(png);
  assert.deepStrictEqual(img.text.map((t) => [t.keyword, t.text, t.compressed, t.language]), [
    ['Title', 'A caf\u00e9', false, undefined], ['Comment', 'x'.repeat(5000), true, undefined],
    ['mxfile', json, false, ''], ['Source', 'https://example.org/a.png', true, 'en'],
  ]);
  assert.deepStrictEqual([img.pixelsPerMeterX, img.pixelsPerMeterY, img.offsetX, img.offsetY], [11811, 11811, -3, 7]);
  assert.deepStrictEqual([img.srgbIntent, img.gamma, img.backgroundColor, img.significantBits], ['perceptual', 0.45455, { gray: 1000 }, { gray: 12, alpha: 16 }]);
  assert.deepStrictEqual(img.time, { year: 2026, month: 12, day: 22, hour: 9, minute: 5, second: 0 });
  assert.strictEqual(img.chromaticities.redX, 0.64);
  assert.strictEqual(img.exif.toString('latin1', 0, 4), 'MM\0*');
  // By hand, and by fast-png (which reads tEXt).
  assert.deepStrictEqual(chunksByHand(png).text, img.text.map((t) => [t.keyword, t.text]));
  assert.strictEqual(fastPng(png).text.Title, 'A caf\u00e9');
  // The kinds of chunk: tEXt for Latin-1, zTXt above the size, iTXt for the rest.
  assert.deepStrictEqual(parseChunks(png).map((c) => c.type).filter((t) => /^(tEXt|zTXt|iTXt)$/.test(t)), ['tEXt', 'zTXt', 'iTXt', 'iTXt']);
  if (pngcheck) {
    const r = spawnSync(pngcheck, ['-t', '-'], { input: png, encoding: 'utf8' });
    assert.strictEqual(r.status, 0, r.stdout);
    assert.match(r.stdout, /Title:\s*A caf/);
  }
  // An ICC profile, compressed into iCCP and read back.
  const profile = iccProfile();
  const rgb = pixmill.encode(Buffer.alloc(12), { width: 2, height: 2, colorType: 'rgb', iccProfile: { name: 'Display P3', data: profile } });
  assert.deepStrictEqual(pixmill.decode(rgb).iccProfile, { name: 'Display P3', data: profile });
  assert.ok(chunksByHand(rgb).icc.equals(profile));
});

test('refusals name the option and write nothing', () => {
  const px = Buffer.alloc(64);
  const base = { width: 4, height: 4 };
  const cases = [
    [{ colorType: 'rgb', bitDepth: 4 }, RangeError, /options\.bitDepth must be one of 8, 16 for rgb, not 4/],
    [{ colorType: 'palette', bitDepth: 16 }, RangeError, /options\.bitDepth must be one of 1, 2, 4, 8/],
    [{ colorType: 'cmyk' }, RangeError, /options\.colorType must be one of/],
    [{ colorType: 'palette', bitDepth: 8 }, TypeError, /options\.palette must be given/],
    [{ colorType: 'palette', bitDepth: 1, palette: [{ red: 0, green: 0, blue: 0 }, { red: 1, green: 1, blue: 1 }, { red: 2, green: 2, blue: 2 }] }, RangeError, /takes at most 2/],
    [{ colorType: 'palette', bitDepth: 8, palette: [{ red: 0, green: 0, blue: 0 }] }, RangeError, /palette index 1 at \(3, 2\)/, (() => { const b = Buffer.alloc(16); b[11] = 1; return b; })()],
    [{ palette: Array(257).fill({ red: 0, green: 0, blue: 0 }), colorType: 'rgb' }, RangeError, /options\.palette must be an array of 1 to 256/],
    [{ colorType: 'rgba', transparency: { red: 1, green: 2, blue: 3 } }, RangeError, /options\.transparency is for/],
    [{ colorType: 'gray-scale', transparency: { gray: 300 } }, RangeError, /options\.transparency\.gray must be from 0 to 255/],
    // Properties a colour type has no use for are refused, not let go.
    [{ colorType: 'palette', bitDepth: 8, palette: [{ red: 0, green: 0, blue: 0 }], transparency: { gray: 0 } }, RangeError, /options\.transparency\.gray is not for a palette image, which takes \{ alphas \}/],
    [{ colorType: 'palette', bitDepth: 8, palette: [{ red: 0, green: 0, blue: 0 }], transparency: {} }, TypeError, /options\.transparency\.alphas must be given for a palette image/],
    [{ colorType: 'palette', bitDepth: 8, palette: [{ red: 0, green: 0, blue: 0 }], backgroundColor: { red: 0, green: 0, blue: 0 } }, RangeError, /options\.backgroundColor\.red is not for a palette image, which takes \{ index \}/],
    [{ colorType: 'gray-scale', transparency: { red: 1, green: 2, blue: 3 } }, RangeError, /options\.transparency\.red is not for a gray-scale image, which takes \{ gray \}/],
    [{ colorType: 'gray-scale-alpha', significantBits: { gray: 8, red: 8 } }, RangeError, /options\.significantBits\.red is not for a gray-scale-alpha image, which takes \{ gray, alpha \}/],
    [{ colorType: 'rgb', srgbIntent: 'perceptual', iccProfile: { name: 'P3', data: iccProfile() } }, RangeError, /options\.srgbIntent and options\.iccProfile both give the colour space/],
    [{ colorType: 'rgb', palette: [{ red: 1, green: 2, blue: 3, alpha: 128 }] }, RangeError, /options\.palette\[0\]\.alpha is for a palette image; the suggested palette of an rgb image has no alphas/],
    [{ colorType: 'rgb', text: [{ keyword: ' lead', text: '' }] }, RangeError, /options\.text\[0\]\.keyword must be 1 to 79/],
    [{ colorType: 'rgb', text: [{ keyword: 'a  b', text: '' }] }, RangeError, /keyword/],
    [{ colorType: 'rgb', text: [{ keyword: 'x'.repeat(80), text: '' }] }, RangeError, /keyword/],
    [{ colorType: 'rgb', text: [{ keyword: 'Snow\u2603', text: '' }] }, RangeError, /keyword/],
    [{ colorType: 'rgb', text: [{ keyword: 'k', text: 'a\0b' }] }, RangeError, /NUL/],
    [{ colorType: 'rgb', filters: 'best' }, RangeError, /options\.filters must be one of 'none', 'sub'/],
    [{ colorType: 'rgb', strategy: 'zstd' }, RangeError, /options\.strategy/],
    [{ colorType: 'rgb', interlaceType: 'line' }, RangeError, /options\.interlaceType/],
    [{ colorType: 'rgb', iccProfile: { name: 'x', data: 'nope' } }, TypeError, /options\.iccProfile\.data must be a Buffer/],
    [{ colorType: 'rgb', srgbIntent: 'vivid' }, RangeError, /options\.srgbIntent/],
    [{ colorType: 'rgb', dpi: -1 }, RangeError, /options\.dpi/],
    [{ colorType: 'rgb', time: { year: 2026, month: 13, day: 1, hour: 0, minute: 0, second: 0 } }, RangeError, /options\.time\.month/],
    [{ colorType: 'rgb', bitDepth: 16 }, RangeError, /pixels holds 64 bytes; 4 x 4 at 24 bytes a row needs 96/],
    [{ format: 'rgba16' }, RangeError, /needs 128/],
    [{ format: 'cmyk8' }, RangeError, /options\.format must be one of 'raw', 'rgba8'/],
  ];
  for (const [options, kind, message, pixels = px] of cases) {
    assert.throws(() => pixmill.encode(pixels, { ...base, ...options }), (e) => e instanceof kind && message.test(e.message), JSON.stringify(options));
  }
  // A decode result may carry both an sRGB intent and a profile (here a file
  // with iCCP before sRGB): the profile is written, as libpng writes it.
  const both = buildPng({ colorType: 2, before: [chunk('iCCP', Buffer.concat([Buffer.from('P3\0\0', 'latin1'), zlib.deflateSync(iccProfile())])), chunk('sRGB', Buffer.from([0]))] }).png;
  const img = pixmill.decode(both);
  assert.deepStrictEqual([img.srgbIntent, img.iccProfile.name], ['perceptual', 'P3']);
  assert.ok(parseChunks(pixmill.encode(img.data, img)).some((c) => c.type === 'iCCP'));
  // An ICC profile libpng refuses is an error, not a file without it.
  assert.throws(() => pixmill.encode(px, { ...base, colorType: 'gray-scale', iccProfile: { name: 'bad', data: Buffer.alloc(200) } }),
    { name: 'TypeError', message: 'The ICC profile is not one libpng accepts.' });
});

test('encodeAsync takes the same options and gives the same bytes', async () => {
  const img = pixmill.decode(read('ctzn0g04.png'));
  const sync = pixmill.encode(img.data, { ...img, interlaceType: 'adam7' });
  const async = await pixmill.encodeAsync(img.data, { ...img, interlaceType: 'adam7' });
  assert.ok(async.equals(sync));
  await assert.rejects(pixmill.encodeAsync(img.data, { ...img, colorType: 'rgb' }), RangeError);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pixmill-enc-'));
  await pixmill.writePngFile(path.join(dir, 'a.png'), img.data, img);
  assert.ok(fs.readFileSync(path.join(dir, 'a.png')).equals(sync.length ? pixmill.encode(img.data, img) : sync));
  fs.rmSync(dir, { recursive: true });
});

test("deflater 'libdeflate': the same filtered rows in one libdeflate stream", async () => {
  const inflated = (png) => zlib.inflateSync(Buffer.concat(parseChunks(png).filter((c) => c.type === 'IDAT').map((c) => c.data)));
  for (const [colorType, bitDepth, channels] of [['rgba', 8, 4], ['rgb', 16, 6], ['gray-scale', 4, 0.5], ['gray-scale-alpha', 8, 2]]) {
    const width = 300, height = 200;
    const rowBytes = Math.ceil(width * channels);
    const data = Buffer.alloc(rowBytes * height);
    for (let i = 0; i < data.length; i++) data[i] = (i * 13 + (i >> 8)) & 0xff;
    if (bitDepth === 4) for (let y = 0; y < height; y++) data[(y + 1) * rowBytes - 1] &= 0xff << (8 - (width * 4) % 8 || 8);
    for (const level of [1, 6, 9]) {
      const options = { width, height, colorType, bitDepth, level };
      const png = pixmill.encode(data, { ...options, deflater: 'libdeflate' });
      assert.ok(referenceDecode(png).data.equals(data), `${colorType} ${bitDepth} level ${level}`);
      assert.ok(inflated(png).equals(inflated(pixmill.encode(data, { ...options, deflater: 'zlib' }))), `${colorType} ${bitDepth}: libpng's filtered rows`);
      if (pngcheck) assert.strictEqual(spawnSync(pngcheck, ['-q', '-'], { input: png }).status, 0);
    }
  }
  const px = Buffer.alloc(12);
  const async = await pixmill.encodeAsync(px, { width: 2, height: 2, colorType: 'rgb', deflater: 'libdeflate', threads: 4 });
  assert.ok(async.equals(pixmill.encode(px, { width: 2, height: 2, colorType: 'rgb', deflater: 'libdeflate' })));
  assert.throws(() => pixmill.encode(px, { width: 2, height: 2, colorType: 'rgb', deflater: 'libdeflate', strategy: 'rle' }), RangeError);
  assert.throws(() => pixmill.encode(px, { width: 2, height: 2, colorType: 'rgb', deflater: 'brotli' }), /options\.deflater must be one of 'zlib', 'libdeflate'/);
});

test('an ICC profile that libpng only warns about when reading is written back as read; a broken one is refused', () => {
  // Photoshop's old sRGB profile, which libpng knows to be incorrect.
  const file = fs.readFileSync(path.join(__dirname, 'fixtures', 'icc', 'known-incorrect-srgb.png'));
  const img = pixmill.decode(file);
  assert.deepStrictEqual(img.warnings, ['iCCP: known incorrect sRGB profile']);
  const png = pixmill.encode(img.data, img);
  assert.ok(chunksByHand(png).icc.equals(img.iccProfile.data));
  const back = pixmill.decode(png);
  assert.deepStrictEqual(back.iccProfile, img.iccProfile);
  assert.ok(back.data.equals(img.data));
  assert.ok(Buffer.from(PNG.sync.read(png).data).equals(Buffer.from(PNG.sync.read(file).data)));
  // Given alone, the profile is the only colour chunk written.
  const alone = pixmill.encode(Buffer.alloc(12), { width: 2, height: 2, colorType: 'rgb', iccProfile: img.iccProfile });
  assert.deepStrictEqual(parseChunks(alone).map((c) => c.type), ['IHDR', 'iCCP', 'IDAT', 'IEND']);
  // A profile whose length field disagrees with its data, or whose header is cut off, is refused.
  const longer = Buffer.from(img.iccProfile.data);
  longer.writeUInt32BE(longer.length + 4, 0);
  const shorter = Buffer.from(img.iccProfile.data);
  shorter.writeUInt32BE(shorter.length - 4, 0);
  for (const data of [longer, shorter, img.iccProfile.data.subarray(0, 100)]) {
    assert.throws(() => pixmill.encode(Buffer.alloc(12), { width: 2, height: 2, colorType: 'rgb', iccProfile: { name: 'sRGB', data } }),
      { name: 'TypeError', message: 'The ICC profile is not one libpng accepts.' });
  }
});

const pattern = (n, seed) => Buffer.from(Array.from({ length: n }, (_, i) => (i * 31 + seed * 7 + (i >> 3)) & 0xff));

// Each call of the public encode: refusals must be the same from all three.
const calls = {
  encode: (px, o) => pixmill.encode(px, o),
  encodeAsync: (px, o) => pixmill.encodeAsync(px, o),
  threads: (px, o) => pixmill.encodeAsync(px, { ...o, threads: 2 }),
};
async function refusedEverywhere(px, options, kind, message, name) {
  for (const [how, call] of Object.entries(calls)) {
    let error;
    try {
      await call(px, options);
    } catch (e) {
      error = e;
    }
    assert.ok(error instanceof kind && message.test(error.message), `${name} (${how}): ${error ? `${error.name}: ${error.message}` : 'written'}`);
  }
}

test('one reading of format, colorType, bitDepth, alpha and inputFormat; contradictions name both options', async () => {
  const width = 3, height = 2;
  const bgra = Buffer.from([10, 20, 30, 40, 0, 0, 0, 0, 50, 60, 70, 255, 1, 2, 3, 4, 100, 100, 100, 200, 9, 8, 7, 128]);
  const straight = pixmill.decode(pixmill.encode(bgra, { width, height, inputFormat: 'bgra-premultiplied' })).data;
  assert.deepStrictEqual([...straight.subarray(0, 4)], [191, 128, 64, 40], 'unpremultiplied and in R, G, B, A order');
  // Premultiplied input is written as straight RGBA whatever else says so.
  const premultiplied = [
    ['colorType rgba', { colorType: 'rgba' }],
    ["format 'bgra-premultiplied'", { format: 'bgra-premultiplied' }],
    ['alpha true, bitDepth 8', { alpha: true, bitDepth: 8 }],
    ['with metadata', { text: [{ keyword: 'k', text: 'v' }] }],
  ];
  for (const [name, options] of premultiplied) {
    for (const [how, call] of Object.entries(calls)) {
      const png = await call(bgra, { width, height, inputFormat: 'bgra-premultiplied', ...options });
      assert.ok(pixmill.decode(png).data.equals(straight), `${name} (${how})`);
    }
  }
  const refused = [
    [{ inputFormat: 'bgra-premultiplied', format: 'rgba8' }, RangeError, /options\.inputFormat 'bgra-premultiplied' contradicts options\.format 'rgba8'/],
    [{ inputFormat: 'rgba', format: 'bgra-premultiplied' }, RangeError, /options\.inputFormat 'rgba' contradicts options\.format 'bgra-premultiplied'/],
    [{ inputFormat: 'bgra-premultiplied', colorType: 'rgb' }, RangeError, /options\.inputFormat 'bgra-premultiplied' contradicts options\.colorType 'rgb'/],
    [{ inputFormat: 'bgra-premultiplied', bitDepth: 16 }, RangeError, /options\.inputFormat 'bgra-premultiplied' contradicts options\.bitDepth 16/],
    [{ inputFormat: 'bgra-premultiplied', colorType: 'rgba', alpha: false }, RangeError, /options\.inputFormat 'bgra-premultiplied' needs options\.alpha true/],
    [{ inputFormat: 'argb', colorType: 'rgba' }, RangeError, /options\.inputFormat must be 'rgba' or 'bgra-premultiplied', not argb/],
    [{ inputFormat: 'argb', threads: 2 }, RangeError, /options\.inputFormat must be/],
    [{ alpha: true, colorType: 'rgb' }, RangeError, /options\.alpha true contradicts options\.colorType 'rgb'/],
    [{ alpha: false, format: 'rgba8' }, RangeError, /options\.alpha false contradicts options\.format 'rgba8'/],
    [{ alpha: 'yes', colorType: 'rgba' }, TypeError, /options\.alpha must be a boolean/],
    [{ bitDepth: 4 }, RangeError, /options\.bitDepth 4 needs options\.colorType 'gray-scale' or 'palette'/],
  ];
  for (const [options, kind, message] of refused) {
    const { threads, ...rest } = options;
    const name = JSON.stringify(options);
    if (threads) await assert.rejects(pixmill.encodeAsync(bgra, { width, height, ...options }), (e) => e instanceof kind && message.test(e.message), name);
    else await refusedEverywhere(bgra, { width, height, ...rest }, kind, message, name);
  }
  // Without colorType, bitDepth 16 reads RGBA or RGB from the buffer's length.
  for (const [channels, colorType] of [[4, 'rgba'], [3, 'rgb']]) {
    const px = pattern(width * height * channels * 2, channels);
    const back = pixmill.decode(pixmill.encode(px, { width, height, bitDepth: 16 }));
    assert.deepStrictEqual([back.colorType, back.bitDepth], [colorType, 16]);
    assert.ok(back.data.equals(px));
  }
});

test('pixels must hold exactly the bytes the layout needs; the message names both lengths', async () => {
  const cases = [
    [Buffer.alloc(80), { width: 4, height: 4 }, 'pixels holds 80 bytes; 4 x 4 RGBA needs 64 (RGB: 48)'],
    [Buffer.alloc(50), { width: 4, height: 4, alpha: false }, 'pixels holds 50 bytes; 4 x 4 RGB needs 48'],
    [Buffer.alloc(63), { width: 4, height: 4, alpha: true }, 'pixels holds 63 bytes; 4 x 4 RGBA needs 64'],
    [Buffer.alloc(65), { width: 4, height: 4, inputFormat: 'bgra-premultiplied' }, 'pixels holds 65 bytes; 4 x 4 RGBA needs 64'],
    [Buffer.alloc(33), { width: 4, height: 4, colorType: 'gray-scale', bitDepth: 16 }, 'pixels holds 33 bytes; 4 x 4 at 8 bytes a row needs 32'],
    [Buffer.alloc(5), { width: 4, height: 4, colorType: 'gray-scale', bitDepth: 1 }, 'pixels holds 5 bytes; 4 x 4 at 1 bytes a row needs 4'],
    [Buffer.alloc(17), { width: 4, height: 4, colorType: 'palette', palette: [{ red: 0, green: 0, blue: 0 }] }, 'pixels holds 17 bytes; 4 x 4 at 4 bytes a row needs 16'],
    [Buffer.alloc(129), { width: 4, height: 4, format: 'rgba16' }, 'pixels holds 129 bytes; 4 x 4 at 32 bytes a row needs 128'],
    [new Uint16Array(32), { width: 4, height: 4 }, 'pixels holds 64 bytes; 4 x 4 RGBA needs 64'],
    [new Uint16Array(48), { width: 4, height: 4, colorType: 'rgb' }, 'pixels holds 96 bytes; 4 x 4 RGB needs 48; a Uint16Array is read as bytes unless options.bitDepth is 16'],
  ];
  for (const [px, options, message] of cases) {
    if (px.byteLength === 64 && !options.colorType) {
      assert.ok(pixmill.encode(px, options).length > 0, 'a Uint16Array of 64 bytes is 4 x 4 RGBA');
      continue;
    }
    await refusedEverywhere(px, options, RangeError, new RegExp(`^${message.replace(/[()]/g, '\\$&')}$`), message);
  }
  // A decoded image's data is exactly its layout, in every format.
  for (const format of ['raw', 'rgba8', 'rgb8', 'rgba16', 'bgra-premultiplied']) {
    const img = pixmill.decode(read('basn3p02.png'), { format });
    assert.ok(pixmill.decode(pixmill.encode(img.data, img), { format }).data.equals(img.data), format);
  }
});

test('option names no encode knows are refused with the closest known name; a decoded image is all known names', async () => {
  const px = Buffer.alloc(64);
  const cases = [
    [{ compressionLevel: 9 }, 'options.compressionLevel is not an option of encode; did you mean options.level?'],
    [{ colourType: 'rgba' }, 'options.colourType is not an option of encode; did you mean options.colorType?'],
    [{ bitdepth: 8 }, 'options.bitdepth is not an option of encode; did you mean options.bitDepth?'],
    [{ interlace: 'adam7' }, 'options.interlace is not an option of encode; did you mean options.interlaceType?'],
    [{ quality: 90 }, 'options.quality is not an option of encode'],
    [{ threads: 4 }, 'options.threads is not an option of encode (encodeAsync and writePngFile take it)'],
    [{ signal: new AbortController().signal }, 'options.signal is not an option of encode (encodeAsync and writePngFile take it)'],
  ];
  for (const [options, message] of cases) {
    assert.throws(() => pixmill.encode(px, { width: 4, height: 4, ...options }), (e) => e instanceof TypeError && e.message === message, message);
  }
  await assert.rejects(pixmill.encodeAsync(px, { width: 4, height: 4, compressionLevel: 9 }),
    { name: 'TypeError', message: 'options.compressionLevel is not an option of encodeAsync; did you mean options.level?' });
  await assert.rejects(pixmill.writePngFile(path.join(os.tmpdir(), 'pixmill-never.png'), px, { width: 4, height: 4, thread: 2 }),
    { name: 'TypeError', message: 'options.thread is not an option of writePngFile; did you mean options.threads?' });
  assert.ok(!fs.existsSync(path.join(os.tmpdir(), 'pixmill-never.png')));
  // Every property of a decode result (and of a damaged file's) is an option name.
  const file = read('ctzn0g04.png');
  for (const img of [pixmill.decode(file), pixmill.decode(file, { format: 'rgba8', decoder: 'libpng' }), pixmill.decode(file.subarray(0, file.length - 12))]) {
    assert.ok(pixmill.encode(img.data, img).length > 0);
    assert.ok((await pixmill.encodeAsync(img.data, { ...img, threads: 2 })).length > 0);
  }
  assert.ok(pixmill.decode(file.subarray(0, file.length - 12)).tailError !== undefined, 'the damaged decode has tailError');
});

test('16-bit samples: a Uint16Array is read in host order, bytes as PNG stores them (most significant first)', async () => {
  const width = 3, height = 2;
  const samples = Array.from({ length: width * height * 4 }, (_, i) => (i * 4099 + 0x1234) & 0xffff);
  const bigEndian = Buffer.alloc(samples.length * 2);
  samples.forEach((v, i) => bigEndian.writeUInt16BE(v, 2 * i));
  const words = Uint16Array.from(samples);
  for (const [colorType, channels] of [['rgba', 4], ['rgb', 3], ['gray-scale', 1], ['gray-scale-alpha', 2]]) {
    const n = width * height * channels;
    const options = { width, height, colorType, bitDepth: 16 };
    const expected = bigEndian.subarray(0, 2 * n);
    const asWords = words.subarray(0, n);
    const asBytes = new Uint8Array(expected.buffer.slice(expected.byteOffset, expected.byteOffset + expected.length));
    for (const [how, png] of [
      ['encode', pixmill.encode(asWords, options)],
      ['threads', await pixmill.encodeAsync(asWords, { ...options, threads: 2 })],
      ['libdeflate', pixmill.encode(asWords, { ...options, deflater: 'libdeflate' })],
      ['adam7', pixmill.encode(asWords, { ...options, interlaceType: 'adam7' })],
    ]) {
      assert.ok(referenceDecode(png).data.equals(expected), `${colorType} ${how}: Uint16Array`);
    }
    assert.ok(referenceDecode(pixmill.encode(asBytes, options)).data.equals(expected), `${colorType}: Uint8Array`);
    assert.ok(referenceDecode(pixmill.encode(expected, options)).data.equals(expected), `${colorType}: Buffer`);
  }
  // Without colorType too (RGBA from the length).
  assert.ok(referenceDecode(pixmill.encode(words, { width, height, bitDepth: 16 })).data.equals(bigEndian));
});

test('pixel density: one axis given takes the other as equal; dpi with pixels per metre is refused naming both', async () => {
  const px = Buffer.alloc(64);
  const density = (o) => { const img = pixmill.decode(pixmill.encode(px, { width: 4, height: 4, ...o })); return [img.pixelsPerMeterX, img.pixelsPerMeterY]; };
  assert.deepStrictEqual(density({ pixelsPerMeterX: 3780 }), [3780, 3780]);
  assert.deepStrictEqual(density({ pixelsPerMeterY: 3780 }), [3780, 3780]);
  assert.deepStrictEqual(density({ pixelsPerMeterX: 3780, pixelsPerMeterY: 0 }), [3780, 3780]);
  assert.deepStrictEqual(density({ pixelsPerMeterX: 1000, pixelsPerMeterY: 2000 }), [1000, 2000]);
  assert.deepStrictEqual(density({ dpi: 96, pixelsPerMeterX: 0, pixelsPerMeterY: 0 }), [3780, 3780]);
  assert.deepStrictEqual(density({ pixelsPerMeterX: 0, pixelsPerMeterY: 0, colorType: 'rgba' }), [0, 0]);
  for (const [options, message] of [
    [{ dpi: 96, pixelsPerMeterX: 3780 }, /^options\.dpi and options\.pixelsPerMeterX both give the pixel density; give one of them$/],
    [{ dpi: 96, pixelsPerMeterY: 3780 }, /^options\.dpi and options\.pixelsPerMeterY both give the pixel density/],
    [{ pixelsPerMeterX: -5 }, /options\.pixelsPerMeterX must be from 0/],
  ]) {
    await refusedEverywhere(px, { width: 4, height: 4, ...options }, RangeError, message, JSON.stringify(options));
  }
});

test('metadata is written as given or refused before anything is written, naming the option', async () => {
  const rgba = Buffer.alloc(64);
  const gray = Buffer.alloc(16);
  const srgb = { whiteX: 0.3127, whiteY: 0.329, redX: 0.64, redY: 0.33, greenX: 0.3, greenY: 0.6, blueX: 0.15, blueY: 0.06 };
  const refused = [
    ['exif without a byte-order mark', rgba, { exif: Buffer.from('hello') }, /^options\.exif must begin with a TIFF header's byte-order mark, 'MM' or 'II'$/],
    ['exif from a JPEG APP1 segment', rgba, { exif: Buffer.from('Exif\0\0MM\0*\0\0\0\x08', 'latin1') }, /options\.exif must begin .* leave out its first six bytes/],
    ['exif of one byte', rgba, { exif: Buffer.from('M') }, /options\.exif must begin/],
    ['empty exif', rgba, { exif: Buffer.alloc(0) }, /^options\.exif is empty/],
    ['a palette for a gray image', gray, { colorType: 'gray-scale', palette: [{ red: 1, green: 2, blue: 3 }] }, /^options\.palette is for palette, rgb and rgba images; a gray-scale image has no palette$/],
    ['a palette for a gray-alpha image', Buffer.alloc(32), { colorType: 'gray-scale-alpha', palette: [{ red: 1, green: 2, blue: 3 }] }, /a gray-scale-alpha image has no palette/],
    ['a translated keyword with NUL', rgba, { text: [{ keyword: 'k', text: 't', translatedKeyword: 'a\0b' }] }, /^options\.text\[0\]\.translatedKeyword must not contain NUL characters$/],
    ['a coordinate above 1', rgba, { chromaticities: { ...srgb, redX: 1.2 } }, /^options\.chromaticities\.redX must be a number from 0 to 1, not 1\.2$/],
    ['x + y above 1', rgba, { chromaticities: { ...srgb, whiteX: 0.9, whiteY: 0.9 } }, /^options\.chromaticities\.whiteX \+ whiteY must be at most 1/],
    ['white y of 0', rgba, { chromaticities: { ...srgb, whiteY: 0 } }, /options\.chromaticities\.whiteY must be above 0/],
    ['two primaries the same', rgba, { chromaticities: { ...srgb, greenX: 0.64, greenY: 0.33 } }, /^options\.chromaticities describe no colour space libpng accepts/],
    ['white outside the primaries', rgba, { chromaticities: { ...srgb, whiteX: 0.05, whiteY: 0.05 } }, /^options\.chromaticities describe no colour space libpng accepts/],
    ['gamma 0.00001', rgba, { gamma: 0.00001 }, /^options\.gamma must be a number from 0\.00016 to 6250, not 0\.00001$/],
    ['gamma 7000', rgba, { gamma: 7000 }, /^options\.gamma must be a number from 0\.00016 to 6250/],
    ['gamma 1 with srgbIntent', rgba, { gamma: 1, srgbIntent: 'perceptual' }, /^options\.gamma 1 contradicts options\.srgbIntent: an sRGB image has gamma 0\.45455$/],
    ['chromaticities that are not sRGB with srgbIntent', rgba, { chromaticities: { ...srgb, redX: 0.68, redY: 0.32 }, srgbIntent: 'perceptual' }, /^options\.chromaticities contradict options\.srgbIntent/],
  ];
  for (const [name, px, options, message] of refused) {
    await refusedEverywhere(px, { width: 4, height: 4, ...options }, RangeError, message, name);
    assert.throws(() => pixmill.encode(px, { width: 4, height: 4, ...options }), (e) => e.message !== 'Error encoding PNG.');
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pixmill-refused-'));
  await assert.rejects(pixmill.writePngFile(path.join(dir, 'a.png'), rgba, { width: 4, height: 4, gamma: 1, srgbIntent: 'saturation' }), RangeError);
  assert.deepStrictEqual(fs.readdirSync(dir), [], 'no file written');
  fs.rmSync(dir, { recursive: true });
  // What is taken is written as given and read back by libpng.
  const written = [
    ['little-endian exif', { exif: Buffer.from('II*\0\x08\0\0\0\0\0', 'latin1') }, (img) => img.exif.toString('latin1', 0, 4) === 'II*\0'],
    ['the least gamma', { gamma: 0.00016 }, (img) => img.gamma === 0.00016],
    ['the greatest gamma', { gamma: 6250 }, (img) => Math.abs(img.gamma - 6250) < 1e-6],
    ['sRGB gamma within 5 %', { gamma: 0.45, srgbIntent: 'perceptual' }, (img) => img.srgbIntent === 'perceptual'],
    ['sRGB chromaticities within 0.001', { chromaticities: { ...srgb, redX: 0.6409 }, srgbIntent: 'saturation' }, (img) => img.srgbIntent === 'saturation'],
    ['a wide-gamut space', { chromaticities: { whiteX: 0.3127, whiteY: 0.329, redX: 0.7347, redY: 0.2653, greenX: 0, greenY: 1, blueX: 0.0001, blueY: -0 } }, (img) => img.chromaticities.greenY === 1],
    ['a palette for an RGBA image (a suggested palette)', { palette: [{ red: 1, green: 2, blue: 3 }] }, (img) => img.palette.length === 1],
    ['a translated keyword', { text: [{ keyword: 'k', text: 't', translatedKeyword: 'Schlüssel' }] }, (img) => img.text[0].translatedKeyword === 'Schlüssel'],
  ];
  for (const [name, options, check] of written) {
    const img = pixmill.decode(pixmill.encode(rgba, { width: 4, height: 4, ...options }), { decoder: 'libpng' });
    assert.ok(check(img), name);
    assert.deepStrictEqual(img.warnings, [], name);
  }
});
