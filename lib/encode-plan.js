'use strict';
// Turns encode options (today's, or those of a decode result) into the plan
// object the native encoder reads: numbers, arrays of numbers and Buffers
// only. Every check that names an option is made here, before any pixel is
// read, so that a refused encode writes nothing.

const COLOR_TYPES = { 'gray-scale': 0, rgb: 2, palette: 3, 'gray-scale-alpha': 4, rgba: 6 };
const CHANNELS = { 0: 1, 2: 3, 3: 1, 4: 2, 6: 4 };
const DEPTHS = { 0: [1, 2, 4, 8, 16], 2: [8, 16], 3: [1, 2, 4, 8], 4: [8, 16], 6: [8, 16] };
const FILTERS = { none: 0x08, sub: 0x10, up: 0x20, average: 0x40, paeth: 0x80, adaptive: 0xf8 };
const DEFLATERS = { zlib: 0, libdeflate: 1, isal: 2 };
const STRATEGIES = { default: 0, filtered: 1, huffman: 2, rle: 3, fixed: 4 };
const INTENTS = { perceptual: 0, 'relative-colorimetric': 1, saturation: 2, 'absolute-colorimetric': 3 };
// The layouts of decode results: colour type, depth and how the rows are held.
const FORMATS = {
  rgba8: [6, 8, 0], rgb8: [2, 8, 0], rgba16: [6, 16, 1], 'bgra-premultiplied': [6, 8, 2],
};
const MAX_SIDE = 1000000;
const MAX_RESULT = 0x3fffffff;
// Text above this many bytes is compressed unless `compressed` says otherwise.
const COMPRESS_ABOVE = 1024;

// The options that only the full encoder knows; with none of them, an encode
// goes the way it always has.
const FULL_OPTIONS = ['format', 'colorType', 'bitDepth', 'palette', 'transparency', 'interlaceType', 'filters',
  'strategy', 'deflater', 'text', 'iccProfile', 'srgbIntent', 'gamma', 'chromaticities', 'significantBits', 'backgroundColor',
  'pixelsPerMeterX', 'pixelsPerMeterY', 'dpi', 'time', 'offsetX', 'offsetY', 'exif'];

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

// A colour given by colour type: { gray }, { red, green, blue } or { index }.
function colourOf(value, name, colorType, bitDepth, paletteSize) {
  obj(value, name);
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

// The plan for `pixels` under `options` (already checked to be an object).
function planOf(pixels, options, level) {
  const width = int(options.width, 'options.width', 1, MAX_SIDE);
  const height = int(options.height, 'options.height', 1, MAX_SIDE);
  const format = options.format === undefined ? 'raw' : options.format;
  let colorType, bitDepth, layout;
  const converted = format !== 'raw';
  if (converted) {
    if (!has(FORMATS, format)) oneOf(format, { raw: 0, ...FORMATS }, 'options.format');
    [colorType, bitDepth, layout] = FORMATS[format];
    if (options.colorType !== undefined && COLOR_TYPES[options.colorType] !== colorType) {
      fail(RangeError, `options.colorType ${String(options.colorType)} does not match options.format '${format}'`);
    }
    if (options.bitDepth !== undefined && options.bitDepth !== bitDepth) {
      fail(RangeError, `options.bitDepth ${String(options.bitDepth)} does not match options.format '${format}'`);
    }
  } else {
    if (options.colorType === undefined) {
      if (options.inputFormat === 'bgra-premultiplied') { colorType = 6; layout = 2; } else {
        colorType = options.alpha === false || (options.alpha === undefined && pixels.byteLength !== width * height * 4) ? 2 : 6;
      }
    } else {
      colorType = oneOf(options.colorType, COLOR_TYPES, 'options.colorType');
    }
    bitDepth = options.bitDepth === undefined ? 8 : int(options.bitDepth, 'options.bitDepth', 1, 16);
    if (!DEPTHS[colorType].includes(bitDepth)) {
      fail(RangeError, `options.bitDepth must be one of ${DEPTHS[colorType].join(', ')} for ${Object.keys(COLOR_TYPES).find((k) => COLOR_TYPES[k] === colorType)}, not ${bitDepth}`);
    }
    layout = layout || 0;
  }
  const channels = CHANNELS[colorType];
  const rowBytes = layout === 1 ? width * 8 : Math.ceil((width * channels * bitDepth) / 8);
  const needed = rowBytes * height;
  if (pixels.byteLength < needed) {
    fail(RangeError, `pixels holds ${pixels.byteLength} bytes; ${width} x ${height} at ${rowBytes} bytes a row needs ${needed}`);
  }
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

  // A converted decode result keeps the metadata that still describes its
  // pixels: tRNS, bKGD and sBIT belong to the file's own layout.
  const source = options.source;
  const sameLayout = !converted || (source && source.bitDepth === bitDepth && COLOR_TYPES[source.colorType] === colorType);
  let paletteSize = 0;
  if (options.palette !== undefined) {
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
  if (colorType === 3) checkIndices(pixels, width, height, bitDepth, rowBytes, paletteSize);
  if (options.transparency !== undefined && sameLayout) {
    const t = obj(options.transparency, 'options.transparency');
    if (colorType === 3) {
      if (t.alphas !== undefined) {
        if (!Array.isArray(t.alphas) || t.alphas.length > paletteSize) fail(RangeError, `options.transparency.alphas must be an array of at most ${paletteSize} alphas, one per palette entry`);
        if (plan.paletteAlphas && t.alphas.length) fail(RangeError, 'give palette alphas in options.palette or options.transparency.alphas, not both');
        if (t.alphas.length) plan.paletteAlphas = Buffer.from(t.alphas.map((a, i) => int(a, `options.transparency.alphas[${i}]`, 0, 255)));
      }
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
    plan.significantBits = [get('red', colour), get('green', colour), get('blue', colour), get('gray', !colour), get('alpha', colorType === 4 || colorType === 6)];
  }
  if (options.gamma !== undefined) {
    if (typeof options.gamma !== 'number' || !(options.gamma > 0) || options.gamma > 21474) fail(RangeError, 'options.gamma must be a number above 0 and at most 21474');
    plan.gamma = [Math.round(options.gamma * 100000)];
  }
  if (options.chromaticities !== undefined) {
    const c = obj(options.chromaticities, 'options.chromaticities');
    plan.chromaticities = ['whiteX', 'whiteY', 'redX', 'redY', 'greenX', 'greenY', 'blueX', 'blueY'].map((k) => {
      if (typeof c[k] !== 'number' || !(c[k] >= 0) || c[k] > 21474) fail(RangeError, `options.chromaticities.${k} must be a number from 0 to 21474`);
      return Math.round(c[k] * 100000);
    });
  }
  if (options.srgbIntent !== undefined) plan.srgbIntent = oneOf(options.srgbIntent, INTENTS, 'options.srgbIntent');
  if (options.iccProfile !== undefined) {
    const p = obj(options.iccProfile, 'options.iccProfile');
    plan.iccName = keyword(p.name === undefined ? 'ICC profile' : p.name, 'options.iccProfile.name');
    plan.iccProfile = bytesOf(p.data, 'options.iccProfile.data');
  }
  if (options.dpi !== undefined) {
    if (typeof options.dpi !== 'number' || !(options.dpi > 0) || options.dpi > 54000000) fail(RangeError, 'options.dpi must be a number above 0');
    const ppm = Math.round(options.dpi / 0.0254);
    plan.density = [ppm, ppm];
  } else if (options.pixelsPerMeterX || options.pixelsPerMeterY) {
    plan.density = [int(options.pixelsPerMeterX || 0, 'options.pixelsPerMeterX', 0, 2147483647), int(options.pixelsPerMeterY || 0, 'options.pixelsPerMeterY', 0, 2147483647)];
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
  if (options.exif !== undefined) plan.exif = bytesOf(options.exif, 'options.exif');
  const metadata = (plan.iccProfile ? plan.iccProfile.length : 0) + (plan.exif ? plan.exif.length : 0) +
    (plan.text || []).reduce((n, t) => n + t.keyword.length + t.text.length + t.language.length + t.translatedKeyword.length + 16, 0);
  if (metadata > MAX_RESULT) fail(RangeError, `the metadata takes ${metadata} bytes, more than a result can hold (${MAX_RESULT})`);
  return plan;
}

module.exports = { planOf, isFull };
