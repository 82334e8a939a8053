'use strict';
// The public API: the export table. Each capability's argument layer is a
// file in lib/; the native members of the two modules do all PNG and pixel
// work. Each name is assigned on `exports` so that Node's detection of
// CommonJS exports sees it and `import { decode } from 'pixmill'` works.
// `import pixmill from 'pixmill'` is the pipeline's entry.
const binaries = require('./lib/load');
const decoding = require('./lib/decode');
const encoding = require('./lib/encode');
const pixels = require('./lib/pixels');
const scaling = require('./lib/scale');
const animation = require('./lib/frames');
const animationWriting = require('./lib/encode-frames');
const streams = require('./lib/streams');
const transforms = require('./lib/transform');
const { pixmill } = require('./lib/pipeline');

// The package is the pipeline's entry, pixmill(input), which carries every
// other export as a property; `exports` is pointed at it so that the names
// below land on the function.
module.exports = pixmill;
exports = module.exports;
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
exports.rotate = transforms.rotate;
exports.rotateAsync = transforms.rotateAsync;
exports.flip = transforms.flip;
exports.flipAsync = transforms.flipAsync;
exports.flop = transforms.flop;
exports.flopAsync = transforms.flopAsync;
exports.composite = transforms.composite;
exports.compositeAsync = transforms.compositeAsync;
exports.pixmill = pixmill;
exports.native = binaries.main;
