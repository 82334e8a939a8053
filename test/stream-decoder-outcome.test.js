'use strict';
// createDecoder against decode: the same outcome (refusal or success,
// complete, tailError), the same warnings and the same rows, whatever the
// pieces the bytes come in.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const zlib = require('zlib');
const pixmill = require('..');
const { chunk, ihdr, SIGNATURE } = require('./helpers/png');

const SUITE = path.join(__dirname, 'fixtures', 'pngsuite');
const suite = fs.readdirSync(SUITE).filter((f) => f.endsWith('.png'));

// What decode gives a file: its rows, complete, tailError and warnings, or
// its refusal (libpng's message, the cause of a damaged file's error).
function decodeOutcome(png, options = {}) {
  try {
    const { data, complete, tailError, warnings } = pixmill.decode(png, { format: 'rgba8', ...options });
    return { data, complete, tailError, warnings };
  } catch (err) {
    return { refused: String(err.cause === undefined ? err.message : err.cause) };
  }
}

// The same of the stream, fed in pieces of `size` bytes (0: whole).
async function streamOutcome(png, size, options = {}) {
  const decoder = pixmill.createDecoder({ format: 'rgba8', ...options });
  const bands = [];
  let metadata;
  decoder.on('data', (band) => bands.push(band.data));
  decoder.on('metadata', (m) => { metadata = m; });
  const done = new Promise((resolve) => { decoder.on('end', resolve); decoder.on('error', resolve); });
  for (let at = 0; at < png.length; at += size || png.length) decoder.write(png.subarray(at, at + (size || png.length)));
  decoder.end();
  const err = await done;
  if (err) return { refused: String(err.cause === undefined ? err.message : err.cause) };
  const { complete, tailError, warnings } = metadata;
  return { data: Buffer.concat(bands), complete, tailError, warnings };
}

async function sameAsDecode(name, png, sizes, options) {
  const expected = decodeOutcome(png, options);
  for (const size of sizes) assert.deepStrictEqual(await streamOutcome(png, size, options), expected, `${name}, pieces of ${size || 'all'} bytes`);
}

// Hand-built files that once gave the stream another outcome or other warnings than decode.
function damagedFiles() {
  const width = 16;
  const height = 16;
  const rows = Array.from({ length: height }, (_, y) => Buffer.from(Array.from({ length: width * 3 }, (_, x) => (x * 7 + y * 13) & 255)));
  const raw = Buffer.concat(rows.map((r) => Buffer.concat([Buffer.alloc(1), r])));
  const z = zlib.deflateSync(raw);
  const head = Buffer.concat([SIGNATURE, ihdr(width, height, 8, 2)]);
  const iend = chunk('IEND');
  const text = chunk('tEXt', Buffer.from('Title\0ok', 'latin1'));
  const good = Buffer.concat([head, chunk('IDAT', z), text, iend]);
  const idatEnd = head.length + 12 + z.length;
  const huge = Buffer.alloc(8);
  huge.writeUInt32BE(0x80000000);
  huge.write('tEXt', 4);
  const files = {
    good,
    'a zlib stream that never ends': Buffer.concat([head, chunk('IDAT', zlib.deflateSync(raw, { finishFlush: zlib.constants.Z_SYNC_FLUSH })), iend]),
    'a zlib stream without its checksum': Buffer.concat([head, chunk('IDAT', z.subarray(0, z.length - 4)), iend]),
    "cut inside the IDAT chunk's CRC": good.subarray(0, idatEnd - 2),
    'cut after the image data': good.subarray(0, idatEnd),
    'cut inside a chunk after the image data': good.subarray(0, idatEnd + 6),
    'a chunk length of 2^31 after the image data': Buffer.concat([head, chunk('IDAT', z), huge, Buffer.alloc(40), iend]),
    'a chunk length of 2^31 before it': Buffer.concat([head, huge, Buffer.alloc(40), chunk('IDAT', z), iend]),
    'extra data after the zlib stream': Buffer.concat([head, chunk('IDAT', Buffer.concat([z, Buffer.from('junkjunk')])), iend]),
    'an IDAT after the zlib stream': Buffer.concat([head, chunk('IDAT', z), chunk('IDAT', Buffer.from('more data')), chunk('IDAT', Buffer.from('more')), iend]),
    'an IDAT after another chunk': Buffer.concat([head, chunk('IDAT', z), text, chunk('IDAT', Buffer.from('more data')), iend]),
    'IDAT chunks of 5 bytes': Buffer.concat([head, ...Array.from({ length: Math.ceil(z.length / 5) }, (_, i) => chunk('IDAT', z.subarray(i * 5, i * 5 + 5))), iend]),
    'an unknown critical chunk after the image data': Buffer.concat([head, chunk('IDAT', z), chunk('QQQQ', Buffer.alloc(4)), iend]),
    'an unknown critical chunk before it': Buffer.concat([head, chunk('QQQQ', Buffer.alloc(4)), chunk('IDAT', z), iend]),
    'unknown ancillary chunks, one with a bad CRC': Buffer.concat([head, chunk('quUx', Buffer.alloc(4), { badCrc: true }), chunk('IDAT', z), chunk('quUx', Buffer.alloc(4)), iend]),
    'text with bad CRCs before and after': Buffer.concat([head, chunk('tEXt', Buffer.from('A\0b'), { badCrc: true }), chunk('IDAT', z), chunk('tEXt', Buffer.from('C\0d'), { badCrc: true }), iend]),
    'an IDAT with a bad CRC': Buffer.concat([head, chunk('IDAT', z, { badCrc: true }), iend]),
    'no IEND': Buffer.concat([head, chunk('IDAT', z)]),
    'an IEND with a bad CRC': Buffer.concat([head, chunk('IDAT', z), chunk('IEND', Buffer.alloc(0), { badCrc: true })]),
    'bytes after IEND': Buffer.concat([good, Buffer.from('trailing junk')]),
    'a zlib stream that ends short': Buffer.concat([head, chunk('IDAT', zlib.deflateSync(raw.subarray(0, raw.length - 20))), chunk('IDAT', Buffer.from('zz')), iend]),
  };
  return { files, good, withText: files['an IDAT after another chunk'] };
}

test('the stream gives decode\'s outcome and warnings, once each, whatever the pieces: damaged files, 1, 7 and all bytes a piece', async () => {
  const { files } = damagedFiles();
  for (const [name, png] of Object.entries(files)) await sameAsDecode(name, png, [1, 7, 0]);
  // A chunk of text longer than maxMetadataBytes and a large unknown chunk, which decode skips with a warning.
  const { good } = damagedFiles();
  const at = good.indexOf('IDAT') - 4;
  const long = Buffer.concat([good.subarray(0, at), chunk('tEXt', Buffer.concat([Buffer.from('Title\0'), Buffer.alloc(9 << 20, 65)])), chunk('quUx', Buffer.alloc(9 << 20)), good.subarray(at)]);
  await sameAsDecode('long chunks', long, [1 << 16, 0]);
});

test('a text chunk longer than maxMetadataBytes, cut in its first bytes before, between and after the image data: decode\'s outcome and warnings', async () => {
  // decode hides such a chunk from libpng only when 12 of its bytes are
  // there; with fewer, libpng reads its header and warns of it itself.
  const { good } = damagedFiles();
  const idat = good.indexOf('IDAT') - 4;
  const z = good.subarray(idat + 8, idat + 8 + good.readUInt32BE(idat));
  const text = chunk('tEXt', Buffer.concat([Buffer.from('Title\0'), Buffer.alloc(100, 65)]));
  const head = good.subarray(0, idat);
  const places = {
    before: [head, text, chunk('IDAT', z), chunk('IEND')],
    between: [head, chunk('IDAT', z.subarray(0, 10)), text, chunk('IDAT', z.subarray(10)), chunk('IEND')],
    after: [head, chunk('IDAT', z), text, chunk('IEND')],
  };
  for (const [place, parts] of Object.entries(places)) {
    const png = Buffer.concat(parts);
    const at = png.indexOf('tEXt') - 4;
    for (let cut = at; cut <= at + 14; cut++) {
      await sameAsDecode(`${place}, cut ${cut - at} bytes into the chunk`, png.subarray(0, cut), [1, 0], { maxMetadataBytes: 50 });
    }
  }
});

test('the stream gives decode\'s outcome and warnings for every PngSuite file, 7 and all bytes a piece', async () => {
  for (const name of suite) await sameAsDecode(name, fs.readFileSync(path.join(SUITE, name)), [7, 0]);
});

test('the stream gives decode\'s outcome for a file cut at every byte, and with a byte changed at every offset', async () => {
  const { good, withText } = damagedFiles();
  for (const png of [good, withText]) {
    for (let cut = 0; cut <= png.length; cut++) await sameAsDecode(`cut at ${cut}`, png.subarray(0, cut), cut % 5 ? [0] : [7, 0]);
  }
  for (let at = 8; at < withText.length; at++) {
    const changed = Buffer.from(withText);
    changed[at] ^= at & 1 ? 0x5a : 0x01;
    await sameAsDecode(`byte ${at} changed`, changed, at % 5 ? [0] : [7, 0]);
  }
});
