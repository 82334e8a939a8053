'use strict';
// The addon as the tests see it, and a way to run risky code in a child.
const path = require('path');
const { spawnSync } = require('child_process');

const ROOT = path.join(__dirname, '..', '..');
const native = require(ROOT).native;
// Where the two native modules were loaded from (a source build, or the
// prebuilt binaries with PIXMILL_PREBUILT=1).
const BINARIES = require(ROOT).binaries;

// Defines peakRssKiB() in a child: the high-water mark of its resident memory
// since exec. (ru_maxrss would also count the parent's pages copied at fork.)
const PEAK_RSS = `function peakRssKiB() {
  try { return Number(/VmHWM:\\s+(\\d+)/.exec(require('fs').readFileSync('/proc/self/status', 'utf8'))[1]); }
  catch { return process.resourceUsage().maxRSS; }
}`;

// The environment for a child Node process: the parent's, without
// FORCE_COLOR. The test runner sets FORCE_COLOR for the files it runs when its
// own output is a terminal, and a child that inherited it would print
// console.log(number) with colour codes around the digits the tests parse.
function childEnv(extra = {}) {
  const env = { ...process.env, ...extra };
  delete env.FORCE_COLOR;
  return env;
}

// Runs `source` in a fresh Node process (the same runtime as the tests) with
// the addon loaded as `m`; returns { status, signal, stdout, stderr }. With
// `quiet` the child's standard error (libpng's messages) is dropped.
function runChild(source, { args = [], timeout = 60000, quiet = false } = {}) {
  const prelude = `const m = require(${JSON.stringify(ROOT)}).native;\n${PEAK_RSS}\n`;
  const r = spawnSync(process.execPath, [...args, '-e', prelude + source], {
    encoding: 'utf8', timeout, maxBuffer: 1 << 28, env: childEnv(), stdio: ['ignore', 'pipe', quiet ? 'ignore' : 'pipe'],
  });
  return { status: r.status, signal: r.signal, stdout: r.stdout, stderr: r.stderr };
}

// Values that cross to and from callsInChild's child as JSON: Buffers (and
// other byte arrays, as Buffers) and undefined, which JSON alone would lose.
function encodeValue(key, value) {
  const original = this[key];
  if (original instanceof Uint8Array) return { $bytes: Buffer.from(original.buffer, original.byteOffset, original.byteLength).toString('base64') };
  if (original === undefined) return { $undefined: true };
  return value;
}
function decodeValue(value) {
  if (Array.isArray(value)) return value.map(decodeValue);
  if (!value || typeof value !== 'object') return value;
  if (typeof value.$bytes === 'string') return Buffer.from(value.$bytes, 'base64');
  if (value.$undefined === true) return undefined;
  return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, decodeValue(v)]));
}

// Calls fn(m, input) for each input in one child process, with the
// seven-member module as m, and returns one entry per input: { value } with
// what the call returned (awaited when it is a Promise), or { error } with
// 'TypeError: message' when it threw; and in either case { stderr }, the
// lines written to standard error during that call. That module's libpng
// handlers print `libpng error: ...` and `libpng warning: ...` there, so the
// tests that reach them make their calls here and assert on the lines, and a
// passing run prints none of them. fn is sent as source text: it sees only its
// arguments and require. Inputs and values may hold Buffers and undefined.
function callsInChild(fn, inputs, { timeout = 60000 } = {}) {
  const source = `
    const fs = require('fs');
    const decodeValue = ${decodeValue.toString()};
    const encodeValue = ${encodeValue.toString()};
    const fn = ${fn.toString()};
    (async () => {
      const inputs = decodeValue(JSON.parse(fs.readFileSync(0, 'utf8')));
      const out = [];
      for (let i = 0; i < inputs.length; i++) {
        fs.writeSync(2, '\\u0001' + i + '\\n');
        try { out.push({ value: await fn(m, inputs[i]) }); }
        catch (e) { out.push({ error: e && e.constructor ? e.constructor.name + ': ' + e.message : String(e) }); }
      }
      fs.writeSync(2, '\\u0001end\\n');
      process.stdout.write(JSON.stringify(out, encodeValue));
    })();
  `;
  const r = spawnSync(process.execPath, ['-e', `const m = require(${JSON.stringify(ROOT)}).native;\n${source}`], {
    input: JSON.stringify(inputs, encodeValue), encoding: 'utf8', timeout, maxBuffer: 1 << 30, env: childEnv(),
  });
  if (r.status !== 0) throw new Error(`the child failed (status ${r.status}, signal ${r.signal}): ${r.stderr}`);
  const results = decodeValue(JSON.parse(r.stdout));
  for (const result of results) result.stderr = [];
  let current = null;
  for (const line of r.stderr.split('\n')) {
    const marker = /^\u0001(\d+|end)$/.exec(line);
    if (marker) current = marker[1] === 'end' ? null : results[Number(marker[1])];
    else if (current) current.stderr.push(line);
    else if (line !== '') throw new Error(`the child wrote outside a call: ${line}`);
  }
  return results;
}

// Built with AddressSanitizer, the addon's first switch to a stream decoder's
// stack makes the sanitizer print this notice on stderr; it reports no fault.
const FIBER_NOTICE = /^==\d+==WARNING: ASan doesn't fully support makecontext\/swapcontext functions and may produce false positives in some cases!\n/gm;
const withoutSanitizerNotice = (text) => text.replace(FIBER_NOTICE, '');

const fixture = (name) => require('fs').readFileSync(path.join(__dirname, '..', 'fixtures', name));

module.exports = { native, runChild, childEnv, callsInChild, fixture, withoutSanitizerNotice, ROOT, BINARIES };
