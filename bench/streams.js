'use strict';
// The row streams' benchmark: a 16000 x 12000 RGB file (576 MB of rows)
// through createDecoder -> createEncoder -> a file, against decoding and
// encoding it whole in memory, each in a child process of its own so that
// its peak resident memory is its own.
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');

const ROOT = path.join(__dirname, '..');
const WIDTH = 16000;
const HEIGHT = 12000;

// Writes the large file once (cached in corpus/), streamed through
// createEncoder so that its rows are never all in memory: a photograph-like
// tile, shifted from row to row, with a little noise, so that it compresses
// like a photograph and not like a repeated tile.
async function largeFile(pixmill, photo) {
  const file = path.join(__dirname, 'corpus', `photo-rgb-${WIDTH}x${HEIGHT}.png`);
  if (fs.existsSync(file)) return file;
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const tw = 2000;
  const th = 1500;
  const tile = photo(tw, th);
  const encoder = pixmill.createEncoder({ width: WIDTH, height: HEIGHT, alpha: false, threads: 8 });
  const out = fs.createWriteStream(file);
  encoder.pipe(out);
  let seed = 11;
  const band = 50;
  for (let y0 = 0; y0 < HEIGHT; y0 += band) {
    const rows = Buffer.alloc(WIDTH * 3 * band);
    for (let r = 0; r < band; r++) {
      const y = y0 + r;
      const src = ((y % th) * tw) * 3;
      const shift = (y * 7) % tw;
      for (let x = 0; x < WIDTH; x++) {
        const s = src + ((x + shift) % tw) * 3;
        const d = (r * WIDTH + x) * 3;
        seed = (seed * 1103515245 + 12345) >>> 0;
        const n = (seed >>> 30) - 1;
        for (let c = 0; c < 3; c++) {
          const v = tile[s + c] + n;
          rows[d + c] = v < 0 ? 0 : v > 255 ? 255 : v;
        }
      }
    }
    if (!encoder.write(rows)) await new Promise((resolve) => encoder.once('drain', resolve));
  }
  encoder.end();
  await new Promise((resolve, reject) => { out.on('finish', resolve); out.on('error', reject); });
  return file;
}

// Runs `body` in a child with pixmill loaded; the child prints one JSON line
// with `ms` (the work's time), `growth` (peak RSS over RSS before the work)
// and what `body` adds.
function child(body) {
  const src = `
    const fs = require('fs');
    const crypto = require('crypto');
    const { pipeline } = require('stream/promises');
    const { Transform } = require('stream');
    const pixmill = require(${JSON.stringify(ROOT)});
    const hwm = () => Number(/VmHWM:\\s+(\\d+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]) * 1024;
    (async () => {
      const before = process.memoryUsage().rss;
      const t = process.hrtime.bigint();
      const extra = await (async () => { ${body} })();
      const ms = Number(process.hrtime.bigint() - t) / 1e6;
      console.log(JSON.stringify({ ms, growth: hwm() - before, ...extra }));
    })().catch((e) => { console.error(e); process.exit(1); });
  `;
  const r = spawnSync(process.execPath, ['-e', src], { encoding: 'utf8', maxBuffer: 1 << 24 });
  if (r.status !== 0) throw new Error(r.stderr);
  return JSON.parse(r.stdout.trim().split('\n').pop());
}

// The rows' SHA-256 as a decoder stream gives them, in a child of its own.
function rowsHash(file) {
  return child(`
    const hash = crypto.createHash('sha256');
    const decoder = pixmill.createDecoder();
    decoder.on('data', (band) => hash.update(band.data));
    await pipeline(fs.createReadStream(${JSON.stringify(file)}), decoder);
    return { hash: hash.digest('hex') };
  `).hash;
}

module.exports = async function streamsBench({ pixmill, photo, table, chart, fmt, quick }) {
  const file = await largeFile(pixmill, photo);
  const out = path.join(__dirname, 'corpus', 'streamed-out.png');
  const rows = [];
  for (const threads of process.env.STREAM_THREADS ? [Number(process.env.STREAM_THREADS)] : [1, 4]) {
    const streamed = child(`
      const hash = crypto.createHash('sha256');
      const decoder = pixmill.createDecoder();
      let info;
      decoder.once('info', (i) => { info = i; });
      // The rows pass through untouched; their hash is taken on the way.
      const tap = new Transform({ objectMode: true, highWaterMark: 4, transform(band, e, cb) { hash.update(band.data); cb(null, band); } });
      const encoder = pixmill.createEncoder({ width: ${WIDTH}, height: ${HEIGHT}, alpha: false, threads: ${threads} });
      await pipeline(fs.createReadStream(${JSON.stringify(file)}), decoder, tap, encoder, fs.createWriteStream(${JSON.stringify(out)}));
      return { hash: hash.digest('hex'), size: fs.statSync(${JSON.stringify(out)}).size };
    `);
    const whole = child(`
      const image = pixmill.decode(fs.readFileSync(${JSON.stringify(file)}));
      const png = await pixmill.encodeAsync(image.data, { width: ${WIDTH}, height: ${HEIGHT}, alpha: false, threads: ${threads} });
      fs.writeFileSync(${JSON.stringify(out)} + '.whole', png);
      return { hash: require('crypto').createHash('sha256').update(image.data).digest('hex'), size: png.length };
    `);
    const intact = streamed.hash === whole.hash && rowsHash(out) === whole.hash;
    fs.unlinkSync(`${out}.whole`);
    rows.push([`${threads}`, `${fmt(streamed.ms / 1000)} s`, `${fmt(whole.ms / 1000)} s`, fmt(streamed.ms / whole.ms),
      `${(streamed.growth / 1e6).toFixed(0)} MB`, `${(whole.growth / 1e6).toFixed(0)} MB`, `${(streamed.size / 1e6).toFixed(1)} / ${(whole.size / 1e6).toFixed(1)} MB`, intact ? 'yes' : 'NO']);
    if (threads === 1) chart.push(['stream 576 MB time over whole', streamed.ms / whole.ms]);
  }
  fs.unlinkSync(out);
  table('Row streams', `A ${WIDTH} x ${HEIGHT} RGB file (${(WIDTH * HEIGHT * 3 / 1e6).toFixed(0)} MB of rows, ${(fs.statSync(file).size / 1e6).toFixed(0)} MB of PNG) read with fs.createReadStream through createDecoder (libpng's progressive reader, bands of about 1 MiB) and createEncoder (strips of about 1 MiB deflated at level 6, by the level table's deflater for strips, on the pool, \`threads\` at once) to fs.createWriteStream, against reading it whole, decode (fast path), encodeAsync with the same \`threads\` and writing the file whole; each in a child process of its own. Peak RSS growth is the process's high-water mark over its resident size before the work (target: at most 160 MB for the stream); time of the stream over the whole (target at most 1.3). "Rows intact": the rows the decoder gave equal decode's, and the streamed file decodes to them.`,
    ['threads', 'stream', 'whole in memory', 'stream over whole', 'stream peak RSS growth', 'whole peak RSS growth', 'file size stream / whole', 'rows intact'], rows);
};

// `node bench/streams.js` runs this section alone and prints its table.
if (require.main === module) {
  const pixmill = require('..');
  const { photo } = require('./corpus');
  const fmt = (n, d = 2) => (Number.isFinite(n) ? n.toFixed(d) : '-');
  const table = (title, note, head, rows) => {
    console.log(`## ${title}\n\n${note}\n\n| ${head.join(' | ')} |\n|${head.map(() => '---').join('|')}|`);
    for (const r of rows) console.log(`| ${r.join(' | ')} |`);
  };
  module.exports({ pixmill, photo, table, chart: [], fmt, quick: false }).catch((e) => { console.error(e); process.exit(1); });
}
module.exports.largeFile = largeFile;
