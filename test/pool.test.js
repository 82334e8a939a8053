'use strict';
// pixmill's own threads: sized to the cores the process may use, settable,
// jobs beyond them queued (and cancellable) while libuv's pool stays free
// for I/O (every kind of job: the transforms and the pipeline's too), and
// the same bytes whatever their number.
const test = require('node:test');
const assert = require('node:assert');
const path = require('path');
const { spawnSync } = require('child_process');
const pixmill = require('..');
const { childEnv, ROOT } = require('./helpers/native');

function run(source, env = {}, prefix = []) {
  const [bin, ...args] = [...prefix, process.execPath, '-e', source];
  const r = spawnSync(bin, args, { encoding: 'utf8', timeout: 120000, env: childEnv(env) });
  assert.strictEqual(r.status, 0, r.stderr);
  return r.stdout.trim();
}

test('the pool has as many threads as the affinity mask allows, or PIXMILL_CONCURRENCY says; concurrency(n) sets it', (t) => {
  const source = `const p = require(${JSON.stringify(ROOT)}); const first = p.concurrency(); p.concurrency(3); console.log(first, p.concurrency());`;
  const cores = require('os').availableParallelism ? require('os').availableParallelism() : require('os').cpus().length;
  assert.strictEqual(run(source), `${cores} 3`);
  assert.strictEqual(run(source, { PIXMILL_CONCURRENCY: '5' }), '5 3');
  for (const bad of ['0', 'x', '9999']) assert.strictEqual(run(source, { PIXMILL_CONCURRENCY: bad }), `${cores} 3`, bad);
  if (spawnSync('taskset', ['--version']).error || cores < 3) return t.skip('taskset is not installed, or too few cores');
  assert.strictEqual(run(source, {}, ['taskset', '-c', '0,2']), '2 3');
  for (const bad of [0, 1025, 1.5, '2']) assert.throws(() => pixmill.concurrency(bad), /threads must be/);
});

test('jobs run up to the pool\'s size and queue beyond it (cancellable there); fs.readFile completes while the pool is full', () => {
  const out = run(`
    const fs = require('fs');
    const p = require(${JSON.stringify(ROOT)});
    const { extra } = require(${JSON.stringify(path.join(ROOT, 'lib', 'load.js'))});
    const noise = require('crypto').randomBytes(3000 * 3000 * 4);
    const plan = { width: 3000, height: 3000, bitDepth: 8, colorType: 6, level: 9, deflater: 0 };
    p.concurrency(2);
    const order = [];
    const ids = [0, 1, 2, 3].map((i) => extra.encodePlanAsync(noise, plan, (...outcome) => order.push(outcome.length ? 'done ' + i : 'cancelled ' + i)));
    fs.readFile(__filename === '[eval]' ? ${JSON.stringify(__filename)} : __filename, (err) => order.push(err ? 'read failed' : 'read'));
    setTimeout(() => {
      // Two run, two wait.
      const before = [...order];
      const cancelled = ids.map((id) => extra.cancel(id));
      console.log(JSON.stringify({ cancelled, order: before }));
      const wait = setInterval(() => { if (order.length === 5) { clearInterval(wait); console.log(JSON.stringify({ order })); } }, 20);
    }, 100);
  `, { UV_THREADPOOL_SIZE: '1' });
  const [first, last] = out.split('\n').map((l) => JSON.parse(l));
  assert.deepStrictEqual(first.cancelled, [false, false, true, true]);
  assert.deepStrictEqual(first.order, ['read']);
  assert.deepStrictEqual(last.order.slice(0, 3), ['read', 'cancelled 2', 'cancelled 3']);
  assert.deepStrictEqual(last.order.slice(3).sort(), ['done 0', 'done 1']);
});

test('the same bytes whatever the pool\'s size: encodeAsync, scaleAsync and encodeFramesAsync at their defaults', () => {
  const source = `
    const p = require(${JSON.stringify(ROOT)});
    const hash = (b) => require('crypto').createHash('sha256').update(b).digest('hex').slice(0, 16);
    let seed = 1;
    const data = Buffer.alloc(900 * 700 * 4).map(() => (seed = (seed * 1103515245 + 12345) >>> 0) >>> 25);
    const img = { data, width: 900, height: 700, channels: 4, bitDepth: 8 };
    (async () => {
      const png = await p.encodeAsync(data, { width: 900, height: 700 });
      const scaled = await p.scaleAsync(img, { width: 333, height: 1200 });
      const frames = await p.encodeFramesAsync([{ data: data.subarray(0, 100 * 100 * 4) }, { data: data.subarray(4, 4 + 100 * 100 * 4) }], { width: 100, height: 100 });
      if (!p.decode(png, { format: 'rgba8' }).data.equals(data)) throw new Error('does not read back');
      // deflater 'zlib' alone is the one-thread file, as encode writes it.
      const zlib = await p.encodeAsync(data, { width: 900, height: 700, deflater: 'zlib' });
      console.log(hash(png), hash(scaled.data), hash(frames), zlib.equals(p.encode(data, { width: 900, height: 700, deflater: 'zlib' })));
    })();
  `;
  const outcomes = ['1', '3', '8'].map((n) => run(source, { PIXMILL_CONCURRENCY: n }));
  assert.strictEqual(new Set(outcomes).size, 1, outcomes.join('\n'));
  assert.match(outcomes[0], / true$/);
});

test('the transforms, composite, quantizeAsync, optimizeAsync and the pipeline\'s thumbnail run on pixmill\'s threads: they finish while libuv\'s one thread is busy', () => {
  const out = run(`
    const crypto = require('crypto');
    const p = require(${JSON.stringify(ROOT)});
    const W = 400, H = 300;
    const image = { data: crypto.randomBytes(W * H * 4), width: W, height: H };
    const png = p.encode(image.data, { width: W, height: H, level: 1 });
    const order = [];
    // libuv's only thread is held until this key is made.
    crypto.pbkdf2('pixmill', 'salt', 1.5e6, 64, 'sha512', () => order.push('libuv'));
    const jobs = {
      rotateAsync: p.rotateAsync(image, 90),
      flipAsync: p.flipAsync(image),
      quantizeAsync: p.quantizeAsync(image, { colors: 16 }),
      optimizeAsync: p.optimizeAsync(png, { threads: 2 }),
      compositeAsync: p.compositeAsync(image, [{ input: image, left: 10, top: 10 }]),
      thumbnail: p(png).scale({ width: 64 }).toBuffer(),
    };
    for (const [name, job] of Object.entries(jobs)) job.then(() => order.push(name), (err) => order.push(name + ': ' + err.message));
    const wait = setInterval(() => { if (order.includes('libuv')) { clearInterval(wait); console.log(JSON.stringify(order)); } }, 10);
  `, { UV_THREADPOOL_SIZE: '1' });
  const order = JSON.parse(out);
  assert.strictEqual(order[order.length - 1], 'libuv', out);
  assert.deepStrictEqual(order.slice(0, -1).sort(), ['compositeAsync', 'flipAsync', 'optimizeAsync', 'quantizeAsync', 'rotateAsync', 'thumbnail']);
});
