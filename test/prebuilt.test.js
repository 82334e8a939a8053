'use strict';
// The prebuilt binaries in prebuilds/<platform>/ (made by `npm run prebuild`):
// each is an ELF object of its platform's machine, needs neither libpng nor
// libdeflate at run time, exports one symbol, and loads; the second module
// finds ISA-L's libisal.so.2 beside it, where its licence is too.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');

const PREBUILDS = path.join(__dirname, '..', 'prebuilds');
const MACHINES = { 'linux-x64': 'Advanced Micro Devices X86-64', 'linux-arm64': 'AArch64' };
// What ISA-L's shared object needs: glibc alone (on arm64 its dynamic loader by name too).
const ISAL_NEEDS = { 'linux-x64': ['libc.so.6'], 'linux-arm64': ['libc.so.6', 'ld-linux-aarch64.so.1'] };
const platforms = Object.keys(MACHINES).filter((p) => fs.existsSync(path.join(PREBUILDS, p)));
const DIR = path.join(PREBUILDS, `${process.platform}-${process.arch}`);
const files = fs.existsSync(DIR) ? fs.readdirSync(DIR).filter((f) => f.endsWith('.node')) : [];

test('prebuilt binaries: their machine, no libpng or libdeflate needed, ISA-L beside them, one exported symbol, the seven-member module for each ABI, the second module once', (t) => {
  if (platforms.length === 0) return t.skip('no prebuilt binaries (npm run prebuild makes them)');
  if (spawnSync('readelf', ['--version']).error) return t.skip('readelf is not installed');
  const readelf = (...args) => spawnSync('readelf', args, { encoding: 'utf8' }).stdout;
  const abisOf = {};
  for (const platform of platforms) {
    const dir = path.join(PREBUILDS, platform);
    const abis = (abisOf[platform] = []);
    const binaries = fs.readdirSync(dir).filter((f) => f.endsWith('.node'));
    for (const file of binaries) {
      const [name, tag] = file.split('.');
      if (name === 'pixmill') abis.push(tag);
      else assert.deepStrictEqual([name, tag], ['pixmill_extra', 'napi'], `${platform}/${file}`);
      assert.match(readelf('-h', path.join(dir, file)), new RegExp(`Machine:\\s+${MACHINES[platform]}\n`), `${platform}/${file}`);
      const dynamic = readelf('-d', path.join(dir, file));
      const needed = [...dynamic.matchAll(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/g)].map((m) => m[1]);
      assert.ok(!needed.some((lib) => /png|deflate|zopfli/.test(lib)), `${platform}/${file} needs ${needed.join(', ')}`);
      // ISA-L: the second module's alone, found through the run path $ORIGIN.
      const isal = needed.filter((lib) => /isal/.test(lib));
      assert.deepStrictEqual(isal, name === 'pixmill_extra' ? ['libisal.so.2'] : [], `${platform}/${file}`);
      if (isal.length) assert.match(dynamic, /\((RUNPATH|RPATH)\)\s+Library r(un)?path: \[\$ORIGIN\]/, file);
      // Defined dynamic symbols, read with readelf, which reads any machine's objects.
      const defined = readelf('--dyn-syms', '-W', path.join(dir, file)).split('\n').map((l) => l.trim().split(/\s+/))
        .filter((f) => f.length >= 8 && /^\d+:$/.test(f[0]) && f[6] !== 'UND' && f[4] !== 'LOCAL').map((f) => f[7]);
      const entry = name === 'pixmill' ? `node_register_module_v${tag.slice(3)}` : 'napi_register_module_v1';
      assert.deepStrictEqual(defined, [entry], `${platform}/${file}`);
    }
    assert.deepStrictEqual(binaries.filter((f) => f.startsWith('pixmill_extra.')), ['pixmill_extra.napi.node'], platform);
    // The shared object needs only glibc, and its licence goes with it.
    const isal = readelf('-h', '-d', path.join(dir, 'libisal.so.2'));
    assert.match(isal, new RegExp(`Machine:\\s+${MACHINES[platform]}\n`), platform);
    assert.deepStrictEqual([...isal.matchAll(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/g)].map((m) => m[1]), ISAL_NEEDS[platform], platform);
    assert.match(isal, /\(SONAME\)\s+Library soname: \[libisal\.so\.2\]/, platform);
    assert.match(fs.readFileSync(path.join(dir, 'libisal.LICENSE'), 'utf8'), /BSD-3-clause/i, platform);
    assert.match(fs.readFileSync(path.join(dir, 'zopfli.LICENSE'), 'utf8'), /Apache/i, platform);
  }
  // Every platform has the same ABIs.
  for (const platform of platforms) assert.deepStrictEqual(abisOf[platform].sort(), abisOf[platforms[0]].sort(), platform);
  if (files.length === 0) return;
  // The loader takes the copy beside the binaries, before any on the system
  // (ldd is the host's: under emulation it knows no arm64 object).
  const extra = files.find((f) => f.startsWith('pixmill_extra.'));
  const ldd = spawnSync('ldd', [path.join(DIR, extra)], { encoding: 'utf8' });
  if (!ldd.error && !/not a dynamic executable/.test(ldd.stdout + ldd.stderr)) assert.match(ldd.stdout, new RegExp(`libisal\\.so\\.2 => ${DIR.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}/libisal\\.so\\.2 `));
  assert.ok(abisOf[`${process.platform}-${process.arch}`].includes(`abi${process.versions.modules}`), `a seven-member binary for this runtime's ABI ${process.versions.modules}`);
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
