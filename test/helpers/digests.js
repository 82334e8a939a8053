'use strict';
// Digests of what each capability gives on fixed inputs, for comparing two
// builds of the addon (x64 and arm64, or one build's SIMD level and its
// scalar twins): decode of every PngSuite file in every format on both
// decoders, encode at every level with every deflater, the row streams,
// frames, scale and quantise. scripts/arm64-test.js runs it on each build
// and compares the outputs.
//
//   node test/helpers/digests.js [--save DIR] [--check DIR]
//
// prints one JSON object: `level` (the scaling routines' SIMD level),
// `same` (digests every build must agree on: pixels, filtered rows,
// scaled and quantised images, refusals), `files` (digests of the encoded
// bytes, which the SIMD levels of one build agree on; the deflaters' output
// may differ between architectures, and zlib's is the one inside Node.js),
// and `failures` (every encoded file that did not decode to its input).
// --save writes the encoded files into DIR; --check decodes the files a
// run of another build saved there and counts those that do not give their
// input back as failures.
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const zlib = require('zlib');
const pixmill = require('../..');
const { buildPng, parseChunks } = require('./png');

const SUITE = path.join(__dirname, '..', 'fixtures', 'pngsuite');
const APNG = path.join(__dirname, '..', 'fixtures', 'apng');

const args = process.argv.slice(2);
const option = (name) => (args.includes(name) ? args[args.indexOf(name) + 1] : undefined);
const saveDir = option('--save');
const checkDir = option('--check');

const same = {};
const files = {};
const failures = [];
const sha = (...parts) => {
  const h = crypto.createHash('sha256');
  for (const p of parts) h.update(typeof p === 'string' ? p : Buffer.from(p.buffer, p.byteOffset, p.byteLength));
  return h.digest('hex');
};

function random(seed) {
  return () => ((seed = (seed * 1103515245 + 12345) >>> 0) / 4294967296);
}

// Noise in some stretches, gradients and repeats in others, so that every
// filter wins somewhere and the deflaters find matches.
function pixels(length, seed, rowBytes) {
  const rnd = random(seed);
  const out = Buffer.alloc(length);
  for (let i = 0; i < length; i++) {
    const kind = (Math.floor(i / 61) + Math.floor(i / rowBytes)) % 4;
    out[i] = kind === 0 ? Math.floor(rnd() * 256) : kind === 1 ? (i * 3 + (i >> 5)) & 255
      : kind === 2 && i >= rowBytes ? out[i - rowBytes] + 1 : (i % 7) * 30;
  }
  return out;
}

// ---------------------------------------------------------------- decode

const FORMATS = ['raw', 'rgba8', 'rgb8', 'rgba16', 'bgra-premultiplied'];

function decodeAll(png, name) {
  for (const format of FORMATS) {
    for (const decoder of ['fast', 'libpng']) {
      let value;
      try {
        const img = pixmill.decode(png, { format, decoder });
        value = sha(`${img.width}x${img.height} ${img.rowBytes}`, img.data);
      } catch (e) {
        value = `${e.name}: ${e.message}`;
      }
      same[`decode ${name} ${format} ${decoder}`] = value;
    }
  }
}

for (const file of fs.readdirSync(SUITE).filter((f) => f.endsWith('.png')).sort()) {
  decodeAll(fs.readFileSync(path.join(SUITE, file)), file);
}
// Larger rows through every filter and pixel width, for the unfiltering
// routines' whole registers and their tails.
{
  const rnd = random(11);
  const types = [[0, 8], [0, 16], [2, 8], [2, 16], [4, 8], [4, 16], [6, 8], [6, 16], [3, 8], [0, 1], [0, 4]];
  types.forEach(([colorType, bitDepth], k) => {
    const width = 40 + Math.floor(rnd() * 90), height = 12;
    const bpr = Math.ceil((width * bitDepth * [1, 0, 3, 1, 2, 0, 4][colorType]) / 8);
    const rows = Array.from({ length: height }, (_, y) => pixels(bpr, k * 100 + y, bpr));
    const before = colorType === 3 ? [require('./png').chunk('PLTE', pixels(768, k, 48))] : [];
    for (const interlace of [0, 1]) {
      const { png } = buildPng({ width, height, bitDepth, colorType, rows, interlace, before, filters: (i) => (i + k) % 5 });
      decodeAll(png, `built ${colorType}/${bitDepth}/${interlace}`);
    }
  });
}

// ---------------------------------------------------------------- encode

// Each case: an input and its options; its key names the file saved for
// --save and read back for --check.
const ENCODE_TYPES = [
  ['gray-scale', 8, 1], ['gray-scale', 16, 2], ['rgb', 8, 3], ['rgb', 16, 6],
  ['gray-scale-alpha', 8, 2], ['rgba', 8, 4], ['rgba', 16, 8],
];

function encodeCases() {
  const cases = [];
  ENCODE_TYPES.forEach(([colorType, bitDepth, bpp], k) => {
    const width = 37 + 23 * k, height = 20;
    const data = pixels(width * height * bpp, 1000 + k, width * bpp);
    const base = { width, height, colorType, bitDepth };
    for (let level = 0; level <= 9; level++) {
      cases.push([`${colorType}${bitDepth} level ${level}`, data, { ...base, level }]);
      for (const deflater of ['zlib', 'libdeflate', 'isal']) {
        cases.push([`${colorType}${bitDepth} level ${level} ${deflater}`, data, { ...base, level, deflater }]);
      }
    }
    cases.push([`${colorType}${bitDepth} interlaced`, data, { ...base, interlaceType: 'adam7' }]);
    for (const filters of ['none', 'sub', 'up', 'average', 'paeth']) {
      cases.push([`${colorType}${bitDepth} ${filters}`, data, { ...base, filters }]);
    }
  });
  // Strips on several threads (encodeAsync), and the default options.
  const wide = pixels(700 * 400 * 4, 77, 2800);
  cases.push(['rgba8 700x400 threads 4', wide, { width: 700, height: 400, threads: 4 }]);
  cases.push(['rgba8 700x400 threads 4 isal', wide, { width: 700, height: 400, threads: 4, deflater: 'isal' }]);
  cases.push(['rgba8 700x400', wide, { width: 700, height: 400 }]);
  return cases;
}

const idatOf = (png) => zlib.inflateSync(Buffer.concat(parseChunks(png).filter((c) => c.type === 'IDAT').map((c) => c.data)));
const fileName = (key) => `${key.replace(/[^A-Za-z0-9]+/g, '-')}.png`;

// Whether `png` decodes (on both decoders) to the pixels it was made from.
function roundTrips(png, data) {
  return ['fast', 'libpng'].every((decoder) => pixmill.decode(png, { decoder }).data.equals(data));
}

async function encodeAll() {
  if (saveDir) fs.mkdirSync(saveDir, { recursive: true });
  for (const [key, data, options] of encodeCases()) {
    const png = options.threads ? await pixmill.encodeAsync(data, options) : pixmill.encode(data, options);
    files[`encode ${key}`] = sha(png);
    same[`encode ${key} filtered rows`] = sha(idatOf(png));
    if (!roundTrips(png, data)) failures.push(`encode ${key}`);
    if (saveDir) fs.writeFileSync(path.join(saveDir, fileName(key)), png);
    if (checkDir) {
      let other;
      try {
        other = fs.readFileSync(path.join(checkDir, fileName(key)));
      } catch {
        failures.push(`${key}: no file from the other build`);
        continue;
      }
      if (!roundTrips(other, data)) failures.push(`the other build's ${key}`);
    }
  }
}

// ---------------------------------------------------------------- streams, frames, scale, quantise

async function streams() {
  const { png } = buildPng({ width: 300, height: 90, colorType: 6, rows: Array.from({ length: 90 }, (_, y) => pixels(1200, 500 + y, 1200)), filters: (i) => i % 5 });
  for (const format of ['raw', 'rgba16']) {
    const decoder = pixmill.createDecoder({ format, rows: 7 });
    const bands = [];
    decoder.on('data', (band) => bands.push(band.data));
    const done = new Promise((resolve, reject) => decoder.on('end', resolve).on('error', reject));
    for (let i = 0; i < png.length; i += 999) decoder.write(png.subarray(i, i + 999));
    decoder.end();
    await done;
    same[`createDecoder ${format}`] = sha(Buffer.concat(bands));
  }
  const data = pixels(300 * 90 * 4, 9, 1200);
  const encoder = pixmill.createEncoder({ width: 300, height: 90, threads: 2 });
  const out = [];
  encoder.on('data', (b) => out.push(b));
  const done = new Promise((resolve, reject) => encoder.on('end', resolve).on('error', reject));
  for (let y = 0; y < 90; y += 13) encoder.write(data.subarray(y * 1200, Math.min(90, y + 13) * 1200));
  encoder.end();
  await done;
  const file = Buffer.concat(out);
  files['createEncoder'] = sha(file);
  same['createEncoder filtered rows'] = sha(idatOf(file));
  if (!roundTrips(file, data)) failures.push('createEncoder');
}

function frames() {
  for (const file of fs.readdirSync(APNG).filter((f) => f.endsWith('.png')).sort()) {
    const png = fs.readFileSync(path.join(APNG, file));
    for (const composite of [true, false]) {
      const f = pixmill.decodeFrames(png, { composite });
      same[`decodeFrames ${file} ${composite}`] = sha(JSON.stringify(f.frames.map((x) => [x.x, x.y, x.width, x.height, x.delay])), ...f.frames.map((x) => x.data));
    }
  }
  const canvas = pixels(90 * 60 * 4, 3, 360);
  const list = [0, 1, 2, 3].map((k) => {
    const d = Buffer.from(canvas);
    for (let i = k * 900; i < k * 900 + 3000; i++) d[i] ^= 0x5a;
    return { data: d, delay: 40 + k };
  });
  const apng = pixmill.encodeFrames(list, { width: 90, height: 60 });
  files['encodeFrames'] = sha(apng);
  const back = pixmill.decodeFrames(apng);
  same['encodeFrames decoded'] = sha(...back.frames.map((x) => x.data));
  if (!back.frames.every((x, k) => x.data.equals(list[k].data))) failures.push('encodeFrames');
}

function scaleAndQuantize() {
  const rnd = random(5);
  const layouts = [['rgba8', 4, 1], ['bgra-premultiplied', 4, 1], ['rgba16', 4, 2], ['rgb8', 3, 1], ['raw', 1, 1], ['raw', 2, 2]];
  const sizes = [[90, 70, 41, 33], [31, 17, 77, 50], [400, 30, 9, 7], [23, 300, 20, 5]];
  for (const [format, channels, bytes] of layouts) {
    for (const [w, h, ow, oh] of sizes) {
      const data = Buffer.alloc(w * h * channels * bytes);
      for (let i = 0; i < data.length; i++) data[i] = rnd() < 0.2 ? 0 : Math.floor(rnd() * 256);
      const img = { data, width: w, height: h, format, channels, bitDepth: bytes * 8 };
      for (const kernel of ['nearest', 'box', 'linear', 'cubic', 'lanczos3']) {
        same[`scale ${format}/${channels} ${w}x${h} to ${ow}x${oh} ${kernel}`] = sha(pixmill.scale(img, { width: ow, height: oh, kernel }).data);
      }
    }
  }
  const photo = pixels(96 * 64 * 4, 21, 384);
  for (let i = 3; i < photo.length; i += 16) photo[i] = 255;
  for (const colors of [2, 16, 256]) {
    for (const dither of [0, 0.5, 1]) {
      const q = pixmill.quantize({ data: photo, width: 96, height: 64, format: 'rgba8' }, { colors, dither });
      same[`quantize ${colors} ${dither}`] = sha(JSON.stringify(q.palette), q.data);
    }
  }
}

(async () => {
  await encodeAll();
  await streams();
  frames();
  scaleAndQuantize();
  const level = require('../../lib/load').extra.scaleLevel();
  process.stdout.write(`${JSON.stringify({ level, same, files, failures })}\n`);
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
