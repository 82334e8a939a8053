'use strict';
// The encoding functions' argument layer: the options of a plain 8-bit
// encode go to the second module's quiet encode; any option of the full
// encoder makes an encode plan (encode-plan.js) for the full or the
// several-thread encoder.
const fs = require('fs/promises');
const { extra } = require('./load');
const { MAX_PNG_SIDE, checkView, checkInteger, optional, checkObject, checkSignal } = require('./checks');
const { poolJob } = require('./pool');
const { planOf, isFull } = require('./encode-plan');

const INPUT_FORMATS = { rgba: 0, 'bgra-premultiplied': 1 };

// Turns encode options into the six native arguments.
function encodeArgs(pixels, options) {
  checkView(pixels, 'pixels');
  checkObject(options, 'options');
  const width = checkInteger(options.width, 'options.width', 1, MAX_PNG_SIDE);
  const height = checkInteger(options.height, 'options.height', 1, MAX_PNG_SIDE);
  const inputFormat = options.inputFormat === undefined ? 'rgba' : options.inputFormat;
  if (!Object.prototype.hasOwnProperty.call(INPUT_FORMATS, inputFormat)) {
    throw new RangeError(`options.inputFormat must be 'rgba' or 'bgra-premultiplied', not ${String(inputFormat)}`);
  }
  let alpha = options.alpha;
  if (alpha === undefined) {
    alpha = inputFormat === 'bgra-premultiplied' || pixels.byteLength === width * height * 4;
  } else if (typeof alpha !== 'boolean') {
    throw new TypeError('options.alpha must be a boolean');
  } else if (!alpha && inputFormat === 'bgra-premultiplied') {
    throw new RangeError("options.inputFormat 'bgra-premultiplied' needs options.alpha true");
  }
  const level = optional(options.level, 'options.level', 0, 9, 6);
  const needed = width * height * (alpha ? 4 : 3);
  if (pixels.byteLength < needed) {
    throw new RangeError(`pixels holds ${pixels.byteLength} bytes; ${width} x ${height} ${alpha ? 'RGBA' : 'RGB'} needs ${needed}`);
  }
  return [pixels, width, height, alpha, level, INPUT_FORMATS[inputFormat]];
}

// The native call an encode takes: a plan, whose deflater the level table
// chooses unless one is named; or, with deflater 'zlib' and none of the
// full encoder's other options on one thread, libpng's encode of the six
// arguments, as it has always been.
function chooseEncode(pixels, options) {
  checkView(pixels, 'pixels');
  checkObject(options, 'options');
  const threads = optional(options.threads, 'options.threads', 1, 1024, 1);
  if (!isFull(options, 'deflater')) {
    // The plain options keep their own checks and messages.
    const args = encodeArgs(pixels, options);
    if (options.deflater === 'zlib' && threads === 1) return { args };
  }
  const level = optional(options.level, 'options.level', 0, 9, 6);
  const plan = planOf(pixels, options, level);
  // Interlaced images are encoded on one thread; the native side keeps one
  // thread too where the chosen deflater has no strips.
  return { plan, threads: plan.interlace ? 1 : threads };
}

function encode(pixels, options) {
  const job = chooseEncode(pixels, options);
  return job.plan ? extra.encodePlan(pixels, job.plan) : extra.encode(...job.args);
}

// With a callback, bad arguments throw at once; without one, the returned
// Promise rejects with the same errors.
function encodeAsync(pixels, options, callback) {
  if (callback !== undefined && typeof callback !== 'function') {
    throw new TypeError('callback must be a function');
  }
  const run = () => {
    const job = chooseEncode(pixels, options);
    const signal = checkSignal(options);
    return poolJob(signal, (done) => {
      if (!job.plan) return extra.encodeAsync(...job.args, done);
      if (job.threads > 1) return extra.encodeStripsAsync(pixels, job.plan, job.threads, done);
      return extra.encodePlanAsync(pixels, job.plan, done);
    });
  };
  if (callback) {
    run().then((png) => callback(null, png), (err) => callback(err));
    return undefined;
  }
  return new Promise((resolve) => resolve(run()));
}

async function writePngFile(path, pixels, options) {
  const png = await encodeAsync(pixels, options);
  await fs.writeFile(path, png, { signal: checkSignal(options) });
  return png;
}

module.exports = { encode, encodeAsync, writePngFile };
