'use strict';
// pixmill optimize: every file made as small as the effort finds, pixels unchanged.
const fsp = require('fs/promises');
const pixmill = require('../..');
const c = require('./common');

const OPTIONS = {
  effort: { type: 'string', short: 'e', arg: 'N', help: 'effort 0 (fastest) to 9 (smallest; zopfli); default 4' },
  strip: { type: 'string', arg: 'MODE', help: "metadata: none (keep all, default), safe (keep what changes the display), all" },
  interlace: { type: 'string', arg: 'MODE', help: 'none (write non-interlaced, default) or keep' },
  threads: { type: 'string', short: 't', arg: 'N', help: 'trials of one file at once (default 1)' },
  'in-place': { type: 'boolean', short: 'i', help: 'replace each file (only where the result is smaller)' },
  out: { type: 'string', short: 'o', arg: 'DIR', help: 'write the results below DIR, keeping relative paths' },
};
const SUMMARY = 'Makes PNG files smaller without changing a pixel. A file is never made larger; an animated PNG is\n' +
  'left as it is. Writes are atomic (a temporary file beside the target, flushed, then renamed).';

async function run(argv) {
  const { values, positionals } = c.parse(argv, OPTIONS);
  if (values.help) return process.stdout.write(c.usage('optimize', SUMMARY, OPTIONS)), 0;
  c.checkOutput(values);
  const options = {
    effort: c.integer(values.effort, 'effort', 0, 9, 4),
    strip: c.choice(values.strip, 'strip', ['none', 'safe', 'all'], 'none'),
    interlace: c.choice(values.interlace, 'interlace', ['none', 'keep'], 'none'),
    threads: c.integer(values.threads, 'threads', 1, 1024, 1),
  };
  const jobs = c.jobsOf(values);
  if (positionals.length === 0) throw new c.UsageError('no input files');
  const { files, missing } = c.expandInputs(positionals);
  for (const m of missing) process.stderr.write(`${m}: no such file\n`);
  const failed = await c.runFiles(files, jobs, async (entry) => {
    const input = await fsp.readFile(entry.file);
    const target = c.targetOf(entry, values);
    let output;
    let note = '';
    try {
      output = await pixmill.optimizeAsync(input, options);
    } catch (err) {
      if (err.code !== 'ERR_PIXMILL_ANIMATED') throw err;
      output = input;
      note = ' (animated: unchanged)';
    }
    if (output.length > input.length) output = input;
    if (!values['in-place'] || output.length < input.length) await c.writeAtomic(target, output);
    const pct = input.length ? ((100 * (input.length - output.length)) / input.length).toFixed(1) : '0.0';
    return {
      inBytes: input.length, outBytes: output.length,
      line: `${entry.file}: ${input.length} -> ${output.length} bytes (-${pct}%)${note}`,
    };
  }, { quiet: values.quiet });
  return failed > 0 || missing.length > 0 ? 1 : 0;
}

module.exports = { run, OPTIONS, SUMMARY };
