'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const { native, runChild, ROOT, BINARIES } = require('./helpers/native');

const MEMBERS = [
  '__native_PngImage', '__native_isPng', '__native_encode', '__native_resize', '__native_copy',
  '__native_fill', '__native_encode_async',
];

test('the exports hold exactly the seven members, class first, in table order', () => {
  assert.deepStrictEqual(Object.getOwnPropertyNames(native), MEMBERS);
  assert.strictEqual(require(BINARIES.main), native);
  for (const name of MEMBERS) assert.strictEqual(typeof native[name], 'function', name);
  for (const name of MEMBERS.slice(1)) assert.strictEqual(native[name].length, 0, name);
  assert.deepStrictEqual(Object.getOwnPropertyNames(native.__native_PngImage.prototype), ['constructor']);
});

test('each library exports one dynamic symbol: the seven-member module its ABI\'s entry, the second the Node-API entry', (t) => {
  const entries = [[BINARIES.main, `node_register_module_v${process.versions.modules}`], [BINARIES.extra, 'napi_register_module_v1']];
  for (const [name, entry] of entries) {
    const nm = spawnSync('nm', ['-D', '--defined-only', name], { encoding: 'utf8' });
    if (nm.error) return t.skip('nm is not installed');
    const symbols = nm.stdout.trim().split('\n').map((line) => line.trim().split(/\s+/).pop());
    assert.deepStrictEqual(symbols, [entry], name);
  }
  const extra = require(BINARIES.extra);
  assert.deepStrictEqual(Object.getOwnPropertyNames(extra), ['decode', 'decodeAsync', 'readInfo', 'encode', 'encodeAsync', 'encodePlan', 'encodePlanAsync', 'encodeStripsAsync', 'checkPlan', 'scale', 'scaleAsync', 'quantize', 'quantizeAsync', 'scaleLevel', 'decodeFrames', 'decodeFramesAsync', 'encodeFramesPlan', 'encodeFramesPlanAsync', 'assembleFrames', 'optimize', 'optimizeAsync', 'cancel', 'decoderOpen', 'decoderFeed', 'decoderEnd', 'streamFree', 'streamMemory', 'encoderOpen', 'encoderHead', 'encoderStrip', 'encoderRows', 'encoderTail', 'transform', 'transformAsync', 'composite', 'compositeAsync', 'scalerOpen', 'scalerFeed', 'scalerFeedBands', 'fastDecoderOpen', 'fastDecoderFeed', 'fastDecoderEnd', 'isPng', 'fill', 'resize', 'copy', 'concurrency', 'idleThreads']);
});

// Arguments convert leniently: fill reads its numbers with ToUint32, so the
// painted rectangle shows what each value became.
test('unsigned arguments convert by ToUint32; booleans by ToBoolean', () => {
  const fillAt = (x) => {
    const buf = Buffer.alloc(16);
    native.__native_fill(buf, 16, 1, x, 0, 1, 1, [9], 8);
    return buf.indexOf(9);
  };
  const cases = [
    [undefined, 0], [null, 0], [NaN, 0], ['abc', 0], [true, 1], [3.9, 3], ['12', 12],
    [-1, -1 /* 4294967295: outside the image, nothing painted */], [4294967296, 0], [4294967298, 2],
    [{ valueOf: () => 5 }, 5],
  ];
  for (const [value, expected] of cases) assert.strictEqual(fillAt(value), expected, String(value));

  // alpha: any non-empty string is true, '' / 0 / null / missing are false.
  const rgba = Buffer.alloc(4, 200);
  const withAlpha = native.__native_encode(rgba, 1, 1, true, 6, 0);
  for (const alpha of ['false', 'no', 1, {}]) assert.ok(native.__native_encode(rgba, 1, 1, alpha, 6, 0).equals(withAlpha), String(alpha));
  for (const alpha of ['', 0, null, undefined]) assert.ok(!native.__native_encode(rgba, 1, 1, alpha, 6, 0).equals(withAlpha), String(alpha));
});

test('a conversion that throws ends the call in its exception', () => {
  const buf = Buffer.alloc(4);
  assert.throws(() => native.__native_fill(buf, 2, 2, Symbol('x'), 0, 1, 1, [1], 8), TypeError);
  const boom = { valueOf() { throw new RangeError('boom'); } };
  assert.throws(() => native.__native_copy(buf, buf, boom, 2, 2), { name: 'RangeError', message: 'boom' });
  assert.throws(() => native.__native_encode(Buffer.alloc(3), 1, 1, false, Symbol('level')), TypeError);
  // The call goes on with the default: the entry reads 0 and the pixel is painted.
  const painted = Buffer.alloc(2, 9);
  assert.throws(() => native.__native_fill(painted, 1, 1, 0, 0, 1, 1, [5, Symbol('entry')], 8), TypeError);
  assert.deepStrictEqual([...painted], [5, 0]);
  // A getter that throws stops the colour read; nothing is painted.
  const getter = [1];
  Object.defineProperty(getter, 0, { get() { throw new RangeError('entry'); } });
  assert.throws(() => native.__native_fill(painted, 1, 2, 0, 0, 1, 1, getter, 8), { name: 'RangeError', message: 'entry' });
  assert.deepStrictEqual([...painted], [5, 0]);
});

test('a result of exactly 1073741823 bytes can be made', () => {
  const out = native.__native_resize(Buffer.alloc(1), 1, 1, 1073741823, 1, 0, 0, 0, 0, 1, 1, [7], 8);
  assert.strictEqual(out.length, 1073741823);
  assert.strictEqual(out[out.length - 1], 7);
});

test('without libpng\'s, libdeflate\'s or ISA-L\'s development files the install stops with one sentence naming the package', () => {
  const r = spawnSync(process.execPath, [path.join(ROOT, 'scripts', 'check-libpng.js')], {
    encoding: 'utf8', env: { ...process.env, PKG_CONFIG_LIBDIR: '/nonexistent', PKG_CONFIG_PATH: '' },
  });
  assert.strictEqual(r.status, 1);
  assert.match(r.stderr, /^pixmill needs libpng 1\.6 and its development files: install the package libpng-dev .*\.\n$/);
  assert.strictEqual(spawnSync(process.execPath, [path.join(ROOT, 'scripts', 'check-libpng.js')]).status, 0);
  // libpng alone, without libdeflate.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pixmill-pc-'));
  const pcdir = spawnSync('pkg-config', ['--variable', 'pcfiledir', 'libpng16'], { encoding: 'utf8' }).stdout.trim();
  for (const name of ['libpng16.pc', 'zlib.pc']) {
    if (fs.existsSync(path.join(pcdir, name))) fs.copyFileSync(path.join(pcdir, name), path.join(dir, name));
  }
  const without = spawnSync(process.execPath, [path.join(ROOT, 'scripts', 'check-libpng.js')], {
    encoding: 'utf8', env: { ...process.env, PKG_CONFIG_LIBDIR: dir, PKG_CONFIG_PATH: '' },
  });
  assert.strictEqual(without.status, 1);
  assert.match(without.stderr, /^pixmill needs libdeflate and its development files: install the package libdeflate-dev .*\.\n$/);
  // libpng and libdeflate, without ISA-L.
  const deflatePc = spawnSync('pkg-config', ['--variable', 'pcfiledir', 'libdeflate'], { encoding: 'utf8' }).stdout.trim();
  fs.copyFileSync(path.join(deflatePc, 'libdeflate.pc'), path.join(dir, 'libdeflate.pc'));
  const noIsal = spawnSync(process.execPath, [path.join(ROOT, 'scripts', 'check-libpng.js')], {
    encoding: 'utf8', env: { ...process.env, PKG_CONFIG_LIBDIR: dir, PKG_CONFIG_PATH: '' },
  });
  fs.rmSync(dir, { recursive: true });
  assert.strictEqual(noIsal.status, 1);
  assert.match(noIsal.stderr, /^pixmill needs ISA-L and its development files: install the package libisal-dev .*\.\n$/);
});

// Each member with a conversion that spins in script until it is cut off.
// The placeholder SPIN is an object whose valueOf never returns.
const SPINNING_CALLS = {
  fill: 'm.__native_fill(Buffer.alloc(16), 2, 2, SPIN, 0, 1, 1, [0, 0, 0, 0], 8)',
  resize: 'm.__native_resize(Buffer.alloc(16), 2, 2, SPIN, 2, 0, 0, 0, 0, 2, 2, [0, 0, 0, 0], 8)',
  copy: 'm.__native_copy(Buffer.alloc(16), Buffer.alloc(16), 2, 2, 2, 2, SPIN, 0, 1, 1, 0, 0)',
  'fill colour': 'm.__native_fill(Buffer.alloc(16), 2, 2, 0, 0, 1, 1, [0, SPIN, 0, 0], 8)',
  encode: 'm.__native_encode(Buffer.alloc(12), 2, SPIN, false, 6, 0)',
  encode_async: 'm.__native_encode_async(Buffer.alloc(12), 2, SPIN, false, 6, 0, () => {})',
};

test('a termination inside a conversion stops the script: Worker.terminate() and vm timeouts', () => {
  const r = runChild(`
    const vm = require('vm');
    const { Worker } = require('worker_threads');
    const calls = ${JSON.stringify(SPINNING_CALLS)};
    const results = {};
    (async () => {
      for (const [name, call] of Object.entries(calls)) {
        // A vm timeout: the code after the call, even after a catch, never runs.
        const ctx = { m, Buffer, SPIN: { valueOf() { for (;;); } } };
        let code = null;
        try {
          vm.runInNewContext('try { ' + call + ' } catch (e) {} globalThis.after = true;', ctx, { timeout: 100 });
        } catch (e) { code = e.code; }
        // A Worker spinning in the call, its catch looping back into it.
        const src = 'const m = require(' + JSON.stringify(${JSON.stringify(ROOT)}) + ').native;' +
          'const SPIN = { valueOf() { require("worker_threads").parentPort.postMessage("in"); for (;;); } };' +
          'for (;;) { try { ' + call + ' } catch (e) {} }';
        const w = new Worker(src, { eval: true });
        await new Promise((resolve) => w.once('message', resolve));
        const start = Date.now();
        const stopped = await Promise.race([w.terminate().then(() => true), new Promise((r) => setTimeout(() => r(false), 1000).unref())]);
        results[name] = { code, after: ctx.after === true, stopped, ms: Date.now() - start };
      }
      console.log(JSON.stringify(results));
      process.exit(0);
    })();
  `, { timeout: 60000 });
  assert.strictEqual(r.status, 0, r.stdout + r.stderr);
  const results = JSON.parse(r.stdout);
  for (const name of Object.keys(SPINNING_CALLS)) {
    assert.deepStrictEqual({ ...results[name], ms: undefined },
      { code: 'ERR_SCRIPT_EXECUTION_TIMEOUT', after: false, stopped: true, ms: undefined }, name);
  }
});
