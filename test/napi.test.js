'use strict';
// The second module on Node-API: it needs no other module, converts its
// arguments as the seven-member module does, stops at once when the script
// is terminated inside a conversion. (A Worker that ends holding its
// Buffers: test/worker-exit.test.js, for both modules.)
const test = require('node:test');
const assert = require('node:assert');
const path = require('path');
const { spawnSync } = require('child_process');
const { native, childEnv, ROOT } = require('./helpers/native');
const { extra } = require('../lib/load');

function run(source, timeout = 60000) {
  const r = spawnSync(process.execPath, ['-e', source], { encoding: 'utf8', timeout, env: childEnv() });
  return { status: r.status, signal: r.signal, stdout: r.stdout, stderr: r.stderr };
}

test('the public API loads and works without the seven-member module, which loads when native is first read', () => {
  const r = run(`
    const pixmill = require(${JSON.stringify(ROOT)});
    const loaded = () => Object.keys(require.cache).some((f) => f.endsWith('pixmill.node') || /pixmill\\.abi\\d+\\.node$/.test(f));
    const png = pixmill.encode(Buffer.alloc(4 * 4 * 4, 9), { width: 4, height: 4 });
    const img = pixmill.decode(png, { format: 'rgba8' });
    pixmill.fill(img, [1, 2, 3, 4], { x: 0, y: 0, width: 1, height: 1 });
    const padded = pixmill.pad(img, { top: 1, right: 1, bottom: 1, left: 1, background: [0, 0, 0, 0] });
    pixmill.copy(img, padded, { x: 1, y: 1 });
    const before = loaded();
    const members = Object.keys(pixmill.native).length;
    console.log(JSON.stringify({ isPng: pixmill.isPng(png), before, after: loaded(), members, corner: [...padded.data.subarray(28, 32)] }));
  `);
  assert.strictEqual(r.status, 0, r.stderr);
  assert.deepStrictEqual(JSON.parse(r.stdout), { isPng: true, before: false, after: true, members: 7, corner: [1, 2, 3, 4] });
});

test('arguments convert as in the seven-member module: ToUint32, ToBoolean, throwing conversions', () => {
  // fill of the two modules side by side: the painted byte shows what x became.
  const fillAt = (fill, x) => {
    const buf = Buffer.alloc(16);
    fill(buf, 16, 1, x, 0, 1, 1, [9], 8);
    return buf.indexOf(9);
  };
  const values = [undefined, null, NaN, 'abc', true, 3.9, '12', -1, 4294967296, 4294967298, { valueOf: () => 5 }, 2 ** 53, -0];
  for (const value of values) {
    assert.strictEqual(fillAt(extra.fill, value), fillAt(native.__native_fill, value), String(value));
  }
  const outcome = (f) => { try { return f(); } catch (e) { return `${e.name}: ${e.message}`; } };
  const buf = Buffer.alloc(4);
  const boom = { valueOf() { throw new RangeError('boom'); } };
  const calls = [
    (m, p) => m[p + 'fill'](buf, 2, 2, Symbol('x'), 0, 1, 1, [1], 8),
    (m, p) => m[p + 'copy'](buf, buf, boom, 2, 2),
    (m, p) => m[p + 'fill'](buf, 1, 1, 0, 0, 1, 1, [5, Symbol('entry')], 8),
    (m, p) => m[p + 'fill'](buf, 1, 1, 0, 0, 1, 1, {}, 8),
    (m, p) => m[p + 'fill']('no buffer', 1, 1, 0, 0, 1, 1, [1], 8),
    (m, p) => m[p + 'fill'](buf, 3, 3, 0, 0, 1, 1, [1], 8),
    (m, p) => m[p + 'resize'](Buffer.alloc(1), 1, 1, 1 << 16, 1 << 16, 0, 0, 0, 0, 1, 1, [7], 8),
    (m, p) => m[p + 'resize'](Buffer.alloc(4), 2, 2, 3, 1, 1, 0, 0, 0, 2, 1, [7], 8),
    (m, p) => m[p + 'isPng'](new Uint16Array([0x5089, 0x474e, 0x0a0d, 0x0a1a])),
  ];
  for (const [i, call] of calls.entries()) {
    const a = Buffer.from(buf);
    const ours = outcome(() => call(extra, ''));
    const theirsBuf = Buffer.from(buf);
    buf.set(a);
    const theirs = outcome(() => call(native, '__native_'));
    assert.deepStrictEqual(ours, theirs, `call ${i}`);
    buf.set(theirsBuf);
  }
});

test('a termination inside a conversion of the second module stops the script: Worker.terminate() and vm timeouts', () => {
  const calls = {
    decode: 'e.decode(PNG, SPIN, 0, 0, 0, false)',
    decodeAsync: 'e.decodeAsync(PNG, SPIN, 0, 0, 0, () => {}, false)',
    scale: 'e.scale(Buffer.alloc(16), 2, 2, 4, 1, 4, 0, SPIN, 1, 0)',
    encodePlan: 'e.encodePlan(Buffer.alloc(16), { width: 2, height: 2, level: SPIN })',
    fill: 'e.fill(Buffer.alloc(16), 2, 2, 0, 0, 1, 1, [0, SPIN, 0, 0], 8)',
    decoderOpen: 'e.decoderOpen(0, SPIN, 0, 1)',
    transform: 'e.transform(Buffer.alloc(16), 2, 2, SPIN, 0)',
    compositeAsync: 'e.compositeAsync(Buffer.alloc(16), 2, 2, Buffer.alloc(16), 2, 2, SPIN, 0, 4, 1, 0, () => {})',
    scalerOpen: 'e.scalerOpen(4, 1, 4, 0, 8, 8, SPIN, 4, 2)',
    fastDecoderOpen: 'e.fastDecoderOpen(0, SPIN, 8)',
  };
  const r = run(`
    const vm = require('vm');
    const { Worker } = require('worker_threads');
    const LOAD = 'const e = require(' + JSON.stringify(${JSON.stringify(path.join(ROOT, 'lib', 'load.js'))}) + ').extra;' +
      'const PNG = e.encode(Buffer.alloc(4), 1, 1, true, 6, 0);';
    const e = require(${JSON.stringify(path.join(ROOT, 'lib', 'load.js'))}).extra;
    const PNG = e.encode(Buffer.alloc(4), 1, 1, true, 6, 0);
    const calls = ${JSON.stringify(calls)};
    const results = {};
    (async () => {
      for (const [name, call] of Object.entries(calls)) {
        const ctx = { e, PNG, Buffer, SPIN: { valueOf() { for (;;); } } };
        let code = null;
        try {
          vm.runInNewContext('try { ' + call + ' } catch (err) {} globalThis.after = true;', ctx, { timeout: 100 });
        } catch (err) { code = err.code; }
        const src = LOAD + 'const SPIN = { valueOf() { require("worker_threads").parentPort.postMessage("in"); for (;;); } };' +
          'for (;;) { try { ' + call + ' } catch (err) {} }';
        const w = new Worker(src, { eval: true });
        await new Promise((resolve) => w.once('message', resolve));
        const stopped = await Promise.race([w.terminate().then(() => true), new Promise((r) => setTimeout(() => r(false), 2000).unref())]);
        results[name] = { code, after: ctx.after === true, stopped };
      }
      console.log(JSON.stringify(results));
      process.exit(0);
    })();
  `);
  assert.strictEqual(r.status, 0, r.stdout + r.stderr);
  const results = JSON.parse(r.stdout);
  for (const name of Object.keys(calls)) {
    assert.deepStrictEqual(results[name], { code: 'ERR_SCRIPT_EXECUTION_TIMEOUT', after: false, stopped: true }, name);
  }
});

test('isPng gives the seven-member module\'s answer for every kind of view, read in script or natively', () => {
  const pixmill = require('..');
  const sig = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13]);
  const detached = new Uint8Array(16);
  structuredClone(detached.buffer, { transfer: [detached.buffer] });
  const inputs = {
    buffer: sig, short: sig.subarray(0, 7), empty: Buffer.alloc(0), offset: sig.subarray(1), wrongLast: Buffer.from([...sig.subarray(0, 7), 0x0b]),
    uint8: new Uint8Array(sig), clamped: new Uint8ClampedArray(sig), uint16: new Uint16Array(sig.buffer.slice(sig.byteOffset, sig.byteOffset + 12)),
    dataView: new DataView(sig.buffer, sig.byteOffset, 8), shortView: new DataView(sig.buffer, sig.byteOffset, 4), float64: new Float64Array(2), detached,
    inSubarray: Buffer.concat([Buffer.from([1, 2]), sig]).subarray(2),
  };
  for (const [name, input] of Object.entries(inputs)) {
    assert.strictEqual(pixmill.isPng(input), native.__native_isPng(input), name);
  }
  assert.strictEqual(pixmill.isPng(inputs.uint16), true);
});
