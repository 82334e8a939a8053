'use strict';
// Runs before the native build: without libpng's, libdeflate's, ISA-L's or zopfli's
// development files the compiler would fail with a long error about a
// missing header, so say what to install.
const { execFileSync } = require('child_process');

// Every check below asks pkg-config, as the build does: without it each one
// would fail and blame the library rather than the missing tool.
try {
  execFileSync('pkg-config', ['--version'], { stdio: 'ignore' });
} catch (err) {
  console.error(
    'pixmill needs pkg-config to find libpng and the other libraries it builds with: install the package pkg-config ' +
      '(Debian, Ubuntu: apt-get install pkg-config; Fedora: pkgconf-pkg-config; macOS: brew install pkg-config).'
  );
  process.exit(1);
}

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

// The fast decoding path inflates with libdeflate.
try {
  execFileSync('pkg-config', ['--exists', 'libdeflate'], { stdio: 'ignore' });
} catch (err) {
  console.error(
    'pixmill needs libdeflate and its development files: install the package libdeflate-dev ' +
      '(Debian, Ubuntu: apt-get install libdeflate-dev; Fedora: libdeflate-devel; macOS: brew install libdeflate).'
  );
  process.exit(1);
}

// The encoder deflates with ISA-L's igzip too.
try {
  execFileSync('pkg-config', ['--exists', 'libisal'], { stdio: 'ignore' });
} catch (err) {
  console.error(
    'pixmill needs ISA-L and its development files: install the package libisal-dev ' +
      '(Debian, Ubuntu: apt-get install libisal-dev; Fedora: isa-l-devel; macOS: brew install isa-l).'
  );
  process.exit(1);
}

// The optimiser's last step deflates with zopfli, which has no pkg-config
// file: ask the compiler for its header.
try {
  execFileSync(process.env.CXX || 'c++', ['-E', '-x', 'c++', '-'], {
    input: '#include <zopfli/zopfli.h>\n', stdio: ['pipe', 'ignore', 'ignore'],
  });
} catch (err) {
  console.error(
    'pixmill needs zopfli and its development files: install the package libzopfli-dev ' +
      '(Debian, Ubuntu: apt-get install libzopfli-dev; Fedora: zopfli-devel; macOS: brew install zopfli).'
  );
  process.exit(1);
}
