'use strict';
// The optimiser's argument layer: optimize and optimizeAsync check their
// options here and hand them to the second module, whose core does all the
// work (decode, reductions, trials, the final deflates, the check that every
// pixel is the same).
const { extra } = require('./load');
const { checkView, optional, checkObject, checkSignal, checkKnown, limit } = require('./checks');
const { poolJob } = require('./pool');
const { DEFAULT_MAX_PIXELS } = require('./decode');

const DEFAULT_EFFORT = 4;
const STRIP = { none: 0, safe: 1, all: 2 };
const INTERLACE = ['none', 'keep'];
const SYNC_OPTIONS = ['effort', 'strip', 'interlace', 'maxPixels'];
const ASYNC_OPTIONS = [...SYNC_OPTIONS, 'threads', 'signal'];

function argsOf(png, options, fn) {
  checkView(png, 'png');
  if (options === undefined) options = {};
  checkObject(options, 'options');
  checkKnown(options, fn === 'optimize' ? SYNC_OPTIONS : ASYNC_OPTIONS, 'options', fn);
  const effort = optional(options.effort, 'options.effort', 0, 9, DEFAULT_EFFORT);
  const strip = options.strip === undefined ? 'none' : options.strip;
  if (!Object.hasOwn(STRIP, strip)) throw new TypeError(`options.strip must be 'none', 'safe' or 'all', not ${String(strip)}`);
  const interlace = options.interlace === undefined ? 'none' : options.interlace;
  if (!INTERLACE.includes(interlace)) throw new TypeError(`options.interlace must be 'none' or 'keep', not ${String(interlace)}`);
  const maxPixels = limit(options.maxPixels, 'options.maxPixels', DEFAULT_MAX_PIXELS);
  return [png, effort, STRIP[strip], interlace === 'keep', maxPixels];
}

// The smallest PNG of the same pixels that `effort` finds, as a new Buffer
// (a copy of `png` when nothing is smaller).
function optimize(png, options) {
  const args = argsOf(png, options, 'optimize');
  try {
    return extra.optimize(...args);
  } catch (err) {
    throw marked(err);
  }
}

// The refusal of an animated PNG carries a code of its own.
function marked(err) {
  if (err instanceof Error && err.message.startsWith('optimize does not take animated PNGs')) err.code = 'ERR_PIXMILL_ANIMATED';
  return err;
}

// As optimize, on pixmill's threads; `threads` trials at once (default 1).
function optimizeAsync(png, options, callback) {
  if (callback !== undefined && typeof callback !== 'function') throw new TypeError('callback must be a function');
  const run = () => {
    const args = argsOf(png, options, 'optimizeAsync');
    const threads = optional(options && options.threads, 'options.threads', 1, 1024, 1);
    return poolJob(checkSignal(options), (done) => extra.optimizeAsync(...args, threads, done)).catch((err) => { throw marked(err); });
  };
  if (callback) {
    run().then((out) => callback(null, out), (err) => callback(err));
    return undefined;
  }
  return new Promise((resolve) => resolve(run()));
}

module.exports = { optimize, optimizeAsync, DEFAULT_EFFORT };
