'use strict';
// The animation functions' argument layer: decodeFrames and
// decodeFramesAsync. The frames core of the second module reads the frame
// table, decodes each frame's data and composites the frames.
const { extra } = require('./load');
const { checkView, checkObject, limit, checkSignal, checkKnown } = require('./checks');
const { poolJob } = require('./pool');
const { FORMATS, DEFAULT_MAX_PIXELS, formatOption, decoderOption, metadataLimit } = require('./decode');

const DEFAULT_MAX_FRAMES = 4096;
const MAX_FRAMES_LIMIT = 2147483647;

const FRAMES_OPTIONS = ['format', 'composite', 'maxPixels', 'maxFrames', 'maxMetadataBytes', 'decoder'];
const ASYNC_FRAMES_OPTIONS = [...FRAMES_OPTIONS, 'signal'];

// Turns decodeFrames options into the native arguments after the buffer.
function framesArgs(buffer, options, known, what) {
  checkView(buffer, 'buffer');
  if (options === undefined) options = {};
  checkObject(options, 'options');
  checkKnown(options, known, 'options', what);
  const composite = options.composite === undefined ? true : options.composite;
  if (typeof composite !== 'boolean') throw new TypeError('options.composite must be a boolean');
  const format = options.format === undefined ? 'rgba8' : options.format;
  if (composite) {
    if (format !== 'rgba8' && format !== 'rgba16') {
      throw new RangeError(`options.format of composited frames must be 'rgba8' or 'rgba16', not ${String(format)}; pass composite: false for the frames' own regions in any format`);
    }
  } else {
    formatOption(format, 'rgba8');
  }
  return [
    FORMATS[format],
    composite,
    limit(options.maxPixels, 'options.maxPixels', DEFAULT_MAX_PIXELS),
    limit(options.maxFrames, 'options.maxFrames', DEFAULT_MAX_FRAMES, MAX_FRAMES_LIMIT),
    metadataLimit(options),
    decoderOption(options.decoder),
  ];
}

function decodeFrames(buffer, options) {
  return extra.decodeFrames(buffer, ...framesArgs(buffer, options, FRAMES_OPTIONS, 'decodeFrames'));
}

// Decodes the frames on libuv's worker pool. Bad arguments reject the Promise.
function decodeFramesAsync(buffer, options) {
  return new Promise((resolve) => {
    const args = framesArgs(buffer, options, ASYNC_FRAMES_OPTIONS, 'decodeFramesAsync');
    const signal = checkSignal(options);
    resolve(poolJob(signal, (done) => extra.decodeFramesAsync(buffer, ...args, done)));
  });
}

module.exports = { DEFAULT_MAX_FRAMES, decodeFrames, decodeFramesAsync };
