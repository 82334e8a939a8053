'use strict';
// optimize and optimizeAsync: every pixel the same (pixmill's rgba16 decode of
// both files, and pngjs as an independent decoder), the reductions where they
// apply and where they must not, the chunks each strip mode keeps, and the
// options.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { PNG } = require('pngjs');
const pixmill = require('..');
const { buildPng, chunk, parseChunks } = require('./helpers/png');

const SUITE = path.join(__dirname, 'fixtures', 'pngsuite');
const OTHERS = ['icc', 'diverged', 'streams'].map((d) => path.join(__dirname, 'fixtures', d));

function rgba16(png) {
  const d = pixmill.decode(png, { format: 'rgba16' });
  return { width: d.width, height: d.height, data: Buffer.from(d.data.buffer, d.data.byteOffset, d.data.byteLength) };
}

function assertSamePixels(input, output, name) {
  const a = rgba16(input);
  const b = rgba16(output);
  assert.deepStrictEqual([b.width, b.height], [a.width, a.height], name);
  assert.ok(a.data.equals(b.data), `${name}: pixels differ`);
  // An independent decoder agrees (8 bits a sample; pngjs makes every
  // transparent pixel transparent black, so their colour is not compared).
  let ref;
  try {
    ref = PNG.sync.read(input).data;
  } catch {
    return;
  }
  const got = PNG.sync.read(output).data;
  for (let i = 0; i < ref.length; i += 4) {
    if (ref[i + 3] === 0 && got[i + 3] === 0) continue;
    if (ref.readUInt32BE(i) !== got.readUInt32BE(i)) assert.fail(`${name}: pngjs sees pixel ${i / 4} as ${got.subarray(i, i + 4).join()}, not ${ref.subarray(i, i + 4).join()}`);
  }
}

const decodable = (file) => {
  try {
    pixmill.decode(file, { format: 'rgba8' });
    return !file.includes('acTL');  // animated (or meant to be): refused
  } catch {
    return false;
  }
};

const files = [
  ...fs.readdirSync(SUITE).filter((f) => f.endsWith('.png')).sort().map((f) => path.join(SUITE, f)),
  ...OTHERS.flatMap((d) => fs.readdirSync(d).filter((f) => f.endsWith('.png')).map((f) => path.join(d, f))),
].map((f) => ({ name: path.basename(f), png: fs.readFileSync(f) })).filter((f) => decodable(f.png));

test('every PngSuite file and the real fixtures come out with the same pixels and never larger', () => {
  let saved = 0;
  for (const { name, png } of files) {
    for (const options of [{}, { effort: 1, strip: 'all' }, { interlace: 'keep', strip: 'safe' }]) {
      const out = pixmill.optimize(png, options);
      assert.ok(out.length <= png.length, `${name} ${JSON.stringify(options)}: ${out.length} > ${png.length}`);
      assertSamePixels(png, out, name);
      if (!options.effort) saved += png.length - out.length;
    }
  }
  assert.ok(saved > 10000, `saved only ${saved} bytes`);
});

test('every effort on a few files: same pixels', () => {
  const some = ['basn6a08.png', 'basn3p04.png', 'basi0g16.png', 'tbrn2c08.png', 'f04n2c08.png', 'basn0g01.png']
    .map((n) => files.find((f) => f.name === n));
  for (const { name, png } of some) {
    for (let effort = 0; effort <= 9; effort++) {
      const out = pixmill.optimize(png, { effort });
      assertSamePixels(png, out, `${name} effort ${effort}`);
      assert.ok(out.length <= png.length, `${name} effort ${effort}`);
    }
  }
});

// An 8-bit RGBA image of `w` x `h` whose pixel i is `pixel(i)`.
function rgbaPng(w, h, pixel, extra = {}) {
  const px = Buffer.alloc(w * h * 4);
  for (let i = 0; i < w * h; i++) px.set(pixel(i), i * 4);
  return pixmill.encode(px, { width: w, height: h, ...extra });
}

test('reductions: each where it applies, none where it must not', () => {
  // A hash of i: 0 to 255 with no pattern a filter or a match could use.
  const scramble = (i) => {
    let x = Math.imul(i + 1, 0x9e3779b1);
    x = Math.imul(x ^ (x >>> 15), 0x85ebca6b);
    return ((x ^ (x >>> 13)) >>> 0) & 255;
  };
  const many = (i) => [scramble(i), scramble(i + 5000), 77];  // more than 256 colours over 64 x 64
  // [name, input, the colour types and depths allowed]
  const cases = [
    ['two grays, opaque: 1-bit gray', rgbaPng(64, 64, (i) => (scramble(i) & 1 ? [0, 0, 0, 255] : [255, 255, 255, 255])), ['gray-scale/1']],
    ['gray of 16 steps: 4-bit gray', rgbaPng(64, 64, (i) => [(scramble(i) % 16) * 17, (scramble(i) % 16) * 17, (scramble(i) % 16) * 17, 255]), ['gray-scale/4']],
    ['gray with one coloured pixel: not gray', rgbaPng(64, 64, (i) => (i === 40 ? [10, 200, 30, 255] : [scramble(i) % 7, scramble(i) % 7, scramble(i) % 7, 255])), ['palette/4', 'rgb/8']],
    ['256 colours: an 8-bit palette', rgbaPng(128, 128, (i) => [scramble(i), 255 - scramble(i), 9, 255]), ['palette/8']],
    ['257 colours, opaque: RGB', rgbaPng(64, 64, (i) => [...many(i % 257), 255]), ['rgb/8']],
    ['alpha 254 once among many colours: RGBA kept', rgbaPng(64, 64, (i) => [...many(i), i === 5 ? 254 : 255]), ['rgba/8']],
    ['one transparent colour: RGB with a tRNS key', rgbaPng(64, 64, (i) => (i % 9 === 0 ? [1, 2, 3, 0] : [...many(i), 255])), ['rgb/8']],
    ['the key colour also opaque: RGBA kept', rgbaPng(64, 64, (i) => (i % 9 === 0 ? [1, 2, 3, 0] : i === 7 ? [1, 2, 3, 255] : [...many(i), 255])), ['rgba/8']],
    ['two transparent colours: RGBA kept', rgbaPng(64, 64, (i) => (i % 9 === 0 ? [1, 2, 3, 0] : i % 9 === 1 ? [4, 5, 6, 0] : [...many(i), 255])), ['rgba/8']],
    ['gray with alpha, few values: a palette', rgbaPng(64, 64, (i) => [scramble(i) % 5, scramble(i) % 5, scramble(i) % 5, (scramble(i) % 3) * 100]), ['palette/4']],
  ];
  for (const [name, png, allowed] of cases) {
    const out = pixmill.optimize(png);
    const info = pixmill.readInfo(out);
    assert.ok(allowed.includes(`${info.colorType}/${info.bitDepth}`), `${name}: ${info.colorType}/${info.bitDepth}`);
    if (name.includes('tRNS key')) assert.deepStrictEqual(info.transparency, { red: 1, green: 2, blue: 3 });
    assertSamePixels(png, out, name);
  }
  // 16 bits: samples of v * 257 become 8 bits; one other sample keeps 16.
  const wide = (odd) => {
    const s = new Uint16Array(32 * 32 * 3);
    for (let i = 0; i < s.length; i++) s[i] = ((i * 37) % 251) * 257;
    if (odd) s[100] = 1000;
    return pixmill.encode(s, { width: 32, height: 32, colorType: 'rgb', bitDepth: 16 });
  };
  for (const [odd, depth] of [[false, 8], [true, 16]]) {
    const out = pixmill.optimize(wide(odd));
    assert.strictEqual(pixmill.readInfo(out).bitDepth, depth, `16-bit, odd sample ${odd}`);
    assertSamePixels(wide(odd), out, '16-bit');
  }
  // The palette: translucent entries first, so that tRNS is short.
  const out = pixmill.optimize(rgbaPng(64, 64, (i) => (scramble(i) % 4 === 0 ? [9, 9, 200, 128] : [scramble(i) % 20, 50, 60, 255])));
  const info = pixmill.readInfo(out);
  assert.strictEqual(info.colorType, 'palette');
  assert.strictEqual(info.transparency.alphas.length, 1);
});

test('strip modes keep what each promises; a kept bKGD follows the new colour type', () => {
  const text = (k, v) => chunk('tEXt', Buffer.from(`${k}\0${v}`, 'latin1'));
  const be = (...n) => { const b = Buffer.alloc(n.length * 4); n.forEach((v, i) => b.writeUInt32BE(v, i * 4)); return b; };
  const rows = [];
  for (let y = 0; y < 64; y++) {
    // Eight colours at random: a palette image.
    rows.push(Buffer.from(Array.from({ length: 64 * 3 }, (_, i) => (i % 3 === 0 ? 200 : 0) + ((((y * 64 + i) * 2654435761) >>> 0) >>> 31))));
  }
  const { png } = buildPng({
    width: 64, height: 64, bitDepth: 8, colorType: 2, rows,
    before: [chunk('gAMA', be(45455)), chunk('bKGD', Buffer.from([0, 255, 0, 0, 0, 0])), chunk('pHYs', Buffer.concat([be(2835, 2835), Buffer.from([1])])),
      text('Title', 'kept by none'), chunk('tIME', Buffer.from([7, 230, 1, 2, 3, 4, 5])), chunk('prVt', Buffer.from('safe to copy')), chunk('prVT', Buffer.from('unsafe'))],
    after: [text('Comment', 'after')],
  });
  const types = (out) => parseChunks(out).map((c) => c.type).filter((t) => !['IHDR', 'PLTE', 'tRNS', 'IDAT', 'IEND'].includes(t));
  const none = pixmill.optimize(png);
  assert.deepStrictEqual(types(none), ['gAMA', 'pHYs', 'tEXt', 'tIME', 'prVt', 'bKGD', 'tEXt']);
  assert.strictEqual(pixmill.readInfo(none).colorType, 'palette');
  const info = pixmill.readInfo(none);
  const { red, green, blue } = info.palette[info.backgroundColor.index];
  assert.deepStrictEqual({ red, green, blue }, pixmill.readInfo(png).backgroundColor);
  assert.deepStrictEqual(types(pixmill.optimize(png, { strip: 'safe' })), ['gAMA', 'pHYs']);
  assert.deepStrictEqual(types(pixmill.optimize(png, { strip: 'all' })), []);
  for (const strip of ['none', 'safe', 'all']) assertSamePixels(png, pixmill.optimize(png, { strip }), strip);
});

test('the input is kept when nothing is smaller; interlace is dropped unless kept', () => {
  const png = pixmill.optimize(rgbaPng(40, 40, (i) => [i % 256, (i * 7) % 256, 3, 255]), { effort: 2 });
  assert.ok(pixmill.optimize(png, { effort: 2 }).equals(png));
  const interlaced = files.find((f) => f.name === 'basi2c08.png').png;
  assert.strictEqual(pixmill.readInfo(pixmill.optimize(interlaced)).interlaceType, 'none');
  const kept = pixmill.optimize(interlaced, { interlace: 'keep' });
  assert.ok(['adam7'].includes(pixmill.readInfo(kept).interlaceType) || kept.equals(interlaced));
  assertSamePixels(interlaced, kept, 'kept interlace');
});

test('refusals: animated, damaged, too many pixels, bad options', async () => {
  const apng = fs.readFileSync(path.join(__dirname, 'fixtures', 'apng', 'apngasm-sprite.png'));
  assert.throws(() => pixmill.optimize(apng), { code: 'ERR_PIXMILL_ANIMATED', message: /animated/ });
  await assert.rejects(pixmill.optimizeAsync(apng), { code: 'ERR_PIXMILL_ANIMATED' });
  const good = files[0].png;
  assert.throws(() => pixmill.optimize(good.subarray(0, 60)), Error);
  assert.throws(() => pixmill.optimize(Buffer.from('not a png at all')), /signature/);
  assert.throws(() => pixmill.optimize(good, { maxPixels: 10 }), RangeError);
  assert.throws(() => pixmill.optimize(good, { effort: 10 }), RangeError);
  assert.throws(() => pixmill.optimize(good, { strip: 'some' }), TypeError);
  assert.throws(() => pixmill.optimize(good, { interlace: 'adam7' }), TypeError);
  assert.throws(() => pixmill.optimize(good, { threads: 2 }), /not an option of optimize/);
  assert.throws(() => pixmill.optimize('x'), TypeError);
});

test('optimizeAsync: the same file on one thread or several, a callback, and a signal', async () => {
  const png = rgbaPng(300, 200, (i) => [(i * 13) % 256, (i >> 5) % 256, 128, 255]);
  const sync = pixmill.optimize(png, { effort: 5 });
  for (const threads of [1, 4]) assert.ok((await pixmill.optimizeAsync(png, { effort: 5, threads })).equals(sync), `threads ${threads}`);
  // A large image on several threads: its final deflate cut into strips of rows
  // (4.8 MB of filtered RGB: two strips).
  const large = rgbaPng(1600, 1000, (i) => [(i * 7919) % 251, (i >> 4) % 256, (i * 31) % 253, 255]);
  const split = await pixmill.optimizeAsync(large, { effort: 1, threads: 4 });
  assert.ok(split.length < large.length);
  assertSamePixels(large, split, 'strips');
  const viaCallback = await new Promise((resolve, reject) => pixmill.optimizeAsync(png, { effort: 1 }, (err, out) => (err ? reject(err) : resolve(out))));
  assertSamePixels(png, viaCallback, 'callback');
  const controller = new AbortController();
  const pending = pixmill.optimizeAsync(png, { effort: 9, threads: 2, signal: controller.signal });
  controller.abort();
  await assert.rejects(pending, { name: 'AbortError' });
});
