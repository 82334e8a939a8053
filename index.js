'use strict';
// The public API: the export table. Each capability's argument layer is a
// file in lib/; the native members of the two modules do all PNG and pixel
// work. Each name is assigned on `exports` so that Node's detection of
// CommonJS exports sees it and `import { decode } from 'pixmill'` works.
const binaries = require('./lib/load');
const decoding = require('./lib/decode');
const encoding = require('./lib/encode');
const pixels = require('./lib/pixels');
const scaling = require('./lib/scale');
const animation = require('./lib/frames');
const animationWriting = require('./lib/encode-frames');
const streams = require('./lib/streams');

exports.binaries = Object.freeze({ ...binaries.paths });
exports.isPng = decoding.isPng;
exports.decode = decoding.decode;
exports.decodeAsync = decoding.decodeAsync;
exports.readInfo = decoding.readInfo;
exports.readPngFile = decoding.readPngFile;
exports.decodeFrames = animation.decodeFrames;
exports.decodeFramesAsync = animation.decodeFramesAsync;
exports.encodeFrames = animationWriting.encodeFrames;
exports.encodeFramesAsync = animationWriting.encodeFramesAsync;
exports.encode = encoding.encode;
exports.encodeAsync = encoding.encodeAsync;
exports.writePngFile = encoding.writePngFile;
exports.fill = pixels.fill;
exports.resize = pixels.resize;
exports.crop = pixels.crop;
exports.pad = pixels.pad;
exports.copy = pixels.copy;
exports.scale = scaling.scale;
exports.scaleAsync = scaling.scaleAsync;
exports.quantize = scaling.quantize;
exports.createDecoder = streams.createDecoder;
exports.createEncoder = streams.createEncoder;
exports.concurrency = require('./lib/pool').concurrency;
// The seven-member module, loaded when first read (see lib/load.js).
Object.defineProperty(exports, 'native', {
  enumerable: true,
  get() {
    return binaries.main;
  },
});
