'use strict';
// Prints the path of a library's static archive for the prebuilt binaries'
// link: `node scripts/static-lib.js libdeflate` -> /usr/lib/.../libdeflate.a.
// pkg-config's libdir first, then the compiler's own search path.
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');

const name = process.argv[2];
const pcName = name === 'libpng16' ? 'libpng16' : name;
const candidates = [];
try {
  candidates.push(path.join(execFileSync('pkg-config', ['--variable=libdir', pcName], { encoding: 'utf8' }).trim(), `${name}.a`));
} catch {}
try {
  candidates.push(execFileSync(process.env.CC || 'cc', [`-print-file-name=${name}.a`], { encoding: 'utf8' }).trim());
} catch {}
const found = candidates.find((f) => path.isAbsolute(f) && fs.existsSync(f));
if (!found) {
  console.error(`no static ${name}.a found (tried ${candidates.join(', ')})`);
  process.exit(1);
}
console.log(found);
