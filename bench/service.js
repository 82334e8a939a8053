'use strict';
// A small HTTP service, built once on pixmill and once on sharp: decode an
// uploaded PNG, pad it by 10 pixels, encode it at the default level and
// send it back. A bounded load generator on 127.0.0.1 drives each in turn at
// 1, 16 and 64 clients for three image sizes; the figures go to SERVICE.md.
//   npm run bench:service [-- --quick] [--sizes=WxH,...] [--clients=N,...] [--profile]
const fs = require('fs');
const os = require('os');
const http = require('http');
const path = require('path');
const { fork } = require('child_process');

const quick = process.argv.includes('--quick');
// --sizes=WxH,...[,screenshot] and --clients=N,... run a part of the table (for trying; no SERVICE.md is written).
const option = (name) => { const a = process.argv.find((x) => x.startsWith(`--${name}=`)); return a ? a.slice(name.length + 3).split(',') : null; };
const onlySizes = option('sizes'), onlyClients = option('clients');
const profile = process.argv.includes('--profile');
const LIMIT = 100e6; // the service's pixel limit

// ------------------------------------------------------------ the service

function serve(lib) {
  const pixmill = require('..');
  const sharp = lib === 'sharp' ? require('sharp') : null;
  if (sharp) sharp.cache(false);
  // pixmill's service runs the chained pipeline, which decodes, pads and
  // encodes in bands (a request holds its upload, a few bands and its file),
  // with at most half as many requests in work as the pool has threads: each
  // keeps about two busy (its decoder's jobs, and its encoder's strips on
  // the pipeline's default two threads). A request past them waits holding
  // only its upload, as in sharp's own queue.
  const slots = Math.max(1, Math.floor(pixmill.concurrency() / 2));
  let active = 0;
  const waiting = [];
  const acquire = () => (active < slots ? (active++, Promise.resolve()) : new Promise((resolve) => waiting.push(resolve)));
  const release = () => {
    const next = waiting.shift();
    if (next) next();
    else active--;
  };
  const frame = { top: 10, right: 10, bottom: 10, left: 10, background: { r: 0, g: 0, b: 0, alpha: 1 } };
  const handle = async (body) => {
    if (lib === 'pixmill') {
      await acquire();
      try {
        return await pixmill(body, { maxPixels: LIMIT }).pad(frame).toBuffer();
      } finally {
        release();
      }
    }
    return sharp(body, { limitInputPixels: LIMIT }).extend(frame).png().toBuffer();
  };
  // --profile: the peaks of the server's memory by kind, sampled every 5 ms.
  const peaks = {};
  if (process.argv.includes('--profile')) {
    const v8 = require('v8');
    const { extra } = require('../lib/load');
    const put = (k, v) => { peaks[k] = Math.max(peaks[k] || 0, Math.round(v / 1e6)); };
    setInterval(() => {
      const m = process.memoryUsage();
      put('rss', m.rss); put('external', m.external); put('arrayBuffers', m.arrayBuffers);
      for (const space of v8.getHeapSpaceStatistics()) if (space.space_size > 1e6) put(space.space_name, space.space_size);
      if (lib === 'pixmill') put('pixmill streams', extra.streamMemory());
    }, 5).unref();
  }
  const server = http.createServer((req, res) => {
    if (req.url === '/stats') {
      const hwm = Number(/VmHWM:\s+(\d+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]) * 1024;
      res.end(JSON.stringify({ peak: hwm, rss: process.memoryUsage().rss, peaks }));
      return;
    }
    const parts = [];
    req.on('data', (d) => parts.push(d));
    req.on('end', () => {
      handle(Buffer.concat(parts)).then((png) => {
        res.writeHead(200, { 'content-type': 'image/png' });
        res.end(png);
      }, (err) => {
        res.writeHead(400);
        res.end(String(err.message));
      });
    });
  });
  server.listen(0, '127.0.0.1', () => process.send({ port: server.address().port }));
}

if (process.argv[2] === 'serve') {
  serve(process.argv[3]);
  return;
}

// ------------------------------------------------------------ the driver

const pixmill = require('..');
const { photo, screenshot } = require('./corpus');

const agent = new http.Agent({ keepAlive: true, maxSockets: 256 });
function post(port, body) {
  return new Promise((resolve) => {
    const t = process.hrtime.bigint();
    const req = http.request({ host: '127.0.0.1', port, method: 'POST', path: '/', agent }, (res) => {
      res.resume();
      res.on('end', () => resolve({ status: res.statusCode, ms: Number(process.hrtime.bigint() - t) / 1e6 }));
    });
    req.on('error', () => resolve({ status: 0, ms: Number(process.hrtime.bigint() - t) / 1e6 }));
    req.end(body);
  });
}
function get(port, url) {
  return new Promise((resolve) => http.get({ host: '127.0.0.1', port, path: url, agent }, (res) => {
    const parts = [];
    res.on('data', (d) => parts.push(d));
    res.on('end', () => resolve(JSON.parse(Buffer.concat(parts).toString())));
  }));
}

async function start(lib) {
  const child = fork(__filename, ['serve', lib, ...(profile ? ['--profile'] : [])], { stdio: ['ignore', 'ignore', 'inherit', 'ipc'] });
  const { port } = await new Promise((resolve) => child.once('message', resolve));
  return { child, port, stop: () => new Promise((resolve) => { child.once('exit', resolve); child.kill(); }) };
}

// `clients` loops, each posting `body` again as soon as its answer came, for
// `seconds`; requests per second and latency percentiles.
async function load(port, body, clients, seconds) {
  const latencies = [];
  let failed = 0;
  const until = Date.now() + seconds * 1000;
  const t = process.hrtime.bigint();
  await Promise.all(Array.from({ length: clients }, async () => {
    while (Date.now() < until) {
      const r = await post(port, body);
      if (r.status === 200) latencies.push(r.ms);
      else failed++;
    }
  }));
  const elapsed = Number(process.hrtime.bigint() - t) / 1e9;
  latencies.sort((a, b) => a - b);
  const at = (p) => latencies[Math.min(latencies.length - 1, Math.floor(latencies.length * p))];
  return { rps: latencies.length / elapsed, p50: at(0.5), p99: at(0.99), failed };
}

const fmt = (n, d = 1) => (Number.isFinite(n) ? n.toFixed(d) : '-');
const mb = (b) => `${(b / 1e6).toFixed(0)} MB`;

(async () => {
  const sizes = onlySizes ? onlySizes.filter((s) => s !== 'screenshot').map((s) => s.split('x').map(Number)) : quick ? [[256, 256], [1024, 768]] : [[256, 256], [1024, 768], [3000, 2000]];
  const clientCounts = onlyClients ? onlyClients.map(Number) : [1, 16, 64];
  const seconds = quick ? 1.5 : 5;
  const files = {};
  for (const [w, h] of sizes) files[`${w}x${h}`] = pixmill.encode(photo(w, h), { width: w, height: h, alpha: false, level: 6 });
  // A 2 MP screenshot (RGBA: flat panels and text) beside the photographs.
  const wantScreenshot = onlySizes ? onlySizes.includes('screenshot') : !quick;
  if (wantScreenshot) files['1920x1080 screenshot'] = pixmill.encode(screenshot(1920, 1080), { width: 1920, height: 1080, level: 6 });
  const rows = [];
  const ratio = {};
  for (const [size, body] of Object.entries(files)) {
    for (const clients of clientCounts) {
      const result = {};
      // The two services take turns, each a fresh process, so that its peak
      // resident memory is this run's own.
      for (const lib of ['pixmill', 'sharp']) {
        const s = await start(lib);
        await load(s.port, body, Math.min(clients, 4), 0.3);
        const r = await load(s.port, body, clients, seconds);
        const st = await get(s.port, '/stats');
        r.peak = st.peak;
        if (profile) console.log(`  ${lib} peaks (MB): ${JSON.stringify(st.peaks)}`);
        await s.stop();
        result[lib] = r;
      }
      const p = result.pixmill, q = result.sharp;
      ratio[`${size}/${clients}`] = p.rps / q.rps;
      rows.push([size, clients, fmt(p.rps), fmt(q.rps), fmt(p.rps / q.rps, 2), `${fmt(p.p50)} / ${fmt(p.p99)}`, `${fmt(q.p50)} / ${fmt(q.p99)}`,
        mb(p.peak), mb(q.peak), fmt(p.peak / q.peak, 2), p.failed + q.failed]);
      console.log(rows[rows.length - 1].join(' | '));
    }
  }

  if (onlySizes || onlyClients) {
    agent.destroy();
    return;
  }

  // The hostile upload: a small file that declares 16000 x 16000 RGBA.
  const { SIGNATURE, chunk, ihdr } = require('../test/helpers/png');
  const bomb = Buffer.concat([SIGNATURE, ihdr(16000, 16000, 8, 6), chunk('IDAT', require('zlib').deflateSync(Buffer.alloc(1 << 20))), chunk('IEND')]);
  const hostile = [];
  for (const lib of ['pixmill', 'sharp']) {
    const s = await start(lib);
    await load(s.port, files['256x256'], 2, 0.3);
    const before = await get(s.port, '/stats');
    const times = [];
    for (let i = 0; i < 20; i++) times.push((await post(s.port, bomb)).ms);
    const after = await get(s.port, '/stats');
    await s.stop();
    times.sort((a, b) => a - b);
    hostile.push([lib, `${(bomb.length / 1e3).toFixed(0)} KB`, `${fmt(times[10], 2)} ms`, mb(after.peak - before.peak)]);
  }

  // Small requests while one client posts the largest image, against small
  // requests alone.
  const largest = Object.keys(files).filter((k) => !k.includes('screenshot')).pop();
  const stall = [];
  for (const lib of ['pixmill', 'sharp']) {
    const s = await start(lib);
    await load(s.port, files['256x256'], 4, 0.3);
    const alone = await load(s.port, files['256x256'], 4, seconds);
    let big = true;
    const bigLoop = (async () => { while (big) await post(s.port, files[largest]); })();
    const mixed = await load(s.port, files['256x256'], 4, seconds);
    big = false;
    await bigLoop;
    await s.stop();
    stall.push([lib, `${fmt(alone.p99)} ms`, `${fmt(mixed.p99)} ms`, fmt(mixed.p99 / alone.p99, 2)]);
  }

  const table = (head, body) => [`| ${head.join(' | ')} |`, `|${head.map(() => '---').join('|')}|`, ...body.map((r) => `| ${r.join(' | ')} |`)];
  const lines = [
    '# Service benchmark', '',
    `Made by \`npm run bench:service${quick ? ' -- --quick' : ''}\` on ${new Date().toISOString().slice(0, 10)}: ${os.cpus().length} cores (${os.cpus()[0].model.trim()}), ${os.availableParallelism()} of them given to the run (its affinity mask), Node.js ${process.version}, pixmill.concurrency() ${require("..").concurrency()}, sharp ${JSON.parse(fs.readFileSync(path.join(__dirname, 'node_modules', 'sharp', 'package.json'), 'utf8')).version} (its default concurrency).`, '',
    'The service decodes an uploaded PNG (an RGB photograph, or a 1920 x 1080 RGBA screenshot of flat panels and text), pads it by 10 pixels of black and encodes it at the default level, both libraries at their defaults: pixmill `pixmill(body, { maxPixels: 100e6 }).pad(...).toBuffer()` (the chained pipeline, which runs decode, pad and encode in bands), with at most half as many requests in work as `pixmill.concurrency()` (each keeps about two threads busy), the others waiting with their uploads; sharp `sharp(body, { limitInputPixels: 100e6 }).extend(...).png().toBuffer()` with its own queue. The load generator keeps `clients` requests in flight on 127.0.0.1 (keep-alive), each posting again once answered, for ' + seconds + ' s a run. Each run starts a fresh server process; the two libraries take turns. Peak RSS is the server process\'s high-water mark (VmHWM).', '',
    ...table(['image', 'clients', 'pixmill req/s', 'sharp req/s', 'pixmill / sharp', 'pixmill p50 / p99 ms', 'sharp p50 / p99 ms', 'pixmill peak RSS', 'sharp peak RSS', 'pixmill / sharp RSS', 'failed'], rows), '',
    '## A hostile upload', '', 'A small file declaring 16000 x 16000 RGBA, posted 20 times one after another: median answer time (a 400) and the growth of the server\'s peak resident memory.', '',
    ...table(['service', 'upload', 'median answer', 'peak RSS growth'], hostile), '',
    '## Small requests beside a large one', '', `p99 latency of 256 x 256 requests from 4 clients, alone and while one more client posts ${largest} images.`, '',
    ...table(['service', 'p99 alone', 'p99 beside the large posts', 'over alone'], stall), '',
  ];
  const out = quick ? path.join(__dirname, 'corpus', 'SERVICE.md') : path.join(__dirname, 'SERVICE.md');
  fs.mkdirSync(path.dirname(out), { recursive: true });
  fs.writeFileSync(out, lines.join('\n'));
  console.log(lines.join('\n'));
  agent.destroy();
})().catch((err) => {
  console.error(err);
  process.exit(1);
});
