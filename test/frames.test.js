'use strict';
// Animated PNG: the frame table, compositing, damaged animations, limits, and
// agreement with apngdis and ffmpeg on files written by apngasm and ffmpeg.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync, spawnSync } = require('child_process');
// fast-png is an ES module (imported where used, for Node 18).
let fastPng;
const loadFastPng = async () => { fastPng = fastPng || (await import('fast-png')); return fastPng; };
const pixmill = require('..');
const { buildApng, rgbaRows, composite, u32 } = require('./helpers/apng');
const { chunk, buildPng, referenceDecode, parseChunks } = require('./helpers/png');
const zlib = require('zlib');

const FIXTURES = path.join(__dirname, 'fixtures', 'apng');
const CORPUS = fs.readdirSync(FIXTURES).filter((f) => f.endsWith('.png')).sort();
const has = (tool) => spawnSync('sh', ['-c', `command -v ${tool}`]).status === 0;

// The largest difference between two sample arrays of one length.
function maxDiff(a, b) {
  assert.strictEqual(a.length, b.length);
  let m = 0;
  for (let i = 0; i < a.length; i++) m = Math.max(m, Math.abs(a[i] - b[i]));
  return m;
}

function toRgba(image) {
  const { width, height, channels, data } = image;
  if (channels === 4) return Buffer.from(data);
  const out = Buffer.alloc(width * height * 4);
  for (let i = 0; i < width * height; i++) {
    for (let c = 0; c < 3; c++) out[4 * i + c] = data[i * channels + (channels < 3 ? 0 : c)];
    out[4 * i + 3] = channels === 2 ? data[2 * i + 1] : 255;
  }
  return out;
}

test('readInfo and decode report an animation; a still image has none', async () => {
  const still = buildPng().png;
  assert.strictEqual(pixmill.readInfo(still).animation, null);
  assert.strictEqual(pixmill.decode(still).animation, null);
  const file = fs.readFileSync(path.join(FIXTURES, 'ffmpeg-testsrc.png'));
  assert.deepStrictEqual(pixmill.readInfo(file).animation, { frames: 6, plays: 2 });
  const decoded = pixmill.decode(file, { format: 'rgba8' });
  assert.deepStrictEqual(decoded.animation, { frames: 6, plays: 2 });
  assert.deepStrictEqual((await pixmill.decodeAsync(file)).animation, { frames: 6, plays: 2 });
  // decode keeps returning the default image.
  assert.deepStrictEqual(decoded.data, pixmill.decodeFrames(file).frames[0].data);
});

test('the corpus: both decoders give the same frames, composited and not', () => {
  for (const name of CORPUS) {
    const file = fs.readFileSync(path.join(FIXTURES, name));
    for (const options of [{}, { format: 'rgba16' }, { composite: false, format: 'raw' }, { composite: false, format: 'rgb8' }]) {
      const fast = pixmill.decodeFrames(file, options);
      const libpng = pixmill.decodeFrames(file, { ...options, decoder: 'libpng' });
      assert.strictEqual(fast.frames.length, libpng.frames.length, name);
      fast.frames.forEach((f, i) => assert.ok(f.data.equals(libpng.frames[i].data), `${name} frame ${i} ${JSON.stringify(options)}`));
    }
  }
});

test('the corpus agrees with apngdis to within 1 in each sample', { skip: !has('apngdis') && 'apngdis is not installed' }, async () => {
  await loadFastPng();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pixmill-apngdis-'));
  try {
    for (const name of CORPUS) {
      fs.copyFileSync(path.join(FIXTURES, name), path.join(dir, name));
      execFileSync('apngdis', [path.join(dir, name), 'f'], { cwd: dir, stdio: 'ignore' });
      const ours = pixmill.decodeFrames(fs.readFileSync(path.join(FIXTURES, name)));
      ours.frames.forEach((frame, i) => {
        const theirs = fastPng.decode(fs.readFileSync(path.join(dir, `f${i + 1}.png`)));
        assert.ok(maxDiff(frame.data, toRgba(theirs)) <= 1, `${name} frame ${i}`);
        const delay = fs.readFileSync(path.join(dir, `f${i + 1}.txt`), 'latin1').match(/delay=(\d+)\/(\d+)/);
        assert.strictEqual(frame.delay, (Number(delay[1]) * 1000) / Number(delay[2]), `${name} delay ${i}`);
      });
      for (const f of fs.readdirSync(dir)) fs.rmSync(path.join(dir, f));
    }
  } finally {
    fs.rmSync(dir, { recursive: true });
  }
});

test('the corpus agrees with ffmpeg\'s decoder', { skip: !has('ffmpeg') && 'ffmpeg is not installed' }, () => {
  for (const name of CORPUS) {
    const ours = pixmill.decodeFrames(fs.readFileSync(path.join(FIXTURES, name)));
    const raw = execFileSync('ffmpeg', ['-v', 'error', '-i', path.join(FIXTURES, name), '-f', 'rawvideo', '-pix_fmt', 'rgba', '-'], { maxBuffer: 1 << 26 });
    const size = ours.width * ours.height * 4;
    assert.strictEqual(raw.length, size * ours.frames.length, name);
    ours.frames.forEach((frame, i) => {
      const theirs = raw.subarray(i * size, (i + 1) * size);
      // ffmpeg leaves the colour of fully transparent pixels as it was; only
      // their alpha has to agree.
      for (let p = 0; p < size; p += 4) {
        if (theirs[p + 3] === 0 && frame.data[p + 3] === 0) continue;
        for (let c = 0; c < 4; c++) {
          assert.ok(Math.abs(theirs[p + c] - frame.data[p + c]) <= 1, `${name} frame ${i} byte ${p + c}`);
        }
      }
    });
  }
});

// ------------------------------------------------------------ hand-built files

const W = 12, H = 10;
// A region of colour `rgb` whose alpha varies from opaque to clear.
const patch = (w, h, rgb, alpha = (x) => [255, 0, 128, 200][x % 4]) => rgbaRows(w, h, (x, y) => [...rgb, alpha(x + y)]);
const full = (rgb) => ({ width: W, height: H, rows: patch(W, H, rgb, () => 255) });
const region = (x, y, w, h, rgb, more = {}) => ({ x, y, width: w, height: h, rows: patch(w, h, rgb), ...more });

const CASES = [];
for (const dispose of [0, 1, 2]) {
  for (const blend of [0, 1]) {
    CASES.push([`dispose ${['none', 'background', 'previous'][dispose]}, blend ${['source', 'over'][blend]}`, {
      frames: [full([10, 20, 30]), region(2, 3, 5, 4, [200, 100, 0], { dispose, blend }), region(4, 1, 6, 6, [0, 250, 90], { blend: 1 })],
    }]);
  }
}
CASES.push(
  ['a first frame with dispose previous (acts as background)', {
    frames: [{ ...full([9, 9, 9]), dispose: 2 }, region(1, 1, 3, 3, [1, 2, 3], { blend: 1 })],
  }],
  ['a default image outside the animation', {
    defaultImage: { rows: patch(W, H, [255, 255, 0], () => 255) },
    frames: [region(0, 0, W, H, [50, 60, 70]), region(3, 2, 4, 4, [70, 80, 90], { blend: 1, dispose: 1 }), region(0, 5, W, 5, [1, 1, 1])],
  }],
  ['frame data split over several fdAT chunks', {
    frames: [full([1, 2, 3]), region(1, 1, 10, 8, [4, 5, 6], { parts: 5 }), region(0, 0, 2, 2, [7, 8, 9], { parts: 2 })],
    idatParts: 3,
  }],
  ['one frame', { frames: [full([33, 66, 99])] }],
  ['regions at the far corners', { frames: [full([0, 0, 0]), region(W - 1, H - 1, 1, 1, [255, 255, 255]), region(0, 0, W, 1, [5, 5, 5], { blend: 1 })] }],
);

for (const [name, spec] of CASES) {
  test(`frames: ${name}`, async () => {
    const file = buildApng({ width: W, height: H, ...spec });
    const expected = composite(W, H, spec.frames.map((f) => ({ ...f, rgba: Buffer.concat(f.rows) })));
    for (const decoder of ['fast', 'libpng']) {
      const result = pixmill.decodeFrames(file, { decoder });
      assert.deepStrictEqual([result.width, result.height, result.plays, result.frames.length], [W, H, 0, spec.frames.length]);
      result.frames.forEach((frame, i) => {
        const f = spec.frames[i];
        assert.deepStrictEqual([frame.x, frame.y, frame.width, frame.height, frame.delay],
          [f.x || 0, f.y || 0, f.width, f.height, 100]);
        assert.strictEqual(frame.dispose, ['none', 'background', 'previous'][f.dispose || 0]);
        assert.strictEqual(frame.blend, ['source', 'over'][f.blend || 0]);
        assert.ok(maxDiff(frame.data, expected[i]) <= 1, `frame ${i}`);
      });
      // Each frame's own region, as stored.
      const own = pixmill.decodeFrames(file, { decoder, composite: false, format: 'raw' });
      own.frames.forEach((frame, i) => assert.deepStrictEqual(frame.data, Buffer.concat(spec.frames[i].rows)));
    }
    const async = await pixmill.decodeFramesAsync(file);
    async.frames.forEach((frame, i) => assert.ok(maxDiff(frame.data, expected[i]) <= 1));
    // decode gives the default image.
    const first = spec.defaultImage ? spec.defaultImage.rows : spec.frames[0].rows;
    assert.deepStrictEqual(pixmill.decode(file).data, Buffer.concat(first));
  });
}

test('frames: 16-bit gray, composited at 16 bits', () => {
  const rows = (w, h, base) => Array.from({ length: h }, (_, y) => {
    const r = Buffer.alloc(w * 2);
    for (let x = 0; x < w; x++) r.writeUInt16BE((base + x * 1000 + y * 7) & 0xffff, 2 * x);
    return r;
  });
  const frames = [{ width: 6, height: 4, rows: rows(6, 4, 100) }, { x: 2, y: 1, width: 3, height: 2, rows: rows(3, 2, 40000), blend: 1 }];
  const file = buildApng({ width: 6, height: 4, bitDepth: 16, colorType: 0, frames });
  const result = pixmill.decodeFrames(file, { format: 'rgba16' });
  const canvas = new Uint16Array(6 * 4 * 4);
  const gray = (f, x, y) => f.rows[y].readUInt16BE(2 * x);
  result.frames.forEach((frame, i) => {
    const f = frames[i];
    for (let y = 0; y < f.height; y++) {
      for (let x = 0; x < f.width; x++) canvas.set([gray(f, x, y), gray(f, x, y), gray(f, x, y), 65535], ((f.y || 0) + y) * 24 + ((f.x || 0) + x) * 4);
    }
    const got = new Uint16Array(frame.data.buffer, frame.data.byteOffset, frame.data.length / 2);
    assert.deepStrictEqual(Array.from(got), Array.from(canvas));
  });
  const raw = pixmill.decodeFrames(file, { composite: false, format: 'raw', decoder: 'libpng' });
  assert.deepStrictEqual(raw.frames[1].data, Buffer.concat(frames[1].rows));
});

test('frames: palette with tRNS', () => {
  const palette = [[255, 0, 0], [0, 255, 0], [0, 0, 255], [9, 9, 9]];
  const alphas = [255, 128, 0];
  const before = [chunk('PLTE', Buffer.from(palette.flat())), chunk('tRNS', Buffer.from(alphas))];
  const idx = (w, h, k) => Array.from({ length: h }, (_, y) => Buffer.from(Array.from({ length: w }, (_, x) => (x + y + k) % 4)));
  const frames = [{ width: 5, height: 3, rows: idx(5, 3, 0) }, { x: 1, y: 1, width: 3, height: 2, rows: idx(3, 2, 1), blend: 1 }];
  const file = buildApng({ width: 5, height: 3, bitDepth: 8, colorType: 3, frames, before });
  const rgba = (rows) => Buffer.concat(rows.map((r) => Buffer.from(Array.from(r).flatMap((i) => [...palette[i], i < 3 ? alphas[i] : 255]))));
  const expected = composite(5, 3, frames.map((f) => ({ ...f, rgba: rgba(f.rows) })));
  for (const decoder of ['fast', 'libpng']) {
    pixmill.decodeFrames(file, { decoder }).frames.forEach((frame, i) => assert.ok(maxDiff(frame.data, expected[i]) <= 1));
  }
});

// ------------------------------------------------------------ damaged animations

const compressRows = (rows) => zlib.deflateSync(Buffer.concat(rows.flatMap((r) => [Buffer.from([0]), r])));
const parseTypes = (file) => parseChunks(file).map((c) => c.type);
const GOOD = { width: W, height: H, frames: [full([1, 2, 3]), region(1, 1, 4, 4, [4, 5, 6]), region(2, 2, 3, 3, [7, 8, 9])] };
const seqOf = (c) => c.data.readUInt32BE(0);
const DAMAGED = [
  ['more frames than acTL declares', { declared: 2 }, /more fcTL chunks than the 2 frames/],
  ['fewer frames than acTL declares', { declared: 5 }, /declares 5 frames; the file holds 3/],
  ['sequence numbers out of order', { edit: (l) => { const a = l.filter((c) => c.type === 'fdAT'); const s = seqOf(a[0]); a[0].data.writeUInt32BE(seqOf(a[1]), 0); a[1].data.writeUInt32BE(s, 0); } }, /sequence number/],
  ['a sequence number missing', { edit: (l) => { const f = l.filter((c) => c.type === 'fcTL')[2]; f.data.writeUInt32BE(seqOf(f) + 1, 0); } }, /sequence number 4 where 3 was expected/],
  ['a region outside the canvas', { edit: (l) => { l.filter((c) => c.type === 'fcTL')[1].data.writeUInt32BE(W - 2, 12); } }, /reaches outside the 12 x 10 canvas/],
  ['fdAT before the first fcTL', { defaultImage: { rows: full([0, 0, 0]).rows }, edit: (l) => { const i = l.findIndex((c) => c.type === 'fcTL'); l.splice(i, 0, { type: 'fdAT', data: Buffer.concat([u32(0), Buffer.from([0x78, 1])]) }); } }, /fdAT chunk stands before the first fcTL/],
  ['fdAT before the image data', { edit: (l) => { l.splice(1, 0, { type: 'fdAT', data: u32(0) }); } }, /fdAT chunk stands before the image data/],
  ['a declared count of 2^31 frames', { declared: 2 ** 31 }, /declares 2147483648 frames, more than 2\^31 - 1/],
  ['a declared count of 0 frames', { declared: 0 }, /declares 0 frames/],
  ['an fcTL with a bad CRC', { edit: (l) => { l.filter((c) => c.type === 'fcTL')[1].badCrc = true; } }, /fcTL chunk at byte \d+ has a bad CRC/],
  ['a frame without fdAT data', { edit: (l) => { const i = l.findIndex((c, k) => c.type === 'fdAT' && k > 3); l.splice(i, 1); } }, /frame 1 has no fdAT data|sequence number/],
  ['a default image fcTL smaller than the canvas', { edit: (l) => { l[1].data.writeUInt32BE(W - 1, 4); } }, /is not the whole 12 x 10 canvas/],
  ['an unknown dispose op', { edit: (l) => { l.filter((c) => c.type === 'fcTL')[2].data[24] = 3; } }, /dispose_op 3/],
  ['frame data that does not inflate', { edit: (l) => { const d = l.filter((c) => c.type === 'fdAT')[0].data; d.fill(0x55, 6); } }, /frame 1's image data does not decode/],
  // The data of a 4 x 5 region where the fcTL says 4 x 4: the region's rows
  // are whole, but a viewer shows the still image (or an error).
  ['an fdAT with more data than its region needs', { edit: (l) => { const d = l.filter((c) => c.type === 'fdAT')[0]; d.data = Buffer.concat([d.data.subarray(0, 4), compressRows(patch(4, 5, [250, 0, 0]))]); } }, /frame 1's fdAT data holds more than its 4 x 4 region needs \(IDAT: /],
  ['an fdAT stream that runs on after its end', { edit: (l) => { const d = l.filter((c) => c.type === 'fdAT')[1]; d.data = Buffer.concat([d.data, compressRows(patch(3, 3, [250, 0, 0]))]); } }, /frame 2's (fdAT data holds more than its 3 x 3 region needs|image data does not decode)/],
];

for (const [name, edits, message] of DAMAGED) {
  test(`damaged animation: ${name}`, async () => {
    const file = buildApng({ ...GOOD, ...edits });
    for (const decoder of ['fast', 'libpng']) {
      assert.throws(() => pixmill.decodeFrames(file, { decoder }), (e) => e instanceof TypeError && message.test(e.message), decoder);
      // decode, whose rows are the default image, drops the animation with a warning.
      for (const decoded of [pixmill.decode(file, { decoder }), await pixmill.decodeAsync(file, { decoder })]) {
        assert.strictEqual(decoded.animation, null);
        assert.ok(decoded.warnings.some((w) => /^The animation was dropped: /.test(w) && message.test(w)), decoded.warnings.join('; '));
        assert.deepStrictEqual(decoded.data, Buffer.concat((edits.defaultImage || GOOD.frames[0]).rows));
      }
    }
    // readInfo reads no image data: a fault in a frame's data is not its to see.
    const dataFault = /does not decode|region needs/.test(message.source);
    assert.deepStrictEqual(pixmill.readInfo(file).animation, dataFault ? { frames: 3, plays: 0 } : null);
  });
}

test('an fcTL before the acTL counts: the animation is kept', () => {
  // As the conformance test "fcTL before acTL": both stand before the image data.
  const spec = { ...GOOD, edit: (l) => { [l[0], l[1]] = [l[1], l[0]]; } };
  const file = buildApng(spec);
  assert.deepStrictEqual(parseTypes(file).slice(1, 3), ['fcTL', 'acTL']);
  const expected = composite(W, H, GOOD.frames.map((f) => ({ ...f, rgba: Buffer.concat(f.rows) })));
  for (const decoder of ['fast', 'libpng']) {
    const result = pixmill.decodeFrames(file, { decoder });
    assert.strictEqual(result.frames.length, 3);
    result.frames.forEach((frame, i) => assert.ok(maxDiff(frame.data, expected[i]) <= 1, `frame ${i}`));
    assert.deepStrictEqual(result.warnings, []);
    assert.deepStrictEqual(pixmill.decode(file, { decoder }).animation, { frames: 3, plays: 0 });
  }
  assert.deepStrictEqual(pixmill.readInfo(file).animation, { frames: 3, plays: 0 });
  // Still checked as if it followed the acTL: a bad CRC, a wrong sequence number.
  const bad = buildApng({ ...GOOD, edit: (l) => { [l[0], l[1]] = [l[1], l[0]]; l[0].badCrc = true; } });
  assert.throws(() => pixmill.decodeFrames(bad), /fcTL chunk at byte 33 has a bad CRC/);
  const late = buildApng({ ...GOOD, edit: (l) => { [l[0], l[1]] = [l[1], l[0]]; l[0].data.writeUInt32BE(1, 0); } });
  assert.throws(() => pixmill.decodeFrames(late), /sequence number 1 where 0 was expected/);
  // Without an acTL before the image data the fcTL is nothing: a still image.
  const still = buildApng({ ...GOOD, edit: (l) => { l.push(l.shift()); } });
  assert.strictEqual(pixmill.decode(still).animation, null);
  assert.strictEqual(pixmill.decodeFrames(still).frames.length, 1);
});

test('blend over: a fully transparent source pixel leaves the canvas pixel as it was, colour included', () => {
  // Frame 0 writes clear and half-clear colours with blend source; frames 1
  // and 2 blend clear pixels (of other colours) over them.
  const base = rgbaRows(4, 2, (x) => [[200, 10, 20, 0], [30, 40, 50, 0], [60, 70, 80, 128], [90, 100, 110, 255]][x]);
  const clear = (rgb) => rgbaRows(4, 2, () => [...rgb, 0]);
  const frames = [
    { width: 4, height: 2, rows: base },
    { width: 4, height: 2, rows: clear([0, 0, 0]), blend: 1 },
    { width: 4, height: 2, rows: clear([255, 255, 255]), blend: 1, dispose: 2 },
    { x: 1, y: 0, width: 2, height: 1, rows: [Buffer.from([1, 2, 3, 0, 9, 9, 9, 0])], blend: 1 },
  ];
  const file = buildApng({ width: 4, height: 2, frames });
  const rgba16 = Buffer.alloc(64);
  base.forEach((r, y) => { for (let i = 0; i < 16; i++) rgba16.writeUInt16LE(r[i] * 257, (y * 16 + i) * 2); });
  for (const decoder of ['fast', 'libpng']) {
    for (const frame of pixmill.decodeFrames(file, { decoder }).frames) assert.deepStrictEqual(frame.data, Buffer.concat(base));
    const sixteen = pixmill.decodeFrames(file, { decoder, format: 'rgba16' }).frames;
    for (const frame of sixteen) assert.deepStrictEqual(Buffer.from(new Uint16Array(frame.data.buffer, frame.data.byteOffset, 32)), Buffer.from(new Uint16Array(rgba16.buffer, rgba16.byteOffset, 32)));
  }
});

test('decodeFrames takes the tRNS libpng and decode take: none that stands before the PLTE', () => {
  const palette = Buffer.from([255, 0, 0, 0, 255, 0, 0, 0, 255]);
  const P = chunk('PLTE', palette);
  const cases = [
    // [colour type, rows of 3 pixels, tRNS data, chunks before the image data]
    [3, Buffer.from([0, 1, 2]), Buffer.from([0, 128]), (T) => [T, P]],
    [3, Buffer.from([0, 1, 2]), Buffer.from([0, 128]), (T) => [P, T]],
    [3, Buffer.from([0, 1, 2]), Buffer.from([0, 128]), (T) => [T, P, chunk('tRNS', Buffer.from([64]))]],
    [2, Buffer.from([255, 0, 0, 0, 255, 0, 0, 0, 255]), Buffer.from([0, 255, 0, 0, 0, 0]), (T) => [T, P]],
    [2, Buffer.from([255, 0, 0, 0, 255, 0, 0, 0, 255]), Buffer.from([0, 255, 0, 0, 0, 0]), (T) => [P, T]],
    [2, Buffer.from([255, 0, 0, 0, 255, 0, 0, 0, 255]), Buffer.from([0, 255, 0, 0, 0, 0]), (T) => [T, P, chunk('tRNS', Buffer.from([0, 0, 0, 255, 0, 0]))]],
    [2, Buffer.from([255, 0, 0, 0, 255, 0, 0, 0, 255]), Buffer.from([0, 255, 0, 0, 0, 0]), (T) => [T]],
  ];
  for (const [colorType, row, trns, order] of cases) {
    const before = order(chunk('tRNS', trns));
    const file = buildApng({ width: 3, height: 1, colorType, before, frames: [{ width: 3, height: 1, rows: [row] }, { width: 3, height: 1, rows: [row] }] });
    const what = `colour type ${colorType}, ${before.map((c) => c.toString('latin1', 4, 8)).join(' ')}`;
    for (const decoder of ['fast', 'libpng']) {
      const decoded = pixmill.decode(file, { decoder, format: 'rgba8' });
      const result = pixmill.decodeFrames(file, { decoder });
      for (const frame of result.frames) assert.deepStrictEqual(frame.data, decoded.data, what);
      // decode's warnings about the chunks (such as "tRNS: out of place") are decodeFrames' too.
      assert.deepStrictEqual(result.warnings, decoded.warnings, what);
      const own = pixmill.decodeFrames(file, { decoder, composite: false, format: 'rgba8' });
      assert.deepStrictEqual(own.frames[1].data, decoded.data, what);
    }
  }
});

test('decodeFrames\' warnings: libpng\'s about the head and the frames, once each; a still image\'s are decode\'s', () => {
  const text = chunk('tEXt', Buffer.from('Comment\0x'), { badCrc: true });
  const file = buildApng({ ...GOOD, before: [text] });
  const warnings = pixmill.decode(file).warnings;
  assert.ok(warnings.length > 0 && warnings.some((w) => /CRC/.test(w)), warnings.join('; '));
  for (const decoder of ['fast', 'libpng']) {
    assert.deepStrictEqual(pixmill.decodeFrames(file, { decoder }).warnings, warnings);
  }
  assert.deepStrictEqual(pixmill.decodeFrames(buildApng(GOOD)).warnings, []);
  // The default image's data may hold more than it needs: decode keeps it with
  // a warning, and so does decodeFrames, for that frame.
  const extra = buildApng({ ...GOOD, edit: (l) => { l.find((c) => c.type === 'IDAT').data = compressRows(patch(W, H + 1, [1, 2, 3], () => 255)); } });
  const decoded = pixmill.decode(extra);
  assert.deepStrictEqual(decoded.animation, { frames: 3, plays: 0 });
  assert.ok(decoded.warnings.some((w) => /^IDAT: /.test(w)), decoded.warnings.join('; '));
  assert.deepStrictEqual(pixmill.decodeFrames(extra).warnings, decoded.warnings);
  const { png } = buildPng({ after: [text] });
  assert.deepStrictEqual(pixmill.decodeFrames(png).warnings, pixmill.decode(png).warnings);
  assert.ok(pixmill.decode(png).warnings.length > 0);
});

test('a file cut off inside the animation keeps its default image', () => {
  const file = buildApng(GOOD);
  const cut = file.subarray(0, file.length - 40);
  assert.throws(() => pixmill.decodeFrames(cut), /Damaged animation: (the acTL chunk declares 3 frames; the file holds 2|frame 2 has no fdAT data)/);
  assert.strictEqual(pixmill.decode(cut).animation, null);
});

test('an acTL after the image data leaves a still image', () => {
  const { png } = buildPng({ after: [chunk('acTL', u32(2, 0))] });
  assert.strictEqual(pixmill.decode(png).animation, null);
  assert.deepStrictEqual(pixmill.decode(png).warnings, []);
  assert.strictEqual(pixmill.decodeFrames(png).frames.length, 1);
});

test('a still image is one frame', () => {
  const { png } = buildPng({ width: 3, height: 2, colorType: 6 });
  const result = pixmill.decodeFrames(png);
  assert.deepStrictEqual([result.plays, result.frames.length, result.frames[0].delay], [1, 1, 0]);
  assert.deepStrictEqual(result.frames[0].data, pixmill.decode(png, { format: 'rgba8' }).data);
});

// ------------------------------------------------------------ limits and options

test('maxFrames bounds the declared count before anything is allocated', () => {
  const huge = buildApng({ ...GOOD, declared: 2 ** 31 - 1 });
  assert.throws(() => pixmill.decodeFrames(huge), (e) => e instanceof RangeError && /declares 2147483647 frames, more than options\.maxFrames \(4096\)/.test(e.message));
  assert.throws(() => pixmill.decodeFrames(buildApng(GOOD), { maxFrames: 2 }), /more than options\.maxFrames \(2\)/);
  assert.strictEqual(pixmill.decodeFrames(buildApng(GOOD), { maxFrames: 3 }).frames.length, 3);
});

test('maxPixels bounds the canvas and all frames together', () => {
  const file = buildApng(GOOD);
  assert.throws(() => pixmill.decodeFrames(file, { maxPixels: W * H - 1 }), (e) => e instanceof RangeError && /options\.maxPixels/.test(e.message));
  assert.throws(() => pixmill.decodeFrames(file, { maxPixels: W * H * 3 - 1 }), /frames hold 360 pixels/);
  assert.strictEqual(pixmill.decodeFrames(file, { maxPixels: W * H * 3 }).frames.length, 3);
  // Regions alone: 120 + 16 + 9.
  assert.strictEqual(pixmill.decodeFrames(file, { composite: false, maxPixels: 145 }).frames.length, 3);
});

test('decodeFrames checks its arguments', async () => {
  const file = buildApng(GOOD);
  assert.throws(() => pixmill.decodeFrames('x'), TypeError);
  assert.throws(() => pixmill.decodeFrames(Buffer.from('not a png')), /Invalid PNG buffer/);
  assert.throws(() => pixmill.decodeFrames(file, { format: 'rgb8' }), /composite: false/);
  assert.throws(() => pixmill.decodeFrames(file, { composite: 1 }), /options\.composite must be a boolean/);
  assert.throws(() => pixmill.decodeFrames(file, { maxFrame: 3 }), /did you mean options\.maxFrames/);
  await assert.rejects(pixmill.decodeFramesAsync(file, { decoder: 'x' }), RangeError);
  await assert.rejects(pixmill.decodeFramesAsync(buildApng({ ...GOOD, declared: 9 })), /Damaged animation/);
  const controller = new AbortController();
  controller.abort();
  await assert.rejects(pixmill.decodeFramesAsync(file, { signal: controller.signal }), { name: 'AbortError' });
});

test('the default image frame decodes as the file\'s own image data: a bad IDAT CRC fails on both decoders', () => {
  const file = buildApng({ ...GOOD, edit: (l) => { l.find((c) => c.type === 'IDAT').badCrc = true; } });
  for (const decoder of ['fast', 'libpng']) {
    assert.throws(() => pixmill.decode(file, { decoder }), (e) => /CRC/.test(e.cause), decoder);
    assert.throws(() => pixmill.decodeFrames(file, { decoder }), /Damaged animation: frame 0's image data does not decode: IDAT: CRC error/, decoder);
  }
});

// Frame data can inflate to a thousand times its size, so decode checks the
// frames' data only while their regions add up to 16 canvases (at least
// 64 Mi pixels); decodeFrames decodes them all. A 1-bit 2048 x 2048 canvas
// (4 Mi pixels) with 20 frames: frame data that does not decode is seen in
// frame 5, not in frame 19.
test('decode checks frame data within a budget of canvases; decodeFrames checks every frame', () => {
  const side = 2048;
  const rows = Array.from({ length: side }, () => Buffer.alloc(side / 8));
  const frames = Array.from({ length: 20 }, () => ({ width: side, height: side, rows }));
  const damaging = (index) => (l) => { l.filter((c) => c.type === 'fdAT')[index - 1].data.fill(0x55, 6); };
  const early = buildApng({ width: side, height: side, bitDepth: 1, colorType: 0, frames, edit: damaging(5) });
  const late = buildApng({ width: side, height: side, bitDepth: 1, colorType: 0, frames, edit: damaging(19) });
  assert.strictEqual(pixmill.decode(early).animation, null);
  assert.deepStrictEqual(pixmill.decode(late).animation, { frames: 20, plays: 0 });
  for (const file of [early, late]) assert.throws(() => pixmill.decodeFrames(file), /Damaged animation: frame (5|19)'s image data does not decode/);
});
