'use strict';
// The chained pipeline: pixmill(input).scale(...).rotate(90).png(...).toFile(path).
//
// Steps are recorded, then planned as a whole once the PNG's header is
// known (sizes, the working layout and whether the plan can run in bands)
// before any pixel moves; every end returns a Promise. Two ways to run a
// plan:
//   - in bands, when the steps are crops, pads and at most one scale (any
//     fit), and the end writes a PNG: the incremental decoder's bands go
//     through the row framers (crop, pad, a fit's crop or frame), the
//     band-wise scaler and the row encoder, so only bands are ever held;
//   - whole, otherwise: decodeAsync, each step on the pool (scaleAsync,
//     rotateAsync, compositeAsync...), then the row encoder over the image.
// Both run the same cores on the same working layout and write the same
// file. Any plan over a small image (every image it makes at most
// `small.bytes`) runs as the whole path does up to the encode, which is
// encodeAsync's: the file is encode's. All pixel work is pool jobs; the script thread plans, hands bands
// on and copies the rows of crops, pads and frames.
const fs = require('fs');
const fsp = require('fs/promises');
const path = require('path');
const crypto = require('crypto');
const { Duplex, PassThrough, Readable, Transform, Writable, finished, pipeline: pipe } = require('stream');
const { fileURLToPath } = require('url');
const { extra } = require('./load');
const { MAX_U32, checkObject, checkKnown, checkInteger, optional, isView, checkSignal, threadsOption } = require('./checks');
const decoding = require('./decode');
const encoding = require('./encode');
const { scaleAsync, quantizeAsync, KERNELS, layoutOf } = require('./scale');
const pixels = require('./pixels');
const transforms = require('./transform');
const { decodeFramesAsync } = require('./frames');
const { createDecoder, createEncoder } = require('./streams');

const FITS = ['cover', 'contain', 'fill', 'inside', 'outside'];
// sharp's gravities by their names: [horizontal, vertical], 0 start, 1 centre, 2 end.
const POSITIONS = {
  centre: [1, 1], center: [1, 1], top: [1, 0], north: [1, 0], 'right top': [2, 0], northeast: [2, 0],
  right: [2, 1], east: [2, 1], 'right bottom': [2, 2], southeast: [2, 2], bottom: [1, 2], south: [1, 2],
  'left bottom': [0, 2], southwest: [0, 2], left: [0, 1], west: [0, 1], 'left top': [0, 0], northwest: [0, 0],
};
const SCALE_OPTIONS = ['width', 'height', 'fit', 'position', 'kernel', 'withoutEnlargement', 'withoutReduction', 'background'];
const CROP_OPTIONS = ['left', 'top', 'width', 'height'];
const PAD_OPTIONS = ['top', 'right', 'bottom', 'left', 'background'];
const PIPELINE_OPTIONS = ['maxPixels', 'threads', 'signal'];
// The steps a plan can run in bands.
const ROW_STEPS = ['scale', 'crop', 'pad'];
// Rows of about this many bytes go into the row encoder at a time from a whole image.
const ENCODE_BAND_BYTES = 1 << 20;
// A plan whose images (the decoded input, each step's result) are each at
// most this many bytes in the working layout runs the plain way: decodeAsync,
// the steps as the whole path applies them, encodeAsync, the file into the
// sink. Such an image is at most one band of the row streams (createDecoder's
// bands and the row encoder's writes are about 1 MiB), so bands would hold it
// whole anyway, and their streams' Buffers (bands, framed rows, the encoder's
// pieces) are garbage that outlives the young generation's collections. A
// property of an exported object, so that tests can send small images
// through the band path.
const small = { bytes: 1 << 20 };
// The most bytes read before the image data to learn the layout.
const HEADER_LIMIT = 1 << 20;
const SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
// Channels, sample bytes and flags of each working layout.
const LAYOUTS = { rgba8: [4, 1, 0], rgb8: [3, 1, 0], rgba16: [4, 2, 2] };

// ------------------------------------------------------------- sizes

// sharp's output size for a scale: the shrink factors of each axis as its
// fit modes define them, the scaled size rounded half up, then the crop
// (cover) or the canvas (contain) when both sides are given. Returns
// { scaled: [w, h], out: [w, h], offset: [x, y] } where offset places the
// scaled image in the output (negative: cropped).
function fitSizes(inW, inH, o) {
  const tw = o.width, th = o.height, fit = o.fit;
  let hs = 1, vs = 1;
  if (tw !== undefined && th !== undefined) {
    hs = inW / tw;
    vs = inH / th;
    if (fit === 'cover' || fit === 'outside') hs = vs = Math.min(hs, vs);
    else if (fit === 'contain' || fit === 'inside') hs = vs = Math.max(hs, vs);
  } else if (tw !== undefined) {
    hs = inW / tw;
    if (fit !== 'fill') vs = hs;
  } else {
    vs = inH / th;
    if (fit !== 'fill') hs = vs;
  }
  if (o.withoutReduction) {
    hs = Math.min(1, hs);
    vs = Math.min(1, vs);
  } else if (o.withoutEnlargement) {
    hs = Math.max(1, hs);
    vs = Math.max(1, vs);
  }
  hs = Math.min(hs, inW);
  vs = Math.min(vs, inH);
  const sw = Math.max(1, Math.floor(inW / hs + 0.5)), sh = Math.max(1, Math.floor(inH / vs + 0.5));
  let out = [sw, sh], offset = [0, 0];
  const [gx, gy] = POSITIONS[o.position];
  // A side left out is the scaled side.
  const ow = tw === undefined ? sw : tw, oh = th === undefined ? sh : th;
  if (fit === 'cover') {
    out = [Math.min(sw, ow), Math.min(sh, oh)];
    // sharp's crop rounds a centred offset up.
    const at = (free, g) => (g === 0 ? 0 : g === 2 ? free : Math.floor((free + 1) / 2));
    offset = [-at(sw - out[0], gx), -at(sh - out[1], gy)];
  } else if (fit === 'contain') {
    out = [Math.max(sw, ow), Math.max(sh, oh)];
    const at = (free, g) => (g === 0 ? 0 : g === 2 ? free : Math.floor(free / 2));
    offset = [at(out[0] - sw, gx), at(out[1] - sh, gy)];
  }
  return { scaled: [sw, sh], out, offset };
}

// ------------------------------------------------------------- the header

// The header and whether a tRNS chunk comes before the image data, from the
// first bytes of a PNG; null while more bytes are needed (up to HEADER_LIMIT).
function sniff(bytes) {
  if (bytes.length < 33) return null;
  if (!bytes.subarray(0, 8).equals(SIGNATURE) || bytes.toString('latin1', 12, 16) !== 'IHDR') {
    throw new TypeError('Invalid PNG buffer.');
  }
  const header = {
    width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20), bitDepth: bytes[24], colorType: bytes[25],
    interlaced: bytes[28] === 1, transparency: false,
  };
  for (let at = 8; ;) {
    if (at + 8 > bytes.length) return bytes.length >= HEADER_LIMIT ? header : null;
    const type = bytes.toString('latin1', at + 4, at + 8);
    if (type === 'IDAT' || type === 'IEND') return header;
    if (type === 'tRNS') header.transparency = true;
    at += 12 + bytes.readUInt32BE(at);
  }
}

// The working layout of a plan: 16-bit files as rgba16, files with alpha
// (or a palette, or transparency, or a step that blends) as rgba8, the rest
// as rgb8.
function formatOf(header, needsAlpha) {
  if (header.bitDepth === 16) return 'rgba16';
  if (needsAlpha || header.colorType === 3 || header.colorType === 4 || header.colorType === 6 || header.transparency) return 'rgba8';
  return 'rgb8';
}

// Whether every image of a plan (the decoded input and each step's result)
// is small enough to run the plain way (`small.bytes`).
function isSmall(plan) {
  const [channels, sampleBytes] = LAYOUTS[plan.format];
  const px = channels * sampleBytes;
  const { width, height } = plan.header;
  return width * height * px <= small.bytes && plan.steps.every((s) => s.to[0] * s.to[1] * px <= small.bytes);
}

// ------------------------------------------------------------- colours

// A background as the working layout's samples: an array of one value a
// channel, or sharp's { r, g, b, alpha } (alpha from 0 to 1); black by default.
function colourIn(value, format, name) {
  const [channels, bytes] = LAYOUTS[format];
  const max = bytes === 2 ? 65535 : 255;
  if (value === undefined) return channels === 4 ? [0, 0, 0, max] : [0, 0, 0];
  if (Array.isArray(value)) {
    if (value.length !== channels) throw new RangeError(`${name} must have ${channels} entries for this image, not ${value.length}`);
    value.forEach((v, i) => checkInteger(v, `${name}[${i}]`, 0, max));
    return value.slice();
  }
  checkObject(value, name);
  checkKnown(value, ['r', 'g', 'b', 'alpha'], name, 'a colour');
  const c = ['r', 'g', 'b'].map((k) => optional(value[k], `${name}.${k}`, 0, 255, 0) * (max / 255));
  const alpha = value.alpha === undefined ? 1 : value.alpha;
  if (typeof alpha !== 'number' || !(alpha >= 0 && alpha <= 1)) throw new RangeError(`${name}.alpha must be a number from 0 to 1`);
  return channels === 4 ? [...c, Math.round(alpha * max)] : c;
}

// One pixel of `colour` in a layout's bytes (16-bit samples in host order, as rgba16 holds them).
function pixelOf(colour, format) {
  const bytes = LAYOUTS[format][1];
  const px = Buffer.alloc(colour.length * bytes);
  colour.forEach((v, i) => (bytes === 2 ? px.writeUInt16LE(v, i * 2) : px.writeUInt8(v, i)));
  if (bytes === 2 && require('os').endianness() === 'BE') colour.forEach((v, i) => px.writeUInt16BE(v, i * 2));
  return px;
}

// ------------------------------------------------------------- rows

// Places the rows of a sw x sh image at (offset) in an out[0] x out[1]
// canvas of `background` (a cover crop when the offset is negative, a
// contain frame or a pad when it is positive, a crop when the canvas is
// smaller), row by row as they come. Each take() gives one new block of the
// output rows it completes.
class RowFramer {
  constructor(sw, sh, out, offset, px, background) {
    this.sw = sw; this.sh = sh; this.out = out; this.offset = offset; this.px = px;
    this.row = Buffer.alloc(out[0] * px);
    if (background) for (let x = 0; x < out[0]; x++) background.copy(this.row, x * px);
    this.y = 0; // source rows seen
    this.emitted = 0;
  }

  // Output rows for the next source rows in `data` (whole rows), in the
  // start of `into` where it is large enough, else in a new block.
  take(data, into) {
    const { sw, sh, px, out, offset, row } = this;
    const inRow = sw * px, outRow = out[0] * px;
    const count = Math.floor(data.length / inRow);
    const first = this.y, end = first + count;
    // Output rows made by these source rows: the frame's rows above them,
    // theirs inside the canvas, and the frame's rows below once the last came.
    const until = end === sh ? out[1] : Math.max(this.emitted, Math.min(out[1], end + offset[1]));
    const size = (until - this.emitted) * outRow;
    const block = into && into.length >= size ? into.subarray(0, size) : Buffer.allocUnsafe(size);
    const from = Math.max(0, -offset[0]), to = Math.min(sw, out[0] - offset[0]);
    for (let ty = this.emitted, at = 0; ty < until; ty++, at += outRow) {
      const sy = ty - offset[1];
      // Rows of the frame alone, or the source row in the frame.
      if (sy < first || sy >= end || to <= from) {
        row.copy(block, at);
        continue;
      }
      if (offset[0] > 0) row.copy(block, at, 0, offset[0] * px);
      const right = (to + offset[0]) * px;
      if (right < outRow) row.copy(block, at + right, right, outRow);
      data.copy(block, at + (from + offset[0]) * px, (sy - first) * inRow + from * px, (sy - first) * inRow + to * px);
    }
    this.y = end;
    this.emitted = until;
    return block;
  }
}

// Framers one after the other, as one: the rows of each go into the next.
class FramerChain {
  constructor(framers) {
    this.framers = framers;
  }

  take(data, into) {
    const last = this.framers.length - 1;
    this.framers.forEach((framer, i) => { data = framer.take(data, i === last ? into : undefined); });
    return data;
  }
}

// The row steps of a plan (crop, pad) as framers over rows in the working
// layout; null for none.
function framersOf(steps, format) {
  if (steps.length === 0) return null;
  const px = LAYOUTS[format][0] * LAYOUTS[format][1];
  const framers = steps.map((step) => {
    const [w, h] = step.from;
    const { args } = step;
    if (step.op === 'crop') return new RowFramer(w, h, [args.width, args.height], [-args.left, -args.top], px, null);
    return new RowFramer(w, h, [w + args.left + args.right, h + args.top + args.bottom], [args.left, args.top], px, pixelOf(step.background, format));
  });
  return framers.length === 1 ? framers[0] : new FramerChain(framers);
}

// Crops and pads as a stream: bands ({ data } or views) of input rows in,
// the framed rows out, on the script thread.
class BandFrame extends Transform {
  constructor(framer) {
    super({ objectMode: true, highWaterMark: 1 });
    this._framer = framer;
  }

  _transform(band, encoding, callback) {
    const rows = this._framer.take(ArrayBuffer.isView(band) ? band : band.data);
    callback(null, rows.length ? rows : undefined);
  }
}

// Crops and pads written straight into the row encoder: bands ({ data } or
// views) of input rows in, framed into one block that is used again once
// the encoder has taken each write's rows (its write callback: it copies
// them into its strips), so that an image of many bands makes the garbage
// of one. Ends the encoder when it finishes.
class FrameInto extends Writable {
  constructor(framer, encoder) {
    super({ objectMode: true, highWaterMark: 1 });
    this._framer = framer;
    this._encoder = encoder;
    this._block = null;
  }

  _write(band, encoding, callback) {
    const rows = this._framer.take(ArrayBuffer.isView(band) ? band : band.data, this._block);
    if (rows.length === 0) return callback();
    if (!this._block || rows.buffer !== this._block.buffer) this._block = rows;
    this._encoder.write(rows, callback);
  }

  _final(callback) {
    this._block = null;
    this._encoder.end();
    callback();
  }
}

// The band-wise scaler as a stream: bands ({ data } or views) of input rows
// in, output rows out, one pool job at a time.
class BandScale extends Transform {
  constructor(id, framer) {
    // One band waiting at each side: the bands are what the pipeline holds.
    super({ writableObjectMode: true, writableHighWaterMark: 1, readableHighWaterMark: 1 << 16 });
    this._id = id;
    this._framer = framer;
    this._job = 0;
  }

  _transform(band, encoding, callback) {
    const data = ArrayBuffer.isView(band) ? band : band.data;
    this._job = extra.scalerFeed(this._id, data, (...result) => {
      this._job = 0;
      if (result.length === 0 || this.destroyed) return;
      if (result[0]) return callback(result[0]);
      const rows = this._framer ? this._framer.take(result[1]) : result[1];
      callback(null, rows.length ? rows : undefined);
    });
  }

  _flush(callback) {
    this._free();
    callback();
  }

  _free() {
    if (this._id === 0) return;
    extra.streamFree(this._id);
    this._id = 0;
  }

  _destroy(error, callback) {
    if (this._job) extra.cancel(this._job);
    this._free();
    callback(error);
  }
}

// The fast incremental decoder as a readable stream of bands over bytes or a
// file, one pool job at a time. A file is read into one block, used again
// for each piece once the pool job that read the last is done, so that
// reading makes no garbage. It fails with GAVE_UP when the fast path gives
// up; the pipeline then starts again with createDecoder.
const GAVE_UP = new Error('The fast decoder gave up on this stream');
const PIECE = 1 << 20;
class FastDecode extends Readable {
  constructor(format, maxPixels, source, readable = { objectMode: true, highWaterMark: 1 }) {
    super(readable);
    const max = maxPixels === undefined ? decoding.DEFAULT_MAX_PIXELS : maxPixels;
    this._id = extra.fastDecoderOpen(decoding.FORMATS[format], max, 0);
    this._source = source;
    this._at = 0;
    this._file = null;
    this._block = null;
    this._job = 0;
    this._busy = false;
  }

  // The next piece of input, or null at its end.
  async _piece() {
    const { bytes, file } = this._source;
    if (bytes) {
      if (this._at >= bytes.length) return null;
      const piece = bytes.subarray(this._at, this._at + PIECE);
      this._at += piece.length;
      return piece;
    }
    if (!this._file) {
      this._file = await fsp.open(file, 'r');
      this._block = Buffer.allocUnsafe(PIECE);
    }
    const { bytesRead } = await this._file.read(this._block, 0, PIECE, this._at);
    this._at += bytesRead;
    return bytesRead === 0 ? null : this._block.subarray(0, bytesRead);
  }

  _feed(piece, keep = false) {
    return new Promise((resolve, reject) => {
      this._job = extra.fastDecoderFeed(this._id, piece, (...result) => {
        this._job = 0;
        if (result.length === 0) return resolve(null);
        if (result[0]) return reject(result[0]);
        resolve(result[1]);
      }, keep);
    });
  }

  _read() {
    if (this._busy) return;
    this._busy = true;
    (async () => {
      for (;;) {
        const piece = await this._piece();
        if (this.destroyed) return;
        const outcome = piece === null ? extra.fastDecoderEnd(this._id) : await this._feed(piece);
        if (outcome === null || this.destroyed) return;
        let more = true;
        for (const band of outcome.bands) more = this.push(band);
        if (!outcome.ok) throw GAVE_UP;
        if (piece === null) {
          await this._close();
          this.push(null);
          return;
        }
        if (!more) break;
      }
      this._busy = false;
    })().catch((err) => this.destroy(err));
  }

  async _close() {
    if (this._id !== 0) extra.streamFree(this._id);
    this._id = 0;
    const file = this._file;
    this._file = null;
    if (file) await file.close();
  }

  _destroy(error, callback) {
    if (this._job) extra.cancel(this._job);
    this._close().then(() => callback(error), () => callback(error));
  }
}

// The fast decoder feeding the band-wise scaler directly: its bands go from
// one native state to the other (scalerFeedBands) without passing through
// script, so that no band becomes garbage for the collector; the next piece
// is decoded while the last one's bands are scaled. Gives the scaled (and
// framed) rows.
class FastScale extends FastDecode {
  constructor(format, maxPixels, source, scaler, framer) {
    super(format, maxPixels, source, { highWaterMark: 1 << 16 });
    this._scaler = scaler;
    this._framer = framer;
    this._scaling = null;
    this._scaleJob = 0;
    this._wanted = null;
  }

  _startScale() {
    // Awaited by the loop below while the stream lives; a stream destroyed
    // meanwhile drops it, so its rejection is marked handled here.
    const scaling = new Promise((resolve, reject) => {
      this._scaleJob = extra.scalerFeedBands(this._scaler, this._id, (...result) => {
        this._scaleJob = 0;
        this._scaling = null;
        if (result.length === 0 || this.destroyed) return resolve();
        if (result[0]) return reject(result[0]);
        const rows = this._framer ? this._framer.take(result[1]) : result[1];
        if (rows.length && !this.push(rows)) this._full = true;
        resolve();
      });
    });
    scaling.catch(() => {});
    this._scaling = scaling;
  }

  _read() {
    if (this._wanted) {
      const go = this._wanted;
      this._wanted = null;
      go();
    }
    if (this._busy) return;
    this._busy = true;
    (async () => {
      for (;;) {
        const piece = await this._piece();
        if (this.destroyed) return;
        const outcome = piece === null ? extra.fastDecoderEnd(this._id, true) : await this._feed(piece, true);
        if (outcome === null || this.destroyed) return;
        if (!outcome.ok) throw GAVE_UP;
        if (outcome.waiting > 0) {
          if (this._scaling) await this._scaling;
          if (this.destroyed) return;
          this._startScale();
        }
        if (piece === null) {
          await this._scaling;
          if (this.destroyed) return;
          await this._close();
          this.push(null);
          return;
        }
        if (this._full) {
          this._full = false;
          await new Promise((resolve) => { this._wanted = resolve; });
        }
      }
    })().catch((err) => this.destroy(err));
  }

  async _close() {
    if (this._scaler !== 0) extra.streamFree(this._scaler);
    this._scaler = 0;
    return super._close();
  }

  _destroy(error, callback) {
    if (this._scaleJob) extra.cancel(this._scaleJob);
    super._destroy(error, callback);
  }
}

// ------------------------------------------------------------- files

// A Writable over a new file that becomes `target` only once every byte is
// written and synced: a temporary file in the target's folder, fsync,
// rename. On failure or destroy the temporary file is removed; `committed`
// says whether the rename happened (a destroy that comes during the rename
// waits for it, so the flag is final once the stream has closed).
function atomicFile(target) {
  const dir = path.dirname(path.resolve(target));
  const temp = path.join(dir, `.${path.basename(target)}.${process.pid}.${crypto.randomBytes(6).toString('hex')}.tmp`);
  let handle = null, renaming = null;
  const opening = fsp.open(temp, 'wx');
  const cleanup = async () => {
    if (handle) await handle.close().catch(() => {});
    handle = null;
    if (renaming) await renaming.catch(() => {});
    if (!out.committed) await fsp.unlink(temp).catch(() => {});
  };
  const out = new Writable({
    async construct(callback) {
      try {
        handle = await opening;
        callback();
      } catch (err) {
        callback(err);
      }
    },
    writev(chunks, callback) {
      handle.writev(chunks.map((c) => c.chunk)).then(() => callback(), callback);
    },
    final(callback) {
      (async () => {
        await handle.sync();
        await handle.close();
        handle = null;
        renaming = fsp.rename(temp, target);
        await renaming;
        out.committed = true;
        // The rename itself is made durable by syncing the folder, where the system allows it.
        const folder = await fsp.open(dir, 'r').catch(() => null);
        if (folder) await folder.sync().catch(() => {}).finally(() => folder.close());
      })().then(() => callback(), (err) => cleanup().then(() => callback(err)));
    },
    destroy(error, callback) {
      if (handle || error) cleanup().then(() => callback(error));
      else callback(error);
    },
  });
  out.committed = false;
  return out;
}

async function writeAtomic(target, bytes) {
  const out = atomicFile(target);
  await new Promise((resolve, reject) => pipe(Readable.from([bytes]), out, (err) => (err ? reject(err) : resolve())));
}

// ------------------------------------------------------------- inputs

function isReadable(value) {
  return value !== null && typeof value === 'object' && typeof value.pipe === 'function' && typeof value.on === 'function';
}

// The source of a pipeline: { bytes } or { file } or { stream } or { url }.
function sourceOf(input) {
  if (isView(input)) return { bytes: Buffer.from(input.buffer, input.byteOffset, input.byteLength) };
  if (input instanceof ArrayBuffer) return { bytes: Buffer.from(input) };
  if (typeof input === 'string') return { file: input };
  if (input instanceof URL) {
    if (input.protocol === 'file:') return { file: fileURLToPath(input) };
    if (input.protocol === 'http:' || input.protocol === 'https:') return { url: input };
    throw new TypeError(`input URL must be a file:, http: or https: URL, not ${input.protocol}`);
  }
  if (isReadable(input)) return { stream: input };
  throw new TypeError('input must be a Buffer, TypedArray, ArrayBuffer, path, URL or readable stream');
}

async function streamOf(source) {
  if (source.stream) return source.stream;
  if (source.file) return fs.createReadStream(source.file, { highWaterMark: 256 << 10 });
  if (source.bytes) return Readable.from([source.bytes]);
  const response = await fetch(source.url);
  if (!response.ok) throw new Error(`GET ${source.url} answered ${response.status} ${response.statusText}`);
  return Readable.fromWeb(response.body);
}

async function bytesOf(source, signal) {
  if (source.bytes) return source.bytes;
  if (source.file) return fsp.readFile(source.file, { signal });
  const chunks = [];
  for await (const chunk of await streamOf(source)) chunks.push(chunk);
  return Buffer.concat(chunks);
}

// The first bytes of a stream up to the image data, and the stream to read
// from there (those bytes first).
async function headerOf(stream) {
  const held = [];
  let length = 0, header = null;
  const iterator = stream[Symbol.asyncIterator]();
  while (header === null) {
    const { value, done } = await iterator.next();
    if (done) {
      header = sniff(Buffer.concat(held));
      if (header === null) throw new TypeError('Invalid PNG buffer.');
      break;
    }
    const chunk = Buffer.isBuffer(value) ? value : Buffer.from(value);
    held.push(chunk);
    length += chunk.length;
    header = sniff(held.length === 1 ? chunk : Buffer.concat(held, length));
  }
  const rest = Readable.from((async function* rest() {
    yield* held;
    for (;;) {
      const { value, done } = await iterator.next();
      if (done) return;
      yield value;
    }
  })());
  rest.on('close', () => {
    if (typeof iterator.return === 'function') iterator.return().catch(() => {});
  });
  return { header, rest };
}

// ------------------------------------------------------------- the pipeline

class Pipeline extends Duplex {
  constructor(input, options = {}) {
    super({ readableHighWaterMark: 1 << 16 });
    checkObject(options, 'options');
    checkKnown(options, PIPELINE_OPTIONS, 'options', 'pixmill');
    this._maxPixels = options.maxPixels;
    // The scale's bands and the encoder's strips: 'auto' (the default) or a count.
    this._threads = options.threads === undefined ? 'auto' : options.threads;
    threadsOption(this._threads, 'options.threads');
    this._signal = checkSignal(options);
    this._onAbort = null; // the Duplex form's abort listener, while it runs
    this._steps = [];
    this._png = {};
    this._inlet = null;
    if (input === undefined) {
      // Used as a stream: what is written is the PNG.
      this._inlet = new PassThrough();
      this._source = { stream: this._inlet };
    } else {
      this._source = sourceOf(input);
    }
    this._outlet = null;
    this._pending = null; // the outlet's write callback held back by backpressure
  }

  _step(op, args) {
    this._steps.push({ op, args });
    return this;
  }

  // ---- steps

  scale(options) {
    checkObject(options, 'options');
    checkKnown(options, SCALE_OPTIONS, 'options', 'scale');
    const o = {
      width: options.width === undefined || options.width === null ? undefined : checkInteger(options.width, 'options.width', 1, MAX_U32),
      height: options.height === undefined || options.height === null ? undefined : checkInteger(options.height, 'options.height', 1, MAX_U32),
      fit: options.fit === undefined ? 'cover' : options.fit,
      position: options.position === undefined ? 'centre' : options.position,
      kernel: options.kernel === undefined ? 'lanczos3' : options.kernel,
      withoutEnlargement: options.withoutEnlargement === true,
      withoutReduction: options.withoutReduction === true,
      background: options.background,
    };
    if (o.width === undefined && o.height === undefined) throw new TypeError('options.width or options.height must be given');
    if (!FITS.includes(o.fit)) throw new RangeError(`options.fit must be one of ${FITS.map((f) => `'${f}'`).join(', ')}, not ${String(o.fit)}`);
    if (!Object.prototype.hasOwnProperty.call(POSITIONS, o.position)) {
      throw new RangeError(`options.position must be one of ${Object.keys(POSITIONS).map((p) => `'${p}'`).join(', ')}, not ${String(o.position)}`);
    }
    if (!Object.prototype.hasOwnProperty.call(KERNELS, o.kernel)) {
      throw new RangeError(`options.kernel must be one of ${Object.keys(KERNELS).map((k) => `'${k}'`).join(', ')}, not ${String(o.kernel)}`);
    }
    return this._step('scale', o);
  }

  crop(options) {
    checkObject(options, 'options');
    checkKnown(options, CROP_OPTIONS, 'options', 'crop');
    return this._step('crop', {
      left: optional(options.left, 'options.left', 0, MAX_U32, 0),
      top: optional(options.top, 'options.top', 0, MAX_U32, 0),
      width: checkInteger(options.width, 'options.width', 1, MAX_U32),
      height: checkInteger(options.height, 'options.height', 1, MAX_U32),
    });
  }

  pad(options) {
    checkObject(options, 'options');
    checkKnown(options, PAD_OPTIONS, 'options', 'pad');
    const side = (k) => optional(options[k], `options.${k}`, 0, MAX_U32, 0);
    return this._step('pad', { top: side('top'), right: side('right'), bottom: side('bottom'), left: side('left'), background: options.background });
  }

  rotate(angle) {
    if (typeof angle !== 'number' || !Number.isInteger(angle) || angle % 90 !== 0) {
      throw new RangeError(`angle must be a multiple of 90, not ${String(angle)}`);
    }
    return this._step('rotate', { angle: ((angle % 360) + 360) % 360 });
  }

  flip() { return this._step('flip', {}); }

  flop() { return this._step('flop', {}); }

  composite(overlays) {
    if (!Array.isArray(overlays)) throw new TypeError('overlays must be an array of { input, left, top, blend }');
    overlays.forEach((o, i) => {
      checkObject(o, `overlays[${i}]`);
      checkKnown(o, ['input', 'left', 'top', 'blend'], `overlays[${i}]`, 'composite');
      if (o.blend !== undefined && o.blend !== 'over') throw new RangeError(`overlays[${i}].blend must be 'over', not ${String(o.blend)}`);
      if (o.input === undefined) throw new TypeError(`overlays[${i}].input must be a PNG (Buffer or path) or a raw image`);
    });
    return this._step('composite', { overlays: overlays.map((o) => ({ ...o })) });
  }

  quantize(options = {}) {
    checkObject(options, 'options');
    return this._step('quantize', { ...options });
  }

  png(options = {}) {
    checkObject(options, 'options');
    this._png = { ...this._png, ...options };
    return this;
  }

  // ---- planning

  // The plan for an image with `header`: the working layout, each step with
  // its sizes, and whether it can run in bands. Throws before any pixel moves.
  _plan(header) {
    const needsAlpha = this._steps.some((s) => s.op === 'composite');
    const format = formatOf(header, needsAlpha);
    const maxPixels = this._maxPixels === undefined ? decoding.DEFAULT_MAX_PIXELS : this._maxPixels;
    let [w, h] = [header.width, header.height];
    const steps = [];
    for (const { op, args } of this._steps) {
      const step = { op, args, from: [w, h] };
      if (op === 'scale') {
        Object.assign(step, fitSizes(w, h, args));
        step.background = colourIn(args.background, format, 'options.background');
        [w, h] = step.out;
      } else if (op === 'crop') {
        if (args.left + args.width > w || args.top + args.height > h) {
          throw new RangeError(`crop (${args.width} x ${args.height} at ${args.left}, ${args.top}) reaches outside the ${w} x ${h} image`);
        }
        [w, h] = [args.width, args.height];
      } else if (op === 'pad') {
        step.background = colourIn(args.background, format, 'options.background');
        [w, h] = [w + args.left + args.right, h + args.top + args.bottom];
      } else if (op === 'rotate') {
        if (args.angle % 180 !== 0) [w, h] = [h, w];
      }
      step.to = [w, h];
      if (w * h > maxPixels) throw new RangeError(`The ${op} step would make ${w} x ${h} = ${w * h} pixels, more than options.maxPixels (${maxPixels})`);
      steps.push(step);
    }
    // Crops, pads and at most one scale run in bands.
    const bands = steps.every((s) => ROW_STEPS.includes(s.op)) && steps.filter((s) => s.op === 'scale').length <= 1;
    return { header, format, steps, bands, width: w, height: h };
  }

  // ---- running

  // The encode options of the result: png() with the layout of `image`.
  // Metadata of the input is not carried over (as sharp does by default),
  // so that both paths write the same file.
  _encodeOptions(image) {
    if (image.colorType === 'palette') {
      const { data, ...palette } = image;
      return { ...palette, ...this._png };
    }
    return { format: image.format, ...this._png, width: image.width, height: image.height };
  }

  // The whole path: the image decoded, then each step on the pool.
  async _image(bytes, plan) {
    let image = await decoding.decodeAsync(bytes, { format: plan.format, maxPixels: this._maxPixels, signal: this._signal });
    for (const step of plan.steps) image = await this._apply(image, step, plan.format);
    return image;
  }

  async _apply(image, step, format) {
    const { op, args } = step;
    if (op === 'scale') {
      const [sw, sh] = step.scaled;
      let scaled = image;
      if (sw !== image.width || sh !== image.height) {
        scaled = await scaleAsync(image, { width: sw, height: sh, kernel: args.kernel, threads: this._threads, maxPixels: sw * sh, signal: this._signal });
        scaled = { ...image, ...scaled };
      }
      if (step.out[0] === sw && step.out[1] === sh) return scaled;
      const px = LAYOUTS[format][0] * LAYOUTS[format][1];
      const framer = new RowFramer(sw, sh, step.out, step.offset, px, pixelOf(step.background, format));
      return { ...scaled, data: framer.take(scaled.data), width: step.out[0], height: step.out[1], rowBytes: step.out[0] * px };
    }
    if (op === 'crop') {
      const out = pixels.crop(this._pixelsView(image, format), { x: args.left, y: args.top, width: args.width, height: args.height });
      return { ...image, data: out.data, width: out.width, height: out.height, rowBytes: out.data.length / out.height };
    }
    if (op === 'pad') {
      const px = LAYOUTS[format][0] * LAYOUTS[format][1];
      const w = image.width + args.left + args.right, h = image.height + args.top + args.bottom;
      if (format !== 'rgba16') {
        // The plain pad: its rows are copied natively, where the framer copies each row in script.
        const out = pixels.pad(this._pixelsView(image, format), { top: args.top, right: args.right, bottom: args.bottom, left: args.left, background: step.background });
        return { ...image, data: out.data, width: w, height: h, rowBytes: w * px };
      }
      const framer = new RowFramer(image.width, image.height, [w, h], [args.left, args.top], px, pixelOf(step.background, format));
      return { ...image, data: framer.take(image.data), width: w, height: h, rowBytes: w * px };
    }
    const signal = { signal: this._signal };
    this._check();
    if (op === 'rotate') return args.angle === 0 ? image : transforms.rotateAsync(image, args.angle, signal);
    if (op === 'flip') return transforms.flipAsync(image, signal);
    if (op === 'flop') return transforms.flopAsync(image, signal);
    if (op === 'composite') {
      const overlays = [];
      for (const o of args.overlays) overlays.push({ input: await this._overlay(o.input, format), left: o.left, top: o.top, blend: o.blend });
      return transforms.compositeAsync(image, overlays, signal);
    }
    // quantize: a palette image, which the encoder writes as it is.
    return quantizeAsync(image, { ...args, signal: this._signal });
  }

  _pixelsView(image, format) {
    // crop works on whole pixels; 16-bit samples move as bytes unchanged.
    return { data: image.data, width: image.width, height: image.height, bitDepth: 8, format: format === 'rgba16' ? undefined : format };
  }

  async _overlay(input, format) {
    if (input !== null && typeof input === 'object' && !isView(input) && !(input instanceof URL) && !isReadable(input) && input.data !== undefined) {
      layoutOf(input, 'overlay input');
      return input;
    }
    return decoding.decodeAsync(await bytesOf(sourceOf(input), this._signal), { format, maxPixels: this._maxPixels, signal: this._signal });
  }

  // Runs the plan into a sink that `makeSink()` makes (a Writable for the
  // PNG's bytes). With `restartable` (the caller can drop what a sink was
  // given), a plan in bands over bytes or a file of the fast decoder's
  // layouts tries the fast decoder first, and starts again from the input
  // with the reference decoder, into a new sink, if it gives up.
  async _run(makeSink, restartable = false) {
    const source = this._source;
    let header, input, again = null;
    if (source.bytes) {
      header = sniff(source.bytes);
      if (header === null) throw new TypeError('Invalid PNG buffer.');
      input = Readable.from([source.bytes]);
      again = () => Readable.from([source.bytes]);
    } else {
      ({ header, rest: input } = await headerOf(await streamOf(source)));
      if (source.file) again = () => fs.createReadStream(source.file, { highWaterMark: 256 << 10 });
    }
    this._check();
    const plan = this._plan(header);
    if (isSmall(plan)) {
      const bytes = source.bytes || Buffer.concat(await Readable.from(input).toArray());
      this._check();
      return this._runSmall(plan, bytes, makeSink());
    }
    if (!plan.bands) {
      const chunks = [];
      for await (const chunk of input) chunks.push(chunk);
      this._check();
      return this._runWhole(plan, Buffer.concat(chunks), makeSink());
    }
    const fastLayout = header.bitDepth === 8 && !header.interlaced && !header.transparency &&
      ((header.colorType === 6 && plan.format === 'rgba8') || (header.colorType === 2 && plan.format === 'rgb8'));
    if (!(restartable && again && fastLayout)) return this._runBands(plan, input, makeSink(), false);
    // The fast decoder reads the bytes or the file itself, from the start.
    input.destroy();
    try {
      return await this._runBands(plan, null, makeSink(), true);
    } catch (err) {
      if (err !== GAVE_UP) throw err;
      return this._runBands(plan, again(), makeSink(), false);
    }
  }

  // A small image the plain way: decoded whole, each step on the pool, and
  // encodeAsync with png()'s options as one strip on one pool thread, its
  // file written into the sink in one piece. One strip, whatever the
  // threads: the file is encode's, the same for any threads as the row
  // encoder's is (whose strips of about 1 MiB make such an image one strip
  // on one thread too), where encodeAsync's strips (from about 512 KiB of
  // rows, or any size with deflater 'zlib') would depend on their number.
  async _runSmall(plan, bytes, sink) {
    if (this._png.threads !== undefined) threadsOption(this._png.threads, 'options.threads');
    const image = await this._image(bytes, plan);
    this._check();
    const png = { ...this._encodeOptions(image), signal: this._signal, threads: 1 };
    const file = await encoding.encodeAsync(image.data, png);
    this._check();
    return this._writeFile(file, sink);
  }

  // Writes a whole file into the sink and ends it; settles once the sink
  // has finished (a failure once it has closed, its temporary file gone). An
  // abort destroys the sink with the signal's reason. Not a stream pipeline,
  // whose own abort signals cost a small image's request more than its pad.
  _writeFile(file, sink) {
    const signal = this._signal;
    return new Promise((resolve, reject) => {
      const onAbort = () => sink.destroy(signal.reason);
      const stop = finished(sink, (err) => {
        stop();
        if (signal) signal.removeEventListener('abort', onAbort);
        if (!err) return resolve();
        if (sink.closed || !sink.destroyed) return reject(err);
        sink.once('close', () => reject(err));
      });
      if (signal) {
        if (signal.aborted) return onAbort();
        signal.addEventListener('abort', onAbort, { once: true });
      }
      sink.end(file);
    });
  }

  // The whole image's PNG goes through the row encoder, in bands of rows, as
  // the band path's does: both paths write the same file.
  async _runWhole(plan, bytes, sink) {
    const image = await this._image(bytes, plan);
    this._check();
    const encoder = this._encoder(this._encodeOptions(image));
    const rowBytes = encoder.rowBytes;
    const step = Math.max(1, Math.floor(ENCODE_BAND_BYTES / rowBytes)) * rowBytes;
    const data = image.data;
    const rows = Readable.from((function* bands() {
      for (let at = 0; at < data.length; at += step) yield data.subarray(at, at + step);
    })());
    return this._pump([[rows, encoder, sink]], sink);
  }

  _encoder(options) {
    const png = { ...this._png, ...options };
    return createEncoder({ ...png, threads: png.threads === undefined ? this._threads : png.threads });
  }

  // Crop and pad steps, and at most one scale, in bands: the decoder's bands
  // go through the framers of the steps before the scale, the band-wise
  // scaler and the framers of its own fit and of the steps after it, into
  // the row encoder. From the fast decoder with a scale and nothing before
  // it, the bands go to the scaler without passing through script.
  _runBands(plan, input, sink, fast) {
    const { format, steps } = plan;
    const [channels, sampleBytes, flags] = LAYOUTS[format];
    const at = steps.findIndex((s) => s.op === 'scale');
    const step = at < 0 ? null : steps[at];
    const before = framersOf(at < 0 ? steps : steps.slice(0, at), format);
    let id = 0, scaled = null;
    if (step) {
      const [sw, sh] = step.scaled;
      const alpha = channels === 4 ? 4 : 0;
      id = extra.scalerOpen(channels, sampleBytes, alpha, flags, step.from[0], step.from[1], sw, sh, KERNELS[step.args.kernel]);
      if (id < 0) {
        // Too tall a kernel for bands: the whole path instead.
        return (async () => {
          const bytes = fast ? await bytesOf(this._source, this._signal) : Buffer.concat(await Readable.from(input).toArray());
          return this._runWhole(plan, bytes, sink);
        })();
      }
      const framed = step.out[0] !== sw || step.out[1] !== sh;
      const own = framed ? new RowFramer(sw, sh, step.out, step.offset, channels * sampleBytes, pixelOf(step.background, format)) : null;
      const after = framersOf(steps.slice(at + 1), format);
      scaled = own && after ? new FramerChain([own, after]) : own || after;
    }
    const direct = fast && step && !before;
    const stages = [];
    if (!fast) stages.push(input, createDecoder({ format, maxPixels: this._maxPixels, highWaterMark: 2 }));
    else if (!direct) stages.push(new FastDecode(format, this._maxPixels, this._source));
    const encoder = this._encoder({ width: plan.width, height: plan.height, format });
    if (!step && before) {
      // Crops and pads alone: framed into the encoder, which goes on to the sink.
      stages.push(new FrameInto(before, encoder));
      return this._pump([stages, [encoder, sink]], sink);
    }
    if (before) stages.push(new BandFrame(before));
    if (direct) stages.push(new FastScale(format, this._maxPixels, this._source, id, scaled));
    else if (step) stages.push(new BandScale(id, scaled));
    stages.push(encoder, sink);
    return this._pump([stages], sink);
  }

  // Pipes each run of stages (the last ends in the sink). A failure of any
  // destroys every stage, as an abort does with the signal's reason: the
  // decoder's, scaler's and encoder's queued jobs are cancelled and their
  // native state freed. Settles once every run has.
  _pump(runs, sink) {
    const stages = runs.flat();
    const signal = this._signal;
    const onAbort = () => { for (const stage of stages) stage.destroy(signal.reason); };
    if (signal) {
      if (signal.aborted) queueMicrotask(onAbort);
      else signal.addEventListener('abort', onAbort, { once: true });
    }
    return new Promise((resolve, reject) => {
      let left = runs.length, failure = null;
      const settle = (err) => {
        if (err && !failure) {
          failure = err;
          if (runs.length > 1) for (const stage of stages) if (!stage.destroyed) stage.destroy(err);
        }
        if (--left > 0) return;
        if (signal) signal.removeEventListener('abort', onAbort);
        if (!failure) return resolve();
        // A sink given up on is closed (its temporary file gone) before the next attempt.
        if (sink.closed || !sink.destroyed) return reject(failure);
        sink.once('close', () => reject(failure));
      };
      for (const run of runs) pipe(...run, settle);
    });
  }

  // ---- ends

  // Throws the signal's reason once it has aborted.
  _check() {
    if (this._signal && this._signal.aborted) throw this._signal.reason;
  }

  // `work()` as an end's Promise: an aborted signal rejects it at once with
  // its reason and starts nothing; an abort later rejects it at once too
  // (the jobs `work` queued are cancelled by the same signal).
  _end(work) {
    const signal = this._signal;
    if (!signal) return work();
    return new Promise((resolve, reject) => {
      if (signal.aborted) throw signal.reason;
      const onAbort = () => reject(signal.reason);
      signal.addEventListener('abort', onAbort, { once: true });
      const done = work();
      done.catch(() => {}).finally(() => signal.removeEventListener('abort', onAbort));
      done.then(resolve, reject);
    });
  }

  toBuffer() {
    return this._end(() => new Promise((resolve, reject) => {
      let chunks;
      const makeSink = () => {
        const mine = chunks = [];
        return new Writable({ write(chunk, encoding, callback) { mine.push(chunk); callback(); } });
      };
      // A file in one piece (a small image's) is given as it is, not copied.
      this._run(makeSink, true).then(() => resolve(chunks.length === 1 ? chunks[0] : Buffer.concat(chunks)), reject);
    }));
  }

  async toFile(target) {
    if (typeof target !== 'string' && !(target instanceof URL)) throw new TypeError('path must be a string or a file: URL');
    const file = target instanceof URL ? fileURLToPath(target) : target;
    // Not _end: an abort rejects once the temporary file is gone.
    this._check();
    let sink;
    try {
      await this._run(() => (sink = atomicFile(file)), true);
    } catch (err) {
      if (!sink) throw err;
      // The temporary file is gone once the sink has closed.
      if (!sink.destroyed) sink.destroy();
      if (!sink.closed) await new Promise((resolve) => sink.once('close', resolve));
      // Aborted once the file was in place: the run is done.
      if (!sink.committed) throw this._signal && this._signal.aborted ? this._signal.reason : err;
      return { width: 0, height: 0, ...(await this._sizeOf(file)) };
    }
    return { width: 0, height: 0, ...(await this._sizeOf(file)) };
  }

  async _sizeOf(file) {
    const handle = await fsp.open(file, 'r');
    try {
      const head = Buffer.alloc(33);
      await handle.read(head, 0, 33, 0);
      return { width: head.readUInt32BE(16), height: head.readUInt32BE(20), size: (await handle.stat()).size };
    } finally {
      await handle.close();
    }
  }

  // The image after every step, as decode gives one ({ data, width, height, format, ... }).
  raw() {
    return this._end(() => this._raw());
  }

  async _raw() {
    const bytes = await bytesOf(this._source, this._signal);
    const header = sniff(bytes);
    if (header === null) throw new TypeError('Invalid PNG buffer.');
    return this._image(bytes, this._plan(header));
  }

  // readInfo of the input without decoding; with steps, of the result.
  metadata() {
    return this._end(async () => {
      if (this._steps.length === 0) return decoding.readInfo(await bytesOf(this._source, this._signal));
      return decoding.readInfo(await this.toBuffer());
    });
  }

  // The input's frames (decodeFramesAsync), each frame's composited image
  // run through the steps.
  frames() {
    return this._end(() => this._frames());
  }

  async _frames() {
    const bytes = await bytesOf(this._source, this._signal);
    const animation = await decodeFramesAsync(bytes, { format: 'rgba8', signal: this._signal });
    if (this._steps.length === 0) return animation;
    const header = sniff(bytes);
    const plan = this._plan({ ...header, bitDepth: 8, colorType: 6 });
    const frames = [];
    // Each composited frame is the whole canvas; its region fields say what changed.
    for (const frame of animation.frames) {
      let image = { data: frame.data, width: animation.width, height: animation.height, format: 'rgba8' };
      for (const step of plan.steps) image = await this._apply(image, step, plan.format);
      frames.push({ ...frame, data: image.data, x: 0, y: 0, width: image.width, height: image.height });
    }
    return { ...animation, width: plan.width, height: plan.height, frames };
  }

  // ---- the Duplex side: PNG bytes written in, the result's PNG read out.

  // The Duplex form is destroyed with the signal's reason when it aborts.
  _watch() {
    const signal = this._signal;
    if (!signal || this._onAbort) return;
    this._onAbort = () => this.destroy(signal.reason);
    if (signal.aborted) return process.nextTick(this._onAbort);
    signal.addEventListener('abort', this._onAbort, { once: true });
  }

  _write(chunk, encoding, callback) {
    this._watch();
    if (!this._inlet) return callback(new Error('This pipeline has an input already; it takes no writes'));
    if (this._inlet.write(chunk)) callback();
    else this._inlet.once('drain', callback);
  }

  _final(callback) {
    if (this._inlet) this._inlet.end();
    callback();
  }

  _read() {
    if (this._pending) {
      const next = this._pending;
      this._pending = null;
      next();
    }
    if (this._outlet) return;
    this._watch();
    const self = this;
    this._outlet = new Writable({
      write(chunk, encoding, callback) {
        if (self.push(chunk)) callback();
        else self._pending = callback;
      },
    });
    this._run(() => this._outlet).then(() => this.push(null), (err) => this.destroy(err));
  }

  _destroy(error, callback) {
    if (this._onAbort) this._signal.removeEventListener('abort', this._onAbort);
    if (this._outlet) this._outlet.destroy(error || undefined);
    if (this._inlet) this._inlet.destroy();
    callback(error);
  }
}

function pixmill(input, options) {
  return new Pipeline(input, options);
}

module.exports = { pixmill, Pipeline, fitSizes, small };
