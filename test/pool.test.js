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
const { referenceDecode } = require('./helpers/png');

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

// A photograph-like image (smooth with grain, so that the level table takes
// igzip where the content rule applies) of `channels` bytes a pixel.
function photo(width, height, channels, seed) {
  let x = seed;
  const data = Buffer.alloc(width * height * channels);
  for (let i = 0, p = 0; p < width * height; p++) {
    const [px, py] = [p % width, Math.floor(p / width)];
    for (let c = 0; c < channels; c++, i++) {
      x = (x * 1103515245 + 12345) >>> 0;
      data[i] = c === 3 ? 255 : (px * (c + 1) + py * 2 + (x >>> 29)) & 255;
    }
  }
  return data;
}

async function streamed(data, options, rows) {
  const out = [];
  const encoder = pixmill.createEncoder(options);
  encoder.on('data', (c) => out.push(c));
  const rowBytes = data.length / options.height;
  for (let y = 0; y < options.height; y += rows) encoder.write(data.subarray(y * rowBytes, Math.min(options.height, y + rows) * rowBytes));
  encoder.end();
  await new Promise((resolve, reject) => encoder.on('end', resolve).on('error', reject));
  return Buffer.concat(out);
}

test('the same results whatever the pool\'s size and threads 1, \'auto\' or 4: the async forms that use several threads', async (t) => {
  const before = pixmill.concurrency();
  t.after(() => pixmill.concurrency(before));
  const [W, H] = [640, 900]; // 2.3 MB of RGBA rows: three of the stream's strips, several of encodeAsync's
  const data = photo(W, H, 4, 5);
  const img = { data, width: W, height: H, channels: 4, bitDepth: 8 };
  const frames = Array.from({ length: 6 }, (_, i) => ({ data: photo(160, 120, 4, i + 1), delay: 50 }));
  const png = pixmill.encode(data, { width: W, height: H, level: 1 });
  const forms = {
    encodeAsync: (threads) => pixmill.encodeAsync(data, { width: W, height: H, threads }),
    scaleAsync: async (threads) => (await pixmill.scaleAsync(img, { width: 333, height: 1200, threads })).data,
    createEncoder: (threads) => streamed(data, { width: W, height: H, threads }, 37),
    encodeFramesAsync: (threads) => pixmill.encodeFramesAsync(frames, { width: 160, height: 120, threads }),
    'pipeline in bands': (threads) => pixmill(png, { threads }).scale({ width: 500 }).toBuffer(),
  };
  // Independent of the pool: the one-thread or synchronous result.
  const expected = {
    encodeAsync: { 1: pixmill.encode(data, { width: W, height: H }) },
    scaleAsync: pixmill.scale(img, { width: 333, height: 1200 }).data,
    encodeFramesAsync: pixmill.encodeFrames(frames, { width: 160, height: 120 }),
  };
  const seen = {};
  for (const pool of [1, 3, 8]) {
    pixmill.concurrency(pool);
    for (const [form, run] of Object.entries(forms)) {
      for (const threads of [1, 'auto', 4]) {
        const out = await run(threads);
        const key = `${form}, threads ${threads}`;
        // encodeAsync's strips depend on `threads` (not on the pool); the
        // other forms' bytes on neither.
        const same = form === 'encodeAsync' ? key : form;
        seen[same] = seen[same] || out;
        assert.ok(out.equals(seen[same]), `${key}, pool of ${pool}`);
        const want = form === 'encodeAsync' ? expected.encodeAsync[threads] : expected[form];
        if (want) assert.ok(out.equals(want), `${key}, pool of ${pool}: as without the pool`);
      }
    }
  }
  for (const threads of [1, 'auto', 4]) assert.ok(referenceDecode(seen[`encodeAsync, threads ${threads}`]).data.equals(data), `encodeAsync, threads ${threads}`);
  assert.ok(referenceDecode(seen.createEncoder).data.equals(data));
  assert.deepStrictEqual([pixmill.readInfo(seen['pipeline in bands']).width, pixmill.readInfo(seen['pipeline in bands']).height], [500, 703]);
  // The stream's deflaters and levels: its strips do not depend on the threads.
  pixmill.concurrency(4);
  for (const deflater of [undefined, 'libdeflate', 'isal', 'zlib']) {
    for (const level of [1, 4, 7]) {
      const options = { width: W, height: H, deflater, level };
      const one = await streamed(data, { ...options, threads: 1 }, 100);
      assert.ok((await streamed(data, options, 100)).equals(one), `${deflater} level ${level}`);
    }
  }
});

test('\'auto\' takes extra threads only while pool threads are idle: createEncoder\'s strips, encodeFramesAsync\'s frames', async (t) => {
  const { extra } = require('../lib/load');
  const before = pixmill.concurrency();
  const spied = { encoderStrip: extra.encoderStrip, encodePlanAsync: extra.encodePlanAsync };
  t.after(() => {
    pixmill.concurrency(before);
    Object.assign(extra, spied);
  });
  pixmill.concurrency(4);
  // Each job of one request as it is queued: whether another of its jobs
  // was still out while the pool had no idle thread (the job then waits
  // for a thread rather than taking a free one), and the most out at once.
  let running = 0;
  let most = 0;
  let beyond = 0;
  const count = (name) => (...args) => {
    if (running > 0 && extra.idleThreads() === 0) beyond++;
    most = Math.max(most, ++running);
    const done = args[2];
    args[2] = (...outcome) => { running--; done(...outcome); };
    return spied[name](...args);
  };
  extra.encoderStrip = count('encoderStrip');
  extra.encodePlanAsync = count('encodePlanAsync');
  const data = photo(1000, 1500, 4, 9); // six of the stream's strips
  const frames = Array.from({ length: 6 }, (_, i) => ({ data: photo(100, 100, 4, i + 1) }));
  const forms = {
    createEncoder: (threads) => streamed(data, { width: 1000, height: 1500, level: 1, threads }, 1500),
    encodeFramesAsync: (threads) => pixmill.encodeFramesAsync(frames, { width: 100, height: 100, level: 1, threads }),
  };
  const measure = async (run, threads) => {
    [most, beyond] = [0, 0];
    await run(threads);
    return { most, beyond };
  };
  // Three other jobs hold three of the four threads for a while.
  const slow = Buffer.alloc(2800 * 1400 * 4).map((_, i) => (i % 4096) & 0x0f);
  let blockers = 0;
  const busy = {};
  for (const threads of [4, 'auto']) {
    blockers = 3;
    for (let i = 0; i < 3; i++) spied.encodePlanAsync(slow, { width: 2800, height: 1400, bitDepth: 8, colorType: 6, level: 9, deflater: 0 }, () => blockers--);
    for (const [form, run] of Object.entries(forms)) busy[`${form}, threads ${threads}`] = await measure(run, threads);
    while (blockers > 0) await new Promise((resolve) => setTimeout(resolve, 10));
  }
  for (const [form, run] of Object.entries(forms)) {
    assert.strictEqual(busy[`${form}, threads auto`].beyond, 0, `${form}, threads 'auto'`);
    // threads: 4 takes four whatever the others do.
    assert.strictEqual(busy[`${form}, threads 4`].most, 4, form);
    assert.ok(busy[`${form}, threads 4`].beyond > 0, form);
    // With the pool to itself, 'auto' takes several.
    const free = await measure(run, 'auto');
    assert.ok(free.most >= 3 && free.beyond === 0, `${form}: ${JSON.stringify(free)} on an idle pool of four`);
  }
});
