'use strict';
// The public API: argument checking and named options over the native
// members, which do all PNG and pixel work. Every check here guards something
// the native members take on trust; nothing here touches pixels.
const fs = require('fs/promises');
const binaries = require('./lib/load');
const native = binaries.main;
const { extra } = binaries;
const { planOf, isFull } = require('./lib/encode-plan');

const MAX_PNG_SIDE = 1000000; // libpng's default limit for width and height
const MAX_U32 = 4294967295;
const LITTLE_ENDIAN = require('os').endianness() === 'LE';

function isView(value) {
  return ArrayBuffer.isView(value);
}

function checkView(value, name) {
  if (!isView(value)) throw new TypeError(`${name} must be a Buffer, TypedArray or DataView`);
}

function checkInteger(value, name, min, max) {
  if (typeof value !== 'number' || !Number.isInteger(value)) {
    throw new TypeError(`${name} must be an integer`);
  }
  if (value < min || value > max) throw new RangeError(`${name} must be from ${min} to ${max}, not ${value}`);
  return value;
}

function optional(value, name, min, max, fallback) {
  return value === undefined ? fallback : checkInteger(value, name, min, max);
}

function checkObject(value, name) {
  if (value === null || typeof value !== 'object') throw new TypeError(`${name} must be an object`);
}

// ---------------------------------------------------------------- decoding

function isPng(buffer) {
  checkView(buffer, 'buffer');
  return native.__native_isPng(buffer);
}

const FORMATS = { raw: 0, rgba8: 1, rgb8: 2, rgba16: 3, 'bgra-premultiplied': 4 };
const DEFAULT_MAX_PIXELS = 16383 * 16383;
const DEFAULT_MAX_METADATA = 8 * 1024 * 1024;
const MAX_METADATA_LIMIT = 256 * 1024 * 1024;

// A limit option: a whole number from 0 up, or Infinity for none.
function limit(value, name, fallback, max = Infinity) {
  if (value === undefined) return fallback;
  if (typeof value !== 'number' || !(Number.isInteger(value) || value === Infinity)) {
    throw new TypeError(`${name} must be an integer or Infinity`);
  }
  if (value < 0 || value > max) throw new RangeError(`${name} must be from 0 to ${max}, not ${value}`);
  return value;
}

// Turns decode options into the native arguments after the buffer.
function decodeArgs(buffer, options) {
  checkView(buffer, 'buffer');
  if (options === undefined) options = {};
  checkObject(options, 'options');
  const format = options.format === undefined ? 'raw' : options.format;
  if (typeof format !== 'string' || !Object.prototype.hasOwnProperty.call(FORMATS, format)) {
    throw new RangeError(`options.format must be one of ${Object.keys(FORMATS).map((f) => `'${f}'`).join(', ')}, not ${String(format)}`);
  }
  const decoder = options.decoder === undefined ? 'fast' : options.decoder;
  if (decoder !== 'fast' && decoder !== 'libpng') {
    throw new RangeError(`options.decoder must be 'fast' or 'libpng', not ${String(decoder)}`);
  }
  return [
    FORMATS[format],
    limit(options.maxPixels, 'options.maxPixels', DEFAULT_MAX_PIXELS),
    limit(options.maxMetadataBytes, 'options.maxMetadataBytes', DEFAULT_MAX_METADATA, MAX_METADATA_LIMIT),
    decoder === 'libpng' ? 1 : 0,
  ];
}

function decode(buffer, options) {
  return extra.decode(buffer, ...decodeArgs(buffer, options));
}

function checkSignal(options) {
  const signal = options === undefined || options === null ? undefined : options.signal;
  if (signal !== undefined && !(signal instanceof AbortSignal)) {
    throw new TypeError('options.signal must be an AbortSignal');
  }
  return signal;
}

// Runs one native pool job as a Promise that an AbortSignal can end: aborted
// before the call, it rejects at once and nothing is queued; aborted later, it
// rejects with the signal's reason at once, a job no pool thread has taken is
// cancelled (it never runs and its memory is released), and a running job
// completes with its result dropped. `start(done)` queues the job, returns its
// id, and `done` receives (err, result), or nothing for a cancelled job.
function poolJob(signal, start) {
  return new Promise((resolve, reject) => {
    if (signal && signal.aborted) throw signal.reason;
    let settled = false;
    let id = 0;
    const onAbort = () => {
      if (settled) return;
      settled = true;
      extra.cancel(id);
      reject(signal.reason);
    };
    id = start((...outcome) => {
      if (signal) signal.removeEventListener('abort', onAbort);
      if (settled || outcome.length === 0) return;
      settled = true;
      if (outcome[0]) reject(outcome[0]);
      else resolve(outcome[1]);
    });
    if (signal) signal.addEventListener('abort', onAbort, { once: true });
  });
}

// Decodes on libuv's worker pool. Bad arguments reject the Promise.
function decodeAsync(buffer, options) {
  return new Promise((resolve) => {
    const args = decodeArgs(buffer, options);
    const signal = checkSignal(options);
    resolve(poolJob(signal, (done) => extra.decodeAsync(buffer, ...args, done)));
  });
}

function readInfo(buffer, options) {
  checkView(buffer, 'buffer');
  if (options === undefined) options = {};
  checkObject(options, 'options');
  return extra.readInfo(buffer, limit(options.maxMetadataBytes, 'options.maxMetadataBytes', DEFAULT_MAX_METADATA, MAX_METADATA_LIMIT));
}

async function readPngFile(path, options) {
  // Bad options are refused before the file is read.
  decodeArgs(Buffer.alloc(0), options);
  const signal = checkSignal(options);
  return decodeAsync(await fs.readFile(path, { signal }), options);
}

// ---------------------------------------------------------------- encoding

const INPUT_FORMATS = { rgba: 0, 'bgra-premultiplied': 1 };

// Turns encode options into the six native arguments.
function encodeArgs(pixels, options) {
  checkView(pixels, 'pixels');
  checkObject(options, 'options');
  const width = checkInteger(options.width, 'options.width', 1, MAX_PNG_SIDE);
  const height = checkInteger(options.height, 'options.height', 1, MAX_PNG_SIDE);
  const inputFormat = options.inputFormat === undefined ? 'rgba' : options.inputFormat;
  if (!Object.prototype.hasOwnProperty.call(INPUT_FORMATS, inputFormat)) {
    throw new RangeError(`options.inputFormat must be 'rgba' or 'bgra-premultiplied', not ${String(inputFormat)}`);
  }
  let alpha = options.alpha;
  if (alpha === undefined) {
    alpha = inputFormat === 'bgra-premultiplied' || pixels.byteLength === width * height * 4;
  } else if (typeof alpha !== 'boolean') {
    throw new TypeError('options.alpha must be a boolean');
  } else if (!alpha && inputFormat === 'bgra-premultiplied') {
    throw new RangeError("options.inputFormat 'bgra-premultiplied' needs options.alpha true");
  }
  const level = optional(options.level, 'options.level', 0, 9, 6);
  const needed = width * height * (alpha ? 4 : 3);
  if (pixels.byteLength < needed) {
    throw new RangeError(`pixels holds ${pixels.byteLength} bytes; ${width} x ${height} ${alpha ? 'RGBA' : 'RGB'} needs ${needed}`);
  }
  return [pixels, width, height, alpha, level, INPUT_FORMATS[inputFormat]];
}

// The native call an encode takes: today's six arguments, or a plan when
// any option of the full encoder is given.
function chooseEncode(pixels, options) {
  checkView(pixels, 'pixels');
  checkObject(options, 'options');
  const threads = optional(options.threads, 'options.threads', 1, 1024, 1);
  if (!isFull(options) && threads === 1) return { args: encodeArgs(pixels, options) };
  const level = optional(options.level, 'options.level', 0, 9, 6);
  const plan = planOf(pixels, options, level);
  // Interlaced images, and libdeflate's one-call deflate, are encoded on one thread.
  return { plan, threads: plan.interlace || plan.deflater === 1 ? 1 : threads };
}

function encode(pixels, options) {
  const job = chooseEncode(pixels, options);
  return job.plan ? extra.encodePlan(pixels, job.plan) : extra.encode(...job.args);
}

// With a callback, bad arguments throw at once; without one, the returned
// Promise rejects with the same errors.
function encodeAsync(pixels, options, callback) {
  if (callback !== undefined && typeof callback !== 'function') {
    throw new TypeError('callback must be a function');
  }
  const run = () => {
    const job = chooseEncode(pixels, options);
    const signal = checkSignal(options);
    return poolJob(signal, (done) => {
      if (!job.plan) return extra.encodeAsync(...job.args, done);
      if (job.threads > 1) return extra.encodeStripsAsync(pixels, job.plan, job.threads, done);
      return extra.encodePlanAsync(pixels, job.plan, done);
    });
  };
  if (callback) {
    run().then((png) => callback(null, png), (err) => callback(err));
    return undefined;
  }
  return new Promise((resolve) => resolve(run()));
}

async function writePngFile(path, pixels, options) {
  const png = await encodeAsync(pixels, options);
  await fs.writeFile(path, png, { signal: checkSignal(options) });
  return png;
}

// ---------------------------------------------------------------- raw pixels

// Checks a raw image { data, width, height, bitDepth } and derives its pixel
// size and channel count the way the native operations do.
function rawImage(image, name) {
  checkObject(image, name);
  checkView(image.data, `${name}.data`);
  const width = checkInteger(image.width, `${name}.width`, 1, MAX_U32);
  const height = checkInteger(image.height, `${name}.height`, 1, MAX_U32);
  const bitDepth = optional(image.bitDepth, `${name}.bitDepth`, 1, 16, 8);
  const pixels = width * height;
  const length = image.data.byteLength;
  if (pixels > MAX_U32 || length % pixels !== 0 || length === 0) {
    throw new RangeError(`${name}.data holds ${length} bytes, which is no whole number of bytes for each of ${width} x ${height} pixels`);
  }
  const pixelSize = length / pixels;
  const sampleBytes = bitDepth > 8 ? 2 : 1;
  if (pixelSize % sampleBytes !== 0) {
    throw new RangeError(`${name} has ${pixelSize}-byte pixels, which do not hold whole ${bitDepth}-bit samples`);
  }
  // A decoded 'rgba16' image holds its samples in host byte order; the native
  // operations lay two-byte samples most significant byte first.
  const swap = sampleBytes === 2 && image.format === 'rgba16' && LITTLE_ENDIAN;
  return { data: image.data, width, height, bitDepth, pixelSize, channels: pixelSize / sampleBytes, sampleMax: sampleBytes === 2 ? 65535 : 255, swap };
}

function colourOf(colour, image, name) {
  if (!Array.isArray(colour)) throw new TypeError(`${name} must be an array`);
  if (colour.length !== image.channels) {
    throw new RangeError(`${name} must have ${image.channels} entries, one for each channel, not ${colour.length}`);
  }
  colour.forEach((v, i) => checkInteger(v, `${name}[${i}]`, 0, image.sampleMax));
  return image.swap ? colour.map((v) => ((v & 0xff) << 8) | (v >> 8)) : colour;
}

// How much of a source run from `from` fits into a target run from `at`.
function fit(sourceSize, from, targetSize, at) {
  return Math.max(0, Math.min(sourceSize - from, targetSize - at));
}

// Checks a rectangle against a width x height area; with `clip` it may reach
// outside, and the native operation clips it.
function checkRect(x, y, w, h, width, height, what, clip) {
  if (!clip && (x + w > width || y + h > height)) {
    throw new RangeError(`${what} (${w} x ${h} at ${x}, ${y}) reaches outside the ${width} x ${height} image; pass clip: true to clip it`);
  }
}

function fill(image, colour, options = {}) {
  const img = rawImage(image, 'image');
  const laid = colourOf(colour, img, 'color');
  checkObject(options, 'options');
  const x = optional(options.x, 'options.x', 0, MAX_U32, 0);
  const y = optional(options.y, 'options.y', 0, MAX_U32, 0);
  const w = optional(options.width, 'options.width', 0, MAX_U32, Math.max(0, img.width - x));
  const h = optional(options.height, 'options.height', 0, MAX_U32, Math.max(0, img.height - y));
  checkRect(x, y, w, h, img.width, img.height, 'the rectangle', options.clip === true);
  native.__native_fill(img.data, img.width, img.height, x, y, w, h, laid, img.bitDepth);
  return image;
}

function resize(image, options) {
  const img = rawImage(image, 'image');
  checkObject(options, 'options');
  const width = checkInteger(options.width, 'options.width', 0, MAX_U32);
  const height = checkInteger(options.height, 'options.height', 0, MAX_U32);
  const x = optional(options.x, 'options.x', 0, MAX_U32, 0);
  const y = optional(options.y, 'options.y', 0, MAX_U32, 0);
  const sx = optional(options.sourceX, 'options.sourceX', 0, MAX_U32, 0);
  const sy = optional(options.sourceY, 'options.sourceY', 0, MAX_U32, 0);
  // By default the block is as much of the source as fits at (x, y).
  const bw = optional(options.blockWidth, 'options.blockWidth', 0, MAX_U32, fit(img.width, sx, width, x));
  const bh = optional(options.blockHeight, 'options.blockHeight', 0, MAX_U32, fit(img.height, sy, height, y));
  const background = options.background === undefined
    ? new Array(img.channels).fill(0)
    : colourOf(options.background, img, 'options.background');
  const clip = options.clip === true;
  checkRect(sx, sy, bw, bh, img.width, img.height, 'the source block', clip);
  checkRect(x, y, bw, bh, width, height, 'the placed block', clip);
  const data = native.__native_resize(img.data, img.width, img.height, width, height, x, y, sx, sy, bw, bh, background, img.bitDepth);
  const result = { data, width, height, bitDepth: img.bitDepth };
  // A converted layout stays what it was (rgba16 keeps its host byte order).
  if (typeof image.format === 'string') result.format = image.format;
  return result;
}

function crop(image, rect) {
  checkObject(rect, 'rect');
  const x = optional(rect.x, 'rect.x', 0, MAX_U32, 0);
  const y = optional(rect.y, 'rect.y', 0, MAX_U32, 0);
  const width = checkInteger(rect.width, 'rect.width', 1, MAX_U32);
  const height = checkInteger(rect.height, 'rect.height', 1, MAX_U32);
  return resize(image, { width, height, sourceX: x, sourceY: y, blockWidth: width, blockHeight: height });
}

function pad(image, options) {
  checkObject(options, 'options');
  const img = rawImage(image, 'image');
  const top = optional(options.top, 'options.top', 0, MAX_U32, 0);
  const right = optional(options.right, 'options.right', 0, MAX_U32, 0);
  const bottom = optional(options.bottom, 'options.bottom', 0, MAX_U32, 0);
  const left = optional(options.left, 'options.left', 0, MAX_U32, 0);
  const width = checkInteger(img.width + left + right, 'the padded width', 1, MAX_U32);
  const height = checkInteger(img.height + top + bottom, 'the padded height', 1, MAX_U32);
  return resize(image, { width, height, x: left, y: top, background: options.background });
}

// Whether two views share any byte of memory.
function overlaps(a, b) {
  if (a.buffer !== b.buffer) return false;
  return a.byteOffset < b.byteOffset + b.byteLength && b.byteOffset < a.byteOffset + a.byteLength;
}

function copy(source, target, options = {}) {
  const src = rawImage(source, 'source');
  const dst = rawImage(target, 'target');
  checkObject(options, 'options');
  if (src.pixelSize !== dst.pixelSize) {
    throw new RangeError(`source has ${src.pixelSize}-byte pixels and target ${dst.pixelSize}-byte pixels`);
  }
  const sx = optional(options.sourceX, 'options.sourceX', 0, MAX_U32, 0);
  const sy = optional(options.sourceY, 'options.sourceY', 0, MAX_U32, 0);
  const x = optional(options.x, 'options.x', 0, MAX_U32, 0);
  const y = optional(options.y, 'options.y', 0, MAX_U32, 0);
  // By default the block is as much of the source as fits at (x, y).
  const w = optional(options.width, 'options.width', 0, MAX_U32, fit(src.width, sx, dst.width, x));
  const h = optional(options.height, 'options.height', 0, MAX_U32, fit(src.height, sy, dst.height, y));
  const clip = options.clip === true;
  checkRect(sx, sy, w, h, src.width, src.height, 'the source block', clip);
  checkRect(x, y, w, h, dst.width, dst.height, 'the target block', clip);
  let from = src.data;
  let fromY = sy;
  let fromHeight = src.height;
  if (sy < src.height && overlaps(src.data, dst.data)) {
    // The native member copies rows top to bottom; when source and target
    // share memory, the block is taken from a copy of its rows, so that it
    // moves as a whole, as memmove would move it.
    const stride = src.width * src.pixelSize;
    const rows = Math.min(h, src.height - sy);
    const bytes = new Uint8Array(src.data.buffer, src.data.byteOffset, src.data.byteLength);
    from = bytes.slice(sy * stride, (sy + rows) * stride);
    fromY = 0;
    fromHeight = rows;
  }
  if (fromHeight > 0) {
    native.__native_copy(from, dst.data, src.width, fromHeight, dst.width, dst.height, sx, fromY, w, h, x, y);
  }
  return target;
}

module.exports = {
  binaries: Object.freeze({ ...binaries.paths }),
  isPng, decode, decodeAsync, readInfo, readPngFile, encode, encodeAsync, writePngFile, fill, resize, crop, pad, copy, native,
};
