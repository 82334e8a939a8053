'use strict';
// One request alone on an idle pool: createEncoder over a 6 MP photograph
// and encodeFramesAsync of a 30-frame animation, threads 1 against 'auto'
// (the default), alternated in one run; the median of each and the ratio.
// Run it on the cores a service would have: `taskset -c 0-7 node
// bench/one-request.js [--quick]`. Needs only pixmill.
const { photo } = require('./corpus');
const pixmill = require('..');

const quick = process.argv.includes('--quick');
const ROUNDS = quick ? 2 : 5;

// The photograph in writes of 64 rows, as a decoder's bands would come.
async function streamed(px, width, height, threads) {
  const encoder = pixmill.createEncoder({ width, height, alpha: false, threads });
  let bytes = 0;
  encoder.on('data', (c) => { bytes += c.length; });
  const done = new Promise((resolve, reject) => encoder.on('end', resolve).on('error', reject));
  const rowBytes = width * 3;
  for (let y = 0; y < height; y += 64) {
    if (!encoder.write(px.subarray(y * rowBytes, Math.min(height, y + 64) * rowBytes))) {
      await new Promise((resolve) => encoder.once('drain', resolve));
    }
  }
  encoder.end();
  await done;
  return bytes;
}

// A camera panning over a photograph: every frame differs from the last
// everywhere, so each is a whole frame's encode.
function panning(width, height, count) {
  const wide = photo(width + 2 * count, height);
  return Array.from({ length: count }, (_, f) => {
    const px = Buffer.alloc(width * height * 3);
    for (let y = 0; y < height; y++) wide.copy(px, y * width * 3, (y * (width + 2 * count) + 2 * f) * 3, (y * (width + 2 * count) + 2 * f + width) * 3);
    return { data: px, delay: 40 };
  });
}

const median = (a) => [...a].sort((x, y) => x - y)[a.length >> 1];

async function compare(name, run) {
  const times = { 1: [], auto: [] };
  const sizes = {};
  await run('auto'); // warm-up
  for (let i = 0; i < ROUNDS; i++) {
    for (const threads of [1, 'auto']) {
      const start = process.hrtime.bigint();
      sizes[threads] = await run(threads);
      times[threads].push(Number(process.hrtime.bigint() - start) / 1e6);
    }
  }
  const [one, auto] = [median(times[1]), median(times.auto)];
  console.log(`| ${name} | ${one.toFixed(0)} ms | ${auto.toFixed(0)} ms | ${(one / auto).toFixed(2)}x | ${sizes[1] === sizes.auto ? 'same bytes' : `${sizes[1]} / ${sizes.auto} bytes`} |`);
}

(async () => {
  console.log(`pixmill.concurrency() = ${pixmill.concurrency()}, ${ROUNDS} rounds, medians\n`);
  console.log('| one request | threads 1 | threads \'auto\' | 1 / auto | file |');
  console.log('|---|---|---|---|---|');
  const [w, h] = [3000, 2000];
  const px = photo(w, h);
  await compare(`createEncoder, ${w} x ${h} RGB photograph`, (threads) => streamed(px, w, h, threads));
  const frames = panning(640, 480, 30);
  await compare('encodeFramesAsync, 30 frames of 640 x 480 RGB', async (threads) => (await pixmill.encodeFramesAsync(frames, { width: 640, height: 480, threads })).length);
  // Without the planner's choice of regions and operations (one job, the
  // frames in order): the frames' encodes alone.
  await compare('the same, optimize: false', async (threads) => (await pixmill.encodeFramesAsync(frames, { width: 640, height: 480, optimize: false, threads })).length);
})();
