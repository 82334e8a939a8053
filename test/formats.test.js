'use strict';
// The second module's decoder: output formats against pngjs and hand
// computations, the raw format against the seven-member decoder, and
// decodeAsync against decode.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { PNG } = require('pngjs');
const pixmill = require('..');
const { native, runChild, ROOT } = require('./helpers/native');

const SUITE = path.join(__dirname, 'fixtures', 'pngsuite');
const valid = fs.readdirSync(SUITE).filter((f) => f.endsWith('.png') && !f.startsWith('x'));
const read = (name) => fs.readFileSync(path.join(SUITE, name));
const FORMATS = ['raw', 'rgba8', 'rgb8', 'rgba16', 'bgra-premultiplied'];

// pngjs's RGBA8 and, for 16-bit files, its 16-bit samples. pngjs clears the
// colour of a pixel that matches a tRNS key colour; libpng keeps it, so
// colours are compared only where pngjs left alpha above 0 or the file has
// no key colour.
function pngjs(file) {
  const eight = PNG.sync.read(file);
  const wide = PNG.sync.read(file, { skipRescale: true });
  return { width: eight.width, height: eight.height, rgba: Buffer.from(eight.data), wide: wide.data, depth: wide.depth };
}

test('rgba8, rgb8 and rgba16 of every valid PngSuite file agree with pngjs', () => {
  for (const name of valid) {
    const file = read(name);
    const ref = pngjs(file);
    const keyed = pixmill.readInfo(file).transparency !== undefined && pixmill.readInfo(file).colorType !== 'palette';
    const rgba = pixmill.decode(file, { format: 'rgba8' });
    const rgb = pixmill.decode(file, { format: 'rgb8' });
    const deep = pixmill.decode(file, { format: 'rgba16' });
    assert.deepStrictEqual([rgba.width, rgba.height, rgba.bitDepth, rgba.channels, rgba.colorType, rgba.rowBytes],
      [ref.width, ref.height, 8, 4, 'rgba', ref.width * 4], name);
    assert.deepStrictEqual([rgb.bitDepth, rgb.channels, rgb.colorType, rgb.rowBytes], [8, 3, 'rgb', ref.width * 3], name);
    assert.deepStrictEqual([deep.bitDepth, deep.channels, deep.colorType, deep.rowBytes], [16, 4, 'rgba', ref.width * 8], name);
    const samples = new Uint16Array(deep.data.buffer, deep.data.byteOffset, deep.data.length / 2);
    for (let p = 0; p < ref.width * ref.height; p++) {
      const alpha = ref.rgba[4 * p + 3];
      assert.strictEqual(rgba.data[4 * p + 3], alpha, `${name} alpha of pixel ${p}`);
      for (let c = 0; c < 3; c++) {
        const v = rgba.data[4 * p + c];
        assert.strictEqual(rgb.data[3 * p + c], v, `${name} rgb8 against rgba8, pixel ${p}`);
        if (!keyed || alpha > 0) assert.strictEqual(v, ref.rgba[4 * p + c], `${name} pixel ${p} channel ${c}`);
      }
      for (let c = 0; c < 4; c++) {
        if (keyed && alpha === 0 && c < 3) continue;
        const expected = ref.depth === 16 ? ref.wide[4 * p + c] : ref.rgba[4 * p + c] * 257;
        assert.strictEqual(samples[4 * p + c], expected, `${name} rgba16 pixel ${p} channel ${c}`);
      }
    }
  }
});

test('bgra-premultiplied is rgba8 with colours times alpha rounded to nearest, in B, G, R, A order', () => {
  for (const name of ['basn6a08.png', 'basn4a16.png', 'tbbn3p08.png', 'basn2c08.png', 'basi6a16.png']) {
    const file = read(name);
    const rgba = pixmill.decode(file, { format: 'rgba8' }).data;
    const bgra = pixmill.decode(file, { format: 'bgra-premultiplied' });
    assert.deepStrictEqual([bgra.format, bgra.bitDepth, bgra.channels, bgra.colorType], ['bgra-premultiplied', 8, 4, 'rgba']);
    for (let p = 0; p < rgba.length; p += 4) {
      const a = rgba[p + 3];
      const expected = [rgba[p + 2], rgba[p + 1], rgba[p]].map((c) => Math.round((c * a) / 255));
      assert.deepStrictEqual([...bgra.data.subarray(p, p + 4)], [...expected, a], `${name} at byte ${p}`);
    }
  }
});

test('raw gives the rows and the fifteen properties of the seven-member decoder', () => {
  const PROPERTIES = ['bitDepth', 'channels', 'colorType', 'height', 'width', 'interlaceType', 'rowBytes', 'offsetX',
    'offsetY', 'pixelsPerMeterX', 'pixelsPerMeterY', 'time', 'backgroundColor', 'palette', 'gamma'];
  for (const name of valid) {
    const file = read(name);
    const old = new native.__native_PngImage(file);
    const img = pixmill.decode(file);
    assert.strictEqual(img.format, 'raw');
    assert.ok(img.data.equals(old.data), name);
    for (const key of PROPERTIES) {
      // The seven members read tIME only before the image data.
      if (key === 'time' && old.time === undefined) continue;
      assert.deepStrictEqual(img[key], old[key], `${name} ${key}`);
    }
    assert.deepStrictEqual(img.source, { bitDepth: old.bitDepth, channels: old.channels, colorType: old.colorType, rowBytes: old.rowBytes });
  }
});

test('a converted result describes its data: the pixel operations and a re-encode take it as it stands', () => {
  const img = pixmill.decode(read('basn3p04.png'), { format: 'rgba8' });
  assert.deepStrictEqual(img.source, { bitDepth: 4, channels: 1, colorType: 'palette', rowBytes: 16 });
  const framed = pixmill.pad(img, { top: 1, left: 1, background: [1, 2, 3, 4] });
  assert.deepStrictEqual([...framed.data.subarray(0, 4)], [1, 2, 3, 4]);
  const back = pixmill.decode(pixmill.encode(img.data, img), { format: 'rgba8' });
  assert.ok(back.data.equals(img.data));
  const deep = pixmill.decode(read('basn6a16.png'), { format: 'rgba16' });
  pixmill.fill({ ...deep, bitDepth: 16 }, [1, 2, 3, 4], { width: 1, height: 1 });
  assert.strictEqual(new Uint16Array(deep.data.buffer, deep.data.byteOffset, 4)[1], 2, 'host order');
});

test('decodeAsync gives what decode gives, errors included; readPngFile uses it', async () => {
  for (const name of ['basi6a16.png', 'ctzn0g04.png', 'tbbn3p08.png', 'exif2c08.png']) {
    for (const format of FORMATS) {
      const file = read(name);
      const sync = pixmill.decode(file, { format });
      const async = await pixmill.decodeAsync(file, { format });
      assert.deepStrictEqual(async, sync, `${name} ${format}`);
    }
  }
  const fromFile = await pixmill.readPngFile(path.join(SUITE, 'basn0g02.png'), { format: 'rgb8' });
  assert.deepStrictEqual(fromFile, pixmill.decode(read('basn0g02.png'), { format: 'rgb8' }));
  for (const name of ['xcsn0g01.png', 'xd0n2c08.png', 'xhdn0g08.png']) {
    const file = read(name);
    let syncError;
    try { pixmill.decode(file); } catch (e) { syncError = e; }
    await assert.rejects(pixmill.decodeAsync(file), (e) => {
      assert.strictEqual(e.constructor, syncError.constructor);
      assert.strictEqual(e.message, syncError.message);
      assert.strictEqual(e.cause, syncError.cause);
      return true;
    }, name);
  }
  await assert.rejects(pixmill.decodeAsync(Buffer.from('nope')), { name: 'TypeError', code: 'ERR_NOT_PNG', message: /^Invalid PNG buffer: it begins 6E 6F 70 65,/ });
});

test('bad options are refused with the option named', async () => {
  const file = read('basn0g01.png');
  const cases = [
    [{ format: 'rgba' }, RangeError, /options\.format must be one of 'raw', 'rgba8'/],
    [{ format: 3 }, RangeError, /options\.format/],
    [{ maxPixels: -1 }, RangeError, /options\.maxPixels must be from 0/],
    [{ maxPixels: '5' }, TypeError, /options\.maxPixels must be an integer or Infinity/],
    [{ maxMetadataBytes: 1.5 }, TypeError, /options\.maxMetadataBytes/],
    [{ maxMetadataBytes: 2 ** 40 }, RangeError, /options\.maxMetadataBytes must be from 0 to 268435456/],
    ['raw', TypeError, /options must be an object/],
  ];
  for (const [options, kind, message] of cases) {
    assert.throws(() => pixmill.decode(file, options), (e) => e instanceof kind && message.test(e.message), JSON.stringify(options));
    await assert.rejects(pixmill.decodeAsync(file, options), (e) => e instanceof kind && message.test(e.message));
  }
  assert.throws(() => pixmill.readInfo(file, { maxMetadataBytes: -2 }), RangeError);
});

test('decodeAsync in worker threads, and a worker terminated with decodes in flight', () => {
  const r = runChild(`
    const { Worker } = require('worker_threads');
    const src = \`
      const { parentPort, workerData } = require('worker_threads');
      const pixmill = require(workerData.root);
      const file = pixmill.encode(Buffer.alloc(900 * 900 * 4, workerData.id), { width: 900, height: 900, level: 1 });
      const expected = pixmill.decode(file, { format: 'rgba8' });
      const jobs = [];
      for (let i = 0; i < 20; i++) jobs.push(pixmill.decodeAsync(file, { format: 'rgba8' }));
      if (workerData.stop) parentPort.postMessage('queued');
      Promise.all(jobs).then((all) => parentPort.postMessage(all.every((img) => img.data.equals(expected.data)) ? 'same' : 'different'));
    \`;
    const run = (id, stop) => new Promise((resolve, reject) => {
      const w = new Worker(src, { eval: true, workerData: { root: ${JSON.stringify(ROOT)}, id, stop } });
      w.on('error', reject);
      w.once('message', (msg) => (stop ? w.terminate().then(() => resolve('terminated')) : (w.terminate(), resolve(msg))));
    });
    Promise.all([run(1, false), run(2, false), run(3, true), run(4, true)]).then((out) => {
      const again = require(${JSON.stringify(ROOT)}).decode(m.__native_encode(Buffer.alloc(3), 1, 1, false, 6, 0));
      console.log(JSON.stringify(out), again.width);
    });
  `, { timeout: 120000 });
  assert.strictEqual(r.status, 0, r.stdout + r.stderr);
  assert.match(r.stdout, /\["same","same","terminated","terminated"\] 1/);
});
