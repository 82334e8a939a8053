'use strict';
// The benchmark sections of scale and quantize: scale against sharp's resize
// (quality as PSNR against sharp's lanczos3, time with one thread and with
// four), quantize against Debian's pngquant (PSNR of the written file
// against the original, file size, time).
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');

// PSNR in dB of two byte arrays of samples (Infinity when equal).
function psnr(a, b) {
  let sum = 0;
  for (let i = 0; i < a.length; i++) {
    const d = a[i] - b[i];
    sum += d * d;
  }
  return sum === 0 ? Infinity : 10 * Math.log10((255 * 255 * a.length) / sum);
}

module.exports = (h) => {
  const { pixmill, sharp, timeTogether, table, chart, quick, fmt } = h;
  const dbOf = (v) => (v === Infinity ? 'exact' : `${fmt(v, 2)} dB`);

  async function scaleBench(images) {
    const rows = [];
    const pool = pixmill.concurrency();
    for (const [name, img] of Object.entries(images)) {
      if (!/^(photo-rgba|screenshot)/.test(name)) continue;
      const rgba = pixmill.decode(img.file, { format: 'rgba8' });
      const width = Math.round(rgba.width / 3), height = Math.round(rgba.height / 3);
      const viaSharp = (kernel) => sharp(rgba.data, { raw: { width: rgba.width, height: rgba.height, channels: 4 } })
        .resize(width, height, { kernel, fit: 'fill' }).raw().toBuffer();
      const reference = await viaSharp('lanczos3');
      for (const kernel of ['lanczos3', 'cubic', 'linear', 'box']) {
        const sharpKernel = { lanczos3: 'lanczos3', cubic: 'cubic', linear: 'linear', box: 'nearest' }[kernel];
        const ours = pixmill.scale(rgba, { width, height, kernel }).data;
        const runs = quick ? 8 : 30;
        const ms = await timeTogether([
          () => pixmill.scale(rgba, { width, height, kernel }),
          () => pixmill.scaleAsync(rgba, { width, height, kernel, threads: 4 }),
          () => (kernel === 'box' ? null : viaSharp(sharpKernel)),
        ], { runs, warmup: 3, collect: true });
        const four = (await pixmill.scaleAsync(rgba, { width, height, kernel, threads: 4 })).data;
        rows.push([name, `${width} x ${height}`, kernel, kernel === 'lanczos3' ? dbOf(psnr(ours, reference)) : '', `${fmt(ms[0], 1)} ms`,
          `${fmt(ms[1], 1)} ms`, kernel === 'box' ? '' : `${fmt(ms[2], 1)} ms`, kernel === 'box' ? '' : fmt(ms[0] / ms[2]),
          kernel === 'box' ? '' : fmt(ms[1] / ms[2]), four.equals(ours) ? 'yes' : 'NO']);
        if (kernel === 'lanczos3') chart.push([`scale ${name.split('-')[0]} lanczos3 sharp / pixmill`, ms[2] / ms[0]]);
      }
    }
    table('Scaling', `The RGBA photograph and the screenshot (decoded with format 'rgba8') scaled to a third of each side. "PSNR" compares pixmill's lanczos3 with sharp's lanczos3 resize of the same pixels (target at least 38 dB). Times: pixmill.scale on the script thread, pixmill.scaleAsync with threads: 4 on the default pool (${pool} threads, ${os.cpus().length} cores), and sharp with sharp.concurrency(1) (one libvips thread) and the same kernel (for box, sharp has no area average; no figure). Ratios are pixmill time over sharp time (targets: lanczos3 at most 1 with one thread, at most 0.35 with four). "same" says whether four threads gave the one-thread bytes.`,
      ['image', 'to', 'kernel', 'PSNR vs sharp lanczos3', 'pixmill 1 thread', 'pixmill 4 threads', 'sharp', '1 thread / sharp', '4 threads / sharp', 'same'], rows);
  }

  async function quantizeBench(images) {
    const rows = [];
    const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'pixmill-quant-'));
    const version = spawnSync('pngquant', ['--version'], { encoding: 'utf8' }).stdout.trim();
    // The screenshot has six colours; scaled to two thirds (lanczos3) its
    // edges and text are anti-aliased, with thousands of colours between.
    const shotName = Object.keys(images).find((n) => n.startsWith('screenshot'));
    const shot = pixmill.decode(images[shotName].file, { format: 'rgba8' });
    const smooth = pixmill.scale(shot, { width: Math.round((shot.width * 2) / 3) });
    const inputs = { ...images, [`screenshot-smoothed-${smooth.width}x${smooth.height}`]: { file: pixmill.encode(smooth.data, smooth) } };
    for (const [name, img] of Object.entries(inputs)) {
      if (!/^(photo-rgba|screenshot)/.test(name)) continue;
      const original = pixmill.decode(img.file, { format: 'rgba8' });
      const source = path.join(tmp, `${name}.png`);
      fs.writeFileSync(source, img.file);
      for (const colors of [256, 64]) {
        const target = path.join(tmp, `${name}-${colors}.png`);
        const runPngquant = () => {
          const r = spawnSync('pngquant', ['--speed', '3', '--force', '--output', target, String(colors), source]);
          if (r.status !== 0 && r.status !== 99) throw new Error(`pngquant: ${r.stderr}`);
        };
        // PNG bytes to PNG bytes, as pngquant goes from file to file.
        const ours = () => {
          const q = pixmill.quantize(pixmill.decode(img.file, { format: 'rgba8' }), { colors });
          return pixmill.encode(q.data, q);
        };
        const runs = quick ? 3 : 9;
        const ms = await timeTogether([ours, runPngquant], { runs, warmup: 1 });
        const png = ours();
        const theirs = fs.readFileSync(target);
        const q = pixmill.quantize(original, { colors });
        const ourDb = psnr(pixmill.decode(png, { format: 'rgba8' }).data, original.data);
        const theirDb = psnr(pixmill.decode(theirs, { format: 'rgba8' }).data, original.data);
        rows.push([name, colors, `${q.palette.length}${q.exact ? ' (exact)' : ''}, ${q.bitDepth}-bit`, dbOf(ourDb), dbOf(theirDb),
          ourDb === theirDb ? '0.00' : fmt(ourDb - theirDb), `${png.length}`, `${theirs.length}`, fmt(png.length / theirs.length),
          `${fmt(ms[0], 0)} ms`, `${fmt(ms[1], 0)} ms`, fmt(ms[0] / ms[1])]);
        if (colors === 256) chart.push([`quantize ${name.split('-')[0]} pngquant time / pixmill`, ms[1] / ms[0]]);
      }
    }
    fs.rmSync(tmp, { recursive: true, force: true });
    table('Quantizing', `The RGBA photograph, the screenshot (six colours: both keep them exactly) and the screenshot scaled to two thirds by pixmill's lanczos3 (anti-aliased edges, many colours). pixmill.quantize (default dither 1) then encode(q.data, q), from the PNG file's bytes to the palette PNG's (decode included), against ${version.split('\n')[0] ? `pngquant ${version.split(' ')[0]}` : 'pngquant'} --speed 3 with the same colour count (its default Floyd-Steinberg dithering), run as a process from file to file. PSNR is of each written file, decoded to RGBA, against the original RGBA pixels (target: pixmill at most 0.5 dB below pngquant); size and time ratios are pixmill over pngquant (targets at most 1.10 and 1).`,
      ['image', 'colors', 'pixmill palette', 'pixmill PSNR', 'pngquant PSNR', 'difference', 'pixmill bytes', 'pngquant bytes', 'size ratio', 'pixmill', 'pngquant', 'time ratio'], rows);
  }

  return { scaleBench, quantizeBench };
};
