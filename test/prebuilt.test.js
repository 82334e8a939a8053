'use strict';
// The prebuilt binaries in prebuilds/ (made by `npm run prebuild`): each needs
// neither libpng nor libdeflate at run time, exports one symbol, and loads;
// the second module finds ISA-L's libisal.so.2 beside it, where its licence
// is too.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');

const DIR = path.join(__dirname, '..', 'prebuilds', 'linux-x64');
const files = fs.existsSync(DIR) ? fs.readdirSync(DIR).filter((f) => f.endsWith('.node')) : [];

test('prebuilt binaries: no libpng or libdeflate needed, ISA-L beside them, one exported symbol, the seven-member module for each ABI, the second module once', (t) => {
  if (files.length === 0) return t.skip('no prebuilt binaries (npm run prebuild makes them)');
  if (spawnSync('readelf', ['--version']).error) return t.skip('readelf is not installed');
  const abis = [];
  for (const file of files) {
    const [name, tag] = file.split('.');
    if (name === 'pixmill') abis.push(tag);
    else assert.deepStrictEqual([name, tag], ['pixmill_extra', 'napi'], file);
    const dynamic = spawnSync('readelf', ['-d', path.join(DIR, file)], { encoding: 'utf8' }).stdout;
    const needed = [...dynamic.matchAll(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/g)].map((m) => m[1]);
    assert.ok(!needed.some((lib) => /png|deflate/.test(lib)), `${file} needs ${needed.join(', ')}`);
    // ISA-L: the second module's alone, found through the run path $ORIGIN.
    const isal = needed.filter((lib) => /isal/.test(lib));
    assert.deepStrictEqual(isal, name === 'pixmill_extra' ? ['libisal.so.2'] : [], file);
    if (isal.length) assert.match(dynamic, /\((RUNPATH|RPATH)\)\s+Library r(un)?path: \[\$ORIGIN\]/, file);
    const nm = spawnSync('nm', ['-D', '--defined-only', path.join(DIR, file)], { encoding: 'utf8' }).stdout.trim().split('\n');
    const entry = name === 'pixmill' ? `node_register_module_v${tag.slice(3)}` : 'napi_register_module_v1';
    assert.deepStrictEqual(nm.map((l) => l.trim().split(/\s+/).pop()), [entry], file);
  }
  assert.deepStrictEqual(files.filter((f) => f.startsWith('pixmill_extra.')), ['pixmill_extra.napi.node']);
  assert.ok(abis.includes(`abi${process.versions.modules}`), `a seven-member binary for this runtime's ABI ${process.versions.modules}`);
  // The shared object needs only libc, and its licence goes with it.
  const isal = path.join(DIR, 'libisal.so.2');
  const isalNeeded = spawnSync('readelf', ['-d', isal], { encoding: 'utf8' }).stdout;
  assert.deepStrictEqual([...isalNeeded.matchAll(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/g)].map((m) => m[1]), ['libc.so.6']);
  assert.match(isalNeeded, /\(SONAME\)\s+Library soname: \[libisal\.so\.2\]/);
  assert.match(fs.readFileSync(path.join(DIR, 'libisal.LICENSE'), 'utf8'), /BSD-3-clause/i);
  // The loader takes the copy beside the binaries, before any on the system.
  const extra = files.find((f) => f.startsWith('pixmill_extra.'));
  const ldd = spawnSync('ldd', [path.join(DIR, extra)], { encoding: 'utf8' });
  if (!ldd.error) assert.match(ldd.stdout, new RegExp(`libisal\\.so\\.2 => ${DIR.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}/libisal\\.so\\.2 `));
});

test('the package loads the prebuilt binaries when asked to', (t) => {
  if (files.length === 0) return t.skip('no prebuilt binaries');
  const r = spawnSync(process.execPath, ['-e', `
    const p = require(${JSON.stringify(path.join(__dirname, '..'))});
    const img = p.decode(p.encode(Buffer.alloc(12, 7), { width: 2, height: 2, alpha: false }), { format: 'rgba8' });
    // ISA-L's igzip deflates this one.
    const isal = p.decode(p.encode(Buffer.alloc(12, 9), { width: 2, height: 2, alpha: false, deflater: 'isal' }), { format: 'rgba8' });
    const files = [p.binaries.main, p.binaries.extra].map((f) => require('path').basename(f));
    console.log(JSON.stringify({ prebuilt: p.binaries.prebuilt, files, members: Object.keys(p.native).length, pixel: [...img.data.subarray(0, 4)], isal: [...isal.data.subarray(0, 4)] }));
  `], { encoding: 'utf8', env: { ...process.env, PIXMILL_PREBUILT: '1' } });
  assert.strictEqual(r.status, 0, r.stderr);
  // One file of the second module for every runtime.
  assert.deepStrictEqual(JSON.parse(r.stdout), {
    prebuilt: true, files: [`pixmill.abi${process.versions.modules}.node`, 'pixmill_extra.napi.node'], members: 7, pixel: [7, 7, 7, 255], isal: [9, 9, 9, 255],
  });
});
