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

// Runs `source` in a fresh Node process (the same runtime as the tests) with
// the addon loaded as `m`; returns { status, signal, stdout, stderr }. With
// `quiet` the child's standard error (libpng's messages) is dropped.
function runChild(source, { args = [], timeout = 60000, quiet = false } = {}) {
  const prelude = `const m = require(${JSON.stringify(ROOT)}).native;\n${PEAK_RSS}\n`;
  const r = spawnSync(process.execPath, [...args, '-e', prelude + source], {
    encoding: 'utf8', timeout, maxBuffer: 1 << 28, stdio: ['ignore', 'pipe', quiet ? 'ignore' : 'pipe'],
  });
  return { status: r.status, signal: r.signal, stdout: r.stdout, stderr: r.stderr };
}

const fixture = (name) => require('fs').readFileSync(path.join(__dirname, '..', 'fixtures', name));

module.exports = { native, runChild, fixture, ROOT, BINARIES };
