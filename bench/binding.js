'use strict';
// The cost of the binding: per-call time on the 64 x 64 icon of isPng,
// readInfo, decode and encode, this checkout (the second module on Node-API)
// against an older checkout whose second module is on nan and V8 (built in
// its build/Release), loaded side by side in one process and timed in
// alternating batches: the members themselves (the older isPng is the
// seven-member module's __native_isPng, which its public API called) and
// the public API of each checkout.
//   node bench/binding.js --old=DIR [--quick]
// or as the `binding` section of `npm run bench`, with PIXMILL_OLD_BUILD=DIR.
const path = require('path');

function icon() {
  const px = Buffer.alloc(64 * 64 * 4);
  for (let y = 0; y < 64; y++) {
    for (let x = 0; x < 64; x++) {
      const d = Math.hypot(x - 31.5, y - 31.5);
      const a = d < 28 ? 255 : d < 30 ? Math.round((30 - d) * 127) : 0;
      px.set([40 + x * 3, 90 + y * 2, 200, a], (y * 64 + x) * 4);
    }
  }
  return px;
}

// Median nanoseconds a call of each function, in batches that alternate
// between them so that a machine that speeds up or slows down affects all.
function perCall(fns, { batch, rounds }) {
  const times = fns.map(() => []);
  for (let r = -3; r < rounds; r++) {
    for (let k = 0; k < fns.length; k++) {
      const fn = fns[k];
      const t = process.hrtime.bigint();
      for (let i = 0; i < batch; i++) fn();
      if (r >= 0) times[k].push(Number(process.hrtime.bigint() - t) / batch);
    }
  }
  return times.map((list) => list.sort((a, b) => a - b)[list.length >> 1]);
}

function bindingBench({ oldDir, quick = false }) {
  const ours = require('..');
  const { extra } = require('../lib/load');
  const old = require(path.resolve(oldDir));
  const oldExtra = require(path.resolve(oldDir, 'build', 'Release', 'pixmill_extra.node'));
  const oldMain = require(path.resolve(oldDir, 'build', 'Release', 'pixmill.node'));
  const px = icon();
  const file = extra.encode(px, 64, 64, true, 6, 0);
  const LIMIT = 8 << 20;
  const n = (full, short) => (quick ? short : full);
  const cases = [
    ['isPng', () => extra.isPng(file), () => oldMain.__native_isPng(file), n(200000, 20000)],
    ['readInfo', () => extra.readInfo(file, LIMIT, false), () => oldExtra.readInfo(file, LIMIT, false), n(10000, 2000)],
    ['decode', () => extra.decode(file, 0, 268402689, LIMIT, 0, false, undefined), () => oldExtra.decode(file, 0, 268402689, LIMIT, 0, false, undefined), n(2000, 500)],
    ['encode level 6', () => extra.encode(px, 64, 64, true, 6, 0), () => oldExtra.encode(px, 64, 64, true, 6, 0), n(200, 50)],
    ['pixmill.isPng', () => ours.isPng(file), () => old.isPng(file), n(200000, 20000)],
    ['pixmill.readInfo', () => ours.readInfo(file), () => old.readInfo(file), n(10000, 2000)],
    ['pixmill.decode', () => ours.decode(file), () => old.decode(file), n(2000, 500)],
    ['pixmill.decode rgba8', () => ours.decode(file, { format: 'rgba8' }), () => old.decode(file, { format: 'rgba8' }), n(2000, 500)],
    ['pixmill.encode', () => ours.encode(px, { width: 64, height: 64 }), () => old.encode(px, { width: 64, height: 64 }), n(200, 50)],
  ];
  const rows = [];
  for (const [name, now, before, batch] of cases) {
    const [a, b] = perCall([now, before], { batch, rounds: quick ? 9 : 31 });
    rows.push({ name, now: a, before: b, ratio: a / b });
  }
  return rows;
}

module.exports = { bindingBench };

if (require.main === module) {
  const oldArg = process.argv.find((a) => a.startsWith('--old='));
  if (!oldArg) {
    console.error('usage: node bench/binding.js --old=DIR [--quick]   (DIR: an older checkout, built)');
    process.exit(2);
  }
  const rows = bindingBench({ oldDir: oldArg.slice(6), quick: process.argv.includes('--quick') });
  for (const r of rows) {
    console.log(`${r.name.padEnd(22)} Node-API ${(r.now / 1000).toFixed(3).padStart(9)} us   nan ${(r.before / 1000).toFixed(3).padStart(9)} us   ratio ${r.ratio.toFixed(3)}`);
  }
}
