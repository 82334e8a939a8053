'use strict';
// The benchmark sections of the fast decoder, the full encoder and the
// several-thread encoder. Each takes the run's shared helpers (timers, table
// and chart writers, the peers) so that its figures sit in the same run as
// the others.
const path = require('path');
const zlib = require('zlib');
const { spawnSync } = require('child_process');

module.exports = (h) => {
  const { pixmill, core, sharp, napi, PNG, timeTogether, table, chart, quick, fmt, mbps, idatOf } = h;
  const extra = require(pixmill.binaries.extra);

  // The fast path against @napi-rs/image, against pixmill's libpng path and
  // against libdeflate's inflate of the same stream, warm and right after a
  // collection (the result's memory fresh from the system).
  async function fastDecodeBench(images) {
    const rows = [];
    for (const [name, img] of Object.entries(images)) {
      if (!/^(photo|screenshot|icon)/.test(name)) continue;
      const file = img.file;
      const idat = idatOf(file);
      const filtered = img.height * (img.rowBytes + 1);
      const small = img.data.length < 1e6;
      const runs = small ? (quick ? 200 : 1000) : (quick ? 5 : 15);
      for (const format of ['raw', 'rgba8']) {
        const fns = [
          () => pixmill.decode(file, { format }),
          () => pixmill.decode(file, { format, decoder: 'libpng' }),
          format === 'raw' ? () => new napi.Transformer(file).rawPixelsSync() : () => new napi.Transformer(file).rawPixelsSync(),
        ];
        const warm = await timeTogether(fns, { runs, warmup: 3 });
        const cold = small ? warm : await timeTogether(fns, { runs, warmup: 1, collect: true });
        const limit = core.inflateLibdeflate(idat, filtered, small ? 200 : 9);
        rows.push([name, format, `${fmt(warm[0], 2)} / ${fmt(cold[0], 2)} ms`, `${mbps(img.width * img.height * (format === 'raw' ? img.channels * img.bitDepth / 8 : 4), warm[0])} MB/s`,
          `${fmt(warm[2] / warm[0])} / ${fmt(cold[2] / cold[0])}`, `${fmt(warm[1] / warm[0])} / ${fmt(cold[1] / cold[0])}`, `${fmt(limit, 2)} ms`, fmt(warm[0] / limit)]);
        if (format === 'raw' && !small) chart.push([`fast decode ${name.split('-').slice(0, 2).join(' ')} vs napi`, warm[2] / warm[0]]);
      }
    }
    table('Fast decoding path', 'pixmill\'s own reading of the image data (its own inflate with zlib\'s rules, SIMD unfiltering) for raw and rgba8 output, warm (a loop of decodes) and after a garbage collection before each run (the result\'s memory fresh from the system). "@napi-rs/image" and "libpng path" are their time over the fast path\'s (targets: at least 1.3 and 2; @napi-rs/image gives RGBA for both rows); "libdeflate inflate" is libdeflate\'s zlib inflate of the same stream alone into a fresh block, the limit, and "over the limit" the fast path over it (target at most 1.4).',
      ['image', 'format', 'pixmill warm / after GC', 'rate', '@napi-rs/image / pixmill', 'libpng path / fast', 'libdeflate inflate', 'over the limit'], rows);
  }

  // Gray, 16-bit and palette encodes against the peers that write them, and
  // the cheapest filter and level against the default.
  async function encodeFormatsBench(photoPixels, [w, h], toRgba) {
    let fastPng = null;
    try { fastPng = await import('fast-png'); } catch { fastPng = null; }
    const n = w * h;
    const gray = Buffer.alloc(n);
    for (let i = 0; i < n; i++) gray[i] = (photoPixels[3 * i] * 77 + photoPixels[3 * i + 1] * 150 + photoPixels[3 * i + 2] * 29) >> 8;
    const gray16 = Buffer.alloc(2 * n);
    for (let i = 0; i < n; i++) gray16.writeUInt16BE(gray[i] * 257 ^ (i & 0x3f), 2 * i);
    const rgb16 = Buffer.alloc(6 * n);
    for (let i = 0; i < 3 * n; i++) rgb16.writeUInt16BE(photoPixels[i] * 257 ^ (i & 0x1f), 2 * i);
    const indices = Buffer.alloc(n);
    for (let i = 0; i < n; i++) indices[i] = gray[i] >> 2;
    const palette = Array.from({ length: 64 }, (_, i) => ({ red: i * 4, green: i * 4, blue: i * 4 }));
    const le16 = (be) => { const out = new Uint16Array(be.length / 2); for (let i = 0; i < out.length; i++) out[i] = be.readUInt16BE(2 * i); return out; };
    const cases = [
      ['gray 8-bit', gray, { colorType: 'gray-scale', bitDepth: 8 }, 1, 8],
      ['gray 16-bit', gray16, { colorType: 'gray-scale', bitDepth: 16 }, 1, 16],
      ['RGB 16-bit', rgb16, { colorType: 'rgb', bitDepth: 16 }, 3, 16],
      ['palette 8-bit (64 entries)', indices, { colorType: 'palette', bitDepth: 8, palette }, 1, 8],
    ];
    const rows = [];
    for (const [label, data, options, channels, depth] of cases) {
      const out = {};
      const fns = {
        pixmill: () => { out.pixmill = pixmill.encode(data, { width: w, height: h, level: 6, ...options }); },
        pngjs: options.colorType === 'palette' ? null : () => {
          const rgba = depth === 16 ? null : null;
          void rgba;
          out.pngjs = PNG.sync.write({ width: w, height: h, data: depth === 16 ? data : data }, { colorType: channels === 1 ? 0 : 2, inputColorType: channels === 1 ? 0 : 2, inputHasAlpha: false, bitDepth: depth, deflateLevel: 6 });
        },
        fastpng: fastPng ? () => {
          out.fastpng = Buffer.from(fastPng.encode(options.colorType === 'palette'
            ? { width: w, height: h, data: indices, depth: 8, channels: 1, palette: palette.map((p) => [p.red, p.green, p.blue]) }
            : { width: w, height: h, data: depth === 16 ? le16(data) : data, depth, channels }, { zlib: { level: 6 } }));
        } : null,
        sharp: async () => {
          const input = depth === 16 ? sharp(le16(data), { raw: { width: w, height: h, channels: channels === 1 ? 1 : 3, depth: 'ushort' } })
            : sharp(options.colorType === 'palette' ? gray : data, { raw: { width: w, height: h, channels } });
          out.sharp = await (depth === 16 ? input.toColourspace(channels === 1 ? 'grey16' : 'rgb16') : input)
            .png({ compressionLevel: 6, adaptiveFiltering: true, palette: options.colorType === 'palette', colours: 64 }).toBuffer();
        },
      };
      const names = Object.keys(fns).filter((k) => {
        if (!fns[k]) return false;
        try { const r = fns[k](); if (r && r.then) return true; return true; } catch { return false; }
      });
      for (const k of names) { try { await fns[k](); } catch { fns[k] = null; } }
      const live = names.filter((k) => fns[k]);
      const times = await timeTogether(live.map((k) => fns[k]), { runs: quick ? 1 : 5, warmup: 1 });
      const ms = Object.fromEntries(live.map((k, i) => [k, times[i]]));
      const peer = (k) => (ms[k] ? `${fmt(ms[k] / ms.pixmill)} (${fmt(out[k].length / out.pixmill.length, 3)})` : '-');
      rows.push([label, `${fmt(ms.pixmill, 0)} ms`, `${out.pixmill.length}`, peer('pngjs'), peer('fastpng'), peer('sharp')]);
    }
    table('Encoding other formats', `The ${w} x ${h} photograph as gray, 16-bit and palette images at level 6 (pixmill and sharp: libpng's adaptive filters; sharp's palette encode also quantises, to 64 colours here). Peer columns: their time / pixmill time (above 1: pixmill faster), then their size / pixmill size; "-" where a peer does not write the format.`,
      ['image', 'pixmill', 'PNG bytes', 'pngjs', 'fast-png', 'sharp'], rows);

    const rgba = toRgba(photoPixels);
    const sizes = {};
    const [msDefault, msFast, msLibdeflate] = await timeTogether([
      () => { sizes.default = pixmill.encode(rgba, { width: w, height: h }).length; },
      () => { sizes.fast = pixmill.encode(rgba, { width: w, height: h, filters: 'none', level: 1 }).length; },
      () => { sizes.libdeflate = pixmill.encode(rgba, { width: w, height: h, level: 1, deflater: 'libdeflate' }).length; },
    ], { runs: quick ? 1 : 5, warmup: 1 });
    table('Filters and level', `The ${w} x ${h} RGBA photograph: the default (adaptive filters, level 6, zlib) against filters 'none' at level 1 (target: at least 3 times as fast), and against libdeflate at level 1 with the default filters; sizes in brackets.`,
      ['default', "filters 'none', level 1", 'speed-up', "deflater 'libdeflate', level 1", 'speed-up'],
      [[`${fmt(msDefault, 0)} ms (${sizes.default})`, `${fmt(msFast, 0)} ms (${sizes.fast})`, fmt(msDefault / msFast), `${fmt(msLibdeflate, 0)} ms (${sizes.libdeflate})`, fmt(msDefault / msLibdeflate)]]);
  }

  // One image on several threads.
  async function threadsBench(images) {
    const pick = (re) => Object.entries(images).find(([n]) => re.test(n));
    const subjects = [pick(/^photo-rgba-/), pick(/^photo-rgb-/), pick(/^screenshot-/)].filter(Boolean);
    const rows = [];
    for (const [name, img] of subjects) {
      const alpha = img.channels === 4;
      const o = { width: img.width, height: img.height, alpha, level: 6 };
      const out = {};
      const fns = [
        async () => { out.one = await pixmill.encodeAsync(img.data, { ...o, threads: 1 }); },
        async () => { out.four = await pixmill.encodeAsync(img.data, { ...o, threads: 4 }); },
        async () => { out.sharp = await sharp(img.data, { raw: { width: img.width, height: img.height, channels: img.channels } }).png({ compressionLevel: 6, adaptiveFiltering: true }).toBuffer(); },
        ...(alpha ? [async () => { out.napi = await napi.Transformer.fromRgbaPixels(img.data, img.width, img.height).png({ filterType: napi.FilterType.Adaptive }); }] : []),
      ];
      const t = await timeTogether(fns, { runs: quick ? 1 : 5, warmup: 1 });
      const peers = t.slice(2);
      const fastest = Math.min(...peers);
      rows.push([name, `${fmt(t[0], 0)} ms`, `${fmt(t[1], 0)} ms`, fmt(t[1] / t[0]), `${fmt(t[2], 0)}${alpha ? ` / ${fmt(t[3], 0)}` : ''} ms`, fmt(t[1] / fastest), fmt(out.four.length / out.one.length, 4)]);
      if (name.startsWith('photo-rgba')) chart.push(['encode RGBA 4 threads vs 1', t[0] / t[1]]);
    }
    table('Encoding one image on several threads', 'encodeAsync at level 6 with threads 1 and 4 on the default pool of 4, alternated with sharp and @napi-rs/image (RGBA only). Targets: 4 threads at most 0.30 of one thread\'s time and 0.5 of the fastest peer\'s, the file at most 1.005 of the one-thread file.',
      ['image', 'threads 1', 'threads 4', '4 / 1', 'sharp / @napi-rs/image', '4 threads / fastest peer', 'size 4 / 1'], rows);

    // 8 threads on a pool of 15, in a process of its own.
    const [name, img] = subjects[0];
    const child = spawnSync(process.execPath, ['-e', `
      const pixmill = require(${JSON.stringify(path.join(__dirname, '..'))});
      const img = pixmill.decode(require('fs').readFileSync(${JSON.stringify(path.join(__dirname, 'corpus', `${name}.png`))}));
      const o = { width: img.width, height: img.height, level: 6 };
      (async () => {
        const t = { 1: [], 8: [] };
        await pixmill.encodeAsync(img.data, { ...o, threads: 8 });
        for (let i = 0; i < ${quick ? 1 : 5}; i++) for (const n of [1, 8]) { const s = process.hrtime.bigint(); await pixmill.encodeAsync(img.data, { ...o, threads: n }); t[n].push(Number(process.hrtime.bigint() - s) / 1e6); }
        const med = (l) => l.sort((a, b) => a - b)[l.length >> 1];
        console.log(JSON.stringify({ one: med(t[1]), eight: med(t[8]) }));
      })();
    `], { encoding: 'utf8', env: { ...process.env, PIXMILL_CONCURRENCY: '15' } });
    const wide = JSON.parse(child.stdout);

    // 16 encodes in flight with 4 threads each against 16 with one thread each.
    const sixteen = async (threads) => Promise.all(Array.from({ length: 16 }, () => pixmill.encodeAsync(img.data, { width: img.width, height: img.height, level: 6, threads })));
    const [load1, load4] = await timeTogether([() => sixteen(1), () => sixteen(4)], { runs: quick ? 1 : 3, warmup: 0 });

    // Four one-thread encodes at once, against zlib.deflate of the same rows.
    const raw = Buffer.alloc(img.height * (img.width * 4 + 1));
    const deflate = (buf) => new Promise((resolve) => zlib.deflate(buf, { level: 6 }, resolve));
    const [e1, e4, d1, d4] = await timeTogether([
      () => pixmill.encodeAsync(img.data, { width: img.width, height: img.height, level: 6 }),
      () => Promise.all([0, 1, 2, 3].map(() => pixmill.encodeAsync(img.data, { width: img.width, height: img.height, level: 6 }))),
      () => deflate(raw),
      () => Promise.all([0, 1, 2, 3].map(() => deflate(raw))),
    ], { runs: quick ? 1 : 3, warmup: 0 });
    const ourScaling = (4 * e1) / e4;
    const zlibScaling = (4 * d1) / d4;

    // Filtering alone: one strip at level 0 (stored blocks) with the
    // adaptive choice and with 'none', against libpng's pair.
    const plan = { width: img.width, height: img.height, bitDepth: 8, colorType: 6, layout: 0, level: 0 };
    const strip = (filters) => new Promise((resolve) => extra.encodeStripsAsync(img.data, { ...plan, filters }, 1, resolve));
    const [oursAll, oursNone, pngAll, pngNone] = await timeTogether([
      () => strip(0xf8), () => strip(0x08),
      () => pixmill.encode(img.data, { width: img.width, height: img.height, colorType: 'rgba', level: 0 }),
      () => pixmill.encode(img.data, { width: img.width, height: img.height, colorType: 'rgba', level: 0, filters: 'none' }),
    ], { runs: quick ? 1 : 5, warmup: 1 });
    const ourFilter = oursAll - oursNone;
    const libpngFilter = pngAll - pngNone;
    table('Several threads under load', `${name}: ${img.width} x ${img.height} at level 6.`, ['measure', 'value', 'target'], [
      ['PIXMILL_CONCURRENCY=15, 8 threads over 1 thread', `${fmt(wide.eight, 0)} / ${fmt(wide.one, 0)} ms = ${fmt(wide.eight / wide.one)}`, 'at most 0.17'],
      ['16 in flight: 4 threads each over 1 thread each', `${fmt(load4, 0)} / ${fmt(load1, 0)} ms = ${fmt(load4 / load1)}`, 'at most 1.05'],
      ['4 one-thread encodes at once: speed-up over 1', `${fmt(ourScaling)} (zlib.deflate of the same rows: ${fmt(zlibScaling)}; ratio ${fmt(ourScaling / zlibScaling)})`, 'ratio at least 0.9'],
      ['filtering alone (adaptive minus none, level 0): libpng over the strip filter', `${fmt(libpngFilter, 0)} / ${fmt(ourFilter, 0)} ms = ${fmt(libpngFilter / ourFilter)}`, 'at least 2'],
    ]);
  }

  return { fastDecodeBench, encodeFormatsBench, threadsBench };
};
