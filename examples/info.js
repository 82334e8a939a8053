'use strict';
// Prints the fifteen properties of a PNG, the length of its decoded rows, its
// metadata and its size as 8-bit RGBA.
//   node examples/info.js [file.png]
const path = require('path');
const pixmill = require('..');

const PROPERTIES = [
  'width', 'height', 'bitDepth', 'channels', 'colorType', 'interlaceType', 'rowBytes', 'offsetX',
  'offsetY', 'pixelsPerMeterX', 'pixelsPerMeterY', 'time', 'backgroundColor', 'palette', 'gamma',
];

async function info(file) {
  const image = await pixmill.readPngFile(file);
  console.log(`${path.basename(file)}:`);
  for (const key of PROPERTIES) {
    const value = image[key];
    let shown = typeof value === 'string' ? value : JSON.stringify(value);
    if (key === 'palette' && value) shown = `${value.length} entries`;
    console.log(`  ${key}: ${shown === undefined ? 'undefined' : shown}`);
  }
  console.log(`  data: ${image.data.length} bytes`);
  // The metadata and the other layouts the decoder gives.
  console.log(`  text chunks: ${image.text.length}, read by the ${image.decoder} path, complete: ${image.complete}`);
  const rgba = pixmill.decode(require('fs').readFileSync(file), { format: 'rgba8' });
  console.log(`  as rgba8: ${rgba.data.length} bytes, ${rgba.rowBytes} a row`);
  return image;
}

module.exports = info;
if (require.main === module) {
  info(process.argv[2] || path.join(__dirname, 'sample.png')).catch((err) => {
    console.error(err.message);
    process.exitCode = 1;
  });
}
