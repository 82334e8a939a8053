'use strict';
// The public API under Bun and Deno, which load the second module through
// Node-API: test/runtimes/check.cjs runs under each and under this Node.js,
// and every outcome must be Node's (see that file for what it covers). The
// runtimes come from their npm packages, in .cache/runtimes (as .ci/run
// installs them) or where PIXMILL_BUN and PIXMILL_DENO point; a runtime that
// is not there is skipped, unless PIXMILL_RUNTIMES=required.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { childEnv, ROOT } = require('./helpers/native');

const CHECK = path.join(__dirname, 'runtimes', 'check.cjs');
const CACHE = path.join(ROOT, '.cache', 'runtimes');
const RUNTIMES = {
  bun: { bin: process.env.PIXMILL_BUN || path.join(CACHE, 'bun', 'node_modules', '@oven', 'bun-linux-x64', 'bin', 'bun'), args: [CHECK] },
  deno: { bin: process.env.PIXMILL_DENO || path.join(CACHE, 'deno', 'node_modules', '@deno', 'linux-x64-glibc', 'deno'), args: ['run', '-A', CHECK] },
};

function outcome(bin, args) {
  const r = spawnSync(bin, args, { encoding: 'utf8', timeout: 120000, env: childEnv({ NO_COLOR: '1' }), maxBuffer: 1 << 26 });
  assert.strictEqual(r.status, 0, `${bin}: ${r.stderr}`);
  return JSON.parse(r.stdout);
}

// Under the sanitizers (the addon built with them, their runtime preloaded),
// Bun cannot run it: the sanitizer does not know the stack of Bun's main
// thread, and its check at the first longjmp out of libpng fails and aborts.
// Deno runs it.
const sanitized = /asan/.test(process.env.LD_PRELOAD || '');

let node;
const nodeOutcome = () => (node = node || outcome(process.execPath, [CHECK]));

for (const [name, { bin, args }] of Object.entries(RUNTIMES)) {
  test(`under ${name}, the public API gives Node's outcomes`, (t) => {
    if (sanitized && name === 'bun') return t.skip('the sanitizer does not know the stack of Bun\'s main thread');
    if (!fs.existsSync(bin)) {
      if (process.env.PIXMILL_RUNTIMES === 'required') assert.fail(`${name} is not at ${bin}`);
      return t.skip(`${name} is not installed (${bin})`);
    }
    const theirs = outcome(bin, args);
    const ours = JSON.parse(JSON.stringify(nodeOutcome()));
    assert.strictEqual(theirs.runtime, name);
    assert.strictEqual(ours.native, 'function');
    assert.match(theirs.native, new RegExp(`^Error: pixmill\\.native is the seven-member module built on V8's C\\+\\+ API for Node\\.js, which ${name === 'bun' ? 'Bun' : 'Deno'} \\S+ cannot load`));
    // zlib is the runtime's own (each carries one and exports it): its
    // files may differ in their bytes, and must read back.
    const zlib = (outcomes) => Object.fromEntries(Object.entries(outcomes.encoded).filter(([k]) => k.startsWith('zlib ')).map(([k, v]) => [k, v.split(' ').slice(1).join(' ')]));
    assert.deepStrictEqual(zlib(theirs.outcomes), zlib(ours.outcomes));
    for (const v of Object.values(zlib(theirs.outcomes))) assert.strictEqual(v, 'reads back');
    for (const outcomes of [theirs.outcomes, ours.outcomes]) {
      for (const k of Object.keys(outcomes.encoded)) if (k.startsWith('zlib ')) delete outcomes.encoded[k];
    }
    // Table by table, so that a difference names its case.
    for (const key of Object.keys(ours.outcomes)) assert.deepStrictEqual(theirs.outcomes[key], ours.outcomes[key], key);
    assert.ok(Object.keys(ours.outcomes.suite).length >= 4 * 150, 'every PngSuite file on both paths in two formats');
  });
}
