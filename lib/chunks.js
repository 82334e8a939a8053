'use strict';
// The encode options for chunks libpng does not write itself: cicp,
// masteringDisplay and contentLightLevel (the third edition's colour chunks,
// written before PLTE and the image data), and the caller's own `chunks`.
// Each becomes a raw chunk of the encode plan: { type, data, where }.

const PLACES = { 'before-plte': 0, 'before-idat': 1, 'after-idat': 2 };
// The chunks pixmill writes from its own options (or that make up the image).
const OWN = new Set(['IHDR', 'PLTE', 'IDAT', 'IEND', 'tRNS', 'gAMA', 'cHRM', 'sRGB', 'iCCP', 'sBIT', 'bKGD',
  'pHYs', 'oFFs', 'tIME', 'tEXt', 'zTXt', 'iTXt', 'eXIf', 'acTL', 'fcTL', 'fdAT', 'cICP', 'mDCV', 'cLLI']);
const MAX_CHUNK = 0x7fffffff;
// Chromaticities are stored in units of 0.00002 in two bytes, luminances in
// units of 0.0001 cd/m2 in four.
const MAX_CHROMATICITY = 65535 / 50000;
const MAX_LUMINANCE = 4294967295 / 10000;

const fail = (Kind, message) => { throw new Kind(message); };

function object(value, name) {
  if (value === null || typeof value !== 'object') fail(TypeError, `${name} must be an object`);
  return value;
}

function byte(value, name, max = 255) {
  if (typeof value !== 'number' || !Number.isInteger(value)) fail(TypeError, `${name} must be an integer`);
  if (value < 0 || value > max) fail(RangeError, `${name} must be from 0 to ${max}, not ${value}`);
  return value;
}

// A number in [0, max] in units of 1 / scale, rounded to the nearest unit.
function scaled(value, name, max, scale) {
  if (typeof value !== 'number' || Number.isNaN(value)) fail(TypeError, `${name} must be a number`);
  if (!(value >= 0 && value <= max)) fail(RangeError, `${name} must be from 0 to ${max}, not ${value}`);
  return Math.min(Math.round(value * scale), Math.round(max * scale));
}

function cicpChunk(value) {
  const v = object(value, 'options.cicp');
  const data = Buffer.alloc(4);
  data[0] = byte(v.colourPrimaries, 'options.cicp.colourPrimaries');
  data[1] = byte(v.transferFunction, 'options.cicp.transferFunction');
  const matrix = v.matrixCoefficients === undefined ? 0 : byte(v.matrixCoefficients, 'options.cicp.matrixCoefficients');
  if (matrix !== 0) fail(RangeError, `options.cicp.matrixCoefficients must be 0 (RGB), the only value PNG allows, not ${matrix}`);
  const full = v.videoFullRange === undefined ? true : v.videoFullRange;
  if (typeof full !== 'boolean') fail(TypeError, 'options.cicp.videoFullRange must be a boolean');
  data[3] = full ? 1 : 0;
  return data;
}

function xy(value, name) {
  if (!Array.isArray(value) || value.length !== 2) fail(TypeError, `${name} must be an array [x, y]`);
  return value.map((v, i) => scaled(v, `${name}[${i}]`, MAX_CHROMATICITY, 50000));
}

function mdcvChunk(value) {
  const v = object(value, 'options.masteringDisplay');
  if (!Array.isArray(v.primaries) || v.primaries.length !== 3) {
    fail(TypeError, 'options.masteringDisplay.primaries must be an array of three [x, y] chromaticities (red, green, blue)');
  }
  const data = Buffer.alloc(24);
  v.primaries.forEach((p, i) => {
    const [x, y] = xy(p, `options.masteringDisplay.primaries[${i}]`);
    data.writeUInt16BE(x, 4 * i);
    data.writeUInt16BE(y, 4 * i + 2);
  });
  const [wx, wy] = xy(v.whitePoint, 'options.masteringDisplay.whitePoint');
  data.writeUInt16BE(wx, 12);
  data.writeUInt16BE(wy, 14);
  const max = scaled(v.maxLuminance, 'options.masteringDisplay.maxLuminance', MAX_LUMINANCE, 10000);
  const min = scaled(v.minLuminance, 'options.masteringDisplay.minLuminance', MAX_LUMINANCE, 10000);
  if (min > max) fail(RangeError, `options.masteringDisplay.minLuminance (${v.minLuminance}) must not be above maxLuminance (${v.maxLuminance})`);
  data.writeUInt32BE(max, 16);
  data.writeUInt32BE(min, 20);
  return data;
}

function clliChunk(value) {
  const v = object(value, 'options.contentLightLevel');
  const data = Buffer.alloc(8);
  data.writeUInt32BE(scaled(v.maxCLL, 'options.contentLightLevel.maxCLL', MAX_LUMINANCE, 10000), 0);
  data.writeUInt32BE(scaled(v.maxFALL, 'options.contentLightLevel.maxFALL', MAX_LUMINANCE, 10000), 4);
  return data;
}

function callerChunks(list) {
  if (!Array.isArray(list)) fail(TypeError, 'options.chunks must be an array');
  return list.map((entry, i) => {
    const name = `options.chunks[${i}]`;
    object(entry, name);
    const { type } = entry;
    if (typeof type !== 'string') fail(TypeError, `${name}.type must be a string`);
    if (!/^[A-Za-z]{4}$/.test(type)) fail(RangeError, `${name}.type must be four ASCII letters, not ${JSON.stringify(type)}`);
    if (/^[A-Z]/.test(type)) fail(RangeError, `${name}.type ${type} names a critical chunk (upper-case first letter); only ancillary chunks can be added`);
    if (/^..[a-z]/.test(type)) fail(RangeError, `${name}.type ${type} has a lower-case third letter, which PNG reserves`);
    if (OWN.has(type)) fail(RangeError, `${name}.type ${type} is a chunk pixmill writes itself; use its option`);
    if (!ArrayBuffer.isView(entry.data)) fail(TypeError, `${name}.data must be a Buffer, TypedArray or DataView`);
    if (entry.data.byteLength > MAX_CHUNK) fail(RangeError, `${name}.data holds more than ${MAX_CHUNK} bytes`);
    const where = entry.where === undefined ? 'before-idat' : entry.where;
    if (!Object.prototype.hasOwnProperty.call(PLACES, where)) {
      fail(RangeError, `${name}.where must be one of ${Object.keys(PLACES).map((k) => `'${k}'`).join(', ')}, not ${String(where)}`);
    }
    return {
      type: Buffer.from(type, 'latin1'),
      data: Buffer.from(entry.data.buffer, entry.data.byteOffset, entry.data.byteLength),
      where: PLACES[where],
    };
  });
}

const CHUNK_OPTIONS = ['cicp', 'masteringDisplay', 'contentLightLevel', 'chunks'];

// The raw chunks `options` asks for, in the order they are written.
function chunksOf(options) {
  const out = [];
  const own = (type, data) => out.push({ type: Buffer.from(type, 'latin1'), data, where: 0 });
  if (options.cicp !== undefined) own('cICP', cicpChunk(options.cicp));
  if (options.masteringDisplay !== undefined) own('mDCV', mdcvChunk(options.masteringDisplay));
  if (options.contentLightLevel !== undefined) own('cLLI', clliChunk(options.contentLightLevel));
  if (options.chunks !== undefined) out.push(...callerChunks(options.chunks));
  return out;
}

module.exports = { CHUNK_OPTIONS, chunksOf };
