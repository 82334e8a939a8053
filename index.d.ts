/// <reference types="node" />

/** Any view of bytes: a Buffer, another TypedArray or a DataView. */
export type Bytes = NodeJS.ArrayBufferView;

export type ColorType = 'gray-scale' | 'rgb' | 'palette' | 'gray-scale-alpha' | 'rgba' | 'unknown';
export type InterlaceType = 'none' | 'adam7' | 'unknown';

export interface PngTime {
  year: number;
  month: number;
  day: number;
  hour: number;
  minute: number;
  second: number;
}

/** bKGD: `gray` for gray-scale images, `red`/`green`/`blue` for truecolour, `index` for palette. */
export interface BackgroundColor {
  gray?: number;
  red?: number;
  green?: number;
  blue?: number;
  index?: number;
}

export interface PaletteEntry {
  red: number;
  green: number;
  blue: number;
}

/** A decoded PNG: its rows exactly as the file stores them, and its header and chunk properties. */
export interface PngImage {
  /** height x rowBytes bytes: unfiltered rows, samples as stored (16-bit big-endian, packed sub-byte samples, palette indices). */
  readonly data: Buffer;
  readonly width: number;
  readonly height: number;
  readonly bitDepth: number;
  readonly channels: number;
  readonly colorType: ColorType;
  readonly interlaceType: InterlaceType;
  readonly rowBytes: number;
  readonly offsetX: number;
  readonly offsetY: number;
  readonly pixelsPerMeterX: number;
  readonly pixelsPerMeterY: number;
  readonly time: PngTime | undefined;
  readonly backgroundColor: BackgroundColor | undefined;
  readonly palette: PaletteEntry[] | undefined;
  readonly gamma: number | undefined;
}

export interface EncodeOptions {
  width: number;
  height: number;
  /** Four bytes a pixel (RGBA) instead of three (RGB). Default: whether pixels holds exactly width x height x 4 bytes. */
  alpha?: boolean;
  /** zlib level 0 to 9. Default 6. */
  level?: number;
  /** 'rgba' (default): straight R, G, B(, A) bytes. 'bgra-premultiplied': B, G, R, A premultiplied by alpha. */
  inputFormat?: 'rgba' | 'bgra-premultiplied';
}

/** A raw pixel buffer: height rows of width pixels, no padding; every pixel has data.length / (width x height) bytes. */
export interface RawImage<T extends Bytes = Bytes> {
  data: T;
  width: number;
  height: number;
  /** 1 to 8: one-byte samples; 9 to 16: two-byte samples, most significant byte first. Default 8. */
  bitDepth?: number;
}

export interface FillOptions {
  x?: number;
  y?: number;
  width?: number;
  height?: number;
  /** Clip a rectangle that reaches outside the image instead of throwing. */
  clip?: boolean;
}

export interface ResizeOptions {
  /** The new width and height. */
  width: number;
  height: number;
  /** Where the block's top-left corner lands in the new image. Default 0, 0. */
  x?: number;
  y?: number;
  /** The block of the source to place. Default: from 0, 0, as much as fits. */
  sourceX?: number;
  sourceY?: number;
  blockWidth?: number;
  blockHeight?: number;
  /** One entry per channel. Default all zero. */
  background?: number[];
  clip?: boolean;
}

export interface CropRect {
  x?: number;
  y?: number;
  width: number;
  height: number;
}

export interface PadOptions {
  top?: number;
  right?: number;
  bottom?: number;
  left?: number;
  background?: number[];
}

export interface CopyOptions {
  sourceX?: number;
  sourceY?: number;
  width?: number;
  height?: number;
  /** Where the block lands in the target. */
  x?: number;
  y?: number;
  clip?: boolean;
}

export function isPng(buffer: Bytes): boolean;
export function decode(buffer: Bytes): PngImage;
export function readPngFile(path: string | URL): Promise<PngImage>;

export function encode(pixels: Bytes, options: EncodeOptions): Buffer;
export function encodeAsync(pixels: Bytes, options: EncodeOptions): Promise<Buffer>;
export function encodeAsync(
  pixels: Bytes,
  options: EncodeOptions,
  callback: (err: Error | null, png?: Buffer) => void,
): undefined;
export function writePngFile(path: string | URL, pixels: Bytes, options: EncodeOptions): Promise<Buffer>;

export function fill<T extends RawImage>(image: T, color: number[], options?: FillOptions): T;
export function resize(image: RawImage, options: ResizeOptions): RawImage<Buffer>;
export function crop(image: RawImage, rect: CropRect): RawImage<Buffer>;
export function pad(image: RawImage, options: PadOptions): RawImage<Buffer>;
export function copy<T extends RawImage>(source: RawImage, target: T, options?: CopyOptions): T;

/** The native members, called positionally; see the README. */
export interface NativeMembers {
  __native_PngImage: {
    new (buffer: Bytes): PngImage;
    (buffer: Bytes): PngImage;
  };
  __native_isPng(buffer: Bytes): boolean;
  __native_encode(pixels: Bytes, width: number, height: number, alpha: boolean, level?: number, inputFormat?: number): Buffer;
  __native_resize(
    source: Bytes, width: number, height: number, newWidth: number, newHeight: number,
    targetX: number, targetY: number, sourceX: number, sourceY: number,
    blockWidth: number, blockHeight: number, background: number[], bitDepth: number,
  ): Buffer;
  __native_copy(
    source: Bytes, target: Bytes, width: number, height: number, targetWidth: number, unused: number,
    sourceX: number, sourceY: number, blockWidth: number, blockHeight: number, targetX: number, targetY: number,
  ): void;
  __native_fill(
    buffer: Bytes, width: number, height: number, x: number, y: number,
    rectWidth: number, rectHeight: number, color: number[], bitDepth: number,
  ): void;
  __native_encode_async(
    pixels: Bytes, width: number, height: number, alpha: boolean, level: number, inputFormat: number,
    done: (result: Buffer | Error) => void,
  ): void;
}
export const native: NativeMembers;
