'use strict';
// Draws a gradient into an RGBA buffer, encodes it on the worker pool and
// writes it to a file.
//   node examples/gradient.js [out.png]
const path = require('path');
const pixmill = require('..');

async function gradient(file) {
  const width = 256, height = 128;
  const pixels = Buffer.alloc(width * height * 4);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      pixels.set([x, y * 2, 128, 255], (y * width + x) * 4);
    }
  }
  const png = await pixmill.writePngFile(file, pixels, { width, height, alpha: true });
  console.log(`${path.basename(file)}: ${width} x ${height} RGBA, ${pixels.length} bytes of pixels, ${png.length} bytes of PNG`);
}

module.exports = gradient;
if (require.main === module) gradient(process.argv[2] || 'gradient.png');
