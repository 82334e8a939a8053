'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const zlib = require('zlib');
const { spawnSync } = require('child_process');
const { PNG } = require('pngjs');
const { native, runChild, callsInChild, ROOT } = require('./helpers/native');
const { parseChunks, referenceDecode } = require('./helpers/png');

const { __native_encode: encode, __native_encode_async: encodeAsync } = native;
const TOO_SHORT = 'Pixel buffer is too small for the given width and height.';
// What libpng's default handlers print on standard error when it refuses a
// size or a zlib level; the calls that reach them run in a child
// (callsInChild), which captures the lines.
const BAD_SIZE = ['libpng error: Invalid IHDR data'];
const BAD_LEVEL = ['libpng error: bad parameters to zlib'];
// The synchronous native encode of each argument list in a child:
// [{ value, error, stderr }].
const encodesInChild = (argLists) => callsInChild((m, args) => m.__native_encode(...args), argLists);

const encodeP = (...args) => new Promise((resolve) => encodeAsync(...args, (r) => resolve(r)));

function pattern(width, height, channels, seed = 1) {
  const buf = Buffer.alloc(width * height * channels);
  for (let i = 0; i < buf.length; i++) buf[i] = ((i * 2654435761) >>> 24) ^ (i % 251) ^ seed;
  return buf;
}

// Decodes with the reference decoder and with pngjs; both must agree.
function decodeBoth(png) {
  const ref = referenceDecode(png);
  const viaPngjs = PNG.sync.read(png);
  const channels = ref.colorType === 6 ? 4 : 3;
  const rgba = Buffer.alloc(ref.width * ref.height * 4);
  for (let p = 0; p < ref.width * ref.height; p++) {
    for (let c = 0; c < 3; c++) rgba[p * 4 + c] = ref.data[p * channels + c];
    rgba[p * 4 + 3] = channels === 4 ? ref.data[p * 4 + 3] : 255;
  }
  assert.ok(Buffer.from(viaPngjs.data).equals(rgba), 'pngjs and the reference decoder agree');
  return ref;
}

test('a 1 x 1 rgb image: signature, header fields and the pixel', () => {
  const png = encode(Buffer.from([10, 20, 30]), 1, 1, false, 6, 0);
  const chunks = parseChunks(png);
  const h = chunks[0].data;
  assert.strictEqual(chunks[0].type, 'IHDR');
  assert.deepStrictEqual([h.readUInt32BE(0), h.readUInt32BE(4), h[8], h[9], h[10], h[11], h[12]], [1, 1, 8, 2, 0, 0, 0]);
  assert.deepStrictEqual([...decodeBoth(png).data], [10, 20, 30]);
});

test('encoded images decode to their pixels; only IHDR, IDAT of at most 8192 bytes, and IEND', () => {
  for (const [w, h, alpha, level] of [[1, 1, true, 9], [7, 3, false, 1], [64, 64, true, 6], [300, 200, false, 6], [256, 256, true, 0], [513, 17, true, 9]]) {
    const pixels = pattern(w, h, alpha ? 4 : 3);
    const png = encode(pixels, w, h, alpha, level, 0);
    const ref = decodeBoth(png);
    assert.deepStrictEqual([ref.width, ref.height, ref.bitDepth, ref.colorType, ref.interlace], [w, h, 8, alpha ? 6 : 2, 0]);
    assert.ok(ref.data.equals(pixels), `${w}x${h}`);
    const types = parseChunks(png).map((c) => c.type);
    assert.strictEqual(types[0], 'IHDR');
    assert.strictEqual(types[types.length - 1], 'IEND');
    assert.ok(types.slice(1, -1).every((t) => t === 'IDAT'), types.join());
    assert.ok(parseChunks(png).every((c) => c.type !== 'IDAT' || c.data.length <= 8192));
  }
});

test('premultiplied BGRA becomes straight RGBA with rounded quotients, for every (colour, alpha) pair', () => {
  const cases = [
    [[64, 32, 16, 128], [32, 64, 128, 128]],
    [[127, 127, 127, 127], [255, 255, 255, 127]],
    [[200, 100, 50, 0], [0, 0, 0, 0]],
  ];
  for (const [input, expected] of cases) {
    const buf = Buffer.from(input);
    assert.deepStrictEqual([...referenceDecode(encode(buf, 1, 1, true, 6, 1)).data], expected);
    assert.deepStrictEqual([...buf], input, 'the input is left unchanged');
  }
  // Pixel (c, a) of a 256 x 256 image holds blue c, green 255 - c, red c ^ 0x5a, alpha a.
  const all = Buffer.alloc(256 * 256 * 4);
  for (let a = 0; a < 256; a++) {
    for (let c = 0; c < 256; c++) all.set([c, 255 - c, c ^ 0x5a, a], (a * 256 + c) * 4);
  }
  const before = Buffer.from(all);
  const out = referenceDecode(encode(all, 256, 256, true, 1, 1)).data;
  const q = (v, a) => (a === 0 ? 0 : Math.floor((v * 255 + Math.floor(a / 2)) / a) & 0xff);
  for (let a = 0; a < 256; a++) {
    for (let c = 0; c < 256; c++) {
      const p = (a * 256 + c) * 4;
      const want = [q(c ^ 0x5a, a), q(255 - c, a), q(c, a), a];
      if (out[p] !== want[0] || out[p + 1] !== want[1] || out[p + 2] !== want[2] || out[p + 3] !== want[3]) {
        assert.fail(`colour ${c}, alpha ${a}: got ${[...out.subarray(p, p + 4)]}, want ${want}`);
      }
    }
  }
  assert.ok(all.equals(before));
});

test('inputFormat only matters with alpha and the value 1', () => {
  const rgb = pattern(5, 4, 3);
  const rgba = pattern(5, 4, 4);
  assert.ok(encode(rgb, 5, 4, false, 6, 1).equals(encode(rgb, 5, 4, false, 6, 0)));
  for (const format of [0, 2, 4294967296]) assert.ok(referenceDecode(encode(rgba, 5, 4, true, 6, format)).data.equals(rgba), String(format));
  // 4294967297 and -4294967295 both wrap to 1.
  const premultiplied = encode(rgba, 5, 4, true, 6, 1);
  assert.ok(!premultiplied.equals(encode(rgba, 5, 4, true, 6, 0)));
  assert.ok(encode(rgba, 5, 4, true, 6, 4294967297).equals(premultiplied));
  assert.ok(encode(rgba, 5, 4, true, 6, -4294967295).equals(premultiplied));
});

test('compression levels: 0 stores, -1 is zlib\'s default, out of range fails', () => {
  const pixels = pattern(40, 40, 3);
  const idatOf = (png) => Buffer.concat(parseChunks(png).filter((c) => c.type === 'IDAT').map((c) => c.data));
  const stored = idatOf(encode(pixels, 40, 40, false, 0, 0));
  assert.strictEqual((stored[2] >> 1) & 3, 0, 'first deflate block is stored');
  assert.ok(stored.length > 40 * (40 * 3 + 1), 'no smaller than the raw scanlines');
  assert.ok(encode(pixels, 40, 40, false, -1, 0).equals(encode(pixels, 40, 40, false, 6, 0)));
  assert.ok(encode(pixels, 40, 40, false, 4294967295, 0).equals(encode(pixels, 40, 40, false, 6, 0)));
  const flat = Buffer.alloc(100 * 100 * 3, 7);
  assert.ok(encode(flat, 100, 100, false, 9, 0).length < encode(flat, 100, 100, false, 0, 0).length);
  // No arguments after alpha: level 0 and inputFormat 0.
  const two = Buffer.from([1, 2, 3, 4, 5, 6]);
  assert.ok(encode(two, 2, 1, false).equals(encode(two, 2, 1, false, 0, 0)));
  for (const { error, stderr } of encodesInChild([10, -2].map((level) => [pixels, 40, 40, false, level, 0]))) {
    assert.deepStrictEqual([error, stderr], ['TypeError: Error encoding PNG.', BAD_LEVEL]);
  }
});

test('sizes libpng refuses, and pixel buffers too short for them', () => {
  const cases = [
    [[Buffer.alloc(3), 0, 1, false], 'Error encoding PNG.'],
    [[Buffer.alloc(3), 1, 0, false], 'Error encoding PNG.'],
    [[Buffer.alloc(0), 0, 0, false], 'Error encoding PNG.'],
    [[Buffer.alloc(3000003), 1000001, 1, false], 'Error encoding PNG.'],
    [[Buffer.alloc(3000003), 1, 1000001, false], 'Error encoding PNG.'],
    [[Buffer.alloc(11), 2, 2, false], TOO_SHORT],
    [[Buffer.alloc(15), 2, 2, true], TOO_SHORT],
    [[Buffer.alloc(12).subarray(1), 2, 2, false], TOO_SHORT],
    [[Buffer.alloc(3), 4294967295, 4294967295, true], TOO_SHORT],
    [[{}, 1, 1, false], TOO_SHORT],
    [['abc', 1, 1, false], TOO_SHORT],
    [[undefined, 1, 1, false], TOO_SHORT],
  ];
  // A buffer too short is refused before libpng is called, here; the sizes
  // libpng refuses go to a child, which captures what libpng prints.
  const refused = cases.filter(([, message]) => message !== TOO_SHORT);
  for (const [args, message] of cases.filter(([, message]) => message === TOO_SHORT)) {
    assert.throws(() => encode(...args, 6, 0), { name: 'TypeError', message }, `${args.slice(1)}`);
  }
  encodesInChild(refused.map(([args]) => [...args, 6, 0])).forEach(({ error, stderr }, i) => {
    const [args, message] = refused[i];
    assert.deepStrictEqual([error, stderr], [`TypeError: ${message}`, BAD_SIZE], `${args.slice(1)}`);
  });
  assert.ok(referenceDecode(encode(Buffer.alloc(3000000, 9), 1000000, 1, false, 1, 0)).data.every((v) => v === 9));
  assert.strictEqual(referenceDecode(encode(Buffer.alloc(3000000, 9), 1, 1000000, false, 1, 0)).height, 1000000);
});

test('conversions that throw: the encode still runs, its failure replaces the exception', () => {
  const pixels = Buffer.alloc(3);
  assert.throws(() => encode(pixels, 1, 1, false, Symbol('level'), 0), (e) => e instanceof TypeError && !/Error encoding/.test(e.message));
  const [symbolWidth] = callsInChild((m) => m.__native_encode(Buffer.alloc(3), Symbol('width'), 1, false, 6, 0), [null]);
  assert.deepStrictEqual([symbolWidth.error, symbolWidth.stderr], ['TypeError: Error encoding PNG.', BAD_SIZE]);
});

test('two calls give equal bytes in distinct Buffers', () => {
  const pixels = pattern(9, 9, 4);
  const a = encode(pixels, 9, 9, true, 6, 0);
  const b = encode(pixels, 9, 9, true, 6, 0);
  assert.notStrictEqual(a, b);
  assert.ok(a.equals(b));
  a[0] = 0;
  assert.strictEqual(b[0], 0x89);
});

test('pngcheck accepts a sample of outputs', (t) => {
  const probe = spawnSync('pngcheck', ['-h'], { encoding: 'utf8' });
  if (probe.error) return t.skip('pngcheck is not installed (apt-get install pngcheck)');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pixmill-'));
  const files = [];
  for (const [w, h, alpha, level, format] of [[1, 1, false, 6, 0], [64, 64, true, 9, 1], [300, 7, false, 0, 0], [500, 500, true, 6, 0]]) {
    const file = path.join(dir, `out-${w}x${h}-${level}.png`);
    fs.writeFileSync(file, encode(pattern(w, h, alpha ? 4 : 3), w, h, alpha, level, format));
    files.push(file);
  }
  const r = spawnSync('pngcheck', ['-q', ...files], { encoding: 'utf8' });
  fs.rmSync(dir, { recursive: true });
  assert.strictEqual(r.status, 0, r.stdout + r.stderr);
});

test('async: undefined at once, then one Buffer equal to the synchronous result', async () => {
  const pixels = pattern(50, 40, 4);
  let calls = 0;
  let args;
  const done = new Promise((resolve) => {
    const ret = encodeAsync(pixels, 50, 40, true, 6, 1, function (...a) { calls++; args = a; resolve(); });
    assert.strictEqual(ret, undefined);
    assert.strictEqual(calls, 0);
  });
  await done;
  assert.strictEqual(calls, 1);
  assert.strictEqual(args.length, 1);
  assert.ok(Buffer.isBuffer(args[0]));
  assert.ok(args[0].equals(encode(pixels, 50, 40, true, 6, 1)));
});

test('async failures arrive as Error, not TypeError; the receiver is the global object', async () => {
  const cases = [
    [[Buffer.alloc(3), 0, 1, false, 6, 0], 'Error encoding PNG.', BAD_SIZE],
    [[Buffer.alloc(3), 1, 1, false, 10, 0], 'Error encoding PNG.', BAD_LEVEL],
    [[Buffer.alloc(5), 2, 1, false, 6, 0], TOO_SHORT, []],
    [[{}, 2, 1, false, 6, 0], TOO_SHORT, []],
  ];
  // In a child, which captures what libpng prints on the pool thread.
  const results = callsInChild((m, args) => new Promise((resolve) => m.__native_encode_async(...args, (...a) => resolve(
    a.map((e) => ({ constructor: e && e.constructor.name, message: e && e.message }))))), cases.map(([args]) => args));
  results.forEach(({ value: got, error, stderr }, i) => {
    const [, message, expected] = cases[i];
    assert.ok(got, error);
    assert.strictEqual(got.length, 1);
    assert.strictEqual(got[0].constructor, 'Error');
    assert.strictEqual(got[0].message, message);
    assert.deepStrictEqual(stderr, expected, message);
  });
  // A sloppy-mode function sees the global object as `this`.
  const receiver = await new Promise((resolve) => {
    // eslint-disable-next-line no-new-func
    const sloppy = new Function('resolve', 'return function () { resolve(this); };')(resolve);
    encodeAsync(Buffer.alloc(3), 1, 1, false, 6, 0, sloppy);
  });
  assert.strictEqual(receiver, globalThis);
});

test('a completion that is not a function is refused by the call itself', () => {
  for (const done of [undefined, null, 42, {}, 'fn']) {
    assert.throws(() => encodeAsync(Buffer.alloc(3), 1, 1, false, 6, 0, done), { name: 'TypeError', message: 'Callback must be a function.' });
  }
});

test('async hooks see a nan:AsyncWorker job: init, before, after, destroy', async () => {
  const asyncHooks = require('async_hooks');
  const events = [];
  let id = -1;
  const hook = asyncHooks.createHook({
    init(asyncId, type) { if (type === 'nan:AsyncWorker') { id = asyncId; events.push('init'); } },
    before(asyncId) { if (asyncId === id) events.push('before'); },
    after(asyncId) { if (asyncId === id) events.push('after'); },
    destroy(asyncId) { if (asyncId === id) events.push('destroy'); },
  }).enable();
  await new Promise((resolve) => encodeAsync(Buffer.alloc(3), 1, 1, false, 6, 0, () => { events.push('done'); resolve(); }));
  await new Promise((resolve) => setTimeout(resolve, 20));
  hook.disable();
  assert.deepStrictEqual(events, ['init', 'before', 'done', 'after', 'destroy']);
});

test('many jobs in flight each complete once with their own result', async () => {
  const jobs = Array.from({ length: 64 }, (_, i) => pattern(30 + i, 20, 3, i));
  const counts = new Array(64).fill(0);
  const results = await Promise.all(jobs.map((pixels, i) => new Promise((resolve) => {
    encodeAsync(pixels, 30 + i, 20, false, 6, 0, (png) => { counts[i]++; resolve(png); });
  })));
  await new Promise((resolve) => setTimeout(resolve, 20));
  assert.ok(counts.every((c) => c === 1));
  results.forEach((png, i) => assert.ok(referenceDecode(png).data.equals(jobs[i]), `job ${i}`));
});

test('the job keeps a dropped pixel Buffer alive while it runs', () => {
  const r = runChild(`
    const w = 2000, h = 2000;
    const make = () => { const b = Buffer.allocUnsafeSlow(w * h * 4); for (let i = 0; i < b.length; i++) b[i] = (i * 7) & 0xff; return b; };
    const expected = m.__native_encode(make(), w, h, true, 9, 0);
    let finished = 0;
    for (let k = 0; k < 4; k++) m.__native_encode_async(make(), w, h, true, 9, 0, (png) => {
      if (!png.equals(expected)) { console.log('MISMATCH'); process.exit(1); }
      finished++;
    });
    // The Buffers are unreachable now; collect and reuse memory while the jobs run.
    const junk = [];
    for (let i = 0; i < 20; i++) { global.gc(); junk.push(Buffer.alloc(w * h * 4, 0xee)); if (junk.length > 4) junk.shift(); }
    process.on('exit', () => console.log('finished', finished));
  `, { args: ['--expose-gc'] });
  assert.strictEqual(r.status, 0, r.stdout + r.stderr);
  assert.match(r.stdout, /finished 4/);
});

test('memory script can take away while a job runs: resized, grown, shared and transferred buffers', () => {
  const r = runChild(`
    const w = 2000, h = 2000, n = w * h * 4;
    const fillPattern = (bytes) => { for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7) & 0xff; return bytes; };
    const expected = m.__native_encode(fillPattern(Buffer.alloc(n)), w, h, true, 6, 0);
    const cases = {
      // Shrunk to nothing: the pages are given back while the job runs.
      resizable: () => { const ab = new ArrayBuffer(n, { maxByteLength: n }); if (!ab.resizable) throw 0; return [ab, () => ab.resize(0)]; },
      growable: () => { const sab = new SharedArrayBuffer(n, { maxByteLength: 2 * n }); if (!sab.growable) throw 0; return [sab, () => { sab.grow(2 * n); new Uint8Array(sab).fill(0xee); }]; },
      // Written from script while the job runs: the job reads its own copy.
      shared: () => { const sab = new SharedArrayBuffer(n); return [sab, () => new Uint8Array(sab).fill(0xee)]; },
      // Moved to a new owner which is then dropped and collected.
      transferred: () => { const ab = new ArrayBuffer(n); return [ab, () => { structuredClone(ab, { transfer: [ab] }); global.gc(); }]; },
      posted: () => { const ab = new ArrayBuffer(n); return [ab, () => { const { port1 } = new MessageChannel(); port1.postMessage(ab, [ab]); port1.close(); global.gc(); }]; },
    };
    const outcome = {};
    let pending = 0;
    for (const [name, make] of Object.entries(cases)) {
      let made;
      try { made = make(); } catch { outcome[name] = 'unsupported'; continue; }
      const [ab, takeAway] = made;
      fillPattern(new Uint8Array(ab));
      pending++;
      m.__native_encode_async(new Uint8Array(ab), w, h, true, 6, 0, (png) => {
        outcome[name] = png.equals(expected) ? 'same' : 'different';
        if (--pending === 0) console.log(JSON.stringify(outcome));
      });
      takeAway();
      if (ab.byteLength === n && name !== 'shared' && name !== 'growable') outcome[name] = 'not taken away';
    }
  `, { args: ['--expose-gc'] });
  assert.strictEqual(r.status, 0, r.stdout + r.stderr);
  const outcome = JSON.parse(r.stdout);
  const supported = Object.keys(outcome).filter((k) => outcome[k] !== 'unsupported');
  assert.ok(supported.includes('shared') && supported.includes('transferred'), r.stdout);
  for (const name of supported) assert.strictEqual(outcome[name], 'same', name);
});

test('jobs queued from worker threads complete there; terminating a worker mid-job is safe', () => {
  const r = runChild(`
    const { Worker } = require('worker_threads');
    const src = \`
      const { parentPort, workerData } = require('worker_threads');
      const m = require(workerData.root).native;
      const px = Buffer.alloc(600 * 600 * 4, 3);
      const state = new Int32Array(workerData.state);
      let n = 0;
      for (let i = 0; i < 8; i++) m.__native_encode_async(px, 600, 600, true, 9, 0, (png) => {
        if (m.__native_PngImage(png).width !== 600) throw new Error('bad result');
        if (++n === 8) parentPort.postMessage('done');
      });
      if (workerData.loop) {
        for (let i = 0; i < 40; i++) m.__native_encode_async(px, 600, 600, true, 9, 0, () => Atomics.add(state, 1, 1));
        // Every job is queued once this flag is up.
        Atomics.store(state, 0, 1);
        Atomics.notify(state, 0);
      }
    \`;
    const run = (loop) => new Promise((resolve, reject) => {
      const state = new Int32Array(new SharedArrayBuffer(8));
      const w = new Worker(src, { eval: true, workerData: { root: ${JSON.stringify(ROOT)}, loop, state: state.buffer } });
      w.on('error', reject);
      if (!loop) return w.once('message', (msg) => { resolve(msg); w.terminate(); });
      const poll = () => {
        if (Atomics.load(state, 0) === 0) return setTimeout(poll, 1);
        // 40 level-9 encodes of 1.4 MB each are still in flight here.
        const completed = Atomics.load(state, 1);
        w.terminate().then(() => resolve(completed < 40 ? 'terminated' : 'too late: ' + completed));
      };
      poll();
    });
    Promise.all([run(false), run(false), run(true), run(true), run(true)]).then((r) => {
      console.log(JSON.stringify(r));
      const png = m.__native_encode(Buffer.alloc(3), 1, 1, false, 6, 0);
      console.log('main ok', m.__native_PngImage(png).width);
    });
  `);
  assert.strictEqual(r.status, 0, r.stdout + r.stderr);
  assert.match(r.stdout, /"done","done","terminated","terminated","terminated"/);
  assert.match(r.stdout, /main ok 1/);
});
