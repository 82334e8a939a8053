'use strict';
// The chunks libpng does not know: cICP, mDCV and cLLI read and written, and
// the caller's own chunks with their places.
const test = require('node:test');
const assert = require('node:assert');
const pixmill = require('..');
const { chunk, buildPng, parseChunks } = require('./helpers/png');

const u16 = (...v) => { const b = Buffer.alloc(2 * v.length); v.forEach((x, i) => b.writeUInt16BE(x, 2 * i)); return b; };
const u32 = (...v) => { const b = Buffer.alloc(4 * v.length); v.forEach((x, i) => b.writeUInt32BE(x, 4 * i)); return b; };

const CICP = chunk('cICP', Buffer.from([9, 16, 0, 1]));
// BT.2020 primaries, D65, 1000 and 0.005 cd/m2.
const MDCV = chunk('mDCV', Buffer.concat([u16(35400, 14600, 8500, 39850, 6550, 2300, 15635, 16450), u32(10000000, 50)]));
const CLLI = chunk('cLLI', u32(10000000, 4000000));
const EXPECTED = {
  cicp: { colourPrimaries: 9, transferFunction: 16, matrixCoefficients: 0, videoFullRange: true },
  masteringDisplay: { primaries: [[0.708, 0.292], [0.17, 0.797], [0.131, 0.046]], whitePoint: [0.3127, 0.329], maxLuminance: 1000, minLuminance: 0.005 },
  contentLightLevel: { maxCLL: 1000, maxFALL: 400 },
};
const pick = (r) => ({ cicp: r.cicp, masteringDisplay: r.masteringDisplay, contentLightLevel: r.contentLightLevel });

test('cICP, mDCV and cLLI are read by decode and readInfo on both decoders', async () => {
  const { png } = buildPng({ before: [CICP, MDCV, CLLI] });
  assert.deepStrictEqual(pick(pixmill.readInfo(png)), EXPECTED);
  assert.deepStrictEqual(pick(pixmill.decode(png)), EXPECTED);
  assert.deepStrictEqual(pick(pixmill.decode(png, { decoder: 'libpng' })), EXPECTED);
  assert.deepStrictEqual(pick(await pixmill.decodeAsync(png)), EXPECTED);
  const still = pixmill.decode(buildPng().png);
  assert.deepStrictEqual(pick(still), { cicp: undefined, masteringDisplay: undefined, contentLightLevel: undefined });
});

test('misplaced, repeated or malformed colour chunks are ignored with a warning', () => {
  const palette = chunk('PLTE', Buffer.alloc(3 * 4));
  const cases = [
    ['cICP after PLTE', { colorType: 3, bitDepth: 8, before: [palette, CICP] }, /cICP: after PLTE/],
    ['cLLI after the image data', { after: [CLLI] }, /cLLI: after the image data/],
    ['a second cICP', { before: [CICP, chunk('cICP', Buffer.from([1, 13, 0, 1]))] }, /cICP: duplicate/],
    ['an mDCV of 20 bytes', { before: [chunk('mDCV', Buffer.alloc(20))] }, /mDCV: invalid length/],
  ];
  for (const [name, options, warning] of cases) {
    const rows = options.colorType === 3 ? [Buffer.alloc(4), Buffer.alloc(4), Buffer.alloc(4)] : undefined;
    const decoded = pixmill.decode(buildPng({ ...options, rows }).png);
    assert.ok(decoded.warnings.some((w) => warning.test(w)), `${name}: ${decoded.warnings}`);
    if (name !== 'a second cICP') assert.strictEqual(decoded[name.includes('cICP') ? 'cicp' : name.includes('cLLI') ? 'contentLightLevel' : 'masteringDisplay'], undefined, name);
  }
});

test('encode writes cICP, mDCV and cLLI before PLTE and the image data', async () => {
  const pixels = Buffer.alloc(4 * 3 * 3, 7);
  for (const extra of [{}, { colorType: 'palette', bitDepth: 8, palette: [{ red: 7, green: 7, blue: 7 }], pixels: Buffer.alloc(12) }, { deflater: 'libdeflate' }, { threads: 3 }]) {
    const { pixels: own, ...options } = extra;
    const png = await pixmill.encodeAsync(own || pixels, { width: 4, height: 3, alpha: false, ...EXPECTED, ...options });
    const types = parseChunks(png).map((c) => c.type);
    const first = Math.min(...['PLTE', 'IDAT'].map((t) => types.indexOf(t)).filter((i) => i >= 0));
    for (const t of ['cICP', 'mDCV', 'cLLI']) assert.ok(types.indexOf(t) > 0 && types.indexOf(t) < first, `${t} in ${types}`);
    assert.deepStrictEqual(pick(pixmill.decode(png)), EXPECTED);
  }
  // The chunk bytes, against the hand-built ones.
  const png = pixmill.encode(pixels, { width: 4, height: 3, alpha: false, ...EXPECTED });
  const byType = Object.fromEntries(parseChunks(png).map((c) => [c.type, c.data]));
  assert.deepStrictEqual(byType.cICP, CICP.subarray(8, 12));
  assert.deepStrictEqual(byType.mDCV, MDCV.subarray(8, 32));
  assert.deepStrictEqual(byType.cLLI, CLLI.subarray(8, 16));
});

test('encode refuses colour chunk values out of range, naming the field', () => {
  const pixels = Buffer.alloc(4 * 4);
  const cases = [
    [{ cicp: { ...EXPECTED.cicp, colourPrimaries: 256 } }, RangeError, /options\.cicp\.colourPrimaries must be from 0 to 255/],
    [{ cicp: { ...EXPECTED.cicp, transferFunction: 1.5 } }, TypeError, /options\.cicp\.transferFunction must be an integer/],
    [{ cicp: { ...EXPECTED.cicp, matrixCoefficients: 1 } }, RangeError, /options\.cicp\.matrixCoefficients must be 0/],
    [{ cicp: { ...EXPECTED.cicp, videoFullRange: 1 } }, TypeError, /options\.cicp\.videoFullRange must be a boolean/],
    [{ masteringDisplay: { ...EXPECTED.masteringDisplay, primaries: [[0.7, 0.3], [0.2, 1.4], [0.1, 0.1]] } }, RangeError, /options\.masteringDisplay\.primaries\[1\]\[1\] must be from 0 to 1\.3107/],
    [{ masteringDisplay: { ...EXPECTED.masteringDisplay, primaries: [[0.7, 0.3]] } }, TypeError, /options\.masteringDisplay\.primaries must be an array of three/],
    [{ masteringDisplay: { ...EXPECTED.masteringDisplay, whitePoint: [-0.1, 0.3] } }, RangeError, /options\.masteringDisplay\.whitePoint\[0\]/],
    [{ masteringDisplay: { ...EXPECTED.masteringDisplay, maxLuminance: 5e5 } }, RangeError, /options\.masteringDisplay\.maxLuminance must be from 0 to 429496\.7295/],
    [{ masteringDisplay: { ...EXPECTED.masteringDisplay, minLuminance: 2000 } }, RangeError, /options\.masteringDisplay\.minLuminance \(2000\) must not be above maxLuminance/],
    [{ contentLightLevel: { maxCLL: -1, maxFALL: 1 } }, RangeError, /options\.contentLightLevel\.maxCLL must be from 0/],
    [{ contentLightLevel: { maxCLL: 1, maxFALL: NaN } }, TypeError, /options\.contentLightLevel\.maxFALL must be a number/],
  ];
  for (const [options, Kind, message] of cases) {
    assert.throws(() => pixmill.encode(pixels, { width: 2, height: 2, ...options }), (e) => e instanceof Kind && message.test(e.message), message.source);
  }
});

test('decode returns the chunks pixmill does not interpret, with their places; encode writes them there', async () => {
  const palette = chunk('PLTE', Buffer.from([1, 2, 3, 4, 5, 6]));
  const rows = [Buffer.from([0, 1, 0, 1]), Buffer.from([1, 1, 0, 0]), Buffer.from([0, 0, 0, 1])];
  const { png } = buildPng({
    colorType: 3, bitDepth: 8, rows,
    before: [chunk('prVa', Buffer.from('first')), chunk('gAMA', u32(45455)), palette, chunk('prVb', Buffer.from('second')), chunk('sPLT', Buffer.from('x\0\x08\0\0\0\0\0\0\0'))],
    after: [chunk('prVc', Buffer.from('third')), chunk('tEXt', Buffer.from('k\0v')), chunk('zzZz', Buffer.alloc(0))],
  });
  const expected = [
    { type: 'prVa', data: Buffer.from('first'), where: 'before-plte' },
    { type: 'prVb', data: Buffer.from('second'), where: 'before-idat' },
    { type: 'sPLT', data: Buffer.from('x\0\x08\0\0\0\0\0\0\0'), where: 'before-idat' },
    { type: 'prVc', data: Buffer.from('third'), where: 'after-idat' },
    { type: 'zzZz', data: Buffer.alloc(0), where: 'after-idat' },
  ];
  for (const decoder of ['fast', 'libpng']) assert.deepStrictEqual(pixmill.decode(png, { chunks: true, decoder }).chunks, expected);
  assert.deepStrictEqual((await pixmill.decodeAsync(png, { chunks: true })).chunks, expected);
  assert.deepStrictEqual(pixmill.readInfo(png, { chunks: true }).chunks, expected);
  assert.strictEqual(pixmill.decode(png).chunks, undefined);

  const decoded = pixmill.decode(png);
  const again = pixmill.encode(decoded.data, { width: 4, height: 3, colorType: 'palette', bitDepth: 8, palette: decoded.palette, chunks: expected });
  const types = parseChunks(again).map((c) => c.type);
  assert.ok(types.indexOf('prVa') < types.indexOf('PLTE') && types.indexOf('PLTE') < types.indexOf('prVb'), types.join(' '));
  assert.ok(types.indexOf('prVb') < types.indexOf('IDAT') && types.indexOf('IDAT') < types.indexOf('prVc') && types.indexOf('zzZz') < types.indexOf('IEND'), types.join(' '));
  assert.deepStrictEqual(pixmill.decode(again, { chunks: true }).chunks, expected);
});

test('a chunk with a bad CRC, or above maxMetadataBytes, is left out', () => {
  const { png } = buildPng({ before: [chunk('prVa', Buffer.from('x'), { badCrc: true }), chunk('prVb', Buffer.alloc(100))] });
  const decoded = pixmill.decode(png, { chunks: true, maxMetadataBytes: 99 });
  assert.deepStrictEqual(decoded.chunks, []);
  assert.ok(decoded.warnings.some((w) => /prVb: chunk of 100 bytes, above maxMetadataBytes/.test(w)));
});

test('encode refuses chunks it cannot write', () => {
  const pixels = Buffer.alloc(16);
  const cases = [
    [{ type: 'abc', data: Buffer.alloc(1) }, RangeError, /options\.chunks\[0\]\.type must be four ASCII letters/],
    [{ type: 'ab1d', data: Buffer.alloc(1) }, RangeError, /four ASCII letters/],
    [{ type: 'PrVt', data: Buffer.alloc(1) }, RangeError, /names a critical chunk/],
    [{ type: 'prvt', data: Buffer.alloc(1) }, RangeError, /lower-case third letter/],
    [{ type: 'tEXt', data: Buffer.alloc(1) }, RangeError, /chunk pixmill writes itself/],
    [{ type: 'cICP', data: Buffer.alloc(4) }, RangeError, /chunk pixmill writes itself/],
    [{ type: 'fdAT', data: Buffer.alloc(4) }, RangeError, /chunk pixmill writes itself/],
    [{ type: 'prVt', data: 'x' }, TypeError, /options\.chunks\[0\]\.data must be a Buffer/],
    [{ type: 'prVt', data: Buffer.alloc(1), where: 'end' }, RangeError, /options\.chunks\[0\]\.where must be one of/],
  ];
  for (const [entry, Kind, message] of cases) {
    assert.throws(() => pixmill.encode(pixels, { width: 2, height: 2, chunks: [entry] }), (e) => e instanceof Kind && message.test(e.message), message.source);
  }
  assert.throws(() => pixmill.encode(pixels, { width: 2, height: 2, chunks: {} }), /options\.chunks must be an array/);
  assert.throws(() => pixmill.decode(buildPng().png, { chunks: 1 }), /options\.chunks must be a boolean/);
});
