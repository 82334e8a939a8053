'use strict';
// Animated PNG writing: lossless round trips (read back by decodeFrames, by
// apngdis and checked by pngcheck), the planner's layouts and operations,
// frames written as given, and the argument checks.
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
const { composite } = require('./helpers/apng');
const { parseChunks } = require('./helpers/png');

const FIXTURES = path.join(__dirname, 'fixtures', 'apng');
const CORPUS = fs.readdirSync(FIXTURES).filter((f) => f.endsWith('.png')).sort();
const has = (tool) => spawnSync('sh', ['-c', `command -v ${tool}`]).status === 0;
test.before(loadFastPng);

function toRgba(image) {
  const { width, height, channels, data } = image;
  if (channels === 4) return Buffer.from(data);
  const out = Buffer.alloc(width * height * 4);
  for (let i = 0; i < width * height; i++) {
    for (let c = 0; c < 3; c++) out[4 * i + c] = data[i * channels + (channels < 3 ? 0 : c)];
    out[4 * i + 3] = channels === 2 || channels === 4 ? data[i * channels + channels - 1] : 255;
  }
  return out;
}

// Frames of RGBA (or RGB) canvases made by `pixel(x, y, frame)`.
function canvases(width, height, count, pixel, channels = 4) {
  return Array.from({ length: count }, (_, f) => {
    const data = Buffer.alloc(width * height * channels);
    for (let y = 0; y < height; y++) {
      for (let x = 0; x < width; x++) data.set(pixel(x, y, f).slice(0, channels), (y * width + x) * channels);
    }
    return { data, delay: 40 + 10 * f };
  });
}

// Checks that decoding `png` gives back `frames` exactly, with both decoders,
// with apngdis where it is installed, and that pngcheck accepts the file.
function assertReadsBack(png, frames, width, height, channels = 4, { pngcheck = true } = {}) {
  const rgba = frames.map((f) => (channels === 4 ? f.data : toRgba({ width, height, channels, data: f.data })));
  for (const decoder of ['fast', 'libpng']) {
    const back = pixmill.decodeFrames(png, { decoder });
    assert.deepStrictEqual([back.width, back.height, back.frames.length], [width, height, frames.length]);
    back.frames.forEach((f, i) => {
      assert.ok(f.data.equals(rgba[i]), `frame ${i} (${decoder})`);
      assert.ok(Math.abs(f.delay - (frames[i].delay === undefined ? 100 : frames[i].delay)) < 0.5, `delay ${i}`);
    });
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pixmill-frames-'));
  try {
    fs.writeFileSync(path.join(dir, 'a.png'), png);
    if (pngcheck && has('pngcheck')) execFileSync('pngcheck', ['-q', path.join(dir, 'a.png')]);
    if (has('apngdis')) {
      execFileSync('apngdis', [path.join(dir, 'a.png'), 'f'], { cwd: dir, stdio: 'ignore' });
      rgba.forEach((expected, i) => {
        const theirs = toRgba(fastPng.decode(fs.readFileSync(path.join(dir, `f${i + 1}.png`))));
        assert.ok(theirs.equals(expected), `apngdis frame ${i}`);
      });
    }
  } finally {
    fs.rmSync(dir, { recursive: true });
  }
}

test('the corpus, re-encoded, reads back frame-exact', async () => {
  for (const name of CORPUS) {
    const decoded = pixmill.decodeFrames(fs.readFileSync(path.join(FIXTURES, name)));
    const frames = decoded.frames.map((f) => ({ data: f.data, delay: f.delay }));
    const png = pixmill.encodeFrames(frames, { width: decoded.width, height: decoded.height, plays: decoded.plays });
    assertReadsBack(png, frames, decoded.width, decoded.height);
    assert.deepStrictEqual(pixmill.readInfo(png).animation, { frames: frames.length, plays: decoded.plays });
    assert.deepStrictEqual(await pixmill.encodeFramesAsync(frames, { width: decoded.width, height: decoded.height, plays: decoded.plays }), png, name);
  }
});

const W = 40, H = 24;
const LAYOUTS = [
  // [name, frames, channels, expected colour type]
  ['opaque RGB of many colours (an unused colour keys transparency)', canvases(W, H, 5, (x, y, f) => [x * 6, y * 10, (x * y + (x > 10 + f * 5 && x < 16 + f * 5 ? 77 : 0)) & 255, 255], 3), 3, 'rgb'],
  ['RGBA with translucent pixels', canvases(W, H, 4, (x, y, f) => [x * 6, y * 10, f * 50, (x + f * 3) % 7 === 0 ? 128 : 255]), 4, 'rgba'],
  ['gray', canvases(W, H, 3, (x, y, f) => { const v = x > f * 10 && x < f * 10 + 6 ? 255 : (y * 9) & 255; return [v, v, v, 255]; }), 4, 'gray-scale'],
  ['few colours, with transparent pixels that change', canvases(W, H, 6, (x, y, f) => (Math.abs(x - 6 * f) < 4 && y > 5 && y < 15 ? [255, 0, 0, 255] : x < 4 ? [0, 0, 255, 100] : [0, 0, 0, 0])), 4, 'palette'],
  ['coloured transparent pixels', canvases(W, H, 3, (x, y, f) => (x < 20 ? [x, y, f, 0] : [x * 5, 200, f * 70, 255])), 4, 'rgba'],
  ['identical frames', canvases(W, H, 3, (x, y) => [x * 6, y * 10, 3, 255]), 4, 'rgb'],
  ['one frame', canvases(W, H, 1, (x, y) => [x, y, x ^ y, 200 + (x % 50)]), 4, 'rgba'],
];

for (const [name, frames, channels, colorType] of LAYOUTS) {
  test(`encodeFrames: ${name}`, () => {
    const png = pixmill.encodeFrames(frames, { width: W, height: H, alpha: channels === 4 });
    assertReadsBack(png, frames, W, H, channels);
    assert.strictEqual(pixmill.readInfo(png).colorType, colorType);
    if (frames.length > 1) {
      // Cropped to what changed: smaller than writing every frame whole.
      const whole = pixmill.encodeFrames(frames, { width: W, height: H, alpha: channels === 4, optimize: false });
      assertReadsBack(whole, frames, W, H, channels);
      assert.ok(png.length <= whole.length, `${png.length} > ${whole.length}`);
      assert.ok(pixmill.decodeFrames(whole).frames.every((f) => f.width === W && f.height === H && f.blend === 'source'));
    }
  });
}

test('encodeFrames crops and chooses operations: a small sprite moving over a still background', () => {
  const frames = canvases(64, 48, 6, (x, y, f) => ((x - 8 * f - 5) ** 2 + (y - 20) ** 2 < 16 ? [250, 250, 0, 255] : [(x * 4) & 255, (y * 5) & 255, (x + y) & 255, 255]));
  const png = pixmill.encodeFrames(frames, { width: 64, height: 48 });
  assertReadsBack(png, frames, 64, 48);
  const written = pixmill.decodeFrames(png, { composite: false, format: 'raw' }).frames;
  for (const f of written.slice(1)) assert.ok(f.width * f.height < 64 * 48 / 4, `${f.width} x ${f.height}`);
});

test('frames given as regions are written with their controls', () => {
  const solid = (w, h, rgba) => Buffer.alloc(w * h * 4).fill(Buffer.from(rgba));
  const frames = [
    { data: solid(10, 8, [10, 20, 30, 255]), delay: 100 },
    { data: solid(4, 3, [200, 0, 0, 128]), x: 2, y: 1, width: 4, height: 3, dispose: 'previous', blend: 'over', delay: 1000 / 3 },
    { data: solid(3, 3, [0, 200, 0, 255]), x: 7, y: 5, width: 3, height: 3, dispose: 'background', delay: 0 },
    { data: solid(10, 2, [0, 0, 200, 60]), x: 0, y: 6, width: 10, height: 2, blend: 'over' },
  ];
  const png = pixmill.encodeFrames(frames, { width: 10, height: 8, plays: 3 });
  const back = pixmill.decodeFrames(png);
  assert.strictEqual(back.plays, 3);
  const controls = back.frames.map((f) => [f.x, f.y, f.width, f.height, f.dispose, f.blend]);
  assert.deepStrictEqual(controls, [[0, 0, 10, 8, 'none', 'source'], [2, 1, 4, 3, 'previous', 'over'], [7, 5, 3, 3, 'background', 'source'], [0, 6, 10, 2, 'none', 'over']]);
  assert.deepStrictEqual(back.frames.map((f) => f.delay), [100, 1000 / 3, 0, 100]);
  const fcTL = parseChunks(png).filter((c) => c.type === 'fcTL')[1].data;
  assert.deepStrictEqual([fcTL.readUInt16BE(20), fcTL.readUInt16BE(22)], [1, 3]);
  const expected = composite(10, 8, frames.map((f) => ({ x: 0, y: 0, width: 10, height: 8, ...f, rgba: f.data, dispose: { previous: 2, background: 1 }[f.dispose] || 0, blend: f.blend === 'over' ? 1 : 0 })));
  back.frames.forEach((f, i) => {
    for (let k = 0; k < f.data.length; k++) assert.ok(Math.abs(f.data[k] - expected[i][k]) <= 1, `frame ${i} byte ${k}`);
  });
});

test('encodeFrames writes the file\'s metadata once, before the animation', () => {
  const frames = canvases(8, 8, 3, (x, y, f) => [x * 30, y * 30, f * 80, 255]);
  const png = pixmill.encodeFrames(frames, { width: 8, height: 8, text: [{ keyword: 'Title', text: 'moving' }], cicp: { colourPrimaries: 1, transferFunction: 13 }, chunks: [{ type: 'prVt', data: Buffer.from('x'), where: 'after-idat' }] });
  const types = parseChunks(png).map((c) => c.type);
  assert.deepStrictEqual(types.filter((t) => t === 'tEXt' || t === 'cICP' || t === 'prVt' || t === 'acTL').length, 4);
  assert.ok(types.indexOf('acTL') < types.indexOf('IDAT') && types.indexOf('fcTL') < types.indexOf('IDAT'));
  const decoded = pixmill.decode(png, { chunks: true });
  assert.deepStrictEqual(decoded.text.map((t) => t.text), ['moving']);
  assert.strictEqual(decoded.cicp.transferFunction, 13);
  // This pngcheck does not know cICP.
  assertReadsBack(png, frames, 8, 8, 4, { pngcheck: false });
});

test('encodeFrames checks its arguments', async () => {
  const frame = { data: Buffer.alloc(4 * 4 * 4) };
  const cases = [
    [[frame, 'x'], { width: 4, height: 4 }, TypeError, /frames\[1\] must be an object/],
    ['x', { width: 4, height: 4 }, TypeError, /frames must be an array/],
    [[], { width: 4, height: 4 }, RangeError, /frames must hold 1 to/],
    [[{ data: Buffer.alloc(10) }], { width: 4, height: 4 }, RangeError, /frames\[0\]\.data holds 10 bytes/],
    [[frame], { width: 4 }, TypeError, /options\.height must be an integer/],
    [[frame, { data: Buffer.alloc(15), x: 1, width: 2, height: 2 }], { width: 4, height: 4 }, RangeError, /frames\[1\]\.data holds 15 bytes; 2 x 2 RGBA needs 16/],
    [[{ ...frame, x: 1 }], { width: 4, height: 4 }, RangeError, /frames\[0\] is the default image/],
    [[frame, { data: Buffer.alloc(64), x: 3, width: 2 }], { width: 4, height: 4 }, RangeError, /frames\[1\]\.width must be from 1 to 1/],
    [[frame, { data: Buffer.alloc(64), dispose: 'clear' }], { width: 4, height: 4 }, RangeError, /frames\[1\]\.dispose must be/],
    [[{ ...frame, delay: -1 }], { width: 4, height: 4 }, RangeError, /frames\[0\]\.delay must be a number of milliseconds/],
    [[frame], { width: 4, height: 4, plays: -1 }, RangeError, /options\.plays/],
    [[frame], { width: 4, height: 4, colorType: 'rgb' }, TypeError, /options\.colorType is not an option of encodeFrames/],
    [[frame], { width: 4, height: 4, levl: 3 }, TypeError, /did you mean options\.level/],
    [[frame], { width: 4, height: 4, cicp: { colourPrimaries: 1, transferFunction: 1, matrixCoefficients: 9 } }, RangeError, /options\.cicp\.matrixCoefficients must be 0/],
  ];
  for (const [frames, options, Kind, message] of cases) {
    assert.throws(() => pixmill.encodeFrames(frames, options), (e) => e instanceof Kind && message.test(e.message), message.source);
    await assert.rejects(pixmill.encodeFramesAsync(frames, options), (e) => e instanceof Kind && message.test(e.message));
  }
  const controller = new AbortController();
  controller.abort();
  await assert.rejects(pixmill.encodeFramesAsync([frame], { width: 4, height: 4, signal: controller.signal }), { name: 'AbortError' });
  // threads is the asynchronous function's: 'auto' or 1 to 1024.
  assert.throws(() => pixmill.encodeFrames([frame], { width: 4, height: 4, threads: 2 }), /options\.threads is not an option of encodeFrames/);
  for (const threads of [0, 1025, 1.5, 'all']) {
    await assert.rejects(pixmill.encodeFramesAsync([frame], { width: 4, height: 4, threads }), /options\.threads must be/, String(threads));
  }
});
