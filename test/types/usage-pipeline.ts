// Compiled with `tsc --noEmit` by the tests: the pipeline, called as the
// package itself, and the pixel operations.
import pixmill = require('../..');
import * as fs from 'fs';

async function main(): Promise<void> {
  const thumb: Buffer = await pixmill('in.png').scale({ width: 256, fit: 'inside' }).png({ level: 9 }).toBuffer();
  const info = await pixmill(thumb).scale({ width: 64, height: 64, fit: 'cover', position: 'right top' })
    .rotate(90).flip().flop().crop({ left: 1, top: 1, width: 10, height: 10 }).pad({ left: 2, background: [0, 0, 0, 255] })
    .toFile(new URL('file:///tmp/out.png'));
  const w: number = info.width + info.size;
  const raw = await pixmill(fs.createReadStream('in.png')).scale({ height: 10, fit: 'contain', background: { r: 255, alpha: 0.5 } }).raw();
  const n: number = raw.data.length + raw.width;
  const meta: pixmill.PngInfo = await pixmill(thumb).metadata();
  const frames: pixmill.DecodedFrames = await pixmill(thumb).frames();
  await pixmill(thumb, { maxPixels: 1e6, threads: 2, signal: AbortSignal.timeout(1000) }).scale({ width: 8 }).toBuffer();
  await pixmill(thumb, { threads: 'auto' }).scale({ width: 8 }).toBuffer();
  await pixmill(thumb).composite([{ input: 'logo.png', left: 4, top: 4, blend: 'over' }]).quantize({ colors: 64 }).toBuffer();
  fs.createReadStream('in.png').pipe(pixmill().scale({ width: 128 })).pipe(fs.createWriteStream('out.png'));
  const img = pixmill.decode(thumb, { format: 'rgba8' });
  const turned = pixmill.rotate(img, 270);
  const h: number = turned.height;
  const mirrored = await pixmill.flopAsync(pixmill.flip(img));
  const laid = pixmill.composite(img, [{ input: mirrored, left: -2, top: 3 }]);
  const same: typeof pixmill = pixmill.pixmill;
  void [w, n, meta, frames, h, laid, same];
}
void main;
