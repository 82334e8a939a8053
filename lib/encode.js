'use strict';
// The encoding functions' argument layer: the options of a plain 8-bit
// encode go to the second module's quiet encode; any option of the full
// encoder makes an encode plan (encode-plan.js) for the full or the
// several-thread encoder.
const fs = require('fs/promises');
const { extra } = require('./load');
const { checkView, optional, checkObject, checkSignal, checkKnown, threadsOption } = require('./checks');
const { poolJob } = require('./pool');
const { planOf, layoutOf, checkLength, isFull, FULL_OPTIONS } = require('./encode-plan');

// The option names of encode: its own, and every other property of a decode
// result, so that a decoded image serves as the options (`encode(img.data,
// img)`). encodeAsync and writePngFile also take `threads` and `signal`.
const ENCODE_OPTIONS = ['width', 'height', 'alpha', 'level', 'inputFormat', ...FULL_OPTIONS,
  'source', 'data', 'channels', 'rowBytes', 'complete', 'tailError', 'warnings', 'decoder', 'animation',
  // A quantize result's own property, so that encode(q.data, q) takes it.
  'exact'];
const ASYNC_ONLY = ['threads', 'signal'];
const SYNC_NAMES = new Set(ENCODE_OPTIONS);
const ASYNC_NAMES = new Set([...ENCODE_OPTIONS, ...ASYNC_ONLY]);
const INVALID_ICC = 'The ICC profile is not one libpng accepts.';

// libpng's own checks of a plan's chunks (the ICC profile, colour values),
// before any row is read or any job queued.
function libpngCheck(plan) {
  const refused = extra.checkPlan(plan);
  if (refused !== undefined) throw refused === INVALID_ICC ? new TypeError(refused) : new RangeError(refused);
}

// The level of an encode that names none: 6, or 9 for a quantize result
// (a palette image made to be small: the highest level costs little at 8
// bits a pixel or less, as pngquant has it, and lower levels make its files
// 5 to 100 % larger). A quantize result is known by its own 'exact'.
function defaultLevel(options) {
  return options.colorType === 'palette' && typeof options.exact === 'boolean' ? 9 : 6;
}

// The native call an encode takes: a plan that libpng has taken, whose
// deflater the level table chooses unless one is named; or, with deflater
// 'zlib' and none of the full encoder's other options on one thread (8-bit
// RGB or RGBA, straight or premultiplied), the six arguments of libpng's
// plain encode, byte for byte as it has always been. `fn` names the public
// function, which decides the option names it knows.
function chooseEncode(pixels, options, fn) {
  checkView(pixels, 'pixels');
  checkObject(options, 'options');
  const async = fn !== 'encode';
  if (!async) {
    for (const k of ASYNC_ONLY) {
      if (options[k] !== undefined) throw new TypeError(`options.${k} is not an option of encode (encodeAsync and writePngFile take it)`);
    }
  }
  checkKnown(options, async ? ASYNC_NAMES : SYNC_NAMES, 'options', fn);
  // deflater 'zlib' alone keeps the one-thread file, byte for byte, unless
  // threads are asked for.
  const zlibAlone = options.deflater === 'zlib' && options.threads === undefined;
  const threads = async && !zlibAlone ? threadsOption(options.threads, 'options.threads') : 1;
  const level = optional(options.level, 'options.level', 0, 9, defaultLevel(options));
  if (options.deflater === 'zlib' && !isFull(options, 'deflater') && threads === 1) {
    const layout = layoutOf(pixels, options);
    checkLength(pixels, layout);
    return { args: [pixels, layout.width, layout.height, layout.colorType === 6, level, layout.layout === 2 ? 1 : 0] };
  }
  const plan = planOf(pixels, options, level, libpngCheck);
  // Interlaced images are encoded on one thread; the native side keeps one
  // thread too where a single strip would be the one-thread file.
  return { plan, threads: plan.interlace ? 1 : threads };
}

function encode(pixels, options) {
  const job = chooseEncode(pixels, options, 'encode');
  return job.plan ? extra.encodePlan(pixels, job.plan) : extra.encode(...job.args);
}

// With a callback, bad arguments throw at once; without one, the returned
// Promise rejects with the same errors.
function encodeAsync(pixels, options, callback) {
  return encodeOnPool(pixels, options, callback, 'encodeAsync');
}

function encodeOnPool(pixels, options, callback, fn) {
  if (callback !== undefined && typeof callback !== 'function') {
    throw new TypeError('callback must be a function');
  }
  const run = () => {
    const job = chooseEncode(pixels, options, fn);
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
  const png = await encodeOnPool(pixels, options, undefined, 'writePngFile');
  await fs.writeFile(path, png, { signal: checkSignal(options) });
  return png;
}

module.exports = { encode, encodeAsync, writePngFile, libpngCheck, ENCODE_OPTIONS };
