'use strict';
// The benchmark sections of the encoder's deflaters: the level table (each
// level's deflater against today's encode, libpng and zlib at the same
// level) and the encode targets against sharp's and @napi-rs/image's
// defaults. Takes the run's shared helpers, so that its figures sit in the
// same run as the others.

module.exports = (h) => {
  const { pixmill, sharp, napi, PNG, core, timeTogether, table, chart, quick, fmt } = h;
  const seven = pixmill.native;
  const DEFLATER = {
    0: 'zlib 0 (libpng)', 1: 'rows', 2: 'libdeflate 1 / ISA-L 1', 3: 'libdeflate 2 / ISA-L 1', 4: 'libdeflate 4 / ISA-L 2',
    5: 'libdeflate 6 / ISA-L 2', 6: 'libdeflate 7 / ISA-L 3', 7: 'libdeflate 8', 8: 'libdeflate 9', 9: 'libdeflate 12',
  };

  const subjectsOf = (images) => {
    const pick = (re) => Object.entries(images).find(([n]) => re.test(n));
    return [pick(/^photo-rgb-/), pick(/^photo-rgba-/), pick(/^screenshot-/)].filter(Boolean);
  };
  const optionsOf = (img) => ({ width: img.width, height: img.height, alpha: img.channels === 4 });

  // Each level on one thread, alternated with today's encode at that level
  // (deflater 'zlib': libpng and zlib), and with 4 threads.
  async function levelTable(images) {
    const subjects = subjectsOf(images);
    const rows = [];
    for (let level = 0; level <= 9; level++) {
      const row = [String(level), DEFLATER[level]];
      for (const [, img] of subjects) {
        const o = { ...optionsOf(img), level };
        const out = {};
        const t = await timeTogether([
          () => { out.now = pixmill.encode(img.data, o); },
          () => { out.today = pixmill.encode(img.data, { ...o, deflater: 'zlib' }); },
          async () => { out.four = await pixmill.encodeAsync(img.data, { ...o, threads: 4 }); },
        ], { runs: quick ? 1 : 3, warmup: 1 });
        row.push(`${fmt(t[0] / t[1])} (${fmt(out.now.length / out.today.length, 3)})`, fmt(t[2] / t[1]));
      }
      rows.push(row);
    }
    table('The level table', `Each level's deflater on one thread: its time over today's encode at the same level (deflater 'zlib': libpng's filters and zlib), then in brackets its file size over today's; "4 threads" is encodeAsync with threads 4 over today's one-thread time. Images: ${subjects.map(([n]) => n).join(', ')}.`,
      ['level', 'deflater', ...subjects.flatMap(([n]) => [`${n.split('-').slice(0, 2).join(' ')}: time (size)`, '4 threads'])], rows);
  }

  // The targets: the default encode against sharp's and @napi-rs/image's
  // defaults, threads 4 against one thread, and level 9 against the
  // seven-member module's level 9.
  async function targets(images) {
    const rows = [];
    const nine = [];
    for (const [name, img] of subjectsOf(images)) {
      const o = optionsOf(img);
      const out = {};
      const raw = { raw: { width: img.width, height: img.height, channels: img.channels } };
      // @napi-rs/image encodes RGBA pixels only: the RGB photograph is timed
      // as its decode and encode of the file less its decode alone.
      const napiEncode = o.alpha
        ? [async () => { out.napi = await napi.Transformer.fromRgbaPixels(img.data, img.width, img.height).png(); }]
        : [async () => { out.napi = await new napi.Transformer(img.file).png(); }, async () => { await new napi.Transformer(img.file).rawPixels(); }];
      const t = await timeTogether([
        () => { out.one = pixmill.encode(img.data, o); },
        async () => { out.four = await pixmill.encodeAsync(img.data, { ...o, threads: 4 }); },
        () => { out.today = seven.__native_encode(img.data, img.width, img.height, o.alpha, 6, 0); },
        async () => { out.sharp = await sharp(img.data, raw).png().toBuffer(); },
        ...napiEncode,
      ], { runs: quick ? 1 : 5, warmup: 1 });
      const napiTime = o.alpha ? t[4] : t[4] - t[5];
      rows.push([name, `${fmt(t[0], 0)} ms`, fmt(t[0] / t[3]), fmt(t[0] / napiTime), fmt(out.one.length / out.today.length, 3),
        fmt(out.one.length / out.sharp.length, 3), fmt(t[1] / t[0]), `${fmt(t[2], 0)} / ${fmt(t[3], 0)} / ${fmt(napiTime, 0)} ms`]);
      chart.push([`default encode ${name.split('-').slice(0, 2).join(' ')}: sharp / pixmill`, t[3] / t[0]]);

      const n = {};
      const t9 = await timeTogether([
        () => { n.one = pixmill.encode(img.data, { ...o, level: 9 }); },
        async () => { n.four = await pixmill.encodeAsync(img.data, { ...o, level: 9, threads: 4 }); },
        () => { n.seven = seven.__native_encode(img.data, img.width, img.height, o.alpha, 9, 0); },
      ], { runs: quick ? 1 : 3, warmup: 1 });
      nine.push([name, fmt(n.one.length / n.seven.length, 4), fmt(n.four.length / n.seven.length, 4), `${fmt(t9[0], 0)} / ${fmt(t9[1], 0)} / ${fmt(t9[2], 0)} ms`, fmt(t9[1] / t9[2])]);
    }
    table('Encode targets: the default', 'pixmill.encode with default options (level 6: the content rule\'s deflater after pixmill\'s SIMD filters) on one thread, against sharp\'s default png() (level 6, no filtering) and @napi-rs/image\'s default png(); "today" is the seven-member module\'s encode (libpng, zlib 6). Targets: time at most 0.5 of sharp\'s and of @napi-rs/image\'s, file at most 1.05 of today\'s and 0.8 of sharp\'s, threads 4 at most 0.35 of one thread.',
      ['image', 'pixmill', 'time / sharp', 'time / @napi-rs/image', 'size / today', 'size / sharp', 'threads 4 / 1', 'today / sharp / @napi-rs/image'], rows);
    table('Encode targets: level 9', 'level 9 (libdeflate 12) against the seven-member module\'s level 9 (libpng, zlib 9). Targets: the file at most 0.99 of zlib 9\'s, and threads 4 no slower than zlib 9 on one thread.',
      ['image', 'size / zlib 9, one thread', 'size / zlib 9, threads 4', 'one thread / threads 4 / zlib 9', 'threads 4 / zlib 9'], nine);
  }

  // The default and level 1 against every peer's default and fastest
  // setting, on one thread, in one interleaved run per image; the landed
  // default's deflater (libdeflate 7) for the file size; the deflater alone
  // (the native bench: the same route over rows filtered beforehand) for the
  // time outside it; threads 4 against one thread.
  async function defaultTargets(images) {
    const pick = (re) => Object.entries(images).find(([n]) => re.test(n));
    const subjects = [pick(/^photo-rgb-/), pick(/^photo-rgba-/), pick(/^screenshot-/), pick(/^icon-/)].filter(Boolean);
    const rows = [];
    const fast = [];
    for (const [name, img] of subjects) {
      const o = optionsOf(img);
      const raw = { raw: { width: img.width, height: img.height, channels: img.channels } };
      // @napi-rs/image takes RGBA pixels only: the RGB photograph goes to it
      // as RGBA with alpha 255 (its file is then RGBA too).
      let rgba = img.data;
      if (!o.alpha) {
        rgba = Buffer.alloc(img.width * img.height * 4, 255);
        for (let i = 0, j = 0; i < img.data.length; i += 3, j += 4) img.data.copy(rgba, j, i, i + 3);
      }
      const pngjsOptions = { colorType: o.alpha ? 6 : 2, inputColorType: o.alpha ? 6 : 2, inputHasAlpha: o.alpha };
      const out = {};
      const small = img.width * img.height < 100000;
      // The deflater alone, one native run a round (its own timing, taken
      // inside; the call's filtering is outside it).
      const alone = { def: [], one: [] };
      const median = (list) => list.slice().sort((a, b) => a - b)[list.length >> 1];
      const t = await timeTogether([
        () => { out.def = pixmill.encode(img.data, o); },
        () => { out.one = pixmill.encode(img.data, { ...o, level: 1 }); },
        () => { out.landed = pixmill.encode(img.data, { ...o, deflater: 'libdeflate', level: 7 }); },
        async () => { out.sharp = await sharp(img.data, raw).png().toBuffer(); },
        () => { out.napi = napi.Transformer.fromRgbaPixels(rgba, img.width, img.height).pngSync(); },
        () => { out.napiFast = napi.Transformer.fromRgbaPixels(rgba, img.width, img.height).pngSync({ compressionType: napi.CompressionType.Fast }); },
        () => { out.pngjs = PNG.sync.write({ width: img.width, height: img.height, data: img.data }, pngjsOptions); },
        async () => { out.async1 = await pixmill.encodeAsync(img.data, o); },
        async () => { out.four = await pixmill.encodeAsync(img.data, { ...o, threads: 4 }); },
        () => { out.alone = core.deflateAlone(img.data, img.width, img.height, img.channels, null, small ? 5 : 1); alone.def.push(out.alone[0]); },
        () => { alone.one.push(core.deflateAlone(img.data, img.width, img.height, img.channels, 1, small ? 5 : 1)[0]); },
      ], { runs: small ? (quick ? 20 : 200) : (quick ? 3 : 9), warmup: small ? 20 : 1 });
      const [, deflater, libraryLevel] = out.alone;
      const ms = median(alone.def), ms1 = median(alone.one);
      const library = deflater === 'isal' ? `ISA-L ${libraryLevel}` : `${deflater} ${libraryLevel}`;
      rows.push([name, library, `${fmt(t[0], small ? 3 : 1)} ms`, fmt(t[0] / t[3]), fmt(t[0] / t[4]), fmt(t[0] / t[6]),
        fmt(out.def.length / out.landed.length, 3), fmt(out.def.length / out.sharp.length, 3), fmt(out.def.length / out.napi.length, 3), fmt(out.def.length / out.pngjs.length, 3),
        fmt(t[0] / t[2]), fmt(1 - ms / t[0]), fmt(t[8] / t[7])]);
      fast.push([name, `${fmt(t[1], small ? 3 : 1)} ms`, String(out.one.length), fmt(t[1] / t[5]), fmt(out.one.length / out.napiFast.length, 3), fmt(1 - ms1 / t[1]),
        `${fmt(t[5], small ? 3 : 1)} ms, ${out.napiFast.length}`]);
      chart.push([`default encode ${name.split('-').slice(0, 2).join(' ')}: sharp / pixmill`, t[3] / t[0]]);
    }
    table('Encode: the default against every peer', 'pixmill.encode with default options (level 6: the deflater the content rule chooses, named in the second column) on one thread, against sharp\'s default png() (one libvips thread), @napi-rs/image\'s default pngSync() and pngjs\'s default, alternated in one run. "landed" is the landed default\'s deflater (libdeflate 7, `deflater: \'libdeflate\', level: 7`); "outside the deflater" is 1 - (the same deflater alone on rows filtered beforehand, in the native bench) / (the whole encode); "threads 4 / 1" is encodeAsync with threads 4 over encodeAsync with one. Targets: time at most 0.35 of sharp\'s on the photographs and 0.5 on the screenshot and icon, at most 0.5 of @napi-rs/image\'s; file at most 1.04 of the landed default\'s and below every peer\'s; outside the deflater at most 0.10; threads 4 at most 0.30 of one.',
      ['image', 'deflater', 'pixmill', 'time / sharp', 'time / @napi-rs/image', 'time / pngjs', 'size / landed', 'size / sharp', 'size / @napi-rs/image', 'size / pngjs', 'time / landed', 'outside the deflater', 'threads 4 / 1'], rows);
    table('Encode: level 1 against @napi-rs/image\'s fastest', 'pixmill.encode with `level: 1` (the rows deflater) against @napi-rs/image\'s `compressionType: Fast`, in the run above. Targets: at most 0.5 of its time, a file no larger.',
      ['image', 'level 1', 'PNG bytes', 'time / Fast', 'size / Fast', 'outside the deflater', '@napi-rs/image Fast'], fast);
  }

  return { levelTable, targets, defaultTargets };
};
