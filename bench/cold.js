'use strict';
// Decoding right after a garbage collection against decoding warm: the
// photographs and the screenshot, with pixmill's result pool, and with the
// build of another checkout (PIXMILL_BASELINE=<dir>) in the same run.
const path = require('path');

module.exports = async function coldBench({ pixmill, images, timeTogether, table, chart, fmt, quick }) {
  const baselineDir = process.env.PIXMILL_BASELINE;
  const baseline = baselineDir ? require(path.resolve(baselineDir)) : null;
  const rows = [];
  for (const [name, img] of Object.entries(images)) {
    if (!/^(photo|screenshot)/.test(name)) continue;
    const file = img.file;
    const runs = quick ? 10 : 30;
    const libs = baseline ? [pixmill, baseline] : [pixmill];
    for (const format of ['raw', 'rgba8']) {
      const fns = libs.map((lib) => () => lib.decode(file, { format }));
      const warm = await timeTogether(fns, { runs, warmup: 3 });
      const cold = await timeTogether(fns, { runs, warmup: 1, collect: true });
      const row = [name, format, `${fmt(warm[0])} / ${fmt(cold[0])} ms`, fmt(cold[0] / warm[0])];
      if (baseline) row.push(`${fmt(warm[1])} / ${fmt(cold[1])} ms`, fmt(cold[1] / warm[1]));
      rows.push(row);
      if (format === 'raw') chart.push([`cold over warm ${name.split('-').slice(0, 2).join(' ')}`, cold[0] / warm[0]]);
    }
  }
  const head = ['image', 'format', 'warm / after a collection', 'after a collection over warm (target at most 1.1)'];
  if (baseline) head.push('without the result pool: warm / after a collection', 'over warm');
  table('Decoding after a collection', 'decode (fast path) in a loop (warm), and with a garbage collection before each run outside the timing (the result blocks of the runs before given back). Result blocks come from a capped pool of reused blocks, so that a result after a collection lands in pages already mapped; "without the result pool" is the build before it, timed in the same run.', head, rows);
};

if (require.main === module) {
  const pixmill = require('..');
  const { corpus } = require('./corpus');
  const fmt = (n, d = 2) => (Number.isFinite(n) ? n.toFixed(d) : '-');
  async function timeTogether(fns, { runs, warmup, collect }) {
    for (let i = 0; i < warmup; i++) for (const fn of fns) await fn();
    const times = fns.map(() => []);
    for (let i = 0; i < runs; i++) {
      for (let k = 0; k < fns.length; k++) {
        if (collect) global.gc();
        const t = process.hrtime.bigint();
        await fns[k]();
        times[k].push(Number(process.hrtime.bigint() - t) / 1e6);
      }
    }
    return times.map((list) => list.sort((a, b) => a - b)[list.length >> 1]);
  }
  const table = (title, note, head, rows) => {
    console.log(`## ${title}\n\n${note}\n\n| ${head.join(' | ')} |\n|${head.map(() => '---').join('|')}|`);
    for (const r of rows) console.log(`| ${r.join(' | ')} |`);
  };
  module.exports({ pixmill, images: corpus({}).images, timeTogether, table, chart: [], fmt, quick: false });
}
