#!/usr/bin/env node
'use strict';
// The pixmill command line: a thin layer over the public API, one file per
// subcommand in lib/cli/.
const { UsageError } = require('../lib/cli/common');

const COMMANDS = {
  optimize: () => require('../lib/cli/optimize'),
  info: () => require('../lib/cli/info'),
  convert: () => require('../lib/cli/transform').convert,
  scale: () => require('../lib/cli/transform').scale,
  quantize: () => require('../lib/cli/transform').quantize,
  frames: () => require('../lib/cli/frames'),
};

const HELP = `Usage: pixmill <command> [options] <files, folders or globs...>

Commands:
  optimize   make PNG files smaller without changing a pixel (--in-place or --out DIR)
  info       print each PNG's header and metadata (--json)
  convert    rewrite PNGs in another colour type, depth or level, or as raw pixels
  scale      scale PNGs to a width and/or height
  quantize   reduce PNGs to a palette of at most N colours
  frames     split an animated PNG into PNGs, or build one from PNGs

Folders are walked for .png files; globs (*, ?, **, [...]) are matched by pixmill itself, so quote them.
Files run in parallel (--jobs, default the number of cores). 'pixmill <command> --help' lists its options.
The exit code is 0 when every file was done, 1 when any failed (the others are still done), 2 for a usage error.
`;

async function main(argv) {
  const [name, ...rest] = argv;
  if (name === undefined || name === '--help' || name === '-h' || name === 'help') {
    process.stdout.write(HELP);
    return name === undefined ? 2 : 0;
  }
  if (name === '--version' || name === '-v') {
    process.stdout.write(`${require('../package.json').version}\n`);
    return 0;
  }
  if (!Object.hasOwn(COMMANDS, name)) {
    process.stderr.write(`pixmill: no command '${name}'\n\n${HELP}`);
    return 2;
  }
  try {
    return await COMMANDS[name]().run(rest);
  } catch (err) {
    if (!(err instanceof UsageError)) throw err;
    process.stderr.write(`pixmill ${name}: ${err.message}\n(see 'pixmill ${name} --help')\n`);
    return 2;
  }
}

main(process.argv.slice(2)).then((code) => { process.exitCode = code; }, (err) => {
  process.stderr.write(`pixmill: ${err && err.stack ? err.stack : err}\n`);
  process.exitCode = 1;
});
