'use strict';
// pixmill info: each file's header and metadata, as text or JSON.
const fsp = require('fs/promises');
const pixmill = require('../..');
const c = require('./common');

const OPTIONS = {
  json: { type: 'boolean', help: 'one JSON object per file, one a line' },
  chunks: { type: 'boolean', help: 'list the chunks pixmill does not interpret too' },
};
const SUMMARY = "Prints each PNG's header (size, colour type, depth, interlace, animation) and its metadata.";

function plain(value) {
  if (Buffer.isBuffer(value)) return { bytes: value.length };
  if (Array.isArray(value)) return value.map(plain);
  if (value && typeof value === 'object') {
    const out = {};
    for (const [k, v] of Object.entries(value)) if (v !== undefined) out[k] = plain(v);
    return out;
  }
  return value;
}

function text(file, size, info) {
  const lines = [`${file}: ${info.width} x ${info.height}, ${info.colorType}, ${info.bitDepth} bits, ${info.interlaceType === 'adam7' ? 'Adam7' : 'not interlaced'}, ${size} bytes`];
  if (info.animation) lines.push(`  animation: ${info.animation.frames} frames, ${info.animation.plays === 0 ? 'forever' : `${info.animation.plays} plays`}`);
  const skip = new Set(['width', 'height', 'colorType', 'bitDepth', 'interlaceType', 'animation', 'warnings', 'source', 'channels', 'rowBytes']);
  for (const [k, v] of Object.entries(plain(info))) {
    if (skip.has(k) || v === undefined || v === null || (Array.isArray(v) && v.length === 0)) continue;
    lines.push(`  ${k}: ${typeof v === 'object' ? JSON.stringify(v) : v}`);
  }
  for (const w of info.warnings || []) lines.push(`  warning: ${w}`);
  return lines.join('\n');
}

async function run(argv) {
  const { values, positionals } = c.parse(argv, OPTIONS);
  if (values.help) return process.stdout.write(c.usage('info', SUMMARY, OPTIONS)), 0;
  if (positionals.length === 0) throw new c.UsageError('no input files');
  const { files, missing } = c.expandInputs(positionals);
  for (const m of missing) process.stderr.write(`${m}: no such file\n`);
  const failed = await c.runFiles(files, c.jobsOf(values), async (entry) => {
    const bytes = await fsp.readFile(entry.file);
    const info = pixmill.readInfo(bytes, values.chunks ? { chunks: true } : undefined);
    const line = values.json ? JSON.stringify({ file: entry.file, size: bytes.length, ...plain(info) }) : text(entry.file, bytes.length, info);
    return { line };
  }, { quiet: values.quiet, saved: false });
  return failed > 0 || missing.length > 0 ? 1 : 0;
}

module.exports = { run, OPTIONS, SUMMARY };
