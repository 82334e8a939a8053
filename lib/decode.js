'use strict';
// The decoding functions' argument layer: signature test, decode on the
// script thread or the worker pool, header and metadata alone, and a file
// read. The native members of the second module do the work.
const fs = require('fs/promises');
const { extra } = require('./load');
const { checkView, checkObject, limit, checkSignal, checkKnown } = require('./checks');
const { poolJob } = require('./pool');
const { explain } = require('./errors');

const FORMATS = { raw: 0, rgba8: 1, rgb8: 2, rgba16: 3, 'bgra-premultiplied': 4 };
const DEFAULT_MAX_PIXELS = 16383 * 16383;
const DEFAULT_MAX_METADATA = 8 * 1024 * 1024;
const MAX_METADATA_LIMIT = 256 * 1024 * 1024;

// The option names each function takes.
const DECODE_OPTIONS = ['format', 'maxPixels', 'decoder', 'maxMetadataBytes', 'chunks', 'into'];
const ASYNC_DECODE_OPTIONS = [...DECODE_OPTIONS, 'signal'];
const INFO_OPTIONS = ['maxMetadataBytes', 'chunks'];

// The eight bytes every PNG file begins with.
const SIGNATURE = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];

function isPng(buffer) {
  checkView(buffer, 'buffer');
  // A byte array (a Buffer) is read here: eight comparisons cost less than
  // a call into the native module. Any other view is the native test's.
  if (buffer instanceof Uint8Array) {
    if (buffer.length < 8) return false;
    for (let i = 0; i < 8; i++) if (buffer[i] !== SIGNATURE[i]) return false;
    return true;
  }
  return extra.isPng(buffer);
}

// The name of a decoded layout, checked; `fallback` when it is absent.
function formatOption(value, fallback) {
  const format = value === undefined ? fallback : value;
  if (typeof format !== 'string' || !Object.prototype.hasOwnProperty.call(FORMATS, format)) {
    throw new RangeError(`options.format must be one of ${Object.keys(FORMATS).map((f) => `'${f}'`).join(', ')}, not ${String(format)}`);
  }
  return format;
}

// The decoding path as the native argument: 0 for the fast path, 1 for libpng alone.
function decoderOption(value) {
  const decoder = value === undefined ? 'fast' : value;
  if (decoder !== 'fast' && decoder !== 'libpng') {
    throw new RangeError(`options.decoder must be 'fast' or 'libpng', not ${String(decoder)}`);
  }
  return decoder === 'libpng' ? 1 : 0;
}

// options.maxMetadataBytes, checked, or its default.
function metadataLimit(options) {
  return limit(options.maxMetadataBytes, 'options.maxMetadataBytes', DEFAULT_MAX_METADATA, MAX_METADATA_LIMIT);
}

// Turns decode options into the native arguments after the buffer.
function decodeArgs(buffer, options, known = DECODE_OPTIONS, what = 'decode') {
  checkView(buffer, 'buffer');
  if (options === undefined) options = {};
  checkObject(options, 'options');
  checkKnown(options, known, 'options', what);
  return [
    FORMATS[formatOption(options.format, 'raw')],
    limit(options.maxPixels, 'options.maxPixels', DEFAULT_MAX_PIXELS),
    metadataLimit(options),
    decoderOption(options.decoder),
  ];
}

// Whether the result lists the chunks pixmill does not interpret.
function chunksOption(options) {
  if (options === undefined) return false;
  if (options.chunks !== undefined && typeof options.chunks !== 'boolean') throw new TypeError('options.chunks must be a boolean');
  return options.chunks === true;
}

// The caller's block for the rows (options.into), or undefined: any typed
// array or DataView that shares no byte with the PNG bytes.
function intoOf(buffer, options) {
  const into = options === undefined || options === null ? undefined : options.into;
  if (into === undefined) return undefined;
  if (!ArrayBuffer.isView(into)) throw new TypeError('options.into must be a Buffer, TypedArray or DataView');
  if (overlaps(into, buffer)) throw new RangeError('options.into shares memory with buffer');
  return into;
}

function overlaps(a, b) {
  if (a.buffer !== b.buffer) return false;
  return a.byteOffset < b.byteOffset + b.byteLength && b.byteOffset < a.byteOffset + a.byteLength;
}

// The result's data as a Buffer over the first `size` bytes of `into`, where
// the rows are. A fresh block from the pool (the job could not write into a
// resizable `into` in place) is copied over first.
function intoResult(result, into, size) {
  if (into.byteLength === 0 && size > 0) throw new TypeError('options.into was detached while the decode ran');
  if (result.data !== undefined) {
    if (into.byteLength < size) {
      throw new RangeError(`options.into holds ${into.byteLength} bytes, too few for the ${result.width} x ${result.height} rows of ${result.rowBytes} bytes (${size})`);
    }
    new Uint8Array(into.buffer, into.byteOffset, size).set(result.data);
  }
  result.data = Buffer.from(into.buffer, into.byteOffset, size);
  return result;
}

function decode(buffer, options) {
  const args = decodeArgs(buffer, options);
  const into = intoOf(buffer, options);
  const result = extra.decode(buffer, ...args, chunksOption(options), into);
  return into === undefined ? result : intoResult(result, into, result.rowBytes * result.height);
}

// Decodes on libuv's worker pool. Bad arguments reject the Promise.
function decodeAsync(buffer, options) {
  return new Promise((resolve) => {
    const args = decodeArgs(buffer, options, ASYNC_DECODE_OPTIONS, 'decodeAsync');
    const signal = checkSignal(options);
    const chunks = chunksOption(options);
    const into = intoOf(buffer, options);
    const job = poolJob(signal, (done) => extra.decodeAsync(buffer, ...args, done, chunks, into));
    resolve(into === undefined ? job : job.then((result) => intoResult(result, into, result.rowBytes * result.height)));
  });
}

function readInfo(buffer, options) {
  checkView(buffer, 'buffer');
  if (options === undefined) options = {};
  checkObject(options, 'options');
  checkKnown(options, INFO_OPTIONS, 'options', 'readInfo');
  return extra.readInfo(buffer, metadataLimit(options), chunksOption(options));
}

async function readPngFile(path, options) {
  // Bad options are refused before the file is read.
  decodeArgs(Buffer.alloc(0), options, ASYNC_DECODE_OPTIONS, 'readPngFile');
  const signal = checkSignal(options);
  const bytes = await fs.readFile(path, { signal });
  return decodeAsync(bytes, options).catch((err) => { throw explain(err, bytes); });
}

module.exports = {
  FORMATS, DEFAULT_MAX_PIXELS, DECODE_OPTIONS,
  formatOption, decoderOption, metadataLimit, isPng, decodeArgs, decode, decodeAsync, readInfo, readPngFile,
};
