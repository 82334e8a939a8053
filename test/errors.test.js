'use strict';
// The package's errors: each has a stable `code` (the table in docs/errors.md), a
// damaged file's message says why, and a refused input is named by what it
// looks like, whichever function met it.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const pixmill = require('..');
const zlib = require('zlib');
const { buildApng, rgbaRows } = require('./helpers/apng');
const { SIGNATURE, ihdr, chunk } = require('./helpers/png');

const SUITE = path.join(__dirname, 'fixtures', 'pngsuite');
const suite = (name) => fs.readFileSync(path.join(SUITE, name));
const PNG = suite('basn2c08.png');
const hex = (s) => Buffer.from(s.replace(/ /g, ''), 'hex');
const SIG = '(89 50 4E 47 0D 0A 1A 0A)';

// What non-PNG input looks like: [name, bytes, code, message after "Invalid PNG buffer: "].
const NOT_PNG = [
  ['JPEG', hex('ffd8ffe0 0010 4a464946 0001'), 'ERR_NOT_PNG', 'this is a JPEG image, not a PNG (it begins FF D8 FF E0)'],
  ['GIF', Buffer.from('GIF89a\x01\x00\x01\x00', 'latin1'), 'ERR_NOT_PNG', 'this is a GIF image, not a PNG (it begins 47 49 46 38)'],
  ['WebP', Buffer.concat([Buffer.from('RIFF'), hex('24000000'), Buffer.from('WEBPVP8 ')]), 'ERR_NOT_PNG', 'this is a WebP image, not a PNG (it begins 52 49 46 46)'],
  ['AVIF', Buffer.concat([hex('0000001c'), Buffer.from('ftypavif\0\0\0\0')]), 'ERR_NOT_PNG', 'this is an AVIF image, not a PNG (it begins 00 00 00 1C)'],
  ['HEIF', Buffer.concat([hex('00000018'), Buffer.from('ftypheic\0\0\0\0')]), 'ERR_NOT_PNG', 'this is a HEIF image, not a PNG (it begins 00 00 00 18)'],
  ['BMP', Buffer.concat([Buffer.from('BM'), Buffer.alloc(30)]), 'ERR_NOT_PNG', 'this is a BMP image, not a PNG (it begins 42 4D 00 00)'],
  ['TIFF, little-endian', Buffer.concat([Buffer.from('II*\0'), hex('08000000')]), 'ERR_NOT_PNG', 'this is a TIFF image, not a PNG (it begins 49 49 2A 00)'],
  ['TIFF, big-endian', Buffer.concat([Buffer.from('MM\0*'), hex('00000008')]), 'ERR_NOT_PNG', 'this is a TIFF image, not a PNG (it begins 4D 4D 00 2A)'],
  ['SVG', Buffer.from('\n<svg xmlns="http://www.w3.org/2000/svg"/>'), 'ERR_NOT_PNG', 'this is text (SVG, XML or HTML), not a PNG (it begins 0A 3C 73 76)'],
  ['a PNG in base64', Buffer.from(PNG.toString('base64')), 'ERR_NOT_PNG', 'this is base64 text (a data URL or an encoded PNG: decode it first), not a PNG (it begins 69 56 42 4F)'],
  ['other bytes', Buffer.from('not a png'), 'ERR_NOT_PNG', `it begins 6E 6F 74 20 61 20 70 6E, not with the PNG signature ${SIG}`],
  ['nothing', Buffer.alloc(0), 'ERR_NOT_PNG', 'the buffer is empty'],
  ['a signature cut off', PNG.subarray(0, 5), 'ERR_PNG_TRUNCATED', 'it ends after 5 of the 8 bytes of the PNG signature'],
  ['line endings converted (PngSuite xcrn0g04)', suite('xcrn0g04.png'), 'ERR_PNG_INVALID',
    `the PNG signature is damaged (89 50 4E 47 0D 0D 1A 0D where PNG has 89 50 4E 47 0D 0A 1A 0A, as a transfer that converts line endings leaves it)`],
];

// Damaged and cut-off files: [name, bytes, code, message of decode].
const flipped = Buffer.from(PNG);
flipped[60] ^= 1;
const DAMAGED = [
  ['an IDAT CRC error (PngSuite xcsn0g01)', suite('xcsn0g01.png'), 'ERR_PNG_INVALID', 'Error decoding PNG buffer: IDAT: CRC error'],
  ['a bad IHDR (PngSuite xd0n2c08)', suite('xd0n2c08.png'), 'ERR_PNG_INVALID', 'Error decoding PNG buffer: Invalid IHDR data'],
  ['cut inside IHDR', PNG.subarray(0, 20), 'ERR_PNG_TRUNCATED', 'Error decoding PNG buffer: Read past the end of the PNG buffer'],
  ['cut inside the image data', PNG.subarray(0, 100), 'ERR_PNG_TRUNCATED', 'Error decoding PNG buffer: Read past the end of the PNG buffer'],
];

// Runs a createDecoder over `bytes`; resolves to its error.
function streamed(bytes) {
  return new Promise((resolve) => {
    const decoder = pixmill.createDecoder();
    decoder.on('data', () => {});
    decoder.on('error', resolve);
    decoder.on('end', () => resolve(null));
    for (let i = 0; i < bytes.length; i += 7) decoder.write(bytes.subarray(i, i + 7));
    decoder.end();
  });
}

test('input that is not a PNG is named by what it looks like, with its code, by every decoding function', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pixmill-errors-'));
  try {
    for (const [name, bytes, code, reason] of NOT_PNG) {
      const expected = { name: 'TypeError', code, message: `Invalid PNG buffer: ${reason}` };
      assert.throws(() => pixmill.decode(bytes), expected, name);
      assert.throws(() => pixmill.readInfo(bytes), expected, name);
      assert.throws(() => pixmill.decodeFrames(bytes), expected, name);
      await assert.rejects(pixmill.decodeAsync(bytes), expected, name);
      await assert.rejects(pixmill.decodeFramesAsync(bytes), expected, name);
      const file = path.join(dir, 'in.png');
      fs.writeFileSync(file, bytes);
      await assert.rejects(pixmill.readPngFile(file), expected, name);
      // A stream sees the input only in pieces: an empty one never started.
      if (bytes.length > 0) assert.deepStrictEqual(await streamed(bytes), Object.assign(new TypeError(expected.message), { code }), name);
    }
  } finally {
    fs.rmSync(dir, { recursive: true });
  }
});

test('a damaged or cut-off file: the reason in the message, libpng\'s text still the cause, and a code', async () => {
  for (const [name, bytes, code, message] of DAMAGED) {
    for (const decoder of ['fast', 'libpng']) {
      const check = (e) => e instanceof TypeError && e.code === code && e.message === message && message.endsWith(`: ${e.cause}`) &&
        `${e.stack}\n`.startsWith(`TypeError: ${message}\n`);
      assert.throws(() => pixmill.decode(bytes, { decoder }), check, name);
      await assert.rejects(pixmill.decodeAsync(bytes, { decoder }), check, name);
      assert.throws(() => pixmill.decodeFrames(bytes, { decoder }), check, name);
    }
    const err = await streamed(bytes);
    assert.strictEqual(err.code, code, name);
    assert.match(err.message, /^The PNG stream is damaged or cut off: \d+( of \d+)? rows were whole; /, name);
    assert.ok(err.message.endsWith(`; ${err.cause}`), `${name}: ${err.message}`);
  }
  // readInfo reads no image data, so only damage before it is an error.
  assert.throws(() => pixmill.readInfo(PNG.subarray(0, 20)), { code: 'ERR_PNG_TRUNCATED', message: 'Error decoding PNG buffer: Read past the end of the PNG buffer' });
});

test('every other kind of error has its code', async () => {
  const W = 4;
  const apng = buildApng({ width: W, height: W, frames: [{ width: W, height: W, rows: rgbaRows(W, W, () => [1, 2, 3, 255]) }], declared: 3 });
  const px = Buffer.alloc(16);
  const image = { data: px, width: 2, height: 2 };
  const cases = [
    ['a non-Buffer', () => pixmill.decode('x'), TypeError, 'ERR_ARGUMENT', /^buffer must be a Buffer, TypedArray or DataView$/],
    ['an unknown option', () => pixmill.decode(PNG, { fromat: 'rgba8' }), TypeError, 'ERR_ARGUMENT', /did you mean options\.format/],
    ['a level out of range', () => pixmill.encode(px, { width: 2, height: 2, level: 12 }), RangeError, 'ERR_ARGUMENT', /options\.level/],
    ['pixels of the wrong length', () => pixmill.encode(px, { width: 3, height: 2 }), RangeError, 'ERR_ARGUMENT', /pixels holds 16 bytes/],
    ['scale without a size', () => pixmill.scale(image, {}), TypeError, 'ERR_ARGUMENT', /options\.width or options\.height/],
    ['a fill outside the image', () => pixmill.fill(image, [1, 2, 3, 4], { x: 1, width: 2 }), RangeError, 'ERR_ARGUMENT', /reach/],
    ['a thread count out of range', () => pixmill.concurrency(0), RangeError, 'ERR_ARGUMENT', /^threads must be from 1 to 1024, not 0$/],
    ['maxPixels', () => pixmill.decode(PNG, { maxPixels: 10 }), RangeError, 'ERR_LIMIT', /more than options\.maxPixels \(10\)/],
    ['maxPixels of decodeFrames', () => pixmill.decodeFrames(apng, { maxPixels: 10 }), RangeError, 'ERR_LIMIT', /more than options\.maxPixels/],
    ['maxFrames', () => pixmill.decodeFrames(apng, { maxFrames: 2 }), RangeError, 'ERR_LIMIT', /more than options\.maxFrames \(2\)/],
    ['maxPixels of scale', () => pixmill.scale(image, { width: 100, maxPixels: 99 }), RangeError, 'ERR_LIMIT', /more than options\.maxPixels/],
    ['a damaged animation', () => pixmill.decodeFrames(apng), TypeError, 'ERR_APNG_INVALID', /^Damaged animation: /],
    ['rows over 1 GiB', () => pixmill.decode(Buffer.concat([SIGNATURE, ihdr(20000, 20000, 8, 6), chunk('IDAT', zlib.deflateSync(Buffer.alloc(100))), chunk('IEND')]), { maxPixels: Infinity }),
      TypeError, 'ERR_TOO_LARGE', /^PNG image is too large to decode\.$/],
    ['an ICC profile libpng refuses', () => pixmill.encode(px, { width: 4, height: 4, colorType: 'gray-scale', iccProfile: { name: 'bad', data: Buffer.alloc(200) } }),
      TypeError, 'ERR_ENCODE', /^The ICC profile is not one libpng accepts\.$/],
  ];
  for (const [name, call, kind, code, message] of cases) {
    assert.throws(call, (e) => e instanceof kind && e.code === code && message.test(e.message), name);
  }
  await assert.rejects(pixmill.encodeAsync(px, { width: 3, height: 2 }), { code: 'ERR_ARGUMENT' });
  await assert.rejects(pixmill.scaleAsync(image, {}), { code: 'ERR_ARGUMENT' });
  assert.throws(() => pixmill.encodeAsync(px, { width: 3, height: 2 }, () => assert.fail('called')), { code: 'ERR_ARGUMENT' });
  const encoder = pixmill.createEncoder({ width: 2, height: 2 });
  encoder.resume();
  const [err] = await Promise.all([new Promise((resolve) => encoder.on('error', resolve)), encoder.end(Buffer.alloc(8))]);
  assert.deepStrictEqual([err.code, err.message], ['ERR_ARGUMENT', 'createEncoder was given 1 rows of options.height (2)']);
  assert.throws(() => pixmill.createDecoder({ rows: -1 }), { code: 'ERR_ARGUMENT' });
});

test('errors that are not the package\'s keep what they have: a signal\'s reason, a file system error, a stream destroyed with one', async () => {
  const controller = new AbortController();
  const reason = new TypeError('the client went away');
  controller.abort(reason);
  await assert.rejects(pixmill.decodeAsync(PNG, { signal: controller.signal }), (e) => e === reason && !('code' in e));
  await assert.rejects(pixmill.encodeAsync(Buffer.alloc(16), { width: 2, height: 2, signal: controller.signal }), (e) => e === reason && !('code' in e));
  await assert.rejects(pixmill.readPngFile(path.join(os.tmpdir(), 'pixmill-no-such-file.png')), { code: 'ENOENT' });
  const mine = new RangeError('mine');
  const decoder = pixmill.createDecoder();
  const seen = new Promise((resolve) => decoder.on('error', resolve));
  decoder.destroy(mine);
  assert.ok((await seen) === mine && !('code' in mine));
});
