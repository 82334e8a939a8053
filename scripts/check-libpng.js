'use strict';
// Runs before the native build: without libpng's development files the
// compiler would fail with a long error about png.h, so say what to install.
const { execFileSync } = require('child_process');

try {
  const version = execFileSync('pkg-config', ['--modversion', 'libpng16'], {
    stdio: ['ignore', 'pipe', 'ignore'],
  }).toString().trim();
  if (!/^1\.6\./.test(version)) throw new Error(version);
} catch (err) {
  console.error(
    'pixmill needs libpng 1.6 and its development files: install the package libpng-dev ' +
      '(Debian, Ubuntu: apt-get install libpng-dev pkg-config; Fedora: libpng-devel; macOS: brew install libpng pkg-config).'
  );
  process.exit(1);
}
