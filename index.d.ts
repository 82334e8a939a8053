/// <reference types="node" />
import { Duplex, Readable, Transform } from 'stream';

/**
 * The package itself is the pipeline's entry: `pixmill(input)` reads a PNG
 * from a Buffer, a path, a URL or a readable stream (or, with no input, from
 * what is written to the pipeline as a stream) and returns a pipeline of steps.
 * Every other export is a property of this function.
 */
declare function pixmill(input?: pixmill.PipelineInput, options?: pixmill.PipelineOptions): pixmill.Pipeline;

declare namespace pixmill {

  /** Any view of bytes: a Buffer, another TypedArray or a DataView. */
  export type Bytes = NodeJS.ArrayBufferView;

  export type ColorType = 'gray-scale' | 'rgb' | 'palette' | 'gray-scale-alpha' | 'rgba' | 'unknown';
  export type InterlaceType = 'none' | 'adam7' | 'unknown';
  /** The colour types and interlace methods a PNG can have (libpng refuses a file with any other). */
  export type PngColorType = Exclude<ColorType, 'unknown'>;
  export type PngInterlaceType = Exclude<InterlaceType, 'unknown'>;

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

  /** The fifteen header and chunk properties of the native decoder's images. */
  export interface PngProperties {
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

  /** An image of the native class: its rows exactly as the file stores them, and the fifteen properties. */
  export interface NativePngImage extends PngProperties {
    /** height x rowBytes bytes: unfiltered rows, samples as stored (16-bit big-endian, packed sub-byte samples, palette indices). */
    readonly data: Buffer;
  }

  export type DecodeFormat = 'raw' | 'rgba8' | 'rgb8' | 'rgba16' | 'bgra-premultiplied';

  export interface DecodeOptions {
    /** The layout of `data`. Default 'raw'. */
    format?: DecodeFormat;
    /** 'fast' (default): the image data read by pixmill with libpng behind it; 'libpng': libpng alone. */
    decoder?: 'fast' | 'libpng';
    /** decodeAsync and readPngFile: cancels the job. */
    signal?: AbortSignal;
    /** Refuse larger images with a RangeError before allocating. Default 16383 x 16383; Infinity for none. */
    maxPixels?: number;
    /** The most one compressed text or ICC chunk may inflate to. Default 8 MiB, at most 256 MiB. */
    maxMetadataBytes?: number;
    /** List the chunks pixmill does not interpret in `chunks`. Default false. */
    chunks?: boolean;
    /**
     * decode and decodeAsync: write the rows into this memory (which must not overlap the PNG bytes); the result's
     * `data` is then a Buffer over its first rowBytes x height bytes. Too small: a RangeError naming options.into.
     */
    into?: ArrayBufferView | undefined;
  }

  /** Where a chunk stands (in a file without PLTE, everything before the image data is 'before-idat'). */
  export type ChunkPlace = 'before-plte' | 'before-idat' | 'after-idat';

  /** An ancillary chunk as the file holds it. */
  export interface PngChunk {
    /** Four letters, the first lower-case. */
    type: string;
    data: Buffer;
    where: ChunkPlace;
  }

  /** cICP: the ITU-T H.273 code points of the image's colour space. */
  export interface CodingIndependentCodePoints {
    colourPrimaries: number;
    transferFunction: number;
    /** 0 (RGB), the only value PNG allows. */
    matrixCoefficients: number;
    videoFullRange: boolean;
  }

  /** mDCV: chromaticities as plain numbers (x, y), luminances in cd/m2. */
  export interface MasteringDisplay {
    /** Red, green, blue. */
    primaries: [[number, number], [number, number], [number, number]];
    whitePoint: [number, number];
    maxLuminance: number;
    minLuminance: number;
  }

  /** cLLI, in cd/m2. */
  export interface ContentLightLevel {
    maxCLL: number;
    maxFALL: number;
  }

  export type DisposeOp = 'none' | 'background' | 'previous';
  export type BlendOp = 'source' | 'over';

  export interface TextChunk {
    keyword: string;
    text: string;
    /** zTXt, or compressed iTXt. */
    compressed: boolean;
    /** iTXt only: the language tag ('' when none); undefined for tEXt and zTXt. */
    language: string | undefined;
    /** iTXt only: the translated keyword; undefined for tEXt and zTXt. */
    translatedKeyword: string | undefined;
  }

  export type RenderingIntent = 'perceptual' | 'relative-colorimetric' | 'saturation' | 'absolute-colorimetric';

  export interface Chromaticities {
    whiteX: number; whiteY: number; redX: number; redY: number;
    greenX: number; greenY: number; blueX: number; blueY: number;
  }

  /** sBIT, by the file's colour type. */
  export interface SignificantBits {
    gray?: number;
    red?: number;
    green?: number;
    blue?: number;
    alpha?: number;
  }

  /** tRNS: palette alphas, or the key colour of a gray or RGB image. */
  export interface Transparency {
    alphas?: number[];
    gray?: number;
    red?: number;
    green?: number;
    blue?: number;
  }

  /** The header and metadata of a PNG, as readInfo gives them (before and after the image data). */
  export interface PngInfo extends PngProperties {
    readonly colorType: PngColorType;
    readonly interlaceType: PngInterlaceType;
    /** What the file stores; for a converted decode, the other properties describe `data`. */
    readonly source: { bitDepth: number; channels: number; colorType: PngColorType; rowBytes: number };
    readonly text: TextChunk[];
    readonly iccProfile: { name: string; data: Buffer } | undefined;
    readonly srgbIntent: RenderingIntent | undefined;
    readonly chromaticities: Chromaticities | undefined;
    readonly significantBits: SignificantBits | undefined;
    readonly transparency: Transparency | undefined;
    readonly exif: Buffer | undefined;
    /** null for a still image (or a damaged animation, with a warning saying why); plays 0 is forever. */
    readonly animation: { frames: number; plays: number } | null;
    readonly cicp: CodingIndependentCodePoints | undefined;
    readonly masteringDisplay: MasteringDisplay | undefined;
    readonly contentLightLevel: ContentLightLevel | undefined;
    /** With options.chunks: the chunks pixmill does not interpret, in file order. */
    readonly chunks?: PngChunk[];
    /** libpng's warnings, and pixmill's about the chunks libpng does not know. */
    readonly warnings: string[];
  }

  /** A decoded PNG: `data` in the requested format, the header, and all metadata, before and after the image data. */
  export interface PngImage extends PngInfo {
    readonly format: DecodeFormat;
    /** height x rowBytes bytes in `format`. */
    readonly data: Buffer;
    /** False when the chunks after the image data were damaged or cut off; the rows are whole. */
    readonly complete: boolean;
    /** libpng's message for that damage, when complete is false. */
    readonly tailError?: string;
    /** Which path read the image data. */
    readonly decoder: 'fast' | 'libpng';
  }

  /** A decode result in 'rgba16': 16-bit samples in the host's byte order. */
  export interface PngImage16 extends PngImage {
    readonly format: 'rgba16';
    readonly bitDepth: 16;
  }

  export type FilterName = 'none' | 'sub' | 'up' | 'average' | 'paeth' | 'adaptive';
  /** The encode levels (the level table in docs/encode.md); any other is a RangeError. */
  export type EncodeLevel = 0 | 1 | 2 | 3 | 4 | 5 | 6 | 7 | 8 | 9;

  /** A text chunk to write: tEXt for Latin-1 text, iTXt for the rest or with language / translatedKeyword. */
  export interface TextChunkInput {
    keyword: string;
    text: string;
    /** zTXt or compressed iTXt; default: compressed above 1 KiB. */
    compressed?: boolean | undefined;
    language?: string | undefined;
    translatedKeyword?: string | undefined;
  }

  /** A palette entry to write; alpha becomes tRNS. */
  export interface PaletteEntryInput extends PaletteEntry {
    alpha?: number | undefined;
  }

  export interface EncodeOptions {
    width: number;
    height: number;
    /** RGBA instead of RGB, where colorType and format say nothing. Default: RGB when pixels holds exactly width x height x 3 samples, else RGBA; pixels must hold exactly what the layout needs. */
    alpha?: boolean | undefined;
    /** 0 to 9, default 6 (9 for a quantize result): chooses the deflater and its level (the level table in docs/encode.md; levels 2 to 6 by the image's content); zlib's level with deflater 'zlib'. */
    level?: EncodeLevel | undefined;
    /** 'rgba' (default): straight R, G, B(, A) bytes. 'bgra-premultiplied': B, G, R, A premultiplied by alpha. */
    inputFormat?: 'rgba' | 'bgra-premultiplied' | undefined;
    /** The layout of pixels as a decoder output format; fixes colorType and bitDepth. */
    format?: DecodeFormat | undefined;
    colorType?: PngColorType | undefined;
    /** 1, 2, 4, 8 or 16, as the colour type allows. 16-bit samples of a Uint16Array are read in host byte order, of other views most significant byte first. */
    bitDepth?: number | undefined;
    palette?: PaletteEntryInput[] | undefined;
    transparency?: Transparency | undefined;
    interlaceType?: PngInterlaceType | undefined;
    filters?: FilterName | FilterName[] | undefined;
    strategy?: 'default' | 'filtered' | 'huffman' | 'rle' | 'fixed' | undefined;
    /**
     * By default the level table chooses (see the README): the rows deflater at level 1, ISA-L (photograph-like rows)
     * or libdeflate (flat rows, small images) at levels 2 to 6, libdeflate at 7 to 9, zlib at 0.
     * 'zlib': libpng and zlib, today's bytes; 'libdeflate' or 'isal' (ISA-L's igzip): that library at the level;
     * 'rows': pixmill's own deflater for filtered rows (level 1's).
     * The filtered rows are libpng's whatever the deflater; `strategy` is zlib's alone.
     */
    deflater?: 'zlib' | 'libdeflate' | 'isal' | 'rows' | undefined;
    text?: TextChunkInput[] | undefined;
    iccProfile?: { name?: string | undefined; data: Bytes } | undefined;
    srgbIntent?: RenderingIntent | undefined;
    gamma?: number | undefined;
    chromaticities?: Chromaticities | undefined;
    significantBits?: SignificantBits | undefined;
    backgroundColor?: BackgroundColor | undefined;
    pixelsPerMeterX?: number | undefined;
    pixelsPerMeterY?: number | undefined;
    /** Dots per inch, written as pixels per metre. */
    dpi?: number | undefined;
    time?: PngTime | undefined;
    offsetX?: number | undefined;
    offsetY?: number | undefined;
    exif?: Bytes | undefined;
    /** cICP, written before PLTE and the image data. */
    cicp?: { colourPrimaries: number; transferFunction: number; matrixCoefficients?: number; videoFullRange?: boolean } | undefined;
    /** mDCV, written before PLTE and the image data. */
    masteringDisplay?: MasteringDisplay | undefined;
    /** cLLI, written before the image data. */
    contentLightLevel?: ContentLightLevel | undefined;
    /** Ancillary chunks of the caller's own; `where` defaults to 'before-idat'. */
    chunks?: { type: string; data: Bytes; where?: ChunkPlace }[] | undefined;
  }

  /** encodeAsync and writePngFile take two options more. */
  export interface EncodeAsyncOptions extends EncodeOptions {
    /**
     * Strips encoded on up to this many of pixmill's threads at once; 'auto' (the default) cuts a large image into
     * as many strips as its size allows, whatever the machine, and the threads that are free take them.
     */
    threads?: number | 'auto' | undefined;
    /** Cancels the job. */
    signal?: AbortSignal | undefined;
  }

  /** A raw pixel buffer: height rows of width pixels, no padding; every pixel has data.length / (width x height) bytes. */
  export interface RawImage<T extends Bytes = Bytes> {
    data: T;
    width: number;
    height: number;
    /** 1 to 8: one-byte samples; 9 to 16: two-byte samples, most significant byte first. Default 8. */
    bitDepth?: number;
    /** A decoded image's format; 'rgba16' samples are in host byte order, and the operations keep it. */
    format?: DecodeFormat;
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

  export type ScaleKernel = 'nearest' | 'box' | 'linear' | 'cubic' | 'lanczos3';

  /**
   * An image to scale: a decode result, or raw pixels whose layout is told by
   * `format`, else `colorType`, else `channels`, else the data's length.
   * Raw 16-bit samples are most significant byte first; 'rgba16' ones in host order.
   */
  export interface ScalableImage<T extends Bytes = Bytes> {
    data: T;
    width: number;
    height: number;
    /** 8 or 16 for raw pixels. Default 8. */
    bitDepth?: number;
    format?: DecodeFormat;
    /** Palette images are refused: decode them with format 'rgba8'. */
    colorType?: ColorType;
    channels?: number;
  }

  /** A scaled image, in its input's layout; `encode(image.data, image)` writes it. */
  export interface ScaledImage {
    data: Buffer;
    width: number;
    height: number;
    format: DecodeFormat;
    bitDepth: 8 | 16;
    channels: 1 | 2 | 3 | 4;
    colorType: 'gray-scale' | 'gray-scale-alpha' | 'rgb' | 'rgba';
    rowBytes: number;
  }

  /** The new size: width, height or both (one side left out keeps the aspect ratio); neither is a TypeError. */
  export type ScaleSize = { width: number; height?: number } | { width?: number; height: number };

  export type ScaleOptions = ScaleSize & {
    /** Default 'lanczos3'. */
    kernel?: ScaleKernel;
    /** The most pixels the result may have. Default 16383 x 16383. */
    maxPixels?: number;
  };

  export type ScaleAsyncOptions = ScaleOptions & {
    /** Bands scaled at once on pixmill's threads (1 to 1024, or 'auto', the default); the bytes are the same for any count. */
    threads?: number | 'auto';
    signal?: AbortSignal;
  };

  /** What quantize refuses for certain: premultiplied images. */
  export type NotQuantizable = { format: 'bgra-premultiplied' };

  export interface QuantizeOptions {
    /** 2 to 256. Default 256. */
    colors?: number;
    /** 0 (none) to 1 (full error diffusion). Default 1. */
    dither?: number | boolean;
  }

  export interface QuantizeAsyncOptions extends QuantizeOptions {
    signal?: AbortSignal;
  }

  /** A palette image; `encode(image.data, image)` writes it as a palette PNG with tRNS. */
  export interface QuantizedImage {
    data: Buffer;
    width: number;
    height: number;
    format: 'raw';
    colorType: 'palette';
    bitDepth: 1 | 2 | 4 | 8;
    channels: 1;
    rowBytes: number;
    /** The entries below alpha 255 first. */
    palette: Required<PaletteEntryInput>[];
    /** True when every pixel kept its colour (the image had no more colours than asked). */
    exact: boolean;
  }

  /** A band of rows from createDecoder: rows [y, y + height) in the decoder's format. */
  export interface DecodedBand {
    y: number;
    height: number;
    /** height x info.output.rowBytes bytes. */
    data: Buffer;
  }

  /** What createDecoder's 'info' event gives: readInfo's object (but what decode reads from the whole file), with the layout of the bands. */
  export interface StreamInfo extends Omit<PngInfo, 'animation' | 'cicp' | 'masteringDisplay' | 'contentLightLevel' | 'chunks'> {
    /** The decoder's format: with `output`, what createEncoder(info) needs to take the bands. */
    readonly format: DecodeFormat;
    readonly output: { bitDepth: number; channels: number; colorType: ColorType; rowBytes: number };
  }

  /** What createDecoder's 'metadata' event gives once the input has ended: the metadata before and after the image data. */
  export interface StreamMetadata extends StreamInfo {
    /** False when the chunks after the image data were damaged or cut off; the rows are whole. */
    readonly complete: boolean;
    readonly tailError?: string;
  }

  export interface DecoderOptions extends Omit<DecodeOptions, 'into'> {
    /** Rows in each band but the last. Default: rows of about 1 MiB together. */
    rows?: number | undefined;
    /** The high-water mark of both sides (bands on the readable side; default 4). */
    highWaterMark?: number | undefined;
  }

  /**
   * PNG bytes in (chunks of any size), bands of rows out in object mode. 'info' comes before the first band; 'metadata'
   * when the input has ended. Damaged or cut-off input ends in an 'error' after the rows that were whole, with libpng's
   * message as its cause. An Adam7 image is held whole (at most maxPixels) until its last pass.
   */
  export interface PngDecoder extends Transform {
    readonly format: DecodeFormat;
    /** Set with the 'info' event. */
    readonly info: StreamInfo | undefined;
    /** Set with the 'metadata' event. */
    readonly metadata: StreamMetadata | undefined;
    on(event: 'info', listener: (info: StreamInfo) => void): this;
    on(event: 'metadata', listener: (metadata: StreamMetadata) => void): this;
    on(event: 'data', listener: (band: DecodedBand) => void): this;
    on(event: string | symbol, listener: (...args: any[]) => void): this;
    /** Node's own stream types return NodeJS.AsyncIterator (which has [Symbol.asyncDispose] in newer libs). */
    [Symbol.asyncIterator](): NodeJS.AsyncIterator<DecodedBand>;
  }

  /** encode's options; a decode result, or a decoder's 'info' (for its bands), serves as them. */
  export interface EncoderOptions extends EncodeAsyncOptions {
    /** The high-water mark of both sides (writes on the writable side; default 4). */
    highWaterMark?: number | undefined;
  }

  /**
   * Whole rows in (Buffers, typed arrays or createDecoder's bands; any number of rows a write), PNG bytes out as each
   * strip of about 1 MiB of rows is deflated (by the level table's deflater for strips, or the one named): with
   * `threads: 'auto'` (the default) one at a time and more while pixmill's threads are idle, with `threads: n` up to
   * n at once; the bytes are the same for any. Interlaced encodes hold every row.
   * A partial row, or more or fewer rows than `height`, is a RangeError naming the count.
   */
  export interface PngEncoder extends Transform {
    readonly width: number;
    readonly height: number;
    /** The bytes of one input row. */
    readonly rowBytes: number;
  }

  export function createDecoder(options?: DecoderOptions): PngDecoder;
  export function createEncoder(options: EncoderOptions): PngEncoder;
  /**
   * The number of pixmill's own threads, which run every asynchronous job (libuv's pool stays free for I/O);
   * with `threads` (1 to 1024), sets it first. By default the cores the process may use, or PIXMILL_CONCURRENCY.
   */
  export function concurrency(threads?: number): number;

  export function isPng(buffer: Bytes): boolean;
  export function decode(buffer: Bytes, options: DecodeOptions & { format: 'rgba16' }): PngImage16;
  export function decode(buffer: Bytes, options?: DecodeOptions): PngImage;
  export function decodeAsync(buffer: Bytes, options: DecodeOptions & { format: 'rgba16' }): Promise<PngImage16>;
  export function decodeAsync(buffer: Bytes, options?: DecodeOptions): Promise<PngImage>;
  export function readInfo(buffer: Bytes, options?: { maxMetadataBytes?: number; chunks?: boolean }): PngInfo;

  export interface DecodeFramesOptions {
    /** Composited canvases: 'rgba8' (default) or 'rgba16'; with composite false, any decode format. */
    format?: DecodeFormat;
    /** Each frame the whole canvas as a viewer shows it (default), or false for each frame's own region. */
    composite?: boolean;
    decoder?: 'fast' | 'libpng';
    /** Bounds the canvas and all frames' pixels together. Default 16383 x 16383. */
    maxPixels?: number;
    /** Bounds acTL's frame count before anything is allocated. Default 4096. */
    maxFrames?: number;
    maxMetadataBytes?: number;
    /** decodeFramesAsync only. */
    signal?: AbortSignal;
  }

  export interface DecodedFrame {
    /** The canvas (composited), or the region (composite false) in the requested format. */
    readonly data: Buffer;
    /** Milliseconds. */
    readonly delay: number;
    /** The frame's region on the canvas, as its fcTL gives it. */
    readonly x: number;
    readonly y: number;
    readonly width: number;
    readonly height: number;
    readonly dispose: DisposeOp;
    readonly blend: BlendOp;
    /** composite false: bytes a row of data. */
    readonly rowBytes?: number;
  }

  export interface DecodedFrames {
    readonly width: number;
    readonly height: number;
    /** 0: forever; a still image is one frame played once. */
    readonly plays: number;
    readonly format: DecodeFormat;
    readonly frames: DecodedFrame[];
    /** libpng's warnings about the file's chunks and each frame's data, each once (a still image: decode's). */
    readonly warnings: string[];
  }

  export function decodeFrames(buffer: Bytes, options?: DecodeFramesOptions): DecodedFrames;
  export function decodeFramesAsync(buffer: Bytes, options?: DecodeFramesOptions): Promise<DecodedFrames>;

  /** A frame to write: the whole canvas, or (with any of x, y, width, height, dispose, blend on any frame) a region with its controls. */
  export interface FrameInput {
    /** RGBA (or, with options.alpha false, RGB) 8-bit pixels. */
    data: Bytes;
    /** Milliseconds; default 100. */
    delay?: number;
    x?: number;
    y?: number;
    width?: number;
    height?: number;
    dispose?: DisposeOp;
    blend?: BlendOp;
  }

  export interface EncodeFramesOptions extends Omit<EncodeOptions, 'format' | 'colorType' | 'bitDepth' | 'palette' | 'transparency' | 'inputFormat' | 'significantBits' | 'backgroundColor' | 'threads' | 'level'> {
    /** 0 (default): forever. */
    plays?: number;
    /** false: write the frames whole, without cropping or choosing operations. Default true. */
    optimize?: boolean;
    /** Default 9. */
    level?: EncodeLevel;
    /**
     * encodeFramesAsync only: the frames' encodes at once, 1 to 1024, or 'auto' (the default: one, and more while
     * pixmill's threads are idle). The file is encodeFrames' for any.
     */
    threads?: number | 'auto' | undefined;
    /** encodeFramesAsync only: cancels the jobs. */
    signal?: AbortSignal;
  }

  export function encodeFrames(frames: FrameInput[], options: EncodeFramesOptions): Buffer;
  export function encodeFramesAsync(frames: FrameInput[], options: EncodeFramesOptions): Promise<Buffer>;
  export function readPngFile(path: import('fs').PathLike, options: DecodeOptions & { format: 'rgba16' }): Promise<PngImage16>;
  export function readPngFile(path: import('fs').PathLike, options?: DecodeOptions): Promise<PngImage>;

  export function encode(pixels: Bytes, options: EncodeOptions): Buffer;
  export function encodeAsync(pixels: Bytes, options: EncodeAsyncOptions): Promise<Buffer>;
  export function encodeAsync(
    pixels: Bytes,
    options: EncodeAsyncOptions,
    callback: (err: Error | null, png?: Buffer) => void,
  ): undefined;
  export function writePngFile(path: import('fs').PathLike, pixels: Bytes, options: EncodeAsyncOptions): Promise<Buffer>;

  export interface OptimizeOptions {
    /** 0 (fastest) to 9 (smallest, with zopfli). Default 4. */
    effort?: number | undefined;
    /** 'none' (default): keep every chunk that can be kept; 'safe': keep what changes how the image is shown; 'all': keep no ancillary chunk but tRNS. */
    strip?: 'none' | 'safe' | 'all' | undefined;
    /** 'none' (default): write non-interlaced; 'keep': an Adam7 input stays Adam7. */
    interlace?: 'none' | 'keep' | undefined;
    /** Default 16383 x 16383; above it, a RangeError. */
    maxPixels?: number | undefined;
  }

  export interface OptimizeAsyncOptions extends OptimizeOptions {
    /** Trials at once on the worker pool. Default 1. */
    threads?: number | undefined;
    signal?: AbortSignal | undefined;
  }

  /**
   * The smallest PNG of the same pixels (decoded RGBA16 identical, checked) that `effort` finds; never larger than
   * `png` (a copy of it when nothing smaller is found). An animated PNG is refused with code 'ERR_PIXMILL_ANIMATED'.
   */
  export function optimize(png: Bytes, options?: OptimizeOptions): Buffer;
  export function optimizeAsync(png: Bytes, options?: OptimizeAsyncOptions): Promise<Buffer>;
  export function optimizeAsync(png: Bytes, options: OptimizeAsyncOptions | undefined, callback: (err: Error | null, png?: Buffer) => void): void;

  export function fill<T extends RawImage>(image: T, color: number[], options?: FillOptions): T;
  export function resize(image: RawImage, options: ResizeOptions): RawImage<Buffer>;
  export function crop(image: RawImage, rect: CropRect): RawImage<Buffer>;
  export function pad(image: RawImage, options: PadOptions): RawImage<Buffer>;
  export function copy<T extends RawImage>(source: RawImage, target: T, options?: CopyOptions): T;
  export function scale(image: ScalableImage, options: ScaleOptions): ScaledImage;
  export function scaleAsync(image: ScalableImage, options: ScaleAsyncOptions): Promise<ScaledImage>;
  /** RGB or RGBA, 8 or 16 bits (16-bit samples are rounded to 8): a premultiplied image does not compile. */
  export function quantize<I extends ScalableImage>(image: I & (I extends NotQuantizable ? never : unknown), options?: QuantizeOptions): QuantizedImage;
  export function quantizeAsync<I extends ScalableImage>(image: I & (I extends NotQuantizable ? never : unknown), options?: QuantizeAsyncOptions): Promise<QuantizedImage>;

  /** The native members, called positionally; see the README. */
  export interface NativeMembers {
    __native_PngImage: {
      new (buffer: Bytes): NativePngImage;
      (buffer: Bytes): NativePngImage;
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

  /**
   * The files the two native modules are loaded from, and whether they are the prebuilt binaries. `main`, the
   * seven-member module's, is null where there is none to load (Bun, Deno, a Node.js version with no build of it).
   */
  export const binaries: { readonly main: string | null; readonly extra: string; readonly prebuilt: boolean };

  // ---------------------------------------------------------- rotate, flip, flop, composite

  /** Options of the async pixel operations. */
  export interface PixelJobOptions {
    signal?: AbortSignal;
  }

  /** A copy turned clockwise by `angle` degrees (a multiple of 90); every other property of `image` is kept. */
  export function rotate<T extends RawImage>(image: T, angle: number): T & { data: Buffer };
  export function rotateAsync<T extends RawImage>(image: T, angle: number, options?: PixelJobOptions): Promise<T & { data: Buffer }>;
  /** A copy mirrored top to bottom. */
  export function flip<T extends RawImage>(image: T): T & { data: Buffer };
  export function flipAsync<T extends RawImage>(image: T, options?: PixelJobOptions): Promise<T & { data: Buffer }>;
  /** A copy mirrored left to right. */
  export function flop<T extends RawImage>(image: T): T & { data: Buffer };
  export function flopAsync<T extends RawImage>(image: T, options?: PixelJobOptions): Promise<T & { data: Buffer }>;

  /** One image laid over another with Porter and Duff's 'over'. */
  export interface Overlay<I = ScalableImage> {
    input: I;
    /** The overlay's left edge in the image (may be negative or reach outside: it is clipped). */
    left?: number;
    top?: number;
    blend?: 'over';
  }
  /**
   * A copy of `image` with each overlay laid over it in turn. The image and every overlay have the same
   * layout, with alpha last: 'rgba8', 'rgba16', 'bgra-premultiplied', or raw gray-alpha or RGBA samples.
   */
  export function composite<T extends ScalableImage>(image: T, overlays: Overlay[]): T & { data: Buffer };
  export function compositeAsync<T extends ScalableImage>(image: T, overlays: Overlay[], options?: PixelJobOptions): Promise<T & { data: Buffer }>;

  // ---------------------------------------------------------- the pipeline

  /** A PNG: its bytes, a path, a file:, http: or https: URL, or a readable stream of its bytes. */
  export type PipelineInput = Bytes | ArrayBuffer | string | URL | NodeJS.ReadableStream | Readable;

  export interface PipelineOptions {
    /** The most pixels the decoded image and any step's result may have (decode's default). */
    maxPixels?: number;
    /** Pool threads for a scale's bands and the encoder's strips: 1 to 1024, or 'auto' (the default); the file is the same for any. */
    threads?: number | 'auto';
    /**
     * Cancels the pipeline: an aborted signal rejects every end with its reason and queues nothing; an abort
     * during a run rejects the end, cancels its queued jobs, leaves toFile's target as it was, and destroys the
     * Duplex form with the reason.
     */
    signal?: AbortSignal;
  }

  export type Fit = 'cover' | 'contain' | 'fill' | 'inside' | 'outside';
  export type Position =
    | 'centre' | 'center' | 'top' | 'right top' | 'right' | 'right bottom' | 'bottom' | 'left bottom' | 'left' | 'left top'
    | 'north' | 'northeast' | 'east' | 'southeast' | 'south' | 'southwest' | 'west' | 'northwest';
  /** An array of one sample a channel of the working layout, or sharp's { r, g, b, alpha } with alpha from 0 to 1. */
  export type Background = number[] | { r?: number; g?: number; b?: number; alpha?: number };

  export interface PipelineScaleOptions {
    width?: number | null;
    height?: number | null;
    /** How the image fits width x height, as sharp defines it (default 'cover'). */
    fit?: Fit;
    /** Where a cover crop or a contain frame puts the image (default 'centre'). */
    position?: Position;
    kernel?: ScaleKernel;
    /** Never enlarge: an image smaller than the target keeps its size. */
    withoutEnlargement?: boolean;
    /** Never reduce. */
    withoutReduction?: boolean;
    /** The frame of 'contain' (default opaque black). */
    background?: Background;
  }

  export interface PipelineCropOptions {
    left?: number;
    top?: number;
    width: number;
    height: number;
  }

  export interface PipelinePadOptions {
    top?: number;
    right?: number;
    bottom?: number;
    left?: number;
    background?: Background;
  }

  /** An overlay of a pipeline: a PNG (bytes, path, URL or stream) or a raw image in the pipeline's layout. */
  export type PipelineOverlay = Overlay<PipelineInput | ScalableImage>;

  export type PipelinePngOptions = Omit<EncodeAsyncOptions, 'width' | 'height' | 'format' | 'alpha' | 'inputFormat' | 'signal'>;

  /** What toFile wrote. */
  export interface OutputInfo {
    width: number;
    height: number;
    size: number;
  }

  /** The image a pipeline gives: a decode result in the working layout ('rgba8', 'rgb8' or 'rgba16'), or a palette image after quantize. */
  export type PipelineImage = (PngImage | ScaledImage | QuantizedImage) & { data: Buffer; width: number; height: number };

  /**
   * The steps of a pipeline, run in the order given once an end is called. A pipeline is also a Duplex
   * stream: without an input, the PNG written to it is the input; reading it gives the result's PNG.
   */
  export interface Pipeline extends Duplex {
    scale(options: PipelineScaleOptions): this;
    crop(options: PipelineCropOptions): this;
    pad(options: PipelinePadOptions): this;
    /** A multiple of 90 degrees, clockwise. */
    rotate(angle: number): this;
    /** Top to bottom. */
    flip(): this;
    /** Left to right. */
    flop(): this;
    composite(overlays: PipelineOverlay[]): this;
    quantize(options?: QuantizeOptions): this;
    /** Encode options of the result. */
    png(options?: PipelinePngOptions): this;

    toBuffer(): Promise<Buffer>;
    /** Written atomically: a temporary file in the target's folder, synced, then renamed. */
    toFile(path: string | URL): Promise<OutputInfo>;
    raw(): Promise<PipelineImage>;
    /** readInfo of the input without decoding; with steps, of the result. */
    metadata(): Promise<PngInfo>;
    /** The input's frames, each composited frame run through the steps. */
    frames(): Promise<DecodedFrames>;
  }

  /** The same function as the package itself. */
  export { pixmill };
}

export = pixmill;
