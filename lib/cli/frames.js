'use strict';
// pixmill frames: split an animated PNG into one PNG per frame, or build one
// from PNGs of one size.
const fsp = require('fs/promises');
const path = require('path');
const pixmill = require('../..');
const c = require('./common');

const OPTIONS = {
  out: { type: 'string', short: 'o', arg: 'PATH', help: 'split: the folder for the frames; build: the animated PNG to write' },
  delay: { type: 'string', arg: 'MS', help: 'build: each frame shown this long (default 100)' },
  plays: { type: 'string', arg: 'N', help: 'build: times played, 0 forever (default 0)' },
  level: { type: 'string', short: 'l', arg: 'N', help: 'deflate level 0 to 9 (default 9)' },
};
const SUMMARY = 'split: writes each frame of an animated PNG (the whole canvas, as shown) as NAME-000.png, ...\n' +
  'build: writes the PNGs given, in order, as the frames of one animated PNG.';

async function run(argv) {
  const { values, positionals } = c.parse(argv, OPTIONS);
  if (values.help) return process.stdout.write(c.usage('frames', SUMMARY, OPTIONS, 'split|build <files...>')), 0;
  const [mode, ...inputs] = positionals;
  if (mode !== 'split' && mode !== 'build') throw new c.UsageError("say 'pixmill frames split ...' or 'pixmill frames build ...'");
  if (!values.out) throw new c.UsageError('--out is needed');
  if (inputs.length === 0) throw new c.UsageError('no input files');
  const level = c.integer(values.level, 'level', 0, 9, 9);
  const { files, missing } = c.expandInputs(inputs);
  for (const m of missing) process.stderr.write(`${m}: no such file\n`);
  if (mode === 'build') {
    const delay = c.integer(values.delay, 'delay', 0, 655350, 100);
    const plays = c.integer(values.plays, 'plays', 0, 2147483647, 0);
    const images = [];
    for (const f of files) images.push(await pixmill.decodeAsync(await fsp.readFile(f.file), { format: 'rgba8' }));
    if (images.length === 0) return 1;
    const { width, height } = images[0];
    const odd = images.findIndex((im) => im.width !== width || im.height !== height);
    if (odd >= 0) throw new Error(`${files[odd].file} is ${images[odd].width} x ${images[odd].height}, not ${width} x ${height} as the first frame`);
    const apng = await pixmill.encodeFramesAsync(images.map((im) => ({ data: im.data, delay })), { width, height, plays, level });
    await c.writeAtomic(values.out, apng);
    if (!values.quiet) process.stderr.write(`${images.length} frames -> ${values.out} (${apng.length} bytes)\n`);
    return missing.length > 0 ? 1 : 0;
  }
  const failed = await c.runFiles(files, c.jobsOf(values), async (entry) => {
    const decoded = await pixmill.decodeFramesAsync(await fsp.readFile(entry.file));
    const name = path.basename(entry.file).replace(/\.[^.]*$/, '');
    let i = 0;
    for (const frame of decoded.frames) {
      const png = await pixmill.encodeAsync(frame.data, { width: decoded.width, height: decoded.height, format: 'rgba8', level });
      await c.writeAtomic(path.join(values.out, `${name}-${String(i++).padStart(3, '0')}.png`), png);
    }
    return { line: `${entry.file}: ${decoded.frames.length} frames -> ${values.out}` };
  }, { quiet: values.quiet, saved: false });
  return failed > 0 || missing.length > 0 ? 1 : 0;
}

module.exports = { run, OPTIONS, SUMMARY };
