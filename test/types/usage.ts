// Compiled with `tsc --noEmit` by the tests: every public function used once
// the way the README shows it.
import * as pixmill from '../..';
import { PngImage, RawImage, ScaledImage, QuantizedImage, StreamInfo } from '../..';

async function main(): Promise<void> {
  const file: Buffer = Buffer.alloc(8);
  const ok: boolean = pixmill.isPng(file);
  const image: PngImage = pixmill.decode(file);
  const width: number = image.width;
  const palette = image.palette?.map((p) => p.red + p.green + p.blue);
  const time = image.time ? image.time.year : 0;
  const fromFile: PngImage = await pixmill.readPngFile('in.png');
  const rgba: PngImage = await pixmill.decodeAsync(file, { format: 'rgba8', maxPixels: 1e8 });
  const json = rgba.text.find((t) => t.keyword === 'json')?.text;
  const info = pixmill.readInfo(file, { maxMetadataBytes: 1 << 20 });
  const profile: Buffer | undefined = info.iccProfile?.data;
  const deep = pixmill.decode(file, { format: 'rgba16' });
  const samples = new Uint16Array(deep.data.buffer, deep.data.byteOffset, deep.data.length / 2);
  const intact: boolean = deep.complete && info.warnings.length === 0;
  const again: Buffer = pixmill.encode(rgba.data, rgba);
  const gray16 = pixmill.encode(new Uint8Array(8), { width: 2, height: 2, colorType: 'gray-scale', bitDepth: 16, dpi: 300 });
  const icon = pixmill.encode(new Uint8Array(2), { width: 4, height: 4, colorType: 'palette', bitDepth: 1,
    palette: [{ red: 0, green: 0, blue: 0, alpha: 0 }, { red: 255, green: 255, blue: 255 }], text: [{ keyword: 'json', text: '{}', language: '' }] });
  const fast: Buffer = await pixmill.encodeAsync(new Uint8Array(64), { width: 4, height: 4, threads: 4, filters: ['sub', 'paeth'], signal: new AbortController().signal });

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

  const into = new Uint8Array(1 << 20);
  const placed: PngImage = await pixmill.decodeAsync(file, { format: 'rgba8', into });
  const decoder = pixmill.createDecoder({ format: 'rgb8', rows: 16 });
  decoder.on('info', (i) => i.output.rowBytes + i.width);
  decoder.once('info', (i: StreamInfo) => decoder.pipe(pixmill.createEncoder(i)));
  const again16 = pixmill.createEncoder(pixmill.decode(file, { format: 'rgba16' }));
  decoder.on('metadata', (m) => m.complete && m.text.length);
  const encoder = pixmill.createEncoder({ width: 4, height: 4, alpha: false, threads: 'auto' });
  decoder.pipe(encoder);
  for await (const band of pixmill.createDecoder()) void (band.y + band.height + band.data.length);
  const rowBytes: number = encoder.rowBytes;

  const thumb: ScaledImage = pixmill.scale(image, { width: 100, kernel: 'box' });
  const thumbLater: ScaledImage = await pixmill.scaleAsync(raw, { width: 2, height: 2, threads: 4, signal: new AbortController().signal });
  const few: QuantizedImage = pixmill.quantize(thumb, { colors: 16, dither: 0.5 });
  const small: Buffer = pixmill.encode(few.data, few);
  const deepPalette: QuantizedImage = await pixmill.quantizeAsync(pixmill.decode(png, { format: 'rgba16' }), { colors: 64, signal: AbortSignal.timeout(1000) });

  // A Buffer path, an encoder planned from a decode result, and for await
  // over a decoder under every lib (the iterator is Node's own type).
  const byBufferPath: PngImage = await pixmill.readPngFile(Buffer.from('in.png'), { format: 'rgba8' });
  const planned = pixmill.createEncoder(image);
  await pixmill.writePngFile(Buffer.from('out.png'), pixels, { width: 4, height: 4 });
  const bands: AsyncIterator<pixmill.DecodedBand> = pixmill.createDecoder()[Symbol.asyncIterator]();
  const levels: pixmill.EncodeLevel[] = [0, 9];
  const tall: ScaledImage = pixmill.scale(image, { height: 10 });
  // What throws at run time does not compile.
  // @ts-expect-error -- scale needs width or height
  pixmill.scale(image, {});
  // @ts-expect-error -- scaleAsync too
  void pixmill.scaleAsync(raw, { kernel: 'box' });
  // @ts-expect-error -- levels are 0 to 9
  pixmill.encode(pixels, { width: 4, height: 4, level: 12 });
  // @ts-expect-error -- encodeFrames' too
  pixmill.encodeFrames([{ data: pixels }], { width: 4, height: 4, level: 10 });
  // 16-bit images quantize (rounded to 8 bits); premultiplied ones do not.
  pixmill.quantize(deep);
  pixmill.quantize({ data: pixels, width: 2, height: 2, bitDepth: 16 as const });
  // @ts-expect-error -- premultiplied pixels
  pixmill.quantize({ data: pixels, width: 4, height: 4, format: 'bgra-premultiplied' as const });
  const deepLater = await pixmill.decodeAsync(file, { format: 'rgba16' });
  pixmill.quantize(deepLater);
  const eight: QuantizedImage = pixmill.quantize(pixmill.decode(file, { format: 'rgba8' }));

  void [again16, byBufferPath, planned, bands, levels, tall, eight, placed, rowBytes, ok, width, palette, time, fromFile, rgba, json, profile, samples, intact, again, gray16, icon, fast, png, later, filled, bigger, moved, thumbLater, small, deepPalette];
}
void main;

// @ts-expect-error: no such format
pixmill.decode(Buffer.alloc(8), { format: 'rgba' });
// @ts-expect-error: width is required
pixmill.encode(new Uint8Array(3), { height: 1 });
// @ts-expect-error: no such kernel
pixmill.scale({ data: new Uint8Array(4), width: 1, height: 1 }, { width: 2, kernel: 'bicubic' });
// @ts-expect-error: colours are arrays of numbers
pixmill.fill({ data: new Uint8Array(3), width: 1, height: 1 }, 'red');
// @ts-expect-error: encode takes no 'unknown' colour type
pixmill.encode(new Uint8Array(3), { width: 1, height: 1, colorType: 'unknown' });
// @ts-expect-error: nor an 'unknown' interlace method
pixmill.encode(new Uint8Array(3), { width: 1, height: 1, interlaceType: 'unknown' });
// @ts-expect-error: threads is an option of encodeAsync
pixmill.encode(new Uint8Array(4), { width: 1, height: 1, threads: 2 });
// Options spread from a decoded image, with undefined for what it lacks.
void pixmill.encodeAsync(Buffer.alloc(4), { ...pixmill.decode(Buffer.alloc(8)), threads: 2, gamma: undefined });

// Animation and the newer chunks.
{
  const file = Buffer.alloc(0);
  const info = pixmill.readInfo(file, { chunks: true });
  const frames: number | undefined = info.animation?.frames;
  const primaries: number | undefined = info.masteringDisplay?.primaries[2][1];
  const decoded = pixmill.decodeFrames(file, { composite: false, format: 'raw', maxFrames: 10 });
  const first: pixmill.DisposeOp = decoded.frames[0].dispose;
  const frameWarnings: readonly string[] = decoded.warnings;
  const png: Buffer = pixmill.encodeFrames([{ data: decoded.frames[0].data, delay: 40 }], {
    width: decoded.width, height: decoded.height, plays: 2,
    cicp: { colourPrimaries: 1, transferFunction: 13 }, chunks: [{ type: 'prVt', data: Buffer.from('x'), where: 'after-idat' }],
  });
  void [frames, primaries, first, frameWarnings, png, pixmill.decodeFramesAsync(file), pixmill.encodeFramesAsync([], { width: 1, height: 1 }), pixmill.encodeFramesAsync([], { width: 1, height: 1, threads: 'auto' })];
}

// optimize and optimizeAsync.
{
  const png: Buffer = pixmill.optimize(Buffer.alloc(0), { effort: 9, strip: 'safe', interlace: 'keep', maxPixels: 1e6 });
  const later: Promise<Buffer> = pixmill.optimizeAsync(png, { threads: 4, signal: new AbortController().signal });
  pixmill.optimizeAsync(png, undefined, (err: Error | null, out?: Buffer) => { void err; void out; });
  void later;
}
