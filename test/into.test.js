'use strict';
// decode and decodeAsync with options.into: the rows in the caller's memory.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const pixmill = require('..');
const { buildPng } = require('./helpers/png');

const SUITE = path.join(__dirname, 'fixtures', 'pngsuite');
const read = (name) => fs.readFileSync(path.join(SUITE, fs.readdirSync(SUITE).find((f) => f.startsWith(name))));

const CASES = [
  // file, format, decoder
  ['basn6a08', 'rgba8', 'fast'],
  ['basn6a08', 'rgba8', 'libpng'],
  ['basi2c16', 'rgba16', 'fast'],
  ['basn0g01', 'raw', 'libpng'],
  ['basi3p02', 'raw', 'fast'],
  ['basn3p04', 'bgra-premultiplied', 'fast'],
];

for (const [name, format, decoder] of CASES) {
  test(`into: ${name} as ${format} (${decoder}) lands in the caller's memory, sync and async`, async () => {
    const png = read(name);
    const whole = pixmill.decode(png, { format, decoder });
    // Stale bytes in the block: packed rows' unused bits must still come out zero.
    const into = Buffer.alloc(whole.data.length + 7, 0xa5);
    const result = pixmill.decode(png, { format, decoder, into });
    assert.strictEqual(result.data.buffer, into.buffer);
    assert.strictEqual(result.data.byteOffset, into.byteOffset);
    assert.deepStrictEqual(result.data, whole.data);
    assert.strictEqual(into[whole.data.length], 0xa5, 'bytes past the rows are left alone');
    const other = new Uint8Array(whole.data.length);
    const later = await pixmill.decodeAsync(png, { format, decoder, into: other });
    assert.strictEqual(later.data.buffer, other.buffer);
    assert.deepStrictEqual(Buffer.from(other), whole.data);
  });
}

test('into too small is a RangeError naming options.into, sync and async, with nothing written', async () => {
  const png = read('basn6a08');
  const small = Buffer.alloc(4095, 7);
  assert.throws(() => pixmill.decode(png, { format: 'rgba8', into: small }), (err) => err instanceof RangeError && /options\.into/.test(err.message) && /4096/.test(err.message));
  await assert.rejects(pixmill.decodeAsync(png, { format: 'rgba8', into: small }), (err) => err instanceof RangeError && /options\.into/.test(err.message));
  assert.ok(small.every((b) => b === 7));
});

test('into is a typed array or DataView that shares no memory with the PNG bytes', () => {
  const png = read('basn6a08');
  assert.throws(() => pixmill.decode(png, { into: new ArrayBuffer(8192) }), TypeError);
  const joined = Buffer.alloc(png.length + 8192);
  png.copy(joined);
  assert.throws(() => pixmill.decode(joined.subarray(0, png.length), { into: joined }), /shares memory with buffer/);
  const view = new DataView(new ArrayBuffer(4096));
  assert.deepStrictEqual(pixmill.decode(png, { format: 'rgba8', into: view }).data, pixmill.decode(png, { format: 'rgba8' }).data);
});

test('into over shared memory and over a resizable buffer, sync and async', async () => {
  const png = read('basn6a08');
  const expected = pixmill.decode(png, { format: 'rgba8' }).data;
  const shared = new Uint8Array(new SharedArrayBuffer(4096));
  assert.deepStrictEqual(pixmill.decode(png, { format: 'rgba8', into: shared }).data, expected);
  shared.fill(0);
  const r = await pixmill.decodeAsync(png, { format: 'rgba8', into: shared });
  assert.strictEqual(r.data.buffer, shared.buffer);
  assert.deepStrictEqual(Buffer.from(shared), expected);
  if (typeof ArrayBuffer.prototype.resize !== 'function') return;
  const rab = new ArrayBuffer(4096, { maxByteLength: 8192 });
  const view = new Uint8Array(rab);
  assert.deepStrictEqual(pixmill.decode(png, { format: 'rgba8', into: view }).data, expected);
  view.fill(0);
  // A job never writes memory script can shrink under it: the rows are
  // copied over once the job is done, if they still fit.
  const pending = pixmill.decodeAsync(png, { format: 'rgba8', into: view });
  const done = await pending;
  assert.strictEqual(done.data.buffer, rab);
  assert.deepStrictEqual(Buffer.from(view), expected);
  const shrunk = pixmill.decodeAsync(png, { format: 'rgba8', into: view });
  rab.resize(100);
  await assert.rejects(shrunk, (err) => err instanceof RangeError && /options\.into holds 100 bytes/.test(err.message));
});

test('into: a damaged file still fails as without it', () => {
  const { png } = buildPng({ width: 8, height: 8, colorType: 6 });
  const broken = Buffer.from(png);
  broken[broken.length - 20] ^= 0xff;
  const plain = (() => { try { pixmill.decode(broken); return 'ok'; } catch (e) { return e.message; } })();
  const into = (() => { try { pixmill.decode(broken, { into: Buffer.alloc(1024) }); return 'ok'; } catch (e) { return e.message; } })();
  assert.strictEqual(into, plain);
});
