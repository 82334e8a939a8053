'use strict';
// The raw pixel operations' argument layer: fill, resize, crop, pad and copy
// over { data, width, height, bitDepth } images. The seven-member module's
// native operations do the pixel work; every check here guards something
// they take on trust.
const { extra } = require('./load');
const { MAX_U32, LITTLE_ENDIAN, checkView, checkInteger, optional, checkObject, checkKnown } = require('./checks');

// The option names each operation takes.
const FILL_OPTIONS = ['x', 'y', 'width', 'height', 'clip'];
const RESIZE_OPTIONS = ['width', 'height', 'x', 'y', 'sourceX', 'sourceY', 'blockWidth', 'blockHeight', 'background', 'clip'];
const CROP_RECT = ['x', 'y', 'width', 'height'];
const PAD_OPTIONS = ['top', 'right', 'bottom', 'left', 'background'];
const COPY_OPTIONS = ['sourceX', 'sourceY', 'x', 'y', 'width', 'height', 'clip'];

// Checks a raw image { data, width, height, bitDepth } and derives its pixel
// size and channel count the way the native operations do.
function rawImage(image, name) {
  checkObject(image, name);
  checkView(image.data, `${name}.data`);
  const width = checkInteger(image.width, `${name}.width`, 1, MAX_U32);
  const height = checkInteger(image.height, `${name}.height`, 1, MAX_U32);
  const bitDepth = optional(image.bitDepth, `${name}.bitDepth`, 1, 16, 8);
  const pixels = width * height;
  const length = image.data.byteLength;
  if (pixels > MAX_U32 || length % pixels !== 0 || length === 0) {
    throw new RangeError(`${name}.data holds ${length} bytes, which is no whole number of bytes for each of ${width} x ${height} pixels`);
  }
  const pixelSize = length / pixels;
  const sampleBytes = bitDepth > 8 ? 2 : 1;
  if (pixelSize % sampleBytes !== 0) {
    throw new RangeError(`${name} has ${pixelSize}-byte pixels, which do not hold whole ${bitDepth}-bit samples`);
  }
  // A decoded 'rgba16' image holds its samples in host byte order; the native
  // operations lay two-byte samples most significant byte first.
  const swap = sampleBytes === 2 && image.format === 'rgba16' && LITTLE_ENDIAN;
  return { data: image.data, width, height, bitDepth, pixelSize, channels: pixelSize / sampleBytes, sampleMax: sampleBytes === 2 ? 65535 : 255, swap };
}

function colourOf(colour, image, name) {
  if (!Array.isArray(colour)) throw new TypeError(`${name} must be an array`);
  if (colour.length !== image.channels) {
    throw new RangeError(`${name} must have ${image.channels} entries, one for each channel, not ${colour.length}`);
  }
  colour.forEach((v, i) => checkInteger(v, `${name}[${i}]`, 0, image.sampleMax));
  return image.swap ? colour.map((v) => ((v & 0xff) << 8) | (v >> 8)) : colour;
}

// How much of a source run from `from` fits into a target run from `at`.
function fit(sourceSize, from, targetSize, at) {
  return Math.max(0, Math.min(sourceSize - from, targetSize - at));
}

// Checks a rectangle against a width x height area; with `clip` it may reach
// outside, and the native operation clips it.
function checkRect(x, y, w, h, width, height, what, clip) {
  if (!clip && (x + w > width || y + h > height)) {
    throw new RangeError(`${what} (${w} x ${h} at ${x}, ${y}) reaches outside the ${width} x ${height} image; pass clip: true to clip it`);
  }
}

function fill(image, colour, options = {}) {
  const img = rawImage(image, 'image');
  const laid = colourOf(colour, img, 'color');
  checkObject(options, 'options');
  checkKnown(options, FILL_OPTIONS, 'options', 'fill');
  const x = optional(options.x, 'options.x', 0, MAX_U32, 0);
  const y = optional(options.y, 'options.y', 0, MAX_U32, 0);
  const w = optional(options.width, 'options.width', 0, MAX_U32, Math.max(0, img.width - x));
  const h = optional(options.height, 'options.height', 0, MAX_U32, Math.max(0, img.height - y));
  checkRect(x, y, w, h, img.width, img.height, 'the rectangle', options.clip === true);
  extra.fill(img.data, img.width, img.height, x, y, w, h, laid, img.bitDepth);
  return image;
}

function resize(image, options) {
  const img = rawImage(image, 'image');
  checkObject(options, 'options');
  checkKnown(options, RESIZE_OPTIONS, 'options', 'resize');
  const width = checkInteger(options.width, 'options.width', 0, MAX_U32);
  const height = checkInteger(options.height, 'options.height', 0, MAX_U32);
  const x = optional(options.x, 'options.x', 0, MAX_U32, 0);
  const y = optional(options.y, 'options.y', 0, MAX_U32, 0);
  const sx = optional(options.sourceX, 'options.sourceX', 0, MAX_U32, 0);
  const sy = optional(options.sourceY, 'options.sourceY', 0, MAX_U32, 0);
  // By default the block is as much of the source as fits at (x, y).
  const bw = optional(options.blockWidth, 'options.blockWidth', 0, MAX_U32, fit(img.width, sx, width, x));
  const bh = optional(options.blockHeight, 'options.blockHeight', 0, MAX_U32, fit(img.height, sy, height, y));
  const background = options.background === undefined
    ? new Array(img.channels).fill(0)
    : colourOf(options.background, img, 'options.background');
  const clip = options.clip === true;
  checkRect(sx, sy, bw, bh, img.width, img.height, 'the source block', clip);
  checkRect(x, y, bw, bh, width, height, 'the placed block', clip);
  const data = extra.resize(img.data, img.width, img.height, width, height, x, y, sx, sy, bw, bh, background, img.bitDepth);
  const result = { data, width, height, bitDepth: img.bitDepth };
  // A converted layout stays what it was (rgba16 keeps its host byte order).
  if (typeof image.format === 'string') result.format = image.format;
  return result;
}

function crop(image, rect) {
  checkObject(rect, 'rect');
  checkKnown(rect, CROP_RECT, 'rect', 'crop');
  const x = optional(rect.x, 'rect.x', 0, MAX_U32, 0);
  const y = optional(rect.y, 'rect.y', 0, MAX_U32, 0);
  const width = checkInteger(rect.width, 'rect.width', 1, MAX_U32);
  const height = checkInteger(rect.height, 'rect.height', 1, MAX_U32);
  return resize(image, { width, height, sourceX: x, sourceY: y, blockWidth: width, blockHeight: height });
}

function pad(image, options) {
  checkObject(options, 'options');
  checkKnown(options, PAD_OPTIONS, 'options', 'pad');
  const img = rawImage(image, 'image');
  const top = optional(options.top, 'options.top', 0, MAX_U32, 0);
  const right = optional(options.right, 'options.right', 0, MAX_U32, 0);
  const bottom = optional(options.bottom, 'options.bottom', 0, MAX_U32, 0);
  const left = optional(options.left, 'options.left', 0, MAX_U32, 0);
  const width = checkInteger(img.width + left + right, 'the padded width', 1, MAX_U32);
  const height = checkInteger(img.height + top + bottom, 'the padded height', 1, MAX_U32);
  return resize(image, { width, height, x: left, y: top, background: options.background });
}

// Whether two views share any byte of memory.
function overlaps(a, b) {
  if (a.buffer !== b.buffer) return false;
  return a.byteOffset < b.byteOffset + b.byteLength && b.byteOffset < a.byteOffset + a.byteLength;
}

function copy(source, target, options = {}) {
  const src = rawImage(source, 'source');
  const dst = rawImage(target, 'target');
  checkObject(options, 'options');
  if (src.pixelSize !== dst.pixelSize) {
    throw new RangeError(`source has ${src.pixelSize}-byte pixels and target ${dst.pixelSize}-byte pixels`);
  }
  checkKnown(options, COPY_OPTIONS, 'options', 'copy');
  const sx = optional(options.sourceX, 'options.sourceX', 0, MAX_U32, 0);
  const sy = optional(options.sourceY, 'options.sourceY', 0, MAX_U32, 0);
  const x = optional(options.x, 'options.x', 0, MAX_U32, 0);
  const y = optional(options.y, 'options.y', 0, MAX_U32, 0);
  // By default the block is as much of the source as fits at (x, y).
  const w = optional(options.width, 'options.width', 0, MAX_U32, fit(src.width, sx, dst.width, x));
  const h = optional(options.height, 'options.height', 0, MAX_U32, fit(src.height, sy, dst.height, y));
  const clip = options.clip === true;
  checkRect(sx, sy, w, h, src.width, src.height, 'the source block', clip);
  checkRect(x, y, w, h, dst.width, dst.height, 'the target block', clip);
  let from = src.data;
  let fromY = sy;
  let fromHeight = src.height;
  if (sy < src.height && overlaps(src.data, dst.data)) {
    // The native member copies rows top to bottom; when source and target
    // share memory, the block is taken from a copy of its rows, so that it
    // moves as a whole, as memmove would move it.
    const stride = src.width * src.pixelSize;
    const rows = Math.min(h, src.height - sy);
    const bytes = new Uint8Array(src.data.buffer, src.data.byteOffset, src.data.byteLength);
    from = bytes.slice(sy * stride, (sy + rows) * stride);
    fromY = 0;
    fromHeight = rows;
  }
  if (fromHeight > 0) {
    extra.copy(from, dst.data, src.width, fromHeight, dst.width, dst.height, sx, fromY, w, h, x, y);
  }
  return target;
}

module.exports = { rawImage, fill, resize, crop, pad, copy };
