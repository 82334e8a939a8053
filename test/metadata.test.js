'use strict';
// Metadata of the second module's decoder against hand-built files: text in
// file order wherever it stands, ICC, sRGB, cHRM, sBIT, tRNS, eXIf, and
// faults after the image data.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const zlib = require('zlib');
const pixmill = require('..');
const { chunk, buildPng, iccProfile } = require('./helpers/png');

const SUITE = path.join(__dirname, 'fixtures', 'pngsuite');
const u32 = (v) => { const b = Buffer.alloc(4); b.writeUInt32BE(v >>> 0); return b; };
const latin1 = (s) => Buffer.from(s, 'latin1');
const nul = Buffer.from([0]);

const tEXt = (k, t) => chunk('tEXt', Buffer.concat([latin1(k), nul, latin1(t)]));
const zTXt = (k, t) => chunk('zTXt', Buffer.concat([latin1(k), nul, nul, zlib.deflateSync(latin1(t))]));
const iTXt = (k, t, { compressed = false, language = '', translated = '' } = {}) => chunk('iTXt', Buffer.concat([
  latin1(k), nul, Buffer.from([compressed ? 1 : 0, 0]), latin1(language), nul, Buffer.from(translated, 'utf8'), nul,
  compressed ? zlib.deflateSync(Buffer.from(t, 'utf8')) : Buffer.from(t, 'utf8'),
]));

const iCCP = (name, profile) => chunk('iCCP', Buffer.concat([latin1(name), nul, nul, zlib.deflateSync(profile)]));

const entry = (keyword, text, compressed = false, language, translatedKeyword) => ({ keyword, text, compressed, language, translatedKeyword });

test('text chunks of every kind, before and after the image data, in file order', () => {
  const { png } = buildPng({
    before: [tEXt('Title', 'caf\u00e9'), zTXt('Comment', 'x'.repeat(5000)), iTXt('Source', '{"a":"\u00fc\u2603"}', { language: 'de-CH', translated: 'Quelle\u00df' })],
    after: [iTXt('Description', '\u65e5\u672c\u8a9e', { compressed: true, language: 'ja' }), tEXt('Author', 'Ann')],
  });
  const expected = [
    entry('Title', 'caf\u00e9'),
    entry('Comment', 'x'.repeat(5000), true),
    entry('Source', '{"a":"\u00fc\u2603"}', false, 'de-CH', 'Quelle\u00df'),
    entry('Description', '\u65e5\u672c\u8a9e', true, 'ja', ''),
    entry('Author', 'Ann'),
  ];
  for (const format of ['raw', 'rgba8']) {
    const img = pixmill.decode(png, { format });
    assert.deepStrictEqual(img.text, expected, format);
    assert.strictEqual(img.complete, true);
  }
  assert.deepStrictEqual(pixmill.readInfo(png).text, expected, 'readInfo reads the text after the image data too');
  // PngSuite's international text.
  const ctjn = pixmill.readInfo(fs.readFileSync(path.join(SUITE, 'ctjn0g04.png')));
  assert.deepStrictEqual(ctjn.text[0], entry('Title', 'PngSuite', false, 'ja', '\u30bf\u30a4\u30c8\u30eb'));
  const ctzn = pixmill.readInfo(fs.readFileSync(path.join(SUITE, 'ctzn0g04.png')));
  assert.deepStrictEqual(ctzn.text.map((t) => [t.keyword, t.compressed]),
    [['Title', false], ['Author', false], ['Copyright', true], ['Description', true], ['Software', true], ['Disclaimer', true]]);
});

test('ICC profile, sRGB, cHRM, sBIT, tRNS, eXIf and the header chunks', () => {
  const chrm = Buffer.concat([31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000].map(u32));
  const exif = Buffer.concat([latin1('MM\0*'), u32(8), Buffer.alloc(6)]);
  const profile = iccProfile();
  const rgb = buildPng({
    width: 2, height: 2, colorType: 2,
    before: [iCCP('Display P3', profile), chunk('cHRM', chrm), chunk('sBIT', Buffer.from([5, 6, 5])),
      chunk('tRNS', Buffer.from([0, 1, 0, 2, 0, 3])), chunk('pHYs', Buffer.concat([u32(11811), u32(11811), Buffer.from([1])]))],
    after: [chunk('eXIf', exif)],
  }).png;
  const img = pixmill.decode(rgb);
  assert.deepStrictEqual(img.iccProfile, { name: 'Display P3', data: profile });
  assert.deepStrictEqual(img.chromaticities, { whiteX: 0.3127, whiteY: 0.329, redX: 0.64, redY: 0.33, greenX: 0.3, greenY: 0.6, blueX: 0.15, blueY: 0.06 });
  assert.deepStrictEqual(img.significantBits, { red: 5, green: 6, blue: 5 });
  assert.deepStrictEqual(img.transparency, { red: 1, green: 2, blue: 3 });
  assert.deepStrictEqual([img.pixelsPerMeterX, img.pixelsPerMeterY], [11811, 11811]);
  assert.ok(img.exif.equals(exif));
  assert.strictEqual(img.srgbIntent, undefined);

  const palette = buildPng({
    width: 2, height: 1, bitDepth: 8, colorType: 3, rows: [Buffer.from([0, 1])],
    before: [chunk('sRGB', Buffer.from([1])), chunk('PLTE', Buffer.from([10, 20, 30, 40, 50, 60])), chunk('tRNS', Buffer.from([128]))],
  }).png;
  const pal = pixmill.decode(palette, { format: 'rgba8' });
  assert.strictEqual(pal.srgbIntent, 'relative-colorimetric');
  assert.deepStrictEqual(pal.transparency, { alphas: [128] });
  assert.deepStrictEqual(pal.palette, [{ red: 10, green: 20, blue: 30 }, { red: 40, green: 50, blue: 60 }]);
  assert.deepStrictEqual([...pal.data], [10, 20, 30, 128, 40, 50, 60, 255]);

  const gray = buildPng({ width: 1, height: 1, bitDepth: 16, colorType: 4, before: [chunk('sBIT', Buffer.from([12, 3]))] }).png;
  assert.deepStrictEqual(pixmill.readInfo(gray).significantBits, { gray: 12, alpha: 3 });
  for (const key of ['iccProfile', 'srgbIntent', 'chromaticities', 'significantBits', 'transparency', 'exif', 'time', 'gamma']) {
    assert.strictEqual(pixmill.decode(buildPng().png)[key], undefined, key);
  }
});

test('a fault after the image data keeps the rows and the metadata read before it', () => {
  const { png, rows } = buildPng({ width: 4, height: 3, colorType: 2, before: [tEXt('A', '1')], after: [tEXt('B', '2'), tEXt('C', '3')], iend: false });
  const cases = [
    // Cut inside the last text chunk: C is lost, B kept.
    ['cut inside a trailing chunk', png.subarray(0, png.length - 3), ['A', 'B']],
    // A critical chunk after the image data that libpng refuses.
    ['a bad critical chunk', Buffer.concat([png, chunk('PLTE', Buffer.from([1, 2]))]), ['A', 'B', 'C']],
    ['no IEND', png, ['A', 'B', 'C']],
  ];
  for (const [name, file, keywords] of cases) {
    const img = pixmill.decode(file);
    assert.strictEqual(img.complete, false, name);
    assert.strictEqual(typeof img.tailError, 'string', name);
    assert.ok(img.data.equals(Buffer.concat(rows)), name);
    assert.deepStrictEqual(img.text.map((t) => t.keyword), keywords, name);
  }
  const whole = pixmill.decode(Buffer.concat([png, chunk('IEND')]));
  assert.strictEqual(whole.complete, true);
  assert.strictEqual(whole.tailError, undefined);
  // A fault before the image data is the decoder's error, as ever.
  assert.throws(() => pixmill.decode(png.subarray(0, 40)), { name: 'TypeError', code: 'ERR_PNG_TRUNCATED', message: 'Error decoding PNG buffer: Read past the end of the PNG buffer' });
});
