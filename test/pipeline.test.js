'use strict';
// The chained pipeline: fit-mode sizes against sharp's rules, the band-wise
// scale against the whole-image scale, every step against its plain
// function, every end and input kind alike, and atomic files.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { pathToFileURL } = require('url');
const { Readable, PassThrough } = require('stream');
const { pipeline } = require('stream/promises');
const zlib = require('zlib');
const { PNG } = require('pngjs');
const pixmill = require('..');
const { extra } = require('../lib/load');
const { fitSizes, small: smallImages } = require('../lib/pipeline');
const { KERNELS } = require('../lib/scale');
const { chunk } = require('./helpers/png');

const SUITE = path.join(__dirname, 'fixtures', 'pngsuite');
const tmp = () => fs.mkdtempSync(path.join(os.tmpdir(), 'pixmill-pipeline-'));

function random(seed) {
  return () => ((seed = (seed * 1103515245 + 12345) >>> 0) / 4294967296);
}
const bytes = (n, seed) => { const rnd = random(seed); return Buffer.from(Array.from({ length: n }, () => Math.floor(rnd() * 256))); };

// Sends every image through the band path and the whole path for the rest
// of test `t`, as images above the small-image threshold go.
function noSmallImages(t) {
  const was = smallImages.bytes;
  smallImages.bytes = 0;
  t.after(() => { smallImages.bytes = was; });
}

// A photograph-like RGBA file (smooth, so that scaling kernels matter) of w x h.
function photoPng(w, h, alpha = true) {
  const png = new PNG({ width: w, height: h, colorType: alpha ? 6 : 2 });
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const i = (y * w + x) * 4;
      png.data[i] = 128 + 100 * Math.sin(x / 7);
      png.data[i + 1] = 128 + 100 * Math.cos(y / 5);
      png.data[i + 2] = (x * y) & 255;
      png.data[i + 3] = alpha ? 40 + ((x * 3 + y * 5) % 216) : 255;
    }
  }
  return PNG.sync.write(png, { colorType: alpha ? 6 : 2 });
}

// Output sizes as sharp 0.35 gives them for resize({ width, height, fit,
// withoutEnlargement }) with a filtering kernel (recorded from sharp itself;
// the oracle test below checks the rule on a larger table when sharp is there).
const SIZES = [
  // input, width, height, fit, withoutEnlargement, output
  [[6000, 4000], 256, undefined, 'inside', false, [256, 171]],
  [[6000, 4000], undefined, 170, 'cover', false, [255, 170]],
  [[6000, 4000], 256, 170, 'cover', false, [256, 170]],
  [[6000, 4000], 256, 170, 'outside', false, [256, 171]],
  [[6000, 4000], 100, 100, 'inside', false, [100, 67]],
  [[6000, 4000], 100, 100, 'contain', false, [100, 100]],
  [[6000, 4000], 100, 100, 'fill', false, [100, 100]],
  [[640, 480], 641, undefined, 'inside', false, [641, 481]],
  [[640, 480], 641, undefined, 'inside', true, [640, 480]],
  [[640, 480], 1000, 1000, 'contain', true, [1000, 1000]],
  [[640, 480], 1000, 1000, 'cover', true, [640, 480]],
  [[640, 480], 100, undefined, 'fill', false, [100, 480]],
  [[333, 777], 256, undefined, 'cover', false, [256, 597]],
  [[101, 3], 256, undefined, 'contain', true, [256, 3]],
  [[1, 1], undefined, 170, 'contain', true, [1, 170]],
  [[3, 1000], 50, 2, 'outside', false, [50, 16667]],
  [[1000, 3], 700, undefined, 'inside', false, [700, 2]],
  [[101, 3], 10, undefined, 'inside', false, [10, 1]],
];

test('scale gives the output sizes sharp gives for each fit mode', () => {
  for (const [[w, h], width, height, fit, withoutEnlargement, want] of SIZES) {
    const got = fitSizes(w, h, { width, height, fit, withoutEnlargement, position: 'centre' }).out;
    assert.deepStrictEqual(got, want, `${w} x ${h} to ${width} x ${height} ${fit}${withoutEnlargement ? ' withoutEnlargement' : ''}`);
  }
});

// sharp as an oracle, from the benchmark package where it is installed.
const SHARP = path.join(__dirname, '..', 'bench', 'node_modules', 'sharp');
const sharp = fs.existsSync(SHARP) ? require(SHARP) : null;

test('sizes and crop/frame positions equal sharp\'s over a table (skipped without sharp)', { skip: sharp ? false : 'sharp is not installed in bench/' }, async () => {
  const inputs = [[640, 480], [333, 777], [101, 3], [1, 1]];
  const targets = [[256, undefined], [undefined, 170], [256, 170], [3, 500], [641, 479]];
  const checks = [];
  for (const [w, h] of inputs) {
    const png = await sharp({ create: { width: w, height: h, channels: 3, background: { r: 1, g: 2, b: 3 } } }).png().toBuffer();
    for (const [width, height] of targets) {
      for (const fit of ['cover', 'contain', 'fill', 'inside', 'outside']) {
        for (const withoutEnlargement of [false, true]) {
          checks.push(sharp(png).resize({ width, height, fit, withoutEnlargement }).raw().toBuffer({ resolveWithObject: true }).then(({ info }) => {
            assert.deepStrictEqual(fitSizes(w, h, { width, height, fit, withoutEnlargement, position: 'centre' }).out, [info.width, info.height],
              `${w} x ${h} to ${width} x ${height} ${fit} ${withoutEnlargement}`);
          }));
        }
      }
    }
  }
  await Promise.all(checks);
  // Where the scale keeps the size, cover crops and contain frames alone
  // move pixels: both must be sharp's, pixel for pixel, at every position.
  const src = photoPng(40, 30, false);
  for (const position of ['centre', 'top', 'right top', 'right', 'right bottom', 'bottom', 'left bottom', 'left', 'left top']) {
    for (const [fit, width, height] of [['cover', 40, 17], ['cover', 23, 30], ['contain', 40, 45], ['contain', 61, 30]]) {
      const theirs = await sharp(src).resize({ width, height, fit, position, background: { r: 10, g: 20, b: 30 } }).raw().toBuffer();
      const ours = await pixmill(src).scale({ width, height, fit, position, background: { r: 10, g: 20, b: 30 } }).raw();
      assert.ok(ours.data.equals(theirs), `${fit} ${width} x ${height} ${position}`);
    }
  }
});

// Every layout the band-wise scale takes: [channels, sampleBytes, alpha index + 1, flags].
const BAND_LAYOUTS = [[1, 1, 0, 0], [2, 1, 2, 0], [3, 1, 0, 0], [4, 1, 4, 0], [4, 1, 4, 1], [3, 2, 0, 0], [4, 2, 4, 2], [2, 2, 2, 0]];

test('the band-wise scale gives the whole-image scale\'s bytes however the rows are cut', async () => {
  const feed = (id, rows) => new Promise((resolve, reject) => extra.scalerFeed(id, rows, (err, out) => (err ? reject(err) : resolve(out))));
  // 31 x 21 to 44 x 59 (cubic): windows whose first row steps back where a zero weight was trimmed.
  const sizes = [[37, 29, 9, 7], [20, 16, 53, 41], [31, 21, 44, 59], [64, 48, 64, 13], [31, 40, 31, 40], [300, 4, 17, 1], [5, 90, 5, 200]];
  for (const [channels, sampleBytes, alpha, flags] of BAND_LAYOUTS) {
    for (const [w, h, ow, oh] of sizes) {
      for (const kernel of Object.keys(KERNELS)) {
        const data = bytes(w * h * channels * sampleBytes, w + h + channels);
        if (flags & 1) for (let i = 0; i < data.length; i += 4) for (let k = 0; k < 3; k++) data[i + k] = Math.min(data[i + k], data[i + 3]);
        const whole = extra.scale(data, w, h, channels, sampleBytes, alpha, flags, ow, oh, KERNELS[kernel]);
        const id = extra.scalerOpen(channels, sampleBytes, alpha, flags, w, h, ow, oh, KERNELS[kernel]);
        const rowBytes = w * channels * sampleBytes;
        const parts = [];
        for (let y = 0, n = 1; y < h; y += n, n = (n % 4) + 1) {
          parts.push(await feed(id, data.subarray(y * rowBytes, Math.min(h, y + n) * rowBytes)));
        }
        extra.streamFree(id);
        assert.ok(Buffer.concat(parts).equals(whole), `${channels} x ${sampleBytes * 8}-bit flags ${flags}, ${w} x ${h} to ${ow} x ${oh} ${kernel}`);
      }
    }
  }
});

test('a pipeline runs in bands and whole with the same pixels, and bands hold only bands', async (t) => {
  // 240 x 180 RGBA is a small image: sent through bands and the whole path all the same.
  noSmallImages(t);
  const png = photoPng(240, 180);
  const cases = [
    { width: 37, fit: 'inside' }, { width: 50, height: 20 }, { width: 50, height: 60, fit: 'contain', background: [255, 0, 0, 128], position: 'left' },
    { width: 300, height: 100, fit: 'fill', kernel: 'cubic' }, { height: 31, fit: 'outside', kernel: 'nearest' }, { width: 240, kernel: 'box' },
  ];
  for (const o of cases) {
    const banded = pixmill.decode(await pixmill(png).scale(o).toBuffer(), { format: 'rgba8' });
    // An identity step makes the plan run whole: decodeAsync, scaleAsync, encodeAsync.
    const whole = await pixmill(png).scale(o).rotate(0).raw();
    assert.deepStrictEqual([banded.width, banded.height], [whole.width, whole.height], JSON.stringify(o));
    assert.ok(banded.data.equals(whole.data), JSON.stringify(o));
    // And the whole scale is the plain function's.
    const { scaled } = fitSizes(240, 180, { fit: 'cover', position: 'centre', ...o });
    const plain = pixmill.scale(pixmill.decode(png, { format: 'rgba8' }), { width: scaled[0], height: scaled[1], kernel: o.kernel });
    if (scaled[0] === whole.width && scaled[1] === whole.height) assert.ok(plain.data.equals(whole.data), `plain ${JSON.stringify(o)}`);
  }
  // The band scaler's own memory is its ring of filtered rows: a 1000 x
  // 4000 image (16 MB) scaled to 8 x 8 holds the kernel's rows of 8 columns.
  const id = extra.scalerOpen(4, 1, 4, 0, 1000, 4000, 8, 8, KERNELS.lanczos3);
  const held = extra.streamMemory();
  extra.streamFree(id);
  assert.ok(held > 0 && held < 1 << 20, `the scaler holds ${held} bytes`);
});

// crop and pad over RGBA8 pixels as pngjs gives them: the model the framed
// files are checked against. `alpha` says whether the working layout keeps
// the background's alpha (an RGB layout is opaque).
function frameModel(image, chain, alpha) {
  let { data, width, height } = image;
  for (const [op, a] of chain) {
    if (op === 'crop') {
      const out = Buffer.alloc(a.width * a.height * 4);
      for (let y = 0; y < a.height; y++) data.copy(out, y * a.width * 4, ((a.top + y) * width + a.left) * 4, ((a.top + y) * width + a.left + a.width) * 4);
      [data, width, height] = [out, a.width, a.height];
    } else if (op === 'pad') {
      const w = width + a.left + a.right, h = height + a.top + a.bottom;
      const bg = [a.background.r, a.background.g, a.background.b, alpha ? Math.round(a.background.alpha * 255) : 255];
      const out = Buffer.alloc(w * h * 4);
      for (let i = 0; i < w * h; i++) out.set(bg, i * 4);
      for (let y = 0; y < height; y++) data.copy(out, ((a.top + y) * w + a.left) * 4, y * width * 4, (y + 1) * width * 4);
      [data, width, height] = [out, w, h];
    } else {
      return null; // a scale: no model here
    }
  }
  return { data, width, height };
}

test('crops, pads and a scale run in bands and write the whole path\'s file, with the pixels of a model', async (t) => {
  // Whether the whole path ran: it decodes with decodeAsync, the band path never does.
  const decoding = require('../lib/decode');
  const decodeAsync = decoding.decodeAsync;
  let wholeRuns = 0;
  decoding.decodeAsync = (...args) => { wholeRuns++; return decodeAsync(...args); };
  t.after(() => { decoding.decodeAsync = decodeAsync; });
  // PngSuite's 32 x 32 files are small images: sent through bands and the whole path all the same.
  noSmallImages(t);
  const bg = { r: 200, g: 10, b: 90, alpha: 0.2 };
  const pad = { top: 10, right: 10, bottom: 10, left: 10, background: bg };
  const chains = [
    ['pad', [['pad', pad]]],
    ['pad on two sides, none on the others', [['pad', { top: 0, right: 3, bottom: 5, left: 0, background: bg }]]],
    ['crop', [['crop', { left: 3, top: 5, width: 20, height: 7 }]]],
    ['crop to one row', [['crop', { left: 0, top: 31, width: 32, height: 1 }]]],
    ['crop, then pad', [['crop', { left: 3, top: 5, width: 20, height: 7 }], ['pad', pad]]],
    ['pad, then a crop across the border', [['pad', pad], ['crop', { left: 5, top: 7, width: 30, height: 30 }]]],
    ['scale, then pad', [['scale', { width: 24 }], ['pad', pad]]],
    ['pad, then scale', [['pad', pad], ['scale', { width: 17, height: 9, fit: 'fill' }]]],
    ['crop, contain, crop', [['crop', { left: 1, top: 2, width: 30, height: 20 }], ['scale', { width: 30, height: 30, fit: 'contain', background: bg }], ['crop', { left: 2, top: 2, width: 20, height: 20 }]]],
    ['cover, then crop', [['scale', { width: 16, height: 12 }], ['crop', { left: 4, top: 0, width: 8, height: 12 }]]],
  ];
  const suite = (f) => fs.readFileSync(path.join(SUITE, f));
  const inputs = [
    ['8-bit RGB (the fast decoder)', suite('basn2c08.png'), false],
    ['8-bit RGBA (the fast decoder)', suite('basn6a08.png'), true],
    ['palette', suite('basn3p08.png'), true],
    ['gray', suite('basn0g08.png'), false],
    ['interlaced RGB', suite('basi2c08.png'), false],
    ['16-bit RGB', suite('basn2c16.png'), true],
    // pngjs zeroes the colour of the pixels tRNS makes transparent: libpng's decode is this one's model input.
    ['RGB with tRNS', suite('tbrn2c08.png'), true, false, true],
    // Several bands of rows (about 1 MiB each), from bytes and from a stream.
    ['1100 x 400 RGBA', photoPng(1100, 400), true],
    ['1100 x 400 RGB, streamed', photoPng(1100, 400, false), false, true],
  ];
  const run = (input, chain, streamed) => {
    let p = pixmill(streamed ? Readable.from([input.subarray(0, 1000), input.subarray(1000)]) : input);
    for (const [op, a] of chain) p = p[op](a);
    return p;
  };
  for (const [name, png, alpha, streamed, byLibpng] of inputs) {
    const decoded = byLibpng ? pixmill.decode(png, { format: 'rgba8' }) : PNG.sync.read(png);
    for (const [chainName, chain] of chains) {
      const what = `${chainName} of ${name}`;
      const before = wholeRuns;
      const banded = await run(png, chain, streamed).toBuffer();
      assert.strictEqual(wholeRuns, before, `${what} runs in bands`);
      // An identity step makes the plan run whole.
      const whole = await run(png, chain, streamed).rotate(0).toBuffer();
      assert.strictEqual(wholeRuns, before + 1, `${what} runs whole with rotate(0)`);
      assert.ok(banded.equals(whole), `${what}: the band path's file is the whole path's`);
      const got = PNG.sync.read(banded);
      const want = frameModel(decoded, chain, alpha) || PNG.sync.read(whole);
      assert.deepStrictEqual([got.width, got.height], [want.width, want.height], what);
      assert.ok(got.data.equals(want.data), `${what}: pixels`);
    }
  }
});

// The plain functions over the decoded image, and an image's working layout
// in RGBA8 as pngjs gives it.
const background = { rgb8: [200, 10, 90], rgba8: [200, 10, 90, 255], rgba16: [200 * 257, 10 * 257, 90 * 257, 65535] };
const cropPlain = (img, a) => {
  // crop moves whole pixels: 16-bit samples go as pairs of bytes.
  const out = pixmill.crop({ ...img, format: img.format === 'rgba16' ? undefined : img.format, bitDepth: 8, colorType: undefined, rowBytes: undefined }, { x: a.left, y: a.top, width: a.width, height: a.height });
  return { ...img, data: out.data, width: out.width, height: out.height };
};
function asRgba8(img) {
  if (img.format === 'rgba8') return img.data;
  const out = Buffer.alloc(img.width * img.height * 4, 255);
  for (let i = 0; i < img.width * img.height; i++) img.data.copy(out, i * 4, i * 3, i * 3 + 3);
  return out;
}

test('a small image runs the plain way: its file is encode\'s of the plain functions\' pixels with png()\'s options', async (t) => {
  // The plain way decodes with decodeAsync; the band path never does.
  const decoding = require('../lib/decode');
  const decodeAsync = decoding.decodeAsync;
  let decodes = 0;
  decoding.decodeAsync = (...args) => { decodes++; return decodeAsync(...args); };
  t.after(() => { decoding.decodeAsync = decodeAsync; });
  const bg = { r: 200, g: 10, b: 90 };
  const pad = { top: 10, right: 3, bottom: 0, left: 7, background: bg };
  const crop = { left: 3, top: 5, width: 20, height: 7 };
  // name, the steps, the plain functions, png() options, crops and pads alone (frameModel's chain)
  const chains = [
    ['pad', (p) => p.pad(pad), (img) => pixmill.pad(img, { ...pad, background: background[img.format] }), {}, [['pad', { ...pad, background: { ...bg, alpha: 1 } }]]],
    ['crop at level 9', (p) => p.crop(crop), (img) => cropPlain(img, crop), { level: 9 }, [['crop', crop]]],
    ['crop, then pad, at level 1 with Paeth alone', (p) => p.crop(crop).pad(pad),
      (img) => pixmill.pad(cropPlain(img, crop), { ...pad, background: background[img.format] }), { level: 1, filters: ['paeth'] },
      [['crop', crop], ['pad', { ...pad, background: { ...bg, alpha: 1 } }]]],
    ['scale, then pad, interlaced', (p) => p.scale({ width: 20, height: 13, fit: 'fill', kernel: 'cubic' }).pad(pad),
      (img) => pixmill.pad({ ...img, ...pixmill.scale(img, { width: 20, height: 13, kernel: 'cubic' }) }, { ...pad, background: background[img.format] }), { interlaceType: 'adam7' }],
    ['rotate and flop (the whole path) with a text', (p) => p.rotate(90).flop(), (img) => pixmill.flop(pixmill.rotate(img, 90)), { text: [{ keyword: 'Comment', text: 'small' }] }],
    ['no step, zlib at level 0', (p) => p, (img) => img, { deflater: 'zlib', level: 0 }, []],
  ];
  const suite = (f) => fs.readFileSync(path.join(SUITE, f));
  // name, PNG, working layout, whether pngjs gives the model's pixels
  const inputs = [
    ['8-bit RGB', suite('basn2c08.png'), 'rgb8', true],
    ['8-bit RGBA', suite('basn6a08.png'), 'rgba8', true],
    ['palette', suite('basn3p08.png'), 'rgba8', true],
    ['gray', suite('basn0g08.png'), 'rgb8', true],
    ['interlaced RGB', suite('basi2c08.png'), 'rgb8', true],
    ['16-bit RGB', suite('basn2c16.png'), 'rgba16', false],
    ['RGB with tRNS', suite('tbrn2c08.png'), 'rgba8', false],
    ['256 x 256 RGB', photoPng(256, 256, false), 'rgb8', true],
    // Near the limit: padded, 510 x 510 RGBA is 1 040 400 bytes (of 1 MiB).
    ['500 x 500 RGBA', photoPng(500, 500), 'rgba8', true],
  ];
  for (const [name, png, format, modelled] of inputs) {
    const decoded = pixmill.decode(png, { format });
    for (const [chainName, steps, plain, options, frames] of chains) {
      const what = `${chainName} of ${name}`;
      const before = decodes;
      const file = await steps(pixmill(png)).png(options).toBuffer();
      assert.strictEqual(decodes, before + 1, `${what} runs the plain way`);
      const want = plain(decoded);
      assert.ok(file.equals(pixmill.encode(want.data, { width: want.width, height: want.height, format, ...options })), `${what}: encode's file`);
      if (format === 'rgba16') continue;
      // The pixels, by an independent decoder.
      const got = PNG.sync.read(file);
      assert.deepStrictEqual([got.width, got.height], [want.width, want.height], what);
      assert.ok(got.data.equals(asRgba8(want)), `${what}: pixels`);
      if (frames && modelled) assert.ok(got.data.equals(frameModel(PNG.sync.read(png), frames, format === 'rgba8').data), `${what}: the model's pixels`);
    }
  }

  // The threshold counts the working layout's bytes of the input and of
  // every step's result: one byte over, the plan runs in bands.
  const was = smallImages.bytes;
  t.after(() => { smallImages.bytes = was; });
  const rgb = suite('basn2c08.png'); // 32 x 32, 3072 bytes as rgb8
  for (const [limit, steps, plainWay, why] of [
    [3072, (p) => p.crop(crop), true, 'the input at the limit'],
    [3071, (p) => p.crop(crop), false, 'the input over the limit'],
    [3072, (p) => p.pad({ top: 1 }), false, 'the result over the limit'],
    [3072, (p) => p.pad({ top: 1 }).crop({ width: 32, height: 32 }), false, 'a step\'s result over the limit'],
    [3072, (p) => p.crop(crop).pad({ left: 40 }), true, 'every image at most the limit'],
  ]) {
    smallImages.bytes = limit;
    const before = decodes;
    const file = await steps(pixmill(rgb)).toBuffer();
    assert.strictEqual(decodes, before + (plainWay ? 1 : 0), why);
    smallImages.bytes = was;
    assert.ok(PNG.sync.read(file).data.equals(PNG.sync.read(await steps(pixmill(rgb)).toBuffer()).data), `${why}: the same pixels either way`);
  }

  // Every end and input kind takes the plain way's file.
  const dir = tmp();
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const png = photoPng(64, 48);
  const input = path.join(dir, 'in.png');
  fs.writeFileSync(input, png);
  const want = await pixmill(png).pad(pad).toBuffer();
  const target = path.join(dir, 'out.png');
  assert.deepStrictEqual(await pixmill(input).pad(pad).toFile(target), { width: 74, height: 58, size: want.length });
  assert.ok(fs.readFileSync(target).equals(want), 'toFile');
  const streamed = path.join(dir, 'streamed.png');
  await pipeline(fs.createReadStream(input, { highWaterMark: 100 }), pixmill().pad(pad), fs.createWriteStream(streamed));
  assert.ok(fs.readFileSync(streamed).equals(want), 'the Duplex form');
  assert.ok((await pixmill(Readable.from([png.subarray(0, 50), png.subarray(50)])).pad(pad).toBuffer()).equals(want), 'a stream');
  assert.deepStrictEqual([(await pixmill(png).pad(pad).metadata()).width], [74]);

  // Aborted while its decode waits in the pool's queue: every end rejects
  // with the reason, and toFile leaves the old file and no temporary file.
  const busyImage = { data: bytes(200 * 150 * 4, 7), width: 200, height: 150, format: 'rgba8' };
  const reason = new Error('gone');
  const ends = [['toBuffer', (p) => p.toBuffer()], ['toFile', (p) => p.toFile(target)]];
  for (const [name, end] of ends) {
    const busy = Array.from({ length: pixmill.concurrency() }, () => pixmill.quantizeAsync(busyImage));
    const c = new AbortController();
    const run = end(pixmill(png, { signal: c.signal }).pad(pad));
    await new Promise((resolve) => setTimeout(resolve, 5));
    c.abort(reason);
    await assert.rejects(run, (err) => err === reason, name);
    await Promise.all(busy);
  }
  assert.ok(fs.readFileSync(target).equals(want), 'the old file stays');
  assert.deepStrictEqual(fs.readdirSync(dir).sort(), ['in.png', 'out.png', 'streamed.png'], 'no temporary file');
});

// Each step against its plain function on the decoded image.
test('each step gives what its plain function gives', async () => {
  const png = photoPng(23, 17);
  const rgba = pixmill.decode(png, { format: 'rgba8' });
  const overlay = pixmill.decode(photoPng(5, 4), { format: 'rgba8' });
  const cases = [
    ['rotate 90', (p) => p.rotate(90), () => pixmill.rotate(rgba, 90)],
    ['rotate 270', (p) => p.rotate(-90), () => pixmill.rotate(rgba, 270)],
    ['flip', (p) => p.flip(), () => pixmill.flip(rgba)],
    ['flop', (p) => p.flop(), () => pixmill.flop(rgba)],
    ['crop', (p) => p.crop({ left: 3, top: 2, width: 10, height: 9 }), () => pixmill.crop(rgba, { x: 3, y: 2, width: 10, height: 9 })],
    ['pad', (p) => p.pad({ top: 1, left: 2, right: 3, bottom: 4, background: [1, 2, 3, 4] }), () => pixmill.pad(rgba, { top: 1, left: 2, right: 3, bottom: 4, background: [1, 2, 3, 4] })],
    ['composite', (p) => p.composite([{ input: overlay, left: 20, top: -1 }]), () => pixmill.composite(rgba, [{ input: overlay, left: 20, top: -1 }])],
    ['scale', (p) => p.scale({ width: 9, height: 5, fit: 'fill', kernel: 'cubic' }), () => pixmill.scale(rgba, { width: 9, height: 5, kernel: 'cubic' })],
    ['quantize', (p) => p.quantize({ colors: 8 }), () => pixmill.quantize(rgba, { colors: 8 })],
    ['in order', (p) => p.rotate(90).crop({ width: 5, height: 6 }).flop(), () => pixmill.flop(pixmill.crop(pixmill.rotate(rgba, 90), { width: 5, height: 6 }))],
  ];
  for (const [name, steps, plain] of cases) {
    const got = await steps(pixmill(png)).raw();
    const want = plain();
    assert.deepStrictEqual([got.width, got.height], [want.width, want.height], name);
    assert.ok(got.data.equals(want.data), name);
    // The PNG it writes holds those pixels (an independent decoder reads it).
    const file = PNG.sync.read(await steps(pixmill(png)).toBuffer());
    const expected = want.colorType === 'palette'
      ? pixmill.decode(pixmill.encode(want.data, want), { format: 'rgba8' }).data
      : want.data;
    assert.ok(file.data.equals(expected), `${name} encoded`);
  }
});

test('every input kind and every end agree', async () => {
  const dir = tmp();
  const png = photoPng(64, 48);
  const file = path.join(dir, 'in.png');
  fs.writeFileSync(file, png);
  const want = await pixmill(png).scale({ width: 16, fit: 'inside' }).toBuffer();
  const inputs = [
    ['Buffer', () => png], ['Uint8Array', () => new Uint8Array(png)], ['path', () => file], ['file URL', () => pathToFileURL(file)],
    ['stream', () => fs.createReadStream(file, { highWaterMark: 100 })], ['Readable.from', () => Readable.from([png.subarray(0, 10), png.subarray(10)])],
  ];
  for (const [name, input] of inputs) {
    assert.ok((await pixmill(input()).scale({ width: 16, fit: 'inside' }).toBuffer()).equals(want), `${name} toBuffer`);
    const out = path.join(dir, `${name}.png`);
    const info = await pixmill(input()).scale({ width: 16, fit: 'inside' }).toFile(out);
    assert.ok(fs.readFileSync(out).equals(want), `${name} toFile`);
    assert.deepStrictEqual(info, { width: 16, height: 12, size: want.length }, `${name} toFile's answer`);
    const raw = await pixmill(input()).scale({ width: 16, fit: 'inside' }).raw();
    assert.ok(raw.data.equals(pixmill.decode(want, { format: 'rgba8' }).data), `${name} raw`);
    assert.strictEqual(raw.format, 'rgba8');
    const meta = await pixmill(input()).metadata();
    assert.deepStrictEqual([meta.width, meta.height, meta.colorType], [64, 48, 'rgba'], `${name} metadata`);
    // Read as a stream.
    const chunks = [];
    for await (const chunk of pixmill(input()).scale({ width: 16, fit: 'inside' })) chunks.push(chunk);
    assert.ok(Buffer.concat(chunks).equals(want), `${name} read as a stream`);
  }
  // Written to as a stream: a file piped in, the PNG piped out.
  const out = path.join(dir, 'duplex.png');
  await pipeline(fs.createReadStream(file, { highWaterMark: 333 }), pixmill().scale({ width: 16, fit: 'inside' }), fs.createWriteStream(out));
  assert.ok(fs.readFileSync(out).equals(want), 'Duplex');
  // With steps, metadata describes the result.
  assert.deepStrictEqual([(await pixmill(png).rotate(90).metadata()).width], [48]);
  fs.rmSync(dir, { recursive: true });
});

test('metadata reads the header and chunks without decoding; frames decodes the animation', async () => {
  // Image data that does not inflate: a decode fails, metadata does not.
  const png = photoPng(8, 8);
  const broken = Buffer.from(png);
  let at = 8;
  while (broken.toString('latin1', at + 4, at + 8) !== 'IDAT') at += 12 + broken.readUInt32BE(at);
  broken.fill(0x55, at + 10, at + 8 + broken.readUInt32BE(at));
  assert.strictEqual((await pixmill(broken).metadata()).width, 8);
  await assert.rejects(pixmill(broken).raw());
  const apng = fs.readFileSync(path.join(__dirname, 'fixtures', 'apng', 'apngasm-sprite.png'));
  const animation = await pixmill(apng).frames();
  const want = pixmill.decodeFrames(apng);
  assert.strictEqual(animation.frames.length, want.frames.length);
  const flopped = await pixmill(apng).flop().frames();
  flopped.frames.forEach((f, i) => assert.ok(f.data.equals(pixmill.flop({ data: want.frames[i].data, width: want.width, height: want.height, format: 'rgba8' }).data), `frame ${i}`));
});

test('PngSuite files of every layout go through a thumbnail in bands as decoded and scaled whole', async () => {
  const files = fs.readdirSync(SUITE).filter((f) => /^bas[in]|^tbbn|^tp0n|^s0[1-9]/.test(f));
  assert.ok(files.length > 30);
  for (const f of files) {
    const png = fs.readFileSync(path.join(SUITE, f));
    const banded = await pixmill(png).scale({ width: 13, height: 7 }).toBuffer();
    const whole = await pixmill(png).scale({ width: 13, height: 7 }).flip().flip().raw();
    const decoded = pixmill.decode(banded, { format: whole.format });
    assert.ok(decoded.data.equals(whole.data), f);
  }
});

test('toFile is atomic: a failed run leaves the old file as it was and no temporary file', async () => {
  const dir = tmp();
  const target = path.join(dir, 'out.png');
  fs.writeFileSync(target, 'old');
  const png = photoPng(64, 48);
  // Cut off after the first rows: the band path fails part-way, after bytes were written.
  const cut = png.subarray(0, png.length - 200);
  for (const [name, run] of [
    ['cut off, in bands', () => pixmill(cut).scale({ width: 16 }).toFile(target)],
    ['cut off, padded in bands', () => pixmill(cut).pad({ top: 4, left: 4 }).toFile(target)],
    ['cut off, padded in bands from a stream', () => pixmill(Readable.from([cut])).crop({ width: 30, height: 20 }).pad({ right: 4 }).toFile(target)],
    ['cut off, whole', () => pixmill(cut).rotate(90).toFile(target)],
    ['a stream that fails', () => {
      const stream = new PassThrough();
      stream.write(png.subarray(0, 500));
      setImmediate(() => stream.destroy(new Error('gone')));
      return pixmill(stream).scale({ width: 16 }).toFile(target);
    }],
    ['not a PNG', () => pixmill(Buffer.from('not a png at all, not at all, no')).toFile(target)],
  ]) {
    await assert.rejects(run(), undefined, name);
    assert.strictEqual(fs.readFileSync(target, 'utf8'), 'old', name);
    assert.deepStrictEqual(fs.readdirSync(dir), ['out.png'], name);
  }
  await pixmill(png).toFile(target);
  assert.deepStrictEqual(fs.readdirSync(dir), ['out.png']);
  assert.strictEqual(PNG.sync.read(fs.readFileSync(target)).width, 64);
  fs.rmSync(dir, { recursive: true });
});

test('bad steps are refused when they are chained or planned, before any pixel moves', async () => {
  const png = photoPng(8, 8);
  const cases = [
    ['no size', () => pixmill(png).scale({}), TypeError, /width or options.height/],
    ['fit', () => pixmill(png).scale({ width: 4, fit: 'stretch' }), RangeError, /options.fit must be one of/],
    ['position', () => pixmill(png).scale({ width: 4, position: 'middle' }), RangeError, /options.position must be one of/],
    ['kernel', () => pixmill(png).scale({ width: 4, kernel: 'lanczos2' }), RangeError, /options.kernel must be one of/],
    ['typo', () => pixmill(png).scale({ widht: 4 }), TypeError, /options.widht is not an option of scale/],
    ['angle', () => pixmill(png).rotate(45), RangeError, /multiple of 90/],
    ['blend', () => pixmill(png).composite([{ input: png, blend: 'screen' }]), RangeError, /'over'/],
    ['input', () => pixmill(42), TypeError, /input must be/],
  ];
  for (const [name, call, Kind, message] of cases) assert.throws(call, (e) => e instanceof Kind && message.test(e.message), name);
  await assert.rejects(pixmill(png).crop({ left: 4, width: 5, height: 1 }).toBuffer(), /reaches outside the 8 x 8 image/);
  await assert.rejects(pixmill(png).scale({ width: 4, background: [1, 2] }).toBuffer(), /must have 4 entries/);
  await assert.rejects(pixmill(png, { maxPixels: 100 }).scale({ width: 11, height: 10, fit: 'fill' }).toBuffer(), /more than options.maxPixels/);
});

// The fast incremental decoder alone: rows of `png` fed in pieces of `step`
// bytes, or null when it gave up.
async function fastRows(png, format, step) {
  const id = extra.fastDecoderOpen(format === 'rgba8' ? 1 : 2, 2 ** 40, 3);
  const feed = (piece) => new Promise((resolve) => extra.fastDecoderFeed(id, piece, (err, outcome) => resolve(outcome)));
  const bands = [];
  try {
    for (let at = 0; at < png.length; at += step) {
      const outcome = await feed(png.subarray(at, at + step));
      bands.push(...outcome.bands);
      if (!outcome.ok) return null;
    }
    const end = extra.fastDecoderEnd(id);
    bands.push(...end.bands);
    if (!end.ok) return null;
    bands.forEach((b, i) => assert.strictEqual(b.y, i * 3));
    return Buffer.concat(bands.map((b) => b.data));
  } finally {
    extra.streamFree(id);
  }
}

test('the fast incremental decoder gives libpng\'s rows for the layouts it takes, in pieces of any size, and gives up on the rest', async () => {
  // Taken: 8-bit RGB (as rgb8) and RGBA (as rgba8), not interlaced, no tRNS.
  let taken = 0;
  for (const f of fs.readdirSync(SUITE).filter((f) => f.endsWith('.png') && !f.startsWith('x'))) {
    const png = fs.readFileSync(path.join(SUITE, f));
    const header = { type: png[25], depth: png[24], interlaced: png[28] === 1, trns: png.includes(Buffer.from('tRNS')) };
    for (const format of ['rgba8', 'rgb8']) {
      const rows = await fastRows(png, format, 1 + (png.length % 97));
      const takes = header.depth === 8 && !header.interlaced && !header.trns && header.type === (format === 'rgba8' ? 6 : 2);
      if (!takes) {
        assert.strictEqual(rows, null, `${f} ${format} is not taken`);
        continue;
      }
      if (rows === null) continue; // a chunk it leaves to libpng
      taken++;
      assert.ok(rows.equals(pixmill.decode(png, { format }).data), `${f} ${format}`);
    }
  }
  assert.ok(taken >= 12, `${taken} files taken`);
  // Damaged files: given up on, however they are cut, and the pipeline then
  // ends as the reference decoder does.
  const good = photoPng(30, 20);
  const chunkAt = (png, type) => { let at = 8; while (png.toString('latin1', at + 4, at + 8) !== type) at += 12 + png.readUInt32BE(at); return at; };
  const idat = chunkAt(good, 'IDAT');
  const withIdat = (png, data) => Buffer.concat([png.subarray(0, idat), chunk('IDAT', data), png.subarray(idat + 12 + png.readUInt32BE(idat))]);
  const rows = Buffer.alloc(20 * (30 * 4 + 1));
  const damaged = [
    ['an IDAT CRC', (p) => { p[idat + 8 + p.readUInt32BE(idat)] ^= 1; return p; }],
    ['deflate data', (p) => p.fill(0xff, idat + 20, idat + 40)],
    ['cut before IEND', (p) => p.subarray(0, p.length - 12)],
    ['cut in the image data', (p) => p.subarray(0, idat + 100)],
    ['a bad filter type', (p) => withIdat(p, zlib.deflateSync(Buffer.concat([Buffer.from([5]), rows.subarray(1)])))],
    ['too little image data', (p) => withIdat(p, zlib.deflateSync(rows.subarray(0, rows.length - 1)))],
    ['too much image data', (p) => withIdat(p, zlib.deflateSync(Buffer.concat([rows, Buffer.alloc(1)])))],
    ['data after the zlib stream', (p) => withIdat(p, Buffer.concat([zlib.deflateSync(rows), Buffer.alloc(3)]))],
    // libpng refuses a second PLTE (found by the fuzzer): a palette is left to libpng.
    ['two PLTE chunks', (p) => Buffer.concat([p.subarray(0, idat), chunk('PLTE', Buffer.alloc(6)), chunk('PLTE', Buffer.alloc(6)), p.subarray(idat)])],
    ['a chunk type of no letters', (p) => Buffer.concat([p.subarray(0, idat), chunk('a1b2', Buffer.alloc(2)), p.subarray(idat)])],
  ];
  for (const [name, damage] of damaged) {
    const png = damage(Buffer.from(good));
    for (const step of [1, 33, 1 << 20]) assert.strictEqual(await fastRows(png, 'rgba8', step), null, `${name}, pieces of ${step}`);
    const whole = pixmill(png).scale({ width: 10 }).rotate(0).toBuffer().then((b) => pixmill.decode(b).data, (e) => e.message);
    const bands = pixmill(png).scale({ width: 10 }).toBuffer().then((b) => pixmill.decode(b).data, (e) => e.message);
    const [a, b] = await Promise.all([whole, bands]);
    if (typeof a === 'string') assert.strictEqual(typeof b, 'string', `${name}: both fail (${a})`);
    else assert.ok(Buffer.isBuffer(b) && a.equals(b), `${name}: both succeed alike`);
  }
  // Good rows whatever the filters: the same image data with each filter type on every row.
  const pixels = bytes(30 * 20 * 4, 3);
  for (const filter of ['none', 'sub', 'up', 'average', 'paeth']) {
    const png = pixmill.encode(pixels, { width: 30, height: 20, alpha: true, filters: [filter] });
    assert.ok((await fastRows(png, 'rgba8', 50)).equals(pixels), filter);
  }
});

test('a signal cancels a pipeline: aborted before, nothing starts; aborted during, every end rejects with its reason', async (t) => {
  const dir = tmp();
  const small = photoPng(24, 16);
  const reason = new Error('the client went away');
  const before = AbortSignal.abort(reason);
  // Spy on the pool's cancel to see queued jobs dropped.
  const cancel = extra.cancel;
  let cancelled = 0;
  extra.cancel = (id) => { if (id) cancelled++; return cancel(id); };
  t.after(() => { extra.cancel = cancel; fs.rmSync(dir, { recursive: true, force: true }); });

  assert.throws(() => pixmill(small, { signal: {} }), /options.signal must be an AbortSignal/);
  const ends = {
    toBuffer: (p) => p.toBuffer(), toFile: (p) => p.toFile(path.join(dir, 'before.png')), raw: (p) => p.raw(),
    metadata: (p) => p.metadata(), frames: (p) => p.frames(),
  };
  for (const [name, end] of Object.entries(ends)) {
    for (const steps of [(p) => p, (p) => p.scale({ width: 8 }), (p) => p.pad({ top: 2 }), (p) => p.rotate(90)]) {
      await assert.rejects(end(steps(pixmill(small, { signal: before }))), (err) => err === reason, name);
    }
  }
  assert.deepStrictEqual(fs.readdirSync(dir), [], 'no file, no temporary file');
  assert.strictEqual(cancelled, 0, 'nothing was queued');

  // A large thumbnail runs in bands (decoder, scaler, encoder streams): abort once it runs.
  const busyImage = { data: bytes(200 * 150 * 4, 7), width: 200, height: 150, format: 'rgba8' };
  const big = photoPng(1200, 900);
  for (const [name, run] of [
    ['bands', (signal) => pixmill(big, { signal }).scale({ width: 300 }).toBuffer()],
    ['bands from a stream', (signal) => pixmill(Readable.from([big.subarray(0, 5000), big.subarray(5000)]), { signal }).scale({ width: 300 }).toBuffer()],
    ['padded in bands', (signal) => pixmill(big, { signal }).pad({ top: 10, left: 10 }).toBuffer()],
    ['padded in bands from a stream', (signal) => pixmill(Readable.from([big.subarray(0, 5000), big.subarray(5000)]), { signal }).crop({ width: 1000, height: 800 }).pad({ bottom: 3 }).toBuffer()],
    ['whole', (signal) => pixmill(big, { signal }).rotate(90).composite([{ input: small, left: 5, top: 5 }]).toBuffer()],
    ['whole, raw', (signal) => pixmill(big, { signal }).rotate(90).composite([{ input: small, left: 5, top: 5 }]).raw()],
  ]) {
    // Pool threads kept busy, so that the pipeline's jobs wait in the queue.
    const busy = Array.from({ length: pixmill.concurrency() }, () => pixmill.quantizeAsync(busyImage));
    const c = new AbortController();
    cancelled = 0;
    const end = run(c.signal);
    await new Promise((resolve) => setTimeout(resolve, 5));
    c.abort(reason);
    await assert.rejects(end, (err) => err === reason, name);
    await Promise.all(busy);
    assert.ok(cancelled > 0, `${name}: queued jobs were cancelled`);
  }
  // The pool is free and a pipeline runs as before.
  const want = await pixmill(big).scale({ width: 300 }).toBuffer();
  assert.ok((await pixmill(big, { signal: new AbortController().signal }).scale({ width: 300 }).toBuffer()).equals(want));

  // The Duplex form is destroyed with the reason.
  const c = new AbortController();
  const duplex = pixmill(undefined, { signal: c.signal }).scale({ width: 300 });
  const piped = pipeline(Readable.from([big]), duplex, new PassThrough().resume());
  setTimeout(() => c.abort(reason), 5);
  await assert.rejects(piped, (err) => err === reason);
  assert.ok(duplex.destroyed);
});

test('toFile is atomic on abort: the old file stays as it was and no temporary file is left', async () => {
  const dir = tmp();
  const target = path.join(dir, 'out.png');
  const old = photoPng(8, 8);
  fs.writeFileSync(target, old);
  const big = photoPng(1200, 900);
  const reason = new Error('stop');
  for (const chain of [(p) => p.scale({ width: 300 }), (p) => p.pad({ left: 10, right: 10 }), (p) => p.rotate(90).composite([{ input: old }])]) {
    for (const delay of [0, 5, 30]) {
      const c = new AbortController();
      const end = chain(pixmill(big, { signal: c.signal })).toFile(target);
      setTimeout(() => c.abort(reason), delay);
      // Aborted late, a run may have finished; otherwise it rejects with the reason.
      const outcome = await end.then(() => 'done', (err) => err);
      if (outcome === 'done') {
        fs.writeFileSync(target, old);
        continue;
      }
      assert.strictEqual(outcome, reason);
      assert.ok(fs.readFileSync(target).equals(old), `old file untouched after ${delay} ms`);
      assert.deepStrictEqual(fs.readdirSync(dir), ['out.png'], `no temporary file after ${delay} ms`);
    }
  }
  fs.rmSync(dir, { recursive: true, force: true });
});

test('a deflate stream that zlib refuses is refused from bytes and files as from a stream, with libpng\'s reason', async () => {
  // Found by the fast decoder's fuzz target: a dynamic block whose
  // literal/length code set is incomplete, which ISA-L's inflate once took.
  const file = path.join(__dirname, 'fixtures', 'streams', 'incomplete-code-set.png');
  const png = fs.readFileSync(file);
  const cause = 'IDAT: invalid literal/lengths set';
  assert.throws(() => pixmill.decode(png), (e) => e.cause === cause);
  for (const step of [1, 40, 1 << 20]) assert.strictEqual(await fastRows(png, 'rgb8', step), null, `pieces of ${step}`);
  const reference = await pixmill(fs.createReadStream(file)).toBuffer().then(() => null, (e) => e);
  assert.ok(reference instanceof Error);
  assert.strictEqual(reference.cause, cause);
  for (const source of [png, file]) {
    for (const chain of [(p) => p, (p) => p.scale({ width: 16 })]) {
      await assert.rejects(chain(pixmill(source)).toBuffer(), (e) => e.message === reference.message && e.cause === cause);
    }
  }
  // A window smaller than 32 KiB is left to libpng, whose output pieces
  // decide where a distance reaches too far back.
  const rows = Buffer.alloc(8 * 25, 7);
  for (let y = 0; y < 8; y++) rows[y * 25] = 0;
  const small = Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', Buffer.from([0, 0, 0, 8, 0, 0, 0, 8, 8, 2, 0, 0, 0])),
    chunk('IDAT', zlib.deflateSync(rows, { windowBits: 9 })), chunk('IEND')]);
  assert.strictEqual(await fastRows(small, 'rgb8', 1 << 20), null);
  assert.ok(pixmill.decode(small, { format: 'rgb8' }).data.equals(Buffer.concat(Array.from({ length: 8 }, (_, y) => rows.subarray(y * 25 + 1, y * 25 + 25)))));
});
