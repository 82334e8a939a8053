'use strict';
// The argument layer of scale, scaleAsync, quantize and quantizeAsync. An
// image is a decode result or any raw image { data, width, height[, bitDepth,
// channels, colorType, format] }; its layout is read the way decode describes
// one, and the second module's cores do the pixel work. Every check that
// names an option is made here, before a pixel is read.
const { extra } = require('./load');
const { MAX_U32, checkView, checkInteger, optional, checkObject, limit, checkSignal, checkKnown, threadsOption } = require('./checks');
const { poolJob } = require('./pool');
const { DEFAULT_MAX_PIXELS } = require('./decode');

const KERNELS = { nearest: 0, box: 1, linear: 2, cubic: 3, lanczos3: 4 };
// The synchronous scale runs on the calling thread alone, as the synchronous
// encode does, so `threads` (with `signal`) is an option of scaleAsync only.
const SCALE_OPTIONS = ['width', 'height', 'kernel', 'maxPixels'];
const SCALE_ASYNC_OPTIONS = [...SCALE_OPTIONS, 'threads', 'signal'];
const QUANTIZE_OPTIONS = ['colors', 'dither'];
const QUANTIZE_ASYNC_OPTIONS = [...QUANTIZE_OPTIONS, 'signal'];
const MAX_RESULT = 0x3fffffff;
// Channel count by colour type name, and the names by channel count.
const CHANNELS = { 'gray-scale': 1, 'gray-scale-alpha': 2, rgb: 3, rgba: 4 };
const COLOR_TYPES = ['gray-scale', 'gray-scale-alpha', 'rgb', 'rgba'];
// The converted layouts of decode: channels, sample bytes, flags (bit 0
// premultiplied, bit 1 host byte order).
const FORMATS = { rgba8: [4, 1, 0], rgb8: [3, 1, 0], rgba16: [4, 2, 2], 'bgra-premultiplied': [4, 1, 1] };
const HINT = "decode with { format: 'rgba8' } (or 'rgba16') first";

// The layout of `image`: { data, width, height, channels, sampleBytes,
// alpha (index + 1, 0 for none), flags, format, bitDepth }.
function layoutOf(image, name) {
  checkObject(image, name);
  checkView(image.data, `${name}.data`);
  const width = checkInteger(image.width, `${name}.width`, 1, MAX_U32);
  const height = checkInteger(image.height, `${name}.height`, 1, MAX_U32);
  const format = image.format === undefined ? 'raw' : image.format;
  let channels, sampleBytes, flags = 0;
  if (format !== 'raw') {
    if (typeof format !== 'string' || !Object.prototype.hasOwnProperty.call(FORMATS, format)) {
      throw new RangeError(`${name}.format must be one of 'raw', ${Object.keys(FORMATS).map((f) => `'${f}'`).join(', ')}, not ${String(format)}`);
    }
    [channels, sampleBytes, flags] = FORMATS[format];
  } else {
    if (image.colorType === 'palette') throw new RangeError(`${name} is a palette image, whose samples are palette indices: ${HINT}`);
    const bitDepth = optional(image.bitDepth, `${name}.bitDepth`, 1, 16, 8);
    if (bitDepth !== 8 && bitDepth !== 16) throw new RangeError(`${name}.bitDepth is ${bitDepth}; scaling takes 8- and 16-bit samples: ${HINT}`);
    sampleBytes = bitDepth / 8;
    if (image.colorType !== undefined) {
      if (!Object.prototype.hasOwnProperty.call(CHANNELS, image.colorType)) {
        throw new RangeError(`${name}.colorType must be one of ${COLOR_TYPES.map((c) => `'${c}'`).join(', ')}, not ${String(image.colorType)}`);
      }
      channels = CHANNELS[image.colorType];
    } else if (image.channels !== undefined) {
      channels = checkInteger(image.channels, `${name}.channels`, 1, 4);
    } else {
      channels = image.data.byteLength / (width * height * sampleBytes);
      if (!Number.isInteger(channels) || channels < 1 || channels > 4) {
        throw new RangeError(`${name}.data holds ${image.data.byteLength} bytes, which is no whole number of 1 to 4 ${bitDepth}-bit samples for each of ${width} x ${height} pixels`);
      }
    }
  }
  if (image.channels !== undefined && image.channels !== channels) {
    throw new RangeError(`${name}.channels is ${String(image.channels)}, but its layout has ${channels}`);
  }
  const needed = width * height * channels * sampleBytes;
  if (image.data.byteLength !== needed) {
    throw new RangeError(`${name}.data holds ${image.data.byteLength} bytes; ${width} x ${height} pixels of ${channels} ${sampleBytes * 8}-bit samples need ${needed}`);
  }
  const alpha = channels === 2 ? 2 : channels === 4 ? 4 : 0;
  return { data: image.data, width, height, channels, sampleBytes, alpha, flags, format, bitDepth: sampleBytes * 8 };
}

// Aspect-kept size for a side left out.
function side(value, name, other, from, to) {
  if (value !== undefined) return checkInteger(value, name, 1, MAX_U32);
  return Math.max(1, Math.round((from * other) / to));
}

// The native arguments of scale and scaleAsync, and what the result needs.
function scaleArgs(image, options, known = SCALE_OPTIONS, what = 'scale') {
  const img = layoutOf(image, 'image');
  checkObject(options, 'options');
  checkKnown(options, known, 'options', what);
  if (options.width === undefined && options.height === undefined) throw new TypeError('options.width or options.height must be given');
  const width = options.width === undefined ? undefined : checkInteger(options.width, 'options.width', 1, MAX_U32);
  const height = side(options.height, 'options.height', width, img.height, img.width);
  const w = width === undefined ? side(undefined, 'options.width', height, img.width, img.height) : width;
  const kernel = options.kernel === undefined ? 'lanczos3' : options.kernel;
  if (typeof kernel !== 'string' || !Object.prototype.hasOwnProperty.call(KERNELS, kernel)) {
    throw new RangeError(`options.kernel must be one of ${Object.keys(KERNELS).map((k) => `'${k}'`).join(', ')}, not ${String(kernel)}`);
  }
  const threads = threadsOption(options.threads, 'options.threads');
  const maxPixels = limit(options.maxPixels, 'options.maxPixels', DEFAULT_MAX_PIXELS);
  if (w * height > maxPixels) {
    throw new RangeError(`The scaled image would have ${w} x ${height} = ${w * height} pixels, more than options.maxPixels (${maxPixels})`);
  }
  const bytes = w * height * img.channels * img.sampleBytes;
  if (bytes > MAX_RESULT) throw new RangeError(`The scaled image would take ${bytes} bytes, more than a result can hold (${MAX_RESULT})`);
  const args = [img.data, img.width, img.height, img.channels, img.sampleBytes, img.alpha, img.flags, w, height, KERNELS[kernel]];
  return { args, threads, result: { width: w, height, img } };
}

// A result in the input's layout, as decode would describe it.
function resultOf(data, { width, height, img }) {
  return {
    data, width, height, format: img.format, bitDepth: img.bitDepth, channels: img.channels,
    colorType: COLOR_TYPES[img.channels - 1], rowBytes: width * img.channels * img.sampleBytes,
  };
}

function scale(image, options) {
  const job = scaleArgs(image, options);
  return resultOf(extra.scale(...job.args), job.result);
}

// On pixmill's threads, in up to options.threads strips of rows at once.
// Bad arguments reject the Promise.
function scaleAsync(image, options) {
  return new Promise((resolve) => {
    const job = scaleArgs(image, options, SCALE_ASYNC_OPTIONS, 'scaleAsync');
    const signal = checkSignal(options);
    resolve(poolJob(signal, (done) => extra.scaleAsync(...job.args, job.threads, done)).then((data) => resultOf(data, job.result)));
  });
}

// The native arguments of quantize and quantizeAsync. 8- and 16-bit RGB and
// RGBA are taken; 16-bit samples are rounded to 8 bits by the core.
function quantizeArgs(image, options, known, what) {
  const img = layoutOf(image, 'image');
  if (img.channels < 3 || img.flags & 1) {
    throw new RangeError(`image must hold RGB or RGBA pixels, not ${img.format === 'raw' ? `${img.channels} ${img.bitDepth}-bit samples a pixel` : `format '${img.format}'`}: decode with { format: 'rgba8' } first`);
  }
  checkObject(options, 'options');
  checkKnown(options, known, 'options', what);
  const colors = optional(options.colors, 'options.colors', 2, 256, 256);
  let dither = options.dither === undefined ? 1 : options.dither;
  if (typeof dither === 'boolean') dither = dither ? 1 : 0;
  if (typeof dither !== 'number' || !(dither >= 0 && dither <= 1)) throw new RangeError(`options.dither must be a number from 0 to 1, not ${String(dither)}`);
  // The samples' layout: 8-bit, 16-bit as PNG stores them, 16-bit in host order.
  const samples = img.sampleBytes === 1 ? 0 : img.flags & 2 ? 2 : 1;
  return { args: [img.data, img.width, img.height, img.channels, colors, dither, samples], img };
}

function quantizedOf(q, img) {
  const palette = [];
  for (let i = 0; i < q.palette.length; i += 4) {
    palette.push({ red: q.palette[i], green: q.palette[i + 1], blue: q.palette[i + 2], alpha: q.palette[i + 3] });
  }
  return {
    data: q.data, width: img.width, height: img.height, format: 'raw', colorType: 'palette', bitDepth: q.bitDepth,
    channels: 1, rowBytes: q.rowBytes, palette, exact: q.exact,
  };
}

function quantize(image, options = {}) {
  const job = quantizeArgs(image, options, QUANTIZE_OPTIONS, 'quantize');
  return quantizedOf(extra.quantize(...job.args), job.img);
}

// On libuv's worker pool. Bad arguments reject the Promise.
function quantizeAsync(image, options = {}) {
  return new Promise((resolve) => {
    const job = quantizeArgs(image, options, QUANTIZE_ASYNC_OPTIONS, 'quantizeAsync');
    const signal = checkSignal(options);
    resolve(poolJob(signal, (done) => extra.quantizeAsync(...job.args, done)).then((q) => quantizedOf(q, job.img)));
  });
}

module.exports = { scale, scaleAsync, quantize, quantizeAsync, KERNELS, layoutOf, scaleArgs, resultOf };
