'use strict';
// `npm run bench [-- --quick]` and `npm run bench:service`: installs the benchmark package (its own
// dependencies, never the root package's) on first use, then runs it.
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');

const bench = path.join(__dirname, '..', 'bench');
const npm = process.env.npm_execpath;
if (!fs.existsSync(path.join(bench, 'node_modules', 'sharp'))) {
  const args = ['install', '--no-audit', '--no-fund'];
  const r = npm
    ? spawnSync(process.execPath, [npm, ...args], { cwd: bench, stdio: 'inherit' })
    : spawnSync('npm', args, { cwd: bench, stdio: 'inherit' });
  if (r.status !== 0) process.exit(r.status || 1);
}
// --service runs the service benchmark instead of the library one.
const args = process.argv.slice(2);
const script = args.includes('--service') ? 'service.js' : 'run.js';
const r = spawnSync(process.execPath, ['--expose-gc', path.join(bench, script), ...args.filter((a) => a !== '--service')], { stdio: 'inherit' });
process.exit(r.status === null ? 1 : r.status);
