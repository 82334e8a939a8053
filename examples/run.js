'use strict';
// The README's main command: prints a PNG's properties, draws and encodes a
// gradient, and edits the PNG.
//   node examples/run.js [in.png] [output folder]
const fs = require('fs');
const path = require('path');
const info = require('./info');
const gradient = require('./gradient');
const edit = require('./edit');

async function main() {
  const input = process.argv[2] || path.join(__dirname, 'sample.png');
  const outDir = process.argv[3] || path.join(__dirname, '..', 'out');
  fs.mkdirSync(outDir, { recursive: true });
  await info(input);
  await gradient(path.join(outDir, 'gradient.png'));
  await edit(input, path.join(outDir, 'edited.png'));
  console.log(`written to ${outDir}`);
}

main().catch((err) => {
  console.error(err.message);
  process.exitCode = 1;
});
