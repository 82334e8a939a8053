'use strict';
// The README's code as a user copies it: the Quick start saved as one file
// and run as it stands on every valid PngSuite file.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn, spawnSync } = require('child_process');
const { PNG } = require('pngjs');
const { childEnv, ROOT } = require('./helpers/native');
const { parseChunks } = require('./helpers/png');

const README = fs.readFileSync(path.join(ROOT, 'README.md'), 'utf8');
const SUITE = path.join(__dirname, 'fixtures', 'pngsuite');
const COLOR_NAMES = { 0: 'gray-scale', 2: 'rgb', 3: 'palette', 4: 'gray-scale-alpha', 6: 'rgba' };
const pngcheck = spawnSync('pngcheck', ['-h']).error ? null : 'pngcheck';

// The first ```js block after a README heading.
function codeAfter(heading) {
  const at = README.indexOf(`\n${heading}\n`);
  assert.ok(at >= 0, `the README has the heading ${heading}`);
  const block = /```js\n([^]*?)```/.exec(README.slice(at));
  assert.ok(block, `a js block follows ${heading}`);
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
    child.on('close', (status) => resolve({ status, stdout, stderr }));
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
  const code = codeAfter('## Quick start');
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
