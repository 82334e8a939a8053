'use strict';
// The argument layer of rotate, flip, flop and composite (and their async
// forms, which run on libuv's worker pool). An image is a decode result or
// any raw image { data, width, height[, bitDepth, channels, colorType,
// format] }; the result keeps every property of the input but its pixels
// and size, so a decode result stays a decode result. The second module's
// cores move and blend the pixels.
const { extra } = require('./load');
const { MAX_U32, checkView, checkInteger, optional, checkObject, checkKnown, checkSignal } = require('./checks');
const { poolJob } = require('./pool');
const { layoutOf } = require('./scale');

const KINDS = { 90: 0, 180: 1, 270: 2, flip: 3, flop: 4 };
// Bits a pixel of each converted layout of decode.
const FORMAT_BITS = { rgba8: 32, rgb8: 24, rgba16: 64, 'bgra-premultiplied': 32 };
const CHANNELS = { 'gray-scale': 1, 'gray-scale-alpha': 2, rgb: 3, rgba: 4, palette: 1 };
const COMPOSITE_OPTIONS = ['input', 'left', 'top', 'blend'];

// The pixel size of any image a decode gives (packed palette and gray
// images included): { data, width, height, bits, rowBytes }.
function pixelsOf(image, name) {
  checkObject(image, name);
  checkView(image.data, `${name}.data`);
  const width = checkInteger(image.width, `${name}.width`, 1, MAX_U32);
  const height = checkInteger(image.height, `${name}.height`, 1, MAX_U32);
  let bits;
  if (image.format !== undefined && image.format !== 'raw') {
    bits = FORMAT_BITS[image.format];
    if (bits === undefined) {
      throw new RangeError(`${name}.format must be one of 'raw', ${Object.keys(FORMAT_BITS).map((f) => `'${f}'`).join(', ')}, not ${String(image.format)}`);
    }
  } else {
    const bitDepth = optional(image.bitDepth, `${name}.bitDepth`, 1, 16, 8);
    if (![1, 2, 4, 8, 16].includes(bitDepth)) throw new RangeError(`${name}.bitDepth must be 1, 2, 4, 8 or 16, not ${bitDepth}`);
    let channels;
    if (image.colorType !== undefined) {
      channels = CHANNELS[image.colorType];
      if (channels === undefined) throw new RangeError(`${name}.colorType must be one of ${Object.keys(CHANNELS).map((c) => `'${c}'`).join(', ')}, not ${String(image.colorType)}`);
    } else if (image.channels !== undefined) {
      channels = checkInteger(image.channels, `${name}.channels`, 1, 4);
    } else if (bitDepth >= 8) {
      channels = image.data.byteLength / (width * height * (bitDepth / 8));
      if (!Number.isInteger(channels) || channels < 1 || channels > 4) {
        throw new RangeError(`${name}.data holds ${image.data.byteLength} bytes, which is no whole number of 1 to 4 ${bitDepth}-bit samples for each of ${width} x ${height} pixels`);
      }
    } else {
      channels = 1;
    }
    if (bitDepth < 8 && channels !== 1) throw new RangeError(`${name} has ${channels} channels of ${bitDepth} bits; packed samples come one a pixel`);
    bits = bitDepth * channels;
  }
  const rowBytes = Math.ceil((width * bits) / 8);
  if (image.data.byteLength !== rowBytes * height) {
    throw new RangeError(`${name}.data holds ${image.data.byteLength} bytes; ${height} rows of ${width} ${bits}-bit pixels need ${rowBytes * height}`);
  }
  return { data: image.data, width, height, bits, rowBytes };
}

function transformed(image, data, kind, px) {
  const swap = kind === 0 || kind === 2;
  const width = swap ? px.height : px.width;
  const height = swap ? px.width : px.height;
  const out = { ...image, data, width, height };
  if (image.rowBytes !== undefined) out.rowBytes = Math.ceil((width * px.bits) / 8);
  return out;
}

function kindOfAngle(angle) {
  if (typeof angle !== 'number' || !Number.isInteger(angle) || angle % 90 !== 0) {
    throw new RangeError(`angle must be a multiple of 90, not ${String(angle)}`);
  }
  return ((angle % 360) + 360) % 360;
}

function transformSync(image, kind) {
  const px = pixelsOf(image, 'image');
  return transformed(image, extra.transform(px.data, px.width, px.height, px.bits, kind), kind, px);
}

function transformAsync(image, kind, options) {
  return new Promise((resolve) => {
    const px = pixelsOf(image, 'image');
    const signal = checkSignal(options === undefined ? {} : options);
    resolve(poolJob(signal, (done) => extra.transformAsync(px.data, px.width, px.height, px.bits, kind, done))
      .then((data) => transformed(image, data, kind, px)));
  });
}

// A copy turned clockwise by `angle` degrees (a multiple of 90; 0 copies).
function rotate(image, angle) {
  const turn = kindOfAngle(angle);
  if (turn === 0) return { ...image, data: Buffer.from(pixelsOf(image, 'image').data) };
  return transformSync(image, KINDS[turn]);
}
function rotateAsync(image, angle, options) {
  return new Promise((resolve) => {
    const turn = kindOfAngle(angle);
    if (turn === 0) return resolve({ ...image, data: Buffer.from(pixelsOf(image, 'image').data) });
    resolve(transformAsync(image, KINDS[turn], options));
  });
}
// A copy mirrored top to bottom.
const flip = (image) => transformSync(image, KINDS.flip);
const flipAsync = (image, options) => transformAsync(image, KINDS.flip, options);
// A copy mirrored left to right.
const flop = (image) => transformSync(image, KINDS.flop);
const flopAsync = (image, options) => transformAsync(image, KINDS.flop, options);

// The native arguments of each overlay of composite: the target's layout
// must have alpha last (2 or 4 channels), and every overlay the same layout.
function compositeArgs(image, overlays) {
  const img = layoutOf(image, 'image');
  if (img.alpha === 0) {
    throw new RangeError(`composite needs an alpha channel in the image, which has ${img.channels} channels: decode with { format: 'rgba8' } first`);
  }
  if (!Array.isArray(overlays)) throw new TypeError('overlays must be an array of { input, left, top, blend }');
  const list = overlays.map((o, i) => {
    const name = `overlays[${i}]`;
    checkObject(o, name);
    checkKnown(o, COMPOSITE_OPTIONS, name, 'composite');
    if (o.blend !== undefined && o.blend !== 'over') throw new RangeError(`${name}.blend must be 'over', not ${String(o.blend)}`);
    const src = layoutOf(o.input, `${name}.input`);
    if (src.channels !== img.channels || src.sampleBytes !== img.sampleBytes || src.flags !== img.flags) {
      throw new RangeError(`${name}.input must have the image's layout (${img.format === 'raw' ? `${img.channels} ${img.bitDepth}-bit samples a pixel` : `format '${img.format}'`})`);
    }
    const left = o.left === undefined ? 0 : checkInteger(o.left, `${name}.left`, -MAX_U32, MAX_U32);
    const top = o.top === undefined ? 0 : checkInteger(o.top, `${name}.top`, -MAX_U32, MAX_U32);
    return [src.data, src.width, src.height, left, top];
  });
  return { img, list, tail: [img.channels, img.sampleBytes, img.flags] };
}

// A copy of `image` with each overlay laid over it in turn ('over').
function composite(image, overlays) {
  const { img, list, tail } = compositeArgs(image, overlays);
  let data = Buffer.from(img.data.buffer, img.data.byteOffset, img.data.byteLength);
  if (list.length === 0) data = Buffer.from(data);
  for (const o of list) data = extra.composite(data, img.width, img.height, ...o, ...tail);
  return { ...image, data };
}

async function compositeAsync(image, overlays, options) {
  const { img, list, tail } = compositeArgs(image, overlays);
  const signal = checkSignal(options === undefined ? {} : options);
  // An aborted signal rejects at once, with overlays or none.
  if (signal && signal.aborted) throw signal.reason;
  let data = img.data;
  if (list.length === 0) data = Buffer.from(img.data.buffer, img.data.byteOffset, img.data.byteLength).subarray();
  for (const o of list) {
    const target = data;
    data = await poolJob(signal, (done) => extra.compositeAsync(target, img.width, img.height, ...o, ...tail, done));
  }
  if (list.length === 0) data = Buffer.from(data);
  return { ...image, data };
}

module.exports = { rotate, rotateAsync, flip, flipAsync, flop, flopAsync, composite, compositeAsync, pixelsOf };
