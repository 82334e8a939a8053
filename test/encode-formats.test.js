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
const { parseChunks, referenceDecode, iccProfile } = require('./helpers/png');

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
      assert.ok(inflated(png).equals(inflated(pixmill.encode(data, options))), `${colorType} ${bitDepth}: libpng's filtered rows`);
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
