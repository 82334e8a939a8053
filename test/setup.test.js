'use strict';
// Setting up a checkout: the one script that installs the system packages
// (run here against stand-ins for apt-get, dpkg-query, sudo and id), the
// install check that names what is missing, and the licence in the tarball.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const { childEnv, ROOT } = require('./helpers/native');

const SCRIPT = path.join(ROOT, 'scripts', 'install-deps.sh');
const BUILD = ['libpng-dev', 'libdeflate-dev', 'libisal-dev', 'libzopfli-dev', 'pkg-config', 'g++', 'make', 'python3'];
const TESTS = ['pngcheck', 'apngasm', 'apngdis', 'pngquant', 'binutils'];
const CI = ['clang', 'libclang-rt-14-dev', 'ffmpeg', 'g++-aarch64-linux-gnu', 'qemu-user-static', 'libpng-dev:arm64',
  'libdeflate-dev:arm64', 'zlib1g-dev:arm64', 'libstdc++6:arm64'];

// A folder to serve as the whole PATH: sh, env and tr, and stand-ins that
// log their calls to $FAKE_LOG. dpkg-query reports every package installed
// but those in $FAKE_MISSING; dpkg prints $FAKE_ARCHS as the foreign
// architectures; id -u prints $FAKE_UID. ISA-L and zopfli for arm64 are already
// unpacked (into a folder of the stand-ins').
function fakeSystem({ apt = true, sudo = false } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pixmill-deps-'));
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin);
  fs.symlinkSync('/bin/sh', path.join(bin, 'sh'));
  fs.symlinkSync(spawnSync('sh', ['-c', 'command -v env'], { encoding: 'utf8' }).stdout.trim(), path.join(bin, 'env'));
  fs.symlinkSync(spawnSync('sh', ['-c', 'command -v tr'], { encoding: 'utf8' }).stdout.trim(), path.join(bin, 'tr'));
  fs.mkdirSync(path.join(dir, 'arm64-isal', 'usr', 'lib'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'arm64-isal', '.unpacked'), '');
  fs.writeFileSync(path.join(dir, 'arm64-isal', 'usr', 'lib', 'libzopfli.a'), '');
  const tool = (name, body) => fs.writeFileSync(path.join(bin, name), `#!/bin/sh\n${body}\n`, { mode: 0o755 });
  tool('id', 'echo "$FAKE_UID"');
  if (apt) {
    tool('dpkg-query', `for pkg in "$@"; do :; done
case " $FAKE_MISSING " in *" $pkg "*) echo "dpkg-query: no packages found matching $pkg" >&2; exit 1 ;; esac
printf 'install ok installed'`);
    tool('apt-get', 'echo "apt-get $* (DEBIAN_FRONTEND=$DEBIAN_FRONTEND)" >> "$FAKE_LOG"');
    tool('dpkg', 'if [ "$1" = --print-foreign-architectures ]; then for a in $FAKE_ARCHS; do echo "$a"; done; else echo "dpkg $*" >> "$FAKE_LOG"; fi');
  }
  if (sudo) tool('sudo', 'echo "sudo $1" >> "$FAKE_LOG"; exec "$@"');
  return { dir, bin, log: path.join(dir, 'log') };
}

function runScript(args, { uid = 0, missing = [], archs = [], apt, sudo } = {}) {
  const system = fakeSystem({ apt, sudo });
  const r = spawnSync('/bin/sh', [SCRIPT, ...args], {
    encoding: 'utf8',
    env: childEnv({
      PATH: system.bin, FAKE_UID: String(uid), FAKE_MISSING: missing.join(' '), FAKE_ARCHS: archs.join(' '), FAKE_LOG: system.log,
      PIXMILL_ARM64_ISAL: path.join(system.dir, 'arm64-isal'),
    }),
  });
  const calls = fs.existsSync(system.log) ? fs.readFileSync(system.log, 'utf8').trim().split('\n') : [];
  fs.rmSync(system.dir, { recursive: true });
  return { status: r.status, stdout: r.stdout, stderr: r.stderr, calls };
}

test('install-deps.sh installs what is missing of its list: apt-get update once, then one install, through sudo when not root', () => {
  const update = 'apt-get update -qq (DEBIAN_FRONTEND=noninteractive)';
  const install = (pkgs) => `apt-get install -y -qq --no-install-recommends ${pkgs.join(' ')} (DEBIAN_FRONTEND=noninteractive)`;
  const cases = [
    // name, arguments, the system, the calls expected
    ['a fresh machine, as root', ['--test'], { missing: ['libdeflate-dev', 'libisal-dev', 'pngcheck'] },
      [update, install(['libdeflate-dev', 'libisal-dev', 'pngcheck'])]],
    ['not root, with sudo', [], { uid: 1000, sudo: true, missing: ['pkg-config', 'g++'] },
      ['sudo env', update, 'sudo env', install(['pkg-config', 'g++'])]],
    ['root with sudo installed: no sudo', [], { sudo: true, missing: ['make'] }, [update, install(['make'])]],
    ['nothing missing', ['--ci'], {}, []],
    ['only packages of another tier missing', ['--test'], { missing: ['ffmpeg', 'clang'] }, []],
    ['CI takes every tier', ['--ci'], { missing: ['libpng-dev', 'apngdis', 'libclang-rt-14-dev'] },
      [update, install(['libpng-dev', 'apngdis', 'libclang-rt-14-dev'])]],
    // The arm64 packages: the architecture added first where dpkg lacks it.
    ['CI on a machine without arm64', ['--ci'], { missing: ['qemu-user-static', 'libpng-dev:arm64', 'libstdc++6:arm64'] },
      ['dpkg --add-architecture arm64', update, install(['qemu-user-static', 'libpng-dev:arm64', 'libstdc++6:arm64'])]],
    ['CI with arm64 there', ['--ci'], { archs: ['i386', 'arm64'], missing: ['zlib1g-dev:arm64'] },
      [update, install(['zlib1g-dev:arm64'])]],
  ];
  for (const [name, args, system, calls] of cases) {
    const r = runScript(args, system);
    assert.strictEqual(r.status, 0, `${name}: ${r.stdout}${r.stderr}`);
    assert.deepStrictEqual(r.calls, calls, name);
    if (calls.length === 0) assert.match(r.stdout, /packages are installed/, name);
  }

  // Not root and no sudo: it says what to run, and runs nothing.
  const r = runScript(['--test'], { uid: 1000, missing: ['libisal-dev', 'pngcheck'] });
  assert.strictEqual(r.status, 1);
  assert.deepStrictEqual(r.calls, []);
  assert.match(r.stderr, /run this as root or install sudo/);
  assert.match(r.stderr, /apt-get update && apt-get install --no-install-recommends libisal-dev pngcheck\n/);
});

test('install-deps.sh: one list for each tier, the Fedora and macOS equivalents elsewhere, and the callers that use it', () => {
  const list = (...args) => runScript(['--list', ...args]).stdout.trim().split('\n');
  assert.deepStrictEqual(list(), BUILD);
  assert.deepStrictEqual(list('--test'), [...BUILD, ...TESTS]);
  assert.deepStrictEqual(list('--ci'), [...BUILD, ...TESTS, ...CI]);
  assert.deepStrictEqual(list('--ci', '--test'), list('--ci'));
  const bad = runScript(['--fast']);
  assert.deepStrictEqual([bad.status, bad.calls], [2, []]);
  assert.match(bad.stderr, /unknown argument --fast/);

  const elsewhere = runScript(['--test'], { apt: false });
  assert.strictEqual(elsewhere.status, 0);
  assert.match(elsewhere.stdout, /Debian and Ubuntu only/);
  assert.match(elsewhere.stdout, /Fedora: {2}sudo dnf install libpng-devel libdeflate-devel isa-l-devel zopfli-devel pkgconf-pkg-config gcc-c\+\+ make python3 pngcheck/);
  assert.match(elsewhere.stdout, /macOS: {3}xcode-select --install; brew install libpng libdeflate isa-l zopfli pkg-config python pngcheck/);

  // The README's set-up and CI call it; neither keeps a list of its own.
  const readme = fs.readFileSync(path.join(ROOT, 'README.md'), 'utf8');
  const setup = /## Set-up\n[^]*?```sh\n([^]*?)```/.exec(readme)[1].split('\n');
  assert.match(setup[0], /^sh scripts\/install-deps\.sh --test && npm install && npm run example +#/);
  assert.match(setup[1], /^npm test +#/);
  const ci = fs.readFileSync(path.join(ROOT, '.ci', 'run'), 'utf8');
  assert.match(ci, /^sh scripts\/install-deps\.sh --ci$/m);
  assert.doesNotMatch(ci, /apt-get/);
});

test('the install check names pkg-config when it is missing', () => {
  const bin = fs.mkdtempSync(path.join(os.tmpdir(), 'pixmill-nopc-'));
  fs.symlinkSync(process.execPath, path.join(bin, 'node'));
  const r = spawnSync(process.execPath, [path.join(ROOT, 'scripts', 'check-libpng.js')], { encoding: 'utf8', env: childEnv({ PATH: bin }) });
  fs.rmSync(bin, { recursive: true });
  assert.strictEqual(r.status, 1);
  assert.match(r.stderr, /^pixmill needs pkg-config to find libpng and the other libraries it builds with: install the package pkg-config .*\.\n$/);
});

test('the MIT licence that package.json names is in the repository and in the packed tarball', (t) => {
  const pkg = JSON.parse(fs.readFileSync(path.join(ROOT, 'package.json'), 'utf8'));
  assert.strictEqual(pkg.license, 'MIT');
  const licence = fs.readFileSync(path.join(ROOT, 'LICENSE'), 'utf8');
  assert.match(licence, /^MIT License\n\nCopyright \(c\) \d{4} /);
  assert.match(licence, /THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND/);
  assert.ok(pkg.files.includes('LICENSE'));
  const npm = process.env.npm_execpath;
  const r = npm
    ? spawnSync(process.execPath, [npm, 'pack', '--dry-run', '--json', '--ignore-scripts'], { cwd: ROOT, encoding: 'utf8', env: childEnv() })
    : spawnSync('npm', ['pack', '--dry-run', '--json', '--ignore-scripts'], { cwd: ROOT, encoding: 'utf8', env: childEnv() });
  if (r.error) return t.skip('npm is not on the PATH');
  assert.strictEqual(r.status, 0, r.stderr);
  const files = JSON.parse(r.stdout)[0].files.map((f) => f.path);
  assert.ok(files.includes('LICENSE'), files.join(' '));
});
