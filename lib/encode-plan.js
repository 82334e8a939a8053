'use strict';
// Turns encode options (today's, or those of a decode result) into the plan
// object the native encoder reads: numbers, arrays of numbers and Buffers
// only. Every check that names an option is made here (libpng's own checks
// of the chunks through the caller's `check`), before any pixel is read, so
// that a refused encode reads and writes nothing.

const COLOR_TYPES = { 'gray-scale': 0, rgb: 2, palette: 3, 'gray-scale-alpha': 4, rgba: 6 };
const CHANNELS = { 0: 1, 2: 3, 3: 1, 4: 2, 6: 4 };
const DEPTHS = { 0: [1, 2, 4, 8, 16], 2: [8, 16], 3: [1, 2, 4, 8], 4: [8, 16], 6: [8, 16] };
const FILTERS = { none: 0x08, sub: 0x10, up: 0x20, average: 0x40, paeth: 0x80, adaptive: 0xf8 };
const DEFLATERS = { zlib: 0, libdeflate: 1, isal: 2, rows: 3 };
const STRATEGIES = { default: 0, filtered: 1, huffman: 2, rle: 3, fixed: 4 };
const INTENTS = { perceptual: 0, 'relative-colorimetric': 1, saturation: 2, 'absolute-colorimetric': 3 };
// The layouts of decode results: colour type, depth and how the rows are held.
const FORMATS = {
  rgba8: [6, 8, 0], rgb8: [2, 8, 0], rgba16: [6, 16, 1], 'bgra-premultiplied': [6, 8, 2],
};
const MAX_SIDE = 1000000;
const SRGB_GAMMA = 45455;
const SRGB_CHROMATICITIES = [31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000];
const MAX_RESULT = 0x3fffffff;
// Text above this many bytes is compressed unless `compressed` says otherwise.
const COMPRESS_ABOVE = 1024;

// The options that only the full encoder knows; with none of them, an encode
// goes the way it always has.
const FULL_OPTIONS = ['format', 'colorType', 'bitDepth', 'palette', 'transparency', 'interlaceType', 'filters',
  'strategy', 'deflater', 'text', 'iccProfile', 'srgbIntent', 'gamma', 'chromaticities', 'significantBits', 'backgroundColor',
  'pixelsPerMeterX', 'pixelsPerMeterY', 'dpi', 'time', 'offsetX', 'offsetY', 'exif'];

// cicp, masteringDisplay, contentLightLevel and the caller's own chunks.
FULL_OPTIONS.push(...require('./chunks').CHUNK_OPTIONS);
const { chunksOf } = require('./chunks');

const fail = (Kind, message) => { throw new Kind(message); };
const has = (o, k) => Object.prototype.hasOwnProperty.call(o, k);

function int(value, name, min, max) {
  if (typeof value !== 'number' || !Number.isInteger(value)) fail(TypeError, `${name} must be an integer`);
  if (value < min || value > max) fail(RangeError, `${name} must be from ${min} to ${max}, not ${value}`);
  return value;
}

function obj(value, name) {
  if (value === null || typeof value !== 'object') fail(TypeError, `${name} must be an object`);
  return value;
}

function oneOf(value, table, name) {
  if (typeof value !== 'string' || !has(table, value)) {
    fail(RangeError, `${name} must be one of ${Object.keys(table).map((k) => `'${k}'`).join(', ')}, not ${String(value)}`);
  }
  return table[value];
}

// A PNG keyword: 1 to 79 printable Latin-1 characters, no leading, trailing
// or double spaces.
function keyword(value, name) {
  if (typeof value !== 'string') fail(TypeError, `${name} must be a string`);
  if (!/^[\x20-\x7e\xa1-\xff]{1,79}$/.test(value) || /^ | $| {2}/.test(value)) {
    fail(RangeError, `${name} must be 1 to 79 printable Latin-1 characters without leading, trailing or double spaces, not ${JSON.stringify(value)}`);
  }
  return Buffer.from(value, 'latin1');
}

function bytesOf(value, name) {
  if (!ArrayBuffer.isView(value)) fail(TypeError, `${name} must be a Buffer, TypedArray or DataView`);
  return Buffer.from(value.buffer, value.byteOffset, value.byteLength);
}

// Refuses a property of `value` (an option's object) that is not among
// `keys`, the ones `what` takes: written or refused, none is let go.
function onlyKeys(value, name, keys, what) {
  for (const k of Object.keys(value)) {
    if (value[k] !== undefined && !keys.includes(k)) {
      fail(RangeError, `${name}.${k} is not for ${what}, which takes { ${keys.join(', ')} }`);
    }
  }
}

const A_NAME = (colorType) => `${colorType === 2 || colorType === 6 ? 'an' : 'a'} ${NAMES[colorType]} image`;

// A colour given by colour type: { gray }, { red, green, blue } or { index }.
function colourOf(value, name, colorType, bitDepth, paletteSize) {
  obj(value, name);
  onlyKeys(value, name, colorType === 3 ? ['index'] : colorType === 0 || colorType === 4 ? ['gray'] : ['red', 'green', 'blue'], A_NAME(colorType));
  const max = colorType === 3 ? 255 : 2 ** bitDepth - 1;
  if (colorType === 3) return [0, 0, 0, 0, int(value.index, `${name}.index`, 0, paletteSize - 1)];
  if (colorType === 0 || colorType === 4) return [0, 0, 0, int(value.gray, `${name}.gray`, 0, max), 0];
  return [int(value.red, `${name}.red`, 0, max), int(value.green, `${name}.green`, 0, max), int(value.blue, `${name}.blue`, 0, max), 0, 0];
}

function textOf(list) {
  if (!Array.isArray(list)) fail(TypeError, 'options.text must be an array');
  return list.map((entry, i) => {
    const name = `options.text[${i}]`;
    obj(entry, name);
    const key = keyword(entry.keyword, `${name}.keyword`);
    if (typeof entry.text !== 'string') fail(TypeError, `${name}.text must be a string`);
    if (entry.text.includes('\0')) fail(RangeError, `${name}.text must not contain NUL characters`);
    if (entry.compressed !== undefined && typeof entry.compressed !== 'boolean') fail(TypeError, `${name}.compressed must be a boolean`);
    for (const k of ['language', 'translatedKeyword']) {
      if (entry[k] !== undefined && typeof entry[k] !== 'string') fail(TypeError, `${name}.${k} must be a string`);
    }
    if (entry.translatedKeyword !== undefined && entry.translatedKeyword.includes('\0')) {
      fail(RangeError, `${name}.translatedKeyword must not contain NUL characters`);
    }
    if (entry.language !== undefined && !/^[A-Za-z0-9-]*$/.test(entry.language)) {
      fail(RangeError, `${name}.language must be a language tag (letters, digits and hyphens)`);
    }
    const international = entry.language !== undefined || entry.translatedKeyword !== undefined || /[^\x00-\xff]/.test(entry.text);
    const body = Buffer.from(entry.text, international ? 'utf8' : 'latin1');
    const compressed = entry.compressed !== undefined ? entry.compressed : body.length > COMPRESS_ABOVE;
    return {
      keyword: key,
      text: body,
      compression: international ? (compressed ? 2 : 1) : (compressed ? 0 : -1),
      language: Buffer.from(entry.language || '', 'latin1'),
      translatedKeyword: Buffer.from(entry.translatedKeyword || '', 'utf8'),
    };
  });
}

// Checks every palette index in the rows against the palette's length.
function checkIndices(pixels, width, height, bitDepth, rowBytes, entries) {
  if (entries >= 2 ** bitDepth) return;
  const bytes = new Uint8Array(pixels.buffer, pixels.byteOffset, pixels.byteLength);
  for (let y = 0; y < height; y++) {
    const row = y * rowBytes;
    for (let x = 0; x < width; x++) {
      const bit = x * bitDepth;
      const v = bitDepth === 8 ? bytes[row + x] : (bytes[row + (bit >> 3)] >> (8 - bitDepth - (bit & 7))) & (2 ** bitDepth - 1);
      if (v >= entries) fail(RangeError, `pixels hold palette index ${v} at (${x}, ${y}), past the palette of ${entries} entries`);
    }
  }
}

// Whether any option of the full encoder but `except` is given.
function isFull(options, except) {
  return FULL_OPTIONS.some((k) => k !== except && options[k] !== undefined);
}

const INPUT_FORMATS = { rgba: 0, 'bgra-premultiplied': 1 };
const NAMES = Object.fromEntries(Object.entries(COLOR_TYPES).map(([k, v]) => [v, k]));
const isUint16 = (view) => !(view instanceof DataView) && view[Symbol.toStringTag] === 'Uint16Array';

// The one reading of the input layout, for every combination of format,
// colorType, bitDepth, alpha and inputFormat and the pixel buffer's type,
// whichever encode takes it and on however many threads. Returns the colour
// type and depth to write, how the rows are held (0: the PNG's own rows; 1:
// 16-bit samples in host byte order; 2: premultiplied B, G, R, A), the row
// length, and what checkLength says of it. Options that contradict each
// other are a RangeError naming them. Reads no pixel.
function layoutOf(pixels, options) {
  const width = int(options.width, 'options.width', 1, MAX_SIDE);
  const height = int(options.height, 'options.height', 1, MAX_SIDE);
  const { alpha, colorType: ct, bitDepth: bd } = options;
  const format = options.format === undefined ? 'raw' : options.format;
  if (format !== 'raw' && !has(FORMATS, format)) oneOf(format, { raw: 0, ...FORMATS }, 'options.format');
  const inputFormat = options.inputFormat === undefined ? 'rgba' : options.inputFormat;
  if (typeof inputFormat !== 'string' || !has(INPUT_FORMATS, inputFormat)) {
    fail(RangeError, `options.inputFormat must be 'rgba' or 'bgra-premultiplied', not ${String(inputFormat)}`);
  }
  if (alpha !== undefined && typeof alpha !== 'boolean') fail(TypeError, 'options.alpha must be a boolean');
  if (ct !== undefined) oneOf(ct, COLOR_TYPES, 'options.colorType');
  if (bd !== undefined) int(bd, 'options.bitDepth', 1, 16);
  const premultiplied = inputFormat === 'bgra-premultiplied';
  let colorType, bitDepth, layout;
  if (format !== 'raw') {
    [colorType, bitDepth, layout] = FORMATS[format];
    if (options.inputFormat !== undefined && premultiplied !== (layout === 2)) {
      fail(RangeError, `options.inputFormat '${inputFormat}' contradicts options.format '${format}'`);
    }
    if (ct !== undefined && COLOR_TYPES[ct] !== colorType) fail(RangeError, `options.colorType ${ct} does not match options.format '${format}'`);
    if (bd !== undefined && bd !== bitDepth) fail(RangeError, `options.bitDepth ${bd} does not match options.format '${format}'`);
    if (alpha !== undefined && alpha !== (colorType === 6)) fail(RangeError, `options.alpha ${alpha} contradicts options.format '${format}'`);
  } else if (premultiplied) {
    // Premultiplied B, G, R, A bytes become 8-bit straight RGBA.
    if (alpha === false) fail(RangeError, "options.inputFormat 'bgra-premultiplied' needs options.alpha true");
    if (ct !== undefined && ct !== 'rgba') fail(RangeError, `options.inputFormat 'bgra-premultiplied' contradicts options.colorType '${ct}': it is written as 'rgba'`);
    if (bd !== undefined && bd !== 8) fail(RangeError, `options.inputFormat 'bgra-premultiplied' contradicts options.bitDepth ${bd}: it holds 8-bit samples`);
    [colorType, bitDepth, layout] = [6, 8, 2];
  } else {
    bitDepth = bd === undefined ? 8 : bd;
    if (ct !== undefined) {
      colorType = COLOR_TYPES[ct];
      if (alpha !== undefined && alpha !== (colorType === 4 || colorType === 6)) {
        fail(RangeError, `options.alpha ${alpha} contradicts options.colorType '${ct}', which ${alpha ? 'has no' : 'has an'} alpha channel`);
      }
    } else if (bitDepth !== 8 && bitDepth !== 16) {
      fail(RangeError, `options.bitDepth ${bitDepth} needs options.colorType 'gray-scale' or 'palette'; RGB and RGBA take 8 or 16`);
    } else if (alpha !== undefined) {
      colorType = alpha ? 6 : 2;
    } else {
      // RGBA or RGB, whichever the buffer holds exactly.
      const sample = bitDepth / 8;
      colorType = pixels.byteLength === width * height * 3 * sample ? 2 : 6;
    }
    if (!DEPTHS[colorType].includes(bitDepth)) {
      fail(RangeError, `options.bitDepth must be one of ${DEPTHS[colorType].join(', ')} for ${NAMES[colorType]}, not ${bitDepth}`);
    }
    // A Uint16Array holds 16-bit samples in the host's byte order; bytes
    // (a Buffer, a Uint8Array) hold them as PNG stores them.
    layout = bitDepth === 16 && isUint16(pixels) ? 1 : 0;
  }
  const rowBytes = Math.ceil((width * CHANNELS[colorType] * bitDepth) / 8);
  // What the length check says of the layout, should pixels not fit it.
  const plain = format === 'raw' && bitDepth === 8 && (colorType === 2 || colorType === 6);
  const described = plain ? (colorType === 6 ? 'RGBA' : 'RGB') : `at ${rowBytes} bytes a row`;
  const guessed = plain && alpha === undefined && ct === undefined && !premultiplied;
  return { width, height, colorType, bitDepth, layout, rowBytes, converted: format !== 'raw', described, guessed };
}

// Refuses pixels that do not hold exactly the bytes of `layout`.
function checkLength(pixels, layout) {
  const { width, height, rowBytes, bitDepth, described, guessed } = layout;
  const needed = rowBytes * height;
  if (pixels.byteLength === needed) return;
  const other = guessed ? ` (RGB: ${width * height * 3})` : '';
  const hint = isUint16(pixels) && bitDepth !== 16 ? '; a Uint16Array is read as bytes unless options.bitDepth is 16' : '';
  fail(RangeError, `pixels holds ${pixels.byteLength} bytes; ${width} x ${height} ${described} needs ${needed}${other}${hint}`);
}

// The plan for `pixels` under `options` (already checked to be an object).
// `check(plan)`, when given, runs once the options are checked and before
// the pixels are. With `rowsLater` (an encoder stream), `pixels` stands in
// for rows still to come: only its byteLength is read, for the RGB or RGBA
// guess, and the length and palette-index checks are left to the writes.
function planOf(pixels, options, level, check, rowsLater = false) {
  const read = layoutOf(pixels, options);
  const { width, height, colorType, bitDepth, layout, rowBytes, converted } = read;
  const plan = { width, height, bitDepth, colorType, layout, level };
  plan.interlace = options.interlaceType === undefined ? 0 : oneOf(options.interlaceType, { none: 0, adam7: 1 }, 'options.interlaceType');
  if (options.filters !== undefined) {
    const list = Array.isArray(options.filters) ? options.filters : [options.filters];
    if (list.length === 0) fail(RangeError, 'options.filters must name at least one filter');
    plan.filters = list.reduce((mask, f, i) => mask | oneOf(f, FILTERS, Array.isArray(options.filters) ? `options.filters[${i}]` : 'options.filters'), 0);
  }
  if (options.strategy !== undefined) plan.strategy = oneOf(options.strategy, STRATEGIES, 'options.strategy');
  // Without a deflater named, the native level table chooses one (-1); only
  // zlib has strategies, so a strategy given chooses zlib there.
  plan.deflater = options.deflater === undefined ? -1 : oneOf(options.deflater, DEFLATERS, 'options.deflater');
  if (plan.deflater > 0 && options.strategy !== undefined) fail(RangeError, `options.strategy is zlib's; options.deflater '${options.deflater}' has none`);

  // A converted decode result (one with the `source` layout decode gives)
  // keeps the metadata that still describes its pixels: tRNS, bKGD and sBIT
  // belong to the file's own layout. Without `source` they are the caller's
  // own, for the layout `format` names, and are written (or refused) as for
  // its colour type.
  const source = options.source;
  const sameLayout = !converted || source === undefined || source === null ||
    (source.bitDepth === bitDepth && COLOR_TYPES[source.colorType] === colorType);
  let paletteSize = 0;
  if (options.palette !== undefined) {
    if (colorType === 0 || colorType === 4) {
      fail(RangeError, `options.palette is for palette, rgb and rgba images; a ${NAMES[colorType]} image has no palette`);
    }
    if (!Array.isArray(options.palette) || options.palette.length < 1 || options.palette.length > 256) {
      fail(RangeError, 'options.palette must be an array of 1 to 256 entries');
    }
    const limit = colorType === 3 ? 2 ** bitDepth : 256;
    if (options.palette.length > limit) fail(RangeError, `options.palette has ${options.palette.length} entries; a ${bitDepth}-bit palette image takes at most ${limit}`);
    const plte = Buffer.alloc(options.palette.length * 3);
    const alphas = [];
    options.palette.forEach((e, i) => {
      obj(e, `options.palette[${i}]`);
      plte[3 * i] = int(e.red, `options.palette[${i}].red`, 0, 255);
      plte[3 * i + 1] = int(e.green, `options.palette[${i}].green`, 0, 255);
      plte[3 * i + 2] = int(e.blue, `options.palette[${i}].blue`, 0, 255);
      alphas.push(e.alpha === undefined ? 255 : int(e.alpha, `options.palette[${i}].alpha`, 0, 255));
      // The suggested palette of an RGB or RGBA image has no alphas.
      if (colorType !== 3 && alphas[i] !== 255) {
        fail(RangeError, `options.palette[${i}].alpha is for a palette image; the suggested palette of ${A_NAME(colorType)} has no alphas`);
      }
    });
    plan.palette = plte;
    paletteSize = options.palette.length;
    if (colorType === 3) {
      while (alphas.length && alphas[alphas.length - 1] === 255) alphas.pop();
      if (alphas.length) plan.paletteAlphas = Buffer.from(alphas);
    }
  } else if (colorType === 3) {
    fail(TypeError, 'options.palette must be given for a palette image');
  }
  if (options.transparency !== undefined && sameLayout) {
    const t = obj(options.transparency, 'options.transparency');
    if (colorType === 3) {
      onlyKeys(t, 'options.transparency', ['alphas'], 'a palette image');
      if (t.alphas === undefined) fail(TypeError, 'options.transparency.alphas must be given for a palette image, which takes { alphas }');
      if (!Array.isArray(t.alphas) || t.alphas.length > paletteSize) fail(RangeError, `options.transparency.alphas must be an array of at most ${paletteSize} alphas, one per palette entry`);
      if (plan.paletteAlphas && t.alphas.length) fail(RangeError, 'give palette alphas in options.palette or options.transparency.alphas, not both');
      if (t.alphas.length) plan.paletteAlphas = Buffer.from(t.alphas.map((a, i) => int(a, `options.transparency.alphas[${i}]`, 0, 255)));
    } else if (colorType === 0 || colorType === 2) {
      const c = colourOf(t, 'options.transparency', colorType, bitDepth);
      plan.key = colorType === 0 ? [c[3]] : c.slice(0, 3);
    } else {
      fail(RangeError, 'options.transparency is for gray-scale, rgb and palette images; this one has an alpha channel');
    }
  }
  if (options.backgroundColor !== undefined && sameLayout) plan.background = colourOf(options.backgroundColor, 'options.backgroundColor', colorType, bitDepth, paletteSize);
  if (options.significantBits !== undefined && sameLayout) {
    const b = obj(options.significantBits, 'options.significantBits');
    const max = colorType === 3 ? 8 : bitDepth;
    const get = (k, needed) => (needed ? int(b[k], `options.significantBits.${k}`, 1, max) : 0);
    const colour = colorType === 2 || colorType === 3 || colorType === 6;
    const alpha = colorType === 4 || colorType === 6;
    onlyKeys(b, 'options.significantBits', [...(colour ? ['red', 'green', 'blue'] : ['gray']), ...(alpha ? ['alpha'] : [])], A_NAME(colorType));
    plan.significantBits = [get('red', colour), get('green', colour), get('blue', colour), get('gray', !colour), get('alpha', colorType === 4 || colorType === 6)];
  }
  if (options.gamma !== undefined) {
    // libpng writes (and reads) gAMA from 0.00016 to 6250.
    const g = typeof options.gamma === 'number' ? Math.round(options.gamma * 100000) : NaN;
    if (!(g >= 16 && g <= 625000000)) fail(RangeError, `options.gamma must be a number from 0.00016 to 6250, not ${String(options.gamma)}`);
    plan.gamma = [g];
  }
  if (options.chromaticities !== undefined) {
    const c = obj(options.chromaticities, 'options.chromaticities');
    // Each point is a chromaticity: x and y from 0 to 1, x + y at most 1.
    plan.chromaticities = ['whiteX', 'whiteY', 'redX', 'redY', 'greenX', 'greenY', 'blueX', 'blueY'].map((k) => {
      if (typeof c[k] !== 'number' || !(c[k] >= 0 && c[k] <= 1)) fail(RangeError, `options.chromaticities.${k} must be a number from 0 to 1, not ${String(c[k])}`);
      return Math.round(c[k] * 100000);
    });
    for (let i = 0; i < 8; i += 2) {
      const point = ['white', 'red', 'green', 'blue'][i / 2];
      if (plan.chromaticities[i] + plan.chromaticities[i + 1] > 100000) {
        fail(RangeError, `options.chromaticities.${point}X + ${point}Y must be at most 1, not ${c[`${point}X`] + c[`${point}Y`]}`);
      }
    }
    if (plan.chromaticities[1] === 0) fail(RangeError, 'options.chromaticities.whiteY must be above 0');
  }
  if (options.srgbIntent !== undefined) {
    plan.srgbIntent = oneOf(options.srgbIntent, INTENTS, 'options.srgbIntent');
    // An sRGB image has sRGB's gamma and chromaticities, within libpng's
    // tolerances (5 % of the gamma, 0.001 of each coordinate).
    if (plan.gamma && Math.abs(Math.floor((plan.gamma[0] * 100000) / SRGB_GAMMA + 0.5) - 100000) > 5000) {
      fail(RangeError, `options.gamma ${options.gamma} contradicts options.srgbIntent: an sRGB image has gamma 0.45455`);
    }
    if (plan.chromaticities && plan.chromaticities.some((v, i) => Math.abs(v - SRGB_CHROMATICITIES[i]) > 100)) {
      fail(RangeError, 'options.chromaticities contradict options.srgbIntent: an sRGB image has the chromaticities white 0.3127, 0.329, red 0.64, 0.33, green 0.3, 0.6, blue 0.15, 0.06');
    }
  }
  if (options.iccProfile !== undefined) {
    // libpng writes iCCP and leaves sRGB out when it has both (a PNG should
    // not hold both). A decode result may carry both, libpng's reader
    // reporting an intent for a profile it knows as sRGB's: its profile is
    // written. Given by hand, both are refused rather than one let go.
    if (plan.srgbIntent !== undefined && (source === undefined || source === null)) {
      fail(RangeError, 'options.srgbIntent and options.iccProfile both give the colour space, and a PNG holds an sRGB or an iCCP chunk, not both: give one of them');
    }
    const p = obj(options.iccProfile, 'options.iccProfile');
    plan.iccName = keyword(p.name === undefined ? 'ICC profile' : p.name, 'options.iccProfile.name');
    plan.iccProfile = bytesOf(p.data, 'options.iccProfile.data');
  }
  // pHYs: dpi, or pixels per metre on each axis. An axis absent or 0 (as a
  // decode result without pHYs has both) takes the other's density.
  const ppmX = options.pixelsPerMeterX || undefined;
  const ppmY = options.pixelsPerMeterY || undefined;
  if (options.dpi !== undefined) {
    if (ppmX !== undefined || ppmY !== undefined) {
      fail(RangeError, `options.dpi and options.${ppmX !== undefined ? 'pixelsPerMeterX' : 'pixelsPerMeterY'} both give the pixel density; give one of them`);
    }
    if (typeof options.dpi !== 'number' || !(options.dpi > 0) || options.dpi > 54000000) fail(RangeError, 'options.dpi must be a number above 0');
    const ppm = Math.round(options.dpi / 0.0254);
    plan.density = [ppm, ppm];
  } else if (ppmX !== undefined || ppmY !== undefined) {
    const x = int(ppmX === undefined ? ppmY : ppmX, ppmX === undefined ? 'options.pixelsPerMeterY' : 'options.pixelsPerMeterX', 0, 2147483647);
    const y = int(ppmY === undefined ? ppmX : ppmY, ppmY === undefined ? 'options.pixelsPerMeterX' : 'options.pixelsPerMeterY', 0, 2147483647);
    plan.density = [x, y];
  }
  if (options.offsetX || options.offsetY) {
    plan.offset = [int(options.offsetX || 0, 'options.offsetX', -2147483647, 2147483647) >>> 0, int(options.offsetY || 0, 'options.offsetY', -2147483647, 2147483647) >>> 0];
  }
  if (options.time !== undefined) {
    const t = obj(options.time, 'options.time');
    plan.time = [int(t.year, 'options.time.year', 0, 65535), int(t.month, 'options.time.month', 1, 12), int(t.day, 'options.time.day', 1, 31),
      int(t.hour, 'options.time.hour', 0, 23), int(t.minute, 'options.time.minute', 0, 59), int(t.second, 'options.time.second', 0, 60)];
  }
  if (options.text !== undefined) plan.text = textOf(options.text);
  if (options.exif !== undefined) {
    // Exif data in PNG begins with the TIFF header, whose first two bytes
    // give the byte order; readers drop an eXIf chunk without them.
    const exif = bytesOf(options.exif, 'options.exif');
    if (exif.length === 0) fail(RangeError, 'options.exif is empty; an eXIf chunk holds Exif data, which begins with a TIFF header');
    if (exif.length < 2 || !((exif[0] === 0x4d && exif[1] === 0x4d) || (exif[0] === 0x49 && exif[1] === 0x49))) {
      const jpeg = exif.length >= 6 && exif.toString('latin1', 0, 6) === 'Exif\0\0' ? " (this is a JPEG APP1 segment: leave out its first six bytes, 'Exif\\0\\0')" : '';
      fail(RangeError, `options.exif must begin with a TIFF header's byte-order mark, 'MM' or 'II'${jpeg}`);
    }
    plan.exif = exif;
  }
  const chunks = chunksOf(options);
  if (chunks.length) plan.chunks = chunks;
  const metadata = (plan.iccProfile ? plan.iccProfile.length : 0) + (plan.exif ? plan.exif.length : 0) +
    (plan.text || []).reduce((n, t) => n + t.keyword.length + t.text.length + t.language.length + t.translatedKeyword.length + 16, 0) +
    chunks.reduce((n, c) => n + c.data.length + 12, 0);
  if (metadata > MAX_RESULT) fail(RangeError, `the metadata takes ${metadata} bytes, more than a result can hold (${MAX_RESULT})`);
  // The pixels last: every option is checked before any of them is read.
  if (check) check(plan);
  if (rowsLater) return plan;
  checkLength(pixels, read);
  if (colorType === 3) checkIndices(pixels, width, height, bitDepth, rowBytes, paletteSize);
  return plan;
}

module.exports = { planOf, layoutOf, checkLength, checkIndices, isFull, FULL_OPTIONS };
