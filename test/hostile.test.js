'use strict';
// Hostile and damaged files: each is refused with its TypeError, or decoded
// where libpng accepts it, and none takes much memory or crashes the process.
const test = require('node:test');
const assert = require('node:assert');
const path = require('path');
const zlib = require('zlib');
const { runChild, callsInChild } = require('./helpers/native');
const { SIGNATURE, chunk, ihdr, buildPng, parseChunks } = require('./helpers/png');

const DAMAGED = 'TypeError: Error decoding PNG buffer.';
const TOO_LARGE = 'TypeError: PNG image is too large to decode.';
const READ_PAST_END = 'libpng error: Read past the end of the PNG buffer';
const BAD_HEADER = 'libpng error: Invalid IHDR data';

// Decodes each buffer with the seven-member module in one child process,
// whose standard error (where that module's libpng handlers print) is
// captured: one { ok, data } or { ok: false, message } a buffer, with
// `stderr`, the lines libpng printed for it.
function outcomes(buffers) {
  return callsInChild((m, buf) => {
    try {
      return { ok: true, data: new m.__native_PngImage(buf).data };
    } catch (err) {
      return { ok: false, message: `${err.constructor.name}: ${err.message}` };
    }
  }, buffers).map(({ value, stderr }) => ({ ...value, stderr }));
}

const sanitized = /asan/.test(process.env.LD_PRELOAD || '');
const u32 = (...v) => { const b = Buffer.alloc(4 * v.length); v.forEach((x, i) => b.writeUInt32BE(x >>> 0, 4 * i)); return b; };

test('a valid file cut at every chunk boundary and inside every chunk', () => {
  const { png, rows } = buildPng({
    width: 20, height: 12, colorType: 2, idatParts: 4,
    before: [chunk('gAMA', u32(45455)), chunk('pHYs', Buffer.concat([u32(1, 1), Buffer.from([1])])), chunk('tEXt', Buffer.from('Title\0x'))],
    after: [chunk('tIME', Buffer.from([7, 208, 1, 1, 0, 0, 0]))],
  });
  const expected = Buffer.concat(rows);
  const chunks = parseChunks(png);
  const idats = chunks.filter((c) => c.type === 'IDAT');
  const lastIdat = idats[idats.length - 1];
  const lastIdatEnd = lastIdat.offset + 12 + lastIdat.data.length;
  const cuts = new Set([0, 1, 7, 8]);
  for (const c of chunks) {
    const end = c.offset + 12 + c.data.length;
    for (const at of [c.offset, c.offset + 4, c.offset + 8, c.offset + 8 + (c.data.length >> 1), end - 4, end - 1, end]) cuts.add(at);
  }
  const ats = [...cuts].filter((at) => at <= png.length).sort((a, b) => a - b);
  outcomes(ats.map((at) => Buffer.from(png.subarray(0, at)))).forEach((result, i) => {
    const at = ats[i];
    if (at < 8) assert.strictEqual(result.message, 'TypeError: Invalid PNG buffer.', `cut at ${at}`);
    else if (at < lastIdat.offset) assert.strictEqual(result.message, DAMAGED, `cut at ${at}`);
    else if (at >= lastIdatEnd) assert.ok(result.ok && result.data.equals(expected), `cut at ${at}`);
    else if (result.ok) assert.ok(result.data.equals(expected), `cut at ${at}`);
    // libpng names the cut when it refuses the file, and says nothing otherwise.
    assert.deepStrictEqual(result.stderr, result.message === DAMAGED ? [READ_PAST_END] : [], `cut at ${at}`);
  });
  assert.ok(ats.length > 40);
});

test('bad CRCs: critical chunks fail, ancillary chunks are skipped with a warning', () => {
  const plte = chunk('PLTE', Buffer.from([0, 0, 0, 255, 255, 255]));
  const base = { width: 4, height: 2, colorType: 3, rows: [Buffer.from([0, 1, 0, 1]), Buffer.from([1, 0, 1, 0])] };
  const withBadCrc = (type) => {
    const { png } = buildPng({ ...base, before: [plte, chunk('gAMA', u32(45455)), chunk('tEXt', Buffer.from('a\0b')), chunk('bKGD', Buffer.from([1]))] });
    const target = parseChunks(png).find((c) => c.type === type);
    const out = Buffer.from(png);
    out[target.offset + 8 + target.data.length] ^= 0xff;
    return out;
  };
  // (gAMA after PLTE is out of place, and libpng says so.)
  const critical = [
    ['IHDR', ['libpng error: IHDR: CRC error']],
    ['PLTE', ['libpng error: PLTE: CRC error']],
    ['IDAT', ['libpng warning: gAMA: out of place', 'libpng error: IDAT: CRC error']],
  ];
  outcomes(critical.map(([type]) => withBadCrc(type))).forEach((result, i) => {
    const [type, stderr] = critical[i];
    assert.strictEqual(result.message, DAMAGED, type);
    assert.deepStrictEqual(result.stderr, stderr, type);
  });
  const ancillary = [
    ['gAMA', 'gamma', ['libpng warning: gAMA: CRC error', 'libpng warning: gAMA: out of place']],
    ['bKGD', 'backgroundColor', ['libpng warning: gAMA: out of place', 'libpng warning: bKGD: CRC error']],
    ['tEXt', null, ['libpng warning: gAMA: out of place', 'libpng warning: tEXt: CRC error']],
  ];
  const images = callsInChild((m, file) => {
    const img = new m.__native_PngImage(file);
    return { data: img.data, gamma: img.gamma, backgroundColor: img.backgroundColor };
  }, ancillary.map(([type]) => withBadCrc(type)));
  images.forEach(({ value: img, error, stderr }, i) => {
    const [type, property, expected] = ancillary[i];
    assert.ok(img, `${type}: ${error}`);
    assert.deepStrictEqual([...img.data], [0, 1, 0, 1, 1, 0, 1, 0], type);
    if (property) assert.strictEqual(img[property], undefined, type);
    assert.deepStrictEqual(stderr, expected, type);
  });
});

test('headers with zero, oversized or inconsistent fields', () => {
  const file = (w, h, depth = 8, type = 2, extra = {}) => {
    const head = ihdr(w, h, depth, type);
    if (extra.compression) { head[8 + 10] = extra.compression; }
    return Buffer.concat([SIGNATURE, extra.rawHeader || head, chunk('IDAT', zlib.deflateSync(Buffer.alloc(64))), chunk('IEND')]);
  };
  const badHeader = (mutate) => { const h = ihdr(1, 1, 8, 2); mutate(h); return chunk('IHDR', h.subarray(8, 21)); };
  // name, file, outcome, and what libpng prints on standard error
  const cases = [
    ['width 0', file(0, 1), DAMAGED, ['libpng warning: Image width is zero in IHDR', BAD_HEADER]],
    ['height 0', file(1, 0), DAMAGED, ['libpng warning: Image height is zero in IHDR', BAD_HEADER]],
    ['width 2^31', file(0x80000000, 1), DAMAGED, ['libpng error: PNG unsigned integer out of range']],
    ['width above the default limit', file(1000001, 1), DAMAGED, ['libpng warning: Image width exceeds user limit in IHDR', BAD_HEADER]],
    ['1,000,000 x 1,000,000 rgba 16', file(1000000, 1000000, 16, 6), TOO_LARGE, []],
    ['bit depth 3', file(1, 1, 3, 0), DAMAGED, ['libpng warning: Invalid bit depth in IHDR', BAD_HEADER]],
    ['palette at 16 bits', file(1, 1, 16, 3), DAMAGED, ['libpng warning: Invalid color type/bit depth combination in IHDR', BAD_HEADER]],
    ['colour type 5', file(1, 1, 8, 5), DAMAGED, ['libpng warning: Invalid color type in IHDR', BAD_HEADER]],
    ['compression method 1', Buffer.concat([SIGNATURE, badHeader((h) => { h[18] = 1; }), chunk('IDAT', zlib.deflateSync(Buffer.alloc(4))), chunk('IEND')]), DAMAGED,
      ['libpng warning: Unknown compression method in IHDR', BAD_HEADER]],
    ['interlace method 2', Buffer.concat([SIGNATURE, badHeader((h) => { h[20] = 2; }), chunk('IDAT', zlib.deflateSync(Buffer.alloc(4))), chunk('IEND')]), DAMAGED,
      ['libpng warning: Unknown interlace method in IHDR', BAD_HEADER]],
    ['IHDR of 12 bytes', Buffer.concat([SIGNATURE, chunk('IHDR', u32(1, 1, 0x08020000).subarray(0, 12)), chunk('IEND')]), DAMAGED, ['libpng error: IHDR: invalid']],
    ['no IHDR', Buffer.concat([SIGNATURE, chunk('IDAT', zlib.deflateSync(Buffer.alloc(4))), chunk('IEND')]), DAMAGED, ['libpng error: IDAT: Missing IHDR before IDAT']],
    ['palette image without PLTE', file(1, 1, 8, 3), DAMAGED, ['libpng error: IDAT: Missing PLTE before IDAT']],
    ['unknown critical chunk', Buffer.concat([SIGNATURE, ihdr(1, 1, 8, 0), chunk('ZZZZ', Buffer.alloc(3)), chunk('IDAT', zlib.deflateSync(Buffer.alloc(2))), chunk('IEND')]), DAMAGED,
      ['libpng error: ZZZZ: unhandled critical chunk']],
    ['chunk length above 2^31', Buffer.concat([SIGNATURE, ihdr(1, 1, 8, 0), u32(0x80000000), Buffer.from('IDAT')]), DAMAGED, ['libpng error: PNG unsigned integer out of range']],
    ['corrupt deflate stream', Buffer.concat([SIGNATURE, ihdr(4, 4, 8, 0), chunk('IDAT', Buffer.from([0x78, 0x9c, 0xff, 0xff, 0xff, 0xff])), chunk('IEND')]), DAMAGED,
      ['libpng error: IDAT: invalid block type']],
    ['too little image data', Buffer.concat([SIGNATURE, ihdr(4, 4, 8, 0), chunk('IDAT', zlib.deflateSync(Buffer.alloc(6))), chunk('IEND')]), DAMAGED, ['libpng error: Not enough image data']],
    // Unknown ancillary chunks are skipped.
    ['unknown ancillary chunk', Buffer.concat([SIGNATURE, ihdr(1, 1, 8, 0), chunk('zzZZ', Buffer.alloc(3)), chunk('IDAT', zlib.deflateSync(Buffer.from([0, 77]))), chunk('IEND')]), null, []],
  ];
  outcomes(cases.map((c) => c[1])).forEach((result, i) => {
    const [name, , message, stderr] = cases[i];
    if (message) assert.strictEqual(result.message, message, name);
    else assert.deepStrictEqual(result.ok && [...result.data], [77], name);
    assert.deepStrictEqual(result.stderr, stderr, name);
  });
});

test('decompression bombs and huge declared sizes stay small and quick', () => {
  const helpers = JSON.stringify(path.join(__dirname, 'helpers', 'png'));
  const r = runChild(`
    const zlib = require('zlib');
    const { SIGNATURE, chunk, ihdr } = require(${helpers});
    const cases = {};
    const run = (name, file) => {
      const t = process.hrtime.bigint();
      let result;
      try { const img = new m.__native_PngImage(file); result = 'decoded ' + img.data.length; } catch (e) { result = e.message; }
      cases[name] = { result, bytes: file.length, ms: Number(process.hrtime.bigint() - t) / 1e6 };
    };
    // Declared far beyond a Buffer: refused before any allocation.
    run('20000 x 20000 rgba', Buffer.concat([SIGNATURE, ihdr(20000, 20000, 8, 6), chunk('IDAT', zlib.deflateSync(Buffer.alloc(100))), chunk('IEND')]));
    // Within the limit but with a few rows of data: fails when the data runs out.
    run('16000 x 16000 gray, 3 rows', Buffer.concat([SIGNATURE, ihdr(16000, 16000, 8, 0), chunk('IDAT', zlib.deflateSync(Buffer.alloc(3 * 16001))), chunk('IEND')]));
    // A complete stream of zeros: 64 MB from 64 KB, a real image libpng accepts.
    const zeros = zlib.deflateSync(Buffer.alloc(8000 * 8001), { level: 9 });
    run('8000 x 8000 gray of zeros', Buffer.concat([SIGNATURE, ihdr(8000, 8000, 8, 0), chunk('IDAT', zeros), chunk('IEND')]));
    cases.maxRSSKiB = peakRssKiB();
    console.log(JSON.stringify(cases));
  `, { quiet: true });
  assert.strictEqual(r.status, 0, r.stderr);
  const out = JSON.parse(r.stdout);
  assert.strictEqual(out['20000 x 20000 rgba'].result, 'PNG image is too large to decode.');
  assert.ok(out['20000 x 20000 rgba'].bytes < 100);
  assert.strictEqual(out['16000 x 16000 gray, 3 rows'].result, 'Error decoding PNG buffer.');
  assert.strictEqual(out['8000 x 8000 gray of zeros'].result, 'decoded 64000000');
  assert.ok(out['8000 x 8000 gray of zeros'].bytes < 100000);
  // The 64 MB image is the only large block; the 256 MB one was never touched.
  assert.ok(out.maxRSSKiB < 320 * 1024, `peak resident memory ${out.maxRSSKiB} KiB`);
});

// Metadata is outside input: each hostile file is refused or capped quickly
// by the full decoder, with little memory, each in a child process of its own.
test('hostile metadata: bombs, floods, huge declared lengths and malformed text', (t) => {
  const helpers = JSON.stringify(path.join(__dirname, 'helpers', 'png'));
  const setup = `
    const zlib = require('zlib');
    const pixmill = require(${JSON.stringify(path.join(__dirname, '..'))});
    const { SIGNATURE, chunk, ihdr, buildPng } = require(${helpers});
    const latin1 = (s) => Buffer.from(s, 'latin1');
    const nul = Buffer.from([0]);
    const u32 = (v) => { const b = Buffer.alloc(4); b.writeUInt32BE(v >>> 0); return b; };
    const bomb = zlib.deflateSync(Buffer.alloc(64 << 20), { level: 9 });
    const png = (before, after = []) => buildPng({ width: 8, height: 8, before, after }).png;
  `;
  const cases = [
    // name, expression for the file, and what the outcome must show
    ['zTXt bomb of 64 MiB', "png([chunk('zTXt', Buffer.concat([latin1('Comment'), nul, nul, bomb]))])",
      (o) => o.text === 0 && o.warnings.length > 0],
    ['iCCP bomb declaring 64 MiB', `(() => { const p = Buffer.alloc(64 << 20); p.writeUInt32BE(p.length, 0); p.write('acsp', 36, 'latin1');
      return png([chunk('iCCP', Buffer.concat([latin1('x'), nul, nul, zlib.deflateSync(p, { level: 9 })]))]); })()`,
      (o) => o.icc === false],
    ['twenty zTXt chunks of 7 MiB each', `png(Array.from({ length: 20 }, () => chunk('zTXt', Buffer.concat([latin1('K'), nul, nul, zlib.deflateSync(Buffer.alloc(7 << 20, 0x61), { level: 9 })]))))`,
      (o) => o.text < 20 && o.decoded],
    ['100 000 text chunks', "png(Array.from({ length: 100000 }, (_, i) => chunk('tEXt', latin1('k' + i + '\\0v'))))",
      (o) => o.decoded && o.text > 900 && o.text < 1000],
    ['chunk length 2^31 - 1 in a 100-byte file', "Buffer.concat([SIGNATURE, ihdr(1, 1, 8, 0), u32(0x7fffffff), latin1('tEXtabcdefgh'), Buffer.alloc(55)])",
      (o) => o.error === 'Error decoding PNG buffer: Read past the end of the PNG buffer'],
    ['the same after the image data', "Buffer.concat([png([]).subarray(0, -12), u32(0x7fffffff), latin1('tEXtabcd')])",
      (o) => o.decoded && o.complete === false],
    ['keywords without terminators', "png([chunk('tEXt', latin1('NoTerminatorHere')), chunk('zTXt', latin1('x'.repeat(100))), chunk('iTXt', latin1('Key'))])",
      // libpng takes an unterminated tEXt as a keyword with empty text.
      (o) => o.decoded && o.text === 1 && o.warnings.length === 2],
    ['invalid UTF-8 in iTXt', "png([chunk('iTXt', Buffer.concat([latin1('Key'), nul, nul, nul, nul, nul, Buffer.from([0xc3, 0x28, 0xff, 0x41])]))])",
      (o) => o.decoded && o.firstText === '\ufffd(\ufffdA'],
  ];
  for (const [name, file, check] of cases) {
    const r = runChild(`${setup}
      const file = ${file};
      // The decode's own growth: the high-water mark is reset once the file
      // is built (and the garbage of building it collected), where Linux allows.
      global.gc();
      let reset = true;
      try { require('fs').writeFileSync('/proc/self/clear_refs', '5'); } catch { reset = false; }
      const baseKiB = Number(/VmRSS:\\s+(\\d+)/.exec(require('fs').readFileSync('/proc/self/status', 'utf8'))[1]);
      const t = process.hrtime.bigint();
      const o = { bytes: file.length, reset, baseKiB };
      try {
        const img = pixmill.decode(file, { format: 'rgba8' });
        Object.assign(o, { decoded: true, complete: img.complete, text: img.text.length, icc: img.iccProfile !== undefined,
          warnings: img.warnings, firstText: img.text[0] && img.text[0].text.slice(0, 20) });
      } catch (e) { o.error = e.message; }
      o.ms = Number(process.hrtime.bigint() - t) / 1e6;
      o.peakKiB = peakRssKiB();
      console.log(JSON.stringify(o));
    `, { timeout: 60000, args: ['--expose-gc'] });
    assert.strictEqual(r.status, 0, name + ': ' + r.stdout + r.stderr);
    assert.strictEqual(r.stderr, '', `${name} writes nothing to standard error`);
    const o = JSON.parse(r.stdout);
    assert.ok(check(o), `${name}: ${r.stdout}`);
    // Time is a benchmark's business; it is reported here, not asserted.
    t.diagnostic(`${name}: ${o.ms.toFixed(1)} ms, peak ${o.peakKiB} KiB, ${o.peakKiB - o.baseKiB} KiB over the file built`);
    // (The sanitizers' allocator keeps freed memory in quarantine.)
    if (sanitized) continue;
    if (o.reset) {
      // Whatever the file declares, the decode holds at most the texts the
      // metadata caps let through (about 64 MiB for the twenty zTXt chunks) and its blocks.
      assert.ok(o.peakKiB - o.baseKiB < 96 * 1024, `${name}: the decode grew resident memory by ${o.peakKiB - o.baseKiB} KiB`);
    } else {
      // Node itself takes about 45 MiB; the file and the bomb's source some more.
      assert.ok(o.peakKiB < 220 * 1024, `${name}: peak resident memory ${o.peakKiB} KiB`);
    }
  }
});
