'use strict';
// A Worker that ends while Buffers of pixmill's results are still in its heap,
// in a process whose main thread never loads pixmill: Node unloads a worker's
// addons before its heap is freed, so whatever frees those Buffers' memory
// must not be code of an unloaded addon. Each case runs in a child process of
// its own (a crash there is a signal, not a failed assertion in this one).
const test = require('node:test');
const assert = require('node:assert');
const { spawn } = require('child_process');
const { childEnv, withoutSanitizerNotice, ROOT, BINARIES } = require('./helpers/native');

// Each kind: the source that runs in the worker and leaves results in
// `kept` (large ones from the result pool and small ones; some dropped
// garbage too). `p` is the package, `first` the seven-member module.
const KINDS = {
  'encode': `kept.push(p.encode(rgba, { width: W, height: H, level: 1 }), p.encode(small, { width: 2, height: 2 }))`,
  'decode': `kept.push(p.decode(png).data, p.decode(png, { format: 'rgb8' }), p.decode(png, { decoder: 'libpng' }).data)`,
  'scale': `kept.push(p.scale({ data: rgba, width: W, height: H }, { width: W - 1 }).data, p.scale({ data: rgba, width: W, height: H }, { width: 3 }))`,
  'first module: encode': `kept.push(first.__native_encode(rgba, W, H, true, 1, 0), first.__native_encode(small, 2, 2, true, 6, 0))`,
  'first module: decode': `kept.push(new first.__native_PngImage(png).data, new first.__native_PngImage(png))`,
  'first module: resize': `kept.push(first.__native_resize(rgba, W, H, W + 2, H + 2, 1, 1, 0, 0, W, H, [1, 2, 3, 4], 8))`,
  'async and stream results': `
    kept.push(await p.encodeAsync(rgba, { width: W, height: H, threads: 2 }), await p.decodeAsync(png),
      await p.scaleAsync({ data: rgba, width: W, height: H }, { width: 50 }), p.quantize({ data: rgba, width: W, height: H }, { colors: 4 }),
      (await p.scaleAsync({ data: rgba, width: W, height: H }, { width: W - 7, threads: 2 })).data,
      (await p.rotateAsync({ data: rgba, width: W, height: H }, 90)).data, p.flop({ data: rgba, width: W, height: H }).data,
      (await p.compositeAsync({ data: rgba, width: W, height: H }, [{ input: { data: small, width: 2, height: 2 }, left: 1, top: 1 }])).data,
      await p(png).scale({ width: 64 }).toBuffer(), (await p(png).rotate(180).raw()).data,
      p.decodeFrames(png).frames[0].data, p.encodeFrames([{ data: small }], { width: 2, height: 2 }));
    const d = p.createDecoder({ rows: 16 });
    d.on('data', (band) => kept.push(band.data));
    await new Promise((resolve, reject) => { d.on('end', resolve).on('error', reject); d.end(png); });
    const e = p.createEncoder({ width: W, height: H });
    e.on('data', (bytes) => kept.push(bytes));
    await new Promise((resolve, reject) => { e.on('end', resolve).on('error', reject); e.end(rgba); });`,
};

// How the worker ends once its results are made.
const ENDS = {
  'its script ends': '',
  'process.exit in the worker': 'process.exit(0);',
  'terminate()': `require('worker_threads').parentPort.postMessage('made'); setInterval(() => {}, 1000);`,
};

function child(kind, end) {
  const worker = `
    // The first module's cases load that module alone.
    const p = ${kind.startsWith('first module') ? 'null' : `require(${JSON.stringify(ROOT)})`};
    const first = require(${JSON.stringify(BINARIES.main)});
    const W = 300, H = 300;
    const rgba = Buffer.alloc(W * H * 4);
    for (let i = 0; i < rgba.length; i++) rgba[i] = (i * 7) & 255;
    const small = Buffer.alloc(16, 9);
    const png = first.__native_encode(rgba, W, H, true, 1, 0);
    globalThis.kept = [];
    (async () => {
      ${KINDS[kind]};
      for (let i = 0; i < 5; i++) new first.__native_PngImage(png);
      ${ENDS[end]}
    })().catch((err) => { console.error(err); process.exit(3); });
  `;
  // The main thread loads nothing of pixmill.
  const main = `
    const { Worker } = require('worker_threads');
    const w = new Worker(${JSON.stringify(worker)}, { eval: true });
    w.on('message', () => w.terminate());
    w.on('error', (err) => { console.error(err); process.exitCode = 4; });
    w.on('exit', (code) => console.log('worker ended', code));
  `;
  return new Promise((resolve, reject) => {
    const c = spawn(process.execPath, ['-e', main], { env: childEnv(), stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    c.stdout.on('data', (d) => { out += d; });
    c.stderr.on('data', (d) => { out += d; });
    c.on('error', reject);
    c.on('close', (status, signal) => resolve({ status, signal, out: withoutSanitizerNotice(out) }));
  });
}

test('a Worker that ends holding result Buffers, the main thread without pixmill: no crash, for every kind of result and way of ending', async () => {
  const cases = [];
  for (const kind of Object.keys(KINDS)) for (const end of Object.keys(ENDS)) cases.push([kind, end]);
  const results = [];
  for (let i = 0; i < cases.length; i += 7) {
    results.push(...await Promise.all(cases.slice(i, i + 7).map(([kind, end]) => child(kind, end))));
  }
  const failed = [];
  cases.forEach(([kind, end], i) => {
    const { status, signal, out } = results[i];
    const code = end === 'terminate()' ? 1 : 0;
    if (status !== 0 || signal !== null || out !== `worker ended ${code}\n`) failed.push(`${kind}, ${end}: status ${status}, signal ${signal}, ${JSON.stringify(out)}`);
  });
  assert.deepStrictEqual(failed, []);
});
