'use strict';
// The row streams: createDecoder (PNG bytes in, bands of rows out) and
// createEncoder (rows in, PNG bytes out) as stream.Transform objects over
// the second module's incremental decoder and encoder. All inflating and
// deflating runs on libuv's worker pool, one job at a time per stream (the
// encoder's strips several at once); the script thread only moves Buffers.
// Backpressure, errors and destroy() follow Node's stream rules.
const { Transform, addAbortSignal } = require('stream');
const { extra } = require('./load');
const { checkObject, checkKnown, checkInteger, checkSignal } = require('./checks');
const { FORMATS, decodeArgs } = require('./decode');

// A stream collected without being ended or destroyed still frees its
// native state.
const freeing = new FinalizationRegistry((id) => extra.streamFree(id));

// One feed stops once this many bytes of bands wait to be pushed.
const READY_BYTES = 4 << 20;
// The band height when `rows` is not given: rows of about 1 MiB together
// (the native decoder uses the same rule).
const AUTO_BAND_BYTES = 1 << 20;
const autoRows = (rowBytes) => (rowBytes >= AUTO_BAND_BYTES ? 1 : Math.ceil(AUTO_BAND_BYTES / rowBytes));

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

class PngDecoder extends Transform {
  constructor(options = {}) {
    checkObject(options, 'options');
    checkKnown(options, DECODER_OPTIONS, 'options', 'createDecoder');
    const [format, maxPixels, maxMetadataBytes] = decodeArgs(Buffer.alloc(0), options, DECODER_OPTIONS, 'createDecoder');
    const rows = options.rows === undefined ? 0 : checkInteger(options.rows, 'options.rows', 1, 1000000);
    const signal = checkSignal(options);
    const hwm = options.highWaterMark === undefined ? undefined : checkInteger(options.highWaterMark, 'options.highWaterMark', 1, 2 ** 31 - 1);
    super({ readableObjectMode: true, readableHighWaterMark: hwm, writableHighWaterMark: hwm });
    this.format = Object.keys(FORMATS).find((k) => FORMATS[k] === format);
    this.info = undefined;
    this.metadata = undefined;
    this._rows = rows;
    this._id = extra.decoderOpen(format, maxPixels, maxMetadataBytes, rows);
    this._open = true;
    this._waiting = null; // a feed held back until the consumer reads
    this._failure = null; // an error held back until the bands before it are read
    this._height = undefined;
    freeing.register(this, this._id, this);
    if (signal) addAbortSignal(signal, this);
  }

  _transform(chunk, encoding, callback) {
    this._feed(chunk, 0, callback);
  }

  _feed(chunk, offset, callback) {
    extra.decoderFeed(this._id, chunk, offset, READY_BYTES, (...result) => {
      if (result.length === 0 || this.destroyed) return; // freed meanwhile
      const [err, outcome] = result;
      if (err) return callback(err);
      this._deliver(outcome);
      if (outcome.error) return this._fail(streamError(outcome.error, outcome.rows, this._height), callback);
      if (outcome.used < chunk.length && !outcome.ended) {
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
    const outcome = extra.decoderEnd(this._id);
    this._deliver(outcome);
    this._free();
    if (outcome.error) return this._fail(streamError(outcome.error, outcome.rows, this._height), callback);
    this.emit('metadata', this.metadata);
    callback();
  }

  _free() {
    if (!this._open) return;
    this._open = false;
    freeing.unregister(this);
    extra.streamFree(this._id);
  }

  _destroy(error, callback) {
    this._waiting = null;
    this._failure = null;
    this._free();
    callback(error);
  }
}

function createDecoder(options) {
  return new PngDecoder(options);
}

module.exports = { createDecoder, PngDecoder };
