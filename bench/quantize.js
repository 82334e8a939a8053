'use strict';
// The quantising benchmark: pixmill.quantize + encode against pngquant
// (--speed 3, run as a process from file to file) on a varied set of images
// made here: photographs with and without partial alpha, gradients, an
// illustration with flat areas and a few small saturated colours, a rare red
// logo on a gray photograph, an anti-aliased screenshot, and small real files
// (PngSuite) upscaled. Each written file is decoded to RGBA and compared with
// the original in premultiplied values: PSNR over the whole image, and the
// worst 16 x 16 block's mean error (the mean over the block's pixels of the
// Euclidean distance between premultiplied RGBA values), which shows a small
// distinct colour lost where PSNR hardly moves.
//   node bench/quantize.js [--quick] [--images=name,name]   (alone), or the section 'quantize' of run.js
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const pixmill = require('..');
const { photo } = require('./corpus');

const PNGSUITE = [path.join(__dirname, '..', 'test', 'fixtures', 'pngsuite'), path.join(__dirname, '..', '..', 'shared', 'fixtures', 'pngsuite')];

function lcg(seed) {
  let s = seed >>> 0;
  return () => { s = (s * 1103515245 + 12345) >>> 0; return (s >>> 8) / 16777216; };
}

const clamp = (v) => (v < 0 ? 0 : v > 255 ? 255 : Math.round(v));

function rgbaOf(rgb) {
  const out = Buffer.alloc((rgb.length / 3) * 4);
  for (let i = 0, j = 0; i < rgb.length; i += 3, j += 4) { out[j] = rgb[i]; out[j + 1] = rgb[i + 1]; out[j + 2] = rgb[i + 2]; out[j + 3] = 255; }
  return out;
}

// Paints a disc of colour `c` (RGBA) with an anti-aliased edge over straight RGBA pixels.
function disc(px, w, h, cx, cy, r, c) {
  for (let y = Math.max(0, Math.floor(cy - r - 1)); y < Math.min(h, cy + r + 1); y++) {
    for (let x = Math.max(0, Math.floor(cx - r - 1)); x < Math.min(w, cx + r + 1); x++) {
      const cover = Math.min(1, Math.max(0, r + 0.5 - Math.hypot(x + 0.5 - cx, y + 0.5 - cy)));
      if (cover <= 0) continue;
      const i = (y * w + x) * 4, a = (c[3] / 255) * cover, under = px[i + 3] / 255;
      const out = a + under * (1 - a);
      for (let k = 0; k < 3; k++) px[i + k] = clamp(out > 0 ? (c[k] * a + px[i + k] * under * (1 - a)) / out : 0);
      px[i + 3] = clamp(out * 255);
    }
  }
}

function rect(px, w, x0, y0, rw, rh, c) {
  for (let y = y0; y < y0 + rh; y++) for (let x = x0; x < x0 + rw; x++) px.set(c, (y * w + x) * 4);
}

// The images, { name: { width, height, data (straight RGBA) } }.
function images(quick) {
  const out = {};
  const [w, h] = quick ? [600, 400] : [1200, 800];
  const add = (name, width, height, data) => { out[name] = { width, height, data }; };

  // A photograph, opaque.
  const base = rgbaOf(photo(w, h));
  add('photo', w, h, base);

  // A photograph cut out with a soft edge and a translucent shadow, holding
  // an orange and a green object: partial alpha everywhere along the edges.
  {
    const px = Buffer.from(base);
    const rnd = lcg(5);
    for (let y = 0; y < h; y++) {
      for (let x = 0; x < w; x++) {
        const d = Math.hypot((x - w / 2) / (w * 0.42), (y - h / 2) / (h * 0.42));
        const a = d < 0.8 ? 1 : d < 1.2 ? (1.2 - d) / 0.4 : 0;
        px[(y * w + x) * 4 + 3] = clamp(a * 255);
      }
    }
    for (let k = 0; k < 6; k++) {
      const cx = w * (0.3 + 0.4 * rnd()), cy = h * (0.3 + 0.4 * rnd());
      disc(px, w, h, cx, cy, w * 0.03, [250, 140, 20, 255]);
      disc(px, w, h, cx + w * 0.05, cy + h * 0.04, w * 0.02, [40, 190, 60, 200]);
    }
    add('photo-alpha', w, h, px);
  }

  // A gray, noisy photograph with a small red logo and a small blue mark:
  // rare, distinct colours a palette has to keep.
  {
    const px = Buffer.alloc(w * h * 4);
    for (let i = 0; i < w * h; i++) {
      const v = (base[i * 4] * 0.3 + base[i * 4 + 1] * 0.59 + base[i * 4 + 2] * 0.11);
      px[i * 4] = px[i * 4 + 1] = px[i * 4 + 2] = clamp(v);
      px[i * 4 + 3] = 255;
    }
    rect(px, w, Math.round(w * 0.1), Math.round(h * 0.1), 24, 12, [220, 20, 30, 255]);
    disc(px, w, h, w * 0.8, h * 0.75, 7, [30, 60, 230, 255]);
    add('logo-on-gray', w, h, px);
  }

  // A smooth gradient over the whole colour cube, and one with an alpha ramp.
  {
    const px = Buffer.alloc(w * h * 4), pa = Buffer.alloc(w * h * 4);
    for (let y = 0; y < h; y++) {
      for (let x = 0; x < w; x++) {
        const u = x / (w - 1), v = y / (h - 1), i = (y * w + x) * 4;
        const c = [u * 255, v * 255, (1 - u) * (1 - v) * 255 + u * v * 160];
        px.set([clamp(c[0]), clamp(c[1]), clamp(c[2]), 255], i);
        pa.set([clamp(255 * (0.5 + 0.5 * Math.sin(u * 6))), clamp(c[1]), clamp(200 - v * 100), clamp(u * 255)], i);
      }
    }
    add('gradient', w, h, px);
    add('gradient-alpha', w, h, pa);
  }

  // An illustration: flat fields, anti-aliased shapes, outlines, and a few
  // small saturated accents (a yellow star-like dot, magenta and cyan marks).
  {
    const px = Buffer.alloc(w * h * 4);
    rect(px, w, 0, 0, w, h, [235, 228, 210, 255]);
    rect(px, w, 0, Math.round(h * 0.65), w, h - Math.round(h * 0.65), [120, 170, 90, 255]);
    const rnd = lcg(11);
    const palette = [[70, 110, 170, 255], [190, 90, 60, 255], [240, 200, 140, 255], [60, 60, 70, 255], [150, 120, 200, 255]];
    for (let k = 0; k < 40; k++) {
      const c = palette[Math.floor(rnd() * palette.length)];
      disc(px, w, h, rnd() * w, rnd() * h, 8 + rnd() * w * 0.08, c);
    }
    for (let k = 0; k < 5; k++) {
      disc(px, w, h, rnd() * w, rnd() * h, 4, [255, 230, 0, 255]);
      disc(px, w, h, rnd() * w, rnd() * h, 3, [230, 0, 200, 255]);
      disc(px, w, h, rnd() * w, rnd() * h, 3, [0, 220, 230, 255]);
    }
    add('illustration', w, h, px);
  }

  // A screenshot with anti-aliased text and panels: a desktop-like image
  // drawn at three times the size and scaled down with lanczos3.
  {
    const W = w * 3, H = h * 3;
    const big = Buffer.alloc(W * H * 4, 255);
    const img = { data: big, width: W, height: H };
    pixmill.fill(img, [240, 240, 240, 255], { x: 0, y: 0, width: W, height: 120 });
    pixmill.fill(img, [45, 45, 48, 255], { x: 0, y: 120, width: 780, height: H - 120 });
    const rnd = lcg(3);
    for (let y = 210; y < H - 60; y += 66) {
      let x = 900;
      while (x < W - 240) {
        const word = 36 + Math.floor(rnd() * 180);
        for (let g = 0; g < word; g += 21) pixmill.fill(img, [20, 20, 20, 255], { x: x + g, y: y + Math.floor(rnd() * 12), width: 15, height: 27 + Math.floor(rnd() * 12) });
        x += word + 24;
      }
      if (rnd() < 0.2) pixmill.fill(img, [30, 110, 220, 255], { x: 900, y: y - 12, width: 360, height: 60 });
      if (rnd() < 0.1) pixmill.fill(img, [220, 50, 40, 255], { x: W - 200, y, width: 40, height: 40 });
    }
    for (let y = 180; y + 42 <= H; y += 90) pixmill.fill(img, [200, 200, 200, 255], { x: 60, y, width: 660, height: 42 });
    const small = pixmill.scale({ data: big, width: W, height: H, format: 'rgba8' }, { width: w, height: h });
    add('screenshot', w, h, small.data);
  }

  // Small real files, scaled up eight times (lanczos3).
  for (const file of ['basn6a08.png', 'basn2c08.png', 'tbrn2c08.png']) {
    const dir = PNGSUITE.find((d) => fs.existsSync(path.join(d, file)));
    if (!dir) continue;
    const img = pixmill.decode(fs.readFileSync(path.join(dir, file)), { format: 'rgba8' });
    const up = pixmill.scale(img, { width: img.width * 8, height: img.height * 8 });
    add(`${file.slice(0, -4)}-x8`, up.width, up.height, up.data);
  }
  return out;
}

// Premultiplied PSNR and the worst 16 x 16 block's mean error of `got`
// against `want` (straight RGBA bytes of w x h pixels).
function measure(want, got, w, h) {
  const bw = Math.ceil(w / 16), bh = Math.ceil(h / 16);
  const block = new Float64Array(bw * bh), count = new Float64Array(bw * bh);
  let sum = 0;
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const i = (y * w + x) * 4;
      const fa = want[i + 3] / 255, fb = got[i + 3] / 255;
      let d2 = 0;
      for (let c = 0; c < 3; c++) { const d = want[i + c] * fa - got[i + c] * fb; d2 += d * d; }
      const da = want[i + 3] - got[i + 3];
      d2 += da * da;
      sum += d2;
      const b = (y >> 4) * bw + (x >> 4);
      block[b] += Math.sqrt(d2);
      count[b] += 1;
    }
  }
  let worst = 0;
  for (let b = 0; b < block.length; b++) worst = Math.max(worst, block[b] / count[b]);
  return { psnr: sum === 0 ? Infinity : 10 * Math.log10((255 * 255 * 4 * w * h) / sum), worst };
}

module.exports = (h) => {
  const { timeTogether, table, chart, quick, fmt } = h;
  const dbOf = (v) => (v === Infinity ? 'exact' : fmt(v, 2));

  async function quantizeBench() {
    const rows = [];
    const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'pixmill-quant-'));
    const version = spawnSync('pngquant', ['--version'], { encoding: 'utf8' }).stdout.trim().split(' ')[0];
    const onlyArg = process.argv.find((a) => a.startsWith('--images='));
    const only = onlyArg ? new Set(onlyArg.slice(9).split(',')) : null;
    const misses = [];
    for (const [name, img] of Object.entries(images(quick))) {
      if (only && !only.has(name)) continue;
      const raw = { data: img.data, width: img.width, height: img.height, format: 'rgba8' };
      const file = pixmill.encode(img.data, { width: img.width, height: img.height, alpha: true, level: 6 });
      const source = path.join(tmp, `${name}.png`);
      fs.writeFileSync(source, file);
      for (const colors of [256, 64]) {
        const target = path.join(tmp, `${name}-${colors}.png`);
        const pngquant = () => {
          const r = spawnSync('pngquant', ['--speed', '3', '--force', '--output', target, String(colors), source]);
          if (r.status !== 0 && r.status !== 99) throw new Error(`pngquant: ${r.stderr}`);
        };
        // encode(q.data, q) writes at the level the result names (9 today);
        // the second form writes at encode's default level.
        const ours = () => { const q = pixmill.quantize(raw, { colors }); return pixmill.encode(q.data, q); };
        const oursDefault = () => { const q = pixmill.quantize(raw, { colors }); return pixmill.encode(q.data, { ...q, level: undefined }); };
        const alone = () => pixmill.quantize(raw, { colors });
        const ms = await timeTogether([ours, oursDefault, alone, pngquant], { runs: quick ? 3 : 5, warmup: 1 });
        const png = ours();
        const pngDefault = oursDefault();
        const theirs = fs.readFileSync(target);
        const a = measure(img.data, pixmill.decode(png, { format: 'rgba8' }).data, img.width, img.height);
        const b = measure(img.data, pixmill.decode(theirs, { format: 'rgba8' }).data, img.width, img.height);
        const q = pixmill.quantize(raw, { colors });
        const ratio = { size: png.length / theirs.length, time: ms[0] / ms[3] };
        const met = [a.psnr >= b.psnr, a.worst <= b.worst, ratio.size <= 1.05, ratio.time <= 0.7];
        if (met.includes(false)) misses.push(`${name} ${colors}`);
        const mark = (ok, s) => (ok ? s : `**${s}**`);
        rows.push([`${name} ${img.width}x${img.height}`, colors, `${q.palette.length}${q.exact ? ' exact' : ''}`,
          mark(met[0], dbOf(a.psnr)), dbOf(b.psnr), mark(met[1], fmt(a.worst, 1)), fmt(b.worst, 1),
          mark(met[2], fmt(ratio.size)), fmt(pngDefault.length / theirs.length), `${fmt(ms[2], 0)}`, `${fmt(ms[0], 0)} / ${fmt(ms[1], 0)}`, fmt(ms[3], 0),
          mark(met[3], fmt(ratio.time)), fmt(ms[1] / ms[3])]);
        if (colors === 64 && name === 'photo-alpha') chart.push(['quantize photo-alpha 64: pngquant time / pixmill', ms[3] / ms[0]]);
      }
    }
    fs.rmSync(tmp, { recursive: true, force: true });
    table('Quantizing', `pixmill.quantize (default dither 1) and encode of raw RGBA pixels in memory, against pngquant ${version} --speed 3 with the same colour count (its default dithering) run as a process from a PNG file to a PNG file (its time includes its start-up and its decode of the file, some milliseconds at these sizes). The images are made by bench/quantize.js. Each written file is decoded to RGBA and compared with the original in premultiplied values: PSNR over the image, and the worst 16 x 16 block's mean error (mean Euclidean distance of premultiplied RGBA, 0 to 510). Sizes and the first times are of encode(q.data, q), which writes at the level the quantized image names (level 9 today); "default level" is encode at its default level (6) instead. Targets on every image: PSNR at least pngquant's, worst block at most pngquant's, size at most 1.05, time (quantize + encode over pngquant) at most 0.7; a bold figure misses its target. ${misses.length ? `Missed on: ${misses.join(', ')}.` : 'Every target met.'}`,
      ['image', 'colors', 'pixmill entries', 'PSNR pixmill', 'PSNR pngquant', 'worst block pixmill', 'worst block pngquant', 'size ratio', 'size ratio, default level', 'quantize ms', 'quantize + encode ms (level 9 / default)', 'pngquant ms', 'time ratio', 'time ratio, default level'], rows);
  }

  return { quantizeBench, images, measure };
};

if (require.main === module) {
  const quick = process.argv.includes('--quick');
  const fmt = (n, d = 2) => (Number.isFinite(n) ? n.toFixed(d) : '-');
  async function timeTogether(fns, { runs, warmup }) {
    for (let i = 0; i < warmup; i++) for (const fn of fns) await fn();
    const times = fns.map(() => []);
    for (let i = 0; i < runs; i++) {
      for (let k = 0; k < fns.length; k++) {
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
  module.exports({ timeTogether, table, chart: [], quick, fmt }).quantizeBench().catch((err) => { console.error(err); process.exit(1); });
}
