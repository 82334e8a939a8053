'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { native, fixture, runChild } = require('./helpers/native');
const model = require('./helpers/pixel-model');

const { __native_resize: resize, __native_copy: copy, __native_fill: fill, __native_PngImage: PngImage } = native;
const { COLOR, SIZE } = model;

const seq = (n, start = 0) => Buffer.from(Array.from({ length: n }, (_, i) => (start + i) & 0xff));
const outcome = (fn) => {
  try {
    return { value: fn() };
  } catch (err) {
    return { error: err.message, kind: err.constructor.name };
  }
};

// A view into the middle of a larger ArrayBuffer whose bytes around it are
// guards; `intact()` says whether the guards kept their value.
function guarded(bytes, guard = 64) {
  const ab = new ArrayBuffer(bytes.length + 2 * guard);
  const all = new Uint8Array(ab);
  all.fill(0xa5);
  const view = Buffer.from(ab, guard, bytes.length);
  Buffer.from(bytes).copy(view);
  const intact = () => all.subarray(0, guard).every((v) => v === 0xa5) && all.subarray(guard + bytes.length).every((v) => v === 0xa5);
  return { view, intact };
}

test('fill: the worked examples', () => {
  const base = seq(18, 100);
  const cases = [
    ['3 x 2 rgb, one red pair', [base, 3, 2, 1, 0, 2, 1, [255, 0, 0], 8], [100, 101, 102, 255, 0, 0, 255, 0, 0, 109, 110, 111, 112, 113, 114, 115, 116, 117]],
    ['whole image', [seq(8), 2, 2, 0, 0, 2, 2, [7, 8], 8], [7, 8, 7, 8, 7, 8, 7, 8]],
    ['zero width', [base, 3, 2, 0, 0, 0, 2, [1, 1, 1], 8], [...base]],
    ['zero height', [base, 3, 2, 0, 0, 3, 0, [1, 1, 1], 8], [...base]],
    ['entries modulo 256', [Buffer.alloc(6), 1, 1, 0, 0, 1, 1, [300, 256, 4095, -1, 1.9, 'abc'], 8], [44, 0, 255, 255, 1, 0]],
    ['one-byte pixels', [Buffer.alloc(4), 2, 2, 1, 0, 1, 2, [9], 8], [0, 9, 0, 9]],
    ['16-bit rgb, three entries', [Buffer.alloc(6), 1, 1, 0, 0, 1, 1, [0x1234, 65535, 65536 + 0xab], 16], [0x12, 0x34, 0xff, 0xff, 0x00, 0xab]],
    ['16-bit rgb read at depth 8, six entries', [Buffer.alloc(6), 1, 1, 0, 0, 1, 1, [1, 2, 3, 4, 5, 6], 8], [1, 2, 3, 4, 5, 6]],
    ['empty buffer, empty colour', [Buffer.alloc(0), 2, 2, 0, 0, 2, 2, [], 12], []],
  ];
  for (const [name, args, expected] of cases) {
    const buf = Buffer.from(args[0]);
    assert.strictEqual(fill(buf, ...args.slice(1)), undefined, name);
    assert.deepStrictEqual([...buf], expected, name);
  }
});

test('fill and resize: the two checks, in their order, leave everything unchanged', () => {
  const cases = [
    ['colour too short', [seq(18), 3, 2, 1, 0, 2, 1, [255, 0], 8], COLOR],
    ['length not a multiple of the pixel count', [seq(19), 3, 2, 0, 0, 1, 1, [1, 2, 3], 8], SIZE],
    ['bit depth 0', [seq(4), 2, 2, 0, 0, 1, 1, [1], 0], COLOR],
    ['bit depth missing', [seq(4), 2, 2, 0, 0, 1, 1, [1], undefined], COLOR],
    ['rgba takes four entries, not three', [seq(16), 2, 2, 0, 0, 1, 1, [1, 2, 3], 8], COLOR],
    ['rgba takes four entries, not five', [seq(16), 2, 2, 0, 0, 1, 1, [1, 2, 3, 4, 5], 8], COLOR],
    ['B = 3 at depth 16', [seq(3), 1, 1, 0, 0, 1, 1, [1], 16], COLOR],
    ['B = 3 at depth 16, two entries', [seq(3), 1, 1, 0, 0, 1, 1, [1, 2], 16], COLOR],
    ['13 bytes for 2 x 2, three entries', [seq(13), 2, 2, 0, 0, 1, 1, [1, 2, 3], 8], SIZE],
    ['13 bytes for 2 x 2, four entries', [seq(13), 2, 2, 0, 0, 1, 1, [1, 2, 3, 4], 8], COLOR],
    ['fewer bytes than pixels', [seq(2), 10, 1, 0, 0, 1, 1, [], 1], SIZE],
    ['fewer bytes than pixels, one entry', [seq(2), 10, 1, 0, 0, 1, 1, [1], 1], COLOR],
    ['zero width', [seq(4), 0, 2, 0, 0, 1, 1, [], 8], SIZE],
    ['zero height', [seq(4), 2, 0, 0, 0, 1, 1, [1], 8], SIZE],
  ];
  for (const [name, [buf, w, h, x, y, rw, rh, colour, depth], message] of cases) {
    const before = Buffer.from(buf);
    assert.deepStrictEqual(outcome(() => fill(buf, w, h, x, y, rw, rh, colour, depth)), { error: message, kind: 'Error' }, `fill: ${name}`);
    assert.deepStrictEqual(outcome(() => resize(buf, w, h, 4, 4, 0, 0, 0, 0, 1, 1, colour, depth)), { error: message, kind: 'Error' }, `resize: ${name}`);
    assert.ok(buf.equals(before), name);
  }
});

test('resize: identity, crop, extend, clipping and empty results', () => {
  const src4 = seq(16); // 4 x 4, one byte a pixel
  const src2 = Buffer.from([1, 2, 3, 4]);
  const cases = [
    ['identity', [src4, 4, 4, 4, 4, 0, 0, 0, 0, 4, 4, [0], 8], [...src4]],
    ['crop', [src4, 4, 4, 2, 2, 0, 0, 1, 1, 2, 2, [0], 8], [5, 6, 9, 10]],
    ['extend', [src2, 2, 2, 4, 4, 1, 1, 0, 0, 2, 2, [9], 8], [9, 9, 9, 9, 9, 1, 2, 9, 9, 3, 4, 9, 9, 9, 9, 9]],
    ['clipped at the new right edge', [src2, 2, 2, 3, 2, 2, 0, 0, 0, 2, 2, [0], 8], [0, 0, 1, 0, 0, 3]],
    ['block at TX = NW', [src2, 2, 2, 2, 2, 2, 0, 0, 0, 2, 2, [7], 8], [7, 7, 7, 7]],
    ['BW = 0', [src2, 2, 2, 2, 2, 0, 0, 0, 0, 0, 2, [7], 8], [7, 7, 7, 7]],
    ['BH = 0', [src2, 2, 2, 2, 2, 0, 0, 0, 0, 2, 0, [7], 8], [7, 7, 7, 7]],
    ['NW = 0', [src2, 2, 2, 0, 3, 0, 0, 0, 0, 0, 0, [7], 8], []],
    ['NH = 0', [src2, 2, 2, 3, 0, 0, 0, 0, 0, 0, 0, [7], 8], []],
    ['rgb background', [Buffer.from([1, 2, 3]), 1, 1, 2, 1, 1, 0, 0, 0, 1, 1, [7, 8, 9], 8], [7, 8, 9, 1, 2, 3]],
    ['16-bit background', [Buffer.alloc(2), 1, 1, 2, 1, 1, 0, 0, 0, 1, 1, [0xabcd], 16], [0xab, 0xcd, 0, 0]],
  ];
  for (const [name, args, expected] of cases) {
    const before = Buffer.from(args[0]);
    const out = resize(...args);
    assert.ok(Buffer.isBuffer(out), name);
    assert.deepStrictEqual([...out], expected, name);
    assert.ok(args[0].equals(before), `${name}: source unchanged`);
  }
});

test('copy: whole images, blocks out of and into larger buffers, never a throw', () => {
  const src4 = seq(16);
  const cases = [
    ['BW = 0', [src4, Buffer.alloc(4, 9), 4, 4, 2, 0, 0, 0, 0, 2, 0, 0], [9, 9, 9, 9]],
    ['BH = 0', [src4, Buffer.alloc(4, 9), 4, 4, 2, 0, 0, 0, 2, 0, 0, 0], [9, 9, 9, 9]],
    ['whole image', [seq(6, 1), Buffer.alloc(8, 9), 3, 2, 3, 0, 0, 0, 3, 2, 0, 0], [1, 2, 3, 4, 5, 6, 9, 9]],
    ['block of a wider source', [src4, Buffer.alloc(4), 4, 4, 2, 0, 1, 1, 2, 2, 0, 0], [5, 6, 9, 10]],
    ['into a larger target', [Buffer.from([1, 2, 3, 4]), Buffer.alloc(16), 2, 2, 4, 0, 0, 0, 2, 2, 1, 1], [0, 0, 0, 0, 0, 1, 2, 0, 0, 3, 4, 0, 0, 0, 0, 0]],
    ['13-byte 2 x 2 source: B = 3', [seq(13, 1), Buffer.alloc(6), 2, 2, 1, 0, 1, 1, 1, 1, 0, 0], [10, 11, 12, 0, 0, 0]],
    ['zero pixel count copies nothing', [seq(4), Buffer.alloc(4, 9), 0, 4, 4, 0, 0, 0, 1, 1, 0, 0], [9, 9, 9, 9]],
  ];
  for (const [name, args, expected] of cases) {
    assert.strictEqual(copy(...args), undefined, name);
    assert.deepStrictEqual([...args[1]], expected, name);
  }
});

test('filling a decoded 16-bit image paints the colour meant', () => {
  const img = new PngImage(fixture('pngsuite/basn6a16.png'));
  const data = img.data;
  fill(data, img.width, img.height, 0, 0, 1, 1, [65535, 0, 0x1234, 0x8000], img.bitDepth);
  assert.deepStrictEqual([...data.subarray(0, 8)], [0xff, 0xff, 0, 0, 0x12, 0x34, 0x80, 0]);
  const reencoded = new PngImage(native.__native_encode(
    resize(Buffer.from([0, 0, 0]), 1, 1, 2, 1, 0, 0, 0, 0, 1, 1, [1, 2, 3], 8), 2, 1, false, 6, 0));
  assert.deepStrictEqual([...reencoded.data], [0, 0, 0, 1, 2, 3]);
});

test('out-of-bounds blocks are clipped and nothing outside the buffers is touched', () => {
  const BIG = 4294967295;
  const fills = [
    ['rectangle past the right and bottom edges', [4, 3, 2, 1, 10, 10]],
    ['origin outside the image', [4, 3, 4, 0, 1, 1]],
    ['huge sizes', [4, 3, 1, 1, BIG, BIG]],
    ['huge origin', [4, 3, BIG, BIG, 2, 2]],
  ];
  for (const [name, [w, h, x, y, rw, rh]] of fills) {
    const { view, intact } = guarded(seq(w * h * 2));
    const expected = model.fill(view, w, h, x, y, rw, rh, [0xee, 0xdd], 8).out;
    fill(view, w, h, x, y, rw, rh, [0xee, 0xdd], 8);
    assert.ok(intact(), name);
    assert.ok(view.equals(expected), name);
  }
  const resizes = [
    ['block past the source', [3, 3, 4, 4, 0, 0, 2, 2, 5, 5]],
    ['block past the new image', [3, 3, 4, 4, 3, 3, 0, 0, 3, 3]],
    ['target beyond the new image', [3, 3, 4, 4, 9, 9, 0, 0, 3, 3]],
    ['TX beyond NW', [3, 3, 2, 2, 3, 0, 0, 0, 3, 3]],
    ['huge block', [3, 3, 4, 4, 1, 1, 1, 1, BIG, BIG]],
    ['huge offsets', [3, 3, 4, 4, BIG, BIG, BIG, BIG, 2, 2]],
  ];
  for (const [name, [w, h, nw, nh, tx, ty, sx, sy, bw, bh]] of resizes) {
    const { view, intact } = guarded(seq(w * h * 3));
    const expected = model.resize(view, w, h, nw, nh, tx, ty, sx, sy, bw, bh, [1, 2, 3], 8).out;
    const out = resize(view, w, h, nw, nh, tx, ty, sx, sy, bw, bh, [1, 2, 3], 8);
    assert.ok(intact(), name);
    assert.ok(out.equals(expected), name);
  }
  const copies = [
    ['block past the source', [4, 4, 3, 2, 2, 5, 5, 0, 0], 3 * 3],
    ['block past the target width', [4, 4, 3, 0, 0, 4, 4, 1, 0], 3 * 3],
    ['block past the target rows', [4, 4, 3, 0, 0, 2, 4, 0, 2], 3 * 3],
    ['partial last target row is not written', [4, 4, 3, 0, 0, 3, 3, 0, 0], 3 * 2 + 2],
    ['huge offsets', [4, 4, 3, BIG, BIG, 2, 2, BIG, BIG], 3 * 3],
    ['target width 0', [4, 4, 0, 0, 0, 2, 2, 0, 0], 9],
  ];
  for (const [name, [w, h, tw, sx, sy, bw, bh, tx, ty], targetPixels] of copies) {
    const src = guarded(seq(w * h * 2));
    const dst = guarded(Buffer.alloc(targetPixels * 2, 0x11));
    const expected = model.copy(src.view, dst.view, w, h, tw, sx, sy, bw, bh, tx, ty).out;
    copy(src.view, dst.view, w, h, tw, 0, sx, sy, bw, bh, tx, ty);
    assert.ok(src.intact() && dst.intact(), name);
    assert.ok(dst.view.equals(expected), name);
  }
});

test('bad argument shapes are refused with an Error, never a crash', () => {
  const buf = Buffer.alloc(4);
  const cases = [
    ['resize of a non-buffer', () => resize({}, 2, 2, 2, 2, 0, 0, 0, 0, 2, 2, [1], 8), 'Invalid pixel buffer.'],
    ['resize with a non-array colour', () => resize(buf, 2, 2, 2, 2, 0, 0, 0, 0, 2, 2, 1, 8), 'Fill color must be an array.'],
    ['fill of a string', () => fill('abcd', 2, 2, 0, 0, 1, 1, [1], 8), 'Invalid pixel buffer.'],
    ['fill of an ArrayBuffer', () => fill(new ArrayBuffer(4), 2, 2, 0, 0, 1, 1, [1], 8), 'Invalid pixel buffer.'],
    ['fill with an object colour', () => fill(buf, 2, 2, 0, 0, 1, 1, { length: 1, 0: 1 }, 8), 'Fill color must be an array.'],
    ['copy from a non-buffer', () => copy(null, buf, 2, 2, 2, 0, 0, 0, 1, 1, 0, 0), 'Invalid pixel buffer.'],
    ['copy to a non-buffer', () => copy(buf, 7, 2, 2, 2, 0, 0, 0, 1, 1, 0, 0), 'Invalid pixel buffer.'],
    ['resize beyond the result limit', () => resize(buf, 2, 2, 65536, 65536, 0, 0, 0, 0, 1, 1, [1], 8), 'Resized image is too large.'],
    ['resize overflowing 64 bits', () => resize(Buffer.alloc(1 << 20), 1, 1, BIG_U32, BIG_U32, 0, 0, 0, 0, 1, 1, new Array(1 << 20).fill(0), 8), 'Resized image is too large.'],
  ];
  for (const [name, fn, message] of cases) assert.deepStrictEqual(outcome(fn), { error: message, kind: 'Error' }, name);
});
const BIG_U32 = 4294967295;

test('script code run while the colour is read cannot pull the buffer away', () => {
  for (const op of ['fill', 'resize']) {
    const pixels = new Uint8Array(18);
    const colour = [1, 2, 3];
    Object.defineProperty(colour, 0, { get() { structuredClone(pixels.buffer, { transfer: [pixels.buffer] }); return 5; } });
    const run = op === 'fill' ? () => fill(pixels, 3, 2, 0, 0, 3, 2, colour, 8) : () => resize(pixels, 3, 2, 3, 2, 0, 0, 0, 0, 3, 2, colour, 8);
    assert.deepStrictEqual(outcome(run), { error: 'Invalid pixel buffer.', kind: 'Error' }, op);
  }
  // A colour that grows while it is read no longer matches the pixel.
  const grow = [1, 2, 3];
  Object.defineProperty(grow, 0, { get() { grow.push(4); return 1; } });
  assert.deepStrictEqual(outcome(() => fill(Buffer.alloc(18), 3, 2, 0, 0, 3, 2, grow, 8)), { error: COLOR, kind: 'Error' });
});

test('random geometries agree with the model', () => {
  let seed = 12345;
  const rnd = (n) => { seed = (seed * 1103515245 + 12345) & 0x7fffffff; return seed % n; };
  const pick = (max) => (rnd(10) === 0 ? 4294967295 - rnd(3) : rnd(max));
  for (let i = 0; i < 3000; i++) {
    const w = rnd(6), h = rnd(6), b = 1 + rnd(4);
    const depth = [0, 8, 16, 8, 8][rnd(5)];
    const length = rnd(8) === 0 ? w * h * b + rnd(3) : w * h * b;
    const src = guarded(seq(length, rnd(256)));
    const nColours = rnd(6) === 0 ? rnd(5) : (depth === 16 ? b / 2 : b);
    const colour = Array.from({ length: Number.isInteger(nColours) ? nColours : 1 }, () => rnd(70000));
    const op = rnd(3);
    if (op === 0) {
      const args = [w, h, pick(7), pick(7), pick(7), pick(7), colour, depth];
      const want = model.fill(src.view, ...args);
      const got = outcome(() => fill(src.view, ...args));
      if (want.error) assert.strictEqual(got.error, want.error, `fill ${args}`);
      else assert.ok(src.view.equals(want.out), `fill ${args}`);
    } else if (op === 1) {
      const args = [w, h, rnd(7), rnd(7), pick(8), pick(8), pick(7), pick(7), pick(8), pick(8), colour, depth];
      const want = model.resize(src.view, ...args);
      const got = outcome(() => resize(src.view, ...args));
      if (want.error) assert.strictEqual(got.error, want.error, `resize ${args}`);
      else assert.ok(got.value.equals(want.out), `resize ${args}`);
    } else {
      const tw = rnd(7);
      const dst = guarded(Buffer.alloc(rnd(40), 0x33));
      const args = [w, h, tw, pick(7), pick(7), pick(8), pick(8), pick(7), pick(7)];
      const want = model.copy(src.view, dst.view, ...args);
      copy(src.view, dst.view, w, h, tw, 0, ...args.slice(3));
      assert.ok(dst.intact(), `copy ${args}`);
      assert.ok(dst.view.equals(want.out), `copy ${args}`);
    }
    assert.ok(src.intact(), `guards ${i}`);
  }
});

test('copy: a source pixel of more than 4 GiB reaches nothing outside the target', () => {
  // Lazily allocated, so the views cost no real memory. A pixel of 2^32 + 2
  // bytes and a target width of 2^32 - 1 make a target row of more than 2^64
  // bytes: no row of it fits, and nothing is written.
  const r = runChild(`
    let source, target;
    try { source = new Uint8Array(2 ** 32 + 2); target = new Uint8Array(2 ** 32 - 2); } catch (e) { console.log('skip ' + e.message); process.exit(0); }
    target[target.length - 1] = 7;
    m.__native_copy(source, target, 1, 1, 2 ** 32 - 1, 1, 0, 0, 1, 1, 0, 0);
    console.log('done ' + target[target.length - 1]);
  `, { timeout: 120000 });
  assert.strictEqual(r.status, 0, r.stdout + r.stderr);
  assert.match(r.stdout, /^(done 7|skip .*)$/m);
});
