'use strict';
// Thumbnails from a file to a file, as a sharp user writes them: 256 px
// wide, lanczos3, fit inside. pixmill's pipeline (decode, scale and encode
// in bands) against sharp, each run in a child process of its own so that
// its peak resident memory is its own; the runs alternate and each figure
// is a median. Also the 16000 x 12000 RGB file through the same pipeline
// (its peak RSS growth: target at most 160 MB).
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');

const ROOT = path.join(__dirname, '..');

// A 6000 x 4000 RGBA photograph: the corpus's photograph with an alpha
// channel of soft shapes (partial alpha across the image).
function rgbaFile(pixmill, photo) {
  const file = path.join(__dirname, 'corpus', 'photo-rgba-6000x4000.png');
  if (fs.existsSync(file)) return file;
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const width = 6000, height = 4000;
  const rgb = photo(width, height);
  const rgba = Buffer.alloc(width * height * 4);
  for (let i = 0, j = 0; i < width * height; i++, j += 3) {
    const x = i % width, y = (i - x) / width;
    rgba[i * 4] = rgb[j];
    rgba[i * 4 + 1] = rgb[j + 1];
    rgba[i * 4 + 2] = rgb[j + 2];
    rgba[i * 4 + 3] = 128 + 127 * Math.sin(x / 700) * Math.cos(y / 500);
  }
  fs.writeFileSync(file, pixmill.encode(rgba, { width, height, alpha: true }));
  return file;
}

// One run in a child: { ms, growth (peak RSS over RSS before the work) }.
function child(body) {
  const src = `
    const fs = require('fs');
    const hwm = () => Number(/VmHWM:\\s+(\\d+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]) * 1024;
    const pixmill = require(${JSON.stringify(ROOT)});
    const sharp = require(${JSON.stringify(path.join(__dirname, 'node_modules', 'sharp'))});
    sharp.cache(false);
    (async () => {
      const before = process.memoryUsage().rss;
      const t = process.hrtime.bigint();
      ${body}
      const ms = Number(process.hrtime.bigint() - t) / 1e6;
      console.log(JSON.stringify({ ms, growth: hwm() - before }));
    })().catch((e) => { console.error(e); process.exit(1); });
  `;
  const r = spawnSync(process.execPath, ['-e', src], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(r.stderr);
  return JSON.parse(r.stdout.trim().split('\n').pop());
}

const median = (list) => list.slice().sort((a, b) => a - b)[list.length >> 1];

function runs(bodies, count) {
  const results = bodies.map(() => []);
  for (let i = 0; i < count; i++) bodies.forEach((body, k) => results[k].push(child(body)));
  return results.map((list) => ({ ms: median(list.map((r) => r.ms)), growth: median(list.map((r) => r.growth)) }));
}

module.exports = async function thumbnailBench({ pixmill, photo, table, chart, fmt, quick }) {
  const { largeFile } = require('./streams');
  const out = path.join(__dirname, 'corpus', 'thumbnail-out.png');
  const rows = [];
  const images = [['photo-rgba-6000x4000', rgbaFile(pixmill, photo)], ['photo-rgb-16000x12000', await largeFile(pixmill, photo)]];
  for (const [name, file] of images) {
    const big = name.includes('16000');
    const count = quick || big ? 3 : 7;
    const ours = `await pixmill(${JSON.stringify(file)}).scale({ width: 256, fit: 'inside', kernel: 'lanczos3' }).toFile(${JSON.stringify(out)});`;
    const theirs = `await sharp(${JSON.stringify(file)}).resize({ width: 256, fit: 'inside', kernel: 'lanczos3' }).png().toFile(${JSON.stringify(out)});`;
    const [p, s] = runs([ours, theirs], count);
    // The two thumbnails side by side: pixmill's against sharp's pixels.
    await pixmill(file).scale({ width: 256, fit: 'inside' }).toFile(out);
    const mine = pixmill.decode(fs.readFileSync(out), { format: 'rgba8' });
    const sharp = require('sharp');
    const other = await sharp(file).resize({ width: 256, fit: 'inside', kernel: 'lanczos3' }).ensureAlpha().raw().toBuffer({ resolveWithObject: true });
    const same = mine.width === other.info.width && mine.height === other.info.height;
    let psnr = '';
    if (same) {
      // Premultiplied: colour weighed by alpha.
      let sum = 0;
      for (let i = 0; i < mine.data.length; i += 4) {
        const a = mine.data[i + 3] / 255, b = other.data[i + 3] / 255;
        for (let c = 0; c < 3; c++) sum += (mine.data[i + c] * a - other.data[i + c] * b) ** 2;
        sum += (mine.data[i + 3] - other.data[i + 3]) ** 2;
      }
      const mse = sum / mine.data.length;
      psnr = mse === 0 ? 'exact' : `${fmt(10 * Math.log10((255 * 255) / mse))} dB`;
    }
    rows.push([name, `${mine.width} x ${mine.height}${same ? '' : ` (sharp ${other.info.width} x ${other.info.height})`}`, `${fmt(p.ms, 0)} ms`, `${fmt(s.ms, 0)} ms`, fmt(p.ms / s.ms),
      `${(p.growth / 1e6).toFixed(0)} MB`, `${(s.growth / 1e6).toFixed(0)} MB`, fmt(p.growth / s.growth), psnr]);
    chart.push([`thumbnail ${name} time over sharp`, p.ms / s.ms]);
  }
  fs.unlinkSync(out);
  await fitBench({ pixmill, photo, table, fmt });
  table('Thumbnails', 'A 256-px-wide thumbnail (lanczos3, fit inside) from a PNG file to a PNG file: `pixmill(file).scale({ width: 256, fit: \'inside\' }).toFile(out)` (decode, scale and encode in bands on the pool) against `sharp(file).resize(...).png().toFile(out)` with sharp\'s defaults (its thread pool, no cache), each run in a child process of its own, the runs alternating; medians. Peak RSS growth is the child\'s high-water mark over its resident size before the work. Targets: for the 6000 x 4000 RGBA file, time at most 0.7 of sharp\'s and peak RSS growth at most sharp\'s; for the 16000 x 12000 RGB file, peak RSS growth at most 160 MB. PSNR compares the two thumbnails\' pixels (premultiplied).',
    ['image', 'thumbnail', 'pixmill', 'sharp', 'time / sharp', 'pixmill peak RSS growth', 'sharp peak RSS growth', 'RSS / sharp', 'PSNR vs sharp'], rows);
};

// Premultiplied PSNR of two RGBA buffers.
function psnr(a, b) {
  let sum = 0;
  for (let i = 0; i < a.length; i += 4) {
    const fa = a[i + 3] / 255, fb = b[i + 3] / 255;
    for (let c = 0; c < 3; c++) sum += (a[i + c] * fa - b[i + c] * fb) ** 2;
    sum += (a[i + 3] - b[i + 3]) ** 2;
  }
  const mse = sum / a.length;
  return mse === 0 ? Infinity : 10 * Math.log10((255 * 255) / mse);
}

// Fit modes: pixmill's output sizes against sharp's over a table of targets,
// and for each mode the pixels against sharp's (lanczos3, premultiplied PSNR).
async function fitBench({ pixmill, photo, table, fmt }) {
  const sharp = require('sharp');
  const w = 1200, h = 800;
  const rgb = photo(w, h);
  const rgba = Buffer.alloc(w * h * 4);
  for (let i = 0; i < w * h; i++) {
    rgb.copy(rgba, i * 4, i * 3, i * 3 + 3);
    rgba[i * 4 + 3] = 64 + ((i % w) * 191) / w;
  }
  const png = pixmill.encode(rgba, { width: w, height: h, alpha: true });
  const targets = [[256, undefined], [undefined, 170], [300, 300], [500, 200], [1500, 900], [97, 1000], [1201, 799]];
  const rows = [];
  for (const fit of ['cover', 'contain', 'fill', 'inside', 'outside']) {
    let same = 0, worst = Infinity, at = '';
    for (const [width, height] of targets) {
      const theirs = await sharp(png).resize({ width, height, fit, kernel: 'lanczos3', background: { r: 0, g: 0, b: 0, alpha: 1 } }).ensureAlpha().raw().toBuffer({ resolveWithObject: true });
      const ours = await pixmill(png).scale({ width, height, fit, kernel: 'lanczos3' }).raw();
      if (ours.width === theirs.info.width && ours.height === theirs.info.height) {
        same++;
        const p = psnr(ours.data, theirs.data);
        if (p < worst) [worst, at] = [p, `${width ?? '-'} x ${height ?? '-'}`];
      }
    }
    rows.push([fit, `${same} of ${targets.length}`, worst === Infinity ? 'exact' : `${fmt(worst)} dB (${at})`]);
  }
  table('Fit modes', `pixmill(png).scale({ width, height, fit, kernel: 'lanczos3' }) against sharp's resize with the same arguments, on a ${w} x ${h} RGBA photograph with partial alpha, over ${targets.length} targets (${targets.map(([a, b]) => `${a ?? '-'} x ${b ?? '-'}`).join(', ')}): how many output sizes equal sharp's (target: all), and the lowest premultiplied PSNR of the pixels against sharp's over the targets (target for fill: at least 38 dB). libvips shrinks by a whole factor with a box before its lanczos3 and enlarges by another route, so the two differ most where one axis shrinks a lot and the other grows (97 x 1000 here).`,
    ['fit', 'sizes equal to sharp\'s', 'lowest PSNR vs sharp'], rows);
}

// `node bench/thumbnail.js` runs this section alone and prints its table.
if (require.main === module) {
  const pixmill = require('..');
  const { photo } = require('./corpus');
  const fmt = (n, d = 2) => (Number.isFinite(n) ? n.toFixed(d) : '-');
  const table = (title, note, head, rows) => {
    console.log(`## ${title}\n\n${note}\n\n| ${head.join(' | ')} |\n|${head.map(() => '---').join('|')}|`);
    for (const r of rows) console.log(`| ${r.join(' | ')} |`);
  };
  module.exports({ pixmill, photo, table, chart: [], fmt, quick: process.argv.includes('--quick') }).catch((e) => { console.error(e); process.exit(1); });
}
module.exports.rgbaFile = rgbaFile;
