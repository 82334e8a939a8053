// Compiled with `tsc --noEmit` by the tests: every public function used once
// the way the README shows it.
import * as pixmill from '../..';
import { PngImage, RawImage } from '../..';

async function main(): Promise<void> {
  const file: Buffer = Buffer.alloc(8);
  const ok: boolean = pixmill.isPng(file);
  const image: PngImage = pixmill.decode(file);
  const width: number = image.width;
  const palette = image.palette?.map((p) => p.red + p.green + p.blue);
  const time = image.time ? image.time.year : 0;
  const fromFile: PngImage = await pixmill.readPngFile('in.png');

  const pixels = new Uint8Array(4 * 4 * 4);
  const png: Buffer = pixmill.encode(pixels, { width: 4, height: 4, alpha: true, level: 9 });
  const later: Buffer = await pixmill.encodeAsync(pixels, { width: 4, height: 4, inputFormat: 'bgra-premultiplied' });
  pixmill.encodeAsync(pixels, { width: 4, height: 4 }, (err, out) => {
    if (err) throw err;
    out?.length;
  });
  await pixmill.writePngFile('out.png', pixels, { width: 4, height: 4 });

  const raw: RawImage<Uint8Array> = { data: pixels, width: 4, height: 4 };
  const filled: RawImage<Uint8Array> = pixmill.fill(raw, [255, 0, 0, 255], { x: 1, y: 1, width: 2, height: 2 });
  const bigger: RawImage<Buffer> = pixmill.pad(raw, { top: 1, left: 1, background: [0, 0, 0, 0] });
  const part = pixmill.crop(image, { x: 0, y: 0, width: 1, height: 1 });
  const moved = pixmill.resize(raw, { width: 8, height: 8, x: 2, y: 2, clip: true });
  pixmill.copy(part, raw, { x: 3, y: 3 });
  pixmill.native.__native_fill(pixels, 4, 4, 0, 0, 1, 1, [1, 2, 3, 4], 8);

  void [ok, width, palette, time, fromFile, png, later, filled, bigger, moved];
}
void main;

// @ts-expect-error: width is required
pixmill.encode(new Uint8Array(3), { height: 1 });
// @ts-expect-error: colours are arrays of numbers
pixmill.fill({ data: new Uint8Array(3), width: 1, height: 1 }, 'red');
