'use strict';
// Benchmarks pixmill against the PNG libraries its users would otherwise
// pick and against the limits (zlib's own inflate and deflate, Buffer.fill
// and Buffer.copy). Every figure is a median after warm-up, and every
// comparison a ratio taken in this one run. Writes RESULTS.md and results.png.
//   npm run bench [-- --quick]
const fs = require('fs');
const os = require('os');
const path = require('path');
const zlib = require('zlib');
const { execFileSync, spawnSync } = require('child_process');

const quick = process.argv.includes('--quick');
// --only=decode,formats,... runs just those sections (decode-napi: the
// decode section's side-by-side table against @napi-rs/image alone).
const onlyArg = process.argv.find((a) => a.startsWith('--only='));
const only = onlyArg ? new Set(onlyArg.slice(7).split(',')) : null;
const wanted = (name) => !only || only.has(name);
const pixmill = require('..');
const { corpus, photo } = require('./corpus');
const core = loadCore();

const sharp = require('sharp');
const napi = require('@napi-rs/image');
const { PNG } = require('pngjs');
const UPNG = require('upng-js');

sharp.concurrency(1); // one decode or encode at a time, like the others
sharp.cache(false);

// The timing helper for the addon's own cores, built on first use.
function loadCore() {
  const dir = path.join(__dirname, 'native');
  const built = path.join(dir, 'build', 'Release', 'bench_core.node');
  if (!fs.existsSync(built) || fs.statSync(built).mtimeMs < fs.statSync(path.join(__dirname, '..', 'build', 'Release', 'pixmill.node')).mtimeMs) {
    // Against the running Node.js's own headers where it has them, as the
    // addon itself is built: node-gyp would otherwise download them.
    const nodedir = path.dirname(path.dirname(process.execPath));
    const args = fs.existsSync(path.join(nodedir, 'include', 'node', 'node.h')) ? [`--nodedir=${nodedir}`] : [];
    execFileSync(process.execPath, [require.resolve('node-gyp/bin/node-gyp.js', { paths: [path.join(__dirname, '..')] }), 'rebuild', ...args], { cwd: dir, stdio: 'ignore' });
  }
  return require(built);
}

// Median milliseconds of `fn` (sync or async) after warm-up runs.
// With `collect`, garbage is collected before each run (outside the timing),
// so that results adopted by Buffers are freed and their memory reused.
async function time(fn, { minRuns = quick ? 3 : 7, minMs = quick ? 100 : 600, maxRuns = 200, warmup = 2, collect = false } = {}) {
  for (let i = 0; i < warmup; i++) await fn();
  const runs = [];
  const start = Date.now();
  while (runs.length < minRuns || (Date.now() - start < minMs && runs.length < maxRuns)) {
    if (collect && global.gc) global.gc();
    const t = process.hrtime.bigint();
    await fn();
    runs.push(Number(process.hrtime.bigint() - t) / 1e6);
  }
  runs.sort((a, b) => a - b);
  return runs[runs.length >> 1];
}

// Median milliseconds of several functions whose runs alternate, so that a
// machine that speeds up or slows down during the run affects all alike.
async function timeTogether(fns, { runs = quick ? 40 : 150, warmup = 10, collect = false } = {}) {
  for (let i = 0; i < warmup; i++) for (const fn of fns) await fn();
  const times = fns.map(() => []);
  for (let i = 0; i < runs; i++) {
    for (let k = 0; k < fns.length; k++) {
      if (collect && global.gc) global.gc();
      const t = process.hrtime.bigint();
      await fns[k]();
      times[k].push(Number(process.hrtime.bigint() - t) / 1e6);
    }
  }
  return times.map((list) => list.sort((a, b) => a - b)[list.length >> 1]);
}

const idatOf = (png) => {
  const parts = [];
  for (let o = 8; o + 12 <= png.length;) {
    const len = png.readUInt32BE(o);
    if (png.toString('latin1', o + 4, o + 8) === 'IDAT') parts.push(png.subarray(o + 8, o + 8 + len));
    o += 12 + len;
  }
  return Buffer.concat(parts);
};
const ab = (buf) => buf.buffer.slice(buf.byteOffset, buf.byteOffset + buf.byteLength);
const mbps = (bytes, ms) => (bytes / 1e6 / (ms / 1000)).toFixed(0);
const fmt = (n, d = 2) => (Number.isFinite(n) ? n.toFixed(d) : '-');

const tables = [];
const chart = [];
function table(title, note, head, rows) {
  tables.push({ title, note, head, rows });
  console.log(`\n## ${title}`);
  console.log(head.join(' | '));
  for (const r of rows) console.log(r.join(' | '));
}

async function decodeBench(images) {
  let fastPng;
  try { fastPng = await import('fast-png'); } catch { fastPng = null; }
  const rows = [];
  for (const [name, img] of Object.entries(images)) {
    const file = img.file;
    const raw = img.data.length;
    const idat = idatOf(file);
    const ms = {};
    // pixmill, its core and the native peers in alternation, so that the
    // machine's drift hits them alike; for large images garbage is collected
    // before each run, so that no run pays for freeing an earlier one's result.
    const together = { runs: raw > 4e6 ? (quick ? 5 : 15) : (quick ? 20 : 60), warmup: 2, collect: raw > 1e6 };
    [ms.pixmill, ms.core, ms.sharp, ms.napi] = await timeTogether([
      () => pixmill.decode(file),
      () => core.decodeCore(file, 1),
      () => sharp(file).raw().toBuffer(),
      () => new napi.Transformer(file).rawPixelsSync(),
    ], together);
    ms.inflate = await time(() => zlib.inflateSync(idat), { collect: raw > 1e6 });
    ms.pngjs = await time(() => PNG.sync.read(file), { minRuns: 3, minMs: 0 });
    if (fastPng) ms.fastpng = await time(() => fastPng.decode(file), { minRuns: 3, minMs: 0 });
    ms.upng = await time(() => UPNG.decode(ab(file)), { minRuns: 3, minMs: 0 });
    const r = (k) => fmt(ms[k] / ms.pixmill);
    rows.push([name, `${fmt(ms.pixmill, 1)} ms`, `${mbps(raw, ms.pixmill)} MB/s`, fmt(ms.pixmill / ms.core), fmt(ms.pixmill / ms.inflate),
      r('sharp'), r('napi'), r('pngjs'), fastPng ? r('fastpng') : '-', r('upng')]);
    if (name.startsWith('photo-rgb') || name.startsWith('screenshot')) {
      const short = name.split('-').slice(0, -1).join(' ');
      chart.push([`decode ${short} vs sharp`, ms.sharp / ms.pixmill]);
      chart.push([`decode ${short} vs napi`, ms.napi / ms.pixmill]);
    }
  }
  table('Decode', 'pixmill median time and raw bytes per second; "core" is the same libpng calls timed in C++ inside Node (the binding\'s cost is pixmill / core); "inflate" is zlib.inflateSync of the file\'s IDAT data, the limit. Peer columns are peer time / pixmill time: above 1 means pixmill is faster. Every decoder produces its own output format (sharp and pngjs convert, upng and fast-png keep the stored samples).',
    ['image', 'pixmill', 'raw rate', 'pixmill / core', 'pixmill / inflate', 'sharp', '@napi-rs/image', 'pngjs', 'fast-png', 'upng-js'], rows);
  await napiSideBySide(images);
}

// The four images against @napi-rs/image in one loop of rounds: each round
// times a batch of decodes of every image by both, the order of the two
// swapped from round to round, so that the machine's load at any moment
// weighs on both alike. Raw rows from pixmill, RGBA from @napi-rs/image (the
// same bytes for the RGBA images). The ratio is the median of the rounds'
// ratios; beside it the fast path's parts, timed natively on the same file.
async function napiSideBySide(images) {
  const names = Object.keys(images).filter((n) => /^(photo-rgb-|photo-rgba-|screenshot-|icon-)/.test(n));
  const rounds = quick ? 7 : 31;
  const batchOf = (img) => (img.data.length > 1e6 ? 1 : Math.max(1, Math.round(2e6 / img.data.length)));
  const batchMs = (fn, n) => { const t = process.hrtime.bigint(); for (let i = 0; i < n; i++) fn(); return Number(process.hrtime.bigint() - t) / 1e6 / n; };
  const runs = {};
  for (const name of names) {
    const file = images[name].file;
    runs[name] = { pixmill: () => pixmill.decode(file), napi: () => new napi.Transformer(file).rawPixelsSync(), ours: [], theirs: [], ratio: [] };
    for (let i = 0; i < 3; i++) { runs[name].pixmill(); runs[name].napi(); }
  }
  for (let r = 0; r < rounds; r++) {
    for (const name of names) {
      const img = images[name];
      const k = runs[name];
      const n = batchOf(img);
      const collect = img.data.length > 1e6 && global.gc;
      const one = (fn) => { if (collect) global.gc(); return batchMs(fn, n); };
      let ours, theirs;
      if (r % 2 === 0) { ours = one(k.pixmill); theirs = one(k.napi); } else { theirs = one(k.napi); ours = one(k.pixmill); }
      k.ours.push(ours);
      k.theirs.push(theirs);
      k.ratio.push(theirs / ours);
    }
  }
  const median = (list) => [...list].sort((a, b) => a - b)[list.length >> 1];
  const rows = [];
  for (const name of names) {
    const k = runs[name];
    const ratio = median(k.ratio);
    const parts = core.fastProfile(images[name].file, images[name].data.length > 1e6 ? (quick ? 3 : 9) : 200);
    const small = images[name].data.length < 1e5;
    const ms = (v) => (small ? `${fmt(v * 1000, 1)} µs` : `${fmt(v, 2)} ms`);
    rows.push([name, ms(median(k.ours)), ms(median(k.theirs)), `**${fmt(ratio)}**`, ratio >= 1.3 ? 'met' : 'missed',
      ms(parts.inflate), ms(parts.libdeflate), fmt(parts.inflate / parts.libdeflate), `${ms(parts.unfilter)} (${parts.level})`, `${ms(parts.adler32)} / ${ms(parts.crc32)}`]);
    chart.push([`decode ${name.split('-').slice(0, -1).join(' ')} vs napi (rounds)`, ratio]);
  }
  table('Decode against @napi-rs/image', `pixmill.decode (raw rows, the fast path) and @napi-rs/image's rawPixelsSync in ${rounds} interleaved rounds, each a batch of decodes of every image by both (one decode for the photographs and the screenshot, after a collection outside the timing so that each run's result block comes back to the pool; about 2 MB of rows a batch for the icon); time a decode, median over the rounds, and the median of the rounds' ratios @napi-rs/image / pixmill (target at least 1.3). The fast path's parts, timed natively on the same file into blocks written before: its inflate, libdeflate_zlib_decompress of the same bytes and their ratio, the unfiltering (the SIMD level in use), and the Adler-32 of the rows and CRC-32 of the file.`,
    ['image', 'pixmill', '@napi-rs/image', 'napi / pixmill', 'target 1.3', 'inflate', 'libdeflate', 'inflate / libdeflate', 'unfilter', 'Adler-32 / CRC-32'], rows);
}

// rgba8 output of every decoder that gives RGBA, the same bytes for all, and
// pixmill's raw decode of the same file beside it.
async function formatsBench(images) {
  const rows = [];
  for (const [name, img] of Object.entries(images)) {
    if (!/^(photo|screenshot|palette|rgb16)/.test(name)) continue;
    const file = img.file;
    const out = img.width * img.height * 4;
    const big = out > 4e6;
    const ms = {};
    [ms.rgba8, ms.raw, ms.sharp, ms.napi] = await timeTogether([
      () => pixmill.decode(file, { format: 'rgba8' }),
      () => pixmill.decode(file),
      () => sharp(file).ensureAlpha().raw().toBuffer(),
      () => new napi.Transformer(file).rawPixelsSync(),
    ], { runs: big ? (quick ? 5 : 15) : (quick ? 20 : 60), warmup: 2, collect: big });
    ms.pngjs = await time(() => PNG.sync.read(file), { minRuns: 3, minMs: 0 });
    ms.upng = await time(() => UPNG.toRGBA8(UPNG.decode(ab(file))), { minRuns: 3, minMs: 0 });
    const r = (k) => fmt(ms[k] / ms.rgba8);
    rows.push([name, `${img.source.colorType} ${img.source.bitDepth}-bit`, `${fmt(ms.rgba8, 1)} ms`, `${mbps(out, ms.rgba8)} MB/s`,
      fmt(ms.rgba8 / ms.raw), r('sharp'), r('napi'), r('pngjs'), r('upng')]);
    if (name.startsWith('photo-rgb-')) chart.push(['rgba8 decode RGB photo vs napi', ms.napi / ms.rgba8]);
  }
  table('Decode to RGBA', 'Every decoder asked for 8-bit RGBA of the same file (sharp: ensureAlpha().raw(); @napi-rs/image: rawPixelsSync; pngjs: its RGBA; upng-js: toRGBA8), so all produce the same bytes. "rgba8 / raw" is pixmill\'s rgba8 time over its raw decode of the same file (target for an RGB file: at most 1.1). Peer columns: peer time / pixmill rgba8 time (above 1: pixmill faster).',
    ['image', 'stored as', 'pixmill rgba8', 'rate of RGBA bytes', 'rgba8 / raw', 'sharp', '@napi-rs/image', 'pngjs', 'upng-js'], rows);
}

// decodeAsync with 1 and 4 in flight on the default pool, and the longest
// event-loop stall while 4 decodes of the photograph run.
async function asyncDecodeBench(images) {
  const { monitorEventLoopDelay } = require('perf_hooks');
  const [name] = Object.keys(images).filter((n) => n.startsWith('photo-rgb-'));
  const file = images[name].file;
  const jobs = quick ? 8 : 24;
  // `jobs` decodes with `inFlight` kept in flight; decodes per second.
  const run = async (inFlight) => {
    let started = 0;
    const t = process.hrtime.bigint();
    const lane = async () => { while (started < jobs) { started++; await pixmill.decodeAsync(file); } };
    await Promise.all(Array.from({ length: inFlight }, lane));
    return jobs / (Number(process.hrtime.bigint() - t) / 1e9);
  };
  await run(2);
  const over = [];
  let one = 0, four = 0;
  for (let round = 0; round < (quick ? 1 : 5); round++) {
    global.gc && global.gc();
    one = await run(1);
    global.gc && global.gc();
    four = await run(4);
    over.push(four / one);
  }
  over.sort((a, b) => a - b);
  const stall = async (work) => {
    const h = monitorEventLoopDelay({ resolution: 1 });
    // Something on the loop all along: a timer every millisecond.
    let ticking = true;
    const tick = () => { if (ticking) setTimeout(tick, 1); };
    tick();
    h.enable();
    await work();
    // Let the sampling timer see a stall that ended just now.
    await new Promise((resolve) => setTimeout(resolve, 5));
    h.disable();
    ticking = false;
    // The histogram records the time between ticks of its 1 ms timer, so a
    // stall is what a tick took beyond that millisecond.
    return { max: h.max / 1e6 - 1, p99: h.percentile(99) / 1e6 - 1 };
  };
  global.gc && global.gc();
  const idle = await stall(() => new Promise((resolve) => setTimeout(resolve, 500)));
  global.gc && global.gc();
  const busy = await stall(() => Promise.all([0, 1, 2, 3].map(() => pixmill.decodeAsync(file))));
  global.gc && global.gc();
  const syncStall = await stall(async () => { await new Promise((r) => setTimeout(r, 5)); pixmill.decode(file); });
  const pool = pixmill.concurrency();
  table('Asynchronous decode', `${name}.png decoded with decodeAsync, ${jobs} decodes a run, 1 or 4 kept in flight on the worker pool (${pool} threads); the median over rounds of the rate with 4 over the same round's rate with 1 (target 3.8). Event-loop delay measured with perf_hooks.monitorEventLoopDelay (resolution 1 ms) while a timer ticks every millisecond, as the time a tick of the histogram's 1 ms timer took beyond that millisecond: idle, during 4 decodeAsync of the photograph at once (target: longest stall under 1 ms), and during one synchronous decode.`,
    ['measure', 'value'], [
      ['decodes per second, 1 in flight', fmt(one, 1)],
      ['decodes per second, 4 in flight', fmt(four, 1)],
      ['4 in flight over 1 (median of rounds)', fmt(over[over.length >> 1])],
      ['event-loop stall idle: max / p99', `${fmt(idle.max)} / ${fmt(idle.p99)} ms`],
      ['event-loop stall during 4 decodeAsync: max / p99', `${fmt(busy.max)} / ${fmt(busy.p99)} ms`],
      ['event-loop stall during one synchronous decode: max', `${fmt(syncStall.max)} ms`],
    ]);
  chart.push(['decodeAsync 4 in flight over 1', over[over.length >> 1]]);
}

// The header and metadata without the pixels.
async function infoBench(images) {
  const rows = [];
  for (const name of Object.keys(images).filter((n) => /^(photo-rgb-|icon)/.test(n))) {
    const file = images[name].file;
    const [ours, theirs] = await timeTogether([() => pixmill.readInfo(file), () => sharp(file).metadata()], { runs: quick ? 200 : 2000, warmup: 50 });
    const [decode] = await timeTogether([() => pixmill.decode(file)], { runs: quick ? 10 : 40, warmup: 3 });
    rows.push([name, `${fmt(ours * 1000, 1)} µs`, `${fmt(theirs * 1000, 1)} µs`, fmt(theirs / ours, 1), fmt(ours / decode, 4)]);
  }
  table('Header probe', 'pixmill.readInfo (the header and every metadata chunk, before and after the image data, stepping over the IDAT chunks by their headers; no rows decoded) against sharp(buffer).metadata(), median time of one call; "readInfo / decode" is its time over a decode of the same file (target: well under 0.1).',
    ['image', 'readInfo', 'sharp metadata()', 'sharp / pixmill', 'readInfo / decode'], rows);
}

async function encodeBench(photoRgb, [w, h], toRgba) {
  const rgba = toRgba(photoRgb);
  // Premultiplied BGRA of the same picture, with some transparency.
  const bgra = Buffer.alloc(rgba.length);
  for (let i = 0; i < rgba.length; i += 4) {
    const a = 128 + ((i >> 2) % 128);
    bgra[i] = Math.round((rgba[i + 2] * a) / 255);
    bgra[i + 1] = Math.round((rgba[i + 1] * a) / 255);
    bgra[i + 2] = Math.round((rgba[i] * a) / 255);
    bgra[i + 3] = a;
  }
  const scanlines = (px, bpp) => {
    const out = Buffer.alloc(h * (w * bpp + 1));
    for (let y = 0; y < h; y++) px.copy(out, y * (w * bpp + 1) + 1, y * w * bpp, (y + 1) * w * bpp);
    return out;
  };
  const rows = [];
  const levels = quick ? [6] : [1, 6, 9];
  for (const alpha of [false, true]) {
    const px = alpha ? rgba : photoRgb;
    const channels = alpha ? 4 : 3;
    const raw = scanlines(px, channels);
    for (const level of levels) {
      const out = {};
      const ms = {};
      const compressionType = level <= 2 ? napi.CompressionType.Fast : level >= 8 ? napi.CompressionType.Best : napi.CompressionType.Default;
      // Everything of one row alternates, so that the machine's drift hits
      // pixmill and its peers alike.
      const names = ['pixmill', 'core', 'deflate', 'sharp', 'pngjs', ...(alpha ? ['napi'] : [])];
      const times = await timeTogether([
        () => { out.pixmill = pixmill.encode(px, { width: w, height: h, alpha, level }); },
        () => core.encodeCore(px, w, h, alpha, level, 0, 1),
        () => { out.deflate = zlib.deflateSync(raw, { level }); },
        async () => {
          out.sharp = await sharp(px, { raw: { width: w, height: h, channels } }).png({ compressionLevel: level, adaptiveFiltering: true }).toBuffer();
        },
        () => {
          out.pngjs = PNG.sync.write({ width: w, height: h, data: px }, { deflateLevel: level, colorType: alpha ? 6 : 2, inputColorType: alpha ? 6 : 2, inputHasAlpha: alpha });
        },
        ...(alpha ? [() => {
          out.napi = napi.Transformer.fromRgbaPixels(px, w, h).pngSync({ compressionType, filterType: napi.FilterType.Adaptive });
        }] : []),
      ], { runs: quick ? 1 : 5, warmup: 1 });
      names.forEach((name, k) => { ms[name] = times[k]; });
      const peer = (k) => (ms[k] ? `${fmt(ms[k] / ms.pixmill)} (${fmt(out[k].length / out.pixmill.length, 3)})` : '-');
      rows.push([`${alpha ? 'RGBA' : 'RGB'} level ${level}`, `${fmt(ms.pixmill, 0)} ms`, `${mbps(px.length, ms.pixmill)} MB/s`, `${out.pixmill.length}`,
        fmt(ms.pixmill / ms.core), `${fmt(ms.pixmill / ms.deflate)} (${fmt(out.deflate.length / out.pixmill.length, 3)})`, peer('sharp'), peer('napi'), peer('pngjs')]);
      if (level === 6) chart.push([`encode ${alpha ? 'RGBA' : 'RGB'} L6 vs sharp`, ms.sharp / ms.pixmill]);
    }
  }
  // At equal output size: the lowest level at which each adaptive peer comes
  // within 1 % of pixmill's level-6 file, and its time there.
  const equal = [];
  for (const alpha of [false, true]) {
    const px = alpha ? rgba : photoRgb;
    const channels = alpha ? 4 : 3;
    const ours = pixmill.encode(px, { width: w, height: h, alpha, level: 6 });
    let msOurs = NaN;
    const sharpAt = (level) => sharp(px, { raw: { width: w, height: h, channels } }).png({ compressionLevel: level, adaptiveFiltering: true }).toBuffer();
    let found = null;
    for (const level of [6, 7, 8, 9]) {
      const size = (await sharpAt(level)).length;
      if (size <= ours.length * 1.01) {
        let ms;
        [msOurs, ms] = await timeTogether([() => pixmill.encode(px, { width: w, height: h, alpha, level: 6 }), () => sharpAt(level)],
          { runs: quick ? 1 : 5, warmup: 1 });
        found = { level, size, ms };
        break;
      }
    }
    const napiBest = alpha ? napi.Transformer.fromRgbaPixels(px, w, h).pngSync({ compressionType: napi.CompressionType.Best, filterType: napi.FilterType.Adaptive }).length : null;
    const pngjsBest = PNG.sync.write({ width: w, height: h, data: px }, { deflateLevel: 9, colorType: alpha ? 6 : 2, inputColorType: alpha ? 6 : 2, inputHasAlpha: alpha }).length;
    equal.push([`${alpha ? 'RGBA' : 'RGB'}: pixmill level 6, ${ours.length} bytes, ${fmt(msOurs, 0)} ms`,
      found ? `level ${found.level}, ${found.size} bytes, ${fmt(found.ms, 0)} ms: ${fmt(found.ms / msOurs)} x pixmill's time` : 'never within 1 %',
      napiBest ? `never within 1 %: Best gives ${fmt(napiBest / ours.length, 3)} x the size` : '-',
      `never within 1 %: level 9 gives ${fmt(pngjsBest / ours.length, 3)} x the size`]);
    if (found) chart.push([`encode ${alpha ? 'RGBA' : 'RGB'} equal size vs sharp`, found.ms / msOurs]);
  }

  const [msRgba, msBgra] = await timeTogether([
    () => pixmill.encode(rgba, { width: w, height: h, level: 6 }),
    () => pixmill.encode(bgra, { width: w, height: h, level: 6, inputFormat: 'bgra-premultiplied' }),
  ], { runs: quick ? 1 : 5, warmup: 1 });
  rows.push(['premultiplied BGRA level 6', `${fmt(msBgra, 0)} ms`, `${mbps(bgra.length, msBgra)} MB/s`, '', '', '', '', '', `BGRA / RGBA time ${fmt(msBgra / msRgba)}`]);
  table('Encode', `The ${w} x ${h} photograph. pixmill and sharp use libpng's adaptive filter choice (sharp: adaptiveFiltering true), pngjs its own adaptive choice with zlib strategy Z_RLE, @napi-rs/image the png crate's adaptive filter and its own deflate (levels mapped to Fast / Default / Best); "deflate" is zlib.deflateSync of the unfiltered rows at the same level, the limit. Peer and limit columns: their time / pixmill time (above 1: pixmill faster), then their size / pixmill size.`,
    ['input', 'pixmill', 'rate', 'PNG bytes', 'pixmill / core', 'deflate', 'sharp', '@napi-rs/image', 'pngjs'], rows);
  table('Encode at equal output size', 'The adaptive-filtering peers against pixmill at level 6, each at the lowest level whose file is within 1 % of pixmill\'s size.',
    ['pixmill', 'sharp', '@napi-rs/image', 'pngjs'], equal);
}

async function iconBench(icon) {
  const file = icon.file;
  const px = icon.data;
  const perSec = async (fn) => 1000 / (await time(fn, { minRuns: 200, minMs: quick ? 200 : 1000, maxRuns: 100000 }));
  const d = { pixmill: await perSec(() => pixmill.decode(file)), sharp: await perSec(() => sharp(file).raw().toBuffer()),
    napi: await perSec(() => new napi.Transformer(file).rawPixelsSync()), pngjs: await perSec(() => PNG.sync.read(file)),
    upng: await perSec(() => UPNG.decode(ab(file))) };
  const e = { pixmill: await perSec(() => pixmill.encode(px, { width: 64, height: 64, level: 6 })),
    sharp: await perSec(() => sharp(px, { raw: { width: 64, height: 64, channels: 4 } }).png({ compressionLevel: 6, adaptiveFiltering: true }).toBuffer()),
    napi: await perSec(() => napi.Transformer.fromRgbaPixels(px, 64, 64).pngSync({ filterType: napi.FilterType.Adaptive })),
    pngjs: await perSec(() => PNG.sync.write({ width: 64, height: 64, data: px }, { deflateLevel: 6 })),
    upng: await perSec(() => UPNG.encode([ab(px)], 64, 64, 0)) };
  const row = (what, m) => [what, ...['pixmill', 'sharp', 'napi', 'pngjs', 'upng'].map((k) => `${fmt(m[k], 0)}/s`)];
  table('Small images', 'Calls per second on the 64 x 64 RGBA icon (sharp calls are asynchronous, one at a time).',
    ['call', 'pixmill', 'sharp', '@napi-rs/image', 'pngjs', 'upng-js'], [row('decode', d), row('encode level 6', e)]);
  chart.push(['icon decode vs sharp', d.pixmill / d.sharp]);
}

// The binding's cost against an older checkout, built, whose second module is
// on nan and V8 (PIXMILL_OLD_BUILD names its directory).
function bindingSection() {
  const oldDir = process.env.PIXMILL_OLD_BUILD;
  if (!oldDir) {
    console.log('binding: skipped (set PIXMILL_OLD_BUILD to the directory of an older checkout, built)');
    return;
  }
  const rows = require('./binding').bindingBench({ oldDir, quick });
  table('The binding', `Per-call time on the 64 x 64 icon, this checkout (the second module on Node-API) against the checkout in ${path.basename(oldDir)} (nan and V8), loaded side by side and timed in alternating batches: the second module's members (the older isPng is the seven-member module's __native_isPng, which its public API called), then each checkout's public API. Target: a ratio of at most 1.05.`,
    ['call', 'Node-API', 'nan', 'Node-API / nan'], rows.map((r) => [r.name, `${fmt(r.now / 1000, 3)} us`, `${fmt(r.before / 1000, 3)} us`, fmt(r.ratio, 3)]));
}

async function asyncBench(photoRgb, [w, h], toRgba) {
  // A 600-row band of the photograph, encoded again and again; @napi-rs/image
  // (RGBA input only, and slower per encode) gets the RGBA form of a band half
  // as high, so that its rounds take about as long.
  const bh = Math.min(h, 600);
  const band = photoRgb.subarray(0, w * bh * 3);
  const napiH = bh >> 1;
  const napiBand = toRgba(photoRgb.subarray(0, w * napiH * 3));
  const jobs = quick ? 12 : 24;
  const starters = {
    pixmill: (done) => pixmill.native.__native_encode_async(band, w, bh, false, 6, 0, done),
    napi: (done) => napi.Transformer.fromRgbaPixels(napiBand, w, napiH)
      .png({ filterType: napi.FilterType.Adaptive }).then(() => done()),
  };
  // One run of `jobs` encodes, a new one queued whenever one completes, so
  // that `inFlight` stay in flight until the last is queued. The rate is the
  // encodes completed by the moment the last one is queued, over that time:
  // the drain at the end, when fewer than `inFlight` remain, is left out.
  // Also the process's CPU time per encode (all threads, the whole run), and
  // how many CPUs' worth of time the process used while the pool was full
  // (from the first wave's last completion to the last queueing).
  const run = (start, inFlight) => new Promise((resolve) => {
    let started = 0, finished = 0, lastQueuedAt = 0, fullFrom = null, fullTo = null;
    const t = process.hrtime.bigint();
    const cpu = process.cpuUsage();
    const mark = () => ({ at: process.hrtime.bigint(), cpu: process.cpuUsage() });
    const next = () => {
      if (started === jobs) return;
      started++;
      if (started === jobs) {
        lastQueuedAt = Number(process.hrtime.bigint() - t) / 1e9;
        fullTo = mark();
      }
      start(() => {
        finished++;
        if (finished === inFlight) fullFrom = mark();
        if (finished < jobs) return next();
        const used = process.cpuUsage(cpu);
        const busy = ((fullTo.cpu.user - fullFrom.cpu.user) + (fullTo.cpu.system - fullFrom.cpu.system)) / 1000
          / (Number(fullTo.at - fullFrom.at) / 1e6);
        resolve({ rate: (jobs - inFlight) / lastQueuedAt, cpu: (used.user + used.system) / 1000 / jobs, busy });
      });
    };
    for (let i = 0; i < inFlight; i++) next();
  });
  for (const start of Object.values(starters)) await run(start, 2);
  // Rounds of 1, 2, 4 and 8 in flight, the two libraries taking turns: the
  // median rate of each, and the median over rounds of each round's rate (and
  // CPU time per encode) over that round's figure with one in flight, so that
  // a machine that drifts between rounds does not skew the ratio.
  const rounds = quick ? 1 : 7;
  const counts = [1, 2, 4, 8];
  const stats = {};
  for (const name of Object.keys(starters)) {
    stats[name] = Object.fromEntries(counts.map((n) => [n, { rate: [], over: [], cpuOver: [], busy: [] }]));
  }
  for (let round = 0; round < rounds; round++) {
    for (const [name, start] of Object.entries(starters)) {
      const one = await run(start, 1);
      for (const n of counts) {
        const r = n === 1 ? one : await run(start, n);
        stats[name][n].rate.push(r.rate);
        stats[name][n].over.push(r.rate / one.rate);
        stats[name][n].cpuOver.push(r.cpu / one.cpu);
        stats[name][n].busy.push(r.busy);
      }
    }
  }
  const median = (list) => list.slice().sort((a, b) => a - b)[list.length >> 1];
  const pool = pixmill.concurrency();
  const rows = counts.map((n) => {
    const p = stats.pixmill[n], q = stats.napi[n];
    return [n, fmt(median(p.rate), 2), fmt(median(p.over)), fmt(median(p.cpuOver)), fmt(median(p.busy)), fmt(median(q.over)), fmt(median(q.cpuOver)), fmt(median(q.busy))];
  });
  table('Asynchronous encode', `Runs of ${jobs} encodes of a ${w} x ${bh} RGB band at level 6 (@napi-rs/image: its RGBA form, ${w} x ${napiH}), with 1 to 8 kept in flight on the worker pool (${pool} threads: each completion queues the next), in ${rounds} rounds, the two libraries taking turns. A run's rate counts the encodes completed by the moment its last encode is queued, over that time, so the drain at the end, when fewer remain in flight, is left out. "over 1" is the median over rounds of the rate over the same round's rate with one in flight; "CPU per encode over 1" is the process's CPU time per encode over the same figure with one in flight (above 1: each encode costs more CPU when several run, which is the machine's cache and clock, not waiting); "CPUs busy" is the process's CPU time over wall time while the pool was kept full (4.00 with 4 threads: no thread waited).`,
    ['in flight', 'pixmill encodes per second', 'pixmill over 1', 'pixmill CPU per encode over 1', 'pixmill CPUs busy', '@napi-rs/image over 1', '@napi-rs/image CPU per encode over 1', '@napi-rs/image CPUs busy'], rows);
  chart.push(['async 4 in flight over 1', median(stats.pixmill[4].over)]);
}

async function opsBench() {
  const w = 3000, h = 2000, bpp = 4;
  const image = { data: Buffer.alloc(w * h * bpp, 7), width: w, height: h };
  const other = { data: Buffer.alloc(w * h * bpp, 9), width: w, height: h };
  const rw = 2000, rh = 1750; // 3.5 MP
  const bytes = rw * rh * bpp;
  const flat = Buffer.alloc(bytes);
  const flatSrc = Buffer.alloc(bytes, 3);
  const colour = [10, 20, 30, 255];
  const ms = {};
  [ms.fill, ms.bufferFill, ms.rowFill] = await timeTogether([
    () => pixmill.fill(image, colour, { x: 500, y: 100, width: rw, height: rh }),
    () => flat.fill(0x0a),
    // The same rectangle row by row, with one Buffer.fill per row.
    () => { for (let y = 100; y < 100 + rh; y++) image.data.fill(0x0a, (y * w + 500) * 4, (y * w + 500 + rw) * 4); },
  ]);
  [ms.copy, ms.bufferCopy, ms.rowCopy] = await timeTogether([
    () => pixmill.copy(image, other, { sourceX: 500, sourceY: 100, width: rw, height: rh, x: 100, y: 50 }),
    () => flatSrc.copy(flat),
    () => { for (let y = 0; y < rh; y++) image.data.copy(other.data, ((50 + y) * w + 100) * 4, ((100 + y) * w + 500) * 4, ((100 + y) * w + 500 + rw) * 4); },
  ]);
  ms.jsFill = await time(() => {
    const d = image.data;
    for (let y = 100; y < 100 + rh; y++) for (let x = 500, o = (y * w + x) * 4; x < 500 + rw; x++, o += 4) { d[o] = 10; d[o + 1] = 20; d[o + 2] = 30; d[o + 3] = 255; }
  }, { minRuns: 3, minMs: 0 });
  ms.jsCopy = await time(() => {
    const s = image.data, d = other.data;
    for (let y = 0; y < rh; y++) { const so = ((100 + y) * w + 500) * 4, doff = ((50 + y) * w + 100) * 4; for (let i = 0; i < rw * 4; i++) d[doff + i] = s[so + i]; }
  }, { minRuns: 3, minMs: 0 });
  const pw = w + 128, ph = h + 128;
  const padBytes = pw * ph * bpp;
  // Each run makes a new image; collecting between runs lets both sides reuse memory.
  [ms.pad, ms.padLimit] = await timeTogether([
    () => pixmill.pad(image, { top: 64, right: 64, bottom: 64, left: 64, background: colour }),
    () => { const out = Buffer.allocUnsafe(padBytes); out.fill(0x0a); image.data.copy(out, 0); },
  ], { runs: quick ? 20 : 60, collect: true });
  table('Pixel operations', `A ${w} x ${h} RGBA image (${(w * h * bpp / 1e6).toFixed(0)} MB). Fill and copy of a ${rw} x ${rh} rectangle (3.5 MP, ${(bytes / 1e6).toFixed(0)} MB); the limit is Buffer.fill / Buffer.copy of the same byte count in one piece, and "by rows" is one Buffer.fill / Buffer.copy per row of the same rectangle. Padding by 64 pixels on every side makes a new ${pw} x ${ph} image; its limit is a new Buffer of that size filled, plus one copy of the source. "bandwidth" is limit time / pixmill time (1 = memset speed).`,
    ['operation', 'pixmill', 'limit', 'bandwidth', 'the rectangle by rows', 'bandwidth by rows', 'plain JS loop', 'over JS loop'], [
      ['fill', `${fmt(ms.fill)} ms`, `${fmt(ms.bufferFill)} ms`, fmt(ms.bufferFill / ms.fill), `${fmt(ms.rowFill)} ms`, fmt(ms.rowFill / ms.fill), `${fmt(ms.jsFill, 1)} ms`, fmt(ms.jsFill / ms.fill, 1)],
      ['copy', `${fmt(ms.copy)} ms`, `${fmt(ms.bufferCopy)} ms`, fmt(ms.bufferCopy / ms.copy), `${fmt(ms.rowCopy)} ms`, fmt(ms.rowCopy / ms.copy), `${fmt(ms.jsCopy, 1)} ms`, fmt(ms.jsCopy / ms.copy, 1)],
      ['pad (resize)', `${fmt(ms.pad)} ms`, `${fmt(ms.padLimit)} ms`, fmt(ms.padLimit / ms.pad), '', '', '', ''],
    ]);
  chart.push(['fill bandwidth', ms.bufferFill / ms.fill], ['copy bandwidth', ms.bufferCopy / ms.copy], ['pad bandwidth', ms.padLimit / ms.pad]);
}

function memoryBench(images) {
  const [name] = Object.keys(images).filter((n) => n.startsWith('photo-rgba'));
  const file = path.join(__dirname, 'corpus', `${name}.png`);
  // The encode reads its input pixels from a raw file, so that nothing but
  // the encode's own input and work is resident after its starting point.
  const image = pixmill.decode(fs.readFileSync(file));
  const rawFile = path.join(__dirname, 'corpus', `${name}.rgba`);
  fs.writeFileSync(rawFile, image.data);
  const probe = (what) => {
    const src = `
      const fs = require('fs');
      const pixmill = require(${JSON.stringify(path.join(__dirname, '..'))});
      const before = process.memoryUsage().rss;
      let input, output;
      if (${JSON.stringify(what)} === 'decode') { input = fs.readFileSync(${JSON.stringify(file)}); output = pixmill.decode(input).data; }
      else { input = fs.readFileSync(${JSON.stringify(rawFile)}); output = pixmill.encode(input, { width: ${image.width}, height: ${image.height}, level: 1 }); }
      const hwm = Number(/VmHWM:\\s+(\\d+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]) * 1024;
      console.log(JSON.stringify({ before, peak: hwm, input: input.length, output: output.length }));
    `;
    const r = spawnSync(process.execPath, ['-e', src], { encoding: 'utf8' });
    const lines = r.stdout.trim().split('\n').map((l) => JSON.parse(l));
    return Object.assign({}, ...lines);
  };
  const d = probe('decode');
  const e = probe('encode');
  fs.unlinkSync(rawFile);
  const decodeRatio = (d.peak - d.before) / (d.input + d.output);
  const decodeBound = (d.peak - d.before) / (d.input + 2 * d.output);
  const encodeRatio = (e.peak - e.before) / (e.input + e.output);
  table('Memory', `Peak resident memory of one process that reads ${name}.png and decodes it, and of one that reads its pixels from a raw file and encodes them at level 1, from the process's resident size before the work (the runtime itself excluded), over input plus output bytes.`,
    ['work', 'input', 'output', 'peak growth', 'over input + output', 'over input + 2 x output (target at most 1)'], [
      ['decode (fast path)', `${(d.input / 1e6).toFixed(1)} MB`, `${(d.output / 1e6).toFixed(1)} MB`, `${((d.peak - d.before) / 1e6).toFixed(1)} MB`, fmt(decodeRatio), fmt(decodeBound)],
      ['encode', `${(e.input / 1e6).toFixed(1)} MB`, `${(e.output / 1e6).toFixed(1)} MB`, `${((e.peak - e.before) / 1e6).toFixed(1)} MB`, fmt(encodeRatio), ''],
    ]);
}

// A bar chart of the main ratios, drawn with pixmill itself.
function drawChart(file) {
  const FONT = {
    ' ': '', '.': '00004', '0': '69996', '1': '26222', '2': 'e1687', '3': 'e161e', '4': '99f11', '5': 'f8e1e', '6': '68e96',
    '7': 'f1244', '8': '69696', '9': '69716', a: '0699f', b: '8e99e', c: '07887', d: '17997', e: '06f87', f: '34e44', g: '0796e',
    h: '8e999', i: '20222', j: '1011e', k: '9aca9', l: '44443', m: '0fbb9', n: '0e999', o: '06996', p: '0e9e8', q: '07971', r: '0b988',
    s: '0742e', t: '4e443', u: '09997', v: '09966', w: '09bbf', x: '09669', y: '0971e', z: '0f24f', '/': '12248', '-': '00f00', 'L': '8888f',
    'R': 'e9ea9', 'G': '78b97', 'B': 'e9e9e', 'A': '69f99',
  };
  const scale = 2, rowH = 26, left = 330, width = 960;
  const height = 30 + chart.length * rowH;
  const image = { data: Buffer.alloc(width * height * 4), width, height };
  pixmill.fill(image, [255, 255, 255, 255]);
  const text = (str, x, y, colour) => {
    for (const ch of str) {
      const glyph = FONT[ch] ?? FONT[ch.toLowerCase()] ?? '';
      [...glyph].forEach((hex, row) => {
        const bits = parseInt(hex, 16);
        for (let c = 0; c < 4; c++) if (bits & (8 >> c)) pixmill.fill(image, colour, { x: x + c * scale, y: y + row * scale, width: scale, height: scale, clip: true });
      });
      x += 5 * scale;
    }
  };
  // Bars are cut at 5; the figure beside each bar is the ratio itself.
  const max = Math.min(5, Math.max(2, ...chart.map(([, v]) => v)));
  const unit = (width - left - 80) / max;
  pixmill.fill(image, [200, 0, 0, 255], { x: left + Math.round(unit), y: 8, width: 1, height: height - 12 });
  chart.forEach(([label, value], i) => {
    const y = 16 + i * rowH;
    text(label, 8, y + 4, [30, 30, 30, 255]);
    const bar = Math.max(1, Math.round(Math.min(value, max) * unit));
    pixmill.fill(image, value >= 1 ? [40, 120, 200, 255] : [230, 150, 40, 255], { x: left, y, width: bar, height: 18, clip: true });
    text(value.toFixed(2), left + bar + 6, y + 4, [30, 30, 30, 255]);
  });
  fs.writeFileSync(file, pixmill.encode(image.data, { width, height, level: 9 }));
}

function versionOf(name) {
  return JSON.parse(fs.readFileSync(path.join(__dirname, 'node_modules', name, 'package.json'), 'utf8')).version;
}

function spliceSection(file, t) {
  const text = fs.readFileSync(file, 'utf8');
  const block = [`## ${t.title}`, '', t.note, '', `| ${['file', 'image', 'input', 'pixmill (default)', 'oxipng', 'optipng -o2', 'pixmill effort 9', 'zopflipng -m'].join(' | ')} |`,
    `|${Array(8).fill('---').join('|')}|`, ...t.rows.map((r) => `| ${r.join(' | ')} |`), ''].join('\n');
  const at = text.indexOf(`## ${t.title}\n`);
  if (at < 0) return fs.writeFileSync(file, `${text.replace(/\n*$/, '\n\n')}${block}`);
  const end = text.indexOf('\n## ', at + 1);
  fs.writeFileSync(file, text.slice(0, at) + block + (end < 0 ? '' : text.slice(end + 1)));
}

function writeResults(file) {
  const lines = [
    '# Benchmark results',
    '',
    `Made by \`npm run bench${quick ? ' -- --quick' : ''}\` on ${new Date().toISOString().slice(0, 10)}: ${os.cpus().length} cores (${os.cpus()[0].model.trim()}), ` +
      `Node.js ${process.version}, libpng ${execFileSync('pkg-config', ['--modversion', 'libpng16']).toString().trim()} with the runtime's bundled zlib ${process.versions.zlib}, ` +
      `${['sharp', '@napi-rs/image', 'pngjs', 'fast-png', 'upng-js'].map((n) => `${n} ${versionOf(n)}`).join(', ')}.`,
    '',
    'Each figure is a median after warm-up runs; each ratio compares two figures of this same run. The bar chart `results.png` (drawn and encoded by pixmill) shows the main ratios; the red line marks 1.',
    '',
  ];
  for (const t of tables) {
    lines.push(`## ${t.title}`, '', t.note, '', `| ${t.head.join(' | ')} |`, `|${t.head.map(() => '---').join('|')}|`);
    for (const r of t.rows) lines.push(`| ${r.join(' | ')} |`);
    lines.push('');
  }
  fs.writeFileSync(file, lines.join('\n'));
}

(async () => {
  const started = Date.now();
  const c = corpus({ quick });
  const sections = require('./sections')({ pixmill, core, sharp, napi, PNG, timeTogether, table, chart, quick, fmt, mbps, idatOf });
  if (wanted('decode')) await decodeBench(c.images);
  else if (wanted('decode-napi')) await napiSideBySide(c.images);
  if (wanted('formats')) await formatsBench(c.images);
  if (wanted('decode-async')) await asyncDecodeBench(c.images);
  if (wanted('info')) await infoBench(c.images);
  if (wanted('fast')) await sections.fastDecodeBench(c.images);
  if (wanted('encode-formats')) await sections.encodeFormatsBench(c.photoPixels, c.photoSize, c.toRgba);
  if (wanted('threads')) await sections.threadsBench(c.images);
  const deflaters = require('./deflaters')({ pixmill, sharp, napi, PNG, core, timeTogether, table, chart, quick, fmt });
  if (wanted('default')) await deflaters.defaultTargets(c.images);
  if (wanted('levels')) await deflaters.levelTable(c.images);
  if (wanted('targets')) await deflaters.targets(c.images);
  if (wanted('encode')) await encodeBench(c.photoPixels, c.photoSize, c.toRgba);
  if (wanted('icon')) await iconBench(c.images['icon-64x64']);
  if (wanted('binding')) bindingSection();
  if (wanted('async')) await asyncBench(c.photoPixels, c.photoSize, c.toRgba);
  if (wanted('frames')) await require('./frames')({ pixmill, timeTogether, table, chart, quick, fmt }).framesBench();
  if (wanted('ops')) await opsBench();
  const scaling = require('./scaling')({ pixmill, sharp, timeTogether, table, chart, quick, fmt });
  if (wanted('scale')) await scaling.scaleBench(c.images);
  if (wanted('quantize')) await require('./quantize')({ timeTogether, table, chart, quick, fmt }).quantizeBench();
  if (wanted('memory')) memoryBench(c.images);
  if (wanted('cold')) await require('./cold')({ images: c.images, table, chart, fmt, quick });
  if (wanted('streams')) await require('./streams')({ pixmill, photo, table, chart, fmt, quick });
  if (wanted('thumbnail')) await require('./thumbnail')({ pixmill, photo, table, chart, fmt, quick });
  if (wanted('optimize')) {
    const section = await require('./optimize')({ pixmill, napi, table, chart, quick, fmt }).optimizeBench(c.images);
    // A run of this section alone puts its table into RESULTS.md in place of the last one.
    if (only && !quick) spliceSection(path.join(__dirname, 'RESULTS.md'), section);
  }
  const out = quick || only ? path.join(__dirname, 'corpus') : __dirname;
  writeResults(path.join(out, 'RESULTS.md'));
  drawChart(path.join(out, 'results.png'));
  console.log(`\nwrote ${path.join(out, 'RESULTS.md')} and results.png in ${((Date.now() - started) / 1000).toFixed(0)} s`);
})().catch((err) => {
  console.error(err);
  process.exit(1);
});
