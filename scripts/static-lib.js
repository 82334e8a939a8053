'use strict';
// Prints the path of a library's static archive for the prebuilt binaries'
// link: `node scripts/static-lib.js libdeflate` -> /usr/lib/.../libdeflate.a.
// pkg-config's libdir first, then the compiler's own search path. ISA-L
// (libisal) has no static archive in Debian's libisal-dev, only the shared
// object: for it the shared object's path is printed instead, and the
// prebuilt binaries carry libisal.so.2 beside them (scripts/prebuild.js).
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');

const name = process.argv[2];
const pcName = name === 'libpng16' ? 'libpng16' : name;
const candidates = [];
// Folders to look in first (a cross build's own libraries), separated by ':'.
for (const dir of (process.env.PIXMILL_STATIC_LIBDIRS || '').split(':').filter(Boolean)) candidates.push(path.join(dir, `${name}.a`));
try {
  candidates.push(path.join(execFileSync('pkg-config', ['--variable=libdir', pcName], { encoding: 'utf8' }).trim(), `${name}.a`));
} catch {}
try {
  candidates.push(execFileSync(process.env.CC || 'cc', [`-print-file-name=${name}.a`], { encoding: 'utf8' }).trim());
} catch {}
if (name === 'libisal') {
  for (const f of candidates.slice()) candidates.push(f.replace(/\.a$/, '.so'));
}
const found = candidates.find((f) => path.isAbsolute(f) && fs.existsSync(f));
if (!found) {
  console.error(`no static ${name}.a found (tried ${candidates.join(', ')})`);
  process.exit(1);
}
console.log(found);
