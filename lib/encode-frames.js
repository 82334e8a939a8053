'use strict';
// The animation-writing functions' argument layer: encodeFrames and
// encodeFramesAsync. The native planner chooses the frames' common layout
// and, for frames of the whole canvas, each frame's region and operations;
// each frame is then an ordinary plan encode (several at once on the pool
// for the asynchronous function), and the native assembler joins them.
const { extra } = require('./load');
const { MAX_PNG_SIDE, checkView, checkInteger, optional, checkObject, checkSignal, checkKnown, threadsOption } = require('./checks');
const { poolJob } = require('./pool');
const { planOf } = require('./encode-plan');

const DISPOSE = { none: 0, background: 1, previous: 2 };
const BLEND = { source: 0, over: 1 };
const COLOR_NAMES = { 0: 'gray-scale', 2: 'rgb', 3: 'palette', 4: 'gray-scale-alpha', 6: 'rgba' };
const MAX_FRAMES = 2147483647;
// The encode options that still apply to an animation (the layout is the
// planner's choice), and encodeFrames' own.
const OPTIONS = ['width', 'height', 'alpha', 'plays', 'optimize', 'level', 'deflater', 'filters', 'strategy',
  'interlaceType', 'text', 'iccProfile', 'srgbIntent', 'gamma', 'chromaticities', 'pixelsPerMeterX',
  'pixelsPerMeterY', 'dpi', 'time', 'offsetX', 'offsetY', 'exif', 'cicp', 'masteringDisplay',
  'contentLightLevel', 'chunks'];
const ASYNC_OPTIONS = [...OPTIONS, 'threads', 'signal'];
const REGION_KEYS = ['x', 'y', 'width', 'height', 'dispose', 'blend'];

// A delay in milliseconds as fcTL's fraction of a second: exact where a
// denominator up to 1000 makes it so, else the nearest thousandth.
function delayOf(ms, name) {
  if (ms === undefined) ms = 100;
  if (typeof ms !== 'number' || !(ms >= 0) || ms === Infinity) throw new RangeError(`${name} must be a number of milliseconds from 0 up, not ${String(ms)}`);
  for (const den of [1000, 100, 10, 1]) {
    const num = (ms * den) / 1000;
    if (Number.isInteger(num) && num <= 65535) return [num, den];
  }
  let best = [Math.round(ms), 1000];
  let error = Math.abs(best[0] - ms);
  for (let den = 1; den <= 1000; den++) {
    const num = Math.round((ms * den) / 1000);
    const e = Math.abs((num * 1000) / den - ms);
    if (num <= 65535 && e < error - 1e-9) { best = [num, den]; error = e; }
  }
  if (best[0] > 65535) throw new RangeError(`${name} must be at most 65535 seconds, not ${ms} ms`);
  return best;
}

function prepare(frames, options, known, what) {
  if (!Array.isArray(frames)) throw new TypeError('frames must be an array');
  if (frames.length < 1 || frames.length > MAX_FRAMES) throw new RangeError(`frames must hold 1 to ${MAX_FRAMES} frames, not ${frames.length}`);
  checkObject(options, 'options');
  checkKnown(options, known, 'options', what);
  const width = checkInteger(options.width, 'options.width', 1, MAX_PNG_SIDE);
  const height = checkInteger(options.height, 'options.height', 1, MAX_PNG_SIDE);
  const plays = optional(options.plays, 'options.plays', 0, MAX_FRAMES, 0);
  if (options.optimize !== undefined && typeof options.optimize !== 'boolean') throw new TypeError('options.optimize must be a boolean');
  if (options.alpha !== undefined && typeof options.alpha !== 'boolean') throw new TypeError('options.alpha must be a boolean');
  const regions = frames.some((f) => f !== null && typeof f === 'object' && REGION_KEYS.some((k) => f[k] !== undefined));
  frames.forEach((f, i) => { checkObject(f, `frames[${i}]`); checkView(f.data, `frames[${i}].data`); });
  const channels = options.alpha === false || (options.alpha === undefined && !regions && frames[0].data.byteLength === width * height * 3) ? 3 : 4;
  const list = frames.map((f, i) => {
    const name = `frames[${i}]`;
    const [delayNum, delayDen] = delayOf(f.delay, `${name}.delay`);
    const frame = { data: f.data, x: 0, y: 0, width, height, dispose: 0, blend: 0, delayNum, delayDen };
    if (regions) {
      frame.x = optional(f.x, `${name}.x`, 0, width - 1, 0);
      frame.y = optional(f.y, `${name}.y`, 0, height - 1, 0);
      frame.width = optional(f.width, `${name}.width`, 1, width - frame.x, width - frame.x);
      frame.height = optional(f.height, `${name}.height`, 1, height - frame.y, height - frame.y);
      if (f.dispose !== undefined && !Object.prototype.hasOwnProperty.call(DISPOSE, f.dispose)) throw new RangeError(`${name}.dispose must be 'none', 'background' or 'previous', not ${String(f.dispose)}`);
      if (f.blend !== undefined && !Object.prototype.hasOwnProperty.call(BLEND, f.blend)) throw new RangeError(`${name}.blend must be 'source' or 'over', not ${String(f.blend)}`);
      frame.dispose = DISPOSE[f.dispose || 'none'];
      frame.blend = BLEND[f.blend || 'source'];
      if (i === 0 && (frame.x !== 0 || frame.y !== 0 || frame.width !== width || frame.height !== height)) {
        throw new RangeError(`frames[0] is the default image and must cover the whole ${width} x ${height} canvas`);
      }
    }
    const needed = frame.width * frame.height * channels;
    if (f.data.byteLength < needed) throw new RangeError(`${name}.data holds ${f.data.byteLength} bytes; ${frame.width} x ${frame.height} ${channels === 4 ? 'RGBA' : 'RGB'} needs ${needed}`);
    return frame;
  });
  // The options of frame 0's file: the caller's, with the layout left to the planner.
  const fileOptions = { ...options };
  for (const k of ['plays', 'optimize', 'alpha', 'threads', 'signal']) delete fileOptions[k];
  // Unless the caller chose a deflater, each frame is deflated by libdeflate
  // and by zlib and the smaller kept: libdeflate wins on photographs, zlib's
  // lazy matching on flat, repetitive images.
  const both = fileOptions.deflater === undefined && fileOptions.strategy === undefined;
  if (both) fileOptions.deflater = 'libdeflate';
  if (fileOptions.level === undefined) fileOptions.level = 9;
  const level = checkInteger(fileOptions.level, 'options.level', 0, 9);
  // Checked now, with a stand-in layout, so that bad options fail before any work.
  planOf(Buffer.alloc(width * height * 4), { ...fileOptions, colorType: 'rgba', bitDepth: 8 }, level);
  return { list, width, height, plays, channels, optimise: !regions && options.optimize !== false, fileOptions, level, both };
}

// The plans of every frame's file from the planner's result.
function framePlans(p, planned) {
  const colorType = COLOR_NAMES[planned.colorType];
  const layout = { colorType, bitDepth: 8 };
  if (planned.colorType === 3) {
    const alphas = planned.paletteAlphas;
    layout.palette = Array.from({ length: planned.palette.length / 3 }, (_, i) => ({
      red: planned.palette[3 * i], green: planned.palette[3 * i + 1], blue: planned.palette[3 * i + 2],
      alpha: i < alphas.length ? alphas[i] : 255,
    }));
  }
  if (planned.key) {
    layout.transparency = planned.key.length === 1 ? { gray: planned.key[0] } : { red: planned.key[0], green: planned.key[1], blue: planned.key[2] };
  }
  const controls = planned.frames.map((f, i) => ({ ...f, delayNum: p.list[i].delayNum, delayDen: p.list[i].delayDen }));
  const fcTL = Buffer.alloc(26);
  const c = controls[0];
  [0, c.width, c.height, 0, 0].forEach((v, i) => fcTL.writeUInt32BE(v, 4 * i));
  fcTL.writeUInt16BE(c.delayNum, 20);
  fcTL.writeUInt16BE(c.delayDen, 22);
  fcTL[24] = c.dispose;
  fcTL[25] = c.blend;
  const acTL = Buffer.alloc(8);
  acTL.writeUInt32BE(planned.frames.length, 0);
  acTL.writeUInt32BE(p.plays, 4);
  const plans = planned.frames.map((f, i) => {
    const options = i === 0 ? { ...p.fileOptions, ...layout, width: f.width, height: f.height }
      : { ...layout, width: f.width, height: f.height, level: p.level, deflater: p.fileOptions.deflater, strategy: p.fileOptions.strategy,
        filters: p.fileOptions.filters, interlaceType: p.fileOptions.interlaceType };
    const plan = planOf(f.data, options, p.level);
    if (i === 0) {
      plan.chunks = [...(plan.chunks || []), { type: Buffer.from('acTL'), data: acTL, where: 1 }, { type: Buffer.from('fcTL'), data: fcTL, where: 1 }];
    }
    return plan;
  });
  // The zlib twin of each plan, when both deflaters are tried.
  const twins = p.both ? plans.map((plan) => ({ ...plan, deflater: 0 })) : null;
  return { plans, twins, controls };
}

const smaller = (a, b) => (b && b.length < a.length ? b : a);

const planArgs = (p) => [p.list, p.width, p.height, p.channels, p.optimise];

function encodeFrames(frames, options) {
  const p = prepare(frames, options, OPTIONS, 'encodeFrames');
  const planned = extra.encodeFramesPlan(...planArgs(p));
  const { plans, twins, controls } = framePlans(p, planned);
  const pngs = planned.frames.map((f, i) => smaller(extra.encodePlan(f.data, plans[i]), twins && extra.encodePlan(f.data, twins[i])));
  return extra.assembleFrames(pngs[0], pngs.slice(1), controls);
}

// Runs the jobs that `starts` queue (each a function that queues one pool
// job and returns its Promise) in order, `threads` at once, or with 'auto'
// one and more while pool threads are idle; resolves with their results in
// order. The first failure rejects, and no job starts after it.
function throttled(starts, threads) {
  return new Promise((resolve, reject) => {
    const results = new Array(starts.length);
    let next = 0;
    let running = 0;
    let left = starts.length;
    let failed = false;
    const room = () => running === 0 || (threads === 'auto' ? extra.idleThreads() > 0 : running < threads);
    const pump = () => {
      while (!failed && next < starts.length && room()) {
        const i = next++;
        running++;
        starts[i]().then((result) => {
          running--;
          results[i] = result;
          if (--left === 0) resolve(results);
          else pump();
        }, (err) => {
          failed = true;
          reject(err);
        });
      }
    };
    pump();
  });
}

// The planning, then the frames' encodes, on the pool: each frame's encode
// (and its zlib twin) is a job of its own, up to `threads` at once ('auto',
// the default: one, and more while pool threads are idle). Each job is the
// one-thread encode of its frame, so the bytes are those of encodeFrames
// whatever the threads. Bad arguments reject the Promise; an abort ends it
// at whichever step it is.
function encodeFramesAsync(frames, options) {
  return new Promise((resolve) => {
    const p = prepare(frames, options, ASYNC_OPTIONS, 'encodeFramesAsync');
    const threads = options.threads === undefined || options.threads === 'auto' ? 'auto' : threadsOption(options.threads, 'options.threads');
    const signal = checkSignal(options);
    resolve((async () => {
      const planned = await poolJob(signal, (done) => extra.encodeFramesPlanAsync(...planArgs(p), done));
      const { plans, twins, controls } = framePlans(p, planned);
      const encode = (f, plan) => () => poolJob(signal, (done) => extra.encodePlanAsync(f.data, plan, done));
      const starts = [];
      planned.frames.forEach((f, i) => {
        starts.push(encode(f, plans[i]));
        if (twins) starts.push(encode(f, twins[i]));
      });
      const files = await throttled(starts, threads);
      const pngs = twins ? planned.frames.map((f, i) => smaller(files[2 * i], files[2 * i + 1])) : files;
      return extra.assembleFrames(pngs[0], pngs.slice(1), controls);
    })());
  });
}

module.exports = { encodeFrames, encodeFramesAsync };
