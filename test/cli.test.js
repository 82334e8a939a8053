'use strict';
// The pixmill command line on temporary folders: optimize in place and to
// --out, a damaged file among good ones, the exit codes, every subcommand's
// help, and the atomic write under a kill.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync, fork } = require('child_process');
const pixmill = require('..');

const BIN = path.join(__dirname, '..', 'bin', 'pixmill.js');
const SUITE = path.join(__dirname, 'fixtures', 'pngsuite');

function cli(args, opts = {}) {
  return spawnSync(process.execPath, [BIN, ...args], { encoding: 'utf8', ...opts });
}

function pixels(file) {
  return pixmill.decode(fs.readFileSync(file), { format: 'rgba16' }).data;
}

// A folder with a few PngSuite files (one in a subfolder) and a damaged one.
function folder() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pixmill-cli-'));
  fs.mkdirSync(path.join(dir, 'in', 'sub'), { recursive: true });
  for (const f of ['basn2c08.png', 'basn6a08.png', 'basi0g08.png']) fs.copyFileSync(path.join(SUITE, f), path.join(dir, 'in', f));
  fs.copyFileSync(path.join(SUITE, 'basn3p08.png'), path.join(dir, 'in', 'sub', 'basn3p08.png'));
  const bad = Buffer.from(fs.readFileSync(path.join(SUITE, 'basn2c08.png')).subarray(0, 100));
  fs.writeFileSync(path.join(dir, 'in', 'damaged.png'), bad);
  return dir;
}

test('optimize --out: the good files written smaller with the same pixels, the damaged one reported, inputs untouched', () => {
  const dir = folder();
  const before = new Map(fs.readdirSync(path.join(dir, 'in'), { recursive: true }).filter((f) => f.endsWith('.png'))
    .map((f) => [f, fs.readFileSync(path.join(dir, 'in', f))]));
  const r = cli(['optimize', '--out', path.join(dir, 'out'), path.join(dir, 'in')]);
  assert.strictEqual(r.status, 1, r.stderr);
  assert.match(r.stderr, /damaged\.png: /);
  assert.match(r.stderr, /4 of 5 files done, 1 failed/);
  for (const [f, bytes] of before) {
    assert.ok(fs.readFileSync(path.join(dir, 'in', f)).equals(bytes), `${f} changed`);
    if (f === 'damaged.png') {
      assert.ok(!fs.existsSync(path.join(dir, 'out', f)));
      continue;
    }
    const out = path.join(dir, 'out', f);
    assert.ok(fs.statSync(out).size <= bytes.length, f);
    assert.ok(pixels(out).equals(pixels(path.join(dir, 'in', f))), f);
  }
  assert.deepStrictEqual(fs.readdirSync(path.join(dir, 'out')).filter((f) => f.endsWith('.tmp')), []);
  fs.rmSync(dir, { recursive: true });
});

test('optimize --in-place over a glob: replaced only where smaller; usage errors exit 2', () => {
  const dir = folder();
  const file = path.join(dir, 'in', 'basn6a08.png');
  const original = pixels(file);
  const r = cli(['optimize', '--in-place', '--effort', '2', '--jobs', '2', path.join(dir, 'in', '**', 'basn*.png')]);
  assert.strictEqual(r.status, 0, r.stderr);
  assert.match(r.stderr, /3 of 3 files done/);
  assert.ok(pixels(file).equals(original));
  const again = fs.readFileSync(file);
  assert.strictEqual(cli(['optimize', '--in-place', '--effort', '2', file]).status, 0);
  assert.ok(fs.readFileSync(file).equals(again), 'a second run that finds nothing smaller leaves the file');
  for (const args of [['optimize', file], ['optimize', '--in-place', '--out', dir, file], ['optimize', '--effort', '12', '--in-place', file], ['optimize', '--bogus'], ['nothing']]) {
    assert.strictEqual(cli(args).status, 2, args.join(' '));
  }
  fs.rmSync(dir, { recursive: true });
});

test('pixmill --help and every subcommand help list every option', () => {
  const top = cli(['--help']);
  assert.strictEqual(top.status, 0);
  const specs = {
    optimize: require('../lib/cli/optimize').OPTIONS,
    info: require('../lib/cli/info').OPTIONS,
    convert: require('../lib/cli/transform').convert.OPTIONS,
    scale: require('../lib/cli/transform').scale.OPTIONS,
    quantize: require('../lib/cli/transform').quantize.OPTIONS,
    frames: require('../lib/cli/frames').OPTIONS,
  };
  for (const [name, options] of Object.entries(specs)) {
    assert.match(top.stdout, new RegExp(`\\n  ${name} `));
    const help = cli([name, '--help']);
    assert.strictEqual(help.status, 0, name);
    for (const key of [...Object.keys(options), 'jobs', 'quiet', 'help']) assert.match(help.stdout, new RegExp(`--${key}\\b`), `${name} --${key}`);
  }
});

test('info, convert, scale, quantize and frames on real files', () => {
  const dir = folder();
  const src = path.join(dir, 'in', 'basn6a08.png');
  const info = JSON.parse(cli(['info', '--json', src]).stdout);
  assert.deepStrictEqual([info.width, info.height, info.colorType], [32, 32, 'rgba']);
  assert.strictEqual(cli(['convert', '-c', 'gray-scale', '-d', '4', '-o', path.join(dir, 'c'), src]).status, 0);
  const gray = pixmill.readInfo(fs.readFileSync(path.join(dir, 'c', 'basn6a08.png')));
  assert.deepStrictEqual([gray.colorType, gray.bitDepth], ['gray-scale', 4]);
  assert.strictEqual(cli(['scale', '-W', '16', '-o', path.join(dir, 's'), src]).status, 0);
  assert.strictEqual(pixmill.readInfo(fs.readFileSync(path.join(dir, 's', 'basn6a08.png'))).height, 16);
  assert.strictEqual(cli(['quantize', '-n', '16', '-o', path.join(dir, 'q'), src]).status, 0);
  assert.strictEqual(pixmill.readInfo(fs.readFileSync(path.join(dir, 'q', 'basn6a08.png'))).colorType, 'palette');
  const apng = path.join(__dirname, 'fixtures', 'apng', 'apngasm-sprite.png');
  assert.strictEqual(cli(['frames', 'split', '-o', path.join(dir, 'f'), apng]).status, 0);
  const frames = fs.readdirSync(path.join(dir, 'f')).sort();
  assert.strictEqual(frames.length, pixmill.decodeFrames(fs.readFileSync(apng)).frames.length);
  assert.strictEqual(cli(['frames', 'build', '-o', path.join(dir, 'built.png'), path.join(dir, 'f', '*.png')]).status, 0);
  assert.strictEqual(pixmill.readInfo(fs.readFileSync(path.join(dir, 'built.png'))).animation.frames, frames.length);
  fs.rmSync(dir, { recursive: true });
});

test('a write killed before its rename leaves the original file whole', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pixmill-atomic-'));
  const target = path.join(dir, 'image.png');
  const original = fs.readFileSync(path.join(SUITE, 'basn2c08.png'));
  fs.writeFileSync(target, original);
  // The child's flush never returns: it is killed while the new bytes sit in the temporary file.
  const script = path.join(dir, 'writer.js');
  fs.writeFileSync(script, `
    const fsp = require('fs/promises');
    const open = fsp.open;
    fsp.open = async (...a) => { const h = await open(...a); h.sync = () => { process.send('syncing'); return new Promise(() => {}); }; return h; };
    require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'cli', 'common.js'))}).writeAtomic(${JSON.stringify(target)}, Buffer.alloc(1 << 20, 7));
    setInterval(() => {}, 1000);
  `);
  const child = fork(script, [], { stdio: ['ignore', 'ignore', 'inherit', 'ipc'] });
  await new Promise((resolve) => child.once('message', resolve));
  child.kill('SIGKILL');
  await new Promise((resolve) => child.once('exit', resolve));
  assert.ok(fs.readFileSync(target).equals(original));
  fs.rmSync(dir, { recursive: true });
});
