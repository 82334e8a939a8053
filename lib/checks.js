'use strict';
// The argument checkers every public function shares. Each throws a TypeError
// (wrong type) or a RangeError (value out of range) whose message names the
// argument; none of them touches pixels.

const MAX_PNG_SIDE = 1000000; // libpng's default limit for width and height
const MAX_U32 = 4294967295;
const LITTLE_ENDIAN = require('os').endianness() === 'LE';

function isView(value) {
  return ArrayBuffer.isView(value);
}

function checkView(value, name) {
  if (!isView(value)) throw new TypeError(`${name} must be a Buffer, TypedArray or DataView`);
}

function checkInteger(value, name, min, max) {
  if (typeof value !== 'number' || !Number.isInteger(value)) {
    throw new TypeError(`${name} must be an integer`);
  }
  if (value < min || value > max) throw new RangeError(`${name} must be from ${min} to ${max}, not ${value}`);
  return value;
}

function optional(value, name, min, max, fallback) {
  return value === undefined ? fallback : checkInteger(value, name, min, max);
}

function checkObject(value, name) {
  if (value === null || typeof value !== 'object') throw new TypeError(`${name} must be an object`);
}

// A limit option: a whole number from 0 up, or Infinity for none.
function limit(value, name, fallback, max = Infinity) {
  if (value === undefined) return fallback;
  if (typeof value !== 'number' || !(Number.isInteger(value) || value === Infinity)) {
    throw new TypeError(`${name} must be an integer or Infinity`);
  }
  if (value < 0 || value > max) throw new RangeError(`${name} must be from 0 to ${max}, not ${value}`);
  return value;
}

function checkSignal(options) {
  const signal = options === undefined || options === null ? undefined : options.signal;
  if (signal !== undefined && !(signal instanceof AbortSignal)) {
    throw new TypeError('options.signal must be an AbortSignal');
  }
  return signal;
}

// Edit distance between two short names (option names), case folded.
function distance(a, b) {
  a = a.toLowerCase();
  b = b.toLowerCase();
  let row = Array.from({ length: b.length + 1 }, (_, j) => j);
  for (let i = 1; i <= a.length; i++) {
    const next = [i];
    for (let j = 1; j <= b.length; j++) {
      next[j] = Math.min(row[j] + 1, next[j - 1] + 1, row[j - 1] + (a[i - 1] === b[j - 1] ? 0 : 1));
    }
    row = next;
  }
  return row[b.length];
}

// The known name closest to `name`, or undefined when none is close: the same
// but for case, a few edits away (names of three letters or more), or one name
// beginning or ending the other (`compressionLevel` for `level`).
function nearest(name, known) {
  let best;
  let bestScore = Infinity;
  for (const candidate of known) {
    const d = distance(name, candidate);
    const lower = name.toLowerCase();
    const other = candidate.toLowerCase();
    const close = d === 0 || (lower.length >= 3 && other.length >= 3 && d <= Math.max(1, Math.min(2, Math.floor(other.length / 3)))) ||
      (other.length >= 4 && (lower.endsWith(other) || lower.startsWith(other))) ||
      (lower.length >= 4 && (other.endsWith(lower) || other.startsWith(lower)));
    if (close && d < bestScore) {
      best = candidate;
      bestScore = d;
    }
  }
  return best;
}

// Refuses an own enumerable property of `options` that is not in `known` (an
// array or a Set of names), naming it and the closest known name. Properties
// whose value is undefined are ignored, as every option treats undefined as
// absent.
function checkKnown(options, known, name = 'options', what = 'this function') {
  const names = known instanceof Set ? known : new Set(known);
  for (const key of Object.keys(options)) {
    if (names.has(key) || options[key] === undefined) continue;
    const near = nearest(key, names);
    throw new TypeError(`${name}.${key} is not an option of ${what}` + (near === undefined ? '' : `; did you mean ${name}.${near}?`));
  }
}

// The strips or bands an image is cut into with `threads: 'auto'`: as many
// as its size allows (each strip's least size is the native planner's), a
// number that depends on the image alone, so that the bytes do not depend on
// the machine or its load. They are all queued at once, and pixmill's
// threads take them as they are free: one image alone uses every core, and
// many share them.
const AUTO_THREADS = 64;

// options.threads: 'auto' (the default) or a count from 1 to 1024.
function threadsOption(value, name) {
  if (value === undefined || value === 'auto') return AUTO_THREADS;
  return checkInteger(value, name, 1, 1024);
}

module.exports = {
  MAX_PNG_SIDE, MAX_U32, LITTLE_ENDIAN, AUTO_THREADS,
  isView, checkView, checkInteger, optional, checkObject, limit, checkSignal, checkKnown, nearest, threadsOption,
};
