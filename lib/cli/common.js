'use strict';
// What every subcommand of the command line shares: the inputs (files,
// folders, globs), atomic writes, files in parallel, the progress bar and
// the summary line. Arguments are read with Node's own util.parseArgs.
const fs = require('fs');
const fsp = require('fs/promises');
const os = require('os');
const path = require('path');
const { parseArgs } = require('util');

class UsageError extends Error {}

const COMMON = {
  jobs: { type: 'string', short: 'j', help: 'files at once (default: the number of cores)' },
  quiet: { type: 'boolean', short: 'q', help: 'no progress bar, no line per file' },
  help: { type: 'boolean', short: 'h', help: 'this help' },
};

function usage(name, summary, options, positionals = '<files, folders or globs...>') {
  const lines = [`Usage: pixmill ${name} [options] ${positionals}`, '', summary, '', 'Options:'];
  for (const [key, o] of Object.entries({ ...options, ...COMMON })) {
    const flag = `${o.short ? `-${o.short}, ` : '    '}--${key}${o.type === 'string' ? ` ${o.arg || 'VALUE'}` : ''}`;
    lines.push(`  ${flag.padEnd(28)} ${o.help}`);
  }
  return lines.join('\n') + '\n';
}

function parse(argv, options) {
  const all = { ...options, ...COMMON };
  const config = {};
  for (const [k, o] of Object.entries(all)) {
    config[k] = { type: o.type };
    if (o.short) config[k].short = o.short;
  }
  try {
    return parseArgs({ args: argv, options: config, allowPositionals: true, strict: true });
  } catch (err) {
    throw new UsageError(err.message);
  }
}

function integer(value, name, min, max, fallback) {
  if (value === undefined) return fallback;
  const n = Number(value);
  if (!Number.isInteger(n) || n < min || n > max) throw new UsageError(`--${name} must be a whole number from ${min} to ${max}, not ${value}`);
  return n;
}

function choice(value, name, choices, fallback) {
  if (value === undefined) return fallback;
  if (!choices.includes(value)) throw new UsageError(`--${name} must be one of ${choices.join(', ')}, not ${value}`);
  return value;
}

function jobsOf(values) {
  const cores = os.availableParallelism ? os.availableParallelism() : os.cpus().length;
  return integer(values.jobs, 'jobs', 1, 1024, cores);
}

// A glob pattern as a regular expression over '/'-separated paths: `**`
// any folders, `*` and `?` within one name, `[...]` a class.
function globRegExp(pattern) {
  let re = '';
  for (let i = 0; i < pattern.length; i++) {
    const c = pattern[i];
    if (c === '*' && pattern[i + 1] === '*') {
      re += pattern[i + 2] === '/' ? '(?:.*/)?' : '.*';
      i += pattern[i + 2] === '/' ? 2 : 1;
    } else if (c === '*') re += '[^/]*';
    else if (c === '?') re += '[^/]';
    else if (c === '[') {
      const end = pattern.indexOf(']', i);
      if (end < 0) re += '\\[';
      else { re += `[${pattern.slice(i + 1, end).replace(/^!/, '^').replace(/\\/g, '\\\\')}]`; i = end; }
    } else re += c.replace(/[.+^${}()|\\]/g, '\\$&');
  }
  return new RegExp(`^${re}$`);
}

function walk(dir, out) {
  let entries;
  try {
    entries = fs.readdirSync(dir, { withFileTypes: true });
  } catch {
    return;
  }
  for (const e of entries.sort((a, b) => (a.name < b.name ? -1 : 1))) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) walk(p, out);
    else if (e.isFile()) out.push(p);
  }
}

// The files the arguments name: a file as given, a folder's .png files
// (recursively), a glob's matches. Each entry is { file, base } where base
// is the folder the file's relative path (for --out) is taken from.
// Arguments that match nothing are returned in `missing`.
function expandInputs(args, { pngOnly = true } = {}) {
  const files = [];
  const missing = [];
  const seen = new Set();
  const add = (file, base) => {
    const key = path.resolve(file);
    if (seen.has(key)) return;
    seen.add(key);
    files.push({ file, base });
  };
  for (const arg of args) {
    if (/[*?[]/.test(arg)) {
      const parts = arg.split(/[\\/]/);
      const first = parts.findIndex((p) => /[*?[]/.test(p));
      const root = parts.slice(0, first).join('/') || '.';
      const re = globRegExp(parts.slice(first).join('/'));
      const found = [];
      walk(root, found);
      const hits = found.filter((f) => re.test(path.relative(root, f).split(path.sep).join('/')));
      if (hits.length === 0) missing.push(arg);
      for (const f of hits) add(f, root);
      continue;
    }
    let st;
    try {
      st = fs.statSync(arg);
    } catch {
      missing.push(arg);
      continue;
    }
    if (st.isDirectory()) {
      const found = [];
      walk(arg, found);
      for (const f of found) if (!pngOnly || /\.a?png$/i.test(f)) add(f, arg);
    } else {
      add(arg, path.dirname(arg));
    }
  }
  return { files, missing };
}

// Writes `data` to `target` so that a reader sees the old file or the new one
// whole, never a part: a temporary file in the target's folder, written and
// flushed to the disk, then renamed over the target.
async function writeAtomic(target, data) {
  const dir = path.dirname(target);
  await fsp.mkdir(dir, { recursive: true });
  const temp = path.join(dir, `.${path.basename(target)}.${process.pid}.${Math.random().toString(36).slice(2, 10)}.tmp`);
  const handle = await fsp.open(temp, 'wx', 0o644);
  try {
    await handle.writeFile(data);
    await handle.sync();
  } catch (err) {
    await handle.close().catch(() => {});
    await fsp.rm(temp, { force: true });
    throw err;
  }
  await handle.close();
  try {
    const st = await fsp.stat(target).catch(() => null);
    if (st) await fsp.chmod(temp, st.mode & 0o7777).catch(() => {});
    await fsp.rename(temp, target);
  } catch (err) {
    await fsp.rm(temp, { force: true });
    throw err;
  }
}

// Where the output of `entry` goes: the input itself with --in-place, else
// the same relative path below --out (with `ext` replacing the extension).
function targetOf(entry, values, ext) {
  let rel = path.relative(entry.base, entry.file);
  if (rel.startsWith('..') || path.isAbsolute(rel)) rel = path.basename(entry.file);
  if (ext) rel = rel.replace(/\.[^./\\]*$/, '') + ext;
  return values['in-place'] ? (ext ? path.join(path.dirname(entry.file), path.basename(rel)) : entry.file) : path.join(values.out, rel);
}

function checkOutput(values) {
  if (values['in-place'] && values.out) throw new UsageError('--in-place and --out exclude each other');
  if (!values['in-place'] && !values.out) throw new UsageError('say where the files go: --out DIR, or --in-place to replace them');
}

function formatBytes(n) {
  const a = Math.abs(n);
  if (a >= 1 << 20) return `${(n / (1 << 20)).toFixed(2)} MiB`;
  if (a >= 1 << 10) return `${(n / (1 << 10)).toFixed(1)} KiB`;
  return `${n} B`;
}

function formatTime(ms) {
  if (!Number.isFinite(ms)) return '--';
  const s = Math.round(ms / 1000);
  return s >= 60 ? `${Math.floor(s / 60)}m${String(s % 60).padStart(2, '0')}s` : `${s}s`;
}

// Runs `work(entry)` over the entries, `jobs` at once. Each work returns
// { line, inBytes, outBytes } or throws; a failure is reported and the
// others go on. A progress bar on standard error when it is a terminal
// (files done, bytes saved, time left), a line per file otherwise (unless
// quiet), and the summary line at the end. Resolves to the failure count.
async function runFiles(entries, jobs, work, { quiet = false, stream = process.stderr, out = process.stdout, saved = true } = {}) {
  const start = Date.now();
  const bar = stream.isTTY && !quiet;
  let done = 0, failed = 0, inBytes = 0, outBytes = 0, next = 0;
  const draw = () => {
    if (!bar) return;
    const width = 24;
    const filled = Math.round((done / Math.max(1, entries.length)) * width);
    const elapsed = Date.now() - start;
    const left = done === 0 ? NaN : (elapsed / done) * (entries.length - done);
    const savedText = saved ? `, ${formatBytes(inBytes - outBytes)} saved` : '';
    stream.write(`\r[${'#'.repeat(filled)}${'-'.repeat(width - filled)}] ${done}/${entries.length} files${savedText}, ${formatTime(left)} left `);
  };
  const say = (text, toErr) => {
    if (bar) stream.write('\r\x1b[K');
    (toErr ? stream : out).write(text + '\n');
    draw();
  };
  const worker = async () => {
    while (next < entries.length) {
      const entry = entries[next++];
      try {
        const r = await work(entry);
        inBytes += r.inBytes || 0;
        outBytes += r.outBytes || 0;
        if (!quiet && r.line) say(r.line, false);
      } catch (err) {
        failed++;
        say(`${entry.file}: ${err && err.message ? err.message : String(err)}`, true);
      }
      done++;
      draw();
    }
  };
  draw();
  await Promise.all(Array.from({ length: Math.min(jobs, entries.length) }, worker));
  if (bar) stream.write('\r\x1b[K');
  const secs = ((Date.now() - start) / 1000).toFixed(1);
  const savedText = saved && inBytes > 0
    ? `, ${formatBytes(inBytes)} -> ${formatBytes(outBytes)} (${formatBytes(inBytes - outBytes)} saved, ${(100 * (inBytes - outBytes) / inBytes).toFixed(1)}%)`
    : '';
  if (!quiet || failed > 0) stream.write(`${entries.length - failed} of ${entries.length} files done${failed ? `, ${failed} failed` : ''}${savedText} in ${secs}s\n`);
  return failed;
}

module.exports = {
  UsageError, COMMON, usage, parse, integer, choice, jobsOf, expandInputs, writeAtomic, targetOf, checkOutput,
  runFiles, formatBytes, globRegExp,
};
