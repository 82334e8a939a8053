'use strict';
// The public API's outcomes as one JSON line, for one runtime: Node.js, Bun
// or Deno run this file as it is (`node check.cjs`, `bun check.cjs`,
// `deno run -A check.cjs`), and test/runtimes.test.js compares the lines.
// Each outcome is a digest of bytes or a message, so the lines are equal
// exactly when every runtime gave the same bytes:
// - every PngSuite file decoded on the fast path and on libpng alone, to
//   'raw' and to 'rgba8' (rows, header, warnings, or the error's message);
// - an image encoded at every level with each deflater, and read back;
// - scaling with every kernel, quantising, an animation written and read;
// - the asynchronous forms: decodeAsync, encodeAsync with threads,
//   scaleAsync with threads, quantizeAsync, optimize and optimizeAsync, decodeFramesAsync, encodeFramesAsync, a
//   createDecoder stream read with for await, a createEncoder stream, and a
//   cancelled job;
// - rotate, flip, flop and composite, with their asynchronous forms;
// - the pipeline: a thumbnail of a PNG's bytes and of a stream of them
//   through pixmill(input).scale().toBuffer() (the fast incremental decoder
//   and the band-wise scaler), and a pipeline of steps that runs whole.
const fs = require('fs');
const path = require('path');
const crypto = require('crypto');

const ROOT = path.join(__dirname, '..', '..');
const pixmill = require(ROOT);
const SUITE = path.join(ROOT, 'test', 'fixtures', 'pngsuite');

const digest = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex').slice(0, 16);
const attempt = (f) => {
  try {
    return f();
  } catch (err) {
    return `${err.name}: ${err.message}`;
  }
};

// A 64 x 48 RGBA image with gradients, noise and a transparent corner.
function sample(width = 64, height = 48) {
  const data = Buffer.alloc(width * height * 4);
  let seed = 7;
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      seed = (seed * 1103515245 + 12345) >>> 0;
      const i = (y * width + x) * 4;
      data[i] = (x * 4) & 255;
      data[i + 1] = (y * 5) & 255;
      data[i + 2] = (seed >>> 24) & 0x3f;
      data[i + 3] = x < 8 && y < 8 ? 0 : 255;
    }
  }
  return { data, width, height, channels: 4, bitDepth: 8, format: 'rgba8' };
}

async function main() {
  const out = { runtime: process.versions.bun ? 'bun' : process.versions.deno ? 'deno' : 'node' };

  const suite = {};
  for (const name of fs.readdirSync(SUITE).filter((f) => f.endsWith('.png')).sort()) {
    const png = fs.readFileSync(path.join(SUITE, name));
    for (const decoder of ['fast', 'libpng']) {
      for (const format of ['raw', 'rgba8']) {
        suite[`${name} ${decoder} ${format}`] = attempt(() => {
          const img = pixmill.decode(png, { decoder, format });
          return `${img.width}x${img.height} ${img.colorType} ${img.bitDepth} ${digest(img.data)} ${img.warnings.length}`;
        });
      }
    }
  }
  out.suite = suite;

  const img = sample();
  const encoded = {};
  for (const deflater of [undefined, 'zlib', 'libdeflate', 'isal']) {
    for (let level = 0; level <= 9; level++) {
      encoded[`${deflater || 'default'} ${level}`] = attempt(() => {
        const png = pixmill.encode(img.data, { width: img.width, height: img.height, level, deflater });
        const back = pixmill.decode(png, { format: 'rgba8' });
        return `${digest(png)} ${back.data.equals(img.data) ? 'reads back' : 'differs'}`;
      });
    }
  }
  out.encoded = encoded;

  const scaled = {};
  for (const kernel of ['nearest', 'box', 'linear', 'cubic', 'lanczos3']) {
    scaled[kernel] = attempt(() => digest(pixmill.scale(img, { width: 23, height: 61, kernel }).data));
  }
  out.scaled = scaled;
  out.quantized = attempt(() => {
    const q = pixmill.quantize(img, { colors: 16 });
    return `${digest(q.data)} ${digest(JSON.stringify(q.palette))} ${q.bitDepth}`;
  });
  const frames = [0, 1, 2].map((k) => ({ data: Buffer.from(img.data.map((v, i) => (i % 4 === 3 ? v : (v + 40 * k) & 255))), delay: 50 }));
  const apng = pixmill.encodeFrames(frames, { width: img.width, height: img.height });
  out.frames = attempt(() => `${digest(apng)} ${pixmill.decodeFrames(apng).frames.map((f) => digest(f.data)).join(' ')}`);
  out.pixels = attempt(() => {
    const padded = pixmill.pad(img, { top: 3, right: 1, bottom: 2, left: 4, background: [1, 2, 3, 4] });
    pixmill.fill(padded, [9, 9, 9, 9], { x: 5, y: 5, width: 7, height: 3 });
    const cropped = pixmill.crop(padded, { x: 2, y: 2, width: 30, height: 20 });
    return `${digest(padded.data)} ${digest(cropped.data)} ${pixmill.isPng(apng)}`;
  });

  // A PNG's outcome: its pixels and size, decoded.
  const pixelsOf = (file) => {
    const back = pixmill.decode(file, { format: 'rgba8' });
    return `${back.width}x${back.height} ${digest(back.data)}`;
  };
  const png = fs.readFileSync(path.join(SUITE, 'basn6a16.png'));
  const big = sample(512, 384);
  out.async = {
    decodeAsync: digest((await pixmill.decodeAsync(png, { format: 'rgba16' })).data),
    encodeAsync: await (async () => {
      const file = await pixmill.encodeAsync(big.data, { width: big.width, height: big.height, threads: 4 });
      const back = pixmill.decode(file, { format: 'rgba8' });
      return `${digest(file)} ${back.data.equals(big.data) ? 'reads back' : 'differs'}`;
    })(),
    scaleAsync: digest((await pixmill.scaleAsync(big, { width: 200, height: 700, threads: 4 })).data),
    quantizeAsync: await (async () => {
      const q = await pixmill.quantizeAsync(big, { colors: 16 });
      return `${digest(q.data)} ${digest(JSON.stringify(q.palette))} ${q.bitDepth}`;
    })(),
    optimize: attempt(() => pixelsOf(pixmill.optimize(pixmill.encode(big.data, { width: big.width, height: big.height, level: 1 })))),
    optimizeAsync: pixelsOf(await pixmill.optimizeAsync(pixmill.encode(big.data, { width: big.width, height: big.height, level: 1 }), { threads: 2 })),
    decodeFramesAsync: (await pixmill.decodeFramesAsync(apng)).frames.map((f) => digest(f.data)).join(' '),
    encodeFramesAsync: digest(await pixmill.encodeFramesAsync(frames, { width: img.width, height: img.height })),
    createDecoder: await (async () => {
      const decoder = pixmill.createDecoder({ format: 'rgba8', rows: 7 });
      const file = pixmill.encode(big.data, { width: big.width, height: big.height, level: 1 });
      (async () => {
        for (let i = 0; i < file.length; i += 1000) {
          if (!decoder.write(file.subarray(i, i + 1000))) await new Promise((resolve) => decoder.once('drain', resolve));
        }
        decoder.end();
      })();
      const bands = [];
      for await (const band of decoder) bands.push(band.data);
      return `${bands.length} ${Buffer.concat(bands).equals(big.data) ? 'same rows' : 'different rows'}`;
    })(),
    createEncoder: await (async () => {
      const encoder = pixmill.createEncoder({ width: big.width, height: big.height });
      const parts = [];
      encoder.on('data', (part) => parts.push(part));
      const ended = new Promise((resolve, reject) => { encoder.on('end', resolve); encoder.on('error', reject); });
      const rowBytes = big.width * 4;
      for (let y = 0; y < big.height; y += 50) encoder.write(big.data.subarray(y * rowBytes, Math.min(big.height, y + 50) * rowBytes));
      encoder.end();
      await ended;
      return pixmill.decode(Buffer.concat(parts), { format: 'rgba8' }).data.equals(big.data) ? 'reads back' : 'differs';
    })(),
    aborted: await (async () => {
      const controller = new AbortController();
      const pending = pixmill.encodeAsync(big.data, { width: big.width, height: big.height, level: 9, signal: controller.signal });
      controller.abort(new Error('stop'));
      return pending.then(() => 'resolved', (err) => err.message);
    })(),
  };
  const overlay = { data: Buffer.alloc(9 * 5 * 4, 128), width: 9, height: 5 };
  out.transforms = {
    rotate: attempt(() => digest(pixmill.rotate(img, 90).data)),
    flip: attempt(() => digest(pixmill.flip(img).data)),
    flop: attempt(() => digest(pixmill.flop(img).data)),
    composite: attempt(() => digest(pixmill.composite(img, [{ input: overlay, left: -3, top: 20 }]).data)),
    rotateAsync: digest((await pixmill.rotateAsync(big, 270)).data),
    flipAsync: digest((await pixmill.flipAsync(big)).data),
    flopAsync: digest((await pixmill.flopAsync(big)).data),
    compositeAsync: digest((await pixmill.compositeAsync(big, [{ input: overlay, left: 500, top: 380 }])).data),
  };
  const photo = pixmill.encode(big.data, { width: big.width, height: big.height, level: 1 });
  out.pipeline = {
    thumbnail: pixelsOf(await pixmill(photo).scale({ width: 64, fit: 'inside' }).toBuffer()),
    'thumbnail of a stream': pixelsOf(await pixmill(require('stream').Readable.from([photo.subarray(0, 5000), photo.subarray(5000)]))
      .scale({ width: 100, height: 100, fit: 'cover' }).toBuffer()),
    steps: pixelsOf(await pixmill(photo).rotate(90).flop().scale({ width: 50, height: 80, fit: 'contain' })
      .composite([{ input: overlay, left: 2, top: 3 }]).toBuffer()),
  };
  out.native = attempt(() => typeof pixmill.native.__native_isPng);
  return out;
}

main().then((out) => {
  // The seven-member module is Node's alone: it is reported apart.
  const { runtime, native, ...outcomes } = out;
  process.stdout.write(`${JSON.stringify({ runtime, native, outcomes })}\n`);
}, (err) => {
  console.error(err);
  process.exit(1);
});
