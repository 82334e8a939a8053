'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn, spawnSync } = require('child_process');
const { PNG } = require('pngjs');
const pixmill = require('..');
const { referenceDecode } = require('./helpers/png');

const ROOT = path.join(__dirname, '..');
const SAMPLE = path.join(ROOT, 'examples', 'sample.png');
const tmp = () => fs.mkdtempSync(path.join(os.tmpdir(), 'pixmill-api-'));

test('isPng and decode', () => {
  const file = fs.readFileSync(SAMPLE);
  assert.strictEqual(pixmill.isPng(file), true);
  assert.strictEqual(pixmill.isPng(Buffer.from('GIF89a..')), false);
  const image = pixmill.decode(file);
  assert.deepStrictEqual([image.width, image.height, image.colorType, image.bitDepth], [32, 32, 'rgba', 8]);
  assert.ok(image.data.equals(Buffer.from(PNG.sync.read(file).data)));
  for (const bad of [undefined, 'png', [1, 2], new ArrayBuffer(8)]) {
    assert.throws(() => pixmill.isPng(bad), { name: 'TypeError', message: 'buffer must be a Buffer, TypedArray or DataView' });
    assert.throws(() => pixmill.decode(bad), { name: 'TypeError', message: 'buffer must be a Buffer, TypedArray or DataView' });
  }
  assert.throws(() => pixmill.decode(Buffer.from('not a png')), {
    name: 'TypeError', code: 'ERR_NOT_PNG', message: 'Invalid PNG buffer: it begins 6E 6F 74 20 61 20 70 6E, not with the PNG signature (89 50 4E 47 0D 0A 1A 0A)',
  });
});

test('encode: options, defaults and the checks that name the argument', () => {
  const rgba = Buffer.from([1, 2, 3, 4, 5, 6, 7, 8]);
  const png = pixmill.encode(rgba, { width: 2, height: 1 });
  assert.deepStrictEqual([...PNG.sync.read(png).data], [...rgba], 'alpha inferred from the length');
  const rgb = pixmill.encode(rgba.subarray(0, 6), { width: 2, height: 1 });
  assert.strictEqual(referenceDecode(rgb).colorType, 2);
  assert.ok(pixmill.encode(rgba, { width: 2, height: 1, level: 6 }).equals(png), 'level 6 by default');
  const pre = pixmill.encode(Buffer.from([64, 32, 16, 128]), { width: 1, height: 1, inputFormat: 'bgra-premultiplied' });
  assert.deepStrictEqual([...referenceDecode(pre).data], [32, 64, 128, 128]);

  const cases = [
    [[rgba, undefined], TypeError, 'options must be an object'],
    [[rgba, { height: 1 }], TypeError, 'options.width must be an integer'],
    [[rgba, { width: 1.5, height: 1 }], TypeError, 'options.width must be an integer'],
    [[rgba, { width: 0, height: 1 }], RangeError, 'options.width must be from 1 to 1000000, not 0'],
    [[rgba, { width: 2, height: 1, level: 10 }], RangeError, 'options.level must be from 0 to 9, not 10'],
    [[rgba, { width: 2, height: 1, alpha: 'yes' }], TypeError, 'options.alpha must be a boolean'],
    [[rgba, { width: 2, height: 1, inputFormat: 'argb' }], RangeError, "options.inputFormat must be 'rgba' or 'bgra-premultiplied', not argb"],
    [[rgba, { width: 2, height: 1, alpha: false, inputFormat: 'bgra-premultiplied' }], RangeError, "options.inputFormat 'bgra-premultiplied' needs options.alpha true"],
    [[rgba, { width: 3, height: 1, alpha: true }], RangeError, 'pixels holds 8 bytes; 3 x 1 RGBA needs 12'],
    [[[1, 2, 3], { width: 1, height: 1 }], TypeError, 'pixels must be a Buffer, TypedArray or DataView'],
  ];
  for (const [args, kind, message] of cases) assert.throws(() => pixmill.encode(...args), { name: kind.name, message });
});

test('encodeAsync: a Promise, or a callback with (err, png)', async () => {
  const pixels = Buffer.alloc(10 * 10 * 3, 9);
  const expected = pixmill.encode(pixels, { width: 10, height: 10 });
  assert.ok((await pixmill.encodeAsync(pixels, { width: 10, height: 10 })).equals(expected));
  const [err, png] = await new Promise((resolve) => {
    assert.strictEqual(pixmill.encodeAsync(pixels, { width: 10, height: 10 }, (...a) => resolve(a)), undefined);
  });
  assert.strictEqual(err, null);
  assert.ok(png.equals(expected));
  assert.throws(() => pixmill.encodeAsync(pixels, { width: 10, height: 10 }, 'cb'), { name: 'TypeError', message: 'callback must be a function' });
  await assert.rejects(pixmill.encodeAsync(pixels, { width: 11, height: 10 }), { name: 'RangeError' });
});

test('fill, crop, pad, resize and copy on raw images', () => {
  const image = { data: Buffer.alloc(4 * 3 * 3), width: 4, height: 3 };
  assert.strictEqual(pixmill.fill(image, [255, 0, 0], { x: 1, y: 1, width: 2, height: 1 }), image);
  const red = [...image.data].map((v, i) => (i >= 15 && i < 21 && i % 3 === 0 ? 255 : 0));
  assert.deepStrictEqual([...image.data], red);

  const cropped = pixmill.crop(image, { x: 1, y: 1, width: 2, height: 1 });
  assert.deepStrictEqual([cropped.width, cropped.height, cropped.bitDepth, [...cropped.data]], [2, 1, 8, [255, 0, 0, 255, 0, 0]]);

  const padded = pixmill.pad(cropped, { top: 1, left: 1, background: [0, 0, 9] });
  assert.deepStrictEqual([padded.width, padded.height], [3, 2]);
  assert.deepStrictEqual([...padded.data], [0, 0, 9, 0, 0, 9, 0, 0, 9, 0, 0, 9, 255, 0, 0, 255, 0, 0]);

  const shrunk = pixmill.resize(image, { width: 2, height: 2, sourceX: 1, sourceY: 1 });
  assert.deepStrictEqual([...shrunk.data.subarray(0, 6)], [255, 0, 0, 255, 0, 0], 'the block defaults to what fits');

  const target = { data: Buffer.alloc(3 * 2 * 3, 1), width: 3, height: 2 };
  pixmill.copy(cropped, target, { x: 1, y: 1 });
  assert.deepStrictEqual([...target.data.subarray(9)], [1, 1, 1, 255, 0, 0, 255, 0, 0]);

  const deep = { data: Buffer.alloc(8), width: 1, height: 1, bitDepth: 16 };
  pixmill.fill(deep, [0xffff, 0x1234, 0, 0x8000]);
  assert.deepStrictEqual([...deep.data], [0xff, 0xff, 0x12, 0x34, 0, 0, 0x80, 0]);
});

test('raw-image checks: shapes, colours and rectangles outside the image', () => {
  const image = { data: Buffer.alloc(12), width: 2, height: 2 };
  const cases = [
    [() => pixmill.fill(null, [0, 0, 0]), TypeError, 'image must be an object'],
    [() => pixmill.fill({ data: [], width: 2, height: 2 }, [0]), TypeError, 'image.data must be a Buffer, TypedArray or DataView'],
    [() => pixmill.fill({ ...image, width: -1 }, [0]), RangeError, 'image.width must be from 1 to 4294967295, not -1'],
    [() => pixmill.fill({ ...image, bitDepth: 0 }, [0]), RangeError, 'image.bitDepth must be from 1 to 16, not 0'],
    [() => pixmill.fill({ ...image, data: Buffer.alloc(13) }, [0]), RangeError, 'image.data holds 13 bytes, which is no whole number of bytes for each of 2 x 2 pixels'],
    [() => pixmill.fill({ ...image, bitDepth: 16 }, [0]), RangeError, 'image has 3-byte pixels, which do not hold whole 16-bit samples'],
    [() => pixmill.fill(image, 'red'), TypeError, 'color must be an array'],
    [() => pixmill.fill(image, [1, 2]), RangeError, 'color must have 3 entries, one for each channel, not 2'],
    [() => pixmill.fill(image, [1, 2, 256]), RangeError, 'color[2] must be from 0 to 255, not 256'],
    [() => pixmill.fill(image, [1, 2, 3], { x: 1, width: 2 }), RangeError, 'the rectangle (2 x 2 at 1, 0) reaches outside the 2 x 2 image; pass clip: true to clip it'],
    [() => pixmill.crop(image, { x: 1, y: 0, width: 2, height: 1 }), RangeError, 'the source block (2 x 1 at 1, 0) reaches outside the 2 x 2 image; pass clip: true to clip it'],
    [() => pixmill.resize(image, { width: 1, height: 1, blockWidth: 2, blockHeight: 1 }), RangeError, 'the placed block (2 x 1 at 0, 0) reaches outside the 1 x 1 image; pass clip: true to clip it'],
    [() => pixmill.copy(image, { data: Buffer.alloc(16), width: 2, height: 2 }), RangeError, 'source has 3-byte pixels and target 4-byte pixels'],
    [() => pixmill.copy(image, { data: Buffer.alloc(3), width: 1, height: 1 }, { width: 2, height: 2 }), RangeError, 'the target block (2 x 2 at 0, 0) reaches outside the 1 x 1 image; pass clip: true to clip it'],
  ];
  for (const [fn, kind, message] of cases) assert.throws(fn, { name: kind.name, message });
  // With clip: true the native operations clip.
  pixmill.fill(image, [7, 7, 7], { x: 1, width: 5, height: 1, clip: true });
  assert.deepStrictEqual([...image.data], [0, 0, 0, 7, 7, 7, 0, 0, 0, 0, 0, 0]);
});

test('readPngFile and writePngFile round a file through an independent decoder', async () => {
  const dir = tmp();
  const out = path.join(dir, 'out.png');
  const image = await pixmill.readPngFile(SAMPLE);
  const framed = pixmill.pad(image, { top: 2, bottom: 2, left: 2, right: 2, background: [0, 0, 0, 255] });
  const png = await pixmill.writePngFile(out, framed.data, { width: framed.width, height: framed.height });
  const back = PNG.sync.read(fs.readFileSync(out));
  assert.ok(fs.readFileSync(out).equals(png));
  assert.deepStrictEqual([back.width, back.height], [36, 36]);
  assert.ok(Buffer.from(back.data).equals(framed.data));
  fs.rmSync(dir, { recursive: true });
});

test('the examples run and write PNGs that an independent decoder reads', () => {
  const dir = tmp();
  const r = spawnSync(process.execPath, [path.join(ROOT, 'examples', 'run.js'), SAMPLE, dir], { encoding: 'utf8' });
  assert.strictEqual(r.status, 0, r.stdout + r.stderr);
  assert.match(r.stdout, /colorType: rgba/);
  assert.match(r.stdout, /data: 4096 bytes/);
  const gradient = PNG.sync.read(fs.readFileSync(path.join(dir, 'gradient.png')));
  assert.deepStrictEqual([gradient.width, gradient.height], [256, 128]);
  assert.deepStrictEqual([...gradient.data.subarray(0, 4)], [0, 0, 128, 255]);
  const edited = PNG.sync.read(fs.readFileSync(path.join(dir, 'edited.png')));
  assert.deepStrictEqual([edited.width, edited.height], [48, 48]);
  assert.deepStrictEqual([...edited.data.subarray(0, 4)], [32, 32, 32, 255], 'the padded frame');
  fs.rmSync(dir, { recursive: true });
});

test('the TypeScript declarations compile against a usage file', async (t) => {
  const tsc = path.join(ROOT, 'node_modules', 'typescript', 'bin', 'tsc');
  if (!fs.existsSync(tsc)) return t.skip('typescript is not installed');
  // Also with exactOptionalPropertyTypes, where `encode(img.data, img)` must
  // still compile; under module nodenext with no target (lib esnext); and
  // against the newest @types/node (the devDependency @types-latest/node)
  // with target es2020. The compilers run at once.
  const configs = ['tsconfig.json', 'tsconfig-exact.json', 'tsconfig-nodenext.json', 'tsconfig-latest.json'];
  assert.ok(fs.existsSync(path.join(ROOT, 'node_modules', '@types-latest', 'node', 'index.d.ts')), 'the newest @types/node is installed (npm ci)');
  const runs = configs.map((config) => new Promise((resolve) => {
    const child = spawn(process.execPath, [tsc, '-p', path.join(__dirname, 'types', config)], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { out += d; });
    child.on('close', (status) => resolve([config, status, out]));
  }));
  for (const [config, status, out] of await Promise.all(runs)) assert.strictEqual(status, 0, `${config}: ${out}`);
});

test('copy within one buffer moves the block as a whole, in every direction', () => {
  // A 2 x 4 image of one-byte pixels, rows 1 1 / 2 2 / 3 3 / 4 4.
  const rows = () => ({ data: Buffer.from([1, 1, 2, 2, 3, 3, 4, 4]), width: 2, height: 4 });
  const cases = [
    ['down by one', { sourceY: 0, height: 3, y: 1 }, [1, 1, 1, 1, 2, 2, 3, 3]],
    ['up by one', { sourceY: 1, height: 3, y: 0 }, [2, 2, 3, 3, 4, 4, 4, 4]],
    ['right by one', { width: 1, x: 1 }, [1, 1, 2, 2, 3, 3, 4, 4]],
    ['down and right, clipped', { sourceY: 1, y: 2, x: 1, width: 2, height: 3, clip: true }, [1, 1, 2, 2, 3, 2, 4, 3]],
  ];
  for (const [name, options, expected] of cases) {
    const img = rows();
    pixmill.copy(img, img, options);
    assert.deepStrictEqual([...img.data], expected, name);
  }
  // Two views over one ArrayBuffer, the target starting a row further on.
  const ab = new Uint8Array([1, 1, 2, 2, 3, 3, 4, 4, 5, 5]);
  const source = { data: ab.subarray(0, 8), width: 2, height: 4 };
  const target = { data: ab.subarray(2, 10), width: 2, height: 4 };
  pixmill.copy(source, target);
  assert.deepStrictEqual([...ab], [1, 1, 1, 1, 2, 2, 3, 3, 4, 4]);
});

test('every function the declarations name is importable by name from ESM', () => {
  const declared = [...fs.readFileSync(path.join(ROOT, 'index.d.ts'), 'utf8').matchAll(/^ *export (?:function|const) (\w+)/gm)]
    .map((m) => m[1]);
  const names = [...new Set(declared)];
  assert.ok(names.length >= 13);
  const source = `import { ${names.join(', ')} } from ${JSON.stringify(path.join(ROOT, 'index.js'))};\n` +
    `const all = { ${names.join(', ')} };\n` +
    'process.stdout.write(JSON.stringify(Object.entries(all).filter(([, v]) => v === undefined).map(([k]) => k)));';
  const r = spawnSync(process.execPath, ['--input-type=module', '-e', source], { encoding: 'utf8', env: { ...process.env, NO_COLOR: '1' } });
  assert.strictEqual(r.status, 0, r.stderr);
  assert.deepStrictEqual(JSON.parse(r.stdout), []);
});

test('an option name that no function knows is refused, naming the closest known one', async () => {
  const file = fs.readFileSync(SAMPLE);
  const image = pixmill.decode(file, { format: 'rgba8' });
  const cases = [
    ['decode fromat', () => pixmill.decode(file, { fromat: 'rgba8' }), 'options.fromat is not an option of decode; did you mean options.format?'],
    ['decode maxPixel', () => pixmill.decode(file, { maxPixel: 10 }), 'options.maxPixel is not an option of decode; did you mean options.maxPixels?'],
    ['decode signal', () => pixmill.decode(file, { signal: new AbortController().signal }), 'options.signal is not an option of decode'],
    ['readInfo', () => pixmill.readInfo(file, { format: 'rgba8' }), 'options.format is not an option of readInfo'],
    ['pad color', () => pixmill.pad(image, { top: 1, color: [0, 0, 0, 255] }), 'options.color is not an option of pad'],
    ['crop left/top', () => pixmill.crop(image, { left: 2, top: 2, width: 4, height: 4 }), 'rect.left is not an option of crop'],
    ['fill w', () => pixmill.fill(image, [0, 0, 0, 0], { w: 2 }), 'options.w is not an option of fill'],
    ['resize sourcex', () => pixmill.resize(image, { width: 4, height: 4, sourcex: 1 }), 'options.sourcex is not an option of resize; did you mean options.sourceX?'],
    ['copy Width', () => pixmill.copy(image, image, { Width: 1 }), 'options.Width is not an option of copy; did you mean options.width?'],
  ];
  for (const [name, call, message] of cases) {
    assert.throws(call, (err) => err instanceof TypeError && err.message === message, name);
  }
  await assert.rejects(pixmill.decodeAsync(file, { maxPixel: 1 }), { name: 'TypeError', message: /options\.maxPixel is not an option of decodeAsync; did you mean options\.maxPixels\?/ });
  await assert.rejects(pixmill.readPngFile(SAMPLE, { fromat: 'rgba8' }), { name: 'TypeError', message: /did you mean options\.format\?/ });
  // An option given as undefined is absent, as everywhere else.
  assert.strictEqual(pixmill.decode(file, { format: undefined, bogus: undefined }).width, 32);
});
