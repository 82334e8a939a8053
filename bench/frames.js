'use strict';
// The animation section: decodeFrames of a 10-frame 480 x 320 RGB animation
// against fast-png's decodeApng and upng-js's toRGBA8 of the same file, and
// encodeFrames of its frames (and of a test pattern) against apngasm, the
// APNG assembler, in file size and time.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');

// Ten frames of a photograph-like scene: a still background, a textured
// block crossing it and a slowly changing strip, as RGB.
function scene(width, height, count) {
  const frames = [];
  let seed = 11;
  const noise = () => { seed = (seed * 1103515245 + 12345) >>> 0; return (seed >>> 24) / 255 - 0.5; };
  const background = Buffer.alloc(width * height * 3);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const u = x / width, v = y / height;
      const base = 0.5 + 0.25 * Math.sin(u * 6.1 + v * 2.3) + 0.15 * Math.cos(v * 9.7 - u * 3.1);
      for (let c = 0; c < 3; c++) {
        const value = (base * [1, 0.85, 0.7][c] + 0.05 * Math.sin(x * 0.21 + c) + noise() * 0.03) * 255;
        background[(y * width + x) * 3 + c] = value < 0 ? 0 : value > 255 ? 255 : value;
      }
    }
  }
  for (let f = 0; f < count; f++) {
    const px = Buffer.from(background);
    const bx = 20 + f * 40, by = 100 + f * 8;
    for (let y = by; y < by + 90 && y < height; y++) {
      for (let x = bx; x < bx + 120 && x < width; x++) {
        const i = (y * width + x) * 3;
        px[i] = (x * 3 + y) & 255; px[i + 1] = (200 + Math.sin(x * 0.3) * 50) | 0; px[i + 2] = (y * 2) & 255;
      }
    }
    for (let y = 0; y < 24; y++) {
      for (let x = 0; x < width; x++) px[(y * width + x) * 3] = (x + f * 16) & 255;
    }
    frames.push(px);
  }
  return frames;
}

module.exports = (h) => {
  const { pixmill, timeTogether, table, chart, quick, fmt } = h;

  // apngasm's file of `frames` (written as PNG files first) and its time.
  function apngasm(frames, width, height, channels) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pixmill-apngasm-'));
    try {
      frames.forEach((px, i) => fs.writeFileSync(path.join(dir, `f${String(i).padStart(3, '0')}.png`), pixmill.encode(px, { width, height, alpha: channels === 4, level: 1 })));
      const names = frames.map((_, i) => path.join(dir, `f${String(i).padStart(3, '0')}.png`));
      const times = [];
      let file = null;
      for (let run = 0; run < (quick ? 1 : 3); run++) {
        const t = process.hrtime.bigint();
        const r = spawnSync('apngasm', [path.join(dir, 'out.png'), ...names, '1', '10'], { stdio: 'ignore' });
        times.push(Number(process.hrtime.bigint() - t) / 1e6);
        if (r.status !== 0) return null;
        file = fs.readFileSync(path.join(dir, 'out.png'));
      }
      return { file, ms: times.sort((a, b) => a - b)[times.length >> 1] };
    } finally {
      fs.rmSync(dir, { recursive: true });
    }
  }

  async function framesBench() {
    let fastPng = null, UPNG = null;
    try { fastPng = require('fast-png'); } catch { fastPng = null; }
    try { UPNG = require('upng-js'); } catch { UPNG = null; }
    const W = 480, H = 320;
    const photo = scene(W, H, 10);
    const pattern = [];
    const ff = spawnSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', `testsrc=size=${W}x${H}:rate=10`, '-frames:v', '10', '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'], { maxBuffer: 1 << 26 });
    if (ff.status === 0) for (let i = 0; i < 10; i++) pattern.push(ff.stdout.subarray(i * W * H * 3, (i + 1) * W * H * 3));
    const sets = [['photo scene', photo], ...(pattern.length ? [['test pattern', pattern]] : [])];

    const encodeRows = [];
    let decodeFile = null;
    for (const [name, frames] of sets) {
      const input = frames.map((data) => ({ data, delay: 100 }));
      const options = { width: W, height: H, alpha: false };
      const asm = apngasm(frames, W, H, 3);
      const [sync, async] = await timeTogether([
        () => pixmill.encodeFrames(input, options),
        () => pixmill.encodeFramesAsync(input, options),
      ], { runs: quick ? 3 : 11, warmup: 1 });
      const ours = pixmill.encodeFrames(input, options);
      if (!decodeFile && asm) decodeFile = asm.file;
      // Kept for a look at what each wrote.
      const slug = name.replace(/ /g, '-');
      fs.mkdirSync(path.join(__dirname, 'corpus'), { recursive: true });
      fs.writeFileSync(path.join(__dirname, 'corpus', `anim-${slug}-pixmill.png`), ours);
      if (asm) fs.writeFileSync(path.join(__dirname, 'corpus', `anim-${slug}-apngasm.png`), asm.file);
      encodeRows.push([name, `${ours.length} B`, asm ? `${asm.file.length} B` : '-', asm ? fmt(ours.length / asm.file.length) : '-',
        `${fmt(sync, 1)} / ${fmt(async, 1)} ms`, asm ? `${fmt(asm.ms, 0)} ms` : '-', asm ? `${fmt(sync / asm.ms, 3)} / ${fmt(async / asm.ms, 3)}` : '-']);
      if (asm) chart.push([`encodeFrames ${name}: apngasm time / pixmill`, asm.ms / async]);
    }
    table('Animation: encodeFrames against apngasm',
      `Ten ${W} x ${H} RGB frames (a photograph-like scene with a moving block and a changing strip, and ffmpeg's testsrc pattern), encoded by encodeFrames (defaults: cropping, dispose and blend chosen, each frame the smaller of libdeflate's and zlib's level-9 deflate; sync / async, the async one filtering and deflating the frames on the pool at once) and by apngasm ${'2.91'} (its defaults: 7-Zip deflate, 15 iterations; its time includes reading the ten PNG files). Targets: file at most 1.10 x apngasm's, time at most 0.2 x.`,
      ['frames', 'pixmill file', 'apngasm file', 'file ratio', 'pixmill time sync / async', 'apngasm time', 'time ratio sync / async'], encodeRows);

    const file = decodeFile || pixmill.encodeFrames(photo.map((data) => ({ data })), { width: W, height: H, alpha: false });
    const ab = file.buffer.slice(file.byteOffset, file.byteOffset + file.byteLength);
    const fns = [() => pixmill.decodeFrames(file), () => pixmill.decodeFrames(file, { decoder: 'libpng' })];
    if (fastPng) fns.push(() => fastPng.decodeApng(file));
    if (UPNG) fns.push(() => UPNG.toRGBA8(UPNG.decode(ab)));
    const t = await timeTogether(fns, { runs: quick ? 10 : 60, warmup: 3 });
    const rows = [['apngasm file of the photo scene', `${file.length} B`, `${fmt(t[0], 2)} ms`, fmt(t[1] / t[0]), fastPng ? fmt(t[2] / t[0]) : '-', UPNG ? fmt(t[fastPng ? 3 : 2] / t[0]) : '-']];
    if (fastPng) chart.push(['decodeFrames vs fast-png decodeApng', t[2] / t[0]]);
    if (UPNG) chart.push(['decodeFrames vs upng-js toRGBA8', t[fastPng ? 3 : 2] / t[0]]);
    table('Animation: decodeFrames',
      `decodeFrames (composited rgba8 canvases) of the ten-frame ${W} x ${H} RGB animation apngasm wrote, against pixmill's libpng path and fast-png's decodeApng (composited canvases in the stored samples, RGB) and upng-js's decode + toRGBA8 (composited RGBA). Columns after the first time are their time over decodeFrames' (target at least 3 for both peers).`,
      ['file', 'size', 'decodeFrames', 'libpng path / fast', 'fast-png / pixmill', 'upng-js / pixmill'], rows);
  }

  return { framesBench };
};
