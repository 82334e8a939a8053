'use strict';
// The row streams: createDecoder (PNG bytes in, bands of rows out) and
// createEncoder (rows in, PNG bytes out) as stream.Transform objects over
// the second module's incremental decoder and encoder. All inflating and
// deflating runs on pixmill's threads, one job at a time per decoder and
// up to `threads` strips at once per encoder (with 'auto', the default, one
// and more while pool threads are idle); the script thread hands out
// bands and bytes, copies written rows into the encoder's strips and filters
// the last 32 KiB or so of each full strip (the strip scheme's first pass).
// Backpressure, errors and destroy() follow Node's stream rules.
const { Transform, addAbortSignal } = require('stream');
const { extra } = require('./load');
const { checkObject, checkKnown, checkInteger, checkSignal, threadsOption } = require('./checks');
const { FORMATS, decodeArgs } = require('./decode');
const { planOf, checkIndices } = require('./encode-plan');
const { libpngCheck, ENCODE_OPTIONS } = require('./encode');
const { optional } = require('./checks');

// A stream collected without being ended or destroyed still frees its
// native state.
const freeing = new FinalizationRegistry((id) => extra.streamFree(id));

// One feed stops once this many bytes of bands wait to be pushed.
const READY_BYTES = 2 << 20;
// The default high-water mark of the bands' side of either stream, in bands.
const BANDS_WAITING = 4;
// The band height when `rows` is not given: rows of about 1 MiB together
// (the native decoder uses the same rule).
const AUTO_BAND_BYTES = 1 << 20;
const autoRows = (rowBytes) => (rowBytes >= AUTO_BAND_BYTES ? 1 : Math.ceil(AUTO_BAND_BYTES / rowBytes));

// options.highWaterMark, when given: the stream's high-water mark at both
// sides (where the stream does not set one of its own).
function highWaterMarkOf(options) {
  return options.highWaterMark === undefined ? undefined : checkInteger(options.highWaterMark, 'options.highWaterMark', 1, 2 ** 31 - 1);
}

// What both row streams are made of: the native state each owns by its id
// (freed by _free, at the latest when the stream is collected) and the pool
// jobs it has in flight, which destroy() cancels.
class NativeStream extends Transform {
  constructor(options) {
    super(options);
    this._id = 0;
    this._open = false;
    this._jobs = new Set(); // the pool jobs in flight, by id
  }

  // Takes the native state of `id` as the stream's own.
  _own(id) {
    this._id = id;
    this._open = true;
    freeing.register(this, id, this);
  }

  // Queues a pool job: `queue` takes the job's completion function and
  // returns its id. `done` gets what the job gives, unless it gives nothing
  // (cancelled, or its native state freed meanwhile) or the stream has been
  // destroyed.
  _queue(queue, done) {
    const job = queue((...result) => {
      this._jobs.delete(job);
      if (result.length === 0 || this.destroyed) return;
      done(...result);
    });
    this._jobs.add(job);
  }

  _free() {
    if (!this._open) return;
    this._open = false;
    freeing.unregister(this);
    extra.streamFree(this._id);
  }

  _destroy(error, callback) {
    // A job no pool thread has taken yet never runs.
    for (const job of this._jobs) extra.cancel(job);
    this._free();
    callback(error);
  }
}

const DECODER_OPTIONS = ['format', 'maxPixels', 'decoder', 'maxMetadataBytes', 'rows', 'signal', 'highWaterMark'];

// The error a failed stream ends in. Failures before any row that a decode
// reports alike (no PNG, too many pixels, too large) are a decode's errors;
// damaged or cut-off data is an Error naming the rows that were whole, with
// libpng's message as its cause.
function streamError(error, rows, height) {
  if (error instanceof RangeError || error.message === 'Invalid PNG buffer.' || /too large/.test(error.message)) return error;
  const of = height === undefined ? '' : ` of ${height}`;
  return new Error(`The PNG stream is damaged or cut off: ${rows}${of} rows were whole`, { cause: error.cause === undefined ? error.message : error.cause });
}

class PngDecoder extends NativeStream {
  constructor(options = {}) {
    checkObject(options, 'options');
    checkKnown(options, DECODER_OPTIONS, 'options', 'createDecoder');
    const [format, maxPixels, maxMetadataBytes] = decodeArgs(Buffer.alloc(0), options, DECODER_OPTIONS, 'createDecoder');
    const rows = options.rows === undefined ? 0 : checkInteger(options.rows, 'options.rows', 1, 1000000);
    const signal = checkSignal(options);
    const hwm = highWaterMarkOf(options);
    // Bands are large: a few waiting is enough to keep the pool busy.
    super({ readableObjectMode: true, readableHighWaterMark: hwm === undefined ? BANDS_WAITING : hwm, writableHighWaterMark: hwm });
    this.format = Object.keys(FORMATS).find((k) => FORMATS[k] === format);
    this.info = undefined;
    this.metadata = undefined;
    this._rows = rows;
    this._own(extra.decoderOpen(format, maxPixels, maxMetadataBytes, rows));
    this._waiting = null; // a feed held back until the consumer reads
    this._failure = null; // an error held back until the bands before it are read
    this._height = undefined;
    if (signal) addAbortSignal(signal, this);
  }

  _transform(chunk, encoding, callback) {
    this._feed(chunk, 0, callback);
  }

  _feed(chunk, offset, callback) {
    if (this.destroyed || !this._open) return;
    this._queue((done) => extra.decoderFeed(this._id, chunk, offset, READY_BYTES, done), (err, outcome) => {
      if (err) return callback(err);
      this._deliver(outcome);
      // An 'info' or 'data' listener may have destroyed the stream.
      if (this.destroyed) return;
      if (outcome.error) return this._fail(streamError(outcome.error, outcome.rows, this._height), callback);
      if ((outcome.used < chunk.length || outcome.more) && !outcome.ended) {
        // The rest of the chunk waits while the consumer is behind.
        const next = () => this._feed(chunk, outcome.used, callback);
        if (this.readableLength >= this.readableHighWaterMark) this._waiting = next;
        else next();
        return;
      }
      callback();
    });
  }

  _deliver(outcome) {
    if (outcome.info) {
      // The format of the bands, with `output`, lets createEncoder(info) take them.
      outcome.info.format = this.format;
      this.info = outcome.info;
      this._height = outcome.info.height;
      this.emit('info', outcome.info);
    }
    for (const band of outcome.bands) {
      if (band.height === this._height && band.y === 0 && this.info.interlaceType === 'adam7') {
        // An interlaced image is done all at once: its bands are views of it.
        const rowBytes = this.info.output.rowBytes;
        const step = this._rows || autoRows(rowBytes);
        for (let y = 0; y < band.height; y += step) {
          const height = Math.min(step, band.height - y);
          this.push({ y, height, data: band.data.subarray(y * rowBytes, (y + height) * rowBytes) });
        }
      } else {
        this.push(band);
      }
    }
    if (outcome.metadata) this.metadata = outcome.metadata;
  }

  // The bands already pushed are read before the error ends the stream
  // (destroying it would drop them).
  _fail(error, callback) {
    this._free();
    if (this.readableLength === 0) return callback(error);
    this._failure = () => callback(error);
  }

  // Paused mode (for await, pipe, pipeline) reads the bands with read(),
  // and Readable calls _read only once until something is pushed: a held
  // error goes out after the read that takes the last band, whoever reads.
  read(n) {
    const band = super.read(n);
    if (this._failure && this.readableLength === 0) {
      const fail = this._failure;
      this._failure = null;
      process.nextTick(fail);
    }
    return band;
  }

  _read(size) {
    if (this._failure && this.readableLength === 0) {
      const fail = this._failure;
      this._failure = null;
      fail();
      return;
    }
    const next = this._waiting;
    this._waiting = null;
    if (next) next();
    super._read(size);
  }

  _flush(callback) {
    if (!this._open) return callback();
    const outcome = extra.decoderEnd(this._id);
    this._deliver(outcome);
    this._free();
    if (this.destroyed) return;
    if (outcome.error) return this._fail(streamError(outcome.error, outcome.rows, this._height), callback);
    this.emit('metadata', this.metadata);
    callback();
  }

  _destroy(error, callback) {
    this._waiting = null;
    this._failure = null;
    super._destroy(error, callback);
  }
}

function createDecoder(options) {
  return new PngDecoder(options);
}

// ---------------------------------------------------------------- encoder

// encode's options (a decode result's properties among them, so that
// createEncoder(img) takes a decoded image's layout and metadata), a
// decoder's 'info' (whose `output` is the layout of its bands), and the
// stream's own.
const ENCODER_OPTIONS = [...new Set([...ENCODE_OPTIONS, 'threads', 'signal', 'highWaterMark', 'output', 'cicp', 'masteringDisplay', 'contentLightLevel'])];
const CHANNELS = { 0: 1, 2: 3, 3: 1, 4: 2, 6: 4 };
const LITTLE_ENDIAN = require('os').endianness() === 'LE';
const isUint16 = (view) => !(view instanceof DataView) && view[Symbol.toStringTag] === 'Uint16Array';

// A decoder's 'info' describes the file at its top level and the bands it
// pushes in `output`; the encoder is given the bands.
function bandsLayout(options) {
  const { output } = options;
  if (output === undefined) return options;
  checkObject(output, 'options.output');
  const { output: _, ...rest } = options;
  return { ...rest, bitDepth: output.bitDepth, colorType: output.colorType, channels: output.channels, rowBytes: output.rowBytes };
}

// The bytes of one write: a view, or a decoder's band ({ y, height, data }).
function rowsOf(chunk) {
  if (ArrayBuffer.isView(chunk)) return chunk;
  if (chunk !== null && typeof chunk === 'object' && ArrayBuffer.isView(chunk.data)) return chunk.data;
  throw new TypeError('createEncoder takes Buffers, TypedArrays or DataViews of whole rows, or bands { y, height, data }');
}

class PngEncoder extends NativeStream {
  constructor(options) {
    checkObject(options, 'options');
    checkKnown(options, ENCODER_OPTIONS, 'options', 'createEncoder');
    options = bandsLayout(options);
    // 'auto' (the default): as many strips at once as pool threads are idle,
    // one at least. The bytes are the same for any number.
    const auto = options.threads === undefined || options.threads === 'auto';
    const threads = threadsOption(options.threads, 'options.threads');
    const level = optional(options.level, 'options.level', 0, 9, 6);
    const width = checkInteger(options.width, 'options.width', 1, 1000000);
    const height = checkInteger(options.height, 'options.height', 1, 1000000);
    // The rows are still to come: without options.alpha (or a colour type or
    // format) they are RGBA, as 'rgba' names them.
    // libpng checks the chunks now, so that a plan it refuses throws here
    // rather than in a late 'error'.
    const plan = planOf({ byteLength: width * height * 4 }, options, level, libpngCheck, true);
    const signal = checkSignal(options);
    const hwm = highWaterMarkOf(options);
    super({ writableObjectMode: true, readableHighWaterMark: hwm, writableHighWaterMark: hwm === undefined ? BANDS_WAITING : hwm });
    this.width = width;
    this.height = height;
    this.rowBytes = plan.layout === 1 ? width * 8 : Math.ceil((width * CHANNELS[plan.colorType] * plan.bitDepth) / 8);
    this._plan = plan;
    this._paletteSize = plan.colorType === 3 ? plan.palette.length / 3 : 0;
    this._rows = 0;
    // Interlaced images need every row before the first byte: their rows
    // are held and encoded whole at the end.
    this._whole = plan.interlace === 1 ? [] : null;
    this._threads = auto ? 'auto' : threads;
    this._inFlight = 0;      // pool jobs running
    this._ready = [];        // full strips not yet started, by index
    this._next = 0;          // the piece to push next (0 is the head)
    this._done = new Map();  // pieces back from the pool, by index
    this._pieces = 1;        // pieces started (the head is one)
    this._writeDone = null;  // a write's callback held back by backpressure
    this._flushDone = null;
    if (this._whole === null) {
      this._own(extra.encoderOpen(plan));
      this._start(0, (done) => extra.encoderHead(this._id, done));
    }
    if (signal) addAbortSignal(signal, this);
  }

  // Runs one pool job for piece `index` (the head, or strip index - 1).
  _start(index, queue) {
    this._inFlight++;
    this._queue(queue, (err, bytes) => {
      this._inFlight--;
      if (err) return this.destroy(err);
      this._done.set(index, bytes);
      while (this._done.has(this._next)) {
        this.push(this._done.get(this._next));
        this._done.delete(this._next);
        this._next++;
      }
      this._release();
    });
  }

  // Whether another strip may start: one always may; with 'auto' more while
  // a pool thread is idle, else up to `threads`.
  _room() {
    if (this._inFlight === 0) return true;
    return this._threads === 'auto' ? extra.idleThreads() > 0 : this._inFlight < this._threads;
  }

  // Starts the full strips there is room for, lets a held write go on once
  // they are all started, there is room for the next and the consumer keeps
  // up (`wanted`: the readable side has asked for more, which it does only
  // below its high-water mark), and ends the stream once every piece is out.
  _release(wanted = false) {
    while (this._ready.length > 0 && !this.destroyed && this._room()) {
      const index = this._ready.shift();
      this._start(index + 1, (done) => extra.encoderStrip(this._id, index, done));
    }
    if (this._writeDone && this._ready.length === 0 && this._room() && (wanted || this.readableLength < this.readableHighWaterMark)) {
      const done = this._writeDone;
      this._writeDone = null;
      done();
    }
    if (this._flushDone && this._next === this._pieces) {
      const done = this._flushDone;
      this._flushDone = null;
      try {
        this.push(extra.encoderTail(this._id));
      } catch (err) {
        return done(err);
      }
      this._free();
      done();
    }
  }

  _read(size) {
    this._release(true);
    super._read(size);
  }

  _transform(chunk, encoding, callback) {
    let rows;
    try {
      rows = this._take(rowsOf(chunk));
    } catch (err) {
      return callback(err);
    }
    if (this._whole) {
      // A copy: the writer may reuse its buffer once the callback has run.
      this._whole.push(rows === chunk || rows === chunk.data ? Buffer.from(new Uint8Array(rows.buffer, rows.byteOffset, rows.byteLength)) : rows);
      return callback();
    }
    for (const index of extra.encoderRows(this._id, rows)) {
      this._pieces++;
      this._ready.push(index);
    }
    this._writeDone = callback;
    this._release();
  }

  // Checks one write's rows and counts them.
  _take(view) {
    const { rowBytes, height } = this;
    const n = view.byteLength;
    if (n % rowBytes !== 0) {
      throw new RangeError(`createEncoder takes whole rows of ${rowBytes} bytes; a write of ${n} bytes holds ${Math.floor(n / rowBytes)} rows and ${n % rowBytes} bytes of a row`);
    }
    const count = n / rowBytes;
    if (this._rows + count > height) {
      throw new RangeError(`createEncoder was given ${this._rows + count} rows, more than options.height (${height})`);
    }
    if (this._paletteSize) checkIndices(view, this.width, count, this._plan.bitDepth, rowBytes, this._paletteSize);
    this._rows += count;
    // A Uint16Array holds 16-bit samples in the host's byte order, as encode
    // reads it; the rows go on in the PNG's (a copy, byte-swapped).
    if (LITTLE_ENDIAN && this._plan.bitDepth === 16 && this._plan.layout === 0 && isUint16(view)) {
      return Buffer.from(new Uint8Array(view.buffer, view.byteOffset, view.byteLength)).swap16();
    }
    return view;
  }

  _flush(callback) {
    if (this._rows !== this.height) {
      return callback(new RangeError(`createEncoder was given ${this._rows} rows of options.height (${this.height})`));
    }
    if (this._whole) {
      const pixels = Buffer.concat(this._whole);
      this._whole = [];
      extra.encodePlanAsync(pixels, this._plan, (...result) => {
        if (result.length === 0 || this.destroyed) return;
        if (result[0]) return callback(result[0]);
        this.push(result[1]);
        callback();
      });
      return;
    }
    this._flushDone = callback;
    this._release();
  }

  _destroy(error, callback) {
    this._writeDone = null;
    this._flushDone = null;
    this._whole = null;
    this._ready = [];
    this._done.clear();
    super._destroy(error, callback);
  }
}

function createEncoder(options) {
  return new PngEncoder(options);
}

module.exports = { createDecoder, createEncoder, PngDecoder, PngEncoder };
