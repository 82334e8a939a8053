'use strict';
// Decodes a PNG, pads it with a dark frame, paints a rectangle into it, copies
// a corner of the original over it, and encodes the result.
//   node examples/edit.js [in.png] [out.png]
const path = require('path');
const pixmill = require('..');

async function edit(input, output) {
  const image = await pixmill.readPngFile(input);
  if (image.bitDepth !== 8 || (image.colorType !== 'rgba' && image.colorType !== 'rgb')) {
    throw new Error(`${path.basename(input)} is ${image.bitDepth}-bit ${image.colorType}; this example takes 8-bit RGB or RGBA`);
  }
  const alpha = image.colorType === 'rgba';
  const frame = alpha ? [32, 32, 32, 255] : [32, 32, 32];
  const padded = pixmill.pad(image, { top: 8, right: 8, bottom: 8, left: 8, background: frame });
  pixmill.fill(padded, alpha ? [255, 200, 0, 255] : [255, 200, 0], { x: 4, y: 4, width: 16, height: 4 });
  const corner = pixmill.crop(image, { x: 0, y: 0, width: 8, height: 8 });
  pixmill.copy(corner, padded, { x: padded.width - 12, y: padded.height - 12 });
  const png = await pixmill.writePngFile(output, padded.data, { width: padded.width, height: padded.height, alpha });
  console.log(`${path.basename(output)}: ${image.width} x ${image.height} padded to ${padded.width} x ${padded.height}, ${png.length} bytes of PNG`);
}

module.exports = edit;
if (require.main === module) {
  edit(process.argv[2] || path.join(__dirname, 'sample.png'), process.argv[3] || 'edited.png').catch((err) => {
    console.error(err.message);
    process.exitCode = 1;
  });
}
