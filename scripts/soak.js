'use strict';
// Leak soak: decodes, encodes (sync and async) and runs every pixel operation
// over valid and damaged inputs, round after round with garbage collection,
// and prints resident memory after each round. Memory that levels off means
// nothing is left behind.
//   node --expose-gc scripts/soak.js [rounds] [calls per round] 2>/dev/null
// (libpng prints a line on the standard error stream for each damaged file.)
const fs = require('fs');
const path = require('path');
const { native: m } = require('..');

if (!global.gc) {
  console.error('run with node --expose-gc');
  process.exit(2);
}
const rounds = Number(process.argv[2] || 10);
const perRound = Number(process.argv[3] || 20000);
const suite = path.join(__dirname, '..', 'test', 'fixtures', 'pngsuite');
const names = fs.readdirSync(suite).filter((f) => f.endsWith('.png'));
const read = (f) => fs.readFileSync(path.join(suite, f));
const files = names.filter((f) => !f.startsWith('x')).map(read);
const damaged = [
  ...names.filter((f) => f.startsWith('x')).map(read),
  ...files.flatMap((f) => [f.subarray(0, f.length >> 1), Buffer.concat([f.subarray(0, 40), Buffer.alloc(20, 0xff)])]),
];
const rgba = Buffer.alloc(64 * 64 * 4, 0x5a);

async function round() {
  let pending = 0;
  for (let i = 0; i < perRound; i++) {
    const file = files[i % files.length];
    new m.__native_PngImage(file).palette;
    try { new m.__native_PngImage(damaged[i % damaged.length]); } catch { /* refused, as it should be */ }
    m.__native_encode(rgba, 64, 64, true, 1, i & 1);
    try { m.__native_encode(rgba, 0, 64, true, 1, 0); } catch { /* refused */ }
    const out = m.__native_resize(rgba, 64, 64, 70, 70, 3, 3, 0, 0, 64, 64, [1, 2, 3, 4], 8);
    m.__native_fill(out, 70, 70, 5, 5, 20, 20, [9, 9, 9, 9], 8);
    m.__native_copy(rgba, out, 64, 64, 70, 0, 0, 0, 10, 10, 1, 1);
    try { m.__native_fill(out, 70, 70, 0, 0, 1, 1, [1], 8); } catch { /* wrong colour */ }
    if (i % 8 === 0) {
      pending++;
      m.__native_encode_async(rgba, 64, 64, true, 1, 0, () => { pending--; });
      m.__native_encode_async(rgba, 64, 0, true, 1, 0, () => {});
    }
  }
  while (pending > 0) await new Promise((resolve) => setImmediate(resolve));
  global.gc();
  await new Promise((resolve) => setTimeout(resolve, 10));
  global.gc();
}

(async () => {
  const mib = (n) => (n / 1048576).toFixed(1);
  const rss = [];
  for (let r = 1; r <= rounds; r++) {
    await round();
    rss.push(process.memoryUsage().rss);
    console.log(`round ${r}: ${r * perRound} calls of each kind, rss ${mib(rss[rss.length - 1])} MiB`);
  }
  if (rss.length >= 4) {
    const half = Math.floor(rss.length / 2);
    console.log(`growth over the second half: ${mib(rss[rss.length - 1] - rss[half - 1])} MiB`);
  }
})();
