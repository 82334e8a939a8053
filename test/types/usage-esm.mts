// Compiled with `tsc --noEmit` (module nodenext) by the tests: the package
// imported from an ES module, default and named.
import pixmill, { decode, readInfo, scale, rotate, type PngImage } from '../../index.js';

export async function thumbnail(input: string): Promise<Buffer> {
  const image: PngImage = decode(await pixmill(input).toBuffer());
  const turned = rotate(scale(image, { width: 8 }), 90);
  void readInfo;
  void turned;
  return pixmill(input).scale({ width: 256, fit: 'inside' }).toBuffer();
}

export async function bands(decoder: import('../../index.js').PngDecoder): Promise<number> {
  let rows = 0;
  for await (const band of decoder) rows += band.height;
  return rows;
}
