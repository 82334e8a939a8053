'use strict';
// The benchmark section of scale: scale against sharp's resize (quality as
// PSNR against sharp's lanczos3, time with one thread and with four).
// Quantizing has its own section, in quantize.js.
const os = require('os');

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

  return { scaleBench };
};
