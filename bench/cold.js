'use strict';
// Decoding right after a garbage collection against decoding warm: the
// photographs and the screenshot. Each build is timed in a child process of
// its own (its allocator's state its own): this checkout's, with the result
// pool, and, with PIXMILL_BASELINE=<dir>, another checkout's build, in the
// same run; each also under MALLOC_MMAP_THRESHOLD_=1048576 (the setting the
// README suggests for services), where every large free goes back to the
// system.
const path = require('path');
const { spawnSync } = require('child_process');

function measure(root, files, runs, env) {
  const src = `
    const fs = require('fs');
    const lib = require(${JSON.stringify(root)});
    const median = (a) => a.sort((x, y) => x - y)[a.length >> 1];
    const out = {};
    for (const [name, file] of Object.entries(${JSON.stringify(files)})) {
      const png = fs.readFileSync(file);
      for (const format of ['raw', 'rgba8']) {
        const time = (collect) => {
          for (let i = 0; i < 3; i++) lib.decode(png, { format });
          const t = [];
          let faults = 0;
          for (let i = 0; i < ${runs}; i++) {
            if (collect) global.gc();
            const f = process.resourceUsage().minorPageFault;
            const s = process.hrtime.bigint();
            lib.decode(png, { format });
            t.push(Number(process.hrtime.bigint() - s) / 1e6);
            faults += process.resourceUsage().minorPageFault - f;
          }
          return [median(t), faults / ${runs}];
        };
        out[name + ' ' + format] = { warm: time(false), cold: time(true) };
      }
    }
    console.log(JSON.stringify(out));
  `;
  const r = spawnSync(process.execPath, ['--expose-gc', '-e', src], { encoding: 'utf8', env: { ...process.env, ...env } });
  if (r.status !== 0) throw new Error(r.stderr);
  return JSON.parse(r.stdout);
}

module.exports = async function coldBench({ images, table, chart, fmt, quick }) {
  const files = {};
  for (const [name, img] of Object.entries(images)) if (/^(photo|screenshot)/.test(name)) files[name] = img.filePath || path.join(__dirname, 'corpus', `${name}.png`);
  const runs = quick ? 10 : 30;
  const builds = [['this build', path.join(__dirname, '..')]];
  if (process.env.PIXMILL_BASELINE) builds.push(['baseline', path.resolve(process.env.PIXMILL_BASELINE)]);
  const rows = [];
  for (const [envName, env] of [['default', {}], ['MALLOC_MMAP_THRESHOLD_=1048576', { MALLOC_MMAP_THRESHOLD_: '1048576' }]]) {
    const results = builds.map(([, root]) => measure(root, files, runs, env));
    for (const key of Object.keys(results[0])) {
      const row = [key, envName];
      results.forEach((r) => {
        const { warm, cold } = r[key];
        row.push(`${fmt(warm[0])} / ${fmt(cold[0])} ms`, fmt(cold[0] / warm[0]), fmt(cold[1], 0));
      });
      rows.push(row);
      if (envName === 'default' && key.endsWith('raw')) chart.push([`cold over warm ${key.split('-').slice(0, 2).join(' ')}`, results[0][key].cold[0] / results[0][key].warm[0]]);
    }
  }
  const head = ['image, format', 'allocator'];
  for (const [name] of builds) head.push(`${name}: warm / after a collection`, 'over warm (target at most 1.1)', 'page faults after a collection');
  table('Decoding after a collection', `decode (fast path) ${runs} times in a loop (warm), and ${runs} times with a garbage collection before each run, outside the timing (the results of the runs before then given back); medians, and the minor page faults of one decode after a collection. Result blocks come from a capped pool of reused blocks, so that a result after a collection lands in pages already mapped${builds.length > 1 ? '; "baseline" is the build before the pool, each build in a child process of its own in the same run' : ''}.`, head, rows);
};

if (require.main === module) {
  const { corpus } = require('./corpus');
  const fmt = (n, d = 2) => (Number.isFinite(n) ? n.toFixed(d) : '-');
  const table = (title, note, head, rows) => {
    console.log(`## ${title}\n\n${note}\n\n| ${head.join(' | ')} |\n|${head.map(() => '---').join('|')}|`);
    for (const r of rows) console.log(`| ${r.join(' | ')} |`);
  };
  module.exports({ images: corpus({}).images, table, chart: [], fmt, quick: false });
}
