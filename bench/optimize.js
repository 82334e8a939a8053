'use strict';
// Lossless optimisation against oxipng (@napi-rs/image losslessCompressPng,
// default options, run on one thread), `optipng -o2` and `zopflipng -m`, on
// a corpus of real PNGs: the benchmark's own images, the real files of the
// test fixtures, and PNGs that Debian ships in its documentation and icon
// themes where this machine has them. Every output is checked: pixels the
// same as the input's (rgba16 decode of both) and never larger.
//   npm run bench -- --only=optimize
// also writes its table into bench/RESULTS.md in place of the last one.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync, spawnSync } = require('child_process');

const SYSTEM = [
  '/usr/share/doc/nodejs/contributing/doc_img',
  '/usr/share/doc/valgrind/html/images',
  '/usr/share/doc/python3-pip/html/topics',
  '/usr/share/doc/libpng-dev/examples',
  '/usr/share/icons/Adwaita/512x512/devices',
  '/usr/share/icons/Adwaita/256x256/mimetypes',
];

function realFiles(images) {
  const out = [];
  for (const [name, img] of Object.entries(images)) out.push({ name: `bench/${name}`, png: img.file });
  const fixtures = path.join(__dirname, '..', 'test', 'fixtures');
  for (const dir of ['icc', 'diverged', 'streams']) {
    for (const f of fs.readdirSync(path.join(fixtures, dir)).filter((f) => f.endsWith('.png'))) out.push({ name: `fixture/${f}`, png: fs.readFileSync(path.join(fixtures, dir, f)) });
  }
  for (const dir of SYSTEM) {
    let names;
    try { names = fs.readdirSync(dir).filter((f) => f.endsWith('.png')).sort(); } catch { continue; }
    // The larger files of each folder (the small ones say little), a few each.
    names = names.map((f) => [f, fs.statSync(path.join(dir, f)).size]).filter(([, s]) => s > 4000).sort((a, b) => b[1] - a[1]).slice(0, 4).map(([f]) => f);
    for (const f of names) out.push({ name: `system/${path.basename(dir)}/${f}`, png: fs.readFileSync(path.join(dir, f)) });
  }
  return out.filter((f) => !f.png.includes('acTL'));
}

function has(tool) {
  return spawnSync(tool, ['-h'], { stdio: 'ignore' }).error === undefined;
}

module.exports = ({ pixmill, napi, table, chart, quick, fmt }) => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'pixmill-bench-opt-'));
  const ms = (t) => Number(process.hrtime.bigint() - t) / 1e6;

  // oxipng in a child with one rayon thread (its default takes every core).
  function oxipng(files) {
    const list = path.join(tmp, 'list.json');
    fs.writeFileSync(list, JSON.stringify(files.map((f, i) => { const p = path.join(tmp, `in-${i}.png`); fs.writeFileSync(p, f.png); return p; })));
    const script = `const n=require(${JSON.stringify(require.resolve('@napi-rs/image'))});const fs=require('fs');
      const out=[];for(const p of JSON.parse(fs.readFileSync(${JSON.stringify(list)}))){const b=fs.readFileSync(p);
      try{n.losslessCompressPngSync(b);}catch{out.push(null);continue;}
      const t=process.hrtime.bigint();const o=n.losslessCompressPngSync(b);out.push([o.length,Number(process.hrtime.bigint()-t)/1e6]);}
      process.stdout.write(JSON.stringify(out));`;
    const r = spawnSync(process.execPath, ['-e', script], { env: { ...process.env, RAYON_NUM_THREADS: '1' }, encoding: 'utf8', maxBuffer: 1 << 26 });
    if (r.status !== 0) throw new Error(r.stderr);
    return JSON.parse(r.stdout);
  }

  function tool(cmd, args, input, output) {
    fs.writeFileSync(input, arguments[4]);
    try { fs.unlinkSync(output); } catch {}
    const t = process.hrtime.bigint();
    execFileSync(cmd, args, { stdio: 'ignore' });
    return [fs.statSync(output).size, ms(t)];
  }

  function pixmillRun(png, options) {
    pixmill.optimize(png, options);  // warm
    const t = process.hrtime.bigint();
    const out = pixmill.optimize(png, options);
    const took = ms(t);
    const a = pixmill.decode(png, { format: 'rgba16' }).data;
    const b = pixmill.decode(out, { format: 'rgba16' }).data;
    if (!Buffer.from(a.buffer, a.byteOffset, a.byteLength).equals(Buffer.from(b.buffer, b.byteOffset, b.byteLength))) throw new Error('pixels changed');
    if (out.length > png.length) throw new Error('larger than the input');
    return [out.length, took];
  }

  async function optimizeBench(images) {
    let files = realFiles(images);
    // Files oxipng refuses (a damaged one of the fixtures) are left out.
    let ox = oxipng(files);
    files = files.filter((f, i) => ox[i] !== null);
    ox = ox.filter((r) => r !== null);
    const zopfliMax = quick ? 3e5 : 2e6;  // zopflipng -m takes minutes past this many pixels
    const rows = [];
    const sum = { in: 0, def: 0, defT: 0, thr: 0, ox: 0, oxT: 0, opt: 0, optT: 0, hi: 0, hiT: 0, zop: 0, zopT: 0, zin: 0, zdef: 0 };
    const haveOpti = has('optipng');
    const haveZop = has('zopflipng');
    for (let i = 0; i < files.length; i++) {
      const { name, png } = files[i];
      const info = pixmill.readInfo(png);
      const [def, defT] = pixmillRun(png, { strip: 'safe' });
      const t = process.hrtime.bigint();
      await pixmill.optimizeAsync(png, { strip: 'safe', threads: 4 });
      const thrT = ms(t);
      const [oxB, oxT] = [Math.min(ox[i][0], png.length), ox[i][1]];
      const [opB, opT] = haveOpti ? tool('optipng', ['-quiet', '-o2', '-strip', 'all', '-force', '-out', path.join(tmp, 'o.png'), path.join(tmp, 'i.png')], path.join(tmp, 'i.png'), path.join(tmp, 'o.png'), png) : [NaN, NaN];
      let hi = NaN, hiT = NaN, zop = NaN, zopT = NaN;
      if (haveZop && info.width * info.height <= zopfliMax) {
        [hi, hiT] = pixmillRun(png, { effort: 9, strip: 'safe' });
        [zop, zopT] = tool('zopflipng', ['-m', '-y', path.join(tmp, 'i.png'), path.join(tmp, 'z.png')], path.join(tmp, 'i.png'), path.join(tmp, 'z.png'), png);
        zop = Math.min(zop, png.length);
        sum.hi += hi; sum.hiT += hiT; sum.zop += zop; sum.zopT += zopT;
      }
      sum.in += png.length; sum.def += def; sum.defT += defT; sum.thr += thrT; sum.ox += oxB; sum.oxT += oxT; sum.opt += Math.min(opB, png.length); sum.optT += opT;
      rows.push([name, `${info.width}x${info.height} ${info.colorType} ${info.bitDepth}`, png.length, `${def} (${fmt(defT, 0)} ms)`, `${oxB} (${fmt(oxT, 0)} ms)`,
        haveOpti ? `${Math.min(opB, png.length)} (${fmt(opT, 0)} ms)` : '-', Number.isNaN(hi) ? '-' : `${hi} (${fmt(hiT, 0)} ms)`, Number.isNaN(zop) ? '-' : `${zop} (${fmt(zopT, 0)} ms)`]);
      process.stdout.write('.');
    }
    rows.push([`**total, ${files.length} files**`, '', sum.in, `${sum.def} (${fmt(sum.defT, 0)} ms)`, `${sum.ox} (${fmt(sum.oxT, 0)} ms)`, `${sum.opt} (${fmt(sum.optT, 0)} ms)`,
      `${sum.hi} (${fmt(sum.hiT, 0)} ms)`, `${sum.zop} (${fmt(sum.zopT, 0)} ms)`]);
    rows.push(['**ratios**', '', '', `bytes ${fmt(sum.def / sum.ox, 3)}x oxipng's, ${fmt(sum.def / sum.opt, 3)}x optipng's; time ${fmt(sum.defT / sum.oxT)}x oxipng's (4 threads: ${fmt(sum.thr / sum.oxT)}x)`,
      '', '', `bytes ${fmt(sum.hi / sum.zop, 3)}x zopflipng's, time ${fmt(sum.hiT / sum.zopT)}x`, '']);
    chart.push(['optimize bytes vs oxipng', sum.ox / sum.def], ['optimize time vs oxipng (1 thread)', sum.oxT / sum.defT]);
    const note = `Each file optimised by pixmill at the default effort (4) with strip 'safe' (what oxipng's default keeps), by oxipng ` +
      `(@napi-rs/image losslessCompressPng, default options, RAYON_NUM_THREADS=1), by \`optipng -o2 -strip all\`, and, for files of at most ` +
      `${zopfliMax} pixels (zopflipng -m takes minutes on the large photographs), by pixmill at effort 9 and by \`zopflipng -m\`. ` +
      `Bytes of each output (never above the input's: a tool's larger output counts as the input) and the time of one call, one thread each. ` +
      `pixmill's outputs are checked: the same rgba16 pixels, never larger. Targets: default at most oxipng's and optipng's bytes in at most 0.5x ` +
      `oxipng's time (0.3x with threads); effort 9 at most 0.99x zopflipng's bytes in at most its time.`;
    table('Lossless optimisation', note, ['file', 'image', 'input', 'pixmill (default)', 'oxipng', 'optipng -o2', 'pixmill effort 9', 'zopflipng -m'], rows);
    fs.rmSync(tmp, { recursive: true, force: true });
    return { title: 'Lossless optimisation', note, rows };
  }

  return { optimizeBench };
};
