'use strict';
// The fast decoding path against libpng alone: the same outcome and the same
// bytes for every file, valid or damaged; damaged streams go to libpng.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const zlib = require('zlib');
const pixmill = require('..');
const { runChild, childEnv } = require('./helpers/native');
const { SIGNATURE, chunk, ihdr, buildPng, parseChunks, referenceDecode } = require('./helpers/png');
const { adler32 } = require('./helpers/deflate');

const SUITE = path.join(__dirname, 'fixtures', 'pngsuite');
const FORMATS = ['raw', 'rgba8', 'rgb8', 'rgba16', 'bgra-premultiplied'];

function outcome(file, format, decoder, options = {}) {
  try {
    const img = pixmill.decode(file, { ...options, format, decoder });
    const { decoder: by, ...rest } = img;
    return { by, rest };
  } catch (e) {
    return { error: `${e.name}: ${e.message}`, cause: e.cause };
  }
}

// Compares both paths on `file` for every format; returns which path the
// default decode took.
function same(file, name) {
  let by;
  for (const format of FORMATS) {
    const fast = outcome(file, format, 'fast');
    const slow = outcome(file, format, 'libpng');
    assert.strictEqual(slow.by, slow.error ? undefined : 'libpng');
    if (fast.error || slow.error) {
      assert.deepStrictEqual(fast, slow, `${name} ${format}`);
    } else {
      assert.deepStrictEqual(fast.rest, slow.rest, `${name} ${format}`);
    }
    by = fast.by;
  }
  return by;
}

test('every PngSuite file, valid or corrupt, in every format: the same outcome from both paths', () => {
  let fast = 0;
  for (const name of fs.readdirSync(SUITE).filter((f) => f.endsWith('.png'))) {
    if (same(fs.readFileSync(path.join(SUITE, name)), name) === 'fast') fast++;
  }
  assert.ok(fast > 80, `${fast} files took the fast path`);
});

// A small deterministic generator, so that a failure can be replayed.
function random(seed) {
  let x = Math.imul(seed, 2654435761) >>> 0 || 1;
  const next = () => {
    x ^= x << 13; x >>>= 0; x ^= x >>> 17; x ^= x << 5; x >>>= 0;
    return x / 4294967296;
  };
  for (let i = 0; i < 8; i++) next();
  return next;
}

// A random well-formed image: colour type and depth, size, a filter per
// scanline, interlace, IDAT split, palette and tRNS, text before and after.
function randomPng(seed) {
  const rnd = random(seed);
  const pick = (list) => list[Math.floor(rnd() * list.length)];
  const colorType = pick([0, 2, 3, 4, 6]);
  const depths = { 0: [1, 2, 4, 8, 16], 2: [8, 16], 3: [1, 2, 4, 8], 4: [8, 16], 6: [8, 16] }[colorType];
  const bitDepth = pick(depths);
  const width = 1 + Math.floor(rnd() * 37), height = 1 + Math.floor(rnd() * 23);
  const channels = { 0: 1, 2: 3, 3: 1, 4: 2, 6: 4 }[colorType];
  const rb = Math.ceil((width * bitDepth * channels) / 8);
  const entries = colorType === 3 ? 1 + Math.floor(rnd() * Math.min(256, 2 ** bitDepth)) : 0;
  const rows = [];
  const smooth = rnd() < 0.5;
  for (let y = 0; y < height; y++) {
    const r = Buffer.alloc(rb);
    for (let i = 0; i < rb; i++) r[i] = smooth ? (y * 3 + i * 5) & 0xff : Math.floor(rnd() * 256);
    if (colorType === 3) {
      // Indices within the palette, packed at the bit depth.
      r.fill(0);
      for (let x = 0; x < width; x++) {
        const v = Math.floor(rnd() * entries);
        const bit = x * bitDepth;
        r[bit >> 3] |= v << (8 - bitDepth - (bit & 7));
      }
    }
    // Padding bits at the end of a packed row are zero in a well-formed file.
    const used = (width * bitDepth * channels) % 8;
    if (used) r[rb - 1] &= (0xff << (8 - used)) & 0xff;
    rows.push(r);
  }
  const before = [];
  if (colorType === 3) {
    before.push(chunk('PLTE', Buffer.from(Array.from({ length: entries * 3 }, () => Math.floor(rnd() * 256)))));
    if (rnd() < 0.5) before.push(chunk('tRNS', Buffer.from(Array.from({ length: 1 + Math.floor(rnd() * entries) }, () => Math.floor(rnd() * 256)))));
  } else if ((colorType === 0 || colorType === 2) && rnd() < 0.4) {
    // A key colour taken from the image, so that some pixels match it.
    const max = 2 ** bitDepth - 1;
    const sample = () => (bitDepth === 16 ? rows[0].readUInt16BE(0) : bitDepth === 8 ? rows[0][0] : Math.floor(rnd() * (max + 1)));
    const key = Buffer.alloc(colorType === 0 ? 2 : 6);
    if (colorType === 0) key.writeUInt16BE(sample());
    else for (let c = 0; c < 3; c++) key.writeUInt16BE(bitDepth === 16 ? rows[0].readUInt16BE(2 * c) : rows[0][c], 2 * c);
    before.push(chunk('tRNS', key));
  }
  if (rnd() < 0.3) before.push(chunk('tEXt', Buffer.from('Title\0before')));
  const after = rnd() < 0.3 ? [chunk('tEXt', Buffer.from('Note\0after')), chunk('tIME', Buffer.from([7, 233, 1, 2, 3, 4, 5]))] : [];
  const filterKind = Math.floor(rnd() * 6);
  const filters = () => (filterKind < 5 ? filterKind : Math.floor(rnd() * 5));
  return buildPng({
    width, height, bitDepth, colorType, interlace: rnd() < 0.4 ? 1 : 0, rows, before, after, filters,
    idatParts: 1 + Math.floor(rnd() * 4), level: Math.floor(rnd() * 10),
  });
}

test('random well-formed images of every kind: both paths agree, and raw rows match the reference decoder', () => {
  let fast = 0;
  const count = 1500;
  for (let seed = 1; seed <= count; seed++) {
    const { png } = randomPng(seed);
    if (same(png, `seed ${seed}`) === 'fast') fast++;
    assert.ok(pixmill.decode(png).data.equals(referenceDecode(png).data), `seed ${seed}`);
  }
  assert.ok(fast > count * 0.5, `${fast} of ${count} took the fast path`);
});

test('each SIMD level and the scalar routines give the same rows', () => {
  // PIXMILL_SIMD caps the level chosen at first use, so each level runs in a
  // child of its own over the same random images; at 'scalar' the inflate
  // runs its plain build too, at the others its BMI2 one where the CPU has it.
  const source = `
    const pixmill = require(${JSON.stringify(path.join(__dirname, '..'))});
    const crypto = require('crypto');
    const { buildPng } = require(${JSON.stringify(path.join(__dirname, 'helpers', 'png'))});
    const hash = crypto.createHash('sha256');
    let seed = 7;
    const rnd = () => ((seed = (seed * 1103515245 + 12345) >>> 0) / 4294967296);
    for (let k = 0; k < 400; k++) {
      const colorType = [0, 2, 4, 6][k % 4], bitDepth = k % 8 < 4 ? 8 : 16;
      const width = 1 + Math.floor(rnd() * 70), height = 1 + Math.floor(rnd() * 6);
      const bpr = Math.ceil(width * bitDepth * [1, 0, 3, 0, 2, 0, 4][colorType] / 8);
      const rows = Array.from({ length: height }, () => Buffer.from(Array.from({ length: bpr }, () => Math.floor(rnd() * 256))));
      const { png } = buildPng({ width, height, bitDepth, colorType, rows, filters: (i) => (i + k) % 5, interlace: k % 3 === 0 ? 1 : 0 });
      const img = pixmill.decode(png, { format: k % 2 ? 'rgba8' : 'raw' });
      if (img.decoder !== 'fast') throw new Error('not the fast path');
      hash.update(img.data);
    }
    // Bytes from a small set around 0, 128 and 255, so that Paeth's three
    // distances tie often and Average's sums wrap, at 3, 4, 6 and 8 bytes a
    // pixel (the widths with SIMD routines) and a width past a vector; in
    // runs of one filter type of two and three rows (rows in pairs and alone).
    const alphabet = [0, 1, 2, 3, 127, 128, 129, 253, 254, 255];
    for (let k = 0; k < 160; k++) {
      const colorType = [2, 6][k % 2], bitDepth = k % 4 < 2 ? 8 : 16;
      const width = 1 + Math.floor(rnd() * 40), height = 2 + Math.floor(rnd() * 8);
      const bpr = width * (bitDepth / 8) * (colorType === 2 ? 3 : 4);
      const rows = Array.from({ length: height }, () => Buffer.from(Array.from({ length: bpr }, () => alphabet[Math.floor(rnd() * alphabet.length)])));
      const { png } = buildPng({ width, height, bitDepth, colorType, rows, filters: (i) => (i === 0 ? 2 : [3, 3, 4, 4, 4, 3][(i + k) % 6]) });
      const img = pixmill.decode(png);
      if (img.decoder !== 'fast') throw new Error('not the fast path');
      hash.update(img.data);
    }
    // Larger images, for the inflate's fast loop: runs, short periods, rows
    // repeated and noise, at every compression level.
    for (let k = 0; k < 20; k++) {
      const width = 300, height = 40;
      const rows = [];
      for (let y = 0; y < height; y++) {
        const row = Buffer.alloc(width * 4);
        const period = 1 + Math.floor(rnd() * 9);
        for (let i = 0; i < row.length; i++) {
          const kind = (Math.floor(i / 97) + y + k) % 4;
          row[i] = kind === 0 ? Math.floor(rnd() * 256) : kind === 1 && i >= period ? row[i - period] : kind === 2 && y > 0 ? rows[y - 1][i] : (i >> 5) & 3;
        }
        rows.push(row);
      }
      const { png } = buildPng({ width, height, bitDepth: 8, colorType: 6, rows, filters: (i) => (i + k) % 5, level: k % 10 });
      const img = pixmill.decode(png, { format: k % 2 ? 'rgba8' : 'raw' });
      if (img.decoder !== 'fast') throw new Error('not the fast path');
      hash.update(img.data);
    }
    // Streams long enough and of literals enough for the tables with literal
    // pairs: small residuals around a smooth gradient, as in a photograph.
    let state = 1;
    const noise = () => { state ^= state << 13; state ^= state >>> 17; state ^= state << 5; return state >>> 0; };
    for (const k of [1, 2]) {
      const width = 256, height = 256;
      const rows = [];
      for (let y = 0; y < height; y++) {
        const row = Buffer.alloc(width * 4);
        for (let i = 0; i < row.length; i++) row[i] = (((i >> 2) + y) >> 1) + (noise() % (4 << k));
        rows.push(row);
      }
      const { png } = buildPng({ width, height, bitDepth: 8, colorType: 6, rows, filters: (i) => [1, 3, 3, 4, 4, 4][(i + k) % 6], level: k === 1 ? 6 : 1 });
      const img = pixmill.decode(png);
      if (img.decoder !== 'fast') throw new Error('not the fast path');
      hash.update(img.data);
    }
    console.log(hash.digest('hex'));
  `;
  const digests = {};
  for (const level of ['scalar', 'sse2', 'ssse3', 'avx2']) {
    const r = require('child_process').spawnSync(process.execPath, ['-e', source], { encoding: 'utf8', env: childEnv({ PIXMILL_SIMD: level }) });
    assert.strictEqual(r.status, 0, r.stderr);
    digests[level] = r.stdout.trim();
  }
  const libpng = (() => {
    const r = require('child_process').spawnSync(process.execPath, ['-e', source.replace("{ format: k % 2 ? 'rgba8' : 'raw' }", "{ format: k % 2 ? 'rgba8' : 'raw', decoder: 'libpng' }").replace("if (img.decoder !== 'fast') throw new Error('not the fast path');", '')], { encoding: 'utf8', env: childEnv() });
    return r.stdout.trim();
  })();
  for (const level of Object.keys(digests)) assert.strictEqual(digests[level], libpng, level);
});

test('damaged image data goes to libpng: flips, cuts, CRCs, trailing data, windows and filters', () => {
  const { png } = buildPng({ width: 40, height: 30, colorType: 6, filters: (i) => i % 5, idatParts: 3, after: [chunk('tEXt', Buffer.from('k\0v'))] });
  const chunks = parseChunks(png);
  const idats = chunks.filter((c) => c.type === 'IDAT');
  const cases = [];
  // A bit flipped in each IDAT's data, CRC fixed so that only zlib sees it.
  for (const [k, c] of idats.entries()) {
    for (const at of [0, 1, 2, Math.floor(c.data.length / 2), c.data.length - 1]) {
      const data = Buffer.from(c.data);
      data[at] ^= 0x10;
      cases.push([`flip in IDAT ${k} at ${at}`, Buffer.concat([png.subarray(0, c.offset), chunk('IDAT', data), png.subarray(c.offset + 12 + c.data.length)])]);
    }
    cases.push([`CRC of IDAT ${k}`, Buffer.concat([png.subarray(0, c.offset), chunk('IDAT', c.data, { badCrc: true }), png.subarray(c.offset + 12 + c.data.length)])]);
  }
  // Cut at every chunk boundary and inside each chunk.
  for (const c of chunks) {
    for (const cut of [c.offset, c.offset + 4, c.offset + 8 + (c.data.length >> 1), c.offset + 8 + c.data.length]) cases.push([`cut at ${cut}`, png.subarray(0, cut)]);
  }
  const head = png.subarray(0, idats[0].offset);
  const tail = png.subarray(idats[idats.length - 1].offset + 12 + idats[idats.length - 1].data.length);
  const stream = Buffer.concat(idats.map((c) => c.data));
  const rebuilt = (z) => Buffer.concat([head, chunk('IDAT', z), tail]);
  const raw = zlib.inflateSync(stream);
  cases.push(
    ['trailing bytes after the zlib stream', rebuilt(Buffer.concat([stream, Buffer.from([1, 2, 3])]))],
    ['too much image data', rebuilt(zlib.deflateSync(Buffer.concat([raw, Buffer.alloc(50)])))],
    ['too little image data', rebuilt(zlib.deflateSync(raw.subarray(0, raw.length - 7)))],
    ['a bad Adler-32', rebuilt(Buffer.concat([stream.subarray(0, -1), Buffer.from([stream[stream.length - 1] ^ 1])]))],
    ['a declared window of 256 bytes', rebuilt(zlib.deflateSync(raw, { windowBits: 9 }))],
    ['a bad filter type', rebuilt(zlib.deflateSync(Buffer.concat([Buffer.from([5]), raw.subarray(1)])))],
    ['an empty IDAT between the parts', Buffer.concat([head, chunk('IDAT', stream.subarray(0, 10)), chunk('IDAT'), chunk('IDAT', stream.subarray(10)), tail])],
    ['a chunk between two IDATs', Buffer.concat([head, chunk('IDAT', stream.subarray(0, 10)), chunk('tEXt', Buffer.from('a\0b')), chunk('IDAT', stream.subarray(10)), tail])],
    ['IDAT after IEND', Buffer.concat([png, chunk('IDAT', stream)])],
    ['palette index past the palette', buildPng({ width: 3, height: 1, colorType: 3, rows: [Buffer.from([0, 1, 2])], before: [chunk('PLTE', Buffer.from([1, 2, 3, 4, 5, 6]))] }).png],
  );
  const taken = {};
  for (const [name, file] of cases) taken[name] = same(file, name);
  for (const name of ['a bad Adler-32', 'trailing bytes after the zlib stream', 'too much image data', 'palette index past the palette', 'CRC of IDAT 0']) {
    assert.notStrictEqual(taken[name], 'fast', name);
  }
  // Well-formed variants the fast path takes.
  assert.strictEqual(taken['an empty IDAT between the parts'], 'fast');
  assert.strictEqual(same(png, 'the original'), 'fast');
  assert.strictEqual(same(rebuilt(zlib.deflateSync(raw, { windowBits: 15 })), 'a whole window'), 'fast');
  const small = buildPng({ width: 4, height: 4, colorType: 0 }).png;
  assert.strictEqual(same(Buffer.concat([small.subarray(0, 33), ...parseChunks(small).filter((c) => c.type === 'IDAT').map((c) => chunk('IDAT', zlib.deflateSync(zlib.inflateSync(c.data), { windowBits: 9 }))), chunk('IEND')]), 'a small image in a small window'), 'fast');
});

test('the hostile metadata files give the same outcome from both paths', () => {
  const r = runChild(`
    const pixmill = require(${JSON.stringify(path.join(__dirname, '..'))});
    const { SIGNATURE, chunk, ihdr, buildPng } = require(${JSON.stringify(path.join(__dirname, 'helpers', 'png'))});
    const zlib = require('zlib');
    const nul = Buffer.from([0]);
    const png = (before, after = []) => buildPng({ width: 8, height: 8, before, after }).png;
    const files = [
      png([chunk('zTXt', Buffer.concat([Buffer.from('C'), nul, nul, zlib.deflateSync(Buffer.alloc(16 << 20))]))]),
      png([], Array.from({ length: 1500 }, (_, i) => chunk('tEXt', Buffer.from('k' + i + '\\0v')))),
      png(Array.from({ length: 600 }, (_, i) => chunk('tEXt', Buffer.from('k' + i + '\\0v'))), Array.from({ length: 600 }, (_, i) => chunk('tEXt', Buffer.from('a' + i + '\\0v')))),
      png([chunk('tIME', Buffer.from([7, 233, 1, 2, 3, 4, 5]))], [chunk('tIME', Buffer.from([7, 234, 1, 2, 3, 4, 5]))]),
      png([chunk('eXIf', Buffer.from('MM\\0*....'))], [chunk('eXIf', Buffer.from('II*\\0....'))]),
      Buffer.concat([png([]).subarray(0, -12), Buffer.from([0x7f, 0xff, 0xff, 0xff]), Buffer.from('tEXtabcd')]),
      png([], [chunk('tEXt', Buffer.from('k\\0v'), { badCrc: true }), chunk('PLTE', Buffer.from([1, 2, 3]))]),
    ];
    const strip = (img) => { const { decoder, ...rest } = img; return rest; };
    const results = files.map((f) => {
      const a = strip(pixmill.decode(f)), b = strip(pixmill.decode(f, { decoder: 'libpng' }));
      return require('util').isDeepStrictEqual(a, b) ? 'same' : JSON.stringify([a.text.length, b.text.length, a.warnings, b.warnings, a.time, b.time]);
    });
    console.log(JSON.stringify(results));
  `);
  assert.strictEqual(r.status, 0, r.stderr);
  for (const result of JSON.parse(r.stdout)) assert.strictEqual(result, 'same');
});

test('files on which the two paths once differed, found by the differential fuzzer', () => {
  const dir = path.join(__dirname, 'fixtures', 'diverged');
  for (const name of fs.readdirSync(dir)) same(fs.readFileSync(path.join(dir, name)), name);
});

// Both paths compared on one format, with what the fast path took.
function both(file, options) {
  const fast = outcome(file, 'raw', 'fast', options);
  const slow = outcome(file, 'raw', 'libpng', options);
  return { fast, slow };
}

// A zlib stream of `raw` padded at its start with `pad` bytes of empty stored
// blocks, so that a small image's image data can be made as long as a case needs.
function paddedStream(raw, pad) {
  const blocks = Buffer.alloc(pad - (pad % 5));
  for (let i = 0; i < blocks.length; i += 5) blocks[i + 3] = blocks[i + 4] = 0xff;
  const check = Buffer.alloc(4);
  check.writeUInt32BE(adler32(raw));
  return Buffer.concat([Buffer.from([0x78, 0x01]), blocks, zlib.deflateRawSync(raw), check]);
}

// An 8 x 8 RGB image whose image data is split in two IDAT chunks, the
// second `second` bytes long.
function splitIdat(second, after = []) {
  const raw = Buffer.alloc(8 * 25, 9);
  for (let y = 0; y < 8; y++) raw[y * 25] = 0;
  const stream = paddedStream(raw, second + 100);
  const first = stream.length - second;
  return Buffer.concat([SIGNATURE, ihdr(8, 8, 8, 2), chunk('IDAT', stream.subarray(0, first)),
    chunk('IDAT', stream.subarray(first)), ...after, chunk('IEND')]);
}

test('the chunks after the image data: the fast path keeps, warns and refuses as one libpng pass', () => {
  const tEXt = (k, v, o) => chunk('tEXt', Buffer.from(`${k}\0${v}`, 'latin1'), o);
  const zTXt = (k, data) => chunk('zTXt', Buffer.concat([Buffer.from(`${k}\0\0`, 'latin1'), zlib.deflateSync(data, { level: 9 })]));
  const MiB = 1 << 20;
  const png = (before, after) => buildPng({ width: 8, height: 8, before, after }).png;
  // 8 x 8 RGB: libpng allows an IDAT of 8 x 25 bytes plus deflate's overhead, 251.
  const cases = [
    ['998 tEXt with bad CRCs, then a good one after IDAT', png(Array.from({ length: 998 }, (_, i) => tEXt(`k${i}`, 'v', { badCrc: true })), [tEXt('after', 'v')]), {}],
    ['999 valid tEXt, then one after IDAT', png(Array.from({ length: 999 }, (_, i) => tEXt(`k${i}`, 'v')), [tEXt('after', 'v')]), {}],
    ['14 one-MiB tEXt after IDAT, maxMetadataBytes 1 MiB', png([], Array.from({ length: 14 }, (_, i) => tEXt(`k${i}`, 'x'.repeat(MiB - 10)))), { maxMetadataBytes: MiB }],
    ['73 small zTXt after IDAT, maxMetadataBytes 64 KiB', png([], Array.from({ length: 73 }, (_, i) => zTXt(`k${i}`, Buffer.alloc(60000, 97)))), { maxMetadataBytes: 64 << 10 }],
    ['40 KB: 40 zTXt of 1 MiB after IDAT, defaults', png([], Array.from({ length: 40 }, (_, i) => zTXt(`k${i}`, Buffer.alloc(MiB, 97)))), {}],
    ['a 2 KB second IDAT, maxMetadataBytes 1000', splitIdat(2000, [tEXt('after', 'v')]), { maxMetadataBytes: 1000 }],
    ['a second IDAT of 251 bytes, maxMetadataBytes 200', splitIdat(251), { maxMetadataBytes: 200 }],
    ['a second IDAT of 252 bytes, maxMetadataBytes 200', splitIdat(252), { maxMetadataBytes: 200 }],
    ['a 10 MB second IDAT, defaults', splitIdat(10e6), {}],
  ];
  const by = {};
  for (const [name, file, options] of cases) {
    const { fast, slow } = both(file, options);
    assert.strictEqual(slow.by, 'libpng', name);
    assert.deepStrictEqual(fast.rest, slow.rest, name);
    by[name] = fast.by;
  }
  // The cases that only a budget near its end could tell apart are libpng's
  // alone; the others keep the fast path.
  for (const name of ['998 tEXt with bad CRCs, then a good one after IDAT', '999 valid tEXt, then one after IDAT', 'a 2 KB second IDAT, maxMetadataBytes 1000', 'a 10 MB second IDAT, defaults']) {
    assert.strictEqual(by[name], 'fast', name);
  }
  const warnings = (name) => both(cases.find((c) => c[0] === name)[1], cases.find((c) => c[0] === name)[2]).fast.rest.warnings;
  assert.deepStrictEqual(warnings('a second IDAT of 251 bytes, maxMetadataBytes 200'), []);
  assert.deepStrictEqual(warnings('a second IDAT of 252 bytes, maxMetadataBytes 200'), ['IDAT: chunk data is too large']);
});

test('readInfo reads the metadata after the image data as decode does, stepping over the IDAT chunks', () => {
  const after = [chunk('tEXt', Buffer.from('Comment\0after the image data')), chunk('tIME', Buffer.from([7, 234, 1, 2, 3, 4, 5])),
    chunk('zTXt', Buffer.concat([Buffer.from('Note\0\0'), zlib.deflateSync(Buffer.from('compressed'))]))];
  const files = [
    buildPng({ width: 40, height: 30, idatParts: 4, before: [chunk('tEXt', Buffer.from('Title\0before'))], after }).png,
    buildPng({ width: 9, height: 5, bitDepth: 2, colorType: 0, interlace: 1, after }).png,
    splitIdat(2000, after),
    fs.readFileSync(path.join(SUITE, 'ctzn0g04.png')),
  ];
  for (const [i, file] of files.entries()) {
    const { format, data, complete, decoder, ...decoded } = pixmill.decode(file, { decoder: 'libpng' });
    assert.deepStrictEqual(pixmill.readInfo(file), decoded, `file ${i}`);
  }
  const info = pixmill.readInfo(files[0]);
  assert.deepStrictEqual(info.text.map((t) => t.keyword), ['Title', 'Comment', 'Note']);
  assert.deepStrictEqual(info.time, { year: 2026, month: 1, day: 2, hour: 3, minute: 4, second: 5 });
  // The image data is neither inflated nor checked: a damaged stream does not change it.
  const damaged = Buffer.from(files[0]);
  const idat = parseChunks(damaged).find((c) => c.type === 'IDAT');
  damaged[idat.offset + 8 + 3] ^= 0xff;
  assert.deepStrictEqual(pixmill.readInfo(damaged), info);
});

test('maxMetadataBytes holds for tEXt, iTXt and eXIf: a longer one is skipped with a warning, on both paths and in readInfo', () => {
  const big = 1.5e6;
  const chunks = {
    tEXt: () => chunk('tEXt', Buffer.concat([Buffer.from('Big\0'), Buffer.alloc(big - 4, 120)])),
    iTXt: () => chunk('iTXt', Buffer.concat([Buffer.from('Big\0\0\0\0\0'), Buffer.alloc(big - 8, 120)])),
    eXIf: () => chunk('eXIf', Buffer.concat([Buffer.from('MM\0*'), Buffer.alloc(big - 4)])),
  };
  const small = chunk('tEXt', Buffer.from('Small\0kept'));
  for (const [type, make] of Object.entries(chunks)) {
    for (const where of ['before', 'after']) {
      const file = buildPng({ width: 8, height: 8, [where]: [make(), small] }).png;
      const expected = [`${type}: chunk of ${big} bytes is longer than maxMetadataBytes (1000); skipped`];
      const results = [
        pixmill.decode(file, { maxMetadataBytes: 1000 }),
        pixmill.decode(file, { maxMetadataBytes: 1000, decoder: 'libpng' }),
        pixmill.readInfo(file, { maxMetadataBytes: 1000 }),
      ];
      for (const [i, r] of results.entries()) {
        const name = `${type} ${where} the image data, result ${i}`;
        assert.deepStrictEqual(r.warnings, expected, name);
        assert.deepStrictEqual(r.text.map((t) => t.keyword), ['Small'], name);
        assert.strictEqual(r.exif, undefined, name);
      }
      assert.strictEqual(results[0].decoder, 'fast');
      // Within the limit, the chunk is kept.
      const kept = pixmill.decode(file, { maxMetadataBytes: 2e6 });
      assert.strictEqual(type === 'eXIf' ? kept.exif.length : kept.text.length, type === 'eXIf' ? big : 2, `${type} ${where} kept`);
    }
  }
});

test('deflate streams zlib refuses are refused on both paths with libpng\'s message; those it takes, taken fast', () => {
  const D = require('./helpers/deflate');
  // Gray 8-bit images of zeros: every row is filter 0 and zero pixels, so a
  // run of matches at distance 1 makes any length of image data.
  const image = (width, height, stream) => Buffer.concat([SIGNATURE, ihdr(width, height, 8, 0), chunk('IDAT', stream), chunk('IEND')]);
  const fill = (from, to) => {
    const tokens = [];
    for (let n = from; n < to;) {
      const length = Math.min(258, to - n);
      tokens.push(length >= 3 ? { length, distance: 1 } : { literal: 0 });
      n += length >= 3 ? length : 1;
    }
    return tokens;
  };
  // 300 x 1: 301 bytes. 256 x 130: 33410 bytes, room for a distance past 32768.
  const small = (write) => image(300, 1, D.zlibStream(write, Buffer.alloc(301)));
  const large = (write) => image(256, 130, D.zlibStream(write, Buffer.alloc(257 * 130)));
  const fixed = (tokens) => (w) => D.fixedBlock(w, tokens);
  const dynamic = (litlen, dist, tokens, header) => (w) => D.dynamicBlock(w, litlen, dist, tokens, header);
  const lit286 = D.everySymbol(286), dist30 = D.everySymbol(30);
  // A repeat of zeros that runs 5 past the 286 + 30 code lengths.
  const overrun = (() => {
    const dist = [1, 1, ...new Array(28).fill(0)];
    const tokens = D.lengthTokens(lit286.concat(dist));
    tokens[tokens.length - 1][1] += 5;
    return dynamic(lit286, dist, [{ literal: 0 }, ...fill(1, 301)], { lengthTokens: tokens });
  })();
  // Each reserved symbol is read as libdeflate reads it (length 258; distance
  // base 32769 or 49153 with 13 extra bits), so that the Adler-32 matches there.
  const farMatch = (dist) => [{ literal: 0 }, ...fill(1, 33000), { litlen: 257 }, { dist, extra: [0, 13] }, ...fill(33003, 257 * 130)];
  const refused = [
    ['a code-length repeat past HLIT + HDIST', small(overrun), 'invalid bit length repeat'],
    ['literal/length symbol 286 in a fixed block', small(fixed([{ literal: 0 }, { litlen: 286 }, { dist: 0 }, ...fill(259, 301)])), 'invalid literal/length code'],
    ['literal/length symbol 287 in a fixed block', small(fixed([{ literal: 0 }, { litlen: 287 }, { dist: 0 }, ...fill(259, 301)])), 'invalid literal/length code'],
    ['literal/length symbol 286 in a dynamic block', small(dynamic(D.everySymbol(288), dist30, [{ literal: 0 }, { litlen: 286 }, { dist: 0 }, ...fill(259, 301)])), 'too many length or distance symbols'],
    ['distance symbol 30 in a fixed block', large(fixed(farMatch(30))), 'invalid distance code'],
    ['distance symbol 31 in a fixed block', large(fixed(farMatch(31))), 'invalid distance code'],
    ['distance symbol 30 in a dynamic block', large(dynamic(lit286, D.everySymbol(32), farMatch(30))), 'too many length or distance symbols'],
    ['HLIT 287, symbols unused', small(dynamic(D.everySymbol(287), dist30, [{ literal: 0 }, ...fill(1, 301)])), 'too many length or distance symbols'],
    ['HLIT 288, symbols unused', small(dynamic(D.everySymbol(288), dist30, [{ literal: 0 }, ...fill(1, 301)])), 'too many length or distance symbols'],
    ['HDIST 31, symbols unused', small(dynamic(lit286, D.everySymbol(31), [{ literal: 0 }, ...fill(1, 301)])), 'too many length or distance symbols'],
    ['HDIST 32, symbols unused', small(dynamic(lit286, D.everySymbol(32), [{ literal: 0 }, ...fill(1, 301)])), 'too many length or distance symbols'],
    // A single one-bit distance code: its codeword 1 is no code.
    ['the unused codeword of a one-bit distance code', small(dynamic(lit286, [1], [{ literal: 0 }, { litlen: 257 }, { bits: [1, 1] }, ...fill(4, 301)])), 'invalid distance code'],
    // No distance code at all, and a match.
    ['a match with an empty distance code', small(dynamic(lit286, [0], [{ literal: 0 }, { litlen: 257 }, { bits: [0, 1] }, ...Array.from({ length: 297 }, () => ({ literal: 0 }))])), 'invalid distance code'],
    // The same codewords far from both ends of a large image, where the
    // inflate's fast loop reads them rather than its careful one.
    ['literal/length symbol 286 mid-stream', large(fixed([{ literal: 0 }, ...fill(1, 20000), { litlen: 286 }, { dist: 0 }, ...fill(20258, 257 * 130)])), 'invalid literal/length code'],
    ['literal/length symbol 287 mid-stream', large(fixed([{ literal: 0 }, ...fill(1, 20000), { litlen: 287 }, { dist: 0 }, ...fill(20258, 257 * 130)])), 'invalid literal/length code'],
    ['the unused codeword of a one-bit distance code mid-stream', large(dynamic(lit286, [1], [{ literal: 0 }, ...fill(1, 20000), { litlen: 257 }, { bits: [1, 1] }, ...fill(20003, 257 * 130)])), 'invalid distance code'],
    ['a match with an empty distance code mid-stream', large(dynamic(lit286, [0], [...Array.from({ length: 20000 }, () => ({ literal: 0 })), { litlen: 257 }, { bits: [0, 1] }, ...Array.from({ length: 257 * 130 - 20003 }, () => ({ literal: 0 }))])), 'invalid distance code'],
    ['a distance past the start of the output mid-stream', large(fixed([{ literal: 0 }, ...fill(1, 20000), { length: 3, distance: 20001 }, ...fill(20003, 257 * 130)])), 'invalid distance too far back'],
  ];
  for (const [name, file, message] of refused) {
    assert.throws(() => zlib.inflateSync(parseChunks(file).find((c) => c.type === 'IDAT').data), { message }, `zlib: ${name}`);
    const { fast, slow } = both(file);
    assert.deepStrictEqual(fast, slow, name);
    assert.match(String(slow.cause), new RegExp(message), name);
  }
  const taken = [
    ['a fixed block', small(fixed([{ literal: 0 }, ...fill(1, 301)]))],
    ['a dynamic block of 286 and 30 codes', small(dynamic(lit286, dist30, [{ literal: 0 }, ...fill(1, 301)]))],
    ['a one-bit distance code used by its codeword 0', small(dynamic(lit286, [1], [{ literal: 0 }, { litlen: 257 }, { bits: [0, 1] }, ...fill(4, 301)]))],
    ['an empty distance code and no match', small(dynamic(lit286, [0], Array.from({ length: 301 }, () => ({ literal: 0 }))))],
    ['a distance of 32768 in a fixed block', large(fixed([{ literal: 0 }, ...fill(1, 33000), { length: 3, distance: 32768 }, ...fill(33003, 257 * 130)]))],
  ];
  for (const [name, file] of taken) {
    zlib.inflateSync(parseChunks(file).find((c) => c.type === 'IDAT').data);
    const { fast, slow } = both(file);
    assert.deepStrictEqual(fast.rest, slow.rest, name);
    assert.strictEqual(fast.by, 'fast', name);
  }
});
