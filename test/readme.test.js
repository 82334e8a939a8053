'use strict';
// The README's and docs/'s code as a user copies it: the Quick start saved as
// one file and run as it stands on every valid PngSuite file, every other
// block run as printed, and the texts that must follow the code.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const { spawn, spawnSync } = require('child_process');
const { PNG } = require('pngjs');
const pixmill = require('..');
const { childEnv, withoutSanitizerNotice, ROOT } = require('./helpers/native');
const { parseChunks } = require('./helpers/png');

const README = fs.readFileSync(path.join(ROOT, 'README.md'), 'utf8');
const DOCS = path.join(ROOT, 'docs');
const doc = (name) => fs.readFileSync(path.join(DOCS, name), 'utf8');
// README.md and every docs/*.md, by their paths from the root.
const PAGES = new Map([['README.md', README], ...fs.readdirSync(DOCS).filter((f) => f.endsWith('.md')).sort().map((f) => [`docs/${f}`, doc(f)])]);
const SUITE = path.join(__dirname, 'fixtures', 'pngsuite');
const COLOR_NAMES = { 0: 'gray-scale', 2: 'rgb', 3: 'palette', 4: 'gray-scale-alpha', 6: 'rgba' };
const pngcheck = spawnSync('pngcheck', ['-h']).error ? null : 'pngcheck';

// The first ```js block after a text of a page (README.md, docs/...).
function codeAfter(page, anchor) {
  const text = PAGES.get(page);
  assert.ok(text, `${page} exists`);
  const at = text.indexOf(anchor);
  assert.ok(at >= 0, `${page} has the text ${anchor}`);
  const block = /```js\n([^]*?)```/.exec(text.slice(at));
  assert.ok(block, `a js block follows ${anchor} in ${page}`);
  return block[1];
}

// A folder where require('pixmill') finds this checkout, as it finds an
// installed package.
function project() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pixmill-readme-'));
  fs.mkdirSync(path.join(dir, 'node_modules'));
  fs.symlinkSync(ROOT, path.join(dir, 'node_modules', 'pixmill'), 'dir');
  return dir;
}

// Runs `node <file>` in `cwd`; resolves to { status, stdout, stderr }.
function run(file, cwd) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [file], { cwd, env: childEnv(), stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    child.on('error', reject);
    child.on('close', (status) => resolve({ status, stdout, stderr: withoutSanitizerNotice(stderr) }));
  });
}

// Maps `fn` over `items`, `limit` at a time.
async function pool(items, limit, fn) {
  const results = new Array(items.length);
  let next = 0;
  const worker = async () => {
    while (next < items.length) {
      const i = next++;
      results[i] = await fn(items[i], i);
    }
  };
  await Promise.all(Array.from({ length: Math.min(limit, items.length) }, worker));
  return results;
}

test('the Quick start, saved as one file, runs as printed on every valid PngSuite file and writes a valid PNG', async () => {
  const code = codeAfter('README.md', '`node frame.js`\nwrites `framed.png`:');
  assert.match(code, /readPngFile\('photo\.png'/);
  assert.match(code, /writePngFile\('framed\.png'/);
  const files = fs.readdirSync(SUITE).filter((f) => f.endsWith('.png') && !f.startsWith('x'));
  // Every colour type at every depth it allows, plain and interlaced.
  for (const kind of ['0g01', '0g02', '0g04', '0g08', '0g16', '2c08', '2c16', '3p01', '3p02', '3p04', '3p08', '4a08', '4a16', '6a08', '6a16']) {
    for (const interlace of ['n', 'i']) assert.ok(files.includes(`bas${interlace}${kind}.png`), `bas${interlace}${kind}.png`);
  }
  assert.ok(files.length > 150);

  const dir = project();
  const limit = Math.max(2, Math.min(8, Math.floor((os.availableParallelism ? os.availableParallelism() : os.cpus().length) / 2)));
  const results = await pool(files, limit, async (name) => {
    const cwd = path.join(dir, name.replace('.png', ''));
    fs.mkdirSync(cwd);
    fs.writeFileSync(path.join(cwd, 'frame.js'), code);
    fs.copyFileSync(path.join(SUITE, name), path.join(cwd, 'photo.png'));
    return { name, cwd, ...(await run('frame.js', cwd)) };
  });

  for (const { name, cwd, status, stdout, stderr } of results) {
    assert.strictEqual(status, 0, `${name}: ${stdout}${stderr}`);
    assert.strictEqual(stderr, '', name);
    const input = fs.readFileSync(path.join(cwd, 'photo.png'));
    const head = parseChunks(input).find((c) => c.type === 'IHDR').data;
    const [width, height, depth, type] = [head.readUInt32BE(0), head.readUInt32BE(4), head[8], head[9]];
    assert.strictEqual(stdout, `${width} ${height} ${COLOR_NAMES[type]} ${depth}\n`, name);

    // The written file, read by pngjs: the input framed, with the red square.
    const output = fs.readFileSync(path.join(cwd, 'framed.png'));
    const framed = PNG.sync.read(output);
    const source = PNG.sync.read(input);
    assert.deepStrictEqual([framed.width, framed.height], [width + 20, height + 20], name);
    for (let y = 0; y < framed.height; y++) {
      for (let x = 0; x < framed.width; x++) {
        const at = (y * framed.width + x) * 4;
        const got = [...framed.data.subarray(at, at + 4)];
        let want;
        if (x < 20 && y < 20) want = [255, 0, 0, 255];
        else if (x < 10 || y < 10 || x >= width + 10 || y >= height + 10) want = [0, 0, 0, 255];
        else {
          const from = ((y - 10) * width + (x - 10)) * 4;
          want = [...source.data.subarray(from, from + 4)];
          // pngjs clears the colour of a pixel that tRNS makes transparent;
          // libpng keeps it.
          if (want[3] === 0) { got[0] = got[1] = got[2] = 0; want[0] = want[1] = want[2] = 0; }
        }
        if (got.join() !== want.join()) assert.fail(`${name}: pixel (${x}, ${y}) is ${got}, not ${want}`);
      }
    }
  }
  // pngcheck, where it is installed, on every written file at once (-q prints only the faulty ones).
  if (pngcheck) {
    const r = spawnSync(pngcheck, ['-q', ...results.map(({ cwd }) => path.join(cwd, 'framed.png'))], { encoding: 'utf8' });
    assert.strictEqual(r.status, 0, `pngcheck: ${r.stdout}${r.stderr}`);
  }
  fs.rmSync(dir, { recursive: true });
});

// The service example's server in a child process with a pool of one
// thread, so that a job can be held in the pool's queue: GET /hold occupies
// the thread (a read of a FIFO that blocks until GET /release opens it for
// writing), GET /stats reports the example's counters, the pool jobs the
// native module has alive (counted with async_hooks) and memory after a
// collection.
const SERVER = `
  const http = require('http');
  const fs = require('fs');
  const asyncHooks = require('async_hooks');
  const service = require(${JSON.stringify(path.join(ROOT, 'examples', 'service.js'))});
  const jobs = new Set();
  asyncHooks.createHook({
    init(id, type) { if (type === 'pixmill') jobs.add(id); },
    destroy(id) { jobs.delete(id); },
  }).enable();
  const fifo = process.argv[1];
  const server = http.createServer((req, res) => {
    if (req.url === '/stats') {
      global.gc();
      const { external, arrayBuffers } = process.memoryUsage();
      res.end(JSON.stringify({ ...service.stats, nativeJobs: jobs.size, external, arrayBuffers }));
    } else if (req.url === '/hold') {
      fs.open(fifo, 'r', (err, fd) => { if (!err) fs.close(fd, () => {}); });
      res.end('held');
    } else if (req.url === '/release') {
      fs.closeSync(fs.openSync(fifo, 'w'));
      res.end('released');
    } else {
      service.frame(req, res);
    }
  });
  server.listen(0, '127.0.0.1', () => console.log(server.address().port));
`;

function request(port, { method = 'GET', path: url = '/', body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: url }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, type: res.headers['content-type'], body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
    req.setTimeout(10000, () => req.destroy(new Error(`no answer to ${method} ${url} in 10 s`)));
    req.end(body);
  });
}

test('docs/services.md quotes the service example, which aborts on the response closing early, not on the request\'s close', () => {
  const code = codeAfter('docs/services.md', '`examples/service.js` does all of this');
  // The file requires the package as '..'; a project of its own, as printed, as 'pixmill'.
  const file = fs.readFileSync(path.join(ROOT, 'examples', 'service.js'), 'utf8')
    .replace("require('..'); // require('pixmill') in a project of your own", "require('pixmill');");
  assert.ok(file.endsWith(code), 'the printed service code is examples/service.js\'s own');
  assert.match(code, /res\.on\('close', \(\) => \{\n\s+if \(!res\.writableFinished\) controller\.abort\(\);\n\s+\}\);/);
  assert.doesNotMatch(code, /req\.on\('close'/);
});

test('the service example on 127.0.0.1: requests succeed; a client that goes away cancels its jobs and leaks nothing', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pixmill-service-'));
  const fifo = path.join(dir, 'hold');
  assert.strictEqual(spawnSync('mkfifo', [fifo]).status, 0);
  const server = spawn(process.execPath, ['--expose-gc', '-e', SERVER, fifo], {
    env: childEnv({ UV_THREADPOOL_SIZE: '1' }), stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  server.stderr.on('data', (d) => { stderr += d; });
  try {
    const port = await new Promise((resolve, reject) => {
      server.stdout.once('data', (d) => resolve(Number(String(d).trim())));
      server.once('exit', (code) => reject(new Error(`the server exited (${code}): ${stderr}`)));
    });
    const stats = async () => JSON.parse((await request(port, { path: '/stats' })).body);
    const until = async (what, check) => {
      for (let i = 0; i < 1000; i++) {
        const s = await stats();
        if (check(s)) return s;
        await new Promise((resolve) => setTimeout(resolve, 10));
      }
      assert.fail(`the server never reached ${what}: ${JSON.stringify(await stats())}`);
    };

    // Ordinary requests, four at once, of every kind; a damaged file is refused.
    const names = ['basn3p02.png', 'basi0g16.png', 'basn4a08.png', 'tbrn2c08.png'];
    const answers = await Promise.all(names.map((name) => request(port, { method: 'POST', body: fs.readFileSync(path.join(SUITE, name)) })));
    answers.forEach((answer, i) => {
      assert.deepStrictEqual([answer.status, answer.type], [200, 'image/png'], names[i]);
      const framed = PNG.sync.read(answer.body);
      const source = PNG.sync.read(fs.readFileSync(path.join(SUITE, names[i])));
      assert.deepStrictEqual([framed.width, framed.height], [source.width + 20, source.height + 20], names[i]);
      assert.deepStrictEqual([...framed.data.subarray(0, 4)], [0, 0, 0, 255], names[i]);
    });
    const damaged = await request(port, { method: 'POST', body: fs.readFileSync(path.join(SUITE, 'xcsn0g01.png')) });
    assert.deepStrictEqual([damaged.status, String(damaged.body)], [400, 'Error decoding PNG buffer: IDAT: CRC error\n']);
    const base = await until('rest', (s) => s.inWork === 0 && s.nativeJobs === 0);
    assert.strictEqual(base.cancelled, 0);

    // A large image: 4000 x 4000 RGBA, 64 MB of rows.
    const big = pixmill.encode(Buffer.alloc(4000 * 4000 * 4, 200), { width: 4000, height: 4000, level: 1 });
    const upload = (body, { send = body.length } = {}) => {
      const req = http.request({ host: '127.0.0.1', port, method: 'POST', headers: { 'content-length': body.length } });
      req.on('error', () => {});
      req.on('response', () => assert.fail('a client that went away got an answer'));
      req.write(body.subarray(0, send));
      if (send === body.length) req.end();
      return req;
    };

    // 1. Its decode waits in the pool's queue behind a held thread; the
    // client goes away; the job is cancelled while the thread is still held,
    // so it never ran.
    await request(port, { path: '/hold' });
    const queued = upload(big);
    await until('the decode queued', (s) => s.inWork === 1 && s.nativeJobs === 1);
    queued.destroy();
    const afterQueued = await until('the queued job cancelled', (s) => s.inWork === 0 && s.nativeJobs === 0);
    assert.strictEqual(afterQueued.cancelled, 1);
    await request(port, { path: '/release' });

    // 2. The client goes away halfway through its upload.
    const half = upload(big, { send: big.length >> 1 });
    await until('the upload read', (s) => s.inWork === 1);
    half.destroy();
    const afterHalf = await until('the cut upload given up', (s) => s.inWork === 0 && s.cancelled === 2);
    assert.strictEqual(afterHalf.nativeJobs, 0);

    // 3. The client goes away while its decode (or encode) runs: the job
    // completes and its result is dropped.
    const running = upload(big);
    await until('a job in the pool', (s) => s.nativeJobs === 1);
    running.destroy();
    await until('the running job done', (s) => s.inWork === 0 && s.nativeJobs === 0 && s.cancelled === 3);

    // Nothing of the 64 MB images is kept (V8 may free the memory of
    // collected buffers a little after the collection), and the service
    // still answers.
    await until('the memory of the images released', (s) => s.external - base.external < 8 << 20 && s.arrayBuffers - base.arrayBuffers < 8 << 20);
    const again = await request(port, { method: 'POST', body: fs.readFileSync(path.join(SUITE, 'basn6a16.png')) });
    assert.strictEqual(again.status, 200);
    assert.strictEqual(stderr, '');
  } finally {
    server.kill();
    fs.rmSync(dir, { recursive: true });
  }
});

// Every fenced code block of a page: { page, lang, code, line, skip }, where
// skip is the reason given in a `<!-- readme test: skip (reason) -->` line
// just before the block, or null.
function pageBlocks(page, text) {
  const found = [];
  const lines = text.split('\n');
  for (let i = 0; i < lines.length; i++) {
    const open = /^```(\w*)$/.exec(lines[i]);
    if (!open) continue;
    let end = i + 1;
    while (end < lines.length && lines[end] !== '```') end++;
    const marker = /^<!-- readme test: skip \((.+)\) -->$/.exec(lines[i - 1] || '');
    found.push({ page, lang: open[1], code: lines.slice(i + 1, end).join('\n') + '\n', line: i + 1, skip: marker ? marker[1] : null });
    i = end;
  }
  return found;
}

// What a block prints: when every console.log line of it ends in a comment,
// those comments, in order.
function printed(code) {
  const logs = code.split('\n').filter((l) => l.includes('console.log('));
  if (logs.length === 0 || !logs.every((l) => /\); \/\/ .+$/.test(l))) return null;
  return logs.map((l) => /\); \/\/ (.+)$/.exec(l)[1]).join('\n') + '\n';
}

// A 640 x 480 RGB photograph-like PNG, written by an independent encoder.
function photoPng() {
  const png = new PNG({ width: 640, height: 480, colorType: 2 });
  for (let i = 0; i < 640 * 480; i++) {
    const x = i % 640, y = (i - x) / 640;
    png.data[i * 4] = 128 + 100 * Math.sin(x / 30);
    png.data[i * 4 + 1] = 128 + 100 * Math.cos(y / 20);
    png.data[i * 4 + 2] = (x ^ y) & 255;
    png.data[i * 4 + 3] = 255;
  }
  return PNG.sync.write(png, { colorType: 2 });
}

// What the blocks whose output a comment cannot state (a loop) print, found
// by a text of the block, and the files some blocks must write.
const OUTPUTS = [
  ['docs/pipeline.md', "for (const fit of ['cover', 'contain', 'fill', 'inside', 'outside'])", 'cover 100 100\ncontain 100 100\nfill 100 100\ninside 100 75\noutside 133 100\n'],
];
const WRITES = [
  ['README.md', ".toFile('card.png')", ['thumb.png', 'card.png']],
];

function freePort() {
  return new Promise((resolve) => {
    const server = http.createServer().listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// A block that starts a server: run with a port, it must frame a PNG and
// refuse a GIF, naming it.
async function serve(file, cwd, photo) {
  const port = await freePort();
  const child = spawn(process.execPath, [file, String(port)], { cwd, env: childEnv(), stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  try {
    await new Promise((resolve, reject) => {
      child.stdout.on('data', (d) => { if (String(d).includes(`listening on http://127.0.0.1:${port}/`)) resolve(); });
      child.once('exit', (code) => reject(new Error(`${file} exited (${code}): ${stderr}`)));
    });
    const framed = await request(port, { method: 'POST', body: photo });
    assert.deepStrictEqual([framed.status, framed.type], [200, 'image/png'], String(framed.body));
    const png = PNG.sync.read(framed.body);
    assert.deepStrictEqual([png.width, png.height, [...png.data.subarray(0, 4)]], [660, 500, [0, 0, 0, 255]]);
    const gif = await request(port, { method: 'POST', body: Buffer.from('GIF89a, not a PNG') });
    assert.deepStrictEqual([gif.status, String(gif.body)], [400, 'Invalid PNG buffer: this is a GIF image, not a PNG (it begins 47 49 46 38)\n']);
    return withoutSanitizerNotice(stderr);
  } finally {
    child.kill();
  }
}

test('every code block of the README and of docs/ runs as printed, beside a photo.png, and prints what its comments say', async () => {
  const blocks = [...PAGES].flatMap(([page, text]) => pageBlocks(page, text));
  assert.ok(blocks.length >= 20, `${blocks.length} blocks`);
  assert.ok(blocks.filter((b) => b.page === 'docs/pipeline.md' && b.skip === null).length >= 5, 'docs/pipeline.md shows every end and step');
  for (const b of blocks) {
    if (b.skip !== null) assert.ok(b.skip.length > 10, `${b.page} line ${b.line}: a skipped block states why`);
    else assert.strictEqual(b.lang, 'js', `${b.page} line ${b.line}: a block the test cannot run is marked as skipped, with a reason`);
  }
  // photo.png: 640 x 480 RGB, as the examples' output says; animation.png: three frames.
  const photo = photoPng();
  const animation = pixmill.encodeFrames([0, 1, 2].map((k) => ({ data: Buffer.alloc(32 * 32 * 4, 60 * k + 10), delay: 50 })), { width: 32, height: 32 });
  const dir = project();
  try {
    const runnable = blocks.filter((b) => b.skip === null);
    const results = await pool(runnable, 4, async (b) => {
      const cwd = path.join(dir, `${path.basename(b.page, '.md')}-${b.line}`);
      fs.mkdirSync(cwd);
      fs.writeFileSync(path.join(cwd, 'photo.png'), photo);
      fs.writeFileSync(path.join(cwd, 'animation.png'), animation);
      const file = /^import /m.test(b.code) ? 'block.mjs' : 'block.js';
      fs.writeFileSync(path.join(cwd, file), b.code);
      if (/createServer\(/.test(b.code)) return { b, cwd, status: 0, stdout: null, stderr: await serve(file, cwd, photo) };
      return { b, cwd, ...(await run(file, cwd)) };
    });
    for (const { b, cwd, status, stdout, stderr } of results) {
      assert.strictEqual(status, 0, `${b.page} line ${b.line}: ${stdout}${stderr}`);
      assert.strictEqual(stderr, '', `${b.page} line ${b.line}`);
      const expected = printed(b.code);
      if (expected !== null && stdout !== null) assert.strictEqual(stdout, expected, `${b.page} line ${b.line}`);
      // Every PNG a block leaves beside it is one pngjs reads.
      for (const f of fs.readdirSync(cwd).filter((f) => f.endsWith('.png'))) {
        assert.ok(PNG.sync.read(fs.readFileSync(path.join(cwd, f))).width > 0, `${b.page} line ${b.line} wrote ${f}`);
      }
    }
    for (const [page, text, output] of OUTPUTS) {
      const found = results.filter(({ b }) => b.page === page && b.code.includes(text));
      assert.strictEqual(found.length, 1, `one block of ${page} has ${text}`);
      assert.strictEqual(found[0].stdout, output, `${page} line ${found[0].b.line}`);
    }
    for (const [page, text, files] of WRITES) {
      const found = results.filter(({ b }) => b.page === page && b.code.includes(text));
      assert.strictEqual(found.length, 1, `one block of ${page} has ${text}`);
      for (const f of files) assert.ok(fs.existsSync(path.join(found[0].cwd, f)), `${page} line ${found[0].b.line} writes ${f}`);
    }
  } finally {
    fs.rmSync(dir, { recursive: true });
  }
});

test('the docs name every benchmark section and every function that takes a signal, and the README describes today\'s package', async () => {
  const sections = [...fs.readFileSync(path.join(ROOT, 'bench', 'run.js'), 'utf8').matchAll(/wanted\('([\w-]+)'\)/g)].map((m) => m[1]);
  const listed = /--only=fast,threads` runs some sections of the benchmark \(([^)]*)\)/.exec(doc('development.md'));
  assert.ok(listed, 'docs/development.md lists the sections');
  assert.deepStrictEqual([...listed[1].matchAll(/`([\w-]+)`/g)].map((m) => m[1]), sections);

  // Which functions take `signal`: each is called with an aborted one.
  const aborted = AbortSignal.abort();
  const png = pixmill.encode(Buffer.alloc(16), { width: 2, height: 2 });
  const image = { data: Buffer.alloc(16), width: 2, height: 2, format: 'rgba8' };
  const frames = [{ data: Buffer.alloc(16) }];
  const file = path.join(os.tmpdir(), `pixmill-readme-${process.pid}.png`);
  fs.writeFileSync(file, png);
  const calls = {
    decode: (o) => pixmill.decode(png, o), decodeAsync: (o) => pixmill.decodeAsync(png, o), readInfo: (o) => pixmill.readInfo(png, o),
    readPngFile: (o) => pixmill.readPngFile(file, o), decodeFrames: (o) => pixmill.decodeFrames(png, o),
    decodeFramesAsync: (o) => pixmill.decodeFramesAsync(png, o), encode: (o) => pixmill.encode(image.data, { width: 2, height: 2, ...o }),
    encodeAsync: (o) => pixmill.encodeAsync(image.data, { width: 2, height: 2, ...o }),
    writePngFile: (o) => pixmill.writePngFile(file, image.data, { width: 2, height: 2, ...o }),
    encodeFrames: (o) => pixmill.encodeFrames(frames, { width: 2, height: 2, ...o }),
    encodeFramesAsync: (o) => pixmill.encodeFramesAsync(frames, { width: 2, height: 2, ...o }),
    scale: (o) => pixmill.scale(image, { width: 1, ...o }), scaleAsync: (o) => pixmill.scaleAsync(image, { width: 1, ...o }),
    quantize: (o) => pixmill.quantize(image, o), quantizeAsync: (o) => pixmill.quantizeAsync(image, o),
    rotateAsync: (o) => pixmill.rotateAsync(image, 90, o), flipAsync: (o) => pixmill.flipAsync(image, o), flopAsync: (o) => pixmill.flopAsync(image, o),
    compositeAsync: (o) => pixmill.compositeAsync(image, [{ input: image, left: 0, top: 0 }], o),
    optimize: (o) => pixmill.optimize(png, o), optimizeAsync: (o) => pixmill.optimizeAsync(png, o), createDecoder: (o) => pixmill.createDecoder(o).on('error', () => {}).destroy(),
    createEncoder: (o) => pixmill.createEncoder({ width: 2, height: 2, ...o }).on('error', () => {}).destroy(),
  };
  const takers = [];
  for (const [name, call] of Object.entries(calls)) {
    let message = '';
    try { await call({ signal: aborted }); } catch (err) { message = err.message; }
    if (!/signal is not an option/.test(message)) takers.push(name);
  }
  fs.rmSync(file);
  const cancel = /\*\*Cancel what nobody waits for\.\*\* ([^]*?) take\s+`\{ signal \}`/.exec(doc('services.md'));
  assert.ok(cancel, 'docs/services.md says which functions take a signal');
  assert.deepStrictEqual([...cancel[1].matchAll(/`(\w+)`/g)].map((m) => m[1]).sort(), takers.sort());

  // docs/threads.md names every function that works off the script thread.
  const threads = doc('threads.md');
  assert.match(threads, /^# Threads\n/);
  for (const name of Object.keys(pixmill).filter((n) => n.endsWith('Async') || n.startsWith('create'))) {
    assert.ok(threads.includes(`\`${name}\``), `Threads names ${name}`);
  }
  assert.doesNotMatch(threads, /- Everything else runs synchronously on the calling thread\.\n/);

  // The opening paragraph and package.json's description name what the package does.
  const opening = README.slice(README.indexOf('\n') + 1, README.indexOf('\n## '));
  const { description } = JSON.parse(fs.readFileSync(path.join(ROOT, 'package.json'), 'utf8'));
  for (const text of [opening, description]) {
    for (const word of [/stream/, /anima/, /scal/, /quanti[sz]/, /zlib/, /libdeflate/, /ISA-L/, /metadata/, /thread/]) assert.match(text, word);
  }
});

// A heading's anchor as GitHub makes it: lower case, punctuation but hyphens
// dropped, each space a hyphen; a repeated heading gets -1, -2...
function anchors(text) {
  const seen = new Map();
  const found = new Set();
  let fence = false;
  for (const line of text.split('\n')) {
    if (line.startsWith('```')) fence = !fence;
    const heading = !fence && /^#{1,6} (.+)$/.exec(line);
    if (!heading) continue;
    const slug = heading[1].toLowerCase().replace(/[^\p{L}\p{N}_\- ]/gu, '').replace(/ /g, '-');
    const n = seen.get(slug) || 0;
    seen.set(slug, n + 1);
    found.add(n ? `${slug}-${n}` : slug);
  }
  return found;
}

test('the README leads by task to every page of docs/, and every link between the pages reaches a file and a heading', () => {
  const opening = README.slice(0, README.indexOf('\n## '));
  const order = ['## Set-up', '## Quick start', '## Tasks'].map((h) => README.indexOf(`\n${h}\n`));
  assert.ok(order.every((at, i) => at > 0 && (i === 0 || at > order[i - 1])), 'Set-up, Quick start and Tasks follow the opening in that order');
  assert.ok(opening.split('\n').length <= 30, 'the opening fits on a screen');

  const table = README.slice(order[2]);
  for (const task of ['Thumbnail', 'Convert', 'Optimise', 'Palette', 'Animation', 'Streams', 'Metadata', 'Services', 'Errors', 'Threads', 'Performance']) {
    assert.match(table, new RegExp(`^\\| \\*\\*${task}\\*\\*.*\\]\\((docs/[\\w-]+\\.md|#[\\w-]+)`, 'm'), `the task table has ${task}, with a link`);
  }
  for (const page of PAGES.keys()) {
    if (page !== 'README.md') assert.ok(table.includes(`](${page}`), `the task table links ${page}`);
  }

  for (const [page, text] of PAGES) {
    const prose = text.replace(/```[^]*?```/g, '');
    for (const [, target] of prose.matchAll(/\]\(([^)\s]+)\)/g)) {
      if (/^[a-z]+:/.test(target)) continue;
      const [file, anchor] = target.split('#');
      const to = file ? path.posix.join(path.posix.dirname(page), file) : page;
      assert.ok(fs.existsSync(path.join(ROOT, to)), `${page}: the link ${target} reaches a file`);
      if (anchor !== undefined) {
        assert.ok(PAGES.has(to), `${page}: ${target} links a heading of a page`);
        assert.ok(anchors(PAGES.get(to)).has(anchor), `${page}: ${to} has the heading #${anchor}`);
      }
    }
  }
});
