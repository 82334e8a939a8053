'use strict';
// The public API: the export table. Each capability's argument layer is a
// file in lib/; the native members of the two modules do all PNG and pixel
// work. Each name is assigned on `exports` so that Node's detection of
// CommonJS exports sees it and `import { decode } from 'pixmill'` works.
// Every function's errors get their code on the way out (lib/errors.js).
// `import pixmill from 'pixmill'` is the pipeline's entry.
const binaries = require('./lib/load');
const decoding = require('./lib/decode');
const encoding = require('./lib/encode');
const pixels = require('./lib/pixels');
const scaling = require('./lib/scale');
const animation = require('./lib/frames');
const animationWriting = require('./lib/encode-frames');
const streams = require('./lib/streams');
const { explained, explainedStream } = require('./lib/errors');
const transforms = require('./lib/transform');
const { pixmill } = require('./lib/pipeline');
const optimizing = require('./lib/optimize');

// The package is the pipeline's entry, pixmill(input), which carries every
// other export as a property; `exports` is pointed at it so that the names
// below land on the function.
module.exports = pixmill;
exports = module.exports;
exports.binaries = Object.freeze({ ...binaries.paths });
exports.isPng = explained(decoding.isPng);
exports.decode = explained(decoding.decode, 0);
exports.decodeAsync = explained(decoding.decodeAsync, 0);
exports.readInfo = explained(decoding.readInfo, 0);
exports.readPngFile = explained(decoding.readPngFile);
exports.decodeFrames = explained(animation.decodeFrames, 0);
exports.decodeFramesAsync = explained(animation.decodeFramesAsync, 0);
exports.encodeFrames = explained(animationWriting.encodeFrames);
exports.encodeFramesAsync = explained(animationWriting.encodeFramesAsync);
exports.encode = explained(encoding.encode);
exports.encodeAsync = explained(encoding.encodeAsync);
exports.writePngFile = explained(encoding.writePngFile);
exports.fill = explained(pixels.fill);
exports.resize = explained(pixels.resize);
exports.crop = explained(pixels.crop);
exports.pad = explained(pixels.pad);
exports.copy = explained(pixels.copy);
exports.scale = explained(scaling.scale);
exports.scaleAsync = explained(scaling.scaleAsync);
exports.quantize = explained(scaling.quantize);
exports.quantizeAsync = explained(scaling.quantizeAsync);
exports.createDecoder = explained(function createDecoder(options) { return explainedStream(streams.createDecoder(options)); });
exports.createEncoder = explained(function createEncoder(options) { return explainedStream(streams.createEncoder(options)); });
exports.rotate = explained(transforms.rotate);
exports.rotateAsync = explained(transforms.rotateAsync);
exports.flip = explained(transforms.flip);
exports.flipAsync = explained(transforms.flipAsync);
exports.flop = explained(transforms.flop);
exports.flopAsync = explained(transforms.flopAsync);
exports.composite = explained(transforms.composite);
exports.compositeAsync = explained(transforms.compositeAsync);
exports.optimize = explained(optimizing.optimize, 0);
exports.optimizeAsync = explained(optimizing.optimizeAsync, 0);
exports.pixmill = pixmill;
exports.concurrency = explained(require('./lib/pool').concurrency);
// The seven-member module, loaded when first read (see lib/load.js).
Object.defineProperty(exports, 'native', {
  enumerable: true,
  get() {
    return binaries.main;
  },
});
