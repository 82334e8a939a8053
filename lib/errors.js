'use strict';
// The errors the public functions give: each gets a stable `code` (the table
// in the README, "Error messages"), a damaged file's message carries libpng's
// reason, and a refused non-PNG input is named by what its first bytes look
// like. The functions are wrapped once, in index.js; the argument layers and
// the native members keep throwing their own messages, and this file only
// adds to them.

const CODES = Object.freeze({
  ARGUMENT: 'ERR_ARGUMENT',
  NOT_PNG: 'ERR_NOT_PNG',
  PNG_TRUNCATED: 'ERR_PNG_TRUNCATED',
  PNG_INVALID: 'ERR_PNG_INVALID',
  APNG_INVALID: 'ERR_APNG_INVALID',
  LIMIT: 'ERR_LIMIT',
  TOO_LARGE: 'ERR_TOO_LARGE',
  ENCODE: 'ERR_ENCODE',
  CLOSED: 'ERR_CLOSED',
});

const SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

// Formats by their first bytes: [name, test of the head (a Buffer)].
const ascii = (head, at, text) => head.length >= at + text.length && head.toString('latin1', at, at + text.length) === text;
const FORMATS = [
  ['a JPEG image', (h) => h.length >= 3 && h[0] === 0xff && h[1] === 0xd8 && h[2] === 0xff],
  ['a GIF image', (h) => ascii(h, 0, 'GIF87a') || ascii(h, 0, 'GIF89a')],
  ['a WebP image', (h) => ascii(h, 0, 'RIFF') && ascii(h, 8, 'WEBP')],
  ['an AVIF image', (h) => ascii(h, 4, 'ftyp') && (ascii(h, 8, 'avif') || ascii(h, 8, 'avis'))],
  ['a HEIF image', (h) => ascii(h, 4, 'ftyp') && ['heic', 'heix', 'hevc', 'heim', 'heis', 'mif1', 'msf1'].some((b) => ascii(h, 8, b))],
  ['a JPEG XL image', (h) => (h.length >= 2 && h[0] === 0xff && h[1] === 0x0a) || ascii(h, 4, 'JXL ')],
  ['a JPEG 2000 image', (h) => ascii(h, 4, 'jP  ') || (h.length >= 4 && h.readUInt32BE(0) === 0xff4fff51)],
  ['a TIFF image', (h) => ascii(h, 0, 'II*\0') || ascii(h, 0, 'MM\0*')],
  ['a BMP image', (h) => ascii(h, 0, 'BM') && h.length >= 14],
  ['an ICO icon', (h) => h.length >= 4 && h.readUInt32BE(0) === 0x00000100],
  ['a QOI image', (h) => ascii(h, 0, 'qoif')],
  ['a Photoshop document', (h) => ascii(h, 0, '8BPS')],
  ['an MNG animation', (h) => h.length >= 4 && h[0] === 0x8a && ascii(h, 1, 'MNG')],
  ['a JNG image', (h) => h.length >= 4 && h[0] === 0x8b && ascii(h, 1, 'JNG')],
  ['a PDF document', (h) => ascii(h, 0, '%PDF')],
  ['gzip data', (h) => h.length >= 2 && h[0] === 0x1f && h[1] === 0x8b],
  ['a ZIP archive', (h) => ascii(h, 0, 'PK\x03\x04')],
  ['text (SVG, XML or HTML)', (h) => /^(\xef\xbb\xbf)?\s*</.test(h.toString('latin1'))],
  ['base64 text (a data URL or an encoded PNG: decode it first)', (h) => ascii(h, 0, 'data:') || ascii(h, 0, 'iVBORw0KGgo')],
];

const hex = (bytes) => [...bytes].map((b) => b.toString(16).toUpperCase().padStart(2, '0')).join(' ');

// What the input of a refused "Invalid PNG buffer." looks like: the reason
// added to the message, and its code.
function notPng(input) {
  if (!ArrayBuffer.isView(input)) return null;
  const head = Buffer.from(input.buffer, input.byteOffset, Math.min(input.byteLength, 16));
  if (head.length === 0) return { reason: 'the buffer is empty', code: CODES.NOT_PNG };
  if (head.length < 8 && SIGNATURE.subarray(0, head.length).equals(head)) {
    return { reason: `it ends after ${head.length} of the 8 bytes of the PNG signature`, code: CODES.PNG_TRUNCATED };
  }
  for (const [name, test] of FORMATS) {
    if (test(head)) return { reason: `this is ${name}, not a PNG (it begins ${hex(head.subarray(0, 4))})`, code: CODES.NOT_PNG };
  }
  if (head.length >= 4 && SIGNATURE.subarray(0, 4).equals(head.subarray(0, 4))) {
    const lineEndings = [...head.subarray(4, 8)].every((b) => b === 0x0d || b === 0x0a || b === 0x1a);
    return { reason: `the PNG signature is damaged (${hex(head.subarray(0, 8))} where PNG has ${hex(SIGNATURE)}` +
      `${lineEndings ? ', as a transfer that converts line endings leaves it' : ''})`, code: CODES.PNG_INVALID };
  }
  return { reason: `it begins ${hex(head.subarray(0, 8))}, not with the PNG signature (${hex(SIGNATURE)})`, code: CODES.NOT_PNG };
}

// A libpng reason for a file that ends too soon.
const TRUNCATED = /Read past the end|Not enough image data|end of (the )?(file|input|stream)|cut off|truncated/i;

function setMessage(err, message) {
  const before = `${err.name}: ${err.message}`;
  const stack = err.stack;
  err.message = message;
  if (typeof stack === 'string' && stack.startsWith(before)) err.stack = `${err.name}: ${message}${stack.slice(before.length)}`;
}

function setCode(err, code) {
  Object.defineProperty(err, 'code', { value: code, enumerable: true, writable: true, configurable: true });
  return err;
}

// Adds the code (and, for a refused or damaged file, the reason) to `err`, an
// error that a public function of this package threw or emitted, and returns
// it. `input` is the PNG bytes the call was given, where there are some.
// Errors that already have a code (those of fs and of Node's streams) and
// values that are not errors are returned as they are. With `strict`, an
// error this package does not know is left alone too (a stream can be
// destroyed with anyone's error).
function explain(err, input, strict = false) {
  if (!(err instanceof Error) || err.code !== undefined || err.name === 'AbortError') return err;
  const message = err.message;
  if (message === 'Invalid PNG buffer.') {
    const found = notPng(input);
    if (found === null) return setCode(err, CODES.NOT_PNG);
    setMessage(err, `Invalid PNG buffer: ${found.reason}`);
    return setCode(err, found.code);
  }
  const damaged = /^Error decoding PNG buffer\.$/.test(message) ? 'Error decoding PNG buffer' :
    /^The PNG stream is damaged or cut off: [^;]*$/.test(message) ? message : null;
  if (damaged !== null) {
    const reason = typeof err.cause === 'string' ? err.cause : err.cause instanceof Error ? err.cause.message : '';
    if (reason !== '') setMessage(err, damaged.startsWith('The PNG stream') ? `${damaged}; ${reason}` : `${damaged}: ${reason}`);
    return setCode(err, TRUNCATED.test(reason) ? CODES.PNG_TRUNCATED : CODES.PNG_INVALID);
  }
  if (message.startsWith('Damaged animation: ')) return setCode(err, CODES.APNG_INVALID);
  if (/more than options\.max[A-Za-z]+ \(/.test(message) || (err instanceof RangeError && /options\.maxPixels/.test(message) && /would/.test(message))) {
    return setCode(err, CODES.LIMIT);
  }
  if (/too large|out of memory|more than a result can hold|Could not create PNG|Unable to initialize libpng/i.test(message)) {
    return setCode(err, CODES.TOO_LARGE);
  }
  if (/is closed|busy\.$/.test(message)) return setCode(err, CODES.CLOSED);
  if (/^Error encoding PNG\.|ICC profile is not one libpng accepts|^The strip encoder takes/.test(message)) {
    return setCode(err, CODES.ENCODE);
  }
  if (strict && !/^(options|createEncoder|createDecoder|Rows|The chunk)\b/.test(message)) return err;
  if (err instanceof TypeError || err instanceof RangeError) return setCode(err, CODES.ARGUMENT);
  return err;
}

// `fn` with its errors explained: thrown, rejected, or given to a callback
// argument. `inputAt` is the index of the argument that holds PNG bytes.
function explained(fn, inputAt = -1) {
  const wrapped = {
    [fn.name](...args) {
      const input = inputAt >= 0 ? args[inputAt] : undefined;
      // A cancelled call's error is its signal's reason, the caller's own value.
      const reason = (err) => {
        const options = args.find((a) => a !== null && typeof a === 'object' && a.signal instanceof AbortSignal);
        return options !== undefined && err === options.signal.reason ? err : explain(err, input);
      };
      for (let i = 0; i < args.length; i++) {
        if (typeof args[i] === 'function') {
          const callback = args[i];
          args[i] = function (err, ...rest) { return callback.call(this, err && reason(err), ...rest); };
        }
      }
      let result;
      try {
        result = fn.apply(this, args);
      } catch (err) {
        throw reason(err);
      }
      if (result instanceof Promise) return result.catch((err) => { throw reason(err); });
      return result;
    },
  }[fn.name];
  Object.defineProperty(wrapped, 'length', { value: fn.length });
  return wrapped;
}

// A stream of createDecoder or createEncoder with its errors explained: the
// first bytes written are kept to name a refused input.
function explainedStream(stream) {
  let head = Buffer.alloc(0);
  for (const method of ['_transform', '_write']) {
    const write = stream[method];
    if (typeof write !== 'function') continue;
    stream[method] = function (chunk, encoding, callback) {
      if (head.length < 16 && ArrayBuffer.isView(chunk)) {
        const bytes = Buffer.from(chunk.buffer, chunk.byteOffset, Math.min(chunk.byteLength, 16 - head.length));
        head = Buffer.concat([head, bytes]);
      }
      return write.call(this, chunk, encoding, callback);
    };
    break;
  }
  const destroy = stream._destroy;
  stream._destroy = function (err, callback) {
    return destroy.call(this, err && explain(err, head, true), callback);
  };
  return stream;
}

module.exports = { CODES, explain, explained, explainedStream, notPng };
