'use strict';
// What a service needs: a pixel limit, cancellation of queued and running
// jobs, and nothing on standard error.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const zlib = require('zlib');
const pixmill = require('..');
const { runChild, ROOT, BINARIES } = require('./helpers/native');
const { SIGNATURE, chunk, ihdr, buildPng } = require('./helpers/png');

const SUITE = path.join(__dirname, 'fixtures', 'pngsuite');

test('maxPixels refuses a large declared image before allocating; exactly the limit passes', async () => {
  const r = runChild(`
    const pixmill = require(${JSON.stringify(ROOT)});
    const { SIGNATURE, chunk, ihdr } = require(${JSON.stringify(path.join(__dirname, 'helpers', 'png'))});
    const zlib = require('zlib');
    const file = Buffer.concat([SIGNATURE, ihdr(16000, 16000, 8, 6), chunk('IDAT', zlib.deflateSync(Buffer.alloc(900))), chunk('IEND')]);
    const before = peakRssKiB();
    let error;
    try { pixmill.decode(file, { maxPixels: 100e6 }); } catch (e) { error = e; }
    console.log(JSON.stringify({ bytes: file.length, name: error.name, message: error.message, grewKiB: peakRssKiB() - before,
      info: pixmill.readInfo(file).width }));
  `);
  assert.strictEqual(r.status, 0, r.stderr);
  const o = JSON.parse(r.stdout);
  assert.ok(o.bytes < 1024);
  assert.strictEqual(o.name, 'RangeError');
  assert.strictEqual(o.message, 'The image has 16000 x 16000 = 256000000 pixels, more than options.maxPixels (100000000)');
  assert.ok(o.grewKiB < 10 * 1024, `peak resident memory grew by ${o.grewKiB} KiB`);
  assert.strictEqual(o.info, 16000, 'readInfo reports the size without decoding');

  const { png } = buildPng({ width: 4, height: 3 });
  assert.strictEqual(pixmill.decode(png, { maxPixels: 12 }).width, 4);
  assert.throws(() => pixmill.decode(png, { maxPixels: 11 }), { name: 'RangeError', message: /options\.maxPixels \(11\)/ });
  await assert.rejects(pixmill.decodeAsync(png, { maxPixels: 11 }), RangeError);
  // The default is 16383 x 16383.
  const huge = Buffer.concat([SIGNATURE, ihdr(16384, 16384, 1, 0), chunk('IDAT', zlib.deflateSync(Buffer.alloc(10))), chunk('IEND')]);
  assert.throws(() => pixmill.decode(huge), { name: 'RangeError', message: /268435456 pixels, more than options\.maxPixels \(268402689\)/ });
  assert.throws(() => pixmill.decode(huge, { maxPixels: Infinity }), { name: 'TypeError', code: 'ERR_PNG_TRUNCATED', message: 'Error decoding PNG buffer: Not enough image data' });
});

test('an aborted signal: before the call, before the job starts, and while it runs', () => {
  const r = runChild(`
    const pixmill = require(${JSON.stringify(ROOT)});
    const extra = require(${JSON.stringify(BINARIES.extra)});
    const px = Buffer.alloc(1500 * 1500 * 4, 7);
    const file = pixmill.encode(px, { width: 1500, height: 1500, level: 1 });
    const out = {};
    const outcome = (p) => p.then(() => 'resolved', (e) => e.name + (e.message === 'custom' ? ':custom' : ''));
    (async () => {
      // Before the call: rejected at once, nothing queued.
      const already = AbortSignal.abort();
      out.before = await Promise.all([outcome(pixmill.decodeAsync(file, { signal: already })),
        outcome(pixmill.encodeAsync(px, { width: 1500, height: 1500, signal: already })),
        outcome(pixmill.readPngFile(${JSON.stringify(path.join(SUITE, 'basn0g01.png'))}, { signal: already })),
        outcome(pixmill.writePngFile('/nonexistent/x.png', px, { width: 1500, height: 1500, signal: already }))]);
      // Before the job starts: the pool's four threads are kept busy.
      pixmill.concurrency(4);
      const busy = [0, 1, 2, 3].map(() => pixmill.encodeAsync(px, { width: 1500, height: 1500, level: 9, threads: 1 }));
      const controller = new AbortController();
      const queued = pixmill.decodeAsync(file, { signal: controller.signal });
      controller.abort(new Error('custom'));
      out.queued = await outcome(queued);
      // The same through the module itself: the job is cancelled, never runs,
      // and its completion gets no arguments.
      let args = null;
      const id = extra.decodeAsync(file, 1, 1e9, 1e6, 0, (...a) => { args = a.length; });
      out.cancelled = extra.cancel(id);
      out.cancelAgain = extra.cancel(id);
      await Promise.all(busy);
      await new Promise((r) => setImmediate(r));
      out.completionArgs = args;
      // While it runs: the Promise rejects, the job completes, nothing breaks.
      const running = new AbortController();
      const job = pixmill.encodeAsync(px, { width: 1500, height: 1500, level: 9, signal: running.signal });
      setTimeout(() => running.abort(), 20);
      out.running = await outcome(job);
      out.after = (await pixmill.decodeAsync(file)).width;
      console.log(JSON.stringify(out));
    })();
  `, { timeout: 60000 });
  assert.strictEqual(r.status, 0, r.stdout + r.stderr);
  assert.deepStrictEqual(JSON.parse(r.stdout), {
    before: ['AbortError', 'AbortError', 'AbortError', 'AbortError'],
    queued: 'Error:custom', cancelled: true, cancelAgain: true, completionArgs: 0, running: 'AbortError', after: 1500,
  });
});

test('bad signals are refused; a signal that never aborts changes nothing', async () => {
  const { png } = buildPng();
  await assert.rejects(pixmill.decodeAsync(png, { signal: {} }), { name: 'TypeError', message: 'options.signal must be an AbortSignal' });
  assert.throws(() => pixmill.encodeAsync(Buffer.alloc(3), { width: 1, height: 1, signal: 1 }, () => {}), TypeError);
  const signal = new AbortController().signal;
  assert.deepStrictEqual(await pixmill.decodeAsync(png, { signal }), pixmill.decode(png));
  assert.ok((await pixmill.encodeAsync(Buffer.alloc(3), { width: 1, height: 1, signal })).equals(pixmill.encode(Buffer.alloc(3), { width: 1, height: 1 })));
});

test('no public function writes to standard error; libpng warnings are on the result', () => {
  const r = runChild(`
    const fs = require('fs');
    const path = require('path');
    const pixmill = require(${JSON.stringify(ROOT)});
    const dir = ${JSON.stringify(SUITE)};
    let errors = 0;
    (async () => {
      for (const name of fs.readdirSync(dir).filter((f) => f.endsWith('.png'))) {
        const file = fs.readFileSync(path.join(dir, name));
        for (const format of ['raw', 'rgba8']) {
          try { pixmill.decode(file, { format }); } catch { errors++; }
          try { await pixmill.decodeAsync(file, { format }); } catch { errors++; }
        }
        try { pixmill.readInfo(file); } catch { errors++; }
      }
      // libpng's refusal of a zero width, through the module the API uses.
      const extra = require(${JSON.stringify(BINARIES.extra)});
      try { extra.encode(Buffer.alloc(12), 0, 1, false, 6, 0); } catch { errors++; }
      await new Promise((resolve) => extra.encodeAsync(Buffer.alloc(12), 0, 1, false, 6, 0, (e) => { if (e) errors++; resolve(); }));
      console.log(errors);
    })();
  `);
  assert.strictEqual(r.status, 0, r.stderr);
  assert.ok(Number(r.stdout) > 50, 'the damaged files were refused');
  assert.strictEqual(r.stderr, '');

  const { png } = buildPng({ before: [chunk('tEXt', Buffer.from('a\0b'), { badCrc: true }), chunk('gAMA', Buffer.from([0, 0, 0, 0]))] });
  const img = pixmill.decode(png);
  assert.ok(img.warnings.length >= 2, JSON.stringify(img.warnings));
  assert.ok(img.warnings.some((w) => /CRC/.test(w)), JSON.stringify(img.warnings));
  assert.deepStrictEqual(pixmill.decode(buildPng().png).warnings, []);
  try {
    pixmill.decode(fs.readFileSync(path.join(SUITE, 'xcsn0g01.png')));
    assert.fail('decoded');
  } catch (e) {
    assert.strictEqual(e.message, 'Error decoding PNG buffer: IDAT: CRC error');
    assert.match(e.cause, /CRC/);
  }
});
