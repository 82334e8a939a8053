'use strict';
// The module in eight worker threads and the main thread at once.
const test = require('node:test');
const assert = require('node:assert');
const { runChild, ROOT } = require('./helpers/native');
// runChild loads the module as `m` in the main thread of the child.

test('eight workers and the main thread decode, encode and fill at once; terminated workers are safe', () => {
  const r = runChild(`
    const { Worker } = require('worker_threads');
    const src = \`
      const { parentPort, workerData } = require('worker_threads');
      const m = require(workerData.root).native;
      const id = workerData.id;
      const w = 40 + id, h = 30;
      const pixels = Buffer.alloc(w * h * 4);
      for (let i = 0; i < pixels.length; i++) pixels[i] = (i * (id + 3)) & 0xff;
      const check = (png) => {
        const img = m.__native_PngImage(png);
        if (!(img instanceof m.__native_PngImage) || img.width !== w || !img.data.equals(pixels)) throw new Error('bad result in ' + id);
      };
      let done = 0;
      const total = 60;
      for (let i = 0; i < total; i++) {
        check(m.__native_encode(pixels, w, h, true, 6, 0));
        const canvas = m.__native_resize(pixels, w, h, w + 2, h + 2, 1, 1, 0, 0, w, h, [id, 0, 0, 255], 8);
        m.__native_fill(canvas, w + 2, h + 2, 0, 0, 1, 1, [1, 2, 3, 4], 8);
        if (canvas[0] !== 1 || canvas[4] !== id) throw new Error('bad fill in ' + id);
        m.__native_encode_async(pixels, w, h, true, 6, 0, (png) => {
          check(png);
          if (++done === total) parentPort.postMessage({ id, done });
        });
      }
      if (workerData.flood) {
        const big = Buffer.alloc(800 * 800 * 4, id);
        for (let i = 0; i < 30; i++) m.__native_encode_async(big, 800, 800, true, 9, 0, () => {});
      }
    \`;
    const workers = [];
    const results = [];
    for (let id = 0; id < 8; id++) {
      const flood = id >= 6;
      workers.push(new Promise((resolve, reject) => {
        const w = new Worker(src, { eval: true, workerData: { root: ${JSON.stringify(ROOT)}, id, flood } });
        w.on('error', reject);
        w.once('message', (msg) => {
          results.push(msg);
          // Terminate the flooding workers while their big encodes still run.
          w.terminate().then(() => resolve(flood ? 'terminated' : 'done'));
        });
      }));
    }
    // The main thread works alongside.
    const px = Buffer.alloc(64 * 64 * 3, 9);
    let mainOk = 0;
    for (let i = 0; i < 200; i++) {
      const img = m.__native_PngImage(m.__native_encode(px, 64, 64, false, 1, 0));
      if (img instanceof m.__native_PngImage && img.data.equals(px)) mainOk++;
    }
    Promise.all(workers).then((outcomes) => {
      const again = m.__native_PngImage(m.__native_encode(px, 64, 64, false, 1, 0));
      console.log(JSON.stringify({ outcomes, results: results.length, mainOk, after: again.data.equals(px) }));
    });
  `, { timeout: 120000 });
  assert.strictEqual(r.status, 0, r.stdout + r.stderr);
  const out = JSON.parse(r.stdout);
  assert.deepStrictEqual(out.outcomes, ['done', 'done', 'done', 'done', 'done', 'done', 'terminated', 'terminated']);
  assert.strictEqual(out.results, 8);
  assert.strictEqual(out.mainOk, 200);
  assert.ok(out.after);
});

test('images still alive when a worker exits are released with it', () => {
  const r = runChild(`
    const { Worker } = require('worker_threads');
    const src = \`
      const { parentPort, workerData } = require('worker_threads');
      const m = require(workerData.root).native;
      const file = m.__native_encode(Buffer.alloc(16 * 16 * 3, 1), 16, 16, false, 6, 0);
      globalThis.kept = [];
      for (let i = 0; i < 4000; i++) globalThis.kept.push(m.__native_PngImage(file));
      parentPort.postMessage('ready');
    \`;
    const once = () => new Promise((resolve, reject) => {
      const w = new Worker(src, { eval: true, workerData: { root: ${JSON.stringify(ROOT)} } });
      w.on('error', reject);
      w.once('message', () => w.terminate().then(resolve));
    });
    (async () => {
      for (let i = 0; i < 3; i++) await once();
      global.gc();
      const start = process.memoryUsage().rss;
      for (let i = 0; i < 15; i++) await once();
      global.gc();
      console.log(JSON.stringify({ growth: process.memoryUsage().rss - start }));
    })();
  `, { args: ['--expose-gc'], timeout: 120000 });
  assert.strictEqual(r.status, 0, r.stdout + r.stderr);
  const { growth } = JSON.parse(r.stdout);
  // Each worker leaves 4,000 live images, some 7 KB of libpng state
  // each: without the release, 15 workers leave over 400 MB behind.
  assert.ok(growth < 150 * 1024 * 1024, `resident memory grew by ${growth} bytes over 15 workers`);
});
