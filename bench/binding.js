'use strict';
// The cost of the binding: per-call time of the second module's members on
// the 64 x 64 icon, this build (on Node-API) against an older build of the
// same module (on nan and V8), loaded side by side in one process and timed
// in alternating batches. isPng is compared with the seven-member module's
// __native_isPng of that build, which the public API called before.
//   node bench/binding.js --old=DIR   (DIR holds the older pixmill.node and pixmill_extra.node)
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

function bindingBench({ oldDir, quick = false, extra = require('../lib/load').extra }) {
  const oldExtra = require(path.resolve(oldDir, 'pixmill_extra.node'));
  const oldMain = require(path.resolve(oldDir, 'pixmill.node'));
  const px = icon();
  const file = extra.encode(px, 64, 64, true, 6, 0);
  const LIMIT = 8 << 20;
  const cases = [
    ['isPng', () => extra.isPng(file), () => oldMain.__native_isPng(file), quick ? 20000 : 200000],
    ['readInfo', () => extra.readInfo(file, LIMIT, false), () => oldExtra.readInfo(file, LIMIT, false), quick ? 2000 : 10000],
    ['decode', () => extra.decode(file, 0, 268402689, LIMIT, 0, false, undefined), () => oldExtra.decode(file, 0, 268402689, LIMIT, 0, false, undefined), quick ? 500 : 2000],
    ['encode level 6', () => extra.encode(px, 64, 64, true, 6, 0), () => oldExtra.encode(px, 64, 64, true, 6, 0), quick ? 50 : 200],
  ];
  const rows = [];
  for (const [name, ours, theirs, batch] of cases) {
    const [now, before] = perCall([ours, theirs], { batch, rounds: quick ? 9 : 31 });
    rows.push({ name, now, before, ratio: now / before });
  }
  return rows;
}

module.exports = { bindingBench };

if (require.main === module) {
  const oldArg = process.argv.find((a) => a.startsWith('--old='));
  if (!oldArg) {
    console.error('usage: node bench/binding.js --old=DIR [--quick]');
    process.exit(2);
  }
  const rows = bindingBench({ oldDir: oldArg.slice(6), quick: process.argv.includes('--quick') });
  for (const r of rows) {
    console.log(`${r.name.padEnd(16)} Node-API ${(r.now / 1000).toFixed(3).padStart(9)} us   nan ${(r.before / 1000).toFixed(3).padStart(9)} us   ratio ${r.ratio.toFixed(3)}`);
  }
}
